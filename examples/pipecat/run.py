"""A talvorin avatar in a Pipecat pipeline, in your browser over WebRTC.

    .venv/bin/python examples/pipecat/run.py out/demo-avatar

prints the address of a page (http://127.0.0.1:7860/ by default). Open it,
press Connect: the page and this program talk WebRTC directly, with no
server in between. Type a sentence and the avatar says it (espeak-ng makes
the speech); or switch to Echo, press Talk, speak, press Talk again, and
the avatar repeats what you said.

The pipeline, one per browser connection (a new connection ends the last):

    transport.input() -> Echo -> EspeakTTS -> TalvorinVideoService -> transport.output()

Replace EspeakTTS with any Pipecat TTS service, and put an STT, a context
aggregator and an LLM before it, for a voice agent (docs/pipecat.md).

Options: --host (127.0.0.1: this machine only), --port (7860; 0 picks a
free one), --tts-command: the command that writes speech as a WAV, with
{wav} where the file's path goes; it reads the text on its standard input
(default: espeak-ng --stdin -w {wav}). Ctrl-C ends every session, closes
the avatar and leaves nothing behind.
"""

import argparse
import asyncio
import contextlib
import io
import shlex
import signal
import sys
import tempfile
import wave
from pathlib import Path

from loguru import logger

logger.remove()  # Pipecat's log is for --verbose; set before Pipecat loads and greets
logger.add(sys.stderr, level="ERROR")

from aiohttp import web  # noqa: E402
from pipecat.frames.frames import (  # noqa: E402
    ErrorFrame,
    InputAudioRawFrame,
    InterruptionFrame,
    TTSAudioRawFrame,
    TTSSpeakFrame,
    TTSStartedFrame,
    TTSStoppedFrame,
)
from pipecat.pipeline.pipeline import Pipeline  # noqa: E402
from pipecat.pipeline.worker import PipelineParams, PipelineWorker  # noqa: E402
from pipecat.processors.frame_processor import FrameProcessor  # noqa: E402
from pipecat.services.settings import TTSSettings  # noqa: E402
from pipecat.services.tts_service import TTSService  # noqa: E402
from pipecat.transports.base_transport import TransportParams  # noqa: E402
from pipecat.transports.smallwebrtc.connection import SmallWebRTCConnection  # noqa: E402
from pipecat.transports.smallwebrtc.transport import SmallWebRTCTransport  # noqa: E402
from pipecat.workers.runner import WorkerRunner  # noqa: E402

import talvorin  # noqa: E402
from talvorin.pipecat import TalvorinVideoService  # noqa: E402

PAGE = Path(__file__).with_name("index.html")
DEFAULT_TTS = "espeak-ng --stdin -w {wav}"
SPEECH_RATE = 24000  # the pipeline's output rate: the TTS speaks at it, the avatar renders at it
MIC_RATE = 16000  # the microphone's audio, as an STT would take it
MAX_TEXT = 1000  # characters of one sentence to say
MAX_TALK_SECONDS = 30  # of microphone audio for one repeat
TTS_SECONDS = 30  # a TTS command that runs longer is ended


class EspeakTTS(TTSService):
    """Text to speech by a command that writes a WAV (espeak-ng by default)."""

    def __init__(self, command=DEFAULT_TTS, **kwargs):
        super().__init__(push_start_frame=True, push_stop_frames=True,
                         settings=TTSSettings(model=None, voice=None, language=None), **kwargs)
        self._command = shlex.split(command)
        if "{wav}" not in self._command:
            raise ValueError(f"the TTS command has no {{wav}} for the path of the WAV it writes: {command}")

    async def run_tts(self, text, context_id):
        try:
            rate, pcm = await self._speak(text)
        except Exception as e:  # noqa: BLE001  (the page hears of it; the session goes on)
            yield ErrorFrame(error=f"the TTS command failed: {e}")
            return

        async def pieces():
            step = rate // 5 * 2  # 0.2 s
            for i in range(0, len(pcm), step):
                yield pcm[i:i + step]

        await self.start_tts_usage_metrics(text)
        async for frame in self._stream_audio_frames_from_iterator(pieces(), in_sample_rate=rate,
                                                                   context_id=context_id):
            yield frame

    async def _speak(self, text):
        with tempfile.TemporaryDirectory(prefix="talvorin-tts-") as folder:
            wav = str(Path(folder) / "speech.wav")
            proc = await asyncio.create_subprocess_exec(
                *[wav if part == "{wav}" else part for part in self._command],
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
            try:
                _, err = await asyncio.wait_for(proc.communicate(text.encode()), TTS_SECONDS)
            finally:
                if proc.returncode is None:  # cancelled or too slow: it goes with the utterance
                    proc.kill()
                    await proc.wait()
            if proc.returncode != 0:
                raise RuntimeError(f"{self._command[0]} ended with status {proc.returncode}: "
                                   f"{err.decode(errors='replace').strip()[-300:]}")
            data = Path(wav).read_bytes()
        with wave.open(io.BytesIO(data)) as w:
            if w.getsampwidth() != 2 or w.getnchannels() != 1:
                raise RuntimeError(f"the WAV has {w.getnchannels()} channels of {8 * w.getsampwidth()}-bit "
                                   f"samples; the avatar takes mono 16-bit speech")
            return w.getframerate(), w.readframes(w.getnframes())


class Echo(FrameProcessor):
    """Records the microphone while the page says Talk, then gives the
    recording back as speech (TTSStartedFrame, TTSAudioRawFrame..., TTSStoppedFrame)."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._recording = None
        self._rate = MIC_RATE

    async def process_frame(self, frame, direction):
        await super().process_frame(frame, direction)
        if isinstance(frame, InputAudioRawFrame):
            if self._recording is not None and len(self._recording) < 2 * MAX_TALK_SECONDS * frame.sample_rate:
                self._rate = frame.sample_rate
                self._recording += frame.audio
            return  # the microphone goes no further
        await self.push_frame(frame, direction)

    async def talk(self, on):
        if on:
            self._recording = bytearray()
            await self.broadcast_interruption()  # the user speaks: the avatar stops
            return
        pcm, self._recording = self._recording, None
        if not pcm:
            return
        await self.push_frame(TTSStartedFrame())
        step = self._rate // 10 * 2  # 0.1 s
        for i in range(0, len(pcm), step):
            await self.push_frame(TTSAudioRawFrame(bytes(pcm[i:i + step]), self._rate, 1))
        await self.push_frame(TTSStoppedFrame())


class Session:
    """One browser connection: its transport and its pipeline."""

    def __init__(self, connection, avatar, size, fps, tts_command):
        width, height = size
        transport = SmallWebRTCTransport(connection, TransportParams(
            audio_in_enabled=True,
            audio_out_enabled=True,
            video_out_enabled=True,
            video_out_width=width,
            video_out_height=height,
            # The transport redraws the image it holds at this rate: faster
            # than the avatar's, so no image is missed.
            video_out_framerate=30,
            # Audio goes out in chunks of one frame's audio (or a part of it),
            # so an image is shown exactly when its audio begins.
            audio_out_10ms_chunks=100 // fps if 100 % fps == 0 else 1,
        ))
        self.echo = Echo()
        pipeline = Pipeline([
            transport.input(),
            self.echo,
            EspeakTTS(tts_command),
            TalvorinVideoService(avatar),
            transport.output(),
        ])
        self.worker = PipelineWorker(
            pipeline, enable_rtvi=False, idle_timeout_secs=None,
            params=PipelineParams(audio_in_sample_rate=MIC_RATE, audio_out_sample_rate=SPEECH_RATE))

        @transport.event_handler("on_app_message")
        async def on_app_message(transport, message, sender):
            await self.message(message)

        @transport.event_handler("on_client_disconnected")
        async def on_client_disconnected(transport, client):
            await self.worker.cancel()

        self.task = asyncio.create_task(self._run())

    async def _run(self):
        runner = WorkerRunner(handle_sigint=False)
        await runner.add_workers(self.worker)
        await runner.run()

    async def message(self, message):
        if not isinstance(message, dict):
            return
        kind = message.get("type")
        if kind == "say" and isinstance(message.get("text"), str) and message["text"].strip():
            await self.worker.queue_frame(TTSSpeakFrame(message["text"][:MAX_TEXT]))
        elif kind == "talk":
            await self.echo.talk(bool(message.get("on")))
        elif kind == "stop":
            await self.worker.queue_frame(InterruptionFrame())

    async def end(self):
        if not self.task.done():
            await self.worker.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self.task


class Server:
    def __init__(self, avatar, tts_command):
        self.avatar = avatar
        self.tts_command = tts_command
        with avatar.live(rest_frames=True) as live:
            height, width = live.size
            self.fps = live.frames_per_second
        self.size = (width, height)
        self.session = None
        self.lock = asyncio.Lock()

    async def page(self, request):
        return web.FileResponse(PAGE, headers={"Cache-Control": "no-store"})

    async def offer(self, request):
        try:
            body = await request.json()
            sdp, kind = body["sdp"], body["type"]
            if not isinstance(sdp, str) or kind != "offer":
                raise ValueError
        except (ValueError, KeyError, TypeError):
            raise web.HTTPBadRequest(text="an offer is JSON: {\"sdp\": \"...\", \"type\": \"offer\"}") from None
        async with self.lock:  # one session at a time: the avatar renders one utterance at a time
            await self.end()
            connection = SmallWebRTCConnection()
            await connection.initialize(sdp=sdp, type=kind)
            self.session = Session(connection, self.avatar, self.size, self.fps, self.tts_command)
            return web.json_response(connection.get_answer())

    async def end(self):
        session, self.session = self.session, None
        if session is not None:
            await session.end()


def guarded(port_of):
    """Refuses a request not addressed to this page (its Host: a name made to
    point at 127.0.0.1 by another site) or sent by another site's page (its
    Origin), so no other site can drive the avatar or end your session."""

    @web.middleware
    async def guard(request, handler):
        host = (request.headers.get("Host") or "").lower()
        port = port_of()
        if host not in {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"}:
            raise web.HTTPForbidden(text="this page answers only requests addressed to it (the Host header)")
        origin = request.headers.get("Origin")
        if origin is not None and origin.lower() != f"http://{host}":
            raise web.HTTPForbidden(text="requests from another site's page are refused (the Origin header)")
        return await handler(request)

    return guard


async def serve(args):
    try:
        avatar = await asyncio.to_thread(talvorin.open, args.avatar)
    except talvorin.AvatarError as e:
        print(f"run.py: {e}", file=sys.stderr)
        return 1
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    runner = None
    try:
        server = await asyncio.to_thread(Server, avatar, args.tts_command)
        port = None
        app = web.Application(middlewares=[guarded(lambda: port)] if args.host in LOOPBACK else [])
        app.router.add_get("/", server.page)
        app.router.add_post("/offer", server.offer)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, args.host, args.port)
        await site.start()
        port = runner.addresses[0][1]
        host = f"[{args.host}]" if ":" in args.host else args.host
        print(f"open http://{host}:{port}/ in a browser (Ctrl-C ends)", flush=True)
        await stop.wait()
        await server.end()
    finally:
        if runner is not None:
            await runner.cleanup()
        await asyncio.to_thread(avatar.__exit__, None, None, None)
    return 0


LOOPBACK = ("127.0.0.1", "localhost", "::1")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("avatar", help="the avatar's path (make demo leaves one in out/demo-avatar)")
    parser.add_argument("--host", default="127.0.0.1", help="the address the page is served on (127.0.0.1)")
    parser.add_argument("--port", type=int, default=7860, help="its port (7860; 0 picks a free one)")
    parser.add_argument("--tts-command", default=DEFAULT_TTS,
                        help=f"writes the text on its standard input as a WAV at {{wav}} ({DEFAULT_TTS})")
    parser.add_argument("--verbose", action="store_true", help="Pipecat's debug log on standard error")
    args = parser.parse_args(argv)
    if "{wav}" not in shlex.split(args.tts_command):
        parser.error("--tts-command needs {wav} where the path of the WAV goes")
    if args.verbose:
        logger.remove()
        logger.add(sys.stderr, level="DEBUG")
    return asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
