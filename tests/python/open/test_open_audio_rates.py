"""Samples at other rates than 16 kHz: `render(..., sample_rate=)`, whole clips
and streams resampled by FFmpeg's resampler."""

import math
import subprocess
import sys

import numpy as np
import pytest

import talvorin
import talvorin._open as o
from open_support import FakeEngine, write_wav


def tone(n, rate, freq=440.0, dtype=np.int16):
    t = np.arange(n) / rate
    x = 0.5 * np.sin(2 * np.pi * freq * t)
    return (x * 32767).astype(np.int16) if dtype == np.int16 else x.astype(dtype)


def samples(chunk):
    return np.frombuffer(chunk, dtype="<i2")


@pytest.mark.parametrize("rate, n", [(22050, 28669), (44100, 50001), (8000, 9001), (48000, 4801), (11025, 7)])
@pytest.mark.parametrize("form", ["int16", "float32", "bytes"])
def test_a_clip_at_another_rate_becomes_16_khz(rate, n, form):
    x = tone(n, rate, dtype=np.int16 if form != "float32" else np.float32)
    audio = x.tobytes() if form == "bytes" else x
    pcm = samples(o._whole_clip(audio, sample_rate=rate))
    assert len(pcm) == math.ceil(n * 16000 / rate)
    if len(pcm) >= 8000:  # the tone is where it was: the rates were not swapped
        spectrum = np.abs(np.fft.rfft(pcm[:8000].astype(float)))
        assert abs(np.argmax(spectrum) * 2 - 440) <= 2
        rms = np.sqrt(np.mean(pcm[200:-200].astype(float) ** 2))
        assert abs(rms / (0.5 * 32767 / math.sqrt(2)) - 1) < 0.05


def test_16_khz_is_taken_as_it_is_and_loads_no_ffmpeg():
    # The default and an explicit 16000 give the caller's bytes unchanged; a
    # program that only renders 16 kHz samples never loads FFmpeg's libraries.
    code = (
        "import sys, numpy as np, talvorin._open as o\n"
        "x = (np.arange(-500, 500) * 31).astype(np.int16)\n"
        "assert o._whole_clip(x) == o._whole_clip(x, sample_rate=16000) == x.tobytes()\n"
        "assert b''.join(o._chunks([x[:3], x[3:]], sample_rate=16000)) == x.tobytes()\n"
        "print('_ffdecode' in str(list(sys.modules)))\n"
        "o._whole_clip(x, sample_rate=8000)\n"
        "print('talvorin._ffdecode' in sys.modules)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.split() == ["False", "True"], r.stderr


@pytest.mark.parametrize("rate", [22050, 8000, 44100])
def test_a_stream_split_anywhere_gives_the_samples_of_the_whole(rate):
    x = tone(30011, rate)
    whole = o._whole_clip(x, sample_rate=rate)
    cuts = [0, 1, 2, 7, 1000, 1001, 4099, 17000, 30010, 30011]
    items = []
    for k, (a, b) in enumerate(zip(cuts, cuts[1:])):
        piece = x[a:b]
        # Bytes, int16 and float arrays mixed: each item is converted, then resampled.
        items.append([piece, piece.tobytes(), bytearray(piece.tobytes())][k % 3])
    taken = []

    def lazily():
        for item in items:
            taken.append(item)
            yield item

    chunks = o._chunks(lazily(), sample_rate=rate)
    first = next(chunks)
    assert len(taken) == 1  # one item at a time
    assert first == o._whole_clip(items[0], sample_rate=rate)[: len(first)]
    rest = list(chunks)
    assert first + b"".join(rest) == whole
    assert len(taken) == len(items)


def test_a_file_in_a_stream_keeps_its_own_rate(tmp_path):
    wav = write_wav(tmp_path / "a.wav", seconds=0.25, rate=16000, channels=1)
    x = tone(4001, 8000)
    chunks = list(o._chunks([x, str(wav), x[:1000], x[1000:]], sample_rate=8000))
    head = o._whole_clip(x, sample_rate=8000)
    # What the resampler held comes before the file, and the items after it start afresh.
    assert chunks[1] == head[len(chunks[0]):] + o._pcm(str(wav))
    assert b"".join(chunks[2:]) == head


RATE_TYPE = "sample_rate must be an int, the samples per second; got "


@pytest.mark.parametrize(
    "rate, error, message",
    [
        (22050.0, TypeError, RATE_TYPE + "22050.0"),
        (True, TypeError, RATE_TYPE + "True"),
        ("16000", TypeError, RATE_TYPE + "'16000'"),
        (None, TypeError, RATE_TYPE + "None"),
        (0, ValueError, "sample_rate must be positive; got 0"),
        (-8000, ValueError, "sample_rate must be positive; got -8000"),
        (-(2**70), ValueError, f"sample_rate must be positive; got {-(2**70)}"),
        (2**31, ValueError, "sample_rate must be at most 2147483647; got 2147483648"),
    ],
)
def test_a_rate_that_is_no_positive_int_is_refused_at_the_call(tmp_path, rate, error, message):
    engine = FakeEngine([np.zeros((2, 2, 3), np.uint8)])
    avatar = o.Avatar(engine, "e")
    for out in (None, tmp_path / "x.mp4"):
        with pytest.raises(error) as e:
            avatar.render(b"\0\0", out, sample_rate=rate)
        assert str(e.value) == message
    assert engine.calls == [] and not (tmp_path / "x.mp4").exists()


def test_render_at_a_rate(monkeypatch):
    x = tone(22050, 22050)
    engine = FakeEngine([np.zeros((2, 2, 3), np.uint8)] * 21, fps=20)
    avatar = o.Avatar(engine, "e")
    assert len(list(avatar.render(x, sample_rate=np.int64(22050)))) == 21  # any int, NumPy's too
    assert engine.chunks == [o._whole_clip(x, sample_rate=22050)]
    with pytest.raises(TypeError):
        avatar.render(x, None, 22050)  # a keyword only

    # With out_mp4 the writer hears of the rate only when it is not 16 kHz.
    import talvorin.__main__ as main

    seen = []
    monkeypatch.setattr(main, "_write", lambda *a, **k: seen.append((a[1:], k)) or 7)
    assert avatar.render(b"ab", "o.mp4") == 7
    assert avatar.render(b"ab", "o.mp4", sample_rate=16000) == 7
    assert avatar.render(b"ab", "o.mp4", sample_rate=np.int32(8000)) == 7
    assert seen == [((b"ab", "o.mp4"), {}), ((b"ab", "o.mp4"), {}), ((b"ab", "o.mp4"), {"sample_rate": 8000})]
    assert type(seen[2][1]["sample_rate"]) is int


@pytest.mark.parametrize("rate, n", [(22050, 30871), (44100, 50000), (8000, 15999)])
def test_a_marlith2_avatar_renders_the_frames_of_the_audio_at_its_rate(marlith2_avatar, rate, n):
    x = tone(n, rate, freq=180.0, dtype=np.float32)
    with talvorin.open(marlith2_avatar) as avatar:
        frames = sum(1 for _ in avatar.render(x, sample_rate=rate))
    assert frames == math.ceil(n * 16000 / rate / 800) + 1
