#include "o2u/int_field.h"

#include <string>

#include "common/errors.h"

namespace tv::o2u {

namespace {

// repr(value); a value whose text Python refuses (an integer of more digits
// than its conversion limit) is described by the size of int(value).
std::string value_text(py::handle value, const py::object& as_int) {
    PyObject* r = PyObject_Repr(value.ptr());
    if (r) return py::reinterpret_steal<py::str>(r).cast<std::string>();
    PyErr_Clear();
    return "an integer of " + py::str(as_int.attr("bit_length")()).cast<std::string>() + " bits";
}

}  // namespace

int64_t int_field(py::handle value, const char* key) {
    py::object as_int = steal_or_raise(PyNumber_Long(value.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
        value_error(std::string(key) + " = " + value_text(value, as_int) + " does not fit a 64-bit integer");
    }
    return static_cast<int64_t>(v);
}

}  // namespace tv::o2u
