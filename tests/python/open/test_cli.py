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

SITE = Path(talvorin.__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="writing MP4s needs the ffmpeg program")


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli")
    t = np.arange(2 * demo.SR) / demo.SR
    wav = demo.write_wav(root / "speech.wav", 0.4 * np.sin(2 * np.pi * 200 * t))
    return demo.make_bundle(root), wav


def _start(args, cwd, **kw):
    return subprocess.Popen(
        [sys.executable, "-m", "talvorin", *map(str, args)], cwd=cwd,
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
    done, expected, _ = lines[-1]
    assert int(done) == count and int(expected) >= 2 * 20
    assert shown.endswith(b"\n")


def _run(argv, capsys):
    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["render", "ABCDEFGHIJ", "{wav}"], 1, "ABCDEFGHIJ names an avatar held by the rendering service"),
        (["render", "{tmp}/nowhere", "{wav}"], 1, "talvorin: no avatar at {tmp}/nowhere"),
        (["render", "{bundle}", "missing.wav"], 1, "talvorin: no audio at missing.wav"),
        (["render", "{bundle}", "{tmp}/noise.wav"], 1, "talvorin: could not read that audio"),
        (["render", "{bundle}", "{wav}", "-o", "{wav}"], 2, "is the audio file itself; choose another with -o"),
        (["render", "{bundle}", "{tmp}/clip.mp4"], 2, "the output clip.mp4 is the audio file itself"),
        ([], 2, "the following arguments are required: COMMAND"),
        (["render", "{bundle}"], 2, "the following arguments are required: AUDIO"),
        (["render", "{bundle}", "{wav}", "--fast"], 2, "unrecognized arguments: --fast"),
        (["play", "{bundle}"], 2, "invalid choice: 'play'"),
    ],
)
def test_failures_say_one_thing_and_exit_with_their_status(kit, tmp_path, monkeypatch, capsys, argv, status, message):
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
        assert err.count("\n") == 1  # one line
    assert (tmp_path / "clip.mp4").read_bytes() == b"a clip to keep" and wav.stat().st_size > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.mp4", "noise.wav"]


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
    while not any(p.name.startswith(".long.mp4.tmp.") for p in tmp_path.iterdir()):  # frames are being written
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert "Traceback" not in err and out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.wav"]
