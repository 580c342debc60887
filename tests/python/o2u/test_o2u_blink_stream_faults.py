"""Y3COpen over long and unusual streams: trimming the feature sums changes no
result, a hazard logit beyond the double range means no onset, and a block
whose rows and features differ in length is refused untouched."""

import numpy as np
import pytest

import o2u_ref as ref
import talvorin._o2u.host as host
from o2u_blink_support import CK, D, P, FrameNoise, emap, fed_in_blocks, params, stream, xcal

EYE4 = list(range(36, 48))


def make(g, seed=7, cls=host.Y3COpen, **kw):
    return cls(g, emap(), P, D, CK, seed, 0.0, FrameNoise(), **kw)


def same_batch(a, b):
    assert (a is None) == (b is None)
    if a is not None:
        for x, y in zip(a, b):
            assert x.dtype == y.dtype and np.array_equal(x, y)


# ---- trimming the prefix sums ----------------------------------------------------------------

@pytest.mark.parametrize("window", [(3, 6), (4, 9)])
def test_trimming_stream_matches_a_stream_that_never_trims(window):
    # Every window starts ahead of the tested frame, so after a call the keep
    # point lies past the newest frame; the window means of later frames must
    # still read the sums of their own frames.
    g = params(REF=4, aw=[window], w=list(np.linspace(-0.3, 0.3, 26)) + [4.0, -4.0],
               mu_x=[0.0] * 26 + [0.5, 0.5], sd_x=[1.0] * 26 + [0.3, 0.3], b=-1.0)
    mine = make(g, keep_onsets=10**6)
    plain = make(g, cls=ref.Y3COpen, keep_onsets=10**6, trim=False)
    trims = make(g, cls=ref.Y3COpen, keep_onsets=10**6)
    rows, fp, fe = stream(5000, seed=11)
    rng = np.random.default_rng(2)
    for _ in fed_in_blocks((mine, plain, trims), rows, fp, fe, rng, 400):
        if rng.random() < 0.6:
            a, b, c = mine.pop(EYE4), plain.pop(EYE4), trims.pop(EYE4)
            same_batch(a, b)
            same_batch(a, c)
    same_batch(mine.pop(EYE4), plain.pop(EYE4))
    trims.pop(EYE4)
    assert mine.n_on > 300 and mine.on == plain.on == trims.on and mine.last == plain.last
    assert mine.rng.bit_generator.state == plain.rng.bit_generator.state
    assert np.array_equal(mine.f, plain.f) and mine.fb == plain.fb
    # The kept sums are the plain stream's rows from frame cb on, the newest included.
    assert plain.cb == 0 and mine.cb == trims.cb > 2048
    assert mine.cb <= mine.n and np.array_equal(mine.cs, plain.cs[mine.cb:])
    assert np.array_equal(mine.cs, trims.cs)


def test_trim_keeps_the_newest_row_when_windows_start_ahead():
    g = params(b=-60.0, aw=[(5, 9)], w=[0.0] * 28, mu_x=[0.0] * 28, sd_x=[1.0] * 28)
    y = make(g)
    rows, fp, fe = stream(3000)
    y.add(rows, fp, fe)
    y._hazard()
    assert y.cb == 3000 and y.cs.shape == (1, 2) and np.array_equal(y.cs, y.cs_last)
    y.add(rows[:10], fp[:10], fe[:10])
    assert y.cs.shape == (11, 2) and y.n == 3010


# ---- a hazard logit beyond the double range -----------------------------------------------------

def logit_stream(first):
    """Frame 0 has the logit -800 * first; later frames the logit 2 * fe."""
    g = params(REF=3, aw=[(0, 1)], w=[0.0] * 26 + [-800.0, 2.0], mu_x=[0.0] * 28, sd_x=[1.0] * 28, b=0.0)
    rows, fp, fe = stream(400, seed=4)
    fp = np.zeros(400)
    fp[0] = first
    fe[0] = 0.0
    return g, rows, fp, fe


def test_overflowing_logit_is_no_onset_and_one_draw():
    g, rows, fp, fe = logit_stream(1.0)  # z = -800 exactly: e^800 overflows
    y = make(g)
    y.add(rows[:1], fp[:1], fe[:1])
    y._hazard()
    fresh = np.random.default_rng(7)
    fresh.random()
    assert y.th == 1 and y.n_on == 0 and y.last is None and not y.f.any()
    assert y.rng.bit_generator.state == fresh.bit_generator.state
    # The frames after it follow the draws of a fresh generator exactly as
    # after a frame whose tiny hazard was computed (z = -700).
    _, _, fp_replay, _ = logit_stream(0.875)
    replay = make(g)
    replay.add(rows[:1], fp_replay[:1], fe[:1])
    same_batch(y.pop(EYE4), replay.pop(EYE4))
    for lo, hi in ((1, 150), (150, 151), (151, 400)):
        y.add(rows[lo:hi], fp[lo:hi], fe[lo:hi])
        replay.add(rows[lo:hi], fp_replay[lo:hi], fe[lo:hi])
        same_batch(y.pop(EYE4), replay.pop(EYE4))
    assert y.n_on > 20 and y.on == replay.on and y.on[0] > 0
    assert np.array_equal(y.f, replay.f)
    assert y.rng.bit_generator.state == replay.rng.bit_generator.state
    theirs = make(g, cls=ref.Y3COpen)
    theirs.add(rows, fp, fe)
    theirs._hazard()
    assert theirs.on == y.on and theirs.rng.bit_generator.state == y.rng.bit_generator.state


# ---- rows and features of different lengths ------------------------------------------------------

def public_state(y):
    out = {}
    for name in dir(y):
        if name.startswith("_"):
            continue
        v = getattr(y, name)
        if callable(v) and not isinstance(v, np.ndarray):
            continue
        if isinstance(v, np.random.Generator):
            out[name] = ("rng", v, v.bit_generator.state)
        elif isinstance(v, np.ndarray):
            out[name] = ("array", v, v.copy())
        elif isinstance(v, list):
            out[name] = ("list", v, list(v))
        else:
            out[name] = ("value", v, v)
    return out


def assert_unchanged(y, before):
    after = public_state(y)
    assert after.keys() == before.keys()
    for name, (kind, obj, copy) in before.items():
        now = after[name][1]
        if kind == "rng":
            assert now is obj and now.bit_generator.state == copy, name
        elif kind == "array":
            assert now is obj and now.dtype == copy.dtype and np.array_equal(now, copy), name
        elif kind == "list":
            assert now is obj and now == copy, name
        else:
            assert now is obj or now == copy, name


@pytest.mark.parametrize("cls", [host.Y3COpen, host.Y3XBOpen])
@pytest.mark.parametrize("fed, n_rows, n_feat", [(0, 5, 3), (0, 2, 7), (4, 3, 6), (4, 0, 2), (4, 2, 0)])
def test_add_refuses_rows_and_features_of_different_lengths(cls, fed, n_rows, n_feat):
    extra = {"xc": xcal()} if cls is host.Y3XBOpen else {}
    y = make(params(), cls=cls, **extra)
    rows, fp, fe = stream(20)
    if fed:
        y.add(rows[:fed], fp[:fed], fe[:fed])
        y.pop(EYE4)
        y.add(rows[fed:fed + 2], fp[fed:fed + 2], fe[fed:fed + 2])
    before = public_state(y)
    assert {"cs", "cs_last", "pend", "n", "th", "cb", "rng", "on", "f"} <= before.keys()
    with pytest.raises(ValueError) as e:
        y.add(rows[10:10 + n_rows], fp[10:10 + n_feat], fe[10:10 + n_feat])
    assert f"{n_rows} motion rows" in str(e.value) and f"{n_feat} feature rows" in str(e.value)
    assert_unchanged(y, before)
    # The process goes on as if the block had never been offered.
    y.add(rows[10:12], fp[10:12], fe[10:12])
    assert y.n == fed + (4 if fed else 2) and y.pop(EYE4)[0].shape[0] == y.n - fed
