"""Numeric helpers of talvorin._o2u.host against NumPy references written from
their descriptions (tools/o2u_ref.py), bit for bit, plus their edge cases."""

import numpy as np
import pytest

import o2u_ref as ref
import talvorin._o2u.host as host


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert np.array_equal(a, b, equal_nan=True), np.max(np.abs(a - b))


RNG = np.random.default_rng(20240611)


# ---- f16rt -----------------------------------------------------------------------

def test_f16rt_examples():
    out = host.f16rt([0.1, 1 / 3, 65519.0, 65520.0, -65520.0, np.nan, 6e-8, 2.0**-25, 0.0])
    assert out.dtype == np.float32
    assert out[:3].tolist() == [0.0999755859375, 0.333251953125, 65504.0]
    assert out[3] == np.inf and out[4] == -np.inf and np.isnan(out[5])
    assert out[6] == 2.0**-24 and out[7] == 0.0  # subnormal; a tie at half the smallest rounds to even (zero)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.float16])
def test_f16rt_matches_numpy(dtype):
    with np.errstate(over="ignore"):
        x = (RNG.standard_normal((7, 33)) * np.exp(RNG.uniform(-20, 12, (7, 33)))).astype(dtype)
        same_bits(host.f16rt(x), ref.f16rt(x))


def test_f16rt_double_rounding_of_float64():
    # 1 + 2**-11 + 2**-40 rounds to float32 1 + 2**-11 (a half tie), then to even 1.0;
    # a direct rounding to half would give 1 + 2**-10.
    x = np.float64(1 + 2**-11 + 2**-40)
    assert host.f16rt(x) == 1.0
    assert host.f16rt(x).shape == ()


def test_f16rt_returns_new_array():
    x = np.array([1.0, 2.0], np.float32)
    out = host.f16rt(x)
    assert not np.shares_memory(out, x)


# ---- zscore_native ------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int16, np.int64, np.float32, np.float64, np.uint8])
def test_zscore_examples(dtype):
    out = host.zscore_native(np.array([1, 2, 3, 4], dtype))
    assert out.dtype == np.float32
    assert out.tolist() == np.array([-1.3416407, -0.4472136, 0.4472136, 1.3416407], np.float32).tolist()


def test_zscore_constant_buffer_is_zero():
    out = host.zscore_native(np.full((3, 5), 7.25))
    assert out.shape == (3, 5) and not out.any()


@pytest.mark.parametrize(
    "make",
    [
        lambda: RNG.standard_normal(32000).astype(np.float32) * 3000,  # the encoder window
        lambda: RNG.standard_normal(7),  # below one block of 8
        lambda: RNG.standard_normal(129) * np.exp(RNG.uniform(-30, 30, 129)),  # past one block of 128
        lambda: RNG.standard_normal(70001) * 1e6 + 1e9,
        lambda: np.asfortranarray(RNG.standard_normal((37, 53)) * 1e5),
        lambda: RNG.standard_normal((40, 30, 7)).transpose(2, 0, 1) * 1e7,
        lambda: RNG.standard_normal((200, 200))[::3, 1::2],
        lambda: RNG.integers(-32768, 32767, 5000).astype(np.int16),
    ],
)
def test_zscore_matches_numpy_mean_bit_for_bit(make):
    buf = make()
    same_bits(host.zscore_native(buf), ref.zscore_native(buf))


def test_zscore_needs_an_array_and_warns_on_empty():
    with pytest.raises(AttributeError):
        host.zscore_native([1.0, 2.0])
    with pytest.warns(RuntimeWarning):
        out = host.zscore_native(np.zeros((0, 3)))
    assert out.shape == (0, 3) and out.dtype == np.float32


# ---- _Np and bweights -------------------------------------------------------------------

def test_np_examples():
    assert host._Np([0.5, 1.0, 2.0], 1).tolist() == [0.5, 1.0, 0.0]
    np.testing.assert_allclose(host._Np([2.0, 1.0, 3.0], 3), [2 / 3, 1 / 6, 1 / 6], rtol=1e-15)


@pytest.mark.parametrize("p", [1, 2, 3, 4, 5, 7])
def test_np_and_bweights_match_reference(p):
    x = RNG.uniform(-1, p + 2, 500)
    same_bits(host._Np(x, p), ref._Np(x, p))
    u = RNG.random((20, 5))
    same_bits(host.bweights(u, p), ref.bweights(u, p))


def test_bweights_examples_and_shapes():
    np.testing.assert_allclose(host.bweights(0.0), [1 / 6, 2 / 3, 1 / 6, 0], rtol=1e-15)
    np.testing.assert_allclose(host.bweights(0.5), [1 / 48, 23 / 48, 23 / 48, 1 / 48], rtol=1e-15)
    u = np.linspace(0, 0.99, 9)
    np.testing.assert_allclose(host.bweights(u, 1), np.stack([1 - u, u], -1), atol=1e-15)
    np.testing.assert_allclose(host.bweights(u, 2), np.stack([(1 - u) ** 2 / 2, (-2 * u**2 + 2 * u + 1) / 2, u**2 / 2], -1),
                               atol=1e-15)
    assert host.bweights(0.3).shape == (4,)
    assert host.bweights(np.zeros(6), 2).shape == (6, 3)
    # 3.0 equals 3: the closed form is used
    same_bits(host.bweights(u, 3.0), ref.bweights(u, 3))
    assert np.allclose(host.bweights(u, 3).sum(-1), 1.0)


def test_degree_errors_and_degree_zero():
    with pytest.raises(TypeError):
        host._Np([0.5], 2.0)
    with pytest.raises(TypeError):
        host.bweights([0.5], 2.5)
    with pytest.raises(ValueError):
        host._Np([0.5], -1)
    with pytest.raises(ValueError):
        host.bweights([0.5], -1)
    with pytest.raises(ValueError, match="degree 40 is too large"):
        host._Np([0.5], 40)
    # Degree 0 is the unit box: the single weight is 1 inside [0, 1).
    assert host._Np([-0.5, 0.0, 0.5, 1.0], 0).tolist() == [0.0, 1.0, 1.0, 0.0]
    assert host.bweights([0.0, 0.7], 0).tolist() == [[1.0], [1.0]]


# ---- tau_feat ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "tau, started, index",
    [(0, False, 0), (3.9, False, 0), (4, False, 1), (124.9, False, 11), (125, False, 12), (30, True, 20),
     (999999999, True, 25), (np.int64(63), False, 10), (0, 1, 13), (7, [], 1)],
)
def test_tau_feat(tau, started, index):
    x = host.tau_feat(tau, started)
    assert x.dtype == np.float32 and x.shape == (26,)
    assert np.flatnonzero(x).tolist() == [index] and x[index] == 1.0
    same_bits(x, ref.tau_feat(tau, started))


@pytest.mark.parametrize("tau", [-1, -0.5, 1000000000, 2e9, float("nan"), float("inf")])
def test_tau_feat_refuses_gaps_outside_the_bins(tau):
    for started in (False, True):
        with pytest.raises(ValueError, match="onset gap"):
            host.tau_feat(tau, started)


def test_tau_feat_reads_tbins_at_each_call():
    saved = list(host.TBINS)
    try:
        host.TBINS[:] = [0, 10, 20]
        assert host.tau_feat(15, True).tolist() == [0, 0, 0, 1]
    finally:
        host.TBINS[:] = saved
    assert host.tau_feat(15, True).shape == (26,)


# ---- path_delta --------------------------------------------------------------------------

C3 = [0.0, 1.0, 3.0]
D3 = [[0.0, 0.0], [1.0, 2.0], [3.0, 2.0]]


def test_path_delta_example():
    out = host.path_delta([-1, 0, 0.5, 1, 2, 3, 5], D3, C3, 0.5)
    assert out.tolist() == [[-1, -2], [0, 0], [0.5, 1], [1, 2], [2, 2], [3, 2], [4, 3]]
    assert host.path_delta(2.0, D3, C3, 0.5).shape == (1, 2)
    assert host.path_delta([], D3, C3, 0.5).shape == (0, 2)
    np.testing.assert_array_equal(host.path_delta([4.0], D3, C3, [0.5, -1.0]), [[3.5, 1.0]])


def test_path_delta_matches_reference():
    c = np.r_[0.0, np.cumsum(RNG.uniform(0.05, 0.4, 9))]
    d = np.vstack([np.zeros(12), RNG.standard_normal((9, 12))])
    u = RNG.standard_normal(12) * 0.01
    p = np.r_[RNG.uniform(-0.5, c[-1] + 1, 300), c, -0.0]
    same_bits(host.path_delta(p, d, c, u), ref.path_delta(p, d, c, u))


def test_path_delta_floors_tiny_spans():
    c = [0.0, 1e-300, 1.0]
    d = [[0.0], [2.0], [4.0]]
    out = host.path_delta([-1.0, 0.5], d, c, 0.0)
    same_bits(out, ref.path_delta([-1.0, 0.5], d, c, 0.0))
    assert out[0, 0] == -2.0 / 1e-9


@pytest.mark.parametrize(
    "p, d, c, u, exc",
    [
        ([0.1], [[0.0], [1.0]], [0.2, 1.0], 0.0, ValueError),  # between 0 and a first knot above 0
        ([-1.0], [[0.0]], [0.0], 0.0, IndexError),  # one knot: no second one for q <= 0
        ([float("nan")], D3, C3, 0.0, IndexError),
        ([2.0], D3[:2], C3, 0.0, IndexError),  # fewer value rows than knots
        ([5.0], D3, C3, [1.0, 2.0, 3.0], ValueError),  # end rate of the wrong width
        ([[1.0]], D3, C3, 0.0, ValueError),  # positions of two dimensions
        ([1.0], [1.0, 2.0], C3, 0.0, IndexError),  # one-dimensional d has no second dimension
        ([1.0], 2.0, C3, 0.0, IndexError),
        ([1.0], np.zeros((3, 2, 2)), C3, 0.0, ValueError),  # a row of d that is not a row of W values
    ],
)
def test_path_delta_refuses_what_it_cannot_index(p, d, c, u, exc):
    with pytest.raises(exc):
        host.path_delta(p, d, c, u)


def test_path_delta_checks_only_rules_in_use():
    # The end rate is only read for positions past the last knot.
    assert host.path_delta([0.5], D3, C3, [9.0, 9.0, 9.0]).tolist() == [[0.5, 1.0]]


# ---- rotvec_to_rotmat ---------------------------------------------------------------------

def test_rotmat_examples():
    assert host.rotvec_to_rotmat([0, 0, 0]).tolist() == [np.eye(3).tolist()]
    r = host.rotvec_to_rotmat(np.array([0, 0, np.pi / 2]))
    assert r.shape == (1, 3, 3) and r.dtype == np.float64
    np.testing.assert_allclose(r[0], [[0, -1, 0], [1, 0, 0], [0, 0, 1]], atol=1e-15)


def test_rotmat_threshold():
    at = host.rotvec_to_rotmat([1e-8, 0, 0])[0]
    below = host.rotvec_to_rotmat([np.nextafter(1e-8, 0), 0, 0])[0]
    # At 1e-8 the direct formula runs (cos rounds to 1, so B = 0); below it B = 0.5.
    same_bits(at, ref.rotvec_to_rotmat([1e-8, 0, 0])[0])
    assert at[1, 1] == 1.0 and below[1, 1] == 1.0 - 0.5 * np.nextafter(1e-8, 0) ** 2


def test_rotmat_matches_reference():
    w = RNG.standard_normal((300, 3)) * np.exp(RNG.uniform(-25, 2, (300, 1)))
    same_bits(host.rotvec_to_rotmat(w), ref.rotvec_to_rotmat(w))
    same_bits(host.rotvec_to_rotmat(w.ravel().tolist()), ref.rotvec_to_rotmat(w))
    assert host.rotvec_to_rotmat(np.zeros((0, 3))).shape == (0, 3, 3)
    with pytest.raises(ValueError):
        host.rotvec_to_rotmat([1.0, 2.0, 3.0, 4.0])


def test_helpers_never_modify_arguments():
    buf = RNG.standard_normal(100)
    keep = buf.copy()
    host.zscore_native(buf), host.f16rt(buf), host.bweights(buf[:10] % 1), host.rotvec_to_rotmat(buf[:99])
    host.path_delta(np.abs(buf), np.ones((3, 2)), [0.0, 1.0, 2.0], 0.1)
    assert np.array_equal(buf, keep)
