"""Reading an avatar's manifest (a small stand-in for the real module).

An avatar is a directory holding `manifest.json` or a QVA container with a
`manifest.json` member (found by base name, a later entry winning). The
manifest's "engine" value names the avatar's model family.
"""

import json
import os
import stat

from talvorin import _offline

__all__ = ["read_manifest", "resolve_engine"]


_KINDS = [
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
]


def _refuse_unless_file(source, mode):
    """OSError unless `mode` is a regular file's: an avatar is a file or a directory."""
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in _KINDS if test(mode)), "not a regular file")
        raise OSError(f"{source} is {kind}, not an avatar file or directory")


def _open_file(source):
    """The regular file at `source`, open for reading; anything else is refused
    without being opened for reading (a FIFO would block, a device may act)."""
    _refuse_unless_file(source, os.stat(source).st_mode)
    # Non-blocking, so that a FIFO put in its place since the check cannot hang the open.
    fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        _refuse_unless_file(source, os.fstat(fd).st_mode)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_manifest(source):
    """The avatar's manifest as a dict, or None when it has none.

    Raises OSError when the avatar cannot be read, and for anything at
    `source` that is neither a regular file nor a directory."""
    source = os.fspath(source)
    if os.path.isdir(source):
        path = os.path.join(source, "manifest.json")
        if not os.path.isfile(path):
            return None
        with _open_file(path) as f:
            data = f.read()
    else:
        with _open_file(source) as f:
            members = _offline.qva_members(f)
            if members is None or "manifest.json" not in members:
                return None
            data = _offline.read_member(f, members["manifest.json"])
    try:
        return json.loads(data.decode("utf-8"))
    except ValueError as e:  # not UTF-8 or not JSON: the avatar cannot be read
        raise OSError(f"unreadable manifest.json: {e}") from e


def resolve_engine(manifest):
    """The engine id that `manifest` names ("ondrel1" when it names none)."""
    engine = manifest.get("engine") if isinstance(manifest, dict) else None
    return engine if isinstance(engine, str) and engine else "ondrel1"
