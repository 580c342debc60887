"""The package's command line, `python -m talvorin render AVATAR AUDIO`.

`_write`, the MP4 writer behind `Avatar.render(audio, out_mp4)`, lives in
`talvorin._mp4`; it is reached under this module's name too.

Run as a program, it stops on SIGTERM (what `docker stop`, systemd and
`timeout` send) and on SIGHUP (its terminal closed, an ssh connection lost)
as on Ctrl-C: the render is broken off, nothing it started is left (no child
process, no temporary file), and the exit status is 143 for SIGTERM, 129 for
SIGHUP (130 for Ctrl-C). A signal ignored when the program starts (SIGINT
in a background job, SIGHUP under nohup) stays ignored. These handlers are
the command line's own: the package sets none."""

# The command line's SIGINT, SIGTERM and SIGHUP handlers are set first thing
# here: only the interpreter's start-up and the package's __init__ (which
# loads nothing) run before them. _signal, the signal module's core, is in the
# interpreter already, so setting them loads nothing either. The handler
# raises KeyboardInterrupt only while main's work runs, and not again while
# one is on its way out (the clean-up of the first stop is not cut short);
# elsewhere (loading, the clean-up, the interpreter's end) it notes the
# signal, which becomes the exit status.
import _signal
import sys

# The signals that stop the command line, with the exit status each gives.
_STOPS = {_signal.SIGINT: 130, _signal.SIGTERM: 143, _signal.SIGHUP: 129}

_status = None  # 130 once SIGINT came, 143 or 129 once SIGTERM or SIGHUP came (whatever came before)
_working = False  # main's work runs
_raised = None  # the signal whose handler raised KeyboardInterrupt last
_ours = ()  # the signals whose handler the command line set


def _note(signum):
    global _status
    _status = (_status or 130) if signum == _signal.SIGINT else _STOPS[signum]


def _stopping():
    """Whether a KeyboardInterrupt is on its way out: being handled here or
    further out, or the context of an exception that is."""
    error = sys.exc_info()[1]
    for _ in range(100):  # a context chain has no loops; a bound all the same
        if error is None:
            return False
        if isinstance(error, KeyboardInterrupt):
            return True
        error = error.__context__
    return False


def _in_hook(frame):
    """Whether `frame` runs inside _unraisable (or what it calls)."""
    for _ in range(100):  # a bound on the frames looked at
        if frame is None:
            return False
        if frame.f_code is _unraisable.__code__:
            return True
        frame = frame.f_back
    return False


def _on_signal(signum, frame):
    global _raised
    _note(signum)
    if not _working or _stopping():
        return
    held = _signal.getsignal(_signal.SIGINT)
    if isinstance(getattr(held, "__self__", None), SigintHeld):
        # A child process is starting: the hold notes the signal and raises
        # it again once the child is recorded, as it does for a Ctrl-C (also
        # once the writer's output is in place and its line printed).
        held(signum, frame)
        return
    if _in_hook(frame):
        # Raised here, it would be swallowed with the report of the hook's
        # own failure: the stop comes again once the hook has returned.
        _again(signum)
        return
    _raised = signum
    raise KeyboardInterrupt  # also where SIGINT is ignored: SIGTERM and SIGHUP still stop


if __name__ == "__main__":
    # SIGINT ignored (a job started in the background) stays ignored; likewise
    # SIGTERM, and SIGHUP (nohup).
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _on_signal)
    for _signum in (_signal.SIGTERM, _signal.SIGHUP):
        if _signal.getsignal(_signum) == _signal.SIG_DFL:
            _signal.signal(_signum, _on_signal)
    _ours = tuple(s for s in _STOPS if _signal.getsignal(s) is _on_signal)


def _fill_closed_descriptors():
    """Opens /dev/null on each of the standard descriptors (0, 1, 2) that
    the program was started without (`2>&-`), so that no file the render
    opens takes that number, where a child's or a library's writes to its
    standard error would land. The Python stream of a closed descriptor
    stays None: the lines meant for it are dropped."""
    import os

    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:  # closed: the lowest free number is this one
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            os.set_inheritable(fd, True)  # as the descriptor a child would have been given


if __name__ == "__main__":
    _fill_closed_descriptors()


def _again(signum):
    """The stop of `signum` raised again from another thread (a handler runs
    at the first line of the main thread that can take it, so it lands
    after the line running now)."""
    import _thread

    try:
        _thread.start_new_thread(_thread.interrupt_main, (signum,))
        return True
    except RuntimeError:  # no thread can start
        return False


# The interpreter reports a signal that came just as its handler was
# replaced by SIG_IGN (or SIG_DFL) in these words.
_LATE = "Signal {} ignored due to race condition"


def _unraisable(unraisable, _default=sys.unraisablehook):
    """A KeyboardInterrupt of ours that landed in a finaliser (a __del__, a
    weak reference's callback) is swallowed there: instead of a report on
    standard error, the stop comes again once this hook has returned (see
    _again). A SIGINT, SIGTERM or SIGHUP that came just as its handler was
    replaced by SIG_IGN is not reported either: it is noted as the handler
    would have noted it (when the handler was the command line's)."""
    if issubclass(unraisable.exc_type, KeyboardInterrupt) and _raised is not None:
        if _again(_raised):
            return
    elif issubclass(unraisable.exc_type, OSError) and unraisable.object is None:
        for signum in _STOPS:
            if str(unraisable.exc_value) == _LATE.format(signum):
                if signum in _ours:
                    _note(signum)
                return
    _default(unraisable)


def _at_end():
    """The last of the exit hooks. From here on the interpreter's end would
    give the signals back their default action (the process ended by the
    signal), so they are ignored. Once a stop came, the program ends here
    with its status: the rest of the interpreter's end is skipped, and with
    it the end by SIGINT that `python -m` chooses for a KeyboardInterrupt
    that once left an exec or an eval of text (a named tuple or a dataclass
    being made as a module loads), even one caught since. What the standard
    streams still hold is written here, where a stream that cannot take it
    is left without a report (the interpreter's end would report it, and
    change the exit status)."""
    for signum in _STOPS:
        if callable(_signal.getsignal(signum)):  # ours, a hold's, or Python's own
            _signal.signal(signum, _signal.SIG_IGN)
    for stream in (sys.stdout, sys.stderr):
        _put(stream, "")
    if _status is not None:
        import os

        os._exit(_status)


if __name__ == "__main__":
    import atexit

    atexit.register(_at_end)  # registered before anything else loads, so run last
    sys.unraisablehook = _unraisable

import argparse  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import time  # noqa: E402

from talvorin._mp4 import _STREAM, _file_url, _output, _write  # noqa: E402
from talvorin._sigint import SigintHeld  # noqa: E402
from talvorin._text import printable_pieces  # noqa: E402

# ------------------------------------------------------------------ the command line

_DESCRIPTION = """\
Render a speaking avatar from speech audio on this machine.

  python -m talvorin render AVATAR AUDIO [-o OUT.mp4]

AVATAR is the path of an avatar file or directory on this machine; AUDIO is
an audio file in any format FFmpeg reads. The video, with the speech, is
written as an MP4 by the ffmpeg program: H.264 where that ffmpeg has the
libx264 encoder, MPEG-4 Part 2 otherwise.

Avatars held by the rendering service (a code of ten capitals and digits,
such as A1B2C3D4E5) are not rendered by this package: download the avatar,
then render its file or directory with the same command."""

_RENDER_DESCRIPTION = """\
Render AUDIO with the avatar at AVATAR and write the MP4 (by default AUDIO's
name with .mp4, in the current directory): H.264 where the ffmpeg program has
the libx264 encoder, MPEG-4 Part 2 otherwise, with the speech as AAC. Without
-o, a file already at that name is never replaced: the command stops before
rendering (exit status 1); give its name with -o to replace it. The MP4 named
with -o replaces a file already there only once it is complete; a directory,
a device or another file that is not a regular file is never replaced.

While it renders, the progress (frames done of the expected count, and the
real-time factor: render time over audio time, from the first frame on) is
shown on standard error when that is a terminal; at the end the output path
and the number of frames are printed.

Exit status: 0 done; 1 the avatar or the audio could not be used, the MP4
could not be written, or the render failed (one line on standard error, and a
second one, "  cause: ...", when the cause is known), also when the MP4 was
written but standard output could not take the line saying so (a closed pipe,
a full disk); 2 a wrong command line, or an output that is the audio file
itself; 130 stopped with Ctrl-C; 143 stopped with SIGTERM; 129 stopped with
SIGHUP (its terminal closed): as on Ctrl-C, nothing is left behind. An avatar
held by the rendering service exits with 1: download it, then render its file
or directory with the same command."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # The command line's words (an argument that is not known, the output
        # that is the audio) shown as every other line is.
        super().error(_shown(message))


def _parser():
    parser = _Parser(
        prog="python -m talvorin",
        description=_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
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
    render.set_defaults(parser=render)
    return parser


_CAUSE = 400  # characters of an error's cause shown on its line
_LINE = 1000  # characters at most of what a line quotes (a path, a message)
_DURATION_SECONDS = 30  # for ffprobe to read the audio's duration (the progress's expected count)


def _shown(text, limit=_LINE):
    """`text` as printable (see talvorin._text) and, when that is longer
    than `limit` characters, its start and its end around " … " in `limit`
    characters, no escape cut in two."""
    shown = printable_pieces(text)
    if sum(map(len, shown)) <= limit:
        return "".join(shown)
    room = (limit - 3) // 2
    head, tail, size = [], [], 0
    for item in shown:
        if size + len(item) > room:
            break
        head.append(item)
        size += len(item)
    size = 0
    for item in reversed(shown):
        if size + len(item) > limit - 3 - room:
            break
        tail.append(item)
        size += len(item)
    return "".join(head) + " … " + "".join(reversed(tail))


def _put(stream, text):
    """Writes `text` to `stream` (standard output or error) at once. Returns
    the OSError that kept it from being written (a pipe whose reader is gone,
    a full disk), or None; where the stream is closed (None) the text is
    dropped. A stream that failed is sent to /dev/null from then on: what it
    still holds would be written again at the interpreter's end, and fail
    again there."""
    if stream is None:
        return None
    try:
        stream.write(text)
        stream.flush()
    except OSError as e:
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(null, stream.fileno())
            finally:
                os.close(null)
        except (OSError, ValueError):
            pass
        return e
    except ValueError:  # closed by the program itself: dropped
        pass
    return None


def _say(message):
    """One line on standard error (dropped where that cannot take it)."""
    text = " ".join(str(message).splitlines())
    _put(sys.stderr, f"talvorin: {_shown(text)}\n")


def _cause(error, path):
    """The line that follows an error's report: the first line of its `detail`
    (where the package's errors put the most telling one; the rest is context
    for `detail` itself), at most about _CAUSE characters (its start and its
    end), led by `path` when neither the message nor the detail names it.
    None without a detail."""
    detail = getattr(error, "detail", None)
    if detail is None:
        return None
    if isinstance(detail, BaseException):
        detail = f"{type(detail).__name__}: {detail}" if str(detail) else type(detail).__name__
    lines = [line.strip() for line in str(detail).split("\n") if line.strip()]
    if not lines:
        return None
    text = lines[0]
    if path and path not in str(error) and path not in text:
        text = f"{path}: {text}"
    if len(text) > _CAUSE:
        text = text[: _CAUSE // 3] + " … " + text[-(_CAUSE - _CAUSE // 3 - 3):]
    return "  cause: " + _shown(text)


def _report(error, path=None):
    """The one-line report of `error`, then its cause when it has one."""
    _say(error)
    cause = _cause(error, path)
    if cause is not None:
        _put(sys.stderr, cause + "\n")


def _service_code(avatar):
    """Whether `avatar` is the code of an avatar held by the rendering service
    (nothing by that name on this machine)."""
    from talvorin import _open

    return not os.path.exists(avatar) and _open._CODE.match(avatar) is not None


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class _Progress:
    """Frames done of the expected count and the real-time factor, redrawn on
    one line of standard error (a terminal) at most ten times a second. The
    real-time factor runs from the first frame on, so that the avatar's and
    the audio's start-up do not count as rendering."""

    def __init__(self, fps, expected):
        self._fps = fps
        self._expected = expected
        self._first = None  # when the first frame came
        self._shown = 0.0
        self._done = 0

    def __call__(self, done):
        self._done = done
        now = time.perf_counter()
        if self._first is None:
            self._first = now
        if now - self._shown >= 0.1:
            self._shown = now
            self._draw(done, now)

    def _draw(self, done, now):
        line = f"rendering: {done}"
        if self._expected:
            line += f" of {max(done, self._expected)}"
        line += " frames"
        if self._fps and done > 1:
            line += f", real-time factor {(now - self._first) / ((done - 1) / self._fps):.2f}"
        _put(sys.stderr, "\r" + line + "\033[K")

    def end(self, total=None):
        """The last count (of `total`, the count of a finished render, where
        the estimate was off), and the end of the line; once."""
        if total is not None:
            self._expected = total
        if self._done:
            self._draw(self._done, time.perf_counter())
            _put(sys.stderr, "\n")
            self._done = 0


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


def _warnings_as_lines():
    """The package's warnings (an MP4 written whose directory could not be
    synced, for one) as lines of the command line's own: "talvorin: ",
    escaped and shortened as every other line is."""
    import logging

    class Lines(logging.Handler):
        def emit(self, record):
            _say(record.getMessage())

    logging.getLogger("talvorin").addHandler(Lines(logging.WARNING))


def _render(args):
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
            f"same command: python -m talvorin render <avatar file or directory> {args.audio}"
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
        args.parser.error(f"the output {out} is the audio file itself; choose another with -o")
    if not named and os.path.lexists(out):
        # A name the user never gave replaces nothing (the speech may have
        # been taken out of that very video).
        _say(f"{out} is already there; name it with -o to replace it")
        return 1

    _warnings_as_lines()
    opening = True
    progress = None
    said = []  # what kept the "wrote" line from standard output (None: nothing)

    def replaced(count):
        # Called by the writer once the MP4 has replaced what was at `out`,
        # with stops held back until it returns: the line is printed
        # whenever the MP4 is in place, and only then.
        if progress is not None:
            progress.end(count)
        failed = _put(sys.stdout, f"wrote {_shown(out)} ({count} frames)\n")
        said.append(failed)
        if failed is not None:
            reason = os.strerror(failed.errno) if failed.errno else str(failed)
            _say(f"{out} was written, but standard output could not take the line saying so: "
                 f"{reason[:1].lower()}{reason[1:]}")

    try:
        with talvorin.open(args.avatar) as avatar:
            opening = False
            if sys.stderr is not None and sys.stderr.isatty():
                fps = getattr(avatar._engine, "frames_per_second", None)
                progress = _Progress(fps, _expected_frames(avatar, args.audio))
            count = None
            try:
                count = _write(avatar, args.audio, out, progress=progress, replaced=replaced)
            finally:
                if progress is not None:
                    progress.end(count)
    except (talvorin.AvatarError, OSError) as e:
        # The cause names the avatar, or the audio for an error about it,
        # where neither the message nor the detail does.
        _report(e, args.avatar if opening else args.audio if "audio" in str(e) else None)
        return 1
    return 0 if said == [None] else 1


def main(argv=None):
    """Runs the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return _render(args)
    except KeyboardInterrupt:
        return 130


def _run():
    """main, as the program runs it: its status, or that of the signal that
    stopped it (see _on_signal)."""
    global _working
    status = None
    try:
        try:
            _working = True
            if _status is None:  # nothing came while the command line loaded
                status = main()
        finally:
            _working = False
    except KeyboardInterrupt:
        status = 130
    except SystemExit as e:  # --help, or a wrong command line
        status = e.code
    return _status or status


if __name__ == "__main__":
    sys.exit(_run())
