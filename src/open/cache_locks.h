// Entry locks and liveness: an entry this process uses keeps a shared flock on
// its manifest.json until the process ends; a sweep probes with an exclusive,
// non-blocking one. Without advisory locks (_fcntl is None) a week's idleness
// stands in for the lock. _fcntl and _HELD are read from the module at each call.
// Within the process, EntryLock lets one thread at a time work on an entry.
// The cache's waits release the GIL (without_gil, pymod.h) and, in the main
// thread (the only one where Python runs signal handlers), let a Ctrl-C in
// (answer_signals, pymod.h).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

namespace tv::open {

namespace py = pybind11;

// Refreshes the entry directory's times and, once per entry and process, takes
// and keeps a shared lock on its manifest.json. Never raises an OSError.
void hold(py::handle dest);

// Whether a sweep must treat the entry as in use.
bool in_use(py::handle entry, double idle_s);

// Whether the descriptor `fd` is open on the file now at `path` (following
// symbolic links): the same device and inode. A lock taken through a
// descriptor that was opened by path guards that path only while this holds.
bool same_file(int fd, const std::string& path);

// Whether process `pid` may still run (only ESRCH says no). OverflowError for
// an id beyond what the system call takes.
bool pid_alive(py::handle pid);

// The longest a wait of the cache goes without answering a signal.
constexpr std::chrono::milliseconds kSignalPeriod{50};

// The work of this process's threads on one cache entry, one thread at a time:
// materialising it (from the marker check to the hold of the complete entry)
// and evicting it. The lock belongs to the entry's real place, the device and
// inode of the directory that holds it plus its name there, so every spelling
// of one cache root (doubled slashes, "." components, a symbolic link, a
// relative path) shares it. Only a directory whose status cannot be taken
// falls back to the path's text.
class EntryLock {
public:
    // Waits for the lock of the entry at `dest` when `wait`: without bound,
    // the GIL held by the caller released meanwhile (without_gil), except
    // that it is taken back every kSignalPeriod to answer signals, and a
    // Ctrl-C (in the main thread) ends the wait with KeyboardInterrupt
    // (nothing taken, the slot left as if this call had not come). Otherwise
    // takes the lock only if it is free (no GIL needed), and owns() says
    // whether it did. At the interpreter's end a wait is never begun: the
    // holder is another thread, which CPython ends (parks) as it takes the
    // GIL back, so it would never let the entry go; the call returns at once
    // owning nothing, and interpreter_ended() says so.
    EntryLock(const std::string& dest, bool wait);
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
    ~EntryLock() { release(); }

    bool owns() const { return owned_; }
    bool interpreter_ended() const { return ended_; }
    void release() noexcept;

private:
    std::string key_;
    bool owned_ = false;
    bool ended_ = false;
};

}  // namespace tv::open
