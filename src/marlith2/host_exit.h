// Ends the host with a given status through main, so that the exit clean-up
// runs (a bundle fault ends with 3 after its FATAL line).
#pragma once

namespace tv::m2 {

struct HostExit {
    int status;
};

[[noreturn]] inline void host_exit(int status) { throw HostExit{status}; }

}  // namespace tv::m2
