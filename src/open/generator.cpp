/*
 * Implements the state machine behind the Generator protocol. State goes from NotStarted to
 * Suspended after each item delivered, and to Finished on exhaustion, on any error, on close or on
 * the collector's clear; finish() and clear() call release(). next, throw_in and close run
 * subclass code under a RunningGuard on running_, so a step cannot re-enter. thrown_exception
 * turns throw()'s arguments into one exception instance, as Python's generator.throw does.
 */
#include "open/generator.h"

namespace tv::open {

namespace {

// The exception instance for a thrown-in (type[, value[, traceback]]), as
// generator.throw() builds it.
py::object thrown_exception(py::object typ, py::object val, py::object tb) {
    py::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw py::error_already_set();
        }
        exc = typ;
    } else if (PyExceptionClass_Check(typ.ptr())) {
        // An instance of the class is used as it is, a tuple is spread as the constructor's
        // arguments and any other value is passed as one argument. For example, (ValueError, ("a",
        // 1)) gives ValueError("a", 1).
        if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) {
            exc = val;
        } else if (val.is_none()) {
            exc = call(typ);
        } else if (PyTuple_Check(val.ptr())) {
            exc = steal_or_raise(into_python(PyObject_Call, typ.ptr(), val.ptr(), static_cast<PyObject*>(nullptr)));
        } else {
            exc = call(typ, val);
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (!tb.is_none() && PyException_SetTraceback(exc.ptr(), tb.ptr()) < 0) throw py::error_already_set();
    return exc;
}

// An exception instance as a caught error.
py::error_already_set caught(py::handle exc) {
    try {
        // Raising the instance and catching it gives an error_already_set that carries it, the
        // form thrown() takes.
        raise_object(exc);
    } catch (py::error_already_set& e) {
        return e;
    }
}

}  // namespace

void Generator::finish() {
    state_ = State::Finished;
    release();
}

py::object Generator::next() {
    // Once finished, every step raises StopIteration at once, as an exhausted Python generator
    // does.
    if (state_ == State::Finished) throw py::stop_iteration();
    RunningGuard guard(running_);
    bool first = state_ == State::NotStarted;
    try {
        py::object item = step(first);
        // step may already have called finish(), and that state is kept.
        if (state_ != State::Finished) state_ = State::Suspended;
        return item;
    } catch (...) {
        // Every exception ends the generator, StopIteration included, so what it holds is released
        // before the exception goes on.
        finish();
        throw;
    }
}

py::object Generator::send(py::handle value) {
    if (state_ == State::NotStarted && !value.is_none()) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        throw py::error_already_set();
    }
    return next();
}

void Generator::thrown(py::error_already_set e) { throw e; }

void Generator::throw_in(py::object typ, py::object val, py::object tb) {
    py::object exc = thrown_exception(std::move(typ), std::move(val), std::move(tb));
    // Bad throw() arguments raise TypeError before the running check.
    refuse_if_running(running_);
    if (state_ == State::Suspended) {
        RunningGuard guard(running_);
        try {
            thrown(caught(exc));
        } catch (...) {
            finish();
            throw;
        }
    }
    // A generator that never started ends without running step, and the exception is then raised
    // at the caller. A finished one simply raises it.
    if (state_ == State::NotStarted) finish();
    raise_object(exc);
}

void Generator::close() {
    refuse_if_running(running_);
    if (state_ == State::Suspended) {
        RunningGuard guard(running_);
        try {
            closing();
        } catch (...) {
            finish();
            throw;
        }
    }
    finish();
}

void Generator::close_on_drop() noexcept {
    // Only a suspended generator has a step to close. One dropped while running is left alone.
    if (state_ != State::Suspended || running_) return;
    py::error_scope keep;  // an exception in flight stays as it was
    try {
        close();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(drop_context());
    } catch (...) {
        // No Python error to report: dropped, as nothing may leave a finalizer.
    }
}

void Generator::clear() {
    state_ = State::Finished;
    release();
}

namespace generator_detail {

void register_generator(py::handle cls) {
    // After registration, isinstance(g, collections.abc.Generator) is true for instances of the
    // class.
    call(import_module("collections.abc").attr("Generator").attr("register"), cls);
}

}  // namespace generator_detail

}  // namespace tv::open
