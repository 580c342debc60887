"""Start-up of the render-stream host: the log format and the search for the
shared-encoder policy module."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST_PROGRAM, host_env, run_host


def test_usage_goes_to_stderr_with_status_2(host_program):
    r = run_host([])
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode() == (
        "[render-stream-host-litert] usage: render_stream_host_litert render-stream "
        "<bundle> [--engine <dir|.engine>] [--threads N]\n"
    )


@pytest.mark.parametrize("bundle", [False, True])
def test_a_log_line_that_cannot_be_written_ends_the_host_with_status_1(tmp_path, host_program, bundle):
    # Standard error is a pipe whose reader has gone: the first log line fails,
    # and that failure ends the host like any other uncaught error.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([str(HOST_PROGRAM), *([str(tmp_path)] if bundle else [])], input=b"",
                           stdout=subprocess.PIPE, stderr=write_end, env=host_env(), timeout=120)
    finally:
        os.close(write_end)
    assert (r.returncode, r.stdout) == (1, b"")


def _policy_probe(tmp_path, host_dir, setup=""):
    """Runs the policy-module search in a fresh interpreter and reports the
    outcome and the head of sys.path."""
    code = textwrap.dedent(
        f"""
        import sys, json
        {setup}
        from talvorin._marlith2 import _host_internals as h
        before = list(sys.path)
        h.find_policy_module({str(host_dir)!r})
        loaded, why = h.policy_state()
        mod = sys.modules.get("shared_enc_dep")
        print(json.dumps({{"loaded": loaded, "why": why,
                           "file": getattr(mod, "__file__", None),
                           "head": sys.path[:2], "added": len(sys.path) - len(before)}}))
        """
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    return r


def _layout(tmp_path):
    """X/Y/talvorin/_marlith2 with X/tools beside it."""
    own = tmp_path / "X" / "Y" / "talvorin" / "_marlith2"
    own.mkdir(parents=True)
    tools = tmp_path / "X" / "tools"
    tools.mkdir()
    return own, tools


def test_policy_module_found_in_tools_three_levels_up(tmp_path):
    import json

    own, tools = _layout(tmp_path)
    (tools / "shared_enc_dep.py").write_text("SHARED_ENC_ID = 'tools'\n")
    (own / "shared_enc_dep.py").write_text("SHARED_ENC_ID = 'own'\n")
    r = _policy_probe(tmp_path, own)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["loaded"] is True
    assert out["why"] == str(tools)
    assert out["file"] == str(tools / "shared_enc_dep.py")
    assert out["head"][0] == str(tools)
    assert out["added"] == 1  # the module's own directory is not added


def test_policy_module_found_beside_the_host(tmp_path):
    import json

    own, tools = _layout(tmp_path)
    (own / "shared_enc_dep.py").write_text("SHARED_ENC_ID = 'own'\n")
    out = json.loads(_policy_probe(tmp_path, own).stdout)
    assert out["loaded"] is True
    assert out["why"] == str(own)
    assert out["head"] == [str(own), str(tools)]


def test_policy_module_missing_reports_the_import_error(tmp_path):
    import json

    own, _ = _layout(tmp_path)
    out = json.loads(_policy_probe(tmp_path, own).stdout)
    assert out["loaded"] is False
    assert out["why"] == "No module named 'shared_enc_dep'"


def test_policy_candidate_already_on_path_is_not_inserted_again(tmp_path):
    import json

    own, tools = _layout(tmp_path)
    (own / "shared_enc_dep.py").write_text("")
    out = json.loads(_policy_probe(tmp_path, own, setup=f"sys.path.insert(0, {str(tools)!r})").stdout)
    assert out["loaded"] is True
    assert out["added"] == 1


def test_policy_module_raising_other_errors_fails_startup(tmp_path):
    own, tools = _layout(tmp_path)
    (tools / "shared_enc_dep.py").write_text("raise ValueError('broken policy')\n")
    r = _policy_probe(tmp_path, own)
    assert r.returncode != 0
    assert "ValueError: broken policy" in r.stderr


@pytest.mark.parametrize("args,expected", [((), ""), (("abc", 3), " abc 3")])
def test_elog_line_format(args, expected):
    code = (
        "from talvorin._marlith2 import _host_internals as h; "
        f"h._elog(*{args!r})"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout == ""
    assert r.stderr == "[render-stream-host-litert]" + expected + "\n"


@pytest.mark.parametrize("unbuffered", [None, "1"])
def test_nothing_but_protocol_bytes_reaches_stdout(tmp_path, host_program, unbuffered):
    """Python code that prints while the host runs (here the policy module at
    import) writes to standard error, never into the protocol stream, and in
    the order it ran in with the host's own lines, whether or not the
    environment asks Python for unbuffered streams."""
    import shutil

    own = tmp_path / "x" / "y" / "host"
    own.mkdir(parents=True)
    shutil.copy2(host_program, own / host_program.name)
    (own / "shared_enc_dep.py").write_text(
        "import sys\nprint('policy module loaded')\nsys.stderr.write('no line end; ')\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    r = subprocess.run([str(own / host_program.name)], capture_output=True, env=env)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode() == (
        "policy module loaded\nno line end; [render-stream-host-litert] usage: render_stream_host_litert "
        "render-stream <bundle> [--engine <dir|.engine>] [--threads N]\n"
    )
