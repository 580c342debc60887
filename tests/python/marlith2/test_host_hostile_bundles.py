"""The host program against hostile or unlucky bundles: JSON nested far
deeper than any reader accepts, run with a 1 MiB stack, and zip entries that
claim or inflate to far more than they hold, run with an address space capped
at 100 MB beyond the host's footprint with a normal bundle. Each ends with the
normal start-up, its FALLBACK or refusal line, or the damaged-entry error, and
never with a signal."""

import json
import os
import resource
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from conftest import HOST_PROGRAM, REPO, host_env
from qva import RawZipEntry, deflate_zeros, raw_zip_bytes, write_dir, write_qva, write_zip
from talvorin._marlith2 import _host_internals as h

P = "[render-stream-host-litert] "
READY = b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
CANON = bytes(299520)
CORPUS = REPO / "tests" / "fuzz" / "corpus" / "bundle_reader"
TAIL = " \u2014 serving combined_litert.tflite"
NOT_APPLIED = "colour-correct: NOT APPLIED \u2014 color.json is present but is not parsable json ("
DEEP = 100000


def deep_json(key, n=DEEP):
    return ('{"' + key + '": ' + "[" * n + "]" * n + "}").encode()


def one_mib_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))


def run(bundle, env, preexec=None):
    return subprocess.run([str(HOST_PROGRAM), "render-stream", str(bundle)], input=b"", capture_output=True,
                          env=env, preexec_fn=preexec, timeout=300)


def log_lines(r):
    return [l for l in r.stderr.decode().splitlines() if not l.startswith("INFO: ")]  # LiteRT's own notices


def assert_started(r):
    assert r.returncode == 0, r.stderr.decode()[-2000:]
    assert r.stdout == READY
    assert log_lines(r)[-1] == P + "stdin closed \u2014 exiting"


@pytest.fixture
def env(tmp_path):
    for d in ("home", "deps", "stage"):
        (tmp_path / d).mkdir()
    return host_env(HOME=str(tmp_path / "home"), TALVORIN_DEPS_DIR=str(tmp_path / "deps"),
                    MARLITH2_STAGE_DIR=str(tmp_path / "stage"))


@pytest.fixture(scope="module")
def models(m2_models):
    return {k: Path(p).read_bytes() for k, p in m2_models.items()}


# --- nesting: a 1 MiB stack ---------------------------------------------------------

def test_manifest_nested_deep_under_the_int8_block_falls_back(tmp_path, env, models):
    b = write_dir(tmp_path / "b", {"combined_litert.tflite": models["combined"], "canon.bin": CANON,
                                   "combined_litert_q8gd.tflite": b"int8", "manifest.json": deep_json("litert_q8gd")})
    r = run(b, env, one_mib_stack)
    assert_started(r)
    if h.int8_dot_isa() is None:  # the manifest is read only on a CPU with an int8 dot product
        want = "[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured 0.88-0.93x on AVX2)"
    else:
        want = "[q8gd] FALLBACK: ValueError: invalid JSON: nested deeper than 512 levels"
    assert P + want + TAIL in log_lines(r)


@pytest.mark.parametrize("kind", ["dir", "qva", "zip"])
def test_manifest_nested_deep_under_dependencies_declares_no_base(tmp_path, env, models, kind):
    members = {"identity.tflite": models["identity"], "shared-enc.tflite": models["shared"], "canon.bin": CANON,
               "manifest.json": deep_json("dependencies")}
    b = {"dir": write_dir, "qva": write_qva, "zip": write_zip}[kind](tmp_path / f"b.{kind}", members)
    r = run(b, env, one_mib_stack)
    assert_started(r)
    lines = log_lines(r)
    assert any(l.startswith(P + "two-artifact split: base UNVERIFIED (artifact declares no ") for l in lines), lines


def test_color_json_nested_deep_is_refused_and_the_host_goes_on(tmp_path, env, models):
    b = write_dir(tmp_path / "b", {"combined_litert.tflite": models["combined"], "canon.bin": CANON,
                                   "color.json": b"[" * 9999})
    r = run(b, env, one_mib_stack)
    assert_started(r)
    assert any(l.startswith(P + NOT_APPLIED + "Nesting too deep: line 1 column 513 (char 512))") for l in log_lines(r))


# --- zip entries: an address space capped at footprint + 100 MB ---------------------

def corpus_payload(name):
    """The stored stream of the one entry of a corpus zip (a bzip2 stream of 1 GiB of blanks)."""
    data = (CORPUS / name).read_bytes()
    sig, _, _, method, _, _, _, comp, _, n, extra = struct.unpack_from("<IHHHHHIIIHH", data)
    assert sig == 0x04034B50 and method == 12
    return data[30 + n + extra:30 + n + extra + comp]


@pytest.fixture(scope="module")
def address_cap(tmp_path_factory, models):
    """The host's address space after READY with a normal zip bundle, plus 100 MB."""
    d = tmp_path_factory.mktemp("footprint")
    b = write_zip(d / "b.zip", {"combined_litert.tflite": models["combined"], "canon.bin": CANON,
                                "color.json": json.dumps({"lut": [list(range(256))] * 3}).encode()})
    p = subprocess.Popen([str(HOST_PROGRAM), "render-stream", str(b)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=host_env())
    try:
        assert p.stdout.readline().startswith(b"READY ")
        status = Path(f"/proc/{p.pid}/status").read_text()
    finally:
        p.stdin.close()
        p.wait(timeout=120)
        p.stdout.close()
    peak_kib = int(next(l for l in status.splitlines() if l.startswith("VmPeak:")).split()[1])
    cap = peak_kib * 1024 + 100_000_000

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    return limit


GIB = 1 << 30


def hostile_entries(case):
    """The members of a zip bundle that are not its usual ones."""
    gib = corpus_payload("bzip2_color.zip")
    short = b" " * 100
    return {
        "color.json claims 1 GiB": [RawZipEntry("color.json", gib, 12, GIB, 0)],
        "color.json declares 100 bytes, inflates to 1 GiB": [RawZipEntry("color.json", gib, 12, 100, zlib.crc32(short))],
        "canon.bin inflates past its size": [RawZipEntry("canon.bin", deflate_zeros(512), 8, 299520, zlib.crc32(CANON))],
        "canon.bin claims 1 GiB": [RawZipEntry("canon.bin", gib, 12, GIB, 0)],
        # Far more than the cap allows in memory; it goes to its staged file in pieces instead.
        "combined model of 256 MiB, wrong CRC": [RawZipEntry("combined_litert.tflite", deflate_sparse(256), 8,
                                                             256 << 20, 0)],
        # 2 GiB from 785 bytes of bzip2, more than bzip2 makes of any model in them:
        # refused before a byte of it is staged.
        "combined model declares 2 GiB": [RawZipEntry("combined_litert.tflite", gib, 12, 2 * GIB, 0)],
    }[case]


def deflate_sparse(n_mib):
    """A raw deflate stream of n_mib MiB that deflates by about 30 times, as
    no honest model does but within what a model member may claim: one
    self-contained block of 32 KiB of random bytes and zeros to 1 MiB, repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(os.urandom(32 << 10) + bytes((1 << 20) - (32 << 10)))
    block += c.flush(zlib.Z_FULL_FLUSH)
    return block * n_mib + c.flush(zlib.Z_FINISH)


@pytest.mark.parametrize("case,status,want", [
    ("color.json claims 1 GiB", 0,
     P + NOT_APPLIED + "1073741824 bytes, more than the 4194304 read as JSON text) \u2014 refusing to invent an identity LUT"),
    ("color.json declares 100 bytes, inflates to 1 GiB", 1,
     "RuntimeError: bad zip archive {b!r}: member 'color.json' inflates past the 100 bytes its entry declares"),
    ("canon.bin inflates past its size", 1,
     "RuntimeError: bad zip archive {b!r}: member 'canon.bin' inflates past the 299520 bytes its entry declares"),
    ("canon.bin claims 1 GiB", 3, P + "FATAL: canon.bin has 268435456 floats, expected 74880"),
    ("combined model of 256 MiB, wrong CRC", 1,
     "RuntimeError: bad zip archive {b!r}: member 'combined_litert.tflite' fails its CRC-32 check"),
    ("combined model declares 2 GiB", 1,
     "RuntimeError: bad zip archive {b!r}: member 'combined_litert.tflite' declares 2147483648 bytes, "
     "more than bzip2 makes of any model in 785 compressed bytes"),
])
def test_zip_entries_that_claim_or_inflate_too_much(tmp_path, env, models, address_cap, case, status, want):
    usual = [RawZipEntry("combined_litert.tflite", models["combined"], 0, len(models["combined"]),
                         zlib.crc32(models["combined"])),
             RawZipEntry("canon.bin", CANON, 0, len(CANON), zlib.crc32(CANON))]
    b = tmp_path / "b.zip"
    b.write_bytes(raw_zip_bytes(usual + hostile_entries(case)))  # a later entry wins over an earlier one
    r = run(b, env, address_cap)
    assert r.returncode == status, r.stderr.decode()[-2000:]
    want = want.format(b=str(b))
    assert any(l.startswith(want) for l in log_lines(r)), r.stderr.decode()[-2000:]
    if status == 0:
        assert_started(r)
    else:
        assert r.stdout == b""
    assert list((tmp_path / "stage").iterdir()) == []

