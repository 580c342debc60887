"""`make demo`: renders the bundled demo avatar through the render-stream host.

The demo avatar is a marlith-2 bundle made of tiny generated LiteRT models
(tools/tflite_kit.py) and a canonical latent; it shows the whole path (bundle
loading, the model chain, WSOLA, RGB conversion, the wire protocol) on a few
seconds of synthetic speech-like audio, and writes the frames with the audio
to out/demo.mp4."""

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import talvorin
import tflite_kit
from launcher import Launcher

REPO = Path(__file__).resolve().parents[1]
HOST = Path(talvorin.__file__).resolve().parent / "_marlith2" / "render_stream_host_litert"
SR, SECONDS = 16000, 4


def make_bundle(root: Path) -> Path:
    bundle = root / "demo-avatar"
    bundle.mkdir()
    tflite_kit.write_combined(bundle / "combined_litert.tflite")
    yy, xx = np.mgrid[0:90, 0:52]
    canon = np.stack([np.sin(xx / (3 + c)) * np.cos(yy / (5 + c)) for c in range(16)]).astype("<f4")
    (bundle / "canon.bin").write_bytes(canon.tobytes())
    return bundle


def speech_like(seconds: int) -> np.ndarray:
    t = np.arange(seconds * SR) / SR
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / SR) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * voice).astype(np.float32)


def main():
    out_dir = REPO / "out"
    out_dir.mkdir(exist_ok=True)
    audio = speech_like(SECONDS)
    with tempfile.TemporaryDirectory() as tmp:
        bundle = make_bundle(Path(tmp))
        t0 = time.perf_counter()
        with Launcher(HOST, bundle) as host:
            print("host says:", host.ready_raw.decode().strip())
            for start in range(0, audio.size, 3200):  # 200 ms steps, as a live launcher sends them
                host.step(audio[start:start + 3200])
            records = host.flush()
            status, _, _, log = host.finish()
        elapsed = time.perf_counter() - t0
        sys.stderr.write(log)
        print(f"{len(records)} frames (indices {records[0][0]}..{records[-1][0]}) in {elapsed:.1f} s, "
              f"host exited with status {status}")
        if not shutil.which("ffmpeg"):
            print("ffmpeg not found: frames not written")
            return
        wav = Path(tmp) / "speech.f32"
        wav.write_bytes(audio.astype("<f4").tobytes())
        mp4 = out_dir / "demo.mp4"
        cmd = ["ffmpeg", "-y", "-loglevel", "error",
               "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{host.hello['width']}x{host.hello['height']}",
               "-r", str(host.hello["fps"]), "-i", "-",
               "-f", "f32le", "-ar", str(SR), "-ac", "1", "-i", str(wav),
               "-pix_fmt", "yuv420p", "-shortest", str(mp4)]
        subprocess.run(cmd, input=b"".join(f for _, f in records), check=True)
        print(f"wrote {mp4.relative_to(REPO)}")


if __name__ == "__main__":
    main()
