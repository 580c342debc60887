"""The tiny LiteRT models of the test kit load, list their signatures and compute what they claim."""

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

import tflite_kit as K

SIGS = {
    "combined": ["enc", "tok14", "step", "dec16", "dec8"],
    "shared": ["enc", "tok14"],
    "identity": ["step", "dec16", "dec8"],
    "missing": ["enc", "step", "tok14"],
}


def _interp(path):
    it = Interpreter(model_path=str(path), num_threads=1)
    it.allocate_tensors()
    return it


@pytest.mark.parametrize("name", sorted(SIGS))
def test_fixture_models_load_and_list_signatures(m2_models, name):
    path = m2_models[name]
    assert path.stat().st_size < 64 * 1024
    sigs = _interp(path).get_signature_list()
    assert sorted(sigs) == sorted(SIGS[name])
    for key, io in sigs.items():
        assert io["outputs"] == ["output_0"]
        assert sorted(io["inputs"]) == (["args_0", "args_1"] if key == "step" else ["args_0"])


def test_step_input_names_and_order_are_configurable(tmp_path):
    p = K.write_signatures(tmp_path / "s.tflite", ["step"], {"step": {"hist_name": "h", "tok_name": "args_0", "hist_first": False}})
    details = _interp(p).get_signature_runner("step").get_input_details()
    assert {k: list(v["shape"]) for k, v in details.items()} == {"args_0": [1, 16, 384], "h": [1, 16, 16, 90, 52]}


def test_fixture_signatures_match_their_references(m2_models):
    it = _interp(m2_models["combined"])
    rng = np.random.default_rng(1)
    tempo = rng.uniform(-3, 3, (1, K.TEMPO_SAMPLES)).astype(np.float32)
    feats = it.get_signature_runner("enc")(args_0=tempo)["output_0"]
    np.testing.assert_allclose(feats, K.reference_enc(tempo), atol=1e-6)
    tok = it.get_signature_runner("tok14")(args_0=feats)["output_0"]
    np.testing.assert_array_equal(tok, K.reference_tok(feats))
    hist = rng.uniform(0, 1, (1, 16, 16, 90, 52)).astype(np.float32)
    lat = it.get_signature_runner("step")(args_0=hist, args_1=tok[2:3])["output_0"]
    np.testing.assert_allclose(lat.reshape(16, 90, 52), K.reference_step(hist, tok[2]), atol=1e-5)
    xs = rng.uniform(0, 1, (8, 36, 90, 52)).astype(np.float32)
    out = it.get_signature_runner("dec8")(args_0=xs)["output_0"]
    ref = np.stack([K.upscale(K.reference_dec_planes(x)) for x in xs])
    d = np.abs(out - ref)
    assert np.minimum(d, 1 - d).max() < 1e-4  # frac() may wrap differently at 1.0


def test_decoder_pixels_depend_on_latent_previous_latent_and_phase(m2_models):
    rng = np.random.default_rng(2)
    a, b = (rng.uniform(0, 1, (16, 90, 52)).astype(np.float32) for _ in range(2))
    cases = [(a, b, 0), (b, b, 0), (a, a, 0), (a, b, 1), (a, b, 2), (a, b, 3)]
    xs = np.zeros((8, 36, 90, 52), np.float32)
    for k, (zt, zp, phase) in enumerate(cases):
        xs[k, :16], xs[k, 16:32], xs[k, 32 + phase] = zt, zp, 1.0
    out = _interp(m2_models["combined"]).get_signature_runner("dec8")(args_0=xs)["output_0"]
    frames = [(np.clip(f * 255, 0, 255)).astype(np.uint8).tobytes() for f in out[: len(cases)]]
    assert len(set(frames)) == len(frames)
