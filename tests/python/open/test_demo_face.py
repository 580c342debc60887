"""The demo avatar (make demo) draws a face whose mouth follows the audio that
reached its model chain: shut in silence, open while the audio is loud, and
opening and closing with a spoken sentence."""

import shutil

import numpy as np
import pytest

import demo
import talvorin
import tflite_kit as K

SR = 16000
FPS = 20


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    bundle = demo.make_bundle(tmp_path_factory.mktemp("demo"))
    with talvorin.open(str(bundle)) as av:
        yield av


def _darkness(frames):
    return np.array([K.mouth_darkness(f) for f in frames])


def test_mouth_is_shut_in_silence_and_open_while_loud(avatar):
    # 2 s of silence, 2 s of a loud vowel-like tone, 2 s of silence.
    t = np.arange(2 * SR) / SR
    loud = (0.5 * np.sin(2 * np.pi * 180 * t)).astype(np.float32)
    audio = np.concatenate([np.zeros(2 * SR, np.float32), loud, np.zeros(2 * SR, np.float32)])
    frames = list(avatar.render(audio))
    assert len(frames) >= 6 * FPS
    dark = _darkness(frames)
    # Frame k shows about the audio of k / FPS seconds; a few frames either
    # side of each change are left out.
    assert dark[5:34].max() == 0, dark[5:34]
    assert dark[48:76].min() > 2000, dark[48:76]
    assert dark[100:6 * FPS].max() == 0, dark[100:6 * FPS]

    # A silent frame is the still face; an open mouth changes its mouth box only.
    y0, y1, x0, x1 = K.FACE_MOUTH_BOX
    still = np.clip(K.face_still() * np.float32(255), 0, 255).astype(np.uint8).transpose(1, 2, 0)
    shut, wide = frames[10], frames[60]
    assert np.array_equal(shut, still)
    outside = np.ones(still.shape[:2], bool)
    outside[y0:y1, x0:x1] = False
    assert np.array_equal(wide[outside], still[outside])
    assert not np.array_equal(wide, still)
