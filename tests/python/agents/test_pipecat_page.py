"""The Pipecat example end to end: examples/pipecat/run.py started as a user
starts it, its page in Debian's Chromium (headless, driven by Playwright by
its path), WebRTC between the two on this machine. The avatar is the demo's
small one, whose mouth opens with the loudness of the speech; the fake
microphone plays a speech-like hum."""

import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pipecat", reason="the Pipecat extra is not installed (pip install '.[pipecat]')")

import demo  # noqa: E402
from host_kit import STOPS_AT_DEFAULT  # noqa: E402

import talvorin  # noqa: E402

REPO = Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "examples" / "pipecat" / "run.py"
CHROMIUM = "/usr/bin/chromium"
_URL = re.compile(r"^open (http://\S+/) in a browser")


def hum(seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / rate) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * 32767 * voice).astype("<i2")


def write_wav(path, samples, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return path


class Example:
    """run.py AVATAR --port 0 ...: its URL, its process (a session of its own)."""

    def __init__(self, avatar, *args):
        self.proc = subprocess.Popen(
            [*STOPS_AT_DEFAULT, sys.executable, str(EXAMPLE), str(avatar), "--port", "0", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        line = self.proc.stdout.readline()
        found = _URL.match(line)
        if not found:
            self.proc.kill()
            raise AssertionError(f"the example did not start: {line!r}\n{self.proc.communicate(timeout=10)[1]}")
        self.url = found.group(1)

    def stop(self, signum=signal.SIGINT, timeout=8):
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def left_in_session(sid):
    """The processes of session `sid` still there (zombies too)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # the session id, after state, ppid, pgrp
            found.append(int(pid))
    return found


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("pipecat-page")
    avatar = demo.make_bundle(root)
    # Where the mouth is: the pixels that speech changes from the avatar at rest.
    with talvorin.open(avatar) as a:
        rest = next(iter(a.render(bytes(3200))))
        moved = np.stack([np.abs(f.astype(int) - rest.astype(int)).max(axis=2) > 40
                          for f in a.render(hum(1.5, 16000).tobytes())]).any(axis=0)
    ys, xs = np.nonzero(moved)
    speech = write_wav(root / "speech.wav", hum(1.5, 22050), 22050)
    return {
        "avatar": avatar,
        "mouth": [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1],
        "microphone": write_wav(root / "microphone.wav", hum(4, 48000), 48000),
        # A TTS command as a user may give one: it writes a WAV of its own at {wav}.
        "tts": f"cp {speech} {{wav}}",
    }


@pytest.fixture(scope="module")
def site(kit):
    """The example and the browser, started side by side: (example, browser)."""
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"{CHROMIUM} is missing: scripts/setup installs Chromium")
    from playwright.sync_api import sync_playwright

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        starting = pool.submit(Example, kit["avatar"], "--tts-command", kit["tts"])
        try:
            with sync_playwright() as p:
                b = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=[
                    "--autoplay-policy=no-user-gesture-required",
                    "--use-fake-device-for-media-stream",
                    "--use-fake-ui-for-media-stream",
                    f"--use-file-for-fake-audio-capture={kit['microphone']}",
                ])
                yield starting.result(), b
                b.close()
        finally:
            assert starting.result().stop() == 0


@pytest.fixture
def page(site, tmp_path):
    example, browser = site
    context = browser.new_context()
    page = context.new_page()
    page.set_default_timeout(8000)
    problems = []
    page.on("console", lambda m: m.type == "error" and problems.append(m.text))
    page.on("pageerror", lambda e: problems.append(f"uncaught: {e}"))
    page.goto(example.url)
    yield page
    page.screenshot(path=str(tmp_path / "last.png"))
    context.close()
    assert problems == []


def connect(page):
    page.click("#connect")
    page.wait_for_selector("body[data-state=connected]")
    page.wait_for_function("document.getElementById('avatar').readyState >= 2")  # frames decoded, playing


def mouth(page, box):
    """The mouth region of the video as it shows now: its mean level, and
    (once) the video's size."""
    return page.evaluate(
        """([x0, y0, x1, y1]) => {
            const v = document.getElementById('avatar');
            const c = window.grab || (window.grab = document.createElement('canvas'));
            c.width = v.videoWidth; c.height = v.videoHeight;
            const g = c.getContext('2d', {willReadFrequently: true});
            g.drawImage(v, 0, 0);
            const d = g.getImageData(x0, y0, x1 - x0, y1 - y0).data;
            let sum = 0;
            for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
            return [sum / (d.length / 4 * 3), v.videoWidth, v.videoHeight];
        }""", box)


def media(page):
    """What the page's peer connection took in: frames decoded, audio samples."""
    return page.evaluate(
        """async () => {
            const out = {video: 0, audio: 0, tracks: document.getElementById('avatar').srcObject
                         .getTracks().filter((t) => t.readyState === 'live').map((t) => t.kind).sort()};
            (await pc.getStats()).forEach((r) => {
                if (r.type === 'inbound-rtp' && r.kind === 'video') out.video = r.framesDecoded;
                if (r.type === 'inbound-rtp' && r.kind === 'audio') out.audio = r.totalSamplesReceived;
            });
            return out;
        }""")


def watch_mouth(page, box, seconds):
    levels, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        levels.append(mouth(page, box)[0])
        time.sleep(0.04)
    return np.array(levels)


def test_the_page_shows_the_avatar_saying_what_is_typed(page, kit):
    connect(page)
    level, width, height = mouth(page, kit["mouth"])
    assert (width, height) == (416, 720)  # the avatar's own size
    at_rest = watch_mouth(page, kit["mouth"], 0.5)
    before = media(page)
    assert before["tracks"] == ["audio", "video"]

    page.fill("#text", "Hello there.")
    page.click("#say")
    speaking = watch_mouth(page, kit["mouth"], 2.5)
    after = media(page)

    assert np.ptp(at_rest) < 2, "the avatar at rest should hold still"
    assert np.ptp(speaking) > 8 * max(np.ptp(at_rest), 1), "the mouth does not move while the speech plays"
    assert after["video"] - before["video"] >= 30  # about 20 frames a second decoded
    assert after["audio"] - before["audio"] >= 48000 * 2  # the audio track plays all along


def test_echo_mode_repeats_the_microphone(page, kit):
    connect(page)
    page.check("input[value=echo]")
    at_rest = watch_mouth(page, kit["mouth"], 0.3)
    page.click("#talk")
    page.wait_for_selector("#talk[aria-pressed=true]")
    time.sleep(1.5)  # the fake microphone hums meanwhile
    page.click("#talk")
    repeating = watch_mouth(page, kit["mouth"], 2.5)
    assert np.ptp(repeating) > 8 * max(np.ptp(at_rest), 1), "the avatar did not repeat the microphone"


def test_ctrl_c_ends_the_example_and_leaves_nothing(kit, site):
    served = Example(kit["avatar"], "--tts-command", kit["tts"])
    context = site[1].new_context()
    try:
        page = context.new_page()
        page.set_default_timeout(8000)
        page.goto(served.url)
        connect(page)
        page.click("#say")
        watch_mouth(page, kit["mouth"], 0.5)  # speaking now
        assert served.stop(signal.SIGINT) == 0
        assert left_in_session(served.proc.pid) == []
        page.wait_for_selector("body[data-state=closed], body[data-state=failed]", timeout=8000)
    finally:
        context.close()
        served.stop(signal.SIGKILL)


@pytest.mark.parametrize("headers", [
    {"Origin": "http://another.site"},  # another site's page in the user's browser
    {"Host": "rebound.example"},  # a name another site made to point at 127.0.0.1
])
def test_the_example_answers_only_its_own_page(site, headers):
    import urllib.error
    import urllib.request

    example, _ = site
    request = urllib.request.Request(example.url + "offer", data=b'{"sdp": "v=0", "type": "offer"}',
                                     headers={"Content-Type": "text/plain", **headers})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=5)
    assert refused.value.code == 403
