"""Helpers shared by the talvorin._open tests: fake engines, WAV files and
stand-in `ffmpeg` programs."""

import os
import stat
import sys
import textwrap
import wave

import numpy as np


class FakeEngine:
    """An AvatarEngine that yields the given frames and records every call.

    pull: how many chunks to take before the first frame ("all", or an int).
    fail_at / error: raise `error` from the frame iterator before frame `fail_at`.
    """

    def __init__(self, frames, fps=25, pull="all", fail_at=None, error=None, stop_reason=None):
        self._frames = list(frames)
        if fps is not None:
            self.frames_per_second = fps
        if stop_reason is not None:
            self.stop_reason = stop_reason
        self._pull = pull
        self._fail_at = fail_at
        self._error = error
        self.calls = []
        self.chunks = []

    def frames(self, chunks):
        self.calls.append("frames")

        def gen():
            it = iter(chunks)
            if self._pull == "all":
                self.chunks.extend(it)
            else:
                for _ in range(self._pull):
                    self.chunks.append(next(it))
            for i, f in enumerate(self._frames):
                if i == self._fail_at:
                    raise self._error
                yield f
            if self._fail_at is not None and self._fail_at >= len(self._frames):
                raise self._error

        return gen()

    def interrupt(self):
        self.calls.append("interrupt")

    def close(self):
        self.calls.append("close")


def write_wav(path, seconds=1.0, rate=44100, channels=2, freq=440.0, amplitude=0.5):
    n = int(round(seconds * rate))
    t = np.arange(n) / rate
    mono = (amplitude * 32767 * np.sin(2 * np.pi * freq * t)).astype("<i2")
    data = np.repeat(mono[:, None], channels, axis=1)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    return path


def fake_program(directory, name, body):
    """Writes an executable Python script `directory/name` running `body`."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(f"#!{sys.executable}\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def writing_into(pid, directory):
    """Whether the process `pid` holds the MP4 writer's temporary file in
    `directory` open: a file without a name there, or one named .talvorin-*
    (where the file system cannot make a file without a name)."""
    place = os.path.realpath(directory) + "/"
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        name = target[len(place):] if target.startswith(place) else "/"
        unnamed = name.startswith("#") and name.endswith(" (deleted)")
        if "/" not in name and (unnamed or name.startswith(".talvorin-")):
            return True
    return False


def cli_kit(tmp_path_factory, name):
    """A demo avatar and 2 s of speech in a folder of their own, for the
    command line's tests: (avatar, wav)."""
    import demo

    root = tmp_path_factory.mktemp(name)
    t = np.arange(2 * demo.SR) / demo.SR
    wav = demo.write_wav(root / "speech.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    return demo.make_bundle(root), wav
