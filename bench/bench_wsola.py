"""WSOLA tempo stage: time per 44000-sample window, the C++ stage beside a
straightforward NumPy version of the same algorithm (tools/wsola_reference.py).
Target: the C++ stage at least 10x faster."""

import time

import wsola_reference as ref
from talvorin._marlith2._host_internals import tempo_wsola


def best_seconds(fn, repeat, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        best = min(best, (time.perf_counter() - t0) / repeat)
    return best


def main():
    x = ref.speech_like()
    cpp = best_seconds(lambda: tempo_wsola(x, 1.25), 50)
    numpy = best_seconds(lambda: ref.tempo_wsola(x, 1.25), 5)
    ratio = numpy / cpp
    print(f"   wsola 44000 samples at 1.25: C++ {cpp * 1e3:.3f} ms, NumPy {numpy * 1e3:.3f} ms, "
          f"{ratio:.1f}x faster (target >= 10x) {'OK' if ratio >= 10 else 'MISSED'}", flush=True)


if __name__ == "__main__":
    main()
