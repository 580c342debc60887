"""Blink and eye process and bank-frame retrieval: time per video frame when
fed and emptied in blocks of 4 frames (one token), the module beside the plain
NumPy reference (tools/o2u_ref.py) for comparison. Most of the work is
NumPy's own (matrix products, the generator, the distance reductions, which
fix the results to the bit), so the two run close; the target is a small
share of a 40 ms video frame: under 100 us per frame."""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python" / "o2u"))

import o2u_ref as ref  # noqa: E402
import talvorin._o2u.host as host  # noqa: E402
from o2u_blink_support import CK, D, EYE4, P, FrameNoise, emap, params, stream, xcal  # noqa: E402


def per_frame(make, n=2000, block=4):
    rows, fp, fe = stream(n, seed=1)
    best = float("inf")
    for _ in range(3):
        y = make()
        t0 = time.perf_counter()
        for lo in range(0, n, block):
            y.add(rows[lo:lo + block], fp[lo:lo + block], fe[lo:lo + block])
            y.pop(EYE4)
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def retr_per_frame(cls, n=2000, block=4):
    rng = np.random.default_rng(0)
    idn = type("Idn", (), {})()
    idn.bank_key, idn.bank_mu = rng.standard_normal((400, 32)), rng.standard_normal(32)
    idn.bank_proj, idn.bank_sd = rng.standard_normal((32, 16)), 1.0 + rng.random(16)
    keys = rng.standard_normal((n, 32))
    best = float("inf")
    for _ in range(3):
        r = cls(idn)
        t0 = time.perf_counter()
        for lo in range(0, n, block):
            r(keys[lo:lo + block])
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def report(name, mine, theirs):
    print(f"   {name}: module {mine * 1e6:.1f} us/frame (target < 100 us/frame) {'OK' if mine < 1e-4 else 'MISSED'}; "
          f"NumPy reference {theirs * 1e6:.1f} us/frame", flush=True)


def main():
    g = params(REF=6)
    for name, cls, rcls, extra in (("Y3COpen", host.Y3COpen, ref.Y3COpen, {}),
                                   ("Y3XBOpen", host.Y3XBOpen, ref.Y3XBOpen, {"xc": xcal()})):
        mine = per_frame(lambda: cls(g, emap(), P, D, CK, 3, 1.0, FrameNoise(), **extra))
        theirs = per_frame(lambda: rcls(g, emap(), P, D, CK, 3, 1.0, FrameNoise(), **extra))
        report(f"{name} add+pop, blocks of 4", mine, theirs)
    report("Retr 400 bank frames, 32 -> 16 keys, blocks of 4", retr_per_frame(host.Retr), retr_per_frame(ref.Retr))


if __name__ == "__main__":
    main()
