"""Int8 variant selection: the CPU test, the manifest binding, the runtime gate
and the decision with its one log line per outcome."""

import hashlib
import importlib.metadata
import json

import pytest

from qva import write_qva, write_zip
from talvorin._marlith2 import _host_internals as h

Q8 = "combined_litert_q8gd.tflite"
COMB = "combined_litert.tflite"
TAIL = " \u2014 serving combined_litert.tflite"
NOT_BOUND = "the header does not bind it (no members_sha256 entry / litert_q8gd block)"
NOT_RECORDED = "gate runtime not recorded (published before 2026-10-05)"
Q8_BYTES = b"int8 model bytes"
Q8_SHA = hashlib.sha256(Q8_BYTES).hexdigest()
COMB_SHA = hashlib.sha256(b"combined").hexdigest()


def installed_litert():
    try:
        return importlib.metadata.version("ai-edge-litert")
    except importlib.metadata.PackageNotFoundError:
        return None


def manifest(q8_sha=Q8_SHA, comb_sha=COMB_SHA, **block_over):
    block = {"sha256": q8_sha, "base_member": COMB, "base_sha256": comb_sha}
    block.update(block_over)
    return {"members_sha256": {Q8: q8_sha, COMB: comb_sha}, "litert_q8gd": block}


def cpuinfo(tmp_path, text, name="cpuinfo"):
    p = tmp_path / name
    p.write_text(text)
    return str(p)


VNNI = "processor\t: 0\nflags\t\t: fpu sse avx2 avx512f avx512_vnni\n"


def q8_dir(tmp_path, man=None, q8=Q8_BYTES, raw_manifest=None):
    d = tmp_path / "bundle"
    d.mkdir()
    (d / COMB).write_bytes(b"combined")
    (d / Q8).write_bytes(q8)
    if raw_manifest is not None:
        (d / "manifest.json").write_bytes(raw_manifest)
    elif man is not None:
        (d / "manifest.json").write_text(json.dumps(man))
    return d


@pytest.fixture(autouse=True)
def _no_switch(monkeypatch):
    monkeypatch.delenv("MARLITH2_Q8GD", raising=False)


# --- CPU test ---------------------------------------------------------------

@pytest.mark.parametrize(
    "text,expected",
    [
        (VNNI, "avx512_vnni"),
        ("flags : sse avx_vnni\n", "avx_vnni"),
        ("flags : avx_vnni avx512_vnni\n", "avx512_vnni"),
        ("flags : avx512_vnni avx_vnni\n", "avx512_vnni"),
        ("flags : sse avx2\nflags : avx512_vnni\n", None),  # only the first flags line counts
        ("processor : 0\nmodel name : x\n", None),
        ("", None),
        ("flags : avx512_vnnix xavx_vnni\n", None),  # whole names only
    ],
)
def test_int8_dot_isa(tmp_path, text, expected):
    assert h.int8_dot_isa(cpuinfo(tmp_path, text)) == expected


def test_int8_dot_isa_unreadable_file_is_none_and_a_flags_line_without_colon_raises(tmp_path):
    assert h.int8_dot_isa(str(tmp_path / "missing")) is None
    assert h.int8_dot_isa(str(tmp_path)) is None  # a directory cannot be read
    with pytest.raises(IndexError):
        h.int8_dot_isa(cpuinfo(tmp_path, "flags avx512_vnni\n"))


# --- manifest binding and runtime gate ----------------------------------------

@pytest.mark.parametrize(
    "man,expected",
    [
        (manifest(), (Q8_SHA, "bound")),
        ({}, (None, NOT_BOUND)),
        (None, (None, NOT_BOUND)),
        ({"members_sha256": {Q8: Q8_SHA}}, (None, NOT_BOUND)),
        ({**manifest(), "litert_q8gd": [1]}, (None, NOT_BOUND)),
        ({**manifest(), "members_sha256": {COMB: COMB_SHA}}, (None, NOT_BOUND)),
        (manifest(sha256="0" * 64), (None, "litert_q8gd.sha256 disagrees with members_sha256")),
        (manifest(base_member="other.tflite"),
         (None, f"STALE: cut from {COMB} {COMB_SHA[:12]}, the header declares {COMB_SHA[:12]}")),
        (manifest(base_sha256="abc"), (None, f"STALE: cut from {COMB} abc, the header declares {COMB_SHA[:12]}")),
        ({**manifest(), "litert_q8gd": {"sha256": Q8_SHA, "base_member": COMB}},
         (None, f"STALE: cut from {COMB} None, the header declares {COMB_SHA[:12]}")),
        ({"members_sha256": {Q8: Q8_SHA}, "litert_q8gd": manifest()["litert_q8gd"]},
         (None, f"STALE: cut from {COMB} {COMB_SHA[:12]}, the header declares None")),
        # values compare as JSON values: 1 == 1.0 == true, texts exactly
        ({"members_sha256": {Q8: 1, COMB: "b"}, "litert_q8gd": {"sha256": True, "base_member": COMB, "base_sha256": "b"}},
         (1, "bound")),
    ],
)
def test_q8gd_bound(man, expected):
    assert h._q8gd_bound(man) == expected


@pytest.mark.parametrize("man", [[1, 2], {"members_sha256": "x"}])
def test_q8gd_bound_refuses_non_objects(man):
    with pytest.raises(AttributeError):
        h._q8gd_bound(man)


@pytest.mark.parametrize(
    "gate,running,expected",
    [
        (None, "2.3.0", (True, NOT_RECORDED)),
        ({}, None, (True, NOT_RECORDED)),
        ("2.3.0", None, (True, NOT_RECORDED)),  # a gate that is no object records nothing
        ({"runtime": ""}, "2.3.0", (True, NOT_RECORDED)),
        ({"runtime": "2.3.0"}, "2.3.0", (True, "gated on this runtime (ai-edge-litert 2.3.0)")),
        ({"runtime": "2.3.0"}, None, (False, "gated on ai-edge-litert 2.3.0, this process's runtime is unreadable")),
        ({"runtime": "2.3"}, "2.3.0",
         (False, "gated on ai-edge-litert 2.3, this process runs 2.3.0 \u2014 re-gate it")),
    ],
)
def test_q8gd_runtime_ok(gate, running, expected):
    man = manifest() if gate is None else manifest(gate=gate)
    assert h._q8gd_runtime_ok(man, running) == expected


def test_litert_runtime_version_is_the_installed_distribution():
    assert h.litert_runtime_version() == installed_litert()


# --- the decision -----------------------------------------------------------------

def _selected(gate_reason):
    return f"[q8gd] SELECTED {Q8} (int8 decoder; cpu avx512_vnni; sha {Q8_SHA[:12]} bound; {gate_reason})"


def _fallback(why):
    return f"[q8gd] FALLBACK: {why}{TAIL}"


CPU_LINE = _fallback("this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured 0.88-0.93x on AVX2)")
RUNNING = installed_litert()


@pytest.mark.parametrize(
    "case,switch,cpu,man,line",
    [
        ("selected", None, VNNI, manifest(), _selected(NOT_RECORDED)),
        ("selected, gated on this runtime", "auto", VNNI, manifest(gate={"runtime": RUNNING}),
         _selected(f"gated on this runtime (ai-edge-litert {RUNNING})")),
        ("selected, avx_vnni", "yes", "flags : avx_vnni\n", manifest(),
         _selected(NOT_RECORDED).replace("cpu avx512_vnni", "cpu avx_vnni")),
        ("off", " Off ", VNNI, manifest(), f"[q8gd] off (MARLITH2_Q8GD=off){TAIL}"),
        ("off, Unicode blanks", "\u3000Off\u00a0", VNNI, manifest(), f"[q8gd] off (MARLITH2_Q8GD=off){TAIL}"),
        ("off 0", "0", VNNI, manifest(), f"[q8gd] off (MARLITH2_Q8GD=0){TAIL}"),
        ("off FALSE", "FALSE", VNNI, manifest(), f"[q8gd] off (MARLITH2_Q8GD=false){TAIL}"),
        ("off no", "no", VNNI, manifest(), f"[q8gd] off (MARLITH2_Q8GD=no){TAIL}"),
        ("cpu", None, "flags : sse avx2\n", manifest(), CPU_LINE),
        ("cpu, blank switch", "   ", "flags : sse\n", manifest(), CPU_LINE),
        ("cpu, switch on", "on", "flags : sse\n", manifest(), CPU_LINE),
        ("unbound", None, VNNI, {"members_sha256": {Q8: Q8_SHA}}, _fallback(NOT_BOUND)),
        ("disagrees", None, VNNI, manifest(sha256="f" * 64),
         _fallback("litert_q8gd.sha256 disagrees with members_sha256")),
        ("stale", None, VNNI, manifest(base_sha256="0" * 64),
         _fallback(f"STALE: cut from {COMB} 000000000000, the header declares {COMB_SHA[:12]}")),
        ("gated", None, VNNI, manifest(gate={"runtime": "0.0.1"}),
         _fallback(f"gated on ai-edge-litert 0.0.1, this process runs {RUNNING} \u2014 re-gate it")),
        ("digest mismatch", None, VNNI, manifest(q8_sha="ab" * 32),
         _fallback(f"bytes {Q8_SHA[:12]} != declared {'ab' * 6}")),
        ("upper-case digest", None, VNNI, manifest(q8_sha=Q8_SHA.upper()),
         _fallback(f"bytes {Q8_SHA[:12]} != declared {Q8_SHA.upper()[:12]}")),
        ("numeric digest", None, VNNI, manifest(q8_sha=7),
         _fallback("TypeError: 'int' object is not subscriptable")),
        ("manifest not an object", None, VNNI, [1],
         _fallback("AttributeError: 'list' object has no attribute 'get'")),
        ("flags without colon", None, "flags avx512_vnni\n", manifest(),
         _fallback("IndexError: list index out of range")),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 40 and not v.startswith("[") else None,
)
def test_select_q8gd_lines(tmp_path, monkeypatch, case, switch, cpu, man, line):
    if switch is not None:
        monkeypatch.setenv("MARLITH2_Q8GD", switch)
    d = q8_dir(tmp_path, man)
    path, got = h._select_q8gd(str(d), cpuinfo(tmp_path, cpu))
    assert got == line
    assert path == (str(d / Q8) if case.startswith("selected") else None)


@pytest.mark.parametrize(
    "raw,error_start",
    [
        (b"{not json", "[q8gd] FALLBACK: ValueError: "),
        (b"\xef\xbb\xbf" + json.dumps(manifest()).encode(), "[q8gd] FALLBACK: ValueError: "),
        (b'{"a": "\xff"}', "[q8gd] FALLBACK: ValueError: 'utf-8' codec can't decode byte 0xff in position 7"),
    ],
)
def test_select_q8gd_unreadable_manifest_falls_back(tmp_path, raw, error_start):
    d = q8_dir(tmp_path, raw_manifest=raw)
    path, line = h._select_q8gd(str(d), cpuinfo(tmp_path, VNNI))
    assert path is None
    assert line.startswith(error_start) and line.endswith(TAIL)


def test_select_q8gd_missing_manifest_names_the_error(tmp_path):
    d = q8_dir(tmp_path)
    assert h._select_q8gd(str(d), cpuinfo(tmp_path, VNNI)) == (
        None,
        _fallback(f"FileNotFoundError: [Errno 2] No such file or directory: '{d}/manifest.json'"),
    )


def test_select_q8gd_broken_manifest_unread_without_vnni(tmp_path):
    d = q8_dir(tmp_path, raw_manifest=b"{broken")
    assert h._select_q8gd(str(d), cpuinfo(tmp_path, "flags : sse\n")) == (None, CPU_LINE)
    assert h._select_q8gd(str(d), str(tmp_path / "no-cpuinfo")) == (None, CPU_LINE)


def test_select_q8gd_silent_outside_a_directory_with_the_member(tmp_path):
    members = {COMB: b"combined", Q8: Q8_BYTES, "manifest.json": json.dumps(manifest()).encode()}
    cpu = cpuinfo(tmp_path, VNNI)
    assert h._select_q8gd(str(write_qva(tmp_path / "b.qva", members)), cpu) == (None, "")
    assert h._select_q8gd(str(write_zip(tmp_path / "b.zip", members)), cpu) == (None, "")
    assert h._select_q8gd(str(tmp_path / "missing"), cpu) == (None, "")
    d = tmp_path / "d"
    d.mkdir()
    (d / "manifest.json").write_text(json.dumps(manifest()))
    assert h._select_q8gd(str(d), cpu) == (None, "")
    (d / Q8).mkdir()  # a directory of that name is no member
    assert h._select_q8gd(str(d), cpu) == (None, "")


@pytest.mark.parametrize("size", [0, (4 << 20) + 12345])
def test_select_q8gd_hashes_the_whole_member(tmp_path, size):
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    sha = hashlib.sha256(data).hexdigest()
    d = q8_dir(tmp_path, manifest(q8_sha=sha), q8=data)
    path, line = h._select_q8gd(str(d), cpuinfo(tmp_path, VNNI))
    assert path == str(d / Q8)
    assert f"; sha {sha[:12]} bound; " in line and line.endswith("))")
