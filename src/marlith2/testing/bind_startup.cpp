/*
 * Exposes the host's start-up pieces to Python tests: a log line writer, the policy-module lookup
 * and its load state, and the staging calls together with the list of what is staged.
 */
#include <pybind11/stl.h>

#include <cstdlib>

#include "marlith2/elog.h"
#include "marlith2/policy.h"
#include "marlith2/python/policy_py.h"
#include "marlith2/staging.h"
#include "marlith2/testing/bindings.h"

namespace py = pybind11;

void tv::m2::testing::bind_startup(pybind11::module_& m) {
    m.def("_elog", [](py::args args) {
        std::string line;
        // Each argument goes through Python's str and gets a leading space, so a non-empty line
        // always starts with a space.
        for (auto a : args) line += " " + py::str(a).cast<std::string>();
        tv::m2::elog_line(line);
    });
    m.def("find_policy_module", &tv::m2::find_policy_module, py::arg("host_dir"));
    m.def("policy_state", [] { return py::make_tuple(tv::m2::policy_module_loaded(), tv::m2::policy_module_why()); });
    m.def("_stage_dir", &tv::m2::_stage_dir);
    m.def("_stage_tflite", [](const std::string& bundle, const std::string& nm, py::bytes data) {
        return tv::m2::_stage_tflite(bundle, nm, std::string_view(data));
    });
    m.def("_stage_member", &tv::m2::_stage_member);
    m.def("_release_staged", [](py::iterable paths) {
        std::vector<std::string> texts;
        py::object fspath = py::module_::import("os").attr("fspath");
        // os.fspath reduces str and path-like objects, such as pathlib paths, to text before
        // release.
        for (auto p : paths) texts.push_back(fspath(p).cast<std::string>());
        tv::m2::_release_staged(texts);
    });
    m.def("_drop_staged", &tv::m2::_drop_staged);
    // What the host's start-up does: run _drop_staged at every normal process end.
    m.def("register_drop_staged_at_exit", [] {
        // staged_list() runs first so whatever it creates on first use exists before the handler
        // is registered; C++ destroys such function-local statics only after that handler has run.
        tv::m2::staged_list();
        if (std::atexit(&tv::m2::_drop_staged) != 0) throw std::runtime_error("atexit registration failed");
    });
    m.def("system_temp_dir", &tv::m2::system_temp_dir);
    m.def("staged", [] { return tv::m2::staged_list(); });
}
