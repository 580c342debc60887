#include <pybind11/stl.h>

#include <cstdlib>

#include "marlith2/elog.h"
#include "marlith2/policy.h"
#include "marlith2/staging.h"
#include "marlith2/testing/registry.h"

namespace py = pybind11;

TV_INTERNALS(startup) {
    m.def("_elog", [](py::args args) {
        std::string line;
        for (auto a : args) line += " " + py::str(a).cast<std::string>();
        m2::elog_line(line);
    });
    m.def("find_policy_module", &m2::find_policy_module, py::arg("host_dir"));
    m.def("policy_state", [] { return py::make_tuple(m2::policy_module_loaded(), m2::policy_module_why()); });
    m.def("_stage_dir", &m2::_stage_dir);
    m.def("_stage_tflite", [](const std::string& bundle, const std::string& nm, py::bytes data) {
        return m2::_stage_tflite(bundle, nm, std::string_view(data));
    });
    m.def("_release_staged", [](py::iterable paths) {
        std::vector<std::string> texts;
        py::object fspath = py::module_::import("os").attr("fspath");
        for (auto p : paths) texts.push_back(fspath(p).cast<std::string>());
        m2::_release_staged(texts);
    });
    m.def("_drop_staged", &m2::_drop_staged);
    // What the host's start-up does: run _drop_staged at every normal process end.
    m.def("register_drop_staged_at_exit", [] {
        m2::staged_list();
        if (std::atexit(&m2::_drop_staged) != 0) throw std::runtime_error("atexit registration failed");
    });
    m.def("system_temp_dir", &m2::system_temp_dir);
    m.def("staged", [] { return m2::staged_list(); });
}
