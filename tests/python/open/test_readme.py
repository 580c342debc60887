"""README.md as a new user meets it: `make demo`, then its Python examples and
its command line run as written from the checkout's root. A temporary
directory stands in for that root: the demo writes its out/ there, and the
examples run there, so the checkout's own out/ is never touched."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import talvorin

REPO = Path(__file__).resolve().parents[3]
README = REPO / "README.md"
SITE = Path(talvorin.__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the MP4 examples need the ffmpeg program")


def _python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.S | re.M)


def _commands():
    return [line.strip() for line in README.read_text().splitlines() if line.startswith("    python -m talvorin ")]


def _env():
    """The package on the path, as an installed one is; tools/demo.py finds its
    own kit beside it, as `python tools/demo.py` does for a `pip install .`."""
    return {**os.environ, "PYTHONPATH": str(SITE)}


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """Where `make demo` left its out/: the demo script, run as the Makefile runs
    it but into the out/ of a temporary directory."""
    root = tmp_path_factory.mktemp("readme")
    out = root / "out"
    run = subprocess.run(
        [sys.executable, str(REPO / "tools" / "demo.py"), str(out)],
        cwd=root, env=_env(), capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    avatar, speech = out / "demo-avatar", out / "speech.wav"
    assert f"the demo avatar is {avatar}; the speech is {speech}" in run.stdout
    assert f"wrote {out / 'demo.mp4'}" in run.stdout
    assert (avatar / "manifest.json").is_file() and speech.stat().st_size > 44
    return root


def test_python_examples_run_as_written(root, monkeypatch, capsys):
    blocks = _python_blocks()
    assert len(blocks) == 3
    for stale in ["speech.mp4", "missing.mp4"]:
        (root / "out" / stale).unlink(missing_ok=True)
    monkeypatch.chdir(root)
    outputs = []
    for code in blocks:
        exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})
        outputs.append(capsys.readouterr().out)

    # Rendering and writing the MP4: the frame shape of a marlith-2 avatar and one count twice.
    assert "(720, 416, 3) uint8\n" in outputs[0]
    counts = re.search(r"^(\d+) frames; (\d+) written to out/speech.mp4$", outputs[0], re.M)
    assert counts and counts[1] == counts[2] and int(counts[1]) > 0
    assert (root / "out" / "speech.mp4").stat().st_size > 0
    # The errors to catch, and what each "# prints:" comment promises.
    for promised in re.findall(r"# prints: (.*)$", blocks[1], re.M):
        assert promised + "\n" in outputs[1]
    assert not (root / "out" / "missing.mp4").exists()
    # An int32 array: a stream whose elements are refused, so Failed with the TypeError as detail.
    lines = outputs[2].splitlines()
    assert lines[0] == "the render stopped"
    assert lines[1].startswith("TypeError audio must be 16 kHz mono samples") and lines[1].endswith("got int32")


def test_command_line_runs_as_written(root):
    commands = _commands()
    assert commands, "the README shows the command line"
    for command in commands:
        args = shlex.split(command)
        out = root / args[args.index("-o") + 1]
        out.unlink(missing_ok=True)
        run = subprocess.run(
            [sys.executable, *args[1:]], cwd=root, env=_env(), capture_output=True, text=True, timeout=300
        )
        assert run.returncode == 0, run.stderr
        assert re.fullmatch(rf"wrote {re.escape(args[args.index('-o') + 1])} \(\d+ frames\)\n", run.stdout)
        assert out.stat().st_size > 0
