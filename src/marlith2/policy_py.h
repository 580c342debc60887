// For the policy module's own wrappers only: the loaded module object.
#pragma once

#include <pybind11/pybind11.h>

namespace m2 {
pybind11::object* policy_module_object();  // nullptr when the module is absent
}
