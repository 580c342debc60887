"""Avatar cache: entry holds, the eviction probe and the liveness probe."""

import fcntl
import os
import time

import pytest

import talvorin._open as _open
from cache_support import LockHolder, age, cache, dead_pid, make_entry  # noqa: F401  (fixture)


def _open_fds():
    return set(os.listdir("/proc/self/fd"))


def test_hold_locks_once_and_refreshes_times(cache):
    entry = make_entry(cache, "sha256-" + "a" * 32, 100, idle=5 * 3600)
    dest = str(entry)
    _open._hold(dest)
    assert time.time() - os.stat(entry).st_mtime < 60
    fd = _open._HELD[dest]
    assert os.path.samefile(f"/proc/self/fd/{fd}", entry / "manifest.json")
    assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    assert _open._in_use(dest, 0.0) is True  # this process's own hold counts

    age(entry, 5 * 3600)
    before = _open_fds()
    _open._hold(dest)
    assert _open_fds() == before and _open._HELD == {dest: fd}
    assert time.time() - os.stat(entry).st_mtime < 60


def test_hold_without_marker_or_entry(cache):
    entry = make_entry(cache, "e", 10, idle=7200, marker=False)
    before = _open_fds()
    _open._hold(str(entry))
    _open._hold(str(cache / "missing"))
    assert _open._HELD == {} and _open_fds() == before
    assert time.time() - os.stat(entry).st_mtime < 60


def test_hold_refused_by_a_probe_records_nothing_and_retries(cache):
    entry = make_entry(cache, "e", 10, idle=0)
    with LockHolder(entry / "manifest.json", "EX"):
        before = _open_fds()
        _open._hold(str(entry))
        assert _open._HELD == {} and _open_fds() == before
    _open._hold(str(entry))
    assert list(_open._HELD) == [str(entry)]


def test_in_use_probe(cache):
    held = make_entry(cache, "held", 10, idle=0)
    free = make_entry(cache, "free", 10, idle=0)
    bare = make_entry(cache, "bare", 10, idle=0, marker=False)
    with LockHolder(held / "manifest.json", "SH"):
        before = _open_fds()
        assert _open._in_use(str(held), 1e9) is True
        assert _open_fds() == before
    before = _open_fds()
    assert _open._in_use(str(held), 1e9) is False  # the holder is gone
    assert _open._in_use(str(free), 1e9) is False
    assert _open._in_use(str(bare), 1e9) is False
    assert _open_fds() == before  # every probe closed its descriptor
    # The probe released its lock at once: another process can take a shared one.
    with LockHolder(free / "manifest.json", "SH"):
        pass


def test_without_advisory_locks_idle_time_stands_in(cache, monkeypatch):
    monkeypatch.setattr(_open, "_fcntl", None)
    entry = make_entry(cache, "e", 10, idle=7200)
    _open._hold(str(entry))
    assert _open._HELD == {}
    assert time.time() - os.stat(entry).st_mtime < 60
    assert _open._in_use(str(entry), 604800 - 0.1) is True
    assert _open._in_use(str(entry), 604800) is False
    assert _open._in_use(str(cache / "missing"), 10.0) is True


class _BrokenLocks:
    LOCK_SH, LOCK_EX, LOCK_NB = fcntl.LOCK_SH, fcntl.LOCK_EX, fcntl.LOCK_NB

    def __init__(self, error):
        self.error = error

    def flock(self, fd, op):
        raise self.error


def test_lock_errors(cache, monkeypatch):
    entry = make_entry(cache, "e", 10, idle=0)
    before = _open_fds()
    # A refusal for any operating-system reason: held nowhere, and never evicted.
    monkeypatch.setattr(_open, "_fcntl", _BrokenLocks(OSError(95, "Operation not supported")))
    _open._hold(str(entry))
    assert _open._HELD == {}
    assert _open._in_use(str(entry), 1e9) is True
    # Any other error passes on, after the descriptor is closed.
    monkeypatch.setattr(_open, "_fcntl", _BrokenLocks(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        _open._in_use(str(entry), 1e9)
    with pytest.raises(RuntimeError, match="boom"):
        _open._hold(str(entry))
    assert _open_fds() == before and _open._HELD == {}


def test_pid_alive():
    assert _open._pid_alive(os.getpid()) is True
    assert _open._pid_alive(dead_pid()) is False
    assert _open._pid_alive(0) is True
    assert _open._pid_alive(1) is True
    with pytest.raises(OverflowError):
        _open._pid_alive(2**40)
