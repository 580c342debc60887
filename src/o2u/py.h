// The pybind11 headers every part of the module uses. All translation units
// include the same set, so the type casters (STL containers, NumPy arrays)
// are the same everywhere in the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace tv::o2u {
namespace py = pybind11;
}  // namespace tv::o2u
