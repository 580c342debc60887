"""The audio file of an MP4 render is opened once: the render decodes it, and
the writer's ffmpeg reads its soundtrack, through that one descriptor, so
another user who swaps the name for a link to a private recording between
the two reads changes neither. The MP4 is the same as when ffmpeg read the
file by its name."""

import os
import subprocess
import types
from pathlib import Path

import pytest

import talvorin._mp4 as mp4
from open_support import FakeEngine, write_wav
from talvorin._errors import Failed
from test_mp4 import fake_avatar, listing, noise_frames

FRAMES = 10
SECONDS = FRAMES / 25  # the speech the frames are made of, at 25 frames a second

pytestmark = pytest.mark.skipif(mp4.shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture
def recordings(tmp_path):
    """(the user's speech, another's private recording): 0.4 s each, as long
    as FRAMES frames, told apart by their pitch."""
    private = tmp_path / "private"
    private.mkdir()
    return (write_wav(tmp_path / "speech.wav", seconds=SECONDS, freq=440.0),
            write_wav(private / "recording.wav", seconds=SECONDS, freq=1250.0))


def swap_for_link(name, target):
    """What the other user does: puts a link to `target` at `name`, by
    renaming a link of their own over it."""
    link = name.with_name(".swap")
    link.symlink_to(target)
    os.rename(link, name)


class SwapAtFirstFrame(FakeEngine):
    """Swaps `name` for a link to `target` once the audio has been decoded,
    before the first frame (when the writer starts its ffmpeg)."""

    def __init__(self, name, target):
        super().__init__(noise_frames(n=FRAMES))
        self._swap = name, target

    def frames(self, chunks):
        frames = super().frames(chunks)

        def swapped():
            first = next(frames)
            swap_for_link(*self._swap)
            yield first
            yield from frames

        return swapped()


def written(audio, out, engine=None):
    from talvorin import _open as o

    engine = engine or FakeEngine(noise_frames(n=FRAMES))
    assert mp4._write(o.Avatar(engine, "e"), str(audio), str(out)) == FRAMES
    return out.read_bytes()


def test_a_swap_after_the_decoder_read_leaves_the_soundtrack_as_it_was(tmp_path, recordings):
    speech, recording = recordings
    own, theirs = written(speech, tmp_path / "own.mp4"), written(recording, tmp_path / "theirs.mp4")
    assert own != theirs  # the soundtrack tells the two apart
    swapped = written(speech, tmp_path / "swapped.mp4", SwapAtFirstFrame(speech, recording))
    assert os.path.islink(speech)  # the swap happened
    assert swapped == own


@pytest.fixture
def ffmpeg_args(monkeypatch):
    """The arguments of each program the writer starts."""
    started = []
    real = subprocess.Popen

    class Popen(real):
        def __init__(self, args, *rest, **kwargs):
            started.append(list(args))
            super().__init__(args, *rest, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", Popen)
    return started


def audio_input(runs):
    """The audio URL the writer's ffmpeg was given."""
    (args,) = [a for a in runs if "rawvideo" in a]
    return args[args.index("-i", args.index("pipe:0")) + 1]


@pytest.mark.parametrize("spelling", ["absolute", "relative", "path object"])
def test_the_mp4_is_the_one_ffmpeg_made_when_it_read_the_name(tmp_path, monkeypatch, ffmpeg_args, spelling):
    monkeypatch.chdir(tmp_path)
    wav = write_wav(tmp_path / "speech.wav", seconds=SECONDS)
    audio = {"absolute": str(wav), "relative": "speech.wav", "path object": Path("speech.wav")}[spelling]
    assert mp4._write(fake_avatar(noise_frames(n=FRAMES))[0], audio, "new.mp4") == FRAMES
    assert audio_input(ffmpeg_args).startswith("file:/dev/fd/")
    ffmpeg_args.clear()
    monkeypatch.setattr(mp4, "_hold_audio", lambda audio: None)  # ffmpeg given the name, as it was
    assert mp4._write(fake_avatar(noise_frames(n=FRAMES))[0], audio, "by-name.mp4") == FRAMES
    assert audio_input(ffmpeg_args) == f"file:{wav}"
    assert (tmp_path / "new.mp4").read_bytes() == (tmp_path / "by-name.mp4").read_bytes()


class RecordingAvatar:
    """A stand-in avatar that records what its render is given: the audio
    object, its keywords, and, for a held file, its name and what its
    descriptor holds."""

    _engine = types.SimpleNamespace(frames_per_second=25)

    def __init__(self, fail=None):
        self.given = []
        self.fail = fail

    def render(self, audio, **keywords):
        seen = {"audio": audio, "keywords": keywords}
        if hasattr(type(audio), "fileno"):
            seen["name"] = os.fspath(audio)
            seen["holds"] = os.readlink(f"/proc/self/fd/{audio.fileno()}")
        self.given.append(seen)
        if self.fail is not None:
            raise self.fail
        return (frame for frame in noise_frames(n=FRAMES))


def descriptors_into(directory):
    """The descriptors of this process open on files of `directory`."""
    place = f"{os.path.realpath(directory)}/"
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(place):
                found.append(fd)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("spelling", ["relative", "absolute", "path object", "through a link"])
@pytest.mark.parametrize("rate", [16000, 22050])
def test_the_render_is_given_the_opened_file_under_the_name_it_was_given(tmp_path, monkeypatch, spelling, rate):
    monkeypatch.chdir(tmp_path)
    wav = write_wav(tmp_path / "speech.wav", seconds=SECONDS)
    os.symlink("speech.wav", tmp_path / "link.wav")
    audio = {"relative": "speech.wav", "absolute": str(wav), "path object": Path("speech.wav"),
             "through a link": "link.wav"}[spelling]
    avatar = RecordingAvatar()
    assert mp4._write(avatar, audio, "out.mp4", sample_rate=rate) == FRAMES
    (seen,) = avatar.given
    held = seen["audio"]
    assert isinstance(held, os.PathLike) and callable(type(held).fileno)
    assert seen["name"] == os.fspath(audio)  # every message names the audio as the user did
    assert seen["holds"] == str(wav)
    assert seen["keywords"] == ({} if rate == 16000 else {"sample_rate": rate})
    with pytest.raises(ValueError):
        held.fileno()  # closed once the write is done
    assert descriptors_into(tmp_path) == []


def test_what_is_no_regular_file_goes_to_the_render_as_it_is(tmp_path):
    os.mkfifo(tmp_path / "pipe.wav")  # never opened: that would wait for a writer
    for audio in (str(tmp_path / "pipe.wav"), str(tmp_path / "missing.wav"), str(tmp_path), b"\0\0" * 16000):
        avatar = RecordingAvatar(fail=Failed("the render's own refusal"))
        with pytest.raises(Failed, match="the render's own refusal"):
            mp4._write(avatar, audio, str(tmp_path / "out.mp4"), sample_rate=16000)
        assert avatar.given == [{"audio": audio, "keywords": {}}]
    assert listing(tmp_path) == ["pipe.wav"] and descriptors_into(tmp_path) == []


def intake_reads_descriptors(directory):
    """Whether the render decodes an opened audio file from its descriptor
    rather than by its name."""
    from talvorin import _open as o

    wav = write_wav(directory / "probe.wav", seconds=0.2)
    fd = os.open(wav, os.O_RDONLY | os.O_CLOEXEC)
    try:
        engine = FakeEngine([])
        try:
            list(o.Avatar(engine, "e").render(mp4._HeldAudio(str(directory / "not-there.wav"), fd)))
        except (Failed, OSError):  # the name is not there, or (read) no frame came of it
            pass
        return bool(engine.chunks)
    finally:
        os.close(fd)
        os.unlink(wav)


def test_a_swap_before_the_decoder_reads_changes_neither_frames_nor_soundtrack(tmp_path, monkeypatch, recordings):
    from talvorin import _open as o

    if not intake_reads_descriptors(tmp_path):
        pytest.skip("this build's audio intake still opens the audio file by its name")
    speech, recording = recordings
    plain = FakeEngine(noise_frames(n=FRAMES))
    own = written(speech, tmp_path / "own.mp4", plain)
    real_hold = mp4._hold_audio

    def hold_then_swap(audio):
        held = real_hold(audio)
        swap_for_link(speech, recording)  # between the writer's open and the decoder's read
        return held

    monkeypatch.setattr(mp4, "_hold_audio", hold_then_swap)
    swapped = FakeEngine(noise_frames(n=FRAMES))
    assert mp4._write(o.Avatar(swapped, "e"), str(speech), str(tmp_path / "swapped.mp4")) == FRAMES
    assert os.path.islink(speech)
    assert b"".join(swapped.chunks) == b"".join(plain.chunks) != b""
    assert (tmp_path / "swapped.mp4").read_bytes() == own
