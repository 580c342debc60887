"""Thread counts of the model families (a small stand-in for the real module)."""

import os

ONDREL1 = "ondrel1"


def default_threads(family):
    """Intra-op threads for `family`: the CPUs this process may use, at most 4."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(4, cpus))
