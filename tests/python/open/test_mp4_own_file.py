"""The MP4 writer's file is its own from the first byte to the rename: in a
folder that another user may write to, a name swapped for a link never makes
the writer write, read or move anything but the file it made; the output's
directory is the one the system resolves; an earlier file, or a directory,
this user may not write is refused before anything renders; and a umask
that closes new files to their owner does not stop the write."""

import os
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import talvorin._mp4 as mp4
from talvorin._errors import Failed
from test_mp4 import PCM, fake_avatar, frames_in, listing, refuse_unnamed_files, temporary_files, tmpfile  # noqa: F401

NOBODY = 65534
ROOT = os.geteuid() == 0
# The user the writer runs as: where the tests run as root, a child that drops
# to uid and gid 65534, so that root plays the other user; anyone else runs
# the writer as themselves, and the cases that need another user skip.
USER, GROUP = (NOBODY, NOBODY) if ROOT else (os.geteuid(), os.getegid())
needs_another_user = pytest.mark.skipif(
    not ROOT, reason="another user's file or link is played by root, whose child drops to uid 65534")

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


def as_user(work):
    """Runs `work(say)` in a forked child of this process as USER: root's
    child becomes uid and gid 65534 with no other group (no interpreter is
    started anew for it: the interpreter's own files may lie where that user
    cannot go). `say(text)` writes to the pipe whose read end is returned with
    the child's pid. The child ends when `work` returns, with status 1 and the
    traceback said when it raises."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never back into pytest
        status = 1
        try:
            os.close(r)
            if ROOT:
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
    """(a private 0600 file of the test runner's in a 0700 directory, a 0777
    folder without the sticky bit): made under the system's temporary
    directory, which every user may pass, since pytest's own directories are
    closed to other users."""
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
        os.chmod(d, 0o700)  # a test may close the folder to its owner too
        shutil.rmtree(d)


def swapper(folder, target, keep, commands):
    """What the other user does: at each line read from `commands`, swaps
    every entry of `folder` (but the output's own name `keep`) for a
    symbolic link to `target`, by renaming a link of its own over it, and
    says how many it swapped. Runs until it is killed."""

    def work(say):
        made = 0
        say("ready\n")
        with os.fdopen(commands, "rb", buffering=0) as lines:
            while lines.readline():
                swapped = 0
                for name in os.listdir(folder):
                    if name == keep or name.startswith(".swap-"):
                        continue
                    link = os.path.join(folder, f".swap-{made}")
                    made += 1
                    try:
                        os.symlink(target, link)
                        os.rename(link, os.path.join(folder, name))
                        swapped += 1
                    except OSError:
                        pass
                say(f"swapped {swapped}\n")

    return work


# The moments the other user swaps the names at, and what the write comes to:
# the file ffmpeg writes has no name then (unnamed) or has one (named).
SWAPS = [
    ("unnamed", "at the first frame", None),  # nothing to swap: written
    ("unnamed", "after the last frame", None),
    ("unnamed", "as the name is given", "was replaced by another before it could be renamed"),
    ("unnamed", "at the rename", "is not the file ffmpeg wrote"),
    ("named", "at the first frame", "was replaced by another before it could be renamed"),  # before ffmpeg opens it
    ("named", "after the last frame", "was replaced by another before it could be renamed"),
    ("named", "at the rename", "is not the file ffmpeg wrote"),
]


@needs_another_user
@pytest.mark.parametrize("kind, moment, failure", SWAPS)
def test_a_name_swapped_for_a_link_never_makes_the_writer_touch_another_file(places, monkeypatch, kind, moment,
                                                                             failure):
    secret, shared = places
    kept = secret.read_bytes()
    if kind == "named":
        refuse_unnamed_files(monkeypatch)
    out = shared / "x.mp4"
    commands, order = os.pipe()
    pid, said = as_user(swapper(str(shared), str(secret), out.name, commands))
    os.close(commands)
    swaps = []

    def swap():
        os.write(order, b"swap\n")
        swaps.append(read_said(said, pid, lambda text: text.endswith("\n")))

    def progress(done):
        if (moment, done) in (("at the first frame", 1), ("after the last frame", 40)):
            swap()

    real_link, real_replace = os.link, os.replace

    def link(*args, **kwargs):
        real_link(*args, **kwargs)
        if moment == "as the name is given":
            swap()

    def replace(*args, **kwargs):
        if moment == "at the rename":
            swap()
        real_replace(*args, **kwargs)

    monkeypatch.setattr(os, "link", link)
    monkeypatch.setattr(os, "replace", replace)
    told = []
    try:
        assert read_said(said, pid, lambda text: text.endswith("\n")) == "ready\n"
        try:
            count = mp4._write(fake_avatar()[0], PCM, str(out), progress=progress, replaced=told.append)
        except Failed as e:
            count, error = None, e
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(said)
        os.close(order)
    assert swaps == ["swapped 0\n" if failure is None else "swapped 1\n"]
    assert secret.read_bytes() == kept and stat.S_IMODE(secret.stat().st_mode) == 0o600
    # Nothing of the writer's own is left under a temporary name, nor open.
    assert [p.name for p in shared.iterdir() if p.name.startswith(".talvorin-") and not p.is_symlink()] == []
    assert temporary_files(shared) == []
    if failure is None:
        assert count == 40 and told == [40]
        st = os.lstat(out)
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and frames_in(out) == 40
    else:
        assert count is None and told == []
        assert str(error) == f"could not write {out}" and failure in error.detail
        if moment == "at the rename":  # the rename moved the other user's link to the path
            assert os.readlink(out) == str(secret)
        else:  # the link that took the temporary name is not the writer's: neither renamed nor removed
            assert not os.path.lexists(out)
            links = [p for p in shared.glob(".talvorin-*")]
            assert len(links) == 1 and os.readlink(links[0]) == str(secret)


@pytest.mark.parametrize("where", ["same file system", "another file system"])
def test_the_mp4_is_made_and_synced_in_the_directory_the_system_resolves(tmp_path, monkeypatch, tmpfs, tmpfile, where):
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
        where_made.update(d.name for d in (tmp_path, other) if temporary_files(d))

    assert mp4._write(fake_avatar()[0], PCM, "link/../x.mp4", progress=progress) == 40
    assert where_made == {other.name}
    assert listing(other) == ["sub", "x.mp4"] and "x.mp4" not in listing(tmp_path)
    st = other.stat()
    assert synced == [(st.st_dev, st.st_ino)]


def render_as_user(path, umask=0o022):
    """Renders into `path` in a child run as USER with `umask`: the lines it
    says (the count written or the refusal, then the calls the engine saw)."""
    def work(say):
        os.umask(umask)
        avatar, engine = fake_avatar()
        try:
            say(f"wrote {avatar.render(PCM, out_mp4=path)}\n")
        except Failed as e:
            say(f"{e}\n")
        say(f"{engine.calls}\n")

    pid, said = as_user(work)
    try:
        text = read_said(said, pid, lambda text: False)
    finally:
        os.close(said)
        status = os.waitpid(pid, 0)[1]
    assert status == 0, text
    return text.splitlines()


def _earlier(owner, bits, link, written, name):
    marks = needs_another_user if owner == "other" else ()
    return pytest.param(owner, bits, link, written, id=name, marks=marks)


@pytest.mark.parametrize(
    "owner, bits, link, written",
    [
        _earlier("other", 0o444, False, False, "other-0444"),
        _earlier("other", 0o200, False, False, "other-0200"),
        _earlier("other", 0o000, False, False, "other-0000"),
        _earlier("other", 0o444, True, False, "link-other-0444"),  # a link: the file it leads to
        _earlier("other", 0o666, False, True, "other-0666"),  # written; another's file lends the MP4 no bits
        _earlier("own", 0o444, False, False, "own-0444"),
        _earlier("own", 0o200, False, True, "own-0200"),  # its own, write only: written, and stays so
        _earlier("own", 0o640, True, True, "link-own-0640"),
    ],
)
def test_an_earlier_file_this_user_may_not_write_is_refused_before_anything_renders(places, owner, bits, link,
                                                                                    written):
    _, shared = places
    earlier = shared / "earlier.mp4"
    earlier.write_bytes(b"the earlier video")
    os.chown(earlier, *((0, 0) if owner == "other" else (USER, GROUP)))
    earlier.chmod(bits)
    out = shared / "out.mp4" if link else earlier
    if link:
        out.symlink_to(earlier.name)
    said = render_as_user(str(out), umask=0o022)
    if written:
        assert said == ["wrote 40", "['frames']"]
        st = os.lstat(out)
        assert stat.S_ISREG(st.st_mode) and st.st_uid == USER
        assert stat.S_IMODE(st.st_mode) == (bits if owner == "own" else 0o644)
        out.chmod(0o600)  # read back by the test, which may run as the file's owner
        assert frames_in(out) == 40
        assert listing(shared) == sorted({earlier.name, out.name})
    else:
        assert said == [f"cannot write {out}: permission denied", "[]"]  # refused before anything rendered
        assert earlier.read_bytes() == b"the earlier video" and stat.S_IMODE(earlier.stat().st_mode) == bits
        assert listing(shared) == sorted({earlier.name, out.name})


@pytest.mark.parametrize("earlier", [False, True], ids=["new file", "own file there"])
def test_a_directory_this_user_may_not_write_is_refused_before_anything_renders(places, earlier):
    _, shared = places
    out = shared / "out.mp4"
    if earlier:
        out.write_bytes(b"the earlier video")
        os.chown(out, USER, GROUP)  # a file this user may write, in a directory it may not
    shared.chmod(0o555)  # anyone may pass, none but root make files
    assert render_as_user(str(out)) == [f"cannot write {out}: permission denied", "[]"]
    assert listing(shared) == (["out.mp4"] if earlier else [])


def test_a_read_only_file_system_is_refused_before_anything_renders(tmpfs):
    disk = tmpfs("1m", "disk")
    subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
    avatar, engine = fake_avatar()
    with pytest.raises(Failed) as err:
        avatar.render(PCM, out_mp4=str(disk / "out.mp4"))
    assert str(err.value) == f"cannot write {disk / 'out.mp4'}: read-only file system" and engine.calls == []


@pytest.mark.parametrize("umask, bits", [(0o222, 0o444), (0o277, 0o400), (0o477, 0o200), (0o022, 0o644)])
def test_a_umask_that_closes_the_file_to_its_owner_still_writes_it(places, tmpfile, umask, bits):
    _, shared = places
    out = shared / "out.mp4"
    assert render_as_user(str(out), umask=umask) == ["wrote 40", "['frames']"]
    st = os.lstat(out)
    assert st.st_uid == USER and stat.S_IMODE(st.st_mode) == bits and listing(shared) == ["out.mp4"]
    out.chmod(0o600)  # read back by the test, which may run as the file's owner
    assert frames_in(out) == 40
