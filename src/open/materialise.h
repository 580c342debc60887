// Materialising an avatar: the directory that holds it unpacked. A directory
// is used in place; an avatar file is unpacked once per content into the
// shared cache, held for the life of the process, and the cache swept.
// The calls of this process for one entry take turns (EntryLock), and the
// entry returned is complete. It is held by a lock on the marker that is at
// its path wherever this process can lock that marker (where it cannot, or
// without advisory locks, it is returned unheld: hold_complete says when): one
// that another process's sweep took before the hold is unpacked afresh, and a
// hold that met a sweep's lock is taken again once it is gone, or fails when
// that lock stays for _EVICTION_WAIT_S seconds (kEvictionWaitS, 10, unless
// changed: a test shortens it). A Ctrl-C while the main thread waits for
// another thread's turn or for a sweep's lock to go raises KeyboardInterrupt,
// and that call takes no lock, turn or hold (other threads' waits answer no
// signal). A daemon thread still waiting when the program ends stays parked
// until the process is gone (take_gil_back). A call made at the interpreter's
// end (from a __del__ the end runs) for an entry another thread of this
// process is working on does not wait for it, as that thread is ended with
// the interpreter: it fails at once with Failed "could not prepare that
// avatar", its detail a RuntimeError saying the interpreter is ending.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::open {

namespace py = pybind11;

// The bound, in seconds, of an open's wait for another process's exclusive
// lock on an entry to go (a sweep holds one for a moment): the value
// _EVICTION_WAIT_S has as the module loads, read again at each wait.
constexpr int kEvictionWaitS = 10;

// `source` itself when it is a directory, otherwise the cache entry's path.
// Raises Failed "could not prepare that avatar" (also when another process
// has held the entry's marker locked exclusively for _EVICTION_WAIT_S
// seconds: the detail is a TimeoutError naming it and that bound) or
// InvalidAvatar "that is not a usable avatar" (built by refuse, no chained
// cause); the status query's error and a failing import of the unpacker pass
// through unchanged, and so does the TypeError or ValueError of an
// _EVICTION_WAIT_S that is no number of seconds.
py::object materialise(py::object source);

}  // namespace tv::open
