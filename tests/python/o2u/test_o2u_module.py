"""talvorin._o2u.host: what loading binds, the constants and the seed helpers."""

import hashlib
import math
import subprocess
import sys

import numpy as np
import pytest

import talvorin._o2u.host as host


def test_constants_values_and_types():
    assert (host.HOP, host.C, host.SWIN, host.TW, host.BURN) == (640, 4, 32000, 200, 200)
    assert host.SP8 == 8.030150753768844 == 1598 / 199
    assert host.GROUPS == ((0, 4), (4, 8), (8, 12))
    assert host.TBINS == [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]
    assert isinstance(host.TBINS, list) and isinstance(host.ROT, tuple)
    assert host.RAD2DEG == 57.29577951308232 == 180.0 / math.pi
    assert host.ROT == (63, 64, 65)
    assert host.LEGACY_TRUNK_CROP_R == 5
    assert (host.ROWS_L, host.ROWS_R) == ((11, 13), (15, 16))
    assert all(type(getattr(host, n)) is int for n in ("HOP", "C", "SWIN", "TW", "BURN", "LEGACY_TRUNK_CROP_R"))


def test_definition_order():
    names = [n for n in vars(host) if not n.startswith("__")]
    expected = ["hashlib", "json", "math", "os", "np", "HOP", "C", "SWIN", "TW", "SP8", "GROUPS", "TBINS",
                "RAD2DEG", "BURN", "ROT", "_md5", "item_seed", "seed_of", "f16rt", "zscore_native", "_Np",
                "bweights", "tau_feat", "path_delta", "rotvec_to_rotmat", "ort_session", "LEGACY_TRUNK_CROP_R",
                "trunk_exact", "Pack", "Y3Params", "Identity", "cone", "EyeMap", "XCal"]
    assert names[: len(expected)] == expected
    assert names.index("ROWS_L") > names.index("XCal")
    assert host.np is np


def test_annotations_are_texts():
    assert host._md5.__annotations__ == {"s": "str", "return": "int"}
    assert host.item_seed.__annotations__ == {"key": "str", "return": "int"}
    assert host.seed_of.__annotations__ == {"tag": "str", "key": "str", "return": "int"}
    assert host.trunk_exact.__annotations__ == {"return": "bool"}


def _md5_ref(text):
    return int(hashlib.md5(text.encode()).hexdigest()[:8], 16)


@pytest.mark.parametrize("text", ["abc", "", "é", "avatar/42", "x" * 1000, "\u4e2d\u6587"])
def test_md5_and_item_seed_match_digest(text):
    assert host._md5(text) == _md5_ref(text)
    assert host.item_seed(text) == _md5_ref(text) % 2**31


def test_seed_examples():
    assert host._md5("abc") == 2416005272
    assert host.item_seed("abc") == 268521624
    assert host._md5("") == 3558706393
    assert host._md5("abc") > 2**31 > host.item_seed("abc")
    assert host.item_seed(key="abc") == 268521624
    # é is two UTF-8 bytes.
    assert host._md5("é") == _md5_ref("\u00e9") != _md5_ref("e")


@pytest.mark.parametrize(
    "tag, key, text",
    [("a", "b", "a:b"), ("t", 7, "t:7"), ("t", 1.5, "t:1.5"), (3, None, "3:None"), ("t", True, "t:True"),
     ("t", 1e16, "t:1e+16"), ("t", [1, 2], "t:[1, 2]")],
)
def test_seed_of_formats_like_an_fstring(tag, key, text):
    assert host.seed_of(tag, key) == host._md5(text)
    assert host.seed_of(tag=tag, key=key) == _md5_ref(text)


def test_seed_helper_errors():
    with pytest.raises(AttributeError):
        host._md5(b"abc")
    with pytest.raises(AttributeError):
        host.item_seed(12)
    with pytest.raises(UnicodeEncodeError):
        host._md5("\ud800")
    with pytest.raises(UnicodeEncodeError):
        host.seed_of("\ud800", 1)
    with pytest.raises(TypeError):
        host._md5()
    with pytest.raises(TypeError):
        host.seed_of("a")


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_import_loads_numpy_only():
    r = _run(
        "import sys\n"
        "import talvorin._o2u.host as h\n"
        "print('onnxruntime' in sys.modules, 'cv2' in sys.modules, 'numpy' in sys.modules)\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "False", "True"]


def test_import_and_numpy_helpers_work_without_onnxruntime():
    r = _run(
        "import sys\n"
        "sys.modules['onnxruntime'] = None\n"
        "sys.modules['cv2'] = None\n"
        "import talvorin._o2u.host as h\n"
        "print(float(h.f16rt(0.1)), h.bweights(0.0).tolist(), h.tau_feat(4, False).argmax())\n"
        "try:\n"
        "    h.ort_session('missing.onnx')\n"
        "except ImportError as e:\n"
        "    print('ImportError')\n"
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("0.0999755859375 [0.16666666666666666, 0.6666666666666666, 0.16666666666666666, 0.0] 1")
    assert lines[1] == "ImportError"
