#include "open/materialise.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "open/cache_fs.h"
#include "open/cache_locks.h"
#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

namespace {

constexpr const char* kCannotPrepare = "could not prepare that avatar";
constexpr const char* kNotUsable = "that is not a usable avatar";

[[noreturn]] void refuse_with(const char* cls, const char* message, py::handle error) {
    raise_refused(cls, py::str(message), error, error);
}

// Whether this process holds `dest` by a lock of its own, as far as _hold
// recorded it; without advisory locks there is nothing to hold.
bool held(const py::object& dest) {
    if (global("_fcntl").is_none()) return true;
    return global("_HELD").contains(dest);
}

// Waits while some process holds an exclusive lock on `marker`: a sweep holds
// one from the moment it takes an entry until it has moved the entry aside,
// so afterwards the marker tells whether the entry is still there. Gives up
// after kEvictionWaitS (a lock held that long is no sweep's).
constexpr double kEvictionWaitS = 10.0;

void wait_out_eviction(const std::string& marker) {
    UniqueFd fd = open_retry(marker, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return;
    py::gil_scoped_release unlocked;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEvictionWaitS);
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}  // closing the descriptor drops the shared lock again

// Drops this process's hold of `dest` when it was taken on an entry that was
// then moved aside, so that the entry made next under that name is held anew.
void forget_hold(const py::object& dest) {
    py::object fd = global("_HELD").attr("pop")(dest, py::none());
    if (!fd.is_none()) ::close(fd.cast<int>());
}

// Holds the complete entry `dest` (marker `marker`) for this process. False
// when it is gone after all: a sweep of another process took it before the
// hold (its marker is gone, or goes once the sweep's lock does).
bool hold_complete(const py::object& dest, const std::string& marker) {
    global("_hold")(dest);
    if (!held(dest)) wait_out_eviction(marker);
    if (is_regular_file(marker)) return true;
    forget_hold(dest);
    return false;
}

// The directory an entry lock is keyed by must exist before the lock is
// taken. A failure to create it is left to the unpack, which reports it.
void ensure_dir(const std::string& dir) {
    if (dir.empty() || is_dir(dir)) return;
    try {
        make_dirs(dir);
    } catch (const std::exception&) {
    }
}

// How often one call starts over after the entry it found complete was
// evicted by another process before the call could hold it.
constexpr int kAttempts = 3;

bool swept() { return PyObject_IsTrue(global("_SWEPT").ptr()) == 1; }

void mark_swept() { py::module_::import("talvorin._open").attr("_SWEPT") = true; }

}  // namespace

// The cache's steps (_cache_root, _content_key, _hold, _sweep) are
// late-bound: looked up in the module at each call, so that one Python
// replaced takes effect.
py::object materialise(py::object source) {
    std::string path = fs_bytes(source);
    if (is_dir(path)) return source;

    py::object st = py::module_::import("os").attr("stat")(source);

    py::object join = py::module_::import("os.path").attr("join");
    py::object avatars = join(global("_cache_root")(), "avatars");

    py::object entry;
    try {
        entry = global("_content_key")(source, st, avatars);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        refuse_with("Failed", kCannotPrepare, e.value());
    }

    py::object dest = join(avatars, entry);
    std::string dest_path = fs_bytes(dest);
    std::string marker = dest_path + "/manifest.json";

    ensure_dir(path_dirname(dest_path));
    EntryLock lock(dest_path, /*wait=*/true);

    for (int attempt = 1;; ++attempt) {
        if (is_regular_file(marker) && hold_complete(dest, marker)) {
            bool sweep_now = !swept();
            if (sweep_now) mark_swept();
            lock.release();
            if (sweep_now) global("_sweep")(avatars, dest);
            return dest;
        }

        py::object unfold = import_from("talvorin._offline", "unfold_qva");
        std::string tmp_path = dest_path + ".tmp." + std::to_string(::getpid());
        py::object tmp = fs_text(tmp_path);

        py::object failure;  // the error that ended the unpack block
        bool os_failure = false;
        bool blocked = false;  // the rename met a directory at dest
        try {
            python_errors([&] {
                remove_tree(tmp_path);
                make_private_dir(tmp_path);
            });
            unfold(source, tmp);
            if (::rename(tmp_path.c_str(), dest_path.c_str()) != 0) {
                blocked = errno == ENOTEMPTY || errno == EEXIST;
                PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, tmp.ptr(), dest.ptr());
                throw py::error_already_set();
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // an interruption leaves the unpack directory to the sweep
            os_failure = e.matches(PyExc_OSError);
            failure = e.value();
        }

        if (failure) {
            remove_tree(tmp_path);
            if (!os_failure) refuse_with("InvalidAvatar", kNotUsable, failure);
            // Another process completed the entry first.
            if (is_regular_file(marker) && hold_complete(dest, marker)) return dest;
            // The entry that stood in the way of the rename was evicted since.
            if (blocked && attempt < kAttempts && !path_exists(dest_path)) continue;
            refuse_with("Failed", kCannotPrepare, failure);
        }

        if (!hold_complete(dest, marker)) {
            if (attempt < kAttempts) continue;
            refuse_with("Failed", kCannotPrepare, steal_or_throw(PyObject_CallFunction(
                PyExc_FileNotFoundError, "isO", ENOENT, "No such file or directory", dest.ptr())));
        }
        mark_swept();
        lock.release();
        global("_sweep")(avatars, dest);
        return dest;
    }
}

}  // namespace tv::open
