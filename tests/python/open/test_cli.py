"""`python -m talvorin render AVATAR AUDIO [-o OUT.mp4]` on the demo avatar."""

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
import talvorin.__main__ as cli
from host_kit import STOPS_AT_DEFAULT
from open_support import cli_kit, writing_into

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
    assert "rendering" not in err  # standard error is no terminal: no progress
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
    lines = re.findall(r"\rrendering: (\d+) of (\d+) frames, real-time factor (\d+\.\d\d)", shown.decode())
    assert lines, shown
    assert {int(expected) for _, expected, _ in lines} == {count}  # the frame rule, from the first line on
    assert int(lines[-1][0]) == count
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


def test_the_real_time_factor_runs_from_the_first_frame(monkeypatch, capsys):
    now = [100.0]
    monkeypatch.setattr(cli.time, "perf_counter", lambda: now[0])
    progress = cli._Progress(20, 41)
    now[0] += 30.0  # the avatar and the audio start up
    progress(1)
    for done in range(2, 42):
        now[0] += 0.1  # 0.1 s for each frame of 0.05 s
        progress(done)
    progress.end()
    shown = re.findall(r"\rrendering: (\d+) of (\d+) frames(?:, real-time factor ([\d.]+))?", capsys.readouterr().err)
    assert shown[0] == ("1", "41", "")
    assert {factor for _, _, factor in shown[1:]} == {"2.00"} and shown[-1][:2] == ("41", "41")


def test_the_last_count_is_of_the_frames_written_where_the_estimate_was_off(capsys):
    # A container's length can include padding (MP3): the estimate says 81,
    # the render gives 80, and the line ends at "80 of 80".
    progress = cli._Progress(20, 81)
    for done in range(1, 81):
        progress(done)
    progress.end(80)
    assert capsys.readouterr().err.rsplit("\r", 1)[-1].startswith("rendering: 80 of 80 frames")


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
        (["render", "{bundle}", "{tmp}/clip.mp4"], 2, "the output clip.mp4 is the audio file itself", None),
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
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.mp4", "noise.wav"]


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
    assert (status, err) == (0, "") and re.fullmatch(r"wrote \./- \(\d+ frames\)\n", out)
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

    def write(avatar, audio, path, *, progress=None, replaced=None):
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
         "wrote ", "e\\x1b]0;pwned\\x07\\x9b2J\\udc9b.mp4", " (41 frames)"),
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


def test_help_documents_the_command_and_service_avatars(capsys):
    status, out, _ = _run(["--help"], capsys)
    assert status == 0
    assert "python -m talvorin render AVATAR AUDIO [-o OUT.mp4]" in out and "rendering service" in out
    status, out, _ = _run(["render", "--help"], capsys)
    assert status == 0
    for text in ["-o OUT.mp4", "AVATAR", "AUDIO", "real-time factor", "Exit status", "rendering service"]:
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
    assert err.splitlines() == [f"talvorin: wrote {shown}, but its directory could not be synced: "
                                "input/output error; a crash may still undo the write"]
