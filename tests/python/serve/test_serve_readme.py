"""The README's server examples, run as written against a server started as
the README starts it, with its address and the speech put in."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from serve_support import frame_count, make_avatar, speech, start, write_wav

README = Path(__file__).resolve().parents[3] / "README.md"


def _section():
    text = README.read_text()
    return text[text.index("## The render server"):text.index("## Configuration")]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve-readme")
    served = start(make_avatar(root))
    yield served
    served.stop()


def _local(code, served, wav, out=None):
    code = code.replace("http://127.0.0.1:8000/", served.url).replace("ws://127.0.0.1:8000/live", served.ws_url)
    code = code.replace("out/speech.wav", str(wav))
    return code.replace("out/served.mp4", str(out)) if out else code


def test_the_websocket_client(served, tmp_path):
    blocks = re.findall(r"^```py\n(.*?)^```$", _section(), re.S | re.M)
    assert len(blocks) == 1
    pcm = speech(1.5)
    wav = write_wav(tmp_path / "speech.wav", pcm)
    run = subprocess.run([sys.executable, "-c", _local(blocks[0], served, wav)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(rf"\{{'frames': {frame_count(len(pcm) // 2)}, 'render_seconds': [0-9.]+\}}\n", run.stdout)


@pytest.mark.skipif(shutil.which("curl") is None, reason="needs the curl program")
def test_the_curl_example(served, tmp_path):
    commands = re.findall(r"^```sh\n(curl .*?)\n```$", _section(), re.M)
    assert len(commands) == 1
    wav = write_wav(tmp_path / "speech.wav", speech(1.0))
    out = tmp_path / "served.mp4"
    run = subprocess.run(_local(commands[0], served, wav, out), shell=True, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes()[4:8] == b"ftyp"
