"""Tiny LiteRT (.tflite) models for tests, written without TensorFlow.

The flatbuffer is built with the TFLite schema object API that ships in the
`ai-edge-litert` wheel (`ai_edge_litert.schema_py_generated`). Every model
holds one subgraph per named signature; signature inputs are called "args_0"
(and "args_1") and the output "output_0", as the render-stream host expects.
`write_model` reloads every file it writes in LiteRT and checks that the
signatures are listed with the expected input and output names.

The marlith-2 fixtures (`write_combined`, `write_shared_encoder`,
`write_identity`, `write_missing`) have the stream shapes of the model chain
and are cheap to run; the decoder's pixels depend on each frame's own latent,
its predecessor and its phase, so frames in a wrong order, with a wrong phase
or duplicated show in the bytes. `reference_*` functions give what the fixture
signatures compute, in NumPy, for tests that want expected values.

`write_face` is the model set of the demo avatar (`make demo`): a plain face
whose mouth opens with the loudness of the audio.
"""

from __future__ import annotations

import os
from pathlib import Path

import flatbuffers
import numpy as np
from ai_edge_litert import schema_py_generated as S

# Stream shapes of the marlith-2 model chain.
TEMPO_SAMPLES = 35200
LC, LH, LW, CTX, NA, CA = 16, 90, 52, 16, 16, 384
PLANE = LH * LW
FH, FW = 720, 416
ENC_ROWS, ENC_COLS, ENC_TAPS = 14, 16, 157  # enc: 14 x 16 means of 157 samples

_OPTIONS = {
    # opcode: (BuiltinOptions type, options class)
    S.BuiltinOperator.ADD: (S.BuiltinOptions.AddOptions, S.AddOptionsT),
    S.BuiltinOperator.MUL: (S.BuiltinOptions.MulOptions, S.MulOptionsT),
    S.BuiltinOperator.RESHAPE: (S.BuiltinOptions.ReshapeOptions, S.ReshapeOptionsT),
    S.BuiltinOperator.MEAN: (S.BuiltinOptions.ReducerOptions, S.ReducerOptionsT),
    S.BuiltinOperator.SLICE: (S.BuiltinOptions.SliceOptions, S.SliceOptionsT),
    S.BuiltinOperator.TILE: (S.BuiltinOptions.TileOptions, S.TileOptionsT),
    S.BuiltinOperator.TRANSPOSE: (S.BuiltinOptions.TransposeOptions, S.TransposeOptionsT),
    S.BuiltinOperator.FULLY_CONNECTED: (S.BuiltinOptions.FullyConnectedOptions, S.FullyConnectedOptionsT),
    S.BuiltinOperator.FLOOR_MOD: (S.BuiltinOptions.FloorModOptions, S.FloorModOptionsT),
    S.BuiltinOperator.SUB: (S.BuiltinOptions.SubOptions, S.SubOptionsT),
    S.BuiltinOperator.PAD: (S.BuiltinOptions.PadOptions, S.PadOptionsT),
    S.BuiltinOperator.MAXIMUM: (S.BuiltinOptions.MaximumMinimumOptions, S.MaximumMinimumOptionsT),
    S.BuiltinOperator.MINIMUM: (S.BuiltinOptions.MaximumMinimumOptions, S.MaximumMinimumOptionsT),
    S.BuiltinOperator.SQRT: None,  # no options
    S.BuiltinOperator.TANH: None,
}

_NP_TYPES = {np.dtype(np.float32): S.TensorType.FLOAT32, np.dtype(np.int32): S.TensorType.INT32}


class Graph:
    """One subgraph: tensors, constants and operators, built in order."""

    def __init__(self, model: "ModelBuilder"):
        self._model = model
        self.tensors: list = []
        self.operators: list = []
        self.inputs: list[tuple[str, int]] = []
        self.outputs: list[tuple[str, int]] = []

    def _tensor(self, shape, dtype=np.float32, buffer=0, name=None):
        t = S.TensorT()
        t.shape = [int(d) for d in shape]
        t.type = _NP_TYPES[np.dtype(dtype)]
        t.buffer = buffer
        t.name = name or f"t{len(self.tensors)}"
        self.tensors.append(t)
        return len(self.tensors) - 1

    def input(self, name, shape):
        idx = self._tensor(shape, name=name)
        self.inputs.append((name, idx))
        return idx

    def output(self, name, idx):
        self.outputs.append((name, idx))

    def const(self, value, dtype=np.float32):
        arr = np.ascontiguousarray(np.asarray(value, dtype=dtype))
        buf = self._model.buffer(arr)
        return self._tensor(arr.shape, dtype=dtype, buffer=buf)

    def shape_of(self, idx):
        return tuple(self.tensors[idx].shape)

    def op(self, opcode, inputs, out_shape, **options):
        out = self._tensor(out_shape)
        o = S.OperatorT()
        o.opcodeIndex = self._model.opcode(opcode)
        o.inputs = list(inputs)
        o.outputs = [out]
        if _OPTIONS[opcode] is not None:
            kind, cls = _OPTIONS[opcode]
            opt = cls()
            for k, v in options.items():
                setattr(opt, k, v)
            o.builtinOptionsType = kind
            o.builtinOptions = opt
        self.operators.append(o)
        return out

    # Small helpers over single operators.
    def reshape(self, x, shape):
        return self.op(S.BuiltinOperator.RESHAPE, [x, self.const(shape, np.int32)], shape, newShape=list(shape))

    def mean(self, x, axes, keep_dims=False):
        shape = list(self.shape_of(x))
        axes = [a % len(shape) for a in axes]
        out = [1 if i in axes else d for i, d in enumerate(shape)] if keep_dims else [
            d for i, d in enumerate(shape) if i not in axes
        ]
        return self.op(S.BuiltinOperator.MEAN, [x, self.const(axes, np.int32)], out, keepDims=keep_dims)

    def transpose(self, x, perm):
        shape = self.shape_of(x)
        return self.op(S.BuiltinOperator.TRANSPOSE, [x, self.const(perm, np.int32)], [shape[p] for p in perm])

    def add(self, a, b):
        return self.op(S.BuiltinOperator.ADD, [a, b], np.broadcast_shapes(self.shape_of(a), self.shape_of(b)))

    def mul(self, a, b):
        return self.op(S.BuiltinOperator.MUL, [a, b], np.broadcast_shapes(self.shape_of(a), self.shape_of(b)))

    def sub(self, a, b):
        return self.op(S.BuiltinOperator.SUB, [a, b], np.broadcast_shapes(self.shape_of(a), self.shape_of(b)))

    def slice(self, x, begin, size):
        return self.op(S.BuiltinOperator.SLICE, [x, self.const(begin, np.int32), self.const(size, np.int32)], size)

    def clip01(self, x):
        y = self.op(S.BuiltinOperator.MAXIMUM, [x, self.const([0.0])], self.shape_of(x))
        return self.op(S.BuiltinOperator.MINIMUM, [y, self.const([1.0])], self.shape_of(x))


class ModelBuilder:
    """A model of named signatures, one subgraph each."""

    def __init__(self, description="talvorin test model", share_constants=False):
        self.description = description
        self.buffers = [S.BufferT()]  # buffer 0: the empty buffer of every variable tensor
        # With share_constants, equal constants (the same bytes) are stored once.
        self._shared: dict[bytes, int] | None = {} if share_constants else None
        self.opcodes: list = []
        self._opcode_index: dict[int, int] = {}
        self.signatures: list[tuple[str, Graph]] = []

    def buffer(self, arr: np.ndarray) -> int:
        data = arr.tobytes()
        if self._shared is not None and data in self._shared:
            return self._shared[data]
        b = S.BufferT()
        b.data = np.frombuffer(data, dtype=np.uint8)
        self.buffers.append(b)
        if self._shared is not None:
            self._shared[data] = len(self.buffers) - 1
        return len(self.buffers) - 1

    def opcode(self, builtin: int) -> int:
        if builtin not in self._opcode_index:
            oc = S.OperatorCodeT()
            oc.builtinCode = builtin
            oc.deprecatedBuiltinCode = min(builtin, 127)
            oc.version = 1
            self._opcode_index[builtin] = len(self.opcodes)
            self.opcodes.append(oc)
        return self._opcode_index[builtin]

    def signature(self, key: str) -> Graph:
        g = Graph(self)
        self.signatures.append((key, g))
        return g

    def to_bytes(self) -> bytes:
        m = S.ModelT()
        m.version = 3
        m.description = self.description
        m.operatorCodes = self.opcodes
        m.buffers = self.buffers
        m.subgraphs = []
        m.signatureDefs = []
        for i, (key, g) in enumerate(self.signatures):
            sg = S.SubGraphT()
            sg.name = key
            sg.tensors = g.tensors
            sg.inputs = [idx for _, idx in g.inputs]
            sg.outputs = [idx for _, idx in g.outputs]
            sg.operators = g.operators
            m.subgraphs.append(sg)
            sd = S.SignatureDefT()
            sd.signatureKey = key
            sd.subgraphIndex = i
            sd.inputs = [_tensor_map(n, idx) for n, idx in g.inputs]
            sd.outputs = [_tensor_map(n, idx) for n, idx in g.outputs]
            m.signatureDefs.append(sd)
        b = flatbuffers.Builder(1024)
        b.Finish(m.Pack(b), file_identifier=b"TFL3")
        return bytes(b.Output())


def _tensor_map(name, idx):
    t = S.TensorMapT()
    t.name = name
    t.tensorIndex = idx
    return t


def check_model(path, expected: dict[str, tuple[list[str], list[str]]]):
    """Loads `path` in LiteRT and checks its signatures: name -> (inputs, outputs)."""
    from ai_edge_litert.interpreter import Interpreter

    it = Interpreter(model_path=os.fspath(path), num_threads=1)
    it.allocate_tensors()
    sigs = it.get_signature_list()
    got = {k: (sorted(v["inputs"]), sorted(v["outputs"])) for k, v in sigs.items()}
    want = {k: (sorted(i), sorted(o)) for k, (i, o) in expected.items()}
    if got != want:
        raise AssertionError(f"{path}: LiteRT lists signatures {got}, expected {want}")
    return sigs


def write_model(path, model: ModelBuilder, check=True):
    """Writes the model and (by default) checks that LiteRT loads it and lists its signatures."""
    path = Path(path)
    path.write_bytes(model.to_bytes())
    if check:
        check_model(
            path,
            {k: ([n for n, _ in g.inputs], [n for n, _ in g.outputs]) for k, g in model.signatures},
        )
    return path


# ---------------------------------------------------------------------------
# Marlith-2 fixture signatures.
#
#   enc   args_0 (1, 35200) -> output_0 (14, 16): gain * means of 157-sample runs
#   tok14 args_0 (14, 16)   -> output_0 (14, 16, 384): each feature repeated 384 times
#   step  hist (1, 16, 16, 90, 52), tok (1, 16, 384) -> output_0 (1, 16, 90, 52):
#         mean of the history over time + STEP_DRIFT + TOK_GAIN * mean of the token row
#   decB  args_0 (B, 36, 90, 52) -> output_0 (B, 3, 720, 416): per pixel of the latent
#         plane, frac(W @ planes + bias), the plane tiled 8 x 8 times
# ---------------------------------------------------------------------------

STEP_DRIFT = np.float32(1.0 / 32.0)
TOK_GAIN = np.float32(4.0)


def decoder_weights():
    """(3, 36) weights and (3,) bias of the fixture decoder: latent, previous latent, phase."""
    w = np.zeros((3, 36), np.float32)
    for r in range(3):
        for c in range(LC):
            w[r, c] = 1.5 + 0.25 * r + 0.125 * (c % 5)  # the frame's latent
            w[r, 16 + c] = -0.75 + 0.0625 * ((c + r) % 3)  # the latent before it
        for p in range(4):
            w[r, 32 + p] = 0.2 * (p + 1) + 0.05 * r  # phase one-hot
    b = np.array([0.1, 0.35, 0.6], np.float32)
    return w, b


def _sig_enc(m: ModelBuilder, gain=1.0, key="enc", ballast_mb=0, ballast_zeros=False):
    g = m.signature(key)
    x = g.input("args_0", (1, TEMPO_SAMPLES))
    n = ENC_ROWS * ENC_COLS * ENC_TAPS
    y = g.op(S.BuiltinOperator.SLICE, [x, g.const([0, 0], np.int32), g.const([1, n], np.int32)], (1, n))
    y = g.reshape(y, (ENC_ROWS, ENC_COLS, ENC_TAPS))
    y = g.mean(y, [2])
    if gain != 1.0:
        y = g.mul(y, g.const([gain]))
    if ballast_mb:
        # A constant of ballast_mb MB of random (incompressible) values, read
        # whole by every run: their mean (~1e-34) is added to the output.
        # With ballast_zeros the values are all zero instead, as the weights of
        # an untrained model may be (the file then deflates about 1,000 times).
        rng = np.random.default_rng(0)
        weights = (rng.standard_normal(ballast_mb * 250_000, dtype=np.float32) * np.float32(1e-30))
        if ballast_zeros:
            weights = np.zeros_like(weights)
        y = g.add(y, g.mean(g.const(weights), [0]))
    g.output("output_0", y)


def _sig_tok(m: ModelBuilder, key="tok14"):
    g = m.signature(key)
    x = g.input("args_0", (ENC_ROWS, ENC_COLS))
    y = g.reshape(x, (ENC_ROWS, ENC_COLS, 1))
    y = g.op(S.BuiltinOperator.TILE, [y, g.const([1, 1, CA], np.int32)], (ENC_ROWS, NA, CA))
    g.output("output_0", y)


def _sig_step(m: ModelBuilder, hist_name="args_0", tok_name="args_1", hist_first=True, hist_rank=5, key="step"):
    g = m.signature(key)
    hist_shape = (1, LC, CTX, LH, LW) if hist_rank == 5 else (LC, CTX, PLANE)
    order = [(hist_name, hist_shape), (tok_name, (1, NA, CA))]
    if not hist_first:
        order.reverse()
    idx = {name: g.input(name, shape) for name, shape in order}
    h = g.reshape(idx[hist_name], (LC, CTX, PLANE))
    h = g.mean(h, [1])  # (16, 4680)
    t = g.mean(idx[tok_name], [1, 2], keep_dims=True)  # (1, 1, 1)
    t = g.reshape(t, (1, 1))
    t = g.mul(t, g.const([TOK_GAIN]))
    t = g.add(t, g.const([STEP_DRIFT]))
    y = g.add(h, t)
    y = g.reshape(y, (1, LC, LH, LW))
    g.output("output_0", y)


def _sig_dec(m: ModelBuilder, batch, key):
    g = m.signature(key)
    x = g.input("args_0", (batch, 36, LH, LW))
    w, b = decoder_weights()
    y = g.reshape(x, (batch, 36, PLANE))
    y = g.transpose(y, (0, 2, 1))
    y = g.reshape(y, (batch * PLANE, 36))
    y = g.op(S.BuiltinOperator.FULLY_CONNECTED, [y, g.const(w), g.const(b)], (batch * PLANE, 3))
    y = g.op(S.BuiltinOperator.FLOOR_MOD, [y, g.const([1.0])], (batch * PLANE, 3))
    y = g.reshape(y, (batch, PLANE, 3))
    y = g.transpose(y, (0, 2, 1))
    y = g.reshape(y, (batch * 3, LH, LW))
    y = g.op(S.BuiltinOperator.TILE, [y, g.const([1, FH // LH, FW // LW], np.int32)], (batch * 3, FH, FW))
    y = g.reshape(y, (batch, 3, FH, FW))
    g.output("output_0", y)


_BUILDERS = {
    "enc": lambda m, **kw: _sig_enc(m, **kw),
    "tok14": lambda m, **kw: _sig_tok(m),
    "step": lambda m, **kw: _sig_step(m, **kw),
    "dec16": lambda m, **kw: _sig_dec(m, 16, "dec16"),
    "dec8": lambda m, **kw: _sig_dec(m, 8, "dec8"),
}


def write_signatures(path, names, options=None, check=True):
    """A model offering the named fixture signatures, in the given order.

    `options` maps a signature name to keyword arguments of its builder:
    "enc": gain, ballast_mb, ballast_zeros; "step": hist_name, tok_name, hist_first, hist_rank.
    """
    options = options or {}
    m = ModelBuilder()
    for n in names:
        _BUILDERS[n](m, **options.get(n, {}))
    return write_model(path, m, check=check)


def write_combined(path, enc_gain=1.0, ballast_mb=0, ballast_zeros=False):
    """The combined model; with ballast_mb, its encoder also reads a constant
    of that many MB (a model of realistic size for memory benchmarks), of
    zeros with ballast_zeros."""
    return write_signatures(path, ["enc", "tok14", "step", "dec16", "dec8"],
                            {"enc": {"gain": enc_gain, "ballast_mb": ballast_mb, "ballast_zeros": ballast_zeros}})


def write_shared_encoder(path, enc_gain=1.0):
    return write_signatures(path, ["enc", "tok14"], {"enc": {"gain": enc_gain}})


def write_identity(path):
    return write_signatures(path, ["step", "dec16", "dec8"])


def write_missing(path):
    """A model without the decoders: offers "enc", "step" and "tok14" only."""
    return write_signatures(path, ["enc", "step", "tok14"])


# ---------------------------------------------------------------------------
# NumPy references of the fixture signatures (float64 sums; compare with a tolerance).
# ---------------------------------------------------------------------------


def reference_enc(tempo, gain=1.0):
    x = np.asarray(tempo, np.float64).reshape(-1)[: ENC_ROWS * ENC_COLS * ENC_TAPS]
    return (x.reshape(ENC_ROWS, ENC_COLS, ENC_TAPS).mean(axis=2) * gain).astype(np.float32)


def reference_tok(feats):
    f = np.asarray(feats, np.float32).reshape(ENC_ROWS, ENC_COLS, 1)
    return np.repeat(f, CA, axis=2)


def reference_step(hist, atok):
    h = np.asarray(hist, np.float64).reshape(LC, CTX, PLANE).mean(axis=1)
    t = np.asarray(atok, np.float64).mean() * float(TOK_GAIN) + float(STEP_DRIFT)
    return (h + t).astype(np.float32).reshape(LC, LH, LW)


def reference_dec_planes(x36):
    """The (3, LH, LW) decoder values of one frame's (36, LH, LW) input, before upscaling."""
    w, b = decoder_weights()
    x = np.asarray(x36, np.float64).reshape(36, PLANE)
    y = w.astype(np.float64) @ x + b.astype(np.float64)[:, None]
    return np.mod(y, 1.0).reshape(3, LH, LW)


def upscale(planes):
    """(3, LH, LW) -> (3, FH, FW): the latent plane tiled 8 x 8 times."""
    return np.tile(planes, (1, FH // LH, FW // LW))


# ---------------------------------------------------------------------------
# The demo face: a model set whose frames show a plain face (head outline,
# eyebrows, eyes, nose, lips on a flat background) with a mouth that opens
# with the loudness of the audio that reached the chain for each frame.
#
#   enc   args_0 (1, 35200) -> output_0 (14, 16): RMS of 157-sample runs
#   tok14 as the fixture's: each value repeated 384 times
#   step  hist, tok -> output_0 (1, 16, 90, 52): the openings of the latent's four
#         frames, tanh(FACE_GAIN * max(loudness of each quarter of the token row
#         - FACE_FLOOR, 0)), each at least FACE_RELEASE times the one before (the
#         first: the newest latent's last); channel c holds the opening of frame
#         c % 4 in every position
#   decB  args_0 (B, 36, 90, 52) -> output_0 (B, 3, 720, 416): the frame's opening m,
#         chosen from its latent by its phase, draws the dark inside of the mouth
#         as an ellipse of half-height FACE_MOUTH_MAX * m over the still face
#
# The whole opening travels through the latent, so a frame's mouth shows what
# the encoder heard in that frame's quarter of its token row.
# ---------------------------------------------------------------------------

FACE_FLOOR = np.float32(0.08)  # loudness (RMS of the window x 3) at which the mouth starts to open
FACE_GAIN = np.float32(3.0)  # loudness above the floor -> opening, through tanh
FACE_RELEASE = np.float32(0.6)  # share of a frame's opening that the next frame keeps at least
FACE_MOUTH = (208, 450)  # mouth centre (x, y) in frame pixels
FACE_MOUTH_HALF_WIDTH = 62
FACE_MOUTH_MAX = 42  # half-height of the fully open mouth, pixels
FACE_MOUTH_BOX = (FACE_MOUTH[1] - 48, FACE_MOUTH[1] + 48, FACE_MOUTH[0] - 70, FACE_MOUTH[0] + 70)  # y0, y1, x0, x1
FACE_MOUTH_SHARPNESS = 1.0 / 36.0  # an opening of 6 pixels or more is fully dark at its centre

FACE_BACKGROUND = (0.80, 0.87, 0.93)
FACE_SKIN = (0.98, 0.82, 0.68)
FACE_LINE = (0.35, 0.22, 0.15)  # head outline, eyebrows
FACE_INSIDE = (0.30, 0.06, 0.08)  # the open mouth


def _coverage(cx, cy, rx, ry, ss=3):
    """(FH, FW) fraction of each pixel inside the ellipse, from ss x ss samples per pixel."""
    off = (np.arange(ss) + 0.5) / ss
    ys = (np.arange(FH)[:, None] + off[None, :]).reshape(-1)
    xs = (np.arange(FW)[:, None] + off[None, :]).reshape(-1)
    inside = ((xs[None, :] - cx) / rx) ** 2 + ((ys[:, None] - cy) / ry) ** 2 <= 1.0
    return inside.reshape(FH, ss, FW, ss).mean(axis=(1, 3))


def face_still():
    """(3, FH, FW) float32: the face with its mouth closed."""
    img = np.empty((FH, FW, 3), np.float64)
    img[:] = FACE_BACKGROUND

    def paint(colour, cov):
        img[:] = img * (1.0 - cov[..., None]) + np.asarray(colour) * cov[..., None]

    paint(FACE_LINE, _coverage(208, 340, 156, 201))  # head outline
    paint(FACE_SKIN, _coverage(208, 340, 150, 195))
    for ex in (148, 268):
        paint(FACE_LINE, _coverage(ex, 262, 34, 6))  # eyebrow
        paint((0.99, 0.99, 0.99), _coverage(ex, 300, 30, 18))  # eye white
        paint((0.15, 0.12, 0.10), _coverage(ex, 300, 11, 11))  # pupil
    paint((0.90, 0.70, 0.57), _coverage(208, 372, 11, 24))  # nose
    paint((0.72, 0.30, 0.30), _coverage(*FACE_MOUTH, FACE_MOUTH_HALF_WIDTH, 3))  # closed lips
    return np.ascontiguousarray(img.transpose(2, 0, 1), dtype=np.float32)


def _mouth_fields():
    """The mouth box's two constant fields: the opening's alpha is clip(m^2 * V - U, 0, 1)."""
    y0, y1, x0, x1 = FACE_MOUTH_BOX
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64) + 0.5
    cx, cy = FACE_MOUTH
    s = FACE_MOUTH_SHARPNESS
    v = s * FACE_MOUTH_MAX**2 * (1.0 - ((xx - cx) / FACE_MOUTH_HALF_WIDTH) ** 2)
    u = s * (yy - cy) ** 2
    return v.astype(np.float32)[None, None], u.astype(np.float32)[None, None]


def _sig_face_enc(m: ModelBuilder):
    g = m.signature("enc")
    x = g.input("args_0", (1, TEMPO_SAMPLES))
    n = ENC_ROWS * ENC_COLS * ENC_TAPS
    y = g.reshape(g.slice(x, [0, 0], [1, n]), (ENC_ROWS, ENC_COLS, ENC_TAPS))
    y = g.mean(g.mul(y, y), [2])
    g.output("output_0", g.op(S.BuiltinOperator.SQRT, [y], (ENC_ROWS, ENC_COLS)))


def _sig_face_step(m: ModelBuilder):
    g = m.signature("step")
    hist = g.input("args_0", (1, LC, CTX, LH, LW))
    tok = g.input("args_1", (1, NA, CA))
    # Loudness of each quarter of the token row: one per frame of the latent.
    loud = g.reshape(g.mean(g.reshape(g.mean(tok, [2]), (4, NA // 4)), [1]), (1, 4))
    loud = g.op(S.BuiltinOperator.MAXIMUM, [g.sub(loud, g.const([FACE_FLOOR])), g.const([0.0])], (1, 4))
    now = g.op(S.BuiltinOperator.TANH, [g.mul(loud, g.const([FACE_GAIN]))], (1, 4))
    # Each frame keeps FACE_RELEASE of the opening of the frame before it, the
    # first one that of the last frame of the newest latent in the history.
    last = g.slice(g.reshape(hist, (LC, CTX, PLANE)), [3, CTX - 1, 0], [1, 1, PLANE])
    last = g.reshape(g.mean(last, [0, 1, 2], keep_dims=True), (1, 1))
    shift = np.eye(4, k=-1, dtype=np.float32)  # frame p takes frame p - 1
    before = g.op(S.BuiltinOperator.FULLY_CONNECTED, [now, g.const(shift), g.const(np.zeros(4))], (1, 4))
    before = g.add(before, g.mul(last, g.const([[1.0, 0.0, 0.0, 0.0]])))
    opening = g.op(S.BuiltinOperator.MAXIMUM, [now, g.mul(before, g.const([FACE_RELEASE]))], (1, 4))
    # The latent: channel c holds the opening of frame c % 4 in every position.
    spread = np.zeros((LC, 4), np.float32)
    spread[np.arange(LC), np.arange(LC) % 4] = 1.0
    y = g.op(S.BuiltinOperator.FULLY_CONNECTED, [opening, g.const(spread), g.const(np.zeros(LC))], (1, LC))
    y = g.op(S.BuiltinOperator.TILE, [g.reshape(y, (LC, 1)), g.const([1, PLANE], np.int32)], (LC, PLANE))
    g.output("output_0", g.reshape(y, (1, LC, LH, LW)))


def _sig_face_dec(m: ModelBuilder, batch, key):
    g = m.signature(key)
    x = g.input("args_0", (batch, 36, LH, LW))
    planes = g.mean(g.reshape(x, (batch, 36, PLANE)), [2])  # (B, 36): each plane's mean

    def pick(first):  # (B, 4): channels first .. first + 3
        w = np.zeros((4, 36), np.float32)
        w[np.arange(4), first + np.arange(4)] = 1.0
        return g.op(S.BuiltinOperator.FULLY_CONNECTED, [planes, g.const(w), g.const(np.zeros(4))], (batch, 4))

    # The frame's opening: the one of its phase among the four its latent holds.
    chosen = g.mul(pick(0), pick(32))
    opening = g.op(S.BuiltinOperator.FULLY_CONNECTED, [chosen, g.const(np.ones((1, 4))), g.const([0.0])], (batch, 1))
    v, u = _mouth_fields()
    alpha = g.mul(g.reshape(g.mul(opening, opening), (batch, 1, 1, 1)), g.const(v))
    alpha = g.clip01(g.sub(alpha, g.const(u)))  # (B, 1, box)
    still = face_still()
    y0, y1, x0, x1 = FACE_MOUTH_BOX
    inside = np.asarray(FACE_INSIDE, np.float32)[:, None, None] - still[:, y0:y1, x0:x1]
    mouth = g.mul(alpha, g.const(inside[None]))  # (B, 3, box): what the open mouth changes
    pads = g.const([[0, 0], [0, 0], [y0, FH - y1], [x0, FW - x1]], np.int32)
    mouth = g.op(S.BuiltinOperator.PAD, [mouth, pads], (batch, 3, FH, FW))
    y = g.add(mouth, g.const(still[None]))
    g.output("output_0", y)


def write_face(path):
    """The demo face: one model with the five signatures of the chain."""
    m = ModelBuilder("talvorin demo face", share_constants=True)
    _sig_face_enc(m)
    _sig_tok(m)
    _sig_face_step(m)
    _sig_face_dec(m, 16, "dec16")
    _sig_face_dec(m, 8, "dec8")
    return write_model(path, m)


def mouth_darkness(frame):
    """Pixels of an (FH, FW, 3) uint8 frame's mouth box dark enough to be the open mouth."""
    y0, y1, x0, x1 = FACE_MOUTH_BOX
    box = np.asarray(frame, np.float32)[y0:y1, x0:x1]
    luma = box @ np.array([0.299, 0.587, 0.114], np.float32)
    return int(np.count_nonzero(luma < 64.0))
