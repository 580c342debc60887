// Bindings of the frame renderer: compose, Renderer, _composite, pose_track.
#include <pybind11/eval.h>

#include "o2u/py.h"

#include "o2u/bindings.h"
#include "o2u/compose.h"
#include "o2u/frame_renderer.h"

namespace tv::o2u {

// The lambda only forwards the three handles; the third keyword is exposed as m, named mm here so
// it does not shadow the module m.
void bind_compose(py::module_& m) {
    m.def(
        "compose", [](py::handle pk, py::handle src, py::handle mm) { return compose(pk, src, mm); }, py::arg("pk"),
        py::arg("src"), py::arg("m"), "Driven keypoints (T, 21, 3) of T motion rows.");
}

void bind_renderer(py::module_& m) {
    // The holder is std::shared_ptr, which matches the factory below that builds each instance
    // with make_shared; threads defaults to 1 when omitted.
    py::class_<Renderer, std::shared_ptr<Renderer>>(m, "Renderer", "The full-body frame renderer of one avatar.")
        .def(py::init([](py::handle pk, py::object idn, py::handle threads) {
                 return std::make_shared<Renderer>(pk, std::move(idn), threads);
             }),
             py::arg("pk"), py::arg("idn"), py::arg("threads") = 1)
        .def("inputs", &Renderer::inputs, py::arg("xd"), py::arg("sel"), py::arg("sL"), py::arg("sR"),
             "Render feeds of a block of frames.")
        .def("_warp_cone", &Renderer::warp_cone, py::arg("g512"), "The source image warped by one grid.")
        .def("run", &Renderer::run, py::arg("feeds"), "Frames (n, 512, 512, 3) uint8 of one batch of feeds.")
        .def_property_readonly("s_mot", [](const Renderer& r) { return r.s_mot->handle(); })
        .def_property_readonly("s_lite", [](const Renderer& r) { return r.s_lite->handle(); })
        .def_readonly("idn", &Renderer::idn)
        .def_readonly("planes4", &Renderer::planes4)
        .def_readonly("fixed", &Renderer::fixed)
        .def_readonly("f128", &Renderer::f128)
        .def_readonly("roi_m", &Renderer::roi_m)
        .def_readonly("roi_e", &Renderer::roi_e);

    m.def("_composite", &composite_py, py::arg("o"), py::arg("gm"), py::arg("roi"), py::arg("rgb"), py::arg("mask"),
          "Pastes one crop through a compositing grid into the frame o, in place.");

    // pose_T is imported from the sibling module `fullbody` at every call.
    // A failing module import passes through unchanged; a module without
    // pose_T gives ImportError "cannot import name pose_T".
    const std::string name = py::str(m.attr("__name__"));
    // The package is the module name up to its last dot, e.g. talvorin._o2u.host gives
    // talvorin._o2u, so the relative name .fullbody resolves to talvorin._o2u.fullbody; a name
    // without a dot is kept whole, since rfind then gives npos.
    const std::string package = name.substr(0, name.rfind('.'));
    py::dict scope;
    // scope serves as the globals of the exec'd code; __package__ is what import_module resolves
    // the relative name against.
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = name;
    scope["__package__"] = package;
    // The _missing sentinel tells an absent attribute apart from a pose_T that exists but is None,
    // which is returned as it is.
    py::exec(R"PY(
import importlib as _importlib
_missing = object()
def _import_pose_T():
    mod = _importlib.import_module(".fullbody", __package__)
    pose_T = getattr(mod, "pose_T", _missing)
    if pose_T is _missing:
        raise ImportError("cannot import name pose_T")
    return pose_T
)PY",
             scope);
    // The lambda copies this function object, holding a reference to it for as long as the bound
    // pose_track exists.
    py::object importer = scope["_import_pose_T"];
    m.def(
        "pose_track",
        [importer](py::handle pk, py::handle idn, py::handle rows_m) { return pose_track(pk, idn, rows_m, importer); },
        py::arg("pk"), py::arg("idn"), py::arg("rows_m"), "Keypoints of rotation-only rows handed to fullbody.pose_T.");
}

}  // namespace tv::o2u
