"""One PCM step of the largest size the protocol allows (2^24 samples,
20,950 frames, ~18.8 GB of records), under a 2 GB address-space cap: the
host sends each chunk as soon as it is rendered, while the rest of the step
is still to come, and once its reader stops, it blocks on the full pipe with
its peak resident set no higher than after the first chunks. (`make bench`
runs the whole step to its end.)"""

import fcntl
import resource
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

from host_kit import FRAME_BYTES, HOST_PROGRAM, frames_of_one_step, host_env

STEP = 1 << 24
ADDRESS_SPACE = 2 << 30
FIRST_RECORDS = 22 + 32  # chunk 0 and chunk 1
MORE_RECORDS = 32 * 8  # the next eight chunks
# Once two chunks are out, the host holds the step's audio and one chunk's
# working memory; eight chunks later it holds no more. Keeping the frames it
# has sent would add ~230 MB of records by then.
GROWTH = 64 << 20
FIONREAD = 0x541B


def cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for {pid}")


def wait_until_blocked(proc, timeout=60):
    """Until the host has begun writing the next chunk (no frame record fits
    in the pipe, so that write cannot end) and its peak resident set has stayed
    unchanged for half a second: it is blocked, holding what it holds."""
    fd = proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        assert proc.poll() is None, "the host ended while its reader held back"
        pending = struct.unpack("i", fcntl.ioctl(fd, FIONREAD, b"\0" * 4))[0]
        state = (pending, status_kib(proc.pid, "VmHWM"))
        if pending == 0 or state != last:
            last, since = state, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return
        time.sleep(0.05)
    raise AssertionError("the host never blocked on its full output pipe")


def test_largest_step_streams_its_first_chunks_and_blocks_on_a_full_pipe(tmp_path, plain_bundle):
    assert frames_of_one_step(STEP) == 20950
    with open(tmp_path / "stderr", "wb") as log:
        proc = subprocess.Popen([str(HOST_PROGRAM), str(plain_bundle), "--threads", "2"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=log, env=host_env(HOME=str(tmp_path)),
                                preexec_fn=cap_address_space)

    def send():
        try:
            proc.stdin.write(struct.pack("<I", STEP))
            proc.stdin.write(np.full(STEP, 0.25, "<f4").tobytes())
            proc.stdin.flush()
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=send, daemon=True)
    try:
        assert proc.stdout.readline().startswith(b"READY ")
        writer.start()
        head, frame = bytearray(4), bytearray(FRAME_BYTES)
        indices = []

        def read_records(n):
            for _ in range(n):
                assert proc.stdout.readinto(head) == 4, "the host's output ended"
                indices.append(struct.unpack("<i", head)[0])
                assert proc.stdout.readinto(frame) == FRAME_BYTES

        read_records(FIRST_RECORDS)
        settled = status_kib(proc.pid, "VmHWM")
        read_records(MORE_RECORDS)
        wait_until_blocked(proc)
        peak = status_kib(proc.pid, "VmHWM")
    finally:
        proc.kill()
        proc.wait()
        writer.join(60)
        for f in (proc.stdin, proc.stdout):
            try:
                f.close()
            except OSError:
                pass
    assert indices == list(range(3, 3 + FIRST_RECORDS + MORE_RECORDS))
    assert peak - settled < GROWTH, (f"peak resident {settled >> 20} MiB after two chunks, {peak >> 20} MiB "
                                     f"eight chunks later\n" + (tmp_path / "stderr").read_text()[-2000:])
