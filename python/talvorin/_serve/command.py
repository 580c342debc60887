"""`python -m talvorin serve AVATAR [--host HOST] [--port PORT] [--renders N]
[--queue M] [--max-upload SIZE] [--max-seconds S] [--allow-host NAME]
[--tts-command COMMAND]`: the render server's command line.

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
import re
import signal
import sys

from talvorin._say import _looks_like_audio, _put, _report, _say, _service_code, _shown

_INSTALL = "talvorin: the server needs its extra packages: pip install 'talvorin[serve]'"
_STOPS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}
_READ_SECONDS = 10.0  # for a request's headers, and for each piece of a body
_STOP_SECONDS = 3.0  # for the connections and the render threads to end once stopped, in all
_MAX_UPLOAD = 256 << 20
_MAX_SECONDS = 600.0
_THREADS = ("LIBSPOOL_THREADS", "MARLITH2_RGB_THREADS")

_DESCRIPTION = """\
Serve the avatar at AVATAR on this machine: a web page where it speaks a
speech file or the microphone live (GET /), and an API: POST /render (an
audio file in the body, the MP4 back), POST /say (a text in the body, the
MP4 of the avatar saying it back), GET /live (a WebSocket: 16 kHz mono
16-bit PCM in, JPEG frames out as they are made), GET /avatar, GET
/frame.jpg, GET /healthz and GET /metrics.

It listens on 127.0.0.1 unless told otherwise: --host 0.0.0.0 opens the
avatar to every machine that can reach this one. Requests whose Host header
is not the address served (on 0.0.0.0, one of this machine's addresses or
names, or a name given with --allow-host), and WebSocket or POST requests
from another site's page (their Origin header), are refused (403).

POST /say runs the text-to-speech command on the text: its words are split
as a shell splits them, but no shell runs it; the word {out} is replaced by
the path of the WAV file it must write, and the text comes on its standard
input (UTF-8), never as an argument. It must end within 30 s.

Exit status: 1 the avatar could not be used, or the address could not be
taken; 2 a wrong command line, or the server's packages are not installed;
130, 143, 129 stopped with SIGINT (Ctrl-C), SIGTERM or SIGHUP."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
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
    parser.add_argument("--max-upload", type=_size, default=_MAX_UPLOAD, metavar="SIZE",
                        help="the largest audio file POST /render takes: bytes, or with K, M or G (KiB, MiB, "
                        f"GiB: 1024s) (default {size_text(_MAX_UPLOAD)})")
    parser.add_argument("--max-seconds", type=_seconds, default=_MAX_SECONDS, metavar="S",
                        help="the longest audio one render takes, in seconds: a POST, or one utterance on /live "
                        "(default 600, 10 minutes)")
    parser.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                        help="a name the server is reached by (its Host header), beyond its own addresses; "
                        "may be repeated")
    parser.add_argument("--tts-command", type=_tts, default=_tts(_TTS_DEFAULT), metavar="COMMAND",
                        help=f"the text-to-speech command of POST /say (default: {_TTS_DEFAULT}; see above)")
    return parser


_TTS_DEFAULT = "espeak-ng --stdin -w {out}"
_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
_SIZE = re.compile(r"(\d+)\s*([kmg]?)(?:i?b)?", re.IGNORECASE)


def size_text(size):
    """256 MiB, 10 KiB, 1000 bytes: a size as --max-upload takes it."""
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} bytes"


def _size(text):
    found = _SIZE.fullmatch(text.strip())
    if not found:
        raise argparse.ArgumentTypeError(f"not a size (bytes, or with K, M or G, as in 10MiB): {text!r}")
    value = int(found.group(1)) * _UNITS[found.group(2).lower()]
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 byte or more; got {text!r}")
    return value


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0; got {text!r}")
    return value


def _tts(text):
    from talvorin._serve._speech import command

    try:
        return command(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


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
    import talvorin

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
    try:
        try:
            for _ in range(args.renders):
                avatars.append(talvorin.open(args.avatar))
            from talvorin._serve import _slots

            rest = _slots.rest_frame(avatars[0])
        except (talvorin.AvatarError, OSError) as e:
            if not avatars and isinstance(e, talvorin.AvatarError) and _looks_like_audio(args.avatar):
                _say(f"{args.avatar} looks like an audio file, not an avatar: the server takes the avatar, "
                     "python -m talvorin serve AVATAR, and the speech comes by its page or its API")
                return 1
            _report(e, args.avatar)
            return 1
        from talvorin._serve import _serve

        return _serve.serve(args, stops, avatars, rest, read_seconds, _shown, _STOP_SECONDS)
    finally:
        stops.quiet = True
        for avatar in avatars:
            try:
                avatar.__exit__(None, None, None)
            except Exception:
                pass
