"""Host programs of the marlith-2 family for Apple machines (a small stand-in:
this package bundles none)."""


def bundled_host():
    """The path of the bundled host program for Apple machines, or None."""
    return None
