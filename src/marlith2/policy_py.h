// For the policy module's own wrappers (and the test module) only: the loaded
// module object.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace m2 {
pybind11::object* policy_module_object();  // nullptr when the module is absent

// Replaces _SED and _SED_WHY (None clears the module); tests use it to put a
// recording stand-in in place of the real search.
void set_policy_module(pybind11::object module_or_none, std::string why);
}  // namespace m2
