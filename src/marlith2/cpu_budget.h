// The CPU budget of the process and the interpreter thread counts drawn from it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tv::m2 {

// CPUs this process may use: processor count, affinity, cgroup v2/v1 quota; at least 1.
int effective_cpu_count();

// Threads per interpreter for `n_interpreters` interpreters; a positive
// `requested` count is taken as given (capped for two interpreters).
// LIBSPOOL_THREADS is read when `requested` gives none; a value that is not an
// integer raises ValueError "LIBSPOOL_THREADS must be a whole number of
// threads, or unset; it is 'abc'".
int default_threads(int n_interpreters, long long requested);

// Where the CPU budget is read from. The real system by default; tests point
// the files at fake cgroup trees and give the processor facts directly.
struct CpuSources {
    std::string proc_self_cgroup = "/proc/self/cgroup";
    std::string cgroup_root = "/sys/fs/cgroup";  // cgroup v2 mount root
    std::string v1_quota = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
    std::string v1_period = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";
    // The machine's logical processor count; 0 when unavailable.
    std::function<long()> processor_count;
    // Processors in the process's affinity set; nullopt without an affinity
    // query or when the query fails.
    std::function<std::optional<long>()> affinity_count;

    static CpuSources system();
};

int effective_cpu_count(const CpuSources& src);
int default_threads(const CpuSources& src, int n_interpreters, long long requested);

}  // namespace tv::m2
