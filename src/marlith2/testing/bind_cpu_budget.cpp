/*
 * Exposes the CPU budget functions to Python tests in two forms: one queries the real host, and
 * one runs against a CpuSources built from keyword arguments. fake_sources copies each known
 * string key into its field and wraps the numeric keys in closures, so the budget code reads them
 * the way it would query the machine.
 */
#include <pybind11/stl.h>

#include "marlith2/cpu_budget.h"
#include "marlith2/testing/bindings.h"

namespace py = pybind11;

namespace {

// A CPU budget read from fake files: the cgroup paths are given, the
// processor facts are plain values (None: unavailable / no affinity query).
tv::m2::CpuSources fake_sources(const py::dict& kw) {
    tv::m2::CpuSources s;
    // An absent key leaves the field at its default; a present value of any type is converted with
    // str() first.
    auto text = [&](const char* key, std::string& field) {
        if (kw.contains(key)) field = py::str(kw[key]).cast<std::string>();
    };
    text("proc_self_cgroup", s.proc_self_cgroup);
    text("cgroup_root", s.cgroup_root);
    text("v1_quota", s.v1_quota);
    text("v1_period", s.v1_period);
    std::optional<long> cpus, affinity;
    if (kw.contains("cpus") && !kw["cpus"].is_none()) cpus = kw["cpus"].cast<long>();
    if (kw.contains("affinity") && !kw["affinity"].is_none()) affinity = kw["affinity"].cast<long>();
    // A missing or None cpus makes processor_count report 0, while a None affinity stays an empty
    // optional, so affinity_count reports that no affinity query was possible.
    s.processor_count = [cpus] { return cpus.value_or(0); };
    s.affinity_count = [affinity] { return affinity; };
    return s;
}

}  // namespace

void tv::m2::testing::bind_cpu_budget(pybind11::module_& m) {
    m.def("effective_cpu_count", [] { return tv::m2::effective_cpu_count(); });
    m.def("default_threads", [](int n, long long requested) { return tv::m2::default_threads(n, requested); },
          py::arg("n_interpreters") = 1, py::arg("requested") = 0);
    m.def("effective_cpu_count_from", [](py::kwargs kw) { return tv::m2::effective_cpu_count(fake_sources(kw)); });
    m.def("default_threads_from", [](int n, long long requested, py::kwargs kw) {
        return tv::m2::default_threads(fake_sources(kw), n, requested);
    }, py::arg("n_interpreters"), py::arg("requested"));
}
