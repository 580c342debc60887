"""The program `talvorin` (and `python -m talvorin`): what must run before
anything else loads. The command line itself is `talvorin._cli`.

`_write`, the MP4 writer behind `Avatar.render(audio, out_mp4)`, lives in
`talvorin._mp4`; it is reached under this module's name too.

The program stops on SIGTERM (what `docker stop`, systemd and `timeout`
send) and on SIGHUP (its terminal closed, an ssh connection lost) as on
Ctrl-C: the render is broken off, nothing it started is left (no child
process, no temporary file), one line says what was left, and the exit
status is 143 for SIGTERM, 129 for SIGHUP (130 for Ctrl-C). A signal ignored
when the program starts (SIGINT in a background job, SIGHUP under nohup)
stays ignored. These handlers are the program's own: the package sets none,
and the server (`talvorin serve`) replaces them with its own."""

# The program's SIGINT, SIGTERM and SIGHUP handlers are set first thing (see
# main): only the interpreter's start-up, the package's __init__ (which loads
# nothing) and this module run before them. _signal, the signal module's
# core, is in the interpreter already, so setting them loads nothing either.
# The handler raises KeyboardInterrupt only while the command line's work
# runs, and not again while one is on its way out (the clean-up of the first
# stop is not cut short); elsewhere (loading, the clean-up, the interpreter's
# end) it notes the signal, which becomes the exit status.
import _signal
import sys

# The signals that stop the program, with the exit status each gives.
_STOPS = {_signal.SIGINT: 130, _signal.SIGTERM: 143, _signal.SIGHUP: 129}

_status = None  # 130 once SIGINT came, 143 or 129 once SIGTERM or SIGHUP came (whatever came before)
_working = False  # the command line's work runs
_raised = None  # the signal whose handler raised KeyboardInterrupt last
_ours = ()  # the signals whose handler the program set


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
    sigint = sys.modules.get("talvorin._sigint")  # loaded where a hold may be
    if sigint is not None and isinstance(getattr(held, "__self__", None), sigint.SigintHeld):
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
    being made as a module loads), even one caught since, and the line that
    says what the stop left is written first. What the standard streams
    still hold is written here, where a stream that cannot take it is left
    without a report (the interpreter's end would report it, and change the
    exit status)."""
    for signum in _STOPS:
        if callable(_signal.getsignal(signum)):  # ours, a hold's, or Python's own
            _signal.signal(signum, _signal.SIG_IGN)
    if _status is not None:
        _said(_stopped())
    for stream in (sys.stdout, sys.stderr):
        _flushed(stream)
    if _status is not None:
        import os

        os._exit(_status)


def _stopped():
    """The line that says what a stop left: the command line's (which knows
    whether an MP4 was written), or, where it had not loaded, that nothing
    was written. None where nothing is to be said (the server says its own)."""
    stopped = getattr(sys.modules.get("talvorin._cli"), "_stopped", None)
    return stopped() if stopped is not None else "stopped; nothing was written"


def _said(line):
    """`line` on standard error, as the command line writes its lines."""
    if line is None or sys.stderr is None:
        return
    say = getattr(sys.modules.get("talvorin._cli"), "_say", None)
    try:
        if say is not None:
            say(line)
        else:
            sys.stderr.write(f"talvorin: {line}\n")
    except (OSError, ValueError):
        pass


def _flushed(stream):
    """Writes what `stream` still holds; where it cannot take it (a pipe
    whose reader is gone, a full disk), the stream is sent to /dev/null and
    nothing is reported."""
    if stream is None:
        return
    try:
        stream.flush()
    except OSError:
        from talvorin._say import _dropped

        _dropped(stream)
    except ValueError:  # closed by the program itself
        pass



def _set_up():
    """What runs before anything loads: the stop handlers (a signal ignored
    when the program starts, SIGINT in a job started in the background,
    SIGHUP under nohup, stays ignored), the standard descriptors the program
    was started without, the last exit hook and the hook for what cannot be
    raised."""
    global _ours
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _on_signal)
    for signum in (_signal.SIGTERM, _signal.SIGHUP):
        if _signal.getsignal(signum) == _signal.SIG_DFL:
            _signal.signal(signum, _on_signal)
    _ours = tuple(s for s in _STOPS if _signal.getsignal(s) is _on_signal)
    _fill_closed_descriptors()
    import atexit

    atexit.register(_at_end)  # registered before anything else loads, so run last
    sys.unraisablehook = _unraisable


def _run(prog):
    """The command line, as the program runs it: its status, or that of the
    signal that stopped it (see _on_signal)."""
    global _working
    status = None
    try:
        try:
            from talvorin import _cli  # a stop that comes while it loads is noted

            _working = True
            if _status is None:  # nothing came while the program loaded
                status = _cli.main(prog=prog)
        finally:
            _working = False
    except KeyboardInterrupt:
        status = 130
    except SystemExit as e:  # --help, --version, or a wrong command line
        status = e.code
    return _status or status


def main():
    """The program `talvorin`: sets up its stops, runs the command line and
    returns its exit status."""
    _set_up()
    return _run("python -m talvorin" if __name__ == "__main__" else "talvorin")


def __getattr__(name):
    # The writer, loaded at its first use (the C++ takes it from here), not
    # as the program starts.
    if name == "_write":
        from talvorin._mp4 import _write

        return _write
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


if __name__ == "__main__":
    sys.exit(main())
