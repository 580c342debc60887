"""The server's shared state (`Server`: the slots, the private directory,
the metrics, the settings and the renders in progress, with the admission
to a slot and the run of a render in it) and its routes, on aiohttp: the
page and its files, the avatar's facts, POST /render, POST /say, GET /live,
/healthz and /metrics. The routes themselves are in _pages, _posts and
_live_ws; the checks every request passes in _guard."""

import functools
import importlib.resources
import math
import os
import stat
import time

from aiohttp import web

from talvorin._serve import _faults, _guard, _slots
from talvorin._serve._faults import BUSY, STOPPING  # noqa: F401  (the /live route's)
from talvorin._serve._faults import detail as _cause  # noqa: F401  (the /live route's)
from talvorin._serve._guard import error_json  # noqa: F401
from talvorin._serve._uploads import InFlight

RETRY_SECONDS = 5.0  # what a render is taken to last until one has finished (for Retry-After)
_TYPICAL_WEIGHT = 0.3  # the weight of the last render in the typical render time


class Server:
    """What the routes share. `hosts` (a _guard.Hosts) is set once the
    server listens; until then every request is refused."""

    def __init__(self, *, slots, family, fps, rest_jpeg, size, workdir, max_upload, read_seconds, metrics,
                 max_seconds=600.0, tts=None, avatar=None):
        self.slots = slots
        self.family = family
        self.fps = fps
        self.rest_jpeg = rest_jpeg
        self.height, self.width = size
        self.workdir = workdir
        self.max_upload = max_upload
        self.max_seconds = float(max_seconds)  # the longest audio one render takes (a /live utterance too)
        self.read_seconds = read_seconds
        self.metrics = metrics
        self.tts = tts  # the words of the text-to-speech command
        self.hidden = _avatar_names(avatar)  # the avatar's paths, never shown to a client
        self.jobs = set()  # every render not yet ended
        self.sockets = set()
        self.stopping = False
        self.hosts = None
        self.uploads = InFlight()
        self.typical = RETRY_SECONDS  # seconds a render takes, from those that finished
        self.static = importlib.resources.files("talvorin._serve") / "static"
        self.probing = None  # a future while a probe render runs

    def app(self):
        from talvorin._serve import _live_ws, _pages, _posts

        app = web.Application(middlewares=_guard.middlewares(self), client_max_size=self.max_upload)
        app.on_response_prepare.append(_guard.on_prepare)
        for method, path, route in [
            ("GET", "/", _pages.page), ("GET", "/static/{name}", _pages.static_file),
            ("GET", "/frame.jpg", _pages.frame), ("GET", "/avatar", _pages.avatar),
            ("GET", "/healthz", _pages.healthz), ("GET", "/metrics", _pages.metrics),
            ("POST", "/render", _posts.render), ("POST", "/say", _posts.say), ("GET", "/live", _live_ws.live),
        ]:
            app.router.add_route(method, path, functools.partial(route, self))
        return app

    # -- admission ------------------------------------------------------

    def admit(self):
        """A ticket for a slot; raises Fault busy or stopping."""
        if self.stopping:
            raise _faults.Fault("stopping", STOPPING)
        try:
            return self.slots.admit()
        except _slots.Busy:
            raise _faults.Fault("busy", BUSY) from None

    def _admit(self):
        """admit(), raising _slots.Busy (the /live route's)."""
        if self.stopping:
            raise _slots.Busy
        return self.slots.admit()

    def retry_after(self):
        """Whole seconds until a slot is expected to be free for one more
        request: the renders in progress and those waiting, each taken to
        last as long as renders have lasted, shared among the slots."""
        ahead = self.slots.admitted - self.slots.running + 1
        started = [job.started for job in self.jobs if job.started is not None]
        now = time.monotonic()
        left = sorted(max(0.0, self.typical - (now - t)) for t in started)
        first = left[0] if len(left) >= len(self.slots.all) else 0.0
        return max(1, math.ceil(first + self.typical * (ahead - 1) / len(self.slots.all)))

    def refusal_headers(self, fault):
        if getattr(fault, "type", None) in ("busy", "stopping") or getattr(fault, "status", None) == 503:
            return {"Retry-After": str(self.retry_after())}
        return None

    def rendered(self, seconds):
        self.typical += _TYPICAL_WEIGHT * (seconds - self.typical)

    # -- renders --------------------------------------------------------

    def run(self, ticket, job, function, *args):
        """Runs `function(avatar, *args, job)` in the ticket's slot; the place
        is given back once the thread has ended, whoever waits for it.
        Returns the thread's future and an asyncio future of its result.
        Raises Fault stopping when the slot's thread can no longer start one."""
        import asyncio

        loop = asyncio.get_running_loop()
        slot = ticket.slot
        try:
            future = slot.executor.submit(function, slot.avatar, *args, job)
        except RuntimeError:  # its executor is shut down: the server stops
            raise _faults.Fault("stopping", STOPPING) from None
        job.started = time.monotonic()
        self.jobs.add(job)
        future.slot = slot

        def ended(_):
            def release():
                self.jobs.discard(job)
                job.finished()
                ticket.release()
            _slots._wake(loop, release)

        future.add_done_callback(ended)
        return future, asyncio.wrap_future(future)

    _run = run

    def broken(self, slot):
        """A render in `slot` failed, not for its input: the slot counts as
        unable to render until a render in it succeeds."""
        slot.usable = False

    def _mark(self, slot, _error=None):  # the /live route's name for broken()
        self.broken(slot)

    def stop(self):
        """No more renders: each in progress is abandoned, and each request
        waiting for a slot is answered that the server stops."""
        self.stopping = True
        for job in list(self.jobs):
            job.abandon()
        while self.slots.waiters:
            waiter = self.slots.waiters.popleft()
            if not waiter.done():
                waiter.set_exception(_faults.Fault("stopping", STOPPING))

    # -- the private directory ------------------------------------------

    def workdir_ready(self):
        """Makes the private directory again when it was removed (a /tmp
        cleaner); raises Fault failed when it is not the server's own."""
        try:
            os.mkdir(self.workdir, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            raise _faults.Fault("failed", "the server's private directory could not be made again",
                                os.strerror(e.errno) if e.errno else str(e)) from None
        info = os.lstat(self.workdir)
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
            raise _faults.Fault("failed", "the server's private directory is no longer its own")

    def private(self, text, names=None):
        from talvorin._serve._renders import private

        text = private(text, self.workdir, names or {})
        for path, called in self.hidden.items():
            text = text if text is None else text.replace(path, called)
        return text


def _avatar_names(avatar):
    """The spellings of the avatar's path that its errors may carry (as
    given, absolute, resolved), longest first, each called "the avatar"."""
    if avatar is None:
        return {}
    given = os.fsdecode(avatar)
    paths = {given, os.path.abspath(given), os.path.realpath(given)}
    return {path: "the avatar" for path in sorted(paths, key=len, reverse=True) if len(path) > 1}
