// The test-only module over the host library: one bind_* function per area,
// each adding its functions and classes to the module. module.cpp calls them
// all, in the order listed here.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::m2::testing {

void bind_bundle(pybind11::module_& m);      // bundle members and container tables
void bind_chain(pybind11::module_& m);       // model chain, decoder inputs, renderer
void bind_cpu_budget(pybind11::module_& m);  // CPU budget and thread counts
void bind_host(pybind11::module_& m);        // colour loading, READY line, throughput log
void bind_loading(pybind11::module_& m);     // bundle loading, int8 variant, shared encoder
void bind_numerics(pybind11::module_& m);    // PCM buffer, tempo stage, colour, RGB
void bind_startup(pybind11::module_& m);     // log, policy module, staging

}  // namespace tv::m2::testing
