// talvorin._open: binds the public open-and-render API; the logic lives beside it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_errors.h"
#include "open/audio.h"
#include "open/avatar.h"
#include "open/clock.h"
#include "open/pymod.h"
#include "open/startup.h"
#include "open/user_errors.h"

namespace py = pybind11;
using namespace tv::open;

namespace tv::open {
void bind_cache(py::module_& m);
}
void bind_open(py::module_& m);

namespace {

constexpr const char* kRenderDoc =
    "render(audio, out_mp4=None)\n"
    "\n"
    "Yield the video frames for `audio`, or, with `out_mp4`, write them to an MP4.\n"
    "\n"
    "`audio` is 16 kHz mono speech: bytes of 16-bit samples, an int16 array or a\n"
    "float32/float64 array in [-1, 1], the path of an audio file, or an iterable of\n"
    "such pieces, each taken only when the avatar needs it.\n"
    "\n"
    "Without `out_mp4`, returns the frame iterator: frames come out as the avatar\n"
    "makes them.\n"
    "\n"
    "With `out_mp4` (the offline route), writes H.264 video plus the speech (when the\n"
    "audio is a file path) to that file and returns the number of frames written.";


void init_open(py::module_& m);

}  // namespace

// The import entry point is pybind11's; the module's exec step is written out
// here rather than taken from PYBIND11_MODULE, whose exec step wraps every
// Python error raised while loading in ImportError "initialization failed".
// Here that error reaches the importer as it is: a quiet period that is not a
// number fails the import with float()'s ValueError itself.
PYBIND11_MODULE_PYINIT(_open)

static int PYBIND11_CONCAT(pybind11_exec_, _open)(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init_open(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

namespace {

void init_open(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    tv::register_error_translator();
    set_module(m);

    // User errors; then the logger, the constants and the quiet period.
    bind_user_errors(m);
    set_constants(m);

    // Audio intake.
    py::class_<ChunkStream> chunk_stream(m, "_ChunkStream");
    iterator_protocol(chunk_stream);
    m.def("_pcm", &pcm, py::arg("obj"), "_pcm(obj) -> bytes\n\nOne audio value as one PCM chunk.");
    m.def("_decode", &decode, py::arg("path"),
          "_decode(path) -> bytes\n\nThe audio file at `path` decoded in process.");
    m.def("_whole_clip", &whole_clip, py::arg("audio"),
          "_whole_clip(audio)\n\nThe PCM chunk of a whole clip, or None for a stream.");
    m.def(
        "_chunks",
        [](py::object audio, py::object clip) { return std::make_unique<ChunkStream>(audio, clip); },
        py::arg("audio"), py::arg("clip") = py::none(),
        "_chunks(audio, clip=None)\n\nThe PCM chunks of `audio`, taken lazily.");

    m.attr("_SHORT_FRAC") = 0.02;
    m.def("_expected_frames", &expected_frames, py::arg("clip"), py::arg("fps"),
          "_expected_frames(clip, fps)\n\nThe frames a whole clip should produce at `fps`, or None.");

    // The avatar cache's process-wide state and the advisory-lock probe.
    set_cache_state(m);
    bind_cache(m);

    // Render statistics and clock.
    m.attr("RenderStats") = make_render_stats_type();
    py::class_<ClockedChunks> clocked(m, "_ClockedChunks");
    iterator_protocol(clocked);
    py::class_<RenderClock, std::shared_ptr<RenderClock>> clock(m, "_RenderClock");
    clock.def(py::init<>())
        .def_readwrite("_t0", &RenderClock::t0)
        .def_readwrite("_t1", &RenderClock::t1)
        .def_readwrite("_n", &RenderClock::n)
        .def(
            "chunks",
            [](std::shared_ptr<RenderClock> self, py::object it) {
                return std::make_unique<ClockedChunks>(std::move(self), std::move(it));
            },
            py::arg("it"))
        .def("frame", &RenderClock::frame)
        .def("stats", &RenderClock::stats);
    clock.attr("__slots__") = py::make_tuple("_t0", "_t1", "_n");

    // Avatar and its render iterator.
    py::class_<RenderFrames> frames(m, "_RenderFrames");
    iterator_protocol(frames);
    frames.def("send", &RenderFrames::send, py::arg("value"))
        .def(
            "throw",
            [](RenderFrames& self, py::object typ, py::object val, py::object tb) {
                self.throw_in(std::move(typ), std::move(val), std::move(tb));
            },
            py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    py::module_::import("collections.abc").attr("Generator").attr("register")(frames);

    py::class_<Avatar> avatar(m, "Avatar", "An open avatar.  Get one from :func:`talvorin.open`.",
                              py::custom_type_setup(avatar_type_setup));
    avatar.def(py::init<py::object, py::object>(), py::arg("engine"), py::arg("engine_id"))
        .def_readwrite("_engine", &Avatar::engine)
        .def_readwrite("_engine_id", &Avatar::engine_id)
        .def_readwrite("_closed", &Avatar::closed)
        .def_readwrite("_render_stats", &Avatar::render_stats)
        .def("render", &render, py::arg("audio"), py::arg("out_mp4") = py::none(), kRenderDoc)
        .def(
            "_render_frames",
            [](py::object self, py::object audio) {
                return std::make_unique<RenderFrames>(std::move(self), std::move(audio));
            },
            py::arg("audio"))
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Avatar& self, const py::args&) {
                self.release();
                return false;
            })
        .def("__del__", &Avatar::release_quietly)
        .def("_release", &Avatar::release);
    avatar.attr("__slots__") = py::make_tuple("_engine", "_engine_id", "_closed", "_render_stats");

    // Opening an avatar, its engines and their construction.
    bind_open(m);
}

}  // namespace
