"""The marlith-2 engine (a small stand-in for the real module): drives the
render-stream host program that is installed beside this file over its
standard input and output.

One `_Host` is one host process and the threads of ours that serve it: a
writer that puts whole steps on the host's standard input (nothing that
happens in the caller's thread, a KeyboardInterrupt included, can cut a step
in two), a reader that turns its standard output into records as they come,
and a pump that passes each line of its standard error on to the logger
"talvorin.marlith2" at INFO (through a thread of its own, so a slow log
handler never stalls the host). The host runs in a session of its own, so a
Ctrl-C at the terminal reaches only this process; it still ends with it,
since its standard input closes then.

A render feeds the host in steps of at most one chunk of audio (1.6 s),
keeps it about one chunk ahead of the frames read, and hands out each frame
as soon as its record is read. For S samples of audio it hands out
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

import atexit
import collections
import logging
import math
import os
import queue
import subprocess
import sys
import threading
import time
import weakref

from talvorin._marlith2._protocol import (
    CHANNELS, FLUSH_END, RECORD_HEAD, STEP_FLUSH, STEP_RESET, WORD, frame_bytes, hello as _hello, is_ready,
)
from talvorin._session import EngineFailed, EngineUnavailable

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "render_stream_host_litert")
_BUNDLE_FAULT = 3  # the host's exit status for an avatar it cannot load

# The host's stream geometry: 800 samples per frame; chunk 0 is rendered once
# 25600 samples have come and gives 22 records (its first frame twice, from
# index 3 on); chunk c >= 1 needs (c - 1) * 25600 + 44000 samples and gives 32.
_SPF = 800
_CHUNK = 25600  # samples of one chunk, and the largest step we send
_WINDOW = 44000
_FIRST_INDEX = 3
_CHUNK0_RECORDS = 22
_CHUNK_RECORDS = 32

# Bounds, in seconds, of every wait on the host.
_START_SECONDS = 300  # for its READY line (loading the avatar's models)
_STALL_SECONDS = 60  # for the next record while a render waits on it
_SYNC_SECONDS = 15  # to bring an out-of-step host back before it is replaced
_CLOSE_SECONDS = 5  # to end once its input is closed, before it is killed
_JOIN_SECONDS = 5  # for our threads once the host has ended

_TAIL_LINES = 20  # lines of the host's standard error kept for error details
_LINE_MAX = 1 << 16  # longest READY line read

_BUSY = "this avatar is already rendering — finish or close the other render first"
_STOPPED = "the marlith-2 renderer stopped"

_log = logging.getLogger("talvorin.marlith2")


def _need(chunk):
    """Samples the host must have before it renders chunk `chunk`."""
    return _CHUNK if chunk == 0 else (chunk - 1) * _CHUNK + _WINDOW


def _chunks_done(records):
    """Chunks whose records have all been read, from a count of records."""
    return 0 if records < _CHUNK0_RECORDS else 1 + (records - _CHUNK0_RECORDS) // _CHUNK_RECORDS


def frame_count(samples):
    """Frames a render hands out for `samples` samples of audio."""
    return 0 if samples <= 0 else -(-samples // _SPF) + 1


class _Sync:
    """A reset and a flush on their way to the host; `target` is the count of
    flush ends that the host will have sent once it has done them."""

    __slots__ = ("taken", "target")

    def __init__(self):
        self.taken = threading.Event()  # set by the writer when it takes the step
        self.target = None


class _Claim:
    """Held by the render in progress; the engine keeps only a weak reference,
    so a render that is gone (however it went) holds nothing."""

    __slots__ = ("__weakref__",)


def _read_exact(raw, n):
    """`n` bytes from the unbuffered file `raw`, or None at the end of input."""
    buf = bytearray(n)
    with memoryview(buf) as view:
        got = 0
        while got < n:
            k = raw.readinto(view[got:])
            if not k:
                return None
            got += k
    return buf


class _Host:
    """One render-stream host process and the threads that serve it."""

    def __init__(self, source):
        argv = [HOST, "render-stream", os.path.abspath(source)]  # absolute: no avatar name reads as an option
        try:
            self.proc = subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                bufsize=0, close_fds=True, start_new_session=True,
            )
        except OSError as e:
            raise EngineUnavailable("the marlith-2 renderer could not be started", repr(e)) from e
        self.records = queue.SimpleQueue()  # (index, frame bytes), (FLUSH_END, ends so far), None at the end
        self.steps = queue.SimpleQueue()  # (bytes, flushes in them, _Sync or None), None to end the input
        self.flushes_written = 0  # by the writer, counted before it writes
        self.ends_read = 0
        self.failed = False  # its input broke, or it stopped answering
        self.eof = False  # its output ended
        self._stopped = False
        self.hello = None
        self.frame_bytes = None
        self._hello_line = None
        self._hello_seen = threading.Event()
        self._tail = collections.deque(maxlen=_TAIL_LINES)
        self._lines = queue.SimpleQueue()
        self._threads = [
            threading.Thread(target=target, name=f"marlith2-host-{name}", daemon=True)
            for name, target in (("writer", self._write), ("reader", self._read),
                                 ("stderr", self._pump), ("log", self._emit))
        ]
        for t in self._threads:
            t.start()
        try:
            self._await_ready()
        except BaseException:
            self.stop(0)
            raise

    # -- start-up ------------------------------------------------------------
    def _await_ready(self):
        if not self._hello_seen.wait(_START_SECONDS):
            self.stop(0)
            note = f"no READY line within {_START_SECONDS} s"
            raise EngineFailed(self._not_started(), self.tail() + "\n" + note if self._tail else note)
        line = self._hello_line
        if self.hello is not None:
            return
        try:
            status = self.proc.wait(timeout=_CLOSE_SECONDS)
        except subprocess.TimeoutExpired:
            status = None
        self.stop(0)  # also waits for the last lines of its standard error
        detail = self.tail()
        if status == _BUNDLE_FAULT:
            raise EngineFailed("that avatar could not be loaded", detail)
        if line and not detail:
            detail = f"its first line: {line!r}"
        raise EngineFailed(self._not_started(), detail)

    def _not_started(self):
        last = self._tail[-1].strip() if self._tail else ""
        return "the marlith-2 renderer did not start" + (": " + last if last else "")

    # -- the threads -----------------------------------------------------------
    def _write(self):
        stdin = self.proc.stdin
        try:
            while True:
                item = self.steps.get()
                if item is None:
                    break
                data, flushes, sync = item
                self.flushes_written += flushes
                if sync is not None:
                    sync.target = self.flushes_written
                    sync.taken.set()
                with memoryview(data) as view:
                    while view:
                        view = view[stdin.write(view):]
        except (OSError, ValueError):
            self.failed = True
        finally:
            try:
                stdin.close()  # the host's end of input
            except OSError:
                pass

    def _read(self):
        out = self.proc.stdout
        try:
            line = bytearray()
            while len(line) < _LINE_MAX and not line.endswith(b"\n"):
                b = out.read(1)
                if not b:
                    break
                line += b
            self._hello_line = bytes(line)
            if is_ready(line):
                try:
                    info = _hello(bytes(line))
                    self.frame_bytes = frame_bytes(info)
                    self.hello = info
                except (ValueError, KeyError, TypeError):
                    pass
            self._hello_seen.set()
            if self.hello is None:
                while out.read(1 << 16):  # not a host we can talk to: let it finish
                    pass
                return
            while True:
                head = _read_exact(out, RECORD_HEAD.size)
                if head is None:
                    break
                (index,) = RECORD_HEAD.unpack(head)
                if index == FLUSH_END:
                    self.ends_read += 1
                    self.records.put((index, self.ends_read))
                    continue
                frame = _read_exact(out, self.frame_bytes)
                if frame is None:
                    break
                self.records.put((index, frame))
        except (OSError, ValueError):
            pass
        finally:
            self.eof = True
            self._hello_seen.set()
            self.records.put(None)

    def _pump(self):
        err = self.proc.stderr
        rest = b""
        try:
            while True:
                data = err.read(1 << 16)
                if not data:
                    break
                *lines, rest = (rest + data).split(b"\n")
                for raw in lines:
                    self._line(raw)
        except (OSError, ValueError):
            pass
        finally:
            if rest:
                self._line(rest)
            self._lines.put(None)

    def _line(self, raw):
        text = raw.decode("utf-8", "replace").rstrip("\r")
        if text.strip():
            self._tail.append(text)
            self._lines.put(text)

    def _emit(self):
        while True:
            text = self._lines.get()
            if text is None:
                return
            _log.info("%s", text)

    # -- use -------------------------------------------------------------------
    def alive(self):
        return not (self.failed or self.eof) and self.proc.poll() is None

    def tail(self):
        return "\n".join(self._tail)

    def send(self, data, flushes=0, sync=None):
        # One put of one whole step: it reaches the host whole or not at all.
        self.steps.put((data, flushes, sync))

    def drop_unsent(self):
        """Drops the steps the writer has not taken yet."""
        while True:
            try:
                item = self.steps.get_nowait()
            except queue.Empty:
                return
            if item is None:
                self.steps.put(None)
                return

    def take(self, block):
        """The next record; None when `block` is false and none is there yet."""
        try:
            item = self.records.get(timeout=_STALL_SECONDS) if block else self.records.get_nowait()
        except queue.Empty:
            if not block:
                return None
            self.failed = True
            self.kill()
            raise EngineFailed(_STOPPED, f"no frame came for {_STALL_SECONDS} s; the renderer was ended\n"
                               + self.tail()) from None
        if item is None:
            self.records.put(None)
            status = self.proc.poll()
            raise EngineFailed(_STOPPED, self.tail() or f"its output ended (status {status})")
        return item

    def kill(self):
        try:
            self.proc.kill()
        except OSError:
            pass

    def stop(self, grace):
        """Ends the host: closes its input, gives it `grace` seconds to end,
        then kills it; then stops our threads before closing what they read."""
        if self._stopped:
            return
        self._stopped = True
        proc = self.proc
        if sys.is_finalizing():
            # The interpreter is going down and our threads cannot run any
            # more: end the host now; the process's exit closes the pipes.
            self.kill()
            try:
                proc.wait(timeout=_CLOSE_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            return
        self.drop_unsent()
        self.steps.put(None)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.kill()
            proc.wait(timeout=_CLOSE_SECONDS)
        deadline = time.monotonic() + _JOIN_SECONDS
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(max(0.0, deadline - time.monotonic()))
        reader, pump = self._threads[1], self._threads[2]
        if not reader.is_alive():
            proc.stdout.close()
        if not pump.is_alive():
            proc.stderr.close()


_open_engines = weakref.WeakSet()


@atexit.register
def _close_open_engines():
    # Avatars still open when the interpreter exits are closed while our
    # threads can still run, so their hosts end the ordinary way.
    for engine in list(_open_engines):
        try:
            engine.close()
        except Exception:
            pass


class Marlith2Engine:
    """An AvatarEngine over one render-stream host process."""

    def __init__(self, source):
        if not os.access(HOST, os.X_OK):
            raise EngineUnavailable("the marlith-2 renderer is not installed", HOST)
        self._source = source
        self._lock = threading.Lock()
        self._owner = None  # weak reference to the _Claim of the render in progress
        self._closed = False
        self._host = _Host(source)
        self._in_step = True  # the host has ended its last stream and has nothing of ours pending
        self._sync = None  # (host, _Sync) sent for a render that was left unfinished
        info = self._host.hello
        self.frames_per_second = info["fps"]
        self._shape = (info["height"], info["width"], CHANNELS)
        _open_engines.add(self)

    @property
    def _proc(self):
        return self._host.proc

    def _frame(self, data):
        import numpy as np

        return np.frombuffer(data, dtype=np.uint8).reshape(self._shape)

    # -- one render at a time ------------------------------------------------
    def _claim(self):
        with self._lock:
            if self._closed:
                raise EngineFailed(_STOPPED, "the avatar was released")
            if self._owner is not None and self._owner() is not None:
                raise EngineFailed(_BUSY)
            claim = _Claim()
            self._owner = weakref.ref(claim)
            return claim

    def _abandon(self):
        """Starts bringing the host back in step after a render left unfinished."""
        host = self._host
        if self._closed or self._in_step or not host.alive():
            return
        if self._sync is not None and self._sync[0] is host:
            return
        host.drop_unsent()
        sync = _Sync()
        host.send(WORD.pack(STEP_RESET) + WORD.pack(STEP_FLUSH), 1, sync)
        self._sync = (host, sync)

    def _resync(self, host):
        """Drops what the host still sends for earlier renders; false when it
        does not come back in step in time."""
        self._abandon()
        if self._sync is None or self._sync[0] is not host:
            return False
        sync = self._sync[1]
        deadline = time.monotonic() + _SYNC_SECONDS
        if not sync.taken.wait(_SYNC_SECONDS):
            return False
        while True:
            try:
                item = host.records.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if item is None:
                host.records.put(None)
                return False
            index, value = item
            if index == FLUSH_END and value >= sync.target:
                self._sync = None
                self._in_step = True
                return True

    def _host_in_step(self):
        host = self._host
        if host.alive() and not self._in_step and not self._resync(host):
            _log.info("the marlith-2 renderer did not answer in time; starting a fresh one")
            host.failed = True
        if not host.alive():
            host.stop(0)
            self._sync = None
            self._host = host = _Host(self._source)
            self._in_step = True
        return host

    # -- AvatarEngine ------------------------------------------------------
    def frames(self, chunks):
        return self._render(chunks)

    def _render(self, chunks):
        import numpy as np

        claim = self._claim()
        try:
            self.stop_reason = "unfinished"
            host = self._host_in_step()
            self._in_step = False
            sent = 0  # samples sent
            records = 0  # frame records read
            pcm, pos = None, 0  # the chunk being sent, and how much of it went
            source = iter(chunks)
            while True:
                # Every frame already read goes out at once; the host is kept
                # one chunk ahead of them; then the next step of audio.
                item = host.take(block=False)
                if item is None and sent >= _need(_chunks_done(records) + 1):
                    item = host.take(block=True)
                if item is not None:
                    self._check(host, item, records)
                    records += 1
                    yield self._frame(item[1])
                    continue
                if pcm is None or pos >= pcm.size:
                    pcm = next(source, None)
                    if pcm is None:
                        break
                    pcm, pos = np.frombuffer(pcm, dtype="<i2"), 0
                    continue
                step = pcm[pos:pos + _CHUNK]
                pos += step.size
                data = WORD.pack(step.size) + (step.astype("<f4") / np.float32(32768)).tobytes()
                host.send(data if sent else WORD.pack(STEP_RESET) + data)
                sent += step.size
            if sent == 0:
                # No audio, no frames; nothing went to the host.
                self._in_step = True
                self.stop_reason = "no audio"
                return
            last = _FIRST_INDEX + frame_count(sent) - 1  # the padding's own frames come after it
            host.send(WORD.pack(STEP_FLUSH), 1)
            while True:
                item = host.take(block=True)
                if item[0] == FLUSH_END:
                    break
                self._check(host, item, records)
                records += 1
                if item[0] <= last:
                    yield self._frame(item[1])
            self._in_step = True
            self.stop_reason = "flushed at the end of the audio"
        finally:
            if not self._in_step:
                self._abandon()
            with self._lock:
                self._owner = None

    def _check(self, host, item, records):
        index = item[0]
        if index != _FIRST_INDEX + records:
            host.failed = True
            raise EngineFailed(_STOPPED, f"frame record {index} came where {_FIRST_INDEX + records} was due")

    def interrupt(self):
        # The render being left abandons its stream itself when its frame
        # iterator ends or is dropped (and this may be the call for a render
        # that was refused while another one runs): act only when none runs,
        # and under the lock, so that no render can start in between.
        with self._lock:
            if self._owner is None or self._owner() is None:
                self._abandon()

    def close(self):
        if self._closed:
            return
        self._closed = True
        _open_engines.discard(self)
        self._host.stop(_CLOSE_SECONDS)
