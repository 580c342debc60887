/*
 * Sets talvorin._open's attributes when it loads. set_constants makes the logger, the compiled
 * patterns, the engine-id frozensets and the quiet period read from the environment.
 * set_cache_state sets the cache defaults, the shared mutable state and either the fcntl module or
 * None.
 */
#include "open/startup.h"

#include <cmath>

#include "open/materialise.h"
#include "open/pymod.h"

namespace tv::open {

namespace {

// Steals the new reference that PyFrozenSet_New returns, so the result owns the set.
py::object frozen(std::initializer_list<const char*> ids) {
    py::list items;
    for (const char* id : ids) items.append(py::str(id));
    return py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
}

}  // namespace

void set_constants(py::module_& m) {
    py::module_ re = import_module("re");
    m.attr("_log") = call(import_module("logging").attr("getLogger"), "talvorin");
    m.attr("_SAMPLE_RATE") = 16000;
    m.attr("_CODE") = call(re.attr("compile"), "^[A-Z][A-Z0-9]{9}$");
    m.attr("_SESSION") = frozen({"ondrel2-light", "ondrel2-golden"});
    m.attr("_FIXTURE") = frozen({"ondrel1"});
    m.attr("_LITERT") = frozen({"marlith2"});
    m.attr("_UNIFIED") = frozen({"ondrel2-unified"});
    py::object environ = import_module("os").attr("environ");
    // Read once at load, so later changes to the variable have no effect.
    m.attr("_QUIET") = quiet_seconds(call(environ.attr("get"), "TALVORIN_RENDER_QUIET", "10"));
}

double quiet_seconds(py::handle text) {
    // Parses the text as float() would. On failure the Python error is already set and is
    // rethrown. Infinities pass, since only NaN is rejected below.
    PyObject* v = PyFloat_FromString(text.ptr());
    if (!v) throw py::error_already_set();
    double seconds = PyFloat_AS_DOUBLE(v);
    Py_DECREF(v);
    if (std::isnan(seconds)) {
        PyErr_Format(PyExc_ValueError, "TALVORIN_RENDER_QUIET must be a number of seconds; got %R",
                     text.ptr());
        throw py::error_already_set();
    }
    return seconds;
}

void set_cache_state(py::module_& m) {
    m.attr("_DEFAULT_CACHE_GB") = 10.0;
    m.attr("_EVICT_MIN_IDLE_S") = 3600;
    m.attr("_EVICTION_WAIT_S") = kEvictionWaitS;  // read at each wait: a test shortens it
    m.attr("_TMP_RE") = call(import_module("re").attr("compile"), "^.+\\.tmp\\.(\\d+)$");
    m.attr("_HELD") = py::dict();
    m.attr("_SWEPT") = false;
    PyObject* fcntl = into_python(PyImport_ImportModule, "fcntl");
    if (fcntl) {
        m.attr("_fcntl") = py::reinterpret_steal<py::object>(fcntl);
    } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        m.attr("_fcntl") = py::none();
    } else {
        throw py::error_already_set();
    }
}

}  // namespace tv::open
