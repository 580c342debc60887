"""The ondrel2-unified engine (a small stand-in for the real module).

`O2UEngine(directory)` opens the unpacked avatar in `directory`: it needs a
`manifest.json` there and refuses to build when the manifest says so under
"stand_in": {"build": "unavailable" | "invalid"}. It makes one 512 x 512 RGB
frame per 640 samples (25 frames per second), grey at the audio's loudness.
"""

import json
import os

FPS = 25
_HOP = 640


class O2UUnavailable(Exception):
    """The engine cannot run on this machine; args[0] is the user message."""


class O2UInvalid(Exception):
    """The avatar is not usable; args[0] is the user message."""


class O2UEngine:
    frames_per_second = FPS

    def __init__(self, directory):
        try:
            with open(os.path.join(directory, "manifest.json"), encoding="utf-8") as f:
                manifest = json.load(f)
        except (OSError, ValueError) as e:
            raise O2UInvalid("that avatar has no readable manifest") from e
        script = manifest.get("stand_in", {}) if isinstance(manifest, dict) else {}
        if script.get("build") == "unavailable":
            raise O2UUnavailable("the full-body engine cannot run on this machine")
        if script.get("build") == "invalid":
            raise O2UInvalid("that full-body avatar is incomplete")
        self.directory = directory
        self.stop_reason = None

    def frames(self, chunks):
        import numpy as np

        self.stop_reason = "unfinished"
        pending = b""
        for chunk in chunks:
            pending += chunk
            while len(pending) >= 2 * _HOP:
                hop, pending = pending[: 2 * _HOP], pending[2 * _HOP:]
                level = int(np.abs(np.frombuffer(hop, dtype="<i2").astype(np.int32)).mean()) // 64
                yield np.full((512, 512, 3), min(255, level), dtype=np.uint8)
        self.stop_reason = "end-of-audio"

    def interrupt(self):
        pass

    def close(self):
        pass
