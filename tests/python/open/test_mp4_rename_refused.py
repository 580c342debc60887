"""What the kernel would not let the writer's rename replace, though this
user may write the file and the directory, is refused before anything
renders: an append-only or immutable file at the output's name, an
append-only directory, and another user's file in a sticky directory such
as /tmp. No attempt leaves a temporary file."""

import os
import shutil
import subprocess

import pytest

import talvorin._mp4 as mp4
from talvorin._errors import Failed
from test_mp4 import PCM, fake_avatar, frames_in, listing, refuse_unnamed_files, temporary_files, tmpfile  # noqa: F401
from test_mp4_own_file import NOBODY, places, render_as_user  # noqa: F401

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture
def chattr():
    """Sets file attributes (chattr), undoing them after the test; skips where
    chattr is missing or the file system or this user cannot set them."""
    program = shutil.which("chattr")
    if program is None:
        pytest.skip("needs the chattr program")
    done = []

    def set_(flag, path):
        r = subprocess.run([program, f"+{flag}", str(path)], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            pytest.skip(f"chattr +{flag} is refused here: {r.stderr.strip()}")
        done.append((flag, path))

    yield set_
    for flag, path in reversed(done):
        subprocess.run([program, f"-{flag}", str(path)], check=True, timeout=30)


@pytest.mark.parametrize(
    "flag, on",
    [("a", "file"), ("i", "file"), ("a", "directory"), ("a", "link's target")],
)
def test_an_append_only_or_immutable_entry_is_refused_before_anything_renders(tmp_path, tmpfile, chattr, flag, on):
    folder = tmp_path / "folder"
    folder.mkdir()
    out = folder / "out.mp4"
    target = tmp_path / "target.mp4"
    (target if on == "link's target" else out).write_bytes(b"the earlier video")
    if on == "link's target":
        out.symlink_to(target)  # the link itself is replaced, never what it leads to
    chattr(flag, {"file": out, "directory": folder, "link's target": target}[on])
    avatar, engine = fake_avatar()
    if on == "link's target":
        assert avatar.render(PCM, out_mp4=str(out)) == 40
        assert frames_in(out) == 40 and target.read_bytes() == b"the earlier video"
    else:
        with pytest.raises(Failed) as err:
            avatar.render(PCM, out_mp4=str(out))
        cause = "permission denied" if flag == "i" else "operation not permitted"  # +i: as access() says
        assert str(err.value) == f"cannot write {out}: {cause}" and engine.calls == []
        assert out.read_bytes() == b"the earlier video"
    assert listing(folder) == ["out.mp4"] and temporary_files(folder) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="a second user is played by root's child that drops to uid 65534")
@pytest.mark.parametrize(
    "owner, kind, written",
    [
        (0, "file", False),  # root's, though any user may write it
        (0, "dangling link", False),  # the link itself is what the rename would remove
        (NOBODY, "file", True),  # its own
    ],
)
def test_another_users_entry_in_a_sticky_directory_is_refused_before_anything_renders(places, owner, kind, written):
    _, shared = places
    shared.chmod(0o1777)  # root's, like /tmp
    out = shared / "out.mp4"
    if kind == "file":
        out.write_bytes(b"the earlier video")
        out.chmod(0o666)
    else:
        out.symlink_to("nowhere")
    os.chown(out, owner, owner, follow_symlinks=False)
    said = render_as_user(str(out))
    if written:
        assert said == ["wrote 40", "['frames']"] and frames_in(out) == 40
    else:
        assert said == [f"cannot write {out}: operation not permitted", "[]"]
        assert os.lstat(out).st_uid == owner
    assert listing(shared) == ["out.mp4"]
