// What the logic of talvorin._open needs of Python itself: the module's own
// namespace (read at each call, so a replaced name takes effect), imports at
// call time, attribute reads with Python's defaults, raising exception objects.
//
// One exception channel. Inside talvorin._open every failure travels as one
// type, py::error_already_set: a Python exception already made, its type,
// message, errno and filename, __cause__, __context__ and
// __suppress_context__ fixed where it was raised. Code raises by calling into
// Python or through the helpers below, and a catch site has one arm,
// `catch (py::error_already_set& e)`, that tests e.matches(...).
// One failure travels otherwise, on purpose: audio.cpp's ArrayRefused (an
// array refused for its samples) is a plain C++ type so that it passes
// _whole_clip's guard, which takes a Python error there as "not a clip". It
// never leaves audio.cpp: pcm() and whole_clip() catch it and raise the
// Python exception it names.
//
// Plain C++ that does not touch Python (src/common, the child-process runner,
// the cache's file-system helpers; much of it runs without the GIL) throws
// tv::PyError. Such an error becomes the Python exception it names in one
// place, python_errors(f), wrapped around every call of plain code that may
// throw, with the GIL held; the Python exception is the one the module's
// error translator would make (an OSError with an errno as OSError(errno,
// strerror[, filename]), so Python picks the subclass). Other C++ exceptions
// (a failed pybind11 cast, std::bad_alloc) are turned there too: pybind11's own
// into the exception they name, anything else into RuntimeError(what()).
// Plain code may catch its own errors only to swallow them.
//
// py::stop_iteration is not an error: it is how a __next__ says the items ran
// out, thrown only by the iterators' next() and never caught inside.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "common/py_call.h"

namespace tv::open {

namespace py = pybind11;

// Takes back the GIL that PyEval_SaveThread gave up as `state`. Once the
// interpreter is finalizing, taking it back ends the thread (CPython calls
// pthread_exit there), and that end, unwinding the frames above, would drop
// their Python references without the GIL while the interpreter is torn
// down. So the thread parks instead, holding nothing of the interpreter, and
// ends with the process; only a daemon thread can still wait then. It parks
// too when finalizing begins after the check, at that end in
// PyEval_RestoreThread.
void take_gil_back(PyThreadState* state);

// Runs `f`, plain code that touches no Python object, with the GIL the caller
// holds released, and returns what it returns (or lets its exception out, the
// GIL held again). The GIL is taken back in plain code (take_gil_back), never
// in a destructor, which could not let the end of the thread through. Every
// release of the GIL in _open but the ffmpeg program's run goes through it: a
// daemon thread may be in any of them, above all the cache's waits, when the
// program ends.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<Result>) {
        try {
            std::forward<F>(f)();
        } catch (...) {
            take_gil_back(state);
            throw;
        }
        take_gil_back(state);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(std::forward<F>(f)());
        } catch (...) {
            take_gil_back(state);
            throw;
        }
        take_gil_back(state);
        return std::move(*result);
    }
}

// Records the module object once, when it loads.
void set_module(py::handle m);

// A module-level name of talvorin._open; NameError when it is not set.
// _open calls its own module functions through it only where the Python side
// must be able to replace them (each such call says so); module-level state
// (_QUIET, _HELD, _SWEPT, _fcntl, ...) and the bound user errors are read
// through it at each use. Every other call of its own is a direct C++ call.
py::object global(const char* name);

// `from <module> import <name>`: the import error of the module, or
// ImportError "cannot import name ..." when it lacks the name.
py::object import_from(const char* module, const char* name);

// "".join(str(p) for p in pieces)
py::str joined(std::initializer_list<py::handle> pieces);

// bool(v), as Python tests it.
bool truth(py::handle v);

// Whether `item in container`, as Python tests it.
bool contains(py::handle container, py::handle item);

// getattr(obj, name, None): only an AttributeError is swallowed.
py::object getattr_or_none(py::handle obj, const char* name);

// Raises the exception instance `exc` as it is (no chaining is added).
[[noreturn]] void raise_object(py::handle exc);

// Raises type(message) for a Python exception class.
[[noreturn]] void raise_message(PyObject* type, py::handle message);

// The Python exception that a C++ exception (tv::PyError or other) stands
// for, as a caught error; used by python_errors only.
py::error_already_set as_python_error(const std::exception& e);

// Runs `f` (plain C++ code, called with the GIL held) and returns what it
// returns; whatever C++ exception leaves it leaves as the Python exception it
// stands for (see the top of this header).
template <class F>
decltype(auto) python_errors(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        throw as_python_error(e);
    }
}

// Takes ownership of a new reference, or raises the error a null one signals.
using tv::steal_or_raise;

// Raises ValueError "generator already executing", as Python's generators do,
// when a generator-like object is asked to step or close while `running`.
void refuse_if_running(bool running);

// Marks a generator-like object as running for one step; a nested step on the
// same object raises as refuse_if_running does.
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
