"""The server's routes, on aiohttp: the page and its files, the avatar's
facts, POST /render, GET /live, /healthz and /metrics; and the checks every
request passes (its Host, its Origin) and the line each one logs."""

import asyncio
import errno
import importlib.resources
import mimetypes
import os
import re
import sys
import time
import uuid

from aiohttp import web

from talvorin._cli import _put
from talvorin._serve import _slots
from talvorin._text import printable

_STATIC_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]*")
_FILE_PIECE = 1 << 16  # bytes read or sent at a time
_MIN_RATE = 16 << 10  # bytes a second an upload must average once its first read_seconds have passed

BUSY = "the server is busy: every render slot is taken and the wait queue is full; try again later"
STOPPING = "the server is stopping"


def error_json(status, message, cause=None, headers=None):
    return web.json_response({"error": str(message), "cause": cause}, status=status, headers=headers)


def _cause(error):
    detail = getattr(error, "detail", None)
    if detail is None:
        return None
    if isinstance(detail, BaseException):
        return f"{type(detail).__name__}: {detail}" if str(detail) else type(detail).__name__
    return str(detail)


def _log_line(text):
    _put(sys.stderr, printable(text) + "\n")


class Server:
    """What the routes share: the slots, the private directory, the
    metrics, the settings, and the renders in progress."""

    def __init__(self, *, slots, family, fps, rest_jpeg, size, workdir, max_upload, read_seconds, metrics):
        self.slots = slots
        self.family = family
        self.fps = fps
        self.rest_jpeg = rest_jpeg
        self.height, self.width = size
        self.workdir = workdir
        self.max_upload = max_upload
        self.read_seconds = read_seconds
        self.metrics = metrics
        self.jobs = set()  # every render not yet ended
        self._probing = None  # a future while a probe render runs
        self.sockets = set()
        self.stopping = False
        self.hosts = set()  # the Host headers this server answers (None: any)
        self.static = importlib.resources.files("talvorin._serve") / "static"

    # -- checks ---------------------------------------------------------

    def serves(self, host, port):
        """Sets the addresses this server answers as, for the Host check."""
        wildcard = host in ("0.0.0.0", "::", "")
        if wildcard:
            self.hosts = None
            return
        shown = f"[{host}]" if ":" in host else host
        names = {shown}
        if _loopback(host):
            names.add("localhost")
        self.hosts = {f"{n}:{port}".lower() for n in names}
        if port == 80:
            self.hosts |= {n.lower() for n in names}

    def host_ok(self, request):
        if self.hosts is None:
            return True
        return (request.headers.get("Host") or "").lower() in self.hosts

    def origin_ok(self, request):
        origin = request.headers.get("Origin")
        if origin is None:
            return True
        host = (request.headers.get("Host") or "").lower()
        return origin.lower() == f"http://{host}" and (self.hosts is None or host in self.hosts)

    def app(self):
        app = web.Application(middlewares=[self._logged, self._guarded], client_max_size=self.max_upload)
        app.router.add_get("/", self.page)
        app.router.add_get("/static/{name}", self.static_file)
        app.router.add_get("/frame.jpg", self.frame)
        app.router.add_get("/avatar", self.avatar)
        app.router.add_get("/healthz", self.healthz)
        app.router.add_get("/metrics", self.metrics_page)
        app.router.add_post("/render", self.render)
        app.router.add_get("/live", self.live)
        return app

    @web.middleware
    async def _logged(self, request, handler):
        started = time.monotonic()
        status = 500
        try:
            response = await handler(request)
            status = response.status
            return response
        except web.HTTPException as e:
            status = e.status
            raise
        except asyncio.CancelledError:
            status = 499  # the client went away
            raise
        finally:
            _log_line(f"{request.method} {request.rel_url.raw_path} {status} {time.monotonic() - started:.3f}s")

    @web.middleware
    async def _guarded(self, request, handler):
        if not self.host_ok(request):
            return error_json(403, "this server answers only requests addressed to it (the Host header)")
        if (request.method == "POST" or request.path == "/live") and not self.origin_ok(request):
            return error_json(403, "requests from another site's page are refused (the Origin header)")
        try:
            return await handler(request)
        except web.HTTPException as e:
            if e.status >= 400 and e.content_type != "application/json":
                return error_json(e.status, e.reason)
            raise

    # -- the page -------------------------------------------------------

    async def page(self, request):
        return self._static("index.html")

    async def static_file(self, request):
        return self._static(request.match_info["name"])

    def _static(self, name):
        if not _STATIC_NAME.fullmatch(name):
            raise web.HTTPNotFound()
        item = self.static / name
        if not item.is_file():
            raise web.HTTPNotFound()
        kind = {".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".html": "text/html"}.get(
            os.path.splitext(name)[1], mimetypes.guess_type(name)[0] or "application/octet-stream")
        return web.Response(body=item.read_bytes(), content_type=kind, charset="utf-8" if kind.startswith("text/") else None,
                            headers={"Cache-Control": "no-cache"})

    async def frame(self, request):
        return web.Response(body=self.rest_jpeg, content_type="image/jpeg")

    async def avatar(self, request):
        return web.json_response({"width": self.width, "height": self.height,
                                  "frames_per_second": self.fps, "family": self.family})

    async def healthz(self, request):
        if not self.stopping and not self.slots.usable():
            await self._probe()
        if self.stopping or not self.slots.usable():
            return web.Response(status=503, text="unavailable")
        return web.Response(text="ok")

    async def metrics_page(self, request):
        body, kind = self.metrics.exposition()
        return web.Response(body=body, headers={"Content-Type": kind})

    # -- renders --------------------------------------------------------

    def _admit(self):
        if self.stopping:
            raise _slots.Busy
        return self.slots.admit()

    def _run(self, ticket, job, function, *args):
        """Runs `function(avatar, *args, job)` in the ticket's slot; the place
        is given back once the thread has ended, whoever waits for it.
        Returns the thread's future and an asyncio future of its result."""
        loop = asyncio.get_running_loop()
        self.jobs.add(job)
        slot = ticket.slot
        future = slot.executor.submit(function, slot.avatar, *args, job)
        future.slot = slot

        def ended(_):
            def release():
                self.jobs.discard(job)
                job.finished()
                ticket.release()
            _slots._wake(loop, release)

        future.add_done_callback(ended)
        return future, asyncio.wrap_future(future)

    def _mark(self, slot, error):
        """A render in `slot` failed with `error`, not for its audio: the
        slot counts as unable to render until a render in it succeeds."""
        slot.usable = False

    async def _probe(self):
        """When every slot's last render failed: renders a moment of
        silence in a free slot, which counts as able to render again if that
        works. One probe at a time; none while every slot is busy."""
        if self._probing is not None:
            await asyncio.shield(self._probing)
            return
        if not self.slots.free or self.stopping:
            return
        try:
            ticket = self.slots.admit()
        except _slots.Busy:
            return
        self._probing = asyncio.get_running_loop().create_future()
        result = None
        try:
            slot = await ticket.take()
            _, result = self._run(ticket, _slots.Job(), _slots.probe)
            try:
                await result
                slot.usable = True
            except Exception:
                pass
        finally:
            if result is None:
                ticket.release()  # else the probe's thread gives the place back as it ends
            self._probing.set_result(None)
            self._probing = None

    async def render(self, request):
        length = request.content_length
        if length is not None and length > self.max_upload:
            self.metrics.failed("render", "too_big")
            return _closing(self._too_big())
        try:
            ticket = self._admit()
        except _slots.Busy:
            self.metrics.failed("render", "busy")
            return error_json(503, STOPPING if self.stopping else BUSY, headers={"Retry-After": "5"})
        job = _slots.Job()
        name = uuid.uuid4().hex
        audio = os.path.join(self.workdir, name + ".audio")
        out = os.path.join(self.workdir, name + ".mp4")
        running = None  # the render's thread's future, once it has one
        try:
            got = await self._upload(request, audio)
            if got is not None:
                return got
            await ticket.take()
            self.metrics.started("render")
            running, result = self._run(ticket, job, _slots.file_render, audio, out)
            try:
                count, seconds = await result
            except asyncio.CancelledError:
                job.abandon()  # the client went away: the render stops after its frame in progress
                self.metrics.failed("render", "disconnected")
                raise
            except (ValueError, TypeError, FileNotFoundError) as e:
                self.metrics.failed("render", "bad_audio")
                return error_json(400, self._private(str(e)))
            except _slots.Abandoned:
                self.metrics.failed("render", "stopped")
                return error_json(503, STOPPING, headers={"Retry-After": "5"})
            except Exception as e:
                return self._failed(ticket, running, e, audio)
            running.slot.usable = True
            self.metrics.finished("render", count, seconds)
            return await self._send_mp4(request, out, count)
        finally:
            if running is None:
                ticket.release()  # else the thread's end gives the place back
                _unlink(audio, out)
            else:
                running.add_done_callback(lambda _: _unlink(audio, out))  # at once when it has ended

    def _private(self, text):
        return text.replace(self.workdir + os.sep, "").replace(self.workdir, "")

    def _failed(self, ticket, running, error, audio):
        from talvorin import AvatarError

        if not isinstance(error, AvatarError):
            self.metrics.failed("render", "error")
            return error_json(500, "the render failed", self._private(f"{type(error).__name__}: {error}"))
        message = str(error)
        cause = _cause(error)
        cause = None if cause is None else self._private(cause.replace(audio, "the upload"))
        if message.startswith(("could not read that audio", "no frames came out of that render")):
            self.metrics.failed("render", "bad_audio")
            return error_json(400, message, cause)
        self._mark(running.slot, error)
        self.metrics.failed("render", "error")
        return error_json(500, self._private(message), cause)

    def _too_big(self):
        return error_json(413, f"the audio is larger than this server takes ({self.max_upload} bytes at most)")

    async def _upload(self, request, path):
        """Writes the body to `path` (a name of the server's own, 0600);
        returns an error response, or None once it is all there. A body that
        stalls for read_seconds, or comes slower than _MIN_RATE on average
        once read_seconds have passed, is refused and its connection closed."""
        loop = asyncio.get_running_loop()
        size = 0
        began = loop.time()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        try:
            with os.fdopen(fd, "wb") as f:
                while True:
                    wait = min(self.read_seconds, began + self.read_seconds + size / _MIN_RATE - loop.time())
                    try:
                        if wait <= 0:
                            raise TimeoutError
                        async with asyncio.timeout(wait):
                            piece = await request.content.readany()
                    except TimeoutError:
                        self.metrics.failed("render", "slow_upload")
                        return _closing(error_json(408, "the upload came too slowly, or stopped"))
                    if not piece:
                        break
                    size += len(piece)
                    self.metrics.uploaded(len(piece))
                    if size > self.max_upload:
                        self.metrics.failed("render", "too_big")
                        return _closing(self._too_big())
                    f.write(piece)
        except OSError as e:
            if e.errno == errno.ENOSPC:
                return error_json(507, "the server has no room for the upload")
            raise
        if size == 0:
            self.metrics.failed("render", "bad_audio")
            return error_json(400, "the request has no audio: send the audio file as the body")
        return None

    async def _send_mp4(self, request, out, count):
        with open(out, "rb") as f:
            os.unlink(out)  # nothing stays on disk, however the sending ends
            size = os.fstat(f.fileno()).st_size
            response = web.StreamResponse(headers={"Content-Type": "video/mp4", "X-Talvorin-Frames": str(count),
                                                   "Content-Disposition": 'attachment; filename="speech.mp4"'})
            response.content_length = size
            await response.prepare(request)
            while piece := f.read(_FILE_PIECE):
                await response.write(piece)
            await response.write_eof()
            return response

    # -- live -----------------------------------------------------------

    async def live(self, request):
        from talvorin._serve import _live_ws

        return await _live_ws.live(self, request)


def _closing(response):
    response.force_close()  # the rest of the body is not read
    return response


def _unlink(*paths):
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def _loopback(host):
    import ipaddress

    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False
