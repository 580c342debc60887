// Paths between the host's C++ code, where a path is the bytes the system
// gave it, and Python, where it is text as os.fsdecode makes it: UTF-8, with
// every byte that is not UTF-8 kept as a surrogate escape. Each direction
// undoes the other, so any path the host can open reaches Python intact and
// comes back as the same bytes.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace tv::m2 {

// os.fsdecode(path).
inline pybind11::str fs_text(const std::string& path) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(o);
}

// os.fsencode(text) of a str; the bytes themselves of a bytes object.
inline std::string fs_bytes(pybind11::handle text) {
    if (PyBytes_Check(text.ptr())) return std::string(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr()));
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw pybind11::error_already_set();
    auto bytes = pybind11::reinterpret_steal<pybind11::bytes>(b);
    return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

}  // namespace tv::m2
