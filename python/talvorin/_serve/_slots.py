"""Render slots and the threads that run renders in them.

Each slot holds an opened avatar and one thread of its own (a
ThreadPoolExecutor of one worker per slot): the avatar API blocks, so every
render runs there, never on the event loop. Requests are admitted up to the
slots plus the wait queue; beyond that they are refused (503, or close code
1013 on a WebSocket). An admitted request takes a slot when one is free,
else waits for one in the order it came.

Between the event loop and a live render's thread, two bounded hand-overs:
`Feed` (PCM in: at most FEED_BYTES held; the connection stops reading its
socket while it is full) and `Outbox` (frames out: at most OUTBOX_FRAMES
encoded JPEGs held; the render thread waits while it is full). Abandoning a
render wakes both, so the render thread leaves its frame loop within one
chunk of audio and closes the frame iterator itself."""

import asyncio
import collections
import concurrent.futures
import threading
import time

SAMPLE_RATE = 16000
CHUNK_BYTES = 25600 * 2  # 1.6 s of 16-bit samples: what the marlith-2 engine renders at a time
FEED_BYTES = 2 * CHUNK_BYTES  # PCM held per connection before its socket is no longer read
OUTBOX_FRAMES = 8  # encoded frames held per connection before the render thread waits
JPEG_QUALITY = 85


class Busy(Exception):
    """No render slot free and the wait queue full."""


class Abandoned(Exception):
    """The client went away, asked to stop, or the server is stopping."""


class Slot:
    def __init__(self, index, avatar):
        self.index = index
        self.avatar = avatar
        self.executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix=f"talvorin-render-{index}")
        self.usable = True


class Ticket:
    """An admitted request: `await take()` gives it a slot; `release()` (once
    the slot's render has ended, or when it never took one) frees its place."""

    def __init__(self, slots):
        self._slots = slots
        self.slot = None
        self._waiter = None
        self._released = False

    async def take(self):
        slots = self._slots
        if slots.free:
            self.slot = slots.free.popleft()
        else:
            self._waiter = asyncio.get_running_loop().create_future()
            slots.waiters.append(self._waiter)
            try:
                self.slot = await self._waiter
            except asyncio.CancelledError:
                if self._waiter.done() and not self._waiter.cancelled():
                    self.slot = self._waiter.result()  # handed over just as it was cancelled
                self.release()
                raise
            finally:
                self._waiter = None
        slots.running += 1
        return self.slot

    def release(self):
        if self._released:
            return
        self._released = True
        slots = self._slots
        if self._waiter is not None and self._waiter in slots.waiters:
            slots.waiters.remove(self._waiter)
        if self.slot is not None:
            slots.running -= 1
            slots.give_back(self.slot)
            self.slot = None
        slots.admitted -= 1
        slots.changed()


class Slots:
    """The render slots and the wait queue (used on the event loop only)."""

    def __init__(self, avatars, queue, on_change=lambda: None):
        self.all = [Slot(i, a) for i, a in enumerate(avatars)]
        self.free = collections.deque(self.all)
        self.waiters = collections.deque()
        self.capacity = len(self.all) + queue
        self.admitted = 0
        self.running = 0
        self.changed = on_change

    def admit(self):
        if self.admitted >= self.capacity:
            raise Busy
        self.admitted += 1
        self.changed()
        return Ticket(self)

    def give_back(self, slot):
        while self.waiters:
            waiter = self.waiters.popleft()
            if not waiter.done():
                waiter.set_result(slot)
                return
        self.free.append(slot)

    @property
    def waiting(self):
        return self.admitted - self.running

    def usable(self):
        return any(s.usable for s in self.all)

    def shutdown(self, timeout):
        """Waits up to `timeout` seconds in all for the render threads to end."""
        end = time.monotonic() + timeout
        for slot in self.all:
            slot.executor.shutdown(wait=False, cancel_futures=True)
        for slot in self.all:
            for thread in list(getattr(slot.executor, "_threads", ())):
                thread.join(max(0.0, end - time.monotonic()))


class Job:
    """One render: its abandon flag, set from the event loop."""

    def __init__(self):
        self.abandoned = threading.Event()
        self._hooks = []

    def on_end(self, hook):
        """`hook()` runs when the job is abandoned, or once its thread has ended."""
        self._hooks.append(hook)

    def abandon(self):
        self.abandoned.set()
        self.finished()

    def finished(self):
        for hook in self._hooks:
            hook()

    def check(self, *_):
        if self.abandoned.is_set():
            raise Abandoned


def _wake(loop, callback, *args):
    try:
        loop.call_soon_threadsafe(callback, *args)
    except RuntimeError:  # the loop is closed: nobody waits any more
        pass


class Feed:
    """16 kHz PCM from a WebSocket to the render thread, at most FEED_BYTES
    held (any one message is taken whole when nothing is held)."""

    def __init__(self, loop, limit=FEED_BYTES):
        self._loop = loop
        self._limit = limit
        self._cond = threading.Condition()
        self._pieces = collections.deque()
        self._held = 0
        self._ended = False
        self._abandoned = False
        self._space = asyncio.Event()
        self._space.set()

    async def put(self, data):
        """Adds `data`, waiting while the feed is full."""
        while True:
            with self._cond:
                if self._abandoned:
                    raise Abandoned
                if self._held < self._limit:
                    self._pieces.append(data)
                    self._held += len(data)
                    self._cond.notify()
                    return
                self._space.clear()
            await self._space.wait()

    @property
    def ended(self):
        return self._ended

    def end(self):
        with self._cond:
            self._ended = True
            self._cond.notify()

    def abandon(self):
        with self._cond:
            self._abandoned = True
            self._cond.notify()
        self._space.set()

    def pieces(self):
        """The render thread's audio iterator: the PCM held when the render
        asks, as one piece (a client's many small messages cost the render
        one pull, not one each); ends at the end of the utterance, raises
        Abandoned once abandoned."""
        while True:
            with self._cond:
                while not self._pieces and not self._ended and not self._abandoned:
                    self._cond.wait()
                if self._abandoned:
                    raise Abandoned
                if not self._pieces:
                    return
                data = self._pieces.popleft() if len(self._pieces) == 1 else b"".join(self._pieces)
                self._pieces.clear()
                self._held = 0
            _wake(self._loop, self._space.set)
            yield data


class Outbox:
    """Encoded frames from the render thread to the event loop, at most
    `limit` of them held (sent or not yet sent)."""

    def __init__(self, loop, limit=OUTBOX_FRAMES):
        self._loop = loop
        self._limit = limit
        self._cond = threading.Condition()
        self._held = 0
        self._abandoned = False
        self.queue = asyncio.Queue()

    def put(self, item):
        """Render thread: hands `item` over, waiting while `limit` are held."""
        with self._cond:
            while self._held >= self._limit and not self._abandoned:
                self._cond.wait()
            if self._abandoned:
                raise Abandoned
            self._held += 1
        _wake(self._loop, self.queue.put_nowait, item)

    def sent(self):
        """Event loop: one frame is out."""
        with self._cond:
            self._held -= 1
            self._cond.notify()

    def abandon(self):
        with self._cond:
            self._abandoned = True
            self._cond.notify_all()


def encode(frame):
    import numpy as np
    import simplejpeg

    return simplejpeg.encode_jpeg(np.ascontiguousarray(frame, dtype=np.uint8), quality=JPEG_QUALITY, colorspace="RGB")


def live_render(avatar, feed, outbox, job):
    """Runs in a slot's thread: renders the feed's PCM, handing each frame
    over as a JPEG as soon as it is made. Returns (frames, render seconds,
    interrupted)."""
    from talvorin import AvatarError

    started = time.monotonic()
    frames = avatar.render(feed.pieces())
    count = 0
    try:
        for frame in frames:
            if job.abandoned.is_set():
                break
            outbox.put((count, encode(frame)))
            count += 1
    except Abandoned:
        pass
    except AvatarError:
        if not job.abandoned.is_set():
            raise
    finally:
        frames.close()  # here, in the thread that runs it: the engine abandons the utterance
    if job.abandoned.is_set():
        return count, time.monotonic() - started, True
    stats = avatar.render_stats
    seconds = stats.render_seconds if stats is not None and stats.frames == count else time.monotonic() - started
    return count, seconds, False


def file_render(avatar, audio, out, job):
    """Runs in a slot's thread: writes the MP4 of the audio file as the
    command line does, stopping after the frame in progress once the job is
    abandoned. Returns (frames, render seconds)."""
    from talvorin._mp4 import _write

    started = time.monotonic()
    count = _write(avatar, audio, out, progress=job.check)
    return count, time.monotonic() - started


def probe(avatar, job):
    """Whether the avatar renders: a moment of silence, to its end."""
    for _ in avatar.render(bytes(SAMPLE_RATE // 10 * 2)):
        pass


def rest_frame(avatar):
    """The avatar at rest: the first frame of a tenth of a second of silence."""
    frames = avatar.render(bytes(SAMPLE_RATE // 10 * 2))
    try:
        return next(frames)
    finally:
        frames.close()
