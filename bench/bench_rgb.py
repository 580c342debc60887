"""RGB888 conversion: frames per second for a 32-frame chunk with colour
correction (a table), at 1 thread and at all RGB threads, beside a
straightforward NumPy version of the same algorithm (in-place scale and clip,
cast into a planar scratch, table per plane, one reordering copy).
Target: the C++ conversion at least 5x faster than NumPy at one thread."""

import time

import numpy as np
from talvorin._marlith2._host_internals import ColorCorrect, px_to_rgb888_chunk, rgb_threads

FH, FW = 720, 416
N = 32


def numpy_chunk(px, lut):
    u8 = np.empty((len(px), FH, FW, 3), np.uint8)
    planar = np.empty((3, FH, FW), np.uint8)
    for k, x in enumerate(px):
        np.multiply(x, np.float32(255.0), out=x)
        np.clip(x, 0.0, 255.0, out=x)
        np.copyto(planar, x, casting="unsafe")
        for c in range(3):
            np.take(lut[c], planar[c], out=planar[c])
        u8[k] = planar.transpose(1, 2, 0)
    return u8


def frames_per_second(convert, source, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        px = [f.copy() for f in source]  # the conversion consumes its frames
        t0 = time.perf_counter()
        convert(px)
        best = min(best, time.perf_counter() - t0)
    return N / best


def main():
    rng = np.random.default_rng(0)
    source = [rng.uniform(-0.1, 1.1, (3, FH, FW)).astype(np.float32) for _ in range(N)]
    lut = rng.integers(0, 256, (3, 256), dtype=np.uint8)
    cc = ColorCorrect("lut", lut=lut)
    threads = rgb_threads()

    assert np.array_equal(px_to_rgb888_chunk([f.copy() for f in source[:2]], cc, 1),
                          numpy_chunk([f.copy() for f in source[:2]], lut))
    numpy_fps = frames_per_second(lambda px: numpy_chunk(px, lut), source)
    one = frames_per_second(lambda px: px_to_rgb888_chunk(px, cc, 1), source)
    many = frames_per_second(lambda px: px_to_rgb888_chunk(px, cc, threads), source)
    ratio = one / numpy_fps
    print(f"   rgb888 32-frame chunk, 1 thread: C++ {one:.0f} frames/s, NumPy {numpy_fps:.0f} frames/s, "
          f"{ratio:.1f}x faster (target >= 5x) {'OK' if ratio >= 5 else 'MISSED'}", flush=True)
    print(f"   rgb888 32-frame chunk, {threads} RGB threads: C++ {many:.0f} frames/s "
          f"({many / one:.1f}x one thread; NumPy one thread {numpy_fps:.0f} frames/s)", flush=True)


if __name__ == "__main__":
    main()
