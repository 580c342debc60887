#include "open/cache_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "open/cache_fs.h"
#include "open/cache_locks.h"
#include "open/pymod.h"

namespace tv::open {

namespace {

constexpr double kStaleUnpackS = 86400.0;

double wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Every name in the directory `path` but "." and "..", in the platform's
// order. A symbolic link at `path` itself is not followed (OSError ELOOP).
std::vector<std::string> list_dir(const std::string& path) {
    UniqueFd fd = open_retry(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) os_error(errno, path);
    DIR* d = ::fdopendir(fd.get());
    if (!d) {
        int err = errno;
        fd = UniqueFd();
        os_error(err, path);
    }
    fd.release();  // the directory stream owns it now
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) os_error(err, path);
    return names;
}

constexpr std::string_view kEntryPrefix = "sha256-";
constexpr std::size_t kEntryNameLen = kEntryPrefix.size() + 32;
constexpr std::string_view kUnpackInfix = ".tmp.";

// A name the cache itself gives an entry: "sha256-" and 32 lowercase hex digits.
bool is_entry_name(std::string_view name) {
    if (name.size() != kEntryNameLen || name.substr(0, kEntryPrefix.size()) != kEntryPrefix) return false;
    for (char c : name.substr(kEntryPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An unpack directory's name: an entry name, ".tmp." and the owner's decimal
// process id. Returns the digits, or an empty view for any other name.
std::string_view unpack_owner(std::string_view name) {
    if (name.size() <= kEntryNameLen + kUnpackInfix.size()) return {};
    if (!is_entry_name(name.substr(0, kEntryNameLen))) return {};
    if (name.substr(kEntryNameLen, kUnpackInfix.size()) != kUnpackInfix) return {};
    std::string_view digits = name.substr(kEntryNameLen + kUnpackInfix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return {};
    return digits;
}

// Whether the process named by an unpack directory may still run. A number
// beyond every process id names no running process.
bool owner_alive(const py::object& pid_alive_fn, std::string_view digits) {
    long long pid = 0;
    for (char c : digits) {
        pid = pid * 10 + (c - '0');
        if (pid > std::numeric_limits<pid_t>::max()) return false;
    }
    return truth(call(pid_alive_fn, py::int_(pid)));
}

struct Candidate {
    double idle;
    std::int64_t size;
    std::string path;
};

// How an entry directory is opened to tell later whether it is still the one
// at its path (and to open its marker): for its identity only, where the
// platform allows that without read permission.
#ifdef O_PATH
constexpr int kDirIdentity = O_PATH;
#else
constexpr int kDirIdentity = O_RDONLY;
#endif

// Whether the directory open as `dir` is the one now at `path` (not following
// a symbolic link there).
bool same_dir(int dir, const std::string& path) {
    struct stat open_st, path_st;
    if (::fstat(dir, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Puts the directory that a rename moved to `aside` back at `path`: it was
// not the one the sweep examined, so it is not the sweep's to remove, and it
// may be an entry another process holds. Where another copy stands at `path`
// by now, it is moved to a hidden name of its own beside it (".", the entry's
// name, ".kept." and a unique suffix), which no sweep removes: an unpack
// directory's name would not keep it.
void put_back(const std::string& aside, const std::string& path) {
    if (::rename(aside.c_str(), path.c_str()) == 0) return;
    std::string kept = path_join(path_dirname(path), "." + path_basename(path) + ".kept.XXXXXX");
    if (!::mkdtemp(kept.data())) return;
    if (::rename(aside.c_str(), kept.c_str()) != 0) ::rmdir(kept.c_str());
}

// Evicts the entry at `path`, which the probe found unheld, unless something
// has taken it up since: a thread of this process working on it, or a process
// whose shared lock on its marker came after the probe. With advisory locks
// only what has been locked and checked is renamed: the marker, opened
// through the directory examined, is locked exclusively, and checked to be the
// marker still at `path`; an entry whose marker cannot be opened or locked is
// left (it has no marker yet or any more, or the directory examined has been
// taken away meanwhile and what stands at `path` now is another sweep's or
// another open's). While the lock lasts, no sweep moves the entry and no open
// can put a copy in its place, so the rename moves this entry. It moves it to
// an unpack-directory name of this process, and only then is it removed, so
// from the moment it is taken no open can find it complete: an open whose hold
// met that lock waits it out, then finds the marker gone and unpacks afresh (or
// holds the copy another process has unpacked since). With `locks` false (no
// advisory locks here) the rename alone marks it, and an entry without a
// marker is taken too. Either way, what the rename moved is removed only if it
// is the directory examined; anything else is put back (put_back). Returns
// whether the entry is gone. Needs no GIL.
bool evict(const std::string& path, bool locks) {
    EntryLock mine(path, /*wait=*/false);
    if (!mine.owns()) return false;
    UniqueFd dir = open_retry(path, kDirIdentity | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!dir) return false;
    UniqueFd marker;
    if (locks) {
        marker = open_retry(dir.get(), "manifest.json", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (!marker || ::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return false;
        // The marker was opened before it was locked: if another sweep moved
        // the entry aside in between and a fresh copy took its place, the
        // lock is on the old marker and guards nothing at `path`.
        if (!same_file(marker.get(), path + "/manifest.json")) return false;
    }
    std::string aside = path + std::string(kUnpackInfix) + std::to_string(::getpid());
    remove_tree(aside);  // left by this process earlier; no thread of it works there now
    if (::rename(path.c_str(), aside.c_str()) != 0) return false;
    if (!same_dir(dir.get(), aside)) {
        put_back(aside, path);
        return false;
    }
    marker = UniqueFd();  // releases the exclusive lock
    remove_tree(aside);
    return !path_exists(aside);
}

// total <= cap, compared as Python compares the numbers (the cap may lie
// beyond the range of a C++ count).
bool within(std::int64_t total, const py::object& cap) {
    py::int_ t(total);
    int r = PyObject_RichCompareBool(t.ptr(), cap.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The module's probes, measures and limits (_cache_cap_bytes, _pid_alive,
// _du, _in_use) are late-bound, looked up at each sweep, so that one Python
// replaced takes effect.
void sweep_once(py::handle avatars_obj, py::handle keep_obj) {
    double now = wall_clock();
    py::object cap = call(global("_cache_cap_bytes"));
    std::string avatars = fs_bytes(avatars_obj);
    std::string keep = fs_bytes(keep_obj);
    py::object min_idle = global("_EVICT_MIN_IDLE_S");
    py::object pid_alive_fn = global("_pid_alive");
    py::object du_fn = global("_du");
    py::object in_use_fn = global("_in_use");
    bool locks = !global("_fcntl").is_none();
    auto idle_vs_min = [&](double idle, int op) {
        py::float_ v(idle);
        int r = PyObject_RichCompareBool(v.ptr(), min_idle.ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };

    std::vector<Candidate> candidates;
    std::int64_t total = 0;
    // The avatars directory may be a folder the user keeps other things in:
    // only names the cache gives are counted, probed or removed, and a linked
    // avatars directory is not descended into (the listing refuses it).
    std::string listed = avatars;
    while (listed.size() > 1 && listed.back() == '/') listed.pop_back();  // a final "/" would follow a link
    for (const std::string& name : list_dir(listed)) {
        std::string_view owner = unpack_owner(name);
        if (owner.empty() && !is_entry_name(name)) continue;
        std::string path = path_join(avatars, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) os_error(errno, path);
        if (!S_ISDIR(st.st_mode)) continue;
        double idle = now - mtime_of(st);
        if (!owner.empty()) {
            if (idle_vs_min(idle, Py_GT)) {
                bool stale = idle > kStaleUnpackS;
                if (!stale) stale = !owner_alive(pid_alive_fn, owner);
                if (stale) without_gil([&] { remove_tree(path); });
            }
            continue;
        }
        std::int64_t size = call(du_fn, fs_text(path)).cast<std::int64_t>();
        total += size;
        if (path != keep) candidates.push_back({idle, size, std::move(path)});
    }

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.idle, a.size, a.path) > std::tie(b.idle, b.size, b.path);
    });
    for (const Candidate& c : candidates) {
        if (within(total, cap)) break;
        if (idle_vs_min(c.idle, Py_LT) || truth(call(in_use_fn, fs_text(c.path), c.idle))) continue;
        if (without_gil([&] { return evict(c.path, locks); })) total -= c.size;
    }
}

}  // namespace

std::int64_t du(py::handle path) {
    std::string p = fs_bytes(path);
    return without_gil([&] { return tree_size(p); });
}

void sweep(py::handle avatars, py::handle keep) {
    // Housekeeping: any ordinary error ends the sweep silently.
    try {
        python_errors([&] { sweep_once(avatars, keep); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace tv::open
