"""Full-body frame renderer with the tiny fixture graphs: frames per second of
Renderer.run on a batch of 16 frames (both eyes pasted), and the share of one
frame spent in the warp (_warp_cone) and in one paste (_composite)."""

import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import o2u_kit
import talvorin._o2u.host as host

BATCH = 16
ROUNDS = 5


def _median_time(f, rounds=ROUNDS):
    f()  # warm-up (OpenCV opened, sessions initialised)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as d:
        pk = host.Pack(o2u_kit.make_pack(Path(d) / "pack"))
        idn = host.Identity(o2u_kit.make_identity(Path(d) / "id.npz"), None)
        r = host.Renderer(pk, idn)
        rng = np.random.default_rng(0)
        xd = host.compose(pk, idn.src, rng.standard_normal((BATCH, 69)) * 0.2)
        sel = rng.integers(0, o2u_kit.K_BANK, BATCH)
        sL = rng.integers(0, o2u_kit.E, BATCH)
        sR = rng.integers(0, o2u_kit.E, BATCH)
        feeds = r.inputs(xd, sel, sL, sR)
        t_run = _median_time(lambda: r.run(feeds))

        c = ((2 * np.arange(512) + 1) / 512 - 1).astype(np.float32)
        g = np.stack(np.meshgrid(c, c), -1).astype(np.float32)
        t_warp = _median_time(lambda: r._warp_cone(g), rounds=20)
        o = np.zeros((3, 512, 512), np.float32)
        rgb, mask = idn.r["b_rgb"][0], idn.r["b_mask"][0]
        t_paste = _median_time(lambda: host._composite(o, g, r.roi_m, rgb, mask), rounds=20)

    print(f"   Renderer.run, batch of {BATCH}:              {BATCH / t_run:7.1f} frames/s (tiny graphs; no target)")
    print(f"   _warp_cone, one 512x512 frame:            {t_warp * 1e3:7.2f} ms      (no target)")
    print(f"   _composite, one mouth paste:              {t_paste * 1e3:7.2f} ms      (no target)")


if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
    main()
