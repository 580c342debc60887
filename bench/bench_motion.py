"""Motion synthesis per token (4 blocks = 160 ms of video): the audio encoders'
block call, the driven-motion step and the head-motion step on the synthetic
kit pack (tools/o2u_kit.py), the module beside the plain NumPy reference
(tools/o2u_ref.py). The kit's graphs are tiny, so the figures are mostly the
module's own work around the model runs. Targets: no slower than the
reference, and a head-motion step late in a long stream (after compactions)
costs what an early one does (ratio under 1.5)."""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import o2u_kit as kit  # noqa: E402
import o2u_ref as ref  # noqa: E402
import talvorin._o2u.host as host  # noqa: E402


class Audio:
    def __init__(self):
        self.x = np.random.default_rng(1).standard_normal(2_000_000).astype(np.float32)

    def window(self, start, end):
        out = np.zeros(end - start, np.float32)
        lo = max(start, 0)
        out[lo - start:] = self.x[lo:end]
        return out


def best_of(fn, n, reps=3):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn(n)
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def report(name, mine, theirs):
    print(f"   {name}: {mine * 1e3:.3f} ms per token (reference {theirs * 1e3:.3f} ms; target: not slower)")


def main():
    pk = host.Pack(kit.make_pack(Path(tempfile.mkdtemp()) / "pack"))
    aud = Audio()
    feat = [np.random.default_rng(i).standard_normal((4, 3, 768)).astype(np.float16) for i in range(8)]
    idv = np.random.default_rng(3).standard_normal(129)
    h = np.zeros((1, 8), np.float32)

    enc = host.Enc(pk)
    report("Enc.block (4 blocks)", best_of(lambda n: [enc.block(aud, 4 * t, 4, 5) for t in range(n)], 50),
           best_of(lambda n: [ref.enc_block(pk, aud, 4 * t, 4, 5) for t in range(n)], 50))

    def dets(cls):
        def run(n):
            d = cls(pk, idv[:126])
            for t in range(n):
                d.step(feat[t % 8])
        return run

    report("DetS.step", best_of(dets(host.DetS), 200), best_of(dets(ref.DetS), 200))

    def heads(cls, noise):
        def run(n):
            hl = cls(pk, idv, noise(7))
            for t in range(n):
                hl.step(feat[t % 8], h)
        return run

    report("HeadL.step", best_of(heads(host.HeadL, host.NumpyNoise), 200),
           best_of(heads(ref.HeadL, ref.NumpyNoise), 200))

    hl = host.HeadL(pk, idv, host.NumpyNoise(7))
    times = []
    for t in range(3000):
        t0 = time.perf_counter()
        hl.step(feat[t % 8], h)
        times.append(time.perf_counter() - t0)
    early, late = np.median(times[:500]), np.median(times[-500:])
    print(f"   HeadL.step late/early: {late / early:.2f} (tokens 2500-3000 vs 0-500, {hl.kb} tokens compacted;"
          f" target: under 1.5)")


if __name__ == "__main__":
    main()
