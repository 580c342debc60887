"""The marlith-2 engine's render claim and host under a Ctrl-C that lands at
an awkward moment, and what a refusal costs: a host that never started is
replaced by the next render, a traceback kept after a Ctrl-C keeps no
avatar busy, and refusals for one render that holds the avatar run one
collection between them."""

import gc

import numpy as np
import pytest

import demo
import talvorin
from talvorin._errors import Failed
from talvorin._marlith2 import _engine

BUSY = "this avatar is already rendering — finish or close the other render first"


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


@pytest.fixture(scope="module")
def clip():
    return demo.speech_like(1)


@pytest.fixture
def avatar(bundle):
    av = talvorin.open(str(bundle))
    try:
        yield av
    finally:
        av._release()


def same(frames, reference):
    return len(frames) == len(reference) and all(np.array_equal(a, b) for a, b in zip(frames, reference))


def test_a_ctrl_c_before_a_fresh_host_starts_leaves_the_next_render_a_working_host(avatar, clip, monkeypatch):
    engine = avatar._engine
    reference = [f.copy() for f in avatar.render(clip)]
    first = engine._state.host
    first.proc.kill()  # the next render starts a fresh host
    first.proc.wait()
    real_start = _engine._Host.start

    def start(host):
        # The Ctrl-C lands as start() is entered, before its own try.
        monkeypatch.setattr(_engine._Host, "start", real_start)
        raise KeyboardInterrupt

    monkeypatch.setattr(_engine._Host, "start", start)
    with pytest.raises(KeyboardInterrupt):
        next(avatar.render(clip))
    unstarted = engine._state.host
    assert unstarted is not first and unstarted.proc is None and not unstarted.alive()

    for _ in range(2):  # every later render, not only the next one
        assert same(list(avatar.render(clip)), reference)
    fresh = engine._state.host
    assert fresh is not unstarted and fresh.alive()
    avatar._release()
    assert fresh.proc.returncode is not None


@pytest.mark.parametrize("how", ["as the render ends", "after a Ctrl-C while it waits for a frame"])
def test_a_traceback_kept_after_a_ctrl_c_in_the_give_back_keeps_no_claim(avatar, clip, monkeypatch, how):
    reference = [f.copy() for f in avatar.render(clip)]
    host = avatar._engine._state.host
    it = avatar.render(clip)
    next(it)

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(host, "abandon", interrupted)  # a Ctrl-C inside the give-back
    if how != "as the render ends":
        monkeypatch.setattr(host, "take", interrupted)  # the first one, in the render
    with pytest.raises(KeyboardInterrupt) as kept:  # kept as a REPL keeps its last traceback
        list(it)
    monkeypatch.undo()
    del it
    assert any(tb.tb_frame.f_code.co_name == "frames" for tb in _walk(kept.tb))
    # The next render gets the avatar, and the host back in step, while the
    # traceback and the render's frame in it are still held.
    assert same(list(avatar.render(clip)), reference)
    assert same(list(avatar.render(clip)), reference)
    del kept


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


class InterruptedAsItIsLeft:
    # The engine's lock, with a Ctrl-C landing as its `with` block is left
    # (once it is given back): the moment a claim just taken is returned.
    def __init__(self, lock):
        self.lock, self.armed = lock, True

    def __enter__(self):
        return self.lock.__enter__()

    def __exit__(self, *exc):
        self.lock.__exit__(*exc)
        if self.armed and exc == (None, None, None):
            self.armed = False
            raise KeyboardInterrupt


def test_a_ctrl_c_as_the_claim_is_taken_keeps_no_claim(avatar, clip):
    reference = [f.copy() for f in avatar.render(clip)]
    state = avatar._engine._state
    real_lock = state.lock
    state.lock = InterruptedAsItIsLeft(real_lock)
    try:
        with pytest.raises(KeyboardInterrupt) as kept:
            next(avatar.render(clip))
    finally:
        state.lock = real_lock
    assert any(tb.tb_frame.f_code.co_name == "_claim" for tb in _walk(kept.tb))
    assert same(list(avatar.render(clip)), reference)
    del kept


class Speaker:
    # Holds a render of its avatar that holds the speaker: a cycle that
    # only the collector frees.
    def __init__(self, av, seconds):
        self.seconds = seconds
        self.it = av.render(self.audio())
        next(self.it)

    def audio(self):
        yield demo.speech_like(self.seconds)


def test_refusals_for_one_held_claim_collect_once(avatar, clip, monkeypatch):
    runs = []
    real_collect = _engine._collect
    monkeypatch.setattr(_engine, "_collect", lambda *a: runs.append(a) or real_collect(*a))

    for claims in (1, 2):  # a new claim may collect again
        it = avatar.render(clip)
        next(it)
        for _ in range(4):
            with pytest.raises(Failed) as err:
                next(avatar.render(clip))
            assert err.value.args[0] == BUSY
        assert len(runs) == claims
        it.close()

    # A render that is only garbage: the first refusal's collection ends it,
    # and the render goes on.
    gc.disable()
    try:
        Speaker(avatar, 5)
        frames = list(avatar.render(clip))
    finally:
        gc.enable()
    assert len(frames) == _engine.frame_count(clip.size) and len(runs) == 3
