"""POST /render (an audio file in, the MP4 out) and POST /say (a text in,
spoken by the text-to-speech command, the MP4 out). A request takes a place
in the wait queue only once its audio is whole in the private directory."""

import asyncio
import os
import threading
import uuid

from aiohttp import web

from talvorin._serve import _renders, _slots, _speech, _uploads
from talvorin._serve._faults import STOPPING, Fault


async def render(server, request):
    length = request.content_length
    if length is not None and length > server.max_upload:
        server.metrics.refused("render", "too_large")
        raise _uploads._closing(_uploads.too_big(server.max_upload))

    async def receive():
        audio = _path(server, ".audio")
        await _kept_unless_failed(audio, _uploads.receive(server, request, audio))
        return audio

    return await _taken(server, request, "render", receive)


async def say(server, request):
    async def speak():
        text = await _speech.text_of(request)
        if server.tts is None:
            raise Fault("not_found", "this server speaks no text: it has no text-to-speech command")
        server.workdir_ready()
        audio = _path(server, ".wav")
        await _kept_unless_failed(audio, _speech.speak(server.tts, text, audio))
        return audio

    return await _taken(server, request, "say", speak)


async def _taken(server, request, api, audio_of):
    """A POST's audio, made whole in the private directory by `audio_of()`
    (one of the client's uploads in flight meanwhile), then its render: a
    refusal before the render is counted as one."""
    if server.stopping:
        raise Fault("stopping", STOPPING)
    try:
        with server.uploads.one(request):
            audio = await audio_of()
    except Fault as e:
        server.metrics.refused(api, e.type)
        raise
    return await _render(server, request, api, audio)


async def _kept_unless_failed(path, making):
    """Awaits `making`, which writes `path`; removes `path` when it fails."""
    try:
        await making
    except BaseException:
        _unlink(path)
        raise


def _path(server, suffix):
    return os.path.join(server.workdir, uuid.uuid4().hex + suffix)


async def _render(server, request, api, audio):
    """Renders the audio file `audio` (the request's own, removed once its
    render has ended) in a slot, and answers with its MP4."""
    out = audio.rsplit(".", 1)[0] + ".mp4"
    job = _slots.Job()
    ticket = None
    running = None  # the render's thread's future, once it has one
    began = threading.Event()  # set (and counted) by the render's thread, unless it is refused

    def begun():
        began.set()
        server.metrics.started(api)

    try:
        try:
            ticket = server.admit()
            await ticket.take()
            running, result = server.run(ticket, job, _renders.render_file, audio, out, server.max_seconds, begun)
        except Fault as e:
            server.metrics.refused(api, e.type)
            raise
        try:
            count, seconds = await result
        except asyncio.CancelledError:
            job.abandon()  # the client went away: the render stops after its frame in progress
            # Counted once its thread has ended, when it had begun by then.
            running.add_done_callback(lambda _: began.is_set() and server.metrics.interrupted(api, "disconnected"))
            raise
        except _slots.Abandoned:
            if began.is_set():
                server.metrics.interrupted(api, "stopped")
            else:
                server.metrics.refused(api, "stopping")
            raise Fault("stopping", STOPPING) from None
        except Fault as e:
            if began.is_set():
                server.metrics.failed(api, e.type)
            else:
                server.metrics.refused(api, e.type)
            if e.type == "failed":
                server.broken(running.slot)
            names = {audio: "the upload" if api == "render" else "the spoken text", out: "the video"}
            e.message, e.cause = server.private(e.message, names), server.private(e.cause, names)
            raise
        _unlink(audio)  # its thread has ended: before the answer, not after
        running.slot.usable = True
        server.rendered(seconds)
        server.metrics.finished(api, count, seconds)
        return await _send_mp4(request, out, count)
    finally:
        if running is None:
            if ticket is not None:
                ticket.release()  # else the thread's end gives the place back
            _unlink(audio, out)
        else:
            running.add_done_callback(lambda _: _unlink(audio, out))  # at once when it has ended


async def _send_mp4(request, out, count):
    with open(out, "rb") as f:
        os.unlink(out)  # nothing stays on disk, however the sending ends
        size = os.fstat(f.fileno()).st_size
        response = web.StreamResponse(headers={"Content-Type": "video/mp4", "X-Talvorin-Frames": str(count),
                                               "Content-Disposition": 'attachment; filename="speech.mp4"'})
        response.content_length = size
        await response.prepare(request)
        while piece := f.read(_uploads.PIECE):
            await response.write(piece)
        await response.write_eof()
        return response


def _unlink(*paths):
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
