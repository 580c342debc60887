/*
 * Builds the test-only _host_internals module: installs the error translators, binds the LiteRT
 * Python runtime, then lets each area's bind function add its members in turn.
 */
#include <pybind11/stl.h>

#include "common/py_errors.h"
#include "marlith2/host_exit.h"
#include "marlith2/python/litert_py.h"
#include "marlith2/testing/bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_host_internals, m) {
    m.doc() = "Test-only view of the render-stream host's internals.";
    tv::register_error_translator();
    tv::m2::litert::bind_python_runtime();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const tv::m2::HostExit& e) {
            // HostExit surfaces in Python as SystemExit carrying its status, so tests can check
            // the exit code.
            PyErr_SetObject(PyExc_SystemExit, py::int_(e.status).ptr());
        }
    });
    namespace t = tv::m2::testing;
    t::bind_bundle(m);
    t::bind_chain(m);
    t::bind_cpu_budget(m);
    t::bind_host(m);
    t::bind_loading(m);
    t::bind_numerics(m);
    t::bind_startup(m);
}
