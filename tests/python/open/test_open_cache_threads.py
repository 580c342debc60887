"""Avatar cache: calls of one process for the same avatar, from several
threads at once, and an entry evicted between the marker check and the hold."""

import os
import shutil
import threading
import time

import talvorin._offline
import talvorin._open as _open
from cache_support import avatar_file, cache, key_of  # noqa: F401  (fixture)

THREADS = 8
ROUNDS = 3
MEMBERS = {f"m{i:03d}.bin": bytes([i]) * (i + 1) for i in range(120)}


def _slow_unfold(calls):
    """An unpacker that writes the members one by one with a pause after each
    (the pause lets other threads run while the unpack directory fills)."""

    def unfold(source, dest):
        calls.append(dest)
        with open(source, "rb") as f:
            for name, where in talvorin._offline.qva_members(f).items():
                data = talvorin._offline.read_member(f, where)
                fd = os.open(os.path.join(dest, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                with os.fdopen(fd, "wb") as out:
                    out.write(data)
                time.sleep(0.001)

    return unfold


def _spellings(base):
    """Five spellings of the cache root base/root: plain, a doubled slash, a
    "." component, a symbolic link and the relative name (the working
    directory is `base`)."""
    (base / "root").mkdir(parents=True)
    (base / "link").symlink_to(base / "root")
    b = str(base)
    return [f"{b}/root", f"{b}//root", f"{b}/./root", f"{b}/link", "root"]


def test_threads_materialising_one_avatar_get_one_complete_entry(cache, tmp_path, monkeypatch):
    # Every thread spells the cache root its own way; all of them name one
    # cache, so one thread unpacks and the others find its complete entry.
    src = avatar_file(tmp_path / "a.qva", **MEMBERS)
    manifest = b'{"engine": "ondrel2-light"}'
    key = key_of(src.read_bytes())
    calls = []
    monkeypatch.setattr(talvorin._offline, "unfold_qva", _slow_unfold(calls))
    root_of_thread = {}
    monkeypatch.setattr(_open, "_cache_root", lambda: root_of_thread[threading.get_ident()])
    for round_ in range(ROUNDS):
        base = tmp_path / f"b{round_}"
        spellings = _spellings(base)
        monkeypatch.chdir(base)
        roots = [spellings[i % len(spellings)] for i in range(THREADS)]
        start = threading.Barrier(THREADS)
        results = [None] * THREADS

        def work(i):
            root_of_thread[threading.get_ident()] = roots[i]
            start.wait()
            try:
                results[i] = _open._materialise(str(src))
            except BaseException as e:  # noqa: BLE001  (reported below)
                results[i] = e

        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert results == [os.path.join(r, "avatars", key) for r in roots], (round_, results)
        # One unpack; every later caller found the entry complete.
        assert len(calls) == round_ + 1
        dest = base / "root" / "avatars" / key
        assert sorted(os.listdir(dest)) == sorted([*MEMBERS, "manifest.json"])
        for name, data in MEMBERS.items():
            assert (dest / name).read_bytes() == data, name
        assert (dest / "manifest.json").read_bytes() == manifest
        assert sorted(os.listdir(dest.parent)) == [".idx", key]
        assert all(r in _open._HELD for r in results)


def test_entry_evicted_before_the_hold_is_unpacked_anew(cache, tmp_path, monkeypatch):
    src = avatar_file(tmp_path / "a.qva", **{"model.bin": b"m" * 100})
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    # A complete entry that another process made.
    os.makedirs(dest)
    talvorin._offline.unfold_qva(str(src), dest)

    real_hold = _open._hold
    holds = []

    def hold_after_eviction(d):
        if not holds:
            shutil.rmtree(d)  # another process's sweep, just before this hold
        holds.append(d)
        real_hold(d)

    calls = []
    real_unfold = talvorin._offline.unfold_qva
    monkeypatch.setattr(_open, "_hold", hold_after_eviction)
    monkeypatch.setattr(talvorin._offline, "unfold_qva", lambda s, t: calls.append(t) or real_unfold(s, t))
    assert _open._materialise(str(src)) == dest
    assert calls == [f"{dest}.tmp.{os.getpid()}"] and holds == [dest, dest]
    assert sorted(os.listdir(dest)) == ["manifest.json", "model.bin"]
    assert list(_open._HELD) == [dest] and _open._SWEPT is True
    assert _open._in_use(dest, 0.0) is True
