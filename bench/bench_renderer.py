"""Streaming renderer, per steady chunk (32 frames) with the fixture model:
time in model calls, in RGB conversion, and in everything else the renderer
does (window, tempo stage, history shifts, decoder inputs, bookkeeping).

Dropping the decoder's output arrays is shown on its own line: LiteRT hands
out a new array per decoder call, and giving its memory back is the other
half of that allocation."""

import statistics
import tempfile
from pathlib import Path

import numpy as np

import tflite_kit
from talvorin._marlith2 import _host_internals as H
from talvorin._marlith2._protocol import CHUNK_RECORDS, CHUNK_SAMPLES, WINDOW_SAMPLES

CHUNKS = 12  # steady chunks measured
BUDGET_S = CHUNK_RECORDS / 20  # real time covered by one steady chunk


def main():
    with tempfile.TemporaryDirectory() as d:
        model = tflite_kit.write_combined(Path(d) / "combined_litert.tflite")
        canon = np.random.default_rng(1).uniform(0, 1, 16 * 4680).astype(np.float32)
        chain = H.LitertChain([model], canon, 2)
    r = H.Renderer(chain)
    audio = np.random.default_rng(2).uniform(-0.5, 0.5, CHUNK_SAMPLES * (CHUNKS + 3)).astype(np.float32)
    r.feed(audio[:WINDOW_SAMPLES])
    r.ready_chunks()  # chunks 0 and 1 (warm-up)
    pos, times = WINDOW_SAMPLES, []
    while len(times) < CHUNKS:
        r.feed(audio[pos : pos + CHUNK_SAMPLES])
        pos += CHUNK_SAMPLES
        recs = r.ready_chunks()
        assert len(recs) == CHUNK_RECORDS
        times.append(dict(r.last_chunk_times))

    def med(f):
        return statistics.median(f(t) for t in times)

    models, rgb, release, total = (med(lambda t, k=k: t[k]) for k in ("models", "rgb", "release", "total"))
    other = med(lambda t: t["total"] - t["models"] - t["rgb"] - t["release"])
    share = other / BUDGET_S * 100
    print(f"   steady chunk, model calls:                  {models * 1e3:7.1f} ms   (fixture model; no target)")
    print(f"   steady chunk, RGB conversion:               {rgb * 1e3:7.1f} ms   ({r.rgb_threads} RGB threads; no target)")
    print(f"   steady chunk, dropping decoder outputs:     {release * 1e3:7.1f} ms   (memory LiteRT allocated; no target)")
    print(f"   steady chunk, everything else:              {other * 1e3:7.1f} ms   (target < 10 ms)"
          f"  {'OK' if other < 0.010 else 'MISSED'}")
    print(f"   everything else / 1.6 s chunk budget:       {share:7.2f} %    (target < 5 %)"
          f"  {'OK' if share < 5 else 'MISSED'}")
    print(f"   steady chunk, total:                        {total * 1e3:7.1f} ms   (rtf {r.rtf():.3f})")


if __name__ == "__main__":
    main()
