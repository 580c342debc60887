"""Avatar cache: tree sizes and the eviction sweep."""

import os

import pytest

import talvorin._open as _open
from cache_support import HOUR, LockHolder, age, cache, dead_pid, entry_name, make_entry  # noqa: F401  (fixture)


def test_du_counts_files_and_links_without_following(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "big").write_bytes(b"x" * 10_000)
    top = tmp_path / "top"
    (top / "a" / "b").mkdir(parents=True)
    (top / "f1").write_bytes(b"x" * 100)
    (top / "a" / "f2").write_bytes(b"x" * 20)
    (top / "a" / "b" / "f3").write_bytes(b"x" * 3)
    (top / "dirlink").symlink_to(outside)
    (top / "filelink").symlink_to(outside / "big")
    (top / "broken").symlink_to(tmp_path / "nowhere")
    expected = 123 + os.lstat(top / "filelink").st_size + os.lstat(top / "broken").st_size
    assert _open._du(str(top)) == expected
    assert _open._du(str(tmp_path / "missing")) == 0
    assert _open._du(str(outside / "big")) == 0


def _names(avatars):
    return sorted(os.listdir(avatars))


def _e(*tags):
    """Sorted entry names for the tags (names the cache itself gives)."""
    return sorted(entry_name(t) for t in tags)


def _cap_bytes(monkeypatch, n):
    monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", repr(n / 1e9))


def test_evicts_least_recently_used_until_within_cap(cache, monkeypatch):
    make_entry(cache, entry_name("old"), 600, idle=5 * HOUR)
    make_entry(cache, entry_name("older"), 600, idle=6 * HOUR)
    make_entry(cache, entry_name("mid"), 600, idle=3 * HOUR)
    make_entry(cache, entry_name("new"), 600, idle=2 * HOUR)
    _cap_bytes(monkeypatch, 1300)
    _open._sweep(str(cache), str(cache / "none"))
    assert _names(cache) == _e("mid", "new")


def test_equal_idle_evicts_larger_first_then_later_path(cache, monkeypatch):
    a, b, c = ("sha256-" + ch * 32 for ch in "abc")
    for name, size in [(a, 500), (b, 700), (c, 500)]:
        d = make_entry(cache, name, size, idle=0)
    t = os.stat(d).st_mtime - 4 * HOUR
    for name in (a, b, c):
        os.utime(cache / name, (t, t))
    _cap_bytes(monkeypatch, 1000)
    _open._sweep(str(cache), "")
    assert _names(cache) == [a, c]  # b (larger) first; then the total is at the cap
    _cap_bytes(monkeypatch, 999)
    _open._sweep(str(cache), "")
    assert _names(cache) == [a]  # b (larger) first, then c (later path)


def test_keep_young_and_held_entries_survive(cache, monkeypatch):
    keep = make_entry(cache, entry_name("keep"), 5000, idle=100 * HOUR)
    make_entry(cache, entry_name("young"), 500, idle=HOUR - 100)
    held_here = make_entry(cache, entry_name("held_here"), 500, idle=10 * HOUR)
    held_there = make_entry(cache, entry_name("held_there"), 500, idle=10 * HOUR)
    make_entry(cache, entry_name("bare"), 500, idle=10 * HOUR, marker=False)  # no marker to lock: left
    make_entry(cache, entry_name("just_old"), 500, idle=HOUR + 5)
    _open._hold(str(held_here))
    age(held_here, 10 * HOUR)
    _cap_bytes(monkeypatch, 0)
    with LockHolder(held_there / "manifest.json"):
        _open._sweep(str(cache), str(keep))
    assert _names(cache) == _e("bare", "held_here", "held_there", "keep", "young")
    # Once its holder has gone, the entry can go.
    _open._sweep(str(cache), str(keep))
    assert _names(cache) == _e("bare", "held_here", "keep", "young")


def test_within_cap_nothing_is_evicted_but_stale_unpacks_go(cache, monkeypatch):
    e = entry_name("e")
    x, y, z, w = (entry_name(t) for t in "xyzw")
    make_entry(cache, e, 500, idle=50 * HOUR)
    gone = dead_pid()
    for name, idle in [
        (f"{x}.tmp.{os.getpid()}", 2 * HOUR),  # live owner: stays
        (f"{y}.tmp.{os.getpid()}", 25 * HOUR),  # live owner, over a day: goes
        (f"{z}.tmp.{gone}", 2 * HOUR),  # dead owner: goes
        (f"{w}.tmp.{gone}", HOUR - 60),  # dead owner, too recent: stays
        ("x.tmp.", 50 * HOUR),  # no owner digits: not the cache's
    ]:
        make_entry(cache, name, 10_000, idle=idle, marker=False)
    _cap_bytes(monkeypatch, 500)  # unpack directories are not counted
    _open._sweep(str(cache), "")
    assert _names(cache) == sorted([e, f"{w}.tmp.{gone}", f"{x}.tmp.{os.getpid()}", "x.tmp."])


def test_only_directories_not_starting_with_a_dot_count(cache, monkeypatch, tmp_path):
    make_entry(cache, ".idx", 5000, idle=50 * HOUR)
    make_entry(cache, ".hidden.tmp.1", 5000, idle=50 * HOUR)
    file, link, entry = entry_name("file"), entry_name("link"), entry_name("entry")
    (cache / file).write_bytes(b"x" * 5000)
    os.utime(cache / file, (0, 0))
    target = make_entry(tmp_path, "target", 5000, idle=50 * HOUR)
    (cache / link).symlink_to(target)
    age(cache / link, 50 * HOUR)
    make_entry(cache, entry, 500, idle=50 * HOUR)
    _cap_bytes(monkeypatch, 500)
    _open._sweep(str(cache), "")
    assert _names(cache) == [".hidden.tmp.1", ".idx"] + sorted([file, link, entry])
    _cap_bytes(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert _names(cache) == [".hidden.tmp.1", ".idx"] + sorted([file, link])
    assert (target / "data.bin").exists()


def test_eviction_never_follows_links(cache, monkeypatch, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"keep me")
    e = make_entry(cache, entry_name("e"), 500, idle=0)
    (e / "sub").mkdir()
    (e / "sub" / "link").symlink_to(outside)
    (e / "flink").symlink_to(outside / "precious")
    age(e, 5 * HOUR)
    _cap_bytes(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert _names(cache) == []
    assert (outside / "precious").read_bytes() == b"keep me"


@pytest.mark.parametrize("cap", ["inf", "nan"])
def test_cap_that_cannot_be_computed_ends_the_sweep_at_once(cache, monkeypatch, cap):
    make_entry(cache, entry_name("e"), 500, idle=50 * HOUR)
    make_entry(cache, f"{entry_name('e')}.tmp.{dead_pid()}", 500, idle=50 * HOUR, marker=False)
    monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", cap)
    _open._sweep(str(cache), "")
    assert len(_names(cache)) == 2


def test_errors_end_the_sweep_silently(cache, monkeypatch):
    _open._sweep(str(cache / "missing"), "")  # unlistable avatars directory
    a = make_entry(cache, entry_name("a"), 500, idle=50 * HOUR)
    b = make_entry(cache, f"{entry_name('b')}.tmp.{os.getpid()}", 500, idle=2 * HOUR, marker=False)
    _cap_bytes(monkeypatch, 0)

    def broken(pid):
        raise RuntimeError("probe failed")

    monkeypatch.setattr(_open, "_pid_alive", broken)
    _open._sweep(str(cache), "")  # a failing probe ends it before any eviction
    assert a.exists() and b.exists()


def test_without_advisory_locks(cache, monkeypatch):
    monkeypatch.setattr(_open, "_fcntl", None)
    make_entry(cache, entry_name("week"), 500, idle=7 * 24 * HOUR + 10)
    make_entry(cache, entry_name("days"), 500, idle=6 * 24 * HOUR)
    make_entry(cache, entry_name("bare"), 500, idle=7 * 24 * HOUR + 10, marker=False)  # no lock to take: goes
    _cap_bytes(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert _names(cache) == _e("days")


def test_sweep_uses_the_module_names_of_the_moment(cache, monkeypatch):
    # Probes, measures and limits are looked up in the module at each sweep.
    gone = dead_pid()
    unpack = make_entry(cache, f"{entry_name('x')}.tmp.{gone}", 10, idle=2 * HOUR, marker=False)
    a = make_entry(cache, entry_name("a"), 10, idle=2 * HOUR)
    b = make_entry(cache, entry_name("b"), 10, idle=3 * HOUR)
    c = make_entry(cache, entry_name("c"), 10, idle=4 * HOUR)
    monkeypatch.setattr(_open, "_pid_alive", lambda pid: True)  # every owner alive, as without signals
    monkeypatch.setattr(_open, "_du", lambda path: 1000)
    monkeypatch.setattr(_open, "_cache_cap_bytes", lambda: 2000)
    probed = []
    monkeypatch.setattr(_open, "_in_use", lambda e, idle: probed.append(e) or e == str(c))
    _open._sweep(str(cache), "")
    assert probed == [str(c), str(b)]
    assert unpack.exists() and c.exists() and a.exists() and not b.exists()


def test_sweep_and_cap_read_their_constants_at_each_call(cache, monkeypatch):
    e = make_entry(cache, entry_name("e"), 10, idle=120)
    monkeypatch.setattr(_open, "_DEFAULT_CACHE_GB", 1.5)
    assert _open._cache_cap_bytes() == 1_500_000_000
    _cap_bytes(monkeypatch, 0)
    _open._sweep(str(cache), "")
    assert e.exists()  # younger than an hour
    monkeypatch.setattr(_open, "_EVICT_MIN_IDLE_S", 60)
    _open._sweep(str(cache), "")
    assert not e.exists()
