"""GET /live against clients that misbehave: one that reads nothing, one
that goes quiet mid-utterance, connections that wait for a slot (their
place, and their interrupt, end or close read while they wait), clients
that drop as their utterance ends, other sample rates, and an utterance
longer than --max-seconds. The server runs with a short read bound."""

import asyncio
import json
import re
import socket
import time
import urllib.request

import aiohttp
import numpy as np
import pytest

from serve_support import frame_count, make_avatar, speech, start
from test_serve_live import connect, first_frame, receive_utterance, run, speak

READ_SECONDS = 2.5


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve-live-bounds")
    served = start(make_avatar(root), "--queue", "3", env={"TALVORIN_SERVE_READ_SECONDS": str(READ_SECONDS)})
    yield served
    assert served.stop() == 143


def gauges(served):
    with urllib.request.urlopen(served.url + "metrics", timeout=10) as answer:
        text = answer.read().decode()
    return {name: float(value) for name, value in
            re.findall(r"^(talvorin_(?:live_connections|queue_depth|renders_running)) (\S+)$", text, re.M)}


def settles(served, expected, timeout=5.0):
    end = time.monotonic() + timeout
    while (got := gauges(served)) != expected and time.monotonic() < end:
        time.sleep(0.05)
    return got


async def microphone(ws):
    """Speech at its own pace, a tenth of a second at a time, until cancelled."""
    pcm = speech(0.1)
    while True:
        await ws.send_bytes(pcm)
        await asyncio.sleep(0.1)


def test_a_client_that_reads_nothing_is_closed_with_a_reason_and_its_slot_freed(served):
    """A client that sends speech and reads none of its frames: once its
    frames can no longer be sent for the read bound, its connection is
    closed (the reason comes after the frames it had not read) and the
    next connection renders in the slot. Then the client reads again."""

    def small_window(addr_info):
        sock = socket.socket(addr_info[0], addr_info[1], addr_info[2])
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 17)  # the frames fill the buffers within seconds
        return sock

    async def go():
        connector = aiohttp.TCPConnector(socket_factory=small_window)
        async with aiohttp.ClientSession(connector=connector) as deaf_session, \
                aiohttp.ClientSession() as session:
            deaf = await connect(served, deaf_session).__aenter__()
            sending = asyncio.ensure_future(speak(deaf, speech(30.0)))  # may wait while the server reads no more
            await asyncio.sleep(0.5)
            async with connect(served, session) as next_ws:
                await speak(next_ws, speech(0.5))
                await next_ws.send_str('{"end": true}')
                frame = await first_frame(next_ws, timeout=30)  # once the slot is free
                assert frame.type == aiohttp.WSMsgType.BINARY
                read = 0
                while (msg := await asyncio.wait_for(deaf.receive(), 10)).type == aiohttp.WSMsgType.BINARY:
                    read += 1
                rest = await receive_utterance(next_ws)
            sending.cancel()
            await asyncio.gather(sending, return_exceptions=True)
            return read, msg, rest

    read, msg, rest = run(go())
    # The close frame, its reason last, reaches the client as it reads again
    # within the read bound; the speech it sent meanwhile was read and dropped.
    assert msg.type == aiohttp.WSMsgType.CLOSE, msg
    assert msg.data == 1008
    assert msg.extra == f"the client read nothing for {READ_SECONDS:g} s: the connection is closed and its " \
                        "render slot freed"
    assert 0 < read < frame_count(30 * 16000)
    assert 1 + len(rest.frames) == rest.end["frames"] == frame_count(8000)
    with urllib.request.urlopen(served.url + "metrics", timeout=10) as answer:
        assert 'talvorin_renders_interrupted_total{api="live",reason="not_reading"} 1.0' in answer.read().decode()
    idle = {"talvorin_live_connections": 0, "talvorin_queue_depth": 0, "talvorin_renders_running": 0}
    assert settles(served, idle) == idle


def test_an_utterance_that_gets_no_more_speech_ends_after_the_bound(served):
    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as ws:
            await speak(ws, speech(1.0))
            sent = time.monotonic()
            quiet = await asyncio.wait_for(receive_utterance(ws), READ_SECONDS + 20)
            waited = time.monotonic() - sent
            # It ended as {"end": true} would have: the connection speaks again.
            await speak(ws, speech(0.5))
            await ws.send_str('{"end": true}')
            return quiet, waited, await receive_utterance(ws)

    quiet, waited, after = run(go())
    assert quiet.end == {"frames": frame_count(16000), "render_seconds": quiet.end["render_seconds"]}
    assert len(quiet.frames) == frame_count(16000)
    assert waited >= READ_SECONDS - 0.1
    assert after.end["frames"] == frame_count(8000) == len(after.frames)


def test_waiting_connections_are_told_their_place_and_read_while_they_wait(served):
    """One connection speaks as a microphone does; three wait behind it.
    The first waiter's interrupt, the second's close and the third's end
    are all taken while they wait, and the places move with them."""

    async def go():
        async with aiohttp.ClientSession() as session:
            holder = await connect(served, session).__aenter__()
            speaking = asyncio.ensure_future(microphone(holder))
            assert (await first_frame(holder)).type == aiohttp.WSMsgType.BINARY  # it holds the only slot
            waiters, told = [], []
            for _ in range(3):
                ws = await connect(served, session).__aenter__()
                await ws.send_bytes(speech(0.5))
                waiters.append(ws)
                told.append([json.loads((await asyncio.wait_for(ws.receive(), 10)).data)])
            first, second, third = waiters
            await first.send_str('{"interrupt": true}')
            told[0].append(json.loads((await asyncio.wait_for(first.receive(), 10)).data))
            for i in (1, 2):
                told[i].append(json.loads((await asyncio.wait_for(waiters[i].receive(), 10)).data))
            await second.close()
            told[2].append(json.loads((await asyncio.wait_for(third.receive(), 10)).data))
            await third.send_str('{"end": true}')
            depth = gauges(served)
            speaking.cancel()
            await asyncio.gather(speaking, return_exceptions=True)
            await holder.send_str('{"end": true}')
            held = await receive_utterance(holder)
            got = await asyncio.wait_for(receive_utterance(third), 20)
            for ws in (holder, first, third):
                await ws.close()
            return told, depth, held, got

    told, depth, held, got = run(go())
    assert told == [
        [{"queued": 1}, {"frames": 0, "interrupted": True}],
        [{"queued": 2}, {"queued": 1}],
        [{"queued": 3}, {"queued": 2}, {"queued": 1}],
    ]
    assert depth == {"talvorin_live_connections": 3, "talvorin_queue_depth": 1, "talvorin_renders_running": 1}
    assert "render_seconds" in held.end
    assert got.queued == [] and got.end == {"frames": frame_count(8000), "render_seconds": got.end["render_seconds"]}
    assert len(got.frames) == frame_count(8000)
    assert settles(served, {"talvorin_live_connections": 0, "talvorin_queue_depth": 0,
                            "talvorin_renders_running": 0}) == {
        "talvorin_live_connections": 0, "talvorin_queue_depth": 0, "talvorin_renders_running": 0}


def test_clients_that_drop_as_their_utterance_ends_leave_no_connection_counted(served):
    async def go():
        async with aiohttp.ClientSession() as session:
            for _ in range(10):
                ws = await connect(served, session).__aenter__()
                await speak(ws, speech(0.3))
                await ws.send_str('{"end": true}')
                ws._response.connection.transport.abort()

    run(go())
    idle = {"talvorin_live_connections": 0, "talvorin_queue_depth": 0, "talvorin_renders_running": 0}
    assert settles(served, idle, timeout=10) == idle
    assert not [line for line in served.log if line and "Task was destroyed" in line]


def rate_speech(seconds, rate):
    """speech() at another sample rate: the same sound, sampled at `rate`."""
    t = np.arange(int(seconds * rate)) / rate
    voice = np.sin(2 * np.pi * (140 + 30 * np.sin(2 * np.pi * 0.7 * t)) * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * 32767 * voice).astype("<i2").tobytes()


@pytest.mark.parametrize("rate", [24000, 48000, 8000])
def test_speech_at_another_sample_rate_is_resampled(served, rate):
    async def go():
        async with aiohttp.ClientSession() as session, \
                session.ws_connect(f"{served.ws_url}?sample_rate={rate}",
                                   headers={"Origin": served.url.rstrip("/")}) as ws:
            await ws.send_str("hello")
            wrong = await receive_utterance(ws)
            await speak(ws, rate_speech(1.02, rate), piece=rate // 5 + 1)
            await ws.send_str('{"end": true}')
            return wrong, await receive_utterance(ws)

    wrong, got = run(go())
    khz = f"{rate // 1000} kHz"
    assert wrong.end == {"error": 'a text message must be {"end": true} or {"interrupt": true}; the speech goes in '
                                  f"binary messages of {khz} mono 16-bit little-endian PCM",
                         "cause": None, "type": "bad_request"}
    # 1.02 s is 16,320 samples at 16 kHz, as the render resamples it.
    assert got.end["frames"] == frame_count(16320) == len(got.frames)
    assert len({jpeg for _, jpeg in got.frames}) > 1  # the mouth moves


@pytest.mark.parametrize("query, message", [
    ("sample_rate=0", "sample_rate must be from 1 to 384000; got 0"),
    ("sample_rate=384001", "sample_rate must be from 1 to 384000; got 384001"),
    ("sample_rate=-16000", "sample_rate must be a whole number of samples a second, such as 16000, 24000 or 48000; "
                           "got '-16000'"),
    ("sample_rate=16k", "sample_rate must be a whole number of samples a second, such as 16000, 24000 or 48000; "
                        "got '16k'"),
    ("sample_rate=", "sample_rate must be a whole number of samples a second, such as 16000, 24000 or 48000; got ''"),
    ("sample_rate=16000&sample_rate=48000", "sample_rate must be a whole number of samples a second, such as 16000, "
                                            "24000 or 48000; got '48000'"),
])
def test_a_bad_sample_rate_is_refused_before_the_connection_opens(served, query, message):
    async def go():
        async with aiohttp.ClientSession() as session:
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await session.ws_connect(f"{served.ws_url}?{query}", headers={"Origin": served.url.rstrip("/")})
            async with session.get(f"{served.ws_url.replace('ws', 'http', 1)}?{query}",
                                   headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                            "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "x3JJHMbDL1EzLkh9GBhXDw==",
                                            "Origin": served.url.rstrip("/")}) as answer:
                return refused.value.status, answer.status, await answer.json()

    status, again, body = run(go())
    assert status == again == 400
    assert body == {"error": message, "cause": None, "type": "bad_request"}


def test_an_utterance_longer_than_max_seconds_is_cut_there(tmp_path):
    served = start(make_avatar(tmp_path), "--max-seconds", "1")

    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as ws:
            await speak(ws, speech(2.5), piece=3001)
            await ws.send_str('{"end": true}')  # taken as the end of what was dropped
            cut = await receive_utterance(ws)
            await speak(ws, speech(0.5))
            await ws.send_str('{"end": true}')
            return cut, await receive_utterance(ws)

    try:
        cut, after = run(go())
    finally:
        assert served.stop() == 143
    assert len(cut.frames) == frame_count(16000)  # the first second's frames
    assert cut.end == {"error": "the audio is longer than this server takes (1 second at most; its --max-seconds "
                                "option sets that)", "cause": None, "type": "too_large"}
    assert after.end == {"frames": frame_count(8000), "render_seconds": after.end["render_seconds"]}
