"""One PCM step of the largest size the protocol allows: the render-stream
host streams its ~21,000 frames chunk by chunk and never holds them all (they
would be ~18.8 GB), so it finishes under a 2 GB address-space cap."""

import resource
import shutil
import struct
import subprocess
import threading

import numpy as np
import pytest

from conftest import HOST_PROGRAM, host_env

FRAME = 720 * 416 * 3
STEP = 1 << 24
ADDRESS_SPACE = 2 << 30


def frames_of_one_step(samples):
    """Records that ready_chunks gives for a stream fed `samples` at once:
    chunk 0 (21 frames, the first sent twice) once 25600 samples are in, then
    chunk c >= 1 (32 frames) once (c - 1) * 25600 + 44000 samples are in."""
    if samples < 25600:
        return 0
    steady = 0 if samples < 44000 else (samples - 44000) // 25600 + 1
    return 22 + 32 * steady


@pytest.fixture(scope="module")
def bundle(tmp_path_factory, m2_models):
    d = tmp_path_factory.mktemp("bundle")
    shutil.copy(m2_models["combined"], d / "combined_litert.tflite")
    (d / "canon.bin").write_bytes(np.zeros(74880, "<f4").tobytes())
    return d


def cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def test_largest_step_streams_every_frame_under_a_memory_cap(tmp_path, bundle):
    expected = frames_of_one_step(STEP)
    assert expected == 20950
    log = open(tmp_path / "stderr", "w+b")
    proc = subprocess.Popen([str(HOST_PROGRAM), str(bundle), "--threads", "2"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=log, env=host_env(HOME=str(tmp_path)),
                            preexec_fn=cap_address_space)
    try:
        assert proc.stdout.readline().startswith(b"READY ")

        def send():
            proc.stdin.write(struct.pack("<I", STEP))
            proc.stdin.write(np.full(STEP, 0.25, "<f4").tobytes())
            proc.stdin.close()

        writer = threading.Thread(target=send, daemon=True)
        writer.start()
        frame = bytearray(FRAME)
        head = bytearray(4)
        indices = []
        while proc.stdout.readinto(head) == 4:
            indices.append(struct.unpack("<i", head)[0])
            assert proc.stdout.readinto(frame) == FRAME
        writer.join(60)
        status = proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    log.seek(0)
    err = log.read().decode()
    assert status == 0, err
    assert indices == list(range(3, 3 + expected))
    assert err.splitlines()[-1] == "[render-stream-host-litert] stdin closed \u2014 exiting"
