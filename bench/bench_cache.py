"""talvorin._open avatar cache: one sweep of a cache of 1,000 entries beside
the time of a cache hit (an open of an avatar whose entry is complete)."""

import hashlib
import os
import tempfile
import time

import talvorin._open as o
from qva import write_qva

ENTRIES = 1000


def _best(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def _fill(avatars):
    """1,000 entries of a manifest and four members each, all within the cap."""
    for i in range(ENTRIES):
        d = os.path.join(avatars, "sha256-" + hashlib.sha256(str(i).encode()).hexdigest()[:32])
        os.makedirs(d)
        for name, size in [("manifest.json", 40), ("a.bin", 4096), ("b.bin", 1024), ("c.json", 200), ("d.npz", 8192)]:
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"x" * size)


def main():
    saved = {k: os.environ.get(k) for k in ("TALVORIN_CACHE_DIR", "TALVORIN_AVATAR_CACHE_GB")}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            os.environ["TALVORIN_CACHE_DIR"] = tmp
            os.environ.pop("TALVORIN_AVATAR_CACHE_GB", None)
            avatars = os.path.join(tmp, "avatars")
            _fill(avatars)
            secs = _best(lambda: o._sweep(avatars, os.path.join(avatars, "none")), 5)
            print(f"   sweep of {ENTRIES:,} entries (5 files each):  {secs * 1000:8.2f} ms"
                  "   target: none set (reference)")

            src = str(write_qva(os.path.join(tmp, "a.qva"), {"manifest.json": b'{"engine": "ondrel2-light"}',
                                                              "model.bin": b"m" * 65536}))
            o._materialise(src)  # the miss: unpacks, holds and sweeps once
            n = 2000
            secs = _best(lambda: [o._materialise(src) for _ in range(n)], 3)
            print(f"   cache hit (_materialise of a file):     {secs / n * 1e6:8.2f} us"
                  "   target: none set (reference)")
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


if __name__ == "__main__":
    main()
