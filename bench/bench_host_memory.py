"""Render-stream host, memory with the fixture model, as the child's peak
resident set (ru_maxrss): for one ordinary step of one chunk of audio, and for
one step of 2^24 samples, the largest the protocol allows (~21,000 frames,
~18.8 GB of frame records). "The models" is the host's resident set while it
idles after the ordinary step: the model files, the runtime and the working
memory the runtime keeps for the models once they have run. The long step may
peak at no more than 300 MB beyond that: frames go out chunk by chunk, never
all at once, so what it holds beyond an ordinary step is its own audio."""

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

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path[:0] = [str(TESTS), str(TESTS / "marlith2")]
from conftest import HOST_PROGRAM, host_env  # noqa: E402
from test_host_long_step import frames_of_one_step  # noqa: E402

FRAME = 720 * 416 * 3
TARGET_MB = 300


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def run_host(bundle, home, samples):
    """Runs the host over one PCM step of `samples` samples; returns (resident
    MB once the step's records are in, peak resident MB, records received,
    seconds from READY to the last record)."""
    import subprocess

    proc = subprocess.Popen([str(HOST_PROGRAM), str(bundle), "--threads", "2"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=host_env(HOME=str(home)))
    assert proc.stdout.readline().startswith(b"READY ")
    t0 = time.perf_counter()

    def send():
        proc.stdin.write(struct.pack("<I", samples))
        proc.stdin.write(np.full(samples, 0.25, "<f4").tobytes())
        proc.stdin.flush()

    writer = threading.Thread(target=send, daemon=True)
    writer.start()
    expected = frames_of_one_step(samples)
    head, frame = bytearray(4), bytearray(FRAME)
    for _ in range(expected):
        if proc.stdout.readinto(head) != 4 or proc.stdout.readinto(frame) != FRAME:
            raise RuntimeError("the host's output ended early")
    seconds = time.perf_counter() - t0
    writer.join()
    resident = resident_mb(proc.pid)
    proc.stdin.close()
    rest = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or rest:
        raise RuntimeError(f"host ended with status {proc.returncode} and {len(rest)} more bytes")
    return resident, usage.ru_maxrss / 1024, expected, seconds


def main():
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        bundle = d / "bundle"
        bundle.mkdir()
        tflite_kit.write_combined(bundle / "combined_litert.tflite")
        (bundle / "canon.bin").write_bytes(np.zeros(74880, "<f4").tobytes())
        models, small, small_n, _ = run_host(bundle, d, 25600)
        _, large, large_n, secs = run_host(bundle, d, 1 << 24)
    beyond = large - models
    print(f"   the models (resident after one chunk):      {models:7.1f} MB")
    print(f"   peak, one step of 25,600 samples:           {small:7.1f} MB   ({small_n} frames)")
    print(f"   peak, one step of 2^24 samples:             {large:7.1f} MB   ({large_n} frames in {secs:.1f} s)")
    print(f"   2^24-sample step beyond the models:         {beyond:7.1f} MB   (target < {TARGET_MB} MB)"
          f"  {'OK' if beyond < TARGET_MB else 'MISSED'}")
    print(f"   2^24-sample step beyond an ordinary step:   {large - small:7.1f} MB   (no target)")


if __name__ == "__main__":
    main()
