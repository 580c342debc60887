"""A dropped avatar's release: its engine's close() runs on a thread of its
own while the dropping thread waits for it, running no Python code. A Ctrl-C
that lands in that wait is neither lost nor printed as a finalizer's
traceback: the program gets its KeyboardInterrupt once the drop is over, the
host ended and reaped by then. Without a Ctrl-C a drop still returns once the
host is gone, and leaves no thread behind; at the interpreter's end, where no
thread can start, the close runs where the avatar is dropped."""

import gc
import json
import sys
import threading

import pytest

import demo
import talvorin._open as o
from test_open_marlith2_engine import host_ended, run_child


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


# The host is stopped (SIGSTOP), so the close waits out its grace (1 s)
# before SIGTERM and SIGCONT end it: a Ctrl-C sent 0.3 s into the drop lands
# in that wait.
DROPPED = r"""
import json, os, signal, sys, threading, time
import talvorin

bundle, ctrl_c = sys.argv[1], sys.argv[2] == "ctrl-c"


def state(pid):
    # The host's state letter (T: stopped), or None once it is reaped.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


av = talvorin.open(bundle)
bounds = av._engine.bounds
bounds.close, bounds.term, bounds.kill = 1.0, 1.0, 2.0
pid = av._engine._state.host.proc.pid
os.kill(pid, signal.SIGSTOP)
out, phase = {}, "before"


def interrupt():
    out["landed in the release"] = phase == "dropping" and state(pid) == "T"
    os.kill(os.getpid(), signal.SIGINT)


if ctrl_c:
    threading.Timer(0.3, interrupt).start()
try:
    phase = "dropping"
    del av
    phase = "dropped"
    out["reaped when the drop returned"] = state(pid) is None
    deadline = time.monotonic() + 2
    while ctrl_c and time.monotonic() < deadline:  # the Ctrl-C comes at the first look for signals
        pass
    out["interrupted"] = False
except KeyboardInterrupt:
    out["interrupted"] = phase
    out["reaped when interrupted"] = state(pid) is None
deadline = time.monotonic() + 5
while threading.active_count() > 1 and time.monotonic() < deadline:
    time.sleep(0.01)
out["threads left"] = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
print(json.dumps(out))
"""


def no_finalizer_noise(stderr):
    return "Exception ignored" not in stderr and "Traceback" not in stderr


@pytest.mark.parametrize("ctrl_c, expected", [
    # The Ctrl-C comes in the code after the drop, once the host is gone.
    ("ctrl-c", {"landed in the release": True, "interrupted": "dropped", "reaped when interrupted": True,
                "threads left": []}),
    # The drop returns once the close has: the host is reaped by then.
    ("none", {"reaped when the drop returned": True, "interrupted": False, "threads left": []}),
])
def test_a_dropped_avatar_is_released_before_a_ctrl_c_reaches_the_program(bundle, ctrl_c, expected):
    r = run_child(DROPPED, bundle, ctrl_c, timeout=30)
    assert r.returncode == 0 and no_finalizer_noise(r.stderr), r.stderr[-3000:]
    assert json.loads(r.stdout.splitlines()[-1]) == expected, r.stderr[-3000:]


# The same through the avatar's __del__, which the collector runs for an
# avatar in a cycle, over an engine of the test's own whose close takes 1 s.
# (A marlith-2 engine in such a cycle is garbage too, and the collector runs
# its own finalizer, which closes it, before any __del__.)
COLLECTED = r"""
import gc, json, os, signal, sys, threading, time
import talvorin._open as o


class Engine:
    def close(self):
        time.sleep(1.0)
        out["closed"] = True


out, phase = {}, "before"
av = o.Avatar(Engine(), "fake")
av._engine.avatar = av
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    phase = "dropping"
    del av
    gc.collect()
    phase = "dropped"
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        pass
    out["interrupted"] = False
except KeyboardInterrupt:
    out["interrupted"] = phase
print(json.dumps(out))
"""


def test_a_ctrl_c_in_a_collected_avatars_release_comes_after_it():
    r = run_child(COLLECTED, timeout=30)
    assert r.returncode == 0 and no_finalizer_noise(r.stderr), r.stderr[-3000:]
    # Raised as the collection returns (the call's end is a look for signals).
    assert json.loads(r.stdout.splitlines()[-1]) == {"closed": True, "interrupted": "dropping"}, r.stderr


# One avatar dropped by an atexit function (the interpreter still runs:
# the close goes to its own thread), one left in a global (dropped as the
# interpreter ends: closed where it is dropped).
AT_EXIT = r"""
import atexit, os, sys
import talvorin

kept = talvorin.open(sys.argv[1])
held = [talvorin.open(sys.argv[1])]
print(kept._engine._state.host.proc.pid, held[0]._engine._state.host.proc.pid, flush=True)
atexit.register(held.clear)
"""


def test_avatars_dropped_as_the_program_ends_end_their_hosts_quietly(bundle):
    r = run_child(AT_EXIT, bundle, timeout=30)
    assert r.returncode == 0 and no_finalizer_noise(r.stderr), r.stderr[-3000:]
    pids = [int(p) for p in r.stdout.split()]
    assert len(pids) == 2 and all(host_ended(pid, within=5) for pid in pids), (pids, r.stderr[-3000:])


class Engine:
    """Records the thread of its close() and of its own end."""

    def __init__(self, close_error=None):
        self.close_error, self.seen = close_error, {}

    def close(self):
        self.seen["close"] = threading.current_thread().name
        if self.close_error is not None:
            raise self.close_error("the engine failed to close")

    def __del__(self):
        self.seen["end"] = threading.current_thread().name


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.object, type(u.exc_value))))
    return seen


@pytest.mark.parametrize("close_error, reported", [
    (None, []),
    (RuntimeError, []),  # an ordinary error is swallowed
    (SystemExit, [("releasing an avatar", SystemExit)]),
])
def test_a_dropped_avatars_engine_is_closed_and_let_go_on_the_closing_thread(unraisable, close_error, reported):
    engine = Engine(close_error)
    seen = engine.seen
    av = o.Avatar(engine, "fake")
    del engine, av
    assert seen == {"close": "talvorin-avatar-close", "end": "talvorin-avatar-close"}
    assert unraisable == reported


def test_a_collected_avatars_engine_is_closed_on_the_closing_thread(unraisable):
    engine = Engine()
    seen = engine.seen
    engine.avatar = o.Avatar(engine, "fake")
    del engine
    gc.collect()
    assert seen["close"] == "talvorin-avatar-close" and not unraisable


def test_an_avatar_released_by_its_owner_closes_on_the_owners_thread():
    engine = Engine()
    seen = engine.seen
    with o.Avatar(engine, "fake") as av:
        pass
    assert seen == {"close": threading.current_thread().name} and av._engine is engine
