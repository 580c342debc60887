"""Writers of marlith-2 avatar bundles for tests: QVA containers (well-formed
or deliberately broken), and one set of members as a directory, a container
and a zip archive.

Container layout (all integers unsigned little-endian):
  header  "QVA\\0", 2 bytes not interpreted, 2-byte entry count
  table   per entry: 2-byte name length, UTF-8 name, 8-byte offset, 8-byte size
  data    member bytes, placed after the table in entry order

Examples:
  write_qva(p, {"canon.bin": canon, "models/combined_litert.tflite": model})
  write_qva(p, [Entry("x.bin", b"abc", offset=1 << 63)])    # offset too large
  write_qva(p, {"a": b"1"}, count=5)                       # count > entries
  write_qva(p, {"a": b"1"}, magic=b"QVB\\0")                # wrong magic
  write_qva(p, {"a": b"1"}, cut=12)                        # table cut short
  write_bundle_set(tmp, {"canon.bin": canon})             # dir, .qva, .zip
"""

from __future__ import annotations

import os
import struct
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping, Union

MAGIC = b"QVA\x00"

Name = Union[str, bytes]


@dataclass
class Entry:
    """One table entry. `name` as text (stored as UTF-8) or raw bytes (for
    invalid UTF-8). `data` is placed in the data area; `offset` and `size`,
    when given, are stored instead of the placed data's position and length
    (the data is still written, so a test can point anywhere)."""

    name: Name
    data: bytes = b""
    offset: int | None = None
    size: int | None = None


Members = Union[Mapping[str, bytes], Iterable[Union[Entry, tuple]]]


def _entries(members: Members) -> list[Entry]:
    if isinstance(members, Mapping):
        return [Entry(k, v) for k, v in members.items()]
    out = []
    for m in members:
        out.append(m if isinstance(m, Entry) else Entry(*m))
    return out


def _name_bytes(name: Name) -> bytes:
    return name if isinstance(name, bytes) else name.encode("utf-8")


def qva_bytes(
    members: Members,
    *,
    magic: bytes = MAGIC,
    reserved: bytes = b"\x00\x00",
    count: int | None = None,
    cut: int | None = None,
    tail: bytes = b"",
) -> bytes:
    """The bytes of a container holding `members` (a mapping name -> bytes, or
    a sequence of Entry / (name, data[, offset, size]) in table order;
    duplicates allowed).

    magic     the first four bytes (any length is written as given)
    reserved  header bytes 4 and 5
    count     the stored entry count (default: the number of entries)
    cut       keep only the first `cut` bytes of the result
    tail      bytes appended after the data area (e.g. a zip archive)
    """
    entries = _entries(members)
    table_len = sum(2 + len(_name_bytes(e.name)) + 16 for e in entries)
    pos = 8 + table_len
    placed = []
    for e in entries:
        placed.append(pos)
        pos += len(e.data)
    n = len(entries) if count is None else count
    assert len(reserved) == 2 and 0 <= n <= 0xFFFF
    out = bytearray(magic + reserved + struct.pack("<H", n))
    for e, at in zip(entries, placed):
        nb = _name_bytes(e.name)
        off = at if e.offset is None else e.offset
        size = len(e.data) if e.size is None else e.size
        out += struct.pack("<H", len(nb)) + nb + struct.pack("<QQ", off, size)
    for e in entries:
        out += e.data
    out += tail
    return bytes(out if cut is None else out[:cut])


def write_qva(path: os.PathLike | str, members: Members, **kw) -> Path:
    """Writes qva_bytes(members, **kw) to `path` and returns it as a Path."""
    path = Path(path)
    path.write_bytes(qva_bytes(members, **kw))
    return path


def zip_bytes(members: Members, *, compression=zipfile.ZIP_DEFLATED, comment: bytes = b"") -> bytes:
    """A zip archive of `members` in the given order (duplicate names allowed;
    a name ending with "/" becomes a directory entry)."""
    import io
    import warnings

    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are deliberate
        with zipfile.ZipFile(buf, "w", compression=compression) as z:
            for e in _entries(members):
                name = e.name.decode("utf-8") if isinstance(e.name, bytes) else e.name
                if name.endswith("/"):
                    z.writestr(zipfile.ZipInfo(name), b"")
                else:
                    z.writestr(name, e.data)
            z.comment = comment
    return buf.getvalue()


def write_zip(path: os.PathLike | str, members: Members, **kw) -> Path:
    path = Path(path)
    path.write_bytes(zip_bytes(members, **kw))
    return path


@dataclass
class RawZipEntry:
    """One zip entry written as given: `payload` is the stored stream (already
    compressed with `method`: 0 stored, 8 deflate, 12 bzip2); `size` and `crc`
    are what the entry declares for the content, true or not."""

    name: str
    payload: bytes
    method: int
    size: int
    crc: int


def raw_zip_bytes(entries: Iterable[RawZipEntry]) -> bytes:
    """A zip archive whose entries declare whatever they are given, for
    archives that lie about their content (no zip64, no data descriptors)."""
    out = bytearray()
    central = bytearray()
    entries = list(entries)
    for e in entries:
        name = e.name.encode("utf-8")
        need = 46 if e.method == 12 else 20
        at = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, need, 0, e.method, 0, 0x21, e.crc & 0xFFFFFFFF,
                           len(e.payload), e.size, len(name), 0) + name + e.payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, need, 0, e.method, 0, 0x21,
                               e.crc & 0xFFFFFFFF, len(e.payload), e.size, len(name), 0, 0, 0, 0, 0, at) + name
    cd_at = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_at, 0)
    return bytes(out)


def deflate_zeros(n_mib: int) -> bytes:
    """A raw deflate stream of n_mib MiB of zero bytes, made cheaply: one
    byte-aligned, self-contained block of 1 MiB of zeros repeated."""
    import zlib

    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    return block * n_mib + c.flush(zlib.Z_FINISH)


def write_dir(path: os.PathLike | str, members: Members) -> Path:
    """A directory bundle: each member's base name as a file directly inside
    `path` (a later member of the same base name replaces an earlier one)."""
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    for e in _entries(members):
        name = e.name.decode("utf-8") if isinstance(e.name, bytes) else e.name
        (path / name.rsplit("/", 1)[-1]).write_bytes(e.data)
    return path


def write_bundle_set(root: os.PathLike | str, members: Members, stem: str = "bundle") -> dict[str, Path]:
    """One set of members written three ways under `root`: the directory
    `<stem>.d`, the container `<stem>.qva` and the zip archive `<stem>.zip`.
    Returns {"dir": ..., "qva": ..., "zip": ...}."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    entries = _entries(members)
    return {
        "dir": write_dir(root / f"{stem}.d", entries),
        "qva": write_qva(root / f"{stem}.qva", entries),
        "zip": write_zip(root / f"{stem}.zip", entries),
    }


if __name__ == "__main__":  # pragma: no cover - a small command-line writer
    import argparse

    ap = argparse.ArgumentParser(description="Pack files into a QVA container.")
    ap.add_argument("out")
    ap.add_argument("files", nargs="+", help="file, or name=file to store under another name")
    args = ap.parse_args()
    pairs = []
    for f in args.files:
        name, _, src = f.partition("=") if "=" in f else (os.path.basename(f), "", f)
        pairs.append(Entry(name, Path(src).read_bytes()))
    write_qva(args.out, pairs)
