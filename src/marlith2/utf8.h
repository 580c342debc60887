// Strict UTF-8 as Python decodes it (no overlong forms, no surrogates,
// nothing past U+10FFFF).
#pragma once

#include <string>
#include <string_view>

namespace tv::m2 {

// Empty when `bytes` is valid UTF-8; otherwise Python's description of the
// first fault: "'utf-8' codec can't decode byte 0x.. in position N: ...".
std::string utf8_error(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return utf8_error(bytes).empty(); }

}  // namespace tv::m2
