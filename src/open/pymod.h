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
#include "common/py_exit.h"

namespace tv::open {

namespace py = pybind11;

// ---------------------------------------------------------------- at exit
//
// The rule of common/py_exit.h: a daemon thread that CPython ends at the
// interpreter's end parks in the innermost frame of ours. _open (and
// _ffdecode) release the GIL only through without_gil (the cache's waits, the
// ffmpeg program's run: a daemon thread may be in any of them when the
// program ends), and call into Python code only through into_python: a call
// (call(f, args...)), an iterator's step (next_item, and an iterator taken
// with into_python(PyObject_GetIter, ...)), an import (import_module,
// import_from: a first import runs the module's code), the signal check that
// runs Python's signal handlers (answer_signals). Every call of _open's into
// a Python callable is made so: engines' and sessions' methods, outside
// iterators, the writer, the unpacker, the late-bound steps, the standard
// library's helpers, also while the module itself loads (a first import of
// _open may run in a daemon thread). Left out are what runs the
// interpreter's own C code for the values _open handles: attribute reads,
// str's methods (format, join, strip), the built-in exception classes, and
// the protocols pybind11 applies to values (str, repr, ==, truth, len,
// casts). tests/python/open/test_at_exit_rule.py reads the sources for it.
// CPython 3.14 parks such a thread itself (PyThread_hang_thread); this is
// the same rule brought to 3.11.
using tv::into_python;
using tv::park;
using tv::take_gil_back;
using tv::without_gil;

// f(*args, **kwargs) through into_python, with pybind11's argument forms
// (py::arg("name") = value for a keyword); raises the call's error.
py::object call_collected(py::handle f, const py::tuple& args, const py::dict& kwargs);

template <class... Args>
py::object call(py::handle f, Args&&... args) {
    auto collected =
        py::detail::collect_arguments<py::return_value_policy::automatic_reference>(std::forward<Args>(args)...);
    return call_collected(f, collected.args(), collected.kwargs());
}

// next(it) through into_python: the next item, a null object when the
// iterator is exhausted; raises its error.
py::object next_item(py::handle it);

// Runs the interpreter's signal handlers through into_python, the GIL held by
// the caller (Python runs them in the main thread only; elsewhere this does
// nothing). What a handler raises, KeyboardInterrupt for a Ctrl-C, leaves as
// py::error_already_set.
void answer_signals();

// A bound in seconds read from the module attribute `name` (its value
// `value`), as float() takes it: TypeError for what is not a number,
// ValueError for NaN; infinity is no bound.
double seconds_setting(const char* name, py::handle value);

// Records the module object once, when it loads.
void set_module(py::handle m);

// A module-level name of talvorin._open; NameError when it is not set.
// _open calls its own module functions through it only where the Python side
// must be able to replace them (each such call says so); module-level state
// (_QUIET, _HELD, _SWEPT, _fcntl, ...) and the bound user errors are read
// through it at each use. Every other call of its own is a direct C++ call.
py::object global(const char* name);

// `import <module>` (the module itself, also for a dotted name): through
// into_python, as a first import runs the module's code.
py::module_ import_module(const char* module);

// `from <module> import <name>`, through into_python: the import error of
// the module, or ImportError "cannot import name ..." when it lacks the name.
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
