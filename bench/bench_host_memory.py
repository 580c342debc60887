"""Render-stream host, memory as the child's peak resident set (ru_maxrss).

With the fixture model: for one ordinary step of one chunk of audio, and for
one step of 2^24 samples, the largest the protocol allows (~21,000 frames,
~18.8 GB of frame records). "The models" is the host's resident set while it
idles after the ordinary step: the model files, the runtime and the working
memory the runtime keeps for the models once they have run. The long step may
peak at no more than 300 MB beyond that: frames go out chunk by chunk, never
all at once, so what it holds beyond an ordinary step is its own audio.

Model members of archives: a 1.8 KB zip bundle whose model member declares
(and inflates to) 2 GiB may cost the host no more than 100 MB beyond what it
holds before it reads a bundle (a host given a path that holds nothing; the
member is refused, before any of it is staged, as more than bzip2 makes of
any model in its compressed size); and a model of 220 MB served from a zip may
cost no more than 64 MB beyond the same model served from a directory. Members
go to their staged file in pieces, never whole into memory."""

import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import tflite_kit
from host_kit import FRAME_BYTES as FRAME, HOST_PROGRAM, frames_of_one_step, host_env
from qva import RawZipEntry, raw_zip_bytes, write_dir, write_zip
from talvorin._marlith2._protocol import CHUNK_SAMPLES

TARGET_MB = 300
DECLARED_TARGET_MB = 100
ZIP_TARGET_MB = 64
CANON = bytes(299520)


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field}")


def run_host(bundle, home, samples, env=None):
    """Runs the host over one PCM step of `samples` samples; returns (resident
    MB once the step's records are in, peak resident MB, records received,
    seconds from READY to the last record)."""
    import subprocess

    proc = subprocess.Popen([str(HOST_PROGRAM), str(bundle), "--threads", "2"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env or host_env(HOME=str(home)))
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
    # The host idles now; its peak so far is its peak. (The child's ru_maxrss
    # would not do: it starts from this process's own peak.)
    resident, peak = status_mb(proc.pid, "VmRSS"), status_mb(proc.pid, "VmHWM")
    proc.stdin.close()
    rest = proc.stdout.read()
    proc.wait()
    if proc.returncode != 0 or rest:
        raise RuntimeError(f"host ended with status {proc.returncode} and {len(rest)} more bytes")
    return resident, peak, expected, seconds


def bzip2_blanks(n_mib):
    """(bzip2 stream, CRC-32) of n_mib MiB of blanks."""
    import bz2
    import zlib

    c = bz2.BZ2Compressor(9)
    chunk = b" " * (1 << 20)
    out, crc = [], 0
    for _ in range(n_mib):
        out.append(c.compress(chunk))
        crc = zlib.crc32(chunk, crc)
    out.append(c.flush())
    return b"".join(out), crc


def deflate_raw(data):
    import zlib

    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def declared_2_gib(d):
    """The 1.8 KB bundle: a deflated latent and a model member of 2 GiB of
    blanks (honest size and CRC-32); peak against a host that reads nothing."""
    import zlib

    stream, crc = bzip2_blanks(2048)
    b = d / "declares-2-gib.zip"
    b.write_bytes(raw_zip_bytes([RawZipEntry("canon.bin", deflate_raw(CANON), 8, len(CANON), zlib.crc32(CANON)),
                                 RawZipEntry("combined_litert.tflite", stream, 12, 2 << 30, crc)]))
    stage = d / "stage"
    stage.mkdir()
    env = host_env(HOME=str(d), MARLITH2_STAGE_DIR=str(stage))
    _, before, _ = run_to_end(d / "holds-nothing", env, d)
    status, peak, last = run_to_end(b, env, d)
    return b.stat().st_size, before, peak, status, last


# Starts a program and reports its peak resident set (KiB) once it has ended.
# A child's ru_maxrss starts from the peak of the process that started it, so
# the host is started from this small interpreter, not from the benchmark.
_PEAK_OF_CHILD = """
import os, subprocess, sys
proc = subprocess.Popen(sys.argv[2:])
_, status, usage = os.wait4(proc.pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
"""


def run_to_end(bundle, env, scratch):
    """(status, peak resident MB, last line on standard error) of a host that
    ends during start-up."""
    import subprocess

    report = scratch / "peak"
    r = subprocess.run([sys.executable, "-c", _PEAK_OF_CHILD, str(report), str(HOST_PROGRAM), str(bundle)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    lines = [l for l in r.stderr.decode(errors="replace").splitlines() if not l.startswith("INFO: ")]
    return r.returncode, int(report.read_text()) / 1024, lines[-1] if lines else ""


def zip_against_dir(d, model_mb=220):
    """Peaks for one ordinary step with a model of model_mb MB, as a zip bundle
    (deflated, staged at load) and as a directory bundle (read in place)."""
    model = tflite_kit.write_combined(d / "model.tflite", ballast_mb=model_mb)
    members = {"combined_litert.tflite": model.read_bytes(), "canon.bin": CANON}
    as_dir = write_dir(d / "dir-bundle", members)
    as_zip = write_zip(d / "bundle.zip", members)
    env = host_env(HOME=str(d), MARLITH2_STAGE_DIR=str(d / "stage"))
    _, dir_peak, _, _ = run_host(as_dir, d, CHUNK_SAMPLES, env)
    _, zip_peak, _, _ = run_host(as_zip, d, CHUNK_SAMPLES, env)
    return model.stat().st_size / 1e6, as_zip.stat().st_size / 1e6, dir_peak, zip_peak


def verdict(ok):
    return "OK" if ok else "MISSED"


def show(label, mb, note=""):
    print(f"   {label + ':':<44} {mb:7.1f} MB" + (f"   {note}" if note else ""))


def main():
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        bundle = d / "bundle"
        bundle.mkdir()
        tflite_kit.write_combined(bundle / "combined_litert.tflite")
        (bundle / "canon.bin").write_bytes(np.zeros(74880, "<f4").tobytes())
        models, small, small_n, _ = run_host(bundle, d, CHUNK_SAMPLES)
        _, large, large_n, secs = run_host(bundle, d, 1 << 24)
    beyond = large - models
    show("the models (resident after one chunk)", models)
    show("peak, one step of 25,600 samples", small, f"({small_n} frames)")
    show("peak, one step of 2^24 samples", large, f"({large_n} frames in {secs:.1f} s)")
    show("2^24-sample step beyond the models", beyond, f"(target < {TARGET_MB} MB)  {verdict(beyond < TARGET_MB)}")
    show("2^24-sample step beyond an ordinary step", large - small, "(no target)")

    with tempfile.TemporaryDirectory() as d:
        size, before, peak, status, last = declared_2_gib(Path(d))
    cost = peak - before
    show("peak, before reading a bundle", before)
    show(f"peak, zip of {size / 1000:.1f} KB declaring a 2 GiB model", peak, f"(status {status}: {last[:60]})")
    show("its model beyond that", cost, f"(target < {DECLARED_TARGET_MB} MB)  {verdict(cost < DECLARED_TARGET_MB)}")

    with tempfile.TemporaryDirectory() as d:
        model_mb, zip_mb, dir_peak, zip_peak = zip_against_dir(Path(d))
    show(f"peak, model of {model_mb:.0f} MB as a directory bundle", dir_peak, "(one ordinary step)")
    show(f"peak, the same as a zip bundle of {zip_mb:.0f} MB", zip_peak, "(one ordinary step)")
    show("zip beyond directory", zip_peak - dir_peak,
         f"(target < {ZIP_TARGET_MB} MB)  {verdict(zip_peak - dir_peak < ZIP_TARGET_MB)}")


if __name__ == "__main__":
    main()
