"""Avatar cache: where it lives, its size cap and the memoised content key."""

import hashlib
import os

import pytest

import talvorin._open as _open
from cache_support import avatar_file, cache, key_of  # noqa: F401  (fixture)


@pytest.mark.parametrize(
    "value, cap",
    [
        (None, 10_000_000_000),
        ("", 10_000_000_000),
        ("lots", 10_000_000_000),
        ("0", 0),
        ("-3", 0),
        ("1.5", 1_500_000_000),
        (" 2 \n", 2_000_000_000),
        ("1e-9", 1),
        ("2.9e-9", 2),  # truncated toward zero
        ("1e290", int(1e290 * 1e9)),
    ],
)
def test_cap_in_bytes(monkeypatch, value, cap):
    if value is None:
        monkeypatch.delenv("TALVORIN_AVATAR_CACHE_GB", raising=False)
    else:
        monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", value)
    assert _open._cache_cap_bytes() == cap
    assert type(_open._cache_cap_bytes()) is int


@pytest.mark.parametrize("value, error", [("inf", OverflowError), ("-nan", ValueError), ("NaN", ValueError), ("1e300", OverflowError)])
def test_cap_that_is_not_finite_cannot_be_computed(monkeypatch, value, error):
    monkeypatch.setenv("TALVORIN_AVATAR_CACHE_GB", value)
    with pytest.raises(error):
        _open._cache_cap_bytes()


def test_cache_root_is_read_at_each_call(monkeypatch):
    monkeypatch.delenv("TALVORIN_CACHE_DIR", raising=False)
    assert _open._cache_root() == os.path.expanduser("~/.cache/talvorin")
    for value, root in [
        ("", ""),  # empty is used as it is, not replaced by the default
        ("rel/dir", "rel/dir"),
        ("~/x", os.path.expanduser("~/x")),
        ("/a/~b", "/a/~b"),
        ("~nosuchuser_tv/x", "~nosuchuser_tv/x"),
    ]:
        monkeypatch.setenv("TALVORIN_CACHE_DIR", value)
        assert _open._cache_root() == root


def _memo_path(avatars, source, st):
    identity = "\0".join([os.path.abspath(source), str(st.st_size), str(st.st_mtime_ns), str(st.st_ino)])
    return avatars / ".idx" / hashlib.sha256(identity.encode("utf-8")).hexdigest()[:32]


def test_key_is_the_content_digest_and_is_memoised(cache, tmp_path):
    data = b"avatar bytes " * 1000
    src = tmp_path / "a.bin"
    src.write_bytes(data)
    st = os.stat(src)
    assert _open._content_key(str(src), st, str(cache)) == key_of(data)
    memo = _memo_path(cache, str(src), st)
    assert memo.read_text() == key_of(data)[7:]
    assert [p.name for p in (cache / ".idx").iterdir()] == [memo.name]  # no temporary memo left

    # The memo is trusted as it stands: nothing else is consulted.
    memo.write_text("0123456789abcdef0123456789abcdef\n")
    assert _open._content_key(str(src), st, str(cache)) == "sha256-0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize(
    "content",
    [
        "0123456789ABCDEF0123456789ABCDEF",
        "sha256-0123456789abcdef0123456789abcdef",
        "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef0",
        "",
        b"\xff\xfe0123456789abcdef0123456789abcdef",
    ],
)
def test_unusable_memo_is_rehashed_and_rewritten(cache, tmp_path, content):
    src = tmp_path / "a.bin"
    src.write_bytes(b"payload")
    st = os.stat(src)
    memo = _memo_path(cache, str(src), st)
    memo.parent.mkdir(parents=True)
    memo.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert _open._content_key(str(src), st, str(cache)) == key_of(b"payload")
    assert memo.read_bytes() == key_of(b"payload")[7:].encode()


def test_memo_per_absolute_path_one_key_per_content(cache, tmp_path, monkeypatch):
    src = tmp_path / "a.bin"
    src.write_bytes(b"same bytes")
    link = tmp_path / "link.bin"
    link.symlink_to(src)
    hard = tmp_path / "hard.bin"
    os.link(src, hard)
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    keys = {
        _open._content_key(p, os.stat(p), str(cache))
        for p in [str(src), "a.bin", "./sub/../a.bin", str(tmp_path) + "//a.bin", str(link), str(hard)]
    }
    assert keys == {key_of(b"same bytes")}
    # A relative and an absolute spelling share one memo; a link and a hard link have their own.
    assert len(os.listdir(cache / ".idx")) == 3


def test_rewrite_with_same_identity_keeps_memoised_key(cache, tmp_path):
    src = tmp_path / "a.bin"
    src.write_bytes(b"first")
    st = os.stat(src)
    old = _open._content_key(str(src), st, str(cache))
    src.write_bytes(b"other")  # same size and inode
    os.utime(src, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert _open._content_key(str(src), os.stat(src), str(cache)) == old
    os.utime(src, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    assert _open._content_key(str(src), os.stat(src), str(cache)) == key_of(b"other")


def test_empty_file_and_large_file(cache, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert _open._content_key(str(empty), os.stat(empty), str(cache)) == "sha256-e3b0c44298fc1c149afbf4c8996fb924"
    big = tmp_path / "big"
    data = os.urandom((4 << 20) * 2 + 123)  # crosses the 4 MiB read boundary twice
    big.write_bytes(data)
    assert _open._content_key(str(big), os.stat(big), str(cache)) == key_of(data)


def test_memo_directory_that_cannot_be_made_still_hashes(cache, tmp_path):
    cache.mkdir(parents=True)
    (cache / ".idx").write_bytes(b"a file in the way")
    src = tmp_path / "a.bin"
    src.write_bytes(b"x")
    for _ in range(2):
        assert _open._content_key(str(src), os.stat(src), str(cache)) == key_of(b"x")
    # Nor can the avatars directory itself be made: still no error.
    blocked = tmp_path / "blocked"
    blocked.write_bytes(b"")
    assert _open._content_key(str(src), os.stat(src), str(blocked / "avatars")) == key_of(b"x")


def test_errors_of_reading_the_avatar_reach_the_caller(cache, tmp_path):
    src = tmp_path / "a.bin"
    src.write_bytes(b"x")
    st = os.stat(src)
    src.unlink()
    with pytest.raises(FileNotFoundError):
        _open._content_key(str(src), st, str(cache))
    with pytest.raises(OSError) as e:  # status fine, reading fails
        _open._content_key("/proc/self/mem", os.stat("/proc/self/mem"), str(cache))
    assert e.value.errno == 5
    with pytest.raises(UnicodeEncodeError):
        _open._content_key(str(tmp_path / "bad\udcff"), st, str(cache))


def test_a_directory_given_as_the_avatar_file_is_an_is_a_directory_error(tmp_path):
    d = tmp_path / "not-a-file"
    d.mkdir()
    with pytest.raises(IsADirectoryError) as err:
        _open._content_key(str(d), os.stat(d), str(tmp_path / "cache"))
    assert err.value.errno == 21 and err.value.filename == str(d)
