"""`python -m talvorin._serve ARGS`, the same as `python -m talvorin serve ARGS`."""

import sys

from talvorin._serve.command import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
