"""The render-stream host's wire protocol and stream geometry, shared by
everything that drives the host over its standard input and output (the
marlith-2 engine, the test launcher, the tools and the tests): import them
from here. The host program keeps its own copies in C++
(src/marlith2/protocol.h for the wire words, src/marlith2/constants.h for the
geometry); a test compares the two.

The host first writes one line: READY_PREFIX and a JSON object (width,
height, fps, ...). Its input is a sequence of 32-bit little-endian words: a
sample count n (at most MAX_STEP) followed by n float32 samples, or one of
the control words STEP_FLUSH and STEP_RESET. Its output is records: a
32-bit little-endian signed frame index followed by one frame of
frame_bytes(hello) RGB bytes, or FLUSH_END alone once a flush is done.
It exits with BUNDLE_FAULT for an avatar it cannot load; how_ended() puts
any end of it in words.

Stream geometry: one frame per SAMPLES_PER_FRAME samples. Chunk 0 is
rendered once CHUNK_SAMPLES samples have come and gives CHUNK0_RECORDS
records (its first frame twice, from index FIRST_INDEX on); chunk c >= 1
needs (c - 1) * CHUNK_SAMPLES + WINDOW_SAMPLES samples and gives
CHUNK_RECORDS records.
"""

import json
import signal
import struct

READY_PREFIX = b"READY "
STEP_FLUSH = 0xFFFFFFFF
STEP_RESET = 0xFFFFFFFE
MAX_STEP = 1 << 24  # samples the host takes in one step
FLUSH_END = -1
BUNDLE_FAULT = 3  # the host's exit status for an avatar it cannot load
CHANNELS = 3  # bytes per pixel of a frame (RGB)

WORD = struct.Struct("<I")  # a step's sample count or a control word
RECORD_HEAD = struct.Struct("<i")  # a frame index or FLUSH_END

SAMPLES_PER_FRAME = 800
CHUNK_SAMPLES = 25600  # samples of one chunk
WINDOW_SAMPLES = 44000  # samples that chunk 1 needs
FIRST_INDEX = 3  # the index of a stream's first frame record
CHUNK0_RECORDS = 22
CHUNK_RECORDS = 32


def is_ready(line):
    """Whether the host's first line is its READY line."""
    return line.startswith(READY_PREFIX)


def hello(line):
    """The JSON object of a READY line."""
    return json.loads(line[len(READY_PREFIX):])


def frame_bytes(info):
    """The size of one frame record's pixels for the host's hello object."""
    return info["width"] * info["height"] * CHANNELS


def frame_count(samples):
    """Frames a render hands out for `samples` samples of audio: one per
    SAMPLES_PER_FRAME begun, plus the host's extra copy of the first."""
    return 0 if samples <= 0 else -(-samples // SAMPLES_PER_FRAME) + 1


def read_records(out, size):
    """The records of the host's output `out` (a buffered reader), until it
    ends or breaks off: (index, frame bytes) for a frame of `size` bytes,
    (FLUSH_END, flush ends so far) for a flush end."""
    ends = 0
    while len(head := out.read(RECORD_HEAD.size)) == RECORD_HEAD.size:
        (index,) = RECORD_HEAD.unpack(head)
        if index == FLUSH_END:
            ends += 1
            yield index, ends
            continue
        frame = bytearray(size)
        if out.readinto(frame) < size:
            return
        yield index, frame


def samples_needed(chunk):
    """Samples the host must have before it renders chunk `chunk`."""
    return CHUNK_SAMPLES if chunk == 0 else (chunk - 1) * CHUNK_SAMPLES + WINDOW_SAMPLES


def chunks_done(records):
    """Chunks whose records have all come, from a count of frame records."""
    return 0 if records < CHUNK0_RECORDS else 1 + (records - CHUNK0_RECORDS) // CHUNK_RECORDS


def records_before_flush(samples):
    """Frame records that a stream fed `samples` samples gives before any flush."""
    if samples < CHUNK_SAMPLES:
        return 0
    steady = 0 if samples < WINDOW_SAMPLES else (samples - WINDOW_SAMPLES) // CHUNK_SAMPLES + 1
    return CHUNK0_RECORDS + CHUNK_RECORDS * steady


def how_ended(status):
    """How the host ended, in words, from its exit status as Popen gives it
    (a signal's number negated; None while it runs)."""
    if status is None:
        return "the renderer closed its output but still runs"
    if status >= 0:
        return f"the renderer exited with status {status}"
    try:
        return f"the renderer was killed by signal {-status} ({signal.Signals(-status).name})"
    except ValueError:
        return f"the renderer was killed by signal {-status}"
