"""talvorin._o2u.host: ort_session, trunk_exact, Pack (with stitch) and Y3Params."""

import json
import math
import os
from pathlib import Path

import numpy as np
import pytest

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host

ort = pytest.importorskip("onnxruntime")


@pytest.fixture(scope="module")
def pack_dir(tmp_path_factory):
    return kit.make_pack(tmp_path_factory.mktemp("pack"))


@pytest.fixture(scope="module")
def pack(pack_dir):
    return host.Pack(pack_dir, threads=2)


# ---- ort_session ---------------------------------------------------------------------

@pytest.mark.parametrize("args, threads", [((), 1), ((2.7,), 2), (("3",), 3), ((4,), 4)])
def test_ort_session_settings(pack_dir, args, threads):
    s = host.ort_session(str(pack_dir / "enc_head.onnx"), *args)
    assert isinstance(s, ort.InferenceSession)
    o = s.get_session_options()
    assert o.intra_op_num_threads == threads
    assert o.inter_op_num_threads == 1
    assert o.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert o.log_severity_level == 3
    assert o.get_session_config_entry("session.intra_op.allow_spinning") == "0"
    assert s.get_providers() == ["CPUExecutionProvider"]


def test_ort_session_is_new_each_call_and_runs(pack_dir):
    p = pack_dir / "enc_head.onnx"
    a, b = host.ort_session(p), host.ort_session(path=str(p), threads=1)
    assert a is not b
    x = np.random.default_rng(0).standard_normal((2, 640)).astype(np.float32)
    assert np.array_equal(a.run(["emb"], {"x": x})[0], b.run(["emb"], {"x": x})[0])


def test_ort_session_errors(pack_dir, tmp_path):
    with pytest.raises(ValueError):
        host.ort_session(pack_dir / "enc_head.onnx", "two")
    with pytest.raises(TypeError):
        host.ort_session(pack_dir / "enc_head.onnx", [1])
    with pytest.raises(Exception) as e:  # the runtime's own exception
        host.ort_session(str(tmp_path / "missing.onnx"))
    assert type(e.value).__module__.startswith("onnxruntime")
    (tmp_path / "junk.onnx").write_bytes(b"not a model")
    with pytest.raises(Exception) as e:
        host.ort_session(str(tmp_path / "junk.onnx"))
    assert type(e.value).__module__.startswith("onnxruntime")
    with pytest.raises(TypeError):
        host.ort_session()


# ---- trunk_exact -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, expected",
    [
        ((None, 5), True), ((None, 7), False), ((-1, 7), True), ((-3, 1, 2), True), ((6, 6), True),
        ((6, 6.0), True), ((6, 6, 7), False), ((5.9, 5), True), ((-0.5, 0), True), ((-0.5, 3), False),
        (("5", 5), True), ((5, "5"), False), ((5, 5, None), True), ((True, 1), True),
    ],
)
def test_trunk_exact(args, expected):
    assert host.trunk_exact(*args) is expected


def test_trunk_exact_errors():
    with pytest.raises(ValueError):
        host.trunk_exact("five", 5)
    with pytest.raises(TypeError):
        host.trunk_exact([5], 5)
    with pytest.raises(TypeError):
        host.trunk_exact(5)
    assert host.trunk_exact(trunk_crop_r=5, R=5, R0=5) is True


# ---- Pack --------------------------------------------------------------------------------

INT_ATTRS = ["det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "flow_dims"]
F64_ATTRS = ["base69", "W", "P", "d", "c"]
F32_ATTRS = ["pca_mu", "pca_V"]
MEMBER_OF = {"flow_dims": "det_flow_dims"}


def test_pack_attributes(pack, pack_dir):
    members = kit.pack_members()
    assert pack.root == pack_dir and pack.root is not None
    assert pack.j == json.loads((pack_dir / "host.json").read_text())
    assert pack.h is pack.j["head"]
    assert (pack.R, pack.F, pack.W_TOK, pack.flow_D) == (5, 69, 3, 6)
    assert list(pack.a) == list(members)
    for name, value in members.items():
        assert pack.a[name].dtype == value.dtype and np.array_equal(pack.a[name], value)
    for names, dtype in ((INT_ATTRS, np.int64), (F64_ATTRS, np.float64), (F32_ATTRS, np.float32)):
        for name in names:
            arr = getattr(pack, name)
            stored = pack.a[MEMBER_OF.get(name, name)]
            assert arr.dtype == dtype, name
            assert np.array_equal(arr, stored.astype(dtype)), name
            assert not np.shares_memory(arr, stored), name
    assert [(w.dtype, b.dtype) for w, b in pack.stw] == [(np.float32, np.float32)] * 2
    assert pack.stw[0][0].shape == (16, 126) and pack.stw[1][1].shape == (65,)
    assert isinstance(pack.y3, host.Y3Params) and pack.y3.b == -2.5
    assert pack.motion_path == os.path.join(pack_dir, "motion.onnx")
    assert pack.lite_path == os.path.join(pack_dir, "lite.onnx")
    assert (pack.trunk_in, pack.trunk_out) == ("audio", "feats")


def test_pack_sessions(pack):
    for name in ("s_trunk", "s_head", "s_det", "s_hctx", "s_hdraw", "s_dflow"):
        s = getattr(pack, name)
        assert isinstance(s, ort.InferenceSession), name
        assert s.get_session_options().intra_op_num_threads == 2
    assert pack.s_head.get_inputs()[0].name == "x"


def test_pack_typed_copies_do_not_follow_the_archive(pack_dir, tmp_path):
    pk = host.Pack(str(pack_dir))
    assert pk.a["EYE4"].dtype == np.int32 and pk.EYE4.dtype == np.int64
    pk.a["EYE4"][0] = 99
    pk.a["P"][:] = -1
    assert pk.EYE4[0] == 36 and pk.P[0] == 0.0
    # Same element type already: still a copy.
    assert pk.a["RKEY"].dtype == np.int64 and not np.shares_memory(pk.a["RKEY"], pk.RKEY)


def test_pack_typed_copies_keep_the_stored_memory_order(tmp_path):
    # A member stored column-major stays so in its typed copy (NumPy's astype);
    # the stitch products then match those taken on the stored layout, bit for bit.
    m = kit.pack_members()
    stored = {"st_w0": np.asfortranarray(m["st_w0"].astype(np.float64)), "pca_V": np.asfortranarray(m["pca_V"]),
              "d": np.asfortranarray(m["d"])}
    pk = host.Pack(kit.make_pack(tmp_path, members=stored))
    assert pk.a["st_w0"].flags.f_contiguous and pk.stw[0][0].flags.f_contiguous
    assert pk.pca_V.flags.f_contiguous and pk.d.flags.f_contiguous
    assert not np.shares_memory(pk.stw[0][0], pk.a["st_w0"])
    stw = [(pk.a[f"st_w{i}"].astype(np.float32), pk.a[f"st_b{i}"].astype(np.float32)) for i in range(2)]
    rng = np.random.default_rng(12)
    for n in (1, 7):
        xs, xd = rng.standard_normal((n, 63)), rng.standard_normal((n, 63))
        assert np.array_equal(pk.stitch(xs, xd), ref.stitch(stw, xs, xd))


def test_pack_optional_parts(tmp_path):
    root = kit.make_pack(tmp_path, members={"det_flow_dims": np.zeros(0, np.int64)}, drop_host=("det_flow_D",),
                         host={"graphs": {k: v for k, v in kit.GRAPH_FILES.items() if k != "det_flow"}})
    pk = host.Pack(Path(root), 1)
    assert pk.s_dflow is None and pk.flow_D == 0 and pk.flow_dims.shape == (0,)
    assert isinstance(pk.root, Path)


def test_pack_legacy_crop_and_checks_off(tmp_path):
    assert host.Pack(kit.make_pack(tmp_path / "a", drop_host=("trunk_crop_r",))).R == 5
    assert host.Pack(kit.make_pack(tmp_path / "b", host={"trunk_crop_r": -1, "R": 7})).R == 7
    assert host.Pack(kit.make_pack(tmp_path / "c", host={"trunk_crop_r": "7", "R": 7.0})).R == 7


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(drop_host=("trunk_crop_r",), host={"R": 7}), "shared set: trunk crop R None is not exact at host R 7"),
        (dict(host={"trunk_crop_r": 4, "R": 7.0}), "shared set: trunk crop R 4 is not exact at host R 7.0"),
        (dict(host={"trunk_crop_r": None, "R": 6}), "shared set: trunk crop R None is not exact at host R 6"),
    ],
)
def test_pack_trunk_crop_refused_before_the_archive(tmp_path, kwargs, message):
    root = kit.make_pack(tmp_path, skip_files=("host.npz",), **kwargs)
    with pytest.raises(ValueError) as e:
        host.Pack(root)
    assert str(e.value) == message


def _fails(tmp_path, exc, match=None, threads=1, **kwargs):
    root = kit.make_pack(tmp_path, **kwargs)
    with pytest.raises(exc) as e:
        host.Pack(str(root), threads)
    if match is not None:
        assert match in str(e.value)
    return e.value


def test_pack_failures(tmp_path):
    _fails(tmp_path / "1", FileNotFoundError, skip_files=("host.json",))
    (tmp_path / "2").mkdir()
    (tmp_path / "2" / "host.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        host.Pack(tmp_path / "2")
    _fails(tmp_path / "3", KeyError, "det_F", drop_host=("det_F",))
    _fails(tmp_path / "4", KeyError, "EYE4", drop_members=("EYE4",))
    _fails(tmp_path / "5", KeyError, "st_w2", host={"st_n": 3})
    _fails(tmp_path / "6", FileNotFoundError, skip_files=("host.npz",))
    # y3fit.json is read before y3_cal is looked up.
    _fails(tmp_path / "7", FileNotFoundError, "y3fit.json", skip_files=("y3fit.json",), drop_host=("y3_cal",))
    _fails(tmp_path / "8", KeyError, "y3_cal", drop_host=("y3_cal",))
    _fails(tmp_path / "9", KeyError, "ec2", host={"y3_cal": "ec2"})
    _fails(tmp_path / "10", ValueError, "xyz", host={"det_window": "xyz"})


def test_pack_threads_checked_before_any_session(tmp_path):
    # No graph file exists: the thread conversion fails first.
    _fails(tmp_path, ValueError, threads="many", skip_files=tuple(kit.GRAPH_FILES))


def test_pack_missing_graphs(tmp_path):
    graphs = {k: v for k, v in kit.GRAPH_FILES.items() if k != "det_flow"}
    _fails(tmp_path / "1", KeyError, "det_flow", host={"graphs": graphs})
    err = _fails(tmp_path / "2", Exception, skip_files=("head_draw.onnx",))
    assert type(err).__module__.startswith("onnxruntime")
    # The renderer's graphs are only joined, never opened.
    assert host.Pack(kit.make_pack(tmp_path / "3", skip_files=("motion.onnx", "lite.onnx"))).lite_path


def test_pack_refuses_pickled_members(tmp_path):
    root = kit.make_pack(tmp_path)
    members = dict(np.load(root / "host.npz"))
    members["obj"] = np.array([{"x": 1}], dtype=object)
    np.savez(root / "host.npz", **members)
    with pytest.raises(ValueError, match="allow_pickle"):
        host.Pack(root)


# ---- stitch ---------------------------------------------------------------------------------

def test_stitch_matches_reference(pack):
    rng = np.random.default_rng(5)
    xs = np.repeat(rng.standard_normal((1, 21, 3)), 7, axis=0)
    xd = rng.standard_normal((7, 21, 3))
    keep = xd.copy()
    out = pack.stitch(xs, xd)
    assert out.dtype == np.float32 and out.shape == (7, 21, 3)
    assert np.array_equal(out, ref.stitch(pack.stw, xs, xd))
    assert np.array_equal(xd, keep)
    assert pack.stitch(xs[:1].reshape(1, 63), xd[:1]).shape == (1, 21, 3)
    assert not np.shares_memory(pack.stitch(xs.astype(np.float32), xd.astype(np.float32)), xd)


def test_stitch_refusals(pack):
    xs = np.zeros((2, 63))
    with pytest.raises(ValueError):
        pack.stitch(np.zeros((0, 63)), np.zeros((0, 63)))
    with pytest.raises(ValueError):
        pack.stitch(xs, np.zeros((3, 63)))
    with pytest.raises(ValueError):
        pack.stitch(xs, np.zeros((2, 60)))
    with pytest.raises(ValueError):
        pack.stitch(np.zeros((2, 10)), np.zeros((2, 63)))  # first layer expects 126 inputs


def test_stitch_wide_last_layer_and_no_layers(tmp_path, pack):
    rng = np.random.default_rng(9)
    xs, xd = rng.standard_normal((3, 63)), rng.standard_normal((3, 63))
    m = kit.pack_members()
    wide = host.Pack(kit.make_pack(tmp_path / "wide", members={
        "st_w1": np.vstack([m["st_w1"], rng.standard_normal((3, 16))]).astype(np.float32),
        "st_b1": np.r_[m["st_b1"], 5.0, 6.0, 7.0]}))
    assert wide.stw[1][0].shape == (68, 16)
    assert np.array_equal(wide.stitch(xs, xd), pack.stitch(xs, xd))
    bare = host.Pack(kit.make_pack(tmp_path / "bare", host={"st_n": 0}))
    assert bare.stw == []
    x = np.concatenate([xs, xd], 1).astype(np.float32)
    expect = xd.astype(np.float32).reshape(3, 21, 3) + x[:, :63].reshape(3, 21, 3)
    expect[:, :, 0] += x[:, 63:64]
    expect[:, :, 1] += x[:, 64:65]
    assert np.array_equal(bare.stitch(xs, xd), expect)


# ---- Y3Params ------------------------------------------------------------------------------------

def test_y3params_fields():
    doc = kit.y3fit()
    g = host.Y3Params(doc)
    assert g.b == -2.5 and host.Y3Params(doc, "ec").b == -3.25 and host.Y3Params(r=doc, cal="eo").b == -2.5
    assert g.k == 150 and g.REF == 8 and g.q == 0.2
    assert g.res is doc["resid"]
    assert g.aw == [(-4, 0), (0, 4)] and all(type(t) is tuple for t in g.aw)
    assert g.lib.shape == (4, 12) and g.lib.dtype == np.float64
    assert g.pre.tolist() == [0.0, 0.25, 0.5, 0.75] and g.flut.tolist() == [False, True, False, True]
    assert g.w.dtype == np.float64 and g.mu_x.dtype == np.float64 and g.u.shape == (12,)


def test_y3params_profile_filter():
    doc = kit.y3fit(lib_rel=[[1.0, 0.05], [1.0, -0.05], [1.0, 0.0501], [1.0, float("nan")], [0.3, 0.0]],
                    lib_pre=[1, 2, 3, 4, 5], lib_flut=[1, 0, 1, 0, 1])
    g = host.Y3Params(doc)
    assert g.lib.tolist() == [[1.0, 0.05], [1.0, -0.05], [0.3, 0.0]]
    assert g.pre.tolist() == [1.0, 2.0, 5.0] and g.pre.dtype == np.float64
    assert g.flut.tolist() == [True, False, True] and g.flut.dtype == np.bool_
    none_left = host.Y3Params(kit.y3fit(lib_rel=[[1.0, 1.0], [2.0, 0.5]], lib_pre=[0, 1], lib_flut=[0, 0]))
    assert none_left.lib.shape == (0, 2) and none_left.pre.shape == (0,) and none_left.flut.shape == (0,)


def test_y3params_conversions():
    doc = kit.y3fit(REFRACT=12.9, causal={"AWIN": [(0, 8), [8, 24]]}, u=[1, 2, 3], q_flut_val="0.5")
    doc["hazard"]["w"] = [1, 2, 3]
    g = host.Y3Params(doc)
    assert g.REF == 12 and g.q == 0.5 and g.u.dtype == np.int64 and g.w.dtype == np.int64
    assert g.aw[0] is doc["causal"]["AWIN"][0] and g.aw[1] == (8, 24)


@pytest.mark.parametrize(
    "change, exc",
    [
        (lambda d: d.pop("hazard"), KeyError),
        (lambda d: d["hazard"]["cal"].pop("eo"), KeyError),
        (lambda d: d.pop("AWIN", None) or d["causal"].pop("AWIN"), KeyError),
        (lambda d: d.update(lib_rel=[[0.0, 0.0], [0.0]]), ValueError),
        (lambda d: d.update(lib_rel=[0.0, 0.0]), IndexError),
        (lambda d: d.update(lib_rel=[]), IndexError),
        (lambda d: d.update(lib_pre=[0.0]), IndexError),
        (lambda d: d.update(REFRACT="x"), ValueError),
        (lambda d: d["hazard"].update(b=None), TypeError),
        (lambda d: d["causal"].update(AWIN=[3, 4]), TypeError),
    ],
)
def test_y3params_errors(change, exc):
    doc = kit.y3fit()
    change(doc)
    with pytest.raises(exc):
        host.Y3Params(doc)
