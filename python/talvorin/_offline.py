"""Unpacking QVA avatar containers (a small stand-in for the real module).

Container layout (unsigned little-endian integers): "QVA\\0", two bytes not
read, a 2-byte entry count; per entry a 2-byte name length, the UTF-8 name, an
8-byte offset and an 8-byte size of the member's bytes. Members are found by
base name; of entries with one base name the later one wins.
"""

import functools
import os
import struct

__all__ = ["unfold_qva"]

_MAGIC = b"QVA\x00"
_PIECE = 1 << 20


def qva_members(f):
    """{base name: (offset, size)} of the container open as `f`, or None when
    it is not a readable container."""
    f.seek(0)
    head = f.read(8)
    if len(head) < 8 or head[:4] != _MAGIC:
        return None
    (count,) = struct.unpack("<H", head[6:8])
    members = {}
    for _ in range(count):
        raw = f.read(2)
        if len(raw) < 2:
            return None
        (n,) = struct.unpack("<H", raw)
        name = f.read(n)
        pos = f.read(16)
        if len(name) < n or len(pos) < 16:
            return None
        try:
            text = name.decode("utf-8")
        except UnicodeDecodeError:
            return None
        members[text.rsplit("/", 1)[-1]] = struct.unpack("<QQ", pos)
    return members


def read_member(f, where):
    offset, size = where
    f.seek(offset)
    data = f.read(size)
    if len(data) < size:
        raise ValueError("container member runs past the end of the file")
    return data


def unfold_qva(source, dest):
    """Writes every member of the container `source` into the existing, empty
    directory `dest`, each under its base name.

    OSError for trouble reading or writing; ValueError when `source` is not a
    usable avatar container (not a container, no manifest.json, a member
    outside the file, a name that is no plain file name)."""
    with open(source, "rb") as f:
        members = qva_members(f)
        if members is None:
            raise ValueError("not an avatar container")
        if "manifest.json" not in members:
            raise ValueError("the container has no manifest.json")
        for name, (offset, size) in members.items():
            if name in ("", ".", "..") or "\\" in name or "\x00" in name:
                raise ValueError(f"unusable member name {name!r}")
            # The descriptor is owned by the file object from the moment it
            # exists: the opener is C code called from C code, so no signal
            # handler (a Ctrl-C) can run between the open and the object that
            # closes it. "xb" opens with O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC,
            # and O_CREAT|O_EXCL never follows a link at the name.
            with open(os.path.join(dest, name), "xb", opener=functools.partial(os.open, mode=0o644)) as out:
                f.seek(offset)
                left = size
                while left:
                    piece = f.read(min(left, _PIECE))
                    if not piece:
                        raise ValueError(f"member {name!r} runs past the end of the file")
                    out.write(piece)
                    left -= len(piece)
