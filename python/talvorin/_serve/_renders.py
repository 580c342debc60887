"""A POST's render, in a slot's thread: the upload decoded and measured
first, then written as the command line writes its MP4; each error it
meets leaves here as a Fault of its type."""

import errno
import os

from talvorin._serve._faults import Fault, detail

BYTES_PER_SECOND = 2 * 16000  # of the decoded 16 kHz 16-bit PCM


def seconds_text(seconds):
    """600 -> "10 minutes", 90 -> "90 seconds", 0.5 -> "0.5 seconds"."""
    if seconds >= 120 and seconds % 60 == 0:
        return f"{int(seconds // 60)} minutes"
    return f"{seconds:g} second" + ("" if seconds == 1 else "s")


def too_long(max_seconds):
    return Fault("too_large", f"the audio is longer than this server takes ({seconds_text(max_seconds)} at most; "
                              "its --max-seconds option sets that)")


def decoded_seconds(audio):
    """The length of the audio file at `audio`, in seconds, decoded as the
    render decodes it. Raises Fault: bad_audio when it cannot be read or
    holds no sample; failed when what reads it failed (its ffmpeg killed,
    or missing)."""
    from talvorin import AvatarError, _open

    try:
        pcm = _open._pcm(audio)
    except AvatarError as e:
        cause = detail(e)
        # The decoder's own refusal of the file, unless its ffmpeg was killed
        # (a signal from outside: not the upload's fault).
        if str(e) == "could not read that audio" and "was killed by signal" not in (cause or ""):
            raise Fault("bad_audio", str(e), cause) from None
        raise Fault("failed", str(e), cause) from None
    if not pcm:
        raise Fault("bad_audio", "the audio is empty")
    return len(pcm) / BYTES_PER_SECOND


def _no_room(error):
    """Whether `error` (or what it came from) is a full disk."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        found = getattr(error, "detail", None)
        text = f"{error} {found if found is not None else ''}".lower()
        if "no space left on device" in text or "disk quota exceeded" in text:
            return True
        error = found if isinstance(found, BaseException) else error.__cause__ or error.__context__
    return False


def render_file(avatar, audio, out, max_seconds, begun, job):
    """Runs in a slot's thread: the MP4 of the audio file `audio` at `out`,
    stopping after the frame in progress once the job is abandoned. Returns
    (frames, render seconds). Raises Fault, or Abandoned. `begun()` is
    called once the audio has been read (or found unreadable: a render that
    fails), unless it is longer than `max_seconds`: that is a refusal, not
    a render begun."""
    import time

    from talvorin import AvatarError, Failed
    from talvorin._mp4 import _write
    from talvorin._serve._slots import Abandoned

    started = time.monotonic()
    try:
        seconds = decoded_seconds(audio)
    except Fault:
        begun()
        raise
    if seconds > max_seconds:
        raise too_long(max_seconds)
    begun()
    job.check()
    frames = []
    try:
        count = _write(avatar, audio, out, progress=lambda n: (frames.append(n), job.check()))
    except (Fault, Abandoned):
        raise
    except Exception as e:
        if _no_room(e):
            raise Fault("no_room", "the server has no room for the video: its disk is full", detail(e)) from None
        if isinstance(e, Failed) and not frames and str(e).startswith("no frames came out"):
            raise Fault("bad_audio", str(e), detail(e)) from None  # the writer's word for audio without speech
        if isinstance(e, AvatarError):
            raise Fault("failed", str(e), detail(e)) from None
        raise Fault("failed", "the render failed", f"{type(e).__name__}: {e}") from None
    return count, time.monotonic() - started


def private(text, workdir, names):
    """`text` without the server's private directory: each of `names`
    (path -> what it is called) first, then the directory itself."""
    if text is None:
        return None
    for path, called in names.items():
        text = text.replace(path, called)
    return text.replace(workdir + os.sep, "").replace(workdir, "the server's directory")
