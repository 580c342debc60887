"""talvorin: renders a speaking avatar from speech audio on your own machine.

    import talvorin

    with talvorin.open("out/demo-avatar") as avatar:
        for frame in avatar.render("out/speech.wav"):
            ...  # one RGB image (a NumPy uint8 array, height x width x 3)

`open` opens an avatar file or directory and returns an `Avatar`; the errors it
and `Avatar.render` show their callers derive from `AvatarError`.
"""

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

# Where each public name lives. They are loaded on first use, so importing the
# package stays cheap: the extension module and NumPy load only when needed.
_HOMES = {
    "open": "talvorin._open",
    "Avatar": "talvorin._open",
    "RenderStats": "talvorin._open",
    "Live": "talvorin._live",
    "LiveFrame": "talvorin._live",
    "LiveEnd": "talvorin._live",
    "AvatarError": "talvorin._errors",
    "InvalidAvatar": "talvorin._errors",
    "NotSupported": "talvorin._errors",
    "Failed": "talvorin._errors",
    "__version__": "talvorin._version",
}


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'talvorin' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(home), name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
