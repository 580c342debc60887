"""talvorin._o2u.host: cone warping (Renderer._warp_cone), region compositing
(_composite), and the OpenCV reference rules in tools/o2u_ref.py."""

import numpy as np
import pytest

import o2u_kit as kit
import o2u_render_ref as ref
import talvorin._o2u.host as host

pytest.importorskip("onnxruntime")

S = 512


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return host.Pack(kit.make_pack(tmp_path_factory.mktemp("pack")))


def _identity(tmp_path_factory, **members):
    return host.Identity(kit.make_identity(tmp_path_factory.mktemp("idn") / "id.npz", members=members), None)


@pytest.fixture(scope="module")
def renderer(pack, tmp_path_factory):
    return host.Renderer(pack, _identity(tmp_path_factory))


@pytest.fixture(scope="module")
def big_renderer(pack, tmp_path_factory):
    """A 512 by 512 source image, so grid positions and source pixels coincide."""
    rng = np.random.default_rng(5)
    g_src = (rng.random((1, 3, S, S)) * 2 - 1).astype(np.float32)
    return host.Renderer(pack, _identity(tmp_path_factory, g_src=g_src))


def centres(n=S):
    return ((2 * np.arange(n) + 1) / S - 1).astype(np.float32)


def grid(gx, gy):
    return np.stack(np.broadcast_arrays(gx, gy), -1).astype(np.float32)


def identity_grid(n=S):
    c = centres(n)
    return grid(c[None, :], c[:, None])


# ---- the OpenCV rules of the reference, checked by hand --------------------------------------

def test_reference_remap_rules_by_hand():
    src = np.array([[0, 1], [2, 3]], np.float32)
    mx = np.array([[0.5, 0.01, 0.09375, -0.5, 1.5, 5.0]], np.float32)
    my = np.array([[0.5, 0.0, 0.0, 0.0, 1.0, 0.0]], np.float32)
    # positions round to 1/32 of a pixel: 0.01 -> 0, 0.09375 = 3/32 stays
    np.testing.assert_array_equal(ref.cv_remap_linear(src, mx, my, "replicate"),
                                  [[1.5, 0.0, 0.09375, 0.0, 3.0, 1.0]])
    # constant border 0: half of pixel (0, 0) at x = -0.5; (1, 1) half outside; far outside 0
    np.testing.assert_array_equal(ref.cv_remap_linear(src, mx, my, "constant"),
                                  [[1.5, 0.0, 0.09375, 0.0, 1.5, 0.0]])


def test_reference_resize_rules_by_hand():
    src = np.array([[[0.0], [8.0]]], np.float32)  # 1 x 2
    out = ref.cv_resize_linear(src, 1, 4)[0, :, 0]
    # source x = (d + 0.5) / 2 - 0.5: -0.25 (clamped to 0), 0.25, 0.75, 1.25 (past the last pixel)
    np.testing.assert_array_equal(out, [0.0, 2.0, 6.0, 8.0])


# ---- _warp_cone ----------------------------------------------------------------------------------

def test_warp_on_pixel_centres_gives_the_source(big_renderer):
    out = big_renderer._warp_cone(identity_grid())
    assert out.shape == (3, S, S) and out.dtype == np.float32 and not out.flags.c_contiguous
    np.testing.assert_array_equal(out, big_renderer.idn.r["g_src"][0])


def test_warp_halfway_in_x(big_renderer):
    c = centres()
    gx = (c + np.float32(1 / S))[None, :]  # halfway between centres c and c + 1
    g = grid(gx, c[:, None])
    out = big_renderer._warp_cone(g)
    p = big_renderer.idn.planes[0]
    # bilinear at a half position is the exact mean (float32 weights 0.5 each)
    bil = lambda ch: np.concatenate([p[ch][:, :-1] * np.float32(0.5) + p[ch][:, 1:] * np.float32(0.5),
                                     p[ch][:, -1:]], axis=1)
    expect = np.stack([bil(c_) - np.float32(0.125) * bil(3 + c_) for c_ in range(3)])
    np.testing.assert_array_equal(out[:, :, :-1], expect[:, :, :-1])


def test_warp_left_of_the_source_uses_the_edge_and_the_unclamped_fraction(big_renderer):
    p = big_renderer.idn.planes[0]
    xs = np.float32(-3.25)  # pixel coordinate; fraction 0.75
    gx = np.float32((xs * 2 + 1) / S - 1)
    assert ((gx + 1.0) * 512 - 1.0) * 0.5 == xs
    c = centres()
    out = big_renderer._warp_cone(grid(np.full((S, 1), gx, np.float32), c[:, None]))
    ax = np.float32(0.75) * np.float32(0.25) * np.float32(0.5)
    expect = p[0:3, :, 0] - ax * p[3:6, :, 0]
    np.testing.assert_array_equal(out[:, :, 0], expect)


@pytest.mark.parametrize("seed, spread", [(0, 1.0), (1, 1.3), (2, 0.02), (3, 300.0)])
def test_warp_matches_reference(renderer, seed, spread):
    rng = np.random.default_rng(seed)
    g = (identity_grid() + (rng.random((S, S, 2)) * 2 - 1) * spread).astype(np.float32)
    p4 = ref.planes4(renderer.idn.planes)
    np.testing.assert_array_equal(renderer._warp_cone(g), ref.warp_cone(p4, g))
    np.testing.assert_array_equal(renderer._warp_cone(g512=g[:7, :9]), ref.warp_cone(p4, g[:7, :9]))


def test_warp_refuses_float64_grid(renderer):
    with pytest.raises(RuntimeError):
        renderer._warp_cone(identity_grid().astype(np.float64))


# ---- _composite ------------------------------------------------------------------------------------

def _crop(h, w, seed=0):
    rng = np.random.default_rng(seed)
    return ((rng.random((3, h, w)) * 2 - 1).astype(np.float32),
            rng.random((2, h, w)).astype(np.float32))


def test_identity_grid_and_matching_region_land_the_crop_one_to_one():
    rgb, mask = _crop(6, 8)
    o = np.zeros((3, S, S), np.float32)
    host._composite(o, identity_grid(), (100.0, 106.0, 40.0, 48.0), rgb, mask)
    box = o[:, 100:106, 40:48]
    np.testing.assert_array_equal(box, mask[0] * rgb)  # o was 0: t1 + (1 - m) * 0
    o[:, 100:106, 40:48] = 0
    assert not o.any()  # nothing outside the region is touched


@pytest.mark.parametrize("seed, roi, hw, spread", [
    (0, (300.0, 420.0, 190.0, 330.0), (6, 8), 0.01),
    (1, (180.5, 230.25, 170.0, 350.0), (6, 8), 0.2),
    (2, (-40.0, 30.0, 480.0, 600.0), (5, 7), 0.0),     # region partly outside the frame
    (3, (10.0, 18.0, 20.0, 30.0), (8, 10), 0.003),    # same size as the region, moved a little
    (4, (200.0, 330.0, 100.0, 110.0), (30, 3), 0.05),
])
def test_composite_matches_reference(seed, roi, hw, spread):
    rng = np.random.default_rng(seed)
    rgb, mask = _crop(*hw, seed=seed)
    mask[0, 0, 0] = 1.7  # mask values are not clamped
    gm = (identity_grid() + (rng.random((S, S, 2)) * 2 - 1) * spread).astype(np.float32)
    o = (rng.random((3, S, S)) * 2 - 1).astype(np.float32)
    o_ref = o.copy()
    assert host._composite(o, gm, roi, rgb, mask) is None
    ref.composite(o_ref, gm, roi, rgb, mask)
    np.testing.assert_array_equal(o, o_ref)


def test_scaled_crop_and_strict_inside_test():
    # a 4 x 4 crop on an 8 x 8 region: scaled by one half in both directions
    rgb = np.ones((3, 4, 4), np.float32)
    mask = np.ones((1, 4, 4), np.float32)
    o = np.zeros((3, S, S), np.float32)
    host._composite(o, identity_grid(), (64.0, 72.0, 32.0, 40.0), rgb, mask)
    inside_rows = np.flatnonzero(o[0].any(axis=1))
    # crop row of output row r: (r + 0.5 - 64) * 0.5 - 0.5, inside for -1 < iy < 4: r in 63..72
    assert inside_rows.tolist() == list(range(63, 73))
    # row 63 has iy = -0.75 (a quarter of the mask), row 64 iy = -0.25 (three quarters)
    assert o[0, 63, 36] == 0.25 and o[0, 64, 36] == 0.75 and o[0, 65, 36] == 1.0


def test_points_at_exactly_minus_one_or_w_are_outside():
    rgb, mask = _crop(2, 2)
    mask[:] = 1
    o = np.zeros((3, 1, 4), np.float32)
    # region 0..4 wide for a 2-wide crop: ix = x_pixel_edge / 2 - 0.5
    xs = np.array([-1.0, 0.0, 4.0, 5.0], np.float32)  # pixel-edge x -> ix = -1, -0.5, 1.5, 2
    gx = xs / np.float32(256) - np.float32(1)
    gm = grid(gx[None, :], np.full((1, 4), -1 + 1 / 512, np.float32))  # row: iy = -0.25
    host._composite(o, gm, (0.0, 2.0, 0.0, 4.0), rgb, mask)
    touched = o[0, 0] != 0
    assert touched.tolist() == [False, True, True, False]


def test_nothing_on_the_crop_leaves_o_unchanged_bit_for_bit():
    rgb, mask = _crop(6, 8)
    o = np.full((3, S, S), -0.0, np.float32)
    o[1] = np.nan
    before = o.tobytes()
    host._composite(o, np.full((S, S, 2), 0.9, np.float32), (0.0, 6.0, 0.0, 8.0), rgb, mask)
    assert o.tobytes() == before


def test_composite_writes_into_a_view():
    rgb, mask = _crop(6, 8)
    frames = np.zeros((2, 3, S, S), np.float32)
    host._composite(frames[1], identity_grid(), (100.0, 106.0, 40.0, 48.0), rgb, mask)
    assert frames[1].any() and not frames[0].any()
    hwc = np.zeros((S, S, 3), np.float32)  # a channel-first view of channel-last memory
    host._composite(o=hwc.transpose(2, 0, 1), gm=identity_grid(), roi=(100.0, 106.0, 40.0, 48.0), rgb=rgb, mask=mask)
    np.testing.assert_array_equal(hwc.transpose(2, 0, 1), frames[1])


@pytest.mark.parametrize("roi, exc", [
    ((10.0, 10.0, 0.0, 8.0), ZeroDivisionError),
    ((0.0, 6.0, 3.0, 3.0), ZeroDivisionError),
    ((0.0, 6.0, 0.0), ValueError),
    ((0.0, 6.0, 0.0, 8.0, 1.0), ValueError),
])
def test_composite_bad_regions_leave_o_unchanged(roi, exc):
    rgb, mask = _crop(6, 8)
    o = np.zeros((3, S, S), np.float32)
    with pytest.raises(exc):
        host._composite(o, identity_grid(), roi, rgb, mask)
    assert not o.any()


def test_composite_refuses_an_array_it_cannot_write():
    rgb, mask = _crop(6, 8)
    o = np.zeros((3, S, S), np.float32)
    o.flags.writeable = False
    with pytest.raises(ValueError):
        host._composite(o, identity_grid(), (100.0, 106.0, 40.0, 48.0), rgb, mask)
    with pytest.raises(TypeError):
        host._composite(o.astype(np.float64), identity_grid(), (100.0, 106.0, 40.0, 48.0), rgb, mask)
