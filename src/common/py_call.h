// Checking the result of a Python C-API call, for every Python-side target:
// a failed call leaves the interpreter's exception pending, and it travels on
// as py::error_already_set, untouched. Header-only, as py_errors.h.
#pragma once

#include <pybind11/pybind11.h>

namespace tv {

// A new reference returned by a C-API call; NULL raises the pending Python error.
inline pybind11::object steal_or_raise(PyObject* result) {
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

// The status or count returned by a C-API call; a negative value raises the
// pending Python error.
template <class T>
T status_or_raise(T result) {
    if (result < 0) throw pybind11::error_already_set();
    return result;
}

}  // namespace tv
