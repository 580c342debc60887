"""Synthetic full-body fixtures: an asset pack directory and an identity archive.

`make_pack(root)` writes host.json, host.npz, y3fit.json and eight tiny ONNX
graphs (their outputs depend on every input) into `root`; `make_identity(path)`
writes an identity archive. Both take overrides so a test can build the variant
it needs. Sizes are small; dimensions follow the module's feeds and members:

- pack: R 5, F (det_F) 69, W_TOK 3, 20 driven dims, 4 flow dims of a flow
  refiner with noise length 6, head header p 3, nk 1, S 4, D 4, pf 1, nkf 4,
  ncode 4, Lc 3, hid_shape [1, 8]; stitch net 126 -> 16 -> 65; E = 5 eye levels.
- identity: one 16 x 20 source image, K 6 bank frames, E 5 eye levels.

Graph feeds and outputs (batch axes dynamic where the callers vary them):
  enc_trunk  audio (1, N) -> feats (1, 640, N / 80)
  enc_head   x (B, 640) -> emb (B, 12, 768)
  det        feat (1, W*C, 3, 768), hist (1, W, C*F), valid (1, W) bool,
             tokv (1, W) bool, idv (1, 126) -> xo (1, C, n_det), h (1, 8)
  det_flow   h (1, 8), x0 (1, flow_D) -> y (1, n_flow)
  head_ctx   f, hh, shist, fhist, lprev, tok (int64), idt, hid, pose_deg, k0
             -> g (1, 8), hid_out (1, 8), pr (1, ncode)
  head_draw  g, code (int64), u, x0 (1, nx0), lpn -> dfa (1, nkf, 3),
             dsl (1, nk, 3), lk (1, 1)
  motion     f32, x_s, x_d (n, 21, 3), bf32 (n, 8), xk (n, 21, 3)
             -> grid64 (n, 64, 64, 2), occ (n, 1, 64, 64), z (n, 16), y0 (n, 8),
                gm64 (n, 64, 64, 2)
  lite       wrgb (n, 3, 512, 512), grid64, occ, y0, z, f128 -> o (n, 3, 512, 512)

Probe graphs for the audio encoders (not in a default pack): a trunk encoder
whose columns are unit vectors and a head encoder that repeats its input row.
"""

from __future__ import annotations

import io
import json
import zipfile
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

C = 4
OPSET = 17
F32 = TensorProto.FLOAT
I64 = TensorProto.INT64
BOOL = TensorProto.BOOL

# Pack dimensions.
R = 5
DET_F = 69
W_TOK = 3
N_DET = 20
FLOW_DIMS = [63, 64, 65, 66]
FLOW_D = 6
HD = 8  # hidden state width of the driven-motion graph
HEAD = {"p": 3, "nk": 1, "S": 4, "D": 4, "pf": 1, "nkf": 4, "ncode": 4, "Lc": 3, "eps": 1e-3, "hid_shape": [1, 8]}
NX0 = 1 + 3 * HEAD["nkf"] + 3 * HEAD["nk"]
E = 5
N_KNOTS = 4
# Identity dimensions.
K_BANK = 6
IMG_H, IMG_W = 16, 20
CROP_H, CROP_W = 6, 8
KEY_D, KEY_DP = 6, 3
F32_W, F128_W = 8, 16

GRAPH_FILES = {
    "enc_trunk": "enc_trunk.onnx",
    "enc_head": "enc_head.onnx",
    "det": "det.onnx",
    "head_ctx": "head_ctx.onnx",
    "head_draw": "head_draw.onnx",
    "det_flow": "det_flow.onnx",
    "motion": "motion.onnx",
    "lite": "lite.onnx",
}


# ---- graph building ----------------------------------------------------------------

class _G:
    """A small graph under construction: nodes, initialisers and fresh names."""

    def __init__(self, seed: int):
        self.nodes, self.inits, self.rng, self.n = [], [], np.random.default_rng(seed), 0

    def name(self, base="t"):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, value, dtype=np.float32):
        nm = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype), nm))
        return nm

    def weight(self, *shape, scale=0.1):
        return self.const(self.rng.standard_normal(shape) * scale)

    def op(self, kind, *inputs, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, list(inputs), [out], **attrs))
        return out

    def mean_all(self, x, axes, keep=1):
        return self.op("ReduceMean", x, axes=list(axes), keepdims=keep)

    def model(self, name, inputs, outputs):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, initializer=self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        m.ir_version = 8
        onnx.checker.check_model(m)
        return m


def _vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def graph_enc_trunk(seed=1):
    g = _G(seed)
    cols = g.op("Reshape", "audio", g.const([1, -1, 80], np.int64))
    proj = g.op("MatMul", cols, g.weight(80, 640))
    g.op("Transpose", g.op("Tanh", proj), perm=[0, 2, 1], out="feats")
    return g.model("enc_trunk", [_vi("audio", F32, [1, "N"])], [_vi("feats", F32, [1, 640, "LT"])])


def graph_enc_head(seed=2):
    g = _G(seed)
    head = g.op("Slice", "x", g.const([0], np.int64), g.const([64], np.int64), g.const([1], np.int64))
    v = g.op("Unsqueeze", g.op("MatMul", head, g.weight(64, 768)), g.const([1], np.int64))
    tok = g.op("Mul", v, g.const(np.linspace(0.5, 1.5, 12).reshape(1, 12, 1)))
    g.op("Add", tok, g.weight(1, 12, 768, scale=0.01), out="emb")
    return g.model("enc_head", [_vi("x", F32, ["B", 640])], [_vi("emb", F32, ["B", 12, 768])])


def graph_det(n_det=N_DET, w_tok=W_TOK, det_f=DET_F, seed=3):
    g = _G(seed)
    fm = g.mean_all("feat", [2, 3], keep=0)  # (1, W*C)
    last = g.op("Slice", fm, g.const([-C], np.int64), g.const([w_tok * C], np.int64), g.const([1], np.int64))
    row = g.op("Mul", g.op("Unsqueeze", last, g.const([2], np.int64)), g.weight(1, 1, n_det, scale=1.0))
    hm = g.op("Reshape", g.mean_all("hist", [1, 2], keep=0), g.const([1, 1], np.int64))
    vm = g.mean_all(g.op("Cast", "valid", to=F32), [1])
    tm = g.mean_all(g.op("Cast", "tokv", to=F32), [1])
    im = g.mean_all("idv", [1])
    s = g.op("Add", g.op("Add", hm, g.op("Mul", vm, g.const(0.5))), g.op("Add", g.op("Mul", tm, g.const(0.25)), im))
    g.op("Tanh", g.op("Add", row, g.op("Unsqueeze", s, g.const([2], np.int64))), out="xo")
    g.op("Concat", last, hm, vm, tm, im, axis=1, out="h")
    return g.model(
        "det",
        [_vi("feat", F32, [1, w_tok * C, 3, 768]), _vi("hist", F32, [1, w_tok, C * det_f]),
         _vi("valid", BOOL, [1, w_tok]), _vi("tokv", BOOL, [1, w_tok]), _vi("idv", F32, [1, 126])],
        [_vi("xo", F32, [1, C, n_det]), _vi("h", F32, [1, HD])],
    )


def graph_det_flow(n_flow=len(FLOW_DIMS), flow_d=FLOW_D, seed=4):
    g = _G(seed)
    a = g.op("MatMul", "h", g.weight(HD, n_flow))
    b = g.op("MatMul", "x0", g.weight(flow_d, n_flow))
    g.op("Tanh", g.op("Add", a, b), out="y")
    return g.model("det_flow", [_vi("h", F32, [1, HD]), _vi("x0", F32, [1, flow_d])], [_vi("y", F32, [1, n_flow])])


def graph_head_ctx(head=None, seed=5):
    head = dict(HEAD, **(head or {}))
    s_, ncode, hid_shape = head["S"], max(int(head["ncode"]), 1), list(head["hid_shape"])
    g = _G(seed)
    feeds = [("f", F32, [1, 1, C, 3, 768]), ("hh", F32, [1, 1, HD]), ("shist", F32, [1, 1, s_, 3]),
             ("fhist", F32, [1, 1, s_, 3]), ("lprev", F32, [1, 1]), ("tok", I64, [1, 1]), ("idt", F32, [1, 129]),
             ("hid", F32, hid_shape), ("pose_deg", F32, [1, 3]), ("k0", F32, [1])]
    scalars = []
    for name, elem, shape in feeds:
        x = g.op("Cast", name, to=F32) if elem != F32 else name
        scalars.append(g.op("Reshape", g.op("ReduceMean", x, keepdims=0), g.const([1, 1], np.int64)))
    z = g.op("Concat", *scalars, axis=1)  # (1, 10)
    gg = g.op("Tanh", g.op("MatMul", z, g.weight(len(feeds), 8, scale=0.5)), out="g")
    nh = int(np.prod(hid_shape))
    hid_flat = g.op("Reshape", "hid", g.const([1, nh], np.int64))
    upd = g.op("Tanh", g.op("Add", g.op("Mul", hid_flat, g.const(0.5)), g.op("MatMul", gg, g.weight(8, nh))))
    g.op("Reshape", upd, g.const(hid_shape, np.int64), out="hid_out")
    g.op("Softmax", g.op("MatMul", gg, g.weight(8, ncode, scale=1.0)), axis=1, out="pr")
    return g.model("head_ctx", [_vi(n, e, s) for n, e, s in feeds],
                   [_vi("g", F32, [1, 8]), _vi("hid_out", F32, hid_shape), _vi("pr", F32, [1, ncode])])


def graph_head_draw(head=None, seed=6):
    head = dict(HEAD, **(head or {}))
    nk, nkf = int(head["nk"]), int(head["nkf"])
    nx0 = 1 + 3 * nkf + 3 * nk
    g = _G(seed)
    two = g.const([1, 1], np.int64)
    z = g.op("Concat", "g", g.op("Reshape", g.op("Cast", "code", to=F32), two), g.op("Reshape", "u", two),
             g.op("Reshape", "lpn", two), axis=1)  # (1, 11)
    z = g.op("Add", z, g.op("MatMul", "x0", g.weight(nx0, 11)))
    dfa = g.op("Mul", g.op("Tanh", g.op("MatMul", z, g.weight(11, nkf * 3))), g.const(0.1))
    g.op("Reshape", dfa, g.const([1, nkf, 3], np.int64), out="dfa")
    dsl = g.op("Mul", g.op("Tanh", g.op("MatMul", z, g.weight(11, nk * 3))), g.const(0.1))
    g.op("Reshape", dsl, g.const([1, nk, 3], np.int64), out="dsl")
    g.op("Sub", g.mean_all(z, [1]), g.const(3.0), out="lk")
    return g.model(
        "head_draw",
        [_vi("g", F32, [1, 8]), _vi("code", I64, [1]), _vi("u", F32, [1]), _vi("x0", F32, [1, nx0]),
         _vi("lpn", F32, [1])],
        [_vi("dfa", F32, [1, nkf, 3]), _vi("dsl", F32, [1, nk, 3]), _vi("lk", F32, [1, 1])],
    )


def _base_grid():
    ys, xs = np.meshgrid(np.linspace(-1, 1, 64), np.linspace(-1, 1, 64), indexing="ij")
    return np.stack([xs, ys], -1)[None].astype(np.float32)  # (1, 64, 64, 2): x then y


def graph_motion(seed=7):
    g = _G(seed)
    four = g.const([-1, 1, 1, 1], np.int64)
    dd = g.mean_all(g.op("Sub", "x_d", "xk"), [1, 2], keep=0)  # (n,)
    fm = g.op("ReduceMean", "f32", keepdims=0)
    sm = g.op("ReduceMean", "x_s", keepdims=0)
    shift = g.op("Reshape", g.op("Tanh", g.op("Add", dd, g.op("Mul", fm, g.const(0.1)))), four)
    base = g.const(_base_grid())
    g.op("Add", base, g.op("Mul", shift, g.const(0.05)), out="grid64")
    bm = g.mean_all("bf32", [1], keep=0)
    occ = g.op("Sigmoid", g.op("Reshape", g.op("Add", dd, bm), four))
    g.op("Mul", occ, g.const(np.ones((1, 1, 64, 64))), out="occ")
    g.op("Tanh", g.op("Add", g.op("MatMul", "bf32", g.weight(F32_W, 16)), fm), out="z")
    g.op("Tanh", g.op("Add", "bf32", sm), out="y0")
    g.op("Sub", base, g.op("Mul", shift, g.const(0.05)), out="gm64")
    return g.model(
        "motion",
        [_vi("f32", F32, [1, F32_W]), _vi("x_s", F32, [1, 21, 3]), _vi("x_d", F32, ["n", 21, 3]),
         _vi("bf32", F32, ["n", F32_W]), _vi("xk", F32, ["n", 21, 3])],
        [_vi("grid64", F32, ["n", 64, 64, 2]), _vi("occ", F32, ["n", 1, 64, 64]), _vi("z", F32, ["n", 16]),
         _vi("y0", F32, ["n", F32_W]), _vi("gm64", F32, ["n", 64, 64, 2])],
    )


def graph_lite(seed=8):
    g = _G(seed)
    four = g.const([-1, 1, 1, 1], np.int64)
    per = [g.mean_all(x, axes, keep=0) for x, axes in
           (("grid64", [1, 2, 3]), ("occ", [1, 2, 3]), ("y0", [1]), ("z", [1]))]
    s = g.op("Add", g.op("Add", per[0], per[1]), g.op("Add", per[2], per[3]))
    s = g.op("Add", s, g.op("ReduceMean", "f128", keepdims=0))
    g.op("Tanh", g.op("Add", g.op("Mul", "wrgb", g.const(0.9)), g.op("Reshape", s, four)), out="o")
    return g.model(
        "lite",
        [_vi("wrgb", F32, ["n", 3, 512, 512]), _vi("grid64", F32, ["n", 64, 64, 2]),
         _vi("occ", F32, ["n", 1, 64, 64]), _vi("y0", F32, ["n", F32_W]), _vi("z", F32, ["n", 16]),
         _vi("f128", F32, [1, F128_W])],
        [_vi("o", F32, ["n", 3, 512, 512])],
    )


def graph_enc_trunk_onehot(lt=400, seed=9):
    """A trunk encoder whose column i is the unit vector of channel i (lt <= 640
    columns, whatever the audio): resampled block rows then show where a block
    lies and with which weights."""
    g = _G(seed)
    eye = np.eye(640, lt, dtype=np.float32)[None]
    zero = g.op("Mul", g.op("ReduceMean", "audio", keepdims=1), g.const(0.0))  # (1, 1)
    g.op("Add", g.const(eye), g.op("Unsqueeze", zero, g.const([2], np.int64)), out="feats")
    return g.model("enc_trunk", [_vi("audio", F32, [1, "N"])], [_vi("feats", F32, [1, 640, lt])])


def graph_enc_head_identity(seed=10):
    """A head encoder that repeats its (zero-padded) input row as all 12 tokens."""
    g = _G(seed)
    wide = g.op("Pad", "x", g.const([0, 0, 0, 128], np.int64))
    g.op("Tile", g.op("Unsqueeze", wide, g.const([1], np.int64)), g.const([1, 12, 1], np.int64), out="emb")
    return g.model("enc_head", [_vi("x", F32, ["B", 640])], [_vi("emb", F32, ["B", 12, 768])])


GRAPH_BUILDERS = {
    "enc_trunk": graph_enc_trunk,
    "enc_head": graph_enc_head,
    "det": graph_det,
    "det_flow": graph_det_flow,
    "head_ctx": graph_head_ctx,
    "head_draw": graph_head_draw,
    "motion": graph_motion,
    "lite": graph_lite,
}


def write_graph(path, model):
    onnx.save(model, str(path))
    return Path(path)


# ---- asset pack -------------------------------------------------------------------------

def host_json(**updates):
    doc = {
        "R": R,
        "trunk_crop_r": R,
        "det_F": DET_F,
        "det_window": W_TOK,
        "head": dict(HEAD),
        "st_n": 2,
        "y3_cal": "eo",
        "graphs": dict(GRAPH_FILES),
        "det_flow_D": FLOW_D,
    }
    doc.update(updates)
    return doc


def pack_members(seed=0, **updates):
    """host.npz members as stored (mixed element types on purpose)."""
    rng = np.random.default_rng(seed)
    eye4 = np.arange(36, 48)
    m = {
        "det_dims": np.arange(N_DET, dtype=np.int32),
        "DRV": np.arange(0, 63, 3, dtype=np.int64),
        "EYE4": eye4.astype(np.int32),
        "DRIVEN": np.arange(0, 36, dtype=np.int16),
        "RKEY": np.array([0, 5, 7], dtype=np.int64),
        "EYE_DIMS": eye4.astype(np.int64),
        "base69": rng.standard_normal(69).astype(np.float32),
        "W": rng.standard_normal((4, 3)),
        "P": np.linspace(0.0, 1.0, E).astype(np.float32),
        "d": np.vstack([np.zeros(12), rng.standard_normal((N_KNOTS - 1, 12)) * 0.1]),
        "c": np.array([0.0, 0.3, 0.6, 1.0]),
        "pca_mu": rng.standard_normal(8),
        "pca_V": rng.standard_normal((8, 3)),
        "st_w0": rng.standard_normal((16, 126)) * 0.1,
        "st_b0": rng.standard_normal(16).astype(np.float32) * 0.1,
        "st_w1": (rng.standard_normal((65, 16)) * 0.1).astype(np.float32),
        "st_b1": rng.standard_normal(65) * 0.01,
        "det_flow_dims": np.array(FLOW_DIMS, dtype=np.int64),
        "det_mu": rng.standard_normal(DET_F).astype(np.float32) * 0.1,
        "det_sd": (1.0 + rng.random(DET_F)).astype(np.float32),
        "det_id_mu": rng.standard_normal(126).astype(np.float32) * 0.1,
        "det_id_sd": (1.0 + rng.random(126)).astype(np.float32),
        "h2l_id_mu": rng.standard_normal(129).astype(np.float32) * 0.1,
        "h2l_id_sd": (1.0 + rng.random(129)).astype(np.float32),
        "h2l_l_mu": np.array(-3.0, np.float32),
        "h2l_l_sd": np.array(2.0, np.float32),
        "extra_unused": np.arange(3, dtype=np.uint8),
    }
    m.update(updates)
    return m


def y3fit(**updates):
    nx = 12
    t = np.arange(nx)
    profiles = [np.sin(np.pi * t / (nx - 1)) * a for a in (0.9, 0.7, 1.0, 0.6)]
    profiles.append(np.full(nx, 0.4))  # ends far from zero: dropped
    n_ch = 3
    doc = {
        "hazard": {
            "w": [0.1] * 26 + [0.2, -0.1, 0.3, 0.05],
            "b": -3.0,
            "cal": {"eo": {"delta": 0.5}, "ec": {"delta": -0.25}},
            "mu_x": [0.0] * 30,
            "sd_x": [1.0] * 30,
        },
        "lib_rel": [[float(v) for v in p] for p in profiles],
        "lib_pre": [0.0, 0.25, 0.5, 0.75, 1.0],
        "lib_flut": [0, 1, 0, 1, 0],
        "q_flut_val": 0.2,
        "u": [0.01] * 12,
        "resid": {
            "B": (np.eye(3, 12) * 0.1).tolist(),
            "V": (np.ones((n_ch, 12)) * 0.01).tolist(),
            "ar": [{"a1": 0.5, "a2": -0.2, "sig": 0.1}, {"a1": 0.9, "a2": 0.0, "sig": 0.05},
                   {"a1": 0.0, "a2": 0.0, "sig": 0.01}],
        },
        "REFRACT": 8,
        "causal": {"AWIN": [[-4, 0], [0, 4]]},
    }
    doc.update(updates)
    return doc


def save_npz(path, members, compressed=False):
    (np.savez_compressed if compressed else np.savez)(path, **members)
    return Path(path)


def make_pack(root, *, host=None, drop_host=(), members=None, drop_members=(), y3=None, graphs=None,
              skip_files=(), seed=0):
    """Writes a complete synthetic pack into `root` (created if needed).

    host / members / y3: updates merged into host.json, host.npz, y3fit.json;
    drop_host / drop_members: keys left out; graphs: {graph name: onnx model}
    replacing the default graphs; skip_files: file names not written at all.
    """
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    doc = host_json(**(host or {}))
    for k in drop_host:
        doc.pop(k, None)
    if "host.json" not in skip_files:
        (root / "host.json").write_text(json.dumps(doc))
    mem = pack_members(seed=seed, **(members or {}))
    for k in drop_members:
        mem.pop(k, None)
    if "host.npz" not in skip_files:
        save_npz(root / "host.npz", mem)
    if "y3fit.json" not in skip_files:
        (root / "y3fit.json").write_text(json.dumps(y3fit(**(y3 or {}))))
    models = {name: build() for name, build in GRAPH_BUILDERS.items()}
    models.update(graphs or {})
    files = doc.get("graphs", GRAPH_FILES) if isinstance(doc.get("graphs"), dict) else GRAPH_FILES
    for name, model in models.items():
        fname = files.get(name, GRAPH_FILES[name])
        if fname in skip_files or name in skip_files:
            continue
        write_graph(root / fname, model)
    return root


# ---- identity archive -------------------------------------------------------------------

IDENTITY_MEMBERS = (
    "src_kp_c", "src_R", "src_exp", "src_t", "src_scale", "src_x_s", "idv", "pose", "shift", "e_img", "xcal_m",
    "bank_key", "bank_sd", "bank_proj", "bank_mu", "bank_roi", "eb_roi",
    "g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb", "e_mL", "e_mR", "e_x",
)


def identity_members(seed=0, **updates):
    rng = np.random.default_rng(seed)
    kp = rng.standard_normal((21, 3)) * 0.3
    m = {
        "src_kp_c": kp,
        "src_R": np.eye(3),
        "src_exp": (rng.standard_normal(63) * 0.01).astype(np.float32),
        "src_t": np.array([0.01, -0.02, 0.0]),
        "src_scale": np.array(1.25),
        "src_x_s": kp.reshape(1, 21, 3) * 1.25,
        "idv": rng.standard_normal(129),
        "pose": np.array([1.5, -2.0, 0.5]),
        "shift": np.array([0.3]),
        "e_img": np.array([[0.10, 0.12], [0.25, 0.22], [0.40, 0.41], [0.55, 0.60], [0.80, 0.78]]),
        "xcal_m": np.array([1.1, 2.0, 2.9, 4.0]),
        "bank_key": rng.standard_normal((K_BANK, KEY_D)),
        "bank_sd": 1.0 + rng.random(KEY_DP),
        "bank_proj": rng.standard_normal((KEY_D, KEY_DP)),
        "bank_mu": rng.standard_normal(KEY_D),
        "bank_roi": np.array([300.0, 420.0, 190.0, 330.0]),
        "eb_roi": np.array([180.0, 230.0, 170.0, 350.0]),
        "g_src": rng.random((1, 3, IMG_H, IMG_W)).astype(np.float32) * 2 - 1,
        "g_f32": rng.standard_normal((1, F32_W)).astype(np.float32),
        "g_f128": rng.standard_normal((1, F128_W)).astype(np.float32),
        "x_s_t": (kp.reshape(1, 21, 3) * 1.25).astype(np.float32),
        "b_rgb": rng.random((K_BANK, 3, CROP_H, CROP_W)).astype(np.float32) * 2 - 1,
        "b_mask": rng.random((K_BANK, 1, CROP_H, CROP_W)).astype(np.float32),
        "b_x": (kp[None] + rng.standard_normal((K_BANK, 21, 3)) * 0.01).astype(np.float32),
        "b_f32": rng.standard_normal((K_BANK, F32_W)).astype(np.float32),
        "e_rgb": rng.random((E, 3, CROP_H, CROP_W)).astype(np.float32) * 2 - 1,
        "e_mL": rng.random((E, 1, CROP_H, CROP_W)).astype(np.float32),
        "e_mR": rng.random((E, 1, CROP_H, CROP_W)).astype(np.float32),
        "e_x": (kp[None] + rng.standard_normal((E, 21, 3)) * 0.01).astype(np.float32),
    }
    m.update(updates)
    return m


def make_identity(path, *, members=None, drop=(), compressed=False, seed=0):
    """Writes a synthetic identity archive to `path` and returns it."""
    mem = identity_members(seed=seed, **(members or {}))
    for k in drop:
        mem.pop(k, None)
    return save_npz(path, mem, compressed=compressed)


def npz_with_object_member(path, name="weird"):
    """An otherwise valid identity archive plus one member that needs pickle."""
    buf = io.BytesIO()
    np.save(buf, np.array([{"a": 1}, None], dtype=object), allow_pickle=True)
    with zipfile.ZipFile(path, "w") as z:
        for k, v in identity_members().items():
            b = io.BytesIO()
            np.save(b, v)
            z.writestr(k + ".npy", b.getvalue())
        z.writestr(name + ".npy", buf.getvalue())
    return Path(path)
