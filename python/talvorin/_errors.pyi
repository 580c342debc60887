from typing import TypeVar

__all__ = ["AvatarError", "InvalidAvatar", "NotSupported", "Failed", "refuse"]

class AvatarError(Exception):
    message: str
    # The technical detail behind the message: the exception or text that
    # caused it, or None.
    detail: object
    def __init__(self, message: str, detail: object = None) -> None: ...

class InvalidAvatar(AvatarError): ...
class NotSupported(AvatarError): ...
class Failed(AvatarError): ...

class _Outdated(InvalidAvatar):
    code: object
    def __init__(self, message: str, code: object) -> None: ...

_E = TypeVar("_E", bound=AvatarError)

def refuse(cls: type[_E], message: str, detail: object) -> _E: ...
