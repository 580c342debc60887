"""The avatar as a Pipecat video service: `TalvorinVideoService` sits between
a text-to-speech service and the output transport, as Pipecat's cloud video
services do, and renders on this machine.

    pipeline = Pipeline([transport.input(), stt, user_aggregator, llm, tts,
                         TalvorinVideoService("path/to/avatar"),
                         transport.output(), assistant_aggregator])

It takes the TTS's audio (`TTSAudioRawFrame`, mono 16-bit at any rate) and
gives it back, frame by frame, as an `OutputImageRawFrame` (RGB, the
avatar's size) followed by a `TTSAudioRawFrame` with the audio that image
shows. Each image is marked `sync_with_audio`, so the output transport
queues it with the audio and shows it once the audio before it has been
played: picture and sound stay in step however fast the render runs.

`TTSStoppedFrame` ends the utterance (its last frames come without waiting
for more audio); `InterruptionFrame` drops it, and no frame of it is pushed
once the interruption has been handled. Between utterances the service
pushes the avatar at rest at its frame rate, so a live video track always
has a picture. Every other frame passes on, in the order it came relative
to the audio: a frame that followed some audio goes out after the frames
that show that audio.

Audio at another rate than the live render's (the `sample_rate` given, or
else the pipeline's output rate) is resampled to it with Pipecat's stream
resampler, and the frames carry it at that rate.

Bounds: the service pushes utterance frames at most LEAD_SECONDS of audio
ahead of the wall clock, so the output transport's queue holds about that
much; behind it the live render holds at most its own bounds (a few frames
and 3.2 s of audio), and the TTS's audio waits in this service's queue.

The avatar is given as a path (opened when the pipeline is set up and
closed when it ends: EndFrame, CancelFrame or cleanup) or as an opened
`talvorin.Avatar` (the caller closes it). Either way the live render, its
thread and its frames end with the pipeline.
"""

import asyncio
import contextlib
import os
import time
from collections import deque

import numpy as np
from pipecat.audio.utils import create_stream_resampler
from pipecat.frames.frames import (
    CancelFrame,
    EndFrame,
    Frame,
    InterruptionFrame,
    OutputImageRawFrame,
    StartFrame,
    SystemFrame,
    TTSAudioRawFrame,
    TTSStoppedFrame,
)
from pipecat.processors.frame_processor import FrameDirection, FrameProcessorSetup
from pipecat.services.ai_service import AIService
from pipecat.services.settings import ServiceSettings

import talvorin

__all__ = ["TalvorinVideoService", "LEAD_SECONDS"]

# How far (in seconds of audio) the service runs ahead of the wall clock
# when it pushes an utterance's frames: enough that the transport never
# waits for a frame, little enough that its queue stays small.
LEAD_SECONDS = 1.0

_NEVER = float("inf")


class TalvorinVideoService(AIService):
    """A talvorin avatar as a Pipecat video service; see the module's docstring.

    Args:
        avatar: the path of an avatar (opened when the pipeline is set up,
            closed when it ends), or an opened `talvorin.Avatar` (left open).
        sample_rate: the rate the live render takes; by default the
            pipeline's output rate (`PipelineParams.audio_out_sample_rate`).
            Speech at another rate is resampled to it.
        **kwargs: passed to Pipecat's `AIService`.
    """

    def __init__(self, avatar, *, sample_rate: int | None = None, **kwargs):
        kwargs.setdefault("settings", ServiceSettings(model=None))  # no model to name
        super().__init__(**kwargs)
        if isinstance(avatar, talvorin.Avatar):
            self._avatar, self._path = avatar, None
        elif isinstance(avatar, (str, os.PathLike)):
            self._avatar, self._path = None, avatar
        else:
            raise TypeError(f"avatar is the path of an avatar or an opened talvorin.Avatar, "
                            f"not {type(avatar).__name__}")
        if sample_rate is not None and (not isinstance(sample_rate, int) or isinstance(sample_rate, bool)
                                        or sample_rate <= 0):
            raise ValueError(f"sample_rate is a positive number of samples per second, not {sample_rate!r}")
        self._init_rate = sample_rate
        self._live = None
        self._opened = contextlib.ExitStack()  # what this service opened, closed in reverse
        self._open_error = None
        self._task = None
        self._resampler = None  # with the rate it converts from
        self._resample_from = None
        self._reset()

    def _reset(self):
        self._started = 0  # utterances started (numbered as the live render numbers them)
        self._speaking = False  # an utterance takes pushes
        self._pushed = 0  # samples pushed into it, at the live rate
        self._context_id = {}  # utterance -> the TTS context it speaks
        self._dropped = 0  # utterances up to this one were interrupted
        self._done = 0  # utterances up to this one have all their frames out
        self._shown = {}  # utterance -> frames of it pushed
        self._held = deque()  # (utterance, sample, frame, direction): waits for that audio to go out
        self._play_end = 0.0  # monotonic time at which the audio pushed so far has played
        self._drained = asyncio.Event()
        self._drained.set()

    @property
    def live(self):
        """The live render (a `talvorin.Live`), once the pipeline is set up."""
        return self._live

    def can_generate_metrics(self) -> bool:
        return True

    # -- lifecycle -------------------------------------------------------------
    async def setup(self, setup: FrameProcessorSetup):
        await super().setup(setup)
        rate = self._init_rate or setup.audio_out_sample_rate
        try:
            self._live = await asyncio.to_thread(self._open, rate)
        except Exception as e:  # noqa: BLE001  (reported as an error frame once the pipeline runs)
            self._open_error = e

    def _open(self, rate):
        stack = contextlib.ExitStack()
        with stack:
            avatar = self._avatar
            if avatar is None:
                avatar = stack.enter_context(talvorin.open(self._path))
            live = stack.enter_context(avatar.live(rate, rest_frames=True))
            self._opened = stack.pop_all()
        return live

    async def start(self, frame: StartFrame):
        await super().start(frame)
        if self._open_error is not None:
            e, self._open_error = self._open_error, None
            await self.push_error(f"the avatar could not be opened: {e}", exception=e,
                                  force_treat_as_permanent=True)

    async def stop(self, frame: EndFrame):
        await super().stop(frame)
        if self._live is not None and self._task is not None:
            await self._end_utterance()
            await self._drained.wait()
        await self._close()

    async def cancel(self, frame: CancelFrame):
        await super().cancel(frame)
        await self._close()

    async def cleanup(self):
        await super().cleanup()
        await self._close()

    async def _close(self):
        if self._task is not None:
            await self.cancel_task(self._task)
            self._task = None
        live, self._live = self._live, None
        opened, self._opened = self._opened, contextlib.ExitStack()
        if live is not None:
            live.interrupt()  # nothing more of it goes out, whatever the close waits for
        await asyncio.to_thread(opened.close)  # the live render, then the avatar if it is this service's

    # -- frames in -------------------------------------------------------------
    async def process_frame(self, frame: Frame, direction: FrameDirection):
        await super().process_frame(frame, direction)

        if isinstance(frame, StartFrame):
            await self.push_frame(frame, direction)
            if self._live is not None:
                self._task = self.create_task(self._frames_out(self._live), name=f"{self}::frames_out")
        elif isinstance(frame, (EndFrame, CancelFrame)):
            await self.push_frame(frame, direction)  # stop() / cancel() ran in super()
        elif isinstance(frame, InterruptionFrame):
            kept = self._interrupt()
            await self.push_frame(frame, direction)
            for held, held_direction in kept:
                await self.push_frame(held, held_direction)
        elif direction == FrameDirection.UPSTREAM or isinstance(frame, SystemFrame) or self._live is None:
            await self.push_frame(frame, direction)
        elif isinstance(frame, TTSAudioRawFrame):
            await self._take_audio(frame)
        elif isinstance(frame, TTSStoppedFrame):
            await self._end_utterance()
            await self._pass_in_order(frame, direction)
        else:
            await self._pass_in_order(frame, direction)

    async def _take_audio(self, frame: TTSAudioRawFrame):
        rate = frame.sample_rate
        if not isinstance(rate, int) or isinstance(rate, bool) or rate <= 0:
            await self.push_error(f"{frame.name} has a sample rate of {rate!r}: speech for the avatar takes "
                                  f"a positive number of samples per second")
            return
        if frame.num_channels != 1:
            await self.push_error(f"{frame.name} has {frame.num_channels} channels: speech for the avatar "
                                  f"is mono")
            return
        if len(frame.audio) % 2:
            await self.push_error(f"{frame.name} holds {len(frame.audio)} bytes: 16-bit PCM takes 2 bytes "
                                  f"a sample")
            return
        live = self._live
        audio = frame.audio
        if not audio:
            return  # starts no utterance
        if rate != live.sample_rate:
            audio = await self._resample(audio, rate, live.sample_rate)
            if not audio:
                return
        if not self._speaking:
            self._speaking = True
            self._started += 1
            self._pushed = 0
            self._context_id[self._started] = frame.context_id
            self._drained.clear()
            await self.start_ttfb_metrics()
        try:
            await live.apush(audio)
        except (talvorin.AvatarError, TypeError, ValueError) as e:
            await self.push_error(f"the avatar did not take {frame.name}: {e}", exception=e)
            return
        self._pushed += len(audio) // 2

    async def _resample(self, audio, rate, to_rate):
        if self._resample_from != rate:
            self._resampler = create_stream_resampler(clear_after_secs=None)
            self._resample_from = rate
        return await self._resampler.resample(audio, rate, to_rate)

    async def _end_utterance(self):
        if not self._speaking:
            return
        self._speaking = False
        if self._resampler is not None:
            tail = await self._resampler.flush()
            self._resampler = self._resample_from = None
            if tail:
                with contextlib.suppress(talvorin.AvatarError):
                    await self._live.apush(tail)
                    self._pushed += len(tail) // 2
        self._live.end()

    def _interrupt(self):
        """Drops every utterance so far; returns the held frames that an
        interruption keeps (Pipecat's uninterruptible frames)."""
        if self._live is not None:
            self._live.interrupt()
        self._speaking = False
        self._resampler = self._resample_from = None
        self._dropped = self._done = self._started
        self._play_end = 0.0
        kept = [(f, d) for _, _, f, d in self._held if not f.interruptible]
        self._held.clear()
        self._drained.set()
        return kept

    async def _pass_in_order(self, frame, direction):
        """Passes `frame` on after the frames showing the audio that came before it."""
        if self._done >= self._started:
            await self.push_frame(frame, direction)
        else:
            mark = self._pushed if self._speaking else _NEVER
            self._held.append((self._started, mark, frame, direction))

    # -- frames out ------------------------------------------------------------
    async def _frames_out(self, live):
        rest = None  # (the rest image's array, its frame's bytes)
        async for item in live:
            if isinstance(item, talvorin.LiveEnd):
                await self._utterance_ended(item)
                continue
            if item.utterance == 0:
                if rest is None or rest[0] is not item.image:
                    rest = (item.image, np.ascontiguousarray(item.image).tobytes())
                await self._push_image(rest[1], item.image.shape)
                continue
            if item.utterance <= self._dropped:
                continue
            delay = self._play_end - time.monotonic() - LEAD_SECONDS
            if delay > 0:
                await asyncio.sleep(delay)
                if item.utterance <= self._dropped:
                    continue
            k = self._shown.get(item.utterance, 0)
            self._shown[item.utterance] = k + 1
            if k == 0:
                await self.stop_ttfb_metrics()
            await self._push_image(np.ascontiguousarray(item.image).tobytes(), item.image.shape)
            await self.push_frame(TTSAudioRawFrame(item.audio.tobytes(), live.sample_rate, 1,
                                                   context_id=self._context_id.get(item.utterance)))
            seconds = len(item.audio) / live.sample_rate
            self._play_end = max(self._play_end, time.monotonic()) + seconds
            await self._release(item.utterance, (k + 1) * live.sample_rate // live.frames_per_second)

    async def _push_image(self, data, shape):
        image = OutputImageRawFrame(image=data, size=(shape[1], shape[0]), format="RGB")
        image.sync_with_audio = True
        await self.push_frame(image)

    async def _utterance_ended(self, end):
        if end.error is not None and end.utterance > self._dropped:
            await self.push_error(f"the avatar's render failed: {end.error}", exception=end.error)
        self._shown.pop(end.utterance, None)
        self._context_id.pop(end.utterance, None)
        if end.utterance > self._dropped:
            self._done = max(self._done, end.utterance)
            await self._release(end.utterance, _NEVER)
        if self._done >= self._started:
            self._drained.set()

    async def _release(self, utterance, shown):
        """Pushes the held frames whose audio has gone out: those of earlier
        utterances, and those of `utterance` that came by sample `shown`."""
        held = self._held
        while held and (held[0][0] < utterance or (held[0][0] == utterance and held[0][1] <= shown)):
            _, _, frame, direction = held.popleft()
            await self.push_frame(frame, direction)
