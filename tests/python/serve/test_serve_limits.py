"""The server's bounds: render slots and the wait queue, slow and broken
clients, and many connections at once."""

import asyncio
import http.client
import json
import socket
import threading
import time

import aiohttp
import pytest

from serve_support import frame_count, make_avatar, speech, start, write_wav


@pytest.fixture
def avatar(tmp_path):
    return make_avatar(tmp_path)


def _metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def test_one_slot_one_waiting_then_busy(avatar, tmp_path):
    """--renders 1 --queue 1: a live utterance holds the slot, a POST waits
    for it, and a third request of either kind is refused; once the
    utterance ends, the waiting POST renders."""
    served = start(avatar, "--renders", "1", "--queue", "1")
    wav = write_wav(tmp_path / "s.wav", speech(1.0)).read_bytes()
    host, port = served.host.rsplit(":", 1)

    async def go():
        async with aiohttp.ClientSession() as session:
            async def get(path):
                async with session.get(served.url + path.lstrip("/")) as r:
                    return r.status, await r.text()

            async def post():
                async with session.post(served.url + "render", data=wav) as r:
                    return r.status, dict(r.headers), await r.read()

            async with session.ws_connect(served.ws_url) as holder:
                await holder.send_bytes(speech(3.0))
                assert (await holder.receive()).type == aiohttp.WSMsgType.BINARY
                waiting = asyncio.ensure_future(post())
                while _metric((await get("/metrics"))[1], "talvorin_queue_depth") != 1:
                    await asyncio.sleep(0.02)
                refused = await post()
                async with session.ws_connect(served.ws_url) as third:
                    await third.send_bytes(speech(0.2))
                    closed = await third.receive()
                assert not waiting.done()
                await holder.send_str('{"end": true}')
                while (msg := await holder.receive()).type == aiohttp.WSMsgType.BINARY:
                    pass
                return refused, (closed, third.close_code), json.loads(msg.data), await waiting

    try:
        refused, (closed, code), ended, waited = asyncio.run(asyncio.wait_for(go(), 30))
    finally:
        assert served.stop() == 143
    status, headers, body = refused
    assert status == 503 and int(headers["Retry-After"]) > 0
    assert "busy" in json.loads(body)["error"]
    assert code == 1013 and "busy" in closed.extra
    assert ended["frames"] == frame_count(48000)
    status, headers, _ = waited
    assert status == 200 and headers["X-Talvorin-Frames"] == str(frame_count(16000))


def _raw(served):
    host, port = served.host.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=10)


def _drip_until_closed(sock, data):
    """Sends `data` a byte at a time until the server answers or closes;
    returns what it answered (b"" for a plain close)."""
    got = []

    def read():
        try:
            while piece := sock.recv(65536):
                got.append(piece)
        except OSError:
            pass

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for byte in data:
            if not reader.is_alive():
                break
            sock.sendall(bytes([byte]))
            reader.join(0.1)  # a byte every tenth of a second, unless the server is done
        else:
            pytest.fail("the server took the whole slow request")
    except OSError:
        pass
    reader.join(10)
    return b"".join(got)


@pytest.mark.parametrize("part", ["headers", "body"])
def test_a_slow_client_is_bounded_then_closed(avatar, part):
    served = start(avatar, env={"TALVORIN_SERVE_READ_SECONDS": "0.5"})
    try:
        with _raw(served) as sock:
            head = f"POST /render HTTP/1.1\r\nHost: {served.host}\r\nContent-Length: 100000\r\n\r\n".encode()
            if part == "headers":
                answer = _drip_until_closed(sock, head + b"x" * 1000)
                assert answer == b""
            else:
                sock.sendall(head)
                answer = _drip_until_closed(sock, b"x" * 10000)
                assert answer.startswith(b"HTTP/1.1 408 ")
        # It keeps serving.
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=10)
        conn.request("GET", "/healthz")
        assert conn.getresponse().status == 200
        conn.close()
    finally:
        assert served.stop() == 143


def _renders(served, tmp_path):
    """The status of a POST /render of half a second of speech."""
    conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=30)
    try:
        conn.request("POST", "/render", body=write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes())
        return conn.getresponse().status
    finally:
        conn.close()


def test_a_body_cut_off_leaves_nothing_and_it_keeps_serving(avatar, tmp_path):
    private = tmp_path / "tmp"
    private.mkdir()
    served = start(avatar, env={"TMPDIR": str(private)})
    try:
        with _raw(served) as sock:
            sock.sendall(f"POST /render HTTP/1.1\r\nHost: {served.host}\r\nContent-Length: 100000\r\n\r\n".encode()
                         + b"RIFF" + bytes(5000))
        served.wait_log(r"^POST /render ")
        assert [list(p.iterdir()) for p in private.iterdir()] == [[]]
        assert _renders(served, tmp_path) == 200
    finally:
        assert served.stop() == 143
    assert list(private.iterdir()) == []


def test_a_hundred_connections_at_once(avatar):
    served = start(avatar)

    async def go():
        connector = aiohttp.TCPConnector(limit=0, force_close=True)
        async with aiohttp.ClientSession(connector=connector) as session:
            async def one(i):
                path = ("avatar", "frame.jpg", "healthz", "")[i % 4]
                async with session.get(served.url + path) as r:
                    await r.read()
                    return r.status
            return await asyncio.gather(*(one(i) for i in range(100)))

    try:
        statuses = asyncio.run(asyncio.wait_for(go(), 30))
    finally:
        assert served.stop() == 143
    assert statuses == [200] * 100


def test_a_client_gone_mid_render_ends_it_and_frees_the_slot(avatar, tmp_path):
    """A POST whose client goes away while its render runs: the render
    stops after its frame in progress (its ffmpeg ended, nothing left in
    the private directory) and the next render takes the slot."""
    from serve_support import children

    private = tmp_path / "tmp"
    private.mkdir()
    served = start(avatar, "--queue", "0", env={"TMPDIR": str(private)})
    wav = write_wav(tmp_path / "long.wav", speech(120.0)).read_bytes()  # far longer to render than this test runs
    hosts = set(children(served.proc.pid))

    def metrics():
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=10)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        conn.close()
        return text

    try:
        with _raw(served) as sock:
            sock.sendall(f"POST /render HTTP/1.1\r\nHost: {served.host}\r\nContent-Length: {len(wav)}\r\n\r\n".encode()
                         + wav)
            while set(children(served.proc.pid)) == hosts:  # the render's ffmpeg has started
                assert served.proc.poll() is None
        served.wait_log(r"^POST /render 499 ")
        # Rendering all of it would take far longer than this bound.
        deadline = time.monotonic() + 8
        while _metric(metrics(), "talvorin_renders_running") != 0:
            assert time.monotonic() < deadline, "the render went on without its client"
        # The upload goes as the render's thread ends, just after its slot.
        while [list(p.iterdir()) for p in private.iterdir()] != [[]]:
            assert time.monotonic() < deadline, f"left behind: {[list(p.iterdir()) for p in private.iterdir()]}"
            time.sleep(0.01)
        assert set(children(served.proc.pid)) == hosts
        # A client gone is no failed render.
        assert 'talvorin_renders_interrupted_total{api="render",reason="disconnected"} 1.0' in metrics()
        assert "talvorin_renders_failed_total{" not in metrics()
        assert _renders(served, tmp_path) == 200
    finally:
        assert served.stop() == 143


def test_retry_after_is_the_expected_wait_for_the_renders_ahead(avatar, tmp_path):
    """--renders 1 --queue 1, a render running and one waiting: a refusal's
    Retry-After is the rest of the running render and the whole of the
    waiting one, each taken to last as renders have lasted (5 s before any
    has finished); once one has finished in less, it says less."""
    import math

    served = start(avatar, "--renders", "1", "--queue", "1")
    long = write_wav(tmp_path / "long.wav", speech(60.0)).read_bytes()  # cut off long before its end
    short = write_wav(tmp_path / "short.wav", speech(0.5)).read_bytes()

    def metric(name):
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=10)
        conn.request("GET", "/metrics")
        value = _metric(conn.getresponse().read().decode(), name)
        conn.close()
        return value

    def until(name, value):
        deadline = time.monotonic() + 8
        while metric(name) != value:
            assert time.monotonic() < deadline, f"{name} never came to {value}"
            time.sleep(0.01)

    def post(body):
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=30)
        try:
            conn.request("POST", "/render", body=body)
            response = conn.getresponse()
            return response.status, response.getheader("Retry-After"), response.read()
        finally:
            conn.close()

    def refused_while_one_runs_and_one_waits():
        """(Retry-After, the least and the most time the running render had
        run when it was said)."""
        holder = _raw(served)
        sent = time.monotonic()
        holder.sendall(f"POST /render HTTP/1.1\r\nHost: {served.host}\r\nContent-Length: {len(long)}\r\n\r\n".encode()
                       + long)
        until("talvorin_renders_running", 1)
        running = time.monotonic()
        waiter = threading.Thread(target=lambda: got.append(post(short)))
        waiter.start()
        until("talvorin_queue_depth", 1)
        asked = time.monotonic()
        status, retry, body = post(short)
        answered = time.monotonic()
        assert status == 503 and json.loads(body)["type"] == "busy", body
        holder.close()  # its render ends; the waiting one takes the slot and renders
        waiter.join(30)
        assert got.pop()[0] == 200
        return int(retry), asked - running, answered - sent

    got = []
    try:
        first, least, most = refused_while_one_runs_and_one_waits()
        # Nothing has finished yet: 5 s for the render that waits, and 5 s
        # less what the running one has run for.
        assert math.ceil(10 - most) <= first <= math.ceil(10 - least)
        took = metric('talvorin_render_seconds_sum{api="render"}')  # the waiting render, finished
        assert took < 4
        second, least, most = refused_while_one_runs_and_one_waits()
        typical = 5 + 0.3 * (took - 5)
        assert math.ceil(max(0, typical - most) + typical) <= second <= math.ceil(max(0, typical - least) + typical)
        assert second < first
        # Two renders cut off by their clients, two finished, two refusals.
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=10)
        conn.request("GET", "/metrics")
        counted = {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                   for line in conn.getresponse().read().decode().splitlines() if "_total{" in line}
        conn.close()
    finally:
        assert served.stop() == 143
    assert counted == {
        'talvorin_renders_started_total{api="render"}': 4,
        'talvorin_renders_finished_total{api="render"}': 2,
        'talvorin_renders_interrupted_total{api="render",reason="disconnected"}': 2,
        'talvorin_requests_refused_total{api="render",reason="busy"}': 2,
    }


def test_an_upload_takes_no_place_until_whole_and_one_address_has_few_in_flight(avatar, tmp_path):
    """--queue 0: uploads still coming hold no render slot (a whole one
    renders meanwhile); one address has at most 4 in flight, a fifth is
    answered 429; an upload that then comes whole renders."""
    served = start(avatar, "--renders", "1", "--queue", "0")
    wav = write_wav(tmp_path / "s.wav", speech(0.5)).read_bytes()
    head = f"POST /render HTTP/1.1\r\nHost: {served.host}\r\nContent-Length: {len(wav)}\r\n\r\n".encode()

    def post():
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=30)
        try:
            conn.request("POST", "/render", body=wav)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def metrics():
        conn = http.client.HTTPConnection(*served.host.rsplit(":", 1), timeout=10)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        conn.close()
        return text

    coming = []
    try:
        for _ in range(3):
            coming.append(_raw(served))
            coming[-1].sendall(head + wav[:1000])  # the rest of its body still to come
        deadline = time.monotonic() + 8
        while _metric(metrics(), "talvorin_uploaded_bytes_total") != 3000:  # the server has each one's start
            assert time.monotonic() < deadline
        status, body = post()
        assert status == 200, body
        coming.append(_raw(served))
        coming[-1].sendall(head + wav[:1000])
        while _metric(metrics(), "talvorin_uploaded_bytes_total") != 4000 + len(wav):
            assert time.monotonic() < deadline
        status, body = post()
        assert status == 429 and json.loads(body)["type"] == "too_many", body
        coming[0].sendall(wav[1000:])
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = coming[0].recv(65536)
            assert piece, answer
            answer += piece
        assert answer.startswith(b"HTTP/1.1 200 ")
        text = metrics()
        assert _metric(text, 'talvorin_requests_refused_total{api="render",reason="too_many"}') == 1
        assert _metric(text, 'talvorin_requests_refused_total{api="render",reason="busy"}') is None
    finally:
        for sock in coming:
            sock.close()
        assert served.stop() == 143
