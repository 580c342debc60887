// The host's Python adapter for LiteRT: the runtime through its Python
// package (`ai_edge_litert`), reached from the embedded interpreter.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "marlith2/litert.h"

namespace tv::m2::litert {

// An interpreter factory over any Python callable
// `make(model_path=..., num_threads=...)` whose result behaves like LiteRT's
// Interpreter (allocate_tensors, get_signature_list, get_signature_runner).
// Test modules use it with stand-ins.
InterpreterFactory python_factory(pybind11::object make);

// The version of the installed "ai-edge-litert" distribution from the
// interpreter's package metadata; nothing when it cannot be read.
std::optional<std::string> python_runtime_version();

// Sets the process's runtime binding (set_runtime) to LiteRT's Python
// package: its Interpreter class, imported on first use, and the version above.
void bind_python_runtime();

}  // namespace tv::m2::litert
