// Test-only module over the host library: each file adds its own bindings
// with TV_INTERNALS(name) { ... m.def(...) ... }.
#pragma once

#include <pybind11/pybind11.h>

namespace m2::testing {

using Binder = void (*)(pybind11::module_&);

struct Registration {
    Registration(const char* name, Binder binder);
};

}  // namespace m2::testing

#define TV_INTERNALS(name)                                                              \
    static void tv_bind_##name(pybind11::module_& m);                                    \
    static ::m2::testing::Registration tv_registration_##name(#name, tv_bind_##name);  \
    static void tv_bind_##name(pybind11::module_& m)
