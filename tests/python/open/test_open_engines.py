"""Engine construction: the engine of each family, its failures as user
errors, the ondrel2-unified engine over the unpacked avatar and the Apple
host check."""

import json
import sys
import types

import pytest

import talvorin._open as o
from talvorin import _errors, _session
from talvorin._errors import AvatarError, Failed, InvalidAvatar, NotSupported

CANNOT_RUN = (
    "that avatar cannot run on this machine. Render it in the cloud with the Video API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux."
)


class Engine:
    def __init__(self, how, source):
        self.how, self.source = how, source

    def close(self):
        pass


def fake_module(monkeypatch, name, **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    monkeypatch.setitem(sys.modules, name, mod)
    return mod


@pytest.fixture
def builders(monkeypatch):
    """Every engine builder replaced by one that records its call; `fail`
    makes the builders raise the given exception."""
    state = types.SimpleNamespace(log=[], fail=None)

    def builder(how):
        def build(source):
            state.log.append((how, source))
            if state.fail is not None:
                raise state.fail
            return Engine(how, source)
        return build

    monkeypatch.setattr(o, "_SessionEngine", builder("session"))
    monkeypatch.setattr(o, "_FixtureEngine", builder("fixture"))
    monkeypatch.setattr(o, "_unified_engine", builder("unified"))
    fake_module(monkeypatch, "talvorin._marlith2", Marlith2Engine=builder("marlith2"))
    return state


@pytest.mark.parametrize("engine_id, how", [
    ("ondrel2-light", "session"), ("ondrel2-golden", "session"), ("ondrel1", "fixture"),
    ("marlith2", "marlith2"), ("ondrel2-unified", "unified"),
])
def test_each_family_gets_its_engine(builders, engine_id, how):
    avatar = o._open_engine("some/avatar.qva", engine_id)
    assert isinstance(avatar, o.Avatar)
    assert builders.log == [(how, "some/avatar.qva")]
    assert avatar._engine.how == how and avatar._engine_id == engine_id


@pytest.mark.parametrize("engine_id", ["marlith-2", "ONDREL1", "", "ondrel2"])
def test_an_unknown_family_cannot_run_here(builders, engine_id):
    with pytest.raises(NotSupported) as err:
        o._open_engine("a", engine_id)
    assert err.value.args[0] == CANNOT_RUN
    assert err.value.detail is None and err.value.__cause__ is None
    assert builders.log == []


def test_a_prebuilt_engine_is_wrapped_as_it_is(builders):
    engine = Engine("ahead", "a")
    avatar = o._open_engine("a", "marlith2", engine)
    assert avatar._engine is engine and avatar._engine_id == "marlith2"
    assert builders.log == []


def test_the_session_layer_is_imported_first_even_with_a_prebuilt_engine(builders, monkeypatch):
    monkeypatch.setitem(sys.modules, "talvorin._session", None)
    with pytest.raises(ImportError):
        o._open_engine("a", "marlith2", Engine("ahead", "a"))
    with pytest.raises(ImportError):
        o._build_engine("a", "marlith2")
    assert builders.log == []


class OwnRefusal(InvalidAvatar):
    pass


def mapping_cases():
    unavailable = _session.EngineUnavailable("not on this CPU", "needs avx2")
    failed = _session.EngineFailed("the engine broke", {"code": 5})
    outdated = _session.AvatarOutdated("too old", 42, "v1 avatar")
    oserror = FileNotFoundError(2, "No such file or directory")
    own = OwnRefusal("refused by the engine")
    other = ValueError("odd")
    interrupt = KeyboardInterrupt()
    return [
        ("unavailable", unavailable, NotSupported, "not on this CPU", "needs avx2"),
        ("failed", failed, Failed, "the engine broke", {"code": 5}),
        ("outdated", outdated, _errors._Outdated, "too old", None),
        ("oserror", oserror, Failed, "could not prepare that avatar", oserror),
        ("own", own, None, None, None),
        ("other", other, None, None, None),
        ("interrupt", interrupt, None, None, None),
    ]


@pytest.mark.parametrize("route", ["open_engine", "build_engine"])
@pytest.mark.parametrize("name, raised, cls, message, detail", mapping_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_construction_failures_become_user_errors(builders, route, name, raised, cls, message, detail):
    builders.fail = raised
    with pytest.raises(BaseException) as err:
        if route == "open_engine":
            o._open_engine("avatar", "marlith2")
        else:
            o._build_engine("avatar", "marlith2")
    if cls is None:
        assert err.value is raised  # unchanged
        return
    assert type(err.value) is cls
    assert err.value.args[0] == message
    if name == "outdated":
        assert err.value.code == 42
    else:
        assert err.value.detail == detail
    assert err.value.__cause__ is None and err.value.__suppress_context__


def test_the_same_mapping_holds_for_every_family(builders):
    for engine_id in ["ondrel2-light", "ondrel1", "ondrel2-unified"]:
        builders.fail = _session.EngineFailed("broke", "d")
        with pytest.raises(Failed, match="broke"):
            o._open_engine("a", engine_id)


def test_a_missing_engine_module_reaches_the_caller(monkeypatch):
    monkeypatch.setitem(sys.modules, "talvorin._marlith2", None)
    assert o._apple_host_bundled() is False
    with pytest.raises(ImportError):
        o._open_engine("a", "marlith2")
    with pytest.raises(ImportError):
        o._build_engine("a", "marlith2")


# ------------------------------------------------------------ Apple host


@pytest.mark.parametrize("bundled, expected", [(None, False), ("/Applications/host", True), (0, True)])
def test_apple_host_check(monkeypatch, bundled, expected):
    apple = types.SimpleNamespace(bundled_host=lambda: bundled)
    fake_module(monkeypatch, "talvorin._marlith2", _apple=apple)
    assert o._apple_host_bundled() is expected


def test_apple_host_check_of_the_package_itself():
    assert o._apple_host_bundled() is False


def test_apple_host_check_swallows_ordinary_errors_only(monkeypatch):
    def fails(exc):
        def bundled_host():
            raise exc
        return types.SimpleNamespace(bundled_host=bundled_host)

    fake_module(monkeypatch, "talvorin._marlith2", _apple=fails(RuntimeError("x")))
    assert o._apple_host_bundled() is False
    fake_module(monkeypatch, "talvorin._marlith2", _apple=fails(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        o._apple_host_bundled()


# ------------------------------------------------------- ondrel2-unified


@pytest.fixture
def unpacked(monkeypatch, tmp_path):
    """_materialise replaced: the avatar 'unpacks' into a directory whose
    manifest the caller writes."""
    directory = tmp_path / "entry"
    directory.mkdir()
    calls = []

    def materialise(source):
        calls.append(source)
        return str(directory)

    monkeypatch.setattr(o, "_materialise", materialise, raising=False)
    return types.SimpleNamespace(dir=directory, calls=calls,
                                 manifest=lambda m: (directory / "manifest.json").write_text(json.dumps(m)))


def test_unified_engine_is_built_over_the_unpacked_avatar(unpacked):
    unpacked.manifest({"engine": "ondrel2-unified"})
    avatar = o._open_engine("avatar.qva", "ondrel2-unified")
    assert unpacked.calls == ["avatar.qva"]
    assert avatar._engine.directory == str(unpacked.dir)
    with avatar:
        frames = list(avatar.render(b"\x00\x10" * 16000))
    assert len(frames) == 25 and frames[0].shape == (512, 512, 3)


def test_unified_engine_refusals(unpacked):
    unpacked.manifest({"stand_in": {"build": "unavailable"}})
    with pytest.raises(NotSupported) as err:
        o._open_engine("a", "ondrel2-unified")
    assert err.value.args[0] == "the full-body engine cannot run on this machine"
    assert err.value.detail.startswith("O2UUnavailable(")
    assert err.value.__cause__ is None and err.value.__suppress_context__

    (unpacked.dir / "manifest.json").write_text("{not json")
    with pytest.raises(InvalidAvatar) as err:
        o._unified_engine("a")
    assert err.value.args[0] == "that avatar has no readable manifest"
    assert err.value.detail.startswith("JSONDecodeError(")  # the cause behind O2UInvalid


def test_unified_engine_message_and_detail_rules(monkeypatch, unpacked):
    class Unavailable(Exception):
        pass

    class Invalid(Exception):
        pass

    raised = {}

    def engine(directory):
        raise raised["exc"]

    fake_module(monkeypatch, "talvorin._o2u.engine", O2UEngine=engine, O2UInvalid=Invalid,
                O2UUnavailable=Unavailable)
    behind = OSError(5, "I/O error")
    invalid = Invalid(123)
    invalid.__cause__ = behind
    for exc, cls, message, detail in [
        (invalid, InvalidAvatar, "123", repr(behind)),
        (Invalid("alone"), InvalidAvatar, "alone", "Invalid('alone')"),
        (Unavailable(["x"]), NotSupported, "['x']", "Unavailable(['x'])"),
    ]:
        raised["exc"] = exc
        with pytest.raises(cls) as err:
            o._unified_engine("a")
        assert err.value.args[0] == message and type(err.value.args[0]) is str
        assert err.value.detail == detail

    # Other errors go on to the construction mapping.
    raised["exc"] = PermissionError(13, "Permission denied")
    with pytest.raises(Failed, match="could not prepare that avatar"):
        o._open_engine("a", "ondrel2-unified")
    raised["exc"] = LookupError("x")
    with pytest.raises(LookupError):
        o._open_engine("a", "ondrel2-unified")


def test_user_errors_of_unpacking_pass_unchanged(monkeypatch):
    refusal = _errors.refuse(Failed, "could not prepare that avatar", OSError(28, "No space left on device"))

    def materialise(source):
        raise refusal

    monkeypatch.setattr(o, "_materialise", materialise, raising=False)
    with pytest.raises(Failed) as err:
        o._open_engine("a", "ondrel2-unified")
    assert err.value is refusal
