"""Shared test kit: where the built program lives and how to run it.

The suite runs on every core (pytest-xdist, `-n auto` from pyproject.toml), so
each process it starts keeps its own parallel work small: one LiteRT thread
per interpreter and two RGB conversion threads in every render-stream host,
one thread in OpenMP and the BLAS libraries. A value already set in the
environment is kept. Tests of the thread-count logic set or clear these
variables themselves.
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

TEST_THREADS = {
    "LIBSPOOL_THREADS": "1",
    "MARLITH2_RGB_THREADS": "2",
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
}
for _name, _value in TEST_THREADS.items():
    os.environ.setdefault(_name, _value)  # before NumPy loads its BLAS

# A suite started in the background by a shell without job control inherits
# SIGINT ignored, and so would every process it starts; the tests that press
# Ctrl-C need it as a terminal gives it. A handler set here is reset to the
# default in each child at exec, where Python installs its own again.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Children started in another working directory (tmp_path) find the package
# through PYTHONPATH too when it was given relative to the checkout.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) if p else p for p in os.environ["PYTHONPATH"].split(os.pathsep))

import pytest  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from host_kit import HOST_PROGRAM, PACKAGE_DIR, host_env  # noqa: E402


def pytest_xdist_auto_num_workers(config):
    """Workers for `-n auto`: half again as many as the cores this process
    may run on. Many tests spend part of their time waiting for a program
    they started (a host, ffmpeg, a command line), and the extra workers
    fill those gaps."""
    return max(2, (3 * len(os.sched_getaffinity(0)) + 1) // 2)


# The folder whose modules share a server among their tests.
_SERVER_TESTS = REPO / "tests" / "python" / "serve"


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """A server module's tests that share its server (a module-scoped
    fixture of the module's own) are one group for `--dist loadgroup`: one
    worker runs them all, and starts that server once."""
    for item in items:
        module = getattr(item, "module", None)
        if module is None or Path(module.__file__).parent != _SERVER_TESTS:
            continue
        shared = any(d.scope == "module" and getattr(d.func, "__module__", None) == module.__name__
                     for defs in item._fixtureinfo.name2fixturedefs.values() for d in defs)
        if shared:
            item.add_marker(pytest.mark.xdist_group(module.__name__))


def pytest_configure(config):
    # `make demo` lays the package out without the test-only module; say so
    # once instead of failing every test that reaches the host's internals.
    if not any((PACKAGE_DIR / "_marlith2").glob("_host_internals.*")):
        raise pytest.UsageError(f"{PACKAGE_DIR} has no test-only module: build it with make build (or make test)")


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


@pytest.fixture
def tmpfs(tmp_path):
    """Mounts a file system of its own, of a given size, for a test:
    `tmpfs("40k")` makes a directory under tmp_path, mounts a tmpfs of that
    size (mount's notation) on it and returns it; it is unmounted when the
    test ends. Skips the test where mounting is impossible (it takes root and
    the right to mount)."""
    mounted = []

    def mount(size, name="tmpfs"):
        directory = tmp_path / name
        directory.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(directory)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here (it takes root and mount rights): {r.stderr.strip() or r.returncode}")
        mounted.append(directory)
        return directory

    yield mount
    for directory in reversed(mounted):
        subprocess.run(["umount", "-l", str(directory)], check=True)


@pytest.fixture
def marlith2_avatar(tmp_path, m2_models, host_program):
    """A marlith-2 avatar directory of the combined fixture model, a canon
    latent with some texture, and its manifest: what `talvorin.open` takes."""
    import json
    import shutil

    import numpy as np

    avatar = tmp_path / "marlith2-avatar"
    avatar.mkdir()
    shutil.copy(m2_models["combined"], avatar / "combined_litert.tflite")
    yy, xx = np.mgrid[0:90, 0:52]
    canon = np.stack([np.sin(xx / (3 + c)) * np.cos(yy / (5 + c)) for c in range(16)]).astype("<f4")
    (avatar / "canon.bin").write_bytes(canon.tobytes())
    (avatar / "manifest.json").write_text(json.dumps({"engine": "marlith2"}))
    return avatar
