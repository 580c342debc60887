/*
 * Creates the cache's directories and walks directory trees through descriptors opened relative to
 * their parent with O_NOFOLLOW, so a symbolic link below the starting point is measured or
 * unlinked but never entered. make_dirs and make_private_dir share make_parents and differ only in
 * how they accept an existing final directory. tree_size and remove_tree open the start and pass
 * its descriptor to the recursive size_under and clear_under, which take a name list from
 * list_names before acting on each name. Errors inside the walks skip the name rather than raise.
 */
#include "open/cache_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace tv::open {

namespace {

bool is_real_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_parents(const std::string& path) {
    // Every proper prefix ending before a separator, shortest first.
    for (size_t i = 1; i < path.size(); ++i) {
        // Skips position 0 and any separator after another, so "/x/y/z" creates "/x" then "/x/y",
        // a doubled "//" gives no empty or repeated prefix, and the last component is left to the
        // caller.
        if (path[i] != '/' || path[i - 1] == '/') continue;
        std::string part = path.substr(0, i);
        // An existing prefix is accepted whatever it is; every other failure raises OSError for
        // that prefix.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) os_error(errno, part);
    }
}

UniqueFd open_dir_at(int dirfd, const char* name) {
    return open_retry(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the directory open as `fd` ("." and ".." left out); `fd` stays open.
bool list_names(int fd, std::vector<std::string>& names) {
    // fdopendir takes over its descriptor and closedir closes it, so a duplicate is listed and the
    // caller's `fd` stays usable for the fstatat and unlinkat calls.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return false;
    }
    ::rewinddir(d);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return true;
}

std::int64_t size_under(int fd) {
    std::vector<std::string> names;
    if (!list_names(fd, names)) return 0;
    std::int64_t total = 0;
    for (const auto& n : names) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW gives a link's own status; a name that vanished since the listing is
        // skipped.
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub = open_dir_at(fd, n.c_str());
            if (!sub) continue;
            total += size_under(sub.get());
            continue;
        }
        // A symbolic link whose target is a directory adds nothing; a link to a file, or a
        // dangling one, adds its own size.
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            if (::fstatat(fd, n.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
        }
        total += static_cast<std::int64_t>(st.st_size);
    }
    return total;
}

void clear_under(int fd) {
    std::vector<std::string> names;
    if (!list_names(fd, names)) return;
    for (const auto& n : names) {
        struct stat st;
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // AT_REMOVEDIR removes only an empty directory, so its contents go first; if it cannot
            // be opened, the removal fails and is ignored.
            if (UniqueFd sub = open_dir_at(fd, n.c_str())) clear_under(sub.get());
            ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, n.c_str(), 0);
        }
    }
}

}  // namespace

void make_dirs(const std::string& path) {
    make_parents(path);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == EEXIST && is_dir(path)) return;
    os_error(err, path);
}

void make_private_dir(const std::string& path) {
    make_parents(path);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int err = errno;
    // lstat makes a symbolic link at `path`, even one to a directory, fail with the saved EEXIST.
    if (err == EEXIST && is_real_dir(path)) return;
    os_error(err, path);
}

std::int64_t tree_size(const std::string& path) noexcept {
    UniqueFd fd = open_retry(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return 0;
    return size_under(fd.get());
}

void remove_tree(const std::string& path) noexcept {
    {
        // O_NOFOLLOW makes a symbolic link at `path` fail to open, so it is left alone; the inner
        // scope closes the descriptor before the final rmdir.
        UniqueFd fd = open_retry(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!fd) return;
        clear_under(fd.get());
    }
    ::rmdir(path.c_str());
}

}  // namespace tv::open
