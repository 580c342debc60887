"""Counting the frames of an MP4 by its own boxes, for a writer that has no
ffprobe to count them: the boxes must fill the file exactly, and the index
must declare the frames of its video track. Nothing here decodes anything,
and what is read is bounded (_MOOV_LIMIT bytes of index, _BOXES boxes)."""

import os
import struct

_MOOV_LIMIT = 64 << 20  # bytes of an MP4's index read to count its frames
_BOXES = 10_000  # boxes of an MP4 read to count its frames; an MP4 that needs more is refused


class _NoMP4(Exception):
    """The boxes do not fill their place."""


class _TooManyBoxes(Exception):
    """More than _BOXES boxes would have to be read to count the frames."""


class _Boxes:
    """Reads the boxes of one MP4: at most _BOXES of them in all, each once,
    keeping only the few that are needed."""

    __slots__ = ("left",)

    def __init__(self):
        self.left = _BOXES

    def each(self, read, start, end):
        """Yields the boxes that fill `start`..`end` exactly, as (type, start
        of the body, end); `read(offset, n)` gives the bytes there. Raises
        _NoMP4 when they do not fit, _TooManyBoxes past the bound."""
        pos = start
        while pos < end:
            if self.left <= 0:
                raise _TooManyBoxes
            self.left -= 1
            head = read(pos, 16)
            if len(head) < 8:
                raise _NoMP4
            size, kind = struct.unpack(">I4s", head[:8])
            body = pos + 8
            if size == 1:  # a 64-bit size follows the type
                if len(head) < 16:
                    raise _NoMP4
                size, body = struct.unpack(">Q", head[8:16])[0], pos + 16
            elif size == 0:  # to the end
                size = end - pos
            if size < body - pos or pos + size > end:
                raise _NoMP4
            yield kind, body, pos + size
            pos += size

    def first(self, read, start, end, *kinds):
        """The body (start, end) of the first box of each of `kinds` among
        the boxes that fill `start`..`end`, by kind; none when they do not
        fit."""
        found = {}
        try:
            for kind, body, stop in self.each(read, start, end):
                if kind in kinds and kind not in found:
                    found[kind] = body, stop
        except _NoMP4:
            return {}
        return found

    def child(self, read, start, end, *kinds):
        """The body (start, end) of the box reached by `kinds`, each the first
        box of that type inside the one before, or None."""
        for kind in kinds:
            found = self.first(read, start, end, kind).get(kind)
            if found is None:
                return None
            start, end = found
        return start, end


def _boxed_frames(fd):
    """The frames of the first video track of the MP4 at the descriptor `fd`
    as its boxes declare them, or None when it is no such MP4: its boxes fill
    the file exactly, an ftyp comes first, the media data is there, and the
    index (moov) holds a video track whose sample table counts its frames.
    Raises _TooManyBoxes when that takes more than _BOXES boxes."""
    boxes = _Boxes()
    try:
        size = os.fstat(fd).st_size

        def read_file(offset, n):
            return os.pread(fd, n, offset)

        first = None
        media = False
        index = []
        for kind, body, end in boxes.each(read_file, 0, size):
            first = first or kind
            media = media or kind == b"mdat"
            if kind == b"moov":
                index.append((body, end))
        if first != b"ftyp" or not media or len(index) != 1 or index[0][1] - index[0][0] > _MOOV_LIMIT:
            return None
        moov = read_file(index[0][0], index[0][1] - index[0][0])
    except (OSError, _NoMP4):
        return None

    def read(offset, n):
        return moov[offset:offset + n]

    try:
        tracks = [(body, end) for kind, body, end in boxes.each(read, 0, len(moov)) if kind == b"trak"]
    except _NoMP4:
        return None
    for body, end in tracks:
        media = boxes.child(read, body, end, b"mdia")
        found = boxes.first(read, *media, b"hdlr", b"minf") if media else {}
        handler = found.get(b"hdlr")
        if not handler or read(handler[0] + 8, 4) != b"vide":
            continue
        table = found.get(b"minf") and boxes.child(read, *found[b"minf"], b"stbl")
        sizes = boxes.first(read, *table, b"stsz", b"stz2") if table else {}
        sizes = sizes.get(b"stsz") or sizes.get(b"stz2")
        if not sizes or sizes[1] - sizes[0] < 12:
            return None
        return struct.unpack(">I", read(sizes[0] + 8, 4))[0]
    return None

