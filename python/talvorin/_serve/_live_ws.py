"""GET /live: one WebSocket connection that speaks utterance after
utterance. 16 kHz mono 16-bit PCM comes in binary messages; each frame goes
out as it is made (a 4-byte little-endian index, then the JPEG), and each
utterance ends with one JSON message."""

import asyncio
import json
import struct

from aiohttp import WSCloseCode, WSMsgType, web

from talvorin._serve import _slots
from talvorin._serve._app import BUSY, STOPPING, _cause

_INDEX = struct.Struct("<I")
_MESSAGE_BYTES = 1 << 20  # the largest WebSocket message taken (32 s of PCM)


async def live(server, request):
    ws = web.WebSocketResponse(max_msg_size=_MESSAGE_BYTES, heartbeat=30)
    await ws.prepare(request)
    server.sockets.add(ws)
    server.metrics.live(+1)
    session = _Live(server, ws)
    try:
        await session.run()
    finally:
        await session.abandon()
        server.sockets.discard(ws)
        server.metrics.live(-1)
    return ws


class _Live:
    """One WebSocket connection: utterances one after another. Each
    utterance's sender task sends its frames and then the message that ends
    it (the count, the interruption, or the error)."""

    def __init__(self, server, ws):
        self.server = server
        self.ws = ws
        self.loop = asyncio.get_running_loop()
        self.utterance = None  # (job, feed, sender task) of the utterance in progress
        self.ended = None  # the message that ends the utterance in progress, when it is not the render's own
        self.dropping = False  # the utterance failed: its PCM is dropped until its end or interrupt
        self.odd = b""  # the first byte of a sample split between messages

    async def say(self, payload):
        try:
            await self.ws.send_str(json.dumps(payload))
        except (ConnectionError, RuntimeError):
            pass

    async def run(self):
        async for msg in self.ws:
            if msg.type == WSMsgType.BINARY:
                if not await self.pcm(msg.data):
                    break
            elif msg.type == WSMsgType.TEXT:
                await self.text(msg.data)
            else:
                break

    async def text(self, data):
        try:
            message = json.loads(data)
        except ValueError:
            message = None
        if isinstance(message, dict) and message.get("end") is True:
            await self.end()
        elif isinstance(message, dict) and message.get("interrupt") is True:
            self.odd = b""
            if self.dropping:
                self.dropping = False
            elif self.utterance is None:
                await self.say({"frames": 0, "interrupted": True})
            else:
                await self.abandon()
        else:
            await self.say({"error": 'a text message must be {"end": true} or {"interrupt": true}; '
                                     "the speech goes in binary messages of 16 kHz mono 16-bit little-endian PCM",
                            "cause": None})

    async def pcm(self, data):
        if self.dropping:
            return True
        data = self.odd + data
        whole = len(data) & ~1
        self.odd = data[whole:]
        data = data[:whole]
        if not data:
            return True  # an empty message, or half a sample
        if self.utterance is None and not await self.start():
            return False
        try:
            await self.utterance[1].put(data)
        except _slots.Abandoned:
            pass  # the render has ended early (failed, or the server stops): its message is on its way
        return True

    async def start(self):
        server = self.server
        try:
            ticket = server._admit()
        except _slots.Busy:
            server.metrics.failed("live", "busy")
            await self.ws.close(code=WSCloseCode.TRY_AGAIN_LATER,
                                message=(STOPPING if server.stopping else BUSY).encode()[:120])
            return False
        try:
            await ticket.take()
        except BaseException:
            ticket.release()
            raise
        job = _slots.Job()
        feed = _slots.Feed(self.loop)
        outbox = _slots.Outbox(self.loop)
        job.on_end(feed.abandon)
        job.on_end(outbox.abandon)
        server.metrics.started("live")
        running, result = server._run(ticket, job, _slots.live_render, feed, outbox)
        sender = asyncio.ensure_future(self.send(outbox, running, result))
        self.utterance = (job, feed, sender)
        return True

    async def send(self, outbox, running, result):
        """Sends each frame as it comes until the render's thread has ended,
        then the message that ends the utterance."""
        waiting = None
        while True:
            if waiting is None:
                waiting = asyncio.ensure_future(outbox.queue.get())
            done, _ = await asyncio.wait({waiting, result}, return_when=asyncio.FIRST_COMPLETED)
            if waiting in done:
                index, jpeg = waiting.result()
                waiting = None
                try:
                    await self.ws.send_bytes(_INDEX.pack(index) + jpeg)
                except (ConnectionError, RuntimeError):
                    pass
                outbox.sent()
                self.server.metrics.frames(1)
            elif outbox.queue.empty():
                waiting.cancel()
                break
        message = self.outcome(running, result)
        if self.utterance is not None and self.utterance[2] is asyncio.current_task():
            job, feed, _ = self.utterance
            self.utterance = None
            # A render that failed before the speech ended: the rest of the utterance is dropped.
            self.dropping = "error" in message and not feed.ended and not job.abandoned.is_set()
            message = self.ended or message
            self.ended = None
        await self.say(message)

    def outcome(self, running, result):
        from talvorin import AvatarError

        metrics = self.server.metrics
        try:
            count, seconds, interrupted = result.result()
        except AvatarError as e:
            message = str(e)
            if message.startswith("no frames came out"):
                metrics.failed("live", "bad_audio")
            else:
                self.server._mark(running.slot, e)
                metrics.failed("live", "error")
            return {"error": message, "cause": _cause(e)}
        except Exception as e:  # not the package's own
            metrics.failed("live", "error")
            return {"error": "the render failed", "cause": f"{type(e).__name__}: {e}"}
        if interrupted:
            metrics.failed("live", "stopped" if self.server.stopping else "interrupted")
            return {"frames": count, "interrupted": True}
        running.slot.usable = True
        metrics.finished("live", count, seconds)
        return {"frames": count, "render_seconds": round(seconds, 3)}

    async def end(self):
        odd, self.odd = self.odd, b""
        if self.dropping:
            self.dropping = False
            return
        if self.utterance is None:
            await self.say({"frames": 0, "render_seconds": 0.0} if not odd else _HALF_SAMPLE)
            return
        job, feed, sender = self.utterance
        if odd:
            self.ended = _HALF_SAMPLE
            job.abandon()
        feed.end()
        await sender

    async def abandon(self):
        """Abandons the utterance in progress, if any, and waits for its end."""
        if self.utterance is not None:
            job, _, sender = self.utterance
            job.abandon()
            await sender


_HALF_SAMPLE = {"error": "the speech ended inside a sample: 16-bit PCM takes 2 bytes a sample", "cause": None}
