"""An audio file is opened once and read through that descriptor, never by its
name again; files already opened by the caller; the audio ffmpeg's bounds."""

import os
import subprocess
import sys

import pytest

import talvorin._open as o
from open_support import fake_program, write_wav
from test_mp4_audio_once import descriptors_into
from test_open_audio import fake_bin  # noqa: F401  (fixture)
from talvorin._errors import Failed


@pytest.fixture(params=["program", "in process"])
def decoder(request, tmp_path, monkeypatch):
    if request.param == "in process":
        monkeypatch.setenv("PATH", str(tmp_path / "no-ffmpeg"))
    return request.param


class Opened(os.PathLike):
    """An opened file that also has a name, as the MP4 writer hands one over."""

    def __init__(self, fd, name):
        self.fd, self.name = fd, name

    def fileno(self):
        return self.fd

    def __fspath__(self):
        return self.name


def pcm_len(seconds):
    return round(seconds * 16000) * 2


def test_the_name_swapped_while_ffmpeg_starts_is_not_read(tmp_path, fake_bin):
    # The stand-in swaps the name for another file before it reads: what it
    # reads is still the file that was opened.
    audio, other = tmp_path / "talk.wav", tmp_path / "private.wav"
    audio.write_bytes(b"MINE")
    other.write_bytes(b"PRIV")
    fake_program(
        fake_bin,
        "ffmpeg",
        f"""
        import os, sys
        os.replace({str(other)!r}, {str(audio)!r})
        sys.stdout.buffer.write(open(sys.argv[sys.argv.index("-i") + 1][len("file:"):], "rb").read())
        """,
    )
    assert o._pcm(str(audio)) == b"MINE"
    assert audio.read_bytes() == b"PRIV"  # the swap did happen


def test_an_opened_file_is_read_from_its_descriptor_not_its_name(tmp_path, decoder):
    short = write_wav(tmp_path / "short.wav", seconds=0.25, rate=16000, channels=1)
    long = write_wav(tmp_path / "long.wav", seconds=0.5, rate=16000, channels=1)
    with open(short, "rb") as f:
        f.seek(10)  # where the caller's own reads are does not matter
        assert len(o._pcm(Opened(f.fileno(), str(long)))) == pcm_len(0.25)
        assert len(o._pcm(Opened(f.fileno(), str(tmp_path / "nothing.wav")))) == pcm_len(0.25)
        assert f.tell() == 10
    # The copies of the descriptor are closed (other threads of this worker
    # may open and close descriptors of their own meanwhile).
    assert descriptors_into(tmp_path) == []


@pytest.mark.parametrize("kind", ["pipe", "directory", "device"])
def test_an_opened_file_that_is_no_regular_file_is_refused_by_the_name_given(tmp_path, kind):
    opened = {
        "pipe": lambda: os.pipe()[0],
        "directory": lambda: os.open(tmp_path, os.O_RDONLY),
        "device": lambda: os.open("/dev/null", os.O_RDONLY),
    }[kind]()
    word = {"pipe": "a FIFO", "directory": "a directory", "device": "a character device"}[kind]
    try:
        with pytest.raises(FileNotFoundError) as e:
            o._pcm(Opened(opened, "talk.wav"))
        assert str(e.value) == f"talk.wav is {word}, not an audio file"
    finally:
        os.close(opened)


@pytest.mark.parametrize("stdin", ["file", "pipe"])
def test_dev_stdin(tmp_path, decoder, stdin):
    # Redirected from a file, /dev/stdin is that file; a pipe is refused as a FIFO.
    wav = write_wav(tmp_path / "a.wav", seconds=0.25, rate=16000, channels=1)
    code = (
        "import talvorin._open as o\n"
        "try:\n"
        "    print(len(o._pcm('/dev/stdin')))\n"
        "except FileNotFoundError as e:\n"
        "    print(e)\n"
    )
    with open(wav, "rb") as f:
        if stdin == "file":
            r = subprocess.run([sys.executable, "-c", code], stdin=f, capture_output=True, text=True, timeout=60)
        else:
            r = subprocess.run([sys.executable, "-c", code], input=f.read().decode("latin-1"), capture_output=True,
                               text=True, timeout=60)
    want = str(pcm_len(0.25)) if stdin == "file" else "/dev/stdin is a FIFO, not an audio file"
    assert r.stdout.strip() == want, r.stderr


def test_a_file_this_user_cannot_open_is_failed(tmp_path, decoder):
    if os.geteuid() == 0:
        pytest.skip("root opens any file")
    wav = write_wav(tmp_path / "a.wav", seconds=0.1)
    os.chmod(wav, 0)
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    assert str(e.value) == "could not read that audio"
    assert e.value.detail == f"{wav}: Permission denied"


# -------------------------------------------------------------- bounds


def _children():
    """The processes this one has started and not reaped."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            found.update(f.read().split())
    return found


@pytest.mark.parametrize(
    "body, setting, value, why",
    [
        # A byte of report every 20 ms, never a stall, never an end.
        ("while True: sys.stderr.write('.'); sys.stderr.flush(); time.sleep(0.02)",
         "_AUDIO_TOTAL_S", 0.5, "ffmpeg had not finished after 0.5 s"),
        # Samples without end.
        ("while True: sys.stdout.buffer.write(b'\\0' * 4096)",
         "_AUDIO_MAX_BYTES", 100000, "ffmpeg gave more than 100000 bytes of samples, the most one file may give"),
    ],
)
def test_an_ffmpeg_past_a_bound_is_ended_and_the_audio_refused(tmp_path, fake_bin, monkeypatch, body, setting,
                                                                value, why):
    wav = write_wav(tmp_path / "a.wav", seconds=0.1)
    fake_program(fake_bin, "ffmpeg", f"import sys, time\n{body}\n")
    monkeypatch.setattr(o, setting, value)
    before = _children()
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    assert e.value.args[0] == "could not read that audio"
    assert e.value.detail.split("\n")[0] == f"{wav}: {why}"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    assert _children() == before  # the stand-in was killed and reaped


def test_samples_up_to_the_bound_are_taken(tmp_path, fake_bin, monkeypatch):
    wav = write_wav(tmp_path / "a.wav", seconds=0.1)
    fake_program(fake_bin, "ffmpeg", "import sys\nfor _ in range(25): sys.stdout.buffer.write(b'ab' * 2000)\n")
    monkeypatch.setattr(o, "_AUDIO_MAX_BYTES", 100000)
    assert o._pcm(str(wav)) == b"ab" * 50000


def test_the_in_process_decoder_keeps_the_same_bound(tmp_path, monkeypatch):
    wav = write_wav(tmp_path / "a.wav", seconds=1.0)
    monkeypatch.setenv("PATH", str(tmp_path / "no-ffmpeg"))
    monkeypatch.setattr(o, "_AUDIO_MAX_BYTES", 32000)
    assert len(o._pcm(str(wav))) == 32000
    monkeypatch.setattr(o, "_AUDIO_MAX_BYTES", 31998)
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    assert e.value.detail == f"{wav}: more than 31998 bytes of samples"


@pytest.mark.parametrize("status", [1, 0])
def test_a_long_report_keeps_its_head_and_its_last_line(tmp_path, fake_bin, status):
    # 8 MiB of report: a failure gives its first 300 characters in the
    # detail and its last line as the reason; samples that come despite a
    # long report are taken.
    wav = write_wav(tmp_path / "a.wav", seconds=0.1)
    fake_program(
        fake_bin,
        "ffmpeg",
        f"""
        import sys
        sys.stderr.write("first line\\n" + ("x" * 1023 + "\\n") * 8192 + "the last word\\n")
        sys.stdout.write("abcd")
        sys.exit({status})
        """,
    )
    if status == 0:
        assert o._pcm(str(wav)) == b"abcd"
        return
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    first, report = e.value.detail.split("\n", 1)
    assert first == f"{wav}: the last word"
    assert report == ("first line\n" + "x" * 1023 + "\n" + "x" * 1024)[:300]
