"""The errors of asyncio and aiohttp (a malformed request, a connection
reset, a task that failed) as one escaped line each on standard error,
never a traceback, at most LINES of them every WINDOW seconds; those beyond
are counted and said in one line once the window has passed."""

import logging
import time

from talvorin._serve._guard import log_line

LINES = 20
WINDOW = 10.0
_NAMES = ("aiohttp", "asyncio")


class Limited:
    def __init__(self, lines=LINES, window=WINDOW, clock=time.monotonic):
        self.lines, self.window, self.clock = lines, window, clock
        self.began = None
        self.said = 0
        self.dropped = 0

    def say(self, text):
        now = self.clock()
        if self.began is None or now - self.began >= self.window:
            if self.dropped:
                log_line(f"… {self.dropped} more error lines were not written")
            self.began, self.said, self.dropped = now, 0, 0
        if self.said >= self.lines:
            self.dropped += 1
            return
        self.said += 1
        log_line(" ".join(text.split("\n")))


def _line(message, error):
    if error is None:
        return message
    return f"{message}: {type(error).__name__}" + (f": {error}" if str(error) else "")


class _Handler(logging.Handler):
    def __init__(self, limited):
        super().__init__(logging.WARNING)
        self.limited = limited

    def emit(self, record):
        try:
            error = record.exc_info[1] if record.exc_info else None
            self.limited.say(f"{record.name}: " + _line(record.getMessage(), error))
        except Exception:
            pass


class ErrorLines:
    """Installs the one-line handler on the loggers of asyncio and aiohttp
    and as the loop's exception handler; `close()` takes it off."""

    def __init__(self, loop, limited=None):
        self.limited = limited or Limited()
        self.handler = _Handler(self.limited)
        self.saved = {}
        for name in _NAMES:
            logger = logging.getLogger(name)
            self.saved[name] = logger.propagate
            logger.addHandler(self.handler)
            logger.propagate = False
        self.loop = loop
        loop.set_exception_handler(self._loop_error)

    def _loop_error(self, loop, context):
        self.limited.say("asyncio: " + _line(context.get("message", "error"), context.get("exception")))

    def close(self):
        self.loop.set_exception_handler(None)
        for name in _NAMES:
            logger = logging.getLogger(name)
            logger.removeHandler(self.handler)
            logger.propagate = self.saved[name]
