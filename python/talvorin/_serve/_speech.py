"""POST /say: a text spoken by a local text-to-speech command into a WAV
in the private directory, which is then rendered as POST /render renders
an upload.

The command (--tts-command, `espeak-ng --stdin -w {out}` by default) is
split into words as a shell would split it, but run without a shell: the
word {out} is replaced by the path of the WAV it must write, and the text
comes on its standard input (UTF-8), never as an argument, so that no
text can become one of its options."""

import asyncio
import json
import os
import shlex

from talvorin._serve._faults import Fault

DEFAULT_COMMAND = "espeak-ng --stdin -w {out}"
TEXT_CHARACTERS = 1000  # the longest text spoken
TEXT_BYTES = 16 << 10  # the largest /say body read
TTS_SECONDS = 30.0  # for the command to write its WAV
_REPORT = 300  # characters of the command's standard error kept for the cause


def command(text):
    """The words of a --tts-command; ValueError when it cannot be one."""
    words = shlex.split(text)
    if not words:
        raise ValueError("the text-to-speech command is empty")
    if "{out}" not in words:
        raise ValueError("the text-to-speech command must take the WAV's path as the word {out}")
    return words


async def text_of(request):
    """The text of a /say request: a plain-text body, or JSON {"text": ...}."""
    if request.content_length is not None and request.content_length > TEXT_BYTES:
        raise _too_long()
    body = await request.content.read(TEXT_BYTES + 1)
    if len(body) > TEXT_BYTES:
        raise _too_long()
    try:
        raw = body.decode("utf-8")
    except UnicodeDecodeError:
        raise Fault("bad_request", "the text must be UTF-8") from None
    if request.content_type == "application/json":
        try:
            message = json.loads(raw)
        except ValueError:
            message = None
        if not isinstance(message, dict) or not isinstance(message.get("text"), str):
            raise Fault("bad_request", 'the JSON body must be {"text": "..."}')
        raw = message["text"]
    elif request.content_type not in ("text/plain", "application/octet-stream", ""):
        raise Fault("unsupported_media", f"{request.content_type} is not taken: send the text as text/plain, "
                                         'or as JSON {"text": "..."}')
    text = raw.strip()
    if not text:
        raise Fault("bad_request", "there is no text to say")
    if len(text) > TEXT_CHARACTERS:
        raise _too_long()
    return text


def _too_long():
    return Fault("too_large", f"the text is longer than this server says ({TEXT_CHARACTERS} characters at most)")


async def speak(words, text, out, seconds=TTS_SECONDS):
    """Runs the command `words` on `text` to write the WAV at `out`. Raises
    Fault "failed" when it cannot be run, fails, overruns `seconds` (it is
    then killed) or writes nothing."""
    args = [out if w == "{out}" else w for w in words]
    try:
        proc = await asyncio.create_subprocess_exec(
            *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE, start_new_session=True)
    except OSError as e:
        raise Fault("failed", "the text-to-speech command could not be started",
                    f"{words[0]}: {os.strerror(e.errno) if e.errno else e}") from None
    try:
        async with asyncio.timeout(seconds):
            _, err = await proc.communicate(text.encode("utf-8"))
    except TimeoutError:
        raise Fault("failed", f"the text-to-speech command did not finish within {seconds:g} s") from None
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    report = err.decode("utf-8", "replace").strip()[-_REPORT:] or None
    if proc.returncode != 0:
        how = f"killed by signal {-proc.returncode}" if proc.returncode < 0 else f"exit status {proc.returncode}"
        raise Fault("failed", f"the text-to-speech command failed ({how})", report)
    try:
        written = os.path.getsize(out)
    except OSError:
        written = 0
    if not written:
        raise Fault("failed", "the text-to-speech command wrote no audio", report)
