"""tools/demo.py (make demo) given a place for its output that cannot be a
directory."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import talvorin

DEMO = Path(__file__).resolve().parents[3] / "tools" / "demo.py"
SITE = Path(talvorin.__file__).resolve().parents[1]


@pytest.mark.parametrize(
    "out_dir, line",
    [
        ("a-file", "demo.py: {tmp}/a-file is not a directory"),
        ("a-link", "demo.py: {tmp}/a-link is not a directory"),  # to a file
        ("a-file/out", "demo.py: {tmp}/a-file/out cannot be made: a part of its path is not a directory"),
    ],
)
def test_a_file_where_out_dir_goes_ends_the_demo_with_one_line(tmp_path, out_dir, line):
    (tmp_path / "a-file").write_text("kept")
    (tmp_path / "a-link").symlink_to("a-file")
    run = subprocess.run(
        [sys.executable, str(DEMO), out_dir], cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(SITE)},
        capture_output=True, text=True, timeout=60,
    )
    assert (run.returncode, run.stdout, run.stderr) == (1, "", line.format(tmp=tmp_path) + "\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a-file", "a-link"]
    assert (tmp_path / "a-file").read_text() == "kept"
