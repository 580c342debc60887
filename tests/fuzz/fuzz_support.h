// What the fuzz harnesses share: the input as a file on disk, and the rule
// that an error the code reports (a Python-kinded error) is an answer, while
// running out of memory on a small input is a fault.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errors.h"

namespace fuzz {

// One temporary file, rewritten with every input and removed at exit.
class InputFile {
public:
    InputFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/talvorin-fuzz-XXXXXX";
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) std::abort();
    }
    ~InputFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& write(const uint8_t* data, size_t size) {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        return path_;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// An error the code raised for a bad input is its answer; MemoryError means
// a small input made it allocate without bound.
inline void expected(const tv::PyError& e) {
    if (e.kind() == tv::PyKind::MemoryError) {
        std::fprintf(stderr, "fuzz: out of memory on a small input: %s\n", e.what());
        std::abort();
    }
}

}  // namespace fuzz
