"""The render-stream host stopped by SIGTERM, SIGINT or SIGHUP: the model files
it staged are removed, and the process still ends by the signal."""

import os
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import HOST_PROGRAM, host_env
from host_kit import STOPS_AT_DEFAULT
from launcher import Launcher
from qva import write_qva

STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]

# Stands in for the LiteRT runtime: building an interpreter never returns, so
# the host stays in start-up with its model file staged for as long as the
# test needs.
BLOCKING_RUNTIME = """
import time


class Interpreter:
    def __init__(self, *args, **kwargs):
        while True:
            time.sleep(60)
"""


@pytest.fixture(scope="module")
def container(tmp_path_factory, m2_models):
    d = tmp_path_factory.mktemp("container")
    canon = np.zeros(74880, "<f4").tobytes()
    model = open(m2_models["combined"], "rb").read()
    return write_qva(d / "avatar.qva", {"canon.bin": canon, "models/combined_litert.tflite": model})


@pytest.fixture(scope="module")
def blocking_runtime(tmp_path_factory):
    d = tmp_path_factory.mktemp("runtime")
    (d / "ai_edge_litert").mkdir()
    (d / "ai_edge_litert" / "__init__.py").write_text("")
    (d / "ai_edge_litert" / "interpreter.py").write_text(BLOCKING_RUNTIME)
    return d


def wait_for_entry(directory, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = os.listdir(directory)
        if names:
            return names
        assert proc.poll() is None, proc.stderr.read().decode()
        time.sleep(0.01)
    raise AssertionError("nothing was staged")


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_during_start_up_removes_the_staged_model(tmp_path, container, blocking_runtime, sig):
    stage = tmp_path / "stage"
    stage.mkdir()
    path = os.pathsep.join(p for p in [str(blocking_runtime), os.environ.get("PYTHONPATH", "")] if p)
    env = host_env(MARLITH2_STAGE_DIR=str(stage), PYTHONPATH=path, HOME=str(tmp_path))
    proc = subprocess.Popen([*STOPS_AT_DEFAULT, str(HOST_PROGRAM), "render-stream", str(container)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        staged = wait_for_entry(stage, proc)
        assert staged[0].endswith("_combined_litert.tflite")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -sig, err.decode()
    assert os.listdir(stage) == []
    assert out == b""


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_while_serving_ends_the_host_by_that_signal(tmp_path, plain_bundle, sig):
    with Launcher(HOST_PROGRAM, plain_bundle, env=host_env(HOME=str(tmp_path)), wrapper=STOPS_AT_DEFAULT) as host:
        host.proc.send_signal(sig)
        assert host.proc.wait(60) == -sig


def test_a_stop_signal_ignored_by_the_parent_stays_ignored(tmp_path, plain_bundle):
    # As under nohup: the host inherits SIGHUP ignored and keeps serving.
    env = host_env(HOME=str(tmp_path))
    proc = subprocess.Popen([str(HOST_PROGRAM), str(plain_bundle)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    try:
        assert proc.stdout.readline().startswith(b"READY ")
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        assert proc.poll() is None
        proc.stdin.close()
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
