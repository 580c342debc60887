"""Shared fixtures of the blink-process tests: parameter sets, a frame-keyed
noise stand-in, scripted eye maps and a driver that feeds the module's process
and the NumPy reference the same stream."""

from types import SimpleNamespace

import numpy as np

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host

PACK = kit.pack_members()
P = PACK["P"].astype(np.float64)
D, CK = PACK["d"], PACK["c"]
EYE4 = PACK["EYE4"]
IDN = kit.identity_members()

FIELDS = ("w", "b", "mu_x", "sd_x", "lib", "pre", "flut", "q", "k", "u", "res", "REF", "aw")


def params(**over):
    """The synthetic pack's Y3Params as a plain namespace, fields replaced by `over`."""
    g = host.Y3Params(kit.y3fit())
    ns = SimpleNamespace(**{f: getattr(g, f) for f in FIELDS})
    for k, v in over.items():
        setattr(ns, k, v)
    return ns


def library(n_rows, nx=12, seed=0):
    """(lib, pre, flut) of n_rows closure profiles that end at zero."""
    rng = np.random.default_rng(seed)
    t = np.arange(nx)
    lib = np.sin(np.pi * t / (nx - 1))[None] * rng.uniform(0.3, 1.0, (n_rows, 1))
    lib[:, -1] = 0.0
    return lib, rng.uniform(0, 1, n_rows), rng.random(n_rows) < 0.3


class FrameNoise:
    """Noise rows that depend on the absolute frame only; records each request."""

    def __init__(self, channels=3):
        self.k = channels
        self.calls = []

    def rows(self, t0, t1):
        self.calls.append((t0, t1))
        t = np.arange(t0, t1, dtype=np.float64)[:, None]
        return np.sin(t * (0.1 + 0.37 * np.arange(self.k))) * 0.05


class ScriptedEyes:
    """An eye map stand-in: `key` hands out the scripted key pairs in order."""

    def __init__(self, keys, rest=(0.1, 0.12)):
        self.rest = list(rest)
        self.queue = [np.asarray(k, np.float64).reshape(2) for k in keys]

    def key(self, f):
        out = np.array([self.queue.pop(0) for _ in range(len(f))]).reshape(len(f), 2)
        return out


def emap():
    return host.EyeMap(IDN["e_img"], P)


def xcal():
    return host.XCal(IDN["xcal_m"], P)


def both(g=None, seed=7, shift=0.0, xb=False, **kw):
    """A module process and a reference process built alike."""
    g = g or params()
    mine_cls, ref_cls = (host.Y3XBOpen, ref.Y3XBOpen) if xb else (host.Y3COpen, ref.Y3COpen)
    extra = {"xc": xcal()} if xb else {}
    mine = mine_cls(g, emap(), P, D, CK, seed, shift, FrameNoise(), **kw, **extra)
    theirs = ref_cls(g, emap(), P, D, CK, seed, shift, FrameNoise(), **kw, **extra)
    return mine, theirs


def stream(n, seed=0, fp_cols=1):
    """n motion rows and blink features."""
    rng = np.random.default_rng(seed)
    rows = rng.standard_normal((n, 69)).astype(np.float32)
    rows[:, 63:66] *= 0.2
    fp = rng.random((n, fp_cols)) if fp_cols > 1 else rng.random(n)
    fe = rng.random(n)
    return rows, fp, fe


def fed_in_blocks(processes, rows, fp, fe, rng, most):
    """Adds the stream to every process in blocks of 0 to `most` - 1 rows, the
    lengths drawn from `rng`; yields after each block, so the caller can pop
    and compare (its own draws from `rng` fall between the block lengths)."""
    lo = 0
    while lo < len(rows):
        hi = min(lo + int(rng.integers(0, most)), len(rows))
        for y in processes:
            y.add(rows[lo:hi], fp[lo:hi], fe[lo:hi])
        yield
        lo = hi
