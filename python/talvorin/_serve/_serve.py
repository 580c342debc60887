"""The server's event loop: listens, serves until a stop signal, then ends
every render and connection within one bound (the stop bound)."""

import asyncio
import json
import resource
import shutil
import signal
import sys
import tempfile
import time

from aiohttp import WSCloseCode, web

from talvorin._say import _say
from talvorin._serve import _app, _faults, _guard, _logs, _metrics, _slots

BACKLOG = 64  # connections the system holds for the server, and the most the loop accepts at one look
CONNECTIONS = 1000  # connections at once; beyond that (or the open-file limit's share) new ones get 503
_FILES_SPARE = 64  # open files kept for the server itself, and as many again for each render slot
_FULL = "the server has as many connections as it takes; try again later"


def serve(args, stops, avatars, rest, read_seconds, shown, stop_seconds):
    """Runs the server until a stop signal; returns the exit status (None
    when it ended without one)."""
    return asyncio.run(_main(args, stops, avatars, rest, read_seconds, shown, stop_seconds))


def raise_file_limit():
    """Raises the soft open-file limit to the hard one; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


def connection_cap(files, renders):
    """The connections taken at once, within `files` open files. The loop
    accepts up to BACKLOG connections at each look, and may look again before
    it has answered and closed the last batch (on a loaded machine), each an
    open file until it is closed: room is kept for two batches."""
    if files == resource.RLIM_INFINITY:
        return CONNECTIONS
    return max(1, min(CONNECTIONS, files - _FILES_SPARE * (1 + renders) - 2 * BACKLOG))


def _cap(manager, cap, server):
    """Beyond `cap` connections, each new one is answered 503 and closed
    (those that came first, and the renders they wait for, go on)."""
    made = manager.connection_made

    def connection_made(handler, transport):
        made(handler, transport)
        if len(manager.connections) > cap:
            body = json.dumps(_faults.body("busy", _FULL)).encode()
            head = ["HTTP/1.1 503 Service Unavailable", "Content-Type: application/json; charset=utf-8",
                    f"Content-Length: {len(body)}", f"Retry-After: {server.retry_after()}", "Connection: close",
                    *(f"{name}: {value}" for name, value in _guard.HEADERS.items())]
            transport.write("\r\n".join(head).encode() + b"\r\n\r\n" + body)
            transport.close()
            server.metrics.refused("connection", "busy")

    manager.connection_made = connection_made


def _server(args, avatars, rest, read_seconds):
    engine = avatars[0]
    slots = _slots.Slots(avatars, args.queue)
    return _app.Server(
        slots=slots,
        family={"marlith2": "marlith-2"}.get(engine._engine_id, engine._engine_id),
        fps=getattr(engine._engine, "frames_per_second", None),
        rest_jpeg=_slots.encode(rest),
        size=rest.shape[:2],
        workdir=None,  # made as the app starts
        max_upload=args.max_upload,
        max_seconds=args.max_seconds,
        read_seconds=read_seconds,
        metrics=_metrics.Metrics(lambda: slots),
        tts=args.tts_command,
        avatar=args.avatar,
    )


def _contexts(server, deadline):
    """What the app opens as it starts and closes as it ends, each in one
    place: the render slots' threads, and the private directory."""

    async def renders(_app):
        yield
        server.stop()
        left = max(0.0, deadline[0] - time.monotonic())
        await asyncio.get_running_loop().run_in_executor(None, server.slots.shutdown, left)

    async def private_directory(_app):
        server.workdir = tempfile.mkdtemp(prefix="talvorin-serve-")  # 0700
        try:
            yield
        finally:
            shutil.rmtree(server.workdir, ignore_errors=True)

    return [private_directory, renders]  # ended in the reverse order: the renders first


async def _main(args, stops, avatars, rest, read_seconds, shown, stop_seconds):
    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    watched = stops.watched()
    saved = {s: signal.getsignal(s) for s in watched}

    def on_signal(signum):
        stops.note(signum)
        stopped.set()

    for signum in watched:
        loop.add_signal_handler(signum, on_signal, signum)
    errors = _logs.ErrorLines(loop)
    deadline = [float("inf")]  # when every render and connection must have ended, once stopped
    try:
        server = _server(args, avatars, rest, read_seconds)
        app = server.app()
        app.cleanup_ctx.extend(_contexts(server, deadline))

        async def close_sockets(_application):
            await asyncio.gather(*(ws.close(code=WSCloseCode.GOING_AWAY, message=_app.STOPPING.encode())
                                   for ws in list(server.sockets)), return_exceptions=True)

        app.on_shutdown.append(close_sockets)
        # keepalive_timeout bounds the wait for a request's headers too: a
        # connection whose request has not fully come by then is closed.
        # lingering_time: how long the rest of a refused body is read (so
        # that the client sees the answer) before the connection is closed.
        runner = web.AppRunner(app, access_log=None, handle_signals=False, keepalive_timeout=read_seconds,
                               lingering_time=read_seconds, handler_cancellation=True,
                               shutdown_timeout=stop_seconds / 3)
        await runner.setup()
        try:
            site = web.TCPSite(runner, args.host, args.port, backlog=BACKLOG)
            try:
                await site.start()
            except OSError as e:
                _say(f"cannot listen on {args.host} port {args.port}: {e.strerror or e}")
                return 1
            _cap(runner.server, connection_cap(raise_file_limit(), len(avatars)), server)
            port = runner.addresses[0][1]
            server.hosts = _guard.Hosts(args.host, port, args.allow_host)
            _say_where(shown(args.avatar), args.host, port, server.hosts)
            await stopped.wait()
            deadline[0] = time.monotonic() + stop_seconds
            server.stop()
        finally:
            if deadline[0] == float("inf"):  # it never served
                deadline[0] = time.monotonic() + stop_seconds
            try:
                await asyncio.wait_for(runner.cleanup(), max(0.0, deadline[0] - time.monotonic()))
            except TimeoutError:
                pass
    finally:
        for signum in watched:
            loop.remove_signal_handler(signum)
            signal.signal(signum, saved[signum])
        errors.close()
    return stops.status


def _say_where(avatar, host, port, hosts):
    """The serving line: the address served, or on a wildcard bind this
    machine's own (loopback) address, then one line for each other address
    of the machine's."""
    if host in _guard.WILDCARDS:
        local = "[::1]" if host == "::" else "127.0.0.1"
        others = [a for a in hosts.addresses if not _guard.loopback(a) and (":" in a) == (host == "::")
                  or host == "" and not _guard.loopback(a)]
    else:
        local, others = (f"[{host}]" if ":" in host else host), []
    lines = [f"serving {avatar} at http://{local}:{port}/"]
    lines += [f"  and at http://{f'[{a}]' if ':' in a else a}:{port}/" for a in others]
    try:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except (OSError, ValueError, AttributeError):
        pass
