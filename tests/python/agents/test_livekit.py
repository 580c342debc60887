"""talvorin.livekit: the avatar in a LiveKit Agents worker.

A LiveKit server cannot be installed on these machines, so what needs one is
not tested here: connecting to a room, subscribers receiving the published
tracks, and a worker taking jobs from the server's dispatcher. Everything
else runs as in a worker: the generator through LiveKit's own types
(`rtc.AudioFrame`, `AudioSegmentEnd`), and the `AvatarSession` with a real
`AgentSession`, LiveKit's `QueueAudioOutput`, `AvatarRunner` and
`AVSynchronizer` (its audio and video sources too), over a stand-in room
object that stands for a connected room and takes the tracks published.
The avatar is the demo's small marlith-2 avatar."""

import asyncio
import os
import pickle
import sys
import threading
import time

import numpy as np
import pytest
from livekit import rtc
from livekit.agents import AgentSession, CloseEvent, CloseReason
from livekit.agents.job import _JobContextVar
from livekit.agents.voice.avatar import AudioSegmentEnd

import talvorin
from talvorin.livekit import SAMPLE_RATE, AvatarSession, LiveVideoGenerator, prewarm

sys.path.insert(0, __file__.rsplit("/tests/", 1)[0] + "/tests/python/serve")
from serve_support import children, make_avatar  # noqa: E402

FPS = 20  # a marlith-2 avatar's frame rate
HEIGHT, WIDTH = 720, 416  # and size


@pytest.fixture(scope="module")
def avatar_path(tmp_path_factory):
    return make_avatar(tmp_path_factory.mktemp("avatar"))


@pytest.fixture
def avatar(avatar_path):
    with talvorin.open(avatar_path) as opened:
        yield opened


def voice(seconds, rate, seed=0):
    """Speech-like int16 samples at `rate` (the mouth moves with them)."""
    t = np.arange(int(seconds * rate)) / rate
    pitch = 140 + 30 * np.sin(2 * np.pi * (0.7 + 0.1 * seed) * t)
    sound = np.sin(2 * np.pi * pitch * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t)) ** 2
    return (0.6 * 32767 * sound).astype(np.int16)


def frames_of(samples, rate, ms=10):
    """`samples` as the agent hands them on: rtc.AudioFrames of `ms` each."""
    step = rate * ms // 1000
    return [rtc.AudioFrame(samples[i:i + step].tobytes(), rate, 1, len(samples[i:i + step]))
            for i in range(0, len(samples), step)]


def pcm(frame):
    return np.frombuffer(frame.data, dtype=np.int16)[:frame.samples_per_channel]


def run(coroutine, timeout=8):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def live_threads():
    return [t for t in threading.enumerate() if t.name == "talvorin-live"]


def check_video(frame):
    assert isinstance(frame, rtc.VideoFrame)
    assert (frame.width, frame.height, frame.type) == (WIDTH, HEIGHT, rtc.VideoBufferType.RGB24)
    assert len(frame.data) == WIDTH * HEIGHT * 3


async def take(items, until, timeout=5):
    """Items of the generator's iterator up to and including the first for
    which `until(item)` holds."""
    got = []
    async with asyncio.timeout(timeout):
        async for item in items:
            got.append(item)
            if until(item):
                return got
    raise AssertionError(f"the generator ended after {len(got)} items")


def speech_pairs(items):
    """The (video, audio) pairs of speech frames among `items`, checking that
    each audio frame comes right after its picture."""
    pairs = []
    for i, item in enumerate(items):
        if isinstance(item, rtc.AudioFrame):
            assert i > 0 and isinstance(items[i - 1], rtc.VideoFrame), "an audio frame without its picture"
            pairs.append((items[i - 1], item))
    return pairs


# -- the generator ------------------------------------------------------------

@pytest.mark.parametrize("rate", [16000, 24000, 48000])
def test_a_segment_comes_out_in_step_then_rest_frames(avatar, rate):
    """Frames before the speech's first one are the avatar at rest, silent
    (video alone); each speech frame is followed by the audio it shows, at
    the input rate, and those audio frames are the speech sample for sample
    (zeros past its end); AudioSegmentEnd follows the last; then the avatar
    rests again at its frame rate, never in a burst."""
    samples = voice(1.37, rate)
    per_frame = rate // FPS

    async def go():
        gen = await asyncio.to_thread(LiveVideoGenerator, avatar, sample_rate=rate)
        try:
            assert (gen.size, gen.frames_per_second, gen.sample_rate) == ((HEIGHT, WIDTH), FPS, rate)
            items = aiter(gen)
            before = await take(items, lambda item: True)  # the avatar at rest before anyone speaks
            for frame in frames_of(samples, rate):
                await gen.push_audio(frame)
            await gen.push_audio(AudioSegmentEnd())
            segment = await take(items, lambda item: isinstance(item, AudioSegmentEnd))
            started = time.monotonic()
            after = [await anext(items) for _ in range(5)]
            return before, segment, after, time.monotonic() - started
        finally:
            await gen.aclose()

    before, segment, after, rest_seconds = run(go())
    assert isinstance(before[0], rtc.VideoFrame)
    first_audio = next(i for i, item in enumerate(segment) if isinstance(item, rtc.AudioFrame))
    assert all(isinstance(item, rtc.VideoFrame) for item in segment[:first_audio - 1])
    pairs = speech_pairs(segment)
    for video, audio in pairs:
        check_video(video)
        assert (audio.sample_rate, audio.num_channels, audio.samples_per_channel) == (rate, 1, per_frame)
    shown = np.concatenate([pcm(audio) for _, audio in pairs])
    np.testing.assert_array_equal(shown[:len(samples)], samples)
    assert not shown[len(samples):].any()
    assert len(pairs) == -(-len(samples) // per_frame) + 1  # one frame per 50 ms begun, and the family's extra one
    assert isinstance(segment[-1], AudioSegmentEnd) and isinstance(segment[-2], rtc.AudioFrame)
    # At rest again: pictures alone, one each 1/20 s (5 take at least 4 intervals).
    assert all(isinstance(item, rtc.VideoFrame) for item in after)
    assert rest_seconds >= 3.5 / FPS
    assert np.array_equal(np.frombuffer(after[-1].data, np.uint8), np.frombuffer(before[0].data, np.uint8))


def test_a_segment_at_another_rate_gets_a_live_render_of_its_own(avatar):
    """16 kHz speech, then 48 kHz speech: the first segment's frames all come
    out, then the second's at its own rate, sample for sample; only one
    live render runs at a time, and closing leaves none."""
    first, second = voice(0.6, 16000), voice(0.4, 48000, seed=1)

    async def go():
        gen = await asyncio.to_thread(LiveVideoGenerator, avatar, sample_rate=16000)
        try:
            items = aiter(gen)
            for frame in frames_of(first, 16000):
                await gen.push_audio(frame)
            await gen.push_audio(AudioSegmentEnd())
            reader = asyncio.ensure_future(take(items, lambda item: isinstance(item, AudioSegmentEnd)))
            await asyncio.sleep(0)
            for frame in frames_of(second, 48000):  # waits until the first segment is out
                await gen.push_audio(frame)
            await gen.push_audio(AudioSegmentEnd())
            one = await reader
            assert len(live_threads()) == 1
            two = await take(items, lambda item: isinstance(item, AudioSegmentEnd))
            assert gen.sample_rate == 48000
            return one, two
        finally:
            await gen.aclose()

    one, two = run(go())
    for segment, samples, rate in ((one, first, 16000), (two, second, 48000)):
        pairs = speech_pairs(segment)
        assert {audio.sample_rate for _, audio in pairs} == {rate}
        shown = np.concatenate([pcm(audio) for _, audio in pairs])
        np.testing.assert_array_equal(shown[:len(samples)], samples)
    assert not live_threads()


def test_clear_buffer_mid_segment_drops_it_and_the_next_segment_is_whole(avatar):
    """clear_buffer while a segment plays (and while a push of it waits for
    room): no audio of it comes out afterwards and no AudioSegmentEnd for
    it, the avatar rests; the next segment comes whole, with none of the
    dropped audio in it."""
    rate = 24000
    old, new = voice(5.0, rate), voice(0.5, rate, seed=2) // 2 + 1

    async def go():
        gen = await asyncio.to_thread(LiveVideoGenerator, avatar, sample_rate=rate)
        try:
            items = aiter(gen)
            stop = asyncio.Event()

            async def feed():  # the runner hands on the agent's frames until it is told to clear
                for frame in frames_of(old, rate):
                    if stop.is_set():
                        return
                    await gen.push_audio(frame)  # waits once 3.2 s are held

            feeder = asyncio.ensure_future(feed())
            await take(items, lambda item: isinstance(item, rtc.AudioFrame))
            await take(items, lambda item: isinstance(item, rtc.VideoFrame))
            stop.set()
            await gen.clear_buffer()
            await asyncio.wait_for(feeder, 2)  # the waiting push is dropped, not left hanging
            after, started = [], time.monotonic()
            while time.monotonic() - started < 0.3:
                after.append(await anext(items))
            for frame in frames_of(new, rate):
                await gen.push_audio(frame)
            await gen.push_audio(AudioSegmentEnd())
            return after, await take(items, lambda item: isinstance(item, AudioSegmentEnd))
        finally:
            await gen.aclose()

    after, following = run(go())
    assert after and all(isinstance(item, rtc.VideoFrame) for item in after)
    shown = np.concatenate([pcm(audio) for _, audio in speech_pairs(following)])
    np.testing.assert_array_equal(shown[:len(new)], new)
    assert not shown[len(new):].any()


def test_bad_input_is_refused_with_what_is_wrong(avatar):
    rate = 16000

    async def go():
        gen = await asyncio.to_thread(LiveVideoGenerator, avatar, sample_rate=rate)
        refusals = []

        async def refused(item):
            with pytest.raises(Exception) as caught:
                await gen.push_audio(item)
            refusals.append((type(caught.value), str(caught.value)))

        await refused(rtc.AudioFrame(bytes(640), rate, 2, 160))
        await refused(voice(0.1, rate).tobytes())
        await gen.push_audio(frames_of(voice(0.1, rate), rate)[0])
        await refused(frames_of(voice(0.1, 24000), 24000)[0])
        await gen.push_audio(AudioSegmentEnd())
        await gen.aclose()
        await refused(frames_of(voice(0.1, rate), rate)[0])
        return refusals

    assert run(go()) == [
        (ValueError, "the avatar takes mono speech; this audio frame has 2 channels"),
        (TypeError, "push_audio takes an rtc.AudioFrame or AudioSegmentEnd, not bytes"),
        (ValueError, "an audio segment keeps one sample rate: it began at 16000 Hz, this frame is at 24000 Hz"),
        (talvorin.Failed, "the live avatar is closed"),
    ]
    assert not live_threads()


# -- the session in an agent ----------------------------------------------------

class _Publication:
    def __init__(self, track):
        self.track, self.kind, self.sid = track, track.kind, f"TR_{track.name}"

    async def wait_for_subscription(self):
        return None


class _LocalParticipant:
    identity = "agent-AJ_test"
    kind = rtc.ParticipantKind.PARTICIPANT_KIND_AGENT

    def __init__(self, room):
        self.room = room
        self.track_publications = {}

    async def publish_track(self, track, options=None):
        publication = _Publication(track)
        self.track_publications[publication.sid] = publication
        self.room.emit("local_track_published", publication, track)
        return publication


class FakeRoom(rtc.EventEmitter):
    """What the runner and the avatar session use of a connected rtc.Room."""

    name = "test-room"

    def __init__(self):
        super().__init__()
        self.local_participant = _LocalParticipant(self)
        self.remote_participants = {}

    def isconnected(self):
        return True


class _Proc:
    def __init__(self):
        self.userdata = {}


class _RoomService:
    def __init__(self):
        self.removed = []

    async def remove_participant(self, request):
        self.removed.append(request.identity)


class FakeJob:
    """What the avatar session uses of a JobContext: its process, the
    shutdown callbacks, and the server API (which an avatar plugin uses to
    remove its own participant from the room)."""

    def __init__(self):
        self.proc = _Proc()
        self.shutdown = []
        self.api = type("Api", (), {})()
        self.api.room = _RoomService()

    def add_shutdown_callback(self, callback):
        self.shutdown.append(callback)


def spy_on(runner):
    """Every frame the runner handed its AV synchronizer, once taken."""
    pushed = []
    push = runner.av_sync.push

    async def record(frame, timestamp=None):
        await push(frame, timestamp)
        pushed.append(frame)

    runner.av_sync.push = record
    return pushed


def test_the_session_plays_segments_reports_interruption_and_closes_with_the_job(avatar_path):
    """A prewarmed job process: the session takes the avatar from
    proc.userdata, becomes the agent session's audio output and publishes
    the avatar's tracks as the agent's own. A segment plays (its frames
    reach the synchronizer in step) and is reported finished; the next,
    cleared mid-way as the agent does it, is reported interrupted, and the
    one after it plays whole; the job's shutdown closes it all and gives
    the avatar back to the process."""
    job = FakeJob()
    setup = pickle.loads(pickle.dumps(prewarm(avatar_path)))  # as LiveKit's process pool sends it
    setup(job.proc)
    (prewarmed,) = job.proc.userdata["talvorin.livekit.avatars"].values()
    rate = SAMPLE_RATE

    async def go():
        token = _JobContextVar.set(job)
        try:
            room, session = FakeRoom(), AgentSession()
            avatar = AvatarSession(avatar_path)
            await avatar.start(session, room)
            assert avatar._avatar is prewarmed and not job.proc.userdata["talvorin.livekit.avatars"]
            assert avatar.avatar_identity == room.local_participant.identity
            output = session.output.audio
            pushed = spy_on(avatar._runner)
            finished = []
            output.on("playback_finished", finished.append)

            for frame in frames_of(voice(0.6, rate), rate):
                await output.capture_frame(frame)
            output.flush()
            played = await output.wait_for_playout()
            segment = list(pushed)

            for frame in frames_of(voice(2.0, rate, seed=3), rate):
                await output.capture_frame(frame)
            async with asyncio.timeout(5):
                while not any(isinstance(frame, rtc.AudioFrame) for frame in pushed[len(segment):]):
                    await asyncio.sleep(0.01)
            # As the agent interrupts its speech: the forwarding ends (flush), the output is
            # cleared, and cleared again once the speech is stopped.
            output.flush()
            output.clear_buffer()
            cut = await output.wait_for_playout()
            output.clear_buffer()
            await output.wait_for_playout()

            cleared = len(pushed)
            for frame in frames_of(voice(0.3, rate, seed=4), rate):
                await output.capture_frame(frame)
            output.flush()
            after = await output.wait_for_playout()
            following = pushed[cleared:]
            published = sorted(room.local_participant.track_publications)

            for callback in job.shutdown:
                await callback()
            return avatar, session, (played, cut, after), (segment, following), finished, published
        finally:
            _JobContextVar.reset(token)

    try:
        avatar, session, (played, cut, after), (segment, following), finished, published = run(go())
    finally:
        prewarmed.__exit__(None, None, None)
    assert (played.interrupted, cut.interrupted, after.interrupted) == (False, True, False)
    assert played.playback_position == pytest.approx(13 / FPS)  # 0.6 s: 12 frames, and the family's extra one
    assert 0 < cut.playback_position < 2.0
    # The next segment whole, none of the cut one. (AvatarRunner counts an audio frame whose push
    # was under way when the output was cleared into the next segment's position.)
    if following and isinstance(following[0], rtc.AudioFrame):
        following = following[1:]  # that frame: the runner's push under way at the cut
    last = speech_pairs(following)
    assert len(last) == 7
    shown = np.concatenate([pcm(audio) for _, audio in last])
    np.testing.assert_array_equal(shown[:int(0.3 * rate)], voice(0.3, rate, seed=4))
    assert 7 / FPS - 1e-6 <= after.playback_position <= 8 / FPS + 1e-6
    assert len(finished) == 3
    pairs = speech_pairs(segment)
    assert len(pairs) == 13
    for video, audio in pairs:
        check_video(video)
        assert (audio.sample_rate, audio.samples_per_channel) == (rate, rate // FPS)
    assert published == ["TR_avatar_audio", "TR_avatar_video"]
    # Closed: no live render left, the session's output is free, the avatar back with the process;
    # the agent's own participant was not removed from the room.
    assert job.api.room.removed == []
    assert not live_threads()
    assert session.output.audio is None
    assert job.proc.userdata["talvorin.livekit.avatars"] == {os.path.abspath(avatar_path): prewarmed}


def test_closing_the_agent_session_releases_the_avatar_it_opened(avatar_path):
    """Outside a prewarmed process the session opens the avatar itself; the
    agent session's close ends the render and releases the avatar: no
    thread of it and no child process are left."""
    before, threads = set(children(os.getpid())), set(threading.enumerate())

    async def go():
        session = AgentSession()
        avatar = AvatarSession(avatar_path)
        await avatar.start(session, FakeRoom())
        opened = set(children(os.getpid())) - before
        # What a started session emits as it closes (one never started closes silently).
        session.emit("close", CloseEvent(reason=CloseReason.PARTICIPANT_DISCONNECTED))
        async with asyncio.timeout(5):
            while avatar._closing is None or not avatar._closing.done():
                await asyncio.sleep(0.01)
        await avatar.aclose()  # again: nothing more to do
        return opened

    assert run(go())  # the avatar's helper process ran meanwhile
    assert set(children(os.getpid())) <= before
    deadline = time.monotonic() + 5
    while set(threading.enumerate()) - threads:  # the render's and the avatar's, ending
        assert time.monotonic() < deadline, set(threading.enumerate()) - threads
        time.sleep(0.01)
