/*
 * Finds helper programs along PATH and runs one with its output captured within time and size
 * bounds. The constructor builds two pipes and spawns the program with them on 1 and 2, and an
 * optional descriptor on 3. wait then polls both pipes, splitting standard error into a head and a
 * trimmed tail, and reaps the child once both streams end. The stall clock restarts at every byte,
 * and both clocks run on across calls that return interrupted. The destructor and give_up kill and
 * reap the child.
 */
#include "open/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/errors.h"
#include "common/files.h"

extern char** environ;

namespace tv::open {

// False also for a child killed by a signal, as the ones give_up kills are.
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
            // F_DUPFD_CLOEXEC from 3 gives the lowest free descriptor at or above 3, still
            // close-on-exec; an end already at 3 or more is left where it is.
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

// posix_spawn functions return the error number rather than setting errno.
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

// Example: with PATH "/opt/::/bin" the candidates are "/opt/name" (a trailing slash is not
// doubled), then "name" in the working directory for the empty entry, then "/bin/name". A PATH
// that is set but empty is one empty entry.
ProgramSearch find_program(const std::string& name) {
    ProgramSearch result;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = dir.empty() ? name : (dir.back() == '/' ? dir : dir + '/') + name;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file counts; directories and other
        // file types are passed over without being recorded.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                result.found = candidate;
                return result;
            }
            if (result.unrunnable.empty()) result.unrunnable = candidate;
        }
        if (end == std::string::npos) return result;
        start = end + 1;
    }
}

CapturedRun::CapturedRun(const std::string& program, const std::vector<std::string>& argv, int keep_fd) {
    UniqueFd out_w, err_w;
    make_pipe(out_, out_w);
    make_pipe(err_, err_w);
    // The descriptor to keep, copied above 3 so that none of the moves below
    // lands on it before it is moved itself.
    UniqueFd kept;
    if (keep_fd >= 0) {
        int moved = ::fcntl(keep_fd, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) os_error(errno);
        kept = UniqueFd(moved);
    }

    // File actions run in the child in the order added. The pipe write ends may sit at 3, so they
    // are copied onto 1 and 2 before `kept` overwrites 3.
    SpawnSetup s;
    check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1));
    check(posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2));
    if (kept) check(posix_spawn_file_actions_adddup2(&s.actions, kept.get(), 3));
    // Every other descriptor stays behind, whether or not it was opened close-on-exec.
    check(posix_spawn_file_actions_addclosefrom_np(&s.actions, kept ? 4 : 3));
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

    int rc = posix_spawn(&pid_, program.c_str(), &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) os_error(rc, program);
    started_ = last_byte_ = std::chrono::steady_clock::now();
}

CapturedRun::~CapturedRun() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ignored;
    wait_for(pid_, &ignored);
}

CapturedRun::Wait CapturedRun::give_up(Wait why) {
    ::kill(pid_, SIGKILL);
    if (wait_for(pid_, &output.wait_status) < 0) os_error(errno);
    reaped_ = true;
    finish_err();
    return why;
}

void CapturedRun::take_err(const char* data, size_t n) {
    std::string& head = output.err;
    // Example: with the head full and the tail at 32 KiB, one more byte makes 32769 bytes, over 2
    // * kErrTail. So 16385 are dropped and 16384 kept, and the skipped count grows by 16385.
    if (head.size() < kErrHead) {
        size_t k = std::min(n, kErrHead - head.size());
        head.append(data, k);
        data += k;
        n -= k;
    }
    if (n == 0) return;
    err_tail_.append(data, n);
    if (err_tail_.size() > 2 * kErrTail) {  // trimmed now and then, not at every read
        size_t drop = err_tail_.size() - kErrTail;
        err_tail_.erase(0, drop);
        err_skipped_ += drop;
    }
}

// Example: 100 KiB of report past a full head leaves the head, a note of 86016 bytes left out,
// then the last 16384 bytes. Tail and count are cleared, so a second call adds nothing.
void CapturedRun::finish_err() {
    if (err_tail_.size() > kErrTail) {
        size_t drop = err_tail_.size() - kErrTail;
        err_tail_.erase(0, drop);
        err_skipped_ += drop;
    }
    if (err_skipped_ > 0) {
        output.err += "\n[" + std::to_string(err_skipped_) + " bytes of the report left out]\n";
        err_skipped_ = 0;
    }
    output.err += err_tail_;
    err_tail_.clear();
}

CapturedRun::Wait CapturedRun::wait(const RunBounds& bounds) {
    using std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    // What is left of a bound of `limit` seconds counted from `since`, in
    // whole milliseconds rounded up (-1: no bound).
    auto left_of = [](double limit, steady_clock::time_point since) -> long long {
        // Example: a limit of 2.0 with 1.2345 s gone leaves 0.7655 s, rounded up to 766 ms; a
        // spent bound gives 0. The INT_MAX cap fits poll's int timeout.
        if (std::isinf(limit) && limit > 0) return -1;
        double left = seconds(seconds(limit) - (steady_clock::now() - since)).count();
        if (left <= 0) return 0;
        return left >= INT_MAX / 1000.0 ? INT_MAX : static_cast<long long>(std::ceil(left * 1000.0));
    };
    // The nearer of the two bounds, and which one it is.
    auto left_ms = [&](Wait& which) -> long long {
        long long stall = left_of(bounds.stall_s, last_byte_);
        long long total = left_of(bounds.total_s, started_);
        if (total == 0) {
            which = Wait::overtime;
            return 0;
        }
        if (stall == 0) {
            which = Wait::stalled;
            return 0;
        }
        if (stall < 0) return total;
        if (total < 0) return stall;
        return std::min(stall, total);
    };
    UniqueFd* streams[2] = {&out_, &err_};
    char buf[1 << 16];
    const long long period = kSignalPeriod.count();
    // Counted from this call, not from the run's start: each call returns interrupted once
    // kSignalPeriod has passed since it began, checked in both loops.
    auto handed_back = steady_clock::now();
    while (out_ || err_) {
        Wait which = Wait::stalled;
        long long left = left_ms(which);
        if (left == 0) return give_up(which);
        // However busy the program keeps the pipes, the caller answers
        // signals every kSignalPeriod.
        if (steady_clock::now() - handed_back >= kSignalPeriod) return Wait::interrupted;
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        // Capped at kSignalPeriod, so the period check comes round again even when neither bound
        // is set.
        int n = ::poll(fds, 2, static_cast<int>(left < 0 ? period : std::min(left, period)));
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
                continue;
            }
            last_byte_ = steady_clock::now();
            if (i == 1) {
                take_err(buf, static_cast<size_t>(got));
                continue;
            }
            // The room left is out_max minus what is held, floored at zero so it cannot wrap.
            // Example: out_max 100 with 90 held keeps 10 more bytes, while 11 give up as flooded.
            if (static_cast<size_t>(got) > bounds.out_max - std::min(bounds.out_max, output.out.size())) {
                return give_up(Wait::flooded);
            }
            output.out.append(buf, static_cast<size_t>(got));
        }
    }
    finish_err();
    // Both streams ended: the program is ending. It is looked for at growing
    // intervals, within the same bounds.
    for (;;) {
        // WNOHANG: the child may still be finishing after closing its streams, so the loop sleeps
        // between looks rather than blocking past the bounds.
        pid_t r = ::waitpid(pid_, &output.wait_status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) return Wait::interrupted;
            os_error(errno);
        }
        if (r == pid_) {
            reaped_ = true;
            return Wait::ended;
        }
        Wait which = Wait::stalled;
        long long left = left_ms(which);
        if (left == 0) return give_up(which);
        // pause_ is a member, so the back-off of 1, 2, 4 ms and so on, capped at kSignalPeriod,
        // carries over calls that returned interrupted.
        auto pause = left < 0 ? pause_ : std::min(pause_, std::chrono::milliseconds(left));
        timespec ts{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000L};
        if (::nanosleep(&ts, nullptr) != 0 && errno == EINTR) return Wait::interrupted;
        pause_ = std::min(pause_ * 2, kSignalPeriod);
        if (steady_clock::now() - handed_back >= kSignalPeriod) return Wait::interrupted;
    }
}

}  // namespace tv::open
