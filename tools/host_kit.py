"""The render-stream host program for tests and benchmarks: where the built
program lies, a clean environment to run it in, and how many frame records
one PCM step gives.

Example:
  subprocess.Popen([str(HOST_PROGRAM), bundle], env=host_env(HOME=home), ...)
"""

from __future__ import annotations

import os
from pathlib import Path

import talvorin
from talvorin._marlith2._protocol import records_before_flush

PACKAGE_DIR = Path(talvorin.__file__).resolve().parent
HOST_PROGRAM = PACKAGE_DIR / "_marlith2" / "render_stream_host_litert"
FRAME_BYTES = 720 * 416 * 3  # the RGB888 bytes of one frame record, after its int32 index


# Put before a program that a test stops by a signal: its stop signals at
# their default action, as a terminal gives them, whatever the run of the
# tests inherited (`nohup make test` ignores SIGHUP, a background job of a
# shell without job control SIGINT; a program keeps a signal ignored at its
# start ignored).
STOPS_AT_DEFAULT = ["env", "--default-signal=HUP,INT,TERM"]


def host_env(**overrides):
    """A clean environment for the host program: no marlith-2 switches set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH2_", "LIBSPOOL_"))}
    env.update({k: v for k, v in overrides.items() if v is not None})
    return env


def frames_of_one_step(samples: int) -> int:
    """Records that a stream fed `samples` at once gives before any flush."""
    return records_before_flush(samples)
