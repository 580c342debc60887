#include "open/cache_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "open/cache_fs.h"
#include "open/pymod.h"

namespace tv::open {

namespace {

constexpr double kNoLockIdleS = 604800.0;

int open_marker(const std::string& entry) {
    std::string marker = entry + "/manifest.json";
    int fd;
    do {
        fd = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// _fcntl.flock(fd, _fcntl.<kind> | _fcntl.LOCK_NB): false when refused with an
// OSError; other errors close `fd` and pass on. `fd` stays open otherwise.
bool try_flock(py::handle fcntl, int fd, const char* kind) {
    try {
        py::object flags = fcntl.attr(kind) | fcntl.attr("LOCK_NB");
        fcntl.attr("flock")(fd, flags);
        return true;
    } catch (py::error_already_set& e) {
        ::close(fd);
        if (e.matches(PyExc_OSError)) return false;
        throw;
    } catch (...) {
        ::close(fd);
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
    int fd = open_marker(path);
    if (fd < 0) return;
    if (!try_flock(fcntl, fd, "LOCK_SH")) return;
    try {
        held[dest] = py::int_(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool in_use(py::handle entry, double idle_s) {
    py::object fcntl = global("_fcntl");
    if (fcntl.is_none()) return idle_s < kNoLockIdleS;
    std::string path = fs_bytes(entry);
    int fd = open_marker(path);
    if (fd < 0) return false;
    if (!try_flock(fcntl, fd, "LOCK_EX")) return true;
    ::close(fd);  // releases the probe's lock at once
    return false;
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
