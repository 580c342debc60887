"""The marlith-2 engine (a small stand-in for the real module): drives the
render-stream host program that is installed beside this file over its
standard input and output.

Each PCM chunk goes to the host as float32 steps; the frames the host writes
back are handed out as (720, 416, 3) uint8 RGB arrays as soon as they arrive,
and the end of the audio is a flush. Failures are reported with the session
layer's exceptions, as the real engine does.
"""

import os
import queue
import subprocess
import tempfile
import threading

from talvorin._marlith2._protocol import (
    CHANNELS, FLUSH_END, MAX_STEP, RECORD_HEAD, STEP_FLUSH, STEP_RESET, WORD, frame_bytes, hello as _hello,
    is_ready,
)
from talvorin._session import EngineFailed, EngineUnavailable

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "render_stream_host_litert")
_MAX_STEP = MAX_STEP // 16  # 1 << 20 samples per step, well inside what the host takes
_BUNDLE_FAULT = 3  # the host's exit status for an avatar it cannot load


class Marlith2Engine:
    """An AvatarEngine over one render-stream host process."""

    def __init__(self, source):
        if not os.access(HOST, os.X_OK):
            raise EngineUnavailable("the marlith-2 renderer is not installed", HOST)
        self._err = tempfile.TemporaryFile()
        # An absolute path, so that no avatar name can read as an option of the host.
        argv = [HOST, "render-stream", os.path.abspath(source)]
        try:
            self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=self._err, close_fds=True)
        except OSError as e:
            self._err.close()
            raise EngineUnavailable("the marlith-2 renderer could not be started", repr(e)) from e
        ready = self._proc.stdout.readline()
        if not is_ready(ready):
            status = self._proc.wait()
            detail = self._log_tail()
            self._err.close()
            if status == _BUNDLE_FAULT:
                raise EngineFailed("that avatar could not be loaded", detail)
            raise EngineFailed("the marlith-2 renderer did not start", detail)
        hello = _hello(ready)
        self.frames_per_second = hello["fps"]
        self._shape = (hello["height"], hello["width"], CHANNELS)
        self._frame_bytes = frame_bytes(hello)
        self._records = queue.Queue()
        self._flushes = 0  # flushes sent whose end marker has not been read
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    # -- the host's output, read as it comes ------------------------------
    def _read(self):
        out = self._proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                break
            (index,) = RECORD_HEAD.unpack(head)
            if index == FLUSH_END:
                self._records.put((index, None))
                continue
            frame = out.read(self._frame_bytes)
            if len(frame) < self._frame_bytes:
                break
            self._records.put((index, frame))
        self._records.put(None)

    def _record(self, block):
        item = self._records.get(block=block)
        if item is None:
            self._records.put(None)
            raise EngineFailed("the marlith-2 renderer stopped", self._log_tail())
        index, frame = item
        if index == FLUSH_END:
            self._flushes -= 1
        return index, frame

    def _frame(self, data):
        import numpy as np

        return np.frombuffer(data, dtype=np.uint8).reshape(self._shape)

    def _send(self, data):
        try:
            self._proc.stdin.write(data)
            self._proc.stdin.flush()
        except (BrokenPipeError, ValueError) as e:
            raise EngineFailed("the marlith-2 renderer stopped", self._log_tail() or repr(e)) from e

    def _log_tail(self):
        try:
            self._err.seek(0)
            return self._err.read().decode("utf-8", "replace")[-300:]
        except (OSError, ValueError):
            return ""

    # -- AvatarEngine ------------------------------------------------------
    def frames(self, chunks):
        import numpy as np

        self.stop_reason = "unfinished"
        self._send(WORD.pack(STEP_RESET))
        for chunk in chunks:
            samples = np.frombuffer(chunk, dtype="<i2").astype("<f4") / np.float32(32768)
            for start in range(0, samples.size, _MAX_STEP):
                step = samples[start:start + _MAX_STEP]
                self._send(WORD.pack(step.size) + step.tobytes())
                while True:
                    try:
                        _, frame = self._record(block=False)
                    except queue.Empty:
                        break
                    yield self._frame(frame)
        self._send(WORD.pack(STEP_FLUSH))
        self._flushes += 1
        while True:
            index, frame = self._record(block=True)
            if index == FLUSH_END and self._flushes == 0:
                break
            if frame is not None:
                yield self._frame(frame)
        self.stop_reason = "flushed at the end of the audio"

    def interrupt(self):
        # Let the host finish what it holds, drop its frames, and start afresh.
        try:
            self._send(WORD.pack(STEP_FLUSH))
            self._flushes += 1
            while self._flushes > 0:
                self._record(block=True)
            self._send(WORD.pack(STEP_RESET))
        except Exception:
            pass

    def close(self):
        proc = self._proc
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self._reader.join(timeout=30)
        proc.stdout.close()
        self._err.close()
