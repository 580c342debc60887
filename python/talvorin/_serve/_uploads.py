"""A POST's body on its way to the private directory: the audio file as the
body (or the first file of a form), written whole to a file of the
server's own before the request asks for a render; its pace, its whole
time, its size and the uploads one address has in flight, each bounded."""

import asyncio
import contextlib
import errno
import os

from talvorin._serve._faults import Fault

PIECE = 1 << 16  # bytes read or sent at a time
MIN_RATE = 16 << 10  # bytes a second an upload must average once its first read_seconds have passed
UPLOAD_READS = 30  # an upload's whole time: this many read_seconds (300 s by default)
PER_ADDRESS = 4  # uploads (and texts being spoken) in flight from one client address

FORM_ADVICE = ("send the audio file itself as the body (curl --data-binary @speech.wav), or as the first file "
               "of a multipart/form-data form (curl -F audio=@speech.wav)")


def too_big(max_upload):
    from talvorin._serve.command import size_text

    return Fault("too_large", f"the audio is larger than this server takes ({size_text(max_upload)} at most; "
                              "its --max-upload option sets that)")


class InFlight:
    """The uploads each client address has in flight."""

    def __init__(self, limit=PER_ADDRESS):
        self.limit = limit
        self.counts = {}

    @contextlib.contextmanager
    def one(self, request):
        address = request.remote or ""
        if self.counts.get(address, 0) >= self.limit:
            raise Fault("too_many", f"this address already has {self.limit} uploads in flight, the most this "
                                    "server takes from one address; wait for one to end")
        self.counts[address] = self.counts.get(address, 0) + 1
        try:
            yield
        finally:
            self.counts[address] -= 1
            if not self.counts[address]:
                del self.counts[address]


async def _pieces(request):
    """The audio's bytes as they come: the body, or the first file part of
    a multipart/form-data form."""
    kind = request.content_type
    if kind == "multipart/form-data":
        try:
            reader = await request.multipart()
            while (part := await reader.next()) is not None:
                if part.filename is not None:
                    while piece := await part.read_chunk(PIECE):
                        yield piece
                    return
                await part.release()
        except ValueError as e:  # not a form after all
            raise Fault("bad_request", "the form could not be read", str(e)) from None
        raise Fault("bad_request", f"the form holds no file: {FORM_ADVICE}")
    if kind.startswith("multipart/"):  # (curl --data-binary says its body is a urlencoded form: taken)
        raise Fault("unsupported_media", f"{kind} is not taken: {FORM_ADVICE}")
    while piece := await request.content.readany():
        yield piece


async def receive(server, request, path):
    """Writes the audio of `request` to `path` (a new name of the server's
    own, 0600), whole. Raises Fault: timeout when a read stalls for
    read_seconds, the body comes slower than MIN_RATE on average once
    read_seconds have passed, or the upload takes longer than UPLOAD_READS
    read_seconds in all (its connection is then closed); too_large over
    --max-upload; bad_audio for no byte of audio; no_room on a full disk."""
    loop = asyncio.get_running_loop()
    read_seconds, limit = server.read_seconds, server.max_upload
    size = 0
    began = loop.time()
    server.workdir_ready()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            pieces = _pieces(request)
            while True:
                wait = min(read_seconds, began + read_seconds + size / MIN_RATE - loop.time(),
                           began + UPLOAD_READS * read_seconds - loop.time())
                try:
                    if wait <= 0:
                        raise TimeoutError
                    async with asyncio.timeout(wait):
                        piece = await anext(pieces, None)
                except TimeoutError:
                    raise _closing(Fault("timeout", "the upload came too slowly, or stopped")) from None
                if piece is None:
                    break
                size += len(piece)
                server.metrics.uploaded(len(piece))
                if size > limit:
                    raise _closing(too_big(limit))
                f.write(piece)
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT):
            raise Fault("no_room", "the server has no room for the upload: its disk is full") from None
        raise
    if size == 0:
        raise Fault("bad_audio", "the audio file is empty")


def _closing(fault):
    fault.close = True  # its connection is closed after the answer: the rest of the body is not read
    return fault
