"""The render-stream host end to end, from outside: command line, READY line,
PCM steps, flush and reset, frame records, exit statuses and the log."""

import json
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

from conftest import HOST_PROGRAM, host_env, run_host
from launcher import STEP_FLUSH, STEP_RESET, Launcher
from talvorin._marlith2 import _host_internals as H

P = "[render-stream-host-litert] "
FRAME = 720 * 416 * 3
READY_PLAIN = b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
IDENTITY_LUT = [list(range(256))] * 3
NOT_APPLIED_TAIL = (". The frames are the raw model output. A container carries the correction only if its "
                    "producer packed one, so this says nothing about whether the identity HAS one; it is not an "
                    "error and the render proceeds.")
DISABLED = ("colour-correct: DISABLED by MARLITH2_COLOR_CORRECT=0 \u2014 the frames are the RAW model output and "
            "will NOT match a live session's colours. This switch exists to isolate the renderer for "
            "measurement; it is not a serving mode.")


def canon_bytes():
    return np.random.default_rng(3).uniform(0, 1, 74880).astype("<f4").tobytes()


@pytest.fixture(scope="module")
def bundles(tmp_path_factory, m2_models):
    """A combined bundle, the same with an identity LUT, and a two-model bundle."""
    root = tmp_path_factory.mktemp("bundles")
    canon = canon_bytes()
    plain = root / "plain"
    plain.mkdir()
    shutil.copy(m2_models["combined"], plain / "combined_litert.tflite")
    (plain / "canon.bin").write_bytes(canon)
    lut = root / "lut"
    shutil.copytree(plain, lut)
    (lut / "color.json").write_text(json.dumps({"lut": IDENTITY_LUT}))
    split = root / "split"
    split.mkdir()
    shutil.copy(m2_models["identity"], split / "identity.tflite")
    shutil.copy(m2_models["shared"], split / "shared-enc.tflite")
    (split / "canon.bin").write_bytes(canon)
    return {"plain": plain, "lut": lut, "split": split}


@pytest.fixture
def env(tmp_path):
    return host_env(HOME=str(tmp_path), TALVORIN_DEPS_DIR=str(tmp_path / "deps"))


def log_lines(text):
    return [l for l in text.splitlines() if not l.startswith("INFO: ")]  # LiteRT's own notices


# --- command line -----------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["render-stream"], ["", "-x"], ["--engine"], ["--threads", "4"]])
def test_usage_without_a_bundle(args):
    r = run_host(args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == P + ("usage: render_stream_host_litert render-stream <bundle> "
                                     "[--engine <dir|.engine>] [--threads N]\n")


@pytest.mark.parametrize("args", [["--threads", "abc"], ["bundle", "--threads", "1.5"], ["--threads", ""]])
def test_threads_not_an_integer_ends_with_status_1_before_the_bundle(args):
    r = run_host(args)
    assert (r.returncode, r.stdout) == (1, b"")
    assert "usage:" not in r.stderr.decode() and "warming up" not in r.stderr.decode()
    assert "ValueError: invalid literal for int() with base 10" in r.stderr.decode()


@pytest.mark.parametrize("args,threads", [
    (["render-stream", "B"], None),                     # CPU default
    (["B", "render-stream", "--threads", " +3 "], 3),  # sign and blanks allowed
    (["-v", "B", "other"], None),                       # a dash item is skipped alone; later positionals ignored
    (["--threads", "2", "--threads", "5", "B"], 5),     # the last option wins
    (["--threads", "-4", "B"], None),                   # 0 or less: the default
    (["--engine", "-odd", "B"], None),                  # an option's value is taken whatever it looks like
])
def test_command_line_scan(tmp_path, args, threads):
    bundle = tmp_path / "B"
    bundle.mkdir()
    r = subprocess.run([str(HOST_PROGRAM), *args], capture_output=True, cwd=tmp_path, env=host_env())
    first = r.stderr.decode().splitlines()[0]
    assert first.startswith(P + "warming up identity=B threads=")
    if threads is not None:
        assert first == P + f"warming up identity=B threads={threads} ..."
    assert r.returncode == 3 and r.stdout == b""  # an empty directory is a bundle fault


# --- READY line and the ready log line --------------------------------------------

def test_ready_line_without_colour(bundles, env):
    with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
        assert host.ready_raw == READY_PLAIN
        status, records, rest, err = host.finish()
    assert (status, records, rest) == (0, [], b"")
    lines = log_lines(err)
    assert lines[0].startswith(P + "warming up identity=")
    assert lines[1] == P + "colour-correct: NOT APPLIED \u2014 this container carries no color.json" + NOT_APPLIED_TAIL
    assert lines[-2:] == [P + "ready 416x720 @20fps  model=combined_litert.tflite", P + "stdin closed \u2014 exiting"]


def test_ready_line_with_an_identity_lut(bundles, env):
    sha = __import__("hashlib").sha256(np.array(IDENTITY_LUT, np.uint8).tobytes()).hexdigest()
    with Launcher(HOST_PROGRAM, bundles["lut"], env=env) as host:
        assert host.ready_raw == ('READY {"fps":20,"width":416,"height":720,"sample_rate":16000,'
                                  '"color":{"kind":"lut","sha256":"%s"}}\n' % sha).encode()
        status, _, _, err = host.finish()
    assert status == 0
    assert P + "colour-correct: APPLIED \u2014 " in err
    assert "R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0" in err


def test_colour_switched_off_reads_no_member(bundles, env):
    with Launcher(HOST_PROGRAM, bundles["lut"], env={**env, "MARLITH2_COLOR_CORRECT": " OFF "}) as host:
        assert host.ready_raw == READY_PLAIN
        status, _, _, err = host.finish()
    assert status == 0 and P + DISABLED in log_lines(err)


# --- streaming --------------------------------------------------------------------

def test_flush_renders_from_silence_then_ends_each_flush_once(bundles, env):
    with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
        first = host.flush()
        assert [i for i, _ in first] == list(range(3, 25))
        assert all(len(f) == FRAME for _, f in first)
        assert first[0][1] == first[1][1] and first[1][1] != first[2][1]
        assert host.flush() == []  # a second flush gives the end marker alone
        host.word(STEP_RESET)
        again = host.flush()
        assert [i for i, _ in again] == list(range(3, 25))
        assert again[0][1] == first[0][1]  # a new stream from the same silence
        status, records, rest, _ = host.finish()
    assert (status, records, rest) == (0, [], b"")


def test_steps_in_pieces_and_whole_give_the_same_records(bundles, env):
    audio = np.sin(np.arange(60000) / 37.0).astype(np.float32) * 0.5
    results = []
    for pieces in ([audio], np.array_split(audio, 17)):
        with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
            for p in pieces:
                host.step(p)
            host.step(np.zeros(0, np.float32))  # an empty step is a valid message
            results.append(host.flush())
            host.finish()
    assert [i for i, _ in results[0]] == list(range(3, 3 + len(results[0])))
    assert results[0] == results[1]


def test_records_arrive_as_soon_as_a_chunk_is_complete(bundles, env):
    with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
        host.step(np.zeros(25600, np.float32))
        records = host.read_records(22)
        assert [i for i, _ in records] == list(range(3, 25))
        host.word(STEP_RESET)
        host.step(np.zeros(25600, np.float32))
        assert host.read_record()[0] == 3
        host.finish()


# --- ends of the stream -----------------------------------------------------------

@pytest.mark.parametrize("word", [16777217, 0xFFFFFFFD])
def test_protocol_desync(bundles, env, word):
    with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
        host.send_raw(struct.pack("<I", word) + b"\0" * 64)
        status, records, rest, err = host.finish()
    assert (status, records, rest) == (1, [], b"")
    assert log_lines(err)[-1] == P + f"bad step size {word} \u2014 protocol desync"


@pytest.mark.parametrize("tail", [b"", b"\x10", b"\x10\x00\x00", struct.pack("<I", 16) + b"\0" * 63])
def test_end_of_input_anywhere_exits_0(bundles, env, tail):
    with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
        host.send_raw(tail)
        status, records, rest, err = host.finish()
    assert (status, records, rest) == (0, [], b"")
    assert log_lines(err)[-1] == P + "stdin closed \u2014 exiting"


def test_largest_step_is_accepted(bundles, env):
    with Launcher(HOST_PROGRAM, bundles["plain"], env=env) as host:
        host.send_raw(struct.pack("<I", 1 << 24))  # a valid word: the host waits for its payload
        status, records, _, err = host.finish()
    assert status == 0 and records == [] and "protocol desync" not in err


def test_closed_stdout_ends_with_status_1(bundles, env):
    proc = subprocess.Popen([str(HOST_PROGRAM), str(bundles["plain"])], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert proc.stdout.readline() == READY_PLAIN
    proc.stdout.close()  # the launcher goes away; the host is not killed by SIGPIPE
    proc.stdin.write(struct.pack("<I", STEP_FLUSH))
    proc.stdin.flush()
    err = proc.stderr.read().decode()
    assert proc.wait(60) == 1, err
    assert "Broken pipe" in err


@pytest.mark.parametrize("fd", [0, 1])
def test_start_without_stdin_or_stdout_fails_before_any_work(bundles, env, fd):
    # A descriptor opened later would take the missing stream's number: the
    # host must not read a file as its input or write frames into one.
    r = subprocess.run([str(HOST_PROGRAM), str(bundles["plain"])], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE if fd == 0 else subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=env, preexec_fn=lambda: os.close(fd), timeout=120)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert "warming up" not in err and "ready " not in err
    assert f"standard {'input' if fd == 0 else 'output'} is not open" in err
    if fd == 0:
        assert r.stdout == b""


def test_two_model_bundle_splits_the_threads(bundles, env):
    if not shutil.which("taskset"):
        pytest.skip("taskset is not installed")
    try:
        os.sched_setaffinity(0, os.sched_getaffinity(0))
        cpus = sorted(os.sched_getaffinity(0))[:2]
    except OSError:
        pytest.skip("no affinity control")
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), str(HOST_PROGRAM), "render-stream", str(bundles["split"]),
           "--threads", "8"]
    r = subprocess.run(cmd, input=b"", capture_output=True, env=env, timeout=120)
    assert r.returncode == 0
    assert P + f"2-interpreter split: threads 8 -> {max(1, len(cpus) // 2)} (<= cores/2)" in r.stderr.decode()
    r = subprocess.run(cmd[:4] + [str(bundles["plain"]), "--threads", "8"], input=b"", capture_output=True,
                       env=env, timeout=120)
    assert r.returncode == 0 and "2-interpreter split" not in r.stderr.decode()


# --- pieces without an outside view -----------------------------------------------

def test_throughput_line_is_rate_limited_and_never_divides_by_zero():
    now = [100.0]
    log = H.ThroughputLog(lambda: now[0])
    assert log.after_step(0.5, 10, 8.0) is None       # not 5 s yet
    now[0] = 105.0
    assert log.after_step(0.5, 10, 8.0) is None       # exactly 5.0 s is not more than 5.0
    now[0] = 105.5
    assert log.after_step(None, 0, 0.0) is None       # no chunk since the reset
    assert log.after_step(0.5, 10, 8.0) == "rtf=0.500 chunks=10 fps=40.0"
    now[0] = 110.0
    assert log.after_step(0.5, 10, 8.0) is None       # measured from the last line
    now[0] = 111.0
    assert log.after_step(0.0, 3, 0.0) == "rtf=0.000 chunks=3 fps=inf"


def test_colour_loading_outcomes(tmp_path, monkeypatch):
    monkeypatch.delenv("MARLITH2_COLOR_CORRECT", raising=False)
    d = tmp_path / "b"
    d.mkdir()
    cc, line = H.load_color_correct(str(d))
    assert cc is None and line == ("colour-correct: NOT APPLIED \u2014 this container carries no color.json"
                                   + NOT_APPLIED_TAIL)
    (d / "color.json").write_text("{not json")
    cc, line = H.load_color_correct(str(d))
    assert cc is None and line.startswith("colour-correct: NOT APPLIED \u2014 color.json is present but is not "
                                          "parsable json (")
    (d / "color.json").write_text(json.dumps({"gain": [1.0, 1.5, 2.0], "bias": [0.0, -1.0, 3.5]}))
    cc, line = H.load_color_correct(str(d))
    assert cc is not None and line == "colour-correct: APPLIED \u2014 " + cc.describe()
    monkeypatch.setenv("MARLITH2_COLOR_CORRECT", "No")
    assert H.load_color_correct(str(tmp_path / "missing")) == (None, DISABLED)
