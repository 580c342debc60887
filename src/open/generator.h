// The generator protocol of _open's lazy iterators, written once.
//
// A Generator is a C++ object that Python steps as it steps a generator:
// `__iter__`, `__next__`, `send`, `throw` and `close` behave as those of a
// Python generator function's object (the refusals included: "generator
// already executing" for a step, throw or close from inside a step, "can't
// send non-None value to a just-started generator"), and the type takes part
// in cyclic garbage collection: the collector finalizes a generator caught in
// a reference cycle by closing it, as it finalizes Python's own, and then
// clears what it holds.
//
// A subclass supplies its step and what it holds:
// - step(first): the next item, or throws py::stop_iteration when the items
//   ran out. Any exception that leaves it ends the generator.
// - thrown(e): what an exception thrown in at the point where the generator
//   last delivered does; by default it leaves unchanged, as from a generator
//   with no handler around its yield.
// - closing(): what close() of a generator suspended at an item does before
//   it ends; by default nothing.
// - release(): drops every Python object held (idempotent);
//   visit_held(visit, arg): Py_VISITs each of them.
// The base ends the generator (release()) on exhaustion, on an error, on
// close() and on the collector's clear.
#pragma once

#include <pybind11/pybind11.h>

#include "open/pymod.h"

namespace tv::open {

namespace py = pybind11;

class Generator {
public:
    Generator() = default;
    virtual ~Generator() = default;
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    py::object next();  // an item, or throws py::stop_iteration
    py::object send(py::handle value);
    [[noreturn]] void throw_in(py::object typ, py::object val, py::object tb);
    void close();

    // close(), with a Python error it raises reported as unraisable and an
    // exception in flight kept as it was: for a generator dropped or
    // collected while suspended at an item. A C++ exception of any other kind
    // (std::bad_alloc, say) is swallowed without a report.
    void close_on_drop() noexcept;
    // The context close_on_drop names for an error it cannot raise.
    virtual const char* drop_context() const { return "closing a generator"; }

    // The collector's traverse and clear.
    int traverse(visitproc visit, void* arg) { return visit_held(visit, arg); }
    void clear();

protected:
    virtual py::object step(bool first) = 0;
    [[noreturn]] virtual void thrown(py::error_already_set e);
    virtual void closing() {}
    virtual void release() = 0;
    virtual int visit_held(visitproc visit, void* arg) = 0;

    // Ends the generator now (a subclass that must drop what it holds before
    // its error goes on calls this); later steps end at once.
    void finish();
    bool suspended() const { return state_ == State::Suspended; }

private:
    enum class State { NotStarted, Suspended, Finished };
    State state_ = State::NotStarted;
    bool running_ = false;
};

// The type setup (py::custom_type_setup) of a Generator subclass bound as a
// Python class: garbage-collector support and the finalizer that closes it.
template <class T>
void generator_type_setup(PyHeapTypeObject* heap_type);

// Binds `__iter__`, `__next__`, `send`, `throw` and `close` of a Generator
// class made with generator_type_setup, and registers it as a
// collections.abc.Generator.
template <class T>
void generator_protocol(py::class_<T>& cls);

// ------------------------------------------------------------ templates

namespace generator_detail {

template <class T>
T* constructed(PyObject* self) {
    if (!py::detail::is_holder_constructed(self)) return nullptr;
    return &py::cast<T&>(py::handle(self));
}

template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (T* g = constructed<T>(self)) return g->traverse(visit, arg);
    return 0;
}

template <class T>
int clear(PyObject* self) {
    if (T* g = constructed<T>(self)) g->clear();
    return 0;
}

template <class T>
void finalize(PyObject* self) {
    if (T* g = constructed<T>(self)) g->close_on_drop();
}

void register_generator(py::handle cls);

}  // namespace generator_detail

template <class T>
void generator_type_setup(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = generator_detail::traverse<T>;
    type->tp_clear = generator_detail::clear<T>;
    type->tp_finalize = generator_detail::finalize<T>;
}

template <class T>
void generator_protocol(py::class_<T>& cls) {
    cls.def("__iter__", [](py::object self) { return self; });
    cls.def("__next__", [](T& self) { return self.next(); });
    cls.def(
        "send", [](T& self, py::object value) { return self.send(value); }, py::arg("value"));
    cls.def(
        "throw",
        [](T& self, py::object typ, py::object val, py::object tb) {
            self.throw_in(std::move(typ), std::move(val), std::move(tb));
        },
        py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    cls.def("close", [](T& self) { self.close(); });
    generator_detail::register_generator(cls);
}

}  // namespace tv::open
