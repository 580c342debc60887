// The host's one log function: "[render-stream-host-litert]" and each value's
// text form after a blank, then a newline, flushed, on standard error.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/pyfmt.h"

namespace tv::m2 {

inline constexpr std::string_view kLogPrefix = "[render-stream-host-litert]";

// Writes one finished line (prefix added) and flushes standard error; a
// failed write raises OSError. One event is one line: control characters in
// the text (which may carry outside text: paths, manifest values, error
// texts) are written escaped, see log_safe_text.
void elog_line(std::string_view text_after_prefix);

// The text with every control character written as an escape: \n, \r, \t,
// and \xNN (two lowercase hex digits) for the other C0 controls, DEL and the
// C1 controls U+0080 to U+009F; the line and paragraph separators U+2028 and
// U+2029 as \u2028 and \u2029; a byte that is not part of valid UTF-8 as
// \xNN of the byte. Valid UTF-8 is otherwise kept as it is, and so is a
// backslash.
std::string log_safe_text(std::string_view text);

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

}  // namespace tv::m2
