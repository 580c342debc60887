/*
 * Works out how many CPUs the process may use and how many threads each interpreter gets. The CPU
 * count starts from the processor count (8 when unknown), is lowered to the affinity set, then to
 * the rounded-up smallest cgroup v2 quota found from the process's cgroup directory up to the
 * cgroup root, with the v1 quota files read only when no v2 cpu.max was found. default_threads
 * takes a positive request, else LIBSPOOL_THREADS, else that count capped at 24, and with more
 * than one interpreter caps it at half the CPU count.
 */
#include "marlith2/cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/pyfmt.h"
#include "marlith2/pyint.h"

namespace tv::m2 {
namespace {

long system_processor_count() {
    // sysconf gives -1 on failure; 0 then tells the caller the count is unknown.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 0;
}

std::optional<long> system_affinity_count() {
    // The set grows until it holds every processor the kernel knows of.
    for (int ncpus = 1024; ncpus <= (1 << 22); ncpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(ncpus);
        if (!set) return std::nullopt;
        size_t bytes = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            long n = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return n;
        }
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_text(const std::string& path) {
    try {
        return tv::read_file(path);
    } catch (const tv::PyError&) {
        return std::nullopt;
    }
}

// str.split(): fields between runs of white space.
std::vector<std::string> split_ws(const std::string& text) {
    // Python's ASCII white space: space, \t through \r, and \x1c through \x1f.
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && ws(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !ws(text[j])) ++j;
        if (j > i) out.emplace_back(text, i, j - i);
        i = j;
    }
    return out;
}

// The process's cgroup v2 path from the first "0::" line, without trailing "/".
std::string cgroup_v2_path(const std::string& proc_self_cgroup) {
    std::optional<std::string> text = read_text(proc_self_cgroup);
    if (!text) return "";
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + at, end - at);
        if (line.substr(0, 3) == "0::") {
            // "0::/user.slice/" gives "/user.slice" and "0::/" gives "", so the walk below then
            // starts at the cgroup root itself.
            std::string rel = tv::py_strip(line).substr(3);
            while (!rel.empty() && rel.back() == '/') rel.pop_back();
            return rel;
        }
        at = end + 1;
    }
    return "";
}

std::optional<long long> file_int(const std::string& path) {
    std::optional<std::string> text = read_text(path);
    if (!text) return std::nullopt;
    bool over = false;
    return tv::m2::py_parse_int(*text, &over);
}

long long checked_int(long long v) {
    // Refused here before default_threads narrows the count to int.
    if (v > INT_MAX) tv::raise(tv::PyKind::OverflowError, "thread count " + std::to_string(v) + " is too large");
    return v;
}

}  // namespace

CpuSources CpuSources::system() {
    CpuSources s;
    s.processor_count = system_processor_count;
    s.affinity_count = system_affinity_count;
    return s;
}

int effective_cpu_count(const CpuSources& src) {
    long n = src.processor_count ? src.processor_count() : 0;
    if (n <= 0) n = 8;
    if (src.affinity_count)
        if (std::optional<long> aff = src.affinity_count()) n = std::min(n, *aff);

    std::string d = src.cgroup_root + cgroup_v2_path(src.proc_self_cgroup);
    std::optional<double> quota;
    bool found = false;
    for (;;) {
        std::optional<std::string> text = read_text(d + "/cpu.max");
        std::vector<std::string> fields = text ? split_ws(*text) : std::vector<std::string>{};
        // "max 100000" counts as found but sets no quota; "50000 100000" is 0.5 CPUs, and the
        // smallest quota along the path wins.
        if (fields.size() >= 2) {
            found = true;
            const std::string& q = fields[0];
            bool over = false;
            if (q != "max") {
                std::optional<long long> p = tv::m2::py_parse_int(fields[1], &over);
                std::optional<long long> qv = tv::m2::py_parse_int(q, &over);
                if (p && qv && *p > 0) {
                    double v = static_cast<double>(*qv) / static_cast<double>(*p);
                    quota = quota ? std::min(*quota, v) : v;
                }
            }
        }
        // With root /sys/fs/cgroup and path /a/b, the files read are under /sys/fs/cgroup/a/b,
        // /sys/fs/cgroup/a and /sys/fs/cgroup, the last ending the walk.
        if (d.size() <= src.cgroup_root.size()) break;
        size_t cut = d.rfind('/');
        if (cut == std::string::npos) break;
        d.erase(cut);
    }
    // An unlimited v1 quota of -1 fails the positive test and leaves no quota.
    if (!found) {
        if (std::optional<long long> q = file_int(src.v1_quota)) {
            std::optional<long long> p = file_int(src.v1_period);
            if (p && *q > 0 && *p > 0) quota = static_cast<double>(*q) / static_cast<double>(*p);
        }
    }
    if (quota && *quota > 0) {
        // A quota of 1.5 allows 2 CPUs and 0.3 allows 1; the quota only ever lowers n.
        double whole = std::max(1.0, std::ceil(*quota));
        if (whole < static_cast<double>(n)) n = static_cast<long>(whole);
    }
    return static_cast<int>(std::clamp<long>(n, 1, INT_MAX));
}

int default_threads(const CpuSources& src, int n_interpreters, long long requested) {
    long long t = requested;
    // Unset, blank or non-positive values all end in the automatic count below.
    if (t <= 0) {
        const char* raw = std::getenv("LIBSPOOL_THREADS");
        std::string value = tv::py_strip(raw ? raw : "");
        if (value.empty()) {
            t = 0;
        } else {
            std::optional<long long> v = tv::m2::py_parse_int(value);
            if (!v) tv::value_error("LIBSPOOL_THREADS must be a whole number of threads, or unset; it is " + py_repr(value));
            t = *v;
        }
    }
    if (t <= 0) t = std::min(effective_cpu_count(src), 24);
    // With 12 CPUs and two interpreters an automatic 12 becomes min(12, 6) = 6; a positive request
    // is capped the same way.
    if (n_interpreters > 1) t = std::min<long long>(t, std::max(1, effective_cpu_count(src) / 2));
    return static_cast<int>(checked_int(std::max(1LL, t)));
}

int effective_cpu_count() { return effective_cpu_count(CpuSources::system()); }

int default_threads(int n_interpreters, long long requested) {
    return default_threads(CpuSources::system(), n_interpreters, requested);
}

}  // namespace tv::m2
