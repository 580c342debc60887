/*
 * Builds Python's text forms in C++ so that messages read as Python would print them. py_repr
 * walks UTF-8 text one code point at a time through next_code_point and escapes what a str repr
 * escapes. The float reprs take the shortest round-trip digits from std::to_chars in scientific
 * form and lay them out with layout_repr. py_strip trims str.isspace() characters from both ends
 * with forward and backward byte-length probes.
 */
#include "common/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tv {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point (or -1 for a
// malformed byte, consumed alone).
long next_code_point(std::string_view text, size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead-byte pattern gives the continuation count: 0xxxxxxx 0, 110xxxxx 1, 1110xxxx 2,
    // 11110xxx 3; a stray continuation byte or 0xF8 and above gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A multibyte lead with too few bytes left is consumed alone as malformed; the extra == 0 term
    // keeps ASCII out of this branch.
    if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
        ++i;
        return extra == 0 ? c : -1;
    }
    // The lead's payload bits are masked with 0x1F, 0x0F or 0x07 for 1, 2 or 3 extras: C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    long cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded again
            // on its own.
            ++i;
            return -1;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += extra + 1;
    return cp;
}

void append_hex(std::string& out, const char* prefix, unsigned long v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, v);
    out += buf;
}

}  // namespace

std::string py_repr(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // For "it's" the quote is a double quote and the single quote stays bare; with both kinds
    // present, single quotes are used and escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        long cp = next_code_point(text, i);
        if (cp == quote || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0) {
            // Not valid UTF-8: Python text could not hold it; show the byte.
            append_hex(out, "\\x", static_cast<unsigned char>(text[start]), 2);
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD) {
            append_hex(out, "\\x", cp, 2);
        } else if ((cp >= 0x2028 && cp <= 0x2029) || (cp >= 0xD800 && cp <= 0xDFFF)) {
            append_hex(out, "\\u", cp, 4);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

std::string py_list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += py_repr(items[k]);
    }
    return out + "]";
}

namespace {

// Lays out shortest round-trip digits (given in scientific form) as Python's
// repr does: fixed notation for exponents -4 <= e < 16, scientific otherwise.
std::string layout_repr(std::string sci) {
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t epos = sci.find('e');
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (size_t k = 0; k < epos; ++k)
        if (sci[k] != '.') digits += sci[k];
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // "1e-03" gives "0.001": one zero fewer than the exponent's magnitude, then the
            // digits.
            out = "0." + std::string(-exp - 1, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            // "1e+02" gives "100.0": the digits are padded with zeros up to the point, and ".0" is
            // added as Python shows integral floats.
            out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
        } else {
            // "1.2345e+03" gives "1234.5".
            out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        // The exponent with its sign and at least two digits: e+16, e-05, e+308.
        std::string e = std::to_string(std::abs(exp));
        out += exp < 0 ? "e-" : "e+";
        if (e.size() < 2) out += '0';
        out += e;
    }
    return neg ? "-" + out : out;
}

template <class F>
std::string float_repr(F value) {
    // Non-finite values are handled first because layout_repr expects an 'e' exponent in its
    // input.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back as the same
    // value of type F.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return layout_repr(std::string(buf, res.ptr));
}

}  // namespace

std::string py_float_repr(double value) { return float_repr(value); }

std::string py_float32_repr(float value) { return float_repr(value); }

namespace {

std::string shape_with(const std::vector<long long>& dims, const char* sep) {
    std::string out = "(";
    for (size_t k = 0; k < dims.size(); ++k) {
        if (k) out += sep;
        out += std::to_string(dims[k]);
    }
    // One dimension gets a trailing comma, as a one-element tuple does: (4,). No dimensions give
    // ().
    if (dims.size() == 1) out += ",";
    return out + ")";
}

}  // namespace

std::string py_shape_repr(const std::vector<long long>& dims) { return shape_with(dims, ", "); }

std::string np_shape_text(const std::vector<long long>& dims) { return shape_with(dims, ","); }

std::string py_fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

namespace {

// Byte length of the str.isspace() character that starts at text[i] (UTF-8),
// or 0: the ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, 0x20, and U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t space_len_at(std::string_view t, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    const size_t left = t.size() - i;
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (left >= 2 && c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    // Every remaining space character is three bytes long, with an E1, E2 or E3 lead, so a shorter
    // tail cannot hold one.
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
    return 0;
}

// The same for the character that ends just before text[e].
size_t space_len_before(std::string_view t, size_t e) {
    // Each length n is tried as a character starting n bytes back, and the cut at e stops the
    // probe from reading past it: for 'a', C2, A0 with e = 3, n = 2 matches.
    for (size_t n = 1; n <= 3 && n <= e; ++n)
        if (space_len_at(t.substr(0, e), e - n) == n) return n;
    return 0;
}

}  // namespace

std::string py_strip(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e) {
        size_t n = space_len_at(text.substr(0, e), b);
        if (!n) break;
        b += n;
    }
    while (e > b) {
        // Taking the text from b keeps the backward probe from matching a character that starts
        // before the trimmed front.
        size_t n = space_len_before(text.substr(b), e - b);
        if (!n) break;
        e -= n;
    }
    return std::string(text.substr(b, e - b));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tv
