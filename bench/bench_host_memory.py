"""Render-stream host, peak memory (the child's peak resident set, ru_maxrss)
with the fixture model: after start-up alone (models loaded, no audio), for
one ordinary step of one chunk of audio, and for one step of 2^24 samples,
the largest the protocol allows (~21,000 frames, ~18.8 GB of frame records).
The long step may need no more than 300 MB beyond the start-up footprint:
frames go out chunk by chunk, never all at once."""

import os
import shutil
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import tflite_kit

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import HOST_PROGRAM, host_env  # noqa: E402

FRAME = 720 * 416 * 3
TARGET_MB = 300


def run_host(bundle, home, samples):
    """Runs the host over one PCM step of `samples` samples (none at all for
    None); returns (peak resident MB, records received, seconds from READY to exit)."""
    import subprocess

    proc = subprocess.Popen([str(HOST_PROGRAM), str(bundle), "--threads", "2"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=host_env(HOME=str(home)))
    assert proc.stdout.readline().startswith(b"READY ")
    t0 = time.perf_counter()

    def send():
        if samples is not None:
            proc.stdin.write(struct.pack("<I", samples))
            proc.stdin.write(np.full(samples, 0.25, "<f4").tobytes())
        proc.stdin.close()

    writer = threading.Thread(target=send, daemon=True)
    writer.start()
    head, frame, records = bytearray(4), bytearray(FRAME), 0
    while proc.stdout.readinto(head) == 4:
        if proc.stdout.readinto(frame) != FRAME:
            break
        records += 1
    writer.join()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"host ended with status {proc.returncode}")
    return usage.ru_maxrss / 1024, records, seconds


def main():
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        bundle = d / "bundle"
        bundle.mkdir()
        tflite_kit.write_combined(bundle / "combined_litert.tflite")
        (bundle / "canon.bin").write_bytes(np.zeros(74880, "<f4").tobytes())
        base, _, _ = run_host(bundle, d, None)
        small, small_n, _ = run_host(bundle, d, 25600)
        large, large_n, secs = run_host(bundle, d, 1 << 24)
    beyond = large - base
    print(f"   peak after start-up (models loaded):        {base:7.1f} MB")
    print(f"   peak, one step of 25,600 samples:           {small:7.1f} MB   ({small_n} frames; "
          f"{small - base:+.1f} MB beyond start-up)")
    print(f"   peak, one step of 2^24 samples:             {large:7.1f} MB   ({large_n} frames in {secs:.1f} s)")
    print(f"   2^24-sample step beyond start-up:           {beyond:7.1f} MB   (target < {TARGET_MB} MB)"
          f"  {'OK' if beyond < TARGET_MB else 'MISSED'}")


if __name__ == "__main__":
    main()
