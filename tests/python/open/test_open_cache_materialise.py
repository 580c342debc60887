"""Avatar cache: _materialise within one process and between processes."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import talvorin._offline
import talvorin._open as _open
from cache_support import HOUR, age, avatar_file, cache, dead_pid, entry_name, key_of, make_entry  # noqa: F401  (fixture)
from talvorin._errors import Failed, InvalidAvatar


def _names(avatars):
    return sorted(os.listdir(avatars)) if os.path.isdir(avatars) else []


def _entries(avatars):
    return [n for n in _names(avatars) if not n.startswith(".") and os.path.isdir(os.path.join(avatars, n))]


def test_directory_source_is_used_in_place(cache, tmp_path):
    d = tmp_path / "avatar.d"
    d.mkdir()
    link = tmp_path / "link"
    link.symlink_to(d)
    for src in [str(d), str(link), str(d) + "/"]:
        assert _open._materialise(src) is src
    assert _open._materialise(source=str(d)) == str(d)
    assert _open._SWEPT is False and _open._HELD == {} and not cache.exists()


def test_first_open_unpacks_holds_and_sweeps_then_hits(cache, tmp_path, monkeypatch):
    manifest = json.dumps({"engine": "ondrel2-light"}).encode()
    src = avatar_file(tmp_path / "a.qva", manifest=manifest, **{"model.bin": b"m" * 100})
    data = src.read_bytes()
    stale = make_entry(cache, f"{entry_name('old')}.tmp.{dead_pid()}", 10, idle=2 * HOUR, marker=False)

    dest = _open._materialise(str(src))
    assert dest == os.path.join(str(cache), key_of(data))
    assert sorted(os.listdir(dest)) == ["manifest.json", "model.bin"]
    assert open(os.path.join(dest, "manifest.json"), "rb").read() == manifest
    assert list(_open._HELD) == [dest]
    assert _open._SWEPT is True
    assert not stale.exists()  # the unpack's sweep ran
    assert _entries(cache) == [key_of(data)]

    # A hit: the entry's time is refreshed, nothing new is locked, no sweep runs.
    age(dest, 5 * HOUR)
    stale.mkdir()
    age(stale, 2 * HOUR)
    fds = set(os.listdir("/proc/self/fd"))
    assert _open._materialise(str(src)) == dest
    assert set(os.listdir("/proc/self/fd")) == fds
    assert os.stat(dest).st_mtime > time.time() - 60
    assert stale.exists()

    # The first hit of a process that has not swept yet sweeps once.
    monkeypatch.setattr(_open, "_SWEPT", False)
    assert _open._materialise(str(src)) == dest
    assert _open._SWEPT is True and not stale.exists()


def test_changed_bytes_give_a_new_entry(cache, tmp_path):
    src = avatar_file(tmp_path / "a.qva", **{"x": b"1"})
    first = _open._materialise(str(src))
    avatar_file(tmp_path / "a.qva", **{"x": b"2"})
    second = _open._materialise(str(src))
    assert first != second
    assert _entries(cache) == sorted([os.path.basename(first), os.path.basename(second)])


@pytest.mark.parametrize(
    "content",
    [b"not a container", b"", None],  # None: a container without manifest.json
)
def test_unusable_avatar(cache, tmp_path, content):
    src = tmp_path / "bad"
    if content is None:
        avatar_file(src)
        from qva import write_qva

        write_qva(src, {"other.bin": b"1"})
    else:
        src.write_bytes(content)
    with pytest.raises(InvalidAvatar) as e:
        _open._materialise(str(src))
    assert str(e.value) == "that is not a usable avatar"
    assert isinstance(e.value.detail, ValueError)
    assert e.value.__cause__ is None and e.value.__suppress_context__
    assert _names(cache) == [".idx"]  # no unpack directory, no entry


def _unpacker(monkeypatch, fn):
    monkeypatch.setattr(talvorin._offline, "unfold_qva", fn)


def test_io_failure_of_the_unpacker(cache, tmp_path, monkeypatch):
    src = avatar_file(tmp_path / "a.qva")
    calls = []

    def full_disk(source, tmp):
        calls.append((source, tmp, os.listdir(tmp)))
        open(os.path.join(tmp, "part"), "wb").close()
        raise OSError(28, "No space left on device")

    _unpacker(monkeypatch, full_disk)
    with pytest.raises(Failed) as e:
        _open._materialise(str(src))
    assert str(e.value) == "could not prepare that avatar"
    assert e.value.detail.errno == 28
    assert e.value.__cause__ is None and e.value.__suppress_context__
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    assert calls == [(str(src), f"{dest}.tmp.{os.getpid()}", [])]
    assert _names(cache) == [".idx"] and _open._SWEPT is False


def test_io_failure_after_another_process_completed_the_entry(cache, tmp_path, monkeypatch):
    src = avatar_file(tmp_path / "a.qva")
    real = talvorin._offline.unfold_qva
    dest = os.path.join(str(cache), key_of(src.read_bytes()))

    def beaten(source, tmp):
        other = dest + ".tmp.1"
        os.mkdir(other)
        real(source, other)
        os.rename(other, dest)
        real(source, tmp)  # our own copy, whose rename then fails

    _unpacker(monkeypatch, beaten)
    assert _open._materialise(str(src)) == dest
    assert list(_open._HELD) == [dest] and _open._SWEPT is False
    assert _entries(cache) == [os.path.basename(dest)]


def test_leftovers_at_the_entry_name(cache, tmp_path):
    src = avatar_file(tmp_path / "a.qva")
    dest = cache / key_of(src.read_bytes())
    (dest / "junk").mkdir(parents=True)  # a non-empty directory without marker
    with pytest.raises(Failed) as e:
        _open._materialise(str(src))
    assert isinstance(e.value.detail, OSError)
    assert not (cache / f"{dest.name}.tmp.{os.getpid()}").exists()
    (dest / "junk").rmdir()  # an empty one is replaced
    assert _open._materialise(str(src)) == str(dest)
    assert (dest / "manifest.json").is_file()


def test_leftover_unpack_directory_of_this_pid_is_cleared(cache, tmp_path, monkeypatch):
    src = avatar_file(tmp_path / "a.qva")
    tmp = cache / f"{key_of(src.read_bytes())}.tmp.{os.getpid()}"
    (tmp / "old").mkdir(parents=True)
    (tmp / "old" / "f").write_bytes(b"x")
    dest = _open._materialise(str(src))
    assert sorted(os.listdir(dest)) == ["manifest.json"] and not tmp.exists()


def test_unpack_directory_planted_as_a_link_is_not_written_through(cache, tmp_path):
    src = avatar_file(tmp_path / "a.qva")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    cache.mkdir(parents=True)
    (cache / f"{key_of(src.read_bytes())}.tmp.{os.getpid()}").symlink_to(elsewhere)
    with pytest.raises(Failed):
        _open._materialise(str(src))
    assert os.listdir(elsewhere) == []


def test_cache_root_that_cannot_be_made(cache, tmp_path, monkeypatch):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"")
    monkeypatch.setenv("TALVORIN_CACHE_DIR", str(blocker / "cache"))
    src = avatar_file(tmp_path / "a.qva")
    with pytest.raises(Failed) as e:
        _open._materialise(str(src))
    assert isinstance(e.value.detail, NotADirectoryError)


def test_errors_that_pass_through(cache, tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError):
        _open._materialise(str(tmp_path / "missing.qva"))
    # Reading the avatar fails although its status could be taken.
    with pytest.raises(Failed) as e:
        _open._materialise("/proc/self/mem")
    assert e.value.detail.errno == 5

    src = avatar_file(tmp_path / "a.qva")
    monkeypatch.setitem(sys.modules, "talvorin._offline", None)
    with pytest.raises(ImportError):
        _open._materialise(str(src))
    monkeypatch.undo()

    monkeypatch.setenv("TALVORIN_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setattr(_open, "_HELD", {})

    def interrupted(source, tmp):
        raise KeyboardInterrupt

    _unpacker(monkeypatch, interrupted)
    with pytest.raises(KeyboardInterrupt):
        _open._materialise(str(src))
    # The unpack directory stays behind for a later sweep.
    assert f"{key_of(src.read_bytes())}.tmp.{os.getpid()}" in os.listdir(cache)


def test_unpacker_is_imported_at_the_first_miss(tmp_path):
    code = textwrap.dedent(
        """
        import sys
        import talvorin._open as o
        d = sys.argv[1]
        assert o._materialise(d) == d
        print('talvorin._offline' in sys.modules)
        """
    )
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


_CHILD = textwrap.dedent(
    """
    import os, sys, time
    import talvorin._offline as off
    import talvorin._open as o

    src, mode = sys.argv[1], sys.argv[2]
    real = off.unfold_qva

    def slow(source, tmp):
        # Both processes are inside their unpack before either renames.
        open(tmp + ".started", "w").close()
        deadline = time.time() + 20
        base = tmp.rsplit(".tmp.", 1)[0]
        while time.time() < deadline:
            starts = [n for n in os.listdir(os.path.dirname(tmp)) if n.endswith(".started")]
            if len(starts) >= 2:
                break
            time.sleep(0.01)
        real(source, tmp)

    if mode == "race":
        off.unfold_qva = slow
    dest = o._materialise(src)
    print(dest, sorted(os.listdir(dest)), list(o._HELD) == [dest], o._SWEPT, flush=True)
    if mode == "hold":
        sys.stdin.read()
    """
)


def _child(src, mode, cache_dir, **kw):
    env = dict(os.environ, TALVORIN_CACHE_DIR=str(cache_dir))
    env.pop("TALVORIN_AVATAR_CACHE_GB", None)
    env.update(kw)
    return subprocess.Popen(
        [sys.executable, "-c", _CHILD, str(src), mode],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )


def test_two_processes_unpacking_one_avatar_at_once(cache, tmp_path):
    src = avatar_file(tmp_path / "a.qva", **{"model.bin": b"m" * 1000})
    root = cache.parent
    procs = [_child(src, "race", root) for _ in range(2)]
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        outs.append(out.strip())
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    # The first rename wins and sweeps; the other finds the entry complete and does not sweep.
    assert sorted(outs) == [f"{dest} ['manifest.json', 'model.bin'] True {swept}" for swept in (False, True)]
    # One entry; both unpack directories are gone.
    assert _entries(cache) == [os.path.basename(dest)]


def test_an_entry_in_use_elsewhere_survives_a_sweep(cache, tmp_path, monkeypatch):
    src = avatar_file(tmp_path / "a.qva", **{"model.bin": b"m" * 1000})
    holder = _child(src, "hold", cache.parent)
    line = holder.stdout.readline().strip()
    dest = line.split(" ")[0]
    try:
        age(dest, 10 * HOUR)
        monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", "0")
        other = avatar_file(tmp_path / "b.qva")
        _open._materialise(str(other))  # this miss sweeps, with a cap of 0
        assert os.path.isdir(dest)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    # Its holder has ended: a new process's first hit sweeps it away.
    age(dest, 10 * HOUR)
    p = _child(other, "plain", cache.parent, TALVORIN_AVATAR_CACHE_GB="0")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert not os.path.exists(dest)


def test_cache_steps_are_the_module_functions_of_the_moment(cache, tmp_path, monkeypatch):
    # _materialise reaches its steps through the module, so a replaced one takes effect.
    src = avatar_file(tmp_path / "a.qva")
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    calls = []
    monkeypatch.setattr(_open, "_hold", lambda d: calls.append(("hold", d)))
    monkeypatch.setattr(_open, "_sweep", lambda a, k: calls.append(("sweep", a, k)))
    assert _open._materialise(str(src)) == dest
    assert calls == [("hold", dest), ("sweep", str(cache), dest)] and _open._HELD == {}
    calls.clear()
    assert _open._materialise(str(src)) == dest  # a hit after this process swept
    assert calls == [("hold", dest)]

    other_root = tmp_path / "other"
    monkeypatch.setattr(_open, "_cache_root", lambda: str(other_root))
    seen = []

    def key(source, st, avatars):
        seen.append((source, st.st_size, avatars))
        return "sha256-" + "0" * 32

    monkeypatch.setattr(_open, "_content_key", key)
    calls.clear()
    got = _open._materialise(str(src))
    assert got == os.path.join(str(other_root), "avatars", "sha256-" + "0" * 32)
    assert seen == [(str(src), src.stat().st_size, os.path.join(str(other_root), "avatars"))]
    assert os.path.isfile(os.path.join(got, "manifest.json"))
    assert calls == [("hold", got), ("sweep", os.path.join(str(other_root), "avatars"), got)]
