// Turns PyError into the Python exception it names, at a module's front.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>

#include "common/errors.h"

namespace tv {

// Maps each PyKind to CPython's built-in exception type; a value outside the enum falls back to
// RuntimeError.
inline PyObject* py_exception_type(PyKind kind) {
    switch (kind) {
        case PyKind::ValueError: return PyExc_ValueError;
        case PyKind::RuntimeError: return PyExc_RuntimeError;
        case PyKind::TypeError: return PyExc_TypeError;
        case PyKind::IndexError: return PyExc_IndexError;
        case PyKind::KeyError: return PyExc_KeyError;
        case PyKind::OSError: return PyExc_OSError;
        case PyKind::FileNotFoundError: return PyExc_FileNotFoundError;
        case PyKind::ZeroDivisionError: return PyExc_ZeroDivisionError;
        case PyKind::AttributeError: return PyExc_AttributeError;
        case PyKind::OverflowError: return PyExc_OverflowError;
        case PyKind::MemoryError: return PyExc_MemoryError;
        case PyKind::NotImplementedError: return PyExc_NotImplementedError;
        case PyKind::ImportError: return PyExc_ImportError;
    }
    return PyExc_RuntimeError;
}

// Sets the Python error for `e`; an OSError with an errno becomes
// OSError(errno, strerror[, filename]) so Python picks the subclass.
inline void set_python_error(const PyError& e) {
    namespace py = pybind11;
    // Any error with an errno takes this branch, whatever its kind. CPython's OSError constructor
    // then picks the subclass from the errno, so ENOENT yields FileNotFoundError and EISDIR yields
    // IsADirectoryError.
    if (e.err_no() != 0) {
        std::string text = std::strerror(e.err_no());
        py::object args = e.filename().empty() ? py::object(py::make_tuple(e.err_no(), text))
                                               : py::object(py::make_tuple(e.err_no(), text, e.filename()));
        PyErr_SetObject(PyExc_OSError, args.ptr());
        return;
    }
    // Without an errno the message becomes the single argument, so a KeyError's key is its
    // message.
    PyErr_SetString(py_exception_type(e.kind()), e.what());
}

inline void register_error_translator() {
    pybind11::register_exception_translator([](std::exception_ptr p) {
        try {
            // Exceptions other than PyError are not caught by this translator, which leaves them
            // to pybind11's other translators.
            if (p) std::rethrow_exception(p);
        } catch (const PyError& e) {
            set_python_error(e);
        }
    });
}

}  // namespace tv
