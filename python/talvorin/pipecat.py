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


class _Utterances:
    """The bookkeeping of the utterances the service has pushed into the live
    render (numbered as it numbers them): the one that takes pushes, those
    dropped by an interruption, those with all their frames out, and the
    frames held back until the audio before them has gone out."""

    def __init__(self):
        self.started = 0  # utterances started
        self.speaking = False  # an utterance takes pushes
        self.pushed = 0  # samples pushed into it, at the live rate
        self.dropped = 0  # utterances up to this one were interrupted
        self.done = 0  # utterances up to this one have all their frames out
        self.drained = asyncio.Event()  # set while no utterance has frames to come
        self.drained.set()
        self._context_id = {}  # utterance -> the TTS context it speaks
        self._shown = {}  # utterance -> frames of it pushed
        self._held = deque()  # (utterance, sample, frame, direction): waits for that audio to go out

    def begin(self, context_id):
        self.speaking = True
        self.started += 1
        self.pushed = 0
        self._context_id[self.started] = context_id
        self.drained.clear()

    def context_id(self, utterance):
        return self._context_id.get(utterance)

    def show(self, utterance):
        """Counts a frame of `utterance` pushed; returns how many were before it."""
        k = self._shown.get(utterance, 0)
        self._shown[utterance] = k + 1
        return k

    def hold(self, frame, direction):
        """Holds `frame` until the frames showing the audio that came before
        it are out; False when there are none to wait for."""
        if self.done >= self.started:
            return False
        mark = self.pushed if self.speaking else _NEVER
        self._held.append((self.started, mark, frame, direction))
        return True

    def released(self, utterance, shown):
        """The next held frame (with its direction) whose audio has gone
        out: of an earlier utterance, or of `utterance` by sample `shown`;
        None when none is."""
        held = self._held
        if held and (held[0][0] < utterance or (held[0][0] == utterance and held[0][1] <= shown)):
            _, _, frame, direction = held.popleft()
            return frame, direction
        return None

    def interrupt(self):
        """Drops every utterance so far; returns the held frames that an
        interruption keeps (Pipecat's uninterruptible frames)."""
        self.speaking = False
        self.dropped = self.done = self.started
        kept = [(f, d) for _, _, f, d in self._held if not f.interruptible]
        self._held.clear()
        self.drained.set()
        return kept

    def forget(self, utterance):
        """`utterance` has ended: what was kept of it goes."""
        self._shown.pop(utterance, None)
        self._context_id.pop(utterance, None)

    def settle(self):
        if self.done >= self.started:
            self.drained.set()


class _Pace:
    """The pacing of the utterances' frames: each goes out at most
    LEAD_SECONDS of audio ahead of the wall clock."""

    def __init__(self):
        self._play_end = 0.0  # monotonic time at which the audio pushed so far has played

    async def wait(self):
        """Waits until the next frame may go; True if it waited."""
        delay = self._play_end - time.monotonic() - LEAD_SECONDS
        if delay <= 0:
            return False
        await asyncio.sleep(delay)
        return True

    def played(self, seconds):
        """A frame with `seconds` of audio went out."""
        self._play_end = max(self._play_end, time.monotonic()) + seconds

    def reset(self):
        self._play_end = 0.0


class _Resampler:
    """Pipecat's stream resampler for an utterance's speech, made anew when
    the rate it converts from changes."""

    def __init__(self):
        self._resampler = None
        self._from = None  # the rate it converts from

    async def resample(self, audio, rate, to_rate):
        if self._from != rate:
            self._resampler = create_stream_resampler(clear_after_secs=None)
            self._from = rate
        return await self._resampler.resample(audio, rate, to_rate)

    async def flush(self):
        """What it still holds of the utterance, and it starts afresh."""
        if self._resampler is None:
            return b""
        tail = await self._resampler.flush()
        self.reset()
        return tail

    def reset(self):
        self._resampler = self._from = None


def _audio_fault(frame):
    """Why the avatar cannot take the speech of `frame`; None if it can."""
    rate = frame.sample_rate
    if not isinstance(rate, int) or isinstance(rate, bool) or rate <= 0:
        return (f"{frame.name} has a sample rate of {rate!r}: speech for the avatar takes "
                f"a positive number of samples per second")
    if frame.num_channels != 1:
        return f"{frame.name} has {frame.num_channels} channels: speech for the avatar is mono"
    if len(frame.audio) % 2:
        return f"{frame.name} holds {len(frame.audio)} bytes: 16-bit PCM takes 2 bytes a sample"
    return None


class _Avatar:
    """The avatar given to the service, a path (opened with the live render
    and closed with it) or an opened `talvorin.Avatar` (its caller closes
    it), and the rate given for its live render."""

    def __init__(self, avatar, sample_rate):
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
        self._rate = sample_rate
        self._opened = contextlib.ExitStack()  # what was opened here, closed in reverse

    def live(self, output_rate):
        """Opens the live render (and the avatar first, if it is a path), at
        the rate given or else at the pipeline's `output_rate`."""
        rate = self._rate or output_rate
        stack = contextlib.ExitStack()
        with stack:
            avatar = self._avatar
            if avatar is None:
                avatar = stack.enter_context(talvorin.open(self._path))
            live = stack.enter_context(avatar.live(rate, rest_frames=True))
            self._opened = stack.pop_all()
        return live

    def take_opened(self):
        """What was opened so far, to be closed (the live render, then the
        avatar if it was a path); nothing is left open here after it."""
        opened, self._opened = self._opened, contextlib.ExitStack()
        return opened


class _Output:
    """The live render's frames into the pipeline: the avatar at rest
    between utterances; each utterance frame's image and then its audio,
    paced; and, as that audio goes out, the frames held behind it."""

    def __init__(self, service, live, utterances, pace):
        self._service = service
        self._live = live
        self._utterances = utterances
        self._pace = pace

    async def run(self):
        service, live, utterances = self._service, self._live, self._utterances
        rest = None  # (the rest image's array, its frame's bytes)
        async for item in live:
            if isinstance(item, talvorin.LiveEnd):
                await self._ended(item)
                continue
            if item.utterance == 0:
                if rest is None or rest[0] is not item.image:
                    rest = (item.image, np.ascontiguousarray(item.image).tobytes())
                await self._push_image(rest[1], item.image.shape)
                continue
            if item.utterance <= utterances.dropped:
                continue
            if await self._pace.wait() and item.utterance <= utterances.dropped:
                continue
            k = utterances.show(item.utterance)
            if k == 0:
                await service.stop_ttfb_metrics()
            await self._push_image(np.ascontiguousarray(item.image).tobytes(), item.image.shape)
            await service.push_frame(TTSAudioRawFrame(item.audio.tobytes(), live.sample_rate, 1,
                                                      context_id=utterances.context_id(item.utterance)))
            self._pace.played(len(item.audio) / live.sample_rate)
            await self._release(item.utterance, (k + 1) * live.sample_rate // live.frames_per_second)

    async def _push_image(self, data, shape):
        image = OutputImageRawFrame(image=data, size=(shape[1], shape[0]), format="RGB")
        image.sync_with_audio = True
        await self._service.push_frame(image)

    async def _ended(self, end):
        utterances = self._utterances
        if end.error is not None and end.utterance > utterances.dropped:
            await self._service.push_error(f"the avatar's render failed: {end.error}", exception=end.error)
        utterances.forget(end.utterance)
        if end.utterance > utterances.dropped:
            utterances.done = max(utterances.done, end.utterance)
            await self._release(end.utterance, _NEVER)
        utterances.settle()

    async def _release(self, utterance, shown):
        """Pushes the held frames whose audio has gone out: those of earlier
        utterances, and those of `utterance` that came by sample `shown`."""
        while (released := self._utterances.released(utterance, shown)) is not None:
            await self._service.push_frame(*released)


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
        self._avatar = _Avatar(avatar, sample_rate)
        self._live = None
        self._open_error = None
        self._task = None
        self._resampler = _Resampler()
        self._utterances = _Utterances()
        self._pace = _Pace()

    @property
    def live(self):
        """The live render (a `talvorin.Live`), once the pipeline is set up."""
        return self._live

    def can_generate_metrics(self) -> bool:
        return True

    # -- lifecycle -------------------------------------------------------------
    async def setup(self, setup: FrameProcessorSetup):
        await super().setup(setup)
        try:
            self._live = await asyncio.to_thread(self._avatar.live, setup.audio_out_sample_rate)
        except Exception as e:  # noqa: BLE001  (reported as an error frame once the pipeline runs)
            self._open_error = e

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
            await self._utterances.drained.wait()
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
        opened = self._avatar.take_opened()
        if live is not None:
            live.interrupt()  # nothing more of it goes out, whatever the close waits for
        await asyncio.to_thread(opened.close)  # the live render, then the avatar if it is this service's

    # -- frames in -------------------------------------------------------------
    async def process_frame(self, frame: Frame, direction: FrameDirection):
        await super().process_frame(frame, direction)

        if isinstance(frame, StartFrame):
            await self.push_frame(frame, direction)
            if self._live is not None:
                output = _Output(self, self._live, self._utterances, self._pace)
                self._task = self.create_task(output.run(), name=f"{self}::frames_out")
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
        fault = _audio_fault(frame)
        if fault is not None:
            await self.push_error(fault)
            return
        live = self._live
        audio = frame.audio
        if not audio:
            return  # starts no utterance
        if frame.sample_rate != live.sample_rate:
            audio = await self._resampler.resample(audio, frame.sample_rate, live.sample_rate)
            if not audio:
                return
        utterances = self._utterances
        if not utterances.speaking:
            utterances.begin(frame.context_id)
            await self.start_ttfb_metrics()
        try:
            await live.apush(audio)
        except (talvorin.AvatarError, TypeError, ValueError) as e:
            await self.push_error(f"the avatar did not take {frame.name}: {e}", exception=e)
            return
        utterances.pushed += len(audio) // 2

    async def _end_utterance(self):
        utterances = self._utterances
        if not utterances.speaking:
            return
        utterances.speaking = False
        tail = await self._resampler.flush()
        if tail:
            with contextlib.suppress(talvorin.AvatarError):
                await self._live.apush(tail)
                utterances.pushed += len(tail) // 2
        self._live.end()

    def _interrupt(self):
        """Drops every utterance so far; returns the held frames that an
        interruption keeps (Pipecat's uninterruptible frames)."""
        if self._live is not None:
            self._live.interrupt()
        self._resampler.reset()
        self._pace.reset()
        return self._utterances.interrupt()

    async def _pass_in_order(self, frame, direction):
        """Passes `frame` on after the frames showing the audio that came before it."""
        if not self._utterances.hold(frame, direction):
            await self.push_frame(frame, direction)
