"""Bundle members: directory, QVA container and zip archive read by member name."""

import os
import zipfile

import pytest

from qva import Entry, qva_bytes, write_bundle_set, write_qva, write_zip, zip_bytes
from talvorin._marlith2 import _host_internals as h

NONE = (None, None)

MEMBERS = [
    ("manifest.json", b'{"engine": "marlith2"}'),
    ("canon.bin", bytes(range(256)) * 9),
    ("models/combined_litert.tflite", os.urandom(70_000)),
    ("color.json", b""),  # an empty member is present, with no content
]


@pytest.fixture
def bundle_set(tmp_path):
    return write_bundle_set(tmp_path, MEMBERS)


@pytest.mark.parametrize("kind", ["dir", "qva", "zip"])
def test_one_bundle_three_kinds_same_members(bundle_set, kind):
    b = str(bundle_set[kind])
    for stored, data in MEMBERS:
        base = stored.rsplit("/", 1)[-1]
        assert h._member_bytes(b, [base]) == (base, data)
    # The first present candidate wins, whatever comes after it.
    assert h._member_bytes(b, ["nope.bin", "canon.bin", "manifest.json"]) == ("canon.bin", MEMBERS[1][1])
    assert h._member_bytes(b, ["nope.bin"]) == NONE
    assert h._member_bytes(b, []) == NONE
    # Stored directory parts are never part of the lookup name.
    assert h._member_bytes(b, ["models/combined_litert.tflite"]) == NONE
    # Case-sensitive: a name differing only in letter case is absent.
    assert h._member_bytes(b, ["Combined_litert.tflite"]) == NONE
    expected = [s.rsplit("/", 1)[-1] for s, _ in MEMBERS]
    listing = h._listing(b)
    assert (sorted(listing) if kind == "dir" else listing) == (sorted(expected) if kind == "dir" else expected)


def _zip_tail():
    return zip_bytes({"canon.bin": b"from-zip"})


# (description, container kwargs/members, asked names, expected member, expected toc length or None, expected listing)
CONTAINER_CASES = [
    ("wrong magic", dict(members={"canon.bin": b"x"}, magic=b"QVB\x00"), ["canon.bin"], NONE, None, []),
    ("shorter than a header", dict(members={}, cut=7), ["canon.bin"], NONE, None, []),
    (
        "header bytes 4 and 5 are ignored",
        dict(members={"canon.bin": b"abc"}, reserved=b"\xff\x7e"),
        ["canon.bin"],
        ("canon.bin", b"abc"),
        1,
        ["canon.bin"],
    ),
    ("empty table", dict(members={}), ["canon.bin"], NONE, 0, []),
    (
        "empty table is never tried as a zip archive",
        dict(members={}, tail=_zip_tail()),
        ["canon.bin"],
        NONE,
        0,
        [],
    ),
    (
        "count larger than the entries: no container, tried as zip",
        dict(members={"canon.bin": b"qva"}, count=2),
        ["canon.bin"],
        NONE,
        None,
        [],
    ),
    (
        "table cut inside an entry, zip appended: read as zip",
        dict(members={"canon.bin": b"qva"}, count=3, tail=_zip_tail()),
        ["canon.bin"],
        ("canon.bin", b"from-zip"),
        None,
        ["canon.bin"],
    ),
    (
        "name that is not UTF-8",
        dict(members=[Entry(b"canon\xff.bin", b"x")]),
        ["canon\ufffd.bin"],
        NONE,
        None,
        [],
    ),
    (
        "surrogate encoded in UTF-8 is refused as Python does",
        dict(members=[Entry(b"\xed\xa0\x80", b"x")]),
        ["x"],
        NONE,
        None,
        [],
    ),
    (
        "later entry of the same base name wins",
        dict(members=[Entry("a/x.bin", b"first"), Entry("b/x.bin", b"second")]),
        ["x.bin"],
        ("x.bin", b"second"),
        2,
        ["x.bin", "x.bin"],
    ),
    (
        "preference order, not table order",
        dict(members=[Entry("canon.f32", b"f32"), Entry("canon.bin", b"bin")]),
        ["canon.bin", "canon.f32"],
        ("canon.bin", b"bin"),
        2,
        ["canon.f32", "canon.bin"],
    ),
    (
        "second choice when the first is missing",
        dict(members=[Entry("canon.f32", b"f32")]),
        ["canon.bin", "canon.f32"],
        ("canon.f32", b"f32"),
        1,
        ["canon.f32"],
    ),
    (
        "letter case differs",
        dict(members=[Entry("models/Combined_litert.tflite", b"m")]),
        ["combined_litert.tflite"],
        NONE,
        1,
        ["Combined_litert.tflite"],
    ),
    (
        "range past the end of the file gives the bytes up to the end",
        dict(members=[Entry("x.bin", b"abcdef", size=100)]),
        ["x.bin"],
        ("x.bin", b"abcdef"),
        1,
        ["x.bin"],
    ),
    (
        "huge size is clamped to what the file holds",
        dict(members=[Entry("x.bin", b"abcdef", size=(1 << 63) - 1)]),
        ["x.bin"],
        ("x.bin", b"abcdef"),
        1,
        ["x.bin"],
    ),
    (
        "offset at the end of the file gives empty bytes",
        dict(members=[Entry("x.bin", b"abc", offset=8 + 2 + 5 + 16 + 3, size=3)]),
        ["x.bin"],
        ("x.bin", b""),
        1,
        ["x.bin"],
    ),
    (
        "largest usable offset, far past the end, gives empty bytes",
        dict(members=[Entry("x.bin", b"abc", offset=(1 << 63) - 1, size=(1 << 63) - 1)]),
        ["x.bin"],
        ("x.bin", b""),
        1,
        ["x.bin"],
    ),
    (
        "members may overlap the table",
        dict(members=[Entry("x.bin", b"", offset=0, size=4)]),
        ["x.bin"],
        ("x.bin", b"QVA\x00"),
        1,
        ["x.bin"],
    ),
    (
        "empty name and a bare directory part",
        dict(members=[Entry("", b"e"), Entry("d/", b"f")]),
        [""],
        ("", b"f"),
        2,
        ["", ""],
    ),
]


@pytest.mark.parametrize(
    "kw,names,member,toc_len,listing", [c[1:] for c in CONTAINER_CASES], ids=[c[0] for c in CONTAINER_CASES]
)
def test_container_table(tmp_path, kw, names, member, toc_len, listing):
    kw = dict(kw)
    path = str(write_qva(tmp_path / "bundle.bin", kw.pop("members"), **kw))
    toc = h._qva_toc(path)
    assert (None if toc is None else len(toc)) == toc_len
    assert h._member_bytes(path, names) == member
    assert h._listing(path) == listing


def test_container_toc_entries(tmp_path):
    p = write_qva(
        tmp_path / "c",
        [Entry("a/x.bin", b"12"), Entry("\u00e9.bin", b"345"), Entry("y", b"", offset=7, size=1 << 40)],
    )
    table_end = 8 + (2 + 7 + 16) + (2 + 6 + 16) + (2 + 1 + 16)
    assert h._qva_toc(str(p)) == [
        ("a/x.bin", table_end, 2),
        ("\u00e9.bin", table_end + 2, 3),
        ("y", 7, 1 << 40),
    ]


@pytest.mark.parametrize(
    "entry",
    [
        Entry("x.bin", b"abc", offset=1 << 63),
        Entry("x.bin", b"abc", offset=(1 << 64) - 1, size=0),
        Entry("x.bin", b"abc", size=1 << 63),
        Entry("x.bin", b"abc", size=(1 << 64) - 1),
    ],
    ids=["offset 2^63", "offset 2^64-1", "size 2^63", "size 2^64-1"],
)
def test_offset_or_size_of_2_63_is_refused(tmp_path, entry):
    p = str(write_qva(tmp_path / "c.qva", [entry, Entry("ok.bin", b"fine")]))
    assert h._qva_toc(p) is not None
    with pytest.raises(OverflowError, match="x.bin"):
        h._member_bytes(p, ["x.bin"])
    # Other members of the same container stay readable.
    assert h._member_bytes(p, ["ok.bin"]) == ("ok.bin", b"fine")


def test_plain_file_and_missing_path_hold_no_members(tmp_path):
    plain = tmp_path / "notes.txt"
    plain.write_bytes(b"just some text, neither QVA nor zip" * 10)
    for p in (plain, tmp_path / "missing"):
        assert h._qva_toc(str(p)) is None
        assert h._member_bytes(str(p), ["canon.bin"]) == NONE
        assert h._listing(str(p)) == []
    assert h._qva_toc(str(tmp_path)) is None  # a directory is no container
    empty_zip = write_zip(tmp_path / "empty.zip", {})
    assert h._member_bytes(str(empty_zip), ["canon.bin"]) == NONE
    assert h._listing(str(empty_zip)) == []


def test_directory_bundle_edges(tmp_path):
    d = tmp_path / "looks-like.zip"
    d.mkdir()
    (d / "canon.bin").write_bytes(b"c")
    (d / "sub").mkdir()
    (d / "sub" / "identity.tflite").write_bytes(b"deep")
    os.symlink(d / "canon.bin", d / "link.bin")
    assert h._member_bytes(str(d), ["sub", "canon.bin"]) == ("canon.bin", b"c")
    assert h._member_bytes(str(d), ["identity.tflite"]) == NONE  # subdirectories are not searched
    assert h._member_bytes(str(d), ["link.bin"]) == ("link.bin", b"c")  # links followed
    assert sorted(h._listing(str(d))) == ["canon.bin", "link.bin", "sub"]
    link = tmp_path / "bundle-link"
    os.symlink(d, link)
    assert h._member_bytes(str(link), ["canon.bin"]) == ("canon.bin", b"c")


def test_unreadable_directory_member_fails(tmp_path):
    d = tmp_path / "b"
    d.mkdir()
    os.symlink("/proc/self/mem", d / "canon.bin")  # a regular file that cannot be read whole
    with pytest.raises(OSError):
        h._member_bytes(str(d), ["canon.bin"])


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_zip_archive(tmp_path, compression):
    p = write_zip(
        tmp_path / "bundle.qva",  # the name plays no part
        [
            ("sub/", b""),
            ("sub/canon.bin", b"first"),
            ("other/canon.bin", b"second"),
            ("Identity.tflite", b"caps"),
        ],
        compression=compression,
        comment=b"an archive comment",
    )
    assert h._qva_toc(str(p)) is None
    assert h._listing(str(p)) == ["", "canon.bin", "canon.bin", "Identity.tflite"]
    assert h._member_bytes(str(p), ["canon.bin"]) == ("canon.bin", b"second")
    assert h._member_bytes(str(p), ["identity.tflite"]) == NONE


def test_zip_duplicate_full_names_later_wins(tmp_path):
    p = write_zip(tmp_path / "z", [("a/x.bin", b"1"), ("a/x.bin", b"2")])
    assert h._listing(str(p)) == ["x.bin", "x.bin"]
    assert h._member_bytes(str(p), ["x.bin"]) == ("x.bin", b"2")


def test_damaged_zip_entry_error_reaches_caller(tmp_path):
    data = b"A" * 1000
    raw = bytearray(zip_bytes({"canon.bin": data, "ok.bin": b"ok"}, compression=zipfile.ZIP_STORED))
    at = raw.index(data)
    raw[at + 10] ^= 0xFF  # flips content: CRC mismatch
    p = tmp_path / "bad.zip"
    p.write_bytes(bytes(raw))
    with pytest.raises(Exception, match="CRC"):
        h._member_bytes(str(p), ["canon.bin"])
    assert h._member_bytes(str(p), ["ok.bin"]) == ("ok.bin", b"ok")


@pytest.mark.parametrize("kind", ["dir", "qva", "zip"])
def test_members_found_unread_and_streamed_in_bounded_pieces(tmp_path, kind):
    big = os.urandom((5 << 20) // 2)  # two and a half pieces
    b = str(write_bundle_set(tmp_path, [("m/identity.tflite", big), ("canon.bin", b"c"), ("empty", b"")])[kind])
    assert h._member_present(b, ["nope", "identity.tflite", "canon.bin"]) == "identity.tflite"
    assert h._member_present(b, ["nope"]) is None
    assert h._member_stream(b, ["nope", "identity.tflite"]) == ("identity.tflite", 3, big)
    assert h._member_stream(b, ["empty"]) == ("empty", 0, b"")
    assert h._member_stream(b, ["nope"]) == (None, 0, b"")


def test_presence_reads_no_bytes_and_the_stream_checks_them(tmp_path):
    data = os.urandom(3 << 20)
    raw = bytearray(zip_bytes({"identity.tflite": data}, compression=zipfile.ZIP_STORED))
    raw[raw.index(data) + (2 << 20)] ^= 0xFF  # the third piece disagrees with the checksum
    p = tmp_path / "bad.zip"
    p.write_bytes(bytes(raw))
    assert h._member_present(str(p), ["identity.tflite"]) == "identity.tflite"
    with pytest.raises(RuntimeError) as e:
        h._member_stream(str(p), ["identity.tflite"])
    assert str(e.value) == f"bad zip archive {str(p)!r}: member 'identity.tflite' fails its CRC-32 check"
    # Whatever cannot be opened fails the presence check as it fails a read.
    d = tmp_path / "d"
    d.mkdir()
    os.symlink(tmp_path / "missing", d / "gone.tflite")
    assert h._member_present(str(d), ["gone.tflite"]) is None  # a dangling link is no regular file
    huge = write_qva(tmp_path / "huge", [Entry("x.bin", b"", offset=1 << 63)])
    with pytest.raises(OverflowError, match="x.bin"):
        h._member_present(str(huge), ["x.bin"])


def test_zip_with_damaged_central_directory_fails(tmp_path):
    raw = bytearray(zip_bytes({"canon.bin": b"x" * 100}))
    cd = raw.index(b"PK\x01\x02")
    raw[cd : cd + 4] = b"XXXX"
    p = tmp_path / "bad.zip"
    p.write_bytes(bytes(raw))
    with pytest.raises(RuntimeError, match="bad zip archive"):
        h._member_bytes(str(p), ["canon.bin"])
    with pytest.raises(RuntimeError):
        h._listing(str(p))


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_every_path_closes_its_files(tmp_path, bundle_set):
    bad_zip = tmp_path / "bad.zip"
    raw = bytearray(zip_bytes({"canon.bin": b"A" * 100}, compression=zipfile.ZIP_STORED))
    raw[raw.index(b"A" * 100)] ^= 1
    bad_zip.write_bytes(bytes(raw))
    huge = write_qva(tmp_path / "huge", [Entry("x.bin", b"", offset=1 << 63)])
    short = write_qva(tmp_path / "short", {"a": b"1"}, count=4)
    calls = [
        lambda: [h._member_bytes(str(b), ["canon.bin", "nope"]) for b in bundle_set.values()],
        lambda: [h._listing(str(b)) for b in bundle_set.values()],
        lambda: h._qva_toc(str(short)),
        lambda: h._member_bytes(str(short), ["a"]),
        lambda: h._member_bytes(str(huge), ["x.bin"]),
        lambda: h._member_bytes(str(bad_zip), ["canon.bin"]),
    ]
    before = _open_fds()
    for _ in range(3):
        for call in calls:
            try:
                call()
            except (OverflowError, RuntimeError):
                pass
    assert _open_fds() == before
