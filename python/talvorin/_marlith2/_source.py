"""A marlith-2 render's audio source, pulled on one reader thread of its own,
so that the render never waits inside the source: it waits on its bell (the
host's record queue) for whichever comes first, a frame record or the next
chunk of audio.

`Source` is the render's side; the reader thread (named marlith2-audio,
started at the first pull) does every pull of the source, one after another
on that one thread, so a source tied to the thread that runs it (a generator
holding an sqlite3 connection, say) works. The two share a `_Hand`: the one
item handed over, the "want more" event and the stop flag. The reader pulls
only when the render wants more and has taken the item before, so at most
one chunk is pulled ahead of what went to the host; after each pull it puts
RUNG in the bell.

The reader holds the source only while it pulls (the render hands it over
with each want), and never the render: a render that is dropped between
pulls is not kept alive by the reader (a source may hold its render: the
collector must be able to end both), and one dropped or closed while a pull
is under way leaves the reader to end with that pull (nothing can cut a
source's own wait short), its item unused. `close()` sets the stop flag; the
engine calls it however the render ends. The reader also ends once the
source has run out or raised (the render raises it as the source did)."""

import threading

from talvorin._marlith2._protocol import CHUNK_SAMPLES, WORD

SIGNAL_PERIOD = 0.05  # s the main thread waits on a paused source at once, between looks for a signal
END = object()  # the audio has run out
RUNG = (None, None)  # put in the bell after each pull; never a record (no index)


def _pcm_steps(chunk):
    """(samples, bytes) of each step of audio for the host: a 16-bit PCM
    chunk in pieces of at most one chunk of the host's, as float32."""
    import numpy as np

    pcm = np.frombuffer(chunk, dtype="<i2")
    for pos in range(0, pcm.size, CHUNK_SAMPLES):
        step = pcm[pos:pos + CHUNK_SAMPLES]
        yield step.size, WORD.pack(step.size) + (step.astype("<f4") / np.float32(32768)).tobytes()


def wait_slice(left):
    """How long the render waits at once for a record or its audio, when
    `left` s are left to wait (None: for good). In the main thread at most
    SIGNAL_PERIOD: a signal that comes just before the wait begins does not
    cut it short, its handler (a Ctrl-C's KeyboardInterrupt) runs at the next
    look, and the source may wait for good."""
    if threading.current_thread() is threading.main_thread():
        return SIGNAL_PERIOD if left is None else min(left, SIGNAL_PERIOD)
    return left


class _Hand:
    """What a render and its reader share. `source` is the iterator to pull
    once, put by the render before it sets `want` (as does close()) and
    taken by the reader as it wakes; `item` is None, or the pull's (chunk or
    END, what the source raised or None), set by the reader and taken by the
    render; `stop` is set once by close(), which the render calls however it
    ends and the host's stop() calls too (so no reader outlives its host)."""

    __slots__ = ("source", "item", "want", "stop", "bell")

    def __init__(self, bell):
        self.source, self.item, self.want, self.stop, self.bell = None, None, threading.Event(), False, bell

    def close(self):
        """Ends the reader: at once when it waits to be asked, else once the
        pull under way is done."""
        self.stop = True
        self.want.set()


def _read(hand):
    # The reader thread: one pull per want, until stopped or the audio ends.
    while True:
        hand.want.wait()
        hand.want.clear()
        if hand.stop:
            return
        it, hand.source = hand.source, None
        try:
            item = (next(it, END), None)
        except BaseException as e:  # the render raises it as the source did
            item = (END, e)
        it = None  # the source is held only while it is pulled
        hand.item = item
        hand.bell.put(RUNG)
        if item[0] is END:
            return


class Source:
    """A render's audio from its chunk iterator `chunks`, in steps for the
    host; `bell` gets RUNG after each pull. Used by the render's thread only."""

    def __init__(self, chunks, bell):
        self._it, self.hand, self._reader = iter(chunks), _Hand(bell), None
        self._asked = False  # a pull is wanted and its item not taken yet
        self._steps = iter(())  # the steps left of the chunk in hand
        self._next = None  # the next step, or END once the chunks have run out

    def ready(self):
        """Whether the next step (or the end of the audio) is at hand; when
        it is not, a pull is under way. Raises what the source raised."""
        hand = self.hand
        while self._next is None:
            self._next = next(self._steps, None)
            if self._next is not None:
                break
            if not self._asked:
                if self._reader is None:
                    self._reader = threading.Thread(target=_read, args=(hand,), name="marlith2-audio", daemon=True)
                    self._reader.start()
                self._asked, hand.source = True, self._it
                hand.want.set()
            if hand.item is None:
                return False
            (chunk, error), hand.item, self._asked = hand.item, None, False
            if error is not None:
                raise error
            if chunk is END:
                self._next = END
            else:
                self._steps = _pcm_steps(chunk)
        return True

    def step(self):
        """The step that ready() found: (samples, bytes), or END (for good)."""
        step = self._next
        if step is not END:
            self._next = None
        return step

    def close(self):
        """Ends the reader (see _Hand.close)."""
        self.hand.close()
