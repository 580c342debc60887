"""The MP4 writer: whole or nothing. What is at the output path is replaced
only by a complete MP4, only when it may be replaced at all, and nothing the
writer starts (ffmpeg, a temporary file) outlives a failure or a Ctrl-C."""

import errno
import os
import shutil
import signal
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
import talvorin._mp4box as mp4box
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


FFPROBE = shutil.which("ffprobe")  # found before any test changes the PATH


def frames_in(path):
    """The video frames of the regular file at `path`: as ffprobe counts its
    packets where it is installed, so that the writer's own reading of the
    boxes is not what checks it; else as the writer's boxes count them."""
    if FFPROBE is None:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        try:
            return mp4box._boxed_frames(fd)
        finally:
            os.close(fd)
    assert not os.path.islink(path)
    r = subprocess.run([FFPROBE, "-v", "error", "-count_packets", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", str(path)],
                       capture_output=True, text=True, timeout=60)
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else None


def temporary_files(directory):
    """(name or None, permission bits) of each file of `directory` that this
    process holds open as the writer's temporary file: a file without a
    name, or one named .talvorin-*."""
    place = os.path.realpath(directory) + "/"
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            bits = stat.S_IMODE(os.fstat(int(fd)).st_mode)
        except OSError:
            continue
        if not target.startswith(place) or "/" in target[len(place):]:
            continue
        name = target[len(place):]
        if name.startswith("#") and name.endswith(" (deleted)"):
            found.append((None, bits))
        elif name.startswith(".talvorin-"):
            found.append((name, bits))
    return found


@pytest.fixture(params=["unnamed", "named"])
def tmpfile(request, monkeypatch):
    """Runs a test both where the file system makes files without a name and
    where it cannot ("named": the writer's O_TMPFILE open is refused as a
    file system without it refuses it)."""
    if request.param == "named":
        refuse_unnamed_files(monkeypatch)
    return request.param


def refuse_unnamed_files(monkeypatch, code=errno.EOPNOTSUPP):
    """Makes the writer's open of a file without a name (O_TMPFILE, through
    the output's directory) fail with `code`."""
    real_open = os.open

    def open_(path, flags, mode=0o777, *, dir_fd=None):
        if dir_fd is not None and flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(code, os.strerror(code))
        return real_open(path, flags, mode, dir_fd=dir_fd)

    monkeypatch.setattr(os, "open", open_)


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


@pytest.mark.parametrize("out", ["/proc/self/environ", "/proc/self/no-such-file"])
def test_a_path_in_proc_itself_is_refused_before_anything_renders(out):
    avatar, engine = fake_avatar()
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=out)
    assert str(err.value) == STREAM.format(out)
    assert engine.calls == []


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
            try:
                r = subprocess.run(args, stdout=follower, stderr=subprocess.PIPE, timeout=60, env=env)
            finally:
                os.close(follower)
            os.set_blocking(leader, False)
            try:
                written = os.read(leader, 1 << 16)  # what reached the terminal
            except OSError:  # nothing did (EIO once the other end is closed, or EAGAIN)
                written = b""
        finally:
            os.close(leader)
    else:
        with open(sink, "wb") as f:
            r = subprocess.run(args, stdout=f, stderr=subprocess.PIPE, timeout=60, env=env)
        written = sink.read_bytes()
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode().splitlines() == [f"Failed: {STREAM.format(link)}", "/proc/self/fd/1"]
    assert written == b"" and os.readlink(link) == "/proc/self/fd/1"
    assert sorted(p.name for p in tmp_path.iterdir()) == (["out.mp4", "stdout.txt"] if stdout == "regular file" else ["out.mp4"])


@pytest.fixture
def opened(monkeypatch):
    """Opens the avatar at a path as `open` opens it for the given family,
    with a fake engine in place of the family's own."""
    from talvorin._o2u import engine as o2u

    def build(source):
        return FakeEngine(noise_frames())

    monkeypatch.setattr(o, "_FixtureEngine", build)
    monkeypatch.setattr(o, "_materialise", lambda source: "/nonexistent/cache/entry")  # where a bundle is unpacked
    monkeypatch.setattr(o2u, "O2UEngine", build)

    def open_(source, engine_id="ondrel1"):
        avatar = o._open_engine(source, engine_id)
        return avatar, avatar._engine

    return open_


@pytest.mark.parametrize("engine_id", ["ondrel1", "ondrel2-unified"])
def test_the_avatar_records_the_path_it_was_opened_by(tmp_path, monkeypatch, opened, engine_id):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    avatar, _ = opened("sub/../av.qva", engine_id)  # joined to the working directory, never normalised
    assert avatar._path == f"{tmp_path}/sub/../av.qva"
    assert opened(str(tmp_path / "av.qva"), engine_id)[0]._path == str(tmp_path / "av.qva")
    assert fake_avatar()[0]._path is None


AVATAR = "cannot write {}: that is the avatar being rendered"
INSIDE = "cannot write {}: that is inside the avatar being rendered"


@pytest.mark.parametrize(
    "kind, out, message",
    [
        ("file", "{root}/av.qva", AVATAR),
        ("file", "av.qva", AVATAR),
        ("file", "{root}//./av.qva", AVATAR),
        ("file", "link.qva", AVATAR),  # a symbolic link to it
        ("file", "hard.qva", AVATAR),  # a hard link to it
        ("directory", "av/model.bin", INSIDE),
        ("directory", "av/new.mp4", INSIDE),
        ("directory", "{root}/av/sub/new.mp4", INSIDE),
        ("directory", "link/new.mp4", INSIDE),  # through a link to the directory
        ("directory", "into.mp4", INSIDE),  # a link that leads into it
        ("directory", "mounted/new.mp4", INSIDE),  # the directory bound elsewhere
    ],
)
def test_the_avatar_is_never_the_output_however_spelt(tmp_path, monkeypatch, opened, kind, out, message):
    monkeypatch.chdir(tmp_path)
    if kind == "file":
        (tmp_path / "av.qva").write_bytes(b"the avatar")
        os.symlink("av.qva", "link.qva")
        os.link("av.qva", "hard.qva")
        source = "av.qva"
    else:
        (tmp_path / "av" / "sub").mkdir(parents=True)
        (tmp_path / "av" / "model.bin").write_bytes(b"the model")
        os.symlink("av", "link")
        os.symlink("av/gone.mp4", "into.mp4")
        source = str(tmp_path / "av")
    mounted = False
    if out.startswith("mounted"):
        os.mkdir("mounted")
        if subprocess.run(["mount", "--bind", "av", "mounted"], capture_output=True).returncode != 0:
            pytest.skip("bind mounts take root and the right to mount")
        mounted = True
    try:
        before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file() and not p.is_symlink()}
        avatar, engine = opened(source)
        out = out.format(root=tmp_path)
        with pytest.raises(Failed) as err:
            avatar.render(PCM, out_mp4=out)
        assert str(err.value) == message.format(out)
        assert engine.calls == []  # refused before anything rendered
        assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file() and not p.is_symlink()} == before
    finally:
        if mounted:
            subprocess.run(["umount", str(tmp_path / "mounted")], check=True)


def test_what_only_looks_like_the_avatar_is_written(tmp_path, monkeypatch, opened):
    monkeypatch.chdir(tmp_path)
    for name in ("av", "av2"):
        (tmp_path / name).mkdir()
    avatar, _ = opened("av")
    assert avatar.render(PCM, out_mp4="av2/x.mp4") == 40  # a name that starts like the avatar's
    assert avatar.render(PCM, out_mp4="av.mp4") == 40  # beside it
    # Opened by a relative path: the avatar is the one that path named then.
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "av").mkdir(parents=True)
    monkeypatch.chdir(elsewhere)
    assert avatar.render(PCM, out_mp4="av/x.mp4") == 40
    with pytest.raises(Failed, match="inside the avatar being rendered"):
        avatar.render(PCM, out_mp4=str(tmp_path / "av" / "x.mp4"))
    assert listing(tmp_path / "av") == [] and listing(tmp_path / "av2") == ["x.mp4"]


def test_an_out_mp4_that_is_no_path_is_a_type_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    avatar, engine = fake_avatar()
    for value, name in [(123, "int"), (1.5, "float"), (True, "bool"), (["x.mp4"], "list"), (object(), "object")]:
        with pytest.raises(TypeError) as err:
            avatar.render(PCM, out_mp4=value)
        assert str(err.value) == f"out_mp4 takes the path of the MP4 to write; got {name}"
    assert engine.calls == [] and listing(tmp_path) == []
    assert avatar.render(PCM, out_mp4=b"a.mp4") == 40 and avatar.render(PCM, out_mp4=Path("b.mp4")) == 40
    assert listing(tmp_path) == ["a.mp4", "b.mp4"]


# ------------------------------------------------------------------ the file's permission bits

OTHER = 65534  # the owner of a file another user put at the path


@pytest.mark.parametrize(
    "earlier, owner, umask, bits",
    [
        (None, None, 0o022, 0o644),  # a new file: 0666 less the umask
        (None, None, 0o077, 0o600),
        (None, None, 0o000, 0o666),
        (None, None, 0o222, 0o444),  # a umask that takes the owner's write bit: written all the same
        (None, None, 0o477, 0o200),
        (0o600, "own", 0o022, 0o600),  # a private file stays private
        (0o640, "own", 0o077, 0o640),
        (0o4755, "own", 0o022, 0o755),  # the permission bits only: no set-user-ID MP4
        ("link", "own", 0o022, 0o600),  # a link to a 0600 file: the bits the user saw at the path
        (0o444, "own", 0o022, 0o444),  # root may write any file: written, the bits kept
        (0o000, "own", 0o022, 0o000),
        (0o666, OTHER, 0o022, 0o644),  # another user's file lends the MP4 none of its bits
        (0o600, OTHER, 0o077, 0o600),
        ("link", OTHER, 0o027, 0o640),  # nor does another user's file that a link leads to
    ],
)
def test_the_new_file_keeps_the_bits_of_the_users_own_file_it_replaces(tmp_path, tmpfile, earlier, owner, umask,
                                                                        bits):
    if (earlier in (0o444, 0o000) or owner == OTHER) and os.geteuid() != 0:
        pytest.skip("only root may write a file of those bits, or give a file away")
    out = tmp_path / "out.mp4"
    target = tmp_path / "target"
    replaced = target if earlier == "link" else out
    if earlier == "link":
        target.write_bytes(b"keep me")
        target.chmod(0o600)
        out.symlink_to(target)
    elif earlier is not None:
        out.write_bytes(b"the earlier video")
        out.chmod(earlier)
    if owner == OTHER:
        os.chown(replaced, OTHER, OTHER)
    previous = os.umask(umask)
    try:
        assert fake_avatar()[0].render(PCM, out_mp4=str(out)) == 40
    finally:
        os.umask(previous)
    st = out.lstat()
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == bits and st.st_uid == os.geteuid()
    if earlier == "link":
        assert target.read_bytes() == b"keep me" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert listing(tmp_path) == sorted(["out.mp4"] + (["target"] if earlier == "link" else []))


@pytest.mark.parametrize(
    "earlier, umask",
    [(0o644, 0o022), (0o640, 0o077), ("link", 0o022), (None, 0o000), (None, 0o277), (0o444, 0o022)],
)
def test_while_it_is_written_the_file_is_open_to_its_owner_alone(tmp_path, tmpfile, earlier, umask):
    if earlier == 0o444 and os.geteuid() != 0:
        pytest.skip("only root may write a file of those bits")
    out = tmp_path / "out.mp4"
    if earlier == "link":
        target = tmp_path / "target"
        target.write_bytes(b"keep me")
        target.chmod(0o644)
        out.symlink_to(target)
    elif earlier is not None:
        out.write_bytes(b"the earlier video")
        out.chmod(earlier)
    seen = set()

    def progress(done):
        seen.update(temporary_files(tmp_path))

    previous = os.umask(umask)
    try:
        assert mp4._write(fake_avatar()[0], PCM, str(out), progress=progress) == 40
    finally:
        os.umask(previous)
    # Without a name where the file system can, else under one of its own.
    assert [(name is None, bits) for name, bits in seen] == [(tmpfile == "unnamed", 0o600)]


@pytest.mark.parametrize("code", [errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOSPC])
def test_where_no_file_without_a_name_can_be_made_a_named_one_is_used(tmp_path, monkeypatch, code):
    refuse_unnamed_files(monkeypatch, code)
    out = tmp_path / "out.mp4"
    out.write_bytes(b"the earlier video")
    seen = set()
    if code == errno.ENOSPC:  # not a file system without them: the write fails
        with pytest.raises(Failed) as err:
            fake_avatar()[0].render(PCM, out_mp4=str(out))
        assert str(err.value) == f"cannot write {out}: no space left on device"
        assert out.read_bytes() == b"the earlier video"
    else:
        progress = lambda done: seen.update(name for name, _ in temporary_files(tmp_path))  # noqa: E731
        assert mp4._write(fake_avatar()[0], PCM, str(out), progress=progress) == 40
        assert len(seen) == 1 and None not in seen and frames_in(out) == 40
    assert listing(tmp_path) == ["out.mp4"]


@pytest.mark.parametrize("when", ["written", "killed"])
def test_a_writer_killed_on_the_way_leaves_no_file_behind(tmp_path, when):
    # The file has no name until it is known whole: nothing to clean up.
    out = tmp_path / "out.mp4"
    out.write_bytes(b"the earlier video")
    r = subprocess.run([sys.executable, "-c", KILLED_AT_FRAME, str(out), "20" if when == "killed" else "0"],
                       capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": SITE})
    if when == "killed":
        assert r.returncode == -signal.SIGKILL, r.stderr
        assert listing(tmp_path) == ["out.mp4"] and out.read_bytes() == b"the earlier video"
    else:
        assert r.returncode == 0, r.stderr
        assert listing(tmp_path) == ["out.mp4"] and frames_in(out) == 40


# Writes 40 frames into argv[1], the process killing itself by SIGKILL at the
# frame argv[2] (0: never).
KILLED_AT_FRAME = r"""
import os, signal, sys
import numpy as np
import talvorin._mp4 as mp4, talvorin._open as o

class Engine:
    frames_per_second = 25
    def frames(self, chunks):
        list(chunks)
        rng = np.random.default_rng(1)
        return iter([rng.integers(0, 256, (48, 64, 3), dtype=np.uint8) for _ in range(40)])
    def interrupt(self): pass
    def close(self): pass

def progress(done):
    if done == int(sys.argv[2]):
        os.kill(os.getpid(), signal.SIGKILL)

mp4._write(o.Avatar(Engine(), "e"), b"\0\0" * 16000, sys.argv[1], progress=progress)
"""


def test_a_name_already_taken_is_never_followed_another_is_picked(tmp_path, monkeypatch, tmpfile):
    import secrets

    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    real_token_hex = secrets.token_hex
    planted = iter(["planted"])  # the writer's first pick is taken; later ones are its own
    monkeypatch.setattr(secrets, "token_hex", lambda n: next(planted, None) or real_token_hex(n))
    (tmp_path / ".talvorin-planted.mp4").symlink_to(victim)
    avatar, _ = fake_avatar()
    assert avatar.render(PCM, out_mp4=str(tmp_path / "x.mp4")) == 40
    assert next(planted, None) is None  # the planted name was picked
    assert victim.read_text() == "keep me" and frames_in(tmp_path / "x.mp4") == 40
    assert listing(tmp_path) == [".talvorin-planted.mp4", "victim.txt", "x.mp4"]
    assert os.readlink(tmp_path / ".talvorin-planted.mp4") == str(victim)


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
    # The detail names the disk (a server answers 507 and says whose disk is full).
    first, *report = err.value.detail.splitlines()
    assert first == f"no room left on the disk that holds {os.path.realpath(small_disk)}"
    assert "No space left on device" in "\n".join(report)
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
    if how == "killed":
        import os, signal
        os.kill(os.getpid(), signal.SIGKILL)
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
        ("killed", "", "ffmpeg was killed by signal 9"),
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
    if how == "killed":  # said as the audio's refusal says it
        assert err.value.detail == report
    disk = {"exit 1": "no room left", "quota, exit 0": "this user's disk quota used up"}.get(how)
    if disk is not None:
        assert err.value.detail.splitlines()[0] == f"{disk} on the disk that holds {os.path.realpath(out_dir)}"
    else:
        assert "on the disk that holds" not in err.value.detail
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
def real_mp4s(tmp_path_factory):
    """MP4s of noise_frames() as the real ffmpeg writes them: 40 frames, and 3."""
    made = {}
    for n in (40, 3):
        out = tmp_path_factory.mktemp("real") / f"{n}.mp4"
        audio = PCM if n == 40 else PCM[: 2 * 640 * n]  # as long as the frames
        assert fake_avatar(noise_frames(n=n))[0].render(audio, out_mp4=str(out)) == n
        made[n] = out.read_bytes()
    return made


# A stand-in ffmpeg that takes every frame, reports nothing, ends with status
# 0 and leaves in its output the bytes of the file named by TALVORIN_TEST_MP4.
QUIET_FFMPEG = """
    import os, shutil, sys
    if "-encoders" in sys.argv:
        sys.exit(0)
    sys.stdin.buffer.read()
    shutil.copyfile(os.environ["TALVORIN_TEST_MP4"], sys.argv[-1].split(":", 1)[1])
"""


def _cut(data):
    return data[: len(data) // 2]


@pytest.mark.parametrize("probe", ["ffprobe", "no ffprobe", "ffprobe that cannot run"])
@pytest.mark.parametrize(
    "content, whole",
    [
        (lambda real: b"", False),
        (lambda real: b"\0\0\0\x20fty", False),  # 7 bytes
        (lambda real: real[3], False),  # an MP4, but of 3 frames
        (lambda real: _cut(real[40]), False),
        (lambda real: real[40], True),
    ],
    ids=["empty", "7 bytes", "3 frames", "cut short", "whole"],
)
def test_a_file_is_replaced_only_by_an_mp4_of_every_frame(tmp_path, monkeypatch, real_mp4s, probe, content, whole):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_program(bin_dir, "ffmpeg", QUIET_FFMPEG)
    if probe == "ffprobe":
        os.symlink(shutil.which("ffprobe"), bin_dir / "ffprobe")
    elif probe == "ffprobe that cannot run":
        (bin_dir / "ffprobe").write_bytes(b"\x7fELF not really")
        (bin_dir / "ffprobe").chmod(0o755)
    made = tmp_path / "made.mp4"
    made.write_bytes(content(real_mp4s))
    monkeypatch.setenv("TALVORIN_TEST_MP4", str(made))
    monkeypatch.setenv("PATH", str(bin_dir))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "x.mp4"
    out.write_bytes(b"the earlier video")
    avatar, _ = fake_avatar()
    if whole:
        assert avatar.render(PCM, out_mp4=str(out)) == 40
        assert out.read_bytes() == real_mp4s[40]
    else:
        with pytest.raises(Failed) as err:
            avatar.render(PCM, out_mp4=str(out))
        assert str(err.value) == f"could not write {out}"
        assert "it was given 40 frames" in err.value.detail
        assert out.read_bytes() == b"the earlier video"
    assert listing(out_dir) == ["x.mp4"]


@pytest.mark.parametrize(
    "boxes, bound, whole",
    [
        (0, 50, True),  # a real MP4 of 40 frames takes 23 boxes
        (200, 50, False),
        (200, 1000, True),
        (1 << 17, None, False),  # 1 MiB of 8-byte boxes, at the module's bound
    ],
)
def test_the_boxes_read_to_count_the_frames_are_bounded(tmp_path, monkeypatch, real_mp4s, boxes, bound, whole):
    # An MP4 followed by empty 8-byte boxes: still boxes that fill the file.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_program(bin_dir, "ffmpeg", QUIET_FFMPEG)  # and no ffprobe: the boxes are read
    made = tmp_path / "made.mp4"
    made.write_bytes(real_mp4s[40] + b"\0\0\0\x08free" * boxes)
    monkeypatch.setenv("TALVORIN_TEST_MP4", str(made))
    monkeypatch.setenv("PATH", str(bin_dir))
    if bound is not None:
        monkeypatch.setattr(mp4box, "_BOXES", bound)
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    if whole:
        assert fake_avatar()[0].render(PCM, out_mp4=str(out)) == 40
        assert out.read_bytes() == made.read_bytes()
    else:
        with pytest.raises(Failed) as err:
            fake_avatar()[0].render(PCM, out_mp4=str(out))
        assert str(err.value) == f"could not write {out}"
        assert err.value.detail == f"what ffmpeg wrote holds more than {mp4box._BOXES} boxes; it was given 40 frames"
        assert out.read_bytes() == b"the earlier video"
    assert listing(tmp_path) == ["bin", "made.mp4", "x.mp4"]


@pytest.mark.parametrize("encoder", ["libx264", "mpeg4"])
def test_without_ffprobe_the_real_ffmpeg_writes_as_before(tmp_path, monkeypatch, encoder):
    ffmpeg = shutil.which("ffmpeg")
    if encoder == "libx264" and mp4._encoder(ffmpeg) != "libx264":
        pytest.skip("this ffmpeg has no libx264")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(ffmpeg, bin_dir / "ffmpeg")
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setattr(mp4, "_encoder", lambda program: encoder)
    wav = write_wav(tmp_path / "speech.wav", seconds=1.6)
    out = tmp_path / "x.mp4"
    for audio in (PCM, str(wav)):  # without the speech, and with it as AAC
        assert fake_avatar()[0].render(audio, out_mp4=str(out)) == 40
        assert frames_in(out) == 40


def test_a_directory_that_cannot_be_synced_after_the_rename_is_a_warning(tmp_path, monkeypatch, caplog):
    import errno

    real_fsync = os.fsync

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_fsync(fd)

    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    monkeypatch.setattr(os, "fsync", fsync)
    with caplog.at_level("WARNING", logger="talvorin"):
        assert fake_avatar()[0].render(PCM, out_mp4=str(out)) == 40
    assert out.read_bytes()[4:8] == b"ftyp" and listing(tmp_path) == ["x.mp4"]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("talvorin", "WARNING",
         f"wrote {out}, but its directory could not be synced: input/output error; a crash may still undo the write")
    ]


@pytest.mark.parametrize(
    "body, cause",
    [
        (b"no first line that names a program\n", ": exec format error"),
        (b"#!/nonexistent/interpreter\n", ": the interpreter its #! line names is missing"),
        (b"#!/bin/sh\n", ": permission denied"),  # no execute bit
    ],
    ids=["no #!", "no interpreter", "not executable"],
)
def test_an_ffmpeg_that_cannot_be_started_is_named_with_the_cause(tmp_path, monkeypatch, body, cause):
    program = tmp_path / "ffmpeg"
    program.write_bytes(body)
    program.chmod(0o644 if cause == ": permission denied" else 0o755)
    if cause == ": permission denied" and os.access(program, os.X_OK):
        pytest.skip("this user may run any file")
    real_which = shutil.which
    monkeypatch.setattr(shutil, "which", lambda name, *a, **k: str(program) if name == "ffmpeg" else real_which(name))
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    with pytest.raises(Failed) as err:
        fake_avatar()[0].render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not start the ffmpeg program at {program}{cause}"
    assert listing(tmp_path) == ["ffmpeg", "x.mp4"] and out.read_bytes() == b"the earlier video"


@pytest.mark.parametrize("later", [False, True], ids=["alone", "a program later on the PATH"])
def test_an_ffmpeg_on_the_path_that_may_not_be_run_is_named_not_missing(tmp_path, monkeypatch, later):
    # Found where the PATH leads, as the shell finds it: a file that may not
    # be run is named, unless a program of that name comes later on the PATH.
    first = tmp_path / "bin"
    (first / "ffmpeg").mkdir(parents=True)  # a directory is no program: passed over
    second = tmp_path / "bin2"
    second.mkdir()
    program = second / "ffmpeg"
    program.write_bytes(b"#!/bin/sh\n")
    program.chmod(0o644)
    if os.access(program, os.X_OK):
        pytest.skip("this user may run any file")
    real = Path(shutil.which("ffmpeg")).parent
    monkeypatch.setenv("PATH", os.pathsep.join([str(first), str(second)] + ([str(real)] if later else [])))
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    if later:
        assert fake_avatar()[0].render(PCM, out_mp4=str(out)) == 40
        return
    with pytest.raises(Failed) as err:
        fake_avatar()[0].render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not start the ffmpeg program at {program}: permission denied"
    assert listing(tmp_path) == ["bin", "bin2", "x.mp4"] and out.read_bytes() == b"the earlier video"


# ------------------------------------------------------------------ the audio is read as a file, never a playlist


class SwappingEngine(FakeEngine):
    """Once the audio has been read, puts a concatenation playlist of another
    file in its place before the first frame (when the writer starts ffmpeg
    on it)."""

    def __init__(self, audio, playlist):
        super().__init__(noise_frames())
        self._swap = audio, playlist

    def frames(self, chunks):
        frames = super().frames(chunks)
        audio, playlist = self._swap

        def swapped():
            first = next(frames)
            audio.write_bytes(playlist)
            yield first
            yield from frames

        return swapped()


def test_the_writer_reads_the_audio_as_a_file_never_as_a_playlist(tmp_path):
    write_wav(tmp_path / "secret.wav", seconds=1.6)
    audio = write_wav(tmp_path / "speech.wav", seconds=1.6)
    avatar = o.Avatar(SwappingEngine(audio, b"ffconcat version 1.0\nfile secret.wav\n"), "e")
    out = tmp_path / "x.mp4"
    with pytest.raises(Failed) as err:
        avatar.render(str(audio), out_mp4=str(out))
    assert str(err.value) == f"could not write {out}"
    assert "whitelist" in err.value.detail
    assert listing(tmp_path) == ["secret.wav", "speech.wav"]


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="needs the ffprobe program")
def test_the_command_line_reads_the_audio_length_from_a_file_never_a_playlist(tmp_path):
    import talvorin._cli as cli

    wav = write_wav(tmp_path / "speech.wav", seconds=1.0)
    playlist = tmp_path / "list.wav"
    playlist.write_text("ffconcat version 1.0\nfile speech.wav\nduration 1.0\n")
    hls = tmp_path / "list.m3u8"
    hls.write_text("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nspeech.wav\n#EXT-X-ENDLIST\n")
    assert cli._duration(str(wav)) == pytest.approx(1.0, abs=0.01)
    assert cli._duration(str(playlist)) is None and cli._duration(str(hls)) is None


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


@pytest.mark.parametrize("told", [True, False], ids=["replaced given", "no replaced"])
def test_a_stop_at_the_rename_comes_after_the_caller_is_told(tmp_path, monkeypatch, tmpfile, told):
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    events = []
    real_replace = os.replace

    def replace(*args, **kwargs):
        real_replace(*args, **kwargs)
        signal.raise_signal(signal.SIGINT)  # a Ctrl-C just after the rename

    def stop(signum, frame):
        events.append("stop")
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", replace)
    previous = signal.signal(signal.SIGINT, stop)
    try:
        with pytest.raises(KeyboardInterrupt):
            mp4._write(fake_avatar()[0], PCM, str(out), replaced=(lambda n: events.append(n)) if told else None)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert events == ([40, "stop"] if told else ["stop"])
    assert listing(tmp_path) == ["x.mp4"] and frames_in(out) == 40 and temporary_files(tmp_path) == []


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
