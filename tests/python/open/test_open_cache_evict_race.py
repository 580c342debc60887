"""Avatar cache: opens in one process while a sweep in another evicts the
same entry. Every open must return a complete entry, whichever step of the
eviction it meets."""

import os
import subprocess
import sys
import textwrap
import time

import talvorin._offline
import talvorin._open as _open
from cache_support import HOUR, age, avatar_file, cache, key_of  # noqa: F401  (fixture)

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
    assert dest in _open._HELD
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
    assert int(out) > 0
    for r in results:
        opens, bad, examples = r.split(" ", 2)
        assert bad == "0", f"{bad} of {opens} opens got an incomplete entry (file counts {examples})"
        assert int(opens) >= 5


_TAKING_SWEEP = textwrap.dedent(
    """
    import fcntl, os, shutil, sys, time

    dest = sys.argv[1]
    fd = os.open(os.path.join(dest, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("taken", flush=True)
    time.sleep(0.3)  # the open meets the lock meanwhile
    aside = f"{dest}.tmp.{os.getpid()}"
    os.rename(dest, aside)
    os.close(fd)
    shutil.rmtree(aside)
    """
)


def test_an_open_that_meets_a_sweeps_lock_unpacks_afresh(cache, tmp_path, monkeypatch):
    # What a sweep does once it has decided: lock the marker exclusively, move
    # the entry aside, let go, remove it. An open whose hold is refused by that
    # lock must not return the entry being moved.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    dest = _unpacked(src)
    sweeper = subprocess.Popen([sys.executable, "-c", _TAKING_SWEEP, dest], stdout=subprocess.PIPE, text=True)
    try:
        assert sweeper.stdout.readline().strip() == "taken"
        unpacks = []
        real = talvorin._offline.unfold_qva
        monkeypatch.setattr(talvorin._offline, "unfold_qva", lambda s, t: unpacks.append(t) or real(s, t))
        got = _open._materialise(str(src))
        assert sweeper.wait(timeout=60) == 0
    finally:
        if sweeper.poll() is None:
            sweeper.kill()
            sweeper.wait()
    assert got == dest and len(unpacks) == 1
    assert _complete(dest) is None
    assert _open._in_use(dest, 0.0) is True  # held by this process
    assert sorted(os.listdir(cache)) == [".idx", os.path.basename(dest)]
