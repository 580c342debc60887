"""GET /live, the WebSocket: PCM in, each frame out as a JPEG as it is made,
the message that ends each utterance, interrupts, bad input, and
disconnects that leave the server as it was."""

import asyncio
import json
import struct

import aiohttp
import pytest
import simplejpeg

from serve_support import counts, frame_count, make_avatar, speech, start


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve-live")
    served = start(make_avatar(root), "--queue", "0")
    yield served
    assert served.stop() == 143


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


class Utterance:
    """What one utterance gave: its places in the wait queue, the frames
    (index, JPEG) and the last message."""

    def __init__(self):
        self.queued = []
        self.frames = []
        self.end = None


async def receive_utterance(ws):
    got = Utterance()
    async for msg in ws:
        if msg.type == aiohttp.WSMsgType.BINARY:
            got.frames.append((struct.unpack("<I", msg.data[:4])[0], msg.data[4:]))
        elif msg.type == aiohttp.WSMsgType.TEXT:
            message = json.loads(msg.data)
            if set(message) == {"queued"}:
                got.queued.append(message["queued"])
                continue
            got.end = message
            return got
        else:
            break
    return got


async def first_frame(ws, timeout=20):
    """The first frame's message, past the places in the wait queue."""
    while True:
        msg = await asyncio.wait_for(ws.receive(), timeout)
        if msg.type != aiohttp.WSMsgType.TEXT or set(json.loads(msg.data)) != {"queued"}:
            return msg


async def speak(ws, pcm, piece=3200):
    for i in range(0, len(pcm), piece):
        await ws.send_bytes(pcm[i:i + piece])


def connect(served, session, **kw):
    return session.ws_connect(served.ws_url, headers={"Origin": served.url.rstrip("/")}, **kw)


def test_frames_come_as_jpegs_in_order_then_the_count(served):
    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as ws:
            pcm = speech(2.5)
            await speak(ws, pcm, piece=3201)  # odd-sized pieces: samples split between messages
            await ws.send_str(json.dumps({"end": True}))
            first = await receive_utterance(ws)
            # The connection speaks again.
            await speak(ws, pcm[:32000])
            await ws.send_str('{"end": true}')
            second = await receive_utterance(ws)
            return pcm, first, second

    pcm, first, second = run(go())
    n = frame_count(len(pcm) // 2)
    assert [i for i, _ in first.frames] == list(range(n))
    assert first.end["frames"] == n and first.end["render_seconds"] > 0
    images = [simplejpeg.decode_jpeg(jpeg) for _, jpeg in first.frames]
    assert {image.shape for image in images} == {(720, 416, 3)}
    assert len({image.tobytes() for image in images}) > 1  # the mouth moves
    assert [i for i, _ in second.frames] == list(range(frame_count(16000)))
    assert second.end["frames"] == frame_count(16000)


def test_interrupt_abandons_and_the_connection_speaks_again(served):
    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as ws:
            await speak(ws, speech(4.0))
            # Wait for a frame, so the render is under way.
            msg = await ws.receive()
            assert msg.type == aiohttp.WSMsgType.BINARY
            await ws.send_str('{"interrupt": true}')
            interrupted = await receive_utterance(ws)
            await ws.send_str('{"interrupt": true}')  # nothing to interrupt
            idle = await receive_utterance(ws)
            await speak(ws, speech(1.0))
            await ws.send_str('{"end": true}')
            after = await receive_utterance(ws)
            return interrupted, idle, after

    interrupted, idle, after = run(go())
    assert interrupted.end["interrupted"] is True
    assert 1 <= interrupted.end["frames"] < frame_count(4 * 16000)
    assert idle.end == {"frames": 0, "interrupted": True}
    assert after.end["frames"] == frame_count(16000) == len(after.frames)


@pytest.mark.parametrize("case", ["text where PCM is due", "not JSON", "empty frames", "half a sample at the end",
                                  "end without speech", "tiny messages"])
def test_bad_input_gets_an_answer_and_the_connection_goes_on(served, case):
    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as ws:
            answers = []
            if case == "text where PCM is due":
                await speak(ws, speech(0.5))
                await ws.send_str("hello")
                answers.append(await receive_utterance(ws))
                await ws.send_str('{"end": true}')
                answers.append(await receive_utterance(ws))
            elif case == "not JSON":
                await ws.send_str("{\x00")
                answers.append(await receive_utterance(ws))
            elif case == "empty frames":
                await ws.send_bytes(b"")
                await speak(ws, speech(0.5))
                await ws.send_bytes(b"")
                await ws.send_str('{"end": true}')
                answers.append(await receive_utterance(ws))
            elif case == "half a sample at the end":
                await ws.send_bytes(speech(0.5) + b"\x01")
                await ws.send_str('{"end": true}')
                answers.append(await receive_utterance(ws))
            elif case == "end without speech":
                await ws.send_str('{"end": true}')
                answers.append(await receive_utterance(ws))
            elif case == "tiny messages":
                pcm = speech(0.625)  # 10,000 samples, one message each
                for i in range(0, len(pcm), 2):
                    await ws.send_bytes(pcm[i:i + 2])
                await ws.send_str('{"end": true}')
                answers.append(await receive_utterance(ws))
            # Whatever came before, the connection renders again.
            await speak(ws, speech(0.5))
            await ws.send_str('{"end": true}')
            answers.append(await receive_utterance(ws))
            return answers

    answers = run(go())
    *before, last = answers
    assert last.end == {"frames": frame_count(8000), "render_seconds": last.end["render_seconds"]}
    assert len(last.frames) == frame_count(8000)
    if case in ("text where PCM is due", "not JSON"):
        assert "a text message must be" in before[0].end["error"]
    if case == "text where PCM is due":
        assert before[1].end["frames"] == frame_count(8000)  # the utterance went on
    if case == "empty frames":
        assert before[0].end["frames"] == frame_count(8000)
    if case == "half a sample at the end":
        assert "inside a sample" in before[0].end["error"]
    if case == "end without speech":
        assert before[0].end == {"frames": 0, "render_seconds": 0.0}
    if case == "tiny messages":
        assert before[0].end["frames"] == frame_count(10000) == len(before[0].frames)


CUTS = 4  # disconnects in a row of each kind (the benchmark makes 200)


@pytest.mark.parametrize("how", ["close", "drop"])
def test_disconnects_mid_render_leave_nothing_and_the_next_render_runs(tmp_path, how):
    """Each disconnect ends its render and frees the only slot: the next
    connection, which would otherwise wait in the queue for good, gets its
    first frame; threads, descriptors and child processes stay as they were."""
    pcm = speech(2.0)  # a chunk and more: its frames come while the rest waits
    served = start(make_avatar(tmp_path), "--queue", "1")

    async def cut(session, how):
        ws = await connect(served, session).__aenter__()
        await speak(ws, pcm)
        # The connection before may still be giving its slot back.
        msg = await first_frame(ws)
        assert msg.type == aiohttp.WSMsgType.BINARY, msg
        if how == "close":
            await ws.close()
        else:  # the connection dropped without a close
            ws._response.connection.transport.abort()

    async def render_once(session):
        async with connect(served, session) as ws:
            await speak(ws, pcm[:16000])
            await ws.send_str('{"end": true}')
            return await asyncio.wait_for(receive_utterance(ws), 20)

    async def go():
        async with aiohttp.ClientSession() as session:
            assert (await render_once(session)).end["frames"] == frame_count(8000)
            before = counts(served.proc.pid)
            for _ in range(CUTS):
                await cut(session, how)
            got = await render_once(session)
            assert got.end == {"frames": frame_count(8000), "render_seconds": got.end["render_seconds"]}
            # The last connection's socket closes as the server sees it go
            # (and the first one's may still have been open when counted).
            for _ in range(500):
                if all(a <= b for a, b in zip(counts(served.proc.pid), before)):
                    break
                await asyncio.sleep(0.01)
            return before, counts(served.proc.pid)

    try:
        before, after = run(go())
    finally:
        assert served.stop() == 143
    assert all(a <= b for a, b in zip(after, before)), (after, before)  # (threads, descriptors, children)


def test_a_full_server_refuses_with_1013(served):
    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as holder:
            await speak(holder, speech(3.0))
            assert (await holder.receive()).type == aiohttp.WSMsgType.BINARY  # the only slot is taken
            async with connect(served, session) as refused:
                await refused.send_bytes(speech(0.5))
                msg = await refused.receive()
            await holder.send_str('{"end": true}')
            done = await receive_utterance(holder)
            return msg, refused.close_code, done

    msg, code, done = run(go())
    assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED) and code == 1013
    assert "busy" in (msg.extra or "")
    assert done.end["frames"] == frame_count(48000)


def test_frames_made_go_out_while_the_speaker_pauses(served):
    """2 s of speech, then a pause without the end: the frames of the first
    chunk come during the pause, and the rest once the utterance ends."""
    pcm = speech(2.0)

    async def go():
        async with aiohttp.ClientSession() as session, connect(served, session) as ws:
            await speak(ws, pcm)
            paused = await asyncio.wait_for(ws.receive(), 15)  # nothing more is sent meanwhile
            await ws.send_str('{"end": true}')
            return paused, await receive_utterance(ws)

    paused, rest = run(go())
    assert paused.type == aiohttp.WSMsgType.BINARY and struct.unpack("<I", paused.data[:4])[0] == 0
    assert 1 + len(rest.frames) == rest.end["frames"] == frame_count(len(pcm) // 2)
