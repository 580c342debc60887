"""bench_live's Pipecat layer: the first frame's latency through
talvorin.pipecat.TalvorinVideoService in a running pipeline, from the first
TTS audio queued to the first audio of the utterance leaving the service
(it leaves right after the image that shows it)."""

import asyncio
import time

from pipecat.frames.frames import EndFrame, TTSAudioRawFrame, TTSStartedFrame, TTSStoppedFrame
from pipecat.pipeline.pipeline import Pipeline
from pipecat.pipeline.worker import PipelineParams, PipelineWorker
from pipecat.processors.frame_processor import FrameDirection, FrameProcessor
from pipecat.workers.runner import WorkerRunner

from talvorin.pipecat import TalvorinVideoService


class _Sink(FrameProcessor):
    """Notes when each utterance's first audio reaches it."""

    def __init__(self):
        super().__init__(enable_direct_mode=True)
        self.first = {}
        self.changed = asyncio.Event()

    async def process_frame(self, frame, direction):
        await super().process_frame(frame, direction)
        if direction == FrameDirection.DOWNSTREAM and isinstance(frame, TTSAudioRawFrame):
            self.first.setdefault(frame.context_id, time.perf_counter())
            self.changed.set()
        await self.push_frame(frame, direction)


async def _utterance(worker, sink, x, pace, piece, context):
    await worker.queue_frame(TTSStartedFrame(context_id=context))
    t0 = time.perf_counter()
    for n, pos in enumerate(range(0, x.size, piece)):
        wait = t0 + n * piece / 16000 / pace - time.perf_counter()
        if wait > 0:
            await asyncio.sleep(wait)
        await worker.queue_frame(TTSAudioRawFrame(x[pos:pos + piece].tobytes(), 16000, 1, context_id=context))
    await worker.queue_frame(TTSStoppedFrame(context_id=context))
    while context not in sink.first:
        sink.changed.clear()
        await sink.changed.wait()
    return sink.first[context] - t0


async def _run(bundle, x, pace, piece, repeats):
    sink = _Sink()
    worker = PipelineWorker(Pipeline([TalvorinVideoService(str(bundle)), sink]), cancel_on_idle_timeout=False,
                            enable_rtvi=False, params=PipelineParams(audio_out_sample_rate=16000))
    started = asyncio.Event()

    @worker.event_handler("on_pipeline_started")
    async def on_started(_worker, _frame):
        started.set()

    runner = WorkerRunner(handle_sigint=False)
    await runner.add_workers(worker)
    running = asyncio.create_task(runner.run())
    await started.wait()
    firsts = []
    await _utterance(worker, sink, x[:16000], pace, piece, "warm-up")
    for n in range(repeats):
        firsts.append(await _utterance(worker, sink, x, pace, piece, f"u{n}"))
        await asyncio.sleep(x.size / 16000)  # its frames go out at the clock's pace
    await worker.queue_frame(EndFrame())
    await running
    return firsts


def first_frames(bundle, x, pace, piece, repeats):
    return asyncio.run(_run(bundle, x, pace, piece, repeats))
