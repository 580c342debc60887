"""NumPy references for the full-body frame renderer (keypoint composition,
render feeds, cone warping, compositing, frame generation), written step by
step from their descriptions; tests compare the module against them bit for bit.
OpenCV's bilinear resampling is written from its documented rules here; no
OpenCV is used."""

from __future__ import annotations

import numpy as np

from o2u_ref import rotvec_to_rotmat, stitch

# OpenCV's bilinear resampling written from its documented rules (no OpenCV):
# remap rounds each map value to 1/32 of a pixel (INTER_TAB_SIZE 32), takes the
# four neighbours with float32 weights from the product table and sums
# v00*w00 + v01*w01 + v10*w10 + v11*w11 left to right; resize computes the
# source position (d + 0.5) * (src/dst) - 0.5 per output pixel.

def cv_remap_linear(src, mapx, mapy, border):
    """cv2.remap(src, mapx, mapy, INTER_LINEAR, border) for float32 data;
    border is "replicate" or "constant" (value 0)."""
    src = np.asarray(src, np.float32)
    s3 = src if src.ndim == 3 else src[..., None]
    h, w, _ = s3.shape
    mx = np.asarray(mapx, np.float32).astype(np.float64) * 32.0
    my = np.asarray(mapy, np.float32).astype(np.float64) * 32.0
    X = np.clip(np.rint(mx), -2.0**31, 2.0**31 - 1).astype(np.int64)
    Y = np.clip(np.rint(my), -2.0**31, 2.0**31 - 1).astype(np.int64)
    sx = np.clip(X >> 5, -32768, 32767)
    sy = np.clip(Y >> 5, -32768, 32767)
    step = np.float32(1.0 / 32)
    ax = (X & 31).astype(np.float32) * step
    ay = (Y & 31).astype(np.float32) * step
    vx0, vx1 = np.float32(1) - ax, ax
    vy0, vy1 = np.float32(1) - ay, ay
    wts = [vy0 * vx0, vy0 * vx1, vy1 * vx0, vy1 * vx1]
    taps = [(sy, sx), (sy, sx + 1), (sy + 1, sx), (sy + 1, sx + 1)]
    out = None
    for (ty, tx), wt in zip(taps, wts):
        if border == "replicate":
            v = s3[np.clip(ty, 0, h - 1), np.clip(tx, 0, w - 1)]
        else:
            ok = (tx >= 0) & (tx < w) & (ty >= 0) & (ty < h)
            v = np.where(ok[..., None], s3[np.clip(ty, 0, h - 1), np.clip(tx, 0, w - 1)], np.float32(0))
        term = v * wt[..., None]
        out = term if out is None else out + term
    return out if src.ndim == 3 else out[..., 0]


def cv_resize_linear(src, dh, dw):
    """cv2.resize(src, (dw, dh), interpolation=INTER_LINEAR) for float32 (h, w, c)."""
    src = np.asarray(src, np.float32)
    h, w = src.shape[:2]

    def pos(dn, sn):
        scale = 1.0 / (dn / sn)
        f = np.array([np.float32((d + 0.5) * scale - 0.5) for d in range(dn)], np.float32)
        s = np.floor(f).astype(np.int64)
        return s, (f - s.astype(np.float32)).astype(np.float32)

    sx, fx = pos(dw, w)
    left = sx < 0
    fx[left], sx[left] = 0, 0
    right = sx >= w - 1
    fx[right], sx[right] = 0, w - 1
    one_tap = np.zeros(dw, bool)
    if right.any():
        one_tap[np.argmax(sx + 1 >= w):] = True
    a0, a1 = (np.float32(1) - fx)[:, None], fx[:, None]
    tmp = src[:, sx] * a0 + src[:, np.minimum(sx + 1, w - 1)] * a1
    tmp[:, one_tap] = src[:, sx[one_tap]] * np.float32(1)
    sy, fy = pos(dh, h)
    b0, b1 = (np.float32(1) - fy)[:, None, None], fy[:, None, None]
    return tmp[np.clip(sy, 0, h - 1)] * b0 + tmp[np.clip(sy + 1, 0, h - 1)] * b1


def compose(driven, eye_dims, stw, src, m):
    T = len(m)
    Rn = rotvec_to_rotmat(m[:, 63:66]) @ src["R"]
    off = np.repeat(np.asarray(src["exp"]).reshape(1, 63), T, axis=0).astype(np.float64)
    dims = np.concatenate([driven, eye_dims])
    off[:, dims] = off[:, dims] + m[:, dims]
    off = off.reshape(T, 21, 3)
    tt = np.array([src["t"][0], src["t"][1], 0.0])
    xd = src["scale"] * (src["kp_c"] @ Rn + off) + tt
    xs = np.repeat(src["x_s"][None], T, axis=0)
    return stitch(stw, xs, xd).astype(np.float32)


def planes4(planes):
    hwc = np.ascontiguousarray(planes[0].transpose(1, 2, 0))
    return [np.ascontiguousarray(hwc[..., i:i + 4]) for i in (0, 4, 8)]


def inputs(r, xd, sel, sL, sR):
    bank, left, right = np.asarray(sel), np.asarray(sL), np.asarray(sR)
    xk = r["b_x"][bank].copy()
    xe = r["e_x"][left].copy()
    for k in (15, 16):
        xe[:, k] = r["e_x"][right, k]
    act = (left > 0) | (right > 0)
    for k in (11, 13, 15, 16):
        xk[act, k] = xe[act, k]
    return {"x_d": np.ascontiguousarray(xd, np.float32), "xk": xk, "sel": bank, "sL": left, "sR": right,
            "eyes": bool(act.any())}


def warp_cone(p4, g512):
    xs = ((g512[..., 0] + 1.0) * 512 - 1.0) * 0.5
    ys = ((g512[..., 1] + 1.0) * 512 - 1.0) * 0.5
    sm = np.concatenate([cv_remap_linear(t, xs, ys, "replicate") for t in p4], axis=-1)
    fx = xs - np.floor(xs)
    fy = ys - np.floor(ys)
    ax = (fx * (1.0 - fx) * 0.5)[..., None]
    ay = (fy * (1.0 - fy) * 0.5)[..., None]
    p, dx, dy, dxy = sm[..., 0:3], sm[..., 3:6], sm[..., 6:9], sm[..., 9:12]
    out = p - ax * dx
    out = out - ay * dy
    out = out + (ax * ay) * dxy
    return out.transpose(2, 0, 1)


def composite(o, gm, roi, rgb, mask):
    S = 512.0
    y0, y1, x0, x1 = roi
    h, w = rgb.shape[-2:]

    def coord(g, a, b, n):
        u = g * (S / (b - a))
        u = u + (S - 2 * a) / (b - a)
        u = u - 1
        i = u + 1
        i = i * np.float32(n)
        i = i * 0.5
        return i - 0.5

    ix = coord(gm[..., 0], x0, x1, w)
    iy = coord(gm[..., 1], y0, y1, h)
    inside = (ix > -1) & (ix < w) & (iy > -1) & (iy < h)
    rows, cols = np.flatnonzero(inside.any(axis=1)), np.flatnonzero(inside.any(axis=0))
    if len(rows) == 0:
        return
    ra, rb, ca, cb = rows[0], rows[-1] + 1, cols[0], cols[-1] + 1
    X = np.ascontiguousarray(ix[ra:rb, ca:cb], np.float32)
    Y = np.ascontiguousarray(iy[ra:rb, ca:cb], np.float32)
    m = cv_remap_linear(mask[0], X, Y, "constant")
    wv = cv_remap_linear(np.ascontiguousarray(rgb.transpose(1, 2, 0)), X, Y, "replicate").transpose(2, 0, 1)
    box = o[:, ra:rb, ca:cb]
    t1 = m * wv
    t2 = 1 - m
    t3 = t2 * box
    o[:, ra:rb, ca:cb] = t1 + t3


def to_frames(o):
    v = np.clip(o, -1, 1)
    v = v + 1
    v = v * np.float32(127.5)
    v = np.rint(v)
    v = np.clip(v, 0, 255)
    return np.ascontiguousarray(v.astype(np.uint8).transpose(0, 2, 3, 1))


def run(s_mot, s_lite, r, p4, roi_m, roi_e, feeds):
    """Frame generation with two onnxruntime sessions and the references above."""
    sel, sL, sR = feeds["sel"], feeds["sL"], feeds["sR"]
    n = len(sel)
    mf = {"f32": r["g_f32"], "x_s": r["x_s_t"], "x_d": feeds["x_d"], "bf32": r["b_f32"][sel], "xk": feeds["xk"]}
    grid64, occ, z, y0, gm64 = s_mot.run(None, mf)
    wrgb = np.empty((n, 3, 512, 512), np.float32)
    for b in range(n):
        wrgb[b] = warp_cone(p4, cv_resize_linear(grid64[b], 512, 512))
    o = s_lite.run(None, {"wrgb": wrgb, "grid64": grid64, "occ": occ, "y0": y0, "z": z, "f128": r["g_f128"]})[0]
    for b in range(n):
        gm = cv_resize_linear(gm64[b], 512, 512)
        composite(o[b], gm, roi_m, r["b_rgb"][sel[b]], r["b_mask"][sel[b]])
        if feeds["eyes"]:
            composite(o[b], gm, roi_e, r["e_rgb"][sL[b]], r["e_mL"][sL[b]])
            composite(o[b], gm, roi_e, r["e_rgb"][sR[b]], r["e_mR"][sR[b]])
    return to_frames(o)
