"""RGB888 frame conversion: the sample rule on both paths, colour correction,
chunks on the worker pool, the thread count and the pool's life."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from talvorin._marlith2._host_internals import (ColorCorrect, _rgb_convert_range, _rgb_has_scratch,
                                                 _rgb_kernel_level, px_to_rgb888, px_to_rgb888_chunk,
                                                 rgb_default_threads, rgb_threads)

FH, FW = 720, 416
SAMPLES = [1.0, 0.999, 0.5, 0.0, -0.2, 1.7, np.inf, -np.inf, np.nan, -0.0, 1e-9, 254.5 / 255]
BYTES = [255, 254, 127, 0, 0, 255, 255, 0, 0, 0, 0, 254]


def frame_with(values, seed=0):
    """A (3, FH, FW) float32 frame of random values with `values` at its start."""
    rng = np.random.default_rng(seed)
    f = rng.uniform(-0.1, 1.1, (3, FH, FW)).astype(np.float32)
    flat = f.reshape(-1)
    flat[:len(values)] = values
    return f


def numpy_rgb(f):
    """The conversion written plainly in NumPy (finite samples)."""
    v = np.clip(f * 255.0, 0.0, 255.0).astype(np.uint8)
    return np.ascontiguousarray(v.transpose(1, 2, 0))


def chunk(n, seed=1, nan=False):
    rng = np.random.default_rng(seed)
    frames = [rng.uniform(-0.2, 1.2, (3, FH, FW)).astype(np.float32) for _ in range(n)]
    if nan:
        for f in frames:
            f[rng.integers(0, 3), rng.integers(0, FH, 50), rng.integers(0, FW, 50)] = np.nan
    return frames


def read_only(f):
    f = f.copy()
    f.flags.writeable = False
    return f


CORRECTIONS = {
    "none": None,
    "lut": ColorCorrect("lut", lut=np.random.default_rng(3).integers(0, 256, (3, 256), dtype=np.uint8)),
    "gain_bias": ColorCorrect("gain_bias", gain=[0.9, 1.1, 1.3], bias=[2.5, -10.0, 0.75]),
}


def test_sample_rule_on_every_path():
    f = frame_with(SAMPLES)
    wanted = np.array(BYTES, np.uint8)
    general = np.frombuffer(px_to_rgb888(f), np.uint8).reshape(FH, FW, 3)
    ro = px_to_rgb888_chunk([read_only(f)])[0]
    writeable = f.copy()
    in_place = px_to_rgb888_chunk([writeable])[0]
    for out in (general, ro, in_place):
        # sample k of the flat (3, H, W) frame is channel 0 of pixel k
        np.testing.assert_array_equal(out[0, :len(SAMPLES), 0], wanted)
        np.testing.assert_array_equal(out, in_place)
    # the in-place path leaves the scaled, clipped values (NaN stays NaN)
    np.testing.assert_array_equal(writeable.reshape(-1)[:4], np.float32([255, 0.999 * np.float32(255), 127.5, 0]))
    assert np.isnan(writeable.reshape(-1)[8])
    np.testing.assert_array_equal(general, numpy_rgb(np.where(np.isnan(f), np.float32(0), f)))


def test_general_path_leaves_the_frame_and_the_in_place_path_scales_it():
    f = chunk(1)[0]
    keep = f.copy()
    ro = read_only(f)
    a = px_to_rgb888_chunk([ro])
    np.testing.assert_array_equal(ro, keep)
    b = px_to_rgb888_chunk([f])
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(f, np.clip(keep * np.float32(255.0), 0, 255))
    before = keep.copy()
    assert px_to_rgb888(keep) == a.tobytes()
    np.testing.assert_array_equal(keep, before)  # the single-frame routine changes nothing


@pytest.mark.parametrize("name", sorted(CORRECTIONS))
def test_both_paths_agree_under_every_correction(name):
    cc = CORRECTIONS[name]
    frames = chunk(3, seed=7, nan=True)
    general = [np.frombuffer(px_to_rgb888(f, cc), np.uint8).reshape(FH, FW, 3) for f in frames]
    ro = px_to_rgb888_chunk([read_only(f) for f in frames], cc, 3)
    in_place = px_to_rgb888_chunk(frames, cc, 1)
    np.testing.assert_array_equal(ro, in_place)
    np.testing.assert_array_equal(np.stack(general), in_place)
    plain = np.stack([numpy_rgb(np.where(np.isnan(f), np.float32(0), f / np.float32(255))) for f in frames])
    if cc is not None:
        plain = cc.apply(plain)
    np.testing.assert_array_equal(in_place, plain)


@pytest.fixture
def kernel_level():
    best = _rgb_kernel_level()
    yield best
    _rgb_kernel_level(best)


@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_every_kernel_level_gives_the_same_bytes_and_samples(kernel_level, level):
    frames = chunk(2, seed=12, nan=True)
    frames[0].reshape(-1)[:len(SAMPLES)] = SAMPLES
    cc = CORRECTIONS["lut"]
    want_frames = [f.copy() for f in frames]
    want = px_to_rgb888_chunk(want_frames, cc, 1)
    assert _rgb_kernel_level(level) == min(level, kernel_level)
    got = px_to_rgb888_chunk(frames, cc, 1)
    np.testing.assert_array_equal(got, want)
    for f, w in zip(frames, want_frames):
        np.testing.assert_array_equal(f.view(np.uint32), w.view(np.uint32))  # NaN and -0.0 kept alike


def test_identity_table_gives_the_uncorrected_bytes():
    ident = ColorCorrect("lut", lut=[list(range(256))] * 3)
    frames = chunk(2, seed=2)
    np.testing.assert_array_equal(px_to_rgb888_chunk([f.copy() for f in frames], ident, 2),
                                  px_to_rgb888_chunk(frames, None, 1))


@pytest.mark.parametrize("name", sorted(CORRECTIONS))
def test_frames_are_byte_identical_for_1_and_8_threads(name):
    cc = CORRECTIONS[name]
    frames = chunk(10, seed=11, nan=True)
    one = px_to_rgb888_chunk([f.copy() for f in frames], cc, 1)
    eight = px_to_rgb888_chunk([f.copy() for f in frames], cc, 8)
    three = px_to_rgb888_chunk([read_only(f) for f in frames], cc, 3)
    assert one.shape == (10, FH, FW, 3) and one.dtype == np.uint8 and one.flags.c_contiguous
    np.testing.assert_array_equal(one, eight)
    np.testing.assert_array_equal(one, three)


def test_float64_and_integer_frames_take_the_general_path_in_their_own_type():
    f64 = np.full((3, FH, FW), 0.999999999, np.float64)
    assert px_to_rgb888_chunk([f64])[0, 0, 0, 0] == 254  # 254.99999... in float64
    assert px_to_rgb888_chunk([f64.astype(np.float32)])[0, 0, 0, 0] == 255  # rounds to 1.0 in float32
    np.testing.assert_array_equal(f64, 0.999999999)
    ints = np.zeros((3, FH, FW), np.int16)
    ints[0, 0, 0] = 1
    out = px_to_rgb888_chunk([ints], None, 1)
    assert out[0, 0, 0, 0] == 255 and out.sum() == 255


def test_frames_with_other_layouts():
    frames = chunk(2, seed=5)
    stacked = np.stack(frames)  # (n, 3, FH, FW): frames are writeable views
    want = px_to_rgb888_chunk([f.copy() for f in frames], None, 2)
    np.testing.assert_array_equal(px_to_rgb888_chunk(stacked, None, 2), want)
    np.testing.assert_array_equal(stacked[1], np.clip(frames[1] * np.float32(255), 0, 255))
    hwc = np.ascontiguousarray(frames[0].transpose(1, 2, 0))
    strided = hwc.transpose(2, 0, 1)  # writeable, not contiguous
    np.testing.assert_array_equal(px_to_rgb888_chunk([strided])[0], want[0])
    np.testing.assert_array_equal(hwc, np.clip(frames[0].transpose(1, 2, 0) * np.float32(255), 0, 255))
    swapped = np.ascontiguousarray(frames[0].reshape(3, FW, FH))  # right size, other shape
    np.testing.assert_array_equal(px_to_rgb888_chunk([swapped])[0].reshape(-1),
                                  np.frombuffer(px_to_rgb888(frames[0].reshape(3, FW, FH)), np.uint8))


def test_small_frames_through_the_single_frame_routine():
    f = np.array([[[0.5, 1.0]], [[0.0, 0.25]], [[2.0, -1.0]]], np.float32)  # (3, 1, 2)
    assert px_to_rgb888(f) == bytes([127, 0, 255, 255, 63, 0])
    gb = ColorCorrect("gain_bias", gain=[2, 1, 1], bias=[0, 0, 0])
    assert px_to_rgb888(f, gb) == bytes([254, 0, 255, 255, 63, 0])
    with pytest.raises(ValueError):
        px_to_rgb888(np.zeros((4, 2, 2), np.float32))
    with pytest.raises(TypeError):
        px_to_rgb888([[0.5]])


def test_a_failing_task_raises_the_error_of_the_lowest_range_after_all_tasks_end():
    frames = chunk(10, seed=3)
    keep = [f.copy() for f in frames]
    frames[1] = np.zeros((3, 10, 10), np.float32)  # task [0, 3): reshaping fails
    frames[7] = "not a frame"                      # task [6, 9)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 300 into shape \(720,416,3\)"):
        px_to_rgb888_chunk(frames, None, 4)
    scaled = [not np.array_equal(frames[k], keep[k]) for k in (0, 2, 3, 4, 5, 6, 8, 9)]
    # frame 0 was converted before the failure, frame 2 (after it, same task) was not;
    # the other tasks ran: task [6, 9) up to its failing frame 7, task [9, 10) whole
    assert scaled == [True, False, True, True, True, True, False, True]


def test_bad_threads_value_fails_before_anything_is_converted():
    frames = chunk(2, seed=4)
    keep = [f.copy() for f in frames]
    with pytest.raises(TypeError):
        px_to_rgb888_chunk(frames, None, None)
    with pytest.raises(ValueError):
        px_to_rgb888_chunk(frames, None, "two")
    for f, k in zip(frames, keep):
        np.testing.assert_array_equal(f, k)
    np.testing.assert_array_equal(px_to_rgb888_chunk(frames, None, 2.9), px_to_rgb888_chunk(keep, None, "1"))


def test_convert_range_writes_only_its_range():
    frames = chunk(4, seed=6)
    want = px_to_rgb888_chunk([f.copy() for f in frames])
    u8 = np.full((4, FH, FW, 3), 7, np.uint8)
    _rgb_convert_range(frames, u8, 1, 3, None)
    assert (u8[0] == 7).all() and (u8[3] == 7).all()
    np.testing.assert_array_equal(u8[1:3], want[1:3])
    _rgb_convert_range(frames, u8, 3, 3, None)
    assert (u8[3] == 7).all()
    with pytest.raises(IndexError):
        _rgb_convert_range(frames, u8, 2, 5, None)
    with pytest.raises(IndexError):
        _rgb_convert_range(frames, u8, -1, 1, None)
    with pytest.raises(ValueError):
        _rgb_convert_range(frames, np.zeros((4, FH, FW, 3), np.uint8)[:, ::-1], 0, 1, None)
    with pytest.raises(TypeError):
        _rgb_convert_range(frames, np.zeros((4, FH, FW, 3), np.int16), 0, 1, None)


# ---- thread count ----

@pytest.mark.parametrize("value, expected", [
    ("6", 6), (" 6 ", 6), ("+3", 3), ("0", 1), ("-2", 1), ("64", 64), ("99999999999999999999", 2**31 - 1),
    ("1_6", 16), ("-99999999999999999999", 1),
])
def test_rgb_threads_from_the_environment(monkeypatch, capfd, value, expected):
    monkeypatch.setenv("MARLITH2_RGB_THREADS", value)
    assert rgb_threads() == expected
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("value, shown", [
    (None, None), ("", None), ("   ", None),
    ("six", "'six'"), ("2.5", "'2.5'"), (" 2 5 ", "'2 5'"), ("it's", '"it\'s"'), ("a\\b", "'a\\\\b'"),
])
def test_rgb_threads_default_and_its_log_line(monkeypatch, capfd, value, shown):
    if value is None:
        monkeypatch.delenv("MARLITH2_RGB_THREADS", raising=False)
    else:
        monkeypatch.setenv("MARLITH2_RGB_THREADS", value)
    from talvorin._marlith2._host_internals import effective_cpu_count
    assert rgb_threads() == rgb_default_threads(effective_cpu_count())
    err = capfd.readouterr().err
    if shown is None:
        assert err == ""
    else:
        assert err == (f"[render-stream-host-litert] MARLITH2_RGB_THREADS={shown} "
                       "is not an integer \u2014 using the default\n")


@pytest.mark.parametrize("cpus, expected", [
    (1, 1), (2, 1), (5, 1), (6, 2), (8, 2), (9, 3), (12, 4), (14, 4), (15, 5), (18, 6), (21, 7), (23, 7),
    (24, 8), (64, 8),
])
def test_default_thread_count_table(cpus, expected):
    assert rgb_default_threads(cpus) == expected


# ---- the pool's life, each in a fresh process ----

POOL_SCRIPT = textwrap.dedent("""
    import os, sys
    import numpy as np
    from talvorin._marlith2._host_internals import (px_to_rgb888_chunk, _rgb_pool_size,
                                                     _rgb_has_scratch)

    def frames(n):
        return [np.full((3, 720, 416), 0.5, np.float32) for _ in range(n)]

    def rgb_threads_named():
        names = []
        for t in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{t}/comm") as f:
                names.append(f.read().strip())
        return sorted(n for n in names if n.startswith("m2-rgb"))

    print("scratch", _rgb_has_scratch())
    assert px_to_rgb888_chunk([]).shape == (0, 720, 416, 3)
    print("scratch", _rgb_has_scratch())
    for n, t in ((5, 1), (5, 0), (5, -3), (1, 8)):
        px_to_rgb888_chunk(frames(n), None, t)
    print("pool", _rgb_pool_size())
    first = px_to_rgb888_chunk(frames(4), None, 3)
    print("pool", _rgb_pool_size())
    many = px_to_rgb888_chunk(frames(32), None, 8)
    print("pool", _rgb_pool_size(), "threads", rgb_threads_named())
    assert (many == 127).all() and (first == 127).all()
    print("done")
""")


def test_pool_is_created_once_by_the_first_pooled_chunk_and_outlives_its_users():
    r = subprocess.run([sys.executable, "-c", POOL_SCRIPT], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "scratch False",
        "scratch True",
        "pool None",
        "pool 3",
        "pool 3 threads ['m2-rgb_0', 'm2-rgb_1', 'm2-rgb_2']",
        "done",
    ]
    assert r.stderr == ""


EIGHT_SCRIPT = textwrap.dedent("""
    import numpy as np
    from talvorin._marlith2._host_internals import ColorCorrect, px_to_rgb888_chunk, _rgb_pool_size

    rng = np.random.default_rng(8)
    frames = [rng.uniform(-0.2, 1.2, (3, 720, 416)).astype(np.float32) for _ in range(9)]
    frames[4][1, 5, 5] = np.nan
    cc = ColorCorrect("gain_bias", gain=[0.9, 1.1, 1.3], bias=[2.5, -10.0, 0.75])
    eight = px_to_rgb888_chunk([f.copy() for f in frames], cc, 8)
    one = px_to_rgb888_chunk(frames, cc, 1)
    print(_rgb_pool_size(), np.array_equal(one, eight))
""")


def test_a_pool_of_eight_gives_the_bytes_of_one_thread():
    r = subprocess.run([sys.executable, "-c", EIGHT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (0, "8 True\n", "")


def test_the_calling_thread_has_its_scratch_after_a_conversion():
    px_to_rgb888_chunk([])
    assert _rgb_has_scratch()
