// NumPy arrays over memory that another object owns, without a copy: the one
// way the Python-side targets hand C++ storage to NumPy. Header-only and for
// those targets only (like py_errors.h); talvorin_common itself does not use
// pybind11. Every function here needs the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace tv {

// Whether NumPy may write through a view.
enum class ViewAccess { ReadOnly, Writeable };

// A C-ordered array of `shape` over `data`; `base` becomes the array's base
// and must keep the memory alive.
template <class T>
pybind11::array_t<T> numpy_view(const T* data, std::vector<pybind11::ssize_t> shape, pybind11::handle base,
                                ViewAccess access) {
    pybind11::array_t<T> a(std::move(shape), data, base);
    if (access == ViewAccess::ReadOnly)
        pybind11::detail::array_proxy(a.ptr())->flags &= ~pybind11::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

// The same, kept alive by a share of `owner`: the base is a capsule holding
// that share, released when NumPy drops the array.
template <class T, class Owner>
pybind11::array_t<T> numpy_view(const T* data, std::vector<pybind11::ssize_t> shape, std::shared_ptr<Owner> owner,
                                ViewAccess access) {
    auto keep = std::make_unique<std::shared_ptr<Owner>>(std::move(owner));
    pybind11::capsule base(keep.get(), [](void* p) { delete static_cast<std::shared_ptr<Owner>*>(p); });
    keep.release();  // the capsule owns it now
    return numpy_view(data, std::move(shape), base, access);
}

// A writeable array over memory the caller keeps alive for as long as NumPy
// uses the array (a call's arguments and out=); the base is an empty capsule.
template <class T>
pybind11::array_t<T> numpy_borrow(const T* data, std::vector<pybind11::ssize_t> shape) {
    return numpy_view(data, std::move(shape), pybind11::capsule(data, [](void*) {}), ViewAccess::Writeable);
}

}  // namespace tv
