"""README.md and the pages of docs/ it links, run as a new user runs them:
every command and code block, as written, from a checkout's root after
`make demo`. A temporary directory stands in for that root: its out/ holds
the demo avatar (tools/demo.py's make_bundle) and a few seconds of speech,
`talvorin` is a command there (the package's `python -m talvorin`, as pip
installs it) and `venv/bin/python` the environment's Python. The server's
examples run against `talvorin serve out/demo-avatar` started here as the
quick start starts it (on a free port: the address in the examples is put
in). The blocks that only install, build in the checkout, or show a
synopsis or a configuration are listed in NOT_RUN with the reason; a block
that is neither run nor listed fails the first test."""

import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import demo
import talvorin

REPO = Path(__file__).resolve().parents[3]
SITE = Path(talvorin.__file__).resolve().parents[1]
PAGES = ["README.md", "docs/live.md", "docs/server.md", "docs/command-line.md", "docs/writing-mp4.md",
         "docs/audio-and-frames.md", "docs/cache.md", "docs/host-protocol.md"]
SPEECH_SECONDS = 3
URL = "http://127.0.0.1:8000/"

# Commands and blocks that are not run, by how they begin, and why.
NOT_RUN = {
    "make ": "builds in the checkout (`make test` is what runs this test)",
    "sudo apt-get install": "installs system packages",
    "python3.11 -m venv": "makes an environment to install into",
    "venv/bin/pip install": "installs the package",
    "talvorin serve AVATAR [": "a synopsis of the options, not a command",
    "render_stream_host_litert render-stream <bundle>": "a synopsis of the host's command line",
    "upstream talvorin": "nginx's configuration",
    "readinessProbe:": "Kubernetes' configuration",
}

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the MP4 examples need the ffmpeg program")


def _blocks(page):
    """(language, text) of each block of `page`: the fenced ones with their
    language, and the indented ones as "shell"."""
    found = []
    lines = (REPO / page).read_text().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            end = lines.index("```", i + 1)
            found.append((line[3:].strip(), "\n".join(lines[i + 1:end]) + "\n"))
            i = end + 1
            continue
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            end = i
            while end < len(lines) and lines[end].startswith("    "):
                end += 1
            found.append(("shell", "\n".join(x[4:] for x in lines[i:end]) + "\n"))
            i = end
            continue
        i += 1
    return found


def _commands(text):
    """The shell commands of an indented block, continued lines joined."""
    return [c.strip() for c in re.sub(r"\\\n\s*", " ", text).splitlines() if c.strip()]


def _not_run(text):
    return next((why for start, why in NOT_RUN.items() if text.lstrip().startswith(start)), None)


def _all(kind):
    """(page, text) of every block that runs, of `kind`: "python", "serve",
    "command" (a line of the shell), "curl"."""
    found = []
    for page in PAGES:
        for language, text in _blocks(page):
            if language != "shell" and _not_run(text):
                continue
            if language in ("python", "py"):
                found.append(("server-python" if URL[:-1].replace("http", "ws") in text else "python", page, text))
            elif language == "sh" and text.startswith("curl "):
                found += [("curl", page, line) for line in text.splitlines()]
            elif language == "shell":
                for command in _commands(text):
                    if _not_run(command):
                        continue
                    found.append(("serve" if command.startswith("talvorin serve") else "command", page, command))
            else:
                found.append(("unknown", page, text))
    return [(page, text) for k, page, text in found if k == kind]


def _ids(items):
    return [f"{page}:{text.strip().splitlines()[0][:40]}" for page, text in items]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The checkout's root as `make demo` leaves it, with `talvorin` and
    `venv/bin/python` to run."""
    root = tmp_path_factory.mktemp("readme")
    out = root / "out"
    out.mkdir()
    demo.make_bundle(out)
    demo.write_wav(out / "speech.wav", demo.speech_like(SPEECH_SECONDS))
    for program, runs in [("bin/talvorin", f"{shlex.quote(sys.executable)} -m talvorin"),
                          ("venv/bin/python", shlex.quote(sys.executable))]:
        (root / program).parent.mkdir(parents=True, exist_ok=True)
        (root / program).write_text(f'#!/bin/sh\nexec {runs} "$@"\n')
        (root / program).chmod(0o755)
    return root


def _env(root):
    return {**os.environ, "PYTHONPATH": str(SITE), "PATH": f"{root / 'bin'}{os.pathsep}{os.environ['PATH']}"}


def _shell(root, command, timeout=30):
    return subprocess.run(["bash", "-c", command], cwd=root, env=_env(root), capture_output=True, text=True,
                          timeout=timeout)


def _frames(samples):
    """The frames a marlith-2 avatar gives for `samples` 16 kHz samples."""
    return math.ceil(samples / 800) + 1


def test_every_block_is_run_or_listed_as_not_run():
    assert not _all("unknown"), f"blocks no test runs: {_all('unknown')}"
    commands = _all("command")
    assert all(c.startswith(("talvorin render ", "venv/bin/python tools/demo.py")) for _, c in commands), commands
    # The README shows every way in, and its two set-up commands.
    readme = [text for _, text in _blocks("README.md")]
    for shown in ["make demo", "make test", "talvorin render ", "avatar.render(", "avatar.live(", "talvorin serve ",
                  "curl "]:
        assert any(shown in text for text in readme), shown


def _speech_samples(root):
    import wave

    with wave.open(str(root / "out" / "speech.wav")) as w:
        return w.getnframes()


def _check_render(out, root, code):
    # The frame shape of a marlith-2 avatar, and one count twice.
    assert "(720, 416, 3) uint8\n" in out
    counts = re.search(r"^(\d+) frames; (\d+) written to out/speech.mp4$", out, re.M)
    assert counts and counts[1] == counts[2] == str(_frames(_speech_samples(root)))
    assert (root / "out" / "speech.mp4").read_bytes()[4:8] == b"ftyp"


def _check_live(out, root, code):
    # Interrupted once its media time reached 2 s: no frame of it after that;
    # each frame carried its 800 samples.
    found = re.fullmatch(r"(\d+) frames, (\d+) samples; interrupted\n", out)
    assert found, out
    frames = int(found[1])
    assert 41 <= frames < _frames(_speech_samples(root)) and int(found[2]) == 800 * frames


def _check_soundfile(out, root, code):
    assert out == f"{_frames(_speech_samples(root))} frames at 16000 Hz\n"


def _check_errors(out, root, code):
    for promised in re.findall(r"# prints: (.*)$", code, re.M):
        assert promised + "\n" in out
    assert not (root / "out" / "missing.mp4").exists()


def _check_int32(out, root, code):
    # A stream whose elements are refused: Failed with the TypeError as detail.
    lines = out.splitlines()
    assert lines[0] == "the render stopped"
    assert lines[1].startswith("TypeError audio must be 16 kHz mono samples") and lines[1].endswith("got int32")


def _check_live_async(out, root, code):
    found = re.fullmatch(r"(\d+) frames at rest, then (\d+) frames of speech \((\d+) in the utterance\)\n", out)
    assert found, out
    # Half a second at rest at 20 frames a second, and more while the first frame is made.
    assert int(found[1]) >= 10
    assert int(found[2]) == int(found[3]) == _frames(_speech_samples(root))


# What each Python block must print, told by a line it holds.
CHECKS = {
    'print(frame.shape, frame.dtype)': _check_render,
    "live.interrupt()": _check_live,
    "soundfile.read(": _check_soundfile,
    "def render_to_mp4(": _check_errors,
    "np.int32": _check_int32,
    "rest_frames=True": _check_live_async,
}


@pytest.mark.parametrize("page, code", _all("python"), ids=_ids(_all("python")))
def test_python_block_runs_as_written(root, page, code):
    checks = [check for marker, check in CHECKS.items() if marker in code]
    assert len(checks) == 1, f"{page}: a block with no check of what it prints (CHECKS):\n{code}"
    if "import soundfile" in code:
        pytest.importorskip("soundfile")
    for stale in ["speech.mp4", "missing.mp4"]:
        (root / "out" / stale).unlink(missing_ok=True)
    run = subprocess.run([sys.executable, "-c", code], cwd=root, env=_env(root), capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, run.stderr
    checks[0](run.stdout, root, code)


@pytest.mark.parametrize("page, command", _all("command"), ids=_ids(_all("command")))
def test_command_runs_as_written(root, page, command):
    if command.startswith("venv/bin/python tools/demo.py"):
        return _demo_as_written(root, command)
    assert command.startswith("talvorin render "), f"{page}: a command no test knows: {command}"
    args = shlex.split(command.split(" #")[0])
    out = args[args.index("-o") + 1]
    (root / out).unlink(missing_ok=True)
    run = _shell(root, command)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"wrote {out} ({_frames(_speech_samples(root))} frames)\n"
    assert (root / out).read_bytes()[4:8] == b"ftyp"


def _demo_as_written(root, command):
    """The demo from a pip install: tools/demo.py of the checkout (copied, so
    that its out/ is this root's) with the environment's Python."""
    place = root / "pip-install"
    (place / "tools").mkdir(parents=True, exist_ok=True)
    for name in ["demo.py", "tflite_kit.py"]:
        shutil.copy(REPO / "tools" / name, place / "tools" / name)
    shutil.copytree(root / "venv", place / "venv", dirs_exist_ok=True)
    run = subprocess.run(["bash", "-c", command], cwd=place, env=_env(root), capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, run.stdout + run.stderr
    out = place / "out"
    assert f"the demo avatar is {out / 'demo-avatar'}; the speech is {out / 'speech.wav'}" in run.stdout
    assert f"wrote {out / 'demo.mp4'}" in run.stdout
    assert (out / "demo.mp4").read_bytes()[4:8] == b"ftyp"


# -- the server's examples ----------------------------------------------------

class _Server:
    def __init__(self, root, command):
        # The command as written, on a free port; exec, so that the signal reaches the server.
        self.proc = subprocess.Popen(["bash", "-c", f"exec {command} --port 0"], cwd=root, env=_env(root),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline()
        found = re.fullmatch(r"serving out/demo-avatar at (http://127\.0\.0\.1:\d+/)\n", line)
        if not found:
            self.stop()
            raise AssertionError(f"the server did not start as the README says: {line!r}")
        self.url = found[1]

    def local(self, text):
        return text.replace(URL, self.url).replace("ws" + URL[4:], "ws" + self.url[4:])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            assert self.proc.wait(10) == 143
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def served(root):
    commands = [command for _, command in _all("serve")]
    assert commands == ["talvorin serve out/demo-avatar"]
    server = _Server(root, commands[0])
    yield server
    server.stop()


@pytest.mark.parametrize("page, command", _all("curl"), ids=_ids(_all("curl")))
def test_curl_example_runs_as_written(root, served, page, command):
    if shutil.which("curl") is None:
        pytest.skip("needs the curl program")
    out = root / shlex.split(command)[shlex.split(command).index("-o") + 1]
    out.unlink(missing_ok=True)
    run = _shell(root, served.local(command))
    assert run.returncode == 0, run.stdout + run.stderr
    assert out.read_bytes()[4:8] == b"ftyp"


@pytest.mark.parametrize("page, code", _all("server-python"), ids=_ids(_all("server-python")))
def test_websocket_client_runs_as_written(root, served, page, code):
    run = subprocess.run([sys.executable, "-c", served.local(code)], cwd=root, env=_env(root), capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    # The utterance's end: every frame of the speech came.
    last = json.loads(run.stdout.strip().splitlines()[-1].replace("'", '"'))
    assert last["frames"] == _frames(_speech_samples(root)) and last["render_seconds"] > 0

