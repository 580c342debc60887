"""Paths that are not UTF-8: a bundle directory, the stage directory, an
--engine directory and the content store whose names hold the byte 0x85 load
like any other. The log shows such a byte escaped, as it shows any byte that
is not UTF-8 text."""

import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import HOST_PROGRAM, host_env
from qva import write_qva

READY = b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
P = b"[render-stream-host-litert] "
CANON = bytes(299520)
ODD = b"\x85"


def logged(path):
    return path.replace(ODD, b"\\x85")


def run(args, env):
    return subprocess.run([str(HOST_PROGRAM), *args], input=b"", capture_output=True, env=env, timeout=120)


@pytest.fixture
def root(tmp_path):
    r = os.path.join(os.fsencode(tmp_path), b"odd" + ODD)
    os.mkdir(r)
    os.mkdir(os.path.join(r, b"home"))
    return r


def split_container(root, m2_models, declare):
    shared = Path(m2_models["shared"]).read_bytes()
    members = {"canon.bin": CANON, "identity.tflite": Path(m2_models["identity"]).read_bytes()}
    if declare:
        sha = hashlib.sha256(shared).hexdigest()
        members["manifest.json"] = json.dumps({"dependencies": [{"id": "marlith2/shared-enc", "sha256": sha}]}).encode()
    return os.fsencode(write_qva(os.fsdecode(os.path.join(root, b"split.qva")), members))


def test_directory_bundle(root, m2_models):
    b = os.path.join(root, b"bundle" + ODD)
    os.mkdir(b)
    shutil.copy(m2_models["combined"], os.path.join(b, b"combined_litert.tflite"))
    with open(os.path.join(b, b"canon.bin"), "wb") as f:
        f.write(CANON)
    r = run([b], host_env(HOME=os.path.join(root, b"home")))
    assert (r.returncode, r.stdout) == (0, READY), r.stderr[-2000:]
    assert P + b"warming up identity=" + logged(b) + b" threads=" in r.stderr


def test_stage_dir(root, m2_models):
    b = os.fsencode(write_qva(os.fsdecode(os.path.join(root, b"b.qva")),
                              {"canon.bin": CANON, "combined_litert.tflite": Path(m2_models["combined"]).read_bytes()}))
    stage = os.path.join(root, b"stage" + ODD)
    r = run([b], host_env(HOME=os.path.join(root, b"home"), MARLITH2_STAGE_DIR=os.fsdecode(stage)))
    assert (r.returncode, r.stdout) == (0, READY), r.stderr[-2000:]
    assert os.path.isdir(stage) and os.listdir(stage) == []  # staged there, released once loaded


def test_engine_dir_and_content_store(root, m2_models):
    engine = os.path.join(root, b"engine" + ODD)
    os.mkdir(engine)
    shutil.copy(m2_models["shared"], os.path.join(engine, b"shared-enc.tflite"))
    b = split_container(root, m2_models, declare=True)
    env = host_env(HOME=os.path.join(root, b"home"), TALVORIN_DEPS_DIR=os.path.join(root, b"no-store"))
    r = run([b, b"--engine", engine], env)
    assert (r.returncode, r.stdout) == (0, READY), r.stderr[-2000:]
    assert b"VERIFIED (bytes hashed) via engine dir " + logged(engine) + b"\n" in r.stderr
    assert P + b"two-artifact split: enc=" + logged(os.path.join(engine, b"shared-enc.tflite")) + b" + id=" in r.stderr

    # The content store, named by the policy module in Python text, comes back as the same bytes.
    store = os.path.join(root, b"store" + ODD)
    os.mkdir(store)
    sha = hashlib.sha256(Path(m2_models["shared"]).read_bytes()).hexdigest().encode()
    shutil.copy(m2_models["shared"], os.path.join(store, sha))
    r = run([b], {**env, "TALVORIN_DEPS_DIR": os.fsdecode(store)})
    assert (r.returncode, r.stdout) == (0, READY), r.stderr[-2000:]
    assert b"via name-trusted content store " + logged(os.path.join(store, sha)) + b"\n" in r.stderr
