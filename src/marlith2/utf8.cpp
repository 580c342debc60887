/*
 * Scans the bytes left to right and reports the first strict UTF-8 fault in the wording of
 * Python's decoder.
 */
#include "marlith2/utf8.h"

#include <cstdio>

namespace tv::m2 {

std::string utf8_error(std::string_view b) {
    const size_t n = b.size();
    auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    auto fault = [&](size_t start, size_t len, const char* reason) {
        char text[160];
        if (len == 1)
            std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                          byte(start), start, reason);
        else
            std::snprintf(text, sizeof text, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", start,
                          start + len - 1, reason);
        return std::string(text);
    };
    size_t i = 0;
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int need;
        unsigned char lo2 = 0x80, hi2 = 0xBF;
        // Leads C0 and C1 could only begin overlong forms, and F5 and above lie past U+10FFFF, so
        // both fall to the invalid start byte case.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo2 = 0xA0;
            if (c == 0xED) hi2 = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo2 = 0x90;
            if (c == 0xF4) hi2 = 0x8F;
        } else {
            return fault(i, 1, "invalid start byte");
        }
        for (int k = 1; k <= need; ++k) {
            // A truncated sequence names every byte from the lead to the end: E2 82 alone gives
            // bytes in position 0-1, unexpected end of data.
            if (i + k >= n) return fault(i, n - i, "unexpected end of data");
            const unsigned char cc = byte(i + k);
            const unsigned char lo = k == 1 ? lo2 : 0x80, hi = k == 1 ? hi2 : 0xBF;
            // The reported span is the lead plus the good continuation bytes before the bad one;
            // when k is 1 only the lead is named, with its value.
            if (cc < lo || cc > hi) return fault(i, k, "invalid continuation byte");
        }
        i += need + 1;
    }
    return {};
}

}  // namespace tv::m2
