"""Shared test kit: where the built program lives and how to run it."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from host_kit import HOST_PROGRAM, PACKAGE_DIR, host_env  # noqa: E402


def run_host(args, stdin=b"", env=None, timeout=120):
    """Runs the host program; returns the CompletedProcess (bytes stdout/stderr)."""
    return subprocess.run(
        [str(HOST_PROGRAM), *args],
        input=stdin,
        capture_output=True,
        env=env if env is not None else host_env(),
        timeout=timeout,
    )


@pytest.fixture(scope="session")
def host_program():
    assert HOST_PROGRAM.is_file(), "build the package first (make build)"
    return HOST_PROGRAM


@pytest.fixture(scope="session")
def m2_models(tmp_path_factory):
    """The marlith-2 fixture models (tools/tflite_kit.py), written once per session.

    Keys: "combined" (all five signatures), "shared" (enc, tok14), "identity"
    (step, dec16, dec8), "missing" (enc, step, tok14: no decoders).
    """
    import tflite_kit

    d = tmp_path_factory.mktemp("m2_models")
    return {
        "combined": tflite_kit.write_combined(d / "combined_litert.tflite"),
        "shared": tflite_kit.write_shared_encoder(d / "shared-enc.tflite"),
        "identity": tflite_kit.write_identity(d / "identity.tflite"),
        "missing": tflite_kit.write_missing(d / "missing.tflite"),
    }


@pytest.fixture(scope="session")
def plain_bundle(tmp_path_factory, m2_models):
    """A directory bundle of the combined fixture model and an all-zero canon.bin."""
    import shutil

    d = tmp_path_factory.mktemp("plain_bundle")
    shutil.copy(m2_models["combined"], d / "combined_litert.tflite")
    (d / "canon.bin").write_bytes(bytes(74880 * 4))
    return d
