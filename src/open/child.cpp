#include "open/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/files.h"

extern char** environ;

namespace tv::open {

bool ChildOutput::exited_ok() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

namespace {

// A pipe whose ends are close-on-exec and never 0, 1 or 2, so that the
// child's dup2 onto its standard streams always makes a fresh, inheritable copy.
void make_pipe(UniqueFd& r, UniqueFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) os_error(errno);
    UniqueFd a(fds[0]), b(fds[1]);
    for (UniqueFd* f : {&a, &b}) {
        if (f->get() <= 2) {
            int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) os_error(errno);
            *f = UniqueFd(moved);
        }
    }
    r = std::move(a);
    w = std::move(b);
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

void check(int rc) {
    if (rc != 0) os_error(rc);
}

pid_t wait_for(pid_t pid, int* status) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

ChildOutput run_captured(const std::vector<std::string>& argv, const std::function<void()>& on_signal) {
    UniqueFd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);

    SpawnSetup s;
    check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1));
    check(posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2));
    // Every other descriptor stays behind, whether or not it was opened close-on-exec.
    check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));
    // The child starts with no blocked signals and with SIGPIPE and SIGXFSZ at
    // their defaults (the interpreter ignores SIGPIPE for itself).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    check(posix_spawnattr_setsigmask(&s.attr, &none));
    check(posix_spawnattr_setsigdefault(&s.attr, &defaults));
    check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) os_error(rc, argv[0]);
    out_w = UniqueFd();
    err_w = UniqueFd();

    ChildOutput result;
    try {
        pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open_count = 2;
        char buf[1 << 16];
        while (open_count > 0) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno != EINTR) os_error(errno);
                on_signal();
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    os_error(errno);
                }
                if (got == 0) {
                    fds[i].fd = -1;
                    --open_count;
                } else {
                    sinks[i]->append(buf, static_cast<size_t>(got));
                }
            }
        }
        for (;;) {
            if (::waitpid(pid, &result.wait_status, 0) >= 0) break;
            if (errno != EINTR) os_error(errno);
            on_signal();
        }
    } catch (...) {
        ::kill(pid, SIGKILL);
        int ignored;
        wait_for(pid, &ignored);
        throw;
    }
    return result;
}

}  // namespace tv::open
