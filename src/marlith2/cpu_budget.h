// The CPU budget of the process and the interpreter thread counts drawn from it.
#pragma once

namespace m2 {

// CPUs this process may use: processor count, affinity, cgroup v2/v1 quota; at least 1.
int effective_cpu_count();

// Threads per interpreter for `n_interpreters` interpreters; a positive
// `requested` count is taken as given (capped for two interpreters).
int default_threads(int n_interpreters, long long requested);

}  // namespace m2
