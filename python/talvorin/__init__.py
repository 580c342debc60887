"""talvorin: renders a speaking avatar from speech audio on your own machine."""

__all__ = ["open"]


def __getattr__(name):
    # `talvorin.open` is loaded on first use, so importing the package stays cheap.
    if name == "open":
        from talvorin._open import open as _open_fn

        return _open_fn
    raise AttributeError(f"module 'talvorin' has no attribute {name!r}")
