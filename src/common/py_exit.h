// The interpreter's end, for every module of the package that releases the
// GIL or calls into Python code (talvorin._open, _ffdecode, _o2u.host).
// Header-only, as py_call.h: included by the Python-side targets alone.
//
// Once the interpreter is finalizing, CPython 3.11 ends any thread but the
// finalizing one that takes the GIL (take_gil: reached from
// PyEval_RestoreThread, PyGILState_Ensure, and from the eval loop whenever
// running Python code lets another thread have the GIL, or a C function it
// calls releases it) with pthread_exit, a forced unwind
// (abi::__forced_unwind). Unwinding our frames, or pybind11's above them,
// would drop their Python references without the GIL while the interpreter
// is torn down (a crash), or end in std::terminate at a noexcept frame
// (py::gil_scoped_release's destructor is one: "terminate called without an
// active exception"). So the package takes the GIL back and calls into
// Python code only through the two primitives below. Each catches that end
// in the innermost frame of ours, one that holds nothing with a destructor,
// and parks the thread there until the process ends: it holds no GIL, and
// what the frames above hold is left as it is. The unwind never reaches a
// frame of ours or pybind11's.
// - without_gil(f): plain code run with the GIL released; the GIL is taken
//   back in take_gil_back, never in a destructor. No py::gil_scoped_release,
//   Py_BEGIN_ALLOW_THREADS or bare PyEval_SaveThread anywhere else.
// - into_python(c_api, args...): one C-API call that may run Python code or
//   release the GIL: a call, an iterator's step, an import, the signal check
//   that runs Python's signal handlers.
// The finalizing thread itself is never ended so and never parks: a __del__
// that the interpreter's end runs may call into the package, and its calls
// return as at any other time. Only a daemon thread can be parked.
//
// CPython 3.14 parks such a thread itself (PyThread_hang_thread, in place of
// pthread_exit); this is the same rule brought to 3.11, in our own frames.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tv {

// Until the process ends; signals are still taken (by whichever thread).
[[noreturn]] inline void park() {
    for (;;) ::pause();
}

// Takes back the GIL that PyEval_SaveThread gave up as `state`; where
// CPython ends the thread instead (finalizing began meanwhile), the thread
// parks.
inline void take_gil_back(PyThreadState* state) {
#ifdef __GLIBCXX__
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

// Runs `f`, plain code that touches no Python object, with the GIL the caller
// holds released, and returns what it returns (or lets its exception out, the
// GIL held again). The GIL is taken back outside any catch block: a thread
// CPython ends there while an exception of f's is being handled could not
// catch that end (std::terminate) and park.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    using Kept = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    std::optional<Kept> result;
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<Result>) {
            std::forward<F>(f)();
            result.emplace(true);
        } else {
            result.emplace(std::forward<F>(f)());
        }
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        failure = std::current_exception();
    }
    take_gil_back(state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// c_api(args...), a C-API function that may run Python code, called with the
// GIL held; its result as it returns it (a new reference, or null with the
// error set). The arguments are raw values (references borrowed from the
// caller's frame): nothing in this frame has a destructor, and when CPython
// ends the thread the unwind stops here, before it reaches any other frame
// of ours: the thread parks.
template <class R, class... P, class... A>
R into_python(R (*c_api)(P...), A... args) {
    static_assert((std::is_trivially_destructible_v<A> && ...), "raw arguments only");
#ifdef __GLIBCXX__
    try {
        return c_api(args...);
    } catch (abi::__forced_unwind&) {
        park();
    }
#else
    return c_api(args...);
#endif
}

// Whether the interpreter is finalizing: the calling thread is then the
// finalizing one (any other is parked as it takes the GIL), and a thread
// this one waits for may be parked for good.
inline bool interpreter_ending() { return _Py_IsFinalizing() != 0; }

}  // namespace tv
