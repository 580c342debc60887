"""`make demo`: renders the bundled demo avatar through the public API.

The demo avatar is a marlith-2 bundle made of tiny generated LiteRT models
(tools/tflite_kit.py) and a canonical latent. `talvorin.open` opens it, and
`Avatar.render` turns a few seconds of synthetic speech-like audio into frames
through the whole path (engine construction, audio intake, the render-stream
host with its model chain, WSOLA and RGB conversion, the render clock) and
writes them with the audio to out/demo.mp4."""

import json
import logging
import shutil
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

import talvorin
import tflite_kit

REPO = Path(__file__).resolve().parents[1]
SR, SECONDS = 16000, 4


def make_bundle(root: Path) -> Path:
    bundle = root / "demo-avatar"
    bundle.mkdir()
    tflite_kit.write_combined(bundle / "combined_litert.tflite")
    yy, xx = np.mgrid[0:90, 0:52]
    canon = np.stack([np.sin(xx / (3 + c)) * np.cos(yy / (5 + c)) for c in range(16)]).astype("<f4")
    (bundle / "canon.bin").write_bytes(canon.tobytes())
    (bundle / "manifest.json").write_text(json.dumps({"engine": "marlith2"}))
    return bundle


def speech_like(seconds: int) -> np.ndarray:
    t = np.arange(seconds * SR) / SR
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / SR) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * voice).astype(np.float32)


def write_wav(path: Path, audio: np.ndarray) -> Path:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes((np.clip(audio, -1, 1) * 32767).astype("<i2").tobytes())
    return path


def main():
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
    out_dir = REPO / "out"
    out_dir.mkdir(exist_ok=True)
    audio = speech_like(SECONDS)
    with tempfile.TemporaryDirectory() as tmp:
        bundle = make_bundle(Path(tmp))
        t0 = time.perf_counter()
        with talvorin.open(str(bundle)) as avatar:
            print(f"opened the demo avatar in {time.perf_counter() - t0:.1f} s")
            if not shutil.which("ffmpeg"):
                frames = list(avatar.render(audio))
                print(f"{len(frames)} frames of {frames[0].shape}; ffmpeg not found: frames not written")
                return
            wav = write_wav(Path(tmp) / "speech.wav", audio)
            mp4 = out_dir / "demo.mp4"
            count = avatar.render(str(wav), out_mp4=str(mp4))
        print(f"{count} frames in {time.perf_counter() - t0:.1f} s; wrote {mp4.relative_to(REPO)}")


if __name__ == "__main__":
    main()
