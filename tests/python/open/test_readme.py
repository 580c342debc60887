"""The Python examples of README.md run as written, against the demo avatar."""

import re
import shutil
from pathlib import Path

import numpy as np
import pytest

import demo

README = Path(__file__).resolve().parents[3] / "README.md"
SECONDS = 2


def _python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.S | re.M)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the MP4 example needs the ffmpeg program")
def test_readme_python_examples_run(tmp_path, monkeypatch, capsys):
    blocks = _python_blocks()
    assert len(blocks) == 2
    # The paths the examples name, in a working directory of their own.
    demo.make_bundle(tmp_path).rename(tmp_path / "my-avatar")
    t = np.arange(SECONDS * demo.SR) / demo.SR
    demo.write_wav(tmp_path / "speech.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    monkeypatch.chdir(tmp_path)

    namespace = {"__name__": "__readme__"}
    for code in blocks:
        exec(compile(code, str(README), "exec"), namespace)

    frames, written = namespace["frames"], namespace["written"]
    assert frames == written >= SECONDS * 20
    assert (tmp_path / "speech.mp4").stat().st_size > 0
    out = capsys.readouterr().out
    assert f"{frames} frames; {written} written to speech.mp4" in out
    assert "no audio at missing.wav" in out
    assert not (tmp_path / "out.mp4").exists()

