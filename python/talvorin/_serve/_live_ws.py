"""GET /live: one WebSocket connection that speaks utterance after
utterance. Mono 16-bit PCM comes in binary messages (16 kHz, or the rate of
`?sample_rate=`); each frame goes out as it is made (a 4-byte little-endian
index, then the JPEG), and each utterance ends with one JSON message.

One client cannot hold the server: a frame or message that cannot be sent
for read_seconds (the client reads nothing) closes the connection with a
reason and abandons its render, which frees its slot. The reason comes
after the frames the client had not read: it reaches a client that reads
again within read_seconds of the close; past that, the connection is
dropped with whatever the server still holds for it. An utterance that gets
no PCM for read_seconds ends as if {"end": true} came. An utterance that
waits for a slot is told its place ({"queued": N}) as it moves, and the
connection is read meanwhile, so an interrupt, an end or a close is taken
while it waits (its PCM is held for it, WAIT_SECONDS at most)."""

import asyncio
import json
import struct
import time

from aiohttp import WSCloseCode, WSMsgType, web

from talvorin import AvatarError
from talvorin._live import LiveEnd
from talvorin._serve import _faults, _slots
from talvorin._serve._renders import too_long

_INDEX = struct.Struct("<I")
_MESSAGE_BYTES = 1 << 20  # the largest WebSocket message taken (32 s of PCM at 16 kHz)
_HEARTBEAT_SECONDS = 30
_REASON_BYTES = 120  # a close frame's reason is cut to this
MAX_RATE = 384000  # the highest ?sample_rate= taken (samples a second)
WAIT_SECONDS = 60.0  # PCM held while an utterance waits for a slot; past it the socket is not read until the slot comes

_NOT_READING = "the client read nothing for {:g} s: the connection is closed and its render slot freed"


async def live(server, request):
    rate = _rate(request.query.getall("sample_rate", ["16000"]))
    if isinstance(rate, str):
        return web.json_response(_faults.body("bad_request", rate), status=400)
    ws = web.WebSocketResponse(max_msg_size=_MESSAGE_BYTES, heartbeat=_HEARTBEAT_SECONDS)
    await ws.prepare(request)
    server.sockets.add(ws)
    server.metrics.live(+1)
    session = _Live(server, ws, rate, request.transport)
    try:
        await session.run()
    finally:
        # First, whatever else is cancelled: the client may go at any await.
        server.sockets.discard(ws)
        server.metrics.live(-1)
        await session.close()
    return ws


def _rate(given):
    """The connection's sample rate from ?sample_rate=, or the message that
    refuses it."""
    text = given[-1]
    if len(given) != 1 or not text.isascii() or not text.isdigit():
        return f"sample_rate must be a whole number of samples a second, such as 16000, 24000 or 48000; got {text!r}"
    rate = int(text)
    if not 0 < rate <= MAX_RATE:
        return f"sample_rate must be from 1 to {MAX_RATE}; got {rate}"
    return rate


def _khz(rate):
    return f"{rate // 1000} kHz" if rate % 1000 == 0 else f"{rate} Hz"


class _Sender:
    """What goes out on one connection. Each message has read_seconds to go
    out; one that cannot (the client reads nothing) makes the connection
    deaf: nothing more is sent, and `on_deaf()` is called."""

    def __init__(self, ws, transport, read_seconds, on_deaf):
        self.ws = ws
        self.transport = transport
        self.read_seconds = read_seconds
        self.on_deaf = on_deaf
        self.deaf = False  # a message could not be sent for read_seconds
        self.deafened = asyncio.Event()  # set once it is deaf

    async def say(self, payload):
        await self.send(json.dumps(payload))

    async def send(self, data):
        """Sends one message (str or bytes); False when it did not go. A
        message that cannot go out for read_seconds (the client takes
        nothing) makes the connection deaf; once it is deaf, a message
        waiting to go out waits no more.

        The wait for the client to take a message is never cancelled: the
        WebSocket's writes share one wait for its transport to drain, and
        once cancelled, that wait fails every later write, the close with
        its reason among them."""
        if self.deaf:
            return False
        sending = asyncio.ensure_future(self.ws.send_str(data) if isinstance(data, str) else self.ws.send_bytes(data))
        sending.add_done_callback(_settled)
        deafened = asyncio.ensure_future(self.deafened.wait())
        try:
            await asyncio.wait({sending, deafened}, timeout=self.read_seconds, return_when=asyncio.FIRST_COMPLETED)
        finally:
            deafened.cancel()
        if sending.done():
            try:
                sending.result()
                return True
            except (ConnectionError, RuntimeError):
                return False
        if not self.deaf:
            self.deaf = True
            self.deafened.set()
            self.on_deaf()
        return False

    async def shut(self, code, reason):
        """Closes the connection with `reason`, reading (and dropping) what
        the client sends until its own close. The client has read_seconds to
        take what is queued for it, the reason last, and answer; then the
        connection is dropped, whatever it still holds. The close does not
        wait for the client to take what is queued before it reads: a client
        that reads again answers once its speech in flight has been read."""
        try:
            async with asyncio.timeout(self.read_seconds):
                await self.ws.close(code=code, message=reason.encode()[:_REASON_BYTES], drain=False)
        except TimeoutError:
            pass
        finally:
            if self.transport is not None:
                self.transport.abort()


def _settled(task):
    """Takes the outcome of a send that ended after its sender stopped
    waiting, so that asyncio does not report it as never retrieved."""
    if not task.cancelled():
        task.exception()


class _Live:
    """One WebSocket connection: utterances one after another, each an
    `_Utterance` whose task waits for its slot, renders, sends its frames
    and then the message that ends it (the count, the interruption, or the
    error). The connection is read by `run()` alone; everything is sent
    through `out` (a `_Sender`), which bounds each send."""

    def __init__(self, server, ws, rate, transport):
        self.server = server
        self.ws = ws
        self.rate = rate
        self.loop = asyncio.get_running_loop()
        self.utterance = None  # the utterance in progress
        self.dropping = False  # the utterance failed: its PCM is dropped until its end or interrupt
        self.odd = b""  # the first byte of a sample split between messages
        self.out = _Sender(ws, transport, server.read_seconds, self._abandon)
        self._next = None  # the receive() under way

    def _abandon(self):
        """The client reads nothing: its utterance is abandoned (which frees
        its slot) and run() closes the connection."""
        if self.utterance is not None:
            self.utterance.abandon()

    # -- reading ----------------------------------------------------------

    async def run(self):
        try:
            while not self.out.deaf:
                msg = await self._receive()
                if msg is None:
                    if not self.out.deaf:
                        await self.end()  # no PCM for read_seconds
                elif msg.type == WSMsgType.BINARY:
                    if not await self.pcm(msg.data):
                        break
                elif msg.type == WSMsgType.TEXT:
                    await self.text(msg.data)
                else:
                    break
        finally:
            if self._next is not None:
                self._next.cancel()
        if self.out.deaf:
            if self._next is not None:
                await asyncio.wait({self._next})  # the close reads what comes, until the client's close
            await self.out.shut(WSCloseCode.POLICY_VIOLATION, _NOT_READING.format(self.server.read_seconds))

    async def _receive(self):
        """The next message; None once an utterance in progress has had no
        PCM for read_seconds, or once the client is found not to read."""
        if self._next is None:
            self._next = asyncio.ensure_future(self.ws.receive())
        timeout = None
        utterance = self.utterance
        if utterance is not None and not utterance.ended:
            timeout = max(0.0, utterance.heard + self.server.read_seconds - self.loop.time())
        deaf = asyncio.ensure_future(self.out.deafened.wait())
        try:
            done, _ = await asyncio.wait({self._next, deaf}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        finally:
            deaf.cancel()
        if self._next not in done:
            return None
        msg, self._next = self._next.result(), None
        return msg

    async def text(self, data):
        try:
            message = json.loads(data)
        except ValueError:
            message = None
        if isinstance(message, dict) and message.get("end") is True:
            await self.end()
        elif isinstance(message, dict) and message.get("interrupt") is True:
            self.odd = b""
            dropping, self.dropping = self.dropping, False
            if self.utterance is not None:  # (one cut at --max-seconds may still render)
                self.utterance.abandon()
                await self.utterance.finished()
                self.dropping = False
            elif not dropping:
                await self.out.say({"frames": 0, "interrupted": True})
        else:
            await self.out.say(_faults.body(
                "bad_request", 'a text message must be {"end": true} or {"interrupt": true}; the speech goes in '
                f"binary messages of {_khz(self.rate)} mono 16-bit little-endian PCM"))

    async def pcm(self, data):
        if self.dropping:
            return True
        data = self.odd + data
        whole = len(data) & ~1
        self.odd = data[whole:]
        data = data[:whole]
        if not data:
            return True  # an empty message, or half a sample
        if self.utterance is not None and self.utterance.ended:
            await self.utterance.finished()  # the next utterance's speech: after this one's end
        if self.utterance is None and not await self.start():
            return False
        utterance = self.utterance
        room = utterance.room()
        await utterance.put(data[:room])
        if len(data) > room:  # it has passed --max-seconds: it ends there, the rest is dropped
            utterance.too_long = True
            utterance.end()
            self.dropping = True
        return True

    async def start(self):
        server = self.server
        try:
            ticket = server.admit()
        except _faults.Fault as e:  # busy, or stopping
            server.metrics.refused("live", e.type)
            await self.out.shut(WSCloseCode.TRY_AGAIN_LATER, e.message)
            return False
        self.utterance = _Utterance(self, ticket)
        return True

    async def end(self):
        odd, self.odd = self.odd, b""
        if self.dropping:
            self.dropping = False
            return
        if self.utterance is not None and self.utterance.ended:
            await self.utterance.finished()  # a second end is answered after the first one's message
        if self.utterance is None:
            await self.out.say({"frames": 0, "render_seconds": 0.0} if not odd else _HALF_SAMPLE)
            return
        if odd:
            self.utterance.message = _HALF_SAMPLE
            self.utterance.abandon()
        self.utterance.end()

    async def close(self):
        """The connection has ended: abandons the utterance in progress and
        waits for its end."""
        if self.utterance is not None:
            self.utterance.abandon()
            await self.utterance.finished()


class _Utterance:
    """One utterance of a connection. Its task waits for a slot (telling
    the client its place), then renders in it, sends each frame, and ends
    with the utterance's message. PCM that comes before the render runs is
    held (`pending`) and handed over as one piece once it does."""

    def __init__(self, session, ticket):
        self.session = session
        self.ticket = ticket
        self.pending = []
        self.held = 0
        self.heard = session.loop.time()  # when its last PCM came
        self.ended = False  # its end came (or its idle bound passed)
        self.abandoned = False
        self.message = None  # the message that ends it, when it is not the render's own
        self.bytes = 0  # of PCM in all
        self.too_long = False  # cut at --max-seconds
        self.render = None  # once it renders and `pending` has gone to it
        self._flowing = asyncio.Event()  # set once `render` is set, or it is abandoned
        self._taking = None
        self.task = asyncio.ensure_future(self._run())

    def room(self):
        """Bytes of PCM it takes before it is as long as --max-seconds."""
        session = self.session
        return max(0, int(session.server.max_seconds * session.rate) * 2 - self.bytes)

    async def put(self, data):
        self.heard = self.session.loop.time()
        self.bytes += len(data)
        if not data:
            return
        if self.render is None:
            self.pending.append(data)
            self.held += len(data)
            if self.held < WAIT_SECONDS * self.session.rate * 2:
                return
            await self._flowing.wait()
            if self.render is None:
                return  # abandoned
            data = b""
        if data:
            await self.render.put(data)
        self.heard = self.session.loop.time()

    def end(self):
        self.ended = True
        if self.render is not None:
            self.render.end()

    def abandon(self):
        self.abandoned = True
        self._flowing.set()
        if self.render is not None:
            self.render.abandon()
        elif self._taking is not None:
            self._taking.cancel()

    async def finished(self):
        await asyncio.shield(self.task)

    async def _run(self):
        session = self.session
        render = None
        try:
            try:
                await self._slot()
                session.server.metrics.started("live")
                render = _Render(session.server, self.ticket, session.rate)
            except asyncio.CancelledError:
                if not self.abandoned:
                    raise
                message = {"frames": 0, "interrupted": True}  # it let go of its place, or of its slot
            except _faults.Fault as e:  # the server stops
                message = e.body()
            except AvatarError as e:  # the avatar cannot make a live object: the server stops
                message = _faults.body("failed", str(e), _faults.detail(e))
            else:
                message = await self._render(render)
        finally:
            if render is None:
                self.ticket.release()
            else:
                await render.close()  # gives the slot back before the client hears of the end
        if self.too_long and "render_seconds" in message:
            message = too_long(session.server.max_seconds).body()
        if session.utterance is self:
            session.utterance = None
            # A render that failed before the speech ended: the rest of the utterance is dropped.
            if "error" in message and not self.ended and not self.abandoned:
                session.dropping = True
            message = self.message or message
        await session.out.say(message)

    async def _render(self, render):
        """Hands the PCM held to the render, then sends each frame; returns
        the message that ends the utterance."""
        session = self.session
        while self.pending and not self.abandoned:
            data, self.pending, self.held = b"".join(self.pending), [], 0
            await render.put(data)
        self.render = render
        self._flowing.set()
        if self.abandoned:
            render.abandon()
        elif self.ended:
            render.end()
        async for index, jpeg in render.frames():
            if await session.out.send(_INDEX.pack(index) + jpeg):
                session.server.metrics.frames(1)
        return render.outcome(session)

    async def _slot(self):
        """Waits for a slot, telling the client its place as it moves."""
        moved = asyncio.Event()
        places = []

        def on_place(place):
            places.append(place)
            moved.set()

        self._taking = taking = asyncio.ensure_future(self.ticket.take(on_place))
        if self.abandoned:
            taking.cancel()
        told = None
        while True:
            waiting = asyncio.ensure_future(moved.wait())
            try:
                await asyncio.wait({taking, waiting}, return_when=asyncio.FIRST_COMPLETED)
            finally:
                waiting.cancel()
            if taking.done():
                self._taking = None
                return taking.result()  # raises CancelledError once it let go of its place
            moved.clear()
            if places[-1] != told:
                told = places[-1]
                await self.session.out.say({"queued": told})


class _Render:
    """An utterance's render: a live object of its slot's avatar, made for
    the utterance, its frames JPEG-encoded on the live object's render
    thread. Once the utterance is over the slot's own thread closes the
    live object, and only then is the slot's place given back."""

    def __init__(self, server, ticket, rate):
        self.server = server
        self.ticket = ticket
        self.slot = ticket.slot
        self.live = self.slot.avatar.live(sample_rate=rate, _encode=_slots.encode)
        self.pushed = False
        self.abandoned = False
        self.last = None  # the LiveEnd
        self.job = job = _slots.Job()  # what a stop abandons
        job.on_end(self.abandon)
        job.started = time.monotonic()
        server.jobs.add(job)

    async def put(self, data):
        if self.abandoned:
            return  # a push now would start another utterance
        self.pushed = True
        try:
            await self.live.apush(data)
        except AvatarError:
            pass  # closed: the server stops

    def end(self):
        self.live.end()

    def abandon(self):
        if not self.abandoned:  # once: its LiveEnd may be waiting to be taken
            self.abandoned = True
            self.live.interrupt()

    async def frames(self):
        """(index, JPEG) of each frame as it comes, until the utterance's end."""
        if not self.pushed:
            return
        async for item in self.live:
            if isinstance(item, LiveEnd):
                self.last = item
                return
            yield item.index, item.image

    async def close(self):
        """Closes the live object in the slot's thread, then gives the slot's place back."""
        try:
            try:
                await asyncio.get_running_loop().run_in_executor(self.slot.executor, self.live.close)
            except RuntimeError:  # the slot's thread is shut down: the server stops
                self.live.close()
        finally:
            self.server.jobs.discard(self.job)
            self.ticket.release()

    def outcome(self, session):
        """The message that ends the utterance, from its LiveEnd."""
        server = self.server
        metrics = server.metrics
        last = self.last
        if last is None or last.interrupted:
            cause = "stopped" if server.stopping else "not_reading" if session.out.deaf else "interrupted"
            metrics.interrupted("live", cause)
            return {"frames": 0 if last is None else last.frames, "interrupted": True}
        error = last.error
        if isinstance(error, AvatarError):
            message = str(error)
            cause = server.private(_faults.detail(error))
            if message.startswith("no frames came out"):
                metrics.failed("live", "bad_audio")
                return _faults.body("bad_audio", message, cause)
            server.broken(self.slot)
            metrics.failed("live", "failed")
            return _faults.body("failed", server.private(message), cause)
        if error is not None:  # not the package's own
            metrics.failed("live", "failed")
            return _faults.body("failed", "the render failed", f"{type(error).__name__}: {error}")
        self.slot.usable = True
        metrics.finished("live", last.frames, last.render_seconds)
        return {"frames": last.frames, "render_seconds": round(last.render_seconds, 3)}


_HALF_SAMPLE = _faults.body("bad_audio", "the speech ended inside a sample: 16-bit PCM takes 2 bytes a sample")
