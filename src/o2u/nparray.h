// NumPy at the module's boundary: the numpy module, array conversions with
// NumPy's own semantics, new arrays, and the .npz reader (pickles refused).
// Every function here needs the GIL.
#pragma once

#include "o2u/py.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"

namespace tv::o2u {

// The imported numpy module (imported once; the module's import needs it).
py::module_ numpy();

// np.asarray(x, dtype): no copy when `x` already is such an array.
py::array np_asarray(py::handle x, const char* dtype);
// x.astype(dtype): always a new array; keeps `x`'s memory order (order "K").
py::array np_astype(py::handle x, const char* dtype);
// np.asarray(x, dtype, order="C"): row-major; no copy when already so.
py::array np_contiguous(py::handle x, const char* dtype);

// A C-contiguous float64/float32 view of `a` (no copy when `a` already is one).
py::array_t<double, py::array::c_style> as_c_double(py::handle a);
py::array_t<float, py::array::c_style> as_c_float(py::handle a);

// A new zero-filled C-contiguous array.
template <class T>
py::array_t<T, py::array::c_style> new_array(const std::vector<py::ssize_t>& shape) {
    py::array_t<T, py::array::c_style> out(shape);
    if (out.size() > 0) std::fill(out.mutable_data(), out.mutable_data() + out.size(), T{});
    return out;
}

// `a` as returned by py::array_t<...>::ensure for an array that already has
// the element type asked for: a failure there is one to allocate (ensure
// clears the error it met), raised as MemoryError.
template <class A>
A ensured(A a) {
    if (!a) tv::raise(tv::PyKind::MemoryError, "");
    return a;
}

std::vector<py::ssize_t> shape_of(const py::array& a);

// np.float64(v): the scalar type NumPy gives for a reduction to one value.
py::object np_float64(double v);

// Reads every member of an .npz archive, in the archive's order, into a new
// dict (member name -> array as stored). `file` is a path or a readable binary
// file object; arrays of objects are refused (ValueError) and nothing pickled
// is ever loaded. The archive is closed before returning, also on error.
py::dict load_npz(py::handle file);

}  // namespace tv::o2u
