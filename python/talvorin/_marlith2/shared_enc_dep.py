"""Stand-in for the shared-encoder policy module that the render-stream host
imports at start-up. The real module belongs to the package's distribution;
this one offers the names the host calls, with a small policy of its own:

- a manifest's "dependencies" is a list of objects; the one whose "id" is
  SHARED_ENC_ID declares the base in its "sha256";
- the content store is ${TALVORIN_DEPS_DIR} or ~/.talvorin/deps and holds a
  base as <store>/<sha> or <store>/<sha[:2]>/<sha>;
- a file is the base when its bytes hash to the declared SHA-256 (lowercase
  hexadecimal).
"""

import hashlib
import os
import re

SHARED_ENC_ID = "marlith2/shared-enc"

_SHA256_HEX = re.compile(r"[0-9a-f]{64}")
_BLOCK = 4 << 20


def base_sha256_of(deps):
    """The declared shared-encoder digest in `deps` (the manifest's
    "dependencies" value, None when absent), or None when none is declared."""
    if not isinstance(deps, list):
        return None
    for dep in deps:
        if isinstance(dep, dict) and dep.get("id") == SHARED_ENC_ID:
            sha = dep.get("sha256")
            return sha if isinstance(sha, str) and sha else None
    return None


def dependency_store_dirs():
    """The content-store directories, in the order they are searched."""
    env = os.environ.get("TALVORIN_DEPS_DIR", "")
    return [env] if env else [os.path.expanduser("~/.talvorin/deps")]


def store_candidates(sha, dirs):
    """The paths under which the store may hold `sha`, in order. Only a
    well-formed digest names a path: a store hit is trusted by its name, so a
    declared value must never lead outside the store."""
    if not isinstance(sha, str) or not _SHA256_HEX.fullmatch(sha):
        return []
    out = []
    for d in dirs:
        out.append(os.path.join(d, sha))
        out.append(os.path.join(d, sha[:2], sha))
    return out


def verify_base(path, sha):
    """Whether the bytes of `path` hash to `sha`."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(_BLOCK)
            if not block:
                break
            h.update(block)
    return h.hexdigest() == sha
