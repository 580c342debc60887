#include "open/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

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

CapturedRun::CapturedRun(const std::vector<std::string>& argv) {
    UniqueFd out_w, err_w;
    make_pipe(out_, out_w);
    make_pipe(err_, err_w);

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

    int rc = posix_spawnp(&pid_, args[0], &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) os_error(rc, argv[0]);
    last_byte_ = std::chrono::steady_clock::now();
}

CapturedRun::~CapturedRun() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ignored;
    wait_for(pid_, &ignored);
}

CapturedRun::Wait CapturedRun::stalled() {
    ::kill(pid_, SIGKILL);
    if (wait_for(pid_, &output.wait_status) < 0) os_error(errno);
    reaped_ = true;
    return Wait::stalled;
}

CapturedRun::Wait CapturedRun::wait(double stall_s) {
    using std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    // What is left of the bound, in whole milliseconds rounded up (-1: none).
    auto left_ms = [&]() -> long long {
        if (std::isinf(stall_s) && stall_s > 0) return -1;
        double left = seconds(seconds(stall_s) - (steady_clock::now() - last_byte_)).count();
        if (left <= 0) return 0;
        return left >= INT_MAX / 1000.0 ? INT_MAX : static_cast<long long>(std::ceil(left * 1000.0));
    };
    std::string* sinks[2] = {&output.out, &output.err};
    UniqueFd* streams[2] = {&out_, &err_};
    char buf[1 << 16];
    while (out_ || err_) {
        long long left = left_ms();
        if (left == 0) return stalled();
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0) {
            if (errno != EINTR) os_error(errno);
            return Wait::interrupted;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                os_error(errno);
            }
            if (got == 0) {
                *streams[i] = UniqueFd();
            } else {
                sinks[i]->append(buf, static_cast<size_t>(got));
                last_byte_ = steady_clock::now();
            }
        }
    }
    // Both streams ended: the program is ending. It is looked for at growing
    // intervals, within the same bound.
    for (;;) {
        pid_t r = ::waitpid(pid_, &output.wait_status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) return Wait::interrupted;
            os_error(errno);
        }
        if (r == pid_) {
            reaped_ = true;
            return Wait::ended;
        }
        long long left = left_ms();
        if (left == 0) return stalled();
        auto pause = left < 0 ? pause_ : std::min(pause_, std::chrono::milliseconds(left));
        timespec ts{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000L};
        if (::nanosleep(&ts, nullptr) != 0 && errno == EINTR) return Wait::interrupted;
        pause_ = std::min(pause_ * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace tv::open
