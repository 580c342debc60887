"""The MP4 writer's file is its own from the first byte to the rename: in a
folder that another user may write to, a name swapped for a link never makes
the writer write, read or move anything but the file it made; the output's
directory is the one the system resolves; and an earlier file this user may
not write is refused before anything renders."""

import os
import select
import shutil
import signal
import stat
import tempfile
import time
from pathlib import Path

import pytest

import talvorin._mp4 as mp4
from talvorin._errors import Failed
from test_mp4 import PCM, boxed_frames, fake_avatar, listing

NOBODY = 65534

pytestmark = [
    pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program"),
    pytest.mark.skipif(os.geteuid() != 0, reason="a second user is played by root's child that drops to uid 65534"),
]


def as_nobody(work):
    """Runs `work(say)` in a forked child of this process as uid and gid 65534
    with no other group (no interpreter is started anew for it: the
    interpreter's own files may lie where that user cannot go). `say(text)` writes to the pipe whose
    read end is returned with the child's pid. The child ends when `work`
    returns, with status 1 and the traceback said when it raises."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never back into pytest
        status = 1
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            work(lambda text: os.write(w, text.encode()))
            status = 0
        except BaseException:
            import traceback

            os.write(w, traceback.format_exc().encode())
        finally:
            os._exit(status)
    os.close(w)
    return pid, r


def read_said(fd, pid, until):
    """What the child `pid` says on `fd` until `until(text)` holds or the
    child ends. A child that says neither in 60 s (never so on the normal
    path) is killed (the caller reaps it) and the test fails."""
    text = b""
    end = time.monotonic() + 60
    while not until(text.decode()):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            os.kill(pid, signal.SIGKILL)
            pytest.fail(f"the child said only {text!r} in 60 s")
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        text += chunk
    return text.decode()


@pytest.fixture
def places():
    """(a private 0600 file of root's in a 0700 directory, a 0777 folder
    without the sticky bit): made under /tmp, which every user may pass,
    since pytest's own directories are closed to other users."""
    made = []

    def make():
        d = tempfile.mkdtemp(prefix="talvorin-test-")
        made.append(d)
        return Path(d)

    private = make()
    secret = private / "secret"
    secret.write_bytes(b"root's own bytes\n" * 64)
    secret.chmod(0o600)
    shared = make()
    shared.chmod(0o777)
    yield secret, shared
    for d in made:
        shutil.rmtree(d)


def swap_every_new_entry(folder, target, delay, keep):
    """What the other user does: swaps every new entry of `folder` (but the
    output's own name `keep`) for a symbolic link to `target`, `delay`
    seconds after it is first seen, by renaming a link of its own over it.
    Runs until it is killed."""

    def work(say):
        seen = set(os.listdir(folder))
        due = {}
        made = 0
        say("ready\n")
        while True:
            now = time.monotonic()
            for name in os.listdir(folder):
                if name not in seen and name != keep and not name.startswith(".swap-"):
                    seen.add(name)
                    due[name] = now + delay
            for name, when in list(due.items()):
                if now < when:
                    continue
                del due[name]
                link = os.path.join(folder, f".swap-{made}")
                made += 1
                try:
                    os.lstat(os.path.join(folder, name))
                    os.symlink(target, link)
                    os.rename(link, os.path.join(folder, name))
                except OSError:
                    pass
            if not due:
                os.sched_yield()

    return work


@pytest.mark.parametrize("delay", [0, 0.05, 0.1, 0.2, 0.4, 1.0])
def test_a_name_swapped_for_a_link_never_makes_the_writer_touch_another_file(places, delay):
    secret, shared = places
    kept = secret.read_bytes()
    pid, said = as_nobody(swap_every_new_entry(str(shared), str(secret), delay, "x.mp4"))
    try:
        assert read_said(said, pid, lambda text: text.endswith("\n")) == "ready\n"
        out = shared / "x.mp4"
        try:
            count, failure = fake_avatar()[0].render(PCM, out_mp4=str(out)), None
        except Failed as e:
            count, failure = None, str(e)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(said)
    assert secret.read_bytes() == kept and stat.S_IMODE(secret.stat().st_mode) == 0o600
    if failure is not None:
        assert failure == f"could not write {out}" or failure.startswith(f"cannot write {out}"), failure
    # Nothing of the writer's own is left under a temporary name.
    left = [p.name for p in shared.iterdir() if p.name.startswith(".talvorin-") and not p.is_symlink()]
    assert left == []
    if count is not None:
        assert count == 40
        st = os.lstat(out)
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0
        assert boxed_frames(out) == 40


@pytest.mark.parametrize("when", ["after the last frame", "at the rename"])
def test_the_rename_moves_the_writers_own_file_or_the_write_fails(tmp_path, monkeypatch, when):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")

    def swap(name, dir_fd=None):
        """Another user's link takes the temporary file's name."""
        os.symlink(victim, "swap", dir_fd=dir_fd)
        real_replace("swap", name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)

    def progress(done):
        if done == 40 and when == "after the last frame":
            swap(str(next(tmp_path.glob(".talvorin-*"))))

    def replace(src, dst, **dir_fds):
        if when == "at the rename":
            swap(src, dir_fds.get("src_dir_fd"))
        real_replace(src, dst, **dir_fds)

    real_replace = os.replace
    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(Failed) as err:
        mp4._write(fake_avatar()[0], PCM, str(out), progress=progress)
    assert str(err.value) == f"could not write {out}"
    assert victim.read_bytes() == b"keep me"
    links = [p for p in tmp_path.glob(".talvorin-*")]
    if when == "after the last frame":  # the link is not renamed, nor removed: it is not the writer's
        assert "was replaced by another before it could be renamed" in err.value.detail
        assert out.read_bytes() == b"the earlier video" and len(links) == 1 and links[0].is_symlink()
    else:  # the rename moved the link: the path does not hold the writer's file
        assert "is not the file ffmpeg wrote" in err.value.detail
        assert os.readlink(out) == str(victim) and links == []


@pytest.mark.parametrize("where", ["same file system", "another file system"])
def test_the_mp4_is_made_and_synced_in_the_directory_the_system_resolves(tmp_path, monkeypatch, tmpfs, where):
    # "link/.." is the directory above the link's target, not the one that holds the link.
    monkeypatch.chdir(tmp_path)
    if where == "another file system":
        other = tmpfs("1m", "other")
    else:
        other = tmp_path / "other"
        other.mkdir()
    (other / "sub").mkdir()
    os.symlink(other / "sub", "link")
    synced = []
    real_fsync = os.fsync

    def fsync(fd):
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            synced.append((st.st_dev, st.st_ino))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    where_made = set()

    def progress(done):
        where_made.update(d.name for d in (tmp_path, other) if any(p.startswith(".talvorin-") for p in listing(d)))

    assert mp4._write(fake_avatar()[0], PCM, "link/../x.mp4", progress=progress) == 40
    assert where_made == {other.name}
    assert listing(other) == ["sub", "x.mp4"] and "x.mp4" not in listing(tmp_path)
    st = other.stat()
    assert synced == [(st.st_dev, st.st_ino)]


def render_as_nobody(path):
    """Renders into `path` in a child run as uid 65534: the lines it says (the
    count written or the refusal, then the calls the engine saw)."""
    def work(say):
        avatar, engine = fake_avatar()
        try:
            say(f"wrote {avatar.render(PCM, out_mp4=path)}\n")
        except Failed as e:
            say(f"{e}\n")
        say(f"{engine.calls}\n")

    pid, said = as_nobody(work)
    try:
        text = read_said(said, pid, lambda text: False)
    finally:
        os.close(said)
        status = os.waitpid(pid, 0)[1]
    assert status == 0, text
    return text.splitlines()


@pytest.mark.parametrize(
    "owner, bits, link, written",
    [
        (0, 0o444, False, False),
        (0, 0o200, False, False),
        (0, 0o000, False, False),
        (0, 0o444, True, False),  # a link: the file it leads to
        (0, 0o666, False, True),
        (NOBODY, 0o444, False, False),
        (NOBODY, 0o200, False, True),  # its own, write only: written, and stays so
        (NOBODY, 0o640, True, True),
    ],
    ids=["root-0444", "root-0200", "root-0000", "link-root-0444", "root-0666", "own-0444", "own-0200", "link-own-0640"],
)
def test_an_earlier_file_this_user_may_not_write_is_refused_before_anything_renders(places, owner, bits, link,
                                                                                    written):
    _, shared = places
    earlier = shared / "earlier.mp4"
    earlier.write_bytes(b"the earlier video")
    os.chown(earlier, owner, owner)
    earlier.chmod(bits)
    out = shared / "out.mp4" if link else earlier
    if link:
        out.symlink_to(earlier.name)
    said = render_as_nobody(str(out))
    if written:
        assert said == ["wrote 40", "['frames']"]
        st = os.lstat(out)
        assert stat.S_ISREG(st.st_mode) and st.st_uid == NOBODY and stat.S_IMODE(st.st_mode) == bits
        assert boxed_frames(out) == 40
        assert listing(shared) == sorted({earlier.name, out.name})
    else:
        assert said == [f"cannot write {out}: permission denied", "[]"]  # refused before anything rendered
        assert earlier.read_bytes() == b"the earlier video" and stat.S_IMODE(earlier.stat().st_mode) == bits
        assert listing(shared) == sorted({earlier.name, out.name})
