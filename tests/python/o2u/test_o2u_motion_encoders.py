"""talvorin._o2u.host: the audio encoders (EncPair, Enc.block)."""

import numpy as np
import pytest

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host

ort = pytest.importorskip("onnxruntime")


class Audio:
    """A stream source: zeros before sample 0, a fixed noise signal after."""

    def __init__(self, seed=1, n=300_000):
        self.x = np.random.default_rng(seed).standard_normal(n).astype(np.float32)
        self.calls = []

    def window(self, start, end):
        self.calls.append((start, end))
        out = np.zeros(end - start, np.float32)
        lo, hi = max(start, 0), min(max(end, 0), len(self.x))
        if hi > lo:
            out[lo - start:hi - start] = self.x[lo:hi]
        return out


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return host.Pack(kit.make_pack(tmp_path_factory.mktemp("pack")))


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """A pack whose trunk columns are unit vectors and whose head repeats its input:
    a result row shows the block's resampled row (column weights by channel)."""
    graphs = {"enc_trunk": kit.graph_enc_trunk_onehot(400), "enc_head": kit.graph_enc_head_identity()}
    return host.Pack(kit.make_pack(tmp_path_factory.mktemp("probe"), graphs=graphs))


@pytest.mark.parametrize("b0, B, R", [(0, 4, 5), (300, 4, 5), (196, 8, 5), (10, 50, 0), (1234, 1, 3)])
def test_block_matches_reference(pack, b0, B, R):
    aud = Audio()
    out = host.Enc(pack).block(aud, b0, B, R)
    assert out.dtype == np.float16 and out.shape == (B, 3, 768)
    exp = ref.enc_block(pack, Audio(), b0, B, R)
    assert np.array_equal(out.view(np.uint16), exp.view(np.uint16))
    end = (b0 + B + R) * 640
    assert aud.calls == [(end - 32000, end)]


def _weights(row):
    """Channel -> weight of the non-zero entries of a probe result row."""
    v = row[0, :640].astype(np.float64)
    return {int(i): float(v[i]) for i in np.flatnonzero(v)}


def _expect(p):
    i0 = int(np.floor(p))
    al = p - i0
    w = {i0: float(np.float16(np.float32(1.0 - al)))}
    if al:
        w[i0 + 1] = float(np.float16(np.float32(al)))
    return {k: v for k, v in w.items() if v}


@pytest.mark.parametrize("b0, B, R, positions", [
    (0, 4, 5, [328.0, 336.03015075376885, 344.0603015075377, 352.09045226130655]),
    (300, 4, 5, [331.0150753768844, None, None, 355.1055276381909]),
    (196, 8, 5, [301.9095477386934, 309.9396984924622, 317.969849246231, 326.0, 331.0150753768844, None, None,
                 355.1055276381909]),
])
def test_block_positions_and_reanchoring(probe, b0, B, R, positions):
    aud = Audio()
    out = host.Enc(probe).block(aud=aud, b0=b0, B=B, R=R)
    assert aud.calls[0][0] < 0 or b0 > 0
    for i, p in enumerate(positions):
        if p is not None:
            assert _weights(out[i]) == _expect(p), (b0 + i, p)
    # Every group carries the same (repeated) token.
    assert np.array_equal(out[:, 0], out[:, 1]) and np.array_equal(out[:, 0], out[:, 2])


def test_block_window_alignment_and_clamped_last_column(tmp_path):
    # With B + R = 50 the window starts at block b0: block 7 lies at column
    # 0 plus its drift of 7 * 6/199 since the anchor.
    aud = Audio()
    pk = host.Pack(kit.make_pack(tmp_path / "a", graphs={"enc_trunk": kit.graph_enc_trunk_onehot(400),
                                                        "enc_head": kit.graph_enc_head_identity()}))
    out = host.Enc(pk).block(aud, 7, 10, 40)
    assert aud.calls == [(7 * 640, 57 * 640)]
    assert _weights(out[0]) == _expect((0 * 640 - 7 * 640) / 80.0 + 7 * host.SP8)
    assert _weights(out[0]) == _expect(7 * 6 / 199)
    # Fewer trunk columns: a block in the last column reads it alone.
    pk2 = host.Pack(kit.make_pack(tmp_path / "b", graphs={"enc_trunk": kit.graph_enc_trunk_onehot(329),
                                                         "enc_head": kit.graph_enc_head_identity()}))
    out = host.Enc(pk2).block(Audio(), 1, 1, 8)  # block 1 at 328.03..., column 328 is the last
    assert _weights(out[0]) == {328: 1.0}
    # Blocks beyond the trunk columns are refused, not read from elsewhere.
    with pytest.raises(IndexError):
        host.Enc(pk2).block(Audio(), 0, 4, 5)


def test_enc_pair_opens_its_own_sessions(pack):
    pair = host.EncPair(pack, threads=2)
    assert pair.s_trunk is not pack.s_trunk and pair.s_head is not pack.s_head
    assert isinstance(pair.s_trunk, ort.InferenceSession)
    assert pair.s_trunk.get_session_options().intra_op_num_threads == 2
    assert host.EncPair(pack).s_head.get_session_options().intra_op_num_threads == 1
    assert (pair.trunk_in, pair.trunk_out) == (pack.trunk_in, pack.trunk_out) == ("audio", "feats")
    enc = host.Enc(pk=pair)
    assert enc.pk is pair
    a = enc.block(Audio(), 40, 6, 2)
    b = host.Enc(pack).block(Audio(), 40, 6, 2)
    assert np.array_equal(a.view(np.uint16), b.view(np.uint16))


def test_enc_pair_graph_errors(tmp_path):
    class Fake:
        def __init__(self, root, graphs):
            self.root, self.j = str(root), {"graphs": graphs}
            self.trunk_in, self.trunk_out = "audio", "feats"

    kit.make_pack(tmp_path)
    with pytest.raises(KeyError):
        host.EncPair(Fake(tmp_path, {"enc_trunk": "enc_trunk.onnx"}))
    with pytest.raises(Exception) as e:
        host.EncPair(Fake(tmp_path, {"enc_trunk": "enc_trunk.onnx", "enc_head": "missing.onnx"}))
    assert type(e.value).__module__.startswith("onnxruntime")
    with pytest.raises(ValueError):
        host.EncPair(Fake(tmp_path, dict(kit.GRAPH_FILES)), threads="x")


def test_block_errors(pack):
    enc = host.Enc(pack)

    class ListAudio:
        def window(self, start, end):
            return [0.0] * (end - start)

    with pytest.raises(AttributeError):  # the standardisation takes an array
        enc.block(ListAudio(), 0, 1, 0)
    with pytest.raises(TypeError):
        enc.block(Audio(), 0, 1)
    with pytest.raises(Exception):  # the trunk graph refuses a window of another rank
        enc.block(type("A", (), {"window": lambda self, s, e: np.zeros((2, 2), np.float32)})(), 0, 1, 0)


class FixedSession:
    """A session stand-in that returns one fixed output, whatever it is fed."""

    def __init__(self, out):
        self.out = out

    def run(self, names, feeds):
        return [self.out]


def test_block_group_means_of_negative_zeros():
    # NumPy's mean starts its sum from +0.0: a group of -0.0 tokens (or of tiny
    # negatives that round to -0.0 through float16) averages to +0.0.
    emb = np.random.default_rng(4).standard_normal((2, 12, 768)).astype(np.float32)
    emb[:, :, 0] = -0.0
    emb[:, :, 1] = -1e-9
    emb[0, 4:8, 2] = -0.0
    pk = type("P", (), {"s_trunk": FixedSession(np.ones((1, 640, 400), np.float32)),
                        "s_head": FixedSession(emb), "trunk_in": "audio", "trunk_out": "feats"})()
    out = host.Enc(pk).block(Audio(), 0, 2, 5)
    exp = ref.enc_block(pk, Audio(), 0, 2, 5)
    assert np.array_equal(out.view(np.uint16), exp.view(np.uint16))
    assert not np.signbit(out[:, :, :2]).any() and not np.signbit(out[0, 1, 2])
