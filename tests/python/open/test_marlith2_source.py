"""The marlith-2 render's audio source on one reader thread: every pull of a
source on that one thread (a source tied to its thread works), no thread
started per pull, frames made still handed out while the source waits, and
no reader left once the render ends, however it ends."""

import sqlite3
import threading

import numpy as np
import pytest

import demo
import talvorin
from talvorin._errors import Failed
from talvorin._marlith2 import _engine

SR = 16000
PIECE = SR // 20  # samples of one piece of a stream: 50 ms
WAIT = 30  # s a test waits for what must come soon (only a failing test waits it out)


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


@pytest.fixture(scope="module")
def avatar(bundle):
    with talvorin.open(str(bundle)) as av:
        yield av


@pytest.fixture(scope="module")
def clip():
    return demo.speech_like(3)


@pytest.fixture(scope="module")
def reference(avatar, clip):
    return [f.copy() for f in avatar.render(clip)]


def same(frames, reference):
    return len(frames) == len(reference) and all(np.array_equal(a, b) for a, b in zip(frames, reference))


def readers():
    return [t for t in threading.enumerate() if t.name == "marlith2-audio"]


def no_reader_left():
    for t in readers():
        t.join(WAIT)
    return readers() == []


def pieces(audio):
    for pos in range(0, audio.size, PIECE):
        yield audio[pos:pos + PIECE]


def test_a_source_tied_to_its_thread_is_pulled_on_one_thread(avatar, clip, reference):
    # A generator that holds an sqlite3 connection, which refuses use from
    # any thread but the one that made it.
    pulls = []

    def from_database():
        with sqlite3.connect(":memory:") as db:
            db.execute("create table piece (k integer primary key, pcm blob)")
            db.executemany("insert into piece values (?, ?)",
                           enumerate(piece.tobytes() for piece in pieces(clip)))
            for (pcm,) in db.execute("select pcm from piece order by k"):
                pulls.append(threading.get_ident())
                yield np.frombuffer(pcm, np.float32)
            db.execute("select count(*) from piece").fetchone()

    assert same(list(avatar.render(from_database())), reference)
    assert len(pulls) == -(-clip.size // PIECE) and len(set(pulls)) == 1
    assert pulls[0] != threading.get_ident()  # never the render's own thread
    assert no_reader_left()


def test_a_long_render_starts_one_reader_and_no_thread_per_pull(avatar, monkeypatch):
    started = []
    real_start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: started.append(self.name) or real_start(self))
    audio = demo.speech_like(12)
    frames = sum(1 for _ in avatar.render(pieces(audio)))  # 240 pulls
    assert frames == _engine.frame_count(audio.size)
    assert started == ["marlith2-audio"]


def test_frames_made_go_out_while_the_source_blocks(avatar):
    # 2 s of speech, then the source blocks: the 22 frames the host makes of
    # them come out all the same, then the rest once it goes on.
    audio, go, blocked = demo.speech_like(3), threading.Event(), threading.Event()

    def feed():
        yield from pieces(audio[:2 * SR])
        blocked.set()
        assert go.wait(WAIT)
        yield from pieces(audio[2 * SR:])

    it = avatar.render(feed())
    before = [next(it) for _ in range(22)]
    assert blocked.is_set() and not go.is_set() and len(readers()) == 1
    go.set()
    assert len(before) + len(list(it)) == _engine.frame_count(audio.size)
    assert no_reader_left()


class Raised(Exception):
    pass


def ended_early(av, clip):
    it = av.render(pieces(clip))
    next(it)
    it.close()


def dropped(av, clip):
    it = av.render(pieces(clip))
    next(it)
    del it


def exhausted(av, clip):
    list(av.render(pieces(clip)))


def source_raised(av, clip):
    def feed():
        yield from pieces(clip[:SR])
        raise Raised("the microphone went away")

    with pytest.raises(Failed) as err:
        list(av.render(feed()))
    assert isinstance(err.value.detail, Raised)


def avatar_closed(av, clip):
    it = av.render(pieces(clip))
    next(it)
    av._release()
    with pytest.raises(Failed) as err:
        list(it)
    assert err.value.detail == "the avatar was released"


@pytest.mark.parametrize("end", [ended_early, dropped, exhausted, source_raised, avatar_closed])
def test_no_reader_is_left_once_the_render_ends(bundle, clip, end):
    with talvorin.open(str(bundle)) as av:
        end(av, clip)
        assert no_reader_left()
