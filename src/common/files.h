// Small POSIX file helpers: descriptors that close themselves, whole and
// partial reads that retry on EINTR, errors as Python's OSError texts.
#pragma once

#include <string>
#include <string_view>

namespace tv {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ::open(path, flags, mode), retried while a signal interrupts it. On failure
// the descriptor is invalid and errno says why; nothing is raised.
UniqueFd open_retry(const std::string& path, int flags, unsigned mode = 0);
// The same for ::openat(dirfd, name, flags).
UniqueFd open_retry(int dirfd, const char* name, int flags);

// Opens for reading with O_CLOEXEC; raises the OSError Python would.
UniqueFd open_readonly(const std::string& path);

// Reads up to n bytes, retrying on EINTR; fewer only at end of file.
size_t read_up_to(int fd, void* buf, size_t n, const std::string& path_for_errors = {});

// The whole file; raises OSError kinds.
std::string read_file(const std::string& path);

// Writes all bytes, retrying on EINTR and short writes; raises OSError.
void write_all(int fd, std::string_view bytes, const std::string& path_for_errors = {});

bool is_dir(const std::string& path);           // follows symbolic links
bool is_regular_file(const std::string& path);  // follows symbolic links
bool path_exists(const std::string& path);

std::string path_join(std::string_view a, std::string_view b);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path);
// os.path.abspath: absolute and normalised (".", ".." and doubled slashes resolved lexically).
std::string path_abspath(std::string_view path);

}  // namespace tv
