"""Runs every benchmark in this directory (bench_*.py, each with a main())
and prints their figures, one line per figure with its target beside it."""

import importlib.util
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))
sys.path.insert(0, str(HERE))


def main(argv):
    only = set(argv[1:])
    failed = 0
    for path in sorted(HERE.glob("bench_*.py")):
        if only and path.stem not in only:
            continue
        print(f"== {path.stem}", flush=True)
        found = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(found)
        t0 = time.perf_counter()
        try:
            found.loader.exec_module(mod)
            mod.main()
        except Exception as e:  # one broken benchmark must not hide the others
            failed += 1
            print(f"   FAILED: {type(e).__name__}: {e}", flush=True)
        print(f"   ({time.perf_counter() - t0:.1f} s)", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
