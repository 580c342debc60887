"""The render-stream host program for tests and benchmarks: where the built
program lies, a clean environment to run it in, and how many frame records
one PCM step gives.

Example:
  subprocess.Popen([str(HOST_PROGRAM), bundle], env=host_env(HOME=home), ...)
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import talvorin
from talvorin._marlith2._protocol import records_before_flush

PACKAGE_DIR = Path(talvorin.__file__).resolve().parent
HOST_PROGRAM = PACKAGE_DIR / "_marlith2" / "render_stream_host_litert"
FRAME_BYTES = 720 * 416 * 3  # the RGB888 bytes of one frame record, after its int32 index


# Prefixes that start a program with its stop signals (SIGHUP, SIGINT,
# SIGTERM) at their default action, as a terminal gives them, whatever the run
# of the tests inherited (`nohup make test` ignores SIGHUP, a background job of
# a shell without job control SIGINT; a program keeps a signal ignored at its
# start ignored). Either execs the program in its own process, so the pid a
# test signals is the program's. `env --default-signal` came with coreutils
# 8.31; elsewhere a small Python program does the same: it also sets SIGPIPE
# and SIGXFSZ back to their default, which its interpreter ignores and which
# subprocess gives every child at their default.
ENV_DEFAULT_SIGNAL = ["env", "--default-signal=HUP,INT,TERM"]
_RESET_AND_EXEC = """\
import os, signal, sys
for name in ("SIGHUP", "SIGINT", "SIGTERM", "SIGPIPE", "SIGXFSZ"):
    signal.signal(getattr(signal, name), signal.SIG_DFL)
try:
    os.execvp(sys.argv[1], sys.argv[1:])
except OSError as e:
    sys.stderr.write(f"cannot run {sys.argv[1]!r}: {e.strerror}\\n")
    sys.exit(127 if isinstance(e, FileNotFoundError) else 126)
"""
PYTHON_DEFAULT_SIGNAL = [sys.executable, "-I", "-S", "-c", _RESET_AND_EXEC]


def env_sets_default_signals(env=None):
    """Whether the `env` program found on the search path (PATH of `env`, a
    mapping, else of this process) takes --default-signal."""
    try:
        return subprocess.run([*ENV_DEFAULT_SIGNAL, "true"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


# Put before a program that a test stops by a signal.
STOPS_AT_DEFAULT = ENV_DEFAULT_SIGNAL if env_sets_default_signals() else PYTHON_DEFAULT_SIGNAL


def ends(runs, timeout=60):
    """How each of `runs`, (key, Popen) pairs whose standard error is piped as
    text, ends: key -> (its exit status, or "hung" where it was killed after
    `timeout` seconds; the last 300 characters of its standard error)."""
    ended = {}
    for key, proc in runs:
        try:
            _, err = proc.communicate(timeout=timeout)
            ended[key] = (proc.returncode, err[-300:])
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            ended[key] = ("hung", "")
    return ended


def host_env(**overrides):
    """A clean environment for the host program: no marlith-2 switches set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH2_", "LIBSPOOL_"))}
    env.update({k: v for k, v in overrides.items() if v is not None})
    return env


def frames_of_one_step(samples: int) -> int:
    """Records that a stream fed `samples` at once gives before any flush."""
    return records_before_flush(samples)


def on_load(statements):
    """The text of a sitecustomize that runs `statements[name]` (Python code
    in which `module` is the module) as each named module of the package
    loads: a program started with it on its path gets shorter bounds or
    other settings, and nothing loads earlier than it would."""
    return f'''
import sys
from importlib.machinery import PathFinder

_STATEMENTS = {statements!r}


class _OnLoad:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name not in _STATEMENTS:
            return None
        spec = PathFinder.find_spec(name, path, target)
        if spec is None:
            return None
        load = spec.loader.exec_module

        def exec_module(module):
            load(module)
            exec(_STATEMENTS[name], {{"module": module}})

        spec.loader.exec_module = exec_module
        return spec


sys.meta_path.insert(0, _OnLoad)
'''
