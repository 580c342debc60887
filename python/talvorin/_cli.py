"""The command line: `talvorin render AVATAR AUDIO [-o OUT.mp4]` (also
`python -m talvorin ...`), and `talvorin serve ...`, which is the server's
own (talvorin._serve.command). The program's start, its stop handlers and
its exit status are talvorin.__main__'s."""

import argparse
import math
import os
import shutil
import signal
import stat
import sys
import time

from talvorin._mp4 import _STREAM, _file_url, _output, _write
from talvorin._say import (  # noqa: F401  (the command line's own names for them)
    _CAUSE, _LINE, _cause, _dropped, _looks_like_audio, _put, _report, _say, _service_code, _shown,
)
from talvorin._sigint import SigintHeld

_DESCRIPTION = """\
Render a speaking avatar from speech audio on this machine.

  {prog} render AVATAR AUDIO [-o OUT.mp4]
  {prog} serve AVATAR ...

AVATAR is the path of an avatar file or directory on this machine; AUDIO is
an audio file in any format FFmpeg reads. The video, with the speech, is
written as an MP4 by the ffmpeg program: H.264 where that ffmpeg has the
libx264 encoder, MPEG-4 Part 2 otherwise. `serve` runs a local server with a
web page and an HTTP/WebSocket API ({prog} serve --help tells more).

Avatars held by the rendering service (a code of ten capitals and digits,
such as A1B2C3D4E5) are not rendered by this package: download the avatar,
then render its file or directory with the same command."""

_RENDER_DESCRIPTION = """\
Render AUDIO with the avatar at AVATAR and write the MP4 (by default AUDIO's
name with .mp4, in the current directory): H.264 where the ffmpeg program has
the libx264 encoder, MPEG-4 Part 2 otherwise, with the speech as AAC. Without
-o, a file already at that name is never replaced, not even one that appears
there while the render runs: the command stops (exit status 1) and leaves
that file as it was; give its name with -o to replace it. The MP4 named with
-o replaces a file already there only once it is complete; a directory, a
device or another file that is not a regular file is never replaced. The
file is an MP4 whatever its name: a name with another extension (x.avi) is
written all the same, after a warning.

While it renders, the progress (frames done of the expected count, the time
elapsed and an estimate of the time left, ETA) is shown on standard error: on a
terminal as one line redrawn in place, with a percentage; elsewhere (a pipe,
a log file) as a plain line at every tenth of the expected count. At the end
the output path and the number of frames are printed on standard output.
With --quiet only errors are shown.

Exit status: 0 done; 1 the avatar or the audio could not be used, the MP4
could not be written, or the render failed (one line on standard error, and a
second one, "  cause: ...", when the cause is known), also when the MP4 was
written but standard output could not take the line saying so (a closed pipe,
a full disk); 2 a wrong command line, or an output that is the audio file
itself; 130 stopped with Ctrl-C; 143 stopped with SIGTERM; 129 stopped with
SIGHUP (its terminal closed): as on Ctrl-C, nothing is left behind, and one
line says so ("stopped; nothing was written", or that the file named with -o
was left as it was). An avatar held by the rendering service exits with 1:
download it, then render its file or directory with the same command."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # The command line's words (an argument that is not known, the output
        # that is the audio) shown as every other line is.
        super().error(_shown(message))


class _Version(argparse.Action):
    """--version: the package's version, looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0, default=default, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        _put(sys.stdout, f"talvorin {_version()}\n")
        parser.exit()


def _version():
    """The package's version: that of its distribution's metadata (pip's),
    where this package is that distribution's; otherwise (the package run
    from a build's tree, or beside another installed copy) the _version.py
    the build writes from the same version in pyproject.toml."""
    from importlib import metadata

    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "__init__.py")
    try:
        dist = metadata.distribution("talvorin")
        if os.path.samefile(dist.locate_file("talvorin/__init__.py"), here):
            return dist.version
    except (metadata.PackageNotFoundError, OSError, ValueError):
        pass
    from talvorin._version import __version__

    return __version__


def _parser(prog):
    parser = _Parser(
        prog=prog,
        description=_DESCRIPTION.format(prog=prog),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action=_Version, help="print the package's version and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    render = commands.add_parser(
        "render",
        help="render AUDIO with the avatar at AVATAR into an MP4",
        description=_RENDER_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    render.add_argument("avatar", metavar="AVATAR", help="path of an avatar file or directory on this machine")
    render.add_argument("audio", metavar="AUDIO", help="the speech: an audio file in any format FFmpeg reads")
    render.add_argument(
        "-o", "--output", metavar="OUT.mp4",
        help="the MP4 to write, replacing a file there (default: AUDIO's name with .mp4, here, never "
        "replacing a file)",
    )
    render.add_argument("-q", "--quiet", action="store_true", help="show nothing but errors")
    render.set_defaults(parser=render)
    # Listed here; the words after "serve" are the server's own (see main).
    commands.add_parser("serve", add_help=False, help="serve AVATAR: a local server with a web page and an "
                        "HTTP/WebSocket API")
    return parser


_DURATION_SECONDS = 30  # for ffprobe to read the audio's duration (the progress's expected count)


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class _Progress:
    """The render's progress on standard error: frames done of the expected
    count, with the time elapsed since the render started and an estimate
    of the time left (from the pace since the first frame, so that the
    avatar's and the audio's start-up do not count as rendering). On a
    terminal the line is redrawn in place, at most ten times a second, with
    a percentage; elsewhere a plain line is written at each tenth of the
    expected count (and none where that count is not known)."""

    def __init__(self, expected, terminal):
        self._expected = expected
        self._terminal = terminal
        self._start = time.perf_counter()
        self._first = None  # when the first frame came
        self._drawn = None  # when the line was last drawn (a terminal)
        self._tenths = 0  # the tenths of the expected count written (elsewhere)
        self._done = 0
        self._written = 0  # the count on the last line written

    def __call__(self, done):
        self._done = done
        now = time.perf_counter()
        if self._first is None:
            self._first = now
        if self._terminal:
            if self._drawn is None or now - self._drawn >= 0.1:
                self._drawn = now
                self._draw(now)
        elif self._expected:
            tenths = done * 10 // max(done, self._expected)
            if tenths > self._tenths:
                self._tenths = tenths
                self._draw(now)

    def _line(self, now):
        done = self._done
        line = f"rendering: {done}"
        if self._expected:
            expected = max(done, self._expected)
            line += f" of {expected} frames ({done * 100 // expected}%)"
        else:
            line += " frames"
        line += f", elapsed {_clock(now - self._start)}"
        if self._expected and self._first is not None and 1 < done < self._expected:
            left = (self._expected - done) * (now - self._first) / (done - 1)
            line += f", ETA {_clock(left)}"
        return line

    def _draw(self, now):
        self._written = self._done
        if self._terminal:
            _put(sys.stderr, "\r" + self._line(now) + "\033[K")
        else:
            _put(sys.stderr, self._line(now) + "\n")

    def end(self, total=None):
        """The last count (of `total`, the count of a finished render, where
        the estimate was off), and, on a terminal, the end of the line; once."""
        if total is not None:
            self._expected = total
        if self._done and (self._terminal or (self._expected and self._written != self._done)):
            self._draw(time.perf_counter())
        if self._done and self._terminal:
            _put(sys.stderr, "\n")
        self._done = 0


def _clock(seconds):
    """`seconds` as M:SS, or H:MM:SS from an hour on."""
    whole = max(0, int(seconds + 0.5))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{secs:02}" if hours else f"{minutes}:{secs:02}"


def _duration(audio):
    """The length in seconds of the audio file, as its container tells it to
    ffprobe (nothing is decoded; read as the decoder reads it, never as a
    playlist), or None when that is not known."""
    from talvorin import _open

    program = shutil.which("ffprobe")
    if program is None or not os.path.isfile(audio):
        return None
    out = _output(
        [program, "-v", "error", "-protocol_whitelist", _open._LOCAL_PROTOCOLS,
         "-format_whitelist", _open._AUDIO_FORMATS,
         "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", _file_url(audio)],
        timeout=_DURATION_SECONDS,
    )
    try:
        seconds = float(out)
    except (TypeError, ValueError):
        return None
    return seconds if math.isfinite(seconds) and seconds > 0 else None


def _expected_frames(avatar, audio):
    """The frames the audio file should give, or None when that is not known;
    only for the progress shown, so the audio's length is taken from its
    container rather than by decoding it. A marlith-2 avatar gives what its
    engine's frame_count gives for the audio's 16 kHz samples; other avatars
    one frame per 1/fps s of audio."""
    from talvorin import _open

    fps = getattr(avatar._engine, "frames_per_second", None)
    seconds = _duration(audio) if fps else None
    if seconds is None:
        return None
    if avatar._engine_id == "marlith2":
        from talvorin._marlith2._engine import frame_count

        n = frame_count(round(seconds * _open._SAMPLE_RATE))
    else:
        n = int(seconds * fps)
    return n if n >= 1 else None


def _no_samples(audio):
    """Whether ffprobe finds an audio stream in the file `audio` and not one
    packet in it (a WAV with a header and no samples); False where that is
    not known."""
    from talvorin import _open

    program = shutil.which("ffprobe")
    if program is None or not os.path.isfile(audio):
        return False
    out = _output(
        [program, "-v", "error", "-protocol_whitelist", _open._LOCAL_PROTOCOLS,
         "-format_whitelist", _open._AUDIO_FORMATS, "-select_streams", "a:0", "-count_packets",
         "-show_entries", "stream=nb_read_packets", "-of", "default=noprint_wrappers=1:nokey=1", _file_url(audio)],
        timeout=_DURATION_SECONDS,
    )
    return out is not None and out.strip() in (b"0", b"N/A")


def _warnings_as_lines():
    """The package's warnings (an MP4 written whose directory could not be
    synced, for one) as lines of the command line's own: "talvorin: ",
    escaped and shortened as every other line is."""
    import logging

    class Lines(logging.Handler):
        def emit(self, record):
            _say(record.getMessage())

    logging.getLogger("talvorin").addHandler(Lines(logging.WARNING))


# What a stop leaves, as the line the program ends with says it (see
# talvorin.__main__): updated as the render goes; None where the command
# says its own (the server).
_left = "stopped; nothing was written"


def _stopped():
    return _left


def _pending(hold):
    """Whether a stop came while `hold` held it back (a SIGINT only where
    Ctrl-C stops: the handler before the hold is not SIG_IGN)."""
    return any(s != signal.SIGINT or callable(hold._old) for s in hold._came)


def _writable(stream):
    """Whether a line written to `stream` now would not wait (a pipe with
    room; a file or a terminal); True where that cannot be asked."""
    import select

    try:
        poller = select.poll()
        poller.register(stream.fileno(), select.POLLOUT)
        return bool(poller.poll(0))
    except (OSError, ValueError):
        return True


def _put_line_or_stop(line):
    """Writes the "wrote" line to standard output, as _put does. It is
    written while the writer holds stops back (see _write's `replaced`),
    but a stop never waits on a standard output that nobody reads (a full
    pipe): during the write a stop is raised as it comes (the MP4 is in
    place by then; the line is lost), and one that came before is raised
    as the hold ends, so the line is then written only where it would not
    wait."""
    held = signal.getsignal(signal.SIGINT)
    hold = getattr(held, "__self__", None)
    if not isinstance(hold, SigintHeld) or hold._old is None or sys.stdout is None:
        return _put(sys.stdout, line)
    signal.signal(signal.SIGINT, hold._old)  # SIGTERM's and SIGHUP's handlers pass a stop on to this one
    try:
        if _pending(hold) and not _writable(sys.stdout):
            return None  # the stop comes as the hold ends
        return _put(sys.stdout, line)
    except KeyboardInterrupt:
        _dropped(sys.stdout)  # the line, cut short
        raise
    finally:
        signal.signal(signal.SIGINT, held)


def _render(args, prog):
    global _left
    import talvorin

    try:
        # A Ctrl-C that cuts an extension module's import short turns into an
        # ImportError; held back, it comes once they are in.
        with SigintHeld():
            import numpy  # noqa: F401  (for the writer)
            import talvorin._open  # noqa: F401  (reads its setting as it loads)
    except ValueError as e:
        text = str(e)
        _say(text if "TALVORIN_RENDER_QUIET" in text else f"TALVORIN_RENDER_QUIET must be a number of seconds ({text})")
        return 1
    if _service_code(args.avatar):
        _say(
            f"{args.avatar} names an avatar held by the rendering service, and this package does not render "
            "avatars held by the service; download the avatar, then render its file or directory with the "
            f"same command: {prog} render <avatar file or directory> {args.audio}"
        )
        return 1
    out = args.output
    if out == "-":
        # Standard output, by the command line's convention; the MP4 writer
        # takes "-" as a file's name (./- here).
        _say(f"cannot write -: {_STREAM}")
        return 1
    named = out is not None
    if not named:
        stem, _ = os.path.splitext(os.path.basename(os.path.normpath(args.audio)))
        out = (stem or "out") + ".mp4"
    if _same_file(out, args.audio):
        if named:
            args.parser.error(f"the output {out} is the audio file itself; choose another with -o")
        args.parser.error(f"the default output name {out} is the audio file itself; name the output with -o")
    if not named and os.path.lexists(out):
        # A name the user never gave replaces nothing (the speech may have
        # been taken out of that very video).
        _say(_already_there(out))
        return 1
    try:
        audio = os.stat(args.audio)
    except OSError:  # the render says what is wrong with it
        audio = None
    if audio is not None and stat.S_ISREG(audio.st_mode) and audio.st_size == 0:
        _say("the audio file is empty")
        return 1
    if named and os.path.splitext(out)[1].lower() not in ("", ".mp4", ".m4v") and not args.quiet:
        _say(f"{out} is written as an MP4, whatever its name says")
    if named and os.path.lexists(out):
        _left = f"stopped; {out} was left as it was"

    _warnings_as_lines()
    opening = True
    progress = None
    said = []  # what kept the "wrote" line from standard output (None: nothing)

    def replaced(count):
        # Called by the writer once the MP4 has replaced what was at `out`,
        # with stops held back until it returns: the line is printed
        # whenever the MP4 is in place, and only then (but for a standard
        # output nobody reads, see _put_line_or_stop).
        global _left
        _left = f"stopped; {out} was written"
        if progress is not None:
            progress.end(count)
        if args.quiet:
            said.append(None)
            return
        failed = _put_line_or_stop(f"wrote {_shown(out)} ({count} frames)\n")
        said.append(failed)
        if failed is not None:
            reason = os.strerror(failed.errno) if failed.errno else str(failed)
            _say(f"{out} was written, but standard output could not take the line saying so: "
                 f"{reason[:1].lower()}{reason[1:]}")

    try:
        with talvorin.open(args.avatar) as avatar:
            opening = False
            if sys.stderr is not None and not args.quiet:
                terminal = sys.stderr.isatty()
                expected = _expected_frames(avatar, args.audio)
                if terminal or expected:
                    progress = _Progress(expected, terminal)
            count = None
            try:
                # Without -o, the writer's last step fails where anything is
                # at the name by then (another render's MP4, for one).
                more = {} if named else {"replace": False}
                count = _write(avatar, args.audio, out, progress=progress, replaced=replaced, **more)
            finally:
                if progress is not None:
                    progress.end(count)
    except FileExistsError as e:
        if named:
            _report(e)
        else:
            _say(_already_there(out))
        return 1
    except (talvorin.AvatarError, OSError) as e:
        if opening and isinstance(e, talvorin.AvatarError) and _looks_like_audio(args.avatar):
            _say(f"{args.avatar} looks like an audio file, not an avatar: the avatar comes first, "
                 f"{prog} render AVATAR AUDIO")
            return 1
        if isinstance(e, talvorin.Failed) and str(e).startswith("no frames came out") and _no_samples(args.audio):
            _say("the audio is empty")
            return 1
        # The cause names the avatar, or the audio for an error about it,
        # where neither the message nor the detail does.
        _report(e, args.avatar if opening else args.audio if "audio" in str(e) else None)
        return 1
    return 0 if said == [None] else 1


def _already_there(out):
    return f"{out} is already there; name it with -o to replace it"


def _serve(argv, prog):
    """`serve ...`: the server's own command line, loaded only now."""
    global _left
    _left = None  # it says its own
    try:
        from talvorin._serve.command import main as serve
    except ModuleNotFoundError as e:
        if e.name not in ("talvorin._serve", "talvorin._serve.command"):
            raise
        _say("this installation of talvorin has no server")
        return 2
    return serve(list(argv))


def main(argv=None, prog="python -m talvorin"):
    """Runs the command line (`argv`, the words after the program's name);
    returns the exit status. `prog` is how the program was called, for the
    lines that show a command."""
    global _left
    _left = "stopped; nothing was written"
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        return _serve(argv[1:], prog)
    parser = _parser(prog)
    args = parser.parse_args(argv)
    try:
        return _render(args, prog)
    except KeyboardInterrupt:
        return 130
