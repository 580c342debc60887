"""Every wait of the MP4 writer has a bound: an ffmpeg that stops taking
frames or never ends, an `ffmpeg -encoders` or an ffprobe that hangs. The
bounds are lowered here, so no test waits long; the programs are stand-ins
that never take the frames or never end, and each is known to run (it has
noted its pid) before the writer's wait for it starts, so no bound is raced,
however long a loaded machine takes to start them."""

import logging
import os
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

import talvorin._mp4 as mp4
from open_support import fake_program
from talvorin._errors import Failed
from test_mp4 import PCM, QUIET_FFMPEG, fake_avatar, frames_in, listing, noise_frames, real_mp4s  # noqa: F401

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")

# Notes its pid in the file named by TALVORIN_TEST_PIDS, then does as `how`
# says: answers the encoder query or hangs in it, takes no frame, or takes
# every frame and writes the MP4 named by TALVORIN_TEST_MP4 before it hangs.
HANGING_FFMPEG = """
    import os, shutil, sys, time
    with open(os.environ["TALVORIN_TEST_PIDS"], "a") as f:
        f.write(f"{{os.getpid()}}\\n")
    how = {how!r}
    if "-encoders" in sys.argv:
        if how == "hangs listing its encoders":
            time.sleep(3600)
        sys.exit(0)
    if how == "takes no frame":
        sys.stderr.write("waiting for something\\n")
        sys.stderr.flush()
        time.sleep(3600)
    sys.stdin.buffer.read()
    shutil.copyfile(os.environ["TALVORIN_TEST_MP4"], sys.argv[-1].split(":", 1)[1])
    time.sleep(3600)
"""


@pytest.fixture
def programs(tmp_path, monkeypatch, real_mp4s):  # noqa: F811
    """A PATH of the test's own, with the stand-ins given by name; returns
    (the directory, a function that lists the pids its programs noted).
    Each program the writer starts there that notes its pid is waited for
    until it has, before the writer has it: the writer's lowered bound
    counts from then on."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pids = tmp_path / "pids"
    pids.touch()
    made = tmp_path / "made.mp4"
    made.write_bytes(real_mp4s[40])
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setenv("TALVORIN_TEST_PIDS", str(pids))
    monkeypatch.setenv("TALVORIN_TEST_MP4", str(made))

    def noted():
        return [int(line) for line in pids.read_text().split()]

    class Started(subprocess.Popen):
        def __init__(self, args, *a, **k):
            super().__init__(args, *a, **k)
            program = str(args[0])
            if program.startswith(f"{bin_dir}/") and "TALVORIN_TEST_PIDS" in open(program).read():
                deadline = time.monotonic() + 120  # never reached on the normal path
                while self.pid not in noted() and self.poll() is None:
                    assert time.monotonic() < deadline, f"{args[0]} did not start in 120 s"
                    time.sleep(0.005)

    monkeypatch.setattr(subprocess, "Popen", Started)
    return bin_dir, noted


def alive(pid):
    return os.path.exists(f"/proc/{pid}")


@pytest.mark.parametrize(
    "how, bound, detail",
    [
        ("takes no frame", "_STALL_SECONDS", "ffmpeg took no frame data for 0.3 s\nwaiting for something"),
        ("never ends", "_FINISH_SECONDS", "ffmpeg had not ended 0.3 s after its last frame"),
    ],
)
def test_an_ffmpeg_that_stops_is_ended_and_leaves_nothing(tmp_path, monkeypatch, programs, how, bound, detail):
    bin_dir, pids = programs
    fake_program(bin_dir, "ffmpeg", HANGING_FFMPEG.format(how=how))
    monkeypatch.setattr(mp4, bound, 0.3)
    monkeypatch.setattr(mp4, "_PER_SECOND", 1 << 40)  # the MP4's size adds nothing to the bound
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "x.mp4"
    out.write_bytes(b"the earlier video")
    done = []
    with pytest.raises(Failed) as err:
        # 40 frames of 9 KB: more than a pipe holds, so a write waits for ffmpeg
        mp4._write(fake_avatar()[0], PCM, str(out), progress=done.append)
    assert str(err.value) == f"could not write {out}"
    assert err.value.detail.strip() == detail
    assert listing(out_dir) == ["x.mp4"] and out.read_bytes() == b"the earlier video"
    assert len(pids()) == 2 and not any(alive(pid) for pid in pids())  # the query, then the writer
    assert (len(done) < 40) == (how == "takes no frame")


def test_an_ffmpeg_that_hangs_listing_its_encoders_is_ended(programs, monkeypatch, caplog):
    bin_dir, pids = programs
    program = fake_program(bin_dir, "ffmpeg", HANGING_FFMPEG.format(how="hangs listing its encoders"))
    monkeypatch.setattr(mp4, "_ENCODERS_SECONDS", 0.3)
    monkeypatch.setattr(mp4, "_said_unlisted", [])
    caplog.set_level(logging.WARNING, logger="talvorin")
    assert mp4._encoder(program) == "mpeg4"  # as for an ffmpeg that cannot list them
    assert len(pids()) == 1 and not alive(pids()[0])
    # Said once, not at every write.
    assert mp4._encoder(program) == "mpeg4"
    assert [r.getMessage() for r in caplog.records if r.name == "talvorin"] == [
        f"could not list the encoders of {program} (ffmpeg -encoders failed); the video is written as MPEG-4 Part 2"]


def test_an_ffmpeg_without_h264_writes_mpeg4_without_a_word(tmp_path, monkeypatch, caplog):
    program = fake_program(tmp_path, "ffmpeg", "import sys; print(' V..... mpeg4  MPEG-4 part 2')")
    monkeypatch.setattr(mp4, "_said_unlisted", [])
    caplog.set_level(logging.WARNING, logger="talvorin")
    assert mp4._encoder(program) == "mpeg4"
    assert caplog.records == []


def test_a_frame_larger_than_the_pipe_goes_whole(tmp_path):
    # Each frame takes many writes: the pipe holds a fraction of it.
    rng = np.random.default_rng(7)
    frames = [rng.integers(0, 256, (480, 640, 3), dtype=np.uint8) for _ in range(3)]
    out = tmp_path / "x.mp4"
    assert fake_avatar(frames)[0].render(PCM[: 2 * 640 * 3], out_mp4=str(out)) == 3
    assert frames_in(out) == 3


# Notes its pid, then answers as `how` says.
FAKE_FFPROBE = """
    import os, sys, time
    with open(os.environ["TALVORIN_TEST_PIDS"], "a") as f:
        f.write(f"{{os.getpid()}}\\n")
    how = {how!r}
    if how == "hangs":
        time.sleep(3600)
    elif how == "fails":
        sys.stderr.write("something it could not do\\n")
        sys.exit(1)
    elif how != "prints nothing":
        print(how)
"""


@pytest.mark.parametrize("how", ["hangs", "fails", "N/A", "prints nothing"])
def test_without_a_count_from_ffprobe_the_boxes_are_read(tmp_path, monkeypatch, programs, how):
    bin_dir, pids = programs
    fake_program(bin_dir, "ffmpeg", QUIET_FFMPEG)
    fake_program(bin_dir, "ffprobe", FAKE_FFPROBE.format(how=how))
    monkeypatch.setattr(mp4, "_PROBE_SECONDS", 0.3)
    monkeypatch.setattr(mp4, "_PER_SECOND", 1 << 40)
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    assert fake_avatar()[0].render(PCM, out_mp4=str(out)) == 40
    assert frames_in(out) == 40
    assert len(pids()) == 1 and not alive(pids()[0])
    # An MP4 that the boxes find short is refused all the same.
    made = tmp_path / "made.mp4"
    made.write_bytes(made.read_bytes()[:-100])
    with pytest.raises(Failed) as err:
        fake_avatar()[0].render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not write {out}"
    assert err.value.detail.startswith("what ffmpeg wrote holds no MP4 with a video track")
    assert frames_in(out) == 40 and listing(tmp_path) == sorted(["bin", "made.mp4", "pids", "x.mp4"])


@pytest.mark.parametrize("count", ["39", "41", "0"])
def test_a_count_from_ffprobe_that_disagrees_refuses_the_mp4(tmp_path, programs, count):
    bin_dir, _ = programs
    fake_program(bin_dir, "ffmpeg", QUIET_FFMPEG)
    fake_program(bin_dir, "ffprobe", FAKE_FFPROBE.format(how=count))
    out = tmp_path / "x.mp4"
    out.write_bytes(b"the earlier video")
    with pytest.raises(Failed) as err:
        fake_avatar()[0].render(PCM, out_mp4=str(out))
    assert str(err.value) == f"could not write {out}"
    assert err.value.detail == f"ffprobe finds {count} video frames in what ffmpeg wrote; it was given 40 frames"
    assert out.read_bytes() == b"the earlier video"



@pytest.mark.parametrize("how, bound", [("takes no frame", "_STALL_SECONDS"),
                                        ("hangs listing its encoders", "_ENCODERS_SECONDS")])
def test_a_stop_raised_from_another_thread_ends_a_wait_for_ffmpeg_at_once(tmp_path, monkeypatch, programs, how,
                                                                          bound):
    # A signal the kernel hands to another thread, or a stop raised again
    # from one, does not cut the main thread's system call short: the wait
    # must answer it all the same, not once the child moves or the bound ends.
    import _thread
    import threading

    bin_dir, pids = programs
    fake_program(bin_dir, "ffmpeg", HANGING_FFMPEG.format(how=how))
    monkeypatch.setattr(mp4, bound, 8)
    monkeypatch.setattr(mp4, "_said_unlisted", [mp4.shutil.which("ffmpeg")])
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    out = tmp_path / "x.mp4"

    def stop_when_waiting():
        deadline = time.monotonic() + 8
        while len(pids()) < (2 if how == "takes no frame" else 1) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the main thread is in the wait by now
        _thread.interrupt_main()

    threading.Thread(target=stop_when_waiting, daemon=True).start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            mp4._write(fake_avatar()[0], PCM, str(out))
            time.sleep(8)  # where the write ended without the stop: it comes here
    finally:
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - started < 4
    assert not any(alive(pid) for pid in pids()) and listing(tmp_path).count("x.mp4") == 0
