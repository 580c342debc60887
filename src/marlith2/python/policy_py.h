// The host's Python adapter for the shared-encoder policy module: the import
// at start-up and the module's operations over its Python object (see
// marlith2/policy.h for what the host asks of it).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tv::m2 {

// Tries <host_dir>/../../../tools, then host_dir: each is put at the front of
// sys.path when missing, and the first successful import wins. An ImportError
// leaves the module absent; any other error propagates.
void find_policy_module(const std::string& host_dir);

// Puts `module_or_none` in place with `why` (None clears the module); tests use
// it to put a recording stand-in in place of the real search.
void set_policy_module(pybind11::object module_or_none, std::string why);

}  // namespace tv::m2
