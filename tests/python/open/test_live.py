"""The live core: pushed speech in, frames out with the audio each shows.

Most cases drive a Live over a small stand-in avatar (frames numbered by
their first sample, a failure on demand) so that each rule is seen
exactly; the rest run the demo's marlith-2 avatar end to end."""

import asyncio
import gc
import sys
import threading
import time

import numpy as np
import pytest

import talvorin
from talvorin import _live

sys.path.insert(0, __file__.rsplit("/tests/", 1)[0] + "/tests/python/serve")
from serve_support import make_avatar, speech  # noqa: E402


class FakeEngine:
    frames_per_second = 20
    _shape = (4, 6, 3)


class FakeAvatar:
    """Renders like a marlith-2 avatar: ceil(S / 800) + 1 frames for S samples
    at 16 kHz (S counted at the input rate and converted); each frame's
    pixels hold its number. `fail_at` raises on that frame; `gate` holds
    each frame until it is set."""

    _closed = False
    render_stats = None

    def __init__(self, fail_at=None, gate=None):
        self._engine = FakeEngine()
        self.fail_at, self.gate = fail_at, gate
        self.renders = 0

    def render(self, audio, sample_rate=16000):
        self.renders += 1
        return self._frames(audio, sample_rate)

    def _frames(self, audio, rate):
        if isinstance(audio, bytes):
            audio = [audio]
        samples = 0
        made = 0
        for piece in audio:
            samples += len(piece) // 2
            while (made + 1) * 800 <= samples * 16000 // rate:
                yield self._image(made)
                made += 1
        total = 0 if not samples else -(-(-(-samples * 16000 // rate)) // 800) + 1
        while made < total:
            yield self._image(made)
            made += 1

    def _image(self, k):
        if self.gate is not None:
            self.gate.wait()
        if k == self.fail_at:
            raise talvorin.Failed("the avatar engine stopped")
        return np.full((4, 6, 3), k % 256, dtype=np.uint8)


def pcm(samples, seed=0):
    return np.random.default_rng(seed).integers(-20000, 20000, samples, dtype=np.int16)


def until_end(live):
    frames = []
    for item in live:
        if isinstance(item, talvorin.LiveEnd):
            return frames, item
        frames.append(item)


@pytest.mark.parametrize("rate", [16000, 24000, 48000, 22050, 8000])
def test_each_frame_carries_the_audio_it_shows(rate):
    x = pcm(rate * 2 + 777)
    with _live.Live(FakeAvatar(), rate) as live:
        for pos in range(0, x.size, 331):  # pieces that cut frames anywhere
            live.push(x[pos:pos + 331] if pos % 2 else x[pos:pos + 331].tobytes())
        live.end()
        frames, end = until_end(live)
    expected = -(-(-(-x.size * 16000 // rate)) // 800) + 1
    assert len(frames) == end.frames == expected and not end.interrupted and end.error is None
    assert [f.index for f in frames] == list(range(expected))
    assert [f.time for f in frames] == [k / 20 for k in range(expected)]
    assert {f.utterance for f in frames} == {1}
    for k, f in enumerate(frames):
        assert f.audio.dtype == np.int16 and f.audio.size == (k + 1) * rate // 20 - k * rate // 20
        assert f.image[0, 0, 0] == k % 256
    heard = np.concatenate([f.audio for f in frames])
    assert np.array_equal(heard[:x.size], x) and not heard[x.size:].any()


def test_speech_the_frames_leave_uncovered_goes_out_on_copies_of_the_last():
    class Short(FakeAvatar):
        def _frames(self, audio, rate):
            for _ in audio:
                pass
            yield self._image(0)
            yield self._image(1)

    x = pcm(800 * 6)
    with _live.Live(Short(), 16000) as live:
        live.push(x[:800])
        live.push(x[800:])
        live.end()
        frames, end = until_end(live)
    assert end.frames == len(frames) == 6
    assert np.array_equal(np.concatenate([f.audio for f in frames]), x)
    assert [f.image[0, 0, 0] for f in frames] == [0, 1, 1, 1, 1, 1]


def test_interrupt_drops_every_frame_not_taken_and_the_next_push_starts_afresh():
    gate = threading.Event()
    gate.set()
    avatar = FakeAvatar(gate=gate)
    with _live.Live(avatar, 16000) as live:
        live.push(pcm(16000 * 4))
        first = next(live)
        time.sleep(0.05)  # the render fills the output meanwhile
        live.interrupt()
        rest = []
        gate.set()
        end = next(live)
        assert end == talvorin.LiveEnd(1, 1, True, None, end.render_seconds)
        assert first.utterance == 1
        live.push(pcm(1600))  # a new utterance
        live.end()
        frames, end2 = until_end(live)
        rest += frames
    assert {f.utterance for f in rest} == {2} and end2.utterance == 2 and len(rest) == 3
    assert rest[0].index == 1  # the index counts frames given out, never the dropped ones


def test_interrupt_while_a_push_waits_for_room_drops_that_push():
    gate = threading.Event()  # the render takes the first push, then makes nothing
    live = _live.Live(FakeAvatar(gate=gate), 16000)
    state = live._state
    try:
        live.push(pcm(16000 * 4))
        deadline = time.monotonic() + 5
        while state.current.held:  # the render takes it
            assert time.monotonic() < deadline
            time.sleep(0.01)
        live.push(pcm(16000 * 4))  # room: held for the render
        waiting = threading.Thread(target=live.push, args=(pcm(16000),))
        waiting.start()
        waiting.join(0.2)
        assert waiting.is_alive()  # no room now
        live.interrupt()
        waiting.join(5)
        assert not waiting.is_alive() and state.current is None  # its audio went with the utterance
        gate.set()
        assert next(live).interrupted
    finally:
        gate.set()
        live.close()


def test_a_failed_render_ends_its_utterance_and_drops_its_audio_until_end():
    with _live.Live(FakeAvatar(fail_at=3), 16000) as live:
        live.push(pcm(8000))
        frames, end = until_end(live)
        assert len(frames) == 3 and isinstance(end.error, talvorin.Failed) and not end.interrupted
        live.push(pcm(1000))  # still the failed utterance: dropped
        live.end()
        live._state.avatar.fail_at = None
        live.push(pcm(1600))
        live.end()
        frames, end = until_end(live)
    assert end.utterance == 2 and end.error is None and len(frames) == 3


def test_rest_frames_fill_the_time_between_utterances_at_the_frame_rate():
    avatar = FakeAvatar()
    with _live.Live(avatar, 24000, rest_frames=True) as live:
        began = time.monotonic()
        rest = [next(live) for _ in range(5)]
        # Frame k is not given before k / fps has passed.
        assert time.monotonic() - began >= 4 / 20
        assert avatar.renders == 1  # the rest image alone: nothing renders while nobody speaks
        assert [f.utterance for f in rest] == [0] * 5 and [f.index for f in rest] == list(range(5))
        assert all(f.audio.size == 1200 and not f.audio.any() for f in rest)
        live.push(pcm(4800))
        live.end()
        items = []
        while not isinstance(item := next(live), talvorin.LiveEnd):
            items.append(item)
        spoken = [f for f in items if f.utterance]
        assert len(spoken) == 5 and items[-len(spoken):] == spoken  # rest frames only before its first frame
        after = next(live)
        assert after.utterance == 0 and after.index == items[-1].index + 1


def test_a_consumer_that_stops_reading_holds_bounded_memory():
    live = _live.Live(FakeAvatar(), 16000)
    state = live._state
    try:
        pusher = threading.Thread(target=lambda: _push_all(live, pcm(16000 * 30)), daemon=True)
        pusher.start()
        time.sleep(0.3)
        with state.cond:
            utt = state.current
            assert utt is state.rendering and state.out_frames == _live.OUT_FRAMES
            # Held for the render, and taken by it but not shown by a frame yet: a buffer each, and a push each.
            assert utt.held <= state.limit + 2 * 1600 and len(utt.unshown) <= 2 * (state.limit + 2 * 1600)
        assert pusher.is_alive()  # back-pressure: the push waits
    finally:
        live.close()
    pusher.join(5)
    assert not pusher.is_alive()


def _push_all(live, x):
    try:
        for pos in range(0, x.size, 1600):
            live.push(x[pos:pos + 1600])
    except talvorin.Failed:
        pass


@pytest.mark.parametrize("audio, kind, words", [
    ("speech.wav", TypeError, "not a path"),
    (b"\x00\x01\x02", ValueError, "2 bytes a sample"),
    (np.zeros((10, 2), np.int16), TypeError, "mono"),
    (np.zeros(10, np.int32), TypeError, "int16"),
    (np.array([0.0, np.nan]), ValueError, "NaN"),
])
def test_audio_it_cannot_take_is_refused_at_the_push(audio, kind, words):
    with _live.Live(FakeAvatar(), 16000) as live:
        with pytest.raises(kind, match=words):
            live.push(audio)
        assert live._state.current is None  # nothing was started


def test_a_closed_live_object_refuses_pushes_and_its_iteration_ends():
    live = _live.Live(FakeAvatar(), 16000)
    live.close()
    with pytest.raises(talvorin.Failed, match="the live avatar is closed"):
        live.push(pcm(100))
    assert list(live) == []
    assert not [t for t in threading.enumerate() if t.name == "talvorin-live"]


def test_async_push_awaits_room_without_blocking_its_loop():
    async def main():
        live = _live.Live(FakeAvatar(), 16000)
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.005)

        ticker = asyncio.create_task(tick())
        x = pcm(16000 * 20)
        pushing = asyncio.create_task(_apush_all(live, x))
        await asyncio.sleep(0.3)
        assert not pushing.done() and ticks > 20  # it waits for room; the loop runs
        got = []
        async for item in live:
            if isinstance(item, talvorin.LiveEnd):
                break
            got.append(item)
        await pushing
        ticker.cancel()
        await live.aclose()
        return got

    got = asyncio.run(main())
    assert len(got) == 16000 * 20 // 800 + 1
    assert np.array_equal(np.concatenate([f.audio for f in got])[:16000 * 20], pcm(16000 * 20))


async def _apush_all(live, x):
    for pos in range(0, x.size, 1600):
        await live.apush(x[pos:pos + 1600])
    live.end()


def test_a_dropped_live_object_ends_its_thread():
    live = _live.Live(FakeAvatar(), 16000)
    live.push(pcm(16000))
    thread = live._state.thread
    del live
    gc.collect()
    thread.join(5)
    assert not thread.is_alive()


@pytest.mark.parametrize("rate, kind", [("16000", TypeError), (True, TypeError), (0, ValueError), (-8000, ValueError)])
def test_a_rate_that_is_not_a_positive_int_is_refused(tmp_path, rate, kind):
    with talvorin.open(make_avatar(tmp_path)) as avatar:
        with pytest.raises(kind, match="sample_rate"):
            avatar.live(rate)


def test_the_demo_avatar_live_in_step_interrupted_and_at_rest(tmp_path):
    with talvorin.open(make_avatar(tmp_path)) as avatar:
        assert "marlith-2" in repr(avatar) and "open" in repr(avatar)
        x = np.frombuffer(speech(2.0), dtype="<i2")
        x24 = np.repeat(x, 3)[::2].copy()  # the same length of speech at 24 kHz
        with avatar.live(24000, rest_frames=True) as live:
            assert live.size == (720, 416) and live.frames_per_second == 20
            assert next(live).utterance == 0
            for pos in range(0, x24.size, 480):
                live.push(x24[pos:pos + 480])
            live.end()
            items = []
            while not isinstance(item := next(live), talvorin.LiveEnd):
                items.append(item)
            spoken = [f for f in items if f.utterance == 1]
            assert item.frames == len(spoken) == -(-x.size // 800) + 1
            assert np.array_equal(np.concatenate([f.audio for f in spoken])[:x24.size], x24)
            assert spoken[5].image.shape == (720, 416, 3)
            # Interrupted after a few frames: nothing of it comes after the call.
            live.push(x24)
            while next(live).utterance != 2:
                pass
            live.interrupt()
            end = next(live)
            assert end.utterance == 2 and end.interrupted
            live.push(x24[:24000])
            live.end()
            while not isinstance(item := next(live), talvorin.LiveEnd):
                assert item.utterance in (0, 3)
            assert item.utterance == 3 and item.frames == 21 and item.error is None
        assert avatar.render_stats is not None
        # The avatar is free again once the live object is closed.
        assert sum(1 for _ in avatar.render(speech(0.2))) == 5
    assert "closed" in repr(avatar)
    with pytest.raises(talvorin.Failed):
        avatar.live()


@pytest.mark.parametrize("left", [0, 2])
def test_interrupt_after_the_render_ended_still_gives_the_utterances_end(left):
    """An utterance rendered to its end whose items are not all taken: with
    only its end left, the end comes as it was; with frames left, they are
    dropped and it ends as interrupted."""
    with _live.Live(FakeAvatar(), 16000) as live:
        live.push(pcm(800 * 4))
        live.end()
        state = live._state
        deadline = time.monotonic() + 5
        while not (state.out and isinstance(state.out[-1], talvorin.LiveEnd)):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        taken = [next(live) for _ in range(5 - left)]
        live.interrupt()
        end = next(live)
        assert end.utterance == 1 and end.frames == len(taken) and end.interrupted == bool(left)
