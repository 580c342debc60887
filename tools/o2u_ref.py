"""Plain NumPy references for the full-body module's helpers and calibration
maps, written step by step from their descriptions; tests compare the module
against them bit for bit."""

from __future__ import annotations

import math

import numpy as np

TBINS = [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]


def f16rt(x):
    return np.asarray(x, np.float32).astype(np.float16).astype(np.float32)


def zscore_native(buf):
    b64 = buf.astype(np.float64)
    mean = b64.mean()
    var = ((b64 - mean) ** 2).mean()
    inv = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-7))
    return ((b64 - mean) * np.float64(inv)).astype(np.float32)


def _Np(x, p):
    x = np.asarray(x, np.float64)
    s = np.zeros(x.shape)
    for k in range(p + 2):
        s += ((-1) ** k * math.comb(p + 1, k)) * np.maximum(x - k, 0) ** p
    return s / math.factorial(p)


def bweights(u, p=3):
    u = np.asarray(u, np.float64)
    if p == 3:
        w = np.stack([(1 - u) ** 3, 3 * u**3 - 6 * u**2 + 4, -3 * u**3 + 3 * u**2 + 3 * u + 1, u**3], axis=-1)
        return w / 6.0
    return np.stack([_Np(u + p - i, p) for i in range(p + 1)], axis=-1)


def tau_feat(tau, started):
    nb = len(TBINS) - 1
    x = np.zeros(2 * nb, np.float32)
    k = int(np.searchsorted(TBINS, tau, side="right")) - 1
    if started:
        k += nb
    x[k] = 1.0
    return x


def path_delta(p, d, c, u):
    p = np.atleast_1d(np.asarray(p, np.float64))
    d = np.asarray(d, np.float64)
    c = np.asarray(c, np.float64)
    u = np.asarray(u, np.float64)
    out = np.zeros((len(p), d.shape[1]))
    for i, q in enumerate(p):
        if q <= 0:
            out[i] = (q / max(c[1], 1e-9)) * d[1]
        elif q >= c[-1]:
            out[i] = d[-1] + (q - c[-1]) * u
        else:
            j = int(np.searchsorted(c, q, side="left"))
            span = max(c[j] - c[j - 1], 1e-12)
            w = (q - c[j - 1]) / span
            out[i] = d[j - 1] + w * (d[j] - d[j - 1])
    return out


def rotvec_to_rotmat(w):
    w = np.asarray(w, np.float64).reshape(-1, 3)
    th = np.linalg.norm(w, axis=1)
    x, y, z = w[:, 0], w[:, 1], w[:, 2]
    K = np.zeros((len(w), 3, 3))
    K[:, 0, 1], K[:, 0, 2] = -z, y
    K[:, 1, 0], K[:, 1, 2] = z, -x
    K[:, 2, 0], K[:, 2, 1] = -y, x
    small = th < 1e-8
    ths = np.where(small, 1.0, th)
    A = np.where(small, 1.0, np.sin(ths) / ths)
    B = np.where(small, 0.5, (1 - np.cos(ths)) / ths**2)
    return (np.eye(3) + A[:, None, None] * K) + B[:, None, None] * (K @ K)


def cone(P):
    Q = np.pad(P, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
    d2x = Q[:, :, 1:-1, :-2] - 2.0 * Q[:, :, 1:-1, 1:-1] + Q[:, :, 1:-1, 2:]
    d2y_full = Q[:, :, :-2, :] - 2.0 * Q[:, :, 1:-1, :] + Q[:, :, 2:, :]
    d2y = d2y_full[..., 1:-1]
    d2xy = d2y_full[..., :-2] - 2.0 * d2y + d2y_full[..., 2:]
    return np.ascontiguousarray(np.concatenate([P, d2x, d2y, d2xy], axis=1).astype(np.float32))


def stitch(stw, xs, xd):
    n = len(xs)
    x = np.concatenate([xs.reshape(n, -1), xd.reshape(n, -1)], axis=1).astype(np.float32)
    for i, (w, b) in enumerate(stw):
        x = x @ w.T + b
        if i < len(stw) - 1:
            x = np.where(x < 0, np.float32(0), x)
    out = np.array(xd.reshape(-1, 21, 3), np.float32)
    out += x[:, :63].reshape(-1, 21, 3)
    out[:, :, 0] += x[:, 63:64]
    out[:, :, 1] += x[:, 64:65]
    return out


class EyeMap:
    def __init__(self, e_img, P, a_ref=0.73):
        self.P = np.asarray(P, np.float64)
        e = np.asarray(e_img, np.float64)
        self.knots, self.A, self.rest = [], [], []
        for s in (0, 1):
            env = np.maximum.accumulate(e[:, s])
            keep = np.r_[True, np.diff(env) > 0.001]
            self.knots.append((env[keep], self.P[keep]))
            self.rest.append(float(env[0]))
            self.A.append(float(env[-1]) if env[-1] < a_ref else a_ref)

    def key(self, f):
        n = len(f)
        f = np.maximum(np.asarray(f, np.float64), 0.0)
        out = np.zeros((n, 2))
        for s in (0, 1):
            ek, pk = self.knots[s]
            y = self.rest[s] + f * (self.A[s] - self.rest[s])
            if len(ek) >= 2:
                out[:, s] = np.interp(y, ek, pk)
        return out


class XCal:
    def __init__(self, m, P):
        self.P = np.asarray(P, np.float64)
        self.E = len(self.P)
        m = np.asarray(m, np.float64)
        if m.shape != (self.E - 1,) or not np.all(np.isfinite(m)):
            raise ValueError(f"xcal_m must hold {self.E - 1} finite floats")
        self.a = np.arange(self.E, dtype=np.float64)
        self.b = np.r_[0.0, m]
        self.s = 0.5 * (self.a + self.b)

    def lev(self, p):
        return np.interp(np.asarray(p, np.float64), self.P, np.arange(self.E, dtype=np.float64))

    def par(self, lv):
        return np.interp(np.asarray(lv, np.float64), np.arange(self.E, dtype=np.float64), self.P)

    def keys(self, kfl):
        kfl = np.asarray(kfl, np.float64)
        s_star = 0.5 * (self.lev(kfl[:, 0]) + self.lev(kfl[:, 1]))
        keep = np.r_[True, np.diff(self.s) > 1e-9]
        a_star = np.interp(s_star, self.s[keep], self.a[keep])
        b_star = np.interp(a_star, self.a, self.b)
        return np.stack([self.par(a_star), self.par(b_star)], axis=1)


# ---- blink and eye process, bank-frame retrieval ---------------------------------------------------

class Y3COpen:
    """The blink and eye process, step by step as described; `g`, `emap`,
    `noise` and `xc` are used only through the attributes and calls named there.
    With trim=False the feature prefix sums are never trimmed (cb stays 0): the
    plain reference that a trimming stream must agree with."""

    def __init__(self, g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64, *, trim=True):
        self.trim = trim
        self.g, self.emap = g, emap
        self.P, self.d, self.c = np.asarray(P, np.float64), d, c
        self.shift, self.ehyst, self.noise = shift, ehyst, noise
        self.rng = np.random.default_rng(int(seed) % 2**32)
        rest = 0.5 * (emap.rest[0] + emap.rest[1])
        near = np.argsort(np.abs(g.pre - rest))[: g.k]
        flag = np.asarray(g.flut, bool)[near]
        self.pool_f, self.pool_s = near[flag], near[~flag]
        self.NX = g.lib.shape[1]
        self.B, self.V = np.asarray(g.res["B"]), np.asarray(g.res["V"])
        self.aw = g.aw
        self.amin = min(a for a, _ in g.aw)
        self.f, self.fb = np.zeros(4096 + self.NX), 0
        self.on, self.n_on, self.last, self.th = [], 0, None, 0
        self.keep_onsets, self.cs_last, self.cs, self.cb = keep_onsets, None, None, 0
        self.pend, self.n, self.done, self.prev = np.zeros((0, 69), np.float32), 0, 0, None

    def add(self, rows, fp, fe):
        X = np.column_stack([np.asarray(fp, np.float64), np.asarray(fe, np.float64)])
        rows = np.asarray(rows, np.float32)
        if len(rows) != len(X):
            raise ValueError(f"add: {len(rows)} motion rows but {len(X)} feature rows")
        if self.cs_last is None:
            self.cs_last = np.zeros((1, X.shape[1]))
            self.cs = self.cs_last.copy()
        if len(X):
            new = np.cumsum(X, axis=0) + self.cs_last
            self.cs = np.concatenate([self.cs, new])
            self.cs_last = new[-1:]
        self.pend = np.concatenate([self.pend, rows])
        self.n += len(rows)

    def _f_need(self, hi):
        if hi - self.fb <= len(self.f):
            return
        keep = self.f[max(self.done - self.fb, 0):]
        self.fb = max(self.done, self.fb)
        f = np.zeros(max(2 * len(keep), hi - self.fb + 4096))
        f[: len(keep)] = keep
        self.f = f

    def _hazard(self):
        g, cs, cb = self.g, self.cs, self.cb
        while self.th < self.n:
            t = self.th
            self.th = t + 1
            if self.last is None:
                tau = t
            else:
                tau = t - self.last
                if tau < g.REF:
                    continue
            parts = [tau_feat(tau, self.last is not None)]
            for a, e in self.aw:
                lo, hi = min(max(t + a, 0), self.n), min(max(t + e, 0), self.n)
                parts.append((cs[hi - cb] - cs[lo - cb]) / max(hi - lo, 1))
            x = (np.concatenate(parts) - g.mu_x) / g.sd_x
            z = float(np.dot(x, g.w)) + g.b + self.shift
            try:
                h = 1.0 / (1.0 + math.exp(-z))
            except OverflowError:  # e^(-z) beyond the double range: h is 0, the draw is still made
                h = 0.0
            if not self.rng.random() < h:
                continue
            pool = self.pool_s
            if g.q is not None and len(self.pool_f):
                pool = self.pool_f if self.rng.random() < g.q else self.pool_s
            seg = g.lib[int(pool[self.rng.integers(len(pool))])]
            self._f_need(t + len(seg))
            a0 = t - self.fb
            self.f[a0:a0 + len(seg)] = np.maximum(self.f[a0:a0 + len(seg)], seg)
            self.on.append(t)
            self.n_on += 1
            if len(self.on) > self.keep_onsets:
                self.on = self.on[len(self.on) - self.keep_onsets:]
            self.last = t
        lo_keep = min(max(self.th + self.amin - 1, 0), self.n)
        if self.trim and self.cs is not None and lo_keep - self.cb > 2048:
            self.cs = self.cs[lo_keep - self.cb:].copy()
            self.cb = lo_keep

    def _base(self):
        self._hazard()
        t0, t1 = self.done, self.n
        if t1 <= t0:
            return None
        rows = self.pend[: t1 - t0].astype(np.float32)
        self.pend = self.pend[t1 - t0:].copy()
        pose = rows[:, [63, 64, 65]].astype(np.float64)
        eb = pose @ self.B + self.noise.rows(t0, t1) @ self.V
        self._f_need(t1)
        return rows, eb, self.f[t0 - self.fb:t1 - self.fb].copy(), t1

    def _eyes(self, out, Rr, keys, EYE4):
        dL = path_delta(keys[:, 0], self.d, self.c, self.g.u)[:, 0:6]
        dR = path_delta(keys[:, 1], self.d, self.c, self.g.u)[:, 6:12]
        s = (np.hstack([dL, dR]) + Rr).astype(np.float32)
        for j in range(12):
            out[:, EYE4[j]] = s[:, j]

    def pop(self, EYE4):
        batch = self._base()
        if batch is None:
            return None
        rows, eb, clos, t1 = batch
        keys = self.emap.key(clos)
        self._eyes(rows, eb, keys, EYE4)
        L, R = [], []
        for t in range(len(rows)):
            DL, DR = np.abs(keys[t, 0] - self.P), np.abs(keys[t, 1] - self.P)
            bl, br = int(np.argmin(DL)), int(np.argmin(DR))
            if self.prev is not None:
                if DL[self.prev[0]] <= DL[bl] / self.ehyst:
                    bl = self.prev[0]
                if DR[self.prev[1]] <= DR[br] / self.ehyst:
                    br = self.prev[1]
            self.prev = (bl, br)
            L.append(bl)
            R.append(br)
        self.done = t1
        return rows, np.array(L, np.int64), np.array(R, np.int64)


class Y3XBOpen(Y3COpen):
    def __init__(self, *a, xc, **kw):
        super().__init__(*a, **kw)
        self.xc = xc

    def pop(self, EYE4):
        batch = self._base()
        if batch is None:
            return None
        rows, eb, clos, t1 = batch
        k = self.emap.key(clos)
        keys = self.xc.keys(k)
        s = 0.5 * (self.xc.lev(k[:, 0]) + self.xc.lev(k[:, 1]))
        self._eyes(rows, eb, keys, EYE4)
        E = len(self.P)
        out = []
        for t in range(len(rows)):
            D = np.abs(s[t] - np.arange(E))
            best = int(np.argmin(D))
            if self.prev is not None and D[self.prev[0]] <= D[best] / self.ehyst:
                best = self.prev[0]
            self.prev = (best, best)
            out.append(best)
        sel = np.array(out, np.int64)
        self.done = t1
        return rows, sel, sel.copy()


class Retr:
    def __init__(self, idn, hyst=0.85):
        self.Kb, self.proj, self.mu = idn.bank_key, idn.bank_proj, idn.bank_mu
        if self.proj is not None:
            self.Kb = (self.Kb - self.mu) @ self.proj
        self.sd, self.hyst, self.prev = idn.bank_sd, hyst, None

    def __call__(self, keys):
        Q = np.asarray(keys, np.float64)
        if self.proj is not None:
            Q = (Q - self.mu) @ self.proj
        D = np.sqrt((((Q[:, None, :] - self.Kb[None, :, :]) / self.sd) ** 2).sum(-1))
        out = []
        for t in range(len(Q)):
            b = int(np.argmin(D[t]))
            if self.prev is not None and D[t, self.prev] <= D[t, b] / self.hyst:
                b = self.prev
            out.append(b)
            self.prev = b
        return np.array(out, np.int64)

# ---- motion synthesis -------------------------------------------------------------------

HOP, C, SWIN, TW, SP8 = 640, 4, 32000, 200, 8.030150753768844
GROUPS = ((0, 4), (4, 8), (8, 12))
BURN = 200


class NumpyNoise:
    def __init__(self, seed):
        self.rng = np.random.default_rng(int(seed))

    def code(self, pr):
        row = np.asarray(pr, np.float64)[0]
        return int(self.rng.choice(len(row), p=row / row.sum()))

    def u(self):
        return np.array([self.rng.random()], np.float32)

    def x0(self, n):
        return self.rng.standard_normal((1, n)).astype(np.float32)


class RecNoise:
    def __init__(self, rec):
        self.codes, self.us, self.x0s = list(rec["code"]), list(rec["u"]), list(rec["x0"])
        self.ic = self.iu = self.ix = 0

    def code(self, pr):
        c = int(self.codes[self.ic])
        self.ic += 1
        return c

    def u(self):
        v = np.asarray(self.us[self.iu], np.float32).reshape(1)
        self.iu += 1
        return v

    def x0(self, n):
        v = np.asarray(self.x0s[self.ix], np.float32).reshape(1, n)
        self.ix += 1
        return v


class AR2Noise:
    BLOCK = 1024

    def __init__(self, res, seed):
        self.ar = [(float(e["a1"]), float(e["a2"]), float(e["sig"])) for e in res["ar"]]
        base = (seed ^ 0x5A5A5A5A) % 2**32
        self.rng = [np.random.default_rng([base, j]) for j in range(len(self.ar))]
        self.state = []
        for (a1, a2, sig), g in zip(self.ar, self.rng):
            e = g.standard_normal(BURN) * sig
            x1 = x2 = 0.0
            for t in range(2, BURN):
                x1, x2 = a1 * x1 + a2 * x2 + e[t], x1
            self.state.append([x1, x2])
        self.buf = np.zeros((0, len(self.ar)))
        self.b0 = 0

    def _grow(self, upto):
        K = len(self.ar)
        while self.b0 + len(self.buf) < upto:
            blk = np.zeros((self.BLOCK, K))
            for j, ((a1, a2, sig), g) in enumerate(zip(self.ar, self.rng)):
                e = g.standard_normal(self.BLOCK) * sig
                x1, x2 = self.state[j]
                for t in range(self.BLOCK):
                    x1, x2 = a1 * x1 + a2 * x2 + e[t], x1
                    blk[t, j] = x1
                self.state[j] = [x1, x2]
            self.buf = np.concatenate([self.buf, blk], axis=0)

    def rows(self, t0, t1):
        if t0 < self.b0:
            raise IndexError("AR2Noise: rows already released")
        self._grow(t1)
        out = self.buf[t0 - self.b0:t1 - self.b0]
        d = t0 - self.b0
        if d > 4 * self.BLOCK:
            self.buf = self.buf[d:]
            self.b0 += d
        return out


def enc_block(pk, aud, b0, B, R):
    """Enc.block on anything with s_trunk, s_head, trunk_in, trunk_out."""
    win_end = int(b0 + B + R) * HOP
    win_start = win_end - SWIN
    z = zscore_native(aud.window(win_start, win_end))
    tr = pk.s_trunk.run([pk.trunk_out], {pk.trunk_in: z.reshape(1, -1)})[0][0].astype(np.float32)
    LT = tr.shape[1]
    rows = np.zeros((B, 640), np.float32)
    for i in range(B):
        gi = b0 + i
        f0 = 0 if gi < TW else (gi // (TW // 2) - 1) * (TW // 2)
        p = (f0 * HOP - win_start) / 80.0 + (gi - f0) * SP8
        i0 = int(np.floor(p))
        al = p - i0
        i1 = min(i0 + 1, LT - 1)
        row = (1.0 - al) * tr[:, i0].astype(np.float64) + al * tr[:, i1].astype(np.float64)
        rows[i] = f16rt(row.astype(np.float32))
    emb = pk.s_head.run(["emb"], {"x": rows})[0]
    out = []
    for e in emb:
        e = f16rt(e)
        out.append(np.stack([e[a:b].mean(0) for a, b in GROUPS]).astype(np.float16))
    return np.stack(out)


class DetS:
    def __init__(self, pk, idv126, noise=None):
        self.pk = pk
        self.mu, self.sd = pk.a["det_mu"], pk.a["det_sd"]
        self.idt = ((np.asarray(idv126) - pk.a["det_id_mu"]) / pk.a["det_id_sd"]).astype(np.float32)[None]
        self.feats, self.hist = [], []
        self.rec = list(noise) if noise is not None else None
        self.rng = np.random.default_rng(0)
        self.fed = []  # the feeds of every s_det run, for tests

    def _x0(self):
        if self.rec is not None:
            return np.asarray(self.rec.pop(0), np.float32).reshape(1, self.pk.flow_D)
        return self.rng.standard_normal((1, self.pk.flow_D)).astype(np.float32)

    def step(self, feat4):
        pk, W = self.pk, self.pk.W_TOK
        self.feats.append(np.asarray(feat4, np.float32)[None])
        if len(self.feats) > W:
            self.feats.pop(0)
        K = len(self.feats)
        pad = W - K
        feat = np.zeros((1, W * C, 3, 768), np.float32)
        feat[:, pad * C:] = np.concatenate(self.feats, axis=1)
        hist = np.zeros((1, W, C * pk.F), np.float32)
        valid = np.zeros((1, W), bool)
        hs = self.hist[-K:] if len(self.hist) >= K else self.hist
        for j, e in enumerate(hs):
            hist[0, W - len(hs) + j] = e
            valid[0, W - len(hs) + j] = True
        tokv = np.zeros((1, W), bool)
        tokv[0, pad:] = True
        feeds = {"feat": feat, "hist": hist, "valid": valid, "tokv": tokv, "idv": self.idt}
        self.fed.append(feeds)
        xo, h = pk.s_det.run(None, feeds)
        x = np.zeros((C, pk.F), np.float32)
        x[:, pk.det_dims] = xo[0]
        if pk.s_dflow is not None:
            y = pk.s_dflow.run(None, {"h": h, "x0": self._x0()})[0]
            x[:, pk.flow_dims] = y.reshape(-1, len(pk.flow_dims))[:C]
        self.hist.append(x.reshape(-1).copy())
        if len(self.hist) > W:
            self.hist.pop(0)
        return x * self.sd + self.mu, h


class HeadL:
    def __init__(self, pk, idv129, noise, cap_tokens=1024, keep_tokens=64):
        self.pk, self.noise = pk, noise
        h = pk.h
        self.p, self.nk, self.S, self.D = int(h["p"]), int(h["nk"]), int(h["S"]), int(h["D"])
        self.pf, self.nkf, self.ncode, self.Lc = int(h["pf"]), int(h["nkf"]), int(h["ncode"]), int(h["Lc"])
        v = np.asarray(idv129, np.float64)[None]
        self.idt = (v.astype(np.float32) - pk.a["h2l_id_mu"].astype(np.float32)) / pk.a["h2l_id_sd"].astype(
            np.float32)
        self.pose_deg = v[:, 126:129].astype(np.float32)
        self.l_mu, self.l_sd = np.float32(pk.a["h2l_l_mu"]), np.float32(pk.a["h2l_l_sd"])
        self.cap, self.keep = cap_tokens, keep_tokens
        self.cps = np.zeros((1, self.p + self.nk * self.cap + self.S, 3), np.float32)
        self.cpf = np.zeros((1, self.pf + self.nkf * self.cap + self.S, 3), np.float32)
        self.lprev = np.float32(math.log(float(h["eps"])))
        self.hid = np.zeros(tuple(h["hid_shape"]), np.float32)
        self.code, self.k, self.kb = 0, 0, 0
        self.nx0 = 1 + 3 * self.nkf + 3 * self.nk
        self.fed = []  # (context feeds, sampler feeds) of every step, for tests

    def _compact(self):
        drop = self.k - self.kb - self.keep
        if drop <= 0:
            return
        for buf, n, deg in ((self.cps, self.nk, self.p), (self.cpf, self.nkf, self.pf)):
            off = n * drop
            last = self.S + n * (self.k - self.kb) + deg - 1
            tail = buf[:, off:last + 1].copy()
            buf[:, :last + 1 - off] = tail
            buf[:, last + 1 - off:] = 0
        self.kb += drop

    def _rows(self, buf, n, D, p):
        t = np.arange(C * self.k, C * self.k + C)
        j = t // D - n * self.kb
        cpn = buf[0, self.S + j.min():self.S + j.max() + p + 1].astype(np.float64)
        Wb = bweights((t % D) / D, p)
        jj = j - j.min()
        out = Wb[:, 0:1] * cpn[jj]
        for m in range(1, p + 1):
            out = out + Wb[:, m:m + 1] * cpn[jj + m]
        return out

    def step(self, feat4, h):
        if self.k - self.kb >= self.cap - 1:
            self._compact()
        S, k, kb = self.S, self.k, self.kb
        last = S + self.nk * (k - kb) + self.p - 1
        lastf = S + self.nkf * (k - kb) + self.pf - 1
        feeds = {
            "f": np.asarray(feat4, np.float32).reshape(1, 1, C, 3, 768),
            "hh": np.asarray(h, np.float32).reshape(1, 1, -1),
            "shist": self.cps[:, last - S + 1:last + 1][:, None],
            "fhist": self.cpf[:, lastf - S + 1:lastf + 1][:, None],
            "lprev": np.array([[self.lprev]], np.float32),
            "tok": np.array([[k]], np.int64),
            "idt": self.idt,
            "hid": self.hid,
            "pose_deg": self.pose_deg,
            "k0": np.array([1.0 if k == 0 else 0.0], np.float32),
        }
        feeds = {n: np.array(v) for n, v in feeds.items()}
        g, self.hid, pr = self.pk.s_hctx.run(None, feeds)
        if self.ncode and k % self.Lc == 0:
            self.code = self.noise.code(pr)
        u = self.noise.u()
        x0 = self.noise.x0(self.nx0)
        lpn = np.array([(self.lprev - self.l_mu) / self.l_sd], np.float32)
        dfeeds = {"g": g, "code": np.array([self.code], np.int64), "u": u, "x0": x0, "lpn": lpn}
        self.fed.append((feeds, dfeeds))
        dfa, dsl, lk = self.pk.s_hdraw.run(None, dfeeds)
        cur = self.cps[:, last].copy()
        for i in range(self.nk):
            cur = cur + dsl[:, i]
            self.cps[:, last + 1 + i] = cur
        cur = self.cpf[:, lastf].copy()
        for i in range(self.nkf):
            cur = cur + dfa[:, i]
            self.cpf[:, lastf + 1 + i] = cur
        self.lprev = np.float32(lk.reshape(-1)[0])
        out = self._rows(self.cps, self.nk, self.D, self.p) + self._rows(self.cpf, self.nkf, C // self.nkf, self.pf)
        self.k += 1
        return out
