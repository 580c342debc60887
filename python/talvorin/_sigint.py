"""Holding a Ctrl-C back for the few lines that must not be cut: those
that start a child process and record it, so that a KeyboardInterrupt cannot
fall between the child's start and its owner knowing it (the owner then ends
it whatever comes next), and the MP4 writer's rename until its caller is
told that the file is written."""

import signal
import threading


class SigintHeld:
    """A block during which SIGINT only notes that it came; leaving the block
    restores the handler and raises the signal again if it came, so it is
    handled as that handler says (normally a KeyboardInterrupt there). A
    handler of another signal may pass that signal on to the block's (the
    command line does so with SIGTERM and SIGHUP): it is noted alike, and
    raised again on leaving, once the block's SIGINT handler is gone.

    Python runs SIGINT's handler, and so raises KeyboardInterrupt, only in
    the main thread: there the handler is swapped for the block. Blocking the
    signal instead would not do, since the kernel hands a process's SIGINT to
    any thread that has it unblocked. In other threads, and where the handler
    was not set from Python (None), the block runs as it is."""

    __slots__ = ("_old", "_came")

    def __enter__(self):
        self._old = None
        self._came = []  # the signals noted, in the order they came
        if threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGINT) is not None:
            self._old = signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, signum, frame):
        self._came.append(signum)

    def __exit__(self, *exc):
        if self._old is not None:
            signal.signal(signal.SIGINT, self._old)
            for signum in dict.fromkeys(self._came):
                signal.raise_signal(signum)
        return False
