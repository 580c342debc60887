"""The server's page in a real browser: Debian's Chromium, headless, driven by
Playwright by its path. Each test keeps a screenshot of every state it
reaches under its tmp_path (screens/), for when it fails."""

import base64
import concurrent.futures
import json
import math
import os
import re
import threading
import time
import urllib.error
import urllib.request
import wave
from pathlib import Path

import numpy as np
import pytest

import serve_support

CHROMIUM = "/usr/bin/chromium"
SPEECH_SECONDS = 2.0


def write_wav(path, samples, rate, channels=1):
    data = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.repeat(data[:, None], channels, axis=1).tobytes())
    return path


def speech_at(seconds, rate):
    """demo's speech-like hum at `rate`."""
    t = np.arange(int(seconds * rate)) / rate
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / rate) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return 0.6 * voice


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("page")
    return {
        "avatar": serve_support.make_avatar(root),
        # What a user picks: CD rate, two channels; the page makes it 16 kHz mono.
        "speech": write_wav(root / "speech.wav", speech_at(SPEECH_SECONDS, 44100), 44100, channels=2),
        # What the fake microphone hears, over and over.
        "microphone": write_wav(root / "microphone.wav", speech_at(4, 48000), 48000),
        "garbage": root / "garbage.wav",
    }


@pytest.fixture(scope="module")
def site(kit):
    """The server and the browser, started side by side: (server, browser)."""
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"{CHROMIUM} is missing: scripts/setup installs Chromium")
    from playwright.sync_api import sync_playwright

    kit["garbage"].write_bytes(b"RIFF\x00\x00\x00\x00WAVE" + bytes(range(256)) * 8)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        starting = pool.submit(serve_support.start, kit["avatar"])
        try:
            with sync_playwright() as p:
                b = p.chromium.launch(
                    executable_path=CHROMIUM,
                    headless=True,
                    args=[
                        "--autoplay-policy=no-user-gesture-required",
                        "--use-fake-device-for-media-stream",
                        "--use-fake-ui-for-media-stream",
                        f"--use-file-for-fake-audio-capture={kit['microphone']}",
                    ],
                )
                server = starting.result()
                yield server, b
                b.close()
        finally:
            starting.result().stop()


@pytest.fixture
def server(site):
    return site[0]


class Visit:
    """A page of the server in a fresh browser context, with what its
    console said and a screenshot of each state."""

    def __init__(self, browser, url, shots):
        self.context = browser.new_context()
        self.page = self.context.new_page()
        self.page.set_default_timeout(8000)
        self.problems = []
        self.page.on("console", lambda m: m.type == "error" and self.problems.append(m.text))
        self.page.on("pageerror", lambda e: self.problems.append(f"uncaught: {e}"))
        self.shots = shots
        self.shot_count = 0
        self.url = url

    def shot(self, name):
        self.shots.mkdir(exist_ok=True)
        self.shot_count += 1
        self.page.screenshot(path=str(self.shots / f"{self.shot_count:02d}-{name}.png"), full_page=True)

    def open(self):
        self.page.goto(self.url)
        self.wait_state("ready")
        self.shot("rest")

    def wait_state(self, *states):
        sel = ", ".join(f"body[data-state={s}]" for s in states)
        self.page.wait_for_selector(sel, state="attached")
        return self.page.evaluate("document.body.dataset.state")

    def watch(self):
        """Records every frame the page draws (its label, its time and a
        checksum of the image shown) and when the speech plays."""
        self.page.evaluate(
            """() => {
            const view = document.getElementById('view');
            const paint = view.getContext('2d');
            window.shown = [];
            window.speech = {};  // when the speech began and ended playing
            new MutationObserver(() => {
                speech[document.body.dataset.speech] = performance.now();
            }).observe(document.body, {attributes: true, attributeFilter: ['data-speech']});
            new MutationObserver(() => {
                const px = paint.getImageData(0, 0, view.width, view.height).data;
                let sum = 0;
                for (let i = 0; i < px.length; i += 7) sum = (sum * 31 + px[i]) % 1000000007;
                shown.push({label: view.dataset.frame, at: performance.now(), sum});
            }).observe(view, {attributes: true, attributeFilter: ['data-frame']});
        }"""
        )

    def quiet(self, allowed=()):
        left = [p for p in self.problems if not any(re.search(a, p) for a in allowed)]
        assert left == [], f"the console said: {left}"

    def close(self):
        try:
            self.shot("last")
        finally:
            self.context.close()


@pytest.fixture
def visit(site, tmp_path):
    server, browser = site
    v = Visit(browser, server.url, tmp_path / "screens")
    yield v
    v.close()


def server_answer(url, body):
    """What POST /render answers for `body`: (status, JSON body)."""
    request = urllib.request.Request(url + "render", data=body, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, None
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def frame_pixels(url):
    import simplejpeg

    with urllib.request.urlopen(url + "frame.jpg", timeout=10) as r:
        return simplejpeg.decode_jpeg(r.read(), colorspace="RGB")


def test_page_shows_the_avatar_at_rest_with_its_size_and_rate(visit, server):
    visit.open()
    page = visit.page
    with urllib.request.urlopen(server.url + "avatar", timeout=10) as r:
        avatar = json.load(r)
    info = page.text_content("#avatar-info")
    assert f"{avatar['width']} × {avatar['height']} pixels" in info
    assert f"{avatar['frames_per_second']} frames per second" in info

    # The canvas holds /frame.jpg itself, at the avatar's size.
    size, rgba = page.evaluate(
        """() => { const v = document.getElementById('view');
                   const d = v.getContext('2d').getImageData(0, 0, v.width, v.height).data;
                   let text = '';
                   for (let i = 0; i < d.length; i += 0x8000) text += String.fromCharCode(...d.subarray(i, i + 0x8000));
                   return [[v.width, v.height], btoa(text)]; }"""
    )
    assert size == [avatar["width"], avatar["height"]]
    rgba = np.frombuffer(base64.b64decode(rgba), np.uint8)
    shown = rgba.reshape(avatar["height"], avatar["width"], 4)[..., :3]
    still = frame_pixels(server.url)
    assert np.abs(shown.astype(int) - still.astype(int)).mean() < 2  # decoders may round apart

    # Every control is reachable by its name.
    page.get_by_label("Speech file").wait_for(state="attached")
    for name in ["Speak into the microphone", "Stop", "Make the video of this speech"]:
        assert page.get_by_role("button", name=name).count() == 1
    assert page.get_by_role("img", name=re.compile("avatar")).count() == 1
    assert page.is_hidden("#error")
    visit.quiet()


def test_speech_file_speaks_live(visit, kit, server):
    visit.open()
    page = visit.page
    visit.watch()
    page.get_by_label("Speech file").set_input_files(str(kit["speech"]))
    visit.wait_state("live")
    visit.shot("live")
    page.wait_for_function("shown.length > 0")
    visit.shot("first-frame")
    assert visit.wait_state("done", "error") == "done", page.text_content("#error")
    visit.shot("done")

    # The speech played to its end, and the image changed while it played.
    page.wait_for_selector("body[data-speech=ended]", state="attached")
    shown, speech = page.evaluate("[shown, speech]")
    during = {s["sum"] for s in shown if s["label"] != "rest" and speech["playing"] <= s["at"] <= speech["ended"]}
    assert len(during) >= 2, (shown, speech)
    # In step with the speech: its frames take the speech's time to show,
    # though the avatar makes them in bursts.
    frames = [s for s in shown if s["label"] != "rest"]
    span = (frames[-1]["at"] - frames[0]["at"]) / 1000
    assert span >= 0.75 * (int(frames[-1]["label"]) - int(frames[0]["label"])) / 20, frames

    # Every frame of the speech came, in order, and the page knew how many to expect.
    expected = math.ceil(SPEECH_SECONDS * 16000 / 800) + 1
    assert page.text_content("#progress").startswith(f"Done: {expected} of {expected} frames")
    labels = [int(s["label"]) for s in shown if s["label"] not in ("", "rest")]
    assert labels == sorted(labels) and labels[-1] == expected - 1
    assert re.fullmatch(r"Latency from speech to frame: -?\d+ ms \(mean -?\d+ ms\)", page.text_content("#latency"))

    visit.quiet()


def test_typed_text_is_said_by_the_avatar(visit, server):
    """The server's own text-to-speech command (espeak-ng) says the
    sentence; the page shows the video and plays it."""
    visit.open()
    page = visit.page
    page.get_by_label("Text to say").fill("Hello there.")
    page.get_by_role("button", name="Say it").click()
    page.wait_for_selector("body[data-video=ready], body[data-video=error]", state="attached", timeout=9000)
    visit.shot("said")
    assert page.evaluate("document.body.dataset.video") == "ready", page.text_content("#error")
    frames = int(re.fullmatch(r"(\d+) frames\.", page.text_content("#video-status")).group(1))
    duration = page.evaluate(
        """() => new Promise((done) => {
            const v = document.getElementById('video');
            if (v.currentTime > 0) done(v.duration);
            v.ontimeupdate = () => { if (v.currentTime > 0) done(v.duration); };
        })"""
    )
    assert duration == pytest.approx(frames / 20, abs=0.1) and frames > 10
    assert page.get_by_role("link", name="Download the video").is_visible()
    visit.quiet()


def drop_file(page, path):
    """Drops the file at `path` onto the page's drop area, as a drag from
    the desktop does."""
    data = page.evaluate_handle(
        """([name, b64]) => {
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const data = new DataTransfer();
            data.items.add(new File([bytes], name, {type: 'audio/wav'}));
            return data;
        }""",
        [path.name, base64.b64encode(path.read_bytes()).decode()],
    )
    page.dispatch_event("#drop", "dragover", {"dataTransfer": data})
    page.dispatch_event("#drop", "drop", {"dataTransfer": data})


def test_speech_file_dropped_stopped_then_made_into_a_video(visit, kit, server):
    visit.open()
    page = visit.page
    drop_file(page, kit["speech"])
    visit.wait_state("live")
    assert page.evaluate("document.getElementById('file').files[0].name") == "speech.wav"
    page.get_by_role("button", name="Stop").click()
    assert visit.wait_state("stopped", "error") == "stopped", page.text_content("#error")
    visit.shot("stopped")
    assert re.fullmatch(r"Stopped after \d+ frames\.", page.text_content("#progress"))
    assert page.is_enabled("#mic") and page.is_disabled("#stop")

    expected = math.ceil(SPEECH_SECONDS * 16000 / 800) + 1
    page.get_by_role("button", name="Make the video of this speech").click()
    page.wait_for_selector("body[data-video=ready], body[data-video=error]", state="attached")
    visit.shot("video")
    assert page.evaluate("document.body.dataset.video") == "ready", page.text_content("#error")
    assert page.text_content("#video-status") == f"{expected} frames."
    duration = page.evaluate(
        """() => new Promise((done, fail) => {
            const v = document.getElementById('video');
            v.muted = true;
            v.onerror = () => fail(new Error('the video does not play: ' + (v.error && v.error.message)));
            v.ontimeupdate = () => { if (v.currentTime > 0) done(v.duration); };
            v.play().catch(fail);
        })"""
    )
    assert abs(duration - SPEECH_SECONDS) < 0.15
    link = page.get_by_role("link", name="Download the video")
    assert link.get_attribute("download") == "speech.mp4"
    assert link.get_attribute("href").startswith("blob:")
    visit.quiet()


def test_microphone_speaks_live(visit):
    visit.open()
    page = visit.page
    visit.watch()
    page.get_by_role("button", name="Speak into the microphone").click()
    visit.wait_state("live")
    visit.shot("listening")
    # The fake microphone speaks on: frames come, and they move.
    page.wait_for_function(
        "new Set(shown.filter(s => s.label !== 'rest').map(s => s.sum)).size >= 2", timeout=9000
    )
    visit.shot("speaking")
    assert re.fullmatch(r"Latency from speech to frame: -?\d+ ms \(mean -?\d+ ms\)", page.text_content("#latency"))
    page.get_by_role("button", name="Stop").click()
    assert visit.wait_state("done", "error") == "done", page.text_content("#error")
    visit.shot("done")
    # What was said before Stop all came out: the count matches what was sent.
    done = re.match(r"Done: (\d+) of (\d+) frames", page.text_content("#progress"))
    assert done and done.group(1) == done.group(2)
    assert page.is_enabled("#mic")
    visit.quiet()


def test_microphone_frames_are_shown_at_the_avatars_rate(visit):
    """The avatar makes the frames a piece of speech at a time (1.6 s of it
    here), so they come in bursts; the page shows them at the frame rate,
    held a fixed time, and not a burst at once and then a frozen face."""
    visit.open()
    page = visit.page
    visit.watch()
    page.get_by_role("button", name="Speak into the microphone").click()
    # Past 1.8 s of speech: frames of two pieces at least.
    page.wait_for_function("shown.some(s => Number(s.label) >= 36)", timeout=9000)
    visit.shot("speaking")
    frames = [s for s in page.evaluate("shown") if s["label"] not in ("", "rest")]
    gaps = [(b["at"] - a["at"]) / 1000 for a, b in zip(frames, frames[1:])]
    assert max(gaps) < 0.3, frames
    span = (frames[-1]["at"] - frames[0]["at"]) / 1000
    assert span >= 0.75 * (int(frames[-1]["label"]) - int(frames[0]["label"])) / 20, frames
    # The latency shown is the time from speech to its frame on the screen, held steady.
    latency = int(page.get_attribute("#latency", "data-ms"))
    assert 500 <= latency < 5000
    visit.quiet()


def same_text(a, b):
    address = re.compile(r"0x[0-9a-f]+")
    return address.sub("0x", a) == address.sub("0x", b)


def test_a_file_nobody_can_read_shows_the_servers_message(visit, kit, server):
    status, answer = server_answer(server.url, kit["garbage"].read_bytes())
    assert status == 400
    visit.open()
    page = visit.page
    page.get_by_label("Speech file").set_input_files(str(kit["garbage"]))
    page.wait_for_selector("#error:not([hidden])")
    visit.shot("error")
    assert page.text_content("#error-message") == answer["error"]
    # The cause as the server gave it (ffmpeg's lines name its objects by address, which differ from run to run).
    assert same_text(page.text_content("#error-cause"), answer["cause"] or "")
    assert page.get_by_role("alert").is_visible()
    # The browser logs the 400 itself; nothing else may go wrong.
    visit.quiet(allowed=[r"status of 400"])


@pytest.mark.parametrize("rate", [48000, 44100, 22050])
def test_microphone_worklet_resamples_to_16k_without_folding(visit, rate):
    """The worklet fed a 440 Hz tone and an 11 kHz tone, both at 0.25, mixed
    over two channels: out comes 16 kHz mono with the 440 Hz tone whole and
    the 11 kHz one (above the 8 kHz the output can hold) gone rather than
    folded down to 5 kHz."""
    visit.open()
    samples = visit.page.evaluate(
        """async (rate) => {
            const ctx = new OfflineAudioContext(2, rate, rate);
            await ctx.audioWorklet.addModule('/static/pcm-worklet.js');
            const node = new AudioWorkletNode(ctx, 'talvorin-pcm', {processorOptions: {pieceSamples: 1600}});
            const out = [];
            let ready;
            const full = new Promise((r) => { ready = r; });
            node.port.onmessage = (e) => {
                if (e.data.pcm) out.push(...new Int16Array(e.data.pcm));
                if (out.length >= 14400) ready();
            };
            const merge = ctx.createChannelMerger(2);
            [440, 11000].forEach((f, channel) => {
                const tone = ctx.createOscillator();
                tone.frequency.value = f;
                const level = ctx.createGain();
                level.gain.value = 0.5;  // halved again by the mix of two channels
                tone.connect(level).connect(merge, 0, channel);
                tone.start();
            });
            merge.connect(node);
            node.connect(ctx.destination);
            await ctx.startRendering();
            await full;
            return out;
        }""",
        rate,
    )
    # A second of input, in whole pieces of 100 ms (the kernel holds back its last few samples).
    assert len(samples) % 1600 == 0 and 14400 <= len(samples) <= 16000
    x = np.array(samples[400:14400], float) / 32767  # past the leading edge: 14000 samples, 0.875 s
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) / (np.hanning(len(x)).sum() / 2)
    freqs = np.fft.rfftfreq(len(x), 1 / 16000)
    at = lambda f: spectrum[np.abs(freqs - f) < 30].max()  # noqa: E731
    assert at(440) == pytest.approx(0.25, rel=0.05)
    assert at(5000) < 0.25 / 100  # 40 dB down
    # Nothing else crept in: the tone is the signal.
    assert np.abs(x).max() < 0.27
    visit.quiet()


def live_refusal(server):
    """How /live refuses a speaker now: (close code, reason), as a plain
    WebSocket client sees it."""
    import asyncio

    import aiohttp

    async def speak():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(server.ws_url, origin=server.url.rstrip("/")) as ws:
                await ws.send_bytes(bytes(3200))
                message = await ws.receive(timeout=8)
                return ws.close_code, message.extra

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(asyncio.run, speak()).result()


def wait_for_renders(server, running):
    """Returns once the server's metrics count renders running that match
    `running` (a pattern of the count)."""
    line = re.compile(rf"^talvorin_renders_running {running}(\.0)?$", re.M)
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        with urllib.request.urlopen(server.url + "metrics", timeout=5) as r:
            if line.search(r.read().decode()):
                return
        threading.Event().wait(0.02)  # between looks
    raise AssertionError(f"the renders running never matched {running}")


@pytest.fixture(scope="module")
def strict_server(kit):
    """One render at a time, no queue, and uploads smaller than the speech file."""
    s = serve_support.start(kit["avatar"], "--renders", "1", "--queue", "0", "--max-upload", "100000")
    yield s
    s.stop()


def test_the_servers_refusals_are_said_in_the_page(site, strict_server, kit, tmp_path):
    browser = site[1]
    holder = Visit(browser, strict_server.url, tmp_path / "holder")
    asker = Visit(browser, strict_server.url, tmp_path / "asker")
    try:
        # One page speaks into the microphone and holds the only slot.
        holder.open()
        holder.page.get_by_role("button", name="Speak into the microphone").click()
        wait_for_renders(strict_server, "[1-9]")
        holder.shot("holding")

        asker.open()
        page = asker.page
        code, reason = live_refusal(strict_server)
        assert code == 1013 and reason
        page.get_by_label("Speech file").set_input_files(str(kit["speech"]))
        page.wait_for_selector("#error:not([hidden])")
        asker.shot("live-busy")
        assert page.text_content("#error-message") == reason
        assert page.evaluate("document.body.dataset.state") == "error"

        # A file only the server could read, while it is busy: its 503.
        status, answer = server_answer(strict_server.url, kit["garbage"].read_bytes())
        assert status == 503
        page.get_by_label("Speech file").set_input_files(str(kit["garbage"]))
        page.wait_for_function(f"document.getElementById('error-message').textContent === {json.dumps(answer['error'])}")
        asker.shot("render-busy")

        # The holder stops: its render ends, though its page still shows the last frames.
        holder.page.get_by_role("button", name="Stop").click()
        wait_for_renders(strict_server, "0")

        # A file bigger than the server takes: spoken live, but its video is refused.
        status, answer = server_answer(strict_server.url, kit["speech"].read_bytes())
        assert status == 413
        page.get_by_label("Speech file").set_input_files(str(kit["speech"]))
        asker.wait_state("live")
        page.get_by_role("button", name="Make the video of this speech").click()
        page.wait_for_function(f"document.getElementById('error-message').textContent === {json.dumps(answer['error'])}")
        asker.shot("too-big")
        assert page.is_hidden("#video")
        assert holder.wait_state("done", "error") == "done", holder.page.text_content("#error")
        holder.quiet()
        # The browser logs each refused request itself; nothing else may go wrong.
        asker.quiet(allowed=[r"status of (503|413)"])
    finally:
        holder.close()
        asker.close()


@pytest.fixture(scope="module")
def queue_server(kit):
    """One render at a time, and a place for one more to wait."""
    s = serve_support.start(kit["avatar"], "--renders", "1", "--queue", "1")
    yield s
    s.stop()


def test_a_tab_that_waits_for_a_slot_says_so_and_stops(site, queue_server, kit, tmp_path):
    browser = site[1]
    holder = Visit(browser, queue_server.url, tmp_path / "holder")
    asker = Visit(browser, queue_server.url, tmp_path / "asker")
    try:
        holder.open()
        holder.page.get_by_role("button", name="Speak into the microphone").click()
        wait_for_renders(queue_server, "[1-9]")

        asker.open()
        page = asker.page
        page.get_by_label("Speech file").set_input_files(str(kit["speech"]))
        asker.wait_state("waiting")
        asker.shot("waiting")
        assert page.text_content("#progress") == "Waiting for a free render slot: place 1 in the queue."
        page.get_by_role("button", name="Stop").click()
        assert asker.wait_state("stopped", "error") == "stopped", page.text_content("#error")
        assert page.text_content("#progress") == "Stopped while waiting for a free render slot."
        # It let go of its place: the holder still renders, and the next tab waits first in line again.
        assert holder.page.evaluate("document.body.dataset.state") == "live"
        again = tmp_path / "again.wav"  # a new name: the picker tells a new pick
        again.write_bytes(kit["speech"].read_bytes())
        page.get_by_label("Speech file").set_input_files(str(again))
        asker.wait_state("waiting")
        assert "place 1" in page.text_content("#progress")

        # Once the holder stops, the waiting file gets the slot and is spoken.
        holder.page.get_by_role("button", name="Stop").click()
        assert asker.wait_state("live", "error") == "live", page.text_content("#error")
        assert page.text_content("#progress").startswith("Frame ")
        holder.quiet()
        asker.quiet()
    finally:
        holder.close()
        asker.close()
