#include "marlith2/elog.h"

#include <cerrno>
#include <cstdio>

#include "common/errors.h"

namespace m2 {

void elog_line(std::string_view text_after_prefix) {
    std::string line(LOG_PREFIX);
    line += text_after_prefix;
    line += '\n';
    // A log that cannot be written is an error of the caller's, as any other
    // failed write (a closed pipe, a full disk).
    errno = 0;
    bool written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
    written = std::fflush(stderr) == 0 && written;
    if (!written) {
        int err = errno ? errno : EIO;
        std::clearerr(stderr);
        tv::os_error(err);
    }
}

}  // namespace m2
