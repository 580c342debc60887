// Opening an avatar: the argument checks, the engine id, the refusals of what
// cannot run on this machine, then engine construction.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::open {

namespace py = pybind11;

// open(source) -> Avatar
py::object open_avatar(py::object source);

// _engine_of(source) -> str: "ondrel1" for an avatar without a manifest,
// otherwise the engine its manifest names.
py::object engine_of(py::object source);

// _ondrel1_runtime_present() -> bool
bool ondrel1_runtime_present();

}  // namespace tv::open
