"""The lazy iterators of talvorin._open in reference cycles: the collector
frees them, and a render freed so releases its avatar."""

import gc
import sys
import types
import weakref

import numpy as np
import pytest

import talvorin
import talvorin._open as o
from open_support import FakeEngine
from talvorin import _session


class Speaker:
    """Holds the iterator that `make` builds over its own audio generator: the
    iterator holds the generator, whose frame holds the speaker."""

    def __init__(self, make, piece, ended):
        self.piece, self.ended = piece, ended
        self.it = make(self.audio())

    def audio(self):
        try:
            while True:
                yield self.piece
        finally:
            self.ended.append(True)


class ClaimingEngine(FakeEngine):
    """An engine that refuses a second render while the frames of one are
    held, as an engine over a single renderer does."""

    def __init__(self):
        super().__init__([np.zeros((2, 2, 3), np.uint8)] * 3, pull=1)
        self.busy = False

    def frames(self, chunks):
        if self.busy:
            raise _session.EngineFailed("this avatar is already rendering", "")
        self.busy = True
        inner = super().frames(chunks)

        def claimed():
            try:
                yield from inner
            finally:
                self.busy = False

        return claimed()


class ScriptedSession:
    """A session with one speech frame ready per pushed chunk."""

    def reset(self):
        self.ready = []

    def push(self, pcm):
        self.ready.append((np.zeros((2, 2, 3), np.uint8), _session.LE_UTT_SPEECH))

    def pull(self):
        return self.ready.pop(0) if self.ready else None

    def check_render(self):
        pass

    def end(self):
        pass

    def close(self):
        pass


@pytest.fixture
def fixture_engine(monkeypatch):
    """An ondrel1 engine over a stand-in native runtime with one frame per sample."""

    class Runtime:
        pending = 0

        def push_audio(self, samples):
            self.pending += len(samples)

        def ticks_available(self):
            return self.pending

        def pull_frame(self):
            self.pending -= 1
            return np.zeros((2, 2, 3), np.uint8)

        def reset_stream(self):
            self.pending = 0

    for name, attrs in [
        ("talvorin._core", dict(Fixture=lambda source, **kw: object(), Runtime=lambda fx: Runtime(), EP_AUTO=0)),
        ("talvorin._loader", dict(NativeFixtureLoaderMixin=types.SimpleNamespace(
            _register_default_audio_encoder=lambda: None))),
        ("talvorin._threads", dict(ONDREL1="ondrel1", default_threads=lambda family: 1)),
    ]:
        mod = types.ModuleType(name)
        mod.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, name, mod)
    return o._FixtureEngine("avatar.bin")


MAKERS = {
    "_ChunkStream": lambda engines: o._chunks,
    "_ClockedChunks": lambda engines: o._RenderClock().chunks,
    "_SessionFrames": lambda engines: o._SessionEngine("unused", session=ScriptedSession()).frames,
    "_FixtureFrames": lambda engines: engines.getfixturevalue("fixture_engine").frames,
    "_RenderFrames": lambda engines: o.Avatar(FakeEngine([object()] * 3, pull=1), "e").render,
}


@pytest.mark.parametrize("steps", [0, 1], ids=["unstarted", "suspended"])
@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_each_iterator_in_a_cycle_is_collected(request, kind, steps):
    ended = []
    speaker = Speaker(MAKERS[kind](request), b"\0\0" * 4, ended)
    assert type(speaker.it).__name__ == kind and gc.is_tracked(speaker.it)
    for _ in range(steps):
        next(speaker.it)
    gone = weakref.ref(speaker)
    del speaker
    gc.collect()
    assert gone() is None
    assert ended == ([True] if steps else [])  # a started audio generator was closed


def test_a_render_in_a_cycle_releases_its_avatar_when_collected():
    engine = ClaimingEngine()
    avatar = o.Avatar(engine, "e")
    speaker = Speaker(avatar.render, b"\0\0" * 800, [])
    next(speaker.it)
    del speaker
    gc.collect()
    assert engine.calls == ["frames", "interrupt"]
    assert len(list(avatar.render(b"\0\0" * 800))) == 3  # not "already rendering"


def test_a_marlith2_render_in_a_cycle_releases_its_avatar_when_collected(marlith2_avatar):
    bundle = marlith2_avatar
    t = np.arange(16000) / 16000
    piece = (0.5 * np.sin(2 * np.pi * 180 * t)).astype(np.float32)

    with talvorin.open(bundle) as avatar:
        speaker = Speaker(avatar.render, piece, [])
        assert next(speaker.it).shape == (720, 416, 3)
        gone = weakref.ref(speaker)
        del speaker
        gc.collect()
        assert gone() is None
        frames = list(avatar.render(piece))  # the avatar renders again without being closed
        assert len(frames) >= 20 - 2
