"""Avatar and the render loop, with fake engines; the render clock."""

import collections.abc
import gc
import logging
import sys

import numpy as np
import pytest

import talvorin._open as o
from open_support import FakeEngine, write_wav
from talvorin import _session
from talvorin._errors import AvatarError, Failed, InvalidAvatar, NotSupported

LOG_FORMAT = (
    "talvorin: render %d frames in %.2f s = %.1f fps steady state "
    "(first audio push -> last frame; model load excluded)"
)
SECOND = 32000  # PCM bytes of one second at the stand-in session layer's rate


def frames_of(n):
    return [object() for _ in range(n)]


def render_all(avatar, audio):
    return list(avatar.render(audio))


def render_lines(caplog):
    return [r for r in caplog.records if r.name == "talvorin" and r.msg == LOG_FORMAT]


@pytest.fixture(autouse=True)
def info_logs(caplog):
    caplog.set_level(logging.INFO, logger="talvorin")


# ------------------------------------------------------------------ normal renders


def test_frames_pass_through_unchanged_and_are_logged(caplog):
    frames = frames_of(75)
    engine = FakeEngine(frames)
    avatar = o.Avatar(engine, "ondrel2-light")
    it = avatar.render(b"\0" * 3 * SECOND)
    assert isinstance(it, collections.abc.Generator)
    assert engine.calls == []  # nothing runs until the first frame is asked for
    got = list(it)
    assert len(got) == 75 and all(a is b for a, b in zip(got, frames))
    assert engine.chunks == [b"\0" * 3 * SECOND]
    assert engine.calls == ["frames"]  # no interrupt after the frames ran out

    [line] = render_lines(caplog)
    assert line.levelno == logging.INFO
    st = avatar._render_stats
    assert isinstance(st, o.RenderStats) and st.frames == 75 and st[0] == 75
    assert line.args == (st.frames, st.render_seconds, st.render_fps)
    assert line.getMessage() == LOG_FORMAT % (75, st.render_seconds, st.render_fps)
    assert st.render_fps == 75 / st.render_seconds and st.render_seconds >= 1e-9
    assert avatar.render_stats is st  # the public, read-only view of the same record
    with pytest.raises(AttributeError):
        avatar.render_stats = None


def test_stream_is_fed_item_by_item():
    taken = []

    def speech():
        for piece in (b"ab", np.array([0.5], dtype=np.float32), b"cd"):
            taken.append(piece)
            yield piece

    engine = FakeEngine(frames_of(3), pull=1)
    it = o.Avatar(engine, "x").render(speech())
    next(it)
    assert len(taken) == 1  # the engine took one chunk; nothing was read ahead
    rest = list(it)
    assert len(rest) == 2 and engine.chunks == [b"ab"]


@pytest.mark.parametrize(
    "clip_seconds, fps, delivered, refused",
    [
        (4.0, 25, 97, "early"),  # 100 expected, floor 98
        (4.0, 25, 98, None),
        (4.0, 25, 0, "none"),
        (None, 25, 0, "none"),  # a stream has no expected count
        (None, 25, 1, None),
        (4.0, None, 1, None),  # no frame rate: only an empty render is refused
        (4.0, 0, 0, "none"),
        (0.12, 25, 0, "none"),  # 3 expected, floor 1
        (0.08, 25, 0, None),  # 2 expected, floor 0: nothing is refused
        (0.04, 25, 0, None),  # 1 expected
        (5.96, 25, 146, "early"),  # 149 expected, floor 147
        (6.0, 25, 147, None),  # 150 expected, floor 147
        (40.0, 25, 979, "early"),  # 1000 expected, floor 980
    ],
)
def test_short_render_boundaries(clip_seconds, fps, delivered, refused):
    engine = FakeEngine(frames_of(delivered), fps=fps)
    audio = [b"\0" * 640] if clip_seconds is None else b"\0" * int(round(clip_seconds * SECOND))
    avatar = o.Avatar(engine, "e")
    if refused is None:
        assert len(render_all(avatar, audio)) == delivered
        return
    with pytest.raises(Failed) as e:
        render_all(avatar, audio)
    text = str(e.value)
    if refused == "none":
        assert text == "no frames came out of that render \u2014 check that the audio has speech in it, then try again"
        assert e.value.detail == "engine=e delivered 0 frames"
    else:
        assert text.startswith(f"that render stopped early \u2014 {delivered} frames came out of the ")
    assert e.value.__cause__ is None
    assert "interrupt" not in engine.calls


def test_short_render_message_and_detail(caplog):
    engine = FakeEngine(frames_of(40), fps=25, stop_reason="no-speech-in-utterance")
    avatar = o.Avatar(engine, "ondrel2-light")
    with pytest.raises(Failed) as e:
        render_all(avatar, b"\0" * 96000)
    assert str(e.value) == (
        "that render stopped early \u2014 40 frames came out of the 75 this audio should produce, "
        "so the video would be short. Render it again."
    )
    assert e.value.detail == (
        "engine=ondrel2-light delivered 40 frames, expected >= 73 (audio implies 75 at 25 fps); "
        "the render ended on: no-speech-in-utterance"
    )
    # The refused render still logged its line and kept its statistics.
    assert len(render_lines(caplog)) == 1 and avatar._render_stats.frames == 40

    engine = FakeEngine(frames_of(40), fps=25.0)
    with pytest.raises(Failed) as e:
        render_all(o.Avatar(engine, "marlith2"), b"\0" * 96000)
    assert e.value.detail.endswith("(audio implies 75 at 25.0 fps); the render ended on: not recorded")


def test_engine_that_never_pulls_audio_has_no_stats(caplog):
    engine = FakeEngine(frames_of(3), fps=None, pull=0)
    avatar = o.Avatar(engine, "e")
    avatar._render_stats = "previous"
    assert len(render_all(avatar, b"\0" * 100)) == 3
    assert avatar._render_stats is None and render_lines(caplog) == []


# ------------------------------------------------------------------ stopping early


@pytest.mark.parametrize("how", ["close", "del", "close-after-last"])
def test_caller_stopping_early_interrupts_once(caplog, how):
    engine = FakeEngine(frames_of(5))
    avatar = o.Avatar(engine, "e")
    avatar._render_stats = "previous"
    it = avatar.render(b"\0" * 6400)
    for _ in range(5 if how == "close-after-last" else 2):
        next(it)
    if how == "del":
        del it
        gc.collect()
    else:
        it.close()
        it.close()
        with pytest.raises(StopIteration):
            next(it)
    assert engine.calls == ["frames", "interrupt"]
    assert render_lines(caplog) == [] and avatar._render_stats == "previous"


def test_closing_an_unstarted_render_runs_nothing():
    engine = FakeEngine(frames_of(1))
    avatar = o.Avatar(engine, "e")
    avatar._release()
    it = avatar.render(5)  # neither the closed check nor the audio runs
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    del it
    assert engine.calls == ["close"]


def test_send_and_throw_follow_the_generator_protocol():
    engine = FakeEngine(frames_of(3))
    avatar = o.Avatar(engine, "e")
    it = avatar.render(b"\0" * 100)
    with pytest.raises(TypeError):
        it.send(1)
    assert it.send(None) is not None
    with pytest.raises(Failed) as e:
        it.throw(ValueError("from the caller"))
    assert str(e.value) == "the render stopped" and isinstance(e.value.detail, ValueError)
    assert engine.calls == ["frames", "interrupt"]


# ------------------------------------------------------------------ failures


def _failing(error, fail_at=2):
    return FakeEngine(frames_of(5), fail_at=fail_at, error=error)


@pytest.mark.parametrize(
    "error, cls, message, detail",
    [
        (_session.EngineFailed("the engine broke", "tick 7"), Failed, "the engine broke", "tick 7"),
        (_session.EngineUnavailable("cannot run here", "no avx"), NotSupported, "cannot run here", "no avx"),
        (RuntimeError("boom"), Failed, "the render stopped", None),
        (OSError(5, "I/O error"), Failed, "the render stopped", None),
    ],
)
def test_engine_failures_become_user_errors_without_cause(error, cls, message, detail):
    engine = _failing(error)
    avatar = o.Avatar(engine, "e")
    it = avatar.render(b"\0" * 100)
    assert len([next(it), next(it)]) == 2
    with pytest.raises(AvatarError) as e:
        next(it)
    assert type(e.value) is cls and str(e.value) == message
    assert e.value.detail == (detail if detail is not None else error) or e.value.detail is error
    assert e.value.__cause__ is None and e.value.__suppress_context__
    assert engine.calls == ["frames", "interrupt"]  # interrupted before the error came out
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("error", [InvalidAvatar("mine"), KeyboardInterrupt()])
def test_user_errors_and_non_exceptions_pass_unchanged(error):
    engine = _failing(error, fail_at=0)
    avatar = o.Avatar(engine, "e")
    with pytest.raises(type(error)) as e:
        render_all(avatar, b"")
    assert e.value is error
    assert engine.calls == ["frames", "interrupt"]


def test_bad_stream_item_stops_the_render():
    engine = FakeEngine(frames_of(2))
    avatar = o.Avatar(engine, "e")
    with pytest.raises(Failed) as e:
        render_all(avatar, [b"ok", 5])
    assert str(e.value) == "the render stopped"
    assert isinstance(e.value.detail, TypeError) and str(e.value.detail).endswith("got int")
    assert engine.calls == ["frames", "interrupt"]


def test_stereo_audio_is_refused_as_a_clip_and_as_a_stream_item():
    stereo = np.zeros((800, 2), dtype=np.int16)
    engine = FakeEngine(frames_of(2))
    avatar = o.Avatar(engine, "e")
    with pytest.raises(TypeError, match=r"must be mono \(one channel\); got shape \(800, 2\)$"):
        next(avatar.render(stereo))
    assert engine.calls == []
    with pytest.raises(Failed) as e:
        render_all(avatar, [b"ok", stereo])
    assert str(e.value) == "the render stopped"
    assert isinstance(e.value.detail, TypeError) and "got shape (800, 2)" in str(e.value.detail)
    assert engine.calls == ["frames", "interrupt"]


def test_odd_length_bytes_are_refused_as_a_clip_and_as_a_stream_item():
    engine = FakeEngine(frames_of(2))
    avatar = o.Avatar(engine, "e")
    with pytest.raises(ValueError, match=r"^16-bit PCM bytes must hold whole samples; got 3 bytes$"):
        next(avatar.render(b"\0\0\0"))
    assert engine.calls == []
    with pytest.raises(Failed) as e:
        render_all(avatar, [b"ok", bytearray(5)])
    assert str(e.value) == "the render stopped"
    assert isinstance(e.value.detail, ValueError)
    assert str(e.value.detail) == "16-bit PCM bytes must hold whole samples; got 5 bytes"
    assert engine.calls == ["frames", "interrupt"]


def test_failing_interrupt_replaces_the_error():
    class Stubborn(FakeEngine):
        def interrupt(self):
            raise RuntimeError("interrupt failed")

    it = o.Avatar(Stubborn(frames_of(3)), "e").render(b"")
    next(it)
    with pytest.raises(Failed) as e:
        it.close()
    assert str(e.value.detail) == "interrupt failed"


def test_failures_before_the_frames_reach_the_caller_unchanged(tmp_path, monkeypatch):
    engine = FakeEngine(frames_of(1))
    avatar = o.Avatar(engine, "e")
    with pytest.raises(TypeError) as e:
        next(avatar.render(5))
    assert str(e.value).endswith("got int")
    with pytest.raises(FileNotFoundError):
        next(avatar.render(str(tmp_path / "none.wav")))

    class BadStart(FakeEngine):
        def frames(self, chunks):
            raise ValueError("cannot start")

    with pytest.raises(ValueError, match="cannot start"):
        next(o.Avatar(BadStart([]), "e").render(b""))

    monkeypatch.setitem(sys.modules, "talvorin._session", None)
    with pytest.raises(ImportError):
        next(avatar.render(b""))
    assert engine.calls == []


def test_closed_avatar_refuses_at_the_first_frame():
    engine = FakeEngine(frames_of(1))
    avatar = o.Avatar(engine, "e")
    with avatar as same:
        assert same is avatar
    it = avatar.render(b"")
    with pytest.raises(Failed) as e:
        next(it)
    assert str(e.value) == "this avatar is closed"
    assert engine.calls == ["close"]


# ------------------------------------------------------------------ release


def test_engine_is_closed_once():
    engine = FakeEngine([])
    avatar = o.Avatar(engine, "e")
    with pytest.raises(ZeroDivisionError):
        with avatar:
            1 / 0
    assert avatar._closed and engine.calls == ["close"]
    avatar._release()
    del avatar
    gc.collect()
    assert engine.calls == ["close"]

    engine = FakeEngine([])
    o.Avatar(engine, "e")  # dropped at once
    gc.collect()
    assert engine.calls == ["close"]


def test_avatar_in_a_reference_cycle_is_collected_and_closed_once():
    engine = FakeEngine([])
    calls = engine.calls
    avatar = o.Avatar(engine, "e")
    engine.avatar = avatar  # the engine holds its avatar: a cycle only the collector can free
    avatar._render_stats = [avatar]  # and one through a field
    assert gc.is_tracked(avatar)
    del engine, avatar
    gc.collect()
    assert calls == ["close"]
    gc.collect()
    assert calls == ["close"]


def test_release_when_close_fails():
    class Faulty(FakeEngine):
        def close(self):
            self.calls.append("close")
            raise RuntimeError("close failed")

    engine = Faulty([])
    avatar = o.Avatar(engine, "e")
    with pytest.raises(RuntimeError):
        avatar._release()
    assert avatar._closed
    avatar._release()
    avatar.__del__()
    assert engine.calls == ["close"]

    engine = Faulty([])
    avatar = o.Avatar(engine, "e")
    avatar.__del__()  # deletion swallows ordinary errors
    with pytest.raises(RuntimeError):
        o.Avatar(Faulty([]), "e").__exit__(None, None, None)
    assert engine.calls == ["close"]


def test_avatar_has_exactly_its_fields_and_help():
    avatar = o.Avatar(FakeEngine([]), "ondrel1")
    assert (avatar._engine_id, avatar._closed, avatar._render_stats) == ("ondrel1", False, None)
    with pytest.raises(AttributeError):
        avatar.extra = 1
    assert o.Avatar.__doc__ == "An open avatar.  Get one from :func:`talvorin.open`."
    doc = o.Avatar.render.__doc__
    assert doc.startswith("render(audio, out_mp4=None, *, sample_rate=16000)\n") and "H.264" in doc and "frame iterator" in doc
    for told in ("MPEG-4 Part 2", "Failed", "NotSupported", "no frames came out of that render", "bytes of odd length"):
        assert told in doc
    assert [n for n in dir(avatar) if not n.startswith("_")] == ["live", "render", "render_stats"]  # render_stats: a read-only view of _render_stats
    assert o.Avatar.live.__doc__.startswith("live(sample_rate=16000, *, rest_frames=False)\n")
    assert repr(avatar) == "<talvorin.Avatar ? (ondrel1), open>"


def test_render_to_mp4_hands_over_to_the_writer(monkeypatch):
    import talvorin.__main__ as main

    seen = []
    monkeypatch.setattr(main, "_write", lambda *a: seen.append(a) or 42)
    avatar = o.Avatar(FakeEngine([]), "e")
    assert avatar.render(b"pcm", "") == 42
    assert avatar.render(b"pcm", pathlib_path := __import__("pathlib").Path("/tmp/x.mp4")) == 42
    assert seen == [(avatar, b"pcm", ""), (avatar, b"pcm", str(pathlib_path))]

    # Bytes and path-like values as os.fsdecode gives them; anything else is no path.
    class BytesPath:
        def __fspath__(self):
            return b"/tmp/\xff.mp4"

    class Text(str):
        def __str__(self):
            return "not this"

    del seen[:]
    for out in (b"out.mp4", b"\xffout.mp4", BytesPath(), Text("mine.mp4")):
        avatar.render(b"pcm", out)
    with pytest.raises(TypeError, match="got int$"):
        avatar.render(b"pcm", 7)
    assert [a[2] for a in seen] == ["out.mp4", "\udcffout.mp4", "/tmp/\udcff.mp4", "mine.mp4"]
    assert all(type(a[2]) is str for a in seen[:3])


def test_mp4_writer_makes_a_real_video(tmp_path):
    import json
    import shutil
    import subprocess

    wav = write_wav(tmp_path / "speech.wav", seconds=1.0)
    frames = [np.full((48, 64, 3), i * 10, dtype=np.uint8) for i in range(25)]
    out = tmp_path / "out.mp4"
    with o.Avatar(FakeEngine(frames), "e") as avatar:
        assert avatar.render(str(wav), out) == 25
    probe = subprocess.run(
        [shutil.which("ffprobe"), "-v", "error", "-show_streams", "-of", "json", str(out)],
        capture_output=True, text=True, check=True,
    )
    streams = {s["codec_type"]: s for s in json.loads(probe.stdout)["streams"]}
    assert streams["video"]["codec_name"] in ("h264", "mpeg4")
    assert (streams["video"]["width"], streams["video"]["height"]) == (64, 48)
    assert "audio" in streams
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.mp4", "speech.wav"]


# ------------------------------------------------------------------ clock and expected frames


def test_render_stats_is_a_named_tuple():
    st = o.RenderStats(3, 0.5, 6.0)
    assert st == (3, 0.5, 6.0) and st.render_seconds == 0.5
    assert o.RenderStats._fields == ("frames", "render_seconds", "render_fps")
    assert o.RenderStats._field_defaults == {} and issubclass(o.RenderStats, tuple)
    with pytest.raises(TypeError):
        o.RenderStats(1, 2)


def test_render_clock():
    clock = o._RenderClock()
    assert (clock._t0, clock._t1, clock._n) == (None, None, 0)
    with pytest.raises(AttributeError):
        clock.other = 1
    clock.frame()
    assert clock.stats() is None  # frames without a pulled chunk

    clock = o._RenderClock()
    chunks = clock.chunks(iter([b"a", b"b"]))
    assert clock._t0 is None
    assert next(chunks) == b"a"
    t0 = clock._t0
    assert t0 is not None and next(chunks) == b"b" and clock._t0 == t0
    assert clock.stats() is None  # audio pulled, no frame
    clock._t1 = t0  # same reading: the 1e-9 floor
    clock._n = 2
    assert clock.stats() == (2, 1e-9, 2 / 1e-9)

    empty = o._RenderClock()
    assert list(empty.chunks([])) == [] and empty._t0 is None

    def failing():
        yield b"x"
        raise KeyError("k")

    c = o._RenderClock().chunks(failing())
    next(c)
    with pytest.raises(KeyError):
        next(c)


@pytest.mark.parametrize(
    "length, fps, expected",
    [
        (96000, 25, 75),
        (48000 - 1, 25, 37),
        (37120, 25, 28),  # the double quotient and product fall just short of 29
        (0, 25, None),
        (1000, 25, None),  # less than one frame
        (96000, None, None),
        (96000, 0, None),
        (96000, 0.0, None),
        (96000, 12.5, 37),
    ],
)
def test_expected_frames(length, fps, expected):
    got = o._expected_frames(b"\0" * length, fps)
    assert got == expected and (got is None or type(got) is int)


def test_expected_frames_without_clip_or_rate_never_touches_the_session(monkeypatch):
    monkeypatch.setitem(sys.modules, "talvorin._session", None)
    assert o._expected_frames(None, 25) is None
    assert o._expected_frames(b"\0" * 96000, None) is None
    with pytest.raises(ImportError):
        o._expected_frames(b"\0" * 96000, 25)


def test_session_stand_in_makes_frames_and_refuses_as_scripted():
    s = _session.Session("/nowhere", {})
    assert s.pull() is None
    loud = (np.full(16000, 8000, dtype="<i2")).tobytes()
    s.push(loud[:1000])
    assert s.pull() is None
    s.push(loud[1000:])
    kinds = []
    while (got := s.pull()) is not None:
        kinds.append(got[1])
    assert kinds == [_session.LE_UTT_SPEECH] * 25
    s.end()
    assert s.pull()[1] == _session.LE_UTT_IDLE and s.pull() is None
    assert _session.BYTES_PER_FRAME * _session.FPS == SECOND
    for build, cls in [("unavailable", _session.EngineUnavailable), ("failed", _session.EngineFailed),
                       ("outdated", _session.AvatarOutdated)]:
        with pytest.raises(cls) as e:
            _session.Session("/nowhere", {"stand_in": {"build": build}})
        assert e.value.args[0] and e.value.detail
