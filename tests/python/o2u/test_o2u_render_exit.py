"""talvorin._o2u.host at the program's end: a daemon thread still rendering
(Renderer._warp_cone, the frame renderer's work without the GIL) when the
main thread ends the program leaves the program its own exit status; one in
Renderer.run never crashes in OpenCV, though ONNX Runtime, whose own release
of the GIL ends such a thread in std::terminate, in its own frames, may still
end the program so."""

import subprocess
import sys
import textwrap

import pytest

import host_kit
import o2u_kit as kit

pytest.importorskip("onnxruntime")

# A program: a daemon thread warps frames in a loop; once it has warped one,
# the main thread ends the program with status 7 after `moment` seconds.
_RENDERING_AT_EXIT = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import talvorin._o2u.host as host

    pack, identity, moment = sys.argv[1], sys.argv[2], float(sys.argv[3])
    r = host.Renderer(host.Pack(pack), host.Identity(identity, None))
    c = ((2 * np.arange(512) + 1) / 512 - 1).astype(np.float32)
    grid = np.stack(np.broadcast_arrays(c[None, :], c[:, None]), -1).astype(np.float32)
    warped = threading.Event()

    def warp():
        while True:
            r._warp_cone(grid)
            warped.set()

    threading.Thread(target=warp, daemon=True).start()
    warped.wait()
    time.sleep(moment)
    sys.exit(7)
    """
)

# One warp takes some milliseconds; the moments fall all over it.
MOMENTS = [i * 0.005 for i in range(6)]


def test_a_daemon_thread_warping_leaves_the_program_its_exit_status(tmp_path):
    # Taken back by py::gil_scoped_release's destructor, the GIL's end for
    # that thread was std::terminate ("terminate called without an active
    # exception", status -6) in every run.
    pack = kit.make_pack(tmp_path / "pack")
    identity = kit.make_identity(tmp_path / "id.npz")
    runs = [subprocess.Popen([sys.executable, "-c", _RENDERING_AT_EXIT, str(pack), str(identity), str(m)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for m in MOMENTS]
    ended = host_kit.ends((round(moment, 3), proc) for moment, proc in zip(MOMENTS, runs))
    failed = {m: got for m, got in ended.items() if got[0] != 7}
    assert not failed, f"moment -> (status, end of stderr) {failed}"


# A program: a daemon thread runs whole batches (the motion network, the warp
# with OpenCV's resize, the generator, the pastes); once one is done, the
# main thread ends the program with status 7 after `moment` seconds.
_RUNNING_AT_EXIT = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import talvorin._o2u.host as host

    pack, identity, moment = sys.argv[1], sys.argv[2], float(sys.argv[3])
    r = host.Renderer(host.Pack(pack), host.Identity(identity, None))
    n = 8
    feeds = r.inputs(np.zeros((n, 21, 3), np.float32), [0] * n, [1] * n, [0] * n)
    ran = threading.Event()

    def run():
        while True:
            r.run(feeds)
            ran.set()

    threading.Thread(target=run, daemon=True).start()
    ran.wait()
    time.sleep(moment)
    sys.exit(7)
    """
)

RUN_MOMENTS = [i * 0.007 for i in range(8)]


def _onnx_runtimes_end(status, err):
    # ONNX Runtime releases the GIL itself around a run, and takes it back
    # in a destructor: a thread that asks for it once the interpreter ends
    # is ended in std::terminate there, in ONNX Runtime's frames, beyond
    # the package's reach.
    return status == -6 and "terminate called" in err


def test_a_daemon_thread_running_batches_at_exit_never_crashes_in_opencv(tmp_path):
    # The batch's GIL-free sections call OpenCV frame after frame: a call
    # made while exit() tore OpenCV down crashed (SIGSEGV) now and then.
    pack = kit.make_pack(tmp_path / "pack")
    identity = kit.make_identity(tmp_path / "id.npz")
    runs = [subprocess.Popen([sys.executable, "-c", _RUNNING_AT_EXIT, str(pack), str(identity), str(m)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for m in RUN_MOMENTS]
    ended = host_kit.ends((round(moment, 3), proc) for moment, proc in zip(RUN_MOMENTS, runs))
    failed = {m: got for m, got in ended.items() if got[0] != 7 and not _onnx_runtimes_end(*got)}
    assert not failed, f"moment -> (status, end of stderr) {failed}"
