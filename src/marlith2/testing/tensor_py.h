// Test bindings only: NumPy arrays to and from the host's float32 tensors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/numpy_view.h"
#include "marlith2/tensor.h"

namespace tv::m2::testing {

namespace py = pybind11;

// A Python reference that may be dropped from any thread.
struct PyHold {
    py::object obj;
    explicit PyHold(py::object o) : obj(std::move(o)) {}
    ~PyHold() {
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
};

// The values as a float32 C-contiguous tensor (NumPy's asarray: no copy when
// the array already is one); the tensor keeps the array alive.
inline Tensor from_numpy(py::handle x) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("ascontiguousarray")(x, py::arg("dtype") = np.attr("float32"));
    Tensor t;
    for (py::ssize_t i = 0; i < a.ndim(); ++i) t.shape.push_back(a.shape(i));
    t.data = static_cast<float*>(const_cast<void*>(a.data()));
    t.owner = std::make_shared<PyHold>(a);
    return t;
}

// The caller's own array, written in place: float32, C-contiguous, writeable.
inline Tensor writeable_view(py::array a) {
    if (!a.dtype().is(py::dtype::of<float>())) tv::type_error("float32 array required");
    if (!(a.flags() & py::array::c_style) || !a.writeable()) tv::value_error("writeable C-contiguous array required");
    Tensor t;
    for (py::ssize_t i = 0; i < a.ndim(); ++i) t.shape.push_back(a.shape(i));
    t.data = static_cast<float*>(a.mutable_data());
    t.owner = std::make_shared<PyHold>(a);
    return t;
}

// A writeable NumPy view of the tensor (no copy); it keeps the storage alive.
inline py::array to_numpy(const Tensor& t) {
    std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
    return tv::numpy_view(t.data, std::move(shape), t.owner, tv::ViewAccess::Writeable);
}

}  // namespace tv::m2::testing
