"""Avatar cache: opens in one process while a sweep in another evicts the
same entry. Every open must return a complete entry, whichever step of the
eviction it meets."""

import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import talvorin._offline
import talvorin._open as _open
from cache_support import HOUR, age, avatar_file, cache, descriptor_targets, key_of  # noqa: F401  (fixture)

MEMBERS = {f"m{i:04d}.bin": bytes([i % 251]) * (1 + i % 7) for i in range(1000)}


def _complete(dest):
    """None when `dest` holds every member and the manifest, else what is wrong."""
    try:
        names = set(os.listdir(dest))
    except OSError as e:
        return repr(e)
    want = {*MEMBERS, "manifest.json"}
    if names != want:
        return f"{len(names & want)} of {len(want)} files"
    return None


def _release_holds():
    """Forgets this process's holds, as a process that ends would."""
    for fd in _open._HELD.values():
        os.close(fd)
    _open._HELD.clear()


def _unpacked(src):
    """The entry of `src`, unpacked by this process and then released."""
    dest = _open._materialise(str(src))
    assert _complete(dest) is None
    _release_holds()
    return dest


_PAUSING_SWEEP = textwrap.dedent(
    """
    import os, sys, time
    import talvorin._open as o

    avatars, flags = sys.argv[1], sys.argv[2]
    real = o._in_use

    def in_use(entry, idle):
        # Stops after the sweep has found the entry unheld, until the test has opened it.
        busy = real(entry, idle)
        if not busy:
            open(os.path.join(flags, "decided"), "w").close()
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(flags, "opened")) and time.time() < deadline:
                time.sleep(0.005)
        return busy

    o._in_use = in_use
    o._sweep(avatars, "")
    """
)


def _wait_for(path, proc, timeout=60):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        assert proc.poll() is None, proc.communicate()
        assert time.time() < deadline, f"no {path}"
        time.sleep(0.005)


def test_an_open_between_the_sweeps_decision_and_its_removal(cache, tmp_path, monkeypatch):
    # The sweep has found the entry unheld; an open then holds it and returns it.
    # The sweep must not take the entry from under that open.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    age(dest, 5 * HOUR)
    flags = tmp_path / "flags"
    flags.mkdir()
    env = dict(os.environ, TALVORIN_AVATAR_CACHE_GB="0")
    sweeper = subprocess.Popen(
        [sys.executable, "-c", _PAUSING_SWEEP, str(cache), str(flags)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        _wait_for(flags / "decided", sweeper)
        got = _open._materialise(str(src))
        (flags / "opened").touch()
        out, err = sweeper.communicate(timeout=60)
        assert sweeper.returncode == 0, err
    finally:
        if sweeper.poll() is None:
            sweeper.kill()
            sweeper.wait()
    assert got == dest
    assert _complete(dest) is None
    assert _held_here(dest)
    # Nothing of the entry was moved aside or left behind.
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


_SWEEP_LOOP = textwrap.dedent(
    """
    import os, sys
    import talvorin._open as o

    avatars, stop = sys.argv[1], sys.argv[2]
    sweeps = 0
    while not os.path.exists(stop):
        o._sweep(avatars, "")
        sweeps += 1
    print(sweeps)
    """
)

_OPENER = textwrap.dedent(
    """
    import os, sys, time
    import talvorin._open as o

    src, dest, seconds, members = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    o._SWEPT = True  # only the sweeping process sweeps
    opens, bad = 0, []
    end = time.time() + seconds
    while time.time() < end or opens < 5:
        t = time.time() - 5 * 3600  # idle long enough to be evicted
        try:
            os.utime(dest, (t, t))
        except OSError:
            pass
        try:
            got = o._materialise(src)
        except Exception as e:
            raise SystemExit(f"{e!r} {e.detail!r}")
        n = len(os.listdir(got)) if os.path.isdir(got) else -1
        if got != dest or n != members:
            bad.append(n if got == dest else got)
        opens += 1
        for fd in o._HELD.values():  # released, as when a process ends
            os.close(fd)
        o._HELD.clear()
    print(opens, len(bad), bad[:5])
    """
)


def _race(sweeper, openers, stop):
    """Waits for the opener processes, then stops the sweeper (touching
    `stop`); returns the sweeper's output and each opener's. No process
    outlives the call."""
    results = []
    try:
        for p in openers:
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
            results.append(out.strip())
    finally:
        stop.touch()
        out, err = sweeper.communicate(timeout=60)
        for p in openers:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert sweeper.returncode == 0, err
    return out, results


def test_opens_racing_a_sweep_loop_all_get_complete_entries(cache, tmp_path):
    # One process sweeps with a cap of 0 over and over; others open the entry,
    # made idle for hours before each open, and let it go again after each.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    stop = tmp_path / "stop"
    env = dict(os.environ, TALVORIN_AVATAR_CACHE_GB="0")
    sweeper = subprocess.Popen(
        [sys.executable, "-c", _SWEEP_LOOP, str(cache), str(stop)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    openers = [
        subprocess.Popen(
            [sys.executable, "-c", _OPENER, str(src), dest, "2.5", str(len(MEMBERS) + 1)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
        )
        for _ in range(3)
    ]
    out, results = _race(sweeper, openers, stop)
    assert int(out) > 0
    for r in results:
        opens, bad, examples = r.split(" ", 2)
        assert bad == "0", f"{bad} of {opens} opens got an incomplete entry (file counts {examples})"
        assert int(opens) >= 5


def _held_here(dest):
    """Whether this process's recorded hold of `dest` locks the marker now there."""
    fd = _open._HELD.get(dest)
    if fd is None:
        return False
    locked, marker = os.fstat(fd), os.stat(os.path.join(dest, "manifest.json"))
    return (locked.st_dev, locked.st_ino) == (marker.st_dev, marker.st_ino)


_LOCKING_SWEEP = textwrap.dedent(
    """
    import fcntl, os, shutil, sys

    dest, takes = sys.argv[1], sys.argv[2] == "take"
    fd = os.open(os.path.join(dest, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("locked", flush=True)
    sys.stdin.readline()  # until the open has met the lock (the test says so)
    aside = f"{dest}.tmp.{os.getpid()}"
    if takes:
        os.rename(dest, aside)
    os.close(fd)
    shutil.rmtree(aside, ignore_errors=True)
    """
)


@pytest.mark.parametrize("step, unpacks_expected", [
    ("probe", 0),  # a probe: lock the marker exclusively, let go, leave the entry
    ("take", 1),  # an eviction: lock it, move the entry aside, let go, remove it
])
def test_an_open_that_meets_a_sweeps_lock(cache, tmp_path, monkeypatch, step, unpacks_expected):
    # An open whose hold meets the lock waits it out; it returns the entry
    # still there, or one unpacked afresh, and holds what it returns.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    sweeper = subprocess.Popen([sys.executable, "-c", _LOCKING_SWEEP, dest, step], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    marker = os.path.join(dest, "manifest.json")
    told, done = [], threading.Event()

    def tell_once_met():
        # The open has met the lock once it has the marker open: it holds it
        # open while it waits for its shared lock.
        while not done.is_set():
            if marker in descriptor_targets():
                sweeper.stdin.write("met\n")
                sweeper.stdin.flush()
                told.append(True)
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=tell_once_met)
    try:
        assert sweeper.stdout.readline().strip() == "locked"
        unpacks = []
        real = talvorin._offline.unfold_qva
        monkeypatch.setattr(talvorin._offline, "unfold_qva", lambda s, t: unpacks.append(t) or real(s, t))
        watcher.start()
        got = _open._materialise(str(src))
        done.set()
        watcher.join()
        sweeper.stdin.close()  # an open that never waited lets the sweep go on too
        assert sweeper.wait(timeout=60) == 0
    finally:
        done.set()
        if watcher.ident is not None:
            watcher.join()
        if sweeper.poll() is None:
            sweeper.kill()
            sweeper.wait()
    assert told == [True]
    assert got == dest and len(unpacks) == unpacks_expected
    assert _complete(dest) is None
    assert _held_here(dest)
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


class _LocksAfterAReplacement:
    """fcntl, except that before the first shared lock is granted the entry
    is moved aside (a sweep of another process) and a fresh copy is unpacked
    under its name (an open of a third): all between the open of the marker
    and its lock."""

    LOCK_SH, LOCK_EX, LOCK_NB = fcntl.LOCK_SH, fcntl.LOCK_EX, fcntl.LOCK_NB

    def __init__(self, src, dest):
        self.src, self.dest, self.replaced = src, dest, False

    def flock(self, fd, op):
        if op & fcntl.LOCK_SH and not self.replaced:
            self.replaced = True
            aside, fresh = f"{self.dest}.tmp.1", f"{self.dest}.tmp.2"
            os.rename(self.dest, aside)
            os.mkdir(fresh)
            talvorin._offline.unfold_qva(self.src, fresh)
            os.rename(fresh, self.dest)
            fcntl.flock(fd, op)
            shutil.rmtree(aside)
            return
        fcntl.flock(fd, op)


def _descriptors_on_removed_files(under):
    """This process's descriptors on files under `under` that have been removed."""
    return [t for t in descriptor_targets() if t.startswith(str(under)) and t.endswith(" (deleted)")]


def test_a_hold_that_locked_a_marker_moved_aside_is_taken_again(cache, tmp_path, monkeypatch):
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    swap = _LocksAfterAReplacement(str(src), dest)
    monkeypatch.setattr(_open, "_fcntl", swap)
    assert _open._materialise(str(src)) == dest
    assert swap.replaced and _complete(dest) is None
    assert _held_here(dest)
    assert len(_open._HELD) == 1 and _descriptors_on_removed_files(cache) == []  # the stale hold was let go
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


_COUNTING_SWEEP_LOOP = textwrap.dedent(
    """
    import fcntl, os, sys, time
    import talvorin._open as o

    avatars, stop, counter = sys.argv[1], sys.argv[2], sys.argv[3]

    def in_use(entry, idle):
        # The probe, with the pauses a loaded machine may put between taking
        # the entry's lock, letting it go, and the eviction.
        try:
            fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return True
        time.sleep(0.002)
        os.close(fd)
        time.sleep(0.001)
        return False

    o._in_use = in_use
    fd = os.open(counter, os.O_WRONLY)
    sweeps = 0
    while not os.path.exists(stop):
        o._sweep(avatars, "")
        sweeps += 1
        os.pwrite(fd, sweeps.to_bytes(8, "little"), 0)
    print(sweeps)
    """
)

_HOLDING_OPENER = textwrap.dedent(
    """
    import os, random, sys, time
    import talvorin._open as o

    counter, seconds, files = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    sources = sys.argv[4:]
    o._SWEPT = True  # the sweeping process sweeps; this one only on a miss
    counter_fd = os.open(counter, os.O_RDONLY)

    def sweeps():
        return int.from_bytes(os.pread(counter_fd, 8, 0), "little")

    def fault(dest):
        # None while `dest` is complete and this process's lock is on the marker now there.
        try:
            n = len(os.listdir(dest))
            marker = os.stat(os.path.join(dest, "manifest.json"))
        except OSError as e:
            return repr(e)
        if n != files:
            return f"{n} of {files} files"
        fd = o._HELD.get(dest)
        if fd is None:
            return "not held"
        locked = os.fstat(fd)
        if (locked.st_dev, locked.st_ino) != (marker.st_dev, marker.st_ino):
            return "held a marker that is no longer there"
        return None

    rounds, opens, bad = 0, 0, []
    end = time.time() + seconds
    while time.time() < end or rounds < 3:
        got = []
        for src in sources:
            got.append(o._materialise(src))
            t = time.time() - 5 * 3600  # idle for hours: only a hold keeps it from the sweep
            try:
                os.utime(got[-1], (t, t))
            except OSError:
                pass
        opens += len(got)
        first, deadline = sweeps(), time.time() + 60
        while sweeps() < first + 3 and time.time() < deadline:
            time.sleep(0.002)
        bad += [f"{d}: {f}" for d in got if (f := fault(d))]
        for fd in o._HELD.values():  # released, as when a process ends
            os.close(fd)
        o._HELD.clear()
        rounds += 1
        time.sleep(random.random() * 0.004)  # the next opens meet the sweep at any of its steps
    print(opens, rounds, len(bad), bad[:5])
    """
)


def test_every_entry_returned_stays_complete_while_its_opener_holds_it(cache, tmp_path):
    # A process sweeps at cap 0 without pause; others, each spelling the cache
    # root its own way, open three avatars, make the entries look idle for
    # hours, let several sweeps pass, check each entry, and let them go.
    members = {f"m{i:02d}.bin": bytes([i]) * (1 + i) for i in range(20)}
    sources = [str(avatar_file(tmp_path / f"{n}.qva", manifest=n.encode(), **members)) for n in "abc"]
    root = cache.parent
    root.mkdir()
    (tmp_path / "linked").symlink_to(root)
    spellings = [str(root), f"{root}/", f"{tmp_path}//cache", f"{root}/./", str(tmp_path / "linked"), "cache"]
    counter = tmp_path / "sweeps"
    counter.write_bytes(bytes(8))
    stop = tmp_path / "stop"
    # The openers run in tmp_path (for the relative spelling): the package is
    # found by an absolute path there.
    package = os.path.dirname(os.path.dirname(os.path.abspath(talvorin._open.__file__)))
    env = dict(os.environ, TALVORIN_AVATAR_CACHE_GB="0", PYTHONPATH=os.pathsep.join(
        [package, *(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)]))
    sweeper = subprocess.Popen(
        [sys.executable, "-c", _COUNTING_SWEEP_LOOP, str(cache), str(stop), str(counter)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    openers = [
        subprocess.Popen(
            [sys.executable, "-c", _HOLDING_OPENER, str(counter), "3", str(len(members) + 1), *sources],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
            env=dict(env, TALVORIN_CACHE_DIR=spelling),
        )
        for spelling in spellings
    ]
    sweeps, results = _race(sweeper, openers, stop)
    assert int(sweeps) > 0
    for spelling, r in zip(spellings, results):
        opens, rounds, bad, examples = r.split(" ", 3)
        assert bad == "0", f"root {spelling!r}: {bad} of {opens} entries lost while held: {examples}"
        assert int(rounds) >= 3


@pytest.fixture(scope="session")
def pause_shim(tmp_path_factory):
    """pause_shim.c built as a library to preload into a sweeping process."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler to build the pause shim with")
    lib = tmp_path_factory.mktemp("shim") / "pause_shim.so"
    source = pathlib.Path(__file__).with_name("pause_shim.c")
    r = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(source), "-ldl"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return lib


_SWEEP_ONCE = textwrap.dedent(
    """
    import sys
    import talvorin._open as o

    avatars, locks = sys.argv[1], sys.argv[2] == "locks"
    if not locks:
        o._fcntl = None  # as where the platform has no advisory locks
    o._sweep(avatars, "")
    """
)


class _StoppedSweep:
    """One sweep of `avatars` at cap 0 in a child process, which stops at the
    calls `on` names (pause_shim.c) until the test lets it go on."""

    def __init__(self, shim, avatars, flags, on, locks=True):
        flags.mkdir()
        self.flags, self.stops = flags, 0
        env = dict(os.environ, TALVORIN_AVATAR_CACHE_GB="0", LD_PRELOAD=str(shim),
                   PAUSE_DIR=str(flags), PAUSE_ON=on, PAUSE_UNDER=str(avatars))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _SWEEP_ONCE, str(avatars), "locks" if locks else "none"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
        )

    def _record(self):
        for call in ("marker", "rename"):
            record = self.flags / f"{self.stops}.{call}"
            if record.exists():
                return call, record.read_text().split("\n")[:2]
        return None

    def next_stop(self):
        """(call, its paths) at the sweep's next stop, or None when the sweep
        ended without one."""
        self.stops += 1
        deadline = time.time() + 60
        while (found := self._record()) is None:
            if self.proc.poll() is not None:
                return self._record()
            assert time.time() < deadline, f"no stop {self.stops}"
            time.sleep(0.002)
        return found

    def go(self):
        (self.flags / f"{self.stops}.go").touch()

    def release(self):
        """Lets the sweep go on, and through every later stop."""
        (self.flags / "release").touch()

    def finish(self):
        self.release()
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def _take_away(dest):
    """What another sweep does to the entry at `dest`: moves it aside and removes it."""
    aside = f"{dest}.tmp.1"
    os.rename(dest, aside)
    shutil.rmtree(aside)


def _copy_at(src, dest):
    """A fresh copy of the entry of `src` put at `dest` as another process's
    open puts one there; returns its inode."""
    tmp = f"{dest}.tmp.2"
    os.mkdir(tmp)
    talvorin._offline.unfold_qva(str(src), tmp)
    os.rename(tmp, dest)
    return os.stat(dest).st_ino


def test_a_sweep_that_cannot_open_the_marker_leaves_the_entry(cache, tmp_path, pause_shim):
    # The sweep has opened the entry's directory. Before it opens the marker
    # through it, another sweep takes that entry away, and an open puts a
    # fresh copy at the path and holds it: the sweep must not move that copy.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    age(dest, 5 * HOUR)
    sweep = _StoppedSweep(pause_shim, cache, tmp_path / "flags", "marker,rename")
    try:
        assert sweep.next_stop() == ("marker", ["manifest.json", ""])
        _take_away(dest)
        assert _open._materialise(str(src)) == dest
        sweep.go()
        renamed = sweep.next_stop()
        sweep.finish()
    finally:
        sweep.kill()
    assert renamed is None, f"the sweep went on to rename {renamed[1]}"
    assert _complete(dest) is None and _held_here(dest)
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]


@pytest.mark.parametrize("copy_lands", [False, True], ids=["put back", "another copy landed"])
@pytest.mark.parametrize("locks", [True, False], ids=["locks", "no locks"])
def test_what_a_sweeps_rename_moved_unexamined_is_kept(cache, tmp_path, monkeypatch, pause_shim, locks, copy_lands):
    # Just before the sweep's rename, the entry it examined is taken away
    # (with locks only something outside the cache's rules can do that; without
    # them, another sweep) and a fresh copy, in use, stands at the path. The
    # rename moves that copy: it is put back, or where yet another copy has
    # landed at the path meanwhile, it stays where no sweep removes it.
    if not locks:
        monkeypatch.setattr(_open, "_fcntl", None)
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    age(dest, 8 * 24 * HOUR)  # idle beyond the week that stands in for a lock
    sweep = _StoppedSweep(pause_shim, cache, tmp_path / "flags", "rename", locks)
    try:
        call, (moved, aside) = sweep.next_stop()
        assert (call, moved) == ("rename", dest)
        _take_away(dest)
        fresh = _copy_at(src, dest)
        _open._hold(dest)
        sweep.go()
        assert sweep.next_stop() == ("rename", [aside, dest])  # the put-back
        if copy_lands:
            _copy_at(src, dest)
        sweep.finish()
    finally:
        sweep.kill()
    kept = [cache / n for n in os.listdir(cache) if os.lstat(cache / n).st_ino == fresh]
    assert len(kept) == 1 and _complete(kept[0]) is None
    if not copy_lands:
        assert str(kept[0]) == dest
        assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]
        return
    assert _complete(dest) is None
    # Its mover has gone; an hour later a sweep at cap 0 still leaves it.
    for name in os.listdir(cache):
        age(cache / name, 2 * HOUR)
    monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", "0")
    _open._sweep(str(cache), dest)
    assert os.lstat(kept[0]).st_ino == fresh and _complete(kept[0]) is None
