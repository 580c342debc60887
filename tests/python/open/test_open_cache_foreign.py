"""Avatar cache: the sweep touches only what the cache itself creates, even
when the avatars directory is a folder the user keeps other things in."""

import os

import pytest

import talvorin._open as _open
from cache_support import HOUR, age, avatar_file, cache, dead_pid, entry_name, key_of, make_entry  # noqa: F401  (fixture)

HEX32 = "0123456789abcdef" * 2

# Directories that are not the cache's, whatever their age.
FOREIGN = [
    "photos",
    "my-project",
    "thesis",
    "x.tmp.123",
    "export.tmp.20240101",
    "export.tmp.99999999999999999999",  # beyond every process id
    "sha256-" + HEX32.upper(),
    "sha256-" + HEX32[:31],
    "sha256-" + HEX32 + "0",
    "sha256-" + HEX32[:31] + "g",
    "SHA256-" + HEX32,
    "sha256-" + HEX32 + ".bak",
    f"sha256-{HEX32[:31]}.tmp.123",
    f"sha256-{HEX32}.tmp.",
    f"sha256-{HEX32}.tmp.12a",
    f"sha256-{HEX32}.tmp.-5",
    f"sha256-{HEX32}.tmp.123.old",
]


def _plant(avatars, idle=30 * HOUR):
    """The user's folders (with files in them), all long unused, and beside
    them one entry and one abandoned unpack directory of the cache's own."""
    for name in FOREIGN:
        make_entry(avatars, name, 1000, idle=idle, marker=False)
    (avatars / "photos" / "holiday").mkdir()
    (avatars / "photos" / "holiday" / "1.jpg").write_bytes(b"jpeg")
    age(avatars / "photos", idle)
    entry = make_entry(avatars, entry_name("old"), 1000, idle=idle)
    unpack = make_entry(avatars, f"{entry_name('half')}.tmp.{dead_pid()}", 10, idle=2 * HOUR, marker=False)
    huge = make_entry(avatars, f"{entry_name('huge')}.tmp.99999999999999999999", 10, idle=2 * HOUR, marker=False)
    return entry, unpack, huge


def _foreign_intact(avatars):
    for name in FOREIGN:
        assert (avatars / name / "data.bin").stat().st_size == 1000, name
    assert (avatars / "photos" / "holiday" / "1.jpg").read_bytes() == b"jpeg"


@pytest.fixture(params=["root empty", "root set"])
def user_avatars(request, cache, tmp_path, monkeypatch):
    """An avatars directory shared with the user's own folders: under the
    working directory (TALVORIN_CACHE_DIR empty) or under a folder the user
    set. Returns (the avatars path as the cache forms it, the real directory)."""
    monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", "0")
    if request.param == "root empty":
        monkeypatch.setenv("TALVORIN_CACHE_DIR", "")
        monkeypatch.chdir(tmp_path)
        return "avatars", tmp_path / "avatars"
    home = tmp_path / "home"
    monkeypatch.setenv("TALVORIN_CACHE_DIR", str(home))
    return str(home / "avatars"), home / "avatars"


def test_sweep_at_cap_zero_leaves_user_folders(user_avatars):
    avatars, real = user_avatars
    entry, unpack, huge = _plant(real)
    _open._sweep(avatars, os.path.join(avatars, "none"))
    _foreign_intact(real)
    # The cache's own entry and unpack directories still go; an impossible
    # process id in an unpack directory's name counts as a process that is gone.
    assert not entry.exists() and not unpack.exists() and not huge.exists()
    assert len(os.listdir(real)) == len(FOREIGN)


def test_materialise_sweeps_beside_user_folders(user_avatars, tmp_path):
    avatars, real = user_avatars
    entry, unpack, _ = _plant(real)
    src = avatar_file(tmp_path / "a.qva")
    dest = _open._materialise(str(src))
    assert dest == os.path.join(avatars, key_of(src.read_bytes()))
    assert os.path.isfile(os.path.join(dest, "manifest.json"))
    _foreign_intact(real)
    assert not entry.exists() and not unpack.exists()


def test_linked_avatars_directory_is_not_swept(cache, tmp_path, monkeypatch):
    monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", "0")
    elsewhere = tmp_path / "elsewhere"
    entry, unpack, huge = _plant(elsewhere)
    cache.parent.mkdir(parents=True)
    cache.symlink_to(elsewhere)
    before = sorted(os.listdir(elsewhere))
    for avatars in (str(cache), str(cache) + "/"):
        _open._sweep(avatars, os.path.join(str(cache), "none"))
        assert sorted(os.listdir(elsewhere)) == before
    # Materialising still uses the linked directory, and its sweep leaves it alone.
    src = avatar_file(tmp_path / "a.qva")
    dest = _open._materialise(str(src))
    assert dest == os.path.join(str(cache), key_of(src.read_bytes()))
    assert sorted(os.listdir(elsewhere)) == sorted(before + [key_of(src.read_bytes()), ".idx"])
    _foreign_intact(elsewhere)
    assert entry.exists() and unpack.exists() and huge.exists()
