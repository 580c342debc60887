// What the logic of talvorin._open needs of Python itself: the module's own
// namespace (read at each call, so a replaced name takes effect), imports at
// call time, attribute reads with Python's defaults, raising exception objects.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tv::open {

namespace py = pybind11;

// Records the module object once, when it loads.
void set_module(py::handle m);

// A module-level name of talvorin._open; NameError when it is not set.
py::object global(const char* name);

// `from <module> import <name>`: the import error of the module, or
// ImportError "cannot import name ..." when it lacks the name.
py::object import_from(const char* module, const char* name);

// Binds `__iter__`, `__next__` and `close` of an iterator class.
template <class T>
void iterator_protocol(pybind11::class_<T>& cls) {
    cls.def("__iter__", [](pybind11::object self) { return self; });
    cls.def("__next__", &T::next);
    cls.def("close", &T::close);
}

// getattr(obj, name, None): only an AttributeError is swallowed.
py::object getattr_or_none(py::handle obj, const char* name);

// Raises the exception instance `exc` as it is (no chaining is added).
[[noreturn]] void raise_object(py::handle exc);

// Raises type(message) for a Python exception class.
[[noreturn]] void raise_message(PyObject* type, py::handle message);

// The Python exception that a tv::PyError stands for, as a caught error.
py::error_already_set as_python_error(const std::exception& e);

// Takes ownership of a new reference, or raises the error a null one signals.
py::object steal_or_throw(PyObject* p);

// Marks a generator-like object as running for one step; a nested step on the
// same object raises ValueError "generator already executing", as Python's do.
class RunningGuard {
public:
    explicit RunningGuard(bool& flag);
    ~RunningGuard() { flag_ = false; }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;

private:
    bool& flag_;
};

// The monotonic high-resolution performance counter in seconds, the clock of
// time.perf_counter().
double perf_counter();

}  // namespace tv::open
