#include "open/cache_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
        fcntl.attr("flock")(fd.get(), flags);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
}

}  // namespace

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
