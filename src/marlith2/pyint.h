// Python's int(text) for base-10 text, as environment variables and control
// files are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv::m2 {

// int(text): surrounding whitespace, one optional sign, ASCII digits with
// single underscores between them. nullopt where Python raises ValueError.
// A value outside long long raises OverflowError, or, when `overflow` is
// given, saturates and sets *overflow.
std::optional<long long> py_parse_int(std::string_view text, bool* overflow = nullptr);

// The ValueError text of int(text): "invalid literal for int() with base 10: '…'".
std::string py_int_error_text(std::string_view text);

}  // namespace tv::m2
