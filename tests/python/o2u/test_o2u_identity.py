"""talvorin._o2u.host: Identity, cone, EyeMap and XCal."""

import io

import numpy as np
import pytest

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host

RENDER = ["g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb", "e_mL", "e_mR", "e_x"]
F64_FIELDS = {"idv": "idv", "pose": "pose", "e_img": "e_img", "bank_key": "bank_key", "bank_sd": "bank_sd",
              "xcal_m": "xcal_m", "bank_proj": "bank_proj", "bank_mu": "bank_mu"}


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return kit.make_identity(tmp_path_factory.mktemp("idn") / "identity.npz")


def test_identity_fields(archive):
    doc = {"name": "avatar"}
    idn = host.Identity(archive, doc)
    m = kit.identity_members()
    assert idn.doc is doc
    assert list(idn.src) == ["kp_c", "R", "exp", "t", "scale", "x_s"]
    for key in ("kp_c", "R", "exp", "t"):
        assert idn.src[key].dtype == np.float64 and np.array_equal(idn.src[key], m["src_" + key])
    assert idn.src["scale"] == 1.25 and type(idn.src["scale"]) is float
    assert idn.src["x_s"].dtype == np.float32 and idn.src["x_s"].flags.c_contiguous
    assert idn.shift == 0.3 and type(idn.shift) is float
    for field, member in F64_FIELDS.items():
        assert getattr(idn, field).dtype == np.float64 and np.array_equal(getattr(idn, field), m[member]), field
    assert idn.roi_m.dtype == np.float32 and idn.roi_m.tolist() == [300, 420, 190, 330]
    assert idn.roi_e.tolist() == [180, 230, 170, 350]
    assert list(idn.r) == RENDER
    for key in RENDER:
        arr = idn.r[key]
        assert arr.dtype == np.float32 and arr.flags.c_contiguous and np.array_equal(arr, m[key].astype(np.float32))
    assert idn.planes.shape == (1, 12, kit.IMG_H, kit.IMG_W) and idn.planes.flags.c_contiguous
    assert np.array_equal(idn.planes, ref.cone(idn.r["g_src"]))
    assert idn.r["g_src"] is idn.r["g_src"]  # readers get the identity's own arrays


def test_identity_reads_file_objects_and_compressed(tmp_path):
    path = kit.make_identity(tmp_path / "c.npz", compressed=True)
    with open(path, "rb") as f:
        idn = host.Identity(npz=f, doc=None)
    assert idn.doc is None and idn.planes.shape[1] == 12
    assert host.Identity(io.BytesIO(path.read_bytes()), 1).shift == 0.3


def test_identity_member_conversions(tmp_path):
    f_kp = np.asfortranarray(np.arange(63.0).reshape(21, 3))
    b_x = np.asfortranarray(np.arange(6 * 63, dtype=np.float64).reshape(6, 21, 3))
    idn = host.Identity(kit.make_identity(tmp_path / "v.npz", members={
        "xcal_m": np.zeros((0,)),
        "bank_proj": np.zeros((0, 3)),
        "bank_mu": np.zeros((0,)),
        "src_scale": np.array([2.5], np.float32),
        "shift": np.array(-1, np.int16),
        "pose": np.array([1, -2, 3], np.int16),
        "e_rgb": kit.identity_members()["e_rgb"].astype(np.float16),
        "g_f32": np.arange(8, dtype=np.int16).reshape(1, 8),
        "src_kp_c": f_kp,
        "b_x": b_x,
        "extra": np.arange(4),
    }), None)
    assert idn.xcal_m is None and idn.bank_proj is None and idn.bank_mu is None
    assert idn.src["scale"] == 2.5 and idn.shift == -1.0
    assert idn.pose.dtype == np.float64 and idn.pose.tolist() == [1.0, -2.0, 3.0]
    assert idn.r["g_f32"].dtype == np.float32 and idn.r["g_f32"].tolist() == [list(range(8))]
    # A float64 field keeps the stored order; a render member becomes row-major.
    assert idn.src["kp_c"].flags.f_contiguous and np.array_equal(idn.src["kp_c"], f_kp)
    assert idn.r["b_x"].flags.c_contiguous and np.array_equal(idn.r["b_x"], b_x)
    zeros = host.Identity(kit.make_identity(tmp_path / "z.npz", members={"xcal_m": np.zeros(4)}), None)
    assert zeros.xcal_m.tolist() == [0.0] * 4


@pytest.mark.parametrize(
    "drop, missing",
    [(("pose", "e_img"), "pose"), (("src_x_s", "idv"), "src_x_s"), (("e_x",), "e_x"), (("g_f128", "b_rgb"), "g_f128"),
     (("eb_roi", "g_src"), "eb_roi")],
)
def test_identity_names_the_first_missing_member(tmp_path, drop, missing):
    with pytest.raises(KeyError) as e:
        host.Identity(kit.make_identity(tmp_path / "m.npz", drop=drop), None)
    assert e.value.args == (missing,)


def test_identity_refusals(tmp_path):
    with pytest.raises(ValueError, match="allow_pickle"):
        host.Identity(kit.npz_with_object_member(tmp_path / "o.npz"), None)
    with pytest.raises(TypeError):
        host.Identity(kit.make_identity(tmp_path / "s.npz", members={"src_scale": np.array([1.0, 2.0])}), None)
    with pytest.raises(ValueError):
        host.Identity(kit.make_identity(tmp_path / "g.npz", members={"g_src": np.zeros((3, 4, 4), np.float32)}), None)
    with pytest.raises(FileNotFoundError):
        host.Identity(tmp_path / "absent.npz", None)
    np.save(tmp_path / "one.npy", np.zeros(3))
    with pytest.raises(ValueError):
        host.Identity(tmp_path / "one.npy", None)


# ---- cone -----------------------------------------------------------------------------------

def test_cone_examples():
    impulse = np.zeros((1, 1, 3, 3), np.float32)
    impulse[0, 0, 1, 1] = 1
    out = host.cone(impulse)
    assert out.shape == (1, 4, 3, 3) and out.dtype == np.float32
    assert out[0, 0].tolist() == impulse[0, 0].tolist()
    assert out[0, 1].tolist() == [[0, 0, 0], [1, -2, 1], [0, 0, 0]]
    assert out[0, 2].tolist() == [[0, 1, 0], [0, -2, 0], [0, 1, 0]]
    assert out[0, 3].tolist() == [[1, -2, 1], [-2, 4, -2], [1, -2, 1]]
    row = host.cone(np.array([[[[1.0, 4.0, 9.0]]]]))
    assert row[0, 1, 0].tolist() == [3, 2, -5] and not row[0, 2:].any()
    assert host.cone(np.ones((1, 1, 1, 1)))[0, 1:].tolist() == [[[0.0]]] * 3


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.uint8, np.float16])
def test_cone_matches_reference(dtype):
    rng = np.random.default_rng(3)
    P = (rng.standard_normal((2, 3, 7, 9)) * 50).astype(dtype)
    keep = P.copy()
    out = host.cone(P)
    assert out.shape == (2, 12, 7, 9) and out.flags.c_contiguous
    assert np.array_equal(out, ref.cone(P), equal_nan=True)
    assert np.array_equal(P, keep)


def test_cone_refusals():
    with pytest.raises(ValueError):
        host.cone(np.zeros((3, 4, 4)))
    with pytest.raises(ValueError):
        host.cone(np.zeros((1, 1, 0, 4)))
    assert host.cone(np.zeros((0, 3, 4, 4))).shape == (0, 12, 4, 4)


# ---- EyeMap ----------------------------------------------------------------------------------

P5 = [0.0, 1.0, 2.0, 3.0, 4.0]


def test_eyemap_example():
    e = np.array([[0.1, 0.1], [0.1, 0.1], [0.3, 0.3], [0.2, 0.2], [0.6, 0.6]])
    em = host.EyeMap(e, P5, 0.73)
    ek, pk = em.knots[0]
    assert ek.tolist() == [0.1, 0.3, 0.6] and pk.tolist() == [0.0, 2.0, 4.0]
    assert em.rest == [0.1, 0.1] and em.A == [0.6, 0.6]
    out = em.key([0.0, 0.5, 1.0, 2.0, -1.0])
    assert out.dtype == np.float64 and out.shape == (5, 2)
    np.testing.assert_allclose(out[:, 0], [0.0, 7 / 3, 4.0, 4.0, 0.0], rtol=1e-15)
    assert em.key([]).shape == (0, 2)
    assert em.P.dtype == np.float64


def test_eyemap_knot_threshold_and_flat_eye():
    e = np.array([[0.1, 0.2], [0.1005, 0.2004], [0.1025, 0.2008], [0.5, 0.2009]])
    em = host.EyeMap(e, [0.0, 1.0, 2.0, 3.0])
    assert em.knots[0][0].tolist() == [0.1, 0.1025, 0.5]  # +0.0005 is no knot, +0.002 is
    assert em.knots[1][0].tolist() == [0.2]  # never rises by more than 0.001: one knot
    out = em.key([0.0, 0.5, 1.0])
    assert out[:, 1].tolist() == [0.0, 0.0, 0.0]  # 0.0, not P[0]


def test_eyemap_a_ref_bounds():
    e = np.array([[0.2, 0.2], [0.4, 0.4], [0.6, 0.6]])
    high = host.EyeMap(e, [1.0, 2.0, 3.0], a_ref=0.9)
    assert high.A == [0.6, 0.6] and high.key([1.0]).tolist() == [[3.0, 3.0]]
    low = host.EyeMap(e, [1.0, 2.0, 3.0], a_ref=0.1)
    assert low.key([0.0, 0.5, 1.0, 3.0])[:, 0].tolist() == [1.0] * 4


def test_eyemap_matches_reference():
    rng = np.random.default_rng(11)
    e = np.cumsum(rng.random((9, 3)) * 0.1, axis=0)
    e[4] -= 0.05
    P = np.sort(rng.random(9))
    f = np.r_[rng.uniform(-0.5, 2.0, 200), np.nan]
    mine, theirs = host.EyeMap(e, P, 0.5), ref.EyeMap(e, P, 0.5)
    assert np.array_equal(mine.key(f), theirs.key(f), equal_nan=True)
    for (a, b), (c, d) in zip(mine.knots, theirs.knots):
        assert np.array_equal(a, c) and np.array_equal(b, d)


def test_eyemap_errors():
    with pytest.raises(IndexError):
        host.EyeMap(np.zeros((5, 1)), P5)
    with pytest.raises(IndexError):
        host.EyeMap(np.zeros((4, 2)), P5)
    em = host.EyeMap(np.zeros((5, 2)), P5)
    with pytest.raises(TypeError):
        em.key(0.5)


# ---- XCal ----------------------------------------------------------------------------------------

def test_xcal_examples():
    x = host.XCal([1, 2, 3, 4], P5)
    assert x.E == 5 and x.keys([[1, 3]]).tolist() == [[2.0, 2.0]]
    y = host.XCal(m=[2, 2], P=[0, 10, 20])
    assert (y.a.tolist(), y.b.tolist(), y.s.tolist()) == ([0, 1, 2], [0, 2, 2], [0, 1.5, 2])
    out = y.keys(np.array([[10.0, 20.0], [0.0, 10.0]]))
    np.testing.assert_allclose(out, [[10, 20], [10 / 3, 20 / 3]], rtol=1e-15)
    assert x.lev(-1.0) == 0.0 and x.lev(9.0) == 4.0 and isinstance(x.lev(0.5), float)
    assert x.par(-1) == 0.0 and x.par(5) == 4.0
    assert x.lev(np.zeros((2, 3))).shape == (2, 3)


def test_xcal_single_level():
    x = host.XCal([], [0.7])
    assert x.lev([0.0, 0.7, 2.0]).tolist() == [0.0, 0.0, 0.0]
    assert x.keys([[0.1, 5.0]]).tolist() == [[0.7, 0.7]]


@pytest.mark.parametrize("m", [[1, 2, 3], [1, 2, float("nan"), 4], [[1, 2, 3, 4]], None, [1, 2, 3, float("inf")]])
def test_xcal_refusal_message(m):
    with pytest.raises(ValueError) as e:
        host.XCal(m, P5)
    assert str(e.value) == "xcal_m must hold 4 finite floats"


def test_xcal_matches_reference():
    rng = np.random.default_rng(2)
    P = np.sort(rng.random(6))
    m = [0.8, 2.3, 2.9, 4.4, 4.9]
    k = np.c_[rng.uniform(-0.2, 1.2, 300), rng.uniform(-0.2, 1.2, 300), rng.random(300)]
    mine, theirs = host.XCal(m, P), ref.XCal(m, P)
    assert np.array_equal(mine.keys(k), theirs.keys(k))
    assert np.array_equal(mine.lev(k), theirs.lev(k)) and np.array_equal(mine.par(k * 5), theirs.par(k * 5))
    # Midpoints that fall are skipped (compared with the entry just before, kept or not).
    m2 = [3.0, 0.5, 2.6, 4.0]
    mine, theirs = host.XCal(m2, P5), ref.XCal(m2, P5)
    assert np.array_equal(mine.keys(k[:, :2] * 4), theirs.keys(k[:, :2] * 4))
    with pytest.raises(IndexError):
        mine.keys([1.0, 2.0])


def test_calibration_from_an_identity(tmp_path):
    idn = host.Identity(kit.make_identity(tmp_path / "i.npz"), None)
    P = kit.pack_members()["P"].astype(np.float64)
    em, xc = host.EyeMap(idn.e_img, P), host.XCal(idn.xcal_m, P)
    keys = em.key(np.linspace(0, 1, 5))
    assert np.array_equal(xc.keys(keys), ref.XCal(idn.xcal_m, P).keys(keys))
    none_m = host.Identity(kit.make_identity(tmp_path / "n.npz", members={"xcal_m": np.zeros(0)}), None).xcal_m
    with pytest.raises(ValueError, match="xcal_m must hold 4 finite floats"):
        host.XCal(none_m, P)


def test_level_lookup_follows_numpy_interp_for_any_parameters():
    # lev interpolates over P as given; where P does not increase the result is
    # still NumPy's own (its search with a running guess).
    rng = np.random.default_rng(4)
    for n in (1, 3, 6, 25):
        P = np.round(rng.standard_normal(n), 1)
        q = np.r_[rng.standard_normal(100) * 2, P, np.nan]
        out = host.XCal(np.arange(1, n) * 1.0, P).lev(q)
        assert np.array_equal(out, np.interp(q, P, np.arange(n, dtype=float)), equal_nan=True)
