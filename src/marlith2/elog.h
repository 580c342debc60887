// The host's one log function: "[render-stream-host-litert]" and each value's
// text form after a blank, then a newline, flushed, on standard error.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/pyfmt.h"

namespace m2 {

inline constexpr std::string_view LOG_PREFIX = "[render-stream-host-litert]";

// Writes one finished line (prefix added) and flushes standard error; a
// failed write raises OSError.
void elog_line(std::string_view text_after_prefix);

namespace detail {
inline std::string text_of(std::string_view s) { return std::string(s); }
inline std::string text_of(const std::string& s) { return s; }
inline std::string text_of(const char* s) { return s; }
inline std::string text_of(bool b) { return b ? "True" : "False"; }
inline std::string text_of(double d) { return tv::py_float_repr(d); }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string text_of(T v) { return std::to_string(v); }
}  // namespace detail

// _elog(a, b, ...): the values' text forms, each after one blank.
template <class... A>
void _elog(const A&... a) {
    std::string line;
    ((line += " ", line += detail::text_of(a)), ...);
    elog_line(line);
}

}  // namespace m2
