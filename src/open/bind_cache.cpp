// Bindings of the avatar cache: location, cap, content key, entry locks,
// liveness, the sweep and _materialise.
#include <pybind11/pybind11.h>

#include "open/bindings.h"
#include "open/cache_key.h"
#include "open/cache_locks.h"
#include "open/cache_sweep.h"
#include "open/materialise.h"

namespace py = pybind11;

namespace tv::open {

// Each binding passes its arguments straight to the cache function of the same name, and each
// docstring gives the Python signature, since pybind11 cannot infer it from a lambda.
void bind_cache(py::module_& m) {
    m.def("_cache_root", &cache_root, "_cache_root() -> str\n\nThe cache root directory.");
    m.def("_cache_cap_bytes", &cache_cap_bytes, "_cache_cap_bytes() -> int\n\nThe cache's size cap in bytes.");
    m.def(
        "_content_key",
        [](py::object source, py::object st, py::object avatars) {
            // content_key is not given the stat result `st` itself: source_id(st) is computed
            // first and passed with the source and the avatars root.
            return content_key(source, source_id(st), avatars);
        },
        py::arg("source"), py::arg("st"), py::arg("avatars"),
        "_content_key(source, st, avatars) -> str\n\nThe cache entry name of the avatar file `source`.");
    // The lambda returns void, so the Python call returns None whatever hold does.
    m.def("_hold", [](py::object dest) { hold(dest); }, py::arg("dest"),
          "_hold(dest)\n\nMarks the cache entry `dest` as used by this process.");
    // `idle_s` is taken as a double, so pybind11 accepts either a Python int or a float here.
    m.def("_in_use", [](py::object entry, double idle_s) { return in_use(entry, idle_s); }, py::arg("entry"),
          py::arg("idle_s"), "_in_use(entry, idle_s) -> bool\n\nWhether a sweep must spare the entry.");
    m.def("_pid_alive", [](py::object pid) { return pid_alive(pid); }, py::arg("pid"),
          "_pid_alive(pid) -> bool\n\nWhether process `pid` may still run.");
    m.def("_du", [](py::object path) { return du(path); }, py::arg("path"),
          "_du(path) -> int\n\nThe total size of what lies under the directory `path`.");
    // As with _hold, the lambda returns void, so _sweep returns None.
    m.def("_sweep", [](py::object avatars, py::object keep) { sweep(avatars, keep); }, py::arg("avatars"),
          py::arg("keep"), "_sweep(avatars, keep)\n\nBrings the cache within its cap, sparing `keep`.");
    // Bound without a lambda, so pybind11 converts materialise's own return value into the str the
    // docstring promises.
    m.def("_materialise", &materialise, py::arg("source"),
          "_materialise(source) -> str\n\nThe directory holding the unpacked avatar at `source`.");
}

}  // namespace tv::open
