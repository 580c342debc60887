"""open(source): argument checks, service codes, the engine id, refusals of
what cannot run here, and the hand-over to engine construction."""

import json
import os
import sys
import types

import pytest

import qva
import talvorin
import talvorin._open as o
from talvorin._errors import AvatarError, InvalidAvatar, NotSupported

CANNOT_RUN = (
    "that avatar cannot run on this machine. Render it in the cloud with the Video API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux."
)


def service_message(code):
    return (
        f"{code} names an avatar held by the service, and this package renders an avatar that is on "
        f"this machine. Run `python -m talvorin render {code} <audio>` to fetch it and render it here, "
        "or render it in the cloud with the Video API (POST /v1/video/generate)."
    )


class Calls:
    """Records the calls open() makes of the module's own functions."""

    def __init__(self, monkeypatch, engine_id="ondrel2-light", apple=False, runtime=True):
        self.log = []
        self.engine_id = engine_id

        def engine_of(source):
            self.log.append(("engine_of", source))
            if isinstance(self.engine_id, BaseException):
                raise self.engine_id
            return self.engine_id

        def runtime_present():
            self.log.append(("runtime",))
            return runtime

        def apple_bundled():
            self.log.append(("apple",))
            return apple

        def build_engine(source, engine_id):
            self.log.append(("build", source, engine_id))
            return "prebuilt-engine"

        def open_engine(source, engine_id, prebuilt):
            self.log.append(("open_engine", source, engine_id, prebuilt))
            return "the-avatar"

        for name, fn in [("_engine_of", engine_of), ("_ondrel1_runtime_present", runtime_present),
                         ("_apple_host_bundled", apple_bundled), ("_build_engine", build_engine),
                         ("_open_engine", open_engine)]:
            monkeypatch.setattr(o, name, fn)


@pytest.fixture
def avatar_dir(tmp_path):
    d = tmp_path / "avatar"
    d.mkdir()
    return d


class BytesPath:
    def __fspath__(self):
        return b"/tmp"


@pytest.mark.parametrize("source, type_name", [
    (b"/tmp", "bytes"), (BytesPath(), "bytes"), (None, "NoneType"), (5, "int"), (["x"], "list"),
])
def test_a_source_that_is_not_text_is_a_type_error(source, type_name):
    with pytest.raises(TypeError) as err:
        o.open(source)
    assert str(err.value) == "open() takes the path of an avatar; got " + type_name
    assert not isinstance(err.value, AvatarError)


def test_the_empty_text_is_refused_before_anything_else(monkeypatch):
    calls = Calls(monkeypatch)
    with pytest.raises(InvalidAvatar) as err:
        o.open("")
    assert err.value.args[0] == "open() needs an avatar to open"
    assert calls.log == []


@pytest.mark.parametrize("text, is_code", [
    ("ABCDEFGHIJ", True),
    ("A123456789", True),
    ("Z0Z0Z0Z0Z0", True),
    ("abcdefghij", False),   # lower case
    ("ABCDEFGHI", False),    # nine characters
    ("ABCDEFGHIJK", False),  # eleven
    ("1BCDEFGHIJ", False),   # a digit first
    ("ABCDEFGHIJ\n", False),  # the whole text must be the code
    ("ABCDE-GHIJ", False),
])
def test_a_missing_avatar_is_a_service_code_or_simply_missing(monkeypatch, tmp_path, text, is_code):
    monkeypatch.chdir(tmp_path)
    calls = Calls(monkeypatch)
    if is_code:
        with pytest.raises(NotSupported) as err:
            o.open(text)
        assert err.value.args[0] == service_message(text)
    else:
        with pytest.raises(InvalidAvatar) as err:
            o.open(text)
        assert err.value.args[0] == "no avatar at " + text
    assert getattr(err.value, "detail", None) is None
    assert calls.log == []


@pytest.mark.parametrize("kind", ["dir", "file"])
def test_an_existing_avatar_named_like_a_code_is_opened(monkeypatch, tmp_path, kind):
    monkeypatch.chdir(tmp_path)
    if kind == "dir":
        (tmp_path / "ABCDEFGHIJ").mkdir()
    else:
        (tmp_path / "ABCDEFGHIJ").write_bytes(b"x")
    calls = Calls(monkeypatch)
    assert o.open("ABCDEFGHIJ") == "the-avatar"
    assert calls.log == [("engine_of", "ABCDEFGHIJ"), ("open_engine", "ABCDEFGHIJ", "ondrel2-light", None)]


@pytest.mark.parametrize("name", ["dangling-link", "missing/deeper", "with\0nul", "file/below-a-file"])
def test_paths_whose_status_cannot_be_taken_name_nothing(monkeypatch, tmp_path, name):
    (tmp_path / "dangling-link").symlink_to(tmp_path / "nowhere")
    (tmp_path / "file").write_bytes(b"")
    calls = Calls(monkeypatch)
    source = str(tmp_path / name)
    with pytest.raises(InvalidAvatar) as err:
        o.open(source)
    assert err.value.args[0] == "no avatar at " + source
    assert calls.log == []


def test_source_is_passed_on_unchanged_and_path_objects_as_their_text(monkeypatch, avatar_dir):
    calls = Calls(monkeypatch)
    relative = os.path.relpath(avatar_dir)
    for source, text in [(avatar_dir, str(avatar_dir)), (str(avatar_dir) + "/", str(avatar_dir) + "/"),
                         (relative, relative)]:
        calls.log.clear()
        assert o.open(source=source) == "the-avatar"
        assert calls.log == [("engine_of", text), ("open_engine", text, "ondrel2-light", None)]
        assert type(calls.log[0][1]) is str


def test_open_takes_exactly_one_argument(avatar_dir):
    with pytest.raises(TypeError):
        o.open()
    with pytest.raises(TypeError):
        o.open(str(avatar_dir), None)
    with pytest.raises(TypeError):
        o.open(path=str(avatar_dir))


def test_an_unreadable_manifest_is_not_a_usable_avatar(monkeypatch, avatar_dir):
    problem = PermissionError(13, "Permission denied")
    calls = Calls(monkeypatch, engine_id=problem)
    with pytest.raises(InvalidAvatar) as err:
        o.open(str(avatar_dir))
    assert err.value.args[0] == "that is not a usable avatar"
    assert err.value.detail is problem
    assert err.value.__cause__ is None and err.value.__suppress_context__
    assert [c[0] for c in calls.log] == ["engine_of"]


def test_other_errors_of_the_engine_id_reach_the_caller(monkeypatch, avatar_dir):
    problem = ValueError("bad json")
    Calls(monkeypatch, engine_id=problem)
    with pytest.raises(ValueError) as err:
        o.open(str(avatar_dir))
    assert err.value is problem


@pytest.mark.parametrize("runtime, refused", [(True, False), (False, True)])
def test_ondrel1_avatars_need_the_native_runtime(monkeypatch, avatar_dir, runtime, refused):
    calls = Calls(monkeypatch, engine_id="ondrel1", runtime=runtime)
    if refused:
        with pytest.raises(NotSupported) as err:
            o.open(str(avatar_dir))
        assert err.value.args[0] == CANNOT_RUN
        assert [c[0] for c in calls.log] == ["engine_of", "runtime"]
    else:
        o.open(str(avatar_dir))
        assert [c[0] for c in calls.log] == ["engine_of", "runtime", "open_engine"]


@pytest.mark.parametrize("engine_id", ["ondrel2-light", "ondrel2-golden", "ondrel2-unified", "marlith-2", "x"])
def test_only_ondrel1_and_marlith2_ask_their_extra_questions(monkeypatch, avatar_dir, engine_id):
    calls = Calls(monkeypatch, engine_id=engine_id, apple=True, runtime=False)
    o.open(str(avatar_dir))
    assert calls.log == [("engine_of", str(avatar_dir)), ("open_engine", str(avatar_dir), engine_id, None)]


@pytest.mark.parametrize("apple", [True, False])
def test_marlith2_is_built_ahead_when_an_apple_host_is_bundled(monkeypatch, avatar_dir, apple):
    calls = Calls(monkeypatch, engine_id="marlith2", apple=apple)
    o.open(str(avatar_dir))
    src = str(avatar_dir)
    if apple:
        assert calls.log == [("engine_of", src), ("apple",), ("build", src, "marlith2"),
                             ("open_engine", src, "marlith2", "prebuilt-engine")]
    else:
        assert calls.log == [("engine_of", src), ("apple",), ("open_engine", src, "marlith2", None)]


def test_an_unknown_engine_id_is_refused_by_engine_construction(monkeypatch, avatar_dir):
    monkeypatch.setattr(o, "_engine_of", lambda source: "ondrel9")
    with pytest.raises(NotSupported) as err:
        o.open(str(avatar_dir))
    assert err.value.args[0] == CANNOT_RUN
    assert getattr(err.value, "detail", None) is None
    assert err.value.__cause__ is None


# ------------------------------------------------------------- _engine_of


def fake_module(monkeypatch, name, **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    monkeypatch.setitem(sys.modules, name, mod)
    return mod


def test_engine_of_reads_the_manifest_at_the_call(monkeypatch):
    seen = []
    fake_module(monkeypatch, "talvorin._qva_engine",
                read_manifest=lambda s: seen.append(s) or ({"engine": "E"} if s == "with" else None),
                resolve_engine=lambda m: ("resolved", m["engine"]))
    assert o._engine_of("without") == "ondrel1"
    assert o._engine_of("with") == ("resolved", "E")
    assert seen == ["without", "with"]


def test_engine_of_lets_the_manifest_readers_errors_through(monkeypatch):
    def read_manifest(source):
        raise IsADirectoryError(21, "Is a directory")

    fake_module(monkeypatch, "talvorin._qva_engine", read_manifest=read_manifest, resolve_engine=None)
    with pytest.raises(IsADirectoryError):
        o._engine_of("x")
    monkeypatch.setitem(sys.modules, "talvorin._qva_engine", None)
    with pytest.raises(ImportError):
        o._engine_of("x")


# ------------------------------------------------------- the native runtime


@pytest.mark.parametrize("attrs, present", [
    ({}, True),
    ({"ENGINE_ONLY": False}, True),
    ({"ENGINE_ONLY": True}, False),
    ({"ENGINE_ONLY": 1}, False),
    ({"ENGINE_ONLY": ""}, True),
])
def test_runtime_presence_follows_engine_only(monkeypatch, attrs, present):
    fake_module(monkeypatch, "talvorin._core", **attrs)
    assert o._ondrel1_runtime_present() is present


def test_a_runtime_that_cannot_be_imported_counts_as_present(monkeypatch):
    monkeypatch.setitem(sys.modules, "talvorin._core", None)  # import raises ImportError
    assert o._ondrel1_runtime_present() is True


def test_other_failures_of_the_runtime_check_reach_the_caller(monkeypatch):
    class Flag:
        def __bool__(self):
            raise RuntimeError("no truth")

    fake_module(monkeypatch, "talvorin._core", ENGINE_ONLY=Flag())
    with pytest.raises(RuntimeError, match="no truth"):
        o._ondrel1_runtime_present()


def test_open_has_its_help_text_and_is_offered_at_the_package_root():
    doc = o.open.__doc__
    assert doc.startswith("open(source) -> Avatar\n")
    for word in ("InvalidAvatar", "NotSupported", "Failed", "nothing is sent anywhere",
                 "for a marlith-2 avatar, in a helper process"):
        assert word in doc
    assert talvorin.open is o.open


# ------------------------------------------------- end to end, package parts


@pytest.fixture
def cache(monkeypatch, tmp_path):
    root = tmp_path / "cache"
    monkeypatch.setenv("TALVORIN_CACHE_DIR", str(root))
    monkeypatch.setattr(o, "_QUIET", 0.05)
    # The cache's process-wide state goes back to what it was afterwards.
    monkeypatch.setattr(o, "_HELD", {})
    monkeypatch.setattr(o, "_SWEPT", False)
    return root


def test_open_renders_each_family_from_its_avatar_file(cache, tmp_path):
    speech = b"\x00\x20" * 16000  # one second at speech level
    light = qva.write_qva(tmp_path / "light.qva", {"manifest.json": json.dumps({"engine": "ondrel2-light"}).encode()})
    unified = tmp_path / "unified"
    unified.mkdir()
    (unified / "manifest.json").write_text(json.dumps({"engine": "ondrel2-unified"}))
    ondrel1 = tmp_path / "face.ondrel1"
    ondrel1.write_bytes(b'ONDREL1\n{"size": [4, 4]}')

    for source, engine_id, shape in [(light, "ondrel2-light", (64, 64, 3)), (unified, "ondrel2-unified", (512, 512, 3)),
                                     (ondrel1, "ondrel1", (4, 4, 3))]:
        with o.open(source) as avatar:
            assert avatar._engine_id == engine_id
            frames = list(avatar.render(speech))
            assert len(frames) == 25 and frames[0].shape == shape
            assert avatar._render_stats.frames == 25
    # The container was unpacked into the cache; the directory was used in place.
    assert [p.name for p in (cache / "avatars").iterdir() if p.name.startswith("sha256-")]


def test_open_refuses_a_container_that_cannot_be_unpacked(cache, tmp_path):
    broken = qva.write_qva(tmp_path / "broken.qva", [qva.Entry("manifest.json", json.dumps({"engine": "ondrel2-golden"}).encode()),
                                                     qva.Entry("weights.bin", b"", offset=1 << 40, size=10)])
    with pytest.raises(InvalidAvatar, match="that is not a usable avatar"):
        o.open(str(broken))


@pytest.mark.parametrize("manifest", [b"{not json", b"\xff\xfe", b"\xef\xbb\xbf{}"])
def test_open_refuses_an_avatar_whose_manifest_cannot_be_read(cache, tmp_path, manifest):
    d = tmp_path / "avatar"
    d.mkdir()
    (d / "manifest.json").write_bytes(manifest)
    with pytest.raises(InvalidAvatar, match="that is not a usable avatar") as err:
        o.open(str(d))
    assert err.value.__cause__ is None and err.value.__suppress_context__


@pytest.fixture
def not_a_file(tmp_path):
    """Makes a FIFO, a listening socket or a device node at a new path."""
    import socket
    import stat

    made = []

    def make(kind):
        path = tmp_path / kind
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(str(path))
            made.append(s)
        else:  # a character device: a copy of /dev/null
            try:
                os.mknod(path, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
            except PermissionError:
                pytest.skip("making a device node needs privileges")
        return path

    yield make
    for s in made:
        s.close()


@pytest.mark.parametrize("kind, what", [("fifo", "a FIFO"), ("socket", "a socket"), ("device", "a character device")])
def test_an_avatar_that_is_neither_file_nor_directory_is_refused_at_once(cache, not_a_file, kind, what):
    import threading

    path = not_a_file(kind)
    outcome = []

    def attempt():
        try:
            o.open(str(path))
        except BaseException as e:  # noqa: BLE001 - the test looks at it
            outcome.append(e)

    t = threading.Thread(target=attempt, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():  # blocked opening the FIFO: a writer lets it go on, and the test fails
        with open(path, "wb"):
            pass
        t.join(60)
        pytest.fail("open() blocked on the avatar")
    [err] = outcome
    assert type(err) is InvalidAvatar and err.args[0] == "that is not a usable avatar"
    assert str(err.detail) == f"{path} is {what}, not an avatar file or directory"
    assert err.__cause__ is None and err.__suppress_context__


def test_an_empty_directory_says_which_file_is_missing(cache, tmp_path):
    d = tmp_path / "empty"
    d.mkdir()
    with pytest.raises(InvalidAvatar) as err:
        o.open(str(d))
    assert err.value.args[0] == "that is not a usable avatar"
    first = err.value.detail.split("\n")[0]
    assert first.startswith(f"{d / 'manifest.json'} is missing")
    assert err.value.__cause__ is None and err.value.__suppress_context__
