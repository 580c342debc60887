"""Plays the launcher of the render-stream host over pipes: starts the
program, reads its READY line, sends PCM steps and control words, and reads
frame records and flush end markers back."""

import queue
import subprocess
import threading

import numpy as np

from talvorin._marlith2._protocol import (  # noqa: F401 (the names tests import from here)
    FLUSH_END, MAX_STEP, RECORD_HEAD, STEP_FLUSH, STEP_RESET, WORD, frame_bytes, hello, is_ready,
)


class HostClosed(Exception):
    """The host's standard output ended where more bytes were expected."""


class Launcher:
    def __init__(self, program, bundle, *args, env=None, wrapper=()):
        self.proc = subprocess.Popen(
            [*wrapper, str(program), "render-stream", str(bundle), *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        )
        self._err = bytearray()
        self._err_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._err_thread.start()
        self.ready_raw = self.proc.stdout.readline()
        if not is_ready(self.ready_raw):
            raise HostClosed(f"no READY line (got {self.ready_raw!r})")
        self.hello = hello(self.ready_raw)
        self.frame_bytes = frame_bytes(self.hello)
        # Records are read as they come, so a host that writes while it is
        # still being fed never blocks on a full pipe.
        self._records = queue.Queue()
        self._rest = b""
        self._out_thread = threading.Thread(target=self._read_records, daemon=True)
        self._out_thread.start()

    def _read_records(self):
        out = self.proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                self._rest = head
                self._records.put(None)
                return
            (idx,) = RECORD_HEAD.unpack(head)
            if idx == FLUSH_END:
                self._records.put((idx, None))
                continue
            frame = out.read(self.frame_bytes)
            if len(frame) < self.frame_bytes:
                self._rest = head + frame
                self._records.put(None)
                return
            self._records.put((idx, frame))

    def _drain_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._err += chunk

    # -- input side -----------------------------------------------------
    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def step(self, samples):
        pcm = np.ascontiguousarray(samples, dtype="<f4")
        self.send_raw(WORD.pack(pcm.size) + pcm.tobytes())

    def word(self, w):
        self.send_raw(WORD.pack(w))

    def close_input(self):
        self.proc.stdin.close()

    # -- output side ----------------------------------------------------
    def read_record(self, timeout=300):
        """(index, frame bytes) or (-1, None) for a flush end marker."""
        item = self._records.get(timeout=timeout)
        if item is None:
            self._records.put(None)
            raise HostClosed("the host's output ended")
        return item

    def pending(self):
        """Records already received and not yet read."""
        out = []
        while True:
            try:
                item = self._records.get_nowait()
            except queue.Empty:
                return out
            if item is None:
                self._records.put(None)
                return out
            out.append(item)

    def read_records(self, n):
        return [self.read_record() for _ in range(n)]

    def flush(self):
        """Sends STEP_FLUSH and returns the records up to the end marker."""
        self.word(STEP_FLUSH)
        out = []
        while True:
            idx, frame = self.read_record()
            if idx == FLUSH_END:
                return out
            out.append((idx, frame))

    def finish(self, timeout=120):
        """Closes the input and waits for the exit: (status, records not yet
        read, trailing bytes that are no whole record, stderr text)."""
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        status = self.proc.wait(timeout)
        self._out_thread.join(timeout)
        self._err_thread.join(timeout)
        return status, self.pending(), self._rest, bytes(self._err).decode()

    @property
    def stderr_text(self):
        return bytes(self._err).decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
