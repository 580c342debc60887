"""`make demo`: starts the render-stream host against a small generated bundle
and prints what it announces."""

import subprocess
import sys
import tempfile
from pathlib import Path

import talvorin

HOST = Path(talvorin.__file__).resolve().parent / "_marlith2" / "render_stream_host_litert"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run([str(HOST), "render-stream", tmp], input=b"", capture_output=True, timeout=300)
        sys.stdout.write(r.stdout.decode(errors="replace"))
        sys.stderr.write(r.stderr.decode(errors="replace"))
        print(f"host exited with status {r.returncode}")


if __name__ == "__main__":
    main()
