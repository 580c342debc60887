"""The native runtime of the ondrel1 family (a small stand-in for the real
module, enough to drive the ondrel1 engine end to end).

An ondrel1 avatar is one file that the runtime reads whole. The stand-in reads
files that start with the line b"ONDREL1\\n" followed by a JSON object:
  {"size": [H, W]}        frame size (default 48 x 64)
Audio is pushed as float32 samples in [-1, 1]; every SAMPLES_PER_TICK samples
make one tick, and each tick one BGR frame: blue holds the tick's loudness,
green 0 and red the tick number (mod 256). `pull_frame` returns
(tick number, frame).
"""

import json

EP_AUTO = "auto"
MAGIC = b"ONDREL1\n"
SAMPLES_PER_TICK = 640  # 25 frames per second of 16 kHz audio


class Fixture:
    def __init__(self, path, preferred_ep=EP_AUTO, intra_op_threads=1):
        with open(path, "rb") as f:
            data = f.read()
        if not data.startswith(MAGIC):
            raise ValueError("not an ondrel1 avatar")
        header = json.loads(data[len(MAGIC):].decode("utf-8") or "{}")
        h, w = header.get("size", (48, 64))
        self.shape = (int(h), int(w), 3)
        self.preferred_ep = preferred_ep
        self.intra_op_threads = intra_op_threads


class Runtime:
    def __init__(self, fixture):
        if not isinstance(fixture, Fixture):
            raise TypeError("Runtime needs a Fixture")
        self._shape = fixture.shape
        self.reset_stream()

    def reset_stream(self):
        import numpy as np

        self._pending = np.zeros(0, dtype=np.float32)
        self._ticks = 0

    def push_audio(self, samples):
        import numpy as np

        samples = np.asarray(samples)
        if samples.dtype != np.float32 or samples.ndim != 1:
            raise TypeError("push_audio takes a one-dimensional float32 array")
        self._pending = np.concatenate([self._pending, samples])

    def ticks_available(self):
        return len(self._pending) // SAMPLES_PER_TICK

    def pull_frame(self):
        import numpy as np

        if self.ticks_available() <= 0:
            raise RuntimeError("no frame is ready")
        tick = self._pending[:SAMPLES_PER_TICK]
        self._pending = self._pending[SAMPLES_PER_TICK:]
        frame = np.zeros(self._shape, dtype=np.uint8)
        frame[..., 0] = min(255, int(float(np.abs(tick).mean()) * 1024))
        frame[..., 2] = self._ticks % 256
        self._ticks += 1
        return self._ticks - 1, frame
