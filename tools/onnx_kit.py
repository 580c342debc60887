"""Tiny ONNX models for tests, built with onnx.helper.

Every model uses IR version IR_VERSION and the default-domain opset OPSET,
which the installed onnxruntime loads. Build a graph with `Graph`, or take one
of the ready-made models below; `save` checks the model before writing it,
`run` and `check` execute it in onnxruntime on the CPU.

    g = Graph("enc")
    x = g.input("x", np.float32, ["B", 640])
    w = g.const(np.ones((640, 8), np.float32))
    g.output(g.matmul(x, w), "emb", np.float32, ["B", 8])
    path = g.save(tmp / "enc.onnx")
    check(path, {"x": xs}, [xs @ np.ones((640, 8), np.float32)])

Ready-made: affine_model (y = x*scale + bias), linear_model (y = x @ W + b),
constant_model (fixed outputs whatever the inputs), sum_model (outputs that
depend on every input, of any element type).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Mapping, Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 10
OPSET = 21

Shape = Sequence  # entries: int (fixed), str (named dimension) or None (unknown)


def elem_type(dtype) -> int:
    """The ONNX element type of a NumPy dtype (np.float32, np.int64, bool, ...)."""
    return helper.np_dtype_to_tensor_dtype(np.dtype(dtype))


class Graph:
    """A small graph builder: each method adds nodes and returns the name(s) of
    the value(s) it made."""

    def __init__(self, name: str = "tiny"):
        self.name = name
        self.nodes: list[onnx.NodeProto] = []
        self.inputs: list[onnx.ValueInfoProto] = []
        self.outputs: list[onnx.ValueInfoProto] = []
        self.initializers: list[onnx.TensorProto] = []
        self._n = 0

    def _fresh(self, stem: str) -> str:
        self._n += 1
        return f"_{stem}{self._n}"

    def input(self, name: str, dtype, shape: Shape) -> str:
        self.inputs.append(helper.make_tensor_value_info(name, elem_type(dtype), list(shape)))
        return name

    def const(self, value, dtype=None) -> str:
        arr = np.asarray(value, dtype=dtype)
        name = self._fresh("c")
        self.initializers.append(numpy_helper.from_array(arr, name))
        return name

    def op(self, op_type: str, *inputs: str, n_out: int = 1, **attrs):
        outs = [self._fresh(op_type.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(op_type, list(inputs), outs, **attrs))
        return outs[0] if n_out == 1 else tuple(outs)

    def add(self, a, b):
        return self.op("Add", a, b)

    def sub(self, a, b):
        return self.op("Sub", a, b)

    def mul(self, a, b):
        return self.op("Mul", a, b)

    def div(self, a, b):
        return self.op("Div", a, b)

    def matmul(self, a, b):
        return self.op("MatMul", a, b)

    def cast(self, x, dtype):
        return self.op("Cast", x, to=elem_type(dtype))

    def reshape(self, x, shape):
        return self.op("Reshape", x, self.const(np.asarray(shape, np.int64)))

    def reduce_sum(self, x, axes=None, keepdims=False):
        if axes is None:
            return self.op("ReduceSum", x, keepdims=int(keepdims))
        return self.op("ReduceSum", x, self.const(np.asarray(axes, np.int64)), keepdims=int(keepdims))

    def concat(self, xs, axis):
        return self.op("Concat", *xs, axis=axis)

    def output(self, value: str, name: str, dtype, shape: Shape) -> str:
        """Makes `value` a graph output called `name` (outputs keep the order
        in which they are declared)."""
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, elem_type(dtype), list(shape)))
        return name

    def model(self) -> onnx.ModelProto:
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        m = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid("", OPSET)],
            ir_version=IR_VERSION,
            producer_name="talvorin-tests",
        )
        return m

    def save(self, path) -> Path:
        return save(self.model(), path)


def save(model: onnx.ModelProto, path) -> Path:
    """Checks `model` (with shape inference) and writes it to `path`."""
    onnx.checker.check_model(model, full_check=True)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, os.fspath(path))
    return path


def session(path, threads: int = 1):
    """An onnxruntime session with the settings the full-body host uses."""
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = int(threads)
    so.inter_op_num_threads = 1
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    so.add_session_config_entry("session.intra_op.allow_spinning", "0")
    so.log_severity_level = 3
    return ort.InferenceSession(os.fspath(path), so, providers=["CPUExecutionProvider"])


def run(path, feeds: Mapping[str, np.ndarray]) -> list[np.ndarray]:
    """All outputs, in the model's order."""
    return session(path).run(None, dict(feeds))


def check(path, feeds: Mapping[str, np.ndarray], expected: Sequence[np.ndarray], rtol=1e-6, atol=0.0):
    """Runs the model and asserts every output equals `expected` (same dtype
    and shape, values within tolerance); returns the outputs."""
    got = run(path, feeds)
    assert len(got) == len(expected), f"{len(got)} outputs, expected {len(expected)}"
    for k, (g, e) in enumerate(zip(got, expected)):
        e = np.asarray(e)
        assert g.dtype == e.dtype, f"output {k}: dtype {g.dtype}, expected {e.dtype}"
        assert g.shape == e.shape, f"output {k}: shape {g.shape}, expected {e.shape}"
        if g.dtype.kind in "fc":
            np.testing.assert_allclose(g, e, rtol=rtol, atol=atol, err_msg=f"output {k}")
        else:
            np.testing.assert_array_equal(g, e, err_msg=f"output {k}")
    return got


# Ready-made models ---------------------------------------------------------


def affine_model(path, shape: Shape = ("B", 4), scale=2.0, bias=1.0, in_name="x", out_name="y", dtype=np.float32):
    """y = x * scale + bias, elementwise, same shape and element type."""
    g = Graph("affine")
    x = g.input(in_name, dtype, shape)
    y = g.add(g.mul(x, g.const(scale, dtype)), g.const(bias, dtype))
    g.output(y, out_name, dtype, shape)
    return g.save(path)


def linear_model(path, weight, bias=None, in_name="x", out_name="y", batch="B"):
    """y = x @ weight (+ bias) for x of shape (batch, weight.shape[0]), float32."""
    w = np.asarray(weight, np.float32)
    g = Graph("linear")
    x = g.input(in_name, np.float32, [batch, w.shape[0]])
    y = g.matmul(x, g.const(w))
    if bias is not None:
        y = g.add(y, g.const(np.asarray(bias, np.float32)))
    g.output(y, out_name, np.float32, [batch, w.shape[1]])
    return g.save(path)


def constant_model(path, inputs: Mapping[str, tuple], outputs: Sequence[tuple]):
    """Declares `inputs` {name: (dtype, shape)} (all required by the runtime,
    none read) and returns the fixed `outputs` [(name, array), ...] in order."""
    g = Graph("constant")
    for name, (dtype, shape) in inputs.items():
        g.input(name, dtype, shape)
    for name, value in outputs:
        arr = np.asarray(value)
        g.output(g.const(arr), name, arr.dtype, arr.shape)
    return g.save(path)


def sum_model(path, inputs: Mapping[str, tuple], outputs: Sequence[tuple]):
    """Outputs that depend on every input: with s = the float32 sum of all
    elements of every input (bool and integer inputs cast first), output
    (name, base) gives base + s, where base is a float32 array of the output's
    shape. `expected_sum(feeds)` computes s."""
    g = Graph("sum")
    total = None
    for name, (dtype, shape) in inputs.items():
        x = g.input(name, dtype, shape)
        if np.dtype(dtype) != np.float32:
            x = g.cast(x, np.float32)
        s = g.reduce_sum(x, keepdims=False)
        total = s if total is None else g.add(total, s)
    for name, base in outputs:
        b = np.asarray(base, np.float32)
        y = g.add(g.const(b), total) if total is not None else g.const(b)
        g.output(y, name, np.float32, b.shape)
    return g.save(path)


def expected_sum(feeds: Mapping[str, np.ndarray]) -> np.float32:
    """The `s` of sum_model for these feeds (up to float32 rounding)."""
    return np.float32(sum(float(np.asarray(v, np.float64).sum()) for v in feeds.values()))
