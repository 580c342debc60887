"""talvorin._o2u.host: head-motion noise sources (NumpyNoise, RecNoise) and AR(2) noise rows."""

import numpy as np
import pytest

import o2u_ref as ref
import talvorin._o2u.host as host

# ---- NumpyNoise ------------------------------------------------------------------------

PR = np.array([[0.2, 0.5, 0.1, 0.2]], np.float32)


def _calls(src):
    """A fixed interleaving of the three operations, as the head generator makes them."""
    out = []
    for t in range(6):
        if t % 3 == 0:
            out.append(("code", src.code(PR)))
        out.append(("u", src.u()))
        out.append(("x0", src.x0(5)))
    return out


def test_numpy_noise_matches_numpy_draw_for_draw():
    a, b = _calls(host.NumpyNoise(11)), _calls(ref.NumpyNoise(11))
    assert [k for k, _ in a] == [k for k, _ in b]
    for (kind, x), (_, y) in zip(a, b):
        if kind == "code":
            assert type(x) is int and x == y
        else:
            assert x.dtype == np.float32 and x.shape == y.shape and np.array_equal(x, y)
    assert a[1][1].shape == (1,) and a[2][1].shape == (1, 5)
    # Same seed, same calls: same values.
    c = _calls(host.NumpyNoise(11))
    assert all(np.array_equal(x, y) for (_, x), (_, y) in zip(a, c))


def test_numpy_noise_draw_sizes_in_the_stream():
    # u draws one float64, x0(n) n float64 normals, code one uniform.
    n, g = host.NumpyNoise(3), np.random.default_rng(3)
    assert n.code([[2.0, 6.0]]) == int(g.choice(2, p=[0.25, 0.75]))
    assert n.u()[0] == np.float32(g.random())
    assert np.array_equal(n.x0(4), g.standard_normal((1, 4)).astype(np.float32))
    assert n.code(np.array([[5.0]])) == 0  # one candidate: still one draw
    g.random()
    assert n.u()[0] == np.float32(g.random())
    assert n.x0(0).shape == (1, 0) and n.x0(n=0).dtype == np.float32
    # Only the first row of a (2, m) pr counts.
    a, b = host.NumpyNoise(8), host.NumpyNoise(8)
    assert a.code(pr=[[0.0, 1.0], [1.0, 0.0]]) == 1 == b.code([[0.0, 1.0]])


def test_numpy_noise_seed_conversion():
    base = host.NumpyNoise(2).x0(3)
    for seed in (2.7, "2", np.int64(2), True + 1):
        assert np.array_equal(host.NumpyNoise(seed).x0(3), base)
    assert isinstance(host.NumpyNoise(seed=1).rng, np.random.Generator)
    with pytest.raises(ValueError):
        host.NumpyNoise(-1)
    with pytest.raises(ValueError):
        host.NumpyNoise("two")
    with pytest.raises(TypeError):
        host.NumpyNoise(None)


@pytest.mark.filterwarnings("ignore:invalid value")
@pytest.mark.parametrize("pr", [[[1.0, -0.5]], [[np.nan, 1.0]], [[0.0, 0.0]]])
def test_numpy_noise_refused_weights_draw_nothing(pr):
    n, fresh = host.NumpyNoise(4), host.NumpyNoise(4)
    with pytest.raises(ValueError):
        n.code(pr)
    assert np.array_equal(n.u(), fresh.u())


# ---- RecNoise --------------------------------------------------------------------------

def test_rec_noise_replays_in_order():
    T, n = 3, 4
    x0 = np.arange(T * n, dtype=np.float64).reshape(T, n) / 7
    rec = {"code": [2, np.int64(1), 3.0], "u": np.array([0.1, 0.2, 0.3]), "x0": x0}
    r = host.RecNoise(rec)
    assert r.codes == [2, 1, 3.0] and r.ic == r.iu == r.ix == 0
    for t in range(T):
        assert r.code(None) == [2, 1, 3][t]
        u = r.u()
        assert u.dtype == np.float32 and u.shape == (1,) and u[0] == np.float32(rec["u"][t])
        x = r.x0(n)
        assert x.dtype == np.float32 and np.array_equal(x, x0[t:t + 1].astype(np.float32))
    assert (r.ic, r.iu, r.ix) == (3, 3, 3)
    # (T, 1) u serves the same calls as a 1-D array.
    r2 = host.RecNoise({"code": [], "u": rec["u"].reshape(T, 1), "x0": []})
    assert [r2.u()[0] for _ in range(T)] == [np.float32(v) for v in rec["u"]]


def test_rec_noise_exhaustion_and_bad_items():
    rec = {"code": [1, 2, 3], "u": [0.5, [0.1, 0.2], 0.7], "x0": [np.zeros(2)]}
    r = host.RecNoise(rec)
    rec["code"].append(9)  # the source holds its own lists
    assert r.x0(2).shape == (1, 2)
    for _ in range(2):
        with pytest.raises(IndexError, match="^list index out of range$"):
            r.x0(2)
    assert r.ix == 1
    assert r.u()[0] == np.float32(0.5)
    with pytest.raises(ValueError):  # two values for one
        r.u()
    assert r.iu == 1
    assert [r.code([[1.0]]) for _ in range(3)] == [1, 2, 3]
    with pytest.raises(IndexError):
        r.code(None)
    r3 = host.RecNoise({"code": ["x"], "u": [], "x0": np.ones((1, 3))})
    with pytest.raises(ValueError):
        r3.code(None)
    assert r3.ic == 0
    with pytest.raises(ValueError):  # x0 item of 3 values asked as 4
        r3.x0(4)
    assert r3.x0(n=3).shape == (1, 3)
    with pytest.raises(KeyError):
        host.RecNoise({"code": [], "u": []})


# ---- AR2Noise --------------------------------------------------------------------------

RES = {"ar": [{"a1": 0.5, "a2": -0.2, "sig": 0.1}, {"a1": 1.2, "a2": -0.4, "sig": 0.05},
              {"a1": 0.5, "a2": -0.2, "sig": 0.1}]}


def test_ar2_matches_reference_across_growth_and_release():
    a, b = host.AR2Noise(RES, 123), ref.AR2Noise(RES, 123)
    assert a.ar == b.ar and a.state == b.state
    assert host.AR2Noise.BLOCK == 1024 and a.BLOCK == 1024
    steps = [(0, 10, 1024, 0), (1000, 1030, 2048, 0), (3, 3, 2048, 0), (4096, 4100, 5120, 0),
             (4097, 4100, 5120 - 4097, 4097), (4097, 4200, 5120 - 4097, 4097), (4500, 8000, 8192 - 4097, 4097),
             (9000, 9000, 9216 - 9000, 9000)]
    for t0, t1, n, b0 in steps:
        x, y = a.rows(t0, t1), b.rows(t0, t1)
        assert x.dtype == np.float64 and x.shape == (t1 - t0, 3)
        assert np.array_equal(x, y), (t0, t1)
        assert a.buf.shape == (n, 3) and a.b0 == b0, (t0, t1)
        assert np.array_equal(a.buf, b.buf) and a.state == b.state
    # Channels 0 and 2 share coefficients but not their generators.
    assert not np.array_equal(a.buf[:, 0], a.buf[:, 2])


def test_ar2_rows_are_views_and_independent_of_request_split():
    a = host.AR2Noise(RES, 5)
    whole = a.rows(0, 3000).copy()
    b = host.AR2Noise(RES, 5)
    parts = [b.rows(t, t + 7) for t in range(0, 3000, 7)]
    assert np.array_equal(np.concatenate(parts)[:3000], whole)
    v = b.rows(10, 20)
    assert np.shares_memory(v, b.buf)
    b.rows(2999, 2999)  # a request may start before the previous start
    assert np.array_equal(b.rows(100, 110), whole[100:110])


def test_ar2_release_rule():
    a = host.AR2Noise(RES, 9)
    first = a.rows(4097, 4200).copy()
    a2 = host.AR2Noise(RES, 9)
    assert a2.rows(4096, 4100).shape == (4, 3) and a2.b0 == 0
    a2.rows(4097, 4100)
    assert a2.b0 == 4097 and a2.buf.shape[0] == 5120 - 4097
    buf, b0 = a2.buf, a2.b0
    with pytest.raises(IndexError, match="^AR2Noise: rows already released$"):
        a2.rows(4096, 4100)
    with pytest.raises(IndexError, match="released"):
        a2.rows(-1, 5)
    assert a2.buf is buf and a2.b0 == b0
    assert np.array_equal(a2.rows(4097, 4200), first)


def test_ar2_seeds_and_widths():
    base = host.AR2Noise(RES, 77).rows(0, 50)
    assert np.array_equal(host.AR2Noise(RES, 77 + 2**32).rows(0, 50), base)
    assert np.array_equal(host.AR2Noise(RES, np.int64(77)).rows(t0=0, t1=50), base)
    assert np.array_equal(host.AR2Noise(RES, -1).rows(0, 50), host.AR2Noise(RES, 2**32 - 1).rows(0, 50))
    assert np.array_equal(host.AR2Noise(RES, -5).rows(0, 50), ref.AR2Noise(RES, -5).rows(0, 50))
    assert host.AR2Noise({"ar": []}, 1).rows(0, 5).shape == (5, 0)
    with pytest.raises(TypeError):
        host.AR2Noise(RES, 1.0)
    with pytest.raises(KeyError):
        host.AR2Noise({"AR": []}, 1)
    with pytest.raises(KeyError):
        host.AR2Noise({"ar": [{"a1": 1, "sig": 1}]}, 1)
    with pytest.raises(ValueError):
        host.AR2Noise({"ar": [{"a1": "x", "a2": 0, "sig": 1}]}, 1)


def test_ar2_block_read_through_the_instance_and_backward_request():
    a = host.AR2Noise(RES, 3)
    a.BLOCK = 16

    class Small(ref.AR2Noise):
        BLOCK = 16

    b = Small(RES, 3)
    for t0, t1 in [(0, 5), (3, 40), (70, 90), (71, 72)]:
        assert np.array_equal(a.rows(t0, t1), b.rows(t0, t1))
        assert a.buf.shape == b.buf.shape and a.b0 == b.b0
    assert a.b0 == 70  # released at 70 > 4 * 16
    # A request that ends before it starts gives no rows, grows and releases nothing.
    n = a.buf.shape[0]
    assert a.rows(500, 400).shape == (0, 3) and a.buf.shape[0] == n and a.b0 == 70
