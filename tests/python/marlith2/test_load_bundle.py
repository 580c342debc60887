"""Bundle loading: every bundle fault ends the real host program with its FATAL
line, status 3 and nothing on stdout; good bundles log how their models were
chosen, and what the loader returned is checked in a fresh interpreter."""

import hashlib
import json
import os
import re
import shutil
from pathlib import Path

import numpy as np
import pytest

from conftest import HOST_PROGRAM, host_env, run_host
from qva import Entry, write_dir, write_qva, write_zip
from talvorin._marlith2 import _host_internals as h
from talvorin._marlith2 import shared_enc_dep as sed

P = "[render-stream-host-litert] "
CANON = np.arange(74880, dtype="<f4").tobytes()
ENC = b"the right shared encoder"
WRONG = b"a shared encoder cut for another base"
SHA = hashlib.sha256(ENC).hexdigest()
ID = b"identity model"
COMB = b"combined model"
Q8 = "combined_litert_q8gd.tflite"
WRITERS = {"dir": write_dir, "qva": write_qva, "zip": write_zip}


def declared(sha=SHA):
    return json.dumps({"dependencies": [{"id": sed.SHARED_ENC_ID, "sha256": sha}]}).encode()


def make(tmp_path, kind, members, name="bundle"):
    return WRITERS[kind](tmp_path / f"{name}.{kind}", members)


@pytest.fixture
def env(tmp_path):
    """An isolated home, content store and stage directory for the host."""
    for d in ("home", "deps", "stage"):
        (tmp_path / d).mkdir()
    e = host_env(HOME=str(tmp_path / "home"), TALVORIN_DEPS_DIR=str(tmp_path / "deps"),
                 MARLITH2_STAGE_DIR=str(tmp_path / "stage"))
    e.pop("TALVORIN_PYTHON", None)
    return e


def run(bundle, env, *extra, program=None):
    if program is None:
        return run_host(["render-stream", str(bundle), *extra], env=env)
    import subprocess
    return subprocess.run([str(program), "render-stream", str(bundle), *extra], capture_output=True, env=env)


def without_warm_up(text):
    """The host's log after its first line, which announces the warm-up."""
    first, _, rest = text.partition("\n")
    assert first.startswith(P + "warming up identity="), text
    return rest


def assert_fatal(r, text):
    assert r.returncode == 3, r.stderr.decode()
    assert r.stdout == b""
    assert without_warm_up(r.stderr.decode()) == P + "FATAL: " + text + "\n"


LOAD_PROBE = """
import sys
from talvorin._marlith2 import _host_internals as h
program_dir, bundle, engine = sys.argv[1:4]
h.find_policy_module(program_dir)
paths, label, canon = h.load_bundle(bundle, engine or None)
h._elog("bundle loaded: model=" + label, "tfl_paths=" + repr(list(paths)), "canon=" + str(canon.size))
h._drop_staged()
"""


def load(bundle, env, *extra, program=None):
    """Runs the loader as the host does, in a fresh interpreter, and logs what
    it returned; staged files are dropped at the end as the host's exit does."""
    import subprocess
    import sys
    engine = extra[extra.index("--engine") + 1] if "--engine" in extra else ""
    program_dir = os.path.dirname(program or HOST_PROGRAM)
    return subprocess.run([sys.executable, "-c", LOAD_PROBE, program_dir, str(bundle), engine],
                          capture_output=True, env=env)


def loaded_lines(r):
    """The log lines of a load that succeeded."""
    assert r.returncode == 0 and r.stdout == b"", r.stderr.decode()
    return r.stderr.decode().splitlines()


def loaded(label, paths):
    return P + f"bundle loaded: model={label} tfl_paths={[str(p) for p in paths]!r} canon=74880"


@pytest.fixture
def no_policy_program(tmp_path):
    """A copy of the host program where no shared_enc_dep can be found."""
    d = tmp_path / "x" / "y" / "host"
    d.mkdir(parents=True)
    dst = d / HOST_PROGRAM.name
    shutil.copy2(HOST_PROGRAM, dst)
    return dst


# --- faults -----------------------------------------------------------------------

NO_CANON = " (per-identity canon latent required)"


@pytest.mark.parametrize("kind", ["dir", "qva", "zip"])
def test_no_canon(tmp_path, env, kind):
    b = make(tmp_path, kind, {"combined_litert.tflite": COMB, "canon.bin.bak": CANON})
    assert_fatal(run(b, env), f"no canon.bin in {b}{NO_CANON}")


def test_no_canon_in_a_missing_path_or_a_plain_file(tmp_path, env):
    assert_fatal(run(tmp_path / "missing", env), f"no canon.bin in {tmp_path / 'missing'}{NO_CANON}")
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"QVB\0 not a bundle")
    assert_fatal(run(junk, env), f"no canon.bin in {junk}{NO_CANON}")


@pytest.mark.parametrize(
    "kind,members,count",
    [
        ("dir", {"canon.bin": CANON + b"\0\0\0\0"}, 74881),
        ("qva", {"canon.bin": CANON + b"\0\0\0\0"}, 74881),
        ("zip", {"canon.bin": CANON[:-4]}, 74879),
        ("qva", {"canon.bin": b""}, 0),
        ("dir", {"canon.f32": CANON + b"\0\0\0\0"}, 74881),  # reported as canon.bin
        ("zip", {"canon.f32": CANON + b"\0\0\0\0"}, 74881),
        ("qva", {"canon.bin": CANON * 2, "canon.f32": CANON}, 149760),  # canon.bin is the one read
    ],
)
def test_canon_of_the_wrong_size(tmp_path, env, kind, members, count):
    b = make(tmp_path, kind, {**members, "combined_litert.tflite": COMB})
    assert_fatal(run(b, env), f"canon.bin has {count} floats, expected 74880")


def test_canon_not_float32_is_an_error_not_a_fault(tmp_path, env):
    b = make(tmp_path, "dir", {"canon.bin": CANON + b"\0\0", "combined_litert.tflite": COMB})
    r = run(b, env)
    assert r.returncode == 1 and r.stdout == b""
    assert without_warm_up(r.stderr.decode()).startswith("ValueError: ")


F7_TAIL = (" and none of the contract renderers. marlith-2 names exactly two renderer shapes: "
           "combined_litert.tflite, OR identity.tflite + an engine shared-enc.tflite. Other .tflite names are not "
           "loaded: re-pack the member under its contract name.")


@pytest.mark.parametrize(
    "kind,members,odd",
    [
        ("dir", {Q8: COMB}, [Q8]),
        ("qva", {"m/" + Q8: COMB, "shared-enc.tflite": ENC}, [Q8]),
        ("qva", [("x/b.tflite", b""), ("a.tflite", b""), ("Z.tflite", b""), ("y/b.tflite", b""),
                 ("Identity.tflite", ID), ("shared-enc.tflite", ENC), ("n.TFLITE", b"")],
         ["Identity.tflite", "Z.tflite", "a.tflite", "b.tflite", "b.tflite"]),
        ("zip", [("x/b.tflite", b""), ("a.tflite", b""), ("y/b.tflite", b""), ("Identity.tflite", ID)],
         ["Identity.tflite", "a.tflite", "b.tflite", "b.tflite"]),
    ],
)
def test_unexpected_tflite_members(tmp_path, env, kind, members, odd):
    members = [("canon.bin", CANON), *(members.items() if isinstance(members, dict) else members)]
    b = make(tmp_path, kind, members)
    assert_fatal(run(b, env), f"{b} carries UNEXPECTED tflite member(s) {odd!r}{F7_TAIL}")


NO_LITERT = (" (expected combined_litert.tflite, OR identity.tflite + an engine shared-enc.tflite; "
             "convert-on-first-run from onnx/ckpt is not wired in v1)")


@pytest.mark.parametrize(
    "kind,members",
    [
        ("dir", {}),
        ("dir", {"shared-enc.tflite": ENC, "manifest.json": declared()}),
        ("qva", {"models/MODEL.TFLITE": COMB}),
        ("zip", {"shared-enc.tflite": ENC, "notes.txt": b"x"}),
    ],
)
def test_no_litert_member(tmp_path, env, kind, members):
    b = make(tmp_path, kind, {"canon.bin": CANON, **members})
    assert_fatal(run(b, env), f"no LiteRT tflite member in {b}{NO_LITERT}")


def F4(b):
    return (f"{b} carries identity.tflite (the two-artifact split's DELTA half) and declares no "
            f"{sed.SHARED_ENC_ID!r} base in its manifest dependencies[], and carries no shared-enc.tflite of its own. "
            "There is no way to tell which shared-enc.tflite it was cut against, and the wrong one renders a DIFFERENT "
            "FACE with no error (measured 2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container with "
            "tools/qva_from_bundle, which stamps the base content address.")


@pytest.mark.parametrize("kind", ["dir", "qva", "zip"])
def test_identity_without_declared_base_or_own_copy(tmp_path, env, kind):
    b = make(tmp_path, kind, {"canon.bin": CANON, "identity.tflite": ID, "manifest.json": b'{"dependencies": []}'})
    eng = tmp_path / "eng"
    eng.mkdir()
    (eng / "shared-enc.tflite").write_bytes(ENC)  # never looked for
    assert_fatal(run(b, env, "--engine", str(eng)), F4(b))


def F5(b, how, sha=SHA):
    return (f"{b} was cut against shared-enc.tflite sha256={sha} and that base is NOT on this machine. "
            f"Resolution: {how}. Put it in the content store (${{TALVORIN_DEPS_DIR}} or ~/.talvorin/deps, as "
            f"<store>/{sha} or <store>/{sha[:2]}/{sha}), or pass --engine <dir|.engine> holding exactly that base. "
            "A base with the right NAME and the wrong CONTENT is refused here on purpose.")


def test_declared_base_not_found(tmp_path, env):
    b = make(tmp_path, "dir", {"canon.bin": CANON, "identity.tflite": ID, "manifest.json": declared()})
    assert_fatal(run(b, env), F5(b, "no candidate found"))
    (b / "shared-enc.tflite").write_bytes(WRONG)
    eng = tmp_path / "eng"
    eng.mkdir()
    (eng / "shared-enc.tflite").write_bytes(WRONG)
    assert_fatal(run(b, env, "--engine", str(eng)), F5(
        b, f"{b}/shared-enc.tflite (co-located in the bundle): sha mismatch; "
           f"{eng}/shared-enc.tflite (engine dir): sha mismatch"))


@pytest.mark.parametrize("kind", ["qva", "zip"])
def test_declared_base_not_found_in_an_archive_cleans_up_its_staged_copy(tmp_path, env, kind):
    b = make(tmp_path, kind, {"canon.bin": CANON, "identity.tflite": ID, "shared-enc.tflite": WRONG,
                              "manifest.json": declared()})
    r = run(b, env)
    stage = re.escape(str(tmp_path / "stage"))
    m = re.fullmatch(re.escape(P + "FATAL: " + F5(b, "@@")).replace("@@", f"({stage}/[^ ]+_shared-enc\\.tflite) "
                                                                        r"\(co-located in the bundle\): sha mismatch")
                     + "\n", without_warm_up(r.stderr.decode()))
    assert m, r.stderr.decode()
    assert r.returncode == 3 and r.stdout == b""
    assert os.listdir(tmp_path / "stage") == []  # the exit clean-up ran


def test_no_policy_module(tmp_path, env, no_policy_program):
    b = make(tmp_path, "zip", {"canon.bin": CANON, "identity.tflite": ID, "shared-enc.tflite": ENC})
    why = "No module named 'shared_enc_dep'"
    assert_fatal(run(b, env, program=no_policy_program), (
        f"{b} is a two-artifact split, but this engine has no shared_enc_dep (the base-verification policy) \u2014 "
        f"searched the repo tools/ dir and this host's own directory ({why}). Without it the base pairing cannot be "
        "verified, and an unverified pairing renders a different face with no error. Vendor tools/shared_enc_dep "
        "beside this host in the engine artifact. (The combined-member path does not need it and is unaffected.)"))


def test_combined_member_needs_no_policy_module(tmp_path, env, no_policy_program):
    b = make(tmp_path, "dir", {"canon.bin": CANON, "combined_litert.tflite": COMB, "identity.tflite": ID})
    assert loaded_lines(load(b, env, program=no_policy_program)) == [
        loaded("combined_litert.tflite", [b / "combined_litert.tflite"])]


def test_empty_declared_base_without_a_shared_encoder_is_F6(tmp_path, capfd):
    """A policy that answers "" (declared, but empty): the own copy is verified
    against it and refused, and the message is the one for no declared base."""

    class EmptyBase:
        SHARED_ENC_ID = "x"

        def base_sha256_of(self, deps):
            return ""

        def verify_base(self, path, sha):
            return False

    b = make(tmp_path, "dir", {"canon.bin": CANON, "identity.tflite": ID, "shared-enc.tflite": ENC,
                               "manifest.json": b"{}"})
    h.set_policy_module(EmptyBase(), "test")
    try:
        with pytest.raises(SystemExit) as exc:
            h.load_bundle(str(b))
    finally:
        h.set_policy_module(None, "")
    assert exc.value.code == 3
    out, err = capfd.readouterr()
    assert out == ""
    assert err == P + (
        f"FATAL: {b} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found. Provide "
        "it via --engine <dir|.engine>, MARLITH2_SHARED_ENC=<file>, or install the linux engine (`talvorin engine "
        "install linux`) into ~/.talvorin/engines/.\n")


# --- loads ------------------------------------------------------------------------

def test_canon_is_decoded_from_canon_bin_before_canon_f32(tmp_path):
    other = np.full(74880, 2.5, dtype="<f4").tobytes()
    for members, expect in (({"canon.bin": CANON, "canon.f32": other}, CANON), ({"canon.f32": other}, other)):
        b = make(tmp_path, "qva", {**members, "combined_litert.tflite": COMB}, name=f"b{len(members)}")
        paths, label, canon = h.load_bundle(str(b))
        assert canon.dtype == np.float32 and canon.shape == (74880,) and canon.flags.writeable
        assert canon.tobytes() == expect
        assert label == "combined_litert.tflite" and open(paths[0], "rb").read() == COMB
        h._drop_staged()


@pytest.mark.parametrize("kind", ["qva", "zip"])
def test_combined_member_of_an_archive_is_staged(tmp_path, env, kind):
    b = make(tmp_path, kind, {"canon.bin": CANON, "combined_litert.tflite": COMB})
    lines = loaded_lines(load(b, env))
    m = re.fullmatch(re.escape(loaded("combined_litert.tflite", ["@@"])).replace("@@", "(.+)"), lines[0])
    assert len(lines) == 1 and m
    assert os.path.dirname(m.group(1)) == str(tmp_path / "stage") and m.group(1).endswith("_combined_litert.tflite")
    assert os.listdir(tmp_path / "stage") == []


def _has_vnni():
    try:
        flags = next(l for l in open("/proc/cpuinfo") if l.startswith("flags")).split(":", 1)[1].split()
    except (OSError, StopIteration):
        return False
    return "avx512_vnni" in flags or "avx_vnni" in flags


@pytest.mark.skipif(not _has_vnni(), reason="this CPU has no avx512_vnni / avx_vnni")
def test_int8_variant_selected_in_a_directory_only(tmp_path, env):
    q8 = b"int8 model"
    q8_sha = hashlib.sha256(q8).hexdigest()
    comb_sha = hashlib.sha256(COMB).hexdigest()
    man = {"members_sha256": {Q8: q8_sha, "combined_litert.tflite": comb_sha},
           "litert_q8gd": {"sha256": q8_sha, "base_member": "combined_litert.tflite", "base_sha256": comb_sha}}
    members = {"canon.bin": CANON, "combined_litert.tflite": COMB, Q8: q8, "manifest.json": json.dumps(man).encode()}
    d = make(tmp_path, "dir", members)
    isa = "avx512_vnni" if "avx512_vnni" in open("/proc/cpuinfo").read().split("\n\n")[0] else "avx_vnni"
    assert loaded_lines(load(d, env)) == [
        P + f"[q8gd] SELECTED {Q8} (int8 decoder; cpu {isa}; sha {q8_sha[:12]} bound; "
            "gate runtime not recorded (published before 2026-10-05))",
        loaded(Q8, [d / Q8]),
    ]
    c = make(tmp_path, "qva", members)
    lines = loaded_lines(load(c, env))
    assert len(lines) == 1 and lines[0].startswith(P + "bundle loaded: model=combined_litert.tflite tfl_paths=")


def test_int8_switch_off_is_logged_before_the_combined_load(tmp_path, env):
    d = make(tmp_path, "dir", {"canon.bin": CANON, "combined_litert.tflite": COMB, Q8: b"int8"})
    assert loaded_lines(load(d, {**env, "MARLITH2_Q8GD": "off"})) == [
        P + "[q8gd] off (MARLITH2_Q8GD=off) \u2014 serving combined_litert.tflite",
        loaded("combined_litert.tflite", [d / "combined_litert.tflite"]),
    ]


L4 = ("two-artifact split: base UNVERIFIED (artifact declares no " + repr(sed.SHARED_ENC_ID) +
      " dependency; using the bundle's own copy) \u2014 re-emit with tools/qva_from_bundle to bind it")
SPLIT = "shared-enc.tflite+identity.tflite"


def test_two_artifact_own_copy_unverified(tmp_path, env):
    b = make(tmp_path, "dir", {"canon.bin": CANON, "identity.tflite": ID, "shared-enc.tflite": WRONG})
    enc, idp = b / "shared-enc.tflite", b / "identity.tflite"
    assert loaded_lines(load(b, env)) == [
        P + L4, P + f"two-artifact split: enc={enc} + id={idp}", loaded(SPLIT, [enc, idp])]


def test_two_artifact_verified_in_a_container(tmp_path, env):
    b = make(tmp_path, "qva", {"canon.bin": CANON, "identity.tflite": ID, "shared-enc.tflite": ENC,
                               "manifest.json": declared()})
    lines = loaded_lines(load(b, env))
    stage = tmp_path / "stage"
    m = re.fullmatch(re.escape(P + "two-artifact split: enc=") + "(.+) \\+ id=(.+)", lines[1])
    assert m, lines
    enc, idp = m.groups()
    assert enc.endswith("_shared-enc.tflite") and idp.endswith("_identity.tflite")
    assert os.path.dirname(enc) == os.path.dirname(idp) == str(stage)
    assert lines == [
        P + f"two-artifact split: base sha256={SHA[:12]}\u2026 VERIFIED (bytes hashed) via co-located in {b}",
        lines[1], loaded(SPLIT, [enc, idp])]


def test_two_artifact_verified_from_the_engine_option(tmp_path, env):
    b = make(tmp_path, "dir", {"canon.bin": CANON, "identity.tflite": ID, "shared-enc.tflite": WRONG,
                               "manifest.json": declared()})
    eng = write_zip(tmp_path / "linux.engine", [Entry("enc/shared-enc.tflite", ENC)])
    lines = loaded_lines(load(b, env, "--engine", str(eng)))
    assert lines[0] == P + f"two-artifact split: base sha256={SHA[:12]}\u2026 VERIFIED (bytes hashed) via container {eng}"
    enc = re.fullmatch(re.escape(P + "two-artifact split: enc=") + "(.+)" + re.escape(f" + id={b}/identity.tflite"),
                       lines[1]).group(1)
    assert lines[2] == loaded(SPLIT, [enc, b / "identity.tflite"])


def test_two_artifact_from_the_content_store(tmp_path, env):
    b = make(tmp_path, "dir", {"canon.bin": CANON, "identity.tflite": ID, "manifest.json": declared()})
    store = tmp_path / "deps" / SHA[:2]
    store.mkdir()
    (store / SHA).write_bytes(b"trusted by its name")
    enc, idp = store / SHA, b / "identity.tflite"
    assert loaded_lines(load(b, env)) == [
        P + f"two-artifact split: base sha256={SHA[:12]}\u2026 resolved by CONTENT ADDRESS (name-trusted, NOT "
            f"re-hashed, per dependency_resolver) via name-trusted content store {enc}",
        P + f"two-artifact split: enc={enc} + id={idp}",
        loaded(SPLIT, [enc, idp]),
    ]
