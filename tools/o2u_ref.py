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
