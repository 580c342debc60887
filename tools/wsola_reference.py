"""Reference NumPy implementation of the host's WSOLA tempo stage, written
step by step from the stage's description, and the generator of its golden
fixtures.

    python tools/wsola_reference.py            # rewrite tests/fixtures/wsola/
    python tools/wsola_reference.py --check    # verify the stored fixtures

The fixtures hold, for each case, the input recipe, the SHA-256 of the input
and output bytes, and the output itself (tests/fixtures/wsola/outputs.npz).
They are made by this script alone, never by the C++ stage.
"""

import hashlib
import json
import sys
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

SR_WSOLA_SEGMENT = 1312
SR_WSOLA_OVERLAP = 192
SR_WSOLA_SEARCH = 235

FIXTURE_DIR = Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "wsola"


def to_buf(d):
    """Samples into the working domain (whole numbers in [-2^24, 2^24])."""
    s = np.asarray(d, dtype=np.float64) * 2147483648.0
    s = np.trunc(s)
    s = np.clip(s, -2147483648.0, 2147483647.0)
    return np.floor((s + 64.0) / 128.0).astype(np.float32)


def from_buf(v):
    """Working-domain values back to float32 samples."""
    s = np.floor(np.asarray(v, dtype=np.float64) + 0.5) * 128.0
    s = np.clip(s, -2147483648.0, 2147483647.0)
    return (s / 2147483648.0).astype(np.float32)


def tempo_wsola(x, factor=1.25):
    ov = SR_WSOLA_OVERLAP
    hop = SR_WSOLA_SEGMENT - ov
    half = (SR_WSOLA_SEARCH - 1) // 2
    skip = factor * hop
    buf = to_buf(x)
    n = buf.size
    n_out = max(0, int(np.floor(n / factor + 0.5)))
    inv = np.float32(1.0) / np.float32(ov)
    w = np.arange(ov).astype(np.float32) * inv
    u = np.float32(1.0) - w
    out = np.zeros(n_out, np.float32)

    def take(a, cnt):
        a = int(a)
        if a >= n or a + cnt <= 0:
            return np.zeros(cnt, np.float32)
        lo = max(a, 0)
        s = buf[lo:a + cnt]
        return np.concatenate([np.zeros(lo - a, np.float32), s,
                               np.zeros(cnt - (lo - a) - s.size, np.float32)])

    pad = half + SR_WSOLA_SEGMENT + 1
    pbuf = np.zeros(n + 2 * pad, np.float32)
    pbuf[pad:pad + n] = buf
    win = sliding_window_view(pbuf, ov)
    offsets = np.arange(-half, half + 1)

    q = 0
    blk = 0
    while blk * hop < n_out:
        o0 = blk * hop
        emit = min(hop, n_out - o0)
        if blk == 0:
            blkbuf = take(0, hop)
        else:
            tail = take(q + hop, ov)
            nom = int(np.floor(np.float64(blk) * skip + 0.5))
            lo = nom - half + pad
            cands = win[lo:lo + 2 * half + 1].astype(np.float64)
            diff = cands - tail.astype(np.float64)
            # running sum in index order: cumsum is sequential, its last column is the score
            ssd = np.cumsum(diff * diff, axis=1)[:, -1]
            j = int(np.argmin(ssd))  # first minimum; a NaN counts as the smallest
            qj = nom + int(offsets[j])
            head = take(qj, ov)
            mix = (tail * u) + (head * w)  # float32 products and sum, each rounded
            blkbuf = np.concatenate([mix, take(qj + ov, hop - ov)])
            q = qj
        out[o0:o0 + emit] = blkbuf[:emit]
        blk += 1
    return from_buf(out)


# ---- golden cases ----

def speech_like(n=44000, seed=20240611):
    """Voiced harmonics under a syllable envelope, with breath noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    f0 = 120.0 + 30.0 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / 16000.0
    voiced = sum((0.6 / k) * np.sin(k * phase) for k in range(1, 9))
    env = 0.5 * (1 - np.cos(2 * np.pi * 3.1 * t)) ** 2
    noise = rng.standard_normal(n) * 0.02
    # Quantised to 16-bit PCM steps, so that a last-bit difference of a
    # library's sin cannot change the input.
    return (np.round((0.35 * voiced * env + noise) * 32767.0) / 32768.0).astype(np.float32)


def loud_square(n=44000):
    t = np.arange(n)
    return np.where((t // 37) % 2 == 0, 0.999, -0.999).astype(np.float32)


def silence(n=44000):
    return np.zeros(n, np.float32)


def with_nan(n=5000):
    x = speech_like(n, seed=7)
    x[1500] = np.nan  # inside the tail of block 1 and the candidates of blocks 1 and 2
    x[3333] = np.nan
    return x


def ramp(n):
    return (np.arange(n, dtype=np.float32) / np.float32(n) - np.float32(0.5))


CASES = {
    "speech_44000_at_1.25": (lambda: speech_like(), 1.25),
    "square_44000_at_1.25": (lambda: loud_square(), 1.25),
    "silence_44000_at_1.25": (lambda: silence(), 1.25),
    "nan_5000_at_1.25": (lambda: with_nan(), 1.25),
    "speech_3000_at_0.8": (lambda: speech_like(3000, seed=3), 0.8),
    "speech_4000_at_1.0": (lambda: speech_like(4000, seed=4), 1.0),
    "ramp_1000_at_1.25": (lambda: ramp(1000), 1.25),
    "ramp_100_at_0.5": (lambda: ramp(100), 0.5),
    "empty_at_1.25": (lambda: np.zeros(0, np.float32), 1.25),
}


def case_input(name):
    make, factor = CASES[name]
    return make(), factor


def sha256(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()


def build():
    manifest = {}
    outputs = {}
    for name in CASES:
        x, factor = case_input(name)
        y = tempo_wsola(x, factor)
        outputs[name] = y
        manifest[name] = {"factor": factor, "n_in": int(x.size), "n_out": int(y.size),
                          "input_sha256": sha256(x), "output_sha256": sha256(y)}
    return manifest, outputs


def write():
    FIXTURE_DIR.mkdir(parents=True, exist_ok=True)
    manifest, outputs = build()
    npz = FIXTURE_DIR / "outputs.npz"
    np.savez_compressed(npz, **outputs)
    doc = {"cases": manifest, "outputs_npz_sha256": hashlib.sha256(npz.read_bytes()).hexdigest()}
    (FIXTURE_DIR / "golden.json").write_text(json.dumps(doc, indent=1) + "\n")
    print(f"wrote {len(manifest)} cases to {FIXTURE_DIR}")


def check():
    doc = json.loads((FIXTURE_DIR / "golden.json").read_text())
    manifest, _ = build()
    ok = manifest == doc["cases"]
    print("fixtures match the reference" if ok else "fixtures DIFFER from the reference")
    return 0 if ok else 1


if __name__ == "__main__":
    if "--check" in sys.argv[1:]:
        sys.exit(check())
    write()
