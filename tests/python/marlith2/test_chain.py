"""The LiteRT model chain and the decoder-input builder."""

import os

import numpy as np
import pytest

import tflite_kit as K
from talvorin._marlith2 import _host_internals as H

LC, LH, LW, CTX, PLANE = 16, 90, 52, 16, 4680
FH, FW = 720, 416
NEED = "; need combined_litert.tflite OR shared-enc.tflite + identity.tflite"


@pytest.fixture(scope="module")
def canon():
    return np.random.default_rng(7).uniform(0, 1, LC * PLANE).astype(np.float32)


@pytest.fixture
def stage_dir(tmp_path, monkeypatch):
    d = tmp_path / "stage"
    monkeypatch.setenv("MARLITH2_STAGE_DIR", str(d))
    yield d
    H._drop_staged()


def _stage(path, tmp_path):
    """Stages a model's bytes as a container member would be."""
    return H._stage_tflite(str(tmp_path / "bundle.qva"), "combined_litert.tflite", path.read_bytes())


# --- construction ----------------------------------------------------------


def test_combined_model_serves_all_signatures_and_its_staged_copy_is_released(m2_models, canon, tmp_path, stage_dir):
    staged = _stage(m2_models["combined"], tmp_path)
    assert staged in H.staged() and os.path.exists(staged)
    chain = H.LitertChain(staged, canon, 1)  # a single path counts as a list of one
    assert chain.n_interpreters == 1
    assert staged not in H.staged() and not os.path.exists(staged)
    assert (chain._hist_key, chain._atok_key) == ("args_0", "args_1")


def test_missing_signatures_error_after_release(m2_models, canon, tmp_path, stage_dir):
    staged = _stage(m2_models["missing"], tmp_path)
    with pytest.raises(RuntimeError) as e:
        H.LitertChain([staged], canon, 1)
    assert str(e.value) == (
        f"LiteRT chain missing signature(s) ['dec16', 'dec8'] across ['{staged}'] "
        f"(have ['enc', 'step', 'tok14']){NEED}"
    )
    assert not os.path.exists(staged) and staged not in H.staged()


def test_missing_signatures_message_lists_every_path_and_doubles_backslashes(m2_models, canon, tmp_path):
    odd = tmp_path / "a\\b.tflite"
    odd.write_bytes(m2_models["shared"].read_bytes())
    with pytest.raises(RuntimeError) as e:
        H.LitertChain([odd, m2_models["shared"]], canon, 2)
    assert str(e.value) == (
        "LiteRT chain missing signature(s) ['step', 'dec16', 'dec8'] across "
        f"['{tmp_path}/a\\\\b.tflite', '{m2_models['shared']}'] (have ['enc', 'tok14']){NEED}"
    )


def test_unloadable_model_keeps_staged_copies(canon, tmp_path, stage_dir):
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"not a model at all")
    staged = _stage(bad, tmp_path)
    with pytest.raises(ValueError, match="not a valid Flatbuffer"):  # the runtime's own error
        H.LitertChain([staged], canon, 1)
    assert staged in H.staged() and os.path.exists(staged)


def test_first_model_offering_a_signature_wins(m2_models, canon, tmp_path):
    loud = K.write_shared_encoder(tmp_path / "loud.tflite", enc_gain=2.0)
    tempo = np.random.default_rng(3).uniform(-1, 1, 35200).astype(np.float32)
    ref = K.reference_enc(tempo)
    a = H.LitertChain([loud, m2_models["combined"]], canon, 1)
    b = H.LitertChain([m2_models["combined"], loud], canon, 1)
    np.testing.assert_allclose(a.run_enc(tempo), 2 * ref, atol=1e-6)
    np.testing.assert_allclose(b.run_enc(tempo), ref, atol=1e-6)
    # Two-artifact form: shared encoder first, identity second.
    c = H.LitertChain([m2_models["shared"], m2_models["identity"]], canon, 1)
    assert c.n_interpreters == 2
    np.testing.assert_allclose(c.run_enc(tempo), ref, atol=1e-6)


@pytest.mark.parametrize(
    "step_options, keys",
    [
        ({"hist_rank": 3}, ("args_0", "args_1")),
        ({"hist_name": "args_1", "tok_name": "args_0", "hist_first": False}, ("args_1", "args_0")),
        ({"hist_name": "args_1", "tok_name": "args_0", "hist_first": True}, ("args_1", "args_0")),
        ({"hist_name": "hist", "tok_name": "args_1"}, ("hist", "args_0")),
    ],
)
def test_history_and_token_keys(m2_models, canon, tmp_path, step_options, keys):
    step = K.write_signatures(tmp_path / "step.tflite", ["step"], {"step": step_options})
    chain = H.LitertChain([step, m2_models["combined"]], canon, 1)
    assert (chain._hist_key, chain._atok_key) == keys


def test_canon_is_copied_and_sized(m2_models, canon):
    src = canon.astype(np.float64).reshape(LC, LH, LW)  # any array of LC x PLANE values
    chain = H.LitertChain(m2_models["combined"], src, 1)
    src[:] = -1
    assert chain.canon.dtype == np.float32 and chain.canon.shape == (LC, PLANE)
    np.testing.assert_array_equal(chain.canon.reshape(-1), canon)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 74879 into shape \(16,4680\)"):
        H.LitertChain(m2_models["combined"], canon[:-1], 1)


# --- history ----------------------------------------------------------------


def test_new_hist_and_shift_hist(m2_models, canon):
    chain = H.LitertChain(m2_models["combined"], canon, 1)
    h1, h2 = chain.new_hist(), chain.new_hist()
    assert h1.shape == (1, LC, CTX, LH, LW) and h1.dtype == np.float32 and h1.flags.writeable
    assert not np.shares_memory(h1, h2) and not np.shares_memory(h1, chain.canon)
    for t in range(CTX):
        np.testing.assert_array_equal(h1[0, :, t].reshape(LC, PLANE), canon.reshape(LC, PLANE))
    rng = np.random.default_rng(4)
    lats = [rng.uniform(0, 1, (LC, LH, LW)).astype(np.float32) for _ in range(CTX + 2)]
    for k, lat in enumerate(lats):
        H.LitertChain.shift_hist(h1, lat)
        if k == 0:
            np.testing.assert_array_equal(h1[0, :, -1], lat)
            np.testing.assert_array_equal(h1[0, :, 0].reshape(LC, PLANE), canon.reshape(LC, PLANE))
    for t in range(CTX):
        np.testing.assert_array_equal(h1[0, :, t], lats[2 + t])
    np.testing.assert_array_equal(h2[0, :, 5].reshape(-1), canon)  # the other history is untouched


def test_chain_runs_match_the_fixture_references(m2_models, canon):
    chain = H.LitertChain(m2_models["combined"], canon, 2)
    rng = np.random.default_rng(5)
    tempo = rng.uniform(-3, 3, 35200).astype(np.float32)
    feats = chain.run_enc(tempo)
    tok = chain.run_tok(feats)
    assert tok.shape == (14, 16, 384)
    np.testing.assert_array_equal(tok, K.reference_tok(feats))
    hist = chain.new_hist()
    before = hist.copy()
    lat = chain.run_step(hist, tok[4].reshape(-1))  # a token row taken as (1, NA, CA)
    assert lat.shape == (LC, LH, LW)
    np.testing.assert_allclose(lat, K.reference_step(hist, tok[4]), atol=1e-5)
    np.testing.assert_array_equal(hist, before)
    with pytest.raises(ValueError):
        chain.run_enc(tempo[:-1])
    with pytest.raises(ValueError):
        chain.run_step(hist, tok[4][:-1])


# --- decoder ----------------------------------------------------------------


def _frac_close(a, b, tol=1e-4):
    d = np.abs(np.asarray(a, np.float64) - b)
    return np.minimum(d, 1 - d).max() < tol


def test_dec_frames_real_model_order_and_batch_copy(m2_models, canon):
    chain = H.LitertChain(m2_models["combined"], canon, 2)
    xs = np.random.default_rng(6).uniform(0, 1, (22, 36, LH, LW)).astype(np.float32)
    frames = chain.run_dec_frames(xs, 21)
    assert len(frames) == 21
    for k in (0, 15, 16, 20):
        assert frames[k].shape == (3, FH, FW) and frames[k].flags.writeable
        assert _frac_close(frames[k], K.upscale(K.reference_dec_planes(xs[k])))
    batch = chain.run_dec_batch(xs, 21)
    assert batch.shape == (21, 3, FH, FW)
    np.testing.assert_array_equal(batch, np.stack(frames))
    assert chain.run_dec_frames(xs, 0) == []
    assert chain.run_dec_batch(xs, 0).shape == (0, 3, FH, FW)


class FakeRunner:
    def __init__(self, name, log, out_kind):
        self.name, self.log, self.out_kind = name, log, out_kind
        self.outputs = []

    def get_input_details(self):
        return {"args_0": {"shape": np.array([1, 1], np.int32)}}

    def __call__(self, **kw):
        x = kw["args_0"]
        self.log.append((self.name, x.copy()))
        b = x.shape[0]
        out = np.empty((b, 3, FH, FW), np.float32)
        out[:] = x[:, :3, :1, :1] + 0.5  # frame k carries its input's first values
        if self.out_kind == "readonly":
            out.flags.writeable = False
        elif self.out_kind == "float64":
            out = out.astype(np.float64)
        self.outputs.append(out)
        return {"output_0": out}


class FakeInterpreter:
    SIGS = ["enc", "tok14", "step", "dec16", "dec8"]

    def __init__(self, log, out_kind):
        self.runners = {s: FakeRunner(s, log, out_kind) for s in self.SIGS}

    def allocate_tensors(self):
        pass

    def get_signature_list(self):
        return {s: {"inputs": ["args_0"], "outputs": ["output_0"]} for s in self.SIGS}

    def get_signature_runner(self, name):
        return self.runners[name]


def _fake_chain(canon, out_kind="owned"):
    log, made = [], []

    def factory(model_path, num_threads):
        made.append((model_path, num_threads))
        it = FakeInterpreter(log, out_kind)
        return it

    chain = H.LitertChain(["a.tflite"], canon, 3, interpreter_factory=factory)
    assert made == [("a.tflite", 3)]
    return chain, log


@pytest.mark.parametrize(
    "n, calls",
    [(0, []), (1, [("dec8", 1)]), (8, [("dec8", 8)]), (9, [("dec16", 9)]), (15, [("dec16", 15)]),
     (16, [("dec16", 16)]), (21, [("dec16", 16), ("dec8", 5)]), (32, [("dec16", 16), ("dec16", 16)])],
)
def test_dec_batching(canon, n, calls):
    chain, log = _fake_chain(canon)
    xs = np.zeros((n + 1, 36, LH, LW), np.float32)
    xs[:, 0, 0, 0] = np.arange(n + 1) + 1  # row k marked k + 1
    frames = chain.run_dec_frames(xs, n)
    assert [(name, int((x[:, 0, 0, 0] != 0).sum())) for name, x in log] == calls
    done = 0
    for name, x in log:
        size = 16 if name == "dec16" else 8
        assert x.shape == (size, 36, LH, LW)
        take = min(n - done, size)
        np.testing.assert_array_equal(x[:take], xs[done : done + take])
        assert not x[take:].any()  # padding rows are zero
        done += take
    assert [f[0, 0, 0] for f in frames] == [k + 1.5 for k in range(n)]


@pytest.mark.parametrize("kind, shared", [("owned", True), ("readonly", False), ("float64", False)])
def test_dec_output_used_in_place_or_copied_once_per_batch(canon, kind, shared):
    holder = {}

    def factory(model_path, num_threads):
        holder["it"] = FakeInterpreter([], kind)
        return holder["it"]

    chain = H.LitertChain(["m"], canon, 1, interpreter_factory=factory)
    frames = chain.run_dec_frames(np.zeros((21, 36, LH, LW), np.float32), 21)
    out16 = holder["it"].runners["dec16"].outputs[-1]
    assert all(f.dtype == np.float32 and f.flags.writeable for f in frames)
    assert np.shares_memory(frames[0], out16) is shared
    addrs = [f.__array_interface__["data"][0] for f in frames]
    step = 3 * FH * FW * 4
    assert all(b - a == step for a, b in zip(addrs[:15], addrs[1:16]))  # one array per batch


def test_dec_input_with_too_few_frames_is_refused(canon):
    chain, log = _fake_chain(canon)
    with pytest.raises(ValueError):
        chain.run_dec_frames(np.zeros((4, 36, LH, LW), np.float32), 5)
    assert log == []


# --- decoder inputs ----------------------------------------------------------


def _lats(n, seed=8):
    rng = np.random.default_rng(seed)
    return [rng.uniform(0, 1, (LC, LH, LW)).astype(np.float32) for _ in range(n)]


@pytest.mark.parametrize(
    "blk, with_prev, n_lats, specs",
    [
        (6, False, 6, [(0, 3)] + [(j, p) for j in range(1, 6) for p in range(4)]),
        (8, True, 8, [(j, p) for j in range(8) for p in range(4)]),
        (1, False, 1, [(0, 3)]),
        (2, True, 5, [(j, p) for j in range(2) for p in range(4)]),  # extra latents unused
        (0, False, 0, []),
    ],
)
def test_build_dec_inputs(blk, with_prev, n_lats, specs):
    lats = _lats(n_lats)
    prev = _lats(1, seed=9)[0] if with_prev else None
    xs, n = H.build_dec_inputs(lats, blk, prev)
    assert n == len(specs) and xs.shape == (n, 36, LH, LW) and xs.dtype == np.float32
    for k, (j, p) in enumerate(specs):
        zp = lats[j - 1] if j > 0 else (prev if prev is not None else lats[0])
        np.testing.assert_array_equal(xs[k, :16], lats[j])
        np.testing.assert_array_equal(xs[k, 16:32], zp)
        onehot = np.zeros(4, np.float32)
        onehot[p] = 1
        assert (xs[k, 32:] == onehot[:, None, None]).all()
    if n:
        assert not np.shares_memory(xs, lats[0])


def test_build_dec_inputs_errors():
    with pytest.raises(IndexError):
        H.build_dec_inputs(_lats(2), 3, _lats(1)[0])
    with pytest.raises(ValueError):
        H.build_dec_inputs([np.zeros(10, np.float32)], 1, None)
