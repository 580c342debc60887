"""Avatar cache under Ctrl-C and at exit: an unpack interrupted at any point
leaves no descriptor behind, and a thread still waiting in an open when the
program ends leaves the program its own exit status."""

import json
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import talvorin._offline
from cache_support import avatar_file, cache, descriptor_targets, key_of  # noqa: F401  (fixture)

MEMBERS = {"a.bin": b"a" * 3000, "b.bin": b"", "c.bin": b"c" * 70}


def _descriptors_in(directory):
    """What the descriptors of this process that are open on files in `directory` point to."""
    return [t for t in descriptor_targets() if os.path.dirname(t) == directory]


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


# Forks `runs` children from one loaded interpreter. In each, a daemon thread
# waits in talvorin.open: in mode "sweep" for the exclusive lock that this
# process holds on the entry's marker, in mode "thread" for the entry's turn,
# which another daemon thread of the child holds while it unpacks (never
# finishing). Once the wait has begun, the child's main thread ends the
# program with status 7 at some point of the wait's 50 ms slice, drawn for
# each child from the seed given. Prints the moments and the children's exit
# statuses.
_EXITER = textwrap.dedent(
    """
    import fcntl, json, os, random, sys, threading, time
    import talvorin, talvorin._offline as off, talvorin._open as o

    src, dest, mode, runs, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    draw = random.Random(seed)
    moments = [draw.uniform(0, 0.06) for _ in range(runs)]
    marker = os.path.join(dest, "manifest.json")
    o._SWEPT = True  # no sweep of the children's own
    if mode == "sweep":
        os.makedirs(dest)
        off.unfold_qva(src, dest)
        lock = os.open(marker, os.O_RDONLY | os.O_CLOEXEC)
        fcntl.flock(lock, fcntl.LOCK_EX)  # a sweep's, for as long as the children live

    def opened_marker():
        for n in os.listdir("/proc/self/fd"):
            try:
                if int(n) != lock and os.path.samefile(f"/proc/self/fd/{n}", marker):
                    return True
            except OSError:
                pass
        return False

    def child(moment):
        waiting = opened_marker
        if mode == "thread":
            unpacking, keyed = threading.Event(), threading.Event()
            off.unfold_qva = lambda s, t: unpacking.set() or threading.Event().wait()
            threading.Thread(target=o._materialise, args=(src,), daemon=True).start()
            unpacking.wait()
            real_key = o._content_key
            o._content_key = lambda *a: (real_key(*a), keyed.set())[0]  # the wait follows at once
            waiting = keyed.is_set
        threading.Thread(target=talvorin.open, args=(src,), daemon=True).start()
        while not waiting():
            time.sleep(0.001)
        time.sleep(moment)
        sys.exit(7)

    pids = []
    for moment in moments:
        pid = os.fork()
        if pid == 0:
            child(moment)
        pids.append(pid)
    print(json.dumps([moments, [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids]]))
    """
)


@pytest.mark.parametrize("mode, seed", [("sweep", 1), ("thread", 2)], ids=["sweep-seed1", "thread-seed2"])
def test_a_thread_waiting_in_an_open_leaves_the_program_its_exit_status(cache, tmp_path, mode, seed):
    # CPython ends a daemon thread that takes the GIL back while the program
    # ends; taken back in a destructor, that end was an abort (status -6,
    # "terminate called without an active exception") in most runs.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    runs = 16
    done = subprocess.run([sys.executable, "-c", _EXITER, str(src), dest, mode, str(runs), str(seed)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    moments, statuses = json.loads(done.stdout)
    failed = {round(m, 4): s for m, s in zip(moments, statuses) if s != 7}
    assert not failed, f"seed {seed}: moment -> status {failed}\n{done.stderr}"
    assert "terminate" not in done.stderr
