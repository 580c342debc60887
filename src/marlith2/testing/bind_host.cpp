/*
 * Binds host-side helpers for tests. load_color_correct returns a (correction or None, line)
 * tuple, ready_line builds its bytes from an optional pair of strings, and ThroughputLog takes the
 * clock as a Python callable.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "marlith2/color_loading.h"
#include "marlith2/protocol.h"
#include "marlith2/serve.h"
#include "marlith2/testing/bindings.h"

namespace py = pybind11;

void tv::m2::testing::bind_host(pybind11::module_& m) {
    m.def("load_color_correct", [](const std::string& bundle) {
        auto [cc, line] = tv::m2::load_color_correct(bundle);
        // A null correction becomes None; otherwise it is cast through the shared_ptr holder that
        // ColorCorrect is bound with.
        return py::make_tuple(cc ? py::cast(std::shared_ptr<tv::m2::ColorCorrect>(cc)) : py::none(), line);
    });
    m.def("ready_line", [](std::optional<std::pair<std::string, std::string>> color) {
        std::optional<tv::m2::ColorInfo> info;
        if (color) info = tv::m2::ColorInfo{color->first, color->second};
        return py::bytes(tv::m2::ready_line(info));
    });
    py::class_<tv::m2::ThroughputLog>(m, "ThroughputLog")
        .def(py::init<tv::m2::ThroughputLog::Clock>(), py::arg("clock"))
        .def("after_step", &tv::m2::ThroughputLog::after_step, py::arg("rtf"), py::arg("c_n"), py::arg("c_wall"));
}
