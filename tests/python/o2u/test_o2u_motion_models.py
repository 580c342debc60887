"""talvorin._o2u.host: the driven-motion token model (DetS) and the head-motion generator (HeadL)."""

import math
import types

import numpy as np
import pytest

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host

pytest.importorskip("onnxruntime")

C = 4


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return host.Pack(kit.make_pack(tmp_path_factory.mktemp("pack")))


@pytest.fixture(scope="module")
def noflow(tmp_path_factory):
    return host.Pack(kit.make_pack(tmp_path_factory.mktemp("noflow"),
                                   members={"det_flow_dims": np.zeros(0, np.int64)}))


PACK_ATTRS = ("a", "h", "W_TOK", "F", "det_dims", "s_det", "s_dflow", "flow_dims", "flow_D", "s_hctx", "s_hdraw")


def proxy(pk, **over):
    """A stand-in pack: the real pack's attributes, some replaced."""
    d = {k: getattr(pk, k) for k in PACK_ATTRS}
    d.update(over)
    return types.SimpleNamespace(**d)


class Spy:
    """A session stand-in that records every feed and can rewrite outputs."""

    def __init__(self, sess, edit=None):
        self.sess, self.edit, self.feeds = sess, edit, []

    def run(self, names, feeds):
        self.feeds.append({k: np.array(v) for k, v in feeds.items()})
        out = self.sess.run(names, feeds)
        return self.edit(out) if self.edit else out


def tokens(n, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((C, 3, 768)).astype(np.float16) for _ in range(n)]


def idv(seed=3):
    return np.random.default_rng(seed).standard_normal(129)


# ---- DetS ------------------------------------------------------------------------------

def test_dets_matches_reference(pack):
    a, b = host.DetS(pack, idv()[:126]), ref.DetS(pack, idv()[:126])
    assert a.idt.dtype == np.float32 and np.array_equal(a.idt, b.idt) and a.idt.shape == (1, 126)
    for f in tokens(7):
        (ra, ha), (rb, hb) = a.step(f), b.step(feat4=f)
        assert ra.dtype == rb.dtype == np.float32 and ra.shape == (C, kit.DET_F)
        assert np.array_equal(ra, rb) and np.array_equal(ha, hb)
    assert len(a.feats) == len(a.hist) == kit.W_TOK
    assert all(np.array_equal(x, y) for x, y in zip(a.hist, b.hist))


def test_dets_windows_per_step(pack):
    spy = Spy(pack.s_det)
    d = host.DetS(proxy(pack, s_det=spy), idv()[:126])
    W, F = kit.W_TOK, kit.DET_F
    toks = tokens(5)
    outs = []
    for n, f in enumerate(toks, 1):
        rows, _ = d.step(f)
        fd = spy.feeds[-1]
        assert list(fd) == ["feat", "hist", "valid", "tokv", "idv"]
        assert fd["feat"].shape == (1, W * C, 3, 768) and fd["hist"].shape == (1, W, C * F)
        assert fd["valid"].dtype == bool and fd["tokv"].dtype == bool
        K = min(n, W)
        assert fd["tokv"][0].tolist() == [p >= W - K for p in range(W)]
        H = min(n - 1, W)
        assert fd["valid"][0].tolist() == [p >= W - H for p in range(W)]
        for p in range(W):
            t = n - W + 1 + p  # token at feature position p (tokens counted from 1, as in the window table)
            got = fd["feat"][0, p * C:(p + 1) * C]
            assert np.array_equal(got, toks[t - 1].astype(np.float32) if t >= 1 else np.zeros_like(got))
            hp = fd["hist"][0, p]
            if t - 1 >= 1:  # the output of the token before
                assert np.array_equal(hp, outs[t - 2])
            else:
                assert not hp.any()
        outs.append(d.hist[-1])
    # The history holds normalised rows, not the returned ones.
    x = d.hist[-1].reshape(C, F)
    assert np.array_equal(x * pack.a["det_sd"] + pack.a["det_mu"], rows)


def test_dets_flow_noise_sources(pack, noflow):
    a, b = host.DetS(pack, np.zeros(126)), host.DetS(pack, np.zeros(126))
    for f in tokens(3):
        assert np.array_equal(a.step(f)[0], b.step(f)[0])
    g = np.random.default_rng(0)
    for _ in range(3):
        g.standard_normal((1, kit.FLOW_D))
    assert a.rng.bit_generator.state == g.bit_generator.state
    # A recording replaces the draws and is consumed front to back; it is a copy.
    vecs = [np.full(kit.FLOW_D, 0.5 * i) for i in range(2)]
    spy = Spy(pack.s_det)
    r = host.DetS(proxy(pack, s_det=spy), np.zeros(126), noise=vecs)
    r.step(tokens(1)[0])
    assert len(r.rec) == 1 and len(vecs) == 2
    assert r.rng.bit_generator.state == np.random.default_rng(0).bit_generator.state
    r.step(tokens(1)[0])
    with pytest.raises(IndexError):
        r.step(tokens(1)[0])
    assert len(spy.feeds) == 3 and len(r.feats) == 3 and len(r.hist) == 2
    # Without flow dims the refiner never runs: no draw, no recorded vector used.
    n = host.DetS(noflow, np.zeros(126), noise=[np.zeros(kit.FLOW_D)])
    rows, _ = n.step(tokens(1)[0])
    assert len(n.rec) == 1 and n.rng.bit_generator.state == np.random.default_rng(0).bit_generator.state
    assert np.array_equal(rows[:, kit.FLOW_DIMS], np.broadcast_to(noflow.a["det_mu"][kit.FLOW_DIMS], (C, 4)))
    with pytest.raises(ValueError):  # a recorded vector of the wrong length
        host.DetS(pack, np.zeros(126), noise=[np.zeros(3)]).step(tokens(1)[0])


def test_dets_flow_rows_and_overlap(pack):
    nf = len(kit.FLOW_DIMS)
    # The refiner's value wins in a column both graphs write; one row fills every row.
    dd = np.r_[pack.det_dims, 63]
    det = Spy(pack.s_det, edit=lambda o: [np.concatenate([o[0], o[0][..., :1]], axis=-1), o[1]])
    d = host.DetS(proxy(pack, det_dims=dd, s_det=det), np.zeros(126))
    rows, _ = d.step(tokens(1)[0])
    x = d.hist[-1].reshape(C, -1)
    assert np.all(x[:, 63] == x[0, 63]) and np.all(x[:, kit.FLOW_DIMS] == x[0, kit.FLOW_DIMS])
    e = host.DetS(proxy(pack, s_det=Spy(pack.s_det)), np.zeros(126))
    e.step(tokens(1)[0])
    assert np.array_equal(x[:, 63], e.hist[-1].reshape(C, -1)[:, 63])
    # At least C rows: the first C are used.
    many = Spy(pack.s_dflow, edit=lambda o: [np.arange(6 * nf, dtype=np.float32).reshape(1, 6 * nf)])
    m = host.DetS(proxy(pack, s_dflow=many), np.zeros(126))
    m.step(tokens(1)[0])
    assert np.array_equal(m.hist[-1].reshape(C, -1)[:, kit.FLOW_DIMS], np.arange(C * nf).reshape(C, nf))
    two = Spy(pack.s_dflow, edit=lambda o: [np.zeros((1, 2 * nf), np.float32)])
    with pytest.raises(ValueError):
        host.DetS(proxy(pack, s_dflow=two), np.zeros(126)).step(tokens(1)[0])


def test_dets_promotion_and_errors(pack):
    a64 = dict(pack.a, det_sd=pack.a["det_sd"].astype(np.float64), det_mu=pack.a["det_mu"].astype(np.float64))
    d = host.DetS(proxy(pack, a=a64), np.zeros(126, np.float32))
    rows, _ = d.step(tokens(1)[0])
    assert rows.dtype == np.float64
    assert np.array_equal(rows, ref.DetS(proxy(pack, a=a64), np.zeros(126, np.float32)).step(tokens(1)[0])[0])
    with pytest.raises(KeyError):
        host.DetS(proxy(pack, a={k: v for k, v in pack.a.items() if k != "det_id_sd"}), np.zeros(126))
    three = Spy(pack.s_det, edit=lambda o: [*o, o[1]])
    d = host.DetS(proxy(pack, s_det=three), np.zeros(126))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        d.step(tokens(1)[0])
    assert len(d.feats) == 1 and len(d.hist) == 0
    with pytest.raises(ValueError):
        host.DetS(pack, np.zeros(126)).step(np.zeros((C, 3, 700)))


# ---- HeadL -----------------------------------------------------------------------------

class LogNoise:
    """A noise source that logs its calls and serves fixed values."""

    def __init__(self, code=1):
        self.log, self.c, self.n = [], code, 0

    def code(self, pr):
        self.log.append(("code", np.array(pr).shape))
        self.c = (self.c + 1) % 4
        return self.c

    def u(self):
        self.log.append(("u",))
        self.n += 1
        return np.array([0.25 * (self.n % 4)], np.float32)

    def x0(self, n):
        self.log.append(("x0", n))
        return np.full((1, n), 0.1 * (self.n % 5), np.float32)


def test_headl_matches_reference_with_compaction(pack):
    hA = host.HeadL(pack, idv(), host.NumpyNoise(9), 6, 2)
    hB = ref.HeadL(pack, idv(), ref.NumpyNoise(9), 6, 2)
    assert np.array_equal(hA.idt, hB.idt) and hA.idt.dtype == np.float32
    assert np.array_equal(hA.pose_deg, np.float32(idv()[126:129])[None])
    assert hA.lprev == np.float32(math.log(1e-3)) and hA.nx0 == kit.NX0
    assert hA.cps.shape == (1, 3 + 1 * 6 + 4, 3) and hA.cpf.shape == (1, 1 + 4 * 6 + 4, 3)
    det = host.DetS(pack, idv()[:126])
    for n, f in enumerate(tokens(14)):
        _, h = det.step(f)
        x, y = hA.step(f, h), hB.step(feat4=f, h=h)
        assert x.dtype == np.float64 and x.shape == (C, 3) and np.array_equal(x, y), n
        assert np.array_equal(hA.cps, hB.cps) and np.array_equal(hA.cpf, hB.cpf)
        assert (hA.k, hA.kb, hA.code, hA.lprev) == (hB.k, hB.kb, hB.code, hB.lprev)
        assert np.array_equal(hA.hid, hB.hid)
    assert hA.kb > 0


def test_headl_feeds_and_noise_order(pack):
    ctx, draw = Spy(pack.s_hctx), Spy(pack.s_hdraw)
    noise = LogNoise()
    hl = host.HeadL(proxy(pack, s_hctx=ctx, s_hdraw=draw), idv(), noise)
    rb = ref.HeadL(pack, idv(), LogNoise())
    for n, f in enumerate(tokens(7)):
        h = np.full((1, 8), 0.01 * n)
        assert np.array_equal(hl.step(f, h), rb.step(f, h))
        cf, df = ctx.feeds[-1], draw.feeds[-1]
        assert list(cf) == ["f", "hh", "shist", "fhist", "lprev", "tok", "idt", "hid", "pose_deg", "k0"]
        assert list(df) == ["g", "code", "u", "x0", "lpn"]
        rc, rd = rb.fed[-1]
        for k in cf:
            assert cf[k].dtype == rc[k].dtype and np.array_equal(cf[k], rc[k]), k
        for k in df:
            assert df[k].dtype == rd[k].dtype and np.array_equal(df[k], rd[k]), k
        assert cf["tok"].tolist() == [[n]] and cf["k0"].tolist() == [1.0 if n == 0 else 0.0]
        if n == 0:
            assert not cf["shist"].any() and not cf["fhist"].any()
            assert cf["lprev"][0, 0] == np.float32(math.log(1e-3))
            # The first new point of each track is its first increment.
            d_out = pack.s_hdraw.run(None, df)
            assert np.array_equal(hl.cps[0, 4 + 3], d_out[1][0, 0])
            assert np.array_equal(hl.cpf[0, 4 + 1], d_out[0][0, 0])
    # Lc = 3: codes on tokens 0, 3, 6, held in between; then u, then x0 each step.
    kinds = [e[0] for e in noise.log]
    assert kinds == ["code", "u", "x0", "u", "x0", "u", "x0", "code", "u", "x0", "u", "x0", "u", "x0",
                     "code", "u", "x0"]
    assert ("x0", kit.NX0) in noise.log and noise.log[0] == ("code", (1, kit.HEAD["ncode"]))
    codes = [int(d["code"][0]) for d in draw.feeds]
    assert codes == [2, 2, 2, 3, 3, 3, 0]


def test_headl_without_codes(pack):
    noise = LogNoise()
    draw = Spy(pack.s_hdraw)
    hl = host.HeadL(proxy(pack, h=dict(pack.h, ncode=0), s_hdraw=draw), idv(), noise)
    for f in tokens(4):
        hl.step(f, np.zeros((1, 8)))
    assert [e[0] for e in noise.log] == ["u", "x0"] * 4
    assert all(d["code"].tolist() == [0] for d in draw.feeds) and hl.code == 0


@pytest.mark.parametrize("cap, keep", [(1, 0), (2, 1), (3, 0), (5, 4), (7, 3)])
def test_headl_compaction_never_changes_a_result(pack, cap, keep):
    ctx_a, ctx_b = Spy(pack.s_hctx), Spy(pack.s_hctx)
    a = host.HeadL(proxy(pack, s_hctx=ctx_a), idv(), host.NumpyNoise(4), cap_tokens=cap, keep_tokens=keep)
    b = host.HeadL(proxy(pack, s_hctx=ctx_b), idv(), host.NumpyNoise(4), cap_tokens=64)
    for n, f in enumerate(tokens(12)):
        h = np.full((1, 8), 0.1 * n)
        assert np.array_equal(a.step(f, h), b.step(f, h)), n
        for k in ctx_a.feeds[-1]:
            assert np.array_equal(ctx_a.feeds[-1][k], ctx_b.feeds[-1][k]), (n, k)
    assert a.k == 12 and a.kb > 0 and b.kb == 0


def test_headl_default_capacity_compacts_at_token_1023(pack):
    big_rec = np.random.default_rng(2)
    n = 1025
    rec = {"code": big_rec.integers(0, 4, n), "u": big_rec.random(n), "x0": big_rec.standard_normal((n, kit.NX0))}
    a = host.HeadL(pack, idv(), host.RecNoise(rec))
    b = host.HeadL(pack, idv(), host.RecNoise(rec), cap_tokens=2048)
    f, h = tokens(1)[0], np.zeros((1, 8))
    for k in range(n):
        ra, rb = a.step(f, h), b.step(f, h)
        if k >= 1020:
            assert np.array_equal(ra, rb), k
        if k == 1022:
            assert a.kb == 0
        if k == 1023:
            assert a.kb == 959 and a.k == 1024
    assert np.array_equal(ra, rb)


def test_headl_failures(pack):
    f, h = tokens(1)[0], np.zeros((1, 8))
    # A feature of the wrong size fails before the context model, after a due compaction.
    hl = host.HeadL(pack, idv(), host.NumpyNoise(1), cap_tokens=3, keep_tokens=1)
    for _ in range(2):
        hl.step(f, h)
    with pytest.raises(ValueError):
        hl.step(np.zeros((C, 3, 700)), h)
    assert hl.kb == 1 and hl.k == 2
    hl.step(f, h)
    assert hl.k == 3
    # Lc = 0 with codes: division by zero after the context model replaced hid.
    hz = host.HeadL(proxy(pack, h=dict(pack.h, Lc=0)), idv(), host.NumpyNoise(1))
    hid0 = hz.hid
    with pytest.raises(ZeroDivisionError):
        hz.step(f, h)
    assert hz.hid is not hid0 and hz.k == 0
    # keep >= cap: the step at k - kb = cap fails storing its first coarse point.
    noise = LogNoise()
    hk = host.HeadL(pack, idv(), noise, cap_tokens=2, keep_tokens=2)
    hk.step(f, h)
    hk.step(f, h)
    cps, lprev, n_log = hk.cps.copy(), hk.lprev, len(noise.log)
    with pytest.raises(IndexError):
        hk.step(f, h)
    assert np.array_equal(hk.cps, cps) and hk.lprev == lprev and hk.k == 2 and len(noise.log) > n_log
    # Construction errors.
    with pytest.raises(ValueError, match="math domain error"):
        host.HeadL(proxy(pack, h=dict(pack.h, eps=0)), idv(), noise)
    with pytest.raises(KeyError):
        host.HeadL(proxy(pack, h={k: v for k, v in pack.h.items() if k != "nkf"}), idv(), noise)
    with pytest.raises(ValueError):  # a context model that returns two outputs
        host.HeadL(proxy(pack, s_hctx=Spy(pack.s_hctx, edit=lambda o: o[:2])), idv(), noise).step(f, h)
    with pytest.raises(TypeError):
        host.HeadL(pack, idv())


def test_headl_rows_evaluation(pack):
    hl = host.HeadL(pack, idv(), host.NumpyNoise(0))
    buf = np.random.default_rng(1).standard_normal(hl.cps.shape).astype(np.float32)
    rb = ref.HeadL(pack, idv(), ref.NumpyNoise(0))
    for k in range(3):
        hl.step(tokens(1)[0], np.zeros((1, 8)))
        rb.k = hl.k
        for n, D, p in [(1, 4, 3), (4, 1, 1), (2, 2, 2)]:
            assert np.array_equal(hl._rows(buf, n, D, p), rb._rows(buf, n, D, p)), (k, n, D, p)
    # nkf = C: every fine row at fraction 0, i.e. the fine track reads its points directly.
    w = hl._rows(buf, 4, 1, 1)
    S = hl.S
    assert np.array_equal(w, buf[0, S + 4 * hl.k:S + 4 * hl.k + 4].astype(np.float64))


def test_motion_definitions_in_module_order():
    names = [n for n in vars(host) if not n.startswith("__")]
    seq = ["NumpyNoise", "RecNoise", "AR2Noise", "EncPair", "Enc", "DetS", "HeadL"]
    idx = [names.index(n) for n in seq]
    assert idx == list(range(idx[0], idx[0] + len(seq))) and idx[0] == names.index("XCal") + 1
    if "Y3COpen" in names:
        assert names.index("Y3COpen") == idx[-1] + 1
    # Two unrelated classes offer the noise interface.
    assert not issubclass(host.NumpyNoise, host.RecNoise) and not issubclass(host.RecNoise, host.NumpyNoise)


def test_headl_increments_follow_numpy_promotion(pack):
    """A sampler that returns float64 (or int32) increments: each new point is the running sum in the
    promoted type, stored rounded to float32, exactly as NumPy adds them."""
    def wide(o):
        return [o[0].astype(np.float64) * (1 + 1e-9), o[1].astype(np.float64) * (1 - 1e-9), o[2]]

    def ints(o):
        return [np.rint(o[0] * 1e6).astype(np.int32), np.rint(o[1] * 1e6).astype(np.int32), o[2]]

    for edit in (wide, ints):
        a = host.HeadL(proxy(pack, s_hdraw=Spy(pack.s_hdraw, edit=edit)), idv(), host.NumpyNoise(5))
        b = ref.HeadL(proxy(pack, s_hdraw=Spy(pack.s_hdraw, edit=edit)), idv(), ref.NumpyNoise(5))
        for n, f in enumerate(tokens(6)):
            h = np.full((1, 8), 0.1 * n)
            assert np.array_equal(a.step(f, h), b.step(f, h)), (edit.__name__, n)
            assert np.array_equal(a.cps, b.cps) and np.array_equal(a.cpf, b.cpf), (edit.__name__, n)
