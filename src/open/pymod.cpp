/*
 * Implements pymod.h's helpers on the raw C API, so that every failure leaves as
 * py::error_already_set with the interpreter's error set. global reads through the module pointer
 * that set_module records, and looks up the module dict at every call. Calls, imports, iterator
 * steps and signal checks go through into_python. as_python_error turns C++ exceptions into the
 * Python exceptions they name for python_errors.
 */
#include "open/pymod.h"

#include <time.h>

#include <cmath>

#include "common/errors.h"
#include "common/py_errors.h"

namespace tv::open {

namespace {
PyObject* g_module = nullptr;  // borrowed: the module lives until the interpreter ends
}

void set_module(py::handle m) { g_module = m.ptr(); }

py::object global(const char* name) {
    PyObject* dict = g_module ? PyModule_GetDict(g_module) : nullptr;
    // PyDict_GetItemString returns a borrowed reference and raises nothing, so a missing module or
    // name both reach the NameError below.
    PyObject* v = dict ? PyDict_GetItemString(dict, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dict owns the value, so a new reference is taken here.
    return py::reinterpret_borrow<py::object>(v);
}

py::module_ import_module(const char* module) {
    // steal_or_raise yields a py::object; release() hands its reference over to the module handle
    // without a second count.
    return py::reinterpret_steal<py::module_>(steal_or_raise(into_python(PyImport_ImportModule, module)).release());
}

py::object import_from(const char* module, const char* name) {
    // The fromlist makes a submodule of that name importable, as the statement does.
    py::tuple fromlist = py::make_tuple(py::str(name));
    // Null globals and locals with level 0 make this an absolute import.
    PyObject* no_dict = nullptr;
    py::object mod = steal_or_raise(
        into_python(PyImport_ImportModuleLevel, module, no_dict, no_dict, fromlist.ptr(), 0));
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A module lacking the name gives the ImportError the from-import statement gives, not the
    // AttributeError.
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

py::str joined(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle p : pieces) parts.append(py::str(p));
    return py::str("").attr("join")(parts);
}

bool truth(py::handle v) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object getattr_or_none(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

void raise_object(py::handle exc) {
    // Raising something that is not an exception instance fails as the raise statement does.
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw py::error_already_set();
    }
    // The instance's own traceback is kept, so the frames it was raised through earlier are not
    // lost.
    PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    PyErr_Restore(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).inc_ref().ptr(),
                  exc.inc_ref().ptr(), tb);
    throw py::error_already_set();
}

void raise_message(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::error_already_set as_python_error(const std::exception& e) {
    // A tv::PyError sets the exception it names; a pybind11 builtin exception sets its own;
    // anything else becomes RuntimeError(what()).
    if (auto* pe = dynamic_cast<const tv::PyError*>(&e)) {
        tv::set_python_error(*pe);
    } else if (auto* be = dynamic_cast<const py::builtin_exception*>(&e)) {
        be->set_error();
    } else {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // OSError(errno, text) is made an instance of the subclass the errno picks
    // (FileNotFoundError for ENOENT); the caught error's type is made that
    // class too, so that matches() sees the subclass, as for an error raised
    // in Python.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising makes the value an instance. For example, OSError(ENOENT, text) becomes a
    // FileNotFoundError instance, and the type is then replaced with that exact class.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && PyExceptionInstance_Check(value)) {
        PyObject* exact = reinterpret_cast<PyObject*>(Py_TYPE(value));
        Py_INCREF(exact);
        Py_XSETREF(type, exact);
    }
    PyErr_Restore(type, value, tb);
    return py::error_already_set();
}

void refuse_if_running(bool running) {
    if (running) raise_message(PyExc_ValueError, py::str("generator already executing"));
}

RunningGuard::RunningGuard(bool& flag) : flag_(flag) {
    // The check comes before the flag is set; if it raises, no guard exists and the outer step's
    // mark stays set.
    refuse_if_running(flag_);
    flag_ = true;
}

double seconds_setting(const char* name, py::handle value) {
    double seconds = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legal value, so only a set error marks a failure; the value's __float__ or
    // __index__ is used.
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // NaN is refused, and an infinity passes as "no bound".
    if (std::isnan(seconds)) {
        PyErr_Format(PyExc_ValueError, "%s must be a number of seconds; got %R", name, value.ptr());
        throw py::error_already_set();
    }
    return seconds;
}

double perf_counter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, tv_sec 2 and tv_nsec 500000000 give 2.5 seconds.
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return static_cast<double>(ns) / 1e9;
}

py::object call_collected(py::handle f, const py::tuple& args, const py::dict& kwargs) {
    // Empty keyword arguments are passed as null, as PyObject_Call allows.
    PyObject* kw = kwargs.empty() ? nullptr : kwargs.ptr();
    return steal_or_raise(into_python(PyObject_Call, f.ptr(), args.ptr(), kw));
}

void answer_signals() {
    if (into_python(PyErr_CheckSignals) != 0) throw py::error_already_set();
}

py::object next_item(py::handle it) {
    PyObject* item = into_python(PyIter_Next, it.ptr());
    // A null item without a set error means the iterator is exhausted, and the null object is
    // returned.
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace tv::open
