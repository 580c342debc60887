"""`make demo`: a face that speaks, rendered through the public API.

The demo avatar is a marlith-2 bundle made of tiny generated LiteRT models
(tools/tflite_kit.py, `write_face`) and a canonical latent of zeros. Its
models draw a plain face whose mouth opens with the loudness of the audio that
reached the model chain for each frame: the encoder measures the audio, the
tokenizer and the latent steps carry the measure through the latents, and the
decoder draws the mouth from them. `talvorin.open` opens the bundle, and
`Avatar.render` turns a spoken sentence (espeak-ng; a synthetic speech-like
signal where espeak-ng is missing) into frames through the whole path (engine
construction, audio intake, the render-stream host with its model chain,
WSOLA and RGB conversion, the render clock) and writes them with the audio to
out/demo.mp4. The avatar stays in out/demo-avatar and the speech in
out/speech.wav, for the examples of the README.

    tools/demo.py [OUT_DIR]    # out/ of the checkout by default

OUT_DIR is made when it is not there; when something that is not a
directory stands in its place or on its path, the demo ends with one line
saying so on standard error (status 1).
"""

import argparse
import json
import logging
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

import talvorin
import tflite_kit

REPO = Path(__file__).resolve().parents[1]
SR = 16000
SENTENCE = "Hello! I am a talvorin avatar, and my mouth moves as I speak."


def make_bundle(root: Path) -> Path:
    """Writes the demo avatar (a directory bundle) under `root`; returns its path."""
    bundle = Path(root) / "demo-avatar"
    bundle.mkdir()
    tflite_kit.write_face(bundle / "combined_litert.tflite")
    canon = np.zeros((tflite_kit.LC, tflite_kit.PLANE), "<f4")  # the mouth at rest
    (bundle / "canon.bin").write_bytes(canon.tobytes())
    (bundle / "manifest.json").write_text(json.dumps({"engine": "marlith2"}))
    return bundle


def speech_like(seconds: int = 4) -> np.ndarray:
    """A hum whose loudness rises and falls about three times a second."""
    t = np.arange(seconds * SR) / SR
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / SR) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * voice).astype(np.float32)


def spoken(text: str, workdir: Path):
    """`text` spoken by espeak-ng as float32 samples at 16 kHz, or None without espeak-ng."""
    program = shutil.which("espeak-ng")
    if program is None:
        return None
    raw = Path(workdir) / "espeak.wav"
    subprocess.run([program, "-w", str(raw), text], check=True, stdin=subprocess.DEVNULL)
    with wave.open(str(raw), "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768
    samples = samples.reshape(-1, channels).mean(axis=1)
    # espeak-ng speaks at 22050 Hz; linear interpolation to 16 kHz keeps its speech band.
    t = np.arange(int(len(samples) * SR / rate)) / SR
    return np.interp(t, np.arange(len(samples)) / rate, samples).astype(np.float32)


def write_wav(path: Path, audio: np.ndarray) -> Path:
    """16 kHz mono 16-bit WAV."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes((np.clip(audio, -1, 1) * 32767).astype("<i2").tobytes())
    return path


def keep(made: Path, where: Path) -> Path:
    """Moves the directory `made` to `where`, replacing what an earlier run left there."""
    if where.is_dir() and not where.is_symlink():
        shutil.rmtree(where)
    elif where.exists() or where.is_symlink():
        where.unlink()
    made.rename(where)
    return where


def main(argv=None):
    parser = argparse.ArgumentParser(description="Renders the demo avatar speaking a sentence into OUT_DIR/demo.mp4.")
    parser.add_argument("out_dir", nargs="?", type=Path, default=REPO / "out", metavar="OUT_DIR",
                        help="where the avatar, the speech and the video go (default: out/ of the checkout)")
    out_dir = parser.parse_args(argv).out_dir.absolute()
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
    # OUT_DIR, given or the default, is made here: a file (or anything but a
    # directory) in its place or on its way ends the demo with one line.
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        sys.exit(f"{parser.prog}: {out_dir} is not a directory")
    except NotADirectoryError:
        sys.exit(f"{parser.prog}: {out_dir} cannot be made: a part of its path is not a directory")
    # The avatar and the speech stay in out/ for the README's examples.
    with tempfile.TemporaryDirectory(dir=out_dir) as tmp:
        tmp = Path(tmp)
        audio = spoken(SENTENCE, tmp)
        if audio is None:
            print("espeak-ng not found: speaking a synthetic hum instead")
            audio = speech_like()
        else:
            print(f'speaking: "{SENTENCE}"')
        bundle = keep(make_bundle(tmp), out_dir / "demo-avatar")
    wav = write_wav(out_dir / "speech.wav", audio)
    seconds = len(audio) / SR
    print(f"the demo avatar is {bundle}; the speech is {wav}")
    t0 = time.perf_counter()
    with talvorin.open(str(bundle)) as avatar:
        print(f"opened the demo avatar in {time.perf_counter() - t0:.1f} s")
        t1 = time.perf_counter()
        if not shutil.which("ffmpeg"):
            count = sum(1 for _ in avatar.render(audio))
            took = time.perf_counter() - t1
            print(f"ffmpeg not found: {count} frames rendered, none written")
        else:
            mp4 = out_dir / "demo.mp4"
            count = avatar.render(str(wav), out_mp4=str(mp4))
            took = time.perf_counter() - t1
            print(f"wrote {mp4} ({count} frames with the speech)")
    print(f"rendered {seconds:.1f} s of audio in {took:.1f} s: real-time factor {took / seconds:.2f}"
          " (render time / audio length; below 1 is faster than real time)")


if __name__ == "__main__":
    main()
