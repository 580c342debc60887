"""Audio intake: samples, arrays, streams and files (through ffmpeg or in process)."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import talvorin._open as o
from open_support import fake_program, write_wav
from talvorin._errors import Failed

ARRAY_MSG = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "
TYPE_MSG = (
    "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
    "or an iterable of those; got "
)


def samples(chunk):
    return np.frombuffer(chunk, dtype="<i2").tolist()


@pytest.fixture(scope="module")
def wav(tmp_path_factory):
    return write_wav(tmp_path_factory.mktemp("wav") / "tone.wav")


@pytest.fixture
def no_ffmpeg(tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    d = tmp_path / "bin"
    d.mkdir()
    monkeypatch.setenv("PATH", f"{d}{os.pathsep}{os.environ['PATH']}")
    return d


# -------------------------------------------------------------- values


def test_byte_values_are_copied_whole():
    assert o._pcm(b"") == b""
    assert o._pcm(b"abcd") == b"abcd"
    buf = bytearray(b"\x01\x02\x03\x04")
    view = memoryview(buf)
    got_a, got_v = o._pcm(buf), o._pcm(view)
    buf[0] = 0xFF
    assert type(got_a) is bytes and type(got_v) is bytes
    assert got_a == got_v == b"\x01\x02\x03\x04"

    class B(bytes):
        pass

    assert type(o._pcm(B(b"xy"))) is bytes
    assert o._pcm(memoryview(b"abcdefgh")[::2]) == b"aceg"


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_float_arrays_clip_scale_and_truncate(dtype):
    a = np.array([1.0, -1.0, 0.5, -0.5, 2.0, -3.0, 0.00001], dtype=dtype)
    assert samples(o._pcm(a)) == [32767, -32767, 16383, -16383, 32767, -32767, 0]


def test_float_arrays_follow_numpy_in_their_own_precision():
    # NumPy's clip, multiply (in the array's own precision) and cast, over many values.
    a32 = (np.arange(1, 20001, dtype=np.float32) / np.float32(20000)).astype(np.float32)
    want = (np.clip(a32, -1.0, 1.0) * 32767.0).astype(np.int16)
    assert samples(o._pcm(a32)) == want.tolist()
    a64 = a32.astype(np.float64) - 1e-12
    assert samples(o._pcm(a64)) == (np.clip(a64, -1.0, 1.0) * 32767.0).astype(np.int16).tolist()


def test_mono_arrays_in_order():
    a = np.arange(10, dtype=np.int16)
    for mono in [a, a.reshape(10, 1), a.reshape(1, 10), np.asfortranarray(a.reshape(10, 1))]:
        assert samples(o._pcm(mono)) == list(range(10))
    big = np.arange(20, dtype=np.int16)
    assert samples(o._pcm(big[::2])) == list(range(0, 20, 2))
    assert samples(o._pcm(big.reshape(10, 2)[:, 1:])) == list(range(1, 20, 2))  # one column of two
    assert samples(o._pcm(np.array([-2.0, np.float32(0.25)], dtype=np.float32).reshape(2, 1))) == [-32767, 8191]
    assert samples(o._pcm(np.array([np.inf, -np.inf, 0.5]))) == [32767, -32767, 16383]  # infinities are clipped


MONO_MSG = "audio arrays must be mono (one channel); got shape "


@pytest.mark.parametrize(
    "value, error, text",
    [
        (np.zeros((5, 2), dtype=np.int16), TypeError, MONO_MSG + "(5, 2)"),
        (np.zeros((2, 5), dtype=np.float32), TypeError, MONO_MSG + "(2, 5)"),
        (np.zeros((0, 2), dtype=np.float64), TypeError, MONO_MSG + "(0, 2)"),
        (np.zeros((4, 1, 1), dtype=np.int16), TypeError, MONO_MSG + "(4, 1, 1)"),
        (np.array(0.5, dtype=np.float64), TypeError, MONO_MSG + "()"),
        (np.array([0.1, np.nan, 0.2], dtype=np.float64), ValueError, "audio holds NaN samples"),
        (np.array([[np.nan], [0.0]], dtype=np.float32), ValueError, "audio holds NaN samples"),
        (b"abc", ValueError, "16-bit PCM bytes must hold whole samples; got 3 bytes"),
        (bytearray(b"a"), ValueError, "16-bit PCM bytes must hold whole samples; got 1 bytes"),
        (memoryview(b"abcde"), ValueError, "16-bit PCM bytes must hold whole samples; got 5 bytes"),
    ],
)
def test_audio_that_holds_no_whole_mono_samples_is_refused(value, error, text):
    # As one value, as a whole clip (at the render's start, not taken as a
    # stream of its rows or elements) and as one item of a stream.
    with pytest.raises(error) as e:
        o._pcm(value)
    assert str(e.value) == text
    with pytest.raises(error) as e:
        o._whole_clip(value)
    assert str(e.value) == text
    with pytest.raises(error) as e:
        next(o._chunks(value))
    assert str(e.value) == text
    chunks = o._chunks([b"ok", value])
    assert next(chunks) == b"ok"
    with pytest.raises(error) as e:
        next(chunks)
    assert str(e.value) == text


def test_refused_dtype_checked_before_shape():
    # A stereo array of a dtype that is refused stays a stream of its rows.
    assert o._whole_clip(np.zeros((3, 2), dtype=np.int32)) is None
    with pytest.raises(TypeError) as e:
        o._pcm(np.zeros((3, 2), dtype=np.int32))
    assert str(e.value) == ARRAY_MSG + "int32"


@pytest.mark.parametrize(
    "value, text",
    [
        (np.zeros(3, dtype=">i2"), ARRAY_MSG + ">i2"),
        (np.zeros(3, dtype=np.int32), ARRAY_MSG + "int32"),
        (np.zeros(3, dtype=np.float16), ARRAY_MSG + "float16"),
        (np.array([b"x"], dtype=object), ARRAY_MSG + "object"),
        (5, TYPE_MSG + "int"),
        (None, TYPE_MSG + "NoneType"),
        ([b"a"], TYPE_MSG + "list"),
        (1.5, TYPE_MSG + "float"),
    ],
)
def test_pcm_refuses_other_values(value, text):
    with pytest.raises(TypeError) as e:
        o._pcm(value)
    assert str(e.value) == text


# -------------------------------------------------------------- clips and streams


def test_whole_clip_or_stream():
    assert o._whole_clip(b"ab") == b"ab"
    assert o._whole_clip(np.array([1], dtype=np.int16)) == b"\x01\x00"
    assert o._whole_clip([b"a", b"b"]) is None
    assert o._whole_clip(np.zeros(2, dtype=">i2")) is None  # refused as an array, taken as a stream
    assert o._whole_clip(np.zeros(2, dtype=np.float16)) is None
    with pytest.raises(TypeError) as e:
        o._whole_clip(5)
    assert str(e.value) == TYPE_MSG + "int"

    class Broken:
        def __iter__(self):
            raise RuntimeError("no")

    with pytest.raises(RuntimeError):
        o._whole_clip(Broken())


def test_stream_items_become_chunks_lazily(wav):
    taken = []

    def gen():
        for item in [b"one!", np.array([7], dtype=np.int16), str(wav)]:
            taken.append(item)
            yield item

    g = gen()
    assert o._whole_clip(g) is None
    chunks = o._chunks(g)
    assert taken == []
    assert next(chunks) == b"one!" and len(taken) == 1
    assert samples(next(chunks)) == [7] and len(taken) == 2
    assert abs(len(next(chunks)) - 32000) <= 64 and len(taken) == 3
    with pytest.raises(StopIteration):
        next(chunks)


@pytest.mark.parametrize(
    "audio, last",
    [
        (np.zeros(2, dtype=">i2"), "a NumPy int16 scalar; pass an array"),
        ([b"ok", np.float32(0.5)], "a NumPy float32 scalar; pass an array"),
        (np.zeros(2, dtype=">f8"), "a NumPy float64 scalar; pass an array"),
        (np.zeros(2, dtype=np.float16), "float16"),
        ([b"ok", [b"nested"]], "list"),
    ],
)
def test_stream_item_refused_when_its_chunk_is_asked_for(audio, last):
    chunks = o._chunks(audio)
    if isinstance(audio, list):
        assert next(chunks) == b"ok"
    with pytest.raises(TypeError) as e:
        next(chunks)
    assert str(e.value) == TYPE_MSG + last
    with pytest.raises(StopIteration):  # a failed source is finished
        next(chunks)


def test_object_array_of_bytes_is_a_stream():
    assert list(o._chunks(np.array([b"ab", b"cd"], dtype=object))) == [b"ab", b"cd"]


def test_chunks_of_a_given_clip_never_touch_the_audio():
    class Untouchable:
        def __iter__(self):
            raise AssertionError("touched")

    assert list(o._chunks(Untouchable(), b"")) == [b""]
    assert list(o._chunks(b"xy")) == [b"xy"]


# -------------------------------------------------------------- files


def test_wav_through_ffmpeg_and_in_process(wav, monkeypatch, tmp_path):
    through_program = o._pcm(str(wav))
    empty = tmp_path / "nothing"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    in_process = o._pcm(pathlib.Path(wav))
    for pcm in (through_program, in_process):
        assert len(pcm) % 2 == 0
        assert abs(len(pcm) - 32000) <= 64  # 1 s of 16 kHz mono s16
        x = np.frombuffer(pcm, dtype="<i2").astype(np.float64)
        spectrum = np.abs(np.fft.rfft(x[:16000]))
        assert abs(np.argmax(spectrum) - 440) <= 1  # the tone survived resampling and the mix to mono
    a = np.frombuffer(through_program, "<i2").astype(float)
    b = np.frombuffer(in_process, "<i2").astype(float)
    assert abs(np.sqrt(np.mean(a**2)) / np.sqrt(np.mean(b**2)) - 1) < 0.02


@pytest.mark.parametrize("ffmpeg", ["program", "in process"])
def test_unreadable_file_is_failed(tmp_path, monkeypatch, ffmpeg):
    text = tmp_path / "notes.txt"
    text.write_text("this is not audio\n")
    if ffmpeg == "in process":
        monkeypatch.setenv("PATH", str(tmp_path / "none"))
    with pytest.raises(Failed) as e:
        o._pcm(str(text))
    assert str(e.value) == "could not read that audio"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    assert e.value.detail


@pytest.fixture(scope="module")
def not_audio(tmp_path_factory):
    """Files ffmpeg cannot take audio from, and the reason the detail gives first."""
    d = tmp_path_factory.mktemp("not audio")
    text = d / "notes: 100%.wav"
    text.write_text("this is not audio\n")
    video = d / "video only.mp4"
    subprocess.run(
        [shutil.which("ffmpeg"), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=16x16:d=0.2",
         str(video)],
        check=True,
    )
    return [(text, "Invalid data found when processing input"), (video, "no audio stream in that file")]


@pytest.mark.parametrize("ffmpeg", ["program", "in process"])
def test_unreadable_audio_detail_names_the_file_and_the_reason_first(monkeypatch, not_audio, ffmpeg):
    if ffmpeg == "in process":
        monkeypatch.setenv("PATH", "/nonexistent")
    for path, reason in not_audio:
        with pytest.raises(Failed) as e:
            o._pcm(path)
        assert str(e.value) == "could not read that audio"
        first = e.value.detail.split("\n")[0]
        assert first.startswith(f"{path}: ")
        if ffmpeg == "program":
            assert first == f"{path}: {reason}"
        else:
            assert reason.split()[-1] in first


def _make_fifo(path):
    os.mkfifo(path)
    return path


def _make_socket(path):
    import socket

    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()  # the socket's file stays
    return path


def _link_to(target):
    def make(path):
        path.symlink_to(target(path.with_name("target")) if callable(target) else target)
        return path

    return make


@pytest.mark.parametrize(
    "make, message",
    [
        # Nothing at the path (or no name a file can have): "no audio at".
        (lambda p: p, "no audio at {p}"),
        (_link_to("nowhere.wav"), "no audio at {p}"),
        (lambda p: "bad\0name", "no audio at bad\0name"),
        # Something that is there but no file is named for what it is, and is
        # never opened (a FIFO without a writer would block the open).
        (lambda p: p.parent, "{p} is a directory, not an audio file"),
        (_make_fifo, "{p} is a FIFO, not an audio file"),
        (_link_to(_make_fifo), "{p} is a FIFO, not an audio file"),
        (_make_socket, "{p} is a socket, not an audio file"),
        (lambda p: "/dev/null", "/dev/null is a character device, not an audio file"),
        (lambda p: str(_make_fifo(p)), "{p} is a FIFO, not an audio file"),
    ],
)
def test_an_audio_path_that_names_no_file(tmp_path, make, message):
    d = tmp_path / "sub"
    d.mkdir()
    path = make(d / "a.wav")
    with pytest.raises(FileNotFoundError) as e:
        o._pcm(path)
    shown = os.fsdecode(path)
    assert str(e.value) == message.format(p=shown)
    assert e.value.errno is None


@pytest.fixture(scope="module")
def still_image(tmp_path_factory):
    image = tmp_path_factory.mktemp("img") / "still.png"
    subprocess.run(
        [shutil.which("ffmpeg"), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=16x16",
         "-frames:v", "1", str(image)],
        check=True,
    )
    return image


def test_in_process_failures(tmp_path, monkeypatch, still_image, no_ffmpeg):
    # A file with a picture and no audio stream.
    with pytest.raises(Failed) as e:
        o._pcm(str(still_image))
    assert str(e.value) == "could not read that audio" and e.value.__cause__ is None

    # An audio file without samples.
    silent = write_wav(tmp_path / "empty.wav", seconds=0)
    with pytest.raises(Failed) as e:
        o._decode(str(silent))
    assert e.value.detail == f"{silent}: no audio in that file"
    assert isinstance(e.value.__context__, ValueError) and e.value.__suppress_context__

    # The decoder cannot be loaded.
    monkeypatch.setitem(sys.modules, "talvorin._ffdecode", None)
    ok = write_wav(tmp_path / "ok.wav", seconds=0.1)
    with pytest.raises(Failed) as e:
        o._pcm(str(ok))
    assert e.value.detail.startswith(f"{ok}: FFmpeg's libraries could not be loaded: ")
    assert isinstance(e.value.__context__, ImportError) and e.value.__cause__ is None


def test_ffmpeg_command_line_and_what_it_inherits(tmp_path, fake_bin, monkeypatch):
    # ffmpeg reads the file this process opened, as its descriptor 3, and
    # inherits no other descriptor of this process.
    record = tmp_path / "record.json"
    fake_program(
        fake_bin,
        "ffmpeg",
        f"""
        import json, os, sys
        fds = []
        for fd in range(3, 1024):
            try:
                os.fstat(fd)
                fds.append(fd)
            except OSError:
                pass
        json.dump({{"argv": sys.argv[1:], "fds": fds, "stdin": os.readlink("/proc/self/fd/0"),
                   "fd3": os.readlink("/proc/self/fd/3")}},
                  open({str(record)!r}, "w"))
        sys.stdout.buffer.write(open("/dev/fd/3", "rb").read()[:4])
        """,
    )
    (tmp_path / "-i.wav").write_bytes(b"RIFF")
    monkeypatch.chdir(tmp_path)
    leak_r, leak_w = os.pipe()
    os.set_inheritable(leak_r, True)
    os.set_inheritable(leak_w, True)
    try:
        before = sorted(os.listdir("/proc/self/fd"))
        assert o._pcm("-i.wav") == b"RIFF"
        assert sorted(os.listdir("/proc/self/fd")) == before
    finally:
        os.close(leak_r)
        os.close(leak_w)
    seen = json.loads(record.read_text())
    assert seen["argv"] == [
        "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file",
        "-format_whitelist", "wav,w64,aiff,au,caf,flac,mp3,ogg,aac,ac3,eac3,amr,wv,ape,tta,"
        "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,asf,avi,flv,mpeg,mpegts",
        "-i", "file:/dev/fd/3",
        "-ar", "16000", "-ac", "1", "-f", "s16le", "-",
    ]
    assert seen["stdin"] == "/dev/null"
    assert seen["fds"] == [3] and seen["fd3"] == str(tmp_path / "-i.wav")


def test_ffmpeg_failure_detail_is_the_first_300_characters(tmp_path, fake_bin, wav):
    fake_program(
        fake_bin,
        "ffmpeg",
        """
        import sys
        sys.stderr.buffer.write(b"\\xff" + "é".encode() * 400 + b"\\nthe last line")
        sys.exit(1)
        """,
    )
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    first, report = e.value.detail.split("\n", 1)
    assert report == "\ufffd" + "é" * 299
    assert first == f"{wav}: the last line"  # no line about the input: its last line
    assert e.value.__cause__ is None and e.value.__suppress_context__


@pytest.mark.parametrize("report", ["{url}: Invalid data found when processing input\n", "Invalid data found\n\n"])
def test_a_report_that_says_only_the_reason_is_not_given_twice(fake_bin, wav, report):
    fake_program(fake_bin, "ffmpeg", f"""
        import sys
        sys.stderr.write({report!r}.format(url=sys.argv[sys.argv.index("-i") + 1]))
        sys.exit(1)
        """)
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    assert e.value.detail.count("Invalid data found") == 1 and "\n" not in e.value.detail


def test_chatty_ffmpeg_does_not_deadlock(tmp_path, fake_bin, wav):
    fake_program(
        fake_bin,
        "ffmpeg",
        """
        import sys
        for _ in range(64):
            sys.stderr.buffer.write(b"e" * 65536)
            sys.stderr.flush()
            sys.stdout.buffer.write(b"o" * 65536)
            sys.stdout.flush()
        """,
    )
    code = f"import talvorin._open as o; assert o._pcm({str(wav)!r}) == b'o' * 65536 * 64; print('ok')"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "ok", r.stderr


@pytest.mark.parametrize(
    "content, mode, cause",
    [
        ("not a program\n", 0o755, "exec format error"),  # no #! line
        ("#!/nonexistent/python\n", 0o755, "the interpreter its #! line names is missing"),
        ("#!/bin/sh\n", 0o644, "permission denied"),  # the only one on the PATH, not executable
    ],
)
def test_an_ffmpeg_that_cannot_start_is_failed_as_the_writer_says(tmp_path, wav, monkeypatch, content, mode, cause):
    d = tmp_path / "bin"
    d.mkdir()
    program = d / "ffmpeg"
    program.write_text(content)
    os.chmod(program, mode)
    monkeypatch.setenv("PATH", f"{tmp_path / 'nothing here'}{os.pathsep}{d}")
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    assert str(e.value) == f"could not start the ffmpeg program at {program}: {cause}"
    assert e.value.__cause__ is None and e.value.__suppress_context__


def test_waiting_for_ffmpeg_releases_the_gil_and_yields_to_ctrl_c(tmp_path, fake_bin, wav):
    import threading

    # The stand-in gives its samples only once this thread has answered it,
    # which it can only do while the other thread waits for the stand-in.
    started, go = tmp_path / "started", tmp_path / "go"
    fake_program(
        fake_bin,
        "ffmpeg",
        f"""
        import os, sys, time
        open({str(started)!r}, "w").close()
        for _ in range(1000):
            if os.path.exists({str(go)!r}):
                sys.stdout.write("ok")
                break
            time.sleep(0.01)
        """,
    )
    got = []
    worker = threading.Thread(target=lambda: got.append(o._pcm(str(wav))))
    worker.start()
    while not started.exists() and worker.is_alive():
        worker.join(0.01)
    go.touch()
    worker.join()
    assert got == [b"ok"]

    pid_file = tmp_path / "child.pid"
    fake_program(fake_bin, "ffmpeg", f"import os, time; open({str(pid_file)!r}, 'w').write(str(os.getpid())); time.sleep(60)\n")
    # Once the stand-in has started (and noted its pid), Ctrl-C comes again
    # and again until the wait answers it: the first one ends the run.
    code = (
        "import os, signal, threading, time, talvorin._open as o\n"
        "raised = []\n"
        "def once(*_):\n"
        "    if not raised:\n"
        "        raised.append(1)\n"
        "        raise KeyboardInterrupt\n"
        "signal.signal(signal.SIGINT, once)\n"
        "done = threading.Event()\n"
        "def stop():\n"
        f"    while not os.path.exists({str(pid_file)!r}) or not os.path.getsize({str(pid_file)!r}):\n"
        "        time.sleep(0.01)\n"
        "    while not done.is_set():\n"
        "        os.kill(os.getpid(), signal.SIGINT)\n"
        "        done.wait(0.05)\n"
        "threading.Thread(target=stop, daemon=True).start()\n"
        "try:\n"
        f"    o._pcm({str(wav)!r})\n"
        "except KeyboardInterrupt:\n"
        "    done.set()\n"
        "    print('interrupted')\n"
    )
    # The stand-in runs for a minute: the run is not held up by the wait.
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert r.stdout.split() == ["interrupted"], r.stdout + r.stderr
    child = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(child, 0)  # killed and reaped


@pytest.mark.parametrize("busy", [False, True])
@pytest.mark.parametrize("delay", [0.0, 0.002, 0.02])
def test_one_ctrl_c_ends_the_wait_for_ffmpeg_wherever_it_lands(tmp_path, fake_bin, wav, busy, delay):
    # A single Ctrl-C, sent at moments around the start of the wait: one that
    # lands just before the wait, or while it reads a program that never
    # pauses, is answered all the same, and no child is left.
    pid_file = tmp_path / "child.pid"
    body = "while True:\n    sys.stdout.buffer.write(b'\\0' * 4096)\n" if busy else "time.sleep(60)\n"
    fake_program(fake_bin, "ffmpeg",
                 f"import os, sys, time\nopen({str(pid_file)!r}, 'w').write(str(os.getpid()))\n" + body)
    code = (
        "import os, signal, threading, time, talvorin._open as o\n"
        "def stop():\n"
        f"    while not os.path.exists({str(pid_file)!r}) or not os.path.getsize({str(pid_file)!r}):\n"
        "        time.sleep(0.001)\n"
        f"    time.sleep({delay})\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "threading.Thread(target=stop, daemon=True).start()\n"
        "try:\n"
        f"    o._pcm({str(wav)!r})\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    # The stand-in runs for a minute (or writes for ever): only the answer
    # to the Ctrl-C ends the run in time.
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert r.stdout.split() == ["interrupted"], r.stdout + r.stderr
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)  # killed and reaped


def test_an_ffmpeg_that_gives_nothing_for_the_bound_is_ended_and_the_audio_refused(
        tmp_path, fake_bin, wav, monkeypatch):
    # The stand-in notes its pid, then one line of report: the bound counts
    # from that last byte, so it cannot end the stand-in before it started.
    # A shell stand-in: it is writing within a moment of its start, where a
    # Python one on a loaded machine may not be within the bound.
    pid_file = tmp_path / "child.pid"
    program = fake_bin / "ffmpeg"
    program.write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\necho reading >&2\nexec sleep 600\n")
    program.chmod(0o755)
    monkeypatch.setattr(o, "_AUDIO_STALL_S", 0.5)
    with pytest.raises(Failed) as e:
        o._pcm(str(wav))
    assert e.value.args[0] == "could not read that audio"
    assert e.value.detail == f"{wav}: ffmpeg gave no audio for 0.5 s\nreading\n"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)  # killed and reaped


@pytest.mark.parametrize("ffmpeg", ["program", "in process"])
def test_the_file_checked_is_the_file_decoded_whatever_its_name(tmp_path, monkeypatch, ffmpeg):
    # Relative names, names with ':' and '%', and a ".." after a symbolic
    # link, which the system resolves from the link's target.
    inner = tmp_path / "sub" / "inner"
    inner.mkdir(parents=True)
    (tmp_path / "link").symlink_to(inner)
    write_wav(tmp_path / "sub" / "a.wav", seconds=0.25, channels=1, rate=16000)
    (tmp_path / "a.wav").write_text("not this one")
    for name in ("file:x.wav", "100%25.wav", "b%2Fc.wav", "http:host.wav"):
        write_wav(tmp_path / name, seconds=0.25, channels=1, rate=16000)
    monkeypatch.chdir(tmp_path)
    if ffmpeg == "in process":
        monkeypatch.setenv("PATH", str(tmp_path / "no-bin"))
    for name in ("file:x.wav", "100%25.wav", "b%2Fc.wav", "http:host.wav", "link/../a.wav",
                 str(tmp_path / "link" / ".." / "a.wav")):
        assert len(o._pcm(name)) == 8000, name
    assert len(o._decode("link/../a.wav")) == 8000
