"""Y3COpen and Y3XBOpen: batches, eye columns and eye-level choice."""

import numpy as np
import pytest

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host
from o2u_blink_support import (
    CK, D, EYE4, P, FrameNoise, ScriptedEyes, both, emap, fed_in_blocks, params, stream, xcal,
)

QUIET = {"b": -40.0}  # a hazard that never fires (but still draws)


def outputs_equal(a, b):
    assert (a is None) == (b is None)
    if a is not None:
        assert len(a) == len(b) == 3
        for x, y in zip(a, b):
            assert x.dtype == y.dtype and x.shape == y.shape and np.array_equal(x, y)


@pytest.mark.parametrize("xb, pack_params", [(False, False), (True, False), (False, True)])
def test_stream_matches_reference(xb, pack_params):
    g = host.Y3Params(kit.y3fit(REFRACT=6)) if pack_params else params(REF=6)
    mine, theirs = both(g, shift=1.5, xb=xb)
    rows, fp, fe = stream(700, seed=5)
    for _ in fed_in_blocks((mine, theirs), rows, fp, fe, np.random.default_rng(2), 60):
        outputs_equal(mine.pop(EYE4), theirs.pop(EYE4))
        assert mine.prev == theirs.prev and mine.done == theirs.done
    assert mine.n_on > 10


def test_empty_pop_changes_nothing():
    y = host.Y3COpen(params(), emap(), P, D, CK, 1, 0.0, FrameNoise())
    assert y.pop(EYE4) is None and y._base() is None
    rows, fp, fe = stream(3)
    y.add(rows, fp, fe)
    assert y.pop(EYE4) is not None
    prev, done, calls = y.prev, y.done, list(y.noise.calls)
    assert y.pop(EYE4) is None and y._base() is None
    assert (y.prev, y.done, y.noise.calls, y.pend.shape) == (prev, done, calls, (0, 69))


def test_one_frame_batch():
    y = host.Y3COpen(params(), emap(), P, D, CK, 1, 0.0, FrameNoise())
    rows, fp, fe = stream(1)
    y.add(rows, fp, fe)
    out, eb, clos, t1 = y._base()
    assert out.shape == (1, 69) and out.dtype == np.float32 and eb.shape == (1, 12) and eb.dtype == np.float64
    assert clos.shape == (1,) and t1 == 1 and y.done == 0 and y.pend.shape == (0, 69)
    out[:] = 0  # the batch is a copy
    assert y.noise.calls == [(0, 1)]


def test_batching_does_not_change_rows():
    # With no onsets and windows that end at the frame, the rows depend only on
    # each frame's row and absolute number, however the stream is cut.
    g = params(**QUIET)
    rows, fp, fe = stream(50, seed=9)
    one = host.Y3COpen(g, emap(), P, D, CK, 3, 0.0, FrameNoise())
    one.add(rows, fp, fe)
    whole = one.pop(EYE4)
    parts = host.Y3COpen(g, emap(), P, D, CK, 3, 0.0, FrameNoise())
    got = []
    for i in range(50):
        parts.add(rows[i:i + 1], fp[i:i + 1], fe[i:i + 1])
        got.append(parts.pop(EYE4))
    for k in range(3):
        assert np.array_equal(np.concatenate([p[k] for p in got]), whole[k])


def test_only_eye_columns_change_and_halves_come_from_each_eye():
    eye4 = np.array([40, 2, 60, 7, 8, 9, 10, 11, 30, 31, 32, 5])
    g = params(**QUIET, res={"B": np.zeros((3, 12)), "V": np.zeros((3, 12))}, u=np.zeros(12))
    d = np.vstack([np.zeros(12), np.arange(12.0), 2 * np.arange(12.0)])
    c = np.array([0.0, 1.0, 2.0])
    keys = [(0.5, 1.5), (2.0, 1.0)]
    y = host.Y3COpen(g, ScriptedEyes(keys), P, d, c, 1, 0.0, FrameNoise())
    rows, fp, fe = stream(2)
    y.add(rows, fp, fe)
    out, _, _ = y.pop(eye4)
    other = np.setdiff1d(np.arange(69), eye4)
    assert np.array_equal(out[:, other], rows[:, other])
    for t, (kl, kr) in enumerate(keys):
        assert np.array_equal(out[t, eye4[:6]], (kl * np.arange(12.0))[:6].astype(np.float32))
        assert np.array_equal(out[t, eye4[6:]], (kr * np.arange(12.0))[6:].astype(np.float32))


def scripted(keys, P_=(0.0, 0.205, 1.0), ehyst=0.95):
    y = host.Y3COpen(params(**QUIET), ScriptedEyes(keys), np.array(P_), D, CK, 1, 0.0, FrameNoise(), ehyst=ehyst)
    return y


def feed(y, n):
    rows, fp, fe = stream(n)
    y.add(rows, fp, fe)


def test_level_hysteresis():
    # Nearest 0.10 and previous 0.105 keeps the previous; 0.106 takes the nearest.
    y = scripted([(0.0, 0.0), (0.105, 0.5), (0.106, 0.7)])
    feed(y, 3)
    _, left, right = y.pop(EYE4)
    assert left.tolist() == [0, 0, 1] and right.tolist() == [0, 1, 2] and y.prev == (1, 2)
    assert left.dtype == right.dtype == np.int64


def test_level_ties_carry_over_and_ehyst_one():
    # A key halfway between two levels takes the first; prev carries across pops.
    y = scripted([(0.1025, 0.1025), (0.15, 0.15)], ehyst=1.0)
    feed(y, 1)
    assert y.pop(EYE4)[1].tolist() == [0]
    feed(y, 1)
    assert y.pop(EYE4)[1].tolist() == [1]
    z = scripted([(0.205, 0.0), (0.205, 0.0)], P_=(0.205, 0.205, 1.0), ehyst=1.0)
    z.prev = (1, 0)
    feed(z, 2)
    assert z.pop(EYE4)[1].tolist() == [1, 1]  # both at distance 0: the previous stays


def test_xb_levels_are_shared():
    y = host.Y3XBOpen(params(), emap(), P, D, CK, 4, 2.0, FrameNoise(), xc=xcal())
    feed(y, 40)
    rows, left, right = y.pop(EYE4)
    assert np.array_equal(left, right) and left is not right and left.dtype == np.int64
    assert y.prev == (left[-1], left[-1])
    left[0] = 99
    assert right[0] != 99


def test_xb_requires_xc_first():
    with pytest.raises(TypeError, match="xc"):
        host.Y3XBOpen(params(), emap(), P, D, CK, "not a seed", 0.0, FrameNoise())
    y = host.Y3XBOpen(g=params(), emap=emap(), P=P, d=D, c=CK, seed=1, shift=0.0, noise=FrameNoise(), ehyst=0.5,
                      keep_onsets=3, xc=xcal())
    assert (y.ehyst, y.keep_onsets) == (0.5, 3) and isinstance(y, host.Y3COpen)
    with pytest.raises(TypeError):
        host.Y3XBOpen(params(), emap(), P, D, CK, 1, 0.0, FrameNoise(), seed=2, xc=xcal())
    with pytest.raises(TypeError):
        host.Y3XBOpen(params(), emap(), P, D, CK, 1, 0.0, xc=xcal())


class FlakyNoise(FrameNoise):
    def __init__(self):
        super().__init__()
        self.fail = True

    def rows(self, t0, t1):
        if self.fail:
            self.fail = False
            raise RuntimeError("noise unavailable")
        return super().rows(t0, t1)


@pytest.mark.parametrize("where", ["noise", "eye_columns"])
def test_failed_pop_keeps_the_batch(where):
    g = params(**QUIET)
    rows, fp, fe = stream(5)
    clean = host.Y3COpen(g, emap(), P, D, CK, 1, 0.0, FrameNoise())
    clean.add(rows, fp, fe)
    expected = clean.pop(EYE4)
    y = host.Y3COpen(g, emap(), P, D, CK, 1, 0.0, FlakyNoise() if where == "noise" else FrameNoise())
    y.add(rows, fp, fe)
    with pytest.raises((RuntimeError, IndexError)):
        y.pop(EYE4 if where == "noise" else list(range(60, 72)))
    assert y.done == 0 and y.pend.shape == (5, 69) and y.prev is None
    outputs_equal(y.pop(EYE4), expected)



def test_eye_base_from_ar2_noise_across_releases():
    # The pack's own noise source: rows by absolute frame, older rows released
    # as the stream goes on; the eye base follows the reference throughout.
    g = host.Y3Params(kit.y3fit())
    mine = host.Y3COpen(g, emap(), P, D, CK, 5, 1.0, host.AR2Noise(g.res, 11))
    theirs = ref.Y3COpen(g, emap(), P, D, CK, 5, 1.0, ref.AR2Noise(g.res, 11))
    rows, fp, fe = stream(6500, seed=8)
    for lo in range(0, 6500, 250):
        for y in (mine, theirs):
            y.add(rows[lo:lo + 250], fp[lo:lo + 250], fe[lo:lo + 250])
        outputs_equal(mine.pop(EYE4), theirs.pop(EYE4))
    assert mine.noise.b0 > 0 and mine.noise.b0 == theirs.noise.b0
