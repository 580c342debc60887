"""The /live client example of docs/server.md, run as written on minutes of
speech: it reads the frames while it sends the speech, so no buffer between
it and the server fills, however long the speech.

The avatar is the session family's stand-in (flat frames, made at once), so
that three minutes of speech render in a few seconds; a hook loaded into the
example's interpreter notes, without changing it, how many frames had come
when the last of the speech went out."""

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from serve_support import start, write_wav

import demo

DOCS = Path(__file__).resolve().parents[3] / "docs" / "server.md"
MINUTES = 2

HOOK = textwrap.dedent("""
    import atexit, json, os
    import aiohttp

    seen = {"frames": 0, "frames_before_end": None}
    send_str, receive = aiohttp.ClientWebSocketResponse.send_str, aiohttp.ClientWebSocketResponse.receive

    async def noted_send_str(self, data, *args, **kwargs):
        if '"end"' in data:
            seen["frames_before_end"] = seen["frames"]
        return await send_str(self, data, *args, **kwargs)

    async def noted_receive(self, *args, **kwargs):
        msg = await receive(self, *args, **kwargs)
        if msg.type == aiohttp.WSMsgType.BINARY:
            seen["frames"] += 1
        return msg

    aiohttp.ClientWebSocketResponse.send_str = noted_send_str
    aiohttp.ClientWebSocketResponse.receive = noted_receive
    atexit.register(lambda: open(os.environ["EXAMPLE_SEEN"], "w").write(json.dumps(seen)))
""")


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
    write_wav(tmp_path / "out" / "speech.wav", demo.speech_like(60 * MINUTES))
    (tmp_path / "hook").mkdir()
    (tmp_path / "hook" / "sitecustomize.py").write_text(HOOK)
    code = example().replace("ws://127.0.0.1:8000/live", served.ws_url)
    env = {**__import__("os").environ, "EXAMPLE_SEEN": str(tmp_path / "seen.json")}
    env["PYTHONPATH"] = f"{tmp_path / 'hook'}:{env.get('PYTHONPATH', '')}"
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr[-3000:]
    frames = 60 * MINUTES * 25
    assert json.loads(run.stdout.strip().splitlines()[-1].replace("'", '"'))["frames"] >= frames
    seen = json.loads((tmp_path / "seen.json").read_text())
    # Frames came back long before the speech had all gone out.
    assert seen["frames"] >= frames and seen["frames_before_end"] >= frames // 2, seen
