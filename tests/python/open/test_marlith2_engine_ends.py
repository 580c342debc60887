"""How a marlith-2 host ends: one that dies in the middle of a render is said
to have been killed (by which signal) or to have exited (with which status),
followed by its last lines of log and never by the start-up lines that name
the avatar's path; a close cut short by a Ctrl-C, also the one the engine's
finalizer runs, still ends and reaps the host."""

import json
import os
import signal

import pytest

import demo
import talvorin
from talvorin._errors import Failed
from talvorin._marlith2._protocol import frame_count, how_ended
from test_open_marlith2_engine import run_child


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


@pytest.mark.parametrize("status, said", [
    (-signal.SIGKILL, "the renderer was killed by signal 9 (SIGKILL)"),
    (-signal.SIGSEGV, "the renderer was killed by signal 11 (SIGSEGV)"),
    (-99, "the renderer was killed by signal 99"),
    (0, "the renderer exited with status 0"),
    (3, "the renderer exited with status 3"),
    (None, "the renderer closed its output but still runs"),
])
def test_how_a_host_ended_in_words(status, said):
    assert how_ended(status) == said


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_a_host_killed_mid_render_is_said_killed_with_its_last_lines(bundle, sig):
    with talvorin.open(str(bundle)) as av:
        it = av.render(demo.speech_like(60))
        next(it)
        os.kill(av._engine._state.host.proc.pid, sig)
        with pytest.raises(Failed) as err:
            list(it)
        assert err.value.args[0] == "the marlith-2 renderer stopped"
        lines = err.value.detail.splitlines()
        assert lines[0] == f"the renderer was killed by signal {sig} ({signal.Signals(sig).name})"
        assert any(line.endswith("fps  model=combined_litert.tflite") for line in lines[1:])  # its log follows
        assert not any(str(bundle) in line for line in lines), lines
        assert len(list(av.render(demo.speech_like(1)))) == frame_count(16000)  # a fresh host renders


CUT_SHORT = r"""
import json, os, signal, sys, threading, time
from talvorin._marlith2 import _engine


def reaped(pid, within=5.0):
    # Whether the host is gone from the process table (reaped, not a zombie).
    deadline = time.monotonic() + within
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.02)
    return not os.path.exists(f"/proc/{pid}")


out = {}
for how in ("close", "finalizer"):
    # A stopped host outlasts the close's grace, so the Ctrl-C lands in
    # the wait for it; nothing calls close() again.
    engine = _engine.Marlith2Engine(sys.argv[1], _engine.Bounds(close=1.0, term=1.0, kill=2.0))
    pid = engine._state.host.proc.pid
    os.kill(pid, signal.SIGSTOP)
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        if how == "close":
            engine.close()
        else:
            del engine  # the finalizer stops the host on a thread of its own: the Ctrl-C comes here
            time.sleep(0.6)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    out[how] = {"interrupted": interrupted, "reaped": reaped(pid)}
print(json.dumps(out))
"""


def test_a_close_cut_short_by_a_ctrl_c_still_ends_and_reaps_the_host(bundle):
    r = run_child(CUT_SHORT, bundle, timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out == {"close": {"interrupted": True, "reaped": True},
                   "finalizer": {"interrupted": True, "reaped": True}}, (out, r.stderr[-3000:])
    assert "Exception ignored" not in r.stderr, r.stderr[-3000:]  # no Ctrl-C lost in a finalizer
