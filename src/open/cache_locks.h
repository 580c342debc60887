// Entry locks and liveness: an entry this process uses keeps a shared flock on
// its manifest.json until the process ends; a sweep probes with an exclusive,
// non-blocking one. Without advisory locks (_fcntl is None) a week's idleness
// stands in for the lock. _fcntl and _HELD are read from the module at each call.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::open {

namespace py = pybind11;

// Refreshes the entry directory's times and, once per entry and process, takes
// and keeps a shared lock on its manifest.json. Never raises an OSError.
void hold(py::handle dest);

// Whether a sweep must treat the entry as in use.
bool in_use(py::handle entry, double idle_s);

// Whether process `pid` may still run (only ESRCH says no). OverflowError for
// an id beyond what the system call takes.
bool pid_alive(py::handle pid);

}  // namespace tv::open
