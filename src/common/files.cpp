/*
 * POSIX file helpers: a move-only descriptor owner, open calls retried on EINTR, read and write
 * loops that raise Python-worded OSErrors through os_error, stat predicates, and lexical path
 * functions patterned on os.path. open_readonly and read_up_to are the building blocks that
 * read_file combines: open, then read fixed blocks until a zero-length read marks end of file.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/errors.h"

namespace tv {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        // The held descriptor is closed before the other's is taken, so none is left open; the
        // self-check keeps an object from closing the descriptor it is about to keep.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd open_retry(const std::string& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

UniqueFd open_retry(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

UniqueFd open_readonly(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) os_error(errno, path);
    struct stat st;
    // Opening a directory read-only can succeed, so fstat turns that case into an EISDIR error;
    // the raw descriptor is closed by hand because no UniqueFd owns it yet.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        os_error(EISDIR, path);
    }
    return UniqueFd(fd);
}

size_t read_up_to(int fd, void* buf, size_t n, const std::string& path) {
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            os_error(errno, path);
        }
        // A zero-length read is end of file, and the count so far, possibly 0, is returned.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

std::string read_file(const std::string& path) {
    UniqueFd fd = open_readonly(path);
    std::string out;
    struct stat st;
    // The size is only a capacity hint: the loop still reads until end of file, so a file that
    // changes size is read as it stands.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        size_t n = read_up_to(fd.get(), buf, sizeof buf, path);
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            os_error(errno, path);
        }
        done += static_cast<size_t>(w);
    }
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string path_join(std::string_view a, std::string_view b) {
    // An absolute b discards a, as os.path.join does: ("a", "/b") gives "/b", and ("a/", "b")
    // gives "a/b".
    if (!b.empty() && b.front() == '/') return std::string(b);
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != '/') out += '/';
    out += b;
    return out;
}

std::string path_dirname(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    std::string_view head = path.substr(0, slash + 1);
    // Strip trailing slashes unless the head is all slashes (os.path.dirname).
    size_t end = head.size();
    while (end > 0 && head[end - 1] == '/') --end;
    // "a//b" gives "a", "/x" keeps "/", and a name with no slash gives "".
    return end == 0 ? std::string(head) : std::string(head.substr(0, end));
}

std::string path_basename(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string path_abspath(std::string_view path) {
    std::string full(path);
    if (full.empty() || full.front() != '/') {
        std::vector<char> cwd(4096);
        // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096
        // until the path fits.
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) os_error(errno);
            cwd.resize(cwd.size() * 2);
        }
        full = path_join(cwd.data(), full);
    }
    std::vector<std::string> parts;
    size_t i = 0;
    // The loop runs to i == size so the last segment is kept; ".." at the root is dropped, so
    // "/a/./b/../../.." gives "/".
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace tv
