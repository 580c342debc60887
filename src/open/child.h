// Running a helper program and capturing what it writes, within bounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/files.h"

namespace tv::open {

struct ChildOutput {
    int wait_status = 0;  // as waitpid reports it
    std::string out;      // everything written to standard output (up to the bound)
    std::string err;      // what is kept of standard error: its head, and its tail when it ran long
    bool exited_ok() const;
};

// Where a program named `name` (no '/') is, looked for as execvp looks: along
// PATH (its default, "/bin:/usr/bin", when PATH is unset; an empty entry is
// the working directory). `found`: the first regular file there that this
// user may execute; empty when there is none, and then `unrunnable` is the
// first file of that name there is at all (empty when there is none either).
struct ProgramSearch {
    std::string found;
    std::string unrunnable;
};
ProgramSearch find_program(const std::string& name);

// The bounds of one run. `stall_s`: seconds with no byte on either stream;
// `total_s`: seconds from the start; for both, infinity is no bound and 0 or
// less gives up at once. `out_max`: the bytes of standard output taken; one
// more and the run is given up.
struct RunBounds {
    double stall_s;
    double total_s;
    size_t out_max;
};

// One run of a helper program with its output captured.
class CapturedRun {
public:
    // Starts the program at `program` (a path: no search) with exactly `argv`
    // and never through a shell. Its standard input is /dev/null, its
    // standard output and error are pipes read concurrently until both end,
    // and no other descriptor of this process reaches it, but `keep_fd` when
    // it is not -1: the program finds that one as its descriptor 3. Failure
    // to start raises tv::PyError of OSError kind with the errno naming
    // `program`.
    CapturedRun(const std::string& program, const std::vector<std::string>& argv, int keep_fd = -1);
    // A program still running (a wait given up on, by an exception or a
    // bound) is killed and reaped: no child is left.
    ~CapturedRun();
    CapturedRun(const CapturedRun&) = delete;
    CapturedRun& operator=(const CapturedRun&) = delete;

    // How a wait ended. `ended`: both streams ended and the program was
    // reaped (`output` is complete). `interrupted`: a signal cut a wait
    // short, or kSignalPeriod passed (a signal that came just before the
    // wait cut nothing short); answer signals, then call again to go on,
    // the bounds' clocks running on. The others
    // give the program up: it is killed and reaped, and `output` holds what
    // came before. `stalled`: no byte for `stall_s`; `overtime`: not ended
    // within `total_s`; `flooded`: more than `out_max` bytes of output.
    enum class Wait { ended, interrupted, stalled, overtime, flooded };

    // Reads what the program writes until both streams end and then reaps
    // it, within `bounds`. Plain code: call without the GIL.
    Wait wait(const RunBounds& bounds);

    ChildOutput output;

    // The longest a wait goes without handing back for signals.
    static constexpr std::chrono::milliseconds kSignalPeriod{50};

    // What is kept of standard error: its first kErrHead bytes and, past
    // them, its last kErrTail bytes.
    static constexpr size_t kErrHead = 64 * 1024;
    static constexpr size_t kErrTail = 16 * 1024;

private:
    // Kills and reaps the program, and says why it was given up.
    Wait give_up(Wait why);
    void take_err(const char* data, size_t n);
    void finish_err();

    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd out_, err_;
    std::string err_tail_;     // standard error past its head, trimmed to its last kErrTail bytes
    size_t err_skipped_ = 0;  // bytes of standard error dropped between the head and the tail
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_byte_;
    std::chrono::milliseconds pause_{1};  // between looks for the end once both streams ended
};

}  // namespace tv::open
