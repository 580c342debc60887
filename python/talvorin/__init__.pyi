from talvorin._errors import AvatarError as AvatarError
from talvorin._errors import Failed as Failed
from talvorin._errors import InvalidAvatar as InvalidAvatar
from talvorin._errors import NotSupported as NotSupported
from talvorin._live import Live as Live
from talvorin._live import LiveEnd as LiveEnd
from talvorin._live import LiveFrame as LiveFrame
from talvorin._open import Avatar as Avatar
from talvorin._open import RenderStats as RenderStats
from talvorin._open import open as open

__version__: str

__all__ = [
    "open",
    "Avatar",
    "RenderStats",
    "Live",
    "LiveFrame",
    "LiveEnd",
    "AvatarError",
    "InvalidAvatar",
    "NotSupported",
    "Failed",
    "__version__",
]
