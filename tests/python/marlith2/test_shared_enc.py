"""Shared-encoder resolution: the declared base digest, the order of the
places searched, and the stand-in policy module's contract."""

import hashlib
import json
import os

import pytest

from qva import write_qva, write_zip
from talvorin._marlith2 import _host_internals as h
from talvorin._marlith2 import shared_enc_dep as sed

ENC = b"the right shared encoder"
WRONG = b"a shared encoder cut for another base"
SHA = hashlib.sha256(ENC).hexdigest()
SE = "shared-enc.tflite"
ENV_VARS = ("MARLITH2_SHARED_ENC", "MARLITH2_ENGINE_DIR", "MARLITH2_ANE_ENGINE")


def deps(sha=SHA):
    return [{"id": "other/model", "sha256": "0" * 64}, {"id": sed.SHARED_ENC_ID, "sha256": sha}]


class Policy:
    """The stand-in policy, recording every call the host makes."""

    SHARED_ENC_ID = sed.SHARED_ENC_ID

    def __init__(self, base_answer=None, raises=None):
        self.calls = []
        self._base_answer = base_answer
        self._raises = raises

    def base_sha256_of(self, d):
        self.calls.append(("base_sha256_of", d))
        if self._raises:
            raise self._raises
        return self._base_answer if self._base_answer is not None else sed.base_sha256_of(d)

    def dependency_store_dirs(self):
        self.calls.append(("dependency_store_dirs",))
        return sed.dependency_store_dirs()

    def store_candidates(self, sha, dirs):
        self.calls.append(("store_candidates", sha))
        return sed.store_candidates(sha, dirs)

    def verify_base(self, path, sha):
        self.calls.append(("verify_base", path))
        return sed.verify_base(path, sha)

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def env(tmp_path, monkeypatch):
    """An isolated home, content store and stage directory, and a recording
    policy module in place of the real search."""
    for v in ENV_VARS:
        monkeypatch.delenv(v, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    store = tmp_path / "deps"
    store.mkdir()
    monkeypatch.setenv("TALVORIN_DEPS_DIR", str(store))
    stage = tmp_path / "stage"
    monkeypatch.setenv("MARLITH2_STAGE_DIR", str(stage))
    policy = Policy()
    h.set_policy_module(policy, "test")

    class Env:
        pass

    e = Env()
    e.tmp, e.home, e.store, e.stage, e.policy = tmp_path, home, store, stage, policy
    e.cache = home / ".talvorin" / "engines"
    yield e
    h.set_policy_module(None, "")
    h._drop_staged()


def bundle_dir(root, shared_enc=None):
    root.mkdir(parents=True, exist_ok=True)
    if shared_enc is not None:
        (root / SE).write_bytes(shared_enc)
    return root


def engine_dir(root, data):
    root.mkdir(parents=True)
    (root / SE).write_bytes(data)
    return root


# --- the stand-in policy module -------------------------------------------------

@pytest.mark.parametrize(
    "value,expected",
    [
        (None, None),
        ([], None),
        ({"id": sed.SHARED_ENC_ID, "sha256": SHA}, None),
        ([{"id": sed.SHARED_ENC_ID}], None),
        ([{"id": sed.SHARED_ENC_ID, "sha256": ""}], None),
        (deps(), SHA),
    ],
)
def test_policy_base_sha256_of(value, expected):
    assert sed.base_sha256_of(value) == expected


def test_policy_store_layout_and_verification(tmp_path, monkeypatch):
    monkeypatch.setenv("TALVORIN_DEPS_DIR", str(tmp_path))
    assert sed.dependency_store_dirs() == [str(tmp_path)]
    monkeypatch.setenv("TALVORIN_DEPS_DIR", "")
    monkeypatch.setenv("HOME", "/home/someone")
    assert sed.dependency_store_dirs() == ["/home/someone/.talvorin/deps"]
    assert list(sed.store_candidates(SHA, ["/s1", "/s2"])) == [
        f"/s1/{SHA}", f"/s1/{SHA[:2]}/{SHA}", f"/s2/{SHA}", f"/s2/{SHA[:2]}/{SHA}"]
    # a declared value is trusted by its name in the store: only a digest may name a path
    for bad in ("../../etc/passwd", SHA.upper(), SHA[:-1], "/" + SHA[1:], None):
        assert list(sed.store_candidates(bad, ["/s1"])) == []
    f = tmp_path / "f"
    f.write_bytes(ENC)
    assert sed.verify_base(str(f), SHA)
    assert not sed.verify_base(str(f), SHA.upper())


# --- the declared digest -----------------------------------------------------------

@pytest.mark.parametrize(
    "raw,calls_policy,expected",
    [
        (None, False, None),  # no manifest
        (b"\xff\xfe{}", False, None),
        (b"{nope", False, None),
        (b"\xef\xbb\xbf{}", False, None),
        (b"[1, 2]", False, None),
        (b'{"a": 1}', True, None),
        (json.dumps({"dependencies": deps()}).encode(), True, SHA),
    ],
)
def test_declared_base_sha(env, raw, calls_policy, expected):
    b = env.tmp / "b"
    b.mkdir()
    if raw is not None:
        (b / "manifest.json").write_bytes(raw)
    assert h._declared_base_sha(str(b)) == expected
    assert env.policy.names() == (["base_sha256_of"] if calls_policy else [])


def test_declared_base_sha_hands_over_the_value_and_the_answer_unchanged(env):
    b = env.tmp / "b"
    b.mkdir()
    (b / "manifest.json").write_text('{"x": 1}')
    h.set_policy_module(Policy(base_answer="not-a-digest"))
    assert h._declared_base_sha(str(b)) == "not-a-digest"
    h.set_policy_module(env.policy)
    (b / "manifest.json").write_text(json.dumps({"dependencies": {"k": [1, 2.5, None, True]}}))
    h._declared_base_sha(str(b))
    assert env.policy.calls == [("base_sha256_of", {"k": [1, 2.5, None, True]})]


@pytest.mark.parametrize("kind", ["qva", "zip"])
def test_declared_base_sha_from_archives(env, kind):
    members = {"sub/manifest.json": json.dumps({"dependencies": deps()}).encode()}
    p = (write_qva if kind == "qva" else write_zip)(env.tmp / f"b.{kind}", members)
    assert h._declared_base_sha(str(p)) == SHA


def test_declared_base_sha_swallows_policy_errors_and_needs_the_module(env):
    b = env.tmp / "b"
    b.mkdir()
    (b / "manifest.json").write_text(json.dumps({"dependencies": deps()}))
    h.set_policy_module(Policy(raises=KeyError("boom")))
    assert h._declared_base_sha(str(b)) is None
    h.set_policy_module(None)
    assert h._declared_base_sha(str(b)) is None


# --- resolution ---------------------------------------------------------------------

@pytest.mark.parametrize("nested", [False, True])
def test_content_store_hit_is_trusted_by_name(env, nested):
    target = env.store / SHA[:2] / SHA if nested else env.store / SHA
    target.parent.mkdir(exist_ok=True)
    target.write_bytes(b"not even the right bytes")
    b = bundle_dir(env.tmp / "b", shared_enc=ENC)
    eng = engine_dir(env.tmp / "eng", ENC)
    assert h._resolve_shared_enc(str(b), str(eng), SHA) == (str(target), f"name-trusted content store {target}")
    assert "verify_base" not in env.policy.names()


def test_store_miss_falls_through_to_the_bundle_copy_verified(env):
    (env.store / SHA).mkdir()  # not a regular file
    b = bundle_dir(env.tmp / "b", shared_enc=ENC)
    assert h._resolve_shared_enc(str(b), None, SHA) == (str(b / SE), f"co-located in {b}")
    assert env.policy.names() == ["dependency_store_dirs", "store_candidates", "verify_base"]


@pytest.mark.parametrize("kind", ["qva", "zip"])
def test_archive_bundle_copy_is_staged_and_a_mismatch_leaves_its_note(env, kind):
    writer = write_qva if kind == "qva" else write_zip
    good = writer(env.tmp / f"good.{kind}", {"m/shared-enc.tflite": ENC})
    path, how = h._resolve_shared_enc(str(good), None, SHA)
    assert how == f"co-located in {good}"
    assert os.path.dirname(path) == str(env.stage) and path.endswith("_shared-enc.tflite")
    assert open(path, "rb").read() == ENC

    bad = writer(env.tmp / f"bad.{kind}", {"shared-enc.tflite": WRONG})
    path, how = h._resolve_shared_enc(str(bad), None, SHA)
    staged = h.staged()[-1]
    assert path is None
    assert how == f"{staged} (co-located in the bundle): sha mismatch"
    assert os.path.isfile(staged)  # a rejected copy stays until exit


def test_no_declared_digest_uses_the_own_copy_unverified(env):
    b = bundle_dir(env.tmp / "b", shared_enc=WRONG)
    (env.store / SHA).write_bytes(ENC)
    assert h._resolve_shared_enc(str(b), None, None) == (str(b / SE), f"co-located in {b}")
    assert env.policy.calls == []


def test_engine_dir_mismatch_then_engine_cache_entry_as_explicit_file(env):
    b = bundle_dir(env.tmp / "b")
    eng = engine_dir(env.tmp / "eng", WRONG)
    good = engine_dir(env.cache / "linux-1", ENC)
    assert h._resolve_shared_enc(str(b), str(eng), SHA) == (str(good / SE), f"explicit file {good / SE}")


def test_explicit_file_mismatch_is_not_opened_as_a_container(env):
    b = bundle_dir(env.tmp / "b")
    f = env.tmp / "x" / SE
    f.parent.mkdir()
    write_qva(f, {SE: ENC})  # would hold the right member if it were read as a container
    assert h._resolve_shared_enc(str(b), str(f), SHA) == (None, f"{f} (explicit file): sha mismatch")


@pytest.mark.parametrize("kind", ["qva", "zip"])
def test_engine_container_with_the_right_member(env, kind):
    b = bundle_dir(env.tmp / "b")
    c = (write_qva if kind == "qva" else write_zip)(env.tmp / "linux.engine", {"enc/shared-enc.tflite": ENC})
    path, how = h._resolve_shared_enc(str(b), str(c), SHA)
    assert how == f"container {c}"
    assert path in h.staged() and open(path, "rb").read() == ENC


def test_candidate_order_and_notes(env, monkeypatch):
    """--engine, the three variables in order, then engine-cache entries in
    code-point order; the same place twice is examined twice; passed-over
    candidates leave no note."""
    b = bundle_dir(env.tmp / "b")
    eng = engine_dir(env.tmp / "eng", WRONG)
    f = env.tmp / "f" / SE
    f.parent.mkdir()
    f.write_bytes(WRONG)
    c = write_qva(env.tmp / "c.engine", {SE: WRONG})
    monkeypatch.setenv("MARLITH2_SHARED_ENC", str(f))
    monkeypatch.setenv("MARLITH2_ENGINE_DIR", str(eng))
    monkeypatch.setenv("MARLITH2_ANE_ENGINE", str(c))
    for name in ("b", "a", "A"):
        engine_dir(env.cache / name, WRONG)
    (env.cache / "0-plain-file").write_bytes(b"")
    (env.cache / "1-empty").mkdir()
    path, how = h._resolve_shared_enc(str(b), str(eng), SHA)
    staged = h.staged()[-1]
    assert path is None
    assert how.split("; ") == [
        f"{eng / SE} (engine dir): sha mismatch",
        f"{f} (explicit file): sha mismatch",
        f"{eng / SE} (engine dir): sha mismatch",
        f"{staged} (container {c}): sha mismatch",
        f"{env.cache / 'A' / SE} (explicit file): sha mismatch",
        f"{env.cache / 'a' / SE} (explicit file): sha mismatch",
        f"{env.cache / 'b' / SE} (explicit file): sha mismatch",
    ]


def test_nothing_found_says_so(env, monkeypatch):
    b = bundle_dir(env.tmp / "b")
    junk = env.tmp / "junk.bin"
    junk.write_bytes(b"neither a container nor a zip archive")
    empty = write_qva(env.tmp / "empty.qva", {})
    monkeypatch.setenv("MARLITH2_SHARED_ENC", "")
    monkeypatch.setenv("MARLITH2_ENGINE_DIR", str(env.tmp / "missing"))
    monkeypatch.setenv("MARLITH2_ANE_ENGINE", str(empty))
    assert h._resolve_shared_enc(str(b), str(junk), SHA) == (None, "no candidate found")
    assert h._resolve_shared_enc(str(b), "", None) == (None, "no candidate found")


def test_policy_errors_reach_the_caller(env):
    b = bundle_dir(env.tmp / "b", shared_enc=ENC)

    class Broken(Policy):
        def verify_base(self, path, sha):
            raise OSError("cannot verify")

    h.set_policy_module(Broken())
    with pytest.raises(OSError, match="cannot verify"):
        h._resolve_shared_enc(str(b), None, SHA)
