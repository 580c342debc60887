#include "marlith2/policy.h"

#include <pybind11/pybind11.h>

#include "common/files.h"
#include "marlith2/policy_py.h"

namespace py = pybind11;

namespace m2 {
namespace {

struct PolicyState {
    py::object* module = nullptr;  // never released: lives until the process ends
    std::string why;
};

PolicyState& state() {
    static auto* s = new PolicyState();
    return *s;
}

}  // namespace

void find_policy_module(const std::string& host_dir) {
    PolicyState& s = state();
    s.module = nullptr;
    s.why.clear();
    std::string own = tv::path_abspath(host_dir);
    std::string tools = tv::path_abspath(tv::path_join(own, "../../../tools"));
    py::list sys_path = py::module_::import("sys").attr("path");
    for (const std::string& candidate : {tools, own}) {
        bool present = false;
        for (auto entry : sys_path)
            if (py::isinstance<py::str>(entry) && entry.cast<std::string>() == candidate) present = true;
        if (!present) sys_path.insert(0, candidate);
        try {
            s.module = new py::object(py::module_::import("shared_enc_dep"));
            s.why = candidate;
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            s.why = py::str(e.value()).cast<std::string>();
        }
    }
}

bool policy_module_loaded() { return state().module != nullptr; }

const std::string& policy_module_why() { return state().why; }

py::object* policy_module_object() { return state().module; }

}  // namespace m2
