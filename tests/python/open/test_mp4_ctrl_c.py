"""A Ctrl-C during the MP4 writer's render, and a second one while the
writer cleans up after the first: no ffmpeg is left running or unreaped,
no descriptor is left open, no temporary file is left, and the
KeyboardInterrupt still reaches the caller."""

import os
import signal
import subprocess
import sys
import tempfile

import pytest

import talvorin._mp4 as mp4
import talvorin._outfile as outfile
from open_support import write_wav
from test_mp4 import fake_avatar, listing, temporary_files, tmpfile  # noqa: F401
from test_mp4_audio_once import descriptors_into

pytestmark = pytest.mark.skipif(mp4.shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt, as in a program that set nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield lambda: signal.raise_signal(signal.SIGINT)
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def started(tmp_path, monkeypatch):
    """The child processes the test starts (Popen objects), and ffmpeg's
    report file made under tmp_path: every descriptor the writer opens
    is then on a file of tmp_path, but the pipe to each child's input."""
    report_dir = tmp_path / "reports"
    report_dir.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(report_dir))
    procs = []
    real_popen = subprocess.Popen

    class Popen(real_popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            procs.append(self)

    monkeypatch.setattr(subprocess, "Popen", Popen)
    return procs


def left_behind(tmp_path, procs):
    """What the writer left: its descriptors still open (on the files of
    tmp_path, the pipes to its children), its children not ended and
    reaped."""
    left = descriptors_into(tmp_path) + [p.stdin for p in procs if p.stdin is not None and not p.stdin.closed]
    for p in procs:
        try:
            os.waitpid(p.pid, os.WNOHANG)
            left.append(p.pid)  # not reaped yet (still running, or a zombie)
        except ChildProcessError:
            pass  # ended and reaped
    return left


def cleanup_step(name):
    """(owner, attribute) of a step of the writer's clean-up."""
    return {
        "ending ffmpeg": (mp4._Job, "end"),
        "removing the temporary name": (outfile._OutFile, "remove_name"),
        "closing the file": (outfile._OutFile, "close_file"),
        "closing the directory": (outfile._OutFile, "close_directory"),
        "closing the audio": (mp4._HeldAudio, "close"),
    }[name]


@pytest.mark.parametrize("step", ["ending ffmpeg", "removing the temporary name", "closing the file",
                                  "closing the directory", "closing the audio"])
def test_a_second_ctrl_c_in_the_clean_up_leaves_nothing_behind(tmp_path, monkeypatch, ctrl_c, tmpfile, started, step):
    audio = write_wav(tmp_path / "speech.wav", seconds=1.6)
    out = tmp_path / "out.mp4"
    out.write_bytes(b"the earlier video")
    owner, name = cleanup_step(step)
    real_step = getattr(owner, name)
    landed = []

    def step_hit_by_ctrl_c(*args):
        if not landed:
            landed.append(step)
            ctrl_c()  # the second Ctrl-C, as the step starts
        return real_step(*args)

    monkeypatch.setattr(owner, name, step_hit_by_ctrl_c)

    def progress(done):
        if done == 10:
            ctrl_c()  # the first

    with pytest.raises(KeyboardInterrupt):
        mp4._write(fake_avatar()[0], str(audio), str(out), progress=progress)
    assert landed == [step]
    assert started and left_behind(tmp_path, started) == []
    assert listing(tmp_path) == ["out.mp4", "reports", "speech.wav"] and out.read_bytes() == b"the earlier video"
    assert temporary_files(tmp_path) == []


@pytest.mark.parametrize("before", ["a Ctrl-C during the render", "a render that failed", "a whole render"])
def test_a_ctrl_c_on_the_first_line_of_the_clean_up_leaves_nothing_behind(tmp_path, ctrl_c, started, before):
    # Before the clean-up's hold takes effect: as its first line runs.
    audio = write_wav(tmp_path / "speech.wav", seconds=1.6)
    out = tmp_path / "out.mp4"
    first_line = mp4._Cleanup.__exit__.__code__
    landed = []

    def writers(frame):  # the writer's own clean-up, not that of a program it ran to its end
        callers = [frame.f_back, frame.f_back and frame.f_back.f_back]
        return any(f is not None and f.f_code is mp4._write.__code__ for f in callers)

    def trace(frame, event, arg):
        if event == "call" and frame.f_code is first_line and not landed and writers(frame):
            landed.append(True)
            raise KeyboardInterrupt  # in that frame, before its first line
        return None

    def progress(done):
        if done == 10 and before == "a Ctrl-C during the render":
            ctrl_c()
        if done == 10 and before == "a render that failed":
            raise ValueError("the render failed")

    sys.settrace(trace)
    try:
        with pytest.raises(KeyboardInterrupt):
            mp4._write(fake_avatar()[0], str(audio), str(out), progress=progress)
    finally:
        sys.settrace(None)
    assert landed and started and left_behind(tmp_path, started) == []
    assert temporary_files(tmp_path) == []
    # The MP4 is there only where it was put in place before the clean-up.
    assert listing(tmp_path) == (["out.mp4"] if before == "a whole render" else []) + ["reports", "speech.wav"]
