"""The marlith-2 model family (its render-stream host program lives here)."""


def __getattr__(name):
    # The engine is loaded on first use, so importing the package stays cheap.
    if name == "Marlith2Engine":
        from talvorin._marlith2._engine import Marlith2Engine

        return Marlith2Engine
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
