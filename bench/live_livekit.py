"""bench_live's LiveKit layer: the first frame's latency through
talvorin.livekit.LiveVideoGenerator, from the first rtc.AudioFrame pushed
to the first audio of the segment coming out of the generator (it comes
right after the picture that shows it)."""

import asyncio
import time

import numpy as np
import talvorin
from livekit import rtc
from livekit.agents.voice.avatar import AudioSegmentEnd
from talvorin.livekit import LiveVideoGenerator

RATE = 16000


async def _one(gen, items, x, pace, piece):
    started = []

    async def feed():
        t0 = time.perf_counter()
        for n, pos in enumerate(range(0, x.size, piece)):
            wait = t0 + n * piece / RATE / pace - time.perf_counter()
            if wait > 0:
                await asyncio.sleep(wait)
            chunk = np.ascontiguousarray(x[pos:pos + piece])
            if not started:
                started.append(time.perf_counter())
            await gen.push_audio(rtc.AudioFrame(chunk.tobytes(), RATE, 1, chunk.size))
        await gen.push_audio(AudioSegmentEnd())

    feeder = asyncio.ensure_future(feed())
    first = None
    async for item in items:
        if isinstance(item, AudioSegmentEnd):
            break
        if first is None and isinstance(item, rtc.AudioFrame):
            first = time.perf_counter() - started[0]
    await feeder
    return first


async def _run(bundle, x, pace, piece, repeats):
    with talvorin.open(str(bundle)) as avatar:
        gen = await asyncio.to_thread(LiveVideoGenerator, avatar, sample_rate=RATE)
        try:
            items = aiter(gen)
            await _one(gen, items, x[:RATE], pace, piece)  # warm-up
            return [await _one(gen, items, x, pace, piece) for _ in range(repeats)]
        finally:
            await gen.aclose()


def first_frames(bundle, x, pace, piece, repeats):
    """Seconds from the first audio to the first frame, once per repeat."""
    return asyncio.run(_run(bundle, x, pace, piece, repeats))
