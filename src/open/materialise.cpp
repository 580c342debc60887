#include "open/materialise.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "open/cache_fs.h"
#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

namespace {

constexpr const char* kCannotPrepare = "could not prepare that avatar";
constexpr const char* kNotUsable = "that is not a usable avatar";

[[noreturn]] void refuse_with(const char* cls, const char* message, py::handle error) {
    raise_refused(cls, py::str(message), error, error);
}

// One lock per cache entry path, for the calls of this process: from the
// marker check to the rename only one of them works on an entry, so two calls
// never share an unpack directory, and the later one finds the entry complete.
class DestLock {
public:
    explicit DestLock(const std::string& dest) : dest_(dest) {
        {
            std::lock_guard<std::mutex> g(registry_mutex());
            auto& slot = registry()[dest_];
            if (!slot.mutex) slot.mutex = std::make_shared<std::mutex>();
            ++slot.users;
            mutex_ = slot.mutex;
        }
        if (!mutex_->try_lock()) {
            // The holder may need the GIL (the unpacker is Python code).
            py::gil_scoped_release unlocked;
            mutex_->lock();
        }
    }
    DestLock(const DestLock&) = delete;
    DestLock& operator=(const DestLock&) = delete;
    ~DestLock() { release(); }

    void release() noexcept {
        if (!mutex_) return;
        mutex_->unlock();
        mutex_.reset();
        std::lock_guard<std::mutex> g(registry_mutex());
        auto it = registry().find(dest_);
        if (it != registry().end() && --it->second.users == 0) registry().erase(it);
    }

private:
    struct Slot {
        std::shared_ptr<std::mutex> mutex;
        int users = 0;
    };
    static std::mutex& registry_mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, Slot>& registry() {
        static auto* slots = new std::map<std::string, Slot>();  // outlives every thread at exit
        return *slots;
    }

    std::string dest_;
    std::shared_ptr<std::mutex> mutex_;
};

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

    DestLock lock(dest_path);

    if (is_regular_file(marker)) {
        global("_hold")(dest);
        // Another process's sweep may have evicted the entry before the hold
        // took its lock; then it is unpacked anew.
        if (is_regular_file(marker)) {
            bool sweep_now = !swept();
            if (sweep_now) mark_swept();
            lock.release();
            if (sweep_now) global("_sweep")(avatars, dest);
            return dest;
        }
    }

    py::object unfold = import_from("talvorin._offline", "unfold_qva");
    std::string tmp_path = dest_path + ".tmp." + std::to_string(::getpid());
    py::object tmp = fs_text(tmp_path);

    py::object failure;      // the error that ended the unpack block
    bool os_failure = false;
    try {
        python_errors([&] {
            remove_tree(tmp_path);
            make_private_dir(tmp_path);
        });
        unfold(source, tmp);
        if (::rename(tmp_path.c_str(), dest_path.c_str()) != 0) {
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
        if (is_regular_file(marker)) {  // another process completed the entry first
            global("_hold")(dest);
            return dest;
        }
        refuse_with("Failed", kCannotPrepare, failure);
    }

    global("_hold")(dest);
    mark_swept();
    lock.release();
    global("_sweep")(avatars, dest);
    return dest;
}

}  // namespace tv::open
