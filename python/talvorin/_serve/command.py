"""`python -m talvorin serve AVATAR [--host HOST] [--port PORT] [--renders N]
[--queue M] [--max-upload BYTES]`: the render server's command line.

It opens the avatar once per render slot, renders the avatar at rest, listens,
and prints `serving AVATAR at http://HOST:PORT/` once it accepts connections;
then one line per request on standard error. SIGINT, SIGTERM and SIGHUP stop
it: no new connection is taken, every render in progress ends as on a
disconnect, the avatars are closed and the private directory removed; the
exit status is 130, 143 or 129. A signal ignored when it starts stays
ignored."""

import argparse
import math
import os
import signal
import sys

_INSTALL = "talvorin: the server needs its extra packages: pip install 'talvorin[serve]'"
_STOPS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}
_READ_SECONDS = 10.0  # for a request's headers, and for each piece of a body
_STOP_SECONDS = 3.0  # for the connections and the render threads to end once stopped
_THREADS = ("LIBSPOOL_THREADS", "MARLITH2_RGB_THREADS")

_DESCRIPTION = """\
Serve the avatar at AVATAR on this machine: a web page where it speaks a
speech file or the microphone live (GET /), and an API: POST /render (an
audio file in the body, the MP4 back), GET /live (a WebSocket: 16 kHz mono
16-bit PCM in, JPEG frames out as they are made), GET /avatar, GET
/frame.jpg, GET /healthz and GET /metrics.

It listens on 127.0.0.1 unless told otherwise: --host 0.0.0.0 opens the
avatar to every machine that can reach this one. Requests whose Host header
is not the address served, and WebSocket or POST requests from another
site's page (their Origin header), are refused (403).

Exit status: 1 the avatar could not be used, or the address could not be
taken; 2 a wrong command line, or the server's packages are not installed;
130, 143, 129 stopped with SIGINT (Ctrl-C), SIGTERM or SIGHUP."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        from talvorin._cli import _shown

        super().error(_shown(message))


def _count(low):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be {low} or more; got {value}")
        return value

    return parse


def _port(text):
    value = _count(0)(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a port (0 to 65535): {value}")
    return value


def _parser():
    parser = _Parser(prog="python -m talvorin serve", description=_DESCRIPTION,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("avatar", metavar="AVATAR", help="path of an avatar file or directory on this machine")
    parser.add_argument("--host", default="127.0.0.1", help="the address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=_port, default=8000,
                        help="the port to listen on (default 8000; 0 for any free one, shown on the serving line)")
    parser.add_argument("--renders", type=_count(1), default=1, metavar="N",
                        help="how many renders run at once, each with its own opened avatar (default 1)")
    parser.add_argument("--queue", type=_count(0), default=8, metavar="M",
                        help="requests that wait for a render slot beyond those running; more are refused "
                        "with 503 and Retry-After (default 8)")
    parser.add_argument("--max-upload", type=_count(1), default=256 << 20, metavar="BYTES",
                        help="the largest audio file POST /render takes (default 256 MiB)")
    return parser


def main(argv):
    """Runs the server; returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return e.code
    try:
        import aiohttp  # noqa: F401
        import prometheus_client  # noqa: F401
        import simplejpeg  # noqa: F401
    except ImportError:
        from talvorin._cli import _put

        _put(sys.stderr, _INSTALL + "\n")
        return 2
    stops = _Stops()
    try:
        with stops:
            return _run(args, stops)
    except KeyboardInterrupt:
        return stops.status or 130


class _Stops:
    """While the server starts and ends, SIGTERM and SIGHUP (and SIGINT
    where Python's own handler is set) become a KeyboardInterrupt, the
    signal noted for the exit status. A handler set by whoever runs this
    (the package's command line) is left in place, and so is SIG_IGN."""

    def __init__(self):
        self.status = None
        self.quiet = False  # ending: a signal is noted, nothing more
        self._saved = {}

    def __enter__(self):
        for signum in _STOPS:
            handler = signal.getsignal(signum)
            if handler is signal.default_int_handler or handler == signal.SIG_DFL:
                self._saved[signum] = signal.signal(signum, self._raise)
        return self

    def _raise(self, signum, frame):
        self.note(signum)
        if not self.quiet:
            raise KeyboardInterrupt

    def note(self, signum):
        if self.status is None:
            self.status = _STOPS[signum]

    def watched(self):
        """The signals the server stops on: all but those ignored."""
        return [s for s in _STOPS if signal.getsignal(s) != signal.SIG_IGN]

    def __exit__(self, *exc):
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)
        return False


def _run(args, stops):
    import shutil
    import tempfile

    import talvorin
    from talvorin._cli import _report, _say, _service_code, _shown

    if _service_code(args.avatar):
        _say(f"{args.avatar} names an avatar held by the rendering service, and this package does not render "
             "avatars held by the service; download the avatar, then serve its file or directory with the "
             "same command: python -m talvorin serve <avatar file or directory>")
        return 1
    try:
        read_seconds = float(os.environ.get("TALVORIN_SERVE_READ_SECONDS", _READ_SECONDS))
        if not 0 < read_seconds < math.inf:
            raise ValueError
    except ValueError:
        _say("TALVORIN_SERVE_READ_SECONDS must be a number of seconds above 0")
        return 2
    if args.host in ("0.0.0.0", "::", ""):
        _say(f"warning: listening on {args.host or 'every address'}: the avatar is open to every machine "
             "that can reach this one")
    # Each render slot's render-stream host gets its share of the cores,
    # unless the user set the thread counts.
    cores = len(os.sched_getaffinity(0))
    for name in _THREADS:
        os.environ.setdefault(name, str(max(1, cores // args.renders)))

    avatars = []
    workdir = None
    try:
        try:
            for _ in range(args.renders):
                avatars.append(talvorin.open(args.avatar))
            from talvorin._serve import _slots

            rest = _slots.rest_frame(avatars[0])
        except (talvorin.AvatarError, OSError) as e:
            _report(e, args.avatar)
            return 1
        workdir = tempfile.mkdtemp(prefix="talvorin-serve-")  # 0700
        from talvorin._serve import _serve

        return _serve.serve(args, stops, avatars, rest, workdir, read_seconds, _shown)
    finally:
        stops.quiet = True
        for avatar in avatars:
            try:
                avatar.__exit__(None, None, None)
            except Exception:
                pass
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)
