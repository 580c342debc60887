"""The session engine: the push-and-pull pump, speech gating, the end of an
utterance (rest frame, quiet deadline, no speech) and its stop reason."""

import json
import signal
import time

import pytest

import talvorin._open as o
from talvorin import _session

SPEECH, IDLE = _session.LE_UTT_SPEECH, _session.LE_UTT_IDLE
IDLE_REASON = "idle-frame (avatar returned to rest)"


class Scripted:
    """A session whose frames are scripted: `on_push[chunk]` and `on_end` list
    the (frame, kind) pairs that become ready; `after_end` is called for
    every pull once those ran out after the end of audio (None: no frame)."""

    def __init__(self, on_push=None, on_end=(), after_end=None, fail=None):
        self.on_push = on_push or {}
        self.on_end = list(on_end)
        self.after_end = after_end
        self.fail = fail or {}
        self.log = []
        self.ready = []
        self.ended = False

    def _call(self, name, *args):
        self.log.append((name, *args))
        if name in self.fail:
            raise self.fail[name]

    def reset(self):
        self._call("reset")
        self.ready, self.ended = [], False

    def push(self, pcm):
        self._call("push", pcm)
        self.ready += self.on_push.get(pcm, [])

    def pull(self):
        self._call("pull")
        if self.ready:
            return self.ready.pop(0)
        if self.ended and self.after_end is not None:
            return self.after_end()
        return None

    def check_render(self):
        self._call("check_render")

    def end(self):
        self._call("end")
        self.ready += self.on_end
        self.ended = True

    def close(self):
        self._call("close")

    def names(self):
        return [c[0] for c in self.log]


def engine_over(session):
    return o._SessionEngine("unused", session=session)


@pytest.fixture
def quiet(monkeypatch):
    """Sets the quiet period; by default one far longer than any test, so a
    render reaches its deadline only where a test sets a short period."""
    def set_quiet(seconds):
        monkeypatch.setattr(o, "_QUIET", seconds)
    set_quiet(60.0)
    return set_quiet


def stamped(after_end):
    """An `after_end` that also records the time of every pull it answers."""
    times = []

    def pull():
        times.append(time.monotonic())
        return after_end()
    return pull, times


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


PAUSE = 0.005 - 1e-6  # the pause between empty polls, less clock rounding


def test_feeding_gates_on_speech_and_a_rest_frame_after_the_audio_ends_the_render(quiet):
    s = Scripted(
        on_push={b"a": [("i0", IDLE), ("s1", SPEECH), ("i2", IDLE)], b"b": [("s3", SPEECH)]},
        on_end=[("s4", SPEECH), ("i5", IDLE), ("s6", SPEECH)],
    )
    e = engine_over(s)
    assert list(e.frames([b"a", b"b"])) == ["s1", "i2", "s3", "s4"]
    assert e.stop_reason == IDLE_REASON
    assert s.log == [
        ("reset",), ("push", b"a"), ("pull",), ("pull",), ("pull",), ("pull",), ("check_render",),
        ("push", b"b"), ("pull",), ("pull",), ("check_render",),
        ("end",), ("pull",), ("pull",),
    ]


def test_frames_before_speech_are_dropped_while_draining_too(quiet):
    s = Scripted(on_push={b"a": [("i0", IDLE)]}, on_end=[("i1", IDLE), ("x", "other"), ("s2", SPEECH),
                                                       ("x3", "other"), ("i4", IDLE)])
    e = engine_over(s)
    assert list(e.frames([b"a"])) == ["s2", "x3"]
    assert e.stop_reason == IDLE_REASON
    assert "check_render" not in s.names()[s.names().index("end"):]


def test_nothing_happens_until_the_first_frame_is_asked_for():
    s = Scripted()
    e = engine_over(s)
    chunks = iter([b"a"])
    frames = e.frames(chunks)
    assert s.log == [] and not hasattr(e, "stop_reason")
    assert getattr(e, "stop_reason", None) is None
    assert e.frames_per_second == _session.FPS
    frames.close()
    assert s.log == [] and next(chunks) == b"a"


def test_an_empty_stream_is_reset_ended_and_drained(quiet):
    s = Scripted(on_end=[("s", SPEECH), ("i", IDLE)])
    e = engine_over(s)
    assert list(e.frames([])) == ["s"]
    assert s.names() == ["reset", "end", "pull", "pull"]


@pytest.mark.parametrize("seconds, text", [(-10.0, "-10"), (-2.5, "-2"), (-0.4, "-0"), (-1e-9, "-0"), (-3.5, "-4")])
def test_quiet_deadline_reason_writes_the_period_without_decimals(quiet, seconds, text):
    quiet(seconds)
    s = Scripted()
    e = engine_over(s)
    assert list(e.frames([b"a"])) == []
    assert e.stop_reason == f"quiet-deadline ({text}s with no frame)"
    # A negative period: the first empty poll after the audio ends the render.
    assert s.names() == ["reset", "push", "pull", "check_render", "end", "pull", "check_render"]


def test_quiet_deadline_waits_out_the_period_pausing_between_empty_polls(quiet):
    quiet(0.1)
    pull, times = stamped(lambda: None)
    s = Scripted(after_end=pull)
    e = engine_over(s)
    t0 = time.monotonic()
    assert list(e.frames([b"a"])) == []
    assert time.monotonic() - t0 >= 0.1
    assert e.stop_reason == "quiet-deadline (0s with no frame)"
    assert s.names()[-1] == "check_render" and s.names().count("check_render") == 2
    assert times and min(gaps(times), default=PAUSE) >= PAUSE


def test_a_signal_does_not_cut_the_pause_between_empty_polls(quiet):
    quiet(0.1)
    pull, times = stamped(lambda: None)
    e = engine_over(Scripted(after_end=pull))
    caught = []
    previous = signal.signal(signal.SIGALRM, lambda *a: caught.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        list(e.frames([b"a"]))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert caught and e.stop_reason.startswith("quiet-deadline")
    assert min(gaps(times), default=PAUSE) >= PAUSE


def test_empty_polls_repeat_until_a_frame_is_ready(quiet):
    script = iter([None] * 5 + [("s", SPEECH), ("i", IDLE)])
    pull, times = stamped(lambda: next(script))
    e = engine_over(Scripted(after_end=pull))
    assert list(e.frames([b"a"])) == ["s"]
    assert e.stop_reason == IDLE_REASON
    assert len(times) == 7 and min(gaps(times[:6])) >= PAUSE


def test_no_speech_ends_at_the_first_rest_frame_after_the_deadline(quiet):
    quiet(0.1)
    s = Scripted(after_end=lambda: ("rest", IDLE))
    e = engine_over(s)
    t0 = time.monotonic()
    assert list(e.frames([b"a"])) == []
    assert time.monotonic() - t0 >= 0.1
    assert e.stop_reason == "no-speech-in-utterance"
    assert s.names()[-2:] == ["pull", "check_render"]


def test_rest_frames_before_speech_are_dropped_without_pausing(quiet):
    script = iter([("rest", IDLE)] * 100 + [("s", SPEECH), ("i", IDLE)])
    pull, times = stamped(lambda: next(script))
    e = engine_over(Scripted(after_end=pull))
    assert list(e.frames([b"a"])) == ["s"]
    assert e.stop_reason == IDLE_REASON
    # A 5 ms pause after each dropped frame would keep every gap at 5 ms or more.
    assert min(gaps(times[:101])) < PAUSE


def test_the_time_a_frame_is_held_counts_toward_the_quiet_period(quiet):
    quiet(0.05)
    s = Scripted(on_end=[("s", SPEECH)])
    e = engine_over(s)
    frames = e.frames([b"a"])
    assert next(frames) == "s"
    time.sleep(0.1)
    with pytest.raises(StopIteration):
        next(frames)
    assert e.stop_reason.startswith("quiet-deadline")
    assert s.names()[-2:] == ["pull", "check_render"]  # one empty poll, already past the deadline


def test_a_delivered_frame_moves_the_deadline(quiet):
    quiet(0.2)
    script = iter([("s1", SPEECH)])
    s = Scripted(on_end=[("s0", SPEECH)], after_end=lambda: next(script, None))
    e = engine_over(s)
    frames = e.frames([b"a"])
    assert next(frames) == "s0"
    time.sleep(0.15)
    t1 = time.monotonic()
    assert next(frames) == "s1"
    assert list(frames) == []
    # The render waited a full period after s1, not only after s0.
    assert time.monotonic() - t1 >= 0.2
    assert e.stop_reason.startswith("quiet-deadline")


def test_a_consumer_that_stops_early_leaves_the_reason_unfinished(quiet):
    s = Scripted(on_push={b"a": [("s1", SPEECH), ("s2", SPEECH)]})
    e = engine_over(s)
    frames = e.frames([b"a", b"b"])
    assert next(frames) == "s1"
    frames.close()
    assert e.stop_reason == "unfinished"
    assert s.names() == ["reset", "push", "pull"]
    with pytest.raises(StopIteration):
        next(frames)


@pytest.mark.parametrize("where", ["reset", "push", "pull", "check_render", "end"])
def test_session_errors_end_the_render_and_leave_it_unfinished(quiet, where):
    s = Scripted(on_push={b"a": []}, fail={where: RuntimeError(where)})
    e = engine_over(s)
    e.stop_reason = "earlier"
    frames = e.frames([b"a"])
    with pytest.raises(RuntimeError, match=where):
        list(frames)
    assert e.stop_reason == ("earlier" if where == "reset" else "unfinished")
    with pytest.raises(StopIteration):
        next(frames)


def test_errors_of_the_chunk_iterator_reach_the_consumer(quiet):
    def chunks():
        yield b"a"
        raise OSError("stream broke")

    e = engine_over(Scripted())
    with pytest.raises(OSError, match="stream broke"):
        list(e.frames(chunks()))
    assert e.stop_reason == "unfinished"


@pytest.mark.parametrize("got, error, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (("f",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (("f", SPEECH, 3), ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_a_pull_that_is_no_pair_is_an_error(quiet, got, error, message):
    s = Scripted(on_push={b"a": [got]})
    with pytest.raises(error, match=message):
        list(engine_over(s).frames([b"a"]))


def test_a_list_pair_is_taken_like_a_tuple(quiet):
    s = Scripted(on_push={b"a": [["f", SPEECH]]}, on_end=[("i", IDLE)])
    assert list(engine_over(s).frames([b"a"])) == ["f"]


def test_interrupt_resets_and_swallows_ordinary_errors_only():
    s = Scripted()
    e = engine_over(s)
    e.interrupt()
    assert s.log == [("reset",)]
    s.fail["reset"] = RuntimeError("broken")
    e.interrupt()
    s.fail["reset"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        e.interrupt()


def test_close_closes_the_session_and_lets_its_errors_through():
    s = Scripted()
    e = engine_over(s)
    e.close()
    assert s.log == [("close",)]
    s.fail["close"] = OSError("busy")
    with pytest.raises(OSError):
        e.close()


# --------------------------------------------------------- construction


@pytest.fixture
def entry(monkeypatch, tmp_path):
    calls = []

    def materialise(source):
        calls.append(source)
        return str(tmp_path)

    monkeypatch.setattr(o, "_materialise", materialise, raising=False)
    return tmp_path, calls


def test_construction_unpacks_and_builds_the_session_from_the_manifest(monkeypatch, entry):
    directory, calls = entry
    manifest = {"engine": "ondrel2-light", "b": [1, 2.5], "a": None}
    (directory / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    built = []
    monkeypatch.setattr(_session, "Session", lambda d, m: built.append((d, m)) or Scripted())
    e = o._SessionEngine("avatar.qva")
    assert calls == ["avatar.qva"]
    assert built == [(str(directory), manifest)] and list(built[0][1]) == ["engine", "b", "a"]
    assert e._session_mod is _session and e.frames_per_second == _session.FPS


def test_a_ready_session_skips_unpacking(monkeypatch):
    def materialise(source):
        raise AssertionError("must not unpack")

    monkeypatch.setattr(o, "_materialise", materialise, raising=False)
    s = Scripted()
    assert o._SessionEngine("avatar.qva", session=s)._s is s


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError), (b"{broken", ValueError), (b"\xef\xbb\xbf{}", ValueError), (b"\xff{}", UnicodeDecodeError),
])
def test_manifest_problems_reach_the_builder(entry, content, error):
    directory, _ = entry
    if content is not None:
        (directory / "manifest.json").write_bytes(content)
    with pytest.raises(error):
        o._SessionEngine("avatar.qva")


def test_session_build_errors_become_user_errors_through_open_engine(entry):
    directory, _ = entry
    (directory / "manifest.json").write_text(json.dumps({"stand_in": {"build": "unavailable"}}))
    with pytest.raises(o.NotSupported) as err:
        o._open_engine("avatar.qva", "ondrel2-golden")
    assert err.value.args[0] == "that avatar cannot run on this machine"
    assert err.value.detail == "stand-in: build refused"


def test_renders_end_to_end_through_the_avatar(entry, quiet):
    quiet(0.05)
    directory, _ = entry
    (directory / "manifest.json").write_text(json.dumps({"engine": "ondrel2-light"}))
    avatar = o._open_engine("avatar.qva", "ondrel2-light")
    loud = b"\x00\x20" * 16000  # one second of speech-level samples
    with avatar:
        frames = list(avatar.render(loud))
        assert len(frames) == 25
        assert avatar._engine.stop_reason == IDLE_REASON
        # Silence: the stand-in never shows speech.
        with pytest.raises(o.Failed, match="no frames came out"):
            list(avatar.render(b"\x00\x00" * 16000))
        # Its rest frame at the end of audio is dropped before the deadline
        # (then the quiet period runs out) or, on a slow machine, after it.
        assert avatar._engine.stop_reason in ("quiet-deadline (0s with no frame)", "no-speech-in-utterance")
