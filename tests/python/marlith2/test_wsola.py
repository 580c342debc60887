"""The WSOLA tempo stage, bit for bit against the reference NumPy script
(tools/wsola_reference.py) and its stored golden outputs."""

import hashlib
import json
import math
from pathlib import Path

import numpy as np
import pytest

import wsola_reference as ref
from talvorin._marlith2._host_internals import _wsola_from_buf, _wsola_to_buf, tempo_wsola

FIXTURES = Path(__file__).resolve().parents[2] / "fixtures" / "wsola"
GOLDEN = json.loads((FIXTURES / "golden.json").read_text())


def bits(a):
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()


@pytest.fixture(scope="module")
def stored_outputs():
    npz = FIXTURES / "outputs.npz"
    assert hashlib.sha256(npz.read_bytes()).hexdigest() == GOLDEN["outputs_npz_sha256"]
    with np.load(npz) as d:
        return {k: d[k] for k in d.files}


@pytest.mark.parametrize("name", sorted(GOLDEN["cases"]))
def test_golden_cases_bit_for_bit(name, stored_outputs):
    case = GOLDEN["cases"][name]
    x, factor = ref.case_input(name)
    assert sha(x) == case["input_sha256"], "the case's input recipe changed; rerun tools/wsola_reference.py"
    y = tempo_wsola(x, factor)
    assert y.dtype == np.float32 and y.shape == (case["n_out"],)
    assert sha(y) == case["output_sha256"] == sha(stored_outputs[name])
    np.testing.assert_array_equal(bits(y), bits(stored_outputs[name]))


def test_renderer_window_gives_tempo_samples_and_keeps_its_input():
    x = ref.speech_like()
    keep = x.copy()
    y = tempo_wsola(x)  # default factor 1.25
    assert y.shape == (35200,) and y.dtype == np.float32
    np.testing.assert_array_equal(x, keep)
    assert not np.shares_memory(x, y) and y.flags.writeable and y.flags.owndata


@pytest.mark.parametrize("factor", [0.5, 0.8, 1.0, 1.25, 1.6, 2.0, 3.7, 7])
@pytest.mark.parametrize("n", [1, 1119, 1121, 2500, 12345])
def test_matches_the_reference_across_factors_and_lengths(n, factor):
    rng = np.random.default_rng(n * 31 + int(factor * 100))
    loud = (rng.standard_normal(n) * 2.5).astype(np.float32)  # partial sums pass 2^53
    quiet = (rng.standard_normal(n) * 1e-4).astype(np.float32)
    for x in (loud, quiet):
        np.testing.assert_array_equal(bits(tempo_wsola(x, factor)), bits(ref.tempo_wsola(x, factor)))


def test_periodic_input_with_tied_scores_matches_the_reference():
    # A short period makes many candidates score alike: the leftmost must win.
    x = np.tile(np.array([0.25, -0.25, 0.5, 0.0], np.float32), 4000)
    np.testing.assert_array_equal(bits(tempo_wsola(x, 1.25)), bits(ref.tempo_wsola(x, 1.25)))
    x = ref.loud_square(20000)
    np.testing.assert_array_equal(bits(tempo_wsola(x, 1.1)), bits(ref.tempo_wsola(x, 1.1)))


def test_nan_samples_win_the_search_and_stay_nan():
    x = ref.with_nan()
    y = tempo_wsola(x, 1.25)
    assert np.isnan(y).any()
    np.testing.assert_array_equal(bits(y), bits(ref.tempo_wsola(x, 1.25)))


def test_other_input_types_read_as_float64():
    x = ref.speech_like(6000, seed=11)
    as32 = tempo_wsola(x, 1.25)
    np.testing.assert_array_equal(bits(tempo_wsola(x.astype(np.float64), 1.25)), bits(as32))
    np.testing.assert_array_equal(bits(tempo_wsola(x.tolist(), 1.25)), bits(as32))
    np.testing.assert_array_equal(bits(tempo_wsola(x[::-1].copy()[::-1], 1.25)), bits(as32))
    ints = np.array([0, 1, -1, 2, 5] * 300, np.int16)
    np.testing.assert_array_equal(bits(tempo_wsola(ints, 0.9)), bits(ref.tempo_wsola(ints, 0.9)))


def test_short_inputs_are_the_first_block_alone():
    x = ref.ramp(1000)
    y = tempo_wsola(x, 1.25)
    np.testing.assert_array_equal(bits(y), bits(_wsola_from_buf(_wsola_to_buf(x[:800]))))
    x = ref.ramp(100)
    y = tempo_wsola(x, 0.5)
    assert y.shape == (200,)
    np.testing.assert_array_equal(bits(y[:100]), bits(_wsola_from_buf(_wsola_to_buf(x))))
    assert not y[100:].any()
    assert tempo_wsola(np.zeros(0, np.float32)).dtype == np.float32


def test_result_stays_in_range_on_multiples_of_2_to_minus_24():
    rng = np.random.default_rng(9)
    x = (rng.standard_normal(30000) * 4).astype(np.float32)
    x[::7] = np.inf
    x[3::7] = -np.inf
    y = tempo_wsola(x, 0.9).astype(np.float64)
    assert y.min() >= -1.0 and y.max() <= 1.0
    assert np.array_equal(y * 2.0**24, np.floor(y * 2.0**24))


@pytest.mark.parametrize("sample, working, back", [
    (0.5, 8388608, 0.5),
    (1.0, 16777216, 1.0),
    (1.5, 16777216, 1.0),
    (math.inf, 16777216, 1.0),
    (-1.0, -16777216, -1.0),
    (-7.0, -16777216, -1.0),
    (-129 * 2.0**-32, 0, 0.0),
    (129 * 2.0**-32, 1, 2.0**-24),
    (128 * 2.0**-32, 1, 2.0**-24),      # 64 / 128: a half rounds up
    (127 * 2.0**-32, 0, 0.0),           # truncated to 63 first
    (-128 * 2.0**-32, 0, 0.0),          # -64 / 128 rounds up to 0
    (-130 * 2.0**-32, -1, -(2.0**-24)),
])
def test_conversion_round_trip(sample, working, back):
    w = _wsola_to_buf(np.array([sample]))
    assert w.dtype == np.float32 and w[0] == working
    assert _wsola_from_buf(w)[0] == np.float32(back)


def test_back_conversion_saturates():
    v = np.array([16777215.4, 16777215.5, 2.0**24 + 3, 1e30, -16777216.0, -16777217.0, -1e30, -np.inf, np.nan])
    out = _wsola_from_buf(v)
    np.testing.assert_array_equal(out[:8], np.float32([1 - 2.0**-24, 1.0, 1.0, 1.0, -1.0, -1.0, -1.0, -1.0]))
    assert np.isnan(out[8])
    assert _wsola_from_buf(np.zeros((2, 3))).shape == (2, 3)


@pytest.mark.parametrize("factor, error, text", [
    (0, ZeroDivisionError, "division by zero"),
    (-0.0, ZeroDivisionError, "division by zero"),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (1e-320, OverflowError, "cannot convert float infinity to integer"),
    (-1e-320, OverflowError, "cannot convert float infinity to integer"),
])
def test_factor_failures(factor, error, text):
    with pytest.raises(error, match=text):
        tempo_wsola(ref.speech_like(1000), factor)


@pytest.mark.parametrize("factor", [-1.25, math.inf, 1e6])
def test_factors_giving_no_output(factor):
    y = tempo_wsola(ref.speech_like(1000), factor)
    assert y.shape == (0,) and y.dtype == np.float32


def test_multidimensional_input_is_refused():
    with pytest.raises(ValueError):
        tempo_wsola(np.zeros((2, 100), np.float32))
