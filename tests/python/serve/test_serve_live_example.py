"""The /live client example of docs/server.md, run as written on minutes of
speech: it reads the frames while it sends the speech, so no buffer between
it and the server fills, however long the speech. (One that sends it all
before it reads stalls once the speech outgrows the kernel's socket buffers,
past about four minutes on loopback here: longer than a test may take.)

The avatar is the session family's stand-in (flat frames, made at once), so
that minutes of speech render in a few seconds."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest
from serve_support import start

import demo

DOCS = Path(__file__).resolve().parents[3] / "docs" / "server.md"
MINUTES = 2

def example():
    text = DOCS.read_text(encoding="utf-8")
    return next(code for code in re.findall(r"```py\n(.*?)```", text, re.S) if "ws_connect" in code)


@pytest.fixture
def served(tmp_path):
    avatar = tmp_path / "avatar"
    avatar.mkdir()
    # 360 x 208 flat frames, 25 a second: quick to make and to encode.
    (avatar / "manifest.json").write_text(json.dumps({"engine": "ondrel2-light",
                                                      "stand_in": {"frame_size": [360, 208]}}))
    server = start(avatar)
    yield server
    server.stop()


def test_the_live_example_reads_while_it_sends_minutes_of_speech(tmp_path, served):
    (tmp_path / "out").mkdir(exist_ok=True)
    demo.write_wav(tmp_path / "out" / "speech.wav", demo.speech_like(60 * MINUTES))
    code = example().replace("ws://127.0.0.1:8000/live", served.ws_url)
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-3000:]
    # 25 frames a second: every frame of the speech came.
    assert json.loads(run.stdout.strip().splitlines()[-1].replace("'", '"'))["frames"] == 60 * MINUTES * 25
