"""The sliding PCM buffer: absolute addressing, compaction, growth, shrinking,
aliasing inputs and its counters."""

import numpy as np
import pytest

from talvorin._marlith2._host_internals import _SlidingPCM

KEYS = ["live_samples", "backing_bytes", "peak_backing_bytes", "input_samples_copied",
        "retained_samples_moved", "aliased_samples_snapshotted", "allocations", "absolute_base",
        "absolute_fed"]


def ramp(lo, hi):
    return np.arange(lo, hi, dtype=np.float32)


def state(b):
    return (b.counters(), b.start, b.end, b.live.copy())


def check_invariants(b):
    cap = b.storage.size
    assert 0 <= b.start <= b.end <= cap
    assert b.base + (b.end - b.start) == b.fed
    assert b.appended_samples == b.fed
    assert b.live.size == b.end - b.start


@pytest.mark.parametrize("bad", [0, -5, True, 51200.0, np.int64(5), "51200", None])
def test_constructor_refuses_anything_but_a_positive_int(bad):
    with pytest.raises(ValueError, match="^positive capacity required$"):
        _SlidingPCM(bad)


def test_new_buffer_has_no_storage_and_ordered_counters():
    b = _SlidingPCM()
    c = b.counters()
    assert list(c) == KEYS
    assert set(c.values()) == {0}
    assert b.live.dtype == np.float32 and b.live.size == 0
    assert b.minimum_capacity == 51200
    assert b.counters() is not b.counters()


@pytest.mark.parametrize("n, capacity", [(10, 51200), (51200, 51200), (60000, 60000)])
def test_first_append_allocates_the_larger_of_need_and_minimum(n, capacity):
    b = _SlidingPCM()
    b.append(ramp(0, n))
    c = b.counters()
    assert c["allocations"] == 1
    assert c["backing_bytes"] == c["peak_backing_bytes"] == 4 * capacity
    assert c["retained_samples_moved"] == 0
    assert c["absolute_fed"] == c["input_samples_copied"] == c["live_samples"] == n
    np.testing.assert_array_equal(b.live, ramp(0, n))


@pytest.mark.parametrize("empty", [np.zeros(0, np.float32), np.zeros((0, 2)), [], np.zeros((3, 0), np.int16)])
def test_empty_input_of_any_shape_changes_nothing(empty):
    b = _SlidingPCM()
    b.append(ramp(0, 5))
    before = state(b)
    b.append(empty)
    after = state(b)
    assert before[:3] == after[:3]
    np.testing.assert_array_equal(before[3], after[3])


def test_multidimensional_input_is_refused_before_any_change():
    b = _SlidingPCM()
    b.append(ramp(0, 5))
    before = state(b)
    with pytest.raises(ValueError, match="^one-dimensional PCM required$"):
        b.append(np.ones((2, 3), np.float32))
    with pytest.raises(ValueError):
        b.append(["a", "b"])  # the conversion's own error
    assert state(b)[:3] == before[:3]


def test_other_element_types_are_stored_as_float32():
    b = _SlidingPCM()
    b.append(np.array([1, -2, 32767], np.int16))
    b.append(np.array([0.1], np.float64))
    b.append([True, 2.5])
    np.testing.assert_array_equal(b.live, np.array([1, -2, 32767, np.float32(0.1), 1, 2.5], np.float32))


def test_non_contiguous_and_big_endian_inputs():
    b = _SlidingPCM()
    src = ramp(0, 20)
    b.append(src[::3])
    b.append(src[::-4])
    b.append(np.arange(3, dtype=">f4"))
    np.testing.assert_array_equal(b.live, np.concatenate([src[::3], src[::-4], ramp(0, 3)]))


def test_compaction_in_place_keeps_absolute_indices():
    b = _SlidingPCM()
    b.append(ramp(0, 51200))
    b.discard_before(30000)
    assert (b.storage.size, b.start, b.end) == (51200, 30000, 51200)
    before = b.counters()
    b.append(ramp(51200, 52200))
    c = b.counters()
    assert c["retained_samples_moved"] - before["retained_samples_moved"] == 21200
    assert c["allocations"] == before["allocations"] == 1
    assert (b.start, b.end, b.base) == (0, 22200, 30000)
    np.testing.assert_array_equal(b.live, ramp(30000, 52200))  # sample i still at i - base


def test_growth_doubles_when_compaction_cannot_make_room():
    b = _SlidingPCM()
    b.append(ramp(0, 50000))
    b.append(ramp(50000, 52000))
    c = b.counters()
    assert c["backing_bytes"] == 4 * 102400 and c["allocations"] == 2
    assert c["retained_samples_moved"] == 50000
    np.testing.assert_array_equal(b.live, ramp(0, 52000))


@pytest.mark.parametrize("take", [lambda live: live, lambda live: live[::2], lambda live: live[::-1],
                                  lambda live: live[5:10]])
def test_a_view_of_the_buffer_is_appended_with_its_values_at_the_call(take):
    b = _SlidingPCM(minimum_capacity=16)
    b.append(ramp(0, 16))  # full: the append must reallocate while reading the view
    view = take(b.live)
    expected = view.copy()
    b.append(view)
    assert b.counters()["aliased_samples_snapshotted"] == expected.size
    np.testing.assert_array_equal(b.live, np.concatenate([ramp(0, 16), expected]))


def test_a_view_of_a_replaced_array_is_not_counted_as_aliased_and_stays_valid():
    b = _SlidingPCM(minimum_capacity=8)
    b.append(ramp(0, 8))
    old = b.live
    b.append(ramp(8, 20))  # reallocates; `old` keeps the former array alive
    np.testing.assert_array_equal(old, ramp(0, 8))
    b.append(old)
    assert b.counters()["aliased_samples_snapshotted"] == 0
    np.testing.assert_array_equal(b.live, np.concatenate([ramp(0, 20), ramp(0, 8)]))


@pytest.mark.parametrize("bad", [-1, 1.5, True, np.int64(3), "4", None])
def test_discard_refuses_anything_but_a_nonnegative_int(bad):
    b = _SlidingPCM()
    b.append(ramp(0, 10))
    before = state(b)
    with pytest.raises(ValueError, match="^nonnegative absolute sample offset required$"):
        b.discard_before(bad)
    assert state(b)[:3] == before[:3]


def test_discard_bounds():
    b = _SlidingPCM()
    b.discard_before(0)
    assert set(b.counters().values()) == {0}
    b.append(ramp(0, 100))
    b.discard_before(40)
    b.discard_before(10)  # below base: nothing
    assert (b.base, b.counters()["live_samples"]) == (40, 60)
    b.discard_before(10**30)  # beyond fed: everything, however large
    c = b.counters()
    assert c["absolute_base"] == c["absolute_fed"] == 100 and c["live_samples"] == 0
    assert c["retained_samples_moved"] == 0


@pytest.mark.parametrize("retained, capacity_after", [(40000, 80000), (51200, 102400), (60000, 204800)])
def test_shrinks_at_a_quarter_to_twice_the_retained(retained, capacity_after):
    b = _SlidingPCM()
    b.append(ramp(0, 4 * 51200))
    assert b.storage.size == 4 * 51200
    b.discard_before(4 * 51200 - retained)
    assert b.storage.size == capacity_after
    assert b.counters()["peak_backing_bytes"] == 4 * 4 * 51200
    np.testing.assert_array_equal(b.live, ramp(4 * 51200 - retained, 4 * 51200))


def test_shrink_never_goes_below_the_minimum_and_runs_on_every_discard():
    b = _SlidingPCM()
    b.append(ramp(0, 120000))
    b.discard_before(119990)
    assert b.storage.size == 51200
    allocations = b.counters()["allocations"]
    b.discard_before(0)
    b.discard_before(119995)
    assert b.storage.size == 51200 and b.counters()["allocations"] == allocations


def test_random_streams_match_a_plain_model():
    rng = np.random.default_rng(5)
    for minimum in (1, 7, 1000, 51200):
        b = _SlidingPCM(minimum)
        model = np.zeros(0, np.float32)
        base = fed = 0
        for _ in range(300):
            if rng.random() < 0.6:
                piece = rng.standard_normal(int(rng.integers(0, 3000))).astype(np.float32)
                if rng.random() < 0.1 and b.live.size:
                    piece = b.live[int(rng.integers(0, b.live.size)):]
                model = np.concatenate([model, piece])
                fed += piece.size
                b.append(piece)
            else:
                target = int(rng.integers(0, fed + 500))
                drop = min(max(target - base, 0), model.size)
                model = model[drop:]
                base += drop
                b.discard_before(target)
            check_invariants(b)
            assert (b.base, b.fed) == (base, fed)
            np.testing.assert_array_equal(b.live, model)
            if b.storage.size:
                assert b.storage.size >= minimum


@pytest.mark.parametrize("minimum", [2**60, 10**30])
def test_a_failed_allocation_changes_nothing(minimum):
    b = _SlidingPCM(minimum)
    with pytest.raises(MemoryError):
        b.append(ramp(0, 10))
    assert set(b.counters().values()) == {0} and b.live.size == 0
