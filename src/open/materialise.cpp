#include "open/materialise.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// How an attempt to hold a complete entry came out: held by this process
// (or nothing to hold here); gone (a sweep of another process took it before
// the hold); or to be tried again (the lock taken was on a marker that a sweep
// had moved aside, and another complete copy stands at the path now).
enum class Hold { held, gone, again };

Hold after_miss(const std::string& marker) { return is_regular_file(marker) ? Hold::again : Hold::gone; }

// Forgets this process's hold of `dest` when it turned out to be on an entry
// that was moved aside, so that the entry now under that name is held anew.
void forget_hold(const py::object& dest) {
    py::object fd = call(global("_HELD").attr("pop"), dest, py::none());
    if (!fd.is_none()) ::close(fd.cast<int>());
}

// Whether _HELD records a hold of `dest`, and whether its lock is on the
// marker now at the path (`current`) or on one moved aside (`stale`). A record
// that is not a descriptor is not this module's to judge: current.
enum class Record { none, current, stale };

Record recorded_hold(const py::object& dest, const std::string& marker) {
    py::object fd = call(global("_HELD").attr("get"), dest, py::none());
    if (fd.is_none()) return Record::none;
    if (!PyLong_Check(fd.ptr())) return Record::current;
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(fd.ptr(), &overflow);
    if (overflow || n < 0 || n > INT_MAX) return Record::current;
    return same_file(static_cast<int>(n), marker) ? Record::current : Record::stale;
}

// The bound, in seconds, of an open's wait for a sweep's exclusive lock to
// go: _EVICTION_WAIT_S (kEvictionWaitS as the module loads), read at each
// wait so that a test can shorten it. Any real number: one of 0 or less fails
// at the first lock refused, infinity waits without bound; TypeError for what
// is not a number, ValueError for NaN.
double eviction_wait_s(const py::object& bound) { return seconds_setting("_EVICTION_WAIT_S", bound); }

// Takes a shared lock of the caller's own on `marker` through `fd`, once no
// process holds an exclusive one: a sweep holds one from the moment it takes
// an entry until it has moved the entry aside. `missing` when there is no
// marker to open; `unlocked` when it cannot be opened or locked for another
// reason (a file system that refuses the lock); `blocked` when an exclusive
// lock is still held after `bound_s` seconds (one held that long is no
// sweep's). The poll backs off from 1 ms to kSignalPeriod and sleeps with the
// GIL released (without_gil); in the main thread a Ctrl-C ends the wait with
// KeyboardInterrupt, no lock taken.
enum class Own { locked, missing, unlocked, blocked };

Own wait_for_shared_lock(const std::string& marker, UniqueFd& fd, double bound_s) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    UniqueFd opened = open_retry(marker, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    fd = std::move(opened);
    if (!fd) return err == ENOENT || err == ENOTDIR ? Own::missing : Own::unlocked;
    auto started = steady_clock::now();
    milliseconds pause(1);
    for (;;) {
        std::optional<Own> got = without_gil([&]() -> std::optional<Own> {
            if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return Own::locked;
            if (errno != EWOULDBLOCK && errno != EINTR) return Own::unlocked;
            seconds left = seconds(bound_s) - (steady_clock::now() - started);
            if (left.count() <= 0) return Own::blocked;
            std::this_thread::sleep_for(std::min<seconds>(pause, left));
            pause = std::min(pause * 2, kSignalPeriod);
            return std::nullopt;
        });
        if (got) return *got;
        answer_signals();
    }
}

// The technical detail of a call that met an exclusive lock on `marker` held
// for all of the wait's bound (`bound`, as _EVICTION_WAIT_S gave it): a
// TimeoutError naming the marker.
py::object blocked_error(const std::string& marker, const py::object& bound) {
    py::str what = joined({py::str("locked exclusively by another process for "), bound, py::str(" s")});
    return steal_or_raise(PyObject_CallFunction(PyExc_OSError, "iOO", ETIMEDOUT, what.ptr(), fs_text(marker).ptr()));
}

// Holds the complete entry `dest` (marker `marker`) for this process through
// _hold, which is called while this call holds a shared lock of its own on the
// marker now at the path (taken once any sweep's exclusive lock is gone): no
// sweep can take the entry meanwhile, so the hold is not refused by one, and
// its lock lands on that same marker. With advisory locks, `held` means that
// _HELD records a lock on the marker at the path, except where no lock can be
// had or _hold records none: the entry then counts as held with no lock of
// this process on it. That is a marker that exists but cannot be opened, a
// file system that refuses flock (a sweep's probe is refused there too, which
// counts as in use), or a _hold replaced by one that records nothing. Without
// advisory locks (_fcntl is None) the hold is the times _hold refreshes.
// An exclusive lock still held after the wait's bound (_EVICTION_WAIT_S)
// raises Failed "could not prepare that avatar" (blocked_error), and a Ctrl-C
// during the main thread's wait raises KeyboardInterrupt; neither leaves a
// lock of this call or a hold.
Hold hold_complete(const py::object& dest, const std::string& marker) {
    bool locks = !global("_fcntl").is_none();
    UniqueFd own;
    if (locks) {
        py::object bound = global("_EVICTION_WAIT_S");
        Own got = wait_for_shared_lock(marker, own, eviction_wait_s(bound));
        if (got == Own::missing) return after_miss(marker);
        if (got == Own::blocked) refuse_with("Failed", kCannotPrepare, blocked_error(marker, bound));
        // A marker that a sweep moved aside between the open and the lock.
        if (got == Own::locked && !same_file(own.get(), marker)) return after_miss(marker);
    }
    call(global("_hold"), dest);
    if (locks) {
        switch (recorded_hold(dest, marker)) {
            case Record::current:
                return Hold::held;
            case Record::stale:
                forget_hold(dest);
                return after_miss(marker);
            case Record::none:
                break;
        }
    }
    return is_regular_file(marker) ? Hold::held : Hold::gone;
}  // closing `own` drops this call's lock; the hold's stays

// The technical detail of a call that could not hold the entry it unpacked:
// gone again, or replaced on every attempt.
py::object unheld_error(Hold h, const py::object& dest) {
    int err = h == Hold::gone ? ENOENT : EAGAIN;
    return steal_or_raise(PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), dest.ptr()));
}

// The technical detail of a call made at the interpreter's end (a __del__
// the end runs) for an entry another thread of this process was working on
// then: that thread is ended with the interpreter and never lets it go.
py::object ending_error(const py::object& dest) {
    py::str what = joined({dest, py::str(": the interpreter is ending, and another thread of this process "
                                         "was preparing this avatar")});
    return call(py::handle(PyExc_RuntimeError), what);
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

// How many attempts one call makes (so at most two starts over): it starts
// over when the entry it found or unpacked was evicted by another process
// before the call could hold it, or replaced between the open and the lock
// of its hold, or when the entry that blocked its rename is gone.
constexpr int kAttempts = 3;

bool swept() { return PyObject_IsTrue(global("_SWEPT").ptr()) == 1; }

void mark_swept() { import_module("talvorin._open").attr("_SWEPT") = true; }

}  // namespace

// The cache's steps (_cache_root, _content_key, _hold, _sweep) are
// late-bound: looked up in the module at each call, so that one Python
// replaced takes effect.
py::object materialise(py::object source) {
    std::string path = fs_bytes(source);
    if (is_dir(path)) return source;

    py::object st = call(import_module("os").attr("stat"), source);

    py::object join = import_module("os.path").attr("join");
    py::object avatars = call(join, call(global("_cache_root")), "avatars");

    py::object entry;
    try {
        entry = call(global("_content_key"), source, st, avatars);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        refuse_with("Failed", kCannotPrepare, e.value());
    }

    py::object dest = call(join, avatars, entry);
    std::string dest_path = fs_bytes(dest);
    std::string marker = dest_path + "/manifest.json";

    ensure_dir(path_dirname(dest_path));
    EntryLock lock(dest_path, /*wait=*/true);
    if (lock.interpreter_ended()) refuse_with("Failed", kCannotPrepare, ending_error(dest));

    for (int attempt = 1;; ++attempt) {
        if (is_regular_file(marker)) {
            Hold h = hold_complete(dest, marker);
            if (h == Hold::held) {
                bool sweep_now = !swept();
                if (sweep_now) mark_swept();
                lock.release();
                if (sweep_now) call(global("_sweep"), avatars, dest);
                return dest;
            }
            if (h == Hold::again) {
                if (attempt < kAttempts) continue;
                refuse_with("Failed", kCannotPrepare, unheld_error(h, dest));
            }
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
            call(unfold, source, tmp);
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
            if (is_regular_file(marker)) {
                Hold h = hold_complete(dest, marker);
                if (h == Hold::held) return dest;
                if (h == Hold::again && attempt < kAttempts) continue;
            }
            // The entry that stood in the way of the rename was evicted since.
            if (blocked && attempt < kAttempts && !path_exists(dest_path)) continue;
            refuse_with("Failed", kCannotPrepare, failure);
        }

        Hold h = hold_complete(dest, marker);
        if (h != Hold::held) {
            if (attempt < kAttempts) continue;
            refuse_with("Failed", kCannotPrepare, unheld_error(h, dest));
        }
        mark_swept();
        lock.release();
        call(global("_sweep"), avatars, dest);
        return dest;
    }
}

}  // namespace tv::open
