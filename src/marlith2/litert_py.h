// For test modules only: an interpreter factory over any Python callable
// `make(model_path=..., num_threads=...)` whose result behaves like LiteRT's
// Interpreter (allocate_tensors, get_signature_list, get_signature_runner).
#pragma once

#include <pybind11/pybind11.h>

#include "marlith2/litert.h"

namespace m2::litert {
InterpreterFactory python_factory(pybind11::object make);
}
