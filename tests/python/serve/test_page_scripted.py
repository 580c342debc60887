"""The page in Chromium against a scripted server: a small aiohttp app that
serves the page's own files and answers /live, POST /render and POST /say
as each test tells it, so that the page's side of a message (a place in the
queue, a typed error, a slow render) is tried on its own, at once."""

import asyncio
import concurrent.futures
import json
import os
import re
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest
from aiohttp import WSMsgType, web

import talvorin._serve
from test_page import CHROMIUM, Visit, speech_at, write_wav

STATIC = Path(talvorin._serve.__file__).parent / "static"
FPS = 20
SIZE = (64, 48)  # width, height
SPEECH_SECONDS = 1.0


def jpeg(shade):
    import simplejpeg

    pixels = np.full((SIZE[1], SIZE[0], 3), shade, np.uint8)
    return simplejpeg.encode_jpeg(pixels, quality=85, colorspace="RGB")


class Script:
    """What the scripted server does, set by each test, and what it saw."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.queued = []          # the places /live says, one by one, before any frame
        self.http = {}            # path -> (status, headers, body, delay seconds)
        self.live_messages = []   # the text messages /live received
        self.requests = []        # (path, content type, body) of each POST
        self.render_seconds = 0.5  # what /live says the render took


class Scripted:
    def __init__(self, script):
        self.script = script

    async def static(self, request):
        name = request.match_info.get("name", "index.html")
        kind = {".js": "text/javascript", ".css": "text/css", ".html": "text/html"}[os.path.splitext(name)[1]]
        return web.Response(body=(STATIC / name).read_bytes(), content_type=kind)

    async def avatar(self, request):
        return web.json_response({"width": SIZE[0], "height": SIZE[1], "frames_per_second": FPS, "family": "scripted"})

    async def frame(self, request):
        return web.Response(body=jpeg(128), content_type="image/jpeg")

    async def post(self, request):
        body = await request.read()
        self.script.requests.append((request.path, request.headers.get("Content-Type"), body))
        status, headers, answer, delay = self.script.http[request.path]
        await asyncio.sleep(delay)
        return web.Response(status=status, headers=headers, body=answer)

    async def live(self, request):
        """A frame for each 50 ms of PCM; places in the queue first, where
        the script has any, and no frame until an interrupt or the end."""
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        samples = frames = 0
        waiting = bool(self.script.queued)
        async for msg in ws:
            if msg.type == WSMsgType.BINARY:
                if samples == 0:
                    for place in self.script.queued:
                        await ws.send_str(json.dumps({"queued": place}))
                samples += len(msg.data) // 2
                while not waiting and frames < samples // 800 + 1:
                    await ws.send_bytes(frames.to_bytes(4, "little") + jpeg(40 + frames % 200))
                    frames += 1
            elif msg.type == WSMsgType.TEXT:
                self.script.live_messages.append(json.loads(msg.data))
                if json.loads(msg.data).get("interrupt"):
                    await ws.send_str(json.dumps({"frames": frames, "interrupted": True}))
                elif not waiting:
                    await ws.send_str(json.dumps({"frames": frames, "render_seconds": self.script.render_seconds}))
        return ws

    def app(self):
        app = web.Application()
        app.router.add_get("/", self.static)
        app.router.add_get("/static/{name}", self.static)
        app.router.add_get("/avatar", self.avatar)
        app.router.add_get("/frame.jpg", self.frame)
        app.router.add_get("/live", self.live)
        app.router.add_post("/render", self.post)
        app.router.add_post("/say", self.post)
        return app


@pytest.fixture(scope="module")
def scripted(tmp_path_factory):
    """(script, url, browser, files): the scripted server and Chromium."""
    from playwright.sync_api import sync_playwright

    root = tmp_path_factory.mktemp("scripted")
    files = {
        "speech": write_wav(root / "speech.wav", speech_at(SPEECH_SECONDS, 16000), 16000),
        "microphone": write_wav(root / "microphone.wav", speech_at(4, 48000), 48000),
        "empty": root / "empty.wav",
        "mp4": root / "said.mp4",
    }
    files["empty"].write_bytes(b"")
    files["other"] = write_wav(root / "other.wav", speech_at(SPEECH_SECONDS, 16000), 16000)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"color=c=gray:s=64x48:r={FPS}:d=0.5",
                    "-f", "lavfi", "-i", "sine=f=220:d=0.5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest", str(files["mp4"])], check=True, timeout=30)
    script = Script()
    loop = asyncio.new_event_loop()
    runner = web.AppRunner(Scripted(script).app(), access_log=None)
    loop.run_until_complete(runner.setup())
    site = web.TCPSite(runner, "127.0.0.1", 0)
    loop.run_until_complete(site.start())
    port = runner.addresses[0][1]
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        with sync_playwright() as p:
            browser = p.chromium.launch(
                executable_path=CHROMIUM, headless=True,
                args=["--autoplay-policy=no-user-gesture-required", "--use-fake-device-for-media-stream",
                      "--use-fake-ui-for-media-stream", f"--use-file-for-fake-audio-capture={files['microphone']}"])
            yield script, f"http://127.0.0.1:{port}/", browser, files
            browser.close()
    finally:
        asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)


@pytest.fixture
def page_of(scripted, tmp_path):
    """A fresh page of the scripted server, and the script, reset."""
    script, url, browser, files = scripted
    script.reset()
    visit = Visit(browser, url, tmp_path / "screens")
    visit.open()
    yield visit, script, files
    visit.close()


def speak(visit, kind, files):
    if kind == "file":
        visit.page.get_by_label("Speech file").set_input_files(str(files["speech"]))
    else:
        visit.page.get_by_role("button", name="Speak into the microphone").click()


@pytest.mark.parametrize("kind", ["file", "microphone"])
def test_a_waiting_utterance_says_its_place_and_its_stop_leaves_the_queue(page_of, kind):
    visit, script, files = page_of
    page = visit.page
    script.queued = [2, 1]
    speak(visit, kind, files)
    visit.wait_state("waiting")
    page.wait_for_function("document.getElementById('progress').textContent.includes('place 1')")
    visit.shot("waiting")
    assert page.text_content("#progress") == "Waiting for a free render slot: place 1 in the queue."
    assert "place 2" in page.text_content("#announce")  # heard once, as it began to wait
    assert page.is_enabled("#stop")

    page.get_by_role("button", name="Stop").click()
    assert visit.wait_state("stopped", "error") == "stopped", page.text_content("#error")
    # Stop gives up the place at once: an interrupt, not the end of the speech (which waits for a slot).
    assert script.live_messages == [{"interrupt": True}]
    assert page.text_content("#progress") == "Stopped while waiting for a free render slot."
    assert page.is_enabled("#mic") and page.is_disabled("#stop")
    visit.quiet()


def json_error(status, body, headers=None):
    return status, {"Content-Type": "application/json", **(headers or {})}, json.dumps(body).encode(), 0


@pytest.mark.parametrize("answer, kind, message, cause", [
    (json_error(400, {"error": "could not read that audio", "cause": "ffmpeg: Invalid data", "type": "bad_audio"}),
     "The audio cannot be used", "could not read that audio", "ffmpeg: Invalid data"),
    (json_error(503, {"error": "the server is busy", "cause": None, "type": "busy"}, {"Retry-After": "3"}),
     "No render slot is free", "the server is busy", ""),
    (json_error(500, {"error": "the render failed", "cause": "RuntimeError: boom", "type": "failed"}),
     "Something failed on the server, not in what was sent", "the render failed", "RuntimeError: boom"),
    (json_error(413, {"error": "the text is longer than this server takes", "cause": None, "type": "too_large"}),
     "Over this server's limit", "the text is longer than this server takes", ""),
    # A server from before error types, and a type this page does not know: the message alone.
    (json_error(400, {"error": "could not read that audio", "cause": None}), "", "could not read that audio", ""),
    (json_error(400, {"error": "a new kind", "cause": "c", "type": "brand_new"}), "", "a new kind", "c"),
    # Not the server's JSON at all (a proxy in between): its status and text.
    ((502, {"Content-Type": "text/plain"}, b"upstream gone", 0), "", "The server answered 502 Bad Gateway", "upstream gone"),
])
def test_an_error_is_shown_by_its_type(page_of, answer, kind, message, cause):
    visit, script, _ = page_of
    page = visit.page
    script.http["/say"] = answer
    page.get_by_role("button", name="Say it").click()
    page.wait_for_selector("#error:not([hidden])")
    visit.shot("error")
    assert page.text_content("#error-message") == message
    assert page.text_content("#error-cause") == cause
    assert page.text_content("#error-kind") == kind
    assert page.is_visible("#error-kind") == bool(kind)
    assert page.evaluate("document.body.dataset.video") == "error"
    assert page.is_hidden("#video") and page.is_hidden("#download")
    visit.quiet(allowed=[r"status of \d+"])


def test_typed_text_is_said_as_a_video(page_of):
    visit, script, files = page_of
    page = visit.page
    script.http["/say"] = (200, {"Content-Type": "video/mp4", "X-Talvorin-Frames": "10"}, files["mp4"].read_bytes(), 0)
    # A newcomer can press the button at once: the box holds a sentence.
    default = page.input_value("#text")
    assert default.strip()
    page.get_by_role("button", name="Say it").click()
    page.wait_for_selector("body[data-video=ready]", state="attached")
    assert script.requests[-1] == ("/say", "text/plain; charset=utf-8", default.encode())

    page.get_by_label("Text to say").fill("  Grüße aus 東京!  ")
    page.get_by_role("button", name="Say it").click()
    page.wait_for_function("document.getElementById('video').currentTime > 0")  # it plays by itself
    visit.shot("said")
    assert script.requests[-1] == ("/say", "text/plain; charset=utf-8", "Grüße aus 東京!".encode())
    assert page.text_content("#video-status") == "10 frames."
    link = page.get_by_role("link", name="Download the video")
    assert link.is_visible() and link.get_attribute("href").startswith("blob:")
    visit.quiet()


def test_a_file_clears_the_last_video_and_its_render_says_how_long(page_of):
    visit, script, files = page_of
    page = visit.page
    script.render_seconds = 3.0  # three seconds of rendering for the second of speech
    script.http["/render"] = (200, {"Content-Type": "video/mp4", "X-Talvorin-Frames": "21"}, files["mp4"].read_bytes(), 1.3)
    page.evaluate("""() => { window.lines = [];
        new MutationObserver(() => lines.push(document.getElementById('video-status').textContent))
            .observe(document.getElementById('video-status'), {childList: true, characterData: true, subtree: true}); }""")
    page.get_by_label("Speech file").set_input_files(str(files["speech"]))
    assert visit.wait_state("done", "error") == "done", page.text_content("#error")
    page.get_by_role("button", name="Make the video of this speech").click()
    page.wait_for_selector("body[data-video=ready]", state="attached")
    lines = page.evaluate("lines")
    assert lines[0] == "Rendering the video of 1.0 s of speech: 0 s so far, about 3 s expected…", lines
    assert "Rendering the video of 1.0 s of speech: 1 s so far, about 3 s expected…" in lines
    assert lines[-1] == "21 frames."
    assert script.requests[-1][2] == files["speech"].read_bytes()
    assert page.is_visible("#video") and page.is_visible("#download")

    # An empty file: the command line's words, no request, and the last video gone.
    posts = len(script.requests)
    page.get_by_label("Speech file").set_input_files(str(files["empty"]))
    page.wait_for_selector("#error:not([hidden])")
    visit.shot("empty")
    assert page.text_content("#error-message") == "the audio file is empty"
    assert page.text_content("#error-kind") == "The audio cannot be used"
    assert page.is_hidden("#video") and page.is_hidden("#download") and page.text_content("#video-status") == ""
    assert page.is_disabled("#make-video")
    assert len(script.requests) == posts and script.live_messages == [{"end": True}]

    # A file picked while a render is on its way: the old render never shows.
    page.get_by_label("Speech file").set_input_files(str(files["speech"]))
    assert page.is_hidden("#error")
    script.http["/render"] = script.http["/render"][:3] + (0.3,)
    page.get_by_role("button", name="Make the video of this speech").click()
    page.get_by_label("Speech file").set_input_files(str(files["other"]))  # a new name: the picker tells a new pick
    assert visit.wait_state("done", "error") == "done"  # the render it left has answered meanwhile
    assert page.is_hidden("#video") and page.evaluate("document.body.dataset.video") is None
    visit.quiet()
