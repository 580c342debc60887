"""talvorin._open: audio decoding time (ffmpeg program and in process) for a
60 s speech file, and the render loop's own overhead per frame."""

import os
import shutil
import subprocess
import tempfile
import time
import wave

import numpy as np

import talvorin._open as o

SECONDS = 60


def _speech_like(path_wav, seconds=SECONDS, rate=44100):
    """Voiced syllables (a gliding pitch with harmonics), pauses and breath noise."""
    rng = np.random.default_rng(7)
    t = np.arange(int(seconds * rate)) / rate
    pitch = 120 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 8))
    syllables = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) * (np.sin(2 * np.pi * 0.23 * t) > -0.6)
    signal = 0.25 * voice * syllables + 0.01 * rng.standard_normal(t.size)
    pcm = (np.clip(signal, -1, 1) * 32767).astype("<i2")
    with wave.open(path_wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.repeat(pcm[:, None], 2, axis=1).tobytes())


def _best(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def bench_decode(tmp):
    wav = os.path.join(tmp, "speech.wav")
    m4a = os.path.join(tmp, "speech.m4a")
    _speech_like(wav)
    subprocess.run(
        [shutil.which("ffmpeg"), "-nostdin", "-loglevel", "error", "-i", wav, "-c:a", "aac", "-b:a", "96k", m4a],
        check=True,
    )
    secs, pcm = _best(lambda: o._pcm(m4a))
    print(f"   decode 60 s AAC speech via ffmpeg:    {secs * 1000:7.1f} ms  ({len(pcm) // 2 / 16000:.1f} s out)"
          "   target: none set (reference)")
    empty = os.path.join(tmp, "no-bin")
    os.mkdir(empty)
    saved = os.environ["PATH"]
    os.environ["PATH"] = empty
    try:
        secs, pcm = _best(lambda: o._pcm(m4a))
    finally:
        os.environ["PATH"] = saved
    print(f"   decode 60 s AAC speech in process:    {secs * 1000:7.1f} ms  ({len(pcm) // 2 / 16000:.1f} s out)"
          "   target: none set (reference)")


class _Engine:
    frames_per_second = None

    def __init__(self, frames):
        self._frames = frames

    def frames(self, chunks):
        for _ in chunks:
            pass
        yield from self._frames

    def interrupt(self):
        pass

    def close(self):
        pass


def bench_render_loop():
    n = 200_000
    frame = np.zeros((720, 416, 3), dtype=np.uint8)
    frames = [frame] * n
    engine = _Engine(frames)

    def direct():
        for _ in engine.frames(iter([b""])):
            pass

    avatar = o.Avatar(engine, "bench")

    def through_avatar():
        for _ in avatar.render(b"\0" * 32000):
            pass

    base, _ = _best(direct, 5)
    total, _ = _best(through_avatar, 5)
    per_frame_us = (total - base) / n * 1e6
    print(f"   render loop overhead per frame:       {per_frame_us:7.3f} us   target: < 20 us")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bench_decode(tmp)
    bench_render_loop()


if __name__ == "__main__":
    main()
