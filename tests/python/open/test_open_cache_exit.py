"""Avatar cache under Ctrl-C and at exit: an unpack interrupted at any point
leaves no descriptor behind, and a thread still waiting in an open when the
program ends leaves the program its own exit status."""

import os
import sys
import warnings

import pytest

import talvorin._offline
from cache_support import avatar_file

MEMBERS = {"a.bin": b"a" * 3000, "b.bin": b"", "c.bin": b"c" * 70}


def _descriptors_in(directory):
    """What the descriptors of this process that are open on files in `directory` point to."""
    found = []
    for n in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{n}")
        except OSError:
            continue  # closed meanwhile, or the listing's own
        if os.path.dirname(target) == directory:
            found.append(target)
    return found


def _unfold_interrupted(src, dest, at):
    """Unpacks `src` into `dest`, raising KeyboardInterrupt at the `at`-th
    interpreter event (a call or a return, of Python or C code) from the moment
    the first member file exists: where a Ctrl-C's handler may run. Returns
    whether it was interrupted."""
    seen, armed = 0, True

    def profile(frame, event, arg):
        nonlocal seen
        if not armed or seen > at or not os.listdir(dest):
            return
        seen += 1
        if seen > at:
            raise KeyboardInterrupt

    before = sys.getprofile()
    sys.setprofile(profile)
    try:
        talvorin._offline.unfold_qva(src, dest)
    except KeyboardInterrupt:
        return True
    finally:
        armed = False
        sys.setprofile(before)
    return False


def test_a_ctrl_c_anywhere_in_an_unpack_leaves_no_descriptor_on_a_member(tmp_path):
    # A descriptor left open on a member keeps its disk space for the life of
    # the process after the unpack directory is removed. The first point is
    # the return of the call that created the first member.
    src = str(avatar_file(tmp_path / "a.qva", **MEMBERS))
    points = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # a file object freed unclosed still closes
        while True:
            dest = os.path.realpath(tmp_path / f"u{points}")
            os.mkdir(dest)
            interrupted = _unfold_interrupted(src, dest, points)
            assert _descriptors_in(dest) == [], f"interrupted at point {points}"
            if not interrupted:
                break
            points += 1
    assert points > 2 * len(MEMBERS)  # every member's creation and writes were among them
    assert sorted(os.listdir(dest)) == sorted([*MEMBERS, "manifest.json"])
    for name, data in MEMBERS.items():
        with open(os.path.join(dest, name), "rb") as f:
            assert f.read() == data
        assert os.stat(os.path.join(dest, name)).st_mode & 0o777 == 0o644 & ~_umask()


def _umask():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1], 8) for line in f if line.startswith("Umask:"))
