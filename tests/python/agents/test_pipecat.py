"""talvorin.pipecat.TalvorinVideoService alone in a Pipecat pipeline:
frames in from a source, frames out into a sink that notes when each came.
The avatar is the demo's small marlith-2 avatar, whose mouth opens with the
loudness of the speech."""

import asyncio
import os
import threading
import time

import numpy as np
import pytest

pytest.importorskip("pipecat", reason="the Pipecat extra is not installed (pip install '.[pipecat]')")

import demo  # noqa: E402  (tools/, on the path through tests/python/conftest.py)
from pipecat.frames.frames import (  # noqa: E402
    CancelFrame,
    EndFrame,
    ErrorFrame,
    Frame,
    FunctionCallResultFrame,
    InterruptionFrame,
    OutputImageRawFrame,
    TextFrame,
    TTSAudioRawFrame,
    TTSStartedFrame,
    TTSStoppedFrame,
)
from pipecat.pipeline.pipeline import Pipeline  # noqa: E402
from pipecat.pipeline.worker import PipelineParams, PipelineWorker  # noqa: E402
from pipecat.processors.frame_processor import FrameDirection, FrameProcessor  # noqa: E402
from pipecat.workers.runner import WorkerRunner  # noqa: E402

import talvorin  # noqa: E402
from talvorin import pipecat as service_module  # noqa: E402
from talvorin.pipecat import TalvorinVideoService  # noqa: E402

FPS = 20
SIZE = (416, 720)  # the demo avatar's (width, height), as Pipecat gives a size


@pytest.fixture(scope="module")
def avatar_path(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("pipecat"))


@pytest.fixture(autouse=True)
def short_lead(monkeypatch):
    # The service runs this far ahead of the wall clock; a short lead keeps
    # each test's speech short while frames still wait for the clock.
    monkeypatch.setattr(service_module, "LEAD_SECONDS", 0.3)


def speech_at(seconds, rate):
    """demo's speech-like hum at `rate`, as int16 samples."""
    t = np.arange(int(seconds * rate)) / rate
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / rate) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * 32767 * voice).astype("<i2")


def chunks(samples, rate, context_id, seconds=0.07):
    """TTS frames of `samples`, cut into pieces that no frame boundary matches."""
    step = int(seconds * rate)
    return [TTSAudioRawFrame(samples[i:i + step].tobytes(), rate, 1, context_id=context_id)
            for i in range(0, len(samples), step)]


class Sink(FrameProcessor):
    """Notes every frame that reaches it and when, in either direction."""

    def __init__(self, log):
        super().__init__(enable_direct_mode=True)
        self.log = log

    async def process_frame(self, frame, direction):
        await super().process_frame(frame, direction)
        self.log.append((time.monotonic(), direction, frame))
        await self.push_frame(frame, direction)


class Run:
    """The service between a source and a sink in a running pipeline."""

    def __init__(self, service, rate):
        self.down, self.up = [], []
        self.service = service
        pipeline = Pipeline([Sink(self.up), service, Sink(self.down)])
        self.worker = PipelineWorker(pipeline, cancel_on_idle_timeout=False, enable_rtvi=False,
                                     params=PipelineParams(audio_out_sample_rate=rate))
        self.started = asyncio.Event()

        @self.worker.event_handler("on_pipeline_started")
        async def started(worker, frame):
            self.started.set()

    async def __aenter__(self):
        runner = WorkerRunner(handle_sigint=False)
        await runner.add_workers(self.worker)
        self.running = asyncio.create_task(runner.run())
        await asyncio.wait_for(self.started.wait(), 5)
        return self

    async def __aexit__(self, *exc):
        if not self.running.done():
            await self.send(EndFrame())
        await asyncio.wait_for(self.running, 8)

    async def send(self, *frames):
        for frame in frames:
            await self.worker.queue_frame(frame)

    def frames(self, kind=Frame, direction=FrameDirection.DOWNSTREAM):
        """What left the service in `direction`: the sink's downstream frames, the source's upstream."""
        log = self.down if direction == FrameDirection.DOWNSTREAM else self.up
        return [f for _, d, f in log if d == direction and isinstance(f, kind)]

    async def wait(self, predicate, timeout=5):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out; downstream: {[type(f).__name__ for _, _, f in self.down][-20:]}")
            await asyncio.sleep(0.01)


def spoken(run, context_id):
    """The utterance `context_id` as the sink got it: [(image frame, audio frame)]."""
    pairs, last_image = [], None
    for _, direction, frame in run.down:
        if isinstance(frame, OutputImageRawFrame):
            last_image = frame
        elif isinstance(frame, TTSAudioRawFrame) and frame.context_id == context_id:
            pairs.append((last_image, frame))
    return pairs


def pixels(frame):
    return np.frombuffer(frame.image, np.uint8).reshape(frame.size[1], frame.size[0], 3)


@pytest.mark.parametrize("rate, tts_rate", [(16000, 16000), (24000, 24000), (48000, 48000), (24000, 22050)])
def test_each_image_comes_with_the_speech_it_shows(avatar_path, rate, tts_rate):
    """At the pipeline's rate the frames carry the speech sample for sample;
    speech at another rate is resampled to it."""
    speech = speech_at(1.2, tts_rate)
    pieces = chunks(speech, tts_rate, "u1")
    half = len(pieces) // 2

    async def main():
        async with Run(TalvorinVideoService(avatar_path), rate) as run:
            await run.send(TTSAudioRawFrame(b"", tts_rate, 1, context_id="u0"), TTSStoppedFrame(context_id="u0"),
                           TTSStartedFrame(context_id="u1"), *pieces[:half], TextFrame("half way"),
                           *pieces[half:], TTSStoppedFrame(context_id="u1"), TextFrame("after"))
            await run.wait(lambda: any(getattr(f, "text", "") == "after" for f in run.frames(TextFrame)))
        return run

    run = asyncio.run(main())
    pairs = spoken(run, "u1")
    per_frame = rate // FPS
    audio = np.concatenate([np.frombuffer(a.audio, "<i2") for _, a in pairs])
    assert all(a.sample_rate == rate and a.num_channels == 1 and len(a.audio) == 2 * per_frame for _, a in pairs)
    if tts_rate == rate:
        # Every sample in order, then at most the silence that fills the last frames.
        assert np.array_equal(audio[:len(speech)], speech)
        assert not audio[len(speech):].any()
        sent = len(speech)
    else:
        sent = len(speech) * rate // tts_rate
        assert abs(len(audio) - sent) < 2 * per_frame + 64
    assert sent <= len(audio) < sent + 2 * per_frame + 64

    # Each audio frame has the image it shows just before it, RGB at the avatar's size, synced with audio.
    for image, _ in pairs:
        assert image is not None and image.size == SIZE and image.format == "RGB" and image.sync_with_audio
        assert len(image.image) == SIZE[0] * SIZE[1] * 3
    media = [f for _, _, f in run.down if isinstance(f, (OutputImageRawFrame, TTSAudioRawFrame))]
    assert all(isinstance(media[i - 1], OutputImageRawFrame) for i, f in enumerate(media)
               if isinstance(f, TTSAudioRawFrame))

    # The mouth moves while the speech plays, and the avatar rests before it.
    rest = [f for f in run.frames(OutputImageRawFrame)][:2]
    moving = {pixels(image).tobytes().__hash__() for image, _ in pairs}
    assert len(moving) > 5, "the images do not change with the speech"
    assert not np.array_equal(pixels(rest[0]), pixels(pairs[len(pairs) // 2][0]))

    # The frames that came with the speech come out where they came in: after
    # the frames showing the audio before them; TTSStoppedFrame after the last.
    down = [f for _, _, f in run.down]
    at = {id(f): i for i, f in enumerate(down)}
    half_way = next(f for f in down if getattr(f, "text", None) == "half way")
    before = [a for _, a in pairs if at[id(a)] < at[id(half_way)]]
    sent_before = sum(len(p.audio) // 2 for p in pieces[:half]) * rate // tts_rate
    shown_before = sum(len(a.audio) // 2 for a in before)
    assert sent_before <= shown_before < sent_before + per_frame + 64
    stopped = next(f for f in down if isinstance(f, TTSStoppedFrame) and f.context_id == "u1")
    after = next(f for f in down if getattr(f, "text", None) == "after")
    assert at[id(pairs[-1][1])] < at[id(stopped)] < at[id(after)]
    assert run.frames(ErrorFrame, FrameDirection.UPSTREAM) == []


def test_rest_frames_keep_a_live_track_going_with_no_audio(avatar_path):
    async def main():
        async with Run(TalvorinVideoService(avatar_path), 24000) as run:
            await asyncio.sleep(0.2)
            start = len(run.frames(OutputImageRawFrame))
            await asyncio.sleep(0.6)
            counted = len(run.frames(OutputImageRawFrame)) - start
        return run, counted

    run, counted = asyncio.run(main())
    assert 8 <= counted <= 16  # 20 a second
    images = run.frames(OutputImageRawFrame)
    assert all(i.image == images[0].image and i.size == SIZE and i.sync_with_audio for i in images)
    assert run.frames(TTSAudioRawFrame) == []  # no audio: the transport plays its own silence


def test_an_interruption_stops_the_utterance_and_the_next_one_starts_clean(avatar_path):
    rate = 24000
    long, short = speech_at(4.0, rate), speech_at(0.6, rate)

    async def main():
        async with Run(TalvorinVideoService(avatar_path), rate) as run:
            await run.send(*chunks(long, rate, "long"), FunctionCallResultFrame(
                function_name="f", tool_call_id="1", arguments={}, result=None), TextFrame("dropped"))
            await run.wait(lambda: len(spoken(run, "long")) >= 10)
            interrupted_at = time.monotonic()
            await run.send(InterruptionFrame())
            await asyncio.sleep(0.4)
            rest_between = len(run.frames(OutputImageRawFrame))
            await run.send(*chunks(short, rate, "short"), TTSStoppedFrame(context_id="short"))
            await run.wait(lambda: any(isinstance(f, TTSStoppedFrame) for f in run.frames()))
            rest_between = len(run.frames(OutputImageRawFrame)) - rest_between
        return run, interrupted_at

    run, interrupted_at = asyncio.run(main())
    long_frames = [t for t, _, f in run.down if isinstance(f, TTSAudioRawFrame) and f.context_id == "long"]
    assert len(long_frames) < len(long) // (rate // FPS)  # it did not all go out
    assert max(long_frames) < interrupted_at + 0.1, "frames of the interrupted utterance came after 100 ms"
    assert any(isinstance(f, InterruptionFrame) for f in run.frames())
    # What was held behind the interrupted speech: an uninterruptible frame goes on, the rest is dropped.
    assert [type(f) for f in run.frames(FunctionCallResultFrame)] == [FunctionCallResultFrame]
    assert not any(getattr(f, "text", None) == "dropped" for f in run.frames(TextFrame))
    # Rest frames fill the gap, and the next utterance starts at its first sample.
    interruption = next(t for t, _, f in run.down if isinstance(f, InterruptionFrame))
    short_start = min(t for t, _, f in run.down if isinstance(f, TTSAudioRawFrame) and f.context_id == "short")
    assert any(interruption < t < short_start for t, _, f in run.down if isinstance(f, OutputImageRawFrame))
    audio = np.concatenate([np.frombuffer(a.audio, "<i2") for _, a in spoken(run, "short")])
    assert np.array_equal(audio[:len(short)], short) and not audio[len(short):].any()


@pytest.mark.parametrize("bad, message", [
    (TTSAudioRawFrame(bytes(3200), 0, 1), r"sample rate of 0.*positive"),
    (TTSAudioRawFrame(bytes(3200), 24000, 2), r"2 channels.*mono"),
    (TTSAudioRawFrame(bytes(3201), 24000, 1), r"3201 bytes.*2 bytes a sample"),
])
def test_bad_audio_gives_an_error_frame_and_the_speech_goes_on(avatar_path, bad, message):
    import re

    rate = 24000
    speech = speech_at(0.5, rate)

    async def main():
        async with Run(TalvorinVideoService(avatar_path), rate) as run:
            await run.send(*chunks(speech[:4000], rate, "u"), bad, *chunks(speech[4000:], rate, "u"),
                           TTSStoppedFrame())
            await run.wait(lambda: run.frames(TTSStoppedFrame))
        return run

    run = asyncio.run(main())
    errors = run.frames(ErrorFrame, FrameDirection.UPSTREAM)
    assert len(errors) == 1 and re.search(message, errors[0].error), errors
    assert not errors[0].fatal
    audio = np.concatenate([np.frombuffer(a.audio, "<i2") for _, a in spoken(run, "u")])
    assert np.array_equal(audio[:len(speech)], speech)


def _live_threads():
    return [t for t in threading.enumerate() if t.name.startswith("talvorin")]


def _children():
    pid = os.getpid()
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += f.read().split()
        except OSError:
            pass
    return found


@pytest.mark.parametrize("given", ["path", "opened"])
@pytest.mark.parametrize("ending", [EndFrame, CancelFrame])
def test_the_pipeline_end_leaves_no_thread_or_child(avatar_path, given, ending):
    rate = 16000
    children = _children()

    async def main(avatar):
        async with Run(TalvorinVideoService(avatar), rate) as run:
            # More than the 1.6 s a marlith-2 render takes before its first frame, with no end.
            await run.send(*chunks(speech_at(2.4, rate), rate, "u"))
            await run.wait(lambda: len(spoken(run, "u")) >= 3)
            assert _live_threads()
            await run.send(ending())
        return run

    if given == "path":
        asyncio.run(main(avatar_path))
        assert _children() == children
    else:
        with talvorin.open(avatar_path) as avatar:
            asyncio.run(main(avatar))
            # The caller's avatar stays open, and free for its next render.
            assert sum(1 for _ in avatar.render(speech_at(0.2, 16000).tobytes())) > 0
    assert _live_threads() == []


def test_an_avatar_that_does_not_open_is_an_error_frame_and_frames_pass(tmp_path):
    async def main():
        async with Run(TalvorinVideoService(tmp_path / "missing"), 24000) as run:
            await run.send(TTSAudioRawFrame(bytes(4800), 24000, 1), TextFrame("still here"))
            await run.wait(lambda: run.frames(TextFrame))
        return run

    run = asyncio.run(main())
    errors = run.frames(ErrorFrame, FrameDirection.UPSTREAM)
    assert len(errors) == 1 and errors[0].error.startswith("the avatar could not be opened: ")
    assert len(run.frames(TTSAudioRawFrame)) == 1 and run.frames(OutputImageRawFrame) == []


def test_the_service_takes_an_avatar_a_path_and_a_positive_rate():
    with pytest.raises(TypeError, match="path of an avatar or an opened talvorin.Avatar"):
        TalvorinVideoService(3)
    for rate in (0, -8000, 1.5, True):
        with pytest.raises(ValueError, match="sample_rate is a positive number"):
            TalvorinVideoService("x", sample_rate=rate)
