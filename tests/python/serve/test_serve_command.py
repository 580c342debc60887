"""The server's command line: its start-up errors, its serving line, and the
stop signals ending it with renders in progress and nothing left behind."""

import asyncio
import http.client
import json
import os
import signal
import subprocess
import sys
import threading

import aiohttp
import pytest

from serve_support import COMMAND, children, make_avatar, speech, start, write_wav


def run_command(*args, env=None, cwd=None):
    environment = {**os.environ, **(env or {})}
    return subprocess.run([*COMMAND, *args], capture_output=True, text=True, timeout=60, env=environment, cwd=cwd,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def avatar(tmp_path):
    return make_avatar(tmp_path)


def test_a_bad_avatar_fails_at_start_as_render_does(tmp_path):
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "manifest.json").write_text("{")
    wav = write_wav(tmp_path / "s.wav", speech(0.5))
    for name in ("missing", "broken"):
        served = run_command(name, "--port", "0", cwd=tmp_path)
        rendered = subprocess.run([sys.executable, "-m", "talvorin", "render", name, str(wav), "-o", "x.mp4"],
                                  capture_output=True, text=True, timeout=60, cwd=tmp_path)
        assert (served.returncode, served.stdout) == (1, "")
        assert served.stderr == rendered.stderr and served.stderr.startswith("talvorin: ")


@pytest.mark.parametrize("args, text", [
    (["--renders", "0"], "must be 1 or more"),
    (["--port", "70000"], "not a port"),
    (["--queue", "-1"], "must be 0 or more"),
    (["--max-upload", "lots"], "not a size (bytes, or with K, M or G, as in 10MiB): 'lots'"),
    (["--max-upload", "10TiB"], "not a size"),
    (["--max-seconds", "0"], "must be a number of seconds above 0"),
    (["--max-seconds", "nan"], "must be a number of seconds above 0"),
    (["--tts-command", "speak --to out.wav"], "must take the WAV's path as the word {out}"),
    (["--unknown"], "unrecognized arguments"),
])
def test_a_wrong_command_line_exits_2(avatar, args, text):
    got = run_command(str(avatar), *args)
    assert got.returncode == 2 and text in got.stderr and got.stdout == ""


def test_without_its_packages_it_names_the_install_command(tmp_path, avatar):
    for name in ("aiohttp", "simplejpeg"):
        shadow = tmp_path / name
        shadow.mkdir(parents=True, exist_ok=True)
        (shadow / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    got = run_command(str(avatar), "--port", "0", env=env)
    assert got.returncode == 2 and got.stdout == ""
    assert got.stderr.splitlines() == ["talvorin: the server needs its extra packages: pip install 'talvorin[serve]'"]


def test_it_listens_on_loopback_and_says_where(avatar, tmp_path):
    served = start(avatar, cwd=tmp_path)
    try:
        assert served.serving == f"serving {avatar} at {served.url}"
        assert served.url.startswith("http://127.0.0.1:") and not served.url.endswith(":0/")
    finally:
        assert served.stop(signal.SIGINT) == 130
    assert served.proc.stdout.read() == ""  # the serving line, once


def test_a_taken_port_fails_with_one_line(avatar):
    served = start(avatar)
    try:
        port = served.url.rsplit(":", 1)[1].rstrip("/")
        got = run_command(str(avatar), "--port", port)
        assert got.returncode == 1 and got.stdout == ""
        assert got.stderr.splitlines()[-1].startswith(f"talvorin: cannot listen on 127.0.0.1 port {port}")
    finally:
        served.stop()


def _metric(served, name):
    conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_stop_signal_ends_renders_and_leaves_nothing(avatar, tmp_path, signum, status):
    private = tmp_path / "tmp"
    private.mkdir()
    wav = write_wav(tmp_path / "long.wav", speech(30.0)).read_bytes()
    served = start(avatar, "--renders", "2", env={"TMPDIR": str(private)})
    hosts = children(served.proc.pid)
    assert len(hosts) == 2  # a render-stream host per slot
    posted = {}

    def post():
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=30)
        try:
            conn.request("POST", "/render", body=wav)
            response = conn.getresponse()
            posted["status"] = response.status
            posted["body"] = response.read()
        except (ConnectionError, http.client.HTTPException) as e:
            posted["error"] = e
        finally:
            conn.close()

    poster = threading.Thread(target=post)

    async def go():
        async with aiohttp.ClientSession() as session, session.ws_connect(served.ws_url) as ws:
            await ws.send_bytes(speech(4.0))
            assert (await ws.receive()).type == aiohttp.WSMsgType.BINARY  # a live render under way
            poster.start()
            while _metric(served, "talvorin_renders_running") != 2:  # and the POST's render
                await asyncio.sleep(0.02)
            served.proc.send_signal(signum)
            while True:  # the rest of the frames made, then the end
                msg = await ws.receive()
                if msg.type != aiohttp.WSMsgType.BINARY:
                    return msg, ws.close_code

    try:
        msg, code = asyncio.run(asyncio.wait_for(go(), 30))
        got = served.proc.wait(10)
    finally:
        if served.proc.poll() is None:
            served.proc.kill()
        poster.join(30)
    assert got == status
    # The live connection heard that the server stops; the POST got no MP4.
    if msg.type == aiohttp.WSMsgType.TEXT:
        assert json.loads(msg.data)["interrupted"] is True
    else:
        assert code == 1001
    assert posted.get("status") != 200
    for pid in hosts:  # the hosts have ended (and were reaped)
        assert not os.path.exists(f"/proc/{pid}")
    assert list(private.iterdir()) == []


def test_every_address_is_warned_about(tmp_path):
    # The warning comes before anything opens or listens: a missing avatar
    # ends the run there, so nothing here listens beyond loopback.
    got = run_command("missing", "--host", "0.0.0.0", "--port", "0", cwd=tmp_path)
    lines = got.stderr.splitlines()
    assert got.returncode == 1
    assert lines[0] == ("talvorin: warning: listening on 0.0.0.0: the avatar is open to every machine that can "
                        "reach this one")
    assert lines[1] == "talvorin: no avatar at missing"


def _has_ipv6_loopback():
    import socket

    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not _has_ipv6_loopback(), reason="no IPv6 loopback here")
def test_an_ipv6_loopback_address_is_served_by_its_names(avatar):
    served = start(avatar, "--host", "::1")
    try:
        port = int(served.url.rsplit(":", 1)[1].rstrip("/"))
        assert served.url == f"http://[::1]:{port}/"
        statuses = {}
        for host in (f"[::1]:{port}", f"localhost:{port}", f"127.0.0.1:{port}"):
            conn = http.client.HTTPConnection("::1", port, timeout=10)
            conn.putrequest("GET", "/avatar", skip_host=True)
            conn.putheader("Host", host)
            conn.endheaders()
            statuses[host.rsplit(":", 1)[0]] = conn.getresponse().status
            conn.close()
    finally:
        served.stop()
    assert statuses == {"[::1]": 200, "localhost": 200, "127.0.0.1": 403}


def test_an_audio_file_given_as_the_avatar_is_named_for_what_it_is(tmp_path):
    wav = write_wav(tmp_path / "speech.wav", speech(0.2))
    got = run_command(str(wav), "--port", "0")
    assert got.returncode == 1 and got.stdout == ""
    assert got.stderr.splitlines() == [
        f"talvorin: {wav} looks like an audio file, not an avatar: the server takes the avatar, python -m "
        "talvorin serve AVATAR, and the speech comes by its page or its API"]


@pytest.mark.parametrize("size, shown", [("10MiB", "10 MiB"), ("10M", "10 MiB"), ("3k", "3 KiB"), ("1G", "1 GiB"),
                                         ("1500", "1500 bytes")])
def test_sizes_are_taken_with_their_units(size, shown):
    from talvorin._serve.command import _parser, size_text

    assert size_text(_parser().parse_args(["a", "--max-upload", size]).max_upload) == shown


def test_the_servers_started_here_get_short_host_bounds(tmp_path):
    """What serve_support.start gives each server: its hosts' bounds short,
    set as the engine's module loads and not before."""
    from serve_support import HOST_BOUNDS, short_bounds_path

    code = ("import sys, dataclasses; import talvorin.__main__; print('talvorin._marlith2._engine' in sys.modules); "
            "import talvorin._marlith2._engine as e; print(dataclasses.asdict(e.Bounds()))")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([short_bounds_path(), os.environ.get("PYTHONPATH", "")])}
    got = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         cwd=tmp_path)
    assert got.stdout.splitlines() == ["False", str(HOST_BOUNDS)], got.stderr
