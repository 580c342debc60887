"""Helpers shared by the avatar-cache tests: an isolated cache per test,
entries of given sizes and ages, and a child process that holds a lock."""

import hashlib
import os
import subprocess
import sys
import time

import pytest

import talvorin._open as _open
from qva import write_qva

HOUR = 3600.0


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """TALVORIN_CACHE_DIR under tmp_path, a fresh _HELD and _SWEPT, the cap unset.
    Returns the avatars directory (not yet created). Descriptors held during
    the test are closed afterwards, releasing their locks."""
    root = tmp_path / "cache"
    monkeypatch.setenv("TALVORIN_CACHE_DIR", str(root))
    monkeypatch.delenv("TALVORIN_AVATAR_CACHE_GB", raising=False)
    held = {}
    monkeypatch.setattr(_open, "_HELD", held)
    monkeypatch.setattr(_open, "_SWEPT", False)
    yield root / "avatars"
    for fd in held.values():
        try:
            os.close(fd)
        except OSError:
            pass


def key_of(data):
    return "sha256-" + hashlib.sha256(data).hexdigest()[:32]


def entry_name(tag):
    """A name of the form the cache gives its entries: "sha256-" and 32
    lowercase hex digits, derived from `tag`."""
    return key_of(tag.encode())


def avatar_file(path, manifest=b'{"engine": "ondrel2-light"}', **members):
    """A QVA avatar container with manifest.json and the given members."""
    return write_qva(path, {"manifest.json": manifest, **{k: v for k, v in members.items()}})


def age(path, seconds):
    """Sets the modification time of `path` (not following links) `seconds` in the past."""
    t = time.time() - seconds
    os.utime(path, (t, t), follow_symlinks=False)


def make_entry(avatars, name, size, idle, marker=True):
    """A cache entry directory of `size` bytes (manifest.json included when
    `marker`), last used `idle` seconds ago."""
    d = avatars / name
    d.mkdir(parents=True)
    if marker:
        (d / "manifest.json").write_bytes(b"{}")
        size -= 2
    (d / "data.bin").write_bytes(b"x" * size)
    age(d, idle)
    return d


def dead_pid():
    """The id of a process that has ended and been reaped."""
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


class LockHolder:
    """A child process holding a flock (`kind` "SH" or "EX") on `path` until stopped."""

    def __init__(self, path, kind="SH"):
        code = (
            "import fcntl, os, sys\n"
            f"fd = os.open({str(path)!r}, os.O_RDONLY)\n"
            f"fcntl.flock(fd, fcntl.LOCK_{kind})\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n"
        )
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "locked"

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def descriptor_targets():
    """What the open descriptors of this process point to, as
    /proc/self/fd/N reads (a removed file's path ends with " (deleted)")."""
    found = []
    for n in os.listdir("/proc/self/fd"):
        try:
            found.append(os.readlink(f"/proc/self/fd/{n}"))
        except OSError:
            continue  # closed meanwhile, or the listing's own
    return found
