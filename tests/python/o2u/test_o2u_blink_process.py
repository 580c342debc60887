"""Y3COpen: construction, feeding, closure-track growth and the onset hazard."""

import numpy as np
import pytest

import o2u_ref as ref
import talvorin._o2u.host as host
from o2u_blink_support import CK, D, P, FrameNoise, both, emap, fed_in_blocks, library, params, stream


def make(g=None, seed=7, shift=0.0, **kw):
    return host.Y3COpen(g or params(), emap(), P, D, CK, seed, shift, FrameNoise(), **kw)


def assert_same_state(mine, theirs):
    for name in ("fb", "n_on", "last", "th", "cb", "n", "done", "prev", "NX", "amin"):
        assert getattr(mine, name) == getattr(theirs, name), name
    assert list(mine.on) == list(theirs.on)
    for name in ("f", "pend", "cs", "cs_last", "pool_f", "pool_s"):
        a, b = getattr(mine, name), getattr(theirs, name)
        if b is None:
            assert a is None, name
            continue
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), name
    assert mine.rng.bit_generator.state == theirs.rng.bit_generator.state


def test_construction_state():
    g = params()
    y = host.Y3COpen(g, emap(), P.astype(np.float32), D, CK, 7, 0.5, FrameNoise())
    assert y.g is g and y.aw is g.aw and y.d is D and y.c is CK
    assert y.P.dtype == np.float64 and np.array_equal(y.P, P)
    assert (y.ehyst, y.keep_onsets, y.shift) == (0.95, 64, 0.5)
    assert y.NX == 12 and y.amin == -4
    assert y.f.dtype == np.float64 and y.f.shape == (4096 + 12,) and not y.f.any()
    assert y.pend.dtype == np.float32 and y.pend.shape == (0, 69)
    assert y.cs is None and y.cs_last is None and y.last is None and y.prev is None
    assert (y.fb, y.th, y.n, y.done, y.cb, y.n_on, y.on) == (0, 0, 0, 0, 0, 0, [])
    assert np.array_equal(y.B, np.asarray(g.res["B"])) and np.array_equal(y.V, np.asarray(g.res["V"]))
    assert_same_state(y, ref.Y3COpen(g, emap(), P, D, CK, 7, 0.5, FrameNoise()))


@pytest.mark.parametrize("seed, used", [(-1, 4294967295), (4294967296, 0), (2**40 + 5, 5), (12.9, 12), ("3", 3)])
def test_seed_reduction(seed, used):
    y = make(seed=seed)
    assert y.rng.bit_generator.state == np.random.default_rng(used).bit_generator.state


@pytest.mark.parametrize("n_rows, k, flagged", [(4, 150, None), (300, 150, None), (40, 10, None), (6, 150, "all")])
def test_profile_pools(n_rows, k, flagged):
    lib, pre, flut = library(n_rows)
    if flagged == "all":
        flut[:] = True
    g = params(lib=lib, pre=pre, flut=flut, k=k)
    mine, theirs = make(g), ref.Y3COpen(g, emap(), P, D, CK, 7, 0.0, FrameNoise())
    assert np.array_equal(mine.pool_f, theirs.pool_f) and np.array_equal(mine.pool_s, theirs.pool_s)
    assert len(mine.pool_f) + len(mine.pool_s) == min(n_rows, k)
    assert set(mine.pool_f.tolist()) <= set(np.flatnonzero(flut).tolist())
    if flagged == "all":
        assert len(mine.pool_s) == 0


def test_construction_failures():
    with pytest.raises(ValueError):
        make(seed="seven")
    with pytest.raises(KeyError):
        make(params(res={"V": [[0.0] * 12]}))
    with pytest.raises(ValueError):
        make(params(aw=[]))
    with pytest.raises(TypeError):
        host.Y3COpen(params(), emap(), P, D, CK, 7, 0.0)
    with pytest.raises(TypeError):
        host.Y3COpen(params(), emap(), P, D, CK, 7, 0.0, FrameNoise(), hyst=0.9)


def test_add_prefix_sums_and_pending_rows():
    y = make()
    rows, fp, fe = stream(10)
    y.add(rows[:0], fp[:0], fe[:0])  # an empty first block still starts the sums
    assert y.cs.shape == (1, 2) and not y.cs.any() and y.cs_last.shape == (1, 2) and y.n == 0
    y.add(rows[:4], fp[:4], fe[:4])
    assert y.cs.shape == (5, 2) and not y.cs[0].any() and y.n == 4 and y.pend.shape == (4, 69)
    before = (y.cs, y.cs_last, y.pend)
    y.add(rows[:0], fp[:0], fe[:0])
    assert all(a is b for a, b in zip((y.cs, y.cs_last), before)) and y.n == 4
    assert np.array_equal(y.pend, before[2])
    # An empty block adds no sums, so its feature width is never compared.
    y.add(np.zeros((0, 69)), [], np.zeros((0, 3)))
    assert all(a is b for a, b in zip((y.cs, y.cs_last), before)) and y.n == 4
    y.add(rows[4:], fp[4:], fe[4:])
    # Each block's running sum is offset by the previous total.
    X = np.column_stack([fp, fe])
    assert np.array_equal(y.cs[5:], np.cumsum(X[4:], axis=0) + np.cumsum(X[:4], axis=0)[-1:])
    assert np.array_equal(y.cs_last, y.cs[-1:]) and y.pend.dtype == np.float32
    assert np.array_equal(y.pend, rows)


def test_add_takes_feature_rows():
    mine, theirs = both(g=params(w=[0.1] * 26 + [0.1] * 8, mu_x=[0.0] * 34, sd_x=[1.0] * 34))
    rows, fp, fe = stream(30, fp_cols=3)
    for lo, hi in ((0, 7), (7, 30)):
        mine.add(rows[lo:hi].tolist(), fp[lo:hi], fe[lo:hi].tolist())
        theirs.add(rows[lo:hi], fp[lo:hi], fe[lo:hi])
    mine.pop(list(range(36, 48)))
    theirs.pop(list(range(36, 48)))
    assert mine.cs.shape[1] == 4
    assert_same_state(mine, theirs)


@pytest.mark.parametrize("bad", ["fe_length", "row_width", "feature_width"])
def test_refused_block_changes_nothing(bad):
    y = make()
    rows, fp, fe = stream(6)
    y.add(rows[:3], fp[:3], fe[:3])
    state = (y.cs, y.cs_last, y.pend)
    args = {"fe_length": (rows[3:], fp[3:], fe[3:5]),
            "row_width": (rows[3:, :68], fp[3:], fe[3:]),
            "feature_width": (rows[3:], np.ones((3, 2)), fe[3:])}[bad]
    with pytest.raises(ValueError):
        y.add(*args)
    assert all(a is b for a, b in zip((y.cs, y.cs_last, y.pend), state)) and y.n == 3


def test_closure_track_growth():
    lib, pre, flut = library(5, nx=50)
    y = make(params(lib=lib, pre=pre, flut=flut))
    assert len(y.f) == 4146
    track = y.f
    y._f_need(4146)
    assert y.f is track
    y.f[4000:] = np.arange(146.0)
    y.done = 4000
    y._f_need(4200)
    assert y.fb == 4000 and len(y.f) == 4296
    assert np.array_equal(y.f[:146], np.arange(146.0)) and not y.f[146:].any()
    y._f_need(4000 + 4296 + 1)  # the next growth doubles what is kept at least
    assert y.fb == 4000 and len(y.f) == max(2 * 4296, 4297 + 4096)


def certain(**over):
    """Parameters under which every tested frame is an onset."""
    return params(w=[0.0] * 30, b=1000.0, **over)


def test_refractory_gap_and_onset_record():
    y = make(certain(REF=3, q=None), keep_onsets=2)
    rows, fp, fe = stream(10)
    y.add(rows, fp, fe)
    y._hazard()
    assert y.n_on == 4 and y.on == [6, 9] and y.last == 9 and y.th == 10
    # Two draws per onset without a flagged-pool draw; skipped frames draw nothing.
    rng = np.random.default_rng(7)
    for _ in range(4):
        rng.random()
        rng.integers(len(y.pool_s))
    assert y.rng.bit_generator.state == rng.bit_generator.state
    z = make(certain(REF=3), keep_onsets=0)
    z.add(rows, fp, fe)
    z._hazard()
    assert z.on == [] and z.n_on == 4 and z.last == 9


def test_flagged_pool_draw_and_profile_merge():
    g = certain(REF=4)
    y = make(g)
    rows, fp, fe = stream(9)
    y.add(rows, fp, fe)
    y._hazard()
    rng = np.random.default_rng(7)
    track = np.zeros(len(y.f))
    for t in (0, 4, 8):
        rng.random()
        pool = y.pool_f if rng.random() < g.q else y.pool_s
        seg = g.lib[pool[rng.integers(len(pool))]]
        track[t:t + 12] = np.maximum(track[t:t + 12], seg)
    assert y.rng.bit_generator.state == rng.bit_generator.state
    assert np.array_equal(y.f, track) and y.on == [0, 4, 8]


def test_gap_code_and_window_means_match_reference():
    # A long stream in uneven blocks, with pops between some of them: onsets,
    # profiles, trims and the generator state agree with the reference.
    g = params(REF=5, aw=[(-30, 1), (-8, 0), (0, 4)], w=list(np.linspace(-0.3, 0.3, 32)), mu_x=[0.1] * 32,
               sd_x=[0.9] * 32)
    mine, theirs = both(g, shift=1.0)
    rows, fp, fe = stream(5200, seed=3)
    eye4 = list(range(36, 48))
    rng = np.random.default_rng(1)
    for _ in fed_in_blocks((mine, theirs), rows, fp, fe, rng, 400):
        if rng.random() < 0.6:
            a, b = mine.pop(eye4), theirs.pop(eye4)
            assert (a is None) == (b is None)
            if a is not None:
                for x, y in zip(a, b):
                    assert x.dtype == y.dtype and np.array_equal(x, y)
        assert_same_state(mine, theirs)
    assert mine.n_on > 50 and mine.cb > 0 and mine.fb > 0


def test_prefix_sum_trim():
    g = params(b=-60.0, aw=[(-20, 1)], w=[0.0] * 28, mu_x=[0.0] * 28, sd_x=[1.0] * 28)
    rows, fp, fe = stream(3000)
    y = make(g)
    y.add(rows[:2000], fp[:2000], fe[:2000])
    y._hazard()
    assert y.cb == 0 and y.cs.shape == (2001, 2)
    y.add(rows[2000:], fp[2000:], fe[2000:])
    kept = y.cs[2979:].copy()
    y._hazard()
    assert y.cb == 2979 and np.array_equal(y.cs, kept) and y.n_on == 0
    y._hazard()  # nothing left to test: nothing changes
    assert y.cb == 2979 and y.th == 3000


def test_overflow_and_empty_pool_leave_the_frame_tested():
    y = make(params(w=[0.0] * 30, b=-800.0))
    rows, fp, fe = stream(3)
    y.add(rows, fp, fe)
    y._hazard()  # e^800 overflows: no onset on any frame
    assert y.th == 3 and y.n_on == 0
    lib, pre, flut = library(4)
    flut[:] = True
    z = make(certain(lib=lib, pre=pre, flut=flut, q=None))
    z.add(rows, fp, fe)
    with pytest.raises(ValueError):
        z._hazard()
    assert z.th == 1 and z.n_on == 0
    with pytest.raises(TypeError):
        z._hazard(1)
