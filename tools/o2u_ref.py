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
    `noise` and `xc` are used only through the attributes and calls named there."""

    def __init__(self, g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64):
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
        if self.cs_last is None:
            self.cs_last = np.zeros((1, X.shape[1]))
            self.cs = self.cs_last.copy()
        if len(X):
            new = np.cumsum(X, axis=0) + self.cs_last
            self.cs = np.concatenate([self.cs, new])
            self.cs_last = new[-1:]
        rows = np.asarray(rows, np.float32)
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
            h = 1.0 / (1.0 + math.exp(-z))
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
        lo_keep = max(self.th + self.amin - 1, 0)
        if self.cs is not None and lo_keep - self.cb > 2048:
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
