"""talvorin._o2u.host: Renderer construction, render feeds and frame generation."""

import shutil
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import o2u_kit as kit
import o2u_render_ref as ref
import talvorin._o2u.host as host

ort = pytest.importorskip("onnxruntime")
S = 512


@pytest.fixture(scope="module")
def pack_dir(tmp_path_factory):
    return kit.make_pack(tmp_path_factory.mktemp("pack"))


@pytest.fixture(scope="module")
def pack(pack_dir):
    return host.Pack(pack_dir)


@pytest.fixture(scope="module")
def idn(tmp_path_factory):
    return host.Identity(kit.make_identity(tmp_path_factory.mktemp("idn") / "id.npz"), None)


@pytest.fixture(scope="module")
def rnd(pack, idn):
    return host.Renderer(pack, idn)


def _xd(pack, idn, n, seed=0):
    m = np.random.default_rng(seed).standard_normal((max(n, 1), 69)) * 0.2
    return host.compose(pack, idn.src, m)[:n]


def _sessions(pack):
    mk = lambda p: ort.InferenceSession(str(p), providers=["CPUExecutionProvider"])
    return mk(pack.motion_path), mk(pack.lite_path)


# ---- construction -------------------------------------------------------------------------------

def test_construction(pack, idn):
    r = host.Renderer(pack, idn, threads=2)
    assert isinstance(r.s_mot, ort.InferenceSession) and isinstance(r.s_lite, ort.InferenceSession)
    assert r.s_mot.get_session_options().intra_op_num_threads == 2
    assert {i.name for i in r.s_lite.get_inputs()} == {"wrgb", "grid64", "occ", "y0", "z", "f128"}
    assert r.idn is idn
    assert len(r.planes4) == 3
    for t, ex in zip(r.planes4, ref.planes4(idn.planes)):
        assert t.dtype == np.float32 and t.flags.c_contiguous and t.shape == ex.shape
        np.testing.assert_array_equal(t, ex)
        assert not np.shares_memory(t, idn.planes)
    assert list(r.fixed) == ["f32", "x_s"]
    assert r.fixed["f32"] is idn.r["g_f32"] and r.fixed["x_s"] is idn.r["x_s_t"] and r.f128 is idn.r["g_f128"]
    assert r.roi_m == tuple(float(v) for v in idn.roi_m) and type(r.roi_m[0]) is float
    assert r.roi_e == tuple(float(v) for v in idn.roi_e)


def test_construction_failures(tmp_path, idn):
    root = kit.make_pack(tmp_path / "p")
    pk = host.Pack(root)
    (root / kit.GRAPH_FILES["lite"]).write_bytes(b"not a model")
    with pytest.raises(Exception) as e:
        host.Renderer(pk, idn)
    assert type(e.value).__module__.startswith("onnxruntime")
    with pytest.raises(TypeError):
        host.Renderer(pk)
    with pytest.raises(TypeError):
        host.Renderer(host.Pack(kit.make_pack(tmp_path / "q")), object())


# ---- inputs -------------------------------------------------------------------------------------

@pytest.mark.parametrize("sel, sL, sR", [
    ([0, 1, 2], [0, 0, 0], [0, 0, 0]),                 # all levels 0: bank keypoints, eyes false
    ([3, 3, 5, 0], [2, 0, 0, 1], [0, 3, 0, 4]),         # one eye above 0 swaps both eyes' rows
    ([-1, 0], [0, -2], [1, 0]),                         # negative indices count from the end
])
def test_inputs_match_reference(rnd, pack, idn, sel, sL, sR):
    xd = _xd(pack, idn, len(sel))
    args = [np.array(a, np.int64) for a in (sel, sL, sR)]
    before = [a.copy() for a in args]
    f = rnd.inputs(xd, *args)
    expect = ref.inputs(idn.r, xd, *args)
    assert list(f) == ["x_d", "xk", "sel", "sL", "sR", "eyes"]
    assert f["eyes"] is expect["eyes"]
    for k in ("x_d", "xk", "sel", "sL", "sR"):
        np.testing.assert_array_equal(f[k], expect[k])
    assert f["x_d"] is xd and f["sel"] is args[0] and f["sL"] is args[1] and f["sR"] is args[2]
    assert f["xk"].dtype == np.float32 and f["xk"].shape == (len(sel), 21, 3)
    for a, b in zip(args, before):
        np.testing.assert_array_equal(a, b)


def test_inputs_eye_rows(rnd, idn):
    bx, ex = idn.r["b_x"], idn.r["e_x"]
    f = rnd.inputs(np.zeros((2, 21, 3)), [1, 4], [2, 0], [0, 3])
    assert f["eyes"] is True and f["x_d"].dtype == np.float32
    for i, (b, l, r) in enumerate([(1, 2, 0), (4, 0, 3)]):
        expect = bx[b].copy()
        expect[[11, 13]] = ex[l][[11, 13]]
        expect[[15, 16]] = ex[r][[15, 16]]
        np.testing.assert_array_equal(f["xk"][i], expect)
    f2 = rnd.inputs(xd=np.zeros((2, 21, 3)), sel=[1, 4], sL=[2, 0], sR=[0, 3])
    np.testing.assert_array_equal(f2["xk"], f["xk"])
    assert not np.shares_memory(f2["xk"], f["xk"])
    assert rnd.inputs(np.zeros((2, 21, 3)), [1, 4], [0, 0], [0, 1])["eyes"] is True


@pytest.mark.parametrize("sel, sL, sR", [
    ([kit.K_BANK], [0], [0]),
    ([0], [kit.E], [0]),
    ([0], [0], [-kit.E - 1]),
    ([0.5], [0], [0]),
])
def test_inputs_refuses_bad_indices(rnd, sel, sL, sR):
    with pytest.raises(IndexError):
        rnd.inputs(np.zeros((1, 21, 3)), sel, sL, sR)


# ---- run ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("sel, sL, sR", [
    ([0, 3, 5], [0, 0, 0], [0, 0, 0]),
    ([2, 2, 1, 0], [0, 2, 0, 4], [0, 0, 3, 1]),
])
def test_run_matches_reference(rnd, pack, idn, sel, sL, sR):
    xd = _xd(pack, idn, len(sel), seed=len(sel))
    f = rnd.inputs(xd, sel, sL, sR)
    out = rnd.run(f)
    assert out.dtype == np.uint8 and out.shape == (len(sel), S, S, 3) and out.flags.c_contiguous
    expect = ref.run(*_sessions(pack), idn.r, ref.planes4(idn.planes), rnd.roi_m, rnd.roi_e,
                     ref.inputs(idn.r, xd, sel, sL, sR))
    np.testing.assert_array_equal(out, expect)
    again = rnd.run(feeds=f)
    np.testing.assert_array_equal(again, out)
    out[:] = 0  # the caller's own array
    np.testing.assert_array_equal(rnd.run(f), again)


def test_run_without_eyes_reads_no_eye_crop(rnd, pack, idn):
    f = rnd.inputs(_xd(pack, idn, 2), [1, 2], [0, 0], [0, 0])
    good = rnd.run(f)
    f["sL"] = np.array([99, 99])  # never read while eyes is false
    f["sR"] = np.array([-99, 99])
    np.testing.assert_array_equal(rnd.run(f), good)
    f["eyes"] = True
    with pytest.raises(IndexError):
        rnd.run(f)


def test_run_empty_batch(rnd, pack, idn):
    f = rnd.inputs(np.zeros((0, 21, 3), np.float32), np.zeros(0, np.int64), np.zeros(0, np.int64),
                   np.zeros(0, np.int64))
    out = rnd.run(f)
    assert out.shape == (0, S, S, 3) and out.dtype == np.uint8


def test_run_failures(rnd, pack, idn):
    f = rnd.inputs(_xd(pack, idn, 1), [0], [0], [0])
    for key in ("sel", "x_d", "eyes"):
        g = dict(f)
        del g[key]
        with pytest.raises(KeyError):
            rnd.run(g)
    g = dict(f, sel=np.array([kit.K_BANK]))
    with pytest.raises(IndexError):
        rnd.run(g)


def test_motion_network_must_give_five_outputs(tmp_path, idn):
    mdl = kit.graph_motion()
    del mdl.graph.output[4]
    pk = host.Pack(kit.make_pack(tmp_path / "p", graphs={"motion": mdl}))
    r = host.Renderer(pk, idn)
    with pytest.raises(ValueError, match="expected 5"):
        r.run(r.inputs(np.zeros((1, 21, 3)), [0], [0], [0]))


def _tie_value(target):
    """A float32 v with (v + 1) * 127.5 == target exactly in float32."""
    f = np.float32
    v = f(target / 127.5 - 1)
    for direction in (np.inf, -np.inf):
        w = v
        for _ in range(64):
            if (w + f(1)) * f(127.5) == f(target):
                return w
            w = np.nextafter(w, f(direction))
    raise AssertionError(target)


def _constant_lite(values):
    """A generator whose output is `values` along the columns of every row and channel."""
    row = np.zeros((1, 1, 1, S), np.float32)
    row[0, 0, 0, :len(values)] = values
    nodes = [helper.make_node("Mul", ["wrgb", "zero"], ["w0"]), helper.make_node("Add", ["w0", "row"], ["o"])]
    inits = [numpy_helper.from_array(np.zeros((), np.float32), "zero"), numpy_helper.from_array(row, "row")]
    F = TensorProto.FLOAT
    ins = [helper.make_tensor_value_info("wrgb", F, ["n", 3, S, S]),
           helper.make_tensor_value_info("grid64", F, ["n", 64, 64, 2]),
           helper.make_tensor_value_info("occ", F, ["n", 1, 64, 64]),
           helper.make_tensor_value_info("y0", F, ["n", kit.F32_W]),
           helper.make_tensor_value_info("z", F, ["n", 16]),
           helper.make_tensor_value_info("f128", F, [1, kit.F128_W])]
    g = helper.make_graph(nodes, "lite", ins, [helper.make_tensor_value_info("o", F, ["n", 3, S, S])], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", kit.OPSET)])
    m.ir_version = 8
    return m


def test_pixel_conversion(tmp_path, idn):
    values = [0.0, -1.0, 1.0, -1.5, 3.0, 0.5, -0.5, _tie_value(126.5), _tie_value(200.5), np.nan]
    expect = [128, 0, 255, 0, 255, 191, 64, 126, 200, 0]
    pk = host.Pack(kit.make_pack(tmp_path / "p", graphs={"lite": _constant_lite(values)}))
    r = host.Renderer(pk, idn)
    out = r.run(r.inputs(np.zeros((2, 21, 3)), [0, 1], [0, 0], [0, 0]))
    top = out[:, :100, :len(values), :]  # far from every pasted region
    assert (top == np.array(expect, np.uint8)[None, None, :, None]).all()


# ---- OpenCV is opened at the first call that needs it ----------------------------------------------

def _run(code, env_path):
    env = {"PYTHONPATH": str(env_path), "PATH": "/usr/bin:/bin"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)


_LOADED = ("def cv():\n"
           "    maps = open('/proc/self/maps').read()\n"
           "    return 'libtalvorin_o2u_cv' in maps, 'libopencv_imgproc' in maps\n")


def test_opencv_loaded_at_first_use(pack_dir, tmp_path):
    site = host.__file__.rsplit("/talvorin/", 1)[0]
    idn_path = kit.make_identity(tmp_path / "id.npz")
    code = (_LOADED +
            "import numpy as np\n"
            "import talvorin._o2u.host as h\n"
            "print(*cv())\n"
            f"pk = h.Pack({str(pack_dir)!r})\n"
            f"r = h.Renderer(pk, h.Identity({str(idn_path)!r}, None))\n"
            "h.compose(pk, r.idn.src, np.zeros((1, 69)))\n"
            "o = np.zeros((3, 4, 4), np.float32)\n"
            "h._composite(o, np.full((4, 4, 2), 5, np.float32), (0.0, 2.0, 0.0, 2.0), o, o)\n"
            "print(*cv())\n"
            "r._warp_cone(np.zeros((2, 2, 2), np.float32))\n"
            "print(*cv())\n")
    res = _run(code, site)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["False", "False", "False", "False", "True", "True"]


def test_missing_opencv_fails_only_the_calls_that_need_it(tmp_path):
    site = host.__file__.rsplit("/talvorin/", 1)[0]
    shutil.copytree(site + "/talvorin", tmp_path / "talvorin")
    (tmp_path / "talvorin" / "_o2u" / "libtalvorin_o2u_cv.so").unlink()
    code = ("import numpy as np\n"
            "import talvorin._o2u.host as h\n"
            "o = np.zeros((3, 4, 4), np.float32)\n"
            "h._composite(o, np.full((4, 4, 2), 5, np.float32), (0.0, 2.0, 0.0, 2.0), o, o)\n"
            "try:\n"
            "    h._composite(o, np.zeros((4, 4, 2), np.float32), (0.0, 512.0, 0.0, 512.0), o, o)\n"
            "except ImportError as e:\n"
            "    print('ImportError')\n")
    res = _run(code, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["ImportError"]
