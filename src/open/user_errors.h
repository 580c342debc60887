// User errors: the classes and `refuse` of talvorin._errors, bound into
// talvorin._open when it loads (bind_user_errors, bindings.h), and the rule
// that a mapped user error never shows the exception it replaces.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tv::open {

namespace py = pybind11;

// The message of NotSupported for an avatar that cannot run on this machine
// (open's refusal and engine construction's alike).
extern const char* const kCannotRunHere;

// What refuse(<class named cls>, message, detail) returns, without raising it.
py::object refuse(const char* cls, py::handle message, py::handle detail);

// Raises `exc` with an explicitly empty cause: neither a cause nor the
// exception being replaced (`replaced`, kept as the suppressed context) is shown.
[[noreturn]] void raise_without_cause(py::handle exc, py::handle replaced = py::handle());

// raise_without_cause(refuse(cls, message, detail), replaced)
[[noreturn]] void raise_refused(const char* cls, py::handle message, py::handle detail,
                                py::handle replaced = py::handle());

// A user error built directly from its message alone (a check of _open itself).
[[noreturn]] void raise_user_error(const char* cls, const std::string& message);

// Whether the caught error is an instance of the module-level class `cls`.
bool is_user_error(const py::error_already_set& e, const char* cls = "AvatarError");

}  // namespace tv::open
