"""Live rendering: speech pushed as it comes, each frame given out as soon
as it is made, together with the audio it shows.

`Avatar.live(sample_rate)` opens a `Live`. Pushed audio makes utterances:
the first push after none is in progress starts one, `end()` closes it (its
last frames come without waiting for more audio), `interrupt()` drops it.
One render thread per live object (named talvorin-live) renders the
utterances one after another, each as one `avatar.render` of a stream of
its audio at the input rate (resampled to 16 kHz as render's `sample_rate=`
does). Frame k of an utterance shows the input samples from k * rate // fps
up to (k + 1) * rate // fps, silence past the end of the speech; audio that
the family's frames leave uncovered at the end goes out on copies of the
utterance's last frame, so no sample of speech is ever lost. A player that
plays each frame's audio as it shows the frame is in step by construction.

Items come out in order: `LiveFrame`s, and one `LiveEnd` after each
utterance. With `rest_frames`, frames of the avatar at rest fill the time
while no utterance frame is waiting and the media time (index / fps) is not
ahead of the wall clock: a live video track never stalls, and nothing
renders while nobody speaks. Utterance frames come as fast as they are
made; pacing them to the clock is the player's.

Bounds: a push waits while its utterance holds BUFFER_SECONDS of audio that
the render has not taken; the render thread waits while OUT_FRAMES frames
wait to be taken. A consumer that stops reading therefore holds at most
about OUT_FRAMES frames and 2 * BUFFER_SECONDS of audio (plus one push).

Threads, and what each waits on (everything they share is guarded by
`_State.cond`):
  callers   push() waits for room in its utterance; apush() awaits it.
  render    waits for an utterance; inside the render, the engine pulls the
            utterance's audio (waiting for pushes), and each frame waits for
            room in the output.
  consumers iteration waits for the next item, or the next rest frame's time.
"""

import asyncio
import collections
import contextlib
import dataclasses
import threading
import time
import weakref
from typing import Any, NamedTuple

BUFFER_SECONDS = 3.2  # audio an utterance holds, not yet taken by its render, before push waits
OUT_FRAMES = 8  # frames made and not yet taken before the render thread waits
CLOSE_SECONDS = 5.0  # how long close() waits for the render thread to end
_REST_SECONDS = 0.1  # silence rendered once for the rest frame
_TONE_SECONDS = 0.5  # a quiet tone rendered instead where silence makes no frame
_SESSION_FAMILIES = ("ondrel2-light", "ondrel2-golden")
_FALLBACK_FPS = 25  # for an engine that does not say its frame rate

_CLOSED = "the live avatar is closed"


@dataclasses.dataclass(frozen=True, slots=True)
class LiveFrame:
    """One frame: `index` counts the frames this live object gave out (rest
    frames too) and `time` is its media time in seconds (index / fps);
    `image` is height x width x 3 uint8 RGB; `audio` the int16 samples at
    the input rate that the frame shows (silence for a rest frame);
    `utterance` 1, 2, ... (0 for a rest frame)."""

    index: int
    time: float
    image: Any
    audio: Any
    utterance: int


class LiveEnd(NamedTuple):
    """The end of an utterance, after its last frame: how many frames it
    gave out, whether it was interrupted, and its render's error (None
    when it rendered)."""

    utterance: int
    frames: int
    interrupted: bool
    error: BaseException | None
    render_seconds: float


class _Dropped(Exception):
    """The utterance was interrupted, or the live object closed."""


class _Utterance:
    def __init__(self, number):
        self.number = number
        self.pieces = collections.deque()  # PCM the render has not taken yet
        self.held = 0  # bytes in `pieces`
        self.ended = False  # no more audio comes
        self.dropped = False  # interrupted, or the live object closed
        self.failed = False  # its render failed: later pushes to it are dropped
        self.reported = False  # its LiveEnd is out (or queued)
        self.pushed = 0  # samples pushed in all
        self.unshown = bytearray()  # pushed PCM from sample `first` on, not given to a frame yet
        self.first = 0
        self.made = 0  # frames handed to the output
        self.taken = 0  # frames taken by a consumer
        self.started = None  # monotonic time its render began

    def audio(self, k, rate, fps):
        """The PCM that frame k shows, taken out of `unshown`."""
        start, stop = k * rate // fps, (k + 1) * rate // fps
        lo, hi = max(0, start - self.first) * 2, max(0, stop - self.first) * 2
        data = bytes(self.unshown[lo:hi])
        del self.unshown[:hi]
        self.first = max(self.first, stop)
        return data + bytes((stop - start) * 2 - len(data))


class _State:
    """What the live object, its render thread and its finalizer share. The
    render thread holds this, never the Live, so a Live that is dropped is
    closed by its finalizer."""

    def __init__(self, avatar, rate, fps, encode):
        self.avatar, self.rate, self.fps, self.encode = avatar, rate, fps, encode
        self.cond = threading.Condition()
        self.waiters = []  # (loop, future) of coroutines waiting for a change
        self.limit = 2 * int(BUFFER_SECONDS * rate)  # bytes
        self.closed = False
        self.current = None  # the utterance that pushes go to
        self.pending = collections.deque()  # utterances waiting for the render thread
        self.rendering = None
        self.out = collections.deque()  # (utterance, image, audio bytes) and LiveEnd
        self.out_frames = 0
        self.count = 0  # utterances so far
        self.index = 0  # frames given out
        self.speaking = None  # the utterance whose frames are being taken
        self.clock = None  # monotonic time of media time 0, for rest frames
        self.rest = None  # (image, audio bytes) of a rest frame, when wanted
        self.thread = None

    # -- waking ----------------------------------------------------------
    def changed(self):
        """Wakes every waiter; called with `cond` held."""
        self.cond.notify_all()
        for loop, future in self.waiters:
            with contextlib.suppress(RuntimeError):  # its loop has closed
                loop.call_soon_threadsafe(_settle, future)
        self.waiters.clear()

    def waiter(self):
        """A future that a change settles; called with `cond` held."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self.waiters.append((loop, future))
        return future

    # -- pushes --------------------------------------------------------------
    def utterance(self):
        """The utterance that pushes go to, started when none is; with `cond` held."""
        if self.closed:
            from talvorin._errors import Failed

            raise Failed(_CLOSED)
        if self.current is None:
            self.count += 1
            self.current = _Utterance(self.count)
            self.pending.append(self.current)
            self.changed()
        return self.current

    def add(self, utt, pcm):
        """Whether `pcm` went to `utt` (or was dropped with it); False while
        it has no room. With `cond` held."""
        if self.closed:
            from talvorin._errors import Failed

            raise Failed(_CLOSED)
        if utt.dropped or utt.failed:
            return True
        if utt.held >= self.limit:
            return False
        utt.pieces.append(pcm)
        utt.held += len(pcm)
        utt.unshown += pcm
        utt.pushed += len(pcm) // 2
        self.changed()
        return True

    def end(self):
        with self.cond:
            if self.current is not None:
                self.current.ended = True
                self.current = None
                self.changed()

    def interrupt(self):
        with self.cond:
            self._drop_all(interrupted=True)

    def _drop_all(self, interrupted):
        """Drops every utterance not yet out and the items not yet taken;
        with `cond` held. An utterance that loses frames ends as
        interrupted; one whose frames were all taken keeps its own end."""
        utterances = {id(u): u for u in (*self.pending, self.rendering, self.current) if u is not None}
        for item in self.out:
            if not isinstance(item, LiveEnd):
                utterances.setdefault(id(item[0]), item[0])
        losing = sorted((u for u in utterances.values() if not u.reported or u.made > u.taken), key=lambda u: u.number)
        numbers = {u.number for u in losing}
        kept = [item for item in self.out if isinstance(item, LiveEnd) and item.utterance not in numbers]
        self.out.clear()
        self.out_frames = 0
        for utt in utterances.values():
            utt.dropped = True
        if interrupted:
            self.out.extend(kept)
            for utt in losing:
                utt.reported = True
                seconds = 0.0 if utt.started is None else time.monotonic() - utt.started
                self.out.append(LiveEnd(utt.number, utt.taken, True, None, seconds))
        self.pending.clear()
        self.current = None
        self.changed()

    def close(self):
        with self.cond:
            if self.closed:
                return
            self._drop_all(interrupted=False)
            self.out.clear()
            self.closed = True
            self.changed()
        thread = self.thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(CLOSE_SECONDS)


class _Taker:
    """What the consumers do, with `state.cond` held: take the next item,
    or a rest frame once it is due."""

    def __init__(self, state):
        self.state = state

    def take(self):
        """The next item, or None when there is none yet; with `cond` held.
        Raises StopIteration once closed."""
        now = time.monotonic()
        if self.state.clock is None:
            self.state.clock = now
        if self.state.out:
            item = self.state.out.popleft()
            if isinstance(item, LiveEnd):
                self.state.speaking = None
                return item
            utt, image, audio = item
            utt.taken += 1
            self.state.out_frames -= 1
            self.state.speaking = utt
            self.state.changed()
            return self._frame(image, audio, utt.number)
        if self.state.closed:
            raise StopIteration
        if self.state.rest is not None and self.state.speaking is None and now >= self.rest_due():
            if now - self.rest_due() > 1 / self.state.fps:
                self.state.clock = now - self.state.index / self.state.fps  # late: the clock slips, no burst of rest frames
            return self._frame(*self.state.rest, 0)
        return None

    def rest_due(self):
        return self.state.clock + self.state.index / self.state.fps

    def wait_time(self):
        """How long a consumer may wait before it looks again; None: until
        a change. With `cond` held."""
        if self.state.rest is None or self.state.speaking is not None:
            return None
        return max(0.0, self.rest_due() - time.monotonic())

    def _frame(self, image, audio, number):
        import numpy as np

        frame = LiveFrame(self.state.index, self.state.index / self.state.fps, image, np.frombuffer(audio, dtype="<i2"), number)
        self.state.index += 1
        return frame


class _Renderer:
    """The render thread's work: renders the utterances one after another,
    each frame handed to the consumers as soon as it is made."""

    def __init__(self, state):
        self.state = state

    def run(self):
        while True:
            with self.state.cond:
                while not self.state.pending and not self.state.closed:
                    self.state.cond.wait()
                if self.state.closed:
                    return
                utt = self.state.rendering = self.state.pending.popleft()
                utt.started = time.monotonic()
            try:
                self.render(utt)
            finally:
                with self.state.cond:
                    self.state.rendering = None
                    self.state.changed()

    def render(self, utt):
        error, image, frames = None, None, None
        try:
            frames = self.state.avatar.render(self.audio_of(utt), sample_rate=self.state.rate)
            for image in frames:
                if self.state.encode is not None:
                    image = self.state.encode(image)
                if not self.give(utt, image):
                    return
            # Speech that the frames did not cover goes out on copies of the last one.
            while image is not None and utt.first < utt.pushed:
                if not self.give(utt, image):
                    return
        except Exception as e:  # noqa: BLE001  (a failed render ends its utterance, not the live object)
            error = e
        finally:
            if frames is not None:
                frames.close()
        self.report(utt, error)

    def report(self, utt, error):
        from talvorin._errors import AvatarError

        if isinstance(error, _Dropped) or (isinstance(error, AvatarError) and isinstance(
                getattr(error, "detail", None), _Dropped)):
            error = None
        with self.state.cond:
            if utt.dropped or utt.reported:
                return
            utt.reported = True
            if error is not None:
                utt.failed = True  # pushed audio is dropped until end() or interrupt()
            stats = getattr(self.state.avatar, "render_stats", None)
            seconds = (stats.render_seconds if stats is not None and error is None and stats.frames == utt.made
                       else time.monotonic() - utt.started)
            self.state.out.append(LiveEnd(utt.number, utt.made, False, error, seconds))
            self.state.changed()

    def audio_of(self, utt):
        """The stream of `utt`'s PCM that its render pulls (on the engine's
        reader thread): what is held when it asks, as one piece."""
        while True:
            with self.state.cond:
                while not utt.pieces and not utt.ended and not utt.dropped:
                    self.state.cond.wait()
                if utt.dropped:
                    raise _Dropped
                if not utt.pieces:
                    return
                data = utt.pieces.popleft() if len(utt.pieces) == 1 else b"".join(utt.pieces)
                utt.pieces.clear()
                utt.held = 0
                self.state.changed()
            yield data

    def give(self, utt, image):
        """Hands one frame of `utt` to the consumers, waiting for room; False
        once the utterance is dropped."""
        with self.state.cond:
            while self.state.out_frames >= OUT_FRAMES and not utt.dropped:
                self.state.cond.wait()
            if utt.dropped:
                return False
            self.state.out.append((utt, image, utt.audio(utt.made, self.state.rate, self.state.fps)))
            utt.made += 1
            self.state.out_frames += 1
            self.state.changed()
            return True


def _settle(future):
    if not future.done():
        future.set_result(None)


class Live:
    """A live render of one avatar; see the module's docstring.

    push(audio) / await apush(audio): mono speech at `sample_rate` (bytes of
    16-bit little-endian samples, or a 1-D int16, float32 or float64 array);
    end(); interrupt(); close(). Iterate it (for, async for) for LiveFrame
    and LiveEnd items; iteration ends once it is closed."""

    def __init__(self, avatar, sample_rate=16000, *, rest_frames=False, _encode=None):
        from talvorin._errors import Failed

        if getattr(avatar, "_closed", False):
            raise Failed("this avatar is closed")
        engine = getattr(avatar, "_engine", None)
        fps = getattr(engine, "frames_per_second", None) or _FALLBACK_FPS
        self._state = state = _State(avatar, sample_rate, fps, _encode)
        self.sample_rate = sample_rate
        self.frames_per_second = fps
        shape = getattr(engine, "_shape", None)
        self.size = tuple(shape[:2]) if shape is not None else None
        if rest_frames:
            image = rest_image(avatar)
            self.size = image.shape[:2]
            if _encode is not None:
                image = _encode(image)
            state.rest = (image, bytes(2 * (sample_rate // fps)))
        state.thread = threading.Thread(target=_Renderer(state).run, name="talvorin-live", daemon=True)
        state.thread.start()
        self._taker = _Taker(state)
        self._finalizer = weakref.finalize(self, state.close)

    def push(self, audio):
        """Adds speech to the utterance in progress (starting one when none
        is), waiting while it holds BUFFER_SECONDS the render has not taken."""
        pcm = _pcm(audio)
        state = self._state
        with state.cond:
            utt = state.utterance() if pcm else None
            while utt is not None and not state.add(utt, pcm):
                state.cond.wait()

    async def apush(self, audio):
        """push() for a coroutine: awaits room instead of blocking its loop."""
        pcm = _pcm(audio)
        state = self._state
        utt = None
        while pcm:
            with state.cond:
                utt = utt or state.utterance()
                if state.add(utt, pcm):
                    return
                future = state.waiter()
            await future

    def end(self):
        """Ends the utterance in progress: its last frames come without
        waiting for more audio. The next push starts a new one."""
        self._state.end()

    def interrupt(self):
        """Drops the utterance in progress, those ended and not rendered yet,
        and every frame of them not taken yet; a LiveEnd with `interrupted`
        takes their place. The next push starts a new utterance."""
        self._state.interrupt()

    def close(self):
        """Ends the render and its thread (waiting up to CLOSE_SECONDS);
        iteration ends. Pushes afterwards raise Failed."""
        self._finalizer()

    async def aclose(self):
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    @property
    def closed(self):
        return self._state.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.aclose()
        return False

    def __iter__(self):
        return self

    def __next__(self):
        state, taker = self._state, self._taker
        with state.cond:
            while (item := taker.take()) is None:
                state.cond.wait(taker.wait_time())
            return item

    def __aiter__(self):
        return self

    async def __anext__(self):
        state, taker = self._state, self._taker
        while True:
            with state.cond:
                try:
                    item = taker.take()
                except StopIteration:
                    raise StopAsyncIteration from None
                if item is not None:
                    return item
                future, wait = state.waiter(), taker.wait_time()
            with contextlib.suppress(TimeoutError):
                async with asyncio.timeout(wait):
                    await future

    def __repr__(self):
        state = self._state
        return (f"<talvorin.Live {self.sample_rate} Hz, {self.frames_per_second} frames/s, "
                f"{'closed' if state.closed else 'open'}>")


def _pcm(audio):
    """One piece of live audio as bytes of 16-bit samples, refused as render
    refuses a piece it cannot take (a path is no live audio)."""
    import os

    if isinstance(audio, str) or isinstance(audio, os.PathLike):
        raise TypeError(f"live audio is bytes of 16-bit samples or a NumPy array, not a path; got "
                        f"{type(audio).__name__}")
    if isinstance(audio, (bytes, bytearray, memoryview)):
        data = bytes(audio)
        if len(data) % 2:
            raise ValueError(f"16-bit PCM takes 2 bytes a sample; got {len(data)} bytes")
        return data
    from talvorin._open import _pcm as pcm

    return pcm(audio)


def rest_image(avatar):
    """The avatar at rest: the first frame of a moment of silence. The
    session families make no frame of silence (their render waits out its
    quiet deadline for speech) and end each utterance at rest: for them, the
    last frame of a moment of a quiet tone. NotSupported when that gives no
    frame."""
    import numpy as np

    from talvorin._errors import Failed, NotSupported

    if getattr(avatar, "_engine_id", None) in _SESSION_FAMILIES:
        t = np.arange(int(16000 * _TONE_SECONDS)) / 16000
        audio, pick = (3000 * np.sin(2 * np.pi * 220 * t)).astype("<i2").tobytes(), -1
    else:
        audio, pick = bytes(2 * int(16000 * _REST_SECONDS)), 0
    try:
        frames = list(avatar.render(audio))  # to its end: the engine stays in step
    except Failed as e:
        if not str(e).startswith("no frames came out"):
            raise
        frames = []
    if not frames:
        raise NotSupported("that avatar shows no frame at rest")
    return frames[pick]
