"""Starting the render server as a user does, for the server's and the page's
tests: `start(avatar, *args)` runs the command with `--port 0`, reads its
serving line and returns a `Served` (.url, .proc, .stop()). Its render hosts
get short bounds (HOST_BOUNDS), and so does the wait of an ondrel2 avatar's
render for a frame after its audio has run out (QUIET_SECONDS, unless the
test gives its own): a host that stalls or will not end, or a render that
waits out its quiet, costs a test seconds, not what a user's server allows.

make_avatar(root) writes a small marlith-2 avatar; speech(seconds) makes
16 kHz mono PCM that it renders with its mouth moving."""

import atexit
import functools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import wave
from pathlib import Path

import numpy as np
from host_kit import STOPS_AT_DEFAULT, on_load

# How a user starts the server; one constant for every test.
COMMAND = [sys.executable, "-m", "talvorin", "serve"]
SAMPLE_RATE = 16000
_SERVING = re.compile(r"serving (.*) at (http://\S+/)$")
_START_SECONDS = 60

# The bounds of the render hosts of a server started here (the fields of
# talvorin._marlith2._engine.Bounds), set as that module loads in the server
# (a sitecustomize on its path), so that nothing loads earlier than it would.
HOST_BOUNDS = {"start": 30, "stall": 8, "sync": 5, "close": 2, "term": 1, "kill": 2, "join": 2}
QUIET_SECONDS = "2"  # TALVORIN_RENDER_QUIET (10 s by default)
_SHORT_BOUNDS = on_load({"talvorin._marlith2._engine": "import functools\n"
                         f"module.Bounds = functools.partial(module.Bounds, **{HOST_BOUNDS!r})"})


class Served:
    """A running server: its URL (ending in /), its process, the lines it
    wrote on standard error so far (`log`), and stop()."""

    def __init__(self, proc, url, avatar, serving):
        self.proc = proc
        self.url = url
        self.avatar = avatar
        self.serving = serving
        self.log = []
        self._log_changed = threading.Condition()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    @property
    def host(self):
        return self.url.split("//", 1)[1].rstrip("/")

    @property
    def ws_url(self):
        return "ws" + self.url[4:] + "live"

    def _read_log(self):
        for line in self.proc.stderr:
            with self._log_changed:
                self.log.append(line.rstrip("\n"))
                self._log_changed.notify_all()
        with self._log_changed:
            self.log.append(None)  # the end
            self._log_changed.notify_all()

    def wait_log(self, pattern, timeout=10):
        """The first log line that matches `pattern`, waiting for it."""
        rx = re.compile(pattern)
        with self._log_changed:
            found = self._log_changed.wait_for(
                lambda: next((line for line in self.log if line is None or rx.search(line)), False), timeout)
        if not found:
            raise AssertionError(f"no log line matched {pattern!r}: {self.log}")
        return found

    def stop(self, signum=signal.SIGTERM, timeout=10):
        """Sends `signum` (if it still runs) and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self._reader.join(5)
        return status


@functools.cache
def _private():
    """A directory of this process's own, removed as it ends."""
    path = tempfile.mkdtemp(prefix="serve-support-")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


@functools.cache
def short_bounds_path():
    """The directory of the sitecustomize that shortens the hosts' bounds."""
    site = os.path.join(_private(), "short-bounds")
    os.mkdir(site)
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write(_SHORT_BOUNDS)
    return site


def start(avatar, *args, env=None, cwd=None, prefix=()):
    """Starts `COMMAND avatar --port 0 *args` (after the words `prefix`, a
    program that runs it), its hosts' bounds short; returns a Served once
    the serving line came. Stop it with .stop()."""
    environment = {"TALVORIN_RENDER_QUIET": QUIET_SECONDS, **os.environ, **(env or {})}
    environment["PYTHONPATH"] = os.pathsep.join(
        [short_bounds_path(), *filter(None, [environment.get("PYTHONPATH")])])
    proc = subprocess.Popen(
        # Its stop signals at their default action, whatever this process ignores.
        [*STOPS_AT_DEFAULT, *prefix, *COMMAND, str(avatar), "--port", "0", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=environment, cwd=cwd,
    )
    line = proc.stdout.readline()
    found = _SERVING.match(line.rstrip("\n"))
    if not found:
        proc.kill()
        _, err = proc.communicate(timeout=_START_SECONDS)
        raise AssertionError(f"the server did not start: {line!r}\n{err}")
    return Served(proc, found.group(2), found.group(1), line.rstrip("\n"))


def make_avatar(root):
    """A small marlith-2 avatar (the demo's) at `root`/demo-avatar; returns
    its path. The first is written, the others copied from a private one."""
    path = Path(root) / "demo-avatar"
    shutil.copytree(_made_avatar(), path)
    return path


@functools.cache
def _made_avatar():
    import demo

    return str(demo.make_bundle(_private()))


def speech(seconds):
    """`seconds` of speech-like sound as 16 kHz mono int16 PCM bytes."""
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    voice = np.sin(2 * np.pi * (140 + 30 * np.sin(2 * np.pi * 0.7 * t)) * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * 32767 * voice).astype("<i2").tobytes()


def write_wav(path, pcm, rate=SAMPLE_RATE):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return path


def frame_count(samples):
    """The frames a marlith-2 avatar gives for `samples` 16 kHz samples."""
    return -(-samples // 800) + 1 if samples else 0


def children(pid):
    """The ids of `pid`'s child processes (started by any of its threads)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def counts(pid):
    """(threads, open descriptors, children) of process `pid`."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return threads, fds, len(children(pid))
