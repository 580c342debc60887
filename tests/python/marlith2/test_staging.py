"""Staged model files: container and zip members written to temporary files,
released once loaded, and dropped at process exit."""

import bz2
import ctypes
import os
import pathlib
import random
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest

import tflite_kit
from conftest import HOST_PROGRAM, host_env
from qva import RawZipEntry, deflate_zeros, raw_zip_bytes, write_bundle_set, write_qva, write_zip, zip_bytes
from talvorin._marlith2 import _host_internals as h

PREFIX = "[render-stream-host-litert] "


@pytest.fixture(autouse=True)
def clean_stage(tmp_path, monkeypatch):
    """Each test starts with nothing staged, a private system temp dir and no
    stage directory set."""
    h._drop_staged()
    tmp = tmp_path / "systmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.delenv("MARLITH2_STAGE_DIR", raising=False)
    yield tmp
    h._drop_staged()


@pytest.fixture
def container(tmp_path):
    return str(write_qva(tmp_path / "bundle.qva", {"models/identity.tflite": b"\x00model\xff"}))


@pytest.mark.parametrize("value", [None, "", "   ", "\t\n"])
def test_no_stage_dir_means_system_temp_dir(clean_stage, container, monkeypatch, capfd, value):
    if value is not None:
        monkeypatch.setenv("MARLITH2_STAGE_DIR", value)
    assert h._stage_dir() is None
    p = h._stage_tflite(container, "identity.tflite", b"abc")
    assert os.path.dirname(p) == str(clean_stage)
    assert capfd.readouterr().err == ""


def test_system_temp_dir_is_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rel").mkdir()
    monkeypatch.setenv("TMPDIR", "rel")
    assert h.system_temp_dir() == str(tmp_path / "rel")


def test_stage_dir_trimmed_and_created_with_parents(tmp_path, container, monkeypatch, capfd):
    target = tmp_path / "a" / "b" / "c"
    monkeypatch.setenv("MARLITH2_STAGE_DIR", f"  {target}\t")
    assert h._stage_dir() == str(target)
    assert target.is_dir()
    assert h._stage_dir() == str(target)  # an existing directory is fine
    p = h._stage_tflite(container, "models/identity.tflite", b"abc")
    assert os.path.dirname(p) == str(target)
    assert capfd.readouterr().err == ""


def test_relative_stage_dir_is_used_unchanged(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MARLITH2_STAGE_DIR", "stage/here")
    assert h._stage_dir() == "stage/here"
    assert (tmp_path / "stage" / "here").is_dir()


@pytest.mark.parametrize(
    "make,err",
    [
        (lambda t: (t / "file").write_bytes(b"x") and t / "file", "[Errno 17] File exists: {q}"),
        (lambda t: (t / "file").write_bytes(b"x") and t / "file" / "sub", "[Errno 20] Not a directory: {q}"),
        (lambda t: os.symlink(t / "nowhere", t / "dangling") or t / "dangling" / "sub",
         "[Errno 2] No such file or directory: {q}"),
    ],
    ids=["regular file", "under a regular file", "under a dangling link"],
)
def test_unusable_stage_dir_is_logged_per_staging(clean_stage, tmp_path, container, monkeypatch, capfd, make, err):
    bad = str(make(tmp_path))
    monkeypatch.setenv("MARLITH2_STAGE_DIR", f" {bad} ")
    p1 = h._stage_tflite(container, "identity.tflite", b"1")
    p2 = h._stage_tflite(container, "identity.tflite", b"2")
    assert os.path.dirname(p1) == os.path.dirname(p2) == str(clean_stage)
    line = (
        f"{PREFIX}MARLITH2_STAGE_DIR={bad!r} unusable ({err.format(q=repr(bad))})"
        " \u2014 staging in the default temp dir instead\n"
    )
    assert capfd.readouterr().err == line * 2


def test_stage_dir_value_is_quoted_as_python_does(tmp_path, monkeypatch, capfd):
    (tmp_path / "it's").write_bytes(b"")
    bad = str(tmp_path / "it's")
    monkeypatch.setenv("MARLITH2_STAGE_DIR", bad)
    assert h._stage_dir() is None
    assert f'MARLITH2_STAGE_DIR="{bad}" unusable' in capfd.readouterr().err


def test_container_member_is_staged_exclusively(container):
    data = bytes(range(256)) * 100
    p = h._stage_tflite(container, "models/identity.tflite", data)
    name = os.path.basename(p)
    assert name.endswith("_identity.tflite") and len(name) > len("_identity.tflite")
    assert pathlib.Path(p).read_bytes() == data
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600
    assert h.staged() == [p]
    q = h._stage_tflite(container, "identity.tflite", b"")
    assert q != p and pathlib.Path(q).read_bytes() == b""
    assert h.staged() == [p, q]


def test_directory_bundle_member_used_in_place(tmp_path):
    d = tmp_path / "bundle"
    d.mkdir()
    (d / "combined_litert.tflite").write_bytes(b"own")
    (d / "identity.tflite").mkdir()  # not a regular file: staged like a container member
    own = h._stage_tflite(str(d), "combined_litert.tflite", b"ignored")
    assert own == str(d / "combined_litert.tflite")
    assert h.staged() == []
    staged = h._stage_tflite(str(d), "identity.tflite", b"bytes")
    assert h.staged() == [staged]
    assert pathlib.Path(staged).read_bytes() == b"bytes"
    h._release_staged([own, staged])
    h._drop_staged()
    assert (d / "combined_litert.tflite").read_bytes() == b"own"
    assert not os.path.exists(staged)


@pytest.mark.parametrize("kind", ["qva", "zip"])
def test_archive_member_streamed_to_its_staged_file(clean_stage, tmp_path, kind):
    big = os.urandom((5 << 20) // 2)
    b = str(write_bundle_set(tmp_path, {"models/identity.tflite": big})[kind])
    p = h._stage_member(b, "identity.tflite")
    assert os.path.dirname(p) == str(clean_stage) and p.endswith("_identity.tflite")
    assert pathlib.Path(p).read_bytes() == big
    assert h.staged() == [p]
    with pytest.raises(FileNotFoundError, match="holds no member .gone.tflite."):
        h._stage_member(b, "gone.tflite")  # a member that is not there leaves no file either
    assert h.staged() == [p] and os.listdir(clean_stage) == [os.path.basename(p)]


def test_directory_member_staged_in_place_unread(tmp_path):
    d = tmp_path / "bundle"
    d.mkdir()
    (d / "identity.tflite").write_bytes(b"own")
    os.chmod(d / "identity.tflite", 0)  # never opened: LiteRT reads it where it lies
    assert h._stage_member(str(d), "identity.tflite") == str(d / "identity.tflite")
    assert h.staged() == []


def test_damaged_zip_member_leaves_no_staged_file(clean_stage, tmp_path):
    data = os.urandom(3 << 20)
    raw = bytearray(zip_bytes({"identity.tflite": data}, compression=zipfile.ZIP_STORED))
    raw[raw.index(data) + (2 << 20)] ^= 0xFF
    b = tmp_path / "bad.zip"
    b.write_bytes(bytes(raw))
    with pytest.raises(RuntimeError, match="member 'identity.tflite' fails its CRC-32 check"):
        h._stage_member(str(b), "identity.tflite")
    assert h.staged() == [] and os.listdir(clean_stage) == []


def test_release_removes_only_staged_paths(tmp_path, container):
    a = h._stage_tflite(container, "identity.tflite", b"a")
    b = h._stage_tflite(container, "shared-enc.tflite", b"b")
    stranger = tmp_path / "not-staged.tflite"
    stranger.write_bytes(b"s")
    h._release_staged(p for p in [pathlib.Path(a), str(stranger)])  # any iterable, path objects too
    assert not os.path.exists(a) and os.path.exists(b) and stranger.exists()
    assert h.staged() == [b]
    h._release_staged([a, str(stranger)])  # a second call changes nothing
    assert h.staged() == [b] and stranger.exists()


def test_release_refused_keeps_listing_and_drop_gives_up(container):
    p = h._stage_tflite(container, "identity.tflite", b"x")
    os.remove(p)
    os.mkdir(p)  # unlink() now refuses: a directory stands at the path
    (pathlib.Path(p) / "keep").write_bytes(b"")
    h._release_staged([p])
    assert h.staged() == [p]
    h._drop_staged()  # refused again, dropped all the same
    assert h.staged() == []
    assert os.path.isdir(p)


IN_DELETE = 0x200


def _deleted_names(watch_dir, run):
    """Runs `run()` and returns the names deleted in `watch_dir`, in order."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0
    try:
        assert libc.inotify_add_watch(fd, str(watch_dir).encode(), IN_DELETE) >= 0
        result = run()
        names = []
        try:
            buf = os.read(fd, 65536)
        except BlockingIOError:
            buf = b""
        i = 0
        while i < len(buf):
            _, mask, _, n = struct.unpack_from("iIII", buf, i)
            name = buf[i + 16 : i + 16 + n].rstrip(b"\0").decode()
            if mask & IN_DELETE:
                names.append(name)
            i += 16 + n
        return result, names
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "ending,status",
    [("pass", 0), ("sys.exit(3)", 3), ("raise ValueError('boom')", 1)],
    ids=["normal end", "exit status", "uncaught error"],
)
def test_staged_files_dropped_newest_first_at_process_exit(tmp_path, ending, status):
    stage = tmp_path / "stage"
    stage.mkdir()
    bundle = write_qva(tmp_path / "b.qva", {"x": b""})
    code = textwrap.dedent(
        f"""
        import sys
        from talvorin._marlith2 import _host_internals as h
        h.register_drop_staged_at_exit()
        first = h._stage_tflite({str(bundle)!r}, "identity.tflite", b"1")
        second = h._stage_tflite({str(bundle)!r}, "shared-enc.tflite", b"2")
        print(first); print(second, flush=True)
        {ending}
        """
    )
    env = {**os.environ, "MARLITH2_STAGE_DIR": str(stage)}
    r, deleted = _deleted_names(
        stage, lambda: subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    )
    assert r.returncode == status, r.stderr
    first, second = r.stdout.split()
    assert os.path.dirname(first) == str(stage)
    assert deleted == [os.path.basename(second), os.path.basename(first)]
    assert list(stage.iterdir()) == []


def test_failed_write_leaves_no_file_and_no_listing(tmp_path):
    stage = tmp_path / "stage"
    stage.mkdir()
    bundle = write_qva(tmp_path / "b.qva", {"x": b""})
    code = textwrap.dedent(
        f"""
        import resource, signal
        from talvorin._marlith2 import _host_internals as h
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))  # writes past 1000 bytes fail
        try:
            h._stage_tflite({str(bundle)!r}, "identity.tflite", b"x" * 5000)
        except OSError as e:
            print(e.errno, h.staged())
        """
    )
    env = {**os.environ, "MARLITH2_STAGE_DIR": str(stage)}
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert r.stdout.split() == ["27", "[]"], r.stderr  # EFBIG
    assert list(stage.iterdir()) == []


# --- zip model members against the stage directory's room: a 64 MB tmpfs ------------

MB64 = 64 << 20
GIB = 1 << 30
CANON = bytes(299520)


@pytest.fixture
def tmpfs_stage(tmpfs, monkeypatch):
    """MARLITH2_STAGE_DIR on a tmpfs of its own of 64 MB."""
    stage = tmpfs("64m", "stage")
    monkeypatch.setenv("MARLITH2_STAGE_DIR", str(stage))
    return stage


def free_bytes(d):
    v = os.statvfs(d)
    return v.f_bavail * v.f_frsize


def raw_zip(path, *entries):
    path.write_bytes(raw_zip_bytes(list(entries)))
    return path


def random_deflate(n):
    """(raw deflate stream, CRC-32) of n random bytes, which deflate by nothing."""
    data = os.urandom(n)
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(), zlib.crc32(data)


# What each zip compression method makes of a model in a compressed byte at
# most, and the bytes allowed beyond that: (method, its name in a refusal,
# bytes a byte, slack).
CEILINGS = [(8, "deflate", 1032, 1024), (9, "Deflate64", 29128, 1024), (12, "bzip2", 1000000, 1024),
            (14, "LZMA", 8000, 65536), (95, "xz", 8000, 65536), (93, "zstd", 32768, 1024)]


def ceiling(method, compressed):
    _, _, per_byte, slack = next(c for c in CEILINGS if c[0] == method)
    return per_byte * compressed + slack


def method_refusal(name, declared, compressed):
    return f"declares {declared} bytes, more than {name} makes of any model in {compressed} compressed bytes"


def room_refusal(declared, stage):
    return f"declares {declared} bytes, more than the {MB64} bytes free in the stage directory {str(stage)!r}"


ZEROS_2 = deflate_zeros(2)  # 2 MiB of zeros in about 2 KB
R20K, R20K_CRC = random_deflate(20000)
BZ8 = bz2.compress(bytes(8 << 20))  # 8 MiB of zeros in about 40 bytes
AT_DEFLATE_CEILING = 1032 * len(R20K) + 1024


@pytest.mark.parametrize("entry,refusal", [
    # More than the method can make: gigabytes declared by a stream of a few KB, deflated or bzip2.
    (lambda: RawZipEntry("identity.tflite", ZEROS_2, 8, 3 * GIB, 0),
     lambda s: method_refusal("deflate", 3 * GIB, len(ZEROS_2))),
    (lambda: RawZipEntry("identity.tflite", BZ8, 12, 3 * GIB, zlib.crc32(bytes(8 << 20))),
     lambda s: method_refusal("bzip2", 3 * GIB, len(BZ8))),
    # A byte past deflate's ceiling is too many; the ceiling itself is judged by its stream.
    (lambda: RawZipEntry("identity.tflite", R20K, 8, AT_DEFLATE_CEILING + 1, 0),
     lambda s: method_refusal("deflate", AT_DEFLATE_CEILING + 1, len(R20K))),
    (lambda: RawZipEntry("identity.tflite", R20K, 8, AT_DEFLATE_CEILING, R20K_CRC),
     lambda s: f"inflates to 20000 bytes, its entry declares {AT_DEFLATE_CEILING}"),
    # Within what the method can make, but more than the stage directory holds.
    (lambda: RawZipEntry("identity.tflite", os.urandom(2 << 20), 8, 100 << 20, 0), lambda s: room_refusal(100 << 20, s)),
    (lambda: RawZipEntry("identity.tflite", os.urandom(100), 12, 80 << 20, 0), lambda s: room_refusal(80 << 20, s)),
    (lambda: RawZipEntry("identity.tflite", bytes(5000), 0, 3 * GIB, 0), lambda s: room_refusal(3 * GIB, s)),
    (lambda: RawZipEntry("identity.tflite", bytes(5000), 0, MB64 + 1, 0), lambda s: room_refusal(MB64 + 1, s)),
], ids=["deflate 3 GiB from 2 KB", "bzip2 3 GiB from 8 MiB of zeros", "deflate ceiling and a byte",
        "deflate ceiling", "deflate 100 MiB from 2 MiB", "bzip2 80 MiB from 100 bytes", "stored 3 GiB from 5 KB",
        "stored a byte past the room"])
def test_zip_model_past_its_method_or_room_is_refused_unwritten(tmpfs_stage, tmp_path, entry, refusal):
    e = entry()
    b = raw_zip(tmp_path / "b.zip", e)
    with pytest.raises(RuntimeError) as err:
        h._stage_member(str(b), "identity.tflite")
    assert str(err.value) == f"bad zip archive {str(b)!r}: member 'identity.tflite' {refusal(tmpfs_stage)}"
    assert h.staged() == [] and os.listdir(tmpfs_stage) == []
    assert free_bytes(tmpfs_stage) == MB64


@pytest.mark.parametrize("method,name,per_byte,slack", CEILINGS, ids=[c[1] for c in CEILINGS])
@pytest.mark.parametrize("compressed", [0, 2, 1000])
def test_each_method_is_judged_by_its_own_ceiling(tmp_path, method, name, per_byte, slack, compressed):
    # A byte past the ceiling is refused before anything is read; the ceiling
    # itself goes on to the reader (whose stream here is no stream of that
    # method, or a method this reader cannot read).
    stream = os.urandom(compressed)
    most = per_byte * compressed + slack
    b = raw_zip(tmp_path / "b.zip", RawZipEntry("m", stream, method, most + 1, 0))
    with pytest.raises(RuntimeError) as err:
        h._member_stream(str(b), ["m"])
    assert str(err.value) == f"bad zip archive {str(b)!r}: member 'm' " + method_refusal(name, most + 1, compressed)
    b = raw_zip(tmp_path / "b.zip", RawZipEntry("m", stream, method, most, 0))
    with pytest.raises(RuntimeError) as err:
        h._member_stream(str(b), ["m"])
    assert str(err.value).startswith(f"bad zip archive {str(b)!r}") and " makes of any model " not in str(err.value)


def zeros_by(method, n_mib, head=b""):
    """A stream of `head` and then n_mib MiB of zeros, as compressed as the
    method's own tool makes it."""
    import lzma

    mib = bytes(1 << 20)
    extreme = {"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME}
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
    elif method == 12:
        c = bz2.BZ2Compressor(9)
    elif method == 14:
        c = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[extreme])
    elif method == 95:
        c = lzma.LZMACompressor(lzma.FORMAT_XZ, preset=9 | lzma.PRESET_EXTREME)
    elif method == 93:
        if not shutil.which("zstd"):
            pytest.skip("no zstd program")
        return subprocess.run(["zstd", "-19", "-c"], input=head + mib * n_mib, capture_output=True, check=True).stdout
    else:
        pytest.skip("no compressor of this method here")
    stream = c.compress(head) + b"".join(c.compress(mib) for _ in range(n_mib)) + c.flush()
    if method == 14:  # the zip form: version, the properties' length, the properties, the raw stream
        props = lzma._encode_filter_properties(extreme)
        stream = struct.pack("<BBH", 9, 4, len(props)) + props + stream
    return stream


@pytest.mark.parametrize("method", [c[0] for c in CEILINGS], ids=[c[1] for c in CEILINGS])
def test_a_model_of_zero_weights_as_compressed_as_it_gets_is_within_its_method_bound(tmpfs_stage, tmp_path, method):
    # A model whose weights are all zeros (untrained) is the most that any
    # honest member compresses: 4 KiB of graph, names and shapes that hardly
    # compress, then 96 MiB of zeros. The method's own tool at its strongest
    # stays within the bound, so the member passes it and meets the stage
    # directory's room.
    head = random.Random(7).randbytes(4096)
    n = len(head) + (96 << 20)
    stream = zeros_by(method, 96, head)
    assert n <= ceiling(method, len(stream))
    b = raw_zip(tmp_path / "b.zip", RawZipEntry("identity.tflite", stream, method, n, 0))
    with pytest.raises(RuntimeError) as err:
        h._stage_member(str(b), "identity.tflite")
    assert str(err.value) == f"bad zip archive {str(b)!r}: member 'identity.tflite' {room_refusal(n, tmpfs_stage)}"
    assert os.listdir(tmpfs_stage) == []


def test_bzip2_runs_past_any_model_are_refused_before_staging(tmpfs_stage, tmp_path):
    # bzip2 alone can make more than a million bytes a byte, of one byte
    # repeated: 256 MiB of zeros in about 200 bytes is no model, and is
    # refused before any of it is staged, although its stream is intact.
    n = 256 << 20
    stream = zeros_by(12, n >> 20)
    assert n > ceiling(12, len(stream))
    b = raw_zip(tmp_path / "b.zip", RawZipEntry("identity.tflite", stream, 12, n, 0))
    with pytest.raises(RuntimeError) as err:
        h._stage_member(str(b), "identity.tflite")
    assert str(err.value) == (f"bad zip archive {str(b)!r}: member 'identity.tflite' "
                              + method_refusal("bzip2", n, len(stream)))
    assert os.listdir(tmpfs_stage) == []


@pytest.mark.parametrize("entry", [
    # Honest members that fit: stored (never judged by proportion), deflated,
    # zeros deflated about 1,000 times (small or large), and zeros by bzip2
    # (200,000 times).
    lambda: (lambda d: RawZipEntry("identity.tflite", d, 0, len(d), zlib.crc32(d)))(os.urandom(16 << 20)),
    lambda: (lambda s: RawZipEntry("identity.tflite", s[0], 8, 16 << 20, s[1]))(random_deflate(16 << 20)),
    lambda: RawZipEntry("identity.tflite", deflate_zeros(1), 8, 1 << 20, zlib.crc32(bytes(1 << 20))),
    lambda: RawZipEntry("identity.tflite", zeros_by(8, 48), 8, 48 << 20, zlib.crc32(bytes(48 << 20))),
    lambda: RawZipEntry("identity.tflite", BZ8, 12, 8 << 20, zlib.crc32(bytes(8 << 20))),
], ids=["stored 16 MiB", "deflated 16 MiB", "deflated 1 MiB of zeros", "deflated 48 MiB of zeros",
        "bzip2 8 MiB of zeros"])
def test_zip_model_that_fits_is_staged(tmpfs_stage, tmp_path, entry):
    e = entry()
    b = raw_zip(tmp_path / "b.zip", e)
    p = h._stage_member(str(b), "identity.tflite")
    assert os.path.dirname(p) == str(tmpfs_stage) and os.path.getsize(p) == e.size
    assert zlib.crc32(pathlib.Path(p).read_bytes()) == e.crc
    h._release_staged([p])
    assert os.listdir(tmpfs_stage) == []


def run_host(bundle, stage):
    return subprocess.run([str(HOST_PROGRAM), "render-stream", str(bundle)], input=b"", capture_output=True,
                          env=host_env(HOME=str(stage.parent / "home"), TALVORIN_DEPS_DIR=str(stage.parent / "deps"),
                                       MARLITH2_STAGE_DIR=str(stage)), timeout=300)


def test_host_refuses_a_hostile_zip_model_and_leaves_the_stage_empty(tmpfs_stage, tmp_path):
    # A few KB declaring 3 GiB: refused before a byte of it is staged.
    model = RawZipEntry("combined_litert.tflite", ZEROS_2, 8, 3 * GIB, 0)
    b = raw_zip(tmp_path / "b.zip", RawZipEntry("canon.bin", CANON, 0, len(CANON), zlib.crc32(CANON)), model)
    r = run_host(b, tmpfs_stage)
    assert (r.returncode, r.stdout) == (1, b""), r.stderr.decode()[-2000:]
    last = [l for l in r.stderr.decode().splitlines() if not l.startswith("INFO: ")][-1]
    assert last == (f"RuntimeError: bad zip archive {str(b)!r}: member 'combined_litert.tflite' "
                    + method_refusal("deflate", 3 * GIB, len(ZEROS_2)))
    assert os.listdir(tmpfs_stage) == [] and free_bytes(tmpfs_stage) == MB64


@pytest.mark.parametrize("kind", ["demo avatar", "model of zero weights"])
def test_host_loads_a_zip_bundle_whose_model_deflates_far(tmpfs_stage, tmp_path, kind):
    # The demo avatar's model deflates about 144 times; a model whose 16 MB of
    # weights are zeros (untrained) about 900 times. Both are honest and load.
    if kind == "demo avatar":
        import demo

        members = {p.name: p.read_bytes() for p in demo.make_bundle(tmp_path).iterdir()}
    else:
        model = tflite_kit.write_combined(tmp_path / "zeros.tflite", ballast_mb=16, ballast_zeros=True)
        members = {"combined_litert.tflite": model.read_bytes(), "canon.bin": CANON}
    b = write_zip(tmp_path / "b.zip", members)
    with zipfile.ZipFile(b) as z:
        info = z.getinfo("combined_litert.tflite")
        assert info.compress_type == zipfile.ZIP_DEFLATED and info.file_size > 100 * info.compress_size
    r = run_host(b, tmpfs_stage)
    assert r.returncode == 0, r.stderr.decode()[-2000:]
    assert r.stdout.startswith(b"READY "), r.stdout[:200]
    assert os.listdir(tmpfs_stage) == []


def test_host_loads_an_honest_zip_bundle_staged_on_the_tmpfs(tmpfs_stage, tmp_path, m2_models):
    # The two-artifact split stages both of its models; the larger combined model
    # (with 12 MB of weights) stages alone.
    split = {"identity.tflite": pathlib.Path(m2_models["identity"]).read_bytes(),
             "shared-enc.tflite": pathlib.Path(m2_models["shared"]).read_bytes(), "canon.bin": CANON}
    big = tflite_kit.write_combined(tmp_path / "big.tflite", ballast_mb=12).read_bytes()
    logs = {}
    for name, members in [("split", split), ("combined", {"combined_litert.tflite": big, "canon.bin": CANON})]:
        r = run_host(write_zip(tmp_path / f"{name}.zip", members), tmpfs_stage)
        assert r.returncode == 0, r.stderr.decode()[-2000:]
        assert r.stdout.startswith(b"READY "), (name, r.stdout[:200])
        assert os.listdir(tmpfs_stage) == []
        logs[name] = r.stderr.decode().splitlines()
    # Both halves of the split were staged there.
    head = PREFIX + "two-artifact split: enc="
    enc, ident = next(l for l in logs["split"] if l.startswith(head))[len(head):].split(" + id=")
    assert os.path.dirname(enc) == os.path.dirname(ident) == str(tmpfs_stage)
