"""The server's HTTP API, against the server started as a user starts it:
the avatar's facts, the page's files, POST /render and its errors, the Host
and Origin checks, /healthz and /metrics."""

import http.client
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import simplejpeg

from serve_support import SAMPLE_RATE, frame_count, make_avatar, speech, start, write_wav

SITE = Path(os.environ.get("PYTHONPATH", "").split(os.pathsep)[0] or ".")


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve-api")
    avatar = make_avatar(root)
    private = root / "tmp"
    private.mkdir()
    served = start(avatar, "--max-upload", "200000", env={"TMPDIR": str(private)})
    yield served, root, private
    assert served.stop() == 143


def request(served, method, path, body=None, headers=None, host=None):
    """(status, headers, body bytes) of one request."""
    conn = http.client.HTTPConnection(host or served.host.rsplit(":", 1)[0], int(served.host.rsplit(":", 1)[1]),
                                      timeout=30)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", served.host)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None and "Content-Length" not in (headers or {}) and "Transfer-Encoding" not in (headers or {}):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if body is not None:
            if isinstance(body, (bytes, bytearray)):
                conn.send(body)
            else:
                for piece in body:
                    conn.send(piece)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def test_avatar_facts_and_rest_frame(kit):
    served, _, _ = kit
    status, headers, body = request(served, "GET", "/avatar")
    assert status == 200 and headers["Content-Type"].startswith("application/json")
    assert json.loads(body) == {"width": 416, "height": 720, "frames_per_second": 20, "family": "marlith-2"}
    status, headers, body = request(served, "GET", "/frame.jpg")
    assert status == 200 and headers["Content-Type"] == "image/jpeg"
    assert simplejpeg.decode_jpeg(body).shape == (720, 416, 3)
    status, _, body = request(served, "GET", "/healthz")
    assert (status, body) == (200, b"ok")


@pytest.mark.parametrize("path, status, kind", [
    ("/", 200, "text/html"),
    ("/static/index.html", 200, "text/html"),
    ("/static/page.css", 200, "text/css"),
    ("/static/pcm-worklet.js", 200, "text/javascript"),
    ("/static/nothing-here.js", 404, "application/json"),
    ("/static/..%2f__init__.py", 404, "application/json"),
    ("/static/%2e%2e%2fcommand.py", 404, "application/json"),
    ("/static/../_app.py", 404, "application/json"),
    ("/static/.hidden", 404, "application/json"),
    ("/nowhere", 404, "application/json"),
])
def test_page_files_and_nothing_else(kit, path, status, kind):
    served, _, _ = kit
    got, headers, body = request(served, "GET", path)
    assert (got, headers["Content-Type"].split(";")[0]) == (status, kind)
    if status == 404:
        assert json.loads(body)["error"]


@pytest.mark.parametrize("host, origin, method, path, status", [
    ("{host}", None, "GET", "/avatar", 200),
    ("localhost:{port}", None, "GET", "/avatar", 200),
    ("LOCALHOST:{port}", None, "GET", "/avatar", 200),
    ("evil.example:{port}", None, "GET", "/avatar", 403),  # DNS rebinding
    ("127.0.0.1", None, "GET", "/avatar", 403),  # the port missing
    ("localhost:1", None, "GET", "/frame.jpg", 403),
    ("", None, "GET", "/", 403),
    ("{host}", "http://{host}", "POST", "/render", 400),  # the page's own: on to the (empty) body
    ("{host}", "http://evil.example", "POST", "/render", 403),
    ("{host}", "null", "POST", "/render", 403),
    ("{host}", "https://{host}", "POST", "/render", 403),
    ("{host}", "http://evil.example", "GET", "/avatar", 200),  # a plain GET reveals nothing to another site
    ("{host}", "http://evil.example", "GET", "/live", 403),  # a WebSocket from another site's page
    ("evil.example:{port}", None, "GET", "/live", 403),
    ("{host}", "http://{host}", "GET", "/live", 400),  # the page's own, on to the handshake (none here)
])
def test_host_and_origin_checks(kit, host, origin, method, path, status):
    served, _, _ = kit
    port = served.host.rsplit(":", 1)[1]
    headers = {"Host": host.format(host=served.host, port=port)}
    if origin is not None:
        headers["Origin"] = origin.format(host=served.host)
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
    try:
        conn.putrequest(method, path, skip_host=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.putheader("Content-Length", "0")
        conn.endheaders()
        response = conn.getresponse()
        body = response.read()
    finally:
        conn.close()
    assert response.status == status, body
    if status == 403:
        assert "error" in json.loads(body)


def _frames_of(mp4):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", str(mp4)], capture_output=True, text=True)
    return int(out.stdout.strip())


def _streams_of(mp4):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                          str(mp4)], capture_output=True, text=True)
    return sorted(out.stdout.split())


def test_render_gives_the_command_lines_mp4(kit, tmp_path):
    served, root, private = kit
    pcm = speech(2.3)
    wav = write_wav(tmp_path / "speech.wav", pcm)
    status, headers, body = request(served, "POST", "/render", wav.read_bytes(),
                                    headers={"Content-Type": "audio/wav", "Origin": f"http://{served.host}"})
    assert status == 200, body
    assert headers["Content-Type"] == "video/mp4"
    expected = frame_count(len(pcm) // 2)
    assert headers["X-Talvorin-Frames"] == str(expected)
    got = tmp_path / "got.mp4"
    got.write_bytes(body)
    cli = tmp_path / "cli.mp4"
    subprocess.run([sys.executable, "-m", "talvorin", "render", str(served.avatar), str(wav), "-o", str(cli)],
                   check=True, capture_output=True, timeout=60)
    assert _frames_of(got) == _frames_of(cli) == expected
    assert _streams_of(got) == _streams_of(cli) and "aac,audio" in _streams_of(got)
    # Nothing of it stays in the server's private directory.
    assert [list(p.iterdir()) for p in private.iterdir()] == [[]]
    assert served.wait_log(r"^POST /render 200 \d+\.\d+s$")


def _chunks(data, size=4096):
    for i in range(0, len(data), size):
        yield data[i:i + size]


@pytest.mark.parametrize("name, body, headers, status, kind, message", [
    ("garbage", os.urandom(5000), {}, 400, "bad_audio", "could not read that audio"),
    ("truncated", None, {}, 400, "bad_audio", None),  # a WAV header whose data is cut short
    ("empty", b"", {}, 400, "bad_audio", "the audio file is empty"),
    ("length beyond the bound", b"x" * 10, {"Content-Length": "300000"}, 413, "too_large",
     "larger than this server takes (200000 bytes at most; its --max-upload option sets that)"),
    ("chunked beyond the bound", "chunked", {"Transfer-Encoding": "chunked"}, 413, "too_large",
     "larger than this server takes"),
    ("a multipart body not a form", b"--x\r\n\r\nRIFF\r\n--x--\r\n", {"Content-Type": "multipart/mixed; boundary=x"}, 415,
     "unsupported_media", "curl --data-binary @speech.wav"),
])
def test_render_errors(kit, tmp_path, name, body, headers, status, kind, message):
    served, _, private = kit
    if body is None:  # 44 bytes of header and a tenth of a sample's worth
        wav = write_wav(tmp_path / "t.wav", speech(1.0)).read_bytes()
        body = wav[:45]
    if body == "chunked":
        big = os.urandom(250000)
        body = (b"%x\r\n" % len(piece) + piece + b"\r\n" for piece in _chunks(big, 10000))
    try:
        got, _, answer = request(served, "POST", "/render", body, headers=headers)
    except (ConnectionError, http.client.HTTPException):
        pytest.fail("the server closed the connection without an answer")
    assert got == status, answer
    error = json.loads(answer)
    assert set(error) == {"error", "cause", "type"} and error["type"] == kind
    if message:
        assert message in error["error"]
    assert str(private) not in answer.decode()
    assert [list(p.iterdir()) for p in private.iterdir()] == [[]]
    # And it keeps serving.
    assert request(served, "GET", "/healthz")[0] == 200


def test_metrics_count_renders_and_uploads(kit, tmp_path):
    served, _, _ = kit
    request(served, "POST", "/render", b"not audio at all")
    wav = write_wav(tmp_path / "s.wav", speech(1.0)).read_bytes()
    assert request(served, "POST", "/render", wav)[0] == 200
    status, headers, body = request(served, "GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    values = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    assert values['talvorin_renders_finished_total{api="render"}'] >= 1
    assert values['talvorin_renders_failed_total{api="render",cause="bad_audio"}'] >= 1
    assert values['talvorin_render_seconds_count{api="render"}'] >= 1
    assert values["talvorin_frames_total"] >= frame_count(SAMPLE_RATE)
    assert values["talvorin_uploaded_bytes_total"] >= len(wav) + len(b"not audio at all")
    assert values["talvorin_queue_depth"] == 0 and values["talvorin_live_connections"] == 0
    # The server's own registry: none of the process collectors of the global one.
    assert not any(name.startswith("process_") or name.startswith("python_gc") for name in values)


def test_healthz_follows_whether_the_avatar_can_render(tmp_path):
    """The avatar's files gone and its host ended: renders fail (500) and
    /healthz answers 503; the files back, /healthz finds it renders again."""
    import signal

    from serve_support import children

    avatar = make_avatar(tmp_path)
    served = start(avatar)
    wav = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
    try:
        avatar.rename(tmp_path / "away")
        for pid in children(served.proc.pid):
            os.kill(pid, signal.SIGKILL)
        status, _, body = request(served, "POST", "/render", wav)
        assert status == 500 and json.loads(body)["error"] == "that avatar could not be loaded"
        # The cause says what the host said, but not where the avatar lies on this machine.
        cause = json.loads(body)["cause"]
        assert "the avatar" in cause and str(tmp_path) not in cause, cause
        assert request(served, "GET", "/healthz")[:1] == (503,)
        assert request(served, "GET", "/healthz")[0] == 503
        (tmp_path / "away").rename(avatar)
        assert request(served, "GET", "/healthz")[0] == 200
        assert request(served, "POST", "/render", wav)[0] == 200
    finally:
        assert served.stop() == 143
