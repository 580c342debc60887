"""The server's event loop: listens, serves until a stop signal, then ends
every render and connection within a bound."""

import asyncio
import signal
import sys

from aiohttp import WSCloseCode, web

from talvorin._serve import _app, _metrics, _slots


def serve(args, stops, avatars, rest, workdir, read_seconds, shown):
    """Runs the server until a stop signal; returns the exit status (None
    when it ended without one)."""
    return asyncio.run(_main(args, stops, avatars, rest, workdir, read_seconds, shown))


async def _main(args, stops, avatars, rest, workdir, read_seconds, shown):
    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    watched = stops.watched()
    saved = {s: signal.getsignal(s) for s in watched}

    def on_signal(signum):
        stops.note(signum)
        stopped.set()

    for signum in watched:
        loop.add_signal_handler(signum, on_signal, signum)
    slots = None
    try:
        slots = _slots.Slots(avatars, args.queue)
        metrics = _metrics.Metrics(lambda: slots)
        engine = avatars[0]
        server = _app.Server(
            slots=slots,
            family={"marlith2": "marlith-2"}.get(engine._engine_id, engine._engine_id),
            fps=getattr(engine._engine, "frames_per_second", None),
            rest_jpeg=_slots.encode(rest),
            size=rest.shape[:2],
            workdir=workdir,
            max_upload=args.max_upload,
            read_seconds=read_seconds,
            metrics=metrics,
        )
        app = server.app()

        async def close_sockets(_application):
            await asyncio.gather(*(ws.close(code=WSCloseCode.GOING_AWAY, message=_app.STOPPING.encode())
                                   for ws in list(server.sockets)), return_exceptions=True)

        app.on_shutdown.append(close_sockets)
        # keepalive_timeout bounds the wait for a request's headers too: a
        # connection whose request has not fully come by then is closed.
        # lingering_time: how long the rest of a refused body is read (so
        # that the client sees the answer) before the connection is closed.
        runner = web.AppRunner(app, access_log=None, handle_signals=False, keepalive_timeout=read_seconds,
                               lingering_time=read_seconds, handler_cancellation=True, shutdown_timeout=1.0)
        await runner.setup()
        try:
            site = web.TCPSite(runner, args.host, args.port, backlog=256)
            try:
                await site.start()
            except OSError as e:
                from talvorin._cli import _say

                _say(f"cannot listen on {args.host} port {args.port}: {e.strerror or e}")
                return 1
            port = site._server.sockets[0].getsockname()[1]
            server.serves(args.host, port)
            host = f"[{args.host}]" if ":" in args.host else args.host
            _say_out(f"serving {shown(args.avatar)} at http://{host}:{port}/")
            await stopped.wait()
            server.stopping = True
            for job in list(server.jobs):
                job.abandon()
        finally:
            try:
                await asyncio.wait_for(runner.cleanup(), 2.0)
            except (TimeoutError, asyncio.TimeoutError):
                pass
    finally:
        for signum in watched:
            loop.remove_signal_handler(signum)
            signal.signal(signum, saved[signum])
        if slots is not None:
            for job in list(getattr(locals().get("server"), "jobs", ())):
                job.abandon()
            await loop.run_in_executor(None, slots.shutdown, 2.0)
    return stops.status


def _say_out(text):
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except (OSError, ValueError, AttributeError):
        pass
