"""The MP4 writer told not to replace (`replace=False`, the command line's
default name): it refuses before the render when anything is at the name,
and its last step puts the MP4 there only where nothing is, in one system
call, so that of writers racing for one name exactly one wins and a file
that appears meanwhile is kept. The losers leave nothing anywhere."""

import errno
import os
import subprocess
import threading

import pytest

import talvorin._mp4 as mp4
import talvorin._outfile as outfile
from talvorin._errors import Failed
from test_mp4 import PCM, fake_avatar, frames_in, listing, noise_frames, refuse_unnamed_files, temporary_files

pytestmark = pytest.mark.skipif(mp4.shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture(params=["unnamed", "named", "named, no RENAME_NOREPLACE"])
def last_step(request, monkeypatch):
    """Runs a test where the file system makes files without a name (the
    file is linked straight to the output's name), where it cannot (a named
    temporary file renamed with RENAME_NOREPLACE), and where it cannot take
    that flag either (the temporary file linked to the output's name, then
    its temporary name removed)."""
    if request.param != "unnamed":
        refuse_unnamed_files(monkeypatch)
    if request.param == "named, no RENAME_NOREPLACE":
        refused = []

        def no_flag(dir_fd, src, dst):
            refused.append(dst)
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))

        monkeypatch.setattr(outfile, "_rename_noreplace", no_flag)
        yield request.param
        assert refused, "the fallback was never taken"
    else:
        yield request.param


@pytest.fixture
def ffmpegs(monkeypatch):
    """The pids of every program the writer starts."""
    started = []
    real = subprocess.Popen

    class Popen(real):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self.pid)

    monkeypatch.setattr(subprocess, "Popen", Popen)
    return started


def reaped(pid):
    """Whether the child `pid` has been ended and reaped (no zombie left)."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return True
    return False


def assert_exists_error(err, path):
    assert isinstance(err, FileExistsError) and not isinstance(err, Failed)
    assert (err.errno, err.strerror, err.filename) == (errno.EEXIST, os.strerror(errno.EEXIST), str(path))


@pytest.mark.parametrize("writers", [2, 4])
def test_of_writers_racing_for_one_name_exactly_one_wins(tmp_path, monkeypatch, last_step, ffmpegs, writers):
    # Every writer finds the name free before its render, and all reach the
    # last step together: only that step can tell them apart.
    out = tmp_path / "talk.mp4"
    gate = threading.Barrier(writers, timeout=30)
    real_put = outfile._OutFile.put_in_place

    def put_in_place(self, path, replace=True):
        gate.wait()
        return real_put(self, path, replace)

    monkeypatch.setattr(outfile._OutFile, "put_in_place", put_in_place)
    results = [None] * writers

    def write(i):
        try:
            results[i] = mp4._write(fake_avatar(noise_frames(n=10))[0], PCM[:2 * 640 * 10], str(out), replace=False)
        except BaseException as e:  # noqa: BLE001 - what each writer ended with is the result
            results[i] = e

    threads = [threading.Thread(target=write, args=(i,)) for i in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [r for r in results if r == 10] == [10], results
    for r in results:
        if r != 10:
            assert_exists_error(r, out)
    assert listing(tmp_path) == ["talk.mp4"] and frames_in(out) == 10
    assert temporary_files(tmp_path) == [] and all(map(reaped, ffmpegs))
    monkeypatch.undo()
    won = out.read_bytes()  # the same bytes as a write that may replace
    assert mp4._write(fake_avatar(noise_frames(n=10))[0], PCM[:2 * 640 * 10], str(out)) == 10 and out.read_bytes() == won


def _regular(path):
    path.write_bytes(b"someone else's video")


def _dangling_link(path):
    path.symlink_to("nowhere")


def _directory(path):
    path.mkdir()
    (path / "inside").write_bytes(b"kept")


def _fifo(path):
    os.mkfifo(path)


THINGS = [_regular, _dangling_link, _directory, _fifo]


def kept(path):
    """What is at `path`, to compare before and after."""
    if os.path.islink(path):
        return "link", os.readlink(path)
    if path.is_dir():
        return "directory", listing(path), (path / "inside").read_bytes()
    if path.is_fifo():
        return "fifo", os.lstat(path).st_ino
    return "file", path.read_bytes(), os.lstat(path).st_ino


@pytest.mark.parametrize("make", THINGS)
def test_anything_at_the_name_is_refused_before_the_render(tmp_path, ffmpegs, make):
    out = tmp_path / "talk.mp4"
    make(out)
    before = kept(out)
    avatar, engine = fake_avatar()
    with pytest.raises(FileExistsError) as err:
        mp4._write(avatar, PCM, str(out), replace=False)
    assert_exists_error(err.value, out)
    assert engine.calls == [] and ffmpegs == []  # nothing rendered, nothing started
    assert kept(out) == before and listing(tmp_path) == ["talk.mp4"]


@pytest.mark.parametrize("make", THINGS)
def test_what_appears_at_the_name_during_the_render_is_kept(tmp_path, last_step, ffmpegs, make):
    out = tmp_path / "talk.mp4"
    seen = []

    def progress(done):
        if done == 20:
            make(out)
            seen.append(kept(out))

    with pytest.raises(FileExistsError) as err:
        mp4._write(fake_avatar()[0], PCM, str(out), progress=progress, replace=False)
    assert_exists_error(err.value, out)
    assert kept(out) == seen[0] and listing(tmp_path) == ["talk.mp4"]
    assert temporary_files(tmp_path) == [] and ffmpegs and all(map(reaped, ffmpegs))


@pytest.mark.parametrize("mode", ["unnamed", "named"])
def test_the_temporary_names_tried_are_bounded(tmp_path, monkeypatch, mode):
    # A directory where every fresh name is taken (as a file system that
    # answers EEXIST for ever would have it) fails the write, not spins.
    import secrets

    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    (tmp_path / ".talvorin-taken.mp4").write_bytes(b"not the writer's")
    picks = []
    monkeypatch.setattr(secrets, "token_hex", lambda n: picks.append(n) or "taken")
    monkeypatch.setattr(outfile, "_NAME_TRIES", 7)
    if mode == "named":
        refuse_unnamed_files(monkeypatch)
    with pytest.raises(Failed) as err:
        mp4._write(fake_avatar()[0], PCM, str(out))
    message = f"cannot write {out}: file exists" if mode == "named" else f"could not write {out}"
    assert (str(err.value), err.value.detail) == (
        message, "every one of 7 fresh temporary names was taken in the output's directory")
    assert len(picks) == 7
    assert listing(tmp_path) == [".talvorin-taken.mp4", "x.mp4"] and out.read_bytes() == b"the earlier video"
    assert temporary_files(tmp_path) == []
