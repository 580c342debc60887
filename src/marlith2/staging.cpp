#include "marlith2/staging.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/pyfmt.h"
#include "marlith2/bundle.h"
#include "marlith2/elog.h"

namespace tv::m2 {
namespace {

// os.makedirs(path, exist_ok=True), raising the OSError Python would.
void make_dirs(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string head = tv::path_dirname(trimmed);
    if (!head.empty() && head != trimmed && !tv::path_exists(head)) {
        try {
            make_dirs(head);
        } catch (const tv::PyError& e) {
            // Someone else made it meanwhile (or it is a dangling link): the
            // directory's own mkdir below reports what is really wrong.
            if (e.err_no() != EEXIST) throw;
        }
    }
    if (::mkdir(trimmed.c_str(), 0777) != 0) {
        int err = errno;
        if (err == EEXIST && tv::is_dir(trimmed)) return;
        tv::os_error(err, path);
    }
}

}  // namespace

std::vector<std::string>& staged_list() {
    static auto* list = new std::vector<std::string>();  // lives until the process ends
    return *list;
}

namespace {

// Guards the staged list against the stop-signal thread: a file is created
// and listed under it, so a signal never finds a staged file it cannot see.
std::mutex& staged_mutex() {
    static auto* m = new std::mutex();  // lives until the process ends
    return *m;
}

}  // namespace

std::string system_temp_dir() {
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const char* v = std::getenv(var);
        if (v && *v && tv::is_dir(v) && ::access(v, W_OK | X_OK) == 0) return tv::path_abspath(v);
    }
    for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"})
        if (tv::is_dir(dir) && ::access(dir, W_OK | X_OK) == 0) return dir;
    return tv::path_abspath(".");
}

std::optional<std::string> _stage_dir() {
    const char* raw = std::getenv("MARLITH2_STAGE_DIR");
    std::string dir = tv::py_strip(raw ? raw : "");
    if (dir.empty()) return std::nullopt;
    try {
        make_dirs(dir);
    } catch (const tv::PyError& e) {
        if (e.kind() != tv::PyKind::OSError && e.kind() != tv::PyKind::FileNotFoundError) throw;
        elog_line(" MARLITH2_STAGE_DIR=" + tv::py_repr(dir) + " unusable (" + e.what() +
                  ") \u2014 staging in the default temp dir instead");
        return std::nullopt;
    }
    return dir;
}

namespace {

// A new staged file for member `nm`, filled by `fill` (given the descriptor
// and the path) and closed. A file whose filling fails is removed and never
// listed; the error goes on.
std::string stage_new_file(const std::string& nm, const std::function<void(int, const std::string&)>& fill) {
    std::optional<std::string> dir = _stage_dir();
    std::string suffix(1, '_');
    suffix += tv::path_basename(nm);
    std::string templ = tv::path_join(dir ? *dir : system_temp_dir(), "tmpXXXXXXXX" + suffix);
    int fd;
    {
        // Exclusive creation, mode 0600, not inherited by child processes;
        // listed at once, so that a stop signal removes it too.
        std::lock_guard<std::mutex> lock(staged_mutex());
        staged_list().reserve(staged_list().size() + 1);  // the push_back below cannot fail
        fd = ::mkostemps(templ.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) tv::os_error(errno, templ);
        staged_list().push_back(templ);
    }
    try {
        tv::UniqueFd guard(fd);
        fill(fd, templ);
        if (::close(guard.release()) != 0) tv::os_error(errno, templ);
    } catch (...) {
        // A file that never held the member is no staged file.
        std::lock_guard<std::mutex> lock(staged_mutex());
        ::unlink(templ.c_str());
        auto& staged = staged_list();
        auto it = std::find(staged.rbegin(), staged.rend(), templ);
        if (it != staged.rend()) staged.erase(std::next(it).base());
        throw;
    }
    return templ;
}

// The free space of the file system that holds the (still empty) staged file,
// as much of it as an unprivileged writer may take; no bound when the system
// cannot tell.
SinkRoom room_of(int fd, const std::string& path) {
    SinkRoom room;
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) != 0) return room;
    const uint64_t blocks = vfs.f_bavail, block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    room.bytes = block && blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
    room.where = "free in the stage directory " + tv::py_repr(tv::path_dirname(path));
    return room;
}

}  // namespace

std::string _stage_tflite(const std::string& bundle, const std::string& nm, std::string_view data) {
    if (tv::is_dir(bundle)) {
        std::string own = tv::path_join(bundle, nm);
        if (tv::is_regular_file(own)) return own;
    }
    return stage_new_file(nm, [&](int fd, const std::string& path) { tv::write_all(fd, data, path); });
}

std::string _stage_member(const std::string& bundle, const std::string& nm) {
    if (tv::is_dir(bundle)) {
        std::string own = tv::path_join(bundle, nm);
        if (tv::is_regular_file(own)) return own;
    }
    return stage_new_file(nm, [&](int fd, const std::string& path) {
        auto put = [&](std::string_view piece) { tv::write_all(fd, piece, path); };
        if (!_member_stream(bundle, {nm}, put, room_of(fd, path)))
            tv::raise(tv::PyKind::FileNotFoundError,
                      tv::py_repr(bundle) + " holds no member " + tv::py_repr(nm));
    });
}

void _release_staged(const std::vector<std::string>& paths) {
    const std::vector<std::string> snapshot = paths;
    std::lock_guard<std::mutex> lock(staged_mutex());
    auto& staged = staged_list();
    for (const auto& p : snapshot) {
        auto it = std::find(staged.begin(), staged.end(), p);
        if (it == staged.end()) continue;
        if (::unlink(p.c_str()) != 0) continue;  // stays listed; the exit hook tries again
        staged.erase(it);
    }
}

void _drop_staged() {
    std::lock_guard<std::mutex> lock(staged_mutex());
    auto& staged = staged_list();
    while (!staged.empty()) {
        std::string p = staged.back();
        staged.pop_back();
        ::unlink(p.c_str());
    }
}

void drop_staged_on_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    bool any = false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) tv::os_error(errno);
        if (current.sa_handler == SIG_IGN) continue;
        sigaddset(&stops, sig);
        any = true;
    }
    if (!any) return;
    if (int err = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr)) tv::os_error(err);
    std::thread([stops] {
        int sig = 0;
        while (::sigwait(&stops, &sig) != 0) {
        }
        // Held until the process ends: nothing is staged after the clean-up.
        staged_mutex().lock();
        for (auto it = staged_list().rbegin(); it != staged_list().rend(); ++it) ::unlink(it->c_str());
        // End as the signal's default action would.
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace tv::m2
