"""The marlith-2 engine and the MP4 writer under use as a new user meets it:
one render at a time, interrupts that keep the avatar, long clips that
stream, as many frames as the speech lasts, failures that say why, and an
avatar left open at exit."""

import hashlib
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import demo
import talvorin
import talvorin._open as o
from talvorin._errors import Failed
from talvorin._marlith2 import _engine
from talvorin._marlith2._protocol import CHUNK_SAMPLES, STEP_FLUSH, STEP_RESET, WORD, records_before_flush

SR = 16000
BUSY = "this avatar is already rendering — finish or close the other render first"
SITE = str(Path(talvorin.__file__).resolve().parents[1])
TOOLS = str(Path(demo.__file__).resolve().parent)


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return demo.make_bundle(tmp_path_factory.mktemp("demo"))


@pytest.fixture(scope="module")
def avatar(bundle):
    with talvorin.open(str(bundle)) as av:
        yield av


@pytest.fixture(scope="module")
def clip():
    return demo.speech_like(3)  # 48000 samples: 61 frames


@pytest.fixture(scope="module")
def reference(avatar, clip):
    return [f.copy() for f in avatar.render(clip)]


def same(frames, reference):
    return len(frames) == len(reference) and all(np.array_equal(a, b) for a, b in zip(frames, reference))


def host_ended(pid, within=10.0):
    """Whether process `pid` is gone (or a zombie nobody reaps) within `within` s."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def child_env(overrides=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MARLITH2_", "LIBSPOOL_"))}
    env["PYTHONPATH"] = os.pathsep.join([SITE, TOOLS])
    env.update(overrides or {})
    return env


def start_child(script, *args, env=None):
    """A Python child running `script` in a session of its own; `env` adds
    to its environment."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(env), start_new_session=True,
    )


def run_child(script, *args, timeout=60, env=None):
    child = start_child(script, *args, env=env)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


# ------------------------------------------------------------------ one render at a time


def test_a_second_render_is_refused_and_the_first_ends_as_if_alone(avatar, clip, reference):
    it = avatar.render(clip)
    first = [next(it)]
    it2 = avatar.render(clip)
    with pytest.raises(Failed) as err:
        next(it2)
    assert err.value.args[0] == BUSY and err.value.__cause__ is None
    del it2
    first += list(it)
    assert same(first, reference)

    # Both kept: the second is refused, the first unharmed; the next fresh
    # render gives the full count again.
    it, it2 = avatar.render(clip), avatar.render(clip)
    first = [next(it)]
    with pytest.raises(Failed, match="already rendering"):
        next(it2)
    first += list(it)
    assert same(first, reference)
    assert same(list(avatar.render(clip)), reference)

    # A render dropped half way frees the avatar at once.
    it = avatar.render(clip)
    next(it)
    del it
    assert same(list(avatar.render(clip)), reference)


def test_renders_from_several_threads_are_served_one_at_a_time(avatar, clip, reference):
    for _ in range(3):
        start = threading.Barrier(3)
        results = [None] * 3

        def render(k):
            start.wait()
            try:
                results[k] = list(avatar.render(clip))
            except Failed as e:
                results[k] = e

        threads = [threading.Thread(target=render, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        done = [r for r in results if isinstance(r, list)]
        assert done and all(same(r, reference) for r in done)
        assert all(r.args[0] == BUSY for r in results if not isinstance(r, list))
    assert same(list(avatar.render(clip)), reference)


# ------------------------------------------------------------------ interrupts


INTERRUPTS = r"""
import json, os, signal, sys, threading, time
import numpy as np
import demo, talvorin
from talvorin._marlith2 import _engine

group = sys.argv[2] == "group"

def sigint():
    global sent
    sent = time.monotonic()
    if group:
        os.killpg(os.getpgrp(), signal.SIGINT)
    else:
        os.kill(os.getpid(), signal.SIGINT)

def wrap(name, when):
    # Calls the original method; sends SIGINT around the call `when` picks.
    orig = getattr(_engine._Host, name)
    def hooked(self, *a, **k):
        if when(*a, **k):
            sigint()
        return orig(self, *a, **k)
    setattr(_engine._Host, name, hooked)
    return lambda: setattr(_engine._Host, name, orig)

def hashes(frames):
    return [hash(f.tobytes()) for f in frames]

av = talvorin.open(sys.argv[1])
pid = av._engine._state.host.proc.pid
short, long_ = demo.speech_like(3), demo.speech_like(120)
ref = hashes(av.render(short))
out = []

def case(name, audio, arm, consume=None):
    global sent
    sent = None
    undo = arm()
    n = 0
    try:
        for f in av.render(audio):
            n += 1
            if consume:
                consume(n)
        late = None
    except KeyboardInterrupt:
        late = time.monotonic() - sent
    finally:
        undo()
    again = hashes(av.render(short))
    out.append({"case": name, "late": late, "again": again == ref, "frames": n})

steps, waits = [], []
flush = (0xFFFFFFFF).to_bytes(4, "little")
all_out = threading.Event()

def paused_feed():
    # 2 s of speech, then a pause that the Ctrl-C comes in, once the 22
    # frames made of it are out (the render then waits on the feed).
    for pos in range(0, 32000, 1600):
        yield short[pos:pos + 1600]
    if all_out.wait(60):
        sigint()
    threading.Event().wait(60)
CASES = {
    "writing a step": (long_, lambda: wrap("send", lambda data, *a: steps.append(1) or len(steps) == 3), None),
    "waiting for frames": (long_, lambda: wrap("take", lambda owed, audio=None: audio is None
                                               and (waits.append(1) or len(waits) == 10)), None),
    "between frames": (long_, lambda: (lambda: None), lambda n: n == 100 and sigint()),
    "while the source pauses": (paused_feed(), lambda: (lambda: None), lambda n: n == 22 and all_out.set()),
    "on a timer": (long_, lambda: (threading.Timer(0.5, sigint).start(), lambda: None)[1], None),
    "final flush": (short, lambda: wrap("send", lambda data, *a: data == flush), None),
    "flush frames": (short, lambda: (lambda: None), lambda n: n == 58 and sigint()),
}
for name in sys.argv[3].split(","):
    case(name, *CASES[name])
print(json.dumps({"cases": out, "same_host": av._engine._state.host.proc.pid == pid}))
"""


@pytest.mark.parametrize("cases", ["writing a step,waiting for frames,between frames",
                                   "on a timer,final flush,flush frames", "while the source pauses"],
                         ids=["feeding", "timer and flush", "paused source"])
@pytest.mark.parametrize("target", ["process", "group"])
def test_sigint_at_any_moment_keeps_the_avatar(bundle, target, cases):
    # SIGINT to the process alone and to its whole group (as Ctrl-C at a
    # terminal sends it), in a child of its own.
    r = run_child(INTERRUPTS, bundle, target, cases, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert [case["case"] for case in result["cases"]] == cases.split(",")
    for case in result["cases"]:
        assert case["late"] is not None and case["late"] < 2.0, case
        assert case["again"], case
    assert result["same_host"]  # the host outlived every Ctrl-C, the group's too


@pytest.mark.parametrize("how", ["stuck after an interrupt", "stopped mid-render", "killed mid-render"])
def test_waits_on_a_host_that_stops_answering_are_bounded(bundle, clip, reference, how):
    # Short bounds only where the host is stopped, so that the renders which
    # check that the avatar still works keep the ordinary ones, however slow
    # the machine: bringing a host back in step happens only to a stopped one
    # here, and the wait for frames is cut short only around a stopped host.
    av = talvorin.open(str(bundle))
    bounds = av._engine.bounds  # the engine's own, handed to each of its hosts
    bounds.sync, bounds.close, bounds.term = 1.0, 0.5, 0.5
    ordinary_stall = bounds.stall
    try:
        host = av._engine._state.host.proc
        it = av.render(demo.speech_like(120))
        next(it)
        if how == "stuck after an interrupt":
            # Interrupting never waits on the host; the next render finds it
            # stuck and starts a fresh one.
            os.kill(host.pid, signal.SIGSTOP)
            t = time.monotonic()
            it.close()
            assert time.monotonic() - t < 0.5
        else:
            # A host that stops answering in the middle of a render, or dies
            # there: the render fails in the renderer's words.
            if how == "stopped mid-render":
                os.kill(host.pid, signal.SIGSTOP)
            else:
                host.kill()
            bounds.stall = 1.0
            with pytest.raises(Failed) as err:
                list(it)
            bounds.stall = ordinary_stall
            assert err.value.args[0] == "the marlith-2 renderer stopped"
        # The next render runs on a fresh host.
        assert same(list(av.render(clip)), reference)
        assert host_ended(host.pid) and av._engine._state.host.proc.pid != host.pid

        # A host stuck when its avatar is released.
        host = av._engine._state.host.proc
        os.kill(host.pid, signal.SIGSTOP)
    finally:
        t = time.monotonic()
        del av
    assert time.monotonic() - t < 5 and host_ended(host.pid)


# ------------------------------------------------------------------ streaming


def _steps(sent):
    """Sample counts of the PCM steps in what the engine sent, in order."""
    counts = []
    for data in sent:
        pos = 0
        while pos < len(data):
            (word,) = WORD.unpack_from(data, pos)
            pos += WORD.size
            if word not in (STEP_FLUSH, STEP_RESET):
                counts.append(word)
                pos += 4 * word
    return counts


def test_long_clips_and_streams_give_their_first_frame_after_about_a_chunk(avatar, monkeypatch):
    sent = []
    orig = _engine._Host.send
    monkeypatch.setattr(_engine._Host, "send", lambda self, data, *a: sent.append(data) or orig(self, data, *a))
    it = avatar.render(demo.speech_like(120))
    next(it)
    steps = _steps(sent)
    it.close()
    assert max(steps) <= CHUNK_SAMPLES and sum(steps) <= 2 * CHUNK_SAMPLES

    pulled = []

    def stream():
        for k in range(120):
            pulled.append(k)
            yield np.zeros(SR, np.float32)

    it = avatar.render(stream())
    next(it)
    assert len(pulled) <= 4  # the stream is read as the avatar needs it
    for _ in range(100):
        next(it)
    assert len(pulled) <= 4 + 100 // 20 + 2
    it.close()


# ------------------------------------------------------------------ a source that pauses


PAUSE_BOUND = 30  # s a paused feed waits for its test to let it go on (only a failing test waits it out)


class PausingFeed:
    """A live feed: `audio` in pieces of 0.1 s, which stops after `pause_at`
    samples until `go` is set, then raises `error` or goes on. `frames` is
    the list its consumer collects into; `during_pause` how many frames that
    list held when the pause ended, `released` whether `go` ended it."""

    def __init__(self, audio, pause_at, error=None, tail=()):
        self.audio, self.pause_at, self.error, self.tail = audio, pause_at, error, tail
        self.go, self.paused = threading.Event(), threading.Event()
        self.frames, self.during_pause, self.released, self.pieces_after = [], None, None, 0

    def __iter__(self):
        for pos in range(0, self.pause_at, SR // 10):
            yield self.audio[pos:min(pos + SR // 10, self.pause_at)]
        self.paused.set()
        self.released = self.go.wait(PAUSE_BOUND)
        self.during_pause = len(self.frames)
        if self.error is not None:
            raise self.error
        yield from self.tail
        for pos in range(self.pause_at, len(self.audio), SR // 10):
            self.pieces_after += 1
            yield self.audio[pos:pos + SR // 10]

    def take(self, frames):
        """Collects `frames`, letting the feed go on once it holds every
        frame the host can make of the audio before the pause."""
        for frame in frames:
            self.frames.append(frame)
            if len(self.frames) == records_before_flush(self.pause_at):
                self.go.set()
        return self.frames


@pytest.mark.parametrize("seconds", [2.0, 3.3])
def test_frames_made_go_out_while_the_source_pauses(avatar, seconds):
    # 2 s make chunk 0's 22 frames; 3.3 s chunk 1's 32 more. They all come
    # out while the feed waits, then the rest once it goes on: in order, the
    # very frames of the same speech rendered as one clip.
    audio = demo.speech_like(5)[: int(4.5 * SR)]
    whole = list(avatar.render(audio))
    feed = PausingFeed(audio, int(seconds * SR))
    frames = feed.take(avatar.render(feed))
    made = records_before_flush(feed.pause_at)
    assert made == {2.0: 22, 3.3: 54}[seconds]
    assert feed.released and feed.during_pause == made, (feed.released, feed.during_pause)
    assert len(frames) == _engine.frame_count(audio.size) == 91
    assert same(frames, whole)


@pytest.mark.parametrize("error, raised, message", [
    (ValueError("the microphone went away"), Failed, "the render stopped"),
    (KeyboardInterrupt(), KeyboardInterrupt, None),
    (None, Failed, "could not read that audio"),  # an item the intake refuses: a file that is no audio
])
def test_a_source_that_fails_after_a_pause_fails_the_render_as_ever(avatar, clip, reference, tmp_path,
                                                                      error, raised, message):
    junk = tmp_path / "junk.wav"
    junk.write_bytes(b"no audio in here" * 64)
    feed = PausingFeed(demo.speech_like(3), 2 * SR, error=error, tail=[str(junk)])
    with pytest.raises(raised) as err:
        feed.take(avatar.render(feed))
    assert feed.released and feed.during_pause == 22 and len(feed.frames) == 22
    if error is None:
        assert str(err.value) == message
    else:
        assert err.value is error or err.value.detail is error
        if message:
            assert str(err.value) == message and err.value.__cause__ is None
    assert same(list(avatar.render(clip)), reference)  # the avatar renders again


def audio_threads():
    return [t for t in threading.enumerate() if t.name == "marlith2-audio"]


def test_a_render_left_while_its_source_pauses_frees_the_avatar_and_its_thread(avatar, clip, reference):
    # While the feed waits, the render still holds the avatar; closed then,
    # it frees it at once and the avatar renders again. The thread that
    # waits on the feed ends once the feed goes on, with no further pull of it.
    feed = PausingFeed(demo.speech_like(4), 2 * SR)
    it = avatar.render(feed)
    feed.frames.extend(next(it) for _ in range(22))
    assert feed.paused.wait(PAUSE_BOUND) and feed.released is None  # the frames came while it paused
    with pytest.raises(Failed, match="already rendering"):
        next(avatar.render(clip))
    it.close()
    assert same(list(avatar.render(clip)), reference)
    assert audio_threads()  # still in the feed
    feed.go.set()
    for t in audio_threads():
        t.join(PAUSE_BOUND)
    assert audio_threads() == [] and feed.pieces_after <= 1


def test_closing_the_avatar_ends_a_render_that_waits_on_its_source(bundle):
    # The render waits in another thread for a feed that pauses, all the
    # frames made so far out; the avatar is closed: that render fails at once
    # with the renderer's words.
    av = talvorin.open(str(bundle))
    feed = PausingFeed(demo.speech_like(4), 2 * SR)
    all_out, outcome = threading.Event(), []

    def render():
        try:
            for frame in av.render(feed):
                feed.frames.append(frame)
                if len(feed.frames) == 22:
                    all_out.set()
        except Failed as e:
            outcome.append((e.args[0], e.detail))

    worker = threading.Thread(target=render)
    worker.start()
    try:
        assert all_out.wait(PAUSE_BOUND) and feed.released is None
        pid = av._engine._state.host.proc.pid
        av._release()
        worker.join(PAUSE_BOUND)
        assert not worker.is_alive()
        assert outcome == [("the marlith-2 renderer stopped", "the avatar was released")]
        assert host_ended(pid)
    finally:
        feed.go.set()
        worker.join(PAUSE_BOUND)
        for t in audio_threads():
            t.join(PAUSE_BOUND)


# ------------------------------------------------------------------ frames as long as the speech


@pytest.mark.parametrize("samples, frames", [(1, 2), (1600, 3), (25600, 33), (48000, 61), (90880, 115)])
def test_frame_count_follows_the_length_of_the_audio(avatar, samples, frames):
    audio = demo.speech_like(6)[:samples]
    assert len(list(avatar.render(audio))) == frames == _engine.frame_count(samples)
    # The same audio as a stream of uneven pieces gives the same count.
    pieces = np.split(audio, [7, 3000, 30001]) if samples > 30001 else [audio]
    assert len(list(avatar.render(pieces))) == frames


def test_no_audio_no_frames(avatar, tmp_path):
    for empty in (b"", np.zeros(0, np.float32), [b"", b""]):
        with pytest.raises(Failed, match="no frames came out of that render"):
            list(avatar.render(empty))
    with pytest.raises(Failed, match="no frames came out of that render"):
        avatar.render(b"", out_mp4=str(tmp_path / "x.mp4"))
    assert list(tmp_path.iterdir()) == []


def test_the_frame_count_never_trips_the_short_render_check():
    for samples in range(1, 200000, 97):
        expected = o._expected_frames(bytes(2 * samples), 20)
        if expected is not None:
            assert _engine.frame_count(samples) >= expected


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="needs ffprobe")
@pytest.mark.parametrize("seconds", [3.0, 5.68])
def test_mp4_video_lasts_as_long_as_its_speech(avatar, tmp_path, seconds):
    wav = demo.write_wav(tmp_path / "speech.wav", demo.speech_like(6)[: int(seconds * SR)])
    out = tmp_path / "speech.mp4"
    assert avatar.render(str(wav), out_mp4=str(out)) == _engine.frame_count(int(seconds * SR))
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(out)],
                           capture_output=True, text=True, check=True)
    durations = {s["codec_type"]: float(s["duration"]) for s in json.loads(probe.stdout)["streams"]}
    assert abs(durations["video"] - durations["audio"]) < 0.1, durations
    assert abs(durations["audio"] - seconds) < 0.05, durations


# ------------------------------------------------------------------ failures that say why


def test_a_host_that_does_not_start_says_why(bundle, monkeypatch):
    monkeypatch.setenv("LIBSPOOL_THREADS", "abc")
    with pytest.raises(Failed) as err:
        talvorin.open(str(bundle))
    line = "ValueError: LIBSPOOL_THREADS must be a whole number of threads, or unset; it is 'abc'"
    assert str(err.value) == "the marlith-2 renderer did not start: " + line
    assert err.value.detail.splitlines()[-1] == line and err.value.__cause__ is None


def test_the_hosts_diagnostics_reach_the_talvorin_logger(bundle, caplog):
    caplog.set_level(logging.INFO, logger="talvorin")
    with talvorin.open(str(bundle)) as av:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any("ready 416x720" in r.message for r in caplog.records):
            time.sleep(0.02)
        host = [r for r in caplog.records if r.name == "talvorin.marlith2"]
        assert any("colour-correct: NOT APPLIED" in r.message for r in host)
        assert all(r.levelno == logging.INFO for r in host)
        pid = av._engine._state.host.proc.pid
    # The host's last words, as it ends with the avatar.
    assert any("stdin closed" in r.message for r in caplog.records if r.name == "talvorin.marlith2")
    assert host_ended(pid)


# ------------------------------------------------------------------ an avatar left open at exit


EXIT = r"""
import gc, sys
import demo, talvorin
from talvorin._marlith2 import _engine

how = sys.argv[2]
av = talvorin.open(sys.argv[1])
print(av._engine._state.host.proc.pid, flush=True)
if how == "dropped":
    del av
elif how == "collected":
    cycle = [av]
    cycle.append(cycle)
    del av, cycle
    gc.collect()
elif how.startswith("suspended"):
    it = av.render(demo.speech_like(120))
    next(it)
    if how != "suspended":
        av._engine._finalizer.atexit = False
    if how == "suspended-released-at-shutdown":
        class Holder:  # releases the avatar while the interpreter shuts down
            def __init__(self, av):
                self.av = av

            def __del__(self):
                self.av._release()

        holder = Holder(av)
"""


@pytest.mark.parametrize(
    "how", ["alive", "dropped", "collected", "suspended", "suspended-no-exit-hook", "suspended-released-at-shutdown"]
)
def test_an_avatar_left_open_ends_with_its_process(bundle, how):
    r = run_child(EXIT, bundle, how, timeout=30)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "Fatal Python error" not in r.stderr and "Exception ignored" not in r.stderr, r.stderr[-3000:]
    assert host_ended(int(r.stdout.split()[0]))
