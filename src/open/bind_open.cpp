// Bindings of open(), engine construction and the two engines of talvorin._open.
#include <pybind11/pybind11.h>

#include "open/bindings.h"
#include "open/engines.h"
#include "open/fixture_engine.h"
#include "open/open.h"
#include "open/pymod.h"
#include "open/session_engine.h"

namespace py = pybind11;

namespace tv::open {

namespace {

// The docstring of the public open(), attached where open is bound below; it is the only docstring
// in this binding function.
constexpr const char* kOpenDoc =
    "open(source) -> Avatar\n"
    "\n"
    "Open the avatar file (or avatar directory) at `source` on this machine.\n"
    "\n"
    "The avatar runs on this machine, and nothing is sent anywhere to make a frame:\n"
    "in your own process, or, for a marlith-2 avatar, in a helper process (the\n"
    "render-stream host) that open() starts and the avatar's release stops.\n"
    "Render speech with :meth:`Avatar.render`, and release the avatar with a `with`\n"
    "block or by dropping it.\n"
    "\n"
    "Raises:\n"
    "    InvalidAvatar: the avatar cannot be found or is not usable (what is wrong\n"
    "        with it is in the error's `detail`).\n"
    "    NotSupported: the avatar cannot run on this machine.\n"
    "    Failed: something else went wrong.";


}  // namespace

// Registers each engine's frames generator before the engine class whose `frames` method returns
// it, then the functions that build engines and open avatars.
void bind_open(py::module_& m) {
    // The session engine.
    py::class_<SessionFrames> session_frames(m, "_SessionFrames",
                                             py::custom_type_setup(generator_type_setup<SessionFrames>));
    // generator_type_setup<SessionFrames> is applied through custom_type_setup while the heap type
    // is being built, and generator_protocol then adds the generator's Python-side methods to the
    // finished class.
    generator_protocol(session_frames);
    py::class_<SessionEngine> session(m, "_SessionEngine");
    // `session` defaults to None, so the engine can be built from `source` alone; reading
    // stop_reason calls SessionEngine::stop_reason, while assigning to it stores into the field
    // `reason`.
    session.def(py::init<py::object, py::object>(), py::arg("source"), py::arg("session") = py::none())
        .def_readwrite("_session_mod", &SessionEngine::session_mod)
        .def_readwrite("frames_per_second", &SessionEngine::frames_per_second)
        .def_readwrite("_s", &SessionEngine::s)
        .def_property(
            "stop_reason", &SessionEngine::stop_reason,
            [](SessionEngine& self, py::object v) { self.reason = std::move(v); })
        .def(
            "frames",
            [](py::object self, py::object chunks) {
                // `self` is taken as the Python object rather than as SessionEngine&, so the
                // frames generator receives the engine's Python handle; returning a unique_ptr
                // hands ownership of the generator to Python.
                return std::make_unique<SessionFrames>(std::move(self), std::move(chunks));
            },
            py::arg("chunks"))
        .def("interrupt", &SessionEngine::interrupt)
        .def("close", &SessionEngine::close);

    // Bound with no arguments; it takes no parameters from Python.
    m.def("_ondrel1_runtime_present", &ondrel1_runtime_present);

    // The fixture engine.
    py::class_<FixtureFrames> fixture_frames(m, "_FixtureFrames",
                                             py::custom_type_setup(generator_type_setup<FixtureFrames>));
    generator_protocol(fixture_frames);
    py::class_<FixtureEngine> fixture(m, "_FixtureEngine");
    // Unlike the session engine, the fixture engine's constructor takes `source` only.
    fixture.def(py::init<py::object>(), py::arg("source"))
        .def_readwrite("_fx", &FixtureEngine::fx)
        .def_readwrite("_rt", &FixtureEngine::rt)
        .def(
            "frames",
            [](py::object self, py::object chunks) {
                // As with the session engine, the generator is given the engine's Python object
                // and the chunk iterable, and Python owns it once it is returned.
                return std::make_unique<FixtureFrames>(std::move(self), std::move(chunks));
            },
            py::arg("chunks"))
        .def("interrupt", &FixtureEngine::interrupt)
        .def("close", &FixtureEngine::close);

    // Opening and engine construction.
    m.def("_engine_of", &engine_of, py::arg("source"));
    // open is the only name added here without a leading underscore.
    m.def("open", &open_avatar, py::arg("source"), kOpenDoc);
    m.def("_apple_host_bundled", &apple_host_bundled);
    m.def("_build_engine", &build_engine, py::arg("source"), py::arg("engine_id"));
    m.def("_unified_engine", &unified_engine, py::arg("source"));
    // `prebuilt` defaults to None, so callers with no engine built in advance can leave it out.
    m.def("_open_engine", &open_engine, py::arg("source"), py::arg("engine_id"), py::arg("prebuilt") = py::none());
}

}  // namespace tv::open
