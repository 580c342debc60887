// Running a helper program and capturing what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/files.h"

namespace tv::open {

struct ChildOutput {
    int wait_status = 0;  // as waitpid reports it
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
    bool exited_ok() const;
};

// One run of a helper program with its output captured.
class CapturedRun {
public:
    // Starts the program argv[0], found on the search path (PATH), with
    // exactly `argv` and never through a shell. Its standard input is
    // /dev/null, its standard output and error are pipes read concurrently
    // until both end, and no other descriptor of this process reaches it.
    // Failure to start raises tv::PyError of OSError kind with the errno
    // (FileNotFoundError for ENOENT) naming argv[0].
    explicit CapturedRun(const std::vector<std::string>& argv);
    // A program still running (a wait given up on, by an exception or a
    // stall) is killed and reaped: no child is left.
    ~CapturedRun();
    CapturedRun(const CapturedRun&) = delete;
    CapturedRun& operator=(const CapturedRun&) = delete;

    enum class Wait { ended, interrupted, stalled };

    // Reads what the program writes until both streams end and then reaps it
    // (`ended`: `output` is complete). `interrupted` when a signal cut a wait
    // short: call again to go on, the stall's clock running on. `stalled`
    // when `stall_s` seconds passed with no byte on either stream (since the
    // start or the last byte) and the program had not ended: it is killed
    // and reaped, and `output` holds what came before. Plain code: call
    // without the GIL.
    Wait wait(double stall_s);

    ChildOutput output;

private:
    Wait stalled();

    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd out_, err_;
    std::chrono::steady_clock::time_point last_byte_;
    std::chrono::milliseconds pause_{1};  // between looks for the end once both streams ended
};

}  // namespace tv::open
