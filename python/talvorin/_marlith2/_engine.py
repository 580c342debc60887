"""The marlith-2 engine (a small stand-in for the real module): drives the
render-stream host program that is installed beside this file over its
standard input and output. `_Host` is one host process and the threads of
ours that serve it, in three parts: the process itself, with its start and
stop (`_Host`), the threads that serve its pipes (`_HostPipes`) and a
render's use of it (`_HostRender`); their docstrings say which thread writes
and waits on what.

The host runs in a session of its own, so a Ctrl-C at the terminal reaches
only this process; it still ends with it, since its standard input closes
then. `_Host.stop` is the one way a host ends: its input is closed, then it
gets SIGTERM, each with a short bound, and SIGKILL last (the host removes the
model files it staged on a closed input and on SIGTERM). From the moment a
host process exists, a `try` that stops it on any exception owns it, and a
close cut short by an interrupt is finished on a thread of its own (see
_State.close), so no host is left running or unreaped.

A render feeds the host in steps of at most one chunk of audio (1.6 s),
keeps it about one chunk ahead of the frames read, and hands out each frame
as soon as its record is read, whatever the audio source is doing: the
source is pulled on one reader thread per render (`_source.Source`), so a
source that waits for its next piece (a live feed while the speaker pauses)
holds back no frame the host has made. For S samples of audio it hands out
ceil(S / 800) + 1 frames (one per 800 samples begun, plus the host's extra
copy of the first frame), and none for empty audio; the frames that the final
flush makes of its padding alone are read and dropped.

An engine serves one render at a time. A render left unfinished (stopped by
its caller, interrupted, failed) leaves the host out of step; the next render
first brings it back (a reset and a flush, whose records are dropped) or,
when the host does not answer in time or has died, starts a fresh one.
Failures are reported with the session layer's exceptions, as the real
engine does.
"""

import collections
import contextlib
import dataclasses
import gc
import io
import logging
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import weakref

from talvorin._marlith2._protocol import (
    BUNDLE_FAULT, CHANNELS, FIRST_INDEX, FLUSH_END, STEP_FLUSH, STEP_RESET, WORD,
    chunks_done, frame_bytes, frame_count, hello as _hello, how_ended, is_ready, read_records, samples_needed,
)
from talvorin._marlith2._source import END, RUNG, Source, wait_slice
from talvorin._session import EngineFailed, EngineUnavailable
from talvorin._sigint import SigintHeld

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "render_stream_host_litert")

_LINE_KEEP = 1 << 16  # bytes read of the READY line, and kept of a line of standard error
_TAIL_LINES = 20  # lines of standard error kept for error details
_TAIL_CHARS = 4096  # characters kept of each of them
_QUOTE_CHARS = 1000  # characters of a host line quoted in a user message
_LOG_LINES = 256  # lines of standard error waiting for the log handler

_BUSY = "this avatar is already rendering — finish or close the other render first"
_STOPPED = "the marlith-2 renderer stopped"
_RELEASED = "the avatar was released"
_LATE = object()  # no record came in time

_log = logging.getLogger("talvorin.marlith2")

from talvorin._text import printable as _escaped  # noqa: E402  (the one escaper of lines shown)
_FATAL = re.compile(r"^(?:\[[^\]\n]*\] )?(FATAL: .*)")


@dataclasses.dataclass
class Bounds:
    """Bounds, in seconds, of every wait on the host. Each engine has its
    own, handed to each of its hosts (a test hands one short bounds)."""

    start: float = 300  # for its READY line (loading the avatar's models)
    stall: float = 60  # for the next record while a render waits on it
    sync: float = 15  # to bring an out-of-step host back before it is replaced
    close: float = 5  # to end once its input is closed (a close of a working host)
    term: float = 2  # to end after SIGTERM
    kill: float = 5  # to be reaped after SIGKILL
    join: float = 5  # for our threads once the host has ended


def _printable(text):
    """`text` as the command line shows a line (talvorin._text), a tab
    kept: a host's log line may align its columns with tabs."""
    return _escaped(text, keep_tabs=True)


def _clip(text, limit):
    return text if len(text) <= limit else f"{text[:limit]}… [{len(text) - limit} more characters]"


def _take_all(q):
    """What the queue `q` holds now, taken out of it."""
    items = []
    with contextlib.suppress(queue.Empty):
        while True:
            items.append(q.get_nowait())
    return items


def _collect(bound=1.0):
    """Runs one full collection of the cyclic garbage. While another
    thread's collection is under way, gc.collect() returns at once without
    one: it is tried again once that one has ended (for up to `bound` s)."""
    deadline = time.monotonic() + bound
    while True:
        runs = gc.get_stats()[-1]["collections"]  # counts the full collections that ran
        if gc.collect() or gc.get_stats()[-1]["collections"] != runs or time.monotonic() > deadline:
            return
        time.sleep(0.001)


class _Claim:
    """Held by the render in progress; the engine keeps only a weak reference,
    so a render that is gone (however it went) holds nothing."""

    __slots__ = ("__weakref__",)


class _HostPipes:
    """The part of a `_Host` that serves its process's pipes: the four
    threads of ours (started with the process, by _Host._spawn), the queues
    between them and the render, and what the host said on its standard
    error. Its fields are set in _Host.__init__.

    Threads, what each one does, and what it waits on:
      writer  puts whole steps on the host's standard input (nothing in the
              caller's thread, a KeyboardInterrupt included, can cut a step
              in two), then closes it. Waits on `steps`, and in stdin.write
              while the pipe is full: only the host reading it, or its end,
              ends that wait.
      reader  turns the standard output into records: the READY line, then
              the frames and flush ends. Waits on the host's output.
      pump    (the thread named marlith2-host-stderr) reads the standard
              error line by line (at most _LINE_KEEP bytes kept of a line,
              the rest counted as dropped). Waits on it.
      log     passes those lines on to the logger "talvorin.marlith2" at INFO
              (at most _LOG_LINES lines wait for a slow handler; those beyond
              are counted, and the count logged). Waits on `_lines` and on
              the handlers.

    Who writes what:
      eof       set (never cleared) by the reader when the output ends.
      _tail     appended to by the pump; read whole (one C-level copy) by
                anyone for error details.
      _dropped  the pump's own count of lines not queued for the log.
      records   reader to render: first the READY line's object (or the bytes
                of the line that came instead), then (index, frame bytes) and
                (FLUSH_END, ends so far); None: the output ended (whoever
                takes it puts it back). stop() drops what nobody read and
                puts None. The reader thread of a render's audio puts RUNG
                after each pull (see _source); only take() looks at it.
      steps     render to writer: (bytes, flush words in them); None: close
                the input (put by stop()).
      _lines    pump to log: (lines dropped before it, line); line None: the
                standard error ended. Only the pump puts, so its size check holds.
    """

    # -- the threads -----------------------------------------------------------
    def _write(self):
        stdin = self.proc.stdin
        try:
            while (item := self.steps.get()) is not None:
                with memoryview(item[0]) as view:
                    while view:
                        view = view[stdin.write(view):]
        except (OSError, ValueError):
            self.fail()
        finally:
            with contextlib.suppress(OSError):
                stdin.close()  # the host's end of input

    def _read(self):
        # The reader is this thread's own and closes the pipe at the end.
        try:
            with contextlib.suppress(OSError, ValueError), io.BufferedReader(self.proc.stdout) as out:
                line = out.readline(_LINE_KEEP)
                try:
                    info = _hello(line) if is_ready(line) else None
                    size = frame_bytes(info)
                except (ValueError, KeyError, TypeError):
                    self.records.put(line)
                    while out.read(1 << 16):  # not a host we can talk to: let it finish
                        pass
                    return
                self.records.put(info)
                for record in read_records(out, size):
                    self.records.put(record)
        finally:
            self.eof = True
            self.records.put(None)

    def _pump(self):
        # A line longer than _LINE_KEEP keeps its head and counts the rest.
        # The reader is this thread's own, as in _read.
        try:
            with contextlib.suppress(OSError, ValueError), io.BufferedReader(self.proc.stderr) as err:
                while line := err.readline(_LINE_KEEP):
                    dropped, rest = 0, line
                    while not rest.endswith(b"\n") and (rest := err.readline(_LINE_KEEP)):
                        dropped += len(rest) - rest.endswith(b"\n")
                    text = _printable(line.removesuffix(b"\n").decode("utf-8", "replace").rstrip("\r"))
                    if dropped:
                        text += f"… [{dropped} more bytes dropped]"
                    if not text.strip():
                        continue
                    self._tail.append(_clip(text, _TAIL_CHARS))
                    if self._lines.qsize() >= _LOG_LINES:
                        self._dropped += 1
                    else:
                        self._lines.put((self._dropped, text))
                        self._dropped = 0
        finally:
            self._lines.put((self._dropped, None))

    def _emit(self):
        while True:
            dropped, text = self._lines.get()
            if dropped:
                _log.info("%s", f"… [{dropped} lines dropped]")
            if text is None:
                return
            _log.info("%s", text)

    # -- what its standard error told ----------------------------------------
    def _not_started(self):
        tail = tuple(self._tail)
        last = _clip(tail[-1].strip(), _QUOTE_CHARS) if tail else ""
        return "the marlith-2 renderer did not start" + (": " + last if last else "")

    def _detail(self, note=None):
        """The host's most telling line of standard error (its last FATAL
        line, else its last line), then its last lines, then `note`."""
        tail = list(self._tail)
        if not tail:
            return note or ""
        causes = [m.group(1) for m in map(_FATAL.match, tail) if m] or [tail[-1].strip()]
        return "\n".join([causes[-1], *tail] + ([note] if note else []))

    def _told(self, what):
        """A render's failure detail: `what` happened, then the host's last
        lines of standard error but those that name the avatar's path (its
        start-up lines do)."""
        path = self._argv[-1]
        return "\n".join([what, *(line for line in self._tail if path not in line and _printable(path) not in line)])


class _HostRender:
    """The part of a `_Host` that a render uses: it sends the render's steps,
    takes its records as they come, and brings the host back in step after a
    render left unfinished. Its fields are set in _Host.__init__.

    It runs on the render thread, the one that holds the engine's render
    claim, which waits here up to bounds.stall for a record while one is
    due, and bounds.sync to bring the host back in step. While it needs
    audio and no record is due, it waits on the render's audio source as
    long as that takes, in take(): on `records`, never in the source itself
    (see _source).

    Who writes what:
      in_step, flushes, sync_target
                the render state: touched only by the render thread.
      reader    the hand of the last render's audio reader (see _source), set
                by the render thread as a render begins; stop() closes it, so
                that no render's reader outlives its host.
    """

    def send(self, data, flushes=0):
        # Counted first: a count too high only makes a later wait for it time
        # out. One put of one whole step: it reaches the host whole or not at all.
        self.flushes += flushes
        self.steps.put((data, flushes))

    def drop_unsent(self):
        """Drops the steps the writer has not taken yet; returns the flush
        words among them."""
        items = _take_all(self.steps)
        if None in items:
            self.steps.put(None)  # the input is to be closed all the same
        return sum(item[1] for item in items if item is not None)

    def _get(self, timeout):
        """The next record, or _LATE when none came within `timeout` s. The
        end of the output (None) is put back for the next taker."""
        try:
            item = self.records.get(timeout=timeout)
        except queue.Empty:
            return _LATE
        if item is None:
            self.records.put(None)
        return item

    def take(self, owed, audio=None):
        """The next record as soon as it is read; with `audio`, None once
        that has its next step at hand, if that comes first (a record first
        when both are there). While a record is `owed`, it must come within
        bounds.stall; otherwise this waits on the audio source as long as it
        takes. Once the host is being stopped but has not failed (the
        engine's close() has begun), it fails with _RELEASED."""
        deadline = time.monotonic() + self.bounds.stall if owed else None
        while self.failed or not self.stopping:
            if (item := self._get(0)) is _LATE:
                if audio is not None and audio.ready():
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    self.fail()
                    late = f"no frame came for {self.bounds.stall} s; the renderer was ended"
                    raise EngineFailed(_STOPPED, self._told(late))
                item = self._get(wait_slice(left))
            if item is None and (self.failed or not self.stopping):
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.proc.wait(self.bounds.term)  # how it ended, once it has
                raise EngineFailed(_STOPPED, self._told(how_ended(self.proc.returncode)))
            if item not in (None, _LATE, RUNG):
                return item
        raise EngineFailed(_STOPPED, _RELEASED)

    def check(self, item, records):
        """Fails the host when frame record `item` is not the one due after
        `records` of them."""
        if item[0] != FIRST_INDEX + records:
            self.fail()
            raise EngineFailed(_STOPPED, f"frame record {item[0]} came where {FIRST_INDEX + records} was due")

    def abandon(self):
        """Starts bringing the host back in step after a render left unfinished."""
        if self.in_step or self.sync_target is not None or not self.alive():
            return
        self.flushes -= self.drop_unsent()
        self.send(WORD.pack(STEP_RESET) + WORD.pack(STEP_FLUSH), 1)
        self.sync_target = self.flushes

    def resync(self):
        """Drops what the host still sends for earlier renders; false when it
        does not come back in step in time."""
        self.abandon()
        if self.sync_target is None:
            return False
        deadline = time.monotonic() + self.bounds.sync
        while (item := self._get(max(0.0, deadline - time.monotonic()))) is not _LATE and item is not None:
            if item[0] == FLUSH_END and item[1] >= self.sync_target:
                self.sync_target, self.in_step = None, True
                return True
        return False


class _Host(_HostPipes, _HostRender):
    """One render-stream host process: its start and its stop. The threads
    of ours that serve its pipes are told in _HostPipes, a render's use of
    it in _HostRender; each one's docstring says which thread writes and
    waits on what there, this one the rest.

    Threads, and what they wait on here:
      render  the thread that constructs the engine (start()) or holds its
              render claim (the render state; a fresh host's start(); stop(0)
              and fail()). Waits up to bounds.start for READY (then
              bounds.close for a host that wrote something else to end), and
              in stop(0) up to bounds.term + bounds.kill for the host, then
              bounds.join for our threads.
      stop()  also runs on the thread of close(), on that of the engine's
              finalizer (whichever frees the engine, the collector's
              included, or the main thread at exit), on the thread named
              marlith2-stop that finishes one of those cut short, and on the
              writer when the input breaks (fail()); it waits up to its grace +
              bounds.term + bounds.kill for the host, then bounds.join.

    Who writes what (every field of the three is set in __init__; those that
    no docstring of theirs names never change):
      proc      set once by start() under _lock (the render thread); read by
                everyone after. None while no process was started (a host whose
                start() was cut short or never ran): such a host is not alive.
      hello     the READY line's object, set once by start() (None until
                then, or when the host never said it).
      stopping  set once (never cleared) by stop() under _lock; start() will
                not start a process after it.
      _stopped  set by the first stop() that saw the host end; later calls
                return at once.
      failed    set (never cleared) by fail(): the writer's when the input
                breaks, the render's when the host answers wrongly or not in
                time; fail() stops the host there and then. Read without a lock.
    """

    def __init__(self, source, bounds):
        self._argv = [HOST, "render-stream", os.path.abspath(source)]  # absolute: no avatar name reads as an option
        self.bounds, self._lock = bounds, threading.Lock()
        self.proc = self.hello = self.reader = None  # reader: the hand of the last render's audio reader (see _source)
        self.stopping = self._stopped = self.failed = self.eof = False
        self._tail = collections.deque(maxlen=_TAIL_LINES)
        self._dropped = 0
        self.records, self.steps, self._lines = queue.SimpleQueue(), queue.SimpleQueue(), queue.SimpleQueue()
        self.in_step = True  # nothing of ours is pending at the host
        self.flushes = 0  # flush words queued for it and not dropped
        self.sync_target = None  # flush ends at which it is back in step after an abandoned render
        self._threads = [
            threading.Thread(target=target, name=f"marlith2-host-{name}", daemon=True)
            for name, target in (("writer", self._write), ("reader", self._read),
                                 ("stderr", self._pump), ("log", self._emit))
        ]

    def alive(self):
        proc = self.proc
        return not (self.failed or self.eof or self.stopping) and proc is not None and proc.poll() is None

    # -- start-up ------------------------------------------------------------
    def start(self):
        """Starts the host and waits for its READY line. Whatever leaves
        here by an exception (an interrupt included) stops it first."""
        try:
            # All on one line, so that no line starts between the spawn and
            # giving back the lock and the SIGINT hold: an interrupt there
            # would keep them.
            with self._lock, SigintHeld(): self._spawn()
            self._await_ready()
        except BaseException:
            self.stop(0)
            raise

    def _spawn(self):
        if self.stopping:
            raise EngineFailed(_STOPPED, _RELEASED)
        try:
            self.proc = subprocess.Popen(self._argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, bufsize=0, close_fds=True, start_new_session=True)
        except OSError as e:
            raise EngineUnavailable("the marlith-2 renderer could not be started", repr(e)) from e
        for t in self._threads:
            t.start()

    def _await_ready(self):
        first = self._get(self.bounds.start)
        if first is _LATE:
            self.stop(0)
            raise EngineFailed(self._not_started(), self._detail(f"no READY line within {self.bounds.start} s"))
        if self.stopping:
            raise EngineFailed(_STOPPED, _RELEASED)  # closed while it started
        if isinstance(first, dict):
            self.hello = first
            return
        self._end(self.proc, self.bounds.close, 0)  # it ends by itself in that time, or is ended
        self.stop(0)  # also waits for the last lines of its standard error
        if self.proc.returncode == BUNDLE_FAULT:
            raise EngineFailed("that avatar could not be loaded", self._detail())
        detail = self._detail() or (f"its first line: {first[:_QUOTE_CHARS]!r}" if first else "")
        raise EngineFailed(self._not_started(), detail)

    # -- the end ---------------------------------------------------------------
    def fail(self):
        """Marks the host failed and stops it at once: one that answers
        wrongly or not in time gets no grace."""
        self.failed = True
        self.stop(0)

    def stop(self, grace):
        """Ends the host: closes its input and gives it `grace` seconds, then
        SIGTERM and bounds.term, then SIGKILL; then waits for our threads and
        drops the records nobody read. Any thread may call it, any number of
        times; a call cut short leaves the rest to the next one."""
        with self._lock: self.stopping, proc = True, self.proc  # one line: see start()
        if self.reader is not None:
            self.reader.close()  # a render's reader ends with its host
        if proc is None or self._stopped:
            return
        if sys.is_finalizing():
            # The interpreter is going down and our threads cannot run any
            # more: SIGTERM (the host removes its staged models), then SIGKILL;
            # the process's exit closes the pipes.
            return self._end(proc, 0, 0)
        self.drop_unsent()
        self.steps.put(None)
        for t, pipe in zip(self._threads, (proc.stdin, proc.stdout, proc.stderr)):
            if t.ident is None:
                pipe.close()  # no thread of ours ran to close it
        self._end(proc, 0 if self.hello is None else grace, self.bounds.join)  # no READY: it reads no input yet
        _take_all(self.records)  # the frames of a render broken off: nobody reads them now
        self.records.put(None)
        self._stopped = proc.returncode is not None

    def _end(self, proc, grace, join):
        """Gives the host `grace` s to end, then SIGTERM and bounds.term, then
        SIGKILL and bounds.kill; then `join` s for our threads."""
        # SIGCONT after SIGTERM: a stopped host acts on it too.
        for signals, bound in (((), grace), ((signal.SIGTERM, signal.SIGCONT), self.bounds.term),
                               ((signal.SIGKILL,), self.bounds.kill)):
            for sig in signals:
                proc.send_signal(sig)
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=bound)
                break
        deadline = time.monotonic() + join
        for t in self._threads:  # each one started is joined, even when it has ended
            if join and t.ident is not None and t is not threading.current_thread():
                t.join(max(0.0, deadline - time.monotonic()))


class _State:
    """What an engine shares with its finalizer, which must not hold the
    engine itself: the host of the moment and whether close() has begun.
    `lock` guards both: close() sets `closed`, and a render replaces `host`,
    only under it."""

    def __init__(self, host):
        self.lock, self.closed, self.host = threading.Lock(), False, host

    def close(self, grace, wait=True):
        """Stops the host. A stop cut short (a Ctrl-C) is finished on a
        thread of its own, so that the host is ended and reaped even when
        nothing calls this again: the engine's finalizer runs once. The
        finalizer does not wait (`wait` false): it stops the host on that
        thread from the start, so that no Ctrl-C lands in a finalizer, where
        Python could only print it and drop it (at the interpreter's end,
        when no thread starts any more, it stops the host itself)."""
        with self.lock: self.closed, host = True, self.host  # one line: see _Host.start()
        if not (wait or sys.is_finalizing()):
            return threading.Thread(target=host.stop, args=(grace,), name="marlith2-stop", daemon=True).start()
        try:
            host.stop(grace)
        except BaseException:
            threading.Thread(target=host.stop, args=(grace,), name="marlith2-stop", daemon=True).start()
            raise


class Marlith2Engine:
    """An AvatarEngine over one render-stream host process.

    _state holds the host and the closed flag (see _State). The render state
    (stop_reason, and the host's in_step, flushes, sync_target) belongs to
    the thread that holds the render claim (_owner, a weak reference to the
    render's _Claim, taken under _state.lock). Only the render's own frame
    holds the claim, and drops it however the render ends, so a frame kept by
    a traceback keeps no claim. The render gives it back without the lock:
    the collector may end a render from any allocation, one under the lock
    included, and it clears the weak reference first, so a render whose
    reference is dead touches neither the claim nor the host (another render
    may hold both by then; the next render brings the host back in step).
    A render refused while the claim is held runs one full collection first,
    once per claim (_collected, the weak reference it ran for, under
    _state.lock): a render that is only garbage is ended by it, and the
    refusals that follow for the same claim cost nothing. A close cut short
    is finished on a thread of its own (see _State.close); the next close()
    or the finalizer stops the host again, which costs nothing once it has
    ended."""

    def __init__(self, source, bounds=None):
        if not os.access(HOST, os.X_OK):
            raise EngineUnavailable("the marlith-2 renderer is not installed", HOST)
        self._source, self.bounds, self._owner, self._collected = source, bounds or Bounds(), None, None
        host = _Host(source, self.bounds)
        self._state = _State(host)
        self._finalizer = weakref.finalize(self, self._state.close, self.bounds.close, False)
        try:
            host.start()
            self.frames_per_second = host.hello["fps"]
            self._shape = (host.hello["height"], host.hello["width"], CHANNELS)
        except BaseException:
            host.stop(0)
            raise

    def _frame(self, data):
        """The frame of a record's pixels; none once close() has begun (in
        another thread: the frames read before it are not handed out)."""
        import numpy as np

        if self._state.closed:
            raise EngineFailed(_STOPPED, _RELEASED)
        return np.frombuffer(data, dtype=np.uint8).reshape(self._shape)

    def _claim(self):
        """A new render claim. Refused while another render holds one; the
        first refusal for a claim runs one collection and looks again (the
        holder may be a render that is only garbage: the collector ends it),
        later ones for the same claim refuse at once."""
        claim = None
        try:
            for look in range(2):
                with self._state.lock:
                    if self._state.closed:
                        raise EngineFailed(_STOPPED, _RELEASED)
                    owner = self._owner
                    if owner is None or owner() is None:
                        claim = _Claim()
                        self._owner = weakref.ref(claim)
                        return claim
                    if look or self._collected is owner:
                        raise EngineFailed(_BUSY)
                    self._collected = owner
                _collect()
        finally:
            claim = None  # the caller's alone: a frame kept after a Ctrl-C as the lock is given back holds none

    def _host_in_step(self):
        host = self._state.host
        if host.alive() and not host.in_step and not host.resync():
            _log.info("the marlith-2 renderer did not answer in time; starting a fresh one")
            host.fail()
        if host.alive():
            return host
        host.stop(0)
        with self._state.lock:
            if self._state.closed:
                raise EngineFailed(_STOPPED, _RELEASED)
            self._state.host = host = _Host(self._source, self.bounds)
        host.start()  # close() stops it from now on, or keeps it from starting; one never started is not alive
        return host

    # -- AvatarEngine ------------------------------------------------------
    def frames(self, chunks):
        claim = self._claim()
        host = audio = None
        try:
            self.stop_reason = "unfinished"
            host = self._host_in_step()
            host.in_step = False
            sent = records = 0  # samples sent, frame records read
            host.reader = (audio := Source(chunks, host.records)).hand
            while True:
                # Every frame goes out as soon as it is read. While the host
                # is a chunk ahead, only frames are waited for; otherwise the
                # next step of audio too, and whichever comes first is taken.
                done = chunks_done(records)
                item = (host.take(owed=True) if sent >= samples_needed(done + 1)
                        else host.take(sent >= samples_needed(done), audio))
                if item is not None:
                    host.check(item, records)
                    records += 1
                    yield self._frame(item[1])
                    continue
                step = audio.step()
                if step is END:
                    break
                samples, data = step
                host.send(data if sent else WORD.pack(STEP_RESET) + data)
                sent += samples
            if sent:  # without audio, no frames: nothing went to the host
                last = FIRST_INDEX + frame_count(sent) - 1  # the padding's own frames come after it
                host.send(WORD.pack(STEP_FLUSH), 1)
                while (item := host.take(owed=True))[0] != FLUSH_END:
                    host.check(item, records)
                    records += 1
                    if item[0] <= last:
                        yield self._frame(item[1])
            host.in_step = True
            self.stop_reason = "flushed at the end of the audio" if sent else "no audio"
        finally:
            # No lock here (see the class's docstring); while the claim is
            # live nobody else changes _owner. The claim goes with this frame
            # whatever cuts the give-back short (a Ctrl-C included): a
            # traceback that keeps the frame must not keep the avatar busy.
            try:
                owner = self._owner
                if owner is not None and owner() is claim:
                    if host is not None:
                        host.abandon()
                    self._owner = None
            finally:
                claim = None
                if audio is not None:
                    audio.close()  # its reader ends now, or with the pull under way

    def interrupt(self):
        """Nothing to do: a render left unfinished abandons its stream itself
        when its frame iterator ends or is dropped (and this call may come
        for a render refused while another one runs); a pull of its audio
        under way ends with the source's next item (see _source)."""

    def close(self):
        """Stops the host; returns once it has ended. A close cut short by an
        interrupt is finished on a thread of its own (see _State.close)."""
        self._state.close(self.bounds.close)
        self._finalizer.detach()
