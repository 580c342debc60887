"""The OpenCV library beside the module missing: the call that needs it
raises a plain ImportError naming the library and the loader's reason."""
import shutil
import subprocess
import sys

import talvorin._o2u.host as host


def test_missing_opencv_raises_import_error_with_the_loader_reason(tmp_path):
    site = host.__file__.rsplit("/talvorin/", 1)[0]
    shutil.copytree(site + "/talvorin", tmp_path / "talvorin")
    lib = tmp_path / "talvorin" / "_o2u" / "libtalvorin_o2u_cv.so"
    lib.unlink()
    code = ("import numpy as np\n"
            "import talvorin._o2u.host as h\n"
            "o = np.zeros((3, 4, 4), np.float32)\n"
            "for _ in range(2):\n"  # a failed load is tried again
            "    try:\n"
            "        h._composite(o, np.zeros((4, 4, 2), np.float32), (0.0, 512.0, 0.0, 512.0), o, o)\n"
            "    except Exception as e:\n"
            "        print(type(e).__name__, e.name, e.path, sep='|')\n"
            "        print(e)\n")
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert len(lines) == 4 and lines[0:2] == lines[2:4]
    assert lines[0] == "ImportError|None|None"
    assert lines[1] == (f"cannot load OpenCV ({lib}): {lib}: cannot open shared object file: "
                        "No such file or directory")
