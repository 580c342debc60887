"""open() of a marlith-2 avatar, end to end through the package's engine
stand-in and the render-stream host program."""


import numpy as np
import pytest

import talvorin
import talvorin._open as o
from talvorin._errors import Failed

SR = 16000


@pytest.fixture
def bundle(marlith2_avatar):
    return marlith2_avatar


def speech(seconds):
    t = np.arange(int(seconds * SR)) / SR
    return (0.5 * np.sin(2 * np.pi * 180 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t))).astype(np.float32)


def test_a_marlith2_avatar_renders_through_the_public_api(bundle):
    audio = speech(3)
    with talvorin.open(bundle) as avatar:
        assert avatar._engine_id == "marlith2" and avatar._engine.frames_per_second == 20
        frames = list(avatar.render(audio))
        assert len(frames) >= 60 - 2
        assert frames[0].shape == (720, 416, 3) and frames[0].dtype == np.uint8
        # Stopping early interrupts the engine; the next render starts afresh
        # and gives the same frames.
        it = avatar.render(audio)
        next(it)
        it.close()
        again = list(avatar.render([audio[: SR], audio[SR:]]))
        assert len(again) == len(frames)
        assert all(np.array_equal(a, b) for a, b in zip(again, frames))
        assert avatar._render_stats.frames == len(frames)
    engine = avatar._engine
    assert engine._state.host.proc.poll() == 0  # closed with the avatar: the host saw the end of its input


def test_a_marlith2_avatar_the_host_cannot_load_is_refused(bundle):
    (bundle / "canon.bin").unlink()
    with pytest.raises(Failed) as err:
        o.open(str(bundle))
    assert err.value.args[0] == "that avatar could not be loaded"
    # The host's own cause first, then its last lines as it wrote them.
    first, *tail = err.value.detail.splitlines()
    assert first.startswith(f"FATAL: no canon.bin in {bundle}")
    assert len(tail) >= 2 and tail[-1].endswith(first)
    assert err.value.__cause__ is None
