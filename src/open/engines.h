// Engine construction: the engine that serves an avatar's family, built with
// its failures turned into user errors, and wrapped in an Avatar.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::open {

namespace py = pybind11;


// _open_engine(source, engine_id, prebuilt=None) -> Avatar
py::object open_engine(py::object source, py::object engine_id, py::object prebuilt);

// _build_engine(source, engine_id): the marlith2 engine, built ahead.
py::object build_engine(py::object source, py::object engine_id);

// _unified_engine(source): the ondrel2-unified engine over the unpacked avatar.
py::object unified_engine(py::object source);

// _apple_host_bundled(): whether a host program for Apple machines is at hand.
bool apple_host_bundled();

}  // namespace tv::open
