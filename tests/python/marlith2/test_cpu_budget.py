"""CPU budget: processor count, affinity and cgroup quotas read from fake
cgroup trees, and the interpreter thread counts drawn from them."""

import os
import shutil
import subprocess
import sys

import pytest

from talvorin._marlith2 import _host_internals as h


def cgroup_tree(root, proc=None, levels=None, v1=None, cpus=16, affinity=None):
    """Fake sources under `root`: `proc` the text of /proc/self/cgroup (None:
    no such file), `levels` {relative dir: cpu.max text} under the v2 mount
    root ("" is the root itself), `v1` (quota text, period text) or None."""
    mount = root / "sys" / "fs" / "cgroup"
    mount.mkdir(parents=True)
    proc_file = root / "proc_self_cgroup"
    if proc is not None:
        proc_file.write_text(proc)
    for rel, text in (levels or {}).items():
        d = mount / rel
        d.mkdir(parents=True, exist_ok=True)
        (d / "cpu.max").write_text(text)
    v1_dir = mount / "cpu"
    v1_dir.mkdir(exist_ok=True)
    if v1 is not None:
        (v1_dir / "cpu.cfs_quota_us").write_text(v1[0])
        (v1_dir / "cpu.cfs_period_us").write_text(v1[1])
    return dict(
        proc_self_cgroup=str(proc_file),
        cgroup_root=str(mount),
        v1_quota=str(v1_dir / "cpu.cfs_quota_us"),
        v1_period=str(v1_dir / "cpu.cfs_period_us"),
        cpus=cpus,
        affinity=affinity,
    )


CASES = [
    ("nothing known at all", dict(proc=None, cpus=None), 8),
    ("processor count 0 counts as unknown", dict(proc=None, cpus=0), 8),
    ("affinity of 4 out of 16", dict(proc="0::/\n", affinity=4), 4),
    ("affinity wider than the machine", dict(proc="0::/\n", cpus=6, affinity=12), 6),
    (
        "child max, parent 1.5, root absent",
        dict(proc="0::/a/b\n", levels={"a/b": "max 100000\n", "a": "150000 100000\n"}),
        2,
    ),
    (
        "smaller of two levels wins",
        dict(proc="0::/a/b\n", levels={"a/b": "300000 100000", "a": "200000 100000"}),
        2,
    ),
    ("half a CPU gives 1", dict(proc="0::/a\n", levels={"a": "50000 100000"}), 1),
    ("quota above the processor count", dict(proc="0::/a\n", cpus=4, levels={"a": "800000 100000"}), 4),
    ("root level counts too", dict(proc="0::/a/b\n", levels={"": "300000 100000"}), 3),
    (
        "only max levels: v1 files not read",
        dict(proc="0::/a\n", levels={"a": "max 100000", "": "max 100000"}, v1=("200000", "100000")),
        16,
    ),
    ("no cpu.max anywhere: v1 quota", dict(proc="0::/a\n", v1=("200000\n", "100000\n")), 2),
    ("v1 quota -1 is no limit", dict(proc="0::/a\n", v1=("-1", "100000")), 16),
    ("v1 quota not an integer", dict(proc="0::/a\n", v1=("lots", "100000")), 16),
    ("v1 period 0", dict(proc="0::/a\n", v1=("200000", "0")), 16),
    ("no /proc/self/cgroup: the mount root", dict(proc=None, levels={"": "250000 100000"}), 3),
    (
        "first 0:: line only, trailing slash dropped",
        dict(proc="3:cpu:/x\n0::/a/\n0::/z\n", levels={"a": "300000 100000", "z": "100000 100000"}),
        3,
    ),
    (
        "malformed level still counts as found",
        dict(proc="0::/a\n", levels={"a": "lots 100000"}, v1=("100000", "100000")),
        16,
    ),
    (
        "one-field level is skipped, next level used",
        dict(proc="0::/a\n", levels={"a": "max", "": "200000 100000"}),
        2,
    ),
    ("one-field level only: v1 read", dict(proc="0::/a\n", levels={"a": "max\n"}, v1=("100000", "100000")), 1),
    ("period 0 limits nothing", dict(proc="0::/a\n", levels={"a": "200000 0"}), 16),
    ("negative quota limits nothing", dict(proc="0::/a\n", levels={"a": "-200000 100000"}), 16),
    ("quota with extra fields and blanks", dict(proc="0::/a\n", levels={"a": "  100001\t100000 extra\n"}), 2),
    ("quota below the affinity", dict(proc="0::/a\n", affinity=8, levels={"a": "450000 100000"}), 5),
]


@pytest.mark.parametrize("tree,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_effective_cpu_count_from_fake_trees(tmp_path, tree, expected):
    assert h.effective_cpu_count_from(**cgroup_tree(tmp_path, **tree)) == expected


def _with_cpus(tmp_path, n):
    return cgroup_tree(tmp_path, proc="0::/\n", cpus=n)


@pytest.mark.parametrize("cpus,one,two", [(1, 1, 1), (3, 3, 1), (8, 8, 4), (64, 24, 24)])
def test_default_threads_table(tmp_path, monkeypatch, cpus, one, two):
    monkeypatch.delenv("LIBSPOOL_THREADS", raising=False)
    src = _with_cpus(tmp_path, cpus)
    t = h.default_threads_from(1, 0, **src)
    assert t == one
    assert h.default_threads_from(2, t, **src) == two


@pytest.mark.parametrize(
    "n,requested,cpus,expected",
    [(1, 16, 8, 16), (2, 16, 8, 4), (2, 5, 3, 1), (3, 2, 64, 2), (1, -4, 8, 8)],
)
def test_default_threads_requested(tmp_path, monkeypatch, n, requested, cpus, expected):
    monkeypatch.setenv("LIBSPOOL_THREADS", "not read when a count is requested")
    if requested <= 0:
        monkeypatch.delenv("LIBSPOOL_THREADS")
    assert h.default_threads_from(n, requested, **_with_cpus(tmp_path, cpus)) == expected


@pytest.mark.parametrize(
    "value,one,two",
    [
        ("6", 6, 4),
        (" 6\n", 6, 4),
        ("+6", 6, 4),
        ("1_2", 12, 4),
        ("0", 8, 4),
        ("-3", 8, 4),
        ("", 8, 4),
        ("   ", 8, 4),
        ("\u00a06\u3000", 6, 4),  # str.strip() takes Unicode blanks too
    ],
)
def test_libspool_threads(tmp_path, monkeypatch, value, one, two):
    monkeypatch.setenv("LIBSPOOL_THREADS", value)
    src = _with_cpus(tmp_path, 8)
    assert h.default_threads_from(1, 0, **src) == one
    assert h.default_threads_from(2, 0, **src) == two


@pytest.mark.parametrize("value", ["2.5", "four", "0x10", "1__2", "_1", "6 6", "+"])
def test_libspool_threads_not_an_integer(tmp_path, monkeypatch, value):
    monkeypatch.setenv("LIBSPOOL_THREADS", f" {value} ")
    with pytest.raises(ValueError) as e:
        h.default_threads_from(1, 0, **_with_cpus(tmp_path, 8))
    assert str(e.value) == f"LIBSPOOL_THREADS must be a whole number of threads, or unset; it is {value!r}"
    with pytest.raises(ValueError):
        h.default_threads(1, 0)  # the real sources fail the same way


def test_real_sources_default_threads(monkeypatch):
    monkeypatch.delenv("LIBSPOOL_THREADS", raising=False)
    n = h.effective_cpu_count()
    assert 1 <= n <= len(os.sched_getaffinity(0))
    assert h.default_threads() == min(n, 24)
    assert h.default_threads(2, 16) == min(16, max(1, n // 2))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_taskset_pins_the_count():
    if not {0, 1, 2} <= os.sched_getaffinity(0):
        pytest.skip("processors 0-2 are not all available here")
    code = "from talvorin._marlith2 import _host_internals as h; print(h.effective_cpu_count())"
    r = subprocess.run(["taskset", "-c", "0-2", sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == min(3, h.effective_cpu_count())
