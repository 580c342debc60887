"""The render server on the demo avatar, started as a user starts it: live
latency and pace over /live at real-time pace, POST /render against the
command line, throughput with four render slots against one, and the
server's memory and counts after many renders, a long live stream and
200 disconnects.

BENCH_SERVE_LIVE_SECONDS sets the long live stream's length in seconds of
speech (default 600; 3600 for the full hour). That stream is sent as fast as
the server takes it, so it takes far less than its length."""

import asyncio
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import aiohttp
import numpy as np

import demo

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "serve"))
import serve_support  # noqa: E402  (the tests' launcher: the server as a user starts it)

PIECE = 1600  # samples a message at real-time pace: 0.1 s
CHUNK_SECONDS = 1.6
LATENCY_TARGET = CHUNK_SECONDS + 0.3
LAST_FRAME_TARGET = 2.0
FPS_TARGET = 20.0
POST_TARGET = 1.10
THROUGHPUT_TARGET = 2.5
MEMORY_TARGET = 0.10


def _pcm(seconds):
    return (np.clip(demo.speech_like(seconds), -1, 1) * 32767).astype("<i2").tobytes()


def _line(name, value, unit, target, ok):
    verdict = "" if ok is None else ("  OK" if ok else "  MISSED")
    print(f"   {name:<44} {value:>9} {unit:<4} ({target}){verdict}", flush=True)


def _rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


async def _live(url, pcm, paced):
    """Streams `pcm` over /live (at real-time pace when `paced`, else as fast
    as the server takes it); returns (first PCM sent, last PCM sent, frame
    arrival times, end message)."""
    arrivals = []
    async with aiohttp.ClientSession() as session, session.ws_connect(url, max_msg_size=0) as ws:
        async def receive():
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.BINARY:
                    arrivals.append(time.perf_counter())
                else:
                    return json.loads(msg.data)

        receiver = asyncio.ensure_future(receive())
        step = PIECE * 2
        start = time.perf_counter()
        for k, i in enumerate(range(0, len(pcm), step)):
            if paced:
                await asyncio.sleep(max(0.0, start + k * PIECE / 16000 - time.perf_counter()))
            await ws.send_bytes(pcm[i:i + step])
        sent = time.perf_counter()
        await ws.send_str('{"end": true}')
        end = await receiver
    return start, sent, arrivals, end


def _post(url, wav_bytes):
    import http.client
    host, port = url.split("//", 1)[1].rstrip("/").rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=600)
    try:
        conn.request("POST", "/render", body=wav_bytes)
        response = conn.getresponse()
        body = response.read()
        assert response.status == 200, body[:300]
        return int(response.getheader("X-Talvorin-Frames"))
    finally:
        conn.close()


async def _posts(url, wav_bytes, clients):
    loop = asyncio.get_running_loop()
    t = time.perf_counter()
    await asyncio.gather(*(loop.run_in_executor(None, _post, url, wav_bytes) for _ in range(clients)))
    return time.perf_counter() - t


def _pace_and_latency(avatar):
    served = serve_support.start(avatar)
    try:
        pcm = _pcm(60)
        asyncio.run(_live(served.ws_url, _pcm(3), paced=False))  # warm-up
        start, sent, arrivals, end = asyncio.run(_live(served.ws_url, pcm, paced=True))
    finally:
        served.stop()
    assert end.get("frames") == len(arrivals), end
    first = arrivals[0] - start
    last = arrivals[-1] - sent
    fps = (len(arrivals) - 1) / (arrivals[-1] - arrivals[0])
    _line("live: first PCM sent -> first frame", f"{first:.2f}", "s", f"target <= {LATENCY_TARGET:.1f} s",
          first <= LATENCY_TARGET)
    _line("live: end of speech -> last frame", f"{last:.2f}", "s", f"target <= {LATENCY_TARGET:.1f} s",
          last <= LATENCY_TARGET)
    _line("pace, 60 s at real time: last frame after end", f"{last:.2f}", "s", f"target <= {LAST_FRAME_TARGET:.1f} s",
          last <= LAST_FRAME_TARGET)
    _line("pace, 60 s at real time: frames sustained", f"{fps:.1f}", "fps", f"target >= {FPS_TARGET:.0f} fps",
          fps >= FPS_TARGET)


def _post_against_cli(avatar, root):
    wav = demo.write_wav(root / "speech59.wav", demo.speech_like(59))
    out = root / "cli.mp4"
    walls = {"cli": [], "post": []}
    served = serve_support.start(avatar)
    try:
        body = wav.read_bytes()
        _post(served.url, body)  # warm-up
        for _ in range(2):
            t = time.perf_counter()
            subprocess.run([sys.executable, "-m", "talvorin", "render", str(avatar), str(wav), "-o", str(out)],
                           check=True, capture_output=True)
            walls["cli"].append(time.perf_counter() - t)
            t = time.perf_counter()
            _post(served.url, body)
            walls["post"].append(time.perf_counter() - t)
    finally:
        served.stop()
    cli, post = min(walls["cli"]), min(walls["post"])
    _line("POST /render, 59 s of speech", f"{post:.2f}", "s", "no target", None)
    _line("command line render, the same speech", f"{cli:.2f}", "s", "no target", None)
    _line("POST /render / command line", f"{post / cli:.2f}", "x", f"target <= {POST_TARGET:.2f} x",
          post / cli <= POST_TARGET)


def _throughput(avatar, root):
    wav = demo.write_wav(root / "speech15.wav", demo.speech_like(15)).read_bytes()
    walls = {}
    for renders in (1, 4):
        served = serve_support.start(avatar, "--renders", str(renders))
        try:
            asyncio.run(_posts(served.url, wav, renders))  # warm-up, each slot
            walls[renders] = asyncio.run(_posts(served.url, wav, 4))
        finally:
            served.stop()
    cores = len(os.sched_getaffinity(0))
    ratio = walls[1] / walls[4]

    def threads(renders):  # as the server divides them, unless set here
        return os.environ.get("LIBSPOOL_THREADS") or str(max(1, cores // renders))

    _line("4 clients, --renders 1 (queued)", f"{walls[1]:.2f}", "s", f"no target; LiteRT threads {threads(1)}", None)
    _line("4 clients, --renders 4", f"{walls[4]:.2f}", "s", f"no target; LiteRT threads {threads(4)} a host", None)
    _line(f"throughput --renders 4 / --renders 1 ({cores} cores)", f"{ratio:.2f}", "x",
          f"target >= {THROUGHPUT_TARGET} x on 8 cores", ratio >= THROUGHPUT_TARGET)


async def _disconnects(url, pcm, count):
    async with aiohttp.ClientSession() as session:
        for _ in range(count):
            ws = await session.ws_connect(url)
            await ws.send_bytes(pcm)
            msg = await ws.receive()
            assert msg.type == aiohttp.WSMsgType.BINARY, msg
            await ws.close()


def _memory(avatar, root):
    live_seconds = int(os.environ.get("BENCH_SERVE_LIVE_SECONDS", "600"))
    wav = demo.write_wav(root / "speech1.wav", demo.speech_like(1)).read_bytes()
    served = serve_support.start(avatar, "--queue", "1")
    pid = served.proc.pid
    try:
        _post(served.url, wav)
        first = _rss(pid)
        for _ in range(199):
            _post(served.url, wav)
        after_renders = _rss(pid)
        pcm = _pcm(live_seconds)
        asyncio.run(_live(served.ws_url, pcm, paced=False))
        after_live = _rss(pid)
        before = serve_support.counts(pid)
        asyncio.run(_disconnects(served.ws_url, _pcm(4), 200))
        asyncio.run(_live(served.ws_url, _pcm(1), paced=False))  # and it renders at once after them
        after_cuts = _rss(pid)
        deadline = time.monotonic() + 5
        while (cuts_counts := serve_support.counts(pid)) != before and time.monotonic() < deadline:
            time.sleep(0.05)  # the last connection's socket closes as the server sees it go
    finally:
        served.stop()
    mib = 1 << 20
    _line("server RSS after the first render", f"{first / mib:.0f}", "MiB", "no target", None)
    for name, value in ((f"server RSS after 200 renders", after_renders),
                        (f"server RSS after a {live_seconds} s live stream", after_live),
                        ("server RSS after 200 disconnects", after_cuts)):
        growth = value / first - 1
        _line(name, f"{value / mib:.0f}", "MiB", f"{growth:+.1%}; target at most +{MEMORY_TARGET:.0%}",
              growth <= MEMORY_TARGET)
    _line("threads, fds, children after 200 disconnects", "{}/{}/{}".format(*cuts_counts), "",
          "before: {}/{}/{}; target the same".format(*before), cuts_counts == before)


def main():
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        avatar = demo.make_bundle(root)
        _pace_and_latency(avatar)
        _post_against_cli(avatar, root)
        _throughput(avatar, root)
        _memory(avatar, root)


if __name__ == "__main__":
    main()
