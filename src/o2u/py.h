// The pybind11 headers every part of the module uses. All translation units
// include the same set, so the type casters (STL containers, NumPy arrays)
// are the same everywhere in the module.
//
// Errors inside the module travel on one channel, in two forms that never mix:
//   - An error the module raises itself is a tv::PyError (tv::value_error,
//     tv::index_error, ...: common/errors.h), carrying the Python kind and
//     text. It becomes the Python exception at one point, the translator the
//     module registers when it is defined (tv::register_error_translator).
//     Nothing else raises: no PyErr_SetString/PyErr_Format, no pybind11
//     builtin exceptions (py::value_error, ...).
//   - A call into Python that fails (NumPy, ONNX Runtime, a caller's object,
//     any C-API call) leaves the interpreter's own exception pending; it
//     travels as py::error_already_set and reaches the caller untouched, so
//     its type, text, cause, context and traceback stay Python's. C-API
//     results are checked with steal_or_raise / status_or_raise below (or
//     with PyErr_Occurred where a result cannot tell failure apart).
// Code that must restore state on failure catches (...) and rethrows; no code
// catches an error to translate or reword it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_call.h"

namespace tv::o2u {
namespace py = pybind11;

// C-API results: a new reference (NULL) or a status (negative) that signals
// the pending Python error (common/py_call.h).
using tv::status_or_raise;
using tv::steal_or_raise;

}  // namespace tv::o2u
