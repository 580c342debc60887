// Running a helper program and capturing what it writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tv::open {

struct ChildOutput {
    int wait_status = 0;  // as waitpid reports it
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
    bool exited_ok() const;
};

// Starts the program argv[0], found on the search path (PATH), with exactly
// `argv` and never through a shell. Its standard input is /dev/null, its
// standard output and error are pipes read concurrently until both end, and
// no other descriptor of this process reaches it. Waits until it exits.
//
// Failure to start raises tv::PyError of OSError kind with the errno
// (FileNotFoundError for ENOENT) naming argv[0]. When a wait is cut short by a
// signal, `on_signal` runs; if it throws, the child is killed and reaped and
// the exception goes on. Call without holding the GIL.
ChildOutput run_captured(const std::vector<std::string>& argv, const std::function<void()>& on_signal);

}  // namespace tv::open
