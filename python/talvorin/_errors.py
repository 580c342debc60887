"""The package's user errors (a small stand-in for the real module).

Every error that talvorin shows its callers derives from AvatarError and
carries a message for the user; one built by `refuse` also carries a technical
detail, kept apart from the message in `detail`.
"""

__all__ = ["AvatarError", "InvalidAvatar", "NotSupported", "Failed", "refuse"]


class AvatarError(Exception):
    """Base class of the errors talvorin shows its callers."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self):
        return str(self.message)


class InvalidAvatar(AvatarError):
    """The avatar cannot be found or is not usable."""


class NotSupported(AvatarError):
    """The avatar cannot run on this machine."""


class Failed(AvatarError):
    """Something else went wrong."""


class _Outdated(InvalidAvatar):
    """The avatar is too old for its engine; `code` is the engine's code for it."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def refuse(cls, message, detail):
    """Returns (does not raise) `cls(message)` with `detail` kept apart."""
    return cls(message, detail)
