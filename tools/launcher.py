"""Plays the launcher of the render-stream host over pipes: starts the
program, reads its READY line, sends PCM steps and control words, and reads
frame records and flush end markers back."""

import json
import struct
import subprocess
import threading

import numpy as np

STEP_FLUSH = 0xFFFFFFFF
STEP_RESET = 0xFFFFFFFE
FLUSH_END = -1


class HostClosed(Exception):
    """The host's standard output ended where more bytes were expected."""


class Launcher:
    def __init__(self, program, bundle, *args, env=None):
        self.proc = subprocess.Popen(
            [str(program), "render-stream", str(bundle), *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        )
        self._err = bytearray()
        self._err_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._err_thread.start()
        self.ready_raw = self.proc.stdout.readline()
        if not self.ready_raw.startswith(b"READY "):
            raise HostClosed(f"no READY line (got {self.ready_raw!r})")
        self.hello = json.loads(self.ready_raw[6:])
        self.frame_bytes = self.hello["width"] * self.hello["height"] * 3

    def _drain_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._err += chunk

    # -- input side -----------------------------------------------------
    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def step(self, samples):
        pcm = np.ascontiguousarray(samples, dtype="<f4")
        self.send_raw(struct.pack("<I", pcm.size) + pcm.tobytes())

    def word(self, w):
        self.send_raw(struct.pack("<I", w))

    def close_input(self):
        self.proc.stdin.close()

    # -- output side ----------------------------------------------------
    def _read(self, n):
        data = self.proc.stdout.read(n)
        if len(data) != n:
            raise HostClosed(f"wanted {n} bytes, got {len(data)}")
        return data

    def read_record(self):
        """(index, frame bytes) or (-1, None) for a flush end marker."""
        (idx,) = struct.unpack("<i", self._read(4))
        if idx == FLUSH_END:
            return idx, None
        return idx, self._read(self.frame_bytes)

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
        """Closes the input, waits for the exit; (status, rest of stdout, stderr text)."""
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        rest = self.proc.stdout.read()
        status = self.proc.wait(timeout)
        self._err_thread.join(timeout)
        return status, rest, bytes(self._err).decode()

    @property
    def stderr_text(self):
        return bytes(self._err).decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
