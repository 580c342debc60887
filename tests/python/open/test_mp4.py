"""The MP4 writer: whole or nothing. What is at the output path is replaced
only by a complete MP4, only when it may be replaced at all, and nothing the
writer starts (ffmpeg, a temporary file) outlives a failure or a Ctrl-C."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import demo
import talvorin
import talvorin._mp4 as mp4
import talvorin._open as o
from open_support import FakeEngine, fake_program, write_wav
from talvorin._errors import Failed

SITE = str(Path(talvorin.__file__).resolve().parents[1])

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


def noise_frames(n=40, seed=1):
    """Frames that compress badly: 40 of them make an MP4 of about 60 KB."""
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, (48, 64, 3), dtype=np.uint8) for _ in range(n)]


def fake_avatar(frames=None):
    engine = FakeEngine(noise_frames() if frames is None else frames)
    return o.Avatar(engine, "e"), engine


PCM = b"\0\0" * 16000


def listing(directory):
    return sorted(p.name for p in Path(directory).iterdir())


# ------------------------------------------------------------------ what may be replaced


def _fifo(path):
    os.mkfifo(path)


def _char_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a copy of /dev/null
    except PermissionError:
        pytest.skip("making a device file needs root")


def _directory(path):
    path.mkdir()


@pytest.mark.parametrize(
    "make, message",
    [
        (None, "cannot write {}: no such directory"),
        (_directory, "cannot write {}: is a directory"),
        (_fifo, "cannot write {}: not a regular file"),
        (_char_device, "cannot write {}: not a regular file"),
    ],
)
def test_what_must_not_be_replaced_is_refused_before_anything_renders(tmp_path, make, message):
    if make is None:
        path = tmp_path / "missing" / "out.mp4"
    else:
        path = tmp_path / "out.mp4"
        make(path)
    before = os.lstat(path) if make else None
    avatar, engine = fake_avatar()
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=str(path))
    assert str(err.value) == message.format(path)
    assert engine.calls == []  # nothing rendered
    if before is not None:
        after = os.lstat(path)
        assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert listing(tmp_path) == (["out.mp4"] if make else [])


@pytest.mark.parametrize(
    "out, message",
    [("", "cannot write an empty path"), ("gone/", "cannot write gone/: no such directory"),
     ("here/", "cannot write here/: is a directory")],
)
def test_a_path_that_names_no_file_is_refused_before_anything_renders(tmp_path, monkeypatch, out, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "here").mkdir()
    avatar, engine = fake_avatar()
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=out)
    assert str(err.value) == message
    assert engine.calls == [] and listing(tmp_path) == ["here"] and listing(tmp_path / "here") == []


@pytest.mark.parametrize("spelling", ["same", "relative", "doubled slashes", "symbolic link", "hard link"])
def test_the_audio_being_rendered_is_never_the_output(tmp_path, monkeypatch, spelling):
    wav = write_wav(tmp_path / "speech.wav", seconds=0.5)
    kept = wav.read_bytes()
    monkeypatch.chdir(tmp_path)
    out = {
        "same": str(wav),
        "relative": "speech.wav",
        "doubled slashes": str(tmp_path).replace("/", "//") + "//speech.wav",
        "symbolic link": str(tmp_path / "link.mp4"),
        "hard link": str(tmp_path / "hard.mp4"),
    }[spelling]
    if spelling == "symbolic link":
        os.symlink(wav, out)
    elif spelling == "hard link":
        os.link(wav, out)
    avatar, engine = fake_avatar()
    for audio in (str(wav), wav):
        with pytest.raises(Failed) as err:
            avatar.render(audio, out_mp4=out)
        assert str(err.value) == f"cannot write {out}: that is the audio file being rendered"
    assert engine.calls == [] and wav.read_bytes() == kept


@pytest.mark.parametrize("target", ["file", "nothing"])
def test_a_link_at_the_output_is_replaced_itself_never_its_target(tmp_path, target):
    victim = tmp_path / "victim"
    if target == "file":
        victim.write_text("keep me")
    out = tmp_path / "out.mp4"
    out.symlink_to(victim)
    avatar, _ = fake_avatar()
    assert avatar.render(PCM, out_mp4=str(out)) == 40
    assert not out.is_symlink() and out.stat().st_size > 0
    if target == "file":
        assert victim.read_text() == "keep me"
    assert listing(tmp_path) == sorted(["out.mp4"] + ([] if target == "nothing" else ["victim"]))


STREAM = "cannot write {}: an MP4 is written to a file, not to a stream"


def _socket(path):
    import socket

    s = socket.socket(socket.AF_UNIX)
    s.bind(path.name)  # relative: the working directory is the test's own
    s.close()


def _block_device(path):
    try:
        os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(7, 0))
    except PermissionError:
        pytest.skip("making a device file needs root")


@pytest.mark.parametrize(
    "target, message",
    [
        ("/dev/null", STREAM),
        ((_fifo, "fifo"), STREAM),
        ((_socket, "sock"), STREAM),
        ((_directory, "a-directory"), "cannot write {}: it is a link to a directory"),
        ((_block_device, "blk"), "cannot write {}: it is a link to a device"),
        ("/proc/self/fd/2", STREAM),
        ("/dev/fd/2", STREAM),  # /dev/fd is itself a link into /proc
        ("/proc/self/fd/987654", STREAM),  # a descriptor not open: still no file of the user's
        ("/proc/cpuinfo", STREAM),  # a regular file, but in /proc
        ("hop", STREAM),  # a chain: hop -> /proc/self/fd/1
        ("dir/../hop", STREAM),
        ("descriptor of a regular file", STREAM),
    ],
    ids=["dev-null", "fifo", "socket", "directory", "block-device", "proc-fd", "dev-fd", "closed-fd", "proc-file",
         "chain", "chain-dotdot", "fd-of-a-file"],
)
def test_a_link_to_anything_but_a_regular_file_is_refused_and_stays_a_link(tmp_path, monkeypatch, target, message):
    monkeypatch.chdir(tmp_path)
    os.symlink("/proc/self/fd/1", "hop")
    os.mkdir("dir")
    kept = tmp_path / "kept.txt"
    kept.write_text("keep me")
    fd = os.open(kept, os.O_RDWR)
    try:
        if isinstance(target, tuple):
            make, name = target
            make(tmp_path / name)
            target = name
        elif target == "descriptor of a regular file":
            target = f"/proc/self/fd/{fd}"
        elif target == "/dev/fd/2" and not os.path.islink("/dev/fd"):
            pytest.skip("no /dev/fd link here")
        out = tmp_path / "out.mp4"
        os.symlink(target, out)
        before = listing(tmp_path)
        avatar, engine = fake_avatar()
        with pytest.raises(Failed) as err:
            avatar.render(PCM, out_mp4=str(out))
        assert str(err.value) == message.format(out)
        assert engine.calls == []  # refused before anything rendered
        assert os.readlink(out) == target and listing(tmp_path) == before
        assert kept.read_text() == "keep me"
    finally:
        os.close(fd)


# Writes with a link of its own to /proc/self/fd/1 as the output, whatever
# standard output is; tells how that went on standard error.
WRITE_TO_OWN_STDOUT = r"""
import os, sys
import numpy as np
import talvorin._mp4 as mp4, talvorin._open as o
from talvorin._errors import Failed

class Engine:
    frames_per_second = 25
    def frames(self, chunks):
        list(chunks)
        return iter([np.zeros((16, 16, 3), np.uint8)] * 5)
    def interrupt(self): pass
    def close(self): pass

link = sys.argv[1]
os.symlink("/proc/self/fd/1", link)
try:
    mp4._write(o.Avatar(Engine(), "e"), b"\0\0" * 1600, link)
except Failed as e:
    sys.stderr.write(f"Failed: {e}\n")
else:
    sys.stderr.write("written\n")
sys.stderr.write(f"{os.readlink(link)}\n")
"""


@pytest.mark.parametrize("stdout", ["pipe", "terminal", "regular file"])
def test_a_link_to_standard_output_is_refused_whatever_it_is(tmp_path, stdout):
    import pty

    link = tmp_path / "out.mp4"
    args = [sys.executable, "-c", WRITE_TO_OWN_STDOUT, str(link)]
    env = {**os.environ, "PYTHONPATH": SITE}
    sink = tmp_path / "stdout.txt"
    if stdout == "pipe":
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env)
        written = r.stdout
    elif stdout == "terminal":
        leader, follower = pty.openpty()
        try:
            r = subprocess.run(args, stdout=follower, stderr=subprocess.PIPE, timeout=60, env=env)
        finally:
            os.close(follower)
            os.close(leader)
        written = b""
    else:
        with open(sink, "wb") as f:
            r = subprocess.run(args, stdout=f, stderr=subprocess.PIPE, timeout=60, env=env)
        written = sink.read_bytes()
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode().splitlines() == [f"Failed: {STREAM.format(link)}", "/proc/self/fd/1"]
    assert written == b"" and os.readlink(link) == "/proc/self/fd/1"
    assert sorted(p.name for p in tmp_path.iterdir()) == (["out.mp4", "stdout.txt"] if stdout == "regular file" else ["out.mp4"])


def test_the_temporary_file_is_made_anew_never_through_a_file_or_link_already_there(tmp_path, monkeypatch):
    import secrets

    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    names = iter(["planted", "planted", "fresh"])
    monkeypatch.setattr(secrets, "token_hex", lambda n: next(names))
    (tmp_path / ".talvorin-planted.mp4").symlink_to(victim)  # a link where the writer's first pick would go
    avatar, _ = fake_avatar()
    assert avatar.render(PCM, out_mp4=str(tmp_path / "x.mp4")) == 40
    assert victim.read_text() == "keep me" and (tmp_path / "x.mp4").stat().st_size > 0
    assert listing(tmp_path) == [".talvorin-planted.mp4", "victim.txt", "x.mp4"]


def test_any_legal_name_is_written(tmp_path):
    name = "a" * 251 + ".mp4"  # 255 bytes, the longest name the file system takes
    avatar, _ = fake_avatar()
    assert avatar.render(PCM, out_mp4=str(tmp_path / name)) == 40
    assert listing(tmp_path) == [name]


# ------------------------------------------------------------------ whole or nothing


@pytest.fixture
def small_disk(tmpfs):
    """A 40 KB file system, too small for the MP4 of noise_frames()."""
    return tmpfs("40k", "disk")


@pytest.mark.parametrize("earlier", [None, os.urandom(10_000)])
def test_a_full_disk_leaves_the_earlier_file_as_it_was(small_disk, earlier):
    out = small_disk / "out.mp4"
    if earlier is not None:
        out.write_bytes(earlier)
    avatar, _ = fake_avatar()
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not write {out}: no space left on device"
    assert "No space left on device" in err.value.detail
    if earlier is None:
        assert listing(small_disk) == []
    else:
        assert listing(small_disk) == ["out.mp4"] and out.read_bytes() == earlier
    # The disk is usable again: nothing of the failed write takes room on it.
    out.unlink(missing_ok=True)
    small = fake_avatar(noise_frames(n=2))[0]
    assert small.render(PCM[:2 * 1280], out_mp4=str(out)) == 2 and listing(small_disk) == ["out.mp4"]


# A stand-in ffmpeg: answers the encoder query, then takes frames and writes
# part of an MP4 to its output before it fails as `how` says.
FAKE_FFMPEG = """
    import sys
    if "-encoders" in sys.argv:
        sys.exit(0)
    out = sys.argv[-1].split(":", 1)[1]
    with open(out, "wb") as f:
        f.write(b"\\0\\0\\0\\x20ftypisom")
    how = {how!r}
    if how == "stops taking frames":
        sys.stdin.buffer.read(1000)
        sys.exit(0)
    sys.stdin.buffer.read()
    if how == "exit 1":
        sys.stderr.write("Error writing trailer: No space left on device\\n")
        sys.exit(1)
    if how == "quota, exit 0":
        sys.stderr.write(f"Error closing file {{sys.argv[-1]}}: Disk quota exceeded\\n")
    elif how == "unknown, exit 0":
        sys.stderr.write("[mp4 @ 0x1] muxer gave up\\n")
"""


@pytest.mark.parametrize(
    "how, cause, report",
    [
        ("exit 1", ": no space left on device", "No space left on device"),
        ("quota, exit 0", ": disk quota exceeded", "Disk quota exceeded"),
        ("unknown, exit 0", "", "muxer gave up"),
        ("stops taking frames", "", ""),
    ],
)
def test_a_write_that_ffmpeg_reports_as_failed_keeps_the_earlier_file(tmp_path, monkeypatch, how, cause, report):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_program(bin_dir, "ffmpeg", FAKE_FFMPEG.format(how=how))
    monkeypatch.setenv("PATH", str(bin_dir))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "x.mp4"
    out.write_bytes(b"the earlier video")
    avatar, _ = fake_avatar(noise_frames(n=200))
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not write {out}{cause}"
    assert report in err.value.detail
    assert listing(out_dir) == ["x.mp4"] and out.read_bytes() == b"the earlier video"


def test_data_that_cannot_be_put_on_disk_keeps_the_earlier_file(tmp_path, monkeypatch):
    import errno

    def failing_fsync(fd):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    monkeypatch.setattr(os, "fsync", failing_fsync)
    avatar, _ = fake_avatar()
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not write {out}: input/output error"
    assert listing(tmp_path) == ["x.mp4"] and out.read_bytes() == b"the earlier video"


@pytest.fixture(scope="module")
def demo_avatar(tmp_path_factory):
    with talvorin.open(str(demo.make_bundle(tmp_path_factory.mktemp("demo")))) as av:
        yield av


def test_failures_name_the_path_or_the_program_and_the_avatar_renders_on(demo_avatar, tmp_path, monkeypatch):
    audio = demo.speech_like(1)
    empty = tmp_path / "bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(Failed) as err:
        demo_avatar.render(audio, out_mp4=str(tmp_path / "out.mp4"))
    assert str(err.value) == "the ffmpeg program is not installed; install it to write MP4s"
    monkeypatch.undo()
    fake_program(empty, "ffmpeg", FAKE_FFMPEG.format(how="stops taking frames"))
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(Failed) as err:  # ffmpeg gives up after the first frames
        demo_avatar.render(audio, out_mp4=str(tmp_path / "out.mp4"))
    assert str(err.value) == f"could not write {tmp_path / 'out.mp4'}"
    assert listing(tmp_path) == ["bin"]  # nothing left behind
    assert len(list(demo_avatar.render(audio))) == 21  # the render was closed: the avatar renders on


# ------------------------------------------------------------------ Ctrl-C and the module


CTRL_C_AS_FFMPEG_STARTS = r"""
import os, signal, subprocess, sys, threading, time
import numpy as np
import talvorin._mp4 as mp4, talvorin._open as o

class Engine:
    frames_per_second = 25
    def frames(self, chunks):
        list(chunks)
        return iter([np.zeros((16, 16, 3), np.uint8)] * 5)
    def interrupt(self): pass
    def close(self): pass

real = subprocess.Popen
started = []

class Popen(real):
    def __init__(self, args, *a, **k):
        super().__init__(args, *a, **k)
        if "rawvideo" in args:  # the writer's ffmpeg, just started
            started.append(self.pid)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.2)  # plenty of time for the interrupt to land here

subprocess.Popen = Popen
threading.Thread(target=time.sleep, args=(30,), daemon=True).start()  # a thread the signal may go to
try:
    mp4._write(o.Avatar(Engine(), "e"), b"\0\0" * 1600, sys.argv[1])
except KeyboardInterrupt:
    pass
else:
    sys.exit("no interrupt")
alive = [pid for pid in started if os.path.exists(f"/proc/{pid}")]
print(len(started), alive, sorted(os.listdir(os.path.dirname(sys.argv[1]))))
"""


def test_ctrl_c_as_ffmpeg_starts_leaves_no_ffmpeg_and_no_file(tmp_path):
    r = subprocess.run(
        [sys.executable, "-c", CTRL_C_AS_FFMPEG_STARTS, str(tmp_path / "out.mp4")],
        capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": SITE},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == "1 [] []"  # ffmpeg ended and reaped, no temporary file


def test_the_writer_is_its_own_module_and_loads_nothing_heavy():
    import talvorin.__main__ as cli

    assert cli._write is mp4._write
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, talvorin.__main__
            print([m for m in ('numpy', 'talvorin._open', 'talvorin._marlith2') if m in sys.modules])
        """)],
        capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": SITE},
    )
    assert r.stdout.strip() == "[]", r.stderr
