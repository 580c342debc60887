"""`python -m talvorin render` stopped by Ctrl-C (SIGINT), SIGTERM and SIGHUP,
once or twice, wherever the signals land: at start-up, while it renders, at
its end."""

import os
import pty
import shutil
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import numpy as np
import pytest

import demo
import talvorin
import talvorin.__main__ as cli
import talvorin._cli as command_line
from host_kit import STOPS_AT_DEFAULT, on_load
from open_support import cli_kit, writing_into
from talvorin._sigint import SigintHeld

SITE = Path(talvorin.__file__).resolve().parents[1]
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}

needs_ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    return cli_kit(tmp_path_factory, "cli-signals")


# The bounds on ffmpeg's silence in the programs these tests stop: the audio's
# ffmpeg giving no samples, the writer's taking no frame data. A program
# whose ffmpeg stalls fails in seconds, not after the 60 s the command line
# allows. They are set as each module loads (a sitecustomize on the
# program's path), so that nothing loads earlier than it would.
STALL_SECONDS = 8
_SHORT_BOUNDS = on_load({"talvorin._mp4": f"module._STALL_SECONDS = {STALL_SECONDS}",
                         "talvorin._open": f"module._AUDIO_STALL_S = {STALL_SECONDS}"})


@pytest.fixture(scope="module")
def short_bounds(tmp_path_factory):
    """The PYTHONPATH of a program stopped here: the package, and the
    sitecustomize that shortens its bounds."""
    site = tmp_path_factory.mktemp("short-bounds")
    (site / "sitecustomize.py").write_text(_SHORT_BOUNDS)
    return os.pathsep.join([str(site), str(SITE)])


def test_the_stopped_programs_bounds_are_short(short_bounds, tmp_path):
    probe = ("import talvorin._mp4 as m, talvorin._open as o, sys; "
             "print(m._STALL_SECONDS, o._AUDIO_STALL_S, 'talvorin._mp4' in sys.modules)")
    loaded = ("import sys; import talvorin.__main__; "
              "print('talvorin._mp4' in sys.modules, 'talvorin._open' in sys.modules)")
    env = {**os.environ, "PYTHONPATH": short_bounds}
    for code, said in [(probe, f"{STALL_SECONDS} {STALL_SECONDS} True"), (loaded, "False False")]:
        r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.stdout.strip() == said, r.stderr


def _bit(sig):
    return 1 << (sig - 1)  # in /proc/PID/status's signal masks


def _ready(pid):
    """Whether the process `pid` runs the command line (its program is the
    interpreter, not a child still to start it: that one carries its
    parent's handlers) and has set its handlers: SIGINT's, then SIGTERM's,
    then SIGHUP's (where SIGHUP is not ignored)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if f.read().split(b"\0")[:4] != [os.fsencode(sys.executable), b"-m", b"talvorin", b"render"]:
                return False
        with open(f"/proc/{pid}/status") as f:
            masks = dict(line.split(":", 1) for line in f if line.startswith(("SigCgt:", "SigIgn:")))
        caught, ignored = (int(masks[key], 16) for key in ("SigCgt", "SigIgn"))
        return bool(caught & _bit(signal.SIGTERM)) and bool((caught | ignored) & _bit(signal.SIGHUP))
    except (OSError, KeyError):
        pass
    return False


def _left(*names):
    """The processes still running whose command line names one of `names`
    (an ffmpeg writing into the output's directory, a host of the avatar)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if int(pid) != os.getpid() and any(str(name).encode() in line for name in names):
            found.append((int(pid), line))
    return found


def _run_stopped(bundle, wav, out_dir, first, second, moment, gap, shell=None, path=None):
    """Starts a render into `out_dir`, sends `first` at `moment` ("start-up"
    and a delay: after the handlers are set; "rendering": when the program
    writes its temporary MP4; "end": when the success line is read), then `second`
    (if any) `gap` seconds later; returns (status, out, err), err without
    the progress's lines."""
    argv = [sys.executable, "-m", "talvorin", "render", str(bundle), str(wav), "-o", str(out_dir / "out.mp4")]
    if shell is not None:
        argv = ["sh", "-c", f"{shell}; exec \"$@\"", "sh", *argv]
    argv = [*STOPS_AT_DEFAULT, *argv]
    proc = subprocess.Popen(
        argv, cwd=out_dir, env={**os.environ, "PYTHONPATH": path or str(SITE)},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not _ready(proc.pid):
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.0005)
        out = ""
        if moment == "rendering":
            while not writing_into(proc.pid, out_dir):
                assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
                time.sleep(0.001)
        elif moment == "end":
            out = proc.stdout.readline()  # the success line: the program is ending
            assert out.startswith("wrote "), (out, proc.communicate())
        else:
            time.sleep(moment)
        for sig, wait in ((first, 0), (second, gap)):
            if sig is not None:
                time.sleep(wait)
                if proc.poll() is None:
                    proc.send_signal(sig)
        more, err = proc.communicate(timeout=STALL_SECONDS + 30 if path else 120)
        return proc.returncode, out + more, "".join(
            line for line in err.splitlines(True) if not line.startswith("rendering: "))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


MOMENTS = [0.0, 0.002, 0.01, 0.03, 0.06, 0.1, 0.2, 0.4, "rendering", 0.7, 1.0, "end"]


@needs_ffmpeg
@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize(
    "first, second",
    [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
     (signal.SIGHUP, signal.SIGHUP), (signal.SIGHUP, signal.SIGINT)],
    ids=["int-int", "term-term", "term-int", "hup-hup", "hup-int"],
)
def test_stopped_wherever_the_signals_land_it_exits_quietly_and_leaves_nothing(kit, short_bounds, tmp_path, first,
                                                                              second, moment):
    bundle, wav = kit
    # Python runs the handler of a signal that comes while another's is being
    # called first: two signals close together may be handled in either order.
    stopped = {STATUS[first], STATUS[second]}
    for n, gap in enumerate([0.0, 0.003, 0.03]):
        out_dir = tmp_path / f"run{n}"
        out_dir.mkdir()
        status, out, err = _run_stopped(bundle, wav, out_dir, first, second, moment, gap, path=short_bounds)
        left = sorted(p.name for p in out_dir.iterdir())
        assert status in stopped | {0}, (status, err)  # 0: the render ended before the signal came
        if status == 0:
            assert err == "", err  # no traceback, no "Exception ignored", nothing
            assert out.startswith("wrote ") and left == ["out.mp4"], (out, left)
        else:
            assert out in ("", f"wrote {out_dir}/out.mp4 (41 frames)\n")
            assert left in ([], ["out.mp4"])  # the MP4 only once it was whole
            # One line, which says what was left; no traceback, no "Exception ignored".
            said = "nothing was written" if left == [] else f"{out_dir}/out.mp4 was written"
            assert err == f"talvorin: stopped; {said}\n", (err, left)
        assert not _left(out_dir, bundle)


@needs_ffmpeg
@pytest.mark.parametrize("ignored, trap", [(signal.SIGINT, "INT"), (signal.SIGHUP, "HUP")])
def test_sigterm_stops_a_render_also_where_a_signal_is_ignored_from_the_start(kit, tmp_path, ignored, trap):
    # A job started in the background by a shell without job control has
    # SIGINT ignored, one started by nohup SIGHUP: SIGTERM still stops it,
    # and the ignored signal still does not.
    bundle, wav = kit
    status, out, err = _run_stopped(
        bundle, wav, tmp_path, ignored, signal.SIGTERM, "rendering", 0.1, shell=f"trap '' {trap}")
    assert (status, out, err) == (143, "", "talvorin: stopped; nothing was written\n")
    assert list(tmp_path.iterdir()) == []
    assert not _left(tmp_path, bundle)


@needs_ffmpeg
@pytest.mark.skipif(shutil.which("setsid") is None, reason="needs setsid")
def test_its_terminal_closed_stops_the_render_with_129_and_leaves_nothing(kit, tmp_path):
    # The command line leads a session on a terminal of its own, and shows
    # its progress there; the terminal goes away while it renders.
    bundle, _ = kit
    t = np.arange(30 * demo.SR) / demo.SR  # long enough to be still rendering when the terminal closes
    wav = demo.write_wav(tmp_path / "long.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(
            ["setsid", "--ctty", *STOPS_AT_DEFAULT,
             sys.executable, "-m", "talvorin", "render", str(bundle), str(wav), "-o", "out.mp4"],
            cwd=out_dir, env={**os.environ, "PYTHONPATH": str(SITE)}, stdin=slave, stdout=slave, stderr=slave,
        )
    finally:
        os.close(slave)
    try:
        deadline = time.monotonic() + 120
        while not writing_into(proc.pid, out_dir):  # setsid runs the program in its own process
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.002)
    finally:
        os.close(master)  # the terminal hangs up: SIGHUP to the session's leader
    try:
        assert proc.wait(timeout=120) == 129
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert list(out_dir.iterdir()) == []
    assert not _left(out_dir, bundle)


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_stop_that_left_an_exec_of_text_ends_the_program_with_its_status(tmp_path, sig, status):
    # A KeyboardInterrupt that once left an exec or an eval of text (a named
    # tuple or a dataclass being made as a module loads) makes `python -m`
    # end the process by SIGINT after the interpreter's end, even when it
    # was caught since. Here the stop lands in one for sure. The module that
    # makes it lies apart from where the program runs (where Python may
    # write its bytecode beside it).
    site, work = tmp_path / "site", tmp_path / "work"
    site.mkdir()
    work.mkdir()
    (site / "sitecustomize.py").write_text(
        "import os, talvorin\n"
        "def open(path):\n"
        f"    exec('os.kill(os.getpid(), {int(sig)})\\nfor _ in range(3): pass', {{'os': os}})\n"
        "    raise AssertionError('not stopped')\n"
        "talvorin.open = open\n"
    )
    proc = subprocess.run(
        [*STOPS_AT_DEFAULT, sys.executable, "-m", "talvorin", "render", "avatar", "talk.wav"], cwd=work,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(site), str(SITE)])},
        capture_output=True, text=True, timeout=60,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, "", "talvorin: stopped; nothing was written\n")
    assert list(work.iterdir()) == []


@pytest.fixture
def handlers(monkeypatch):
    """The command line's handlers set in this process, as `python -m
    talvorin` sets them, and main's work running; all put back after."""
    old = {sig: signal.getsignal(sig) for sig in STATUS}
    monkeypatch.setattr(cli, "_status", None)
    monkeypatch.setattr(cli, "_working", True)
    monkeypatch.setattr(cli, "_raised", None)
    monkeypatch.setattr(cli, "_ours", tuple(STATUS))
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


@pytest.mark.parametrize(
    "sigint, sent, raised, status",
    [
        ("handled", signal.SIGINT, True, 130),
        ("handled", signal.SIGTERM, True, 143),
        ("handled", signal.SIGHUP, True, 129),
        ("ignored", signal.SIGTERM, True, 143),  # SIGTERM stops all the same
        ("ignored", signal.SIGHUP, True, 129),
        ("ignored", signal.SIGINT, False, None),
    ],
)
def test_a_signal_while_a_child_starts_is_held_until_it_is_recorded(handlers, sigint, sent, raised, status):
    signal.signal(signal.SIGINT, cli._on_signal if sigint == "handled" else signal.SIG_IGN)
    signal.signal(signal.SIGTERM, cli._on_signal)
    signal.signal(signal.SIGHUP, cli._on_signal)
    recorded = False
    with pytest.raises(KeyboardInterrupt) if raised else _nothing():
        with SigintHeld():
            signal.raise_signal(sent)
            recorded = True  # the child's owner knows it: nothing was raised before
    assert recorded and cli._status == status
    assert signal.getsignal(signal.SIGTERM) is signal.getsignal(signal.SIGHUP) is cli._on_signal


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("sent", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_is_only_noted_while_the_first_stop_is_cleaned_up_and_outside_mains_work(handlers, sent):
    for sig in STATUS:
        signal.signal(sig, cli._on_signal)
    cleaned = []
    with pytest.raises(KeyboardInterrupt) as first:
        try:
            signal.raise_signal(signal.SIGTERM)
        finally:
            signal.raise_signal(sent)  # the second, while the first is on its way out
            try:
                raise OSError("in the clean-up")
            except OSError:
                signal.raise_signal(sent)
            with SigintHeld():
                signal.raise_signal(sent)
            cleaned.append(True)
    # SIGINT keeps the status of a stop before it; SIGTERM and SIGHUP give their own.
    noted = 143 if sent == signal.SIGINT else STATUS[sent]
    assert cleaned and first.value.__context__ is None and cli._status == noted
    cli._working = False  # loading, or the end
    signal.raise_signal(sent)
    assert cli._status == noted


def test_a_stop_that_lands_in_a_finaliser_comes_again_after_it(handlers, monkeypatch, capfd):
    signal.signal(signal.SIGTERM, cli._on_signal)
    monkeypatch.setattr(sys, "unraisablehook", cli._unraisable)

    class Finalised:
        def __del__(self):
            signal.raise_signal(signal.SIGTERM)  # the handler raises here, and the finaliser swallows it

    with pytest.raises(KeyboardInterrupt):
        Finalised()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # the stop comes again, outside the finaliser
            time.sleep(0.001)
    assert cli._status == 143
    assert capfd.readouterr().err == ""  # no "Exception ignored in"


def _until_stopped():
    """Waits for a stop raised again from another thread."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.001)


def test_a_stop_that_lands_in_the_hook_itself_comes_again_after_it(handlers):
    signal.signal(signal.SIGTERM, cli._on_signal)

    reported = []

    def report(unraisable):  # the hook's own report, where the stop lands
        signal.raise_signal(signal.SIGTERM)
        reported.append(unraisable)  # nothing was raised in the hook (it would be lost there)

    unraisable = types.SimpleNamespace(exc_type=ValueError, exc_value=ValueError("x"), object=None)
    with pytest.raises(KeyboardInterrupt):
        cli._unraisable(unraisable, report)
        _until_stopped()
    assert reported == [unraisable] and cli._status == 143


@pytest.mark.parametrize(
    "ours, text, status, reported",
    [
        # A signal that came just as its handler was replaced by SIG_IGN (at
        # the end): noted as its handler would have noted it.
        ((signal.SIGINT, signal.SIGTERM), f"Signal {int(signal.SIGTERM)} ignored due to race condition", 143, False),
        ((signal.SIGINT, signal.SIGTERM), f"Signal {int(signal.SIGINT)} ignored due to race condition", 130, False),
        ((signal.SIGINT, signal.SIGTERM, signal.SIGHUP), f"Signal {int(signal.SIGHUP)} ignored due to race condition",
         129, False),
        # SIGINT or SIGHUP ignored from the start (a hold gave it back): ignored.
        ((signal.SIGTERM,), f"Signal {int(signal.SIGINT)} ignored due to race condition", None, False),
        ((signal.SIGINT, signal.SIGTERM), f"Signal {int(signal.SIGHUP)} ignored due to race condition", None, False),
        # Anything else is reported as it would be.
        ((signal.SIGINT, signal.SIGTERM), f"Signal {int(signal.SIGUSR1)} ignored due to race condition", None, True),
        ((signal.SIGINT, signal.SIGTERM), "Signal 2 ignored due to race conditions", None, True),
    ],
)
def test_a_signal_that_came_as_its_handler_was_replaced_is_noted_not_reported(
    handlers, monkeypatch, ours, text, status, reported
):
    monkeypatch.setattr(cli, "_ours", ours)
    got = []
    unraisable = types.SimpleNamespace(exc_type=OSError, exc_value=OSError(text), object=None)
    cli._unraisable(unraisable, got.append)
    assert cli._status == status
    assert got == ([unraisable] if reported else [])


@pytest.mark.parametrize("sig", list(STATUS))
def test_a_stop_as_the_mp4_is_put_in_place_comes_after_its_line(handlers, monkeypatch, capsys, sig):
    # The writer holds stops back from the rename to the end of `replaced`:
    # the line is printed, then the stop ends the program with its status.
    from open_support import FakeEngine

    import talvorin._open as o

    for s in STATUS:
        signal.signal(s, cli._on_signal)
    came = []

    def write(avatar, audio, path, *, progress=None, replaced=None, **kw):
        with SigintHeld():
            signal.raise_signal(sig)  # just after the rename
            replaced(41)
            came.append("printed")  # nothing was raised before
        raise AssertionError("not stopped")

    monkeypatch.setattr(talvorin, "open", lambda path: o.Avatar(FakeEngine([]), "e"))
    monkeypatch.setattr(command_line, "_write", write)
    assert command_line.main(["render", "/av/x", "talk.wav", "-o", "out.mp4"]) == 130
    assert capsys.readouterr() == ("wrote out.mp4 (41 frames)\n", "")
    assert came == ["printed"] and cli._status == STATUS[sig]
    assert command_line._stopped() == "stopped; out.mp4 was written"


@needs_ffmpeg
def test_a_file_named_with_o_is_left_as_it_was_when_stopped(kit, tmp_path):
    bundle, _ = kit
    t = np.arange(30 * demo.SR) / demo.SR  # long enough to be still rendering when stopped
    wav = demo.write_wav(tmp_path / "long.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / "out.mp4").write_bytes(b"last week's video")
    status, out, err = _run_stopped(bundle, wav, out_dir, signal.SIGTERM, None, "rendering", 0)
    assert (status, out, err) == (143, "", f"talvorin: stopped; {out_dir}/out.mp4 was left as it was\n")
    assert [p.name for p in out_dir.iterdir()] == ["out.mp4"]
    assert (out_dir / "out.mp4").read_bytes() == b"last week's video"


def _full_pipe():
    """A pipe that nobody reads, full: (read end, write end), the write end
    blocking again (a write to it waits for ever)."""
    read, write = os.pipe()
    os.set_blocking(write, False)
    try:
        while True:
            os.write(write, b"x" * 65536)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(write, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(write, True)
    return read, write


def _writing_to_stdout(pid):
    """Whether the process `pid` waits in a write to its standard output."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[:2] == ["1", "0x1"]  # write(1, ...)
    except OSError:
        return False


@needs_ffmpeg
@pytest.mark.parametrize("sig", list(STATUS))
def test_a_stop_while_the_wrote_line_waits_on_a_full_pipe_ends_the_program(kit, tmp_path, sig):
    # The MP4 is in place; standard output is a pipe nobody reads: the line
    # waits, and a stop still ends the program with its status.
    bundle, wav = kit
    read, write = _full_pipe()
    out = tmp_path / "out.mp4"
    try:
        proc = subprocess.Popen(
            [*STOPS_AT_DEFAULT, sys.executable, "-m", "talvorin", "render", str(bundle), str(wav), "-o", str(out)],
            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(SITE)}, stdout=write, stderr=subprocess.PIPE, text=True,
        )
        try:
            deadline = time.monotonic() + 120
            while not (out.exists() and _writing_to_stdout(proc.pid)):
                assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
                time.sleep(0.002)
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        os.close(read)
        os.close(write)
    err = "".join(line for line in err.splitlines(True) if not line.startswith("rendering: "))
    assert (proc.returncode, err) == (STATUS[sig], f"talvorin: stopped; {out} was written\n")
    assert out.read_bytes()[4:8] == b"ftyp" and [p.name for p in tmp_path.iterdir()] == ["out.mp4"]


@pytest.mark.parametrize("room", [False, True])
@pytest.mark.parametrize("sig", list(STATUS))
def test_a_stop_that_came_before_the_wrote_line_never_waits_on_standard_output(handlers, monkeypatch, room, sig):
    # The stop came as the MP4 was put in place (held back): the line is
    # written where standard output takes it at once, else dropped, and the
    # stop comes as the hold ends. The pipe does not block here: a write that
    # would have waited fails instead.
    for s in STATUS:
        signal.signal(s, cli._on_signal)
    read, write = os.pipe() if room else _full_pipe()
    os.set_blocking(write, False)
    stdout = os.fdopen(write, "w")
    monkeypatch.setattr(sys, "stdout", stdout)
    said = []
    try:
        with pytest.raises(KeyboardInterrupt):
            with SigintHeld():
                signal.raise_signal(sig)
                said.append(command_line._put_line_or_stop("wrote out.mp4 (41 frames)\n"))
        assert said == [None]  # nothing failed (an assertion in the hold would give way to the stop)
        os.set_blocking(read, False)
        try:
            got = os.read(read, 1 << 20)
        except BlockingIOError:
            got = b""
        assert got == (b"wrote out.mp4 (41 frames)\n" if room else b"x" * len(got))
        assert cli._status == STATUS[sig]
    finally:
        stdout.close()
        os.close(read)


# A server in the manner of talvorin._serve.command: asyncio's own signal
# handlers, the status of the stop returned.
FAKE_SERVER = '''
import asyncio, signal, sys, types

async def _serve(argv):
    loop = asyncio.get_running_loop()
    stopped = loop.create_future()
    for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
        loop.add_signal_handler(sig, lambda s=status: stopped.done() or stopped.set_result(s))
    print("serving", argv, flush=True)
    return await stopped

def main(argv):
    return asyncio.run(_serve(argv))

package = types.ModuleType("talvorin._serve")
package.__path__ = []
command = types.ModuleType("talvorin._serve.command")
command.main = main
sys.modules.update({"talvorin._serve": package, "talvorin._serve.command": command})
'''


@pytest.mark.parametrize("sig", list(STATUS))
def test_serve_runs_the_servers_own_stop_handling(tmp_path, sig):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FAKE_SERVER)
    proc = subprocess.Popen(
        [*STOPS_AT_DEFAULT, sys.executable, "-m", "talvorin", "serve", "avatar", "--port", "0"], cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(site), str(SITE)])},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert proc.stdout.readline() == "serving ['avatar', '--port', '0']\n"
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out, err) == (STATUS[sig], "", "")  # its status; no line of the render's


def test_serve_hands_the_words_after_it_to_the_server(monkeypatch, capsys):
    import types

    seen = []
    command = types.ModuleType("talvorin._serve.command")
    command.main = lambda argv: seen.append(argv) or 7
    monkeypatch.setitem(sys.modules, "talvorin._serve", types.ModuleType("talvorin._serve"))
    monkeypatch.setitem(sys.modules, "talvorin._serve.command", command)
    assert command_line.main(["serve", "avatar", "--help", "-o", "x"]) == 7
    assert seen == [["avatar", "--help", "-o", "x"]] and command_line._stopped() is None
    assert capsys.readouterr() == ("", "")
    monkeypatch.setitem(sys.modules, "talvorin._serve", None)  # an installation without it
    monkeypatch.delitem(sys.modules, "talvorin._serve.command")
    assert command_line.main(["serve", "avatar"]) == 2
    assert capsys.readouterr() == ("", "talvorin: this installation of talvorin has no server\n")


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("stop, said", [("ctrl-c", ""), ("failure", "make: *** [")])
def test_make_serve_stopped_by_ctrl_c_ends_quietly(tmp_path, stop, said):
    # `make serve` on a terminal; the server (a stand-in here) exits 130 on
    # Ctrl-C, as the real one does. A failure is still reported by make.
    (tmp_path / "out" / "demo-avatar").mkdir(parents=True)
    server = tmp_path / "server"
    server.write_text(
        f"#!{sys.executable}\n"
        "import signal, sys, time\n"
        "signal.signal(signal.SIGINT, lambda *a: sys.exit(130))\n"
        f"print('serving', flush=True)\n"
        f"sys.exit(3) if {stop == 'failure'!r} else time.sleep(60)\n")
    server.chmod(0o755)
    makefile = Path(__file__).resolve().parents[3] / "Makefile"
    pid, fd = pty.fork()
    if pid == 0:  # a session of its own, led by make, on the terminal
        try:
            os.chdir(tmp_path)  # where out/demo-avatar is; nothing is built (and never in a shared tree)
            for name in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS"):  # a make of its own, also under `make test`
                os.environ.pop(name, None)
            os.execvp("make", ["make", "-s", "-f", str(makefile), "-o", "build-deliverables", "-o", "demo",
                               f"BUILD_DIR={tmp_path / 'build'}", f"PY={server}", "serve"])
        finally:
            os._exit(127)
    out = b""
    try:
        deadline = time.monotonic() + 8
        while b"serving" not in out and time.monotonic() < deadline:
            out += os.read(fd, 1000)
        if stop == "ctrl-c":
            os.write(fd, b"\x03")  # SIGINT to the terminal's foreground group
        while True:
            try:
                got = os.read(fd, 1000)
            except OSError:  # the terminal's other side is gone
                break
            if not got:
                break
            out += got
    finally:
        os.close(fd)
        if os.waitpid(pid, os.WNOHANG) == (0, 0):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    text = out.decode(errors="replace")
    assert "serving" in text
    assert ("make: *** [" in text) == bool(said), text
