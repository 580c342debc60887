"""Reading an avatar's manifest (a small stand-in for the real module).

An avatar is a directory holding `manifest.json` or a QVA container with a
`manifest.json` member (found by base name, a later entry winning). The
manifest's "engine" value names the avatar's model family.
"""

import json
import os

from talvorin import _offline

__all__ = ["read_manifest", "resolve_engine"]


def read_manifest(source):
    """The avatar's manifest as a dict, or None when it has none.

    Raises OSError when the avatar cannot be read."""
    source = os.fspath(source)
    if os.path.isdir(source):
        path = os.path.join(source, "manifest.json")
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
    else:
        with open(source, "rb") as f:
            members = _offline.qva_members(f)
            if members is None or "manifest.json" not in members:
                return None
            data = _offline.read_member(f, members["manifest.json"])
    try:
        return json.loads(data.decode("utf-8"))
    except ValueError as e:  # not UTF-8 or not JSON: the avatar cannot be read
        raise OSError(f"unreadable manifest.json: {e}") from e


def resolve_engine(manifest):
    """The engine id that `manifest` names ("ondrel1" when it names none)."""
    engine = manifest.get("engine") if isinstance(manifest, dict) else None
    return engine if isinstance(engine, str) and engine else "ondrel1"
