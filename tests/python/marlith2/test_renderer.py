"""The streaming renderer: chunk numbering, audio windows and trimming, flushes,
resets, and the order in which it drives the model chain."""

import json

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

from talvorin._marlith2 import _host_internals as H

LC, PLANE = 16, 4680
FRAME = 720 * 416 * 3


@pytest.fixture(scope="module")
def canon():
    return np.random.default_rng(11).uniform(0, 1, LC * PLANE).astype(np.float32)


@pytest.fixture(scope="module")
def chain(m2_models, canon):
    return H.LitertChain([m2_models["combined"]], canon, 2)


@pytest.fixture(scope="module")
def audio():
    return np.random.default_rng(12).uniform(-0.5, 0.5, 100000).astype(np.float32)


def _indices(records):
    return [i for i, _ in records]


def _feed_pieces(r, pcm, sizes):
    """Feeds pcm in pieces of the given sizes (cycled); returns all records in order."""
    out, pos, k = [], 0, 0
    while pos < len(pcm):
        n = sizes[k % len(sizes)]
        r.feed(pcm[pos : pos + n])
        out += r.ready_chunks()
        pos += n
        k += 1
    return out


def test_numbering_across_chunks_and_reset(chain, audio):
    r = H.Renderer(chain)
    assert r.ready_chunks() == [] and r.rtf() is None
    assert (r.ci, r.px_frame, r.fed_samples) == (0, 3, 0)

    assert _feed_pieces(r, audio[:25599], [1000, 7, 3333]) == []
    recs = _feed_pieces(r, audio[25599:25600], [1])
    assert _indices(recs) == list(range(3, 25))
    assert recs[0][1] is recs[1][1]  # the first frame twice, one view
    assert recs[0][1].readonly and recs[0][1].nbytes == FRAME and recs[0][1].contiguous
    assert recs[2][1].tobytes() != recs[0][1].tobytes()
    assert r.rtf() > 0

    assert _feed_pieces(r, audio[25600:43999], [5000]) == []
    recs = _feed_pieces(r, audio[43999:44000], [1])
    assert _indices(recs) == list(range(25, 57))
    assert r.buf_base == 25600
    r.reset()
    assert (r.ci, r.px_frame, r._c_n, r.fed_samples, r.buf_base, r.prev_lat) == (0, 3, 0, 0, 0, None)
    assert r.rtf() is None
    np.testing.assert_array_equal(r.hist, chain.new_hist())
    recs = _feed_pieces(r, audio[:25600], [25600])
    assert _indices(recs)[:2] == [3, 4]


def test_one_big_step_and_many_small_pieces_give_the_same_records(chain, audio):
    r1 = H.Renderer(chain)
    r1.feed(audio)
    recs1 = r1.ready_chunks()
    assert _indices(recs1) == list(range(3, 121))  # chunks 0 to 3
    assert r1.ci == 4 and r1.buf_base == 3 * 25600
    assert r1.fed_samples - r1.buf_base < 44000

    r2 = H.Renderer(chain)
    recs2 = _feed_pieces(r2, audio, [1, 999, 4096, 17, 30000])
    assert _indices(recs2) == _indices(recs1)
    assert [v.tobytes() for _, v in recs2] == [v.tobytes() for _, v in recs1]
    # Views of one chunk are rows of one array.
    assert recs1[2][1].obj.base is recs1[20][1].obj.base


def test_windows_and_trimming(chain, audio):
    r = H.Renderer(chain)
    r.feed(audio[:30000])
    w0 = r._window(0)
    assert w0.dtype == np.float32 and w0.shape == (44000,)
    np.testing.assert_array_equal(w0[:25600], audio[:25600])
    assert not w0[25600:].any()  # chunk 0 never sees audio past 25600
    w1 = r._window(1)
    np.testing.assert_array_equal(w1[:30000], audio[:30000])
    assert not w1[30000:].any()
    assert [H.Renderer._need(c) for c in range(5)] == [25600, 44000, 69600, 95200, 120800]

    r.feed(audio[30000:])
    r.ready_chunks()
    assert r.buf_base == 76800
    np.testing.assert_array_equal(r._window(4)[: 100000 - 76800], audio[76800:])
    with pytest.raises(RuntimeError, match="^consumed audio context requested$"):
        r._window(2)


def test_empty_step_changes_nothing(chain, audio):
    r = H.Renderer(chain)
    r.feed(audio[:1000])
    state = (r.fed_samples, r.buf_base, r.audio_compaction_samples, r.ci, r.px_frame, r.buf.tobytes())
    r.feed(np.zeros(0, np.float32))
    r.feed(np.zeros((0, 2), np.float32))
    assert r.ready_chunks() == []
    assert (r.fed_samples, r.buf_base, r.audio_compaction_samples, r.ci, r.px_frame, r.buf.tobytes()) == state
    with pytest.raises(ValueError, match="^one-dimensional PCM required$"):
        r.feed(np.zeros((2, 2), np.float32))


@pytest.mark.parametrize(
    "fed, indices",
    [(0, range(3, 25)), (16000, range(3, 25)), (20000, range(3, 57)), (25600, range(3, 57))],
)
def test_flush(chain, audio, fed, indices):
    r = H.Renderer(chain)
    r.feed(audio[:fed])
    recs = r.ready_chunks() + r.flush_chunks()
    assert _indices(recs) == list(indices)
    assert r.flush_chunks() == []
    assert r.fed_samples == fed


def test_flush_pads_with_zeros_and_the_stream_goes_on(chain, audio):
    r = H.Renderer(chain)
    r.feed(audio[:16000])
    flushed = r.flush_chunks()
    ref = H.Renderer(chain)
    ref.feed(np.concatenate([audio[:16000], np.zeros(9600, np.float32)]))
    assert [v.tobytes() for _, v in flushed] == [v.tobytes() for _, v in ref.ready_chunks()]

    r.feed(audio[16000:20000])
    assert r.flush_chunks() != [] and r.ci == 2  # chunk 1 now needed
    r.feed(audio[20000:69600])
    recs = r.ready_chunks()
    assert _indices(recs) == list(range(57, 89))  # numbering goes on after flushes


def test_rtf(chain):
    r = H.Renderer(chain)
    r._c_wall, r._c_n = 0.8, 2
    assert r.rtf() == pytest.approx(0.25)


def test_colour_correction_is_applied(chain, audio):
    lut = [[255 - v for v in range(256)]] * 3
    cc, msg = H.parse_color_correct(json.dumps({"lut": lut}), "test")
    assert cc is not None, msg
    plain, inverted = H.Renderer(chain), H.Renderer(chain, cc)
    assert inverted.cc is cc and plain.cc is None
    for r in (plain, inverted):
        r.feed(audio[:25600])
    a = np.frombuffer(plain.ready_chunks()[5][1], np.uint8)
    b = np.frombuffer(inverted.ready_chunks()[5][1], np.uint8)
    np.testing.assert_array_equal(b, 255 - a)


# --- how the renderer drives the chain ----------------------------------------


class Recorder:
    """Wraps a real LiteRT interpreter and records every runner call."""

    def __init__(self, log, **kw):
        self.it = Interpreter(**kw)
        self.log = log

    def allocate_tensors(self):
        self.it.allocate_tensors()

    def get_signature_list(self):
        return self.it.get_signature_list()

    def get_signature_runner(self, name):
        runner, log = self.it.get_signature_runner(name), self.log

        class R:
            def get_input_details(self):
                return runner.get_input_details()

            def __call__(self, **kw):
                out = runner(**kw)
                log.append((name, {k: np.array(v) for k, v in kw.items()}, out["output_0"].copy()))
                return out

        return R()


def _to_bytes(frame):
    return np.clip(frame * np.float32(255), 0, 255).astype(np.uint8).transpose(1, 2, 0).tobytes()


def test_chain_calls_in_order_with_history_tokens_phases_and_previous_latent(m2_models, canon, audio):
    log = []
    chain = H.LitertChain(
        [m2_models["combined"]], canon, 2, interpreter_factory=lambda **kw: Recorder(log, **kw)
    )
    r = H.Renderer(chain)
    r.feed(audio[:69600])
    recs = r.ready_chunks()  # chunks 0, 1, 2
    assert _indices(recs) == list(range(3, 89))

    names = [n for n, _, _ in log]
    per_chunk = [["enc", "tok14"] + ["step"] * 6 + ["dec16", "dec8"]] + [
        ["enc", "tok14"] + ["step"] * 8 + ["dec16", "dec16"]
    ] * 2
    assert names == sum(per_chunk, [])

    hist = np.repeat(canon.reshape(1, LC, 1, 90, 52), 16, axis=2)
    prev, frames, pos = None, [], 0
    for c, calls in enumerate(per_chunk):
        enc_in = log[pos][1]["args_0"]
        s0 = 0 if c <= 1 else (c - 1) * 25600
        window = np.zeros(44000, np.float32)
        hi = min(s0 + 44000, (c + 1) * 25600)
        window[: hi - s0] = audio[s0:hi]
        np.testing.assert_array_equal(enc_in, (H.tempo_wsola(window, 1.25) * np.float32(3.0))[None])
        tok = log[pos + 1][2]
        steps = log[pos + 2 : pos + 2 + (6 if c == 0 else 8)]
        decs = log[pos + 2 + len(steps) : pos + len(calls)]
        pos += len(calls)
        lats = []
        for j, (_, kw, out) in enumerate(steps):
            np.testing.assert_array_equal(kw["args_0"], hist)
            np.testing.assert_array_equal(kw["args_1"], tok[(0 if c == 0 else 6) + j][None])
            lat = out.reshape(LC, 90, 52)
            hist = np.concatenate([hist[:, :, 1:], lat[None, :, None]], axis=2)
            lats.append(lat)
        expect = []
        for j, lat in enumerate(lats):
            zp = lats[j - 1] if j else (prev if prev is not None else lat)
            for p in range(3 if (j == 0 and prev is None) else 0, 4):
                x = np.zeros((36, 90, 52), np.float32)
                x[:16], x[16:32], x[32 + p] = lat, zp, 1
                expect.append(x)
        got = np.concatenate([kw["args_0"] for _, kw, _ in decs])[: len(expect)]
        np.testing.assert_array_equal(got, np.stack(expect))
        frames += [f for _, _, out in decs for f in out][: len(expect)]
        prev = lats[-1]
    np.testing.assert_array_equal(r.hist, hist)
    np.testing.assert_array_equal(r.prev_lat, prev)

    want = [_to_bytes(frames[0])] + [_to_bytes(f) for f in frames]
    assert [v.tobytes() for _, v in recs] == want
    assert len(set(want)) == len(want) - 1  # every frame distinct but the repeated first one
