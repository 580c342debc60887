"""Avatar cache: the waits of an open. A Ctrl-C ends the wait for a sweep's
lock and the wait for another thread's unpack, leaving nothing held or
half-made; a lock held past the wait's bound fails the open."""

import fcntl
import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import talvorin._offline
import talvorin._open as _open
from cache_support import LockHolder, avatar_file, cache, key_of  # noqa: F401  (fixture)
from talvorin._errors import Failed

MEMBERS = {f"m{i:02d}.bin": bytes([i]) * (1 + i) for i in range(20)}

# A Ctrl-C is answered well within this (a guard against a hang: the waits
# themselves last _EVICTION_WAIT_S, 10 s, or without bound).
ANSWER_S = 5.0

# Opens `src` in the main thread, reports how that ended, then (after a line
# on its standard input) opens it again. In mode "sweep" the test holds the
# marker locked; in mode "thread" another thread unpacks the entry meanwhile,
# until the first open has ended, and a third waits for it too.
_WAITER = textwrap.dedent(
    """
    import json, os, signal, sys, threading
    import talvorin._offline as off
    import talvorin._open as o

    signal.signal(signal.SIGINT, signal.default_int_handler)
    src, dest, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    marker = os.path.join(dest, "manifest.json")
    o._SWEPT = True  # no sweep of this process's own
    unpacks, results = [], {}
    go_on, reporting = threading.Event(), threading.Lock()
    real_unfold, real_key = off.unfold_qva, o._content_key

    def report(**what):
        with reporting:  # whole lines, from any thread
            sys.stdout.write(json.dumps(what) + "\\n")
            sys.stdout.flush()

    def marker_fds():
        fds = []
        for n in os.listdir("/proc/self/fd"):
            try:
                if os.path.samefile(f"/proc/self/fd/{n}", marker):
                    fds.append(n)
            except OSError:
                pass
        return fds

    def unfold(source, tmp):
        # Another thread's unpack, which goes on only when the test says so.
        report(step="unpacking")
        unpacks.append(tmp)
        go_on.wait(120)
        real_unfold(source, tmp)

    def key(*args):
        k = real_key(*args)
        if threading.current_thread() is threading.main_thread():
            report(step="keyed")  # what is left before the wait takes microseconds
        return k

    def materialise_in_thread(name):
        try:
            results[name] = o._materialise(src)
        except BaseException as e:
            results[name] = repr(e)

    threads = []
    if mode == "thread":
        off.unfold_qva = unfold
        o._content_key = key
        unpacking = threading.Thread(target=materialise_in_thread, args=("unpacker",))
        unpacking.start()
        threads.append(unpacking)
        while not unpacks:
            unpacking.join(0.01)
        # A thread that waits for the entry as well, and must get it afterwards.
        threads.append(threading.Thread(target=materialise_in_thread, args=("waiter",)))
        threads[-1].start()
    try:
        got = o._materialise(src)
        report(step="returned", got=got)
    except KeyboardInterrupt:
        report(step="interrupted", held=list(o._HELD), marker_fds=marker_fds(),
               unpacking=bool(threads) and threads[0].is_alive())
    except Exception as e:
        report(step="failed", error=repr(e))
    go_on.set()
    for t in threads:
        t.join(120)
    sys.stdin.readline()  # the test has checked what the interruption left
    off.unfold_qva = lambda s, t: unpacks.append(t) or real_unfold(s, t)
    o._content_key = real_key
    later = o._materialise(src)
    report(step="opened", got=later, held=list(o._HELD), unpacks=len(unpacks), threads=results)
    """
)


class _Child:
    """A process running _WAITER, its report lines read as they come."""

    def __init__(self, src, dest, mode):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _WAITER, str(src), dest, mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout=60):
        try:
            report = self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no report from the child within {timeout} s")
        assert report is not None, self.proc.stderr.read()
        return report

    def interrupt(self):
        """Sends SIGINT; returns the child's next report and how long it took."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        report = self.next(timeout=60)
        return report, time.monotonic() - sent

    def finish(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        report = self.next()
        assert self.proc.wait(timeout=60) == 0, self.proc.stderr.read()
        return report

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def _entry(cache, tmp_path):
    """An avatar file and its complete entry, unpacked as another process would; no hold here."""
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    os.makedirs(dest)
    talvorin._offline.unfold_qva(str(src), dest)
    return src, dest


def _complete(dest):
    return sorted(os.listdir(dest)) == sorted([*MEMBERS, "manifest.json"])


def _has_open(pid, path):
    """Whether process `pid` has a descriptor open on `path`."""
    for n in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.path.samefile(f"/proc/{pid}/fd/{n}", path):
                return True
        except OSError:
            pass
    return False


def test_ctrl_c_ends_the_wait_for_a_sweeps_lock(cache, tmp_path):
    src, dest = _entry(cache, tmp_path)
    marker = os.path.join(dest, "manifest.json")
    lock = os.open(marker, os.O_RDONLY)
    child = None
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a sweep's, for as long as the test likes
        child = _Child(src, dest, "sweep")
        deadline = time.monotonic() + 60
        while not _has_open(child.proc.pid, marker):  # the open has met the lock
            assert child.proc.poll() is None, child.proc.stderr.read()
            assert time.monotonic() < deadline, "the child never opened the marker"
            time.sleep(0.005)
        report, took = child.interrupt()
        assert report == {"step": "interrupted", "held": [], "marker_fds": [], "unpacking": False}
        assert took < ANSWER_S
        # Nothing of the child's holds the lock: the test takes it exclusively again.
        fcntl.flock(lock, fcntl.LOCK_UN)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(lock, fcntl.LOCK_UN)
        # A later open of the same process holds the entry, which was never unpacked anew.
        assert child.finish() == {"step": "opened", "got": dest, "held": [dest], "unpacks": 0, "threads": {}}
    finally:
        os.close(lock)
        if child:
            child.close()
    assert _complete(dest)
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


def test_ctrl_c_ends_the_wait_for_another_threads_unpack(cache, tmp_path):
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    child = _Child(src, dest, "thread")
    try:
        assert child.next() == {"step": "unpacking"}
        assert child.next() == {"step": "keyed"}
        time.sleep(0.5)  # the main thread is in the wait by now
        report, took = child.interrupt()
        # Interrupted while the other thread still unpacked, holding nothing.
        assert report == {"step": "interrupted", "held": [], "marker_fds": [], "unpacking": True}
        assert took < ANSWER_S
        # The unpack went on; the thread that waited with it got its turn, and
        # so does a later open of the main thread: one unpack for all three.
        assert child.finish() == {
            "step": "opened", "got": dest, "held": [dest], "unpacks": 1,
            "threads": {"unpacker": dest, "waiter": dest},
        }
    finally:
        child.close()
    assert _complete(dest)
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


def _descriptors_on(path):
    found = []
    for n in os.listdir("/proc/self/fd"):
        try:
            if os.path.samefile(f"/proc/self/fd/{n}", path):
                found.append(n)
        except OSError:
            pass  # closed meanwhile, or the listing's own
    return found


def test_an_exclusive_lock_held_past_the_wait_fails_the_open(cache, tmp_path, monkeypatch):
    # A lock held for the wait's whole bound (10 s unless changed; shortened
    # here) is no sweep's: the open fails and names it, rather than return an
    # entry it could not hold.
    assert _open._EVICTION_WAIT_S == 10 and type(_open._EVICTION_WAIT_S) is int  # "for 10 s"
    monkeypatch.setattr(_open, "_EVICTION_WAIT_S", 0.25)
    src, dest = _entry(cache, tmp_path)
    marker = os.path.join(dest, "manifest.json")
    with LockHolder(marker, "EX"):
        started = time.monotonic()
        with pytest.raises(Failed) as e:
            _open._materialise(str(src))
        assert time.monotonic() - started >= 0.25
    assert str(e.value) == "could not prepare that avatar"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    detail = e.value.detail
    assert type(detail) is TimeoutError and detail.filename == marker
    assert str(detail) == f"[Errno 110] locked exclusively by another process for 0.25 s: {marker!r}"
    # Nothing held, and no descriptor of this process left on the marker (the
    # worker's own threads may open and close others meanwhile).
    assert _open._HELD == {} and _descriptors_on(marker) == []
    # The lock gone, the entry is held as it stands.
    assert _open._materialise(str(src)) == dest
    assert list(_open._HELD) == [dest] and _complete(dest)


@pytest.mark.parametrize("bound, error, text", [
    (float("nan"), ValueError, "_EVICTION_WAIT_S must be a number of seconds; got nan"),
    ("10", TypeError, "must be real number, not str"),
])
def test_a_wait_bound_that_is_no_number_is_refused(cache, tmp_path, monkeypatch, bound, error, text):
    # NaN would make the wait endless without saying so.
    monkeypatch.setattr(_open, "_EVICTION_WAIT_S", bound)
    src, dest = _entry(cache, tmp_path)
    with pytest.raises(error) as e:
        _open._materialise(str(src))
    assert str(e.value) == text
    assert _open._HELD == {} and _descriptors_on(os.path.join(dest, "manifest.json")) == []
