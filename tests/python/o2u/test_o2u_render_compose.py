"""talvorin._o2u.host: keypoint composition (compose, pose_track)."""

import subprocess
import sys
import types

import numpy as np
import pytest

import o2u_kit as kit
import o2u_render_ref as ref
import talvorin._o2u.host as host

pytest.importorskip("onnxruntime")


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return host.Pack(kit.make_pack(tmp_path_factory.mktemp("pack")))


@pytest.fixture(scope="module")
def idn(tmp_path_factory):
    return host.Identity(kit.make_identity(tmp_path_factory.mktemp("idn") / "id.npz"), None)


def _ref(pack, src, m, driven=None, eye_dims=None):
    return ref.compose(pack.DRIVEN if driven is None else driven, pack.EYE_DIMS if eye_dims is None else eye_dims,
                       pack.stw, src, m)


def _fake_pack(pack, **fields):
    """A pack with other driven columns: compose reads DRIVEN, EYE_DIMS and stitch by attribute."""
    base = {"DRIVEN": pack.DRIVEN, "EYE_DIMS": pack.EYE_DIMS, "stitch": pack.stitch}
    base.update(fields)
    return types.SimpleNamespace(**base)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int16])
@pytest.mark.parametrize("T", [1, 7])
def test_compose_matches_reference(pack, idn, dtype, T):
    rng = np.random.default_rng(T)
    m = (rng.standard_normal((T, 69)) * (0.3 if np.dtype(dtype).kind == "f" else 2)).astype(dtype)
    before = m.copy()
    out = host.compose(pack, idn.src, m)
    assert out.dtype == np.float32 and out.shape == (T, 21, 3) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, _ref(pack, idn.src, m))
    np.testing.assert_array_equal(m, before)
    np.testing.assert_array_equal(host.compose(pk=pack, src=idn.src, m=m), out)


def test_zero_row_gives_the_avatars_own_keypoints(pack, idn):
    src = idn.src
    own = src["scale"] * (src["kp_c"] @ src["R"] + src["exp"].reshape(21, 3).astype(np.float64))
    own = own + np.array([src["t"][0], src["t"][1], 0.0])
    expect = ref.stitch(pack.stw, src["x_s"][None], own[None])
    np.testing.assert_array_equal(host.compose(pack, src, np.zeros((1, 69))), expect)


def test_column_in_both_lists_is_added_once_and_t2_is_ignored(pack, idn):
    m = np.zeros((2, 69))
    m[:, 40] = [0.5, -0.25]  # EYE_DIMS holds 36..47; DRIVEN gets 40 too
    both = _fake_pack(pack, DRIVEN=np.array([40, 3]), EYE_DIMS=np.array([40]))
    once = _fake_pack(pack, DRIVEN=np.array([40, 3]), EYE_DIMS=np.array([], np.int64))
    np.testing.assert_array_equal(host.compose(both, idn.src, m), host.compose(once, idn.src, m))
    src = dict(idn.src)
    src["t"] = np.array([src["t"][0], src["t"][1], 123.0])
    np.testing.assert_array_equal(host.compose(pack, src, m), host.compose(pack, idn.src, m))


def test_compose_failures(pack, idn):
    with pytest.raises(ValueError):  # zero rows: refused by the stitch step
        host.compose(pack, idn.src, np.zeros((0, 69)))
    with pytest.raises(IndexError):
        host.compose(_fake_pack(pack, EYE_DIMS=np.array([63])), idn.src, np.zeros((1, 69)))
    for rows in (np.zeros((1, 65)), np.zeros(69)):  # rotation columns missing, as NumPy's m[:, 63:66] fails
        with pytest.raises(IndexError):
            host.compose(pack, idn.src, rows)
    src = dict(idn.src)
    del src["kp_c"]
    with pytest.raises(KeyError):
        host.compose(pack, src, np.zeros((1, 69)))
    with pytest.raises(AttributeError):
        host.compose(types.SimpleNamespace(DRIVEN=pack.DRIVEN), idn.src, np.zeros((1, 69)))
    with pytest.raises(TypeError):
        host.compose(pack, idn.src)


# ---- pose_track ---------------------------------------------------------------------------

@pytest.fixture
def fake_fullbody(monkeypatch):
    calls = []
    mod = types.ModuleType("talvorin._o2u.fullbody")

    def pose_T(x_s, kp):
        calls.append((x_s, kp))
        return "result"

    mod.pose_T = pose_T
    monkeypatch.setitem(sys.modules, "talvorin._o2u.fullbody", mod)
    return mod, calls


@pytest.mark.parametrize("width, dtype", [(66, np.float64), (69, np.float32), (80, np.int64)])
def test_pose_track_uses_rotation_columns_only(pack, idn, fake_fullbody, width, dtype):
    _, calls = fake_fullbody
    rng = np.random.default_rng(width)
    rows = (rng.standard_normal((4, width)) * 3).astype(dtype)
    assert host.pose_track(pack, idn, rows) == "result"
    (x_s, kp), = calls
    assert x_s is idn.src["x_s"]
    rig = np.zeros((4, 69))
    rig[:, 63:66] = rows[:, 63:66].astype(np.float64)
    np.testing.assert_array_equal(kp, _ref(pack, idn.src, rig))
    assert kp.dtype == np.float32 and kp.shape == (4, 21, 3)


def test_pose_track_imports_pose_T_first(pack, idn, fake_fullbody):
    mod, calls = fake_fullbody
    del mod.pose_T
    with pytest.raises(ImportError) as err:
        host.pose_track(pack, idn, np.zeros((1, 10)))  # the rows would fail later
    assert str(err.value) == "cannot import name pose_T"
    mod.pose_T = lambda *a: a
    with pytest.raises(IndexError):
        host.pose_track(pack, idn, np.zeros((1, 65)))


def test_pose_track_with_the_package_module(pack, idn):
    import talvorin._o2u.fullbody as fullbody

    rows = np.zeros((3, 69))
    rows[:, 64] = [0.0, 0.2, -0.2]
    out = host.pose_track(pack, idn, rows)
    np.testing.assert_array_equal(out, fullbody.pose_T(idn.src["x_s"], host.compose(pack, idn.src, rows)))


def test_pose_track_imports_fullbody_at_call_time():
    code = ("import sys\n"
            "import talvorin._o2u.host as h\n"
            "print('talvorin._o2u.fullbody' in sys.modules)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False"]
