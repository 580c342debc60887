"""`python -m talvorin render` with its standard output or error closed, or
unable to take a line (a pipe whose reader is gone, a full disk)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import talvorin
from open_support import cli_kit

SITE = Path(talvorin.__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")

LOST = "talvorin: out.mp4 was written, but standard output could not take the line saying so: "


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    return cli_kit(tmp_path_factory, "cli-streams")


def _run(args, cwd, stdout, stderr=subprocess.PIPE, closed=None):
    """Runs the command line with `stdout` (a descriptor, or "pipe") and
    `stderr`; `closed` ("1" or "2") is a standard descriptor it starts
    without. Returns (status, out, err without the progress's lines), "" for
    a stream not read."""
    argv = [sys.executable, "-m", "talvorin", *map(str, args)]
    if closed is not None:
        argv = ["sh", "-c", f'exec "$@" {closed}>&-', "sh", *argv]
    proc = subprocess.run(
        argv, cwd=cwd, env={**os.environ, "PYTHONPATH": str(SITE)},
        stdout=subprocess.PIPE if stdout == "pipe" else stdout, stderr=stderr, timeout=120,
    )
    err = (proc.stderr or b"").decode()
    return proc.returncode, (proc.stdout or b"").decode(), "".join(
        line for line in err.splitlines(True) if not line.startswith("rendering: "))  # the progress


def _reader_gone():
    """The writing end of a pipe whose reading end is closed."""
    read, write = os.pipe()
    os.close(read)
    return write


@pytest.mark.parametrize(
    "stdout, reason",
    [("reader gone", "broken pipe"), ("/dev/full", "no space left on device")],
)
def test_an_mp4_written_whose_line_cannot_be_printed_stays_and_exits_1(kit, tmp_path, stdout, reason):
    bundle, wav = kit
    fd = _reader_gone() if stdout == "reader gone" else os.open(stdout, os.O_WRONLY)
    try:
        status, _, err = _run(["render", bundle, wav, "-o", "out.mp4"], tmp_path, fd)
    finally:
        os.close(fd)
    # One line, no traceback, and no report of a failed flush at the interpreter's end.
    assert (status, err) == (1, LOST + reason + "\n")
    assert (tmp_path / "out.mp4").read_bytes()[4:8] == b"ftyp"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.mp4"]


@pytest.mark.parametrize(
    "closed, audio, status, out, err",
    [
        # Standard error closed: the render runs; its lines are dropped.
        ("2", "speech.wav", 0, "wrote out.mp4 (41 frames)\n", ""),
        ("2", "missing.wav", 1, "", ""),
        # Standard output closed: the "wrote" line is dropped.
        ("1", "speech.wav", 0, "", ""),
        ("1", "missing.wav", 1, "", "talvorin: no audio at missing.wav\n"),
    ],
)
def test_a_closed_standard_stream_drops_its_lines_and_the_render_runs(kit, tmp_path, closed, audio, status, out, err):
    bundle, wav = kit
    shutil.copy(wav, tmp_path / "speech.wav")
    got = _run(["render", bundle, audio, "-o", "out.mp4"], tmp_path, "pipe", closed=closed)
    assert got == (status, out, err)
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == (["out.mp4", "speech.wav"] if status == 0 else ["speech.wav"])
    if status == 0:
        assert (tmp_path / "out.mp4").read_bytes()[4:8] == b"ftyp"


def test_help_to_a_pipe_whose_reader_is_gone_leaves_no_report_at_the_end(tmp_path):
    fd = _reader_gone()
    try:
        status, _, err = _run(["render", "--help"], tmp_path, fd)
    finally:
        os.close(fd)
    assert err == ""  # no "Exception ignored ... BrokenPipeError"
    assert list(tmp_path.iterdir()) == []
