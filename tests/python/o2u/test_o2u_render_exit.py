"""talvorin._o2u.host at the program's end: a daemon thread still rendering
(Renderer._warp_cone, the frame renderer's work without the GIL) when the
main thread ends the program leaves the program its own exit status.
Renderer.run is not timed here: it also calls ONNX Runtime, whose own release
of the GIL ends such a thread in std::terminate, in ONNX Runtime's frames."""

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
