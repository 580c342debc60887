"""One event, one log line: outside text (a bundle path, a manifest value, an
error text) that carries control characters is written escaped inside the
render-stream host's log line."""

import json
import shutil
import subprocess

import pytest

from conftest import HOST_PROGRAM, host_env
from talvorin._marlith2 import _host_internals as h

P = "[render-stream-host-litert]"


@pytest.mark.parametrize("text,logged", [
    ("a\nb", "a\\nb"),
    ("a\r\nb", "a\\r\\nb"),
    ("a\tb", "a\\tb"),
    ("\x00\x01\x0b\x0c\x1b[31m\x1c\x1f", "\\x00\\x01\\x0b\\x0c\\x1b[31m\\x1c\\x1f"),
    ("\x7f", "\\x7f"),
    ("\x80 \x85 \x9f", "\\x80 \\x85 \\x9f"),               # C1 controls (U+0085 is a line break)
    ("a\u2028b\u2029c", "a\\u2028b\\u2029c"),              # line and paragraph separators
    ("\u00a0\u00e9 \u2014 \u2026 \U0001f600", "\u00a0\u00e9 \u2014 \u2026 \U0001f600"),  # kept as they are
    ("C:\\new \\x41 'q' \"q\"", "C:\\new \\x41 'q' \"q\""),  # a backslash is not escaped
])
def test_control_characters_are_escaped(capfd, text, logged):
    h._elog("x", text)
    err = capfd.readouterr().err
    assert err == f"{P} x {logged}\n"


def run(args, env, timeout=120):
    return subprocess.run([str(HOST_PROGRAM), *args], input=b"", capture_output=True, env=env, timeout=timeout)


def test_bundle_path_with_controls_and_bad_utf8_is_one_line_per_event(tmp_path):
    # Not UTF-8: a lone continuation byte, a cut sequence, an overlong "/" and
    # an encoded surrogate; each byte is written as \xNN.
    bundle = (str(tmp_path).encode() + b"/no\n" + P.encode() + b" FATAL: forged\r\t\x1b\x7f"
              b"\x80|\xc3(|\xc0\xaf|\xed\xa0\x80|\xe2\x80\xa8|\xc3\xa9")
    shown = (str(tmp_path) + "/no\\n" + P + " FATAL: forged\\r\\t\\x1b\\x7f"
             "\\x80|\\xc3(|\\xc0\\xaf|\\xed\\xa0\\x80|\\u2028|\u00e9")
    r = run([bundle, "--threads", "1"], host_env(HOME=str(tmp_path)))
    assert r.returncode == 3 and r.stdout == b""
    assert r.stderr.decode("utf-8") == (
        f"{P} warming up identity={shown} threads=1 ...\n"
        f"{P} FATAL: no canon.bin in {shown} (per-identity canon latent required)\n")


def test_declared_base_digest_with_a_line_break_writes_one_line(tmp_path, m2_models):
    bundle = tmp_path / "split"
    bundle.mkdir()
    shutil.copy(m2_models["identity"], bundle / "identity.tflite")
    (bundle / "canon.bin").write_bytes(bytes(74880 * 4))
    digest = "ab\n" + P + " two-artifact split: base sha256=forged VERIFIED"
    (bundle / "manifest.json").write_text(json.dumps(
        {"dependencies": [{"id": "marlith2/shared-enc", "sha256": digest}]}))
    env = host_env(HOME=str(tmp_path), TALVORIN_DEPS_DIR=str(tmp_path / "deps"))
    r = run([str(bundle)], env)
    assert r.returncode == 3 and r.stdout == b""
    lines = r.stderr.decode().splitlines()
    assert all(line.startswith(P + " ") for line in lines), lines
    fatal = [line for line in lines if "forged" in line]
    assert len(fatal) == 1 and fatal == [lines[-1]]
    assert fatal[0].startswith(f"{P} FATAL: {bundle} was cut against shared-enc.tflite sha256=ab\\n{P} two-artifact "
                               "split: base sha256=forged VERIFIED and that base is NOT on this machine.")
