"""The test kit's tiny ONNX models load in onnxruntime and compute what they say."""

import numpy as np
import onnx
import pytest

import onnx_kit as ok


def test_models_carry_the_chosen_versions(tmp_path):
    m = onnx.load(ok.affine_model(tmp_path / "a.onnx"))
    assert m.ir_version == ok.IR_VERSION
    assert [(o.domain, o.version) for o in m.opset_import] == [("", ok.OPSET)]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_affine_model(tmp_path, dtype):
    p = ok.affine_model(tmp_path / "a.onnx", shape=("B", 3), scale=0.5, bias=-2.0, in_name="inp", dtype=dtype)
    x = np.arange(12, dtype=dtype).reshape(4, 3)
    ok.check(p, {"inp": x}, [x * dtype(0.5) + dtype(-2.0)], rtol=0)


def test_linear_model(tmp_path):
    rng = np.random.default_rng(0)
    w = rng.standard_normal((640, 8)).astype(np.float32)
    b = rng.standard_normal(8).astype(np.float32)
    p = ok.linear_model(tmp_path / "enc.onnx", w, b, in_name="x", out_name="emb")
    s = ok.session(p)
    assert [i.name for i in s.get_inputs()] == ["x"]
    assert [o.name for o in s.get_outputs()] == ["emb"]
    x = rng.standard_normal((3, 640)).astype(np.float32)
    ok.check(p, {"x": x}, [x @ w + b], rtol=1e-4, atol=1e-4)


def test_constant_model_outputs_in_declared_order(tmp_path):
    outs = [("dfa", np.ones((1, 5, 3), np.float32)), ("lk", np.array([7], np.int64)), ("m", np.array([True, False]))]
    p = ok.constant_model(
        tmp_path / "c.onnx",
        {"g": (np.float32, [1, 4]), "code": (np.int64, [1]), "mask": (bool, [2])},
        outs,
    )
    s = ok.session(p)
    assert [i.name for i in s.get_inputs()] == ["g", "code", "mask"]
    assert [o.name for o in s.get_outputs()] == ["dfa", "lk", "m"]
    feeds = {"g": np.zeros((1, 4), np.float32), "code": np.array([3], np.int64), "mask": np.array([True, True])}
    ok.check(p, feeds, [v for _, v in outs])
    with pytest.raises(Exception):
        ok.run(p, {"g": feeds["g"]})  # every declared input is required


def test_sum_model_reads_every_input(tmp_path):
    p = ok.sum_model(
        tmp_path / "s.onnx",
        {"a": (np.float32, ["N", 2]), "code": (np.int64, [1]), "valid": (bool, [3])},
        [("out0", np.zeros(2)), ("out1", np.full((2, 2), 10.0))],
    )
    feeds = {
        "a": np.array([[1.5, 2.0], [0.25, 0.25]], np.float32),
        "code": np.array([4], np.int64),
        "valid": np.array([True, False, True]),
    }
    s = ok.expected_sum(feeds)
    assert s == np.float32(10.0)
    ok.check(p, feeds, [np.full(2, s, np.float32), np.full((2, 2), 10 + s, np.float32)])


def test_graph_builder_ops(tmp_path):
    g = ok.Graph("ops")
    x = g.input("x", np.float32, [2, 3])
    k = g.input("k", np.int64, [2])
    y = g.concat([g.sub(x, g.const(np.float32(1))), g.div(x, g.const(np.float32(2)))], axis=1)
    g.output(g.reshape(y, [3, 4]), "y", np.float32, [3, 4])
    g.output(g.reduce_sum(g.cast(k, np.float32), axes=[0], keepdims=True), "ksum", np.float32, [1])
    p = g.save(tmp_path / "ops.onnx")
    xv = np.arange(6, dtype=np.float32).reshape(2, 3)
    ok.check(
        p,
        {"x": xv, "k": np.array([2, 5], np.int64)},
        [np.concatenate([xv - 1, xv / 2], axis=1).reshape(3, 4), np.array([7.0], np.float32)],
        rtol=0,
    )


def test_invalid_graph_is_refused_before_writing(tmp_path):
    g = ok.Graph("bad")
    g.input("x", np.float32, [2])
    g.output("missing", "y", np.float32, [2])
    with pytest.raises(onnx.checker.ValidationError):
        g.save(tmp_path / "bad.onnx")
    assert not (tmp_path / "bad.onnx").exists()
