"""The render-stream host's wire protocol, shared by everything that drives
the host over its standard input and output (the marlith-2 engine and the
test launcher).

The host first writes one line: READY_PREFIX and a JSON object (width,
height, fps, ...). Its input is a sequence of 32-bit little-endian words: a
sample count n (at most MAX_STEP) followed by n float32 samples, or one of
the control words STEP_FLUSH and STEP_RESET. Its output is records: a
32-bit little-endian signed frame index followed by one frame of
frame_bytes(hello) RGB bytes, or FLUSH_END alone once a flush is done.
"""

import json
import struct

READY_PREFIX = b"READY "
STEP_FLUSH = 0xFFFFFFFF
STEP_RESET = 0xFFFFFFFE
MAX_STEP = 1 << 24  # samples the host takes in one step
FLUSH_END = -1
CHANNELS = 3  # bytes per pixel of a frame (RGB)

WORD = struct.Struct("<I")  # a step's sample count or a control word
RECORD_HEAD = struct.Struct("<i")  # a frame index or FLUSH_END


def is_ready(line):
    """Whether the host's first line is its READY line."""
    return line.startswith(READY_PREFIX)


def hello(line):
    """The JSON object of a READY line."""
    return json.loads(line[len(READY_PREFIX):])


def frame_bytes(info):
    """The size of one frame record's pixels for the host's hello object."""
    return info["width"] * info["height"] * CHANNELS
