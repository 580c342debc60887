"""What the command line and the server both say and check: one line on
standard error (escaped, shortened), written at once; an error's report and
its cause; whether an avatar is a code of the rendering service, or a file
that looks like audio."""

import os
import sys

from talvorin._text import printable_pieces

_CAUSE = 400  # characters of an error's cause shown on its line
_LINE = 1000  # characters at most of what a line quotes (a path, a message)


def _shown(text, limit=_LINE):
    """`text` as printable (see talvorin._text) and, when that is longer
    than `limit` characters, its start and its end around " … " in `limit`
    characters, no escape cut in two."""
    shown = printable_pieces(text)
    if sum(map(len, shown)) <= limit:
        return "".join(shown)
    room = (limit - 3) // 2
    head, tail, size = [], [], 0
    for item in shown:
        if size + len(item) > room:
            break
        head.append(item)
        size += len(item)
    size = 0
    for item in reversed(shown):
        if size + len(item) > limit - 3 - room:
            break
        tail.append(item)
        size += len(item)
    return "".join(head) + " … " + "".join(reversed(tail))


def _put(stream, text):
    """Writes `text` to `stream` (standard output or error) at once. Returns
    the OSError that kept it from being written (a pipe whose reader is gone,
    a full disk), or None; where the stream is closed (None) the text is
    dropped. A stream that failed is sent to /dev/null from then on: what it
    still holds would be written again at the interpreter's end, and fail
    again there."""
    if stream is None:
        return None
    try:
        stream.write(text)
        stream.flush()
    except OSError as e:
        _dropped(stream)
        return e
    except ValueError:  # closed by the program itself: dropped
        pass
    return None


def _say(message):
    """One line on standard error (dropped where that cannot take it)."""
    text = " ".join(str(message).splitlines())
    _put(sys.stderr, f"talvorin: {_shown(text)}\n")


def _cause(error, path):
    """The line that follows an error's report: the first line of its `detail`
    (where the package's errors put the most telling one; the rest is context
    for `detail` itself), at most about _CAUSE characters (its start and its
    end), led by `path` when neither the message nor the detail names it.
    None without a detail."""
    detail = getattr(error, "detail", None)
    if detail is None:
        return None
    if isinstance(detail, BaseException):
        detail = f"{type(detail).__name__}: {detail}" if str(detail) else type(detail).__name__
    lines = [line.strip() for line in str(detail).split("\n") if line.strip()]
    if not lines:
        return None
    text = lines[0]
    if text in str(error):
        return None  # the report says it already
    if path and path not in str(error) and path not in text:
        text = f"{path}: {text}"
    if len(text) > _CAUSE:
        text = text[: _CAUSE // 3] + " … " + text[-(_CAUSE - _CAUSE // 3 - 3):]
    return "  cause: " + _shown(text)


def _report(error, path=None):
    """The one-line report of `error`, then its cause when it has one."""
    _say(error)
    cause = _cause(error, path)
    if cause is not None:
        _put(sys.stderr, cause + "\n")


def _service_code(avatar):
    """Whether `avatar` is the code of an avatar held by the rendering service
    (nothing by that name on this machine)."""
    from talvorin import _open

    return not os.path.exists(avatar) and _open._CODE.match(avatar) is not None


def _dropped(stream):
    """What `stream` still holds goes nowhere: its descriptor is sent to
    /dev/null (nobody reads it)."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, stream.fileno())
        finally:
            os.close(null)
    except (OSError, ValueError):
        pass


# The starts of the audio files people have at hand (a few bytes, at an
# offset), and the names they give them: what an avatar is never taken for.
_AUDIO_MAGIC = [(0, b"RIFF", 8, b"WAVE"), (0, b"ID3"), (0, b"fLaC"), (0, b"OggS"), (4, b"ftyp"),
                (0, b"FORM", 8, b"AIFF"), (0, b"#!AMR"), (0, b"caff")]
_AUDIO_NAMES = {".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga", ".opus", ".wma", ".aif", ".aiff",
                ".amr", ".caf", ".mka", ".weba", ".mp4", ".webm"}


def _looks_like_audio(path):
    """Whether `path` is a file that looks like audio: by its name, or by its
    first bytes (an MPEG audio frame's sync word among them)."""
    if not os.path.isfile(path):
        return False
    if os.path.splitext(path)[1].lower() in _AUDIO_NAMES:
        return True
    try:
        with open(path, "rb") as f:
            start = f.read(12)
    except OSError:
        return False
    for magic in _AUDIO_MAGIC:
        pairs = zip(magic[::2], magic[1::2])
        if all(start[at:at + len(text)] == text for at, text in pairs):
            return True
    return len(start) >= 2 and start[0] == 0xFF and start[1] & 0xE0 == 0xE0
