#include "marlith2/elog.h"

#include <cstdio>

namespace m2 {

void elog_line(std::string_view text_after_prefix) {
    std::string line(LOG_PREFIX);
    line += text_after_prefix;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace m2
