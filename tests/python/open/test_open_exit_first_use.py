"""The program's end while talvorin._open is first loaded or first used in a
daemon thread, and an open at the interpreter's end of an avatar another
thread was unpacking.

The programs run with PYTHONMALLOC=debug: a Python object freed by a thread
that does not hold the GIL (what unwinding our frames did when CPython ended
the thread) is then a fatal error at once rather than a rare crash."""

import os
import subprocess
import sys
import textwrap

import pytest

import host_kit
from cache_support import avatar_file, cache, key_of  # noqa: F401  (fixture)

# A program: a daemon thread imports talvorin._open ("import") or makes the
# first talvorin.open of the program ("open"), beside a thread that spins in
# Python with a short switch interval, so that the GIL changes hands often;
# the main thread ends the program with status 7 `moment` seconds after the
# daemon thread began.
_FIRST_USE_AT_EXIT = textwrap.dedent(
    """
    import sys, threading, time

    work, avatar, moment = sys.argv[1], sys.argv[2], float(sys.argv[3])
    sys.setswitchinterval(1e-6)

    def spin():
        while True:
            sum(range(100))

    def first_use():
        began.set()
        if work == "import":
            import talvorin._open
        else:
            import talvorin
            talvorin.open(avatar)

    threading.Thread(target=spin, daemon=True).start()
    began = threading.Event()
    threading.Thread(target=first_use, daemon=True).start()
    began.wait()
    time.sleep(moment)
    sys.exit(7)
    """
)

# The moments, in seconds: the module's set-up (the standard modules it
# imports, its constants) and an open's first imports take a few tens of
# milliseconds.
MOMENTS = [i * 0.004 for i in range(16)]


@pytest.mark.parametrize("work", ["import", "open"])
def test_a_first_use_in_a_daemon_thread_leaves_the_program_its_exit_status(tmp_path, work):
    avatar = tmp_path / "avatar"
    avatar.mkdir()
    (avatar / "manifest.json").write_text('{"engine": "ondrel2-light"}')
    env = dict(os.environ, PYTHONMALLOC="debug")
    runs = [subprocess.Popen([sys.executable, "-c", _FIRST_USE_AT_EXIT, work, str(avatar), str(m)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for m in MOMENTS]
    ended = host_kit.ends((round(moment, 3), proc) for moment, proc in zip(MOMENTS, runs))
    failed = {m: got for m, got in ended.items() if got[0] != 7}
    assert not failed, f"moment -> (status, end of stderr) {failed}"


# A program in which a daemon thread unpacks an avatar file into the cache,
# and never finishes (the unpacker waits for ever); the program's last
# garbage, collected by the interpreter's end, opens the same avatar from
# __del__ and prints what came of it.
_OPEN_AT_EXIT = textwrap.dedent(
    """
    import sys, threading
    import talvorin, talvorin._offline as off, talvorin._open as o

    src = sys.argv[1]
    o._SWEPT = True  # no sweep
    unpacking = threading.Event()
    off.unfold_qva = lambda s, t: unpacking.set() or threading.Event().wait()
    threading.Thread(target=talvorin.open, args=(src,), daemon=True).start()
    unpacking.wait()

    class Late:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            try:
                talvorin.open(src)
                print("opened")
            except talvorin.Failed as e:
                print(sys.is_finalizing(), repr(e.args[0]), type(e.detail).__name__, e.detail, sep="\\n")
            sys.stdout.flush()

    Late()
    sys.exit(7)
    """
)


def test_an_open_at_the_interpreters_end_refuses_an_entry_another_thread_unpacks(cache, tmp_path):
    # The unpacking thread is ended with the interpreter and never lets the
    # entry go: the open used to wait for it for ever.
    src = avatar_file(tmp_path / "a.qva", **{"a.bin": b"a" * 100})
    done = subprocess.run([sys.executable, "-c", _OPEN_AT_EXIT, str(src)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 7, done.stderr
    dest = os.path.join(str(cache), key_of(src.read_bytes()))
    assert done.stdout.split("\n") == [
        "True", "'could not prepare that avatar'", "RuntimeError",
        f"{dest}: the interpreter is ending, and another thread of this process was preparing this avatar", "",
    ], done.stderr
