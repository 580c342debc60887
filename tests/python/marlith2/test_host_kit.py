"""The prefix that starts a program with its stop signals at their default
action: both of its forms give the program the same start (the stop signals
at their default, every other disposition as inherited, its own pid, its
arguments and exit status untouched), and the form is chosen by what the
`env` program on the search path takes."""

import signal
import subprocess

import pytest

import host_kit

STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
KEPT = signal.SIGUSR1  # ignored by the parent, and so by the program: not a stop signal


def _ignore_all():
    for sig in (*STOPS, KEPT):
        signal.signal(sig, signal.SIG_IGN)


def _mask(status_text, field):
    """A signal mask of /proc/PID/status (SigIgn, SigBlk, ...) as a number."""
    return int(next(line for line in status_text.splitlines() if line.startswith(field + ":")).split()[1], 16)


def _ignored(status_text):
    """The signals that /proc/PID/status lists as ignored."""
    mask = _mask(status_text, "SigIgn")
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


@pytest.fixture(params=["env", "python"])
def prefix(request):
    if request.param == "env":
        if not host_kit.env_sets_default_signals():
            pytest.skip("this env program has no --default-signal (coreutils before 8.31)")
        return host_kit.ENV_DEFAULT_SIGNAL
    return host_kit.PYTHON_DEFAULT_SIGNAL


def test_the_program_starts_with_its_stop_signals_at_their_default(prefix):
    # The parent ignores every stop signal, as nohup and a shell without job
    # control do; the program learns which it ignores from its own status.
    proc = subprocess.Popen([*prefix, "sh", "-c", "echo $$; exec cat /proc/self/status"], stdout=subprocess.PIPE,
                            text=True, preexec_fn=_ignore_all)
    out, _ = proc.communicate(timeout=60)
    pid, status = out.split("\n", 1)
    assert proc.returncode == 0 and int(pid) == proc.pid  # exec'd in the process the caller signals
    # What this process was started ignoring is inherited as it is (but for
    # SIGPIPE and SIGXFSZ, which the interpreter ignores and subprocess puts back).
    with open("/proc/self/status") as f:
        inherited = _ignored(f.read()) - {*STOPS, signal.SIGPIPE, signal.SIGXFSZ}
    assert _ignored(status) == inherited | {KEPT}
    assert _mask(status, "SigBlk") == 0


@pytest.mark.parametrize("argv, out, status", [
    (["printf", "%s|", "a b", "-x", "", "--", "é"], "a b|-x||--|é|", 0),
    (["sh", "-c", "exit 7"], "", 7),
    (["/nonexistent/no-such-program"], "", 127),  # a path: no search of PATH, whose dirs may be closed
])
def test_arguments_and_exit_status_pass_through(prefix, argv, out, status):
    r = subprocess.run([*prefix, *argv], capture_output=True, text=True, timeout=60)
    assert (r.stdout, r.returncode) == (out, status)


def test_the_form_follows_what_env_takes(tmp_path):
    # An env from before coreutils 8.31 refuses the option as unknown.
    old = tmp_path / "bin"
    old.mkdir()
    (old / "env").write_text("#!/bin/sh\necho \"env: unrecognized option '$1'\" >&2\nexit 125\n")
    (old / "env").chmod(0o755)
    assert not host_kit.env_sets_default_signals({"PATH": str(old)})
    assert not host_kit.env_sets_default_signals({"PATH": str(tmp_path / "nowhere")})
    chosen = host_kit.ENV_DEFAULT_SIGNAL if host_kit.env_sets_default_signals() else host_kit.PYTHON_DEFAULT_SIGNAL
    assert host_kit.STOPS_AT_DEFAULT == chosen
