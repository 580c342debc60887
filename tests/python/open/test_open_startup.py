"""Loading talvorin._open: constants, the quiet period, what it imports."""

import os
import subprocess
import sys

import pytest


def _run(code, **env):
    full = {k: v for k, v in os.environ.items() if k != "TALVORIN_RENDER_QUIET"}
    full.update({k: v for k, v in env.items() if v is not None})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=60)


@pytest.mark.parametrize(
    "value, quiet",
    [(None, 10.0), ("2.5", 2.5), (" 4e0\n", 4.0), ("0", 0.0), ("-1", -1.0), ("inf", float("inf"))],
)
def test_quiet_period_is_read_at_import(value, quiet):
    r = _run("import talvorin._open as o; print(repr(o._QUIET))", TALVORIN_RENDER_QUIET=value)
    assert r.returncode == 0, r.stderr
    assert float(r.stdout) == quiet


@pytest.mark.parametrize("value", ["", "abc", "nan", " NaN ", "10s", "1,5"])
def test_quiet_period_that_is_no_number_fails_the_import(value):
    # The import raises the conversion error itself, not an ImportError
    # wrapping it, and leaves no module behind.
    r = _run(
        "import sys\n"
        "try:\n"
        "    import talvorin._open\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e.__cause__ is None, 'talvorin._open' in sys.modules)\n"
        "    raise\n",
        TALVORIN_RENDER_QUIET=value,
    )
    assert r.returncode != 0
    assert r.stdout.split() == ["ValueError", "True", "False"], r.stderr
    assert "initialization failed" not in r.stderr
    if value.strip().lower() != "nan":
        last = r.stderr.strip().splitlines()[-1]
        assert last == f"ValueError: could not convert string to float: {value!r}"


def test_quiet_period_is_not_read_again():
    r = _run(
        "import os, talvorin._open as o\n"
        "os.environ['TALVORIN_RENDER_QUIET'] = '3'\n"
        "print(o._QUIET)",
        TALVORIN_RENDER_QUIET="7",
    )
    assert r.stdout.strip() == "7.0"


def test_import_loads_no_numpy_decoder_or_engine():
    r = _run(
        "import sys, talvorin._open\n"
        "heavy = ['numpy', 'talvorin._ffdecode', 'talvorin._session', 'talvorin.__main__',\n"
        "         'talvorin._marlith2', 'talvorin._o2u']\n"
        "print([m for m in heavy if m in sys.modules])\n"
        "print([m for m in sys.modules if m.startswith(('libav', 'av.'))])"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["[]", "[]"]
    # Nor are FFmpeg's libraries mapped into the process.
    r = _run("import talvorin._open; print(open('/proc/self/maps').read())")
    assert "libavformat" not in r.stdout and "libavcodec" not in r.stdout


def test_module_constants():
    import re

    import talvorin._open as o

    assert o.__doc__ is None
    assert o._SAMPLE_RATE == 16000
    assert o._CODE.pattern == "^[A-Z][A-Z0-9]{9}$" and isinstance(o._CODE, re.Pattern)
    assert o._SESSION == frozenset({"ondrel2-light", "ondrel2-golden"})
    assert o._FIXTURE == frozenset({"ondrel1"})
    assert o._LITERT == frozenset({"marlith2"})
    assert o._UNIFIED == frozenset({"ondrel2-unified"})
    assert all(type(s) is frozenset for s in (o._SESSION, o._FIXTURE, o._LITERT, o._UNIFIED))
    assert o._SHORT_FRAC == 0.02
    assert o._DEFAULT_CACHE_GB == 10.0 and isinstance(o._DEFAULT_CACHE_GB, float)
    assert o._EVICT_MIN_IDLE_S == 3600
    assert o._TMP_RE.match("abc.tmp.123").group(1) == "123"
    assert o._HELD == {} and o._SWEPT is False
    import fcntl
    import logging

    assert o._fcntl is fcntl
    assert o._log is logging.getLogger("talvorin")
    from talvorin import _errors

    for name in ("AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse"):
        assert getattr(o, name) is getattr(_errors, name)


def test_without_fcntl_the_lock_probe_is_none():
    r = _run("import sys; sys.modules['fcntl'] = None\nimport talvorin._open as o; print(o._fcntl)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None"


def test_missing_error_module_fails_the_import():
    r = _run("import sys; sys.modules['talvorin._errors'] = None\nimport talvorin._open")
    assert r.returncode != 0
    assert "ImportError" in r.stderr or "ModuleNotFoundError" in r.stderr
