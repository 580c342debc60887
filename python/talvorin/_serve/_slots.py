"""Render slots and the threads that run renders in them.

Each slot holds an opened avatar and one thread of its own (a
ThreadPoolExecutor of one worker per slot): the avatar API blocks, so every
render of a file runs there, never on the event loop; a /live utterance
renders through a live object of the slot's avatar (its own render thread),
and the slot's thread closes that object once the utterance is over.
Requests are admitted up to the slots plus the wait queue; beyond that they
are refused (503, or close code 1013 on a WebSocket). An admitted request
takes a slot when one is free, else waits for one in the order it came,
told its place as it moves if it asks."""

import asyncio
import collections
import concurrent.futures
import threading
import time

SAMPLE_RATE = 16000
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
        self.place = None  # 1, 2, ... while it waits for a slot (1: the next)
        self.on_place = None

    async def take(self, on_place=None):
        """Takes a free slot, or waits for one in order; `on_place(n)` is
        called with its place when it starts to wait and each time it moves."""
        slots = self._slots
        if slots.free:
            self.slot = slots.free.popleft()
            slots.running += 1
            return self.slot
        self.on_place = on_place
        self._waiter = asyncio.get_running_loop().create_future()
        self._waiter.ticket = self
        slots.waiters.append(self._waiter)
        slots.moved()
        try:
            # Counted as running by give_back() the moment it is handed over.
            self.slot = await self._waiter
        except asyncio.CancelledError:
            if self._waiter.done() and not self._waiter.cancelled():
                self.slot = self._waiter.result()  # handed over just as it was cancelled
            self.release()
            raise
        finally:
            self._waiter = None
            self.on_place = None
        return self.slot

    def release(self):
        if self._released:
            return
        self._released = True
        slots = self._slots
        if self._waiter is not None and self._waiter in slots.waiters:
            slots.waiters.remove(self._waiter)
            slots.moved()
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
        self.waiters = collections.deque()  # a future per ticket waiting for a slot (its .ticket), in order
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
                self.running += 1
                self.moved()
                return
        self.free.append(slot)

    def moved(self):
        """Tells each waiting ticket whose place changed its new place."""
        place = 0
        for waiter in self.waiters:
            ticket = getattr(waiter, "ticket", None)
            if waiter.done() or ticket is None:
                continue
            place += 1
            if ticket.place != place:
                ticket.place = place
                if ticket.on_place is not None:
                    ticket.on_place(place)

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
        self.started = None  # monotonic time its render started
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


def encode(frame):
    import numpy as np
    import simplejpeg

    return simplejpeg.encode_jpeg(np.ascontiguousarray(frame, dtype=np.uint8), quality=JPEG_QUALITY, colorspace="RGB")


def probe(avatar, job):
    """Whether the avatar renders: a moment of silence, to its end."""
    for _ in avatar.render(bytes(SAMPLE_RATE // 10 * 2)):
        pass


def rest_frame(avatar):
    """The avatar at rest, as live renders show it between utterances."""
    from talvorin._live import rest_image

    return rest_image(avatar)
