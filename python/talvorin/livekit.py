"""The avatar inside a LiveKit Agents worker (`pip install 'talvorin[livekit]'`).

    from talvorin.livekit import AvatarSession, prewarm

    server = AgentServer(setup_fnc=prewarm("out/demo-avatar"))

    @server.rtc_session()
    async def entrypoint(ctx):
        session = AgentSession(stt=..., llm=..., tts=..., vad=...)
        await AvatarSession("out/demo-avatar").start(session, room=ctx.room)
        await session.start(agent=Agent(instructions=...), room=ctx.room)

Built on LiveKit Agents' own avatar interface (`livekit.agents.voice.avatar`):

- `LiveVideoGenerator` is a `VideoGenerator` over one live render of the
  avatar (`Avatar.live`). It takes the agent's speech as `rtc.AudioFrame`s
  and `AudioSegmentEnd`, and gives each `rtc.VideoFrame` (RGB24, the
  avatar's size) followed by the `rtc.AudioFrame` it shows, and
  `AudioSegmentEnd` once a segment's last frame is out. Between segments it
  gives frames of the avatar at rest at the avatar's frame rate, without
  audio, so the video track never stalls and the runner's playback position
  counts speech alone. `clear_buffer()` interrupts: no frame of the segment
  comes out once it returns, and `AvatarRunner` reports the playback as
  interrupted.
- `AvatarSession` runs that generator in the agent's own process: the
  session's audio output becomes a `QueueAudioOutput`, and an
  `AvatarRunner` publishes the avatar's video and the speech, in step, as
  the agent's own tracks. Nothing leaves the machine but those tracks; no
  key, no service.
- `prewarm(path)` is a worker's setup function that opens the avatar once in
  each job process before a job comes, since opening costs time.
"""

from __future__ import annotations

import asyncio
import functools
import logging
import os
from collections.abc import AsyncIterator, Callable
from typing import TYPE_CHECKING

import numpy as np
from livekit import rtc
from livekit.agents import get_job_context
from livekit.agents.voice.avatar import (
    AudioSegmentEnd,
    AvatarOptions,
    AvatarRunner,
    QueueAudioOutput,
    VideoGenerator,
)
from livekit.agents.voice.avatar import AvatarSession as _AvatarSessionBase

if TYPE_CHECKING:
    from livekit.agents import AgentSession, JobProcess

    import talvorin

__all__ = ["AvatarSession", "LiveVideoGenerator", "prewarm", "SAMPLE_RATE"]

logger = logging.getLogger("talvorin")

# The rate of the speech the session hands the avatar, and of the audio track
# it publishes: LiveKit's own default for an agent's audio output. The session
# resamples its TTS output to it.
SAMPLE_RATE = 24000

_USERDATA = "talvorin.livekit.avatars"  # proc.userdata key: {absolute path: opened Avatar}


def _key(path):
    return os.path.abspath(os.fspath(path))


def _open_into(path, proc):
    import talvorin

    proc.userdata.setdefault(_USERDATA, {})[_key(path)] = talvorin.open(path)


def prewarm(path: str | os.PathLike[str]) -> Callable[[JobProcess], None]:
    """A setup function for an agent worker (`AgentServer(setup_fnc=...)`,
    or `WorkerOptions(prewarm_fnc=...)`) that opens the avatar at `path` in
    each job process as the process starts, keeping it in
    `proc.userdata`; an `AvatarSession` for the same path then takes it
    instead of opening the avatar itself. The process releases it when it
    ends. It can be pickled, as LiveKit's process pool needs."""
    os.fspath(path)  # a path, or a TypeError now rather than in every job process
    return functools.partial(_open_into, path)


def _closed_error():
    import talvorin

    return talvorin.Failed("the live avatar is closed")


class _Segments:
    """The bookkeeping of the segments of one live render: whether one is in
    progress, how many ended, and how many of those went out (their
    AudioSegmentEnd given); an interrupted one is neither."""

    def __init__(self):
        self.open = False  # a segment is in progress (audio pushed, no end yet)
        self.ended = 0  # segments ended on this live render and not interrupted
        self.given = 0  # ... whose AudioSegmentEnd went out
        self.changed = asyncio.Event()  # a segment went out, or was dropped

    def end(self):
        """Ends the segment in progress; False if none was."""
        if not self.open:
            return False
        self.open = False
        self.ended += 1
        return True

    def give(self):
        """A segment's last frame went out."""
        self.given += 1
        self.changed.set()

    def drop(self):
        """The segment in progress, and every ended one not out yet, is dropped."""
        self.open = False
        self.ended = self.given
        self.changed.set()

    def restart(self):
        """A new live render: no segment has ended on it yet."""
        self.ended = self.given = 0

    async def out(self, closed):
        """Waits until every ended segment is out (or dropped), or `closed()`."""
        while self.given < self.ended and not closed():
            self.changed.clear()
            await self.changed.wait()


class _Pictures:
    """The video frames of the live render's images. The avatar at rest
    shows one image again and again: its frame is made once."""

    def __init__(self):
        self._rest = None  # (image, VideoFrame) of the last rest frame

    def frame(self, item):
        image = item.image
        if item.utterance == 0 and self._rest is not None and self._rest[0] is image:
            return self._rest[1]
        height, width = image.shape[:2]
        frame = rtc.VideoFrame(width, height, rtc.VideoBufferType.RGB24, image.tobytes())
        if item.utterance == 0:
            self._rest = (image, frame)
        return frame


class LiveVideoGenerator(VideoGenerator):
    """LiveKit's `VideoGenerator` over a live render of `avatar` (an opened
    `talvorin.Avatar`); see the module's docstring.

    The audio comes back at the rate it came in: each segment's frames carry
    its own samples, so the `AvatarOptions.audio_sample_rate` of the runner
    must be the rate it is fed at (`AvatarSession` makes both SAMPLE_RATE).
    A segment at another rate than the one before waits until that one's
    frames are out, then gets a live render of its own. Audio is mono 16-bit
    (a frame of more channels is refused with ValueError); a segment keeps
    one rate.

    Memory: an unread generator holds at most what its live render holds
    (`talvorin._live`: a few frames and 2 x BUFFER_SECONDS of audio); beyond
    that, push_audio waits.

    Making one renders the avatar's rest frame, which takes a moment: in a
    coroutine, make it in a thread (`await asyncio.to_thread(...)`). Close
    it with `aclose()`."""

    def __init__(self, avatar: talvorin.Avatar, *, sample_rate: int = SAMPLE_RATE) -> None:
        self._avatar = avatar
        self._live = avatar.live(sample_rate=sample_rate, rest_frames=True)
        self._segments = _Segments()
        self._switched = asyncio.Event()  # a live render at another rate took over, or closed
        self._av_sync: rtc.AVSynchronizer | None = None
        self._pictures = _Pictures()
        self._cleared = 0  # clear_buffer calls so far
        self._closed = False

    @property
    def sample_rate(self) -> int:
        """The rate the current live render takes (and gives back)."""
        return self._live.sample_rate

    @property
    def frames_per_second(self) -> int:
        return self._live.frames_per_second

    @property
    def size(self) -> tuple[int, int]:
        """(height, width) of the video."""
        return tuple(self._live.size)

    def set_av_sync(self, av_sync: rtc.AVSynchronizer | None) -> None:
        """The runner's synchronizer: clear_buffer empties its queues too, so
        what it holds of an interrupted segment is not played either."""
        self._av_sync = av_sync

    async def push_audio(self, frame: rtc.AudioFrame | AudioSegmentEnd) -> None:
        if isinstance(frame, AudioSegmentEnd):
            if self._segments.end():
                self._live.end()
            return
        if not isinstance(frame, rtc.AudioFrame):
            raise TypeError(f"push_audio takes an rtc.AudioFrame or AudioSegmentEnd, not {type(frame).__name__}")
        if self._closed:
            raise _closed_error()
        if frame.num_channels != 1:
            raise ValueError(f"the avatar takes mono speech; this audio frame has {frame.num_channels} channels")
        rate = frame.sample_rate
        if rate != self._live.sample_rate:
            if self._segments.open:
                raise ValueError(f"an audio segment keeps one sample rate: it began at {self._live.sample_rate} Hz, "
                                 f"this frame is at {rate} Hz")
            await self._reopen(rate)
        if frame.samples_per_channel == 0:
            return
        self._segments.open = True
        samples = np.frombuffer(frame.data, dtype=np.int16, count=frame.samples_per_channel)
        await self._live.apush(samples)

    async def _reopen(self, rate):
        """A live render at `rate` in place of the current one, once every
        segment of the current one is out (or dropped)."""
        await self._segments.out(lambda: self._closed)
        if self._closed:
            raise _closed_error()
        old = self._live
        await old.aclose()  # its render is over: the avatar renders one at a time
        live = await asyncio.to_thread(self._avatar.live, sample_rate=rate, rest_frames=True)
        if self._closed:  # closed while it opened
            await live.aclose()
            raise _closed_error()
        self._live = live
        self._segments.restart()
        self._switched.set()

    async def clear_buffer(self) -> None:
        """Interrupts: the segment in progress (and any ended one not out
        yet) is dropped and no frame of it comes out once this returns; the
        next audio starts a new segment."""
        self._cleared += 1
        self._live.interrupt()
        self._segments.drop()
        if self._av_sync is not None:
            await self._av_sync.clear_queue()

    def __aiter__(self) -> AsyncIterator[rtc.VideoFrame | rtc.AudioFrame | AudioSegmentEnd]:
        return self._stream()

    async def _stream(self):
        import talvorin

        while not self._closed:
            live = self._live
            async for item in live:
                if isinstance(item, talvorin.LiveEnd):
                    if item.error is not None:
                        logger.warning("the avatar's render of a segment failed: %s", item.error)
                    if item.interrupted:
                        continue  # clear_buffer dropped it, and the runner has said so
                    self._segments.give()
                    yield AudioSegmentEnd()
                    continue
                cleared = self._cleared
                yield self._pictures.frame(item)
                if item.utterance and cleared == self._cleared:  # not dropped while its picture went out
                    audio = item.audio
                    yield rtc.AudioFrame(audio.tobytes(), live.sample_rate, 1, len(audio))
            # That live render ended: closed, or being replaced by one at another rate.
            while self._live is live and not self._closed:
                self._switched.clear()
                await self._switched.wait()

    async def aclose(self) -> None:
        """Ends the live render (its thread with it); the iterator ends."""
        self._closed = True
        self._segments.changed.set()
        self._switched.set()
        await self._live.aclose()


class AvatarSession(_AvatarSessionBase):
    """The avatar at `path` (a file or directory on this machine), rendered
    in the agent's own process: `await AvatarSession(path).start(session,
    room)` before `session.start(...)`. The agent's speech goes to the
    avatar instead of straight to the room, and the agent publishes the
    avatar's video and that speech, in step, as its own tracks.

    It takes the avatar that `prewarm(path)` opened in this job process, or
    opens it itself. `aclose()` (called when the job shuts down, and when the
    agent session closes) ends the render and its thread, and releases an
    avatar that it opened itself; the prewarmed one stays open for the
    process."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__()
        self._path = os.fspath(path)
        self._avatar = None
        self._owned = False  # the avatar is this session's own, not the process's prewarmed one
        self._proc = None  # the job process whose prewarmed avatar this session took
        self._generator = None
        self._runner = None
        self._audio = None
        self._session: AgentSession | None = None
        self._closing: asyncio.Future[None] | None = None

    @property
    def avatar_identity(self) -> str:
        """The agent itself: the avatar's tracks are the agent's own."""
        room = self._room
        if room is None or not room.isconnected():
            return ""
        return room.local_participant.identity

    @property
    def provider(self) -> str:
        return "talvorin"

    async def start(self, agent_session: AgentSession, room: rtc.Room) -> None:
        if self._runner is not None or self._closing is not None:
            raise RuntimeError("this AvatarSession was started already; make one per agent session")
        try:
            await self._start(agent_session, room)
            await super().start(agent_session, room)
        except BaseException:
            await self._release()
            raise
        self._session = agent_session
        agent_session.on("close", self._on_session_close)

    async def _start(self, agent_session, room):
        self._avatar = self._claim()
        if self._avatar is None:
            import talvorin

            self._avatar = await asyncio.to_thread(talvorin.open, self._path)
            self._owned = True
        self._generator = await asyncio.to_thread(LiveVideoGenerator, self._avatar, sample_rate=SAMPLE_RATE)
        height, width = self._generator.size
        options = AvatarOptions(
            video_width=width,
            video_height=height,
            video_fps=self._generator.frames_per_second,
            audio_sample_rate=SAMPLE_RATE,
            audio_channels=1,
        )
        self._audio = QueueAudioOutput(sample_rate=SAMPLE_RATE)
        self._runner = AvatarRunner(room, audio_recv=self._audio, video_gen=self._generator, options=options)
        self._generator.set_av_sync(self._runner.av_sync)
        await self._runner.start()
        agent_session.output.audio = self._audio

    def _claim(self):
        """The avatar prewarm opened for this path in this job process, taken
        out of `proc.userdata` while this session uses it; None if none."""
        ctx = get_job_context(required=False)
        avatar = None if ctx is None else ctx.proc.userdata.get(_USERDATA, {}).pop(_key(self._path), None)
        if avatar is not None:
            self._proc = ctx.proc
        return avatar

    def _on_session_close(self, _event):
        self._close()

    def _close(self):
        if self._closing is None:
            self._closing = asyncio.ensure_future(self._aclose())
        return self._closing

    async def aclose(self) -> None:
        """Stops the runner, ends the render and its thread, and releases the
        avatar (or gives the prewarmed one back to the process). Called more
        than once, it waits for the first call's work."""
        await asyncio.shield(self._close())

    async def _aclose(self):
        session, self._session = self._session, None
        if session is not None:
            session.off("close", self._on_session_close)
            if session.output.audio is self._audio:
                session.output.audio = None
        # The avatar is this agent: the base class must not remove its participant from the room.
        room, self._room = self._room, None
        if room is not None:
            room.off("connection_state_changed", self._on_connection_state_changed)
        await super().aclose()
        await self._release()

    async def _release(self):
        runner, self._runner = self._runner, None
        generator, self._generator = self._generator, None
        avatar, self._avatar = self._avatar, None
        try:
            if runner is not None:
                await runner.aclose()
        finally:
            if generator is not None:
                await generator.aclose()
            if avatar is not None:
                if self._owned:
                    await asyncio.to_thread(avatar.__exit__, None, None, None)
                else:
                    self._proc.userdata.setdefault(_USERDATA, {})[_key(self._path)] = avatar
