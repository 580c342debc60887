"""The ondrel1 engine over the native runtime: construction, PCM to float
samples, BGR to RGB frames, interrupt and close."""

import sys
import types

import numpy as np
import pytest

import talvorin._open as o
from talvorin._errors import InvalidAvatar


class FakeRuntime:
    """Frames become available per pushed sample count; `tuple_frames` makes
    pull_frame return (tick, frame, extra)."""

    def __init__(self, log, per_frame=2, shape=(2, 3, 3), tuple_frames=False):
        self.log, self.per_frame, self.shape, self.tuple_frames = log, per_frame, shape, tuple_frames
        self.pending = 0
        self.made = []

    def push_audio(self, samples):
        self.log.append(("push_audio", samples))
        self.pending += len(samples)

    def ticks_available(self):
        self.log.append(("ticks",))
        return self.pending // self.per_frame

    def pull_frame(self):
        self.log.append(("pull_frame",))
        self.pending -= self.per_frame
        frame = np.arange(np.prod(self.shape), dtype=np.uint8).reshape(self.shape) + len(self.made)
        self.made.append(frame)
        return (len(self.made), frame, "ignored") if self.tuple_frames else frame

    def reset_stream(self):
        self.log.append(("reset_stream",))


@pytest.fixture
def native(monkeypatch):
    """Fake talvorin._core, _loader and _threads that record every call."""
    log = []
    state = types.SimpleNamespace(log=log, fixture_error=None, runtime_kw={})

    class Fixture:
        def __init__(self, source, **kw):
            log.append(("Fixture", source, kw))
            if state.fixture_error is not None:
                raise state.fixture_error

    def runtime(fx):
        log.append(("Runtime", type(fx).__name__))
        state.runtime = FakeRuntime(log, **state.runtime_kw)
        return state.runtime

    class Mixin:
        @staticmethod
        def _register_default_audio_encoder():
            log.append(("register",))
            return "ignored"

    def default_threads(family):
        log.append(("default_threads", family))
        return 3

    for name, attrs in [
        ("talvorin._core", dict(Fixture=Fixture, Runtime=runtime, EP_AUTO="EP-AUTO")),
        ("talvorin._loader", dict(NativeFixtureLoaderMixin=Mixin)),
        ("talvorin._threads", dict(ONDREL1="fam-ondrel1", default_threads=default_threads)),
    ]:
        mod = types.ModuleType(name)
        mod.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, name, mod)
    return state


def pushed(log):
    return [c[1] for c in log if c[0] == "push_audio"]


def test_construction_order_and_arguments(native):
    e = o._FixtureEngine("avatar.bin")
    assert native.log == [
        ("register",), ("default_threads", "fam-ondrel1"),
        ("Fixture", "avatar.bin", {"preferred_ep": "EP-AUTO", "intra_op_threads": 3}), ("Runtime", "Fixture"),
    ]
    assert e._rt is native.runtime and type(e._fx).__name__ == "Fixture"
    assert not hasattr(e, "frames_per_second") and not hasattr(e, "stop_reason")


def test_an_unusable_avatar_file_is_an_invalid_avatar(native):
    problem = ValueError("bad header")
    native.fixture_error = problem
    with pytest.raises(InvalidAvatar) as err:
        o._FixtureEngine("avatar.bin")
    assert err.value.args[0] == "that is not a usable avatar" and err.value.detail is problem
    assert err.value.__cause__ is None and err.value.__suppress_context__
    native.fixture_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        o._FixtureEngine("avatar.bin")


@pytest.mark.parametrize("missing", ["talvorin._core", "talvorin._loader", "talvorin._threads"])
def test_a_missing_runtime_module_fails_construction_unchanged(native, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError):
        o._FixtureEngine("avatar.bin")


def test_samples_are_pcm_over_32768_in_float32(native):
    e = o._FixtureEngine("a")
    chunk = np.array([-32768, 0, 16384, 32767], dtype="<i2").tobytes()
    frames = list(e.frames([chunk]))
    [samples] = pushed(native.log)
    assert samples.dtype == np.float32 and samples.ndim == 1
    assert samples.tolist() == [-1.0, 0.0, 0.5, 0.999969482421875]
    assert len(frames) == 2


def test_frames_come_out_as_rgb_copies(native):
    native.runtime_kw = {"shape": (4, 5, 3)}
    e = o._FixtureEngine("a")
    frames = list(e.frames([b"\0\0" * 4]))
    assert len(frames) == 2
    for out, made in zip(frames, native.runtime.made):
        assert out.dtype == made.dtype and out.shape == made.shape
        assert np.array_equal(out, made[..., ::-1])
        assert out.flags.c_contiguous and not np.shares_memory(out, made)


def test_a_tuple_from_the_runtime_gives_its_second_element(native):
    native.runtime_kw = {"tuple_frames": True}
    e = o._FixtureEngine("a")
    [frame] = list(e.frames([b"\0\0" * 2]))
    assert np.array_equal(frame, native.runtime.made[0][..., ::-1])


def test_pump_order_empty_chunks_and_no_waiting_after_the_last_push(native):
    e = o._FixtureEngine("a")
    del native.log[:]
    frames = list(e.frames([b"", b"\1\0" * 3, b"", b"\2\0"]))
    assert len(frames) == 2
    assert [c[0] for c in native.log] == [
        "push_audio", "ticks", "pull_frame", "ticks",  # 3 samples: one frame, one left over
        "push_audio", "ticks", "pull_frame", "ticks",  # 1 more: the second frame
    ]
    assert [len(s) for s in pushed(native.log)] == [3, 1]


def test_an_odd_chunk_ends_the_render_with_an_error(native):
    e = o._FixtureEngine("a")
    frames = e.frames([b"\0\0\0"])
    with pytest.raises(ValueError, match=r"^16-bit PCM bytes must hold whole samples; got 3 bytes$"):
        next(frames)
    assert pushed(native.log) == []
    with pytest.raises(StopIteration):
        next(frames)


def test_nothing_happens_until_the_first_frame_is_asked_for(native):
    e = o._FixtureEngine("a")
    del native.log[:]
    chunks = iter([b"\0\0\0\0"])
    frames = e.frames(chunks)
    assert native.log == []
    frames.close()
    assert native.log == [] and next(chunks)


def test_interrupt_close_and_a_render_after_close(native):
    e = o._FixtureEngine("a")
    rt = native.runtime
    e.interrupt()
    assert native.log[-1] == ("reset_stream",)
    running = e.frames([b"\0\0" * 2, b"\0\0" * 2])
    assert next(running) is not None
    e.close()
    assert e._rt is None and e._fx is None
    e.interrupt()  # after close: nothing to reset, no error
    assert len(list(running)) == 1  # a running render keeps its runtime
    assert rt.log[-1][0] == "ticks"
    later = e.frames([b"", b"\0\0"])
    with pytest.raises(AttributeError):
        next(later)


def test_interrupt_swallows_ordinary_errors_only(native):
    e = o._FixtureEngine("a")

    def fails(exc):
        def reset_stream():
            raise exc
        return reset_stream

    native.runtime.reset_stream = fails(RuntimeError("x"))
    e.interrupt()
    native.runtime.reset_stream = fails(SystemExit(1))
    with pytest.raises(SystemExit):
        e.interrupt()


def test_the_package_runtime_renders_through_the_avatar(tmp_path):
    path = tmp_path / "avatar.ondrel1"
    path.write_bytes(b'ONDREL1\n{"size": [6, 8]}')
    avatar = o._open_engine(str(path), "ondrel1")
    with avatar:
        frames = list(avatar.render(np.full(16000, 0.25, dtype=np.float32)))
    assert len(frames) == 25
    assert frames[3].shape == (6, 8, 3)
    assert (frames[3][..., 0] == 3).all() and (frames[3][..., 2] > 0).all()  # red holds the tick number
    bad = tmp_path / "not-an-avatar"
    bad.write_bytes(b"hello")
    with pytest.raises(InvalidAvatar, match="that is not a usable avatar"):
        o._open_engine(str(bad), "ondrel1")
