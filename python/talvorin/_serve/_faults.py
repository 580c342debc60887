"""The server's errors: each has a type, decided where it is raised, that
sets its HTTP status and the cause its metric counts; the page reads the
type, never the message.

An error answer (an HTTP body, or a JSON message on /live) is one object:
{"error": message, "cause": technical detail or null, "type": TYPE}."""

# type -> HTTP status
STATUS = {
    "bad_request": 400,  # the request is not one this route takes (a /say without text, say)
    "bad_audio": 400,  # the audio could not be read, is empty, or has no speech
    "forbidden": 403,  # the Host or Origin check
    "not_found": 404,
    "not_allowed": 405,
    "timeout": 408,  # the upload came too slowly, or stopped
    "too_large": 413,  # over --max-upload, --max-seconds or the text's bound
    "unsupported_media": 415,
    "too_many": 429,  # too many uploads in flight from one address
    "failed": 500,  # the render, the writer or the server failed: not the request's fault
    "busy": 503,  # every render slot taken and the wait queue full
    "stopping": 503,  # the server is stopping
    "no_room": 507,  # the server's disk is full
}

BUSY = "the server is busy: every render slot is taken and the wait queue is full; try again later"
STOPPING = "the server is stopping"


class Fault(Exception):
    """An error the server answers: its type, its message and its cause."""

    def __init__(self, type, message, cause=None):
        if type not in STATUS:
            raise ValueError(f"not a fault type: {type!r}")
        super().__init__(message)
        self.type = type
        self.message = message
        self.cause = cause
        self.close = False  # whether its connection is closed once it is answered

    @property
    def status(self):
        return STATUS[self.type]

    def body(self):
        return body(self.type, self.message, self.cause)


def body(type, message, cause=None):
    """The JSON object of an error of `type` (a key of STATUS)."""
    if type not in STATUS:
        raise ValueError(f"not a fault type: {type!r}")
    return {"error": str(message), "cause": None if cause is None else str(cause), "type": type}


def status_type(status):
    """The type of an error answered with `status` by something other than
    the server's own code (aiohttp's 404, 405, 413...)."""
    for type, code in STATUS.items():
        if code == status:
            return type
    return "failed" if status >= 500 else "bad_request"


def detail(error):
    """The technical detail behind a package error (its `detail`), as text, or None."""
    found = getattr(error, "detail", None)
    if found is None:
        return None
    if isinstance(found, BaseException):
        return f"{type(found).__name__}: {found}" if str(found) else type(found).__name__
    return str(found)
