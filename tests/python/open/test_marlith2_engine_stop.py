"""The marlith-2 engine ends what it starts: a Ctrl-C at any line of open or
close leaves no host, thread or staged model behind; a host is stopped by
its closed input, then SIGTERM, then SIGKILL; close() racing a fresh host
wins; the host's standard error stays bounded and printable."""

import json
import logging
import os
import re
import signal
import sys
import threading
import time

import pytest

import demo
import talvorin
from qva import write_qva
from talvorin._errors import Failed
from talvorin._marlith2 import _engine
from talvorin._session import EngineFailed
from test_open_marlith2_engine import SITE, TOOLS, run_child

STOPPED = "the marlith-2 renderer stopped"


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


@pytest.fixture(scope="module")
def container(bundle):
    """The demo avatar as a container: the host stages its model while it starts."""
    members = {"canon.bin": (bundle / "canon.bin").read_bytes(),
               "models/combined_litert.tflite": (bundle / "combined_litert.tflite").read_bytes(),
               "manifest.json": (bundle / "manifest.json").read_bytes()}
    return write_qva(bundle.parent / "demo.qva", members)


def host_threads():
    return [t for t in threading.enumerate() if t.name.startswith("marlith2-host-")]


# ------------------------------------------------------------------ Ctrl-C at every line of open and close

SWEEP = r"""
import gc, json, os, signal, sys, threading, time
import demo, talvorin
from talvorin._marlith2 import _engine

ENGINE = _engine.__file__
avatar, mode = sys.argv[1], sys.argv[2]
stage = os.environ["MARLITH2_STAGE_DIR"]
speech = demo.speech_like(60)


class Inject:
    # Raises KeyboardInterrupt in the main thread where engine line `line`
    # runs for the `n`-th time; records the lines run.
    def __init__(self, target=None):
        self.target, self.seen, self.hit = target, {}, False

    def __enter__(self):
        sys.settrace(self.call)

    def __exit__(self, *exc):
        sys.settrace(None)

    def call(self, frame, event, arg):
        if frame.f_code.co_filename != ENGINE:
            return None
        return self.line

    def line(self, frame, event, arg):
        if event == "line":
            n = self.seen[frame.f_lineno] = self.seen.get(frame.f_lineno, 0) + 1
            if self.target == [frame.f_lineno, n]:
                self.hit = True
                raise KeyboardInterrupt
        return self.line


def children():
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
        except (OSError, ValueError):
            continue
        if int(ppid) == os.getpid():
            out.append(pid + state)
    return out


def leftovers():
    deadline = time.monotonic() + 5
    while True:
        left = {"hosts": children(), "threads": threading.active_count() - 1, "staged": os.listdir(stage),
                "sigint": signal.getsignal(signal.SIGINT) is not signal.default_int_handler}
        if not any(left.values()) or time.monotonic() > deadline:
            return {k: v for k, v in left.items() if v}
        time.sleep(0.02)


def broken_off():
    # An avatar with a render broken off: its unread frames are waiting.
    av = talvorin.open(avatar)
    it = av.render(speech)
    next(it)
    return av, it


if mode == "count":
    opening, closing = Inject(), Inject()
    with opening:
        av = talvorin.open(avatar)
    av._release()
    av, it = broken_off()
    with closing:
        av._release()
    # Each line once, a line run again (a loop, a second wait) twice.
    print(json.dumps({name: [[line, n] for line, count in inj.seen.items() for n in range(1, min(count, 2) + 1)]
                      for name, inj in (("open", opening), ("close", closing))}))
    sys.exit()

failures = []
for k, target in enumerate(json.loads(sys.argv[3])):
    inj = Inject(target)
    if mode == "open":
        try:
            with inj:
                av = talvorin.open(avatar)
        except KeyboardInterrupt:
            pass
        else:
            av._release()
            del av
    else:
        av, it = broken_off()
        try:
            with inj:
                av._release()
        except KeyboardInterrupt:
            pass
        # A second close finishes what the first began, whichever way it
        # comes: checked while the avatar and its render are still held.
        again = [None, av._release, lambda: av.__exit__(None, None, None), av._engine.close][k % 4]
        if again is not None:
            again()
            left = leftovers()
            if left:
                failures.append({"at": target, "again": k % 4, "left": left})
        del av, it, again  # else the engine, dropped, finishes it
        gc.collect()
    left = leftovers()
    if not inj.hit or left:
        failures.append({"at": target, "hit": inj.hit, "left": left})
print(json.dumps(failures))
"""

SHARDS = {"open": 8, "close": 12}  # a close point costs an open and a render's first frames too


def sweep_env(tmp_path):
    stage = tmp_path / "stage"
    stage.mkdir()
    return {"MARLITH2_STAGE_DIR": str(stage), "HOME": str(tmp_path)}


@pytest.fixture(scope="module")
def sweep_targets(container, tmp_path_factory):
    r = run_child(SWEEP, container, "count", env=sweep_env(tmp_path_factory.mktemp("count")))
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


@pytest.mark.parametrize("path, shard", [(path, k) for path, n in SHARDS.items() for k in range(n)])
def test_ctrl_c_at_any_line_of_open_or_close_leaves_nothing(container, sweep_targets, tmp_path, path, shard):
    # Every line that open or close runs, each in one of the shards; after
    # each interrupt, within 5 s: no host process (alive or a zombie), no
    # thread of ours, no staged model, SIGINT's handler as it was.
    targets = sweep_targets[path][shard::SHARDS[path]]
    r = run_child(SWEEP, container, path, json.dumps(targets), env=sweep_env(tmp_path), timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    failures = json.loads(r.stdout.splitlines()[-1])
    assert failures == [], failures


@pytest.mark.parametrize("again", ["_release", "__exit__", "__del__"])
def test_a_close_cut_short_is_finished_by_the_next_one(again):
    # The engine's close interrupted once: renders are refused from then on,
    # and the next close (however it comes) closes the engine, once.
    from open_support import FakeEngine

    class Interrupted(FakeEngine):
        def close(self):
            super().close()
            if self.calls.count("close") == 1:
                raise KeyboardInterrupt

    engine = Interrupted([])
    avatar = talvorin._open.Avatar(engine, "e")
    with pytest.raises(KeyboardInterrupt):
        with avatar:
            pass
    with pytest.raises(Failed, match="this avatar is closed"):
        next(avatar.render(b""))
    getattr(avatar, again)(*([None] * 3 if again == "__exit__" else []))
    avatar._release()
    del avatar
    assert engine.calls == ["close", "close"]


SPAWN = r"""
import os, signal, subprocess, sys, threading, time
import talvorin
from talvorin._marlith2 import _engine

avatar, when = sys.argv[1], sys.argv[2]


class Popen(subprocess.Popen):
    # A real SIGINT while the host process is being started: once it exists
    # but before Popen is done with it, or as Popen returns it.
    def _execute_child(self, *args):
        super()._execute_child(*args)
        if when == "inside the start":
            os.kill(os.getpid(), signal.SIGINT)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if when == "as it returns":
            os.kill(os.getpid(), signal.SIGINT)


_engine.subprocess.Popen = Popen
try:
    talvorin.open(avatar)
except KeyboardInterrupt:
    print("interrupted")


def hosts():
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[1] == str(os.getpid()):
                    out.append(pid)
        except (OSError, IndexError):
            pass
    return out


deadline = time.monotonic() + 5
while (hosts() or threading.active_count() > 1) and time.monotonic() < deadline:
    time.sleep(0.02)
print(len(hosts()), threading.active_count() - 1)
"""


@pytest.mark.parametrize("when", ["inside the start", "as it returns"])
def test_a_real_ctrl_c_while_the_host_starts_leaves_nothing(bundle, when):
    r = run_child(SPAWN, bundle, when)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["interrupted", "0", "0"], r.stdout


# ------------------------------------------------------------------ staged models go with the host

BLOCKING_RUNTIME = """
import time


class Interpreter:
    def __init__(self, *args, **kwargs):
        while True:
            time.sleep(60)
"""

STAGED = r"""
import os, signal, sys, threading, time
import talvorin
from talvorin._errors import Failed
from talvorin._marlith2 import _engine
from talvorin._session import EngineFailed

avatar, how, stage = sys.argv[1], sys.argv[2], os.environ["MARLITH2_STAGE_DIR"]

def when_staged(act):
    # The host stays in start-up with its model staged (its runtime never
    # builds an interpreter).
    while not os.listdir(stage):
        time.sleep(0.01)
    act()

try:
    if how == "interrupted":
        threading.Thread(target=when_staged, args=(lambda: os.kill(os.getpid(), signal.SIGINT),), daemon=True).start()
        talvorin.open(avatar)
    else:
        _engine.Marlith2Engine(avatar, _engine.Bounds(start=2))
except KeyboardInterrupt:
    print("interrupted")
except (Failed, EngineFailed) as e:
    print(e)
deadline = time.monotonic() + 5
while os.listdir(stage) and time.monotonic() < deadline:
    time.sleep(0.02)
print(os.listdir(stage))
"""


def blocking_runtime_env(tmp_path):
    runtime = tmp_path / "runtime"
    (runtime / "ai_edge_litert").mkdir(parents=True)
    (runtime / "ai_edge_litert" / "__init__.py").write_text("")
    (runtime / "ai_edge_litert" / "interpreter.py").write_text(BLOCKING_RUNTIME)
    env = sweep_env(tmp_path)
    env["PYTHONPATH"] = os.pathsep.join([str(runtime), SITE, TOOLS])
    return env


@pytest.mark.parametrize("how, said", [("interrupted", "interrupted"),
                                       ("timed out", "the marlith-2 renderer did not start")])
def test_an_open_cut_short_leaves_no_staged_model(container, tmp_path, how, said):
    r = run_child(STAGED, container, how, env=blocking_runtime_env(tmp_path), timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    first, staged = r.stdout.splitlines()[-2:]
    assert first.startswith(said) and staged == "[]", r.stdout


AT_EXIT = r"""
import os, sys, threading, time
import talvorin
from talvorin._errors import Failed
from talvorin._marlith2 import _engine

avatar, stage = sys.argv[1], os.environ["MARLITH2_STAGE_DIR"]
hosts, start = [], _engine._Host.start
_engine._Host.start = lambda host: hosts.append(host) or start(host)


def open_it():
    try:
        talvorin.open(avatar)
    except Failed:
        pass


threading.Thread(target=open_it, daemon=True).start()
while not os.listdir(stage):
    time.sleep(0.01)
# Stopped as while the interpreter goes down, when our threads can no longer run.
sys.is_finalizing = lambda: True
hosts[0].stop(5)
deadline = time.monotonic() + 5
while os.listdir(stage) and time.monotonic() < deadline:
    time.sleep(0.02)
print(hosts[0].proc.returncode, os.listdir(stage))
"""


def test_a_host_stopped_as_the_interpreter_goes_down_removes_its_staged_model(container, tmp_path):
    # SIGTERM first (the host removes what it staged), SIGKILL only after it.
    r = run_child(AT_EXIT, container, env=blocking_runtime_env(tmp_path), timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == [str(-signal.SIGTERM), "[]"], r.stdout


# ------------------------------------------------------------------ the stop sequence, on a stand-in host

FAKE_HOST = """\
#!{python}
import os, signal, sys, time
mode = os.environ["FAKE_HOST"]
if mode == "huge line":
    sys.stderr.buffer.write(b"boot\\n\\x1b]0;owned\\x07" + b"x" * {huge})
    sys.exit(1)
if mode == "chatty":
    print('READY {{"width": 4, "height": 2, "fps": 20}}', flush=True)
    sys.stderr.write("".join(f"line {{k}}\\n" for k in range({chatty})))
    sys.stderr.flush()
    os.close(2)
    sys.stdin.buffer.read()
    os._exit(0)
if mode.endswith("and SIGTERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "closes its input":
    os.close(0)  # before READY: every step written to it finds the input closed
print('READY {{"width": 4, "height": 2, "fps": 20}}', flush=True)
if mode == "answers wrongly":
    sys.stdin.buffer.read(4)
    sys.stdout.buffer.write((99).to_bytes(4, "little") + bytes(24))
    sys.stdout.flush()
if mode.startswith("ignores") or mode in ("answers wrongly", "closes its input"):
    while True:
        time.sleep(1)
sys.stdin.buffer.read()
"""
HUGE = 64 << 20  # bytes of one line of standard error without a newline
CHATTY = 20000  # lines of standard error at once


@pytest.fixture
def fake_host(tmp_path, monkeypatch):
    """The engine's host program replaced by a script that does what
    $FAKE_HOST says."""
    path = tmp_path / "fake_host"
    path.write_text(FAKE_HOST.format(python=sys.executable, huge=HUGE, chatty=CHATTY))
    path.chmod(0o755)
    monkeypatch.setattr(_engine, "HOST", str(path))

    def start(mode, **bounds):
        monkeypatch.setenv("FAKE_HOST", mode)
        return _engine.Marlith2Engine(str(tmp_path), _engine.Bounds(**bounds))

    return start


@pytest.mark.parametrize("mode, close_s, term_s, status", [
    # A short bound only where the host is to outlast it.
    ("ends on a closed input", 30, 30, 0),
    ("ignores its input", 0.5, 30, -signal.SIGTERM),
    ("ignores its input and SIGTERM", 0.5, 0.5, -signal.SIGKILL),
])
def test_a_host_is_stopped_by_its_input_then_sigterm_then_sigkill(fake_host, mode, close_s, term_s, status):
    engine = fake_host(mode, close=close_s, term=term_s)
    proc = engine._state.host.proc
    engine.close()
    assert proc.returncode == status and host_threads() == []
    engine.close()  # a second close has nothing left to do
    assert proc.returncode == status


@pytest.mark.parametrize("mode, detail", [("answers wrongly", "frame record 99 came where 3 was due"),
                                          ("closes its input", None)])
def test_a_host_that_fails_is_stopped_there_and_then(fake_host, mode, detail):
    # Still alive, it gets no grace from a later close: it is stopped when
    # the render (or the writer, on a broken input) marks it failed.
    from test_open_marlith2_engine import host_ended

    engine = fake_host(mode)
    host = engine._state.host
    with pytest.raises(EngineFailed) as err:
        list(engine.frames([bytes(3200)]))
    assert err.value.args[0] == STOPPED and detail in (None, err.value.detail)
    assert host.failed and host_ended(host.proc.pid)
    engine.close()
    assert host.proc.returncode == -signal.SIGTERM
    # A writer that stopped the host itself may still be on its way out: a
    # later stop finds the host stopped and joins nobody.
    deadline = time.monotonic() + 30
    while host_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert host_threads() == []


def test_the_hosts_standard_error_is_bounded_and_printable(fake_host, caplog):
    # One line of 64 MiB without a newline, beginning with terminal control
    # codes, before the host gives up.
    caplog.set_level(logging.INFO, logger="talvorin.marlith2")
    with pytest.raises(EngineFailed) as err:
        fake_host("huge line")
    message, detail = err.value.args[0], err.value.detail
    assert message.startswith("the marlith-2 renderer did not start: \\x1b]0;owned\\x07xxx")
    assert len(message) < 1100
    lines = detail.splitlines()
    assert len(lines) == 3 and lines[1] == "boot" and lines[0] == lines[2]  # the most telling line first
    assert all(len(line) < 4200 for line in lines)
    logged = [r.getMessage() for r in caplog.records if r.name == "talvorin.marlith2"]
    assert logged[0] == "boot"
    dropped = len(b"\x1b]0;owned\x07") + HUGE - _engine._LINE_KEEP
    assert logged[1].endswith(f"… [{dropped} more bytes dropped]") and len(logged[1]) < _engine._LINE_KEEP + 100
    for text in (message, detail, *logged):
        assert not any(ord(c) < 32 and c != "\n" or 0x7F <= ord(c) < 0xA0 for c in text)


def test_lines_waiting_for_a_slow_log_handler_are_bounded_and_counted(fake_host):
    # The handler takes nothing until the host has written all its lines:
    # at most _LOG_LINES of them wait; the rest are counted, and the count
    # is logged where they were dropped.
    engine, logged, release = None, [], threading.Event()

    class Slow(logging.Handler):
        def emit(self, record):
            release.wait(60)
            logged.append(record.getMessage())

    handler = Slow()
    logger = logging.getLogger("talvorin.marlith2")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    try:
        engine = fake_host("chatty")
        host = engine._state.host
        pump = host._threads[2]
        pump.join(60)
        assert not pump.is_alive() and host._lines.qsize() <= _engine._LOG_LINES + 1
    finally:
        release.set()
        if engine is not None:
            engine.close()
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    # Each count stands where its lines were dropped: the line after it (or
    # the end) comes that many lines after the one before it.
    kept, following, gaps = 0, 0, 0
    for text in logged:
        if text.startswith("line "):
            assert text == f"line {following}", logged
            kept += 1
        else:
            n = int(re.fullmatch(r"… \[(\d+) lines dropped\]", text)[1])
            following, gaps = following + n, gaps + 1
            continue
        following += 1
    assert following == CHATTY and gaps >= 1 and kept <= _engine._LOG_LINES + 2, logged


# ------------------------------------------------------------------ close() racing a fresh host


@pytest.mark.parametrize("when", ["before the fresh host starts", "while it starts", "once it is ready"])
def test_close_racing_a_fresh_host_wins(bundle, monkeypatch, when):
    av = talvorin.open(str(bundle))
    engine = av._engine
    hosts = []

    def close_now():
        # From another thread, as a user's other thread would; the render
        # goes on only once close() has returned.
        closer = threading.Thread(target=av._release)
        closer.start()
        closer.join(60)
        assert not closer.is_alive()
        assert all(h.proc is None or h.proc.returncode is not None for h in hosts)

    orig_start, orig_ready, orig_in_step = _engine._Host.start, _engine._Host._await_ready, engine._host_in_step

    def start(host):
        hosts.append(host)
        if when == "before the fresh host starts":
            close_now()
        return orig_start(host)

    def await_ready(host):
        if when == "while it starts":
            close_now()
        return orig_ready(host)

    def in_step():
        host = orig_in_step()
        if when == "once it is ready":
            close_now()
        return host

    monkeypatch.setattr(_engine._Host, "start", start)
    monkeypatch.setattr(_engine._Host, "_await_ready", await_ready)
    monkeypatch.setattr(engine, "_host_in_step", in_step)
    engine._state.host.proc.kill()  # the next render starts a fresh host
    engine._state.host.proc.wait()
    with pytest.raises(Failed) as err:
        list(av.render(demo.speech_like(2)))
    assert err.value.args[0] == STOPPED
    assert len(hosts) == 1
    assert hosts[0].proc is None if when == "before the fresh host starts" else hosts[0].proc.returncode is not None
    assert host_threads() == []


def test_close_from_another_thread_during_renders_leaves_no_host(bundle):
    # The renders run on a host killed again and again, so that each starts
    # a fresh one; close() comes at a moment of its own. Once it has
    # returned, no host of the avatar lives and the render in progress fails.
    av = talvorin.open(str(bundle))
    engine = av._engine
    hosts, outcome = [], []

    def renders():
        while True:
            hosts.append(engine._state.host)
            engine._state.host.proc.kill()
            try:
                for _ in av.render(demo.speech_like(1)):
                    pass
            except Failed as e:
                outcome.append(e.args[0])
                return

    worker = threading.Thread(target=renders)
    worker.start()
    time.sleep(1.0)
    av._release()
    hosts.append(engine._state.host)
    assert all(h.proc is None or h.proc.returncode is not None for h in hosts)
    worker.join(60)
    assert not worker.is_alive() and outcome[0] in (STOPPED, "this avatar is closed")
    assert host_threads() == []


def test_no_frame_comes_once_close_has_begun(bundle, monkeypatch):
    # close() from another thread is slow to stop the host (its grace for a
    # host at work); the render, whose frames are read already, hands out no
    # more of them from the moment close() began.
    av = talvorin.open(str(bundle))
    it = av.render(demo.speech_like(3))
    next(it)
    host = av._engine._state.host
    deadline = time.monotonic() + 30
    while host.records.qsize() < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert host.records.qsize() >= 5
    began, go_on = threading.Event(), threading.Event()
    real_stop = host.stop

    def slow_stop(grace):
        began.set()
        go_on.wait(30)
        return real_stop(grace)

    monkeypatch.setattr(host, "stop", slow_stop)
    closer = threading.Thread(target=av._release)
    closer.start()
    try:
        assert began.wait(30)
        with pytest.raises(Failed) as err:
            next(it)
        assert err.value.args[0] == STOPPED
    finally:
        go_on.set()
        closer.join(60)
    assert not closer.is_alive() and host.proc.returncode is not None and host_threads() == []


# ------------------------------------------------------------------ a closed avatar drops unread frames


def test_close_drops_the_unread_frames_of_a_render_broken_off(bundle):
    av = talvorin.open(str(bundle))
    it = av.render(demo.speech_like(60))
    next(it)
    host = av._engine._state.host
    deadline = time.monotonic() + 30
    while host.records.qsize() < 5 and time.monotonic() < deadline:  # frames the render has not asked for
        time.sleep(0.01)
    assert host.records.qsize() >= 5
    av._release()
    assert host.records.qsize() == 1 and host.records.get() is None
    host.records.put(None)
    with pytest.raises(Failed) as err:
        next(it)
    assert err.value.args[0] == STOPPED
    assert host.proc.returncode is not None and host_threads() == []
