"""Time to the first frame of a marlith-2 render through `talvorin.open` on the
demo avatar, for a 5 s and a 120 s NumPy clip: a long clip streams, so its
first frame comes after about one chunk of audio, as a short clip's does."""

import statistics
import tempfile
import time
from pathlib import Path

import demo
import talvorin

REPEATS = 5
TARGET_RATIO = 1.5


def _first_frame(avatar, audio):
    t = time.perf_counter()
    it = avatar.render(audio)
    next(it)
    secs = time.perf_counter() - t
    it.close()
    # Leaving a render early costs the next one the host's catching up; a
    # short render takes that cost here, outside the measurement.
    list(avatar.render(audio[:1600]))
    return secs


def main():
    with tempfile.TemporaryDirectory() as d:
        bundle = demo.make_bundle(Path(d))
        clips = {5: demo.speech_like(5), 120: demo.speech_like(120)}
        with talvorin.open(str(bundle)) as avatar:
            list(avatar.render(clips[5]))  # warm-up
            times = {s: [] for s in clips}
            for _ in range(REPEATS):
                for s, audio in clips.items():
                    times[s].append(_first_frame(avatar, audio))
    short, long_ = (statistics.median(times[s]) for s in (5, 120))
    ratio = long_ / short
    print(f"   first frame, 5 s clip:               {short * 1000:7.1f} ms   (median of {REPEATS}; no target)")
    print(f"   first frame, 120 s clip:             {long_ * 1000:7.1f} ms   (median of {REPEATS}; no target)")
    print(f"   120 s / 5 s first-frame ratio:       {ratio:7.2f} x    (target <= {TARGET_RATIO} x)"
          f"  {'OK' if ratio <= TARGET_RATIO else 'MISSED'}")
