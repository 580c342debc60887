#include "open/cache_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "common/files.h"
#include "open/cache_fs.h"
#include "open/pymod.h"

namespace tv::open {

namespace {

constexpr double kNoLockIdleS = 604800.0;

UniqueFd open_marker(const std::string& entry) {
    return open_retry(entry + "/manifest.json", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// _fcntl.flock(fd, _fcntl.<kind> | _fcntl.LOCK_NB): false when refused with an
// OSError; other errors pass on.
bool try_flock(py::handle fcntl, const UniqueFd& fd, const char* kind) {
    try {
        py::object flags = fcntl.attr(kind) | fcntl.attr("LOCK_NB");
        call(fcntl.attr("flock"), fd.get(), flags);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
}

// The entry locks of the process: a slot per entry some thread works on or
// waits for, dropped when the last one is done.
struct Slot {
    bool busy = false;
    int waiting = 0;
    std::condition_variable freed;
};

std::mutex& slots_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Slot>& slots() {
    static auto* s = new std::map<std::string, Slot>();  // outlives every thread at exit
    return *s;
}

// "<device>:<inode>/<name>" of the entry at `dest`, or "path:" and its text.
std::string entry_key(const std::string& dest) {
    std::string name = path_basename(dest);
    if (!name.empty() && name != "." && name != "..") {
        std::string dir = path_dirname(dest);
        struct stat st;
        if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0)
            return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
    }
    return "path:" + dest;
}

}  // namespace

EntryLock::EntryLock(const std::string& dest, bool wait) : key_(entry_key(dest)) {
    Slot* slot;
    {
        std::lock_guard<std::mutex> g(slots_mutex());
        slot = &slots()[key_];  // stays put while this call is counted among its waiters
        if (!slot->busy) {
            slot->busy = true;
            owned_ = true;
            return;
        }
        if (!wait) return;
        if (tv::interpreter_ending()) {
            ended_ = true;
            return;
        }
        ++slot->waiting;
    }
    for (;;) {
        // The holder may need the GIL (the unpacker is Python code).
        bool got = without_gil([&] {
            std::unique_lock<std::mutex> g(slots_mutex());
            if (!slot->freed.wait_for(g, kSignalPeriod, [&] { return !slot->busy; })) return false;
            slot->busy = true;
            --slot->waiting;
            return true;
        });
        if (got) {
            owned_ = true;
            return;
        }
        // With the GIL and without the slots' mutex: a holder that has the GIL
        // may be about to take the mutex to let the entry go.
        try {
            answer_signals();
        } catch (...) {
            std::lock_guard<std::mutex> g(slots_mutex());
            --slot->waiting;
            if (!slot->busy) {
                // Freed meanwhile: its notice may have been meant for this call.
                if (slot->waiting > 0)
                    slot->freed.notify_one();
                else
                    slots().erase(key_);
            }
            throw;
        }
    }
}

void EntryLock::release() noexcept {
    if (!owned_) return;
    owned_ = false;
    std::lock_guard<std::mutex> g(slots_mutex());
    auto it = slots().find(key_);
    it->second.busy = false;
    if (it->second.waiting > 0)
        it->second.freed.notify_one();
    else
        slots().erase(it);
}

void hold(py::handle dest) {
    std::string path = fs_bytes(dest);
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    py::object fcntl = global("_fcntl");
    if (fcntl.is_none()) return;
    py::object held = global("_HELD");
    if (held.contains(dest)) return;
    UniqueFd fd = open_marker(path);
    if (!fd) return;
    if (!try_flock(fcntl, fd, "LOCK_SH")) return;
    held[dest] = py::int_(fd.get());
    fd.release();  // kept open, and so locked, until the process ends
}

bool in_use(py::handle entry, double idle_s) {
    py::object fcntl = global("_fcntl");
    if (fcntl.is_none()) return idle_s < kNoLockIdleS;
    std::string path = fs_bytes(entry);
    UniqueFd fd = open_marker(path);
    if (!fd) return false;
    // A granted probe lock is released at once, when fd closes.
    return !try_flock(fcntl, fd, "LOCK_EX");
}

bool same_file(int fd, const std::string& path) {
    struct stat open_st, path_st;
    if (::fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

bool pid_alive(py::handle pid) {
    long value = PyLong_AsLong(pid.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, value > INT_MAX ? "signed integer is greater than maximum"
                                                             : "signed integer is less than minimum");
        throw py::error_already_set();
    }
    if (::kill(static_cast<pid_t>(value), 0) == 0) return true;
    return errno != ESRCH;
}

}  // namespace tv::open
