"""A Ctrl-C during the MP4 writer's render, and a second one while the
writer cleans up after the first: no ffmpeg is left running or unreaped,
no descriptor is left open, no temporary file is left, and the
KeyboardInterrupt still reaches the caller."""

import os
import signal
import subprocess

import pytest

import talvorin._mp4 as mp4
import talvorin._outfile as outfile
from open_support import write_wav
from test_mp4 import fake_avatar, listing, temporary_files, tmpfile  # noqa: F401

pytestmark = pytest.mark.skipif(mp4.shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt, as in a program that set nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield lambda: signal.raise_signal(signal.SIGINT)
    signal.signal(signal.SIGINT, previous)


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
def test_a_second_ctrl_c_in_the_clean_up_leaves_nothing_behind(tmp_path, monkeypatch, ctrl_c, tmpfile, step):
    audio = write_wav(tmp_path / "speech.wav", seconds=1.6)
    out = tmp_path / "out.mp4"
    out.write_bytes(b"the earlier video")
    started = []
    real_popen = subprocess.Popen

    class Popen(real_popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self.pid)

    owner, name = cleanup_step(step)
    real_step = getattr(owner, name)
    landed = []

    def step_hit_by_ctrl_c(*args):
        if not landed:
            landed.append(step)
            ctrl_c()  # the second Ctrl-C, as the step starts
        return real_step(*args)

    monkeypatch.setattr(subprocess, "Popen", Popen)
    monkeypatch.setattr(owner, name, step_hit_by_ctrl_c)
    before = set(os.listdir("/proc/self/fd"))

    def progress(done):
        if done == 10:
            ctrl_c()  # the first

    with pytest.raises(KeyboardInterrupt):
        mp4._write(fake_avatar()[0], str(audio), str(out), progress=progress)
    assert landed == [step]
    assert set(os.listdir("/proc/self/fd")) == before
    for pid in started:
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)  # ended and reaped
    assert listing(tmp_path) == ["out.mp4", "speech.wav"] and out.read_bytes() == b"the earlier video"
    assert temporary_files(tmp_path) == []
