#include <pybind11/stl.h>

#include <map>
#include <string>

#include "common/py_errors.h"
#include "marlith2/host_exit.h"
#include "marlith2/testing/registry.h"

namespace py = pybind11;

namespace m2::testing {
namespace {

std::map<std::string, Binder>& binders() {
    static std::map<std::string, Binder> b;
    return b;
}

}  // namespace

Registration::Registration(const char* name, Binder binder) { binders()[name] = binder; }

}  // namespace m2::testing

PYBIND11_MODULE(_host_internals, m) {
    m.doc() = "Test-only view of the render-stream host's internals.";
    tv::register_error_translator();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const m2::HostExit& e) {
            PyErr_SetObject(PyExc_SystemExit, py::int_(e.status).ptr());
        }
    });
    for (auto& [name, bind] : m2::testing::binders()) bind(m);
}
