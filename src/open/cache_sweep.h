// The eviction sweep: clears abandoned unpack directories and evicts idle,
// unheld entries, least recently used first, until the cache is within its cap.
// It touches only directories named as the cache names them ("sha256-" and 32
// lowercase hex digits, and that name + ".tmp." + a process id), and never
// descends through an avatars directory that is a symbolic link. An entry is
// evicted by moving it aside (to an unpack-directory name of this process,
// under an exclusive lock on its marker, and only once that lock is taken:
// with advisory locks an entry whose marker cannot be opened is left) and then
// removing it, so no open is ever handed an entry that is being removed, and
// no sweep moves an entry that a process holds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tv::open {

namespace py = pybind11;

// Total size of what lies under the directory `path` (never fails).
std::int64_t du(py::handle path);

// One sweep of the avatars directory, sparing the entry `keep`. Best effort:
// the first ordinary error ends it silently.
void sweep(py::handle avatars, py::handle keep);

}  // namespace tv::open
