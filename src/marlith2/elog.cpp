#include "marlith2/elog.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/errors.h"

namespace tv::m2 {

namespace {

void put_hex_escape(std::string& out, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0
// when the bytes there are no valid sequence (overlong forms, surrogates and
// values above U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    size_t len;
    uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string log_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c < 0x80) {
            put_hex_escape(out, c), ++i;
        } else {
            uint32_t cp = 0;
            const size_t len = utf8_sequence(text, i, cp);
            if (len == 0) {
                put_hex_escape(out, c), ++i;
            } else if (cp <= 0x9F) {
                put_hex_escape(out, cp), i += len;
            } else if (cp == 0x2028 || cp == 0x2029) {
                out += cp == 0x2028 ? "\\u2028" : "\\u2029", i += len;
            } else {
                out.append(text.substr(i, len)), i += len;
            }
        }
    }
    return out;
}

void elog_line(std::string_view text_after_prefix) {
    std::string line(kLogPrefix);
    line += log_safe_text(text_after_prefix);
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

}  // namespace tv::m2
