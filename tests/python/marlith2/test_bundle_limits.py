"""Bounds on what one bundle member can make the host read: the nesting depth
of JSON, the length of a member read for a bounded purpose, and zip entries
checked against their declared size and CRC-32; and the fuzz harnesses'
committed corpus replayed in the plain build."""

import json
import resource
import subprocess
import zlib

import pytest

from conftest import PACKAGE_DIR, REPO
from qva import Entry, RawZipEntry, deflate_zeros, raw_zip_bytes, write_dir, write_qva, write_zip
from talvorin._marlith2 import _host_internals as h

LIMIT = 512
TAIL = " \u2014 serving combined_litert.tflite"


def nested(n):
    return "[" * n + "]" * n


# --- JSON nesting -------------------------------------------------------------------

def test_json_nesting_limit_is_the_same_for_both_readers():
    deepest = json.loads('{"litert_q8gd": ' + nested(LIMIT - 1) + "}")  # Python reads it too
    assert h._q8gd_bound(deepest)[0] is None
    with pytest.raises(ValueError, match=f"nested deeper than {LIMIT} levels"):
        h._q8gd_bound(json.loads('{"litert_q8gd": ' + nested(LIMIT) + "}"))

    cc, why = h.parse_color_correct(nested(LIMIT).encode())
    assert (cc, why) == (None, "color.json is present but is not a json object (got list)")
    cc, why = h.parse_color_correct(("{\"lut\": " + nested(LIMIT)[:-1] + "}").encode())
    assert cc is None and why.startswith(f"color.json is present but is not parsable json (Nesting too deep: line 1 column {LIMIT + 8} (char {LIMIT + 7}))")


# --- member lengths -----------------------------------------------------------------

@pytest.mark.parametrize("kind", ["dir", "qva", "zip"])
def test_a_member_longer_than_the_bound_is_not_read(tmp_path, kind):
    writer = {"dir": write_dir, "qva": write_qva, "zip": write_zip}[kind]
    b = writer(tmp_path / f"b.{kind}", {"canon.bin": b"x" * 64, "color.json": b"{}"})
    assert h._member_bytes_at_most(str(b), ["canon.bin"], 64) == ("canon.bin", b"x" * 64, None)
    assert h._member_bytes_at_most(str(b), ["canon.bin"], 63) == ("canon.bin", None, 64)
    assert h._member_bytes_at_most(str(b), ["nothing"], 63) == (None, None, None)


def test_a_container_range_counts_only_the_bytes_the_file_holds(tmp_path):
    b = write_qva(tmp_path / "b.qva", [Entry("canon.bin", b"abc", size=1 << 40)])
    assert h._member_bytes_at_most(str(b), ["canon.bin"], 3) == ("canon.bin", b"abc", None)


def test_json_members_past_the_bound_are_unreadable(tmp_path):
    big = b" " * h.JSON_MEMBER_MAX() + b"{}"
    d = write_dir(tmp_path / "b", {"color.json": big, "manifest.json": big,
                                   "combined_litert.tflite": b"c", "combined_litert_q8gd.tflite": b"q"})
    cc, line = h.load_color_correct(str(d))
    assert cc is None
    assert line.startswith(f"colour-correct: NOT APPLIED \u2014 color.json is present but is not parsable json "
                           f"({len(big)} bytes, more than the {h.JSON_MEMBER_MAX()} read as JSON text) \u2014 ")
    cpu = tmp_path / "cpuinfo"
    cpu.write_text("flags : avx512_vnni\n")
    assert h._select_q8gd(str(d), str(cpu)) == (
        None, f"[q8gd] FALLBACK: ValueError: manifest.json holds {len(big)} bytes, more than the "
              f"{h.JSON_MEMBER_MAX()} read as JSON text" + TAIL)
    # Exactly at the bound it is read (and parsed).
    (d / "color.json").write_bytes(big[:h.JSON_MEMBER_MAX() - 2] + b"{}")
    assert "carries neither" in h.load_color_correct(str(d))[1]


# --- zip entries --------------------------------------------------------------------

BODY = b"0123456789" * 10


@pytest.mark.parametrize("entry,what", [
    (RawZipEntry("m", BODY, 0, 100, zlib.crc32(BODY) ^ 1), "member 'm' fails its CRC-32 check"),
    (RawZipEntry("m", zlib.compress(BODY)[2:-4], 8, 99, zlib.crc32(BODY[:99])),
     "member 'm' inflates past the 99 bytes its entry declares"),
    (RawZipEntry("m", zlib.compress(BODY)[2:-4], 8, 101, zlib.crc32(BODY)),
     "member 'm' inflates to 100 bytes, its entry declares 101"),
    (RawZipEntry("m", deflate_zeros(64), 8, 0, 0), "member 'm' inflates past the 0 bytes its entry declares"),
], ids=["crc", "long", "short", "zero-size-long"])
def test_damaged_zip_entries(tmp_path, entry, what):
    b = tmp_path / "b.zip"
    b.write_bytes(raw_zip_bytes([entry]))
    with pytest.raises(RuntimeError) as e:
        h._member_bytes(str(b), ["m"])
    assert str(e.value) == f"bad zip archive {str(b)!r}: {what}"


def test_a_truthful_zip_entry_reads_whole(tmp_path):
    b = tmp_path / "b.zip"
    b.write_bytes(raw_zip_bytes([RawZipEntry("m", zlib.compress(BODY)[2:-4], 8, 100, zlib.crc32(BODY))]))
    assert h._member_bytes(str(b), ["m"]) == ("m", BODY)


# --- the fuzz corpus, replayed ------------------------------------------------------

FUZZ_BIN = PACKAGE_DIR.parents[1] / "fuzz"


@pytest.mark.parametrize("harness", ["bundle_reader", "color_reader", "protocol_loop"])
def test_fuzz_corpus_replays_without_a_fault(harness):
    program = FUZZ_BIN / f"fuzz_{harness}"
    assert program.is_file(), "build with the test helpers first (make build)"
    corpus = REPO / "tests" / "fuzz" / "corpus" / harness

    def limits():
        # The corpus holds deeply nested JSON and entries that inflate to 1 GiB.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))
        resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))

    r = subprocess.run([str(program), str(corpus)], capture_output=True, preexec_fn=limits, timeout=300)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    n = len([p for p in corpus.iterdir() if p.is_file()])
    assert r.stderr.decode().endswith(f"replay: {n} inputs, no fault\n")
