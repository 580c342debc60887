"""The program's end, wherever talvorin._open is at that moment: a daemon
thread decoding an audio file, rendering with a session avatar or calling the
in-process decoder, and a __del__ that the interpreter's end runs and that
calls into _open. Each program must end, with its own exit status."""

import json
import random
import subprocess
import sys
import textwrap

import pytest

from open_support import write_wav

# The moments (seconds after the thread starts) at which the program ends, one
# run each; drawn once from a fixed seed, so a failure names a moment that
# can be run again.
SEED = 35
RUNS = 6
_draw = random.Random(SEED)
MOMENTS = [round(_draw.uniform(0.05, 0.8), 3) for _ in range(RUNS)]

# A program: a daemon thread does `work` in a loop (forever or once), and the
# main thread ends the program with status 7 after `moment` seconds.
_THREAD_AT_EXIT = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import talvorin

    work, avatar, wav, moment = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])

    def render_file():
        av = talvorin.open(avatar)
        [f for f in av.render(wav)]

    def decode():
        import talvorin._ffdecode as ffdecode
        url = b"file:" + os.fsencode(wav)
        while True:
            ffdecode.decode(url, 16000)

    def render_clip():
        av = talvorin.open(avatar)
        t = np.arange(16000 * 3) / 16000
        clip = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
        while True:
            list(av.render(clip))

    threading.Thread(target=globals()[work], daemon=True).start()
    time.sleep(moment)
    sys.exit(7)
    """
)

# A program whose last garbage, collected by the interpreter's end (cyclic, so
# that the final collection finds it, while the modules are still there),
# calls into _open from __del__; it prints what the call gave and whether the
# interpreter was finalizing then.
_DEL_AT_EXIT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import talvorin, talvorin._open as o

    call, avatar = sys.argv[1], sys.argv[2]
    clip = (0.5 * np.sin(np.arange(16000) / 16000 * 2 * np.pi * 440)).astype(np.float32)
    calls = {
        "open": lambda: type(talvorin.open(avatar)).__name__,
        "du": lambda: o._du(avatar) > 0,
        "render": lambda: len(list(talvorin.open(avatar).render(clip))),
    }

    class Late:
        def __init__(self, f, out):
            self.f, self.out, self.cycle = f, out, self

        def __del__(self):
            got = self.f()
            self.out.write(f"{sys.is_finalizing()} {got}\\n")
            self.out.flush()

    Late(calls[call], sys.stdout)
    sys.exit(7)
    """
)


def _ends(script, *args, timeout=120):
    """The exit status of `script` run with `args`, or "hung" when it has not
    ended after `timeout` seconds (it is then killed); and its output."""
    proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "hung", out, err
    return proc.returncode, out, err


@pytest.fixture
def avatar(tmp_path):
    """A session avatar directory (the ondrel2-light stand-in)."""
    directory = tmp_path / "avatar"
    directory.mkdir()
    (directory / "manifest.json").write_text('{"engine": "ondrel2-light"}')
    return directory


@pytest.mark.parametrize("work", ["render_file", "decode", "render_clip"])
def test_a_daemon_thread_in_open_leaves_the_program_its_exit_status(tmp_path, avatar, work):
    # CPython ends a daemon thread that takes the GIL while the program ends;
    # that end unwinding _open's frames dropped their references without the
    # GIL (SIGSEGV) or met a destructor that took the GIL again (SIGABRT).
    # Twenty minutes at 8 kHz: ffmpeg runs for a good part of the moments.
    wav = write_wav(tmp_path / "long.wav", seconds=1200, rate=8000, channels=1)
    runs = [subprocess.Popen([sys.executable, "-c", _THREAD_AT_EXIT, work, str(avatar), str(wav), str(m)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for m in MOMENTS]
    ended = []
    for proc in runs:
        try:
            _, err = proc.communicate(timeout=120)
            ended.append((proc.returncode, err))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            ended.append(("hung", ""))
    failed = {m: got for m, got in zip(MOMENTS, ended) if got[0] != 7}
    assert not failed, f"seed {SEED}: moment -> (status, stderr) {failed}"


@pytest.mark.parametrize("call", ["open", "du", "render"])
def test_a_del_run_by_the_interpreters_end_calls_into_open_and_the_program_ends(avatar, call):
    # The finalizing thread itself must never park: it used to wait for ever
    # at its first release of the GIL.
    status, out, err = _ends(_DEL_AT_EXIT, call, avatar, timeout=60)
    assert status == 7, err
    expected = {"open": "True Avatar", "du": "True True", "render": "True 25"}[call]
    assert out == expected + "\n", err
