"""The routes that read: the page and its files, the avatar's facts and its
picture at rest, /healthz and /metrics."""

import asyncio
import mimetypes
import os
import re

from aiohttp import web

from talvorin._serve import _faults, _slots

_STATIC_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]*")
_KINDS = {".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".html": "text/html"}


async def page(server, request):
    return _static(server, "index.html")


async def static_file(server, request):
    return _static(server, request.match_info["name"])


def _static(server, name):
    if not _STATIC_NAME.fullmatch(name):
        raise web.HTTPNotFound()
    item = server.static / name
    if not item.is_file():
        raise web.HTTPNotFound()
    kind = _KINDS.get(os.path.splitext(name)[1], mimetypes.guess_type(name)[0] or "application/octet-stream")
    return web.Response(body=item.read_bytes(), content_type=kind, charset="utf-8" if kind.startswith("text/") else None,
                        headers={"Cache-Control": "no-cache"})


async def frame(server, request):
    return web.Response(body=server.rest_jpeg, content_type="image/jpeg")


async def avatar(server, request):
    return web.json_response({"width": server.width, "height": server.height,
                              "frames_per_second": server.fps, "family": server.family})


async def metrics(server, request):
    body, kind = server.metrics.exposition()
    return web.Response(body=body, headers={"Content-Type": kind})


def host_state(avatar):
    """"ended" or "stopped" (SIGSTOP, or a tracer) when the render host of
    `avatar` (an engine that renders in a process of its own) is so, else
    None (running, or no such host, or none started)."""
    host = getattr(getattr(getattr(avatar, "_engine", None), "_state", None), "host", None)
    proc = getattr(host, "proc", None)
    if proc is None or getattr(host, "stopping", False):
        return None
    if proc.poll() is not None:
        return "ended"
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None
    return "stopped" if state in ("T", "t") else None


async def healthz(server, request):
    """200 "ok" while the server can render; 503 "unavailable" while it
    stops, its private directory cannot be made, a render host is stopped,
    or no slot can render (every slot's last render failed, or its host
    ended, and a probe render in a free slot fails too)."""
    try:
        server.workdir_ready()
    except _faults.Fault:
        return web.Response(status=503, text="unavailable")
    states = {slot: host_state(slot.avatar) for slot in server.slots.all}
    if "stopped" in states.values():
        return web.Response(status=503, text="unavailable")
    for slot, state in states.items():
        if state == "ended" and slot in server.slots.free:
            server.broken(slot)  # the next render starts its host again: a probe says whether it can
    if not server.stopping and not server.slots.usable():
        await _probe(server)
    if server.stopping or not server.slots.usable():
        return web.Response(status=503, text="unavailable")
    return web.Response(text="ok")


async def _probe(server):
    """When no slot counts as able to render: renders a moment of silence
    in a free slot, which counts as able to render again if that works. One
    probe at a time; none while every slot is busy."""
    if server.probing is not None:
        await asyncio.shield(server.probing)
        return
    if not server.slots.free or server.stopping:
        return
    try:
        ticket = server.slots.admit()
    except _slots.Busy:
        return
    server.probing = asyncio.get_running_loop().create_future()
    result = None
    try:
        slot = await ticket.take()
        _, result = server.run(ticket, _slots.Job(), _slots.probe)
        try:
            await result
            slot.usable = True
        except Exception:
            pass
    except _faults.Fault:
        pass
    finally:
        if result is None:
            ticket.release()  # else the probe's thread gives the place back as it ends
        server.probing.set_result(None)
        server.probing = None
