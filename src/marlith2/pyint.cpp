/*
 * Reproduces Python's int() on base-10 text by building the value digit by digit as a negative
 * number. It returns nullopt for malformed text, and either raises or saturates on overflow.
 */
#include "marlith2/pyint.h"

#include <climits>

#include "common/errors.h"
#include "common/pyfmt.h"

namespace tv::m2 {

std::optional<long long> py_parse_int(std::string_view text, bool* overflow) {
    // Whitespace is stripped first; a bare sign then fails at the next check.
    std::string t = py_strip(text);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    // Accumulate negatively so that LLONG_MIN fits.
    long long v = 0;
    bool over = false, prev_digit = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            // An underscore must follow a digit and must not end the text: "_1", "1__0" and "1_"
            // all give nullopt.
            if (!prev_digit || i + 1 == t.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        prev_digit = true;
        int d = c - '0';
        if (!over) {
            // Checked before multiplying, so v*10-d never goes below LLONG_MIN; once over, later
            // digits are still validated.
            if (v < (LLONG_MIN + d) / 10) over = true;
            else v = v * 10 - d;
        }
    }
    // "9223372036854775808" reaches LLONG_MIN exactly, but its positive value cannot be negated
    // into range.
    if (!neg && !over && v == LLONG_MIN) over = true;
    if (over) {
        if (!overflow) raise(PyKind::OverflowError, "integer " + py_strip(text) + " is too large");
        *overflow = true;
        return neg ? LLONG_MIN : LLONG_MAX;
    }
    if (overflow) *overflow = false;
    return neg ? v : -v;
}

std::string py_int_error_text(std::string_view text) {
    return "invalid literal for int() with base 10: " + py_repr(text);
}

}  // namespace tv::m2
