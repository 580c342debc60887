"""`python -m talvorin render AVATAR AUDIO [-o OUT.mp4]` (and the program
`talvorin`) on the demo avatar."""

import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import demo
import talvorin
import talvorin._cli as cli
from host_kit import STOPS_AT_DEFAULT
from open_support import cli_kit, write_wav, writing_into

SITE = Path(talvorin.__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    return cli_kit(tmp_path_factory, "cli")


def _start(args, cwd, **kw):
    return subprocess.Popen(
        [*STOPS_AT_DEFAULT, sys.executable, "-m", "talvorin", *map(str, args)], cwd=cwd,
        env={**os.environ, "PYTHONPATH": str(SITE)}, stdout=subprocess.PIPE, text=True, **kw,
    )


def test_render_writes_the_mp4_named_after_the_audio(kit, tmp_path):
    bundle, wav = kit
    proc = _start(["render", bundle, wav], tmp_path, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    count = re.fullmatch(r"wrote speech\.mp4 \((\d+) frames\)\n", out)
    assert count and int(count[1]) >= 2 * 20
    # Standard error is no terminal: a plain line at each tenth of the count.
    assert "\r" not in err and "\033" not in err
    lines = [re.fullmatch(r"rendering: (\d+) of (\d+) frames \((\d+)%\), elapsed \d+:\d\d(?:, ETA \d+:\d\d)?", line)
             for line in err.splitlines() if not line.startswith("INFO:")]
    assert all(lines), err
    percents = [int(line[3]) for line in lines]
    assert len(lines) == 10 and percents == sorted(percents) and percents[0] >= 10 and percents[-1] == 100
    assert {int(line[2]) for line in lines} == {int(count[1])}
    assert (tmp_path / "speech.mp4").stat().st_size > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["speech.mp4"]


def test_progress_is_shown_on_a_terminal(kit, tmp_path):
    bundle, wav = kit
    master, slave = pty.openpty()
    proc = _start(["render", bundle, wav, "-o", tmp_path / "out.mp4"], tmp_path, stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal's other side closed
            break
        if not data:
            break
        shown += data
    os.close(master)
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    count = int(re.fullmatch(r"wrote \S+out\.mp4 \((\d+) frames\)\n", out)[1])
    lines = re.findall(r"\rrendering: (\d+) of (\d+) frames \((\d+)%\), elapsed \d+:\d\d(?:, ETA \d+:\d\d)?\033\[K",
                       shown.decode())
    assert lines, shown
    assert {int(expected) for _, expected, _ in lines} == {count}  # the frame rule, from the first line on
    assert lines[-1] == (str(count), str(count), "100")
    assert shown.endswith(b"\n")


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="needs ffprobe")
@pytest.mark.parametrize(
    "engine_id, fps, rate, samples, expected",
    [
        ("marlith2", 20, 16000, 32000, 41),  # ceil(S / 800) + 1
        ("marlith2", 20, 16000, 32001, 42),
        ("marlith2", 20, 16000, 1, 2),
        ("marlith2", 20, 44100, 44100, 21),
        ("marlith2", 20, 16000, 0, None),
        ("ondrel2-light", 25, 16000, 48000 - 1, 74),  # whole frames of the audio's length
        ("ondrel2-light", None, 16000, 32000, None),
    ],
)
def test_the_expected_count_comes_from_the_files_length_without_decoding_it(
    tmp_path, monkeypatch, engine_id, fps, rate, samples, expected
):
    from open_support import FakeEngine, write_wav

    import talvorin._open as o

    def no_decoding(*args):
        raise AssertionError("the audio was decoded")

    monkeypatch.setattr(o, "_pcm", no_decoding)
    monkeypatch.setattr(o, "_decode", no_decoding)
    wav = write_wav(tmp_path / "a.wav", seconds=samples / rate, rate=rate, channels=1)
    avatar = o.Avatar(FakeEngine([], fps=fps), engine_id)
    assert cli._expected_frames(avatar, str(wav)) == expected
    assert cli._expected_frames(avatar, str(tmp_path / "missing.wav")) is None


def _clocked(monkeypatch, expected, terminal, frames, startup=30.0, each=0.1):
    """What _Progress shows for `frames` frames, `each` seconds apart after
    `startup` seconds (the avatar and the audio starting), on a terminal or
    not; then its end."""
    import io

    now = [100.0]
    monkeypatch.setattr(cli.time, "perf_counter", lambda: now[0])
    err = io.StringIO()
    monkeypatch.setattr(cli.sys, "stderr", err)
    progress = cli._Progress(expected, terminal)
    now[0] += startup
    for done in range(1, frames + 1):
        if done > 1:
            now[0] += each
        progress(done)
    return progress, err


def test_the_estimate_of_the_time_left_runs_from_the_first_frame(monkeypatch):
    # 41 frames, 30 s of start-up, then 0.25 s a frame: after frame 11,
    # 32.5 s have gone by and 30 frames are left, 7.5 s at that pace.
    progress, err = _clocked(monkeypatch, 41, True, 41, each=0.25)
    progress.end(41)
    drawn = err.getvalue().split("\r")[1:]
    assert drawn[0] == "rendering: 1 of 41 frames (2%), elapsed 0:30\033[K"  # no pace yet: no estimate
    assert drawn[10] == "rendering: 11 of 41 frames (26%), elapsed 0:33, ETA 0:08\033[K"
    assert drawn[-1] == "rendering: 41 of 41 frames (100%), elapsed 0:40\033[K\n"


@pytest.mark.parametrize(
    "expected, frames, total, lines",
    [
        # A plain line at each tenth of the count, the last at 100%.
        (41, 41, 41, [f"rendering: {n} of 41 frames ({n * 100 // 41}%)" for n in (5, 9, 13, 17, 21, 25, 29, 33, 37)]
         + ["rendering: 41 of 41 frames (100%)"]),
        # An estimate that was one too many (an MP3's padding): the end says 80 of 80.
        (81, 80, 80, [f"rendering: {n} of 81 frames ({n * 100 // 81}%)" for n in (9, 17, 25, 33, 41, 49, 57, 65, 73)]
         + ["rendering: 80 of 80 frames (100%)"]),
        # One too few: the count grows with the frames, and no line is written twice.
        (3, 5, 5, ["rendering: 1 of 3 frames (33%)", "rendering: 2 of 3 frames (66%)",
                   "rendering: 3 of 3 frames (100%)", "rendering: 5 of 5 frames (100%)"]),
    ],
)
def test_a_log_gets_a_line_at_each_tenth(monkeypatch, expected, frames, total, lines):
    progress, err = _clocked(monkeypatch, expected, False, frames)
    progress.end(total)
    written = err.getvalue()
    assert "\r" not in written and "\033" not in written
    assert [line.split(", elapsed")[0] for line in written.splitlines()] == lines


@pytest.mark.parametrize("seconds, shown", [(0.4, "0:00"), (59.6, "1:00"), (61, "1:01"), (3599, "59:59"),
                                            (3600, "1:00:00"), (36061, "10:01:01"), (-1, "0:00")])
def test_times_read_as_a_clock(seconds, shown):
    assert cli._clock(seconds) == shown


def _without_progress(err):
    return "".join(line for line in err.splitlines(True) if not line.startswith("rendering: "))


def _run(argv, capsys):
    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "argv, status, message, cause",
    [
        (["render", "ABCDEFGHIJ", "{wav}"], 1, "ABCDEFGHIJ names an avatar held by the rendering service", None),
        (["render", "{tmp}/nowhere", "{wav}"], 1, "talvorin: no avatar at {tmp}/nowhere", None),
        (["render", "{bundle}", "missing.wav"], 1, "talvorin: no audio at missing.wav", None),
        (["render", "{bundle}", "/dev/null"], 1, "talvorin: /dev/null is a character device, not an audio file", None),
        (["render", "{bundle}", "{tmp}/noise.wav"], 1, "talvorin: could not read that audio", "noise.wav"),
        (["render", "{bundle}", "{wav}", "-o", "{tmp}"], 1, "talvorin: cannot write {tmp}: is a directory", None),
        (["render", "{bundle}", "{wav}", "-o", "-"], 1,
         "talvorin: cannot write -: an MP4 is written to a file, not to a stream", None),
        (["render", "{bundle}", "{wav}", "-o", "{wav}"], 2, "is the audio file itself; choose another with -o", None),
        (["render", "{bundle}", "{tmp}/clip.mp4"], 2,
         "error: the default output name clip.mp4 is the audio file itself; name the output with -o\n", None),
        # An audio file with no bytes, and one with no samples.
        (["render", "{bundle}", "{tmp}/zero.wav"], 1, "talvorin: the audio file is empty\n", None),
        (["render", "{bundle}", "{tmp}/silent.wav", "-o", "{tmp}/o.mp4"], 1, "talvorin: the audio is empty\n", None),
        # The avatar and the audio the wrong way round.
        (["render", "{wav}", "{bundle}"], 1, "talvorin: {wav} looks like an audio file, not an avatar: the avatar "
         "comes first, python -m talvorin render AVATAR AUDIO\n", None),
        ([], 2, "the following arguments are required: COMMAND", None),
        (["render", "{bundle}"], 2, "the following arguments are required: AUDIO", None),
        (["render", "{bundle}", "{wav}", "--fast"], 2, "unrecognized arguments: --fast", None),
        (["play", "{bundle}"], 2, "invalid choice: 'play'", None),
    ],
)
def test_failures_say_one_thing_and_exit_with_their_status(
    kit, tmp_path, monkeypatch, capsys, argv, status, message, cause
):
    bundle, wav = kit
    (tmp_path / "noise.wav").write_text("not audio at all")
    (tmp_path / "clip.mp4").write_bytes(b"a clip to keep")
    (tmp_path / "zero.wav").touch()
    write_wav(tmp_path / "silent.wav", seconds=0)
    monkeypatch.chdir(tmp_path)
    fill = {"bundle": bundle, "wav": wav, "tmp": tmp_path}
    got, out, err = _run([a.format(**fill) for a in argv], capsys)
    assert got == status
    assert out == ""
    assert message.format(**fill) in err
    if status == 1:
        lines = err.splitlines()
        if cause is None:
            assert len(lines) == 1  # one line
        else:  # and the cause, naming the file
            assert len(lines) == 2 and lines[1].startswith("  cause: ") and cause in lines[1], err
    assert (tmp_path / "clip.mp4").read_bytes() == b"a clip to keep" and wav.stat().st_size > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.mp4", "noise.wav", "silent.wav", "zero.wav"]


def test_the_default_name_never_replaces_a_file_but_o_does(kit, tmp_path):
    bundle, wav = kit
    proc = _start(["render", bundle, wav], tmp_path, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (0, "wrote speech.mp4 (41 frames)\n"), err
    (tmp_path / "speech.mp4").write_bytes(b"the video the speech came from")
    proc = _start(["render", bundle, wav], tmp_path, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (
        1, "", "talvorin: speech.mp4 is already there; name it with -o to replace it\n")
    assert (tmp_path / "speech.mp4").read_bytes() == b"the video the speech came from"
    proc = _start(["render", bundle, wav, "-o", "speech.mp4"], tmp_path, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (0, "wrote speech.mp4 (41 frames)\n"), err
    assert (tmp_path / "speech.mp4").read_bytes()[4:8] == b"ftyp"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["speech.mp4"]


def test_renders_racing_for_the_default_name_leave_one_video_and_lose_none_quietly(kit, tmp_path):
    # Started together, all pass the check made before the avatar opens; the
    # last step decides: one MP4 is put in place, the others say so and
    # leave nothing behind.
    bundle, wav = kit
    procs = [_start(["render", bundle, wav, "-q"], tmp_path, stderr=subprocess.PIPE) for _ in range(3)]
    ends = [(proc.wait(timeout=120), proc.stdout.read(), proc.stderr.read()) for proc in procs]
    for proc in procs:
        proc.stdout.close()
        proc.stderr.close()
    won = [end for end in ends if end[0] == 0]
    lost = [end for end in ends if end[0] != 0]
    assert len(won) == 1 and won[0][2] == "", ends
    assert lost == [(1, "", "talvorin: speech.mp4 is already there; name it with -o to replace it\n")] * 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["speech.mp4"]
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_packets", "-of", "csv=p=0", "speech.mp4"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=30) if shutil.which("ffprobe") else None
    if probe is not None:
        assert probe.stdout.strip() == "41"


@pytest.mark.parametrize("there", ["file", "empty file", "link to nothing", "link to a file", "directory", "fifo"])
def test_anything_at_the_default_name_is_refused_before_the_avatar_opens(tmp_path, monkeypatch, capsys, there):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "elsewhere").write_bytes(b"keep")
    target = tmp_path / "talk.mp4"
    if there == "file":
        target.write_bytes(b"a video")
    elif there == "empty file":
        target.touch()
    elif there == "link to nothing":
        target.symlink_to(tmp_path / "nothing.mp4")
    elif there == "link to a file":
        target.symlink_to(tmp_path / "elsewhere")
    elif there == "directory":
        target.mkdir()
    else:
        os.mkfifo(target)
    before = sorted((p.name, p.is_symlink()) for p in tmp_path.iterdir())
    monkeypatch.setattr(talvorin, "open", _fails_with(AssertionError("the avatar was opened")))
    status, out, err = _run(["render", "/av/x", "sub/talk.wav"], capsys)
    assert (status, out, err) == (1, "", "talvorin: talk.mp4 is already there; name it with -o to replace it\n")
    assert sorted((p.name, p.is_symlink()) for p in tmp_path.iterdir()) == before
    assert (tmp_path / "elsewhere").read_bytes() == b"keep"


def test_a_file_named_dash_is_written_when_spelt_as_a_path(kit, tmp_path, monkeypatch, capsys):
    # "-o -" names standard output and is refused (above); "./-" is a file.
    bundle, wav = kit
    monkeypatch.chdir(tmp_path)
    status, out, err = _run(["render", bundle, wav, "-o", "./-"], capsys)
    assert (status, _without_progress(err)) == (0, "") and re.fullmatch(r"wrote \./- \(\d+ frames\)\n", out)
    assert [p.name for p in tmp_path.iterdir()] == ["-"] and (tmp_path / "-").stat().st_size > 0


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_audio_from_a_stream_is_named_for_what_it_is(kit, tmp_path):
    bundle, wav = kit
    proc = subprocess.run(
        ["bash", "-c", 'exec "$0" -m talvorin render "$1" <(cat "$2")', sys.executable, str(bundle), str(wav)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": str(SITE)},
    )
    assert (proc.returncode, proc.stdout) == (1, "")
    assert re.fullmatch(r"talvorin: /dev/fd/\d+ is a FIFO, not an audio file\n", proc.stderr), proc.stderr
    assert list(tmp_path.iterdir()) == []


def _writes(count):
    """A writer that has put an MP4 of `count` frames in place."""

    def write(avatar, audio, path, *, progress=None, replaced=None, **kw):
        replaced(count)
        return count

    return write


def _fails_with(error):
    def fail(*args, **kwargs):
        raise error

    return fail


@pytest.mark.parametrize(
    "where, error, report",
    [
        # The cause names the avatar, or the audio, where nothing else does.
        ("open", talvorin.Failed("that avatar could not be loaded", "FATAL: no canon.bin in /av/x"),
         ["talvorin: that avatar could not be loaded", "  cause: FATAL: no canon.bin in /av/x"]),
        ("open", talvorin.InvalidAvatar("that is not a usable avatar", IsADirectoryError(21, "Is a directory")),
         ["talvorin: that is not a usable avatar", "  cause: /av/x: IsADirectoryError: [Errno 21] Is a directory"]),
        ("write", talvorin.Failed("could not read that audio", "Invalid data found\nwhen processing input\n"),
         ["talvorin: could not read that audio", "  cause: talk.wav: Invalid data found"]),
        # The first line of a detail is its cause; the host's tail after it is context.
        ("open", talvorin.Failed("that avatar could not be loaded",
                                 "FATAL: no canon.bin in /av/x\n[host] warming up\n[host] FATAL: no canon.bin in /av/x"),
         ["talvorin: that avatar could not be loaded", "  cause: FATAL: no canon.bin in /av/x"]),
        ("write", talvorin.Failed("could not write out.mp4: no space left on device", "Error writing trailer"),
         ["talvorin: could not write out.mp4: no space left on device", "  cause: Error writing trailer"]),
        ("write", talvorin.Failed("the render stopped", RuntimeError("boom")),
         ["talvorin: the render stopped", "  cause: RuntimeError: boom"]),
        ("write", talvorin.Failed("the render stopped", StopIteration()),
         ["talvorin: the render stopped", "  cause: StopIteration"]),
        # Without a detail, one line; control characters never reach the terminal raw.
        ("write", talvorin.Failed("this avatar is closed"), ["talvorin: this avatar is closed"]),
        ("write", talvorin.Failed("bad \x1b[2Jscreen\x07", "a\x1b]0;title\x07b\u2028c\rd"),
         ["talvorin: bad \\x1b[2Jscreen\\x07", "  cause: a\\x1b]0;title\\x07b\\u2028c\\rd"]),
        ("write", FileNotFoundError("no audio at talk.wav"), ["talvorin: no audio at talk.wav"]),
    ],
)
def test_a_failure_is_reported_with_its_cause(monkeypatch, capsys, where, error, report):
    from open_support import FakeEngine

    import talvorin._open as o

    if where == "open":
        monkeypatch.setattr(talvorin, "open", _fails_with(error))
    else:
        monkeypatch.setattr(talvorin, "open", lambda path: o.Avatar(FakeEngine([]), "e"))
        monkeypatch.setattr(cli, "_write", _fails_with(error))
    status, out, err = _run(["render", "/av/x", "talk.wav", "-o", "out.mp4"], capsys)
    assert (status, out) == (1, "")
    assert err.splitlines() == report


def test_a_long_cause_keeps_its_start_and_its_end_on_one_line(monkeypatch, capsys):
    detail = "start " + "x" * 5000 + " the end" + "\n" * 100 + "more context"
    monkeypatch.setattr(talvorin, "open", _fails_with(talvorin.Failed("that avatar could not be loaded", detail)))
    _, _, err = _run(["render", "/av/x", "talk.wav"], capsys)
    lines = err.splitlines()
    assert len(lines) == 2
    assert lines[1].startswith("  cause: /av/x: start xxx") and lines[1].endswith("xxx the end")
    assert " … " in lines[1] and len(lines[1]) < 450


LONG = "/tmp/" + "d" * 50_000 + "/" + "e" * 200 + "/end.mp4"  # 50 KB: longer than any path can be


def _shows(shown, full):
    """Whether `shown` is `full`, or, past 1,000 characters, its start and its
    end around " … " in at most 1,000 characters."""
    if len(full) <= 1000:
        return shown == full
    start, sep, end = shown.partition(" … ")
    return sep and 990 <= len(shown) <= 1000 and full.startswith(start) and full.endswith(end)


@pytest.mark.parametrize(
    "argv, stream, prefix, full, suffix",
    [
        # The success line shows the path as the error lines do: escaped ...
        (["render", "/av/x", "talk.wav", "-o", "e\x1b]0;pwned\x07\x9b2J\udc9b.mp4"], "out",
         "wrote ", "e\\x1b]0;pwned\\x07\\x9b2J\\x9b.mp4", " (41 frames)"),
        # ... and at most about 1,000 characters of it: its start and its end.
        (["render", "/av/x", "talk.wav", "-o", LONG], "out", "wrote ", LONG, " (41 frames)"),
        (["render", "/av/x", "talk.wav", "-o", "\x07" * 999], "out", "wrote ", "\\x07" * 999, " (41 frames)"),
        # Every other line alike: the library's messages ...
        (["render", "real", "talk.wav", "-o", LONG], "err",
         "talvorin: ", f"cannot write {LONG}: file name too long", ""),
        (["render", LONG.replace(".mp4", ".qva"), "talk.wav"], "err",
         "talvorin: ", f"no avatar at {LONG.replace('.mp4', '.qva')}", ""),
        # ... and those of the command line's parser.
        (["render", "real", "talk.wav", "--x\x1b\x1b\x1b"], "err",
         "python -m talvorin: error: ", "unrecognized arguments: --x\\x1b\\x1b\\x1b", ""),
        (["render", "real", "talk.wav", "--" + "y" * 5000], "err",
         "python -m talvorin: error: ", "unrecognized arguments: --" + "y" * 5000, ""),
    ],
)
def test_a_line_shows_what_it_quotes_escaped_and_at_most_about_1000_characters(
    kit, monkeypatch, capsys, argv, stream, prefix, full, suffix
):
    from open_support import FakeEngine

    import talvorin._open as o

    if argv[1] == "real":
        argv[1] = str(kit[0])
        monkeypatch.setattr(talvorin, "open", lambda path: o.Avatar(FakeEngine([]), "e"))
    elif argv[1] == "/av/x":
        monkeypatch.setattr(talvorin, "open", lambda path: o.Avatar(FakeEngine([]), "e"))
        monkeypatch.setattr(cli, "_write", _writes(41))
    status, out, err = _run(argv, capsys)
    assert status == (0 if stream == "out" else 2 if prefix.startswith("python") else 1)
    lines = {"out": out, "err": err}[stream].splitlines()
    line = next(line for line in lines if line.startswith(prefix))
    assert line.endswith(suffix)
    shown = line[len(prefix):len(line) - len(suffix)]
    assert _shows(shown, full), line
    if full.startswith("\\x07"):
        assert re.fullmatch(r"(?:\\x07)+ … (?:\\x07)+", shown)  # no escape cut in two


def test_a_setting_that_is_no_number_is_reported_on_one_line(kit, tmp_path):
    bundle, wav = kit
    proc = subprocess.run(
        [sys.executable, "-m", "talvorin", "render", str(bundle), str(wav)], cwd=tmp_path, capture_output=True,
        text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(SITE), "TALVORIN_RENDER_QUIET": "soon"},
    )
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == "talvorin: TALVORIN_RENDER_QUIET must be a number of seconds " \
        "(could not convert string to float: 'soon')\n"
    assert list(tmp_path.iterdir()) == []


def test_service_code_line_says_what_to_do(capsys):
    status, _, err = _run(["render", "A1B2C3D4E5", "talk.wav"], capsys)
    assert status == 1
    assert "this package does not render avatars held by the service" in err
    assert "render its file or directory with the same command: python -m talvorin render" in err


def test_help_documents_the_commands_and_service_avatars(capsys):
    status, out, _ = _run(["--help"], capsys)
    assert status == 0
    assert "python -m talvorin render AVATAR AUDIO [-o OUT.mp4]" in out and "rendering service" in out
    assert re.search(r"\n +render +render AUDIO with the avatar at AVATAR into an MP4\n", out)
    assert re.search(r"\n +serve +serve AVATAR: a local server with a web page and an\s+HTTP/WebSocket API\n", out)
    assert "--version" in out
    status, out, _ = _run(["render", "--help"], capsys)
    assert status == 0
    for text in ["-o OUT.mp4", "--quiet", "AVATAR", "AUDIO", "ETA", "Exit status", "rendering service",
                 "stopped; nothing was written"]:
        assert text in out


def test_ctrl_c_stops_the_render_with_130_and_leaves_nothing(kit, tmp_path):
    bundle, _ = kit
    t = np.arange(30 * demo.SR) / demo.SR  # long enough to be still rendering when stopped
    long_wav = demo.write_wav(tmp_path / "long.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    proc = _start(["render", bundle, long_wav], tmp_path, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not writing_into(proc.pid, tmp_path):  # ffmpeg is starting
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert "Traceback" not in err and out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.wav"]
    time.sleep(0.5)  # an ffmpeg left running would write its file again
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.wav"]
    assert not _writers_into(tmp_path)


def _writers_into(directory):
    """The processes whose command line names `directory` (an ffmpeg left behind)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if str(directory).encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_a_warning_of_the_package_is_a_line_of_its_own_escaped(kit, tmp_path, monkeypatch, capsys):
    # The MP4 is written, but its directory cannot be synced: the warning is
    # one "talvorin: " line, escaped as every other line.
    import errno
    import logging
    import stat

    real_fsync = os.fsync

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    logger = logging.getLogger("talvorin")
    monkeypatch.setattr(logger, "handlers", [])  # the command line adds its own
    out = tmp_path / "e\x1b]0;x\x07.mp4"
    bundle, wav = kit
    status, stdout, err = _run(["render", bundle, wav, "-o", out], capsys)
    assert status == 0, err
    shown = str(tmp_path / "e\\x1b]0;x\\x07.mp4")
    assert _without_progress(err).splitlines() == [f"talvorin: wrote {shown}, but its directory could not be synced: "
                                "input/output error; a crash may still undo the write"]


@pytest.mark.parametrize("output", [None, "out.mp4"])
def test_without_o_the_writer_is_told_not_to_replace_and_a_file_that_came_meanwhile_is_kept(
    tmp_path, monkeypatch, capsys, output
):
    # The writer refuses the last step where anything is at the name by then
    # (another render's MP4): the same line as when it was there from the start.
    from open_support import FakeEngine

    import errno

    import talvorin._open as o

    monkeypatch.chdir(tmp_path)
    asked = []

    def write(avatar, audio, path, *, progress=None, replaced=None, replace=True):
        asked.append(replace)
        if not replace:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
        replaced(41)
        return 41

    monkeypatch.setattr(talvorin, "open", lambda path: o.Avatar(FakeEngine([]), "e"))
    monkeypatch.setattr(cli, "_write", write)
    argv = ["render", "/av/x", "sub/talk.wav"] + (["-o", output] if output else [])
    status, out, err = _run(argv, capsys)
    if output is None:
        assert asked == [False]
        assert (status, out, err) == (1, "", "talvorin: talk.mp4 is already there; name it with -o to replace it\n")
        assert cli._stopped() == "stopped; nothing was written"
    else:
        assert asked == [True]  # a name given with -o is replaced
        assert (status, out, err) == (0, "wrote out.mp4 (41 frames)\n", "")


@pytest.mark.parametrize(
    "output, quiet, warned",
    [
        ("x.avi", False, True),
        ("dir.mp4/x.MOV", False, True),
        ("x.avi", True, False),  # --quiet: errors only
        ("x.mp4", False, False),
        ("x.MP4", False, False),
        ("x.m4v", False, False),
        ("x", False, False),  # no extension claims another format
        ("./-", False, False),
    ],
)
def test_a_name_with_another_extension_is_warned_of_and_written(monkeypatch, capsys, output, quiet, warned):
    from open_support import FakeEngine

    import talvorin._open as o

    monkeypatch.setattr(talvorin, "open", lambda path: o.Avatar(FakeEngine([]), "e"))
    monkeypatch.setattr(cli, "_write", _writes(41))
    status, out, err = _run(["render", "/av/x", "talk.wav", "-o", output] + (["--quiet"] if quiet else []), capsys)
    assert status == 0
    assert out == ("" if quiet else f"wrote {output} (41 frames)\n")
    assert err == (f"talvorin: {output} is written as an MP4, whatever its name says\n" if warned else "")


def test_quiet_shows_nothing_but_errors(kit, tmp_path, monkeypatch, capsys):
    bundle, wav = kit
    monkeypatch.chdir(tmp_path)
    status, out, err = _run(["render", bundle, wav, "-q"], capsys)
    assert (status, out, err) == (0, "", "")
    assert (tmp_path / "speech.mp4").read_bytes()[4:8] == b"ftyp"
    status, out, err = _run(["render", bundle, wav, "--quiet"], capsys)
    assert (status, out, err) == (1, "", "talvorin: speech.mp4 is already there; name it with -o to replace it\n")


@pytest.mark.parametrize(
    "name, data, audio",
    [
        ("talk.wav", b"anything", True),  # by its name
        ("talk.M4A", b"", True),
        ("take1", b"RIFF\x24\x00\x00\x00WAVEfmt ", True),  # by its first bytes
        ("take2", b"ID3\x04\x00", True),
        ("take3", b"\x00\x00\x00\x20ftypM4A ", True),
        ("take4", b"\xff\xfb\x90\x64", True),  # an MPEG audio frame
        ("take5", b"OggS\x00\x02", True),
        ("take6", b"fLaC\x00\x00", True),
        ("avatar.zip", b"PK\x03\x04", False),
        ("avatar.bin", b"RIFF\x24\x00\x00\x00AVI ", False),
        ("notes", b"\xff\x10 text", False),
        ("empty", b"", False),
        ("folder.wav", None, False),  # a directory
    ],
)
def test_what_looks_like_an_audio_file(tmp_path, name, data, audio):
    path = tmp_path / name
    if data is None:
        path.mkdir()
    else:
        path.write_bytes(data)
    assert cli._looks_like_audio(str(path)) is audio


def test_an_avatar_that_fails_to_open_is_reported_as_it_is_unless_it_looks_like_audio(tmp_path, monkeypatch, capsys):
    (tmp_path / "avatar.qva").write_bytes(b"QVA\x00 damaged")
    monkeypatch.setattr(talvorin, "open", _fails_with(talvorin.InvalidAvatar("that is not a usable avatar")))
    status, _, err = _run(["render", tmp_path / "avatar.qva", "talk.wav", "-o", tmp_path / "o.mp4"], capsys)
    assert (status, err) == (1, "talvorin: that is not a usable avatar\n")


def _version_file():
    return (SITE / "talvorin" / "_version.py").read_text()


def test_version_is_the_one_in_pyproject(tmp_path):
    import tomllib

    version = tomllib.loads((Path(__file__).resolve().parents[3] / "pyproject.toml").read_text())["project"]["version"]
    proc = subprocess.run([sys.executable, "-m", "talvorin", "--version"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(SITE)})
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"talvorin {version}\n", "")


@pytest.mark.parametrize("where, shown", [("this package", "9.8.7"), ("another copy", "build"), (None, "build")])
def test_version_comes_from_the_metadata_of_this_very_package(monkeypatch, capsys, where, shown):
    # Installed by pip, the distribution's metadata says it; a distribution
    # of another copy (beside a build's tree on the path) does not.
    from importlib import metadata

    import talvorin._version

    class Dist:
        version = "9.8.7"

        def locate_file(self, name):
            here = Path(talvorin.__file__).parent.parent if where == "this package" else Path("/nowhere")
            return here / name

    def distribution(name):
        assert name == "talvorin"
        if where is None:
            raise metadata.PackageNotFoundError(name)
        return Dist()

    monkeypatch.setattr(metadata, "distribution", distribution)
    monkeypatch.setattr(talvorin._version, "__version__", "1.2.3")
    status, out, _ = _run(["--version"], capsys)
    assert (status, out) == (0, f"talvorin {'9.8.7' if shown == '9.8.7' else '1.2.3'}\n")


def _console_script(args, cwd, **kw):
    """The program `talvorin` as pip installs it: a script that imports the
    entry named in pyproject.toml and exits with what it returns."""
    import tomllib

    entry = tomllib.loads((Path(__file__).resolve().parents[3] / "pyproject.toml").read_text())
    module, function = entry["project"]["scripts"]["talvorin"].split(":")
    script = cwd / "talvorin"
    script.write_text(f"import sys\nfrom {module} import {function}\nsys.exit({function}())\n")
    return subprocess.Popen(
        [*STOPS_AT_DEFAULT, sys.executable, str(script), *map(str, args)], cwd=cwd,
        env={**os.environ, "PYTHONPATH": str(SITE)}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw,
    )


def test_the_console_script_is_the_same_program(kit, tmp_path):
    bundle, wav = kit
    work = tmp_path / "work"
    work.mkdir()
    proc = _console_script(["render", bundle, wav, "-q"], work)
    assert proc.communicate(timeout=120) == ("", "") and proc.returncode == 0
    assert sorted(p.name for p in work.iterdir()) == ["speech.mp4", "talvorin"]
    proc = _console_script(["render", bundle], work)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 2 and err.startswith("usage: talvorin render ")  # named as it was called
    proc = _console_script(["render", "A1B2C3D4E5", "talk.wav"], work)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and "with the same command: talvorin render <avatar file or directory>" in err


def test_the_console_scripts_import_loads_nothing_before_its_stop_handlers_are_set():
    # The script imports the module, then calls main, which sets the handlers
    # first: the import itself must load nothing of the render.
    r = subprocess.run(
        [sys.executable, "-c", "import sys, talvorin.__main__\n"
         "print(sorted(m for m in sys.modules if m.startswith('talvorin')), 'numpy' in sys.modules)"],
        capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(SITE)},
    )
    assert r.stdout == "['talvorin', 'talvorin.__main__'] False\n", r.stderr


def test_a_name_that_is_not_utf8_is_shown_as_its_bytes(kit, tmp_path):
    bundle, _ = kit
    proc = subprocess.run(
        [sys.executable, "-m", "talvorin", "render", str(bundle).encode(), b"caf\xe9 \xff\x1b.wav"], cwd=tmp_path,
        capture_output=True, timeout=60, env={**os.environ, "PYTHONPATH": str(SITE)},
    )
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr == b"talvorin: no audio at caf\\xe9 \\xff\\x1b.wav\n"


def test_the_console_script_stops_as_the_module_does(kit, tmp_path):
    # Its stop handlers are set by main: SIGTERM ends it with 143 and the
    # line, not by the signal itself.
    bundle, _ = kit
    t = np.arange(30 * demo.SR) / demo.SR  # long enough to be still rendering when stopped
    long_wav = demo.write_wav(tmp_path / "long.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    work = tmp_path / "work"
    work.mkdir()
    proc = _console_script(["render", bundle, long_wav, "-q"], work)
    deadline = time.monotonic() + 60
    while not writing_into(proc.pid, work):  # ffmpeg is starting
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (143, "", "talvorin: stopped; nothing was written\n")
    assert [p.name for p in work.iterdir()] == ["talvorin"]
