"""What the server holds against a careless or hostile client, and what it
says: the headers of every answer, forms, the length and size bounds, the
spoken text of POST /say, a private directory removed, a malformed request,
wildcard binds, the open-file limit, a stop while a POST waits, a render
host stopped, an audio reader killed."""

import http.client
import json
import os
import re
import signal
import sys
import textwrap
import threading
import time

import pytest

from serve_support import children, frame_count, make_avatar, speech, start, write_wav
from test_serve_api import request

_FAKE_TTS = textwrap.dedent('''\
    import array, json, math, sys, wave
    text = sys.stdin.read()
    with open({record!r}, "a") as f:
        f.write(json.dumps({{"argv": sys.argv[1:], "text": text}}) + "\\n")
    if text == "fail":
        sys.stderr.write("no voice for that\\n")
        sys.exit(3)
    tone = array.array("h", (int(12000 * math.sin(i * 0.06) * (1 + math.sin(i * 0.002))) for i in range(8000)))
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000); w.writeframes(tone.tobytes())
''')


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve-guards")
    avatar = make_avatar(root)
    private = root / "tmp"
    private.mkdir()
    record = root / "tts.jsonl"
    tts = root / "tts.py"
    tts.write_text(_FAKE_TTS.format(record=str(record)))
    served = start(avatar, "--max-seconds", "1.5", "--max-upload", "200KiB",
                   "--tts-command", f"{sys.executable} {tts} {{out}}", env={"TMPDIR": str(private)})
    yield served, root, private, record
    assert served.stop() == 143


# The line each request logs: method, path, status, seconds.
_REQUEST_LINE = re.compile(r"^[A-Z]+ \S* \d{3} \d+\.\d{3}s$")


def _json(body):
    return json.loads(body)


def _metrics(served):
    _, _, body = request(served, "GET", "/metrics")
    values = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


def test_every_answer_carries_the_frame_and_type_guards(kit):
    served = kit[0]
    port = served.host.rsplit(":", 1)[1]
    for method, path, headers, body in [
        ("GET", "/", {}, None),
        ("GET", "/nowhere", {}, None),
        ("GET", "/avatar", {"Host": f"evil.example:{port}"}, None),
        ("POST", "/render", {}, b""),
        ("GET", "/live", {"Origin": "http://evil.example"}, None),  # a WebSocket refused
        ("GET", "/live", {"Connection": "Upgrade", "Upgrade": "websocket"}, None),  # a broken handshake
    ]:
        host = headers.pop("Host", None)
        conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
        conn.putrequest(method, path, skip_host=True)
        conn.putheader("Host", host or served.host)
        for name, value in headers.items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        got = conn.getresponse()
        got.read()
        conn.close()
        assert got.getheader("X-Content-Type-Options") == "nosniff", (method, path, got.status)
        assert got.getheader("Content-Security-Policy") == "frame-ancestors 'self'", (method, path, got.status)


def test_a_form_upload_renders_its_first_file(kit, tmp_path):
    served = kit[0]
    wav = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
    boundary = "b0undary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"s.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n").encode() + wav + f"\r\n--{boundary}--\r\n".encode()
    status, headers, answer = request(served, "POST", "/render", body,
                                      headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 200, answer
    assert headers["X-Talvorin-Frames"] == str(frame_count(8000))


def test_the_length_bound_refuses_long_audio_and_is_no_failed_render(kit, tmp_path):
    served = kit[0]
    wav = write_wav(tmp_path / "long.wav", speech(3.0)).read_bytes()
    status, _, body = request(served, "POST", "/render", wav)
    assert status == 413, body
    assert _json(body) == {"error": "the audio is longer than this server takes (1.5 seconds at most; its "
                                    "--max-seconds option sets that)", "cause": None, "type": "too_large"}
    status, _, body = request(served, "POST", "/render", b"x" * 300_000)
    assert status == 413 and "(200 KiB at most; its --max-upload option sets that)" in _json(body)["error"]
    values = _metrics(served)
    failed = sum(v for k, v in values.items() if k.startswith("talvorin_renders_failed_total{"))
    started = sum(v for k, v in values.items() if k.startswith("talvorin_renders_started_total{"))
    assert failed <= started
    assert values['talvorin_requests_refused_total{api="render",reason="too_large"}'] >= 2


def test_metrics_count_each_render_once_and_refusals_apart_by_reason(kit, tmp_path):
    """Every render started ends as finished, failed or interrupted, each
    counted once; a request refused before its render (its size, its
    length, its kind) is no render, counted by its reason."""
    served = kit[0]
    long = write_wav(tmp_path / "long.wav", speech(3.0)).read_bytes()  # beyond --max-seconds
    short = write_wav(tmp_path / "short.wav", speech(0.5)).read_bytes()
    before = _metrics(served)
    for body, headers, status in [
        (b"not audio at all", {}, 400),
        (b"x" * 300_000, {}, 413),
        (long, {}, 413),
        (short, {"Content-Type": "multipart/mixed; boundary=x"}, 415),
        (short, {}, 200),
    ]:
        assert request(served, "POST", "/render", body, headers=headers)[0] == status
    change = {name: value - before.get(name, 0) for name, value in _metrics(served).items()
              if "_total{" in name and value != before.get(name, 0)}
    assert change == {
        'talvorin_renders_started_total{api="render"}': 2,
        'talvorin_renders_finished_total{api="render"}': 1,
        'talvorin_renders_failed_total{api="render",cause="bad_audio"}': 1,
        'talvorin_requests_refused_total{api="render",reason="too_large"}': 2,
        'talvorin_requests_refused_total{api="render",reason="unsupported_media"}': 1,
    }


@pytest.mark.parametrize("body, kind", [("text/plain", "text"), ("application/json", "json")])
def test_say_speaks_the_text_given_on_standard_input(kit, body, kind):
    served, _, private, record = kit
    text = "--help; $(rm -rf ~) 'quoted' \N{SNOWMAN}"
    payload = text.encode() if kind == "text" else json.dumps({"text": text}).encode()
    status, headers, answer = request(served, "POST", "/say", payload,
                                      headers={"Content-Type": body, "Origin": f"http://{served.host}"})
    assert status == 200, answer
    assert headers["Content-Type"] == "video/mp4" and headers["X-Talvorin-Frames"] == str(frame_count(8000))
    said = json.loads(record.read_text().splitlines()[-1])
    assert said["text"] == text  # on standard input, never an argument
    assert len(said["argv"]) == 1 and said["argv"][0].startswith(str(private))
    assert [list(p.iterdir()) for p in private.iterdir()] == [[]]


@pytest.mark.parametrize("body, headers, status, kind, message", [
    (b"   ", {}, 400, "bad_request", "there is no text to say"),
    (b"x" * 1001, {}, 413, "too_large", "the text is longer than this server says (1000 characters at most)"),
    (b'{"words": "hi"}', {"Content-Type": "application/json"}, 400, "bad_request", 'the JSON body must be {"text"'),
    (b"fail", {}, 500, "failed", "the text-to-speech command failed (exit status 3)"),
])
def test_say_errors(kit, body, headers, status, kind, message):
    served = kit[0]
    got, _, answer = request(served, "POST", "/say", body, headers=headers)
    error = _json(answer)
    assert (got, error["type"]) == (status, kind) and error["error"].startswith(message), error
    if kind == "failed":
        assert error["cause"] == "no voice for that"


def test_a_removed_private_directory_is_made_again(kit, tmp_path):
    import shutil

    served, _, private, _ = kit
    (workdir,) = private.iterdir()
    shutil.rmtree(workdir)
    wav = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
    status, _, body = request(served, "POST", "/render", wav)
    assert status == 200, body
    assert request(served, "GET", "/healthz")[0] == 200
    assert oct(workdir.stat().st_mode & 0o777) == oct(0o700)


def test_a_malformed_request_logs_one_line(kit):
    import socket
    import uuid

    served = kit[0]
    host, port = served.host.rsplit(":", 1)
    mark = uuid.uuid4().hex
    before = len(served.log)
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: " + served.host.encode() + b"\r\nBad Header\x1b[31m\r\n\r\n")
        assert sock.recv(100).split(b" ")[1] == b"400"
    # A request after it, whose line comes after what the malformed one logged.
    assert request(served, "GET", f"/{mark}")[0] == 404
    served.wait_log(mark)
    lines = served.log[before:]
    new = [line for line in lines[:lines.index(next(line for line in lines if mark in line))]
           if not _REQUEST_LINE.match(line)]  # an earlier test's request may log late
    assert len(new) == 1 and "Traceback" not in new[0] and "\x1b" not in new[0], new


def test_a_wildcard_bind_answers_only_its_own_names(tmp_path):
    avatar = make_avatar(tmp_path)
    served = start(avatar, "--host", "0.0.0.0", "--allow-host", "talk.example")
    try:
        port = served.url.rsplit(":", 1)[1].rstrip("/")
        assert served.url == f"http://127.0.0.1:{port}/"
        statuses = {}
        for host in ("evil.example", "talk.example", "127.0.0.1", "localhost"):
            conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
            conn.putrequest("GET", "/avatar", skip_host=True)
            conn.putheader("Host", f"{host}:{port}")
            conn.endheaders()
            statuses[host] = conn.getresponse().status
            conn.close()
    finally:
        assert served.stop() == 143
    assert statuses == {"evil.example": 403, "talk.example": 200, "127.0.0.1": 200, "localhost": 200}
    # The other addresses it printed are this machine's, of the bind's family: none made up from an IPv6 one.
    shown = [line.split("http://", 1)[1].rsplit(":", 1)[0] for line in served.proc.stdout.read().splitlines()]
    assert not [a for a in shown if a.startswith(("0.", "["))], shown


def test_ipv6_interface_addresses_are_read_as_ipv6():
    from talvorin._serve._guard import inet6_addresses

    lines = ["00000000000000000000000000000001 01 80 10 80       lo\n",
             "fd000000000000000000000000000002 02 40 00 80     eth0\n"]
    assert inet6_addresses(lines) == {"::1", "fd00::2"}


def test_the_open_file_limit_is_raised_and_idle_connections_leave_renders_room(tmp_path):
    """Soft limit 200, hard 400: the server raises its soft limit to 400;
    more idle connections than that leave the render in progress whole, and
    those beyond the server's cap are answered 503."""
    import socket

    avatar = make_avatar(tmp_path)
    served = start(avatar, prefix=["prlimit", "--nofile=200:400", "--"])
    wav = write_wav(tmp_path / "s.wav", speech(3.0)).read_bytes()
    idle = []
    got = {}
    render = threading.Thread(target=lambda: got.update(render=request(served, "POST", "/render", wav)))
    try:
        limits = open(f"/proc/{served.proc.pid}/limits").read()
        assert [line.split()[3:5] for line in limits.splitlines() if line.startswith("Max open files")] == \
            [["400", "400"]]
        render.start()
        deadline = time.monotonic() + 8
        while _metrics(served).get("talvorin_renders_running") != 1:
            assert time.monotonic() < deadline
        host, port = served.host.rsplit(":", 1)
        for _ in range(450):  # beyond the limit itself
            try:
                idle.append(socket.create_connection((host, int(port)), timeout=10))
            except OSError:
                break
        refused = idle[-1].recv(200)
        render.join(30)
    finally:
        for sock in idle:
            sock.close()
        assert served.stop() == 143
    assert refused.startswith(b"HTTP/1.1 503 ")
    status, _, body = got["render"]
    assert status == 200, body


def test_a_post_waiting_for_a_slot_hears_that_the_server_stops(tmp_path):
    avatar = make_avatar(tmp_path)
    served = start(avatar, "--queue", "1")
    long = write_wav(tmp_path / "long.wav", speech(60.0)).read_bytes()
    short = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
    got = {}

    def post(name, body):
        try:
            got[name] = request(served, "POST", "/render", body)
        except (ConnectionError, http.client.HTTPException) as e:
            got[name] = e

    holder = threading.Thread(target=post, args=("holder", long))
    holder.start()
    waiter = threading.Thread(target=post, args=("waiter", short))
    try:
        deadline = time.monotonic() + 8
        while _metrics(served).get("talvorin_renders_running") != 1:
            assert time.monotonic() < deadline
        waiter.start()
        while _metrics(served).get("talvorin_queue_depth") != 1:
            assert time.monotonic() < deadline
        served.proc.send_signal(signal.SIGTERM)
        assert served.proc.wait(10) == 143
    finally:
        holder.join(10)
        waiter.join(10)
        served.stop()
    status, headers, body = got["waiter"]
    assert (status, _json(body)) == (503, {"error": "the server is stopping", "cause": None, "type": "stopping"})
    assert int(headers["Retry-After"]) >= 1


def test_healthz_is_unavailable_while_a_render_host_is_stopped(kit):
    served = kit[0]
    (host,) = children(served.proc.pid)
    os.kill(host, signal.SIGSTOP)
    try:
        deadline = time.monotonic() + 5
        while _state(host) not in ("T", "t"):  # stopped once it is next scheduled
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert request(served, "GET", "/healthz")[:1] == (503,)
    finally:
        os.kill(host, signal.SIGCONT)
    assert request(served, "GET", "/healthz")[0] == 200


def _state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_a_killed_audio_reader_is_the_servers_fault(tmp_path):
    """The ffmpeg that decodes the upload killed: 500, not the upload's 400."""
    import shutil

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "ffmpeg"
    fake.write_text(f'#!/bin/sh\ncase " $* " in *" file:/dev/fd/3 "*) kill -9 $$;; esac\nexec {shutil.which("ffmpeg")} "$@"\n')
    fake.chmod(0o755)
    avatar = make_avatar(tmp_path)
    served = start(avatar, env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    try:
        wav = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
        status, _, body = request(served, "POST", "/render", wav)
    finally:
        assert served.stop() == 143
    error = _json(body)
    assert (status, error["type"]) == (500, "failed"), error
    assert "killed by signal 9" in error["cause"] and str(tmp_path) not in body.decode()


def test_a_full_disk_while_the_video_is_written_is_answered_507(tmp_path):
    """The writer's ffmpeg writes its MP4 where the disk is full (/dev/full
    for the file it was given): 507 "no_room", the disk named without the
    server's path, counted as such, and the server goes on."""
    import shutil

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "ffmpeg"
    fake.write_text('#!/bin/bash\nargs=("$@")\n[[ " $* " == *" rawvideo "* ]] && args[-1]=/dev/full\n'
                    f'exec {shutil.which("ffmpeg")} "${{args[@]}}"\n')
    fake.chmod(0o755)
    private = tmp_path / "tmp"
    private.mkdir()
    avatar = make_avatar(tmp_path)
    served = start(avatar, env={"PATH": f"{bin_dir}:{os.environ['PATH']}", "TMPDIR": str(private)})
    try:
        wav = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
        status, _, body = request(served, "POST", "/render", wav)
        values = _metrics(served)
        assert request(served, "GET", "/healthz")[0] == 200
        left = [list(p.iterdir()) for p in private.iterdir()]
    finally:
        assert served.stop() == 143
    error = _json(body)
    assert (status, error["type"], error["error"]) == (507, "no_room", "the server has no room for the video: its "
                                                                      "disk is full"), error
    assert error["cause"].startswith("no room left on the disk that holds the server's directory\n"), error
    assert str(private) not in body.decode()
    assert values['talvorin_renders_failed_total{api="render",cause="no_room"}'] == 1
    assert left == [[]]
