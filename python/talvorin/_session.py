"""The session layer of the ondrel2-light and ondrel2-golden families (a small
stand-in for the real module, enough to drive the engines end to end).

`Session` turns pushed PCM into frames: one frame per BYTES_PER_FRAME bytes of
audio, a speech frame when that audio is loud enough and a rest frame when it is
near silence; after `end()` the partial frame left over is delivered, then one
rest frame that shows the avatar back at rest.

It is scriptable through the avatar's manifest, under the key "stand_in":
  "build": "unavailable" | "failed" | "outdated"   refuse to build
  "fail_after": N                                  raise EngineFailed once N frames were pulled
  "frame_size": [H, W]                             frame size (default 64 x 64)
"""

FPS = 25
BYTES_PER_FRAME = 1280  # 16 kHz * 2 bytes / 25 fps: BYTES_PER_FRAME * FPS is one second of PCM
LE_UTT_SPEECH = "speech"
LE_UTT_IDLE = "idle"

_SPEECH_LEVEL = 64  # mean absolute sample value above which a frame counts as speech


class EngineUnavailable(Exception):
    """The engine cannot run on this machine. args[0] is the user message."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class EngineFailed(Exception):
    """The engine failed. args[0] is the user message."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class AvatarOutdated(Exception):
    """The avatar is too old for this engine."""

    def __init__(self, message, code, detail=None):
        super().__init__(message)
        self.code = code
        self.detail = detail


class Session:
    def __init__(self, directory, manifest):
        script = (manifest or {}).get("stand_in", {}) if isinstance(manifest, dict) else {}
        build = script.get("build")
        if build == "unavailable":
            raise EngineUnavailable("that avatar cannot run on this machine", "stand-in: build refused")
        if build == "failed":
            raise EngineFailed("the avatar engine failed to start", "stand-in: build failed")
        if build == "outdated":
            raise AvatarOutdated("that avatar is too old for this version", 3, "stand-in: outdated")
        self.directory = directory
        self.manifest = manifest
        self._fail_after = script.get("fail_after")
        h, w = script.get("frame_size", (64, 64))
        self._shape = (int(h), int(w), 3)
        self._closed = False
        self._pulled = 0
        self.reset()

    def reset(self):
        self._pending = bytearray()
        self._ready = []
        self._ended = False

    def push(self, pcm):
        self._check_open()
        self._pending += pcm
        while len(self._pending) >= BYTES_PER_FRAME:
            self._ready.append(self._frame(bytes(self._pending[:BYTES_PER_FRAME])))
            del self._pending[:BYTES_PER_FRAME]

    def pull(self):
        self._check_open()
        if not self._ready:
            return None
        if self._fail_after is not None and self._pulled >= self._fail_after:
            raise EngineFailed("the avatar engine stopped", f"stand-in: failed after {self._pulled} frames")
        self._pulled += 1
        return self._ready.pop(0)

    def check_render(self):
        self._check_open()

    def end(self):
        self._check_open()
        if self._pending:
            self._ready.append(self._frame(bytes(self._pending)))
            self._pending = bytearray()
        if not self._ended:
            self._ended = True
            self._ready.append((self._image(0), LE_UTT_IDLE))

    def close(self):
        self._closed = True

    def _check_open(self):
        if self._closed:
            raise EngineFailed("that avatar is closed", "stand-in: session closed")

    def _frame(self, pcm):
        import numpy as np

        samples = np.frombuffer(pcm[: len(pcm) // 2 * 2], dtype="<i2").astype(np.int32)
        level = float(np.abs(samples).mean()) if samples.size else 0.0
        kind = LE_UTT_SPEECH if level > _SPEECH_LEVEL else LE_UTT_IDLE
        return self._image(min(255, int(level) // 16)), kind

    def _image(self, value):
        import numpy as np

        return np.full(self._shape, value, dtype=np.uint8)
