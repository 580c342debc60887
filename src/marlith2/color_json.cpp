/*
 * Reads JSON text into Json values by recursive descent and refuses bad text with ValueError in
 * Python's wording. document() rejects a leading BOM, reads one value and allows only white space
 * after it; value() dispatches on the first byte to string(), object(), array(), the fixed words
 * or number(), and the containers call value() back for each member, passing their depth on. All
 * methods work on byte offsets into the viewed text, and fail() turns an offset into Python's
 * line, column and character counts.
 */
#include "marlith2/color_json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/errors.h"

namespace tv::m2 {
namespace {

// The reader recurses once per nesting level: deeper text than every JSON
// reader of the system accepts is refused as unreadable text.
constexpr int kMaxDepth = tv::m2::kJsonMaxDepth;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    tv::m2::Json document() {
        // The bytes EF BB BF are the UTF-8 byte-order mark, refused at position 0 before any white
        // space is skipped.
        if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
            static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        size_t i = skip_ws(0);
        tv::m2::Json v;
        size_t end = 0;
        if (!value(i, v, end, 0)) fail("Expecting value", i);
        end = skip_ws(end);
        if (end != s_.size()) fail("Extra data", end);
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what, size_t byte_pos) const {
        // Positions count characters, as Python's do on the decoded text.
        size_t pos = 0, line = 1, line_start = 0;
        for (size_t k = 0; k < byte_pos && k < s_.size(); ++k) {
            const auto c = static_cast<unsigned char>(s_[k]);
            if ((c & 0xC0) == 0x80) continue;
            if (c == '\n') {
                ++line;
                line_start = pos + 1;
            }
            ++pos;
        }
        tv::value_error(what + ": line " + std::to_string(line) + " column " + std::to_string(pos - line_start + 1) +
                        " (char " + std::to_string(pos) + ")");
    }

    size_t skip_ws(size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
        return i;
    }

    // substr stops at the end of the text, so a cut word such as "tru" never matches, while
    // "truex" matches and leaves the 'x' for the caller to refuse.
    bool literal(size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

    // One value at i; false when none starts there.
    bool value(size_t i, tv::m2::Json& out, size_t& end, int depth) {
        if (i >= s_.size()) return false;
        const char c = s_[i];
        if (c == '"') {
            std::string text;
            end = string(i, text);
            out = std::move(text);
            return true;
        }
        if (c == '{' || c == '[') {
            // depth counts the containers open around i, 0 at the top level, so at most kMaxDepth
            // containers nest before the recursion would go deeper.
            if (depth >= kMaxDepth) fail("Nesting too deep", i);
            end = c == '{' ? object(i, out, depth + 1) : array(i, out, depth + 1);
            return true;
        }
        struct Word {
            std::string_view text;
            tv::m2::Json value;
        };
        const double inf = std::numeric_limits<double>::infinity();
        // "-Infinity" must be matched here, because number() refuses a '-' that no digit follows.
        for (const Word& w : {Word{"null", nullptr}, Word{"true", true}, Word{"false", false},
                              Word{"NaN", std::numeric_limits<double>::quiet_NaN()}, Word{"Infinity", inf},
                              Word{"-Infinity", -inf}}) {
            if (literal(i, w.text)) {
                out = w.value;
                end = i + w.text.size();
                return true;
            }
        }
        return number(i, out, end);
    }

    // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
    bool number(size_t i, tv::m2::Json& out, size_t& end) {
        auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
        size_t k = i;
        if (k < s_.size() && s_[k] == '-') ++k;
        if (!digit(k)) return false;
        // A leading 0 takes no more digits: "01" reads 0 and the '1' is then refused by the
        // caller.
        if (s_[k] == '0') {
            ++k;
        } else {
            while (digit(k)) ++k;
        }
        bool is_float = false;
        // A '.' or an exponent joins the number only with a digit after it, so "1." and "1e" read
        // as 1 and leave the rest to be refused.
        if (k < s_.size() && s_[k] == '.' && digit(k + 1)) {
            is_float = true;
            k += 1;
            while (digit(k)) ++k;
        }
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            size_t e = k + 1;
            if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
            if (digit(e)) {
                is_float = true;
                k = e;
                while (digit(k)) ++k;
            }
        }
        const std::string lexeme(s_.substr(i, k - i));
        end = k;
        if (!is_float) {
            errno = 0;
            if (lexeme[0] == '-') {
                const long long v = std::strtoll(lexeme.c_str(), nullptr, 10);
                if (errno != ERANGE) {
                    out = static_cast<int64_t>(v);
                    return true;
                }
            } else {
                const unsigned long long v = std::strtoull(lexeme.c_str(), nullptr, 10);
                if (errno != ERANGE) {
                    // Whole numbers up to the int64 maximum stay int64 and those up to the uint64
                    // maximum become uint64: 18446744073709551615 is uint64, while
                    // 18446744073709551616 sets ERANGE and falls through to strtod as
                    // 1.8446744073709552e19.
                    if (v <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
                        out = static_cast<int64_t>(v);
                    else
                        out = static_cast<uint64_t>(v);
                    return true;
                }
            }
            // A whole number beyond 64 bits: kept as the nearest float64.
        }
        out = std::strtod(lexeme.c_str(), nullptr);  // correctly rounded; overflow gives +-inf
        return true;
    }

    static void put_utf8(std::string& out, uint32_t cp) {
        // Lone surrogates are kept as their three-byte forms.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // False when fewer than four bytes remain or one of them is not a hex digit of either case.
    bool hex4(size_t i, uint32_t& v) const {
        if (i + 4 > s_.size()) return false;
        v = 0;
        for (size_t k = i; k < i + 4; ++k) {
            const char c = s_[k];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }

    // The string whose opening quote is at i; returns the position after it.
    size_t string(size_t i, std::string& out) {
        // Bytes other than the quote, the backslash and controls below 0x20 are copied unchanged,
        // multi-byte UTF-8 included; when the text ends first, the refusal points at the opening
        // quote.
        size_t k = i + 1;
        for (;;) {
            if (k >= s_.size()) fail("Unterminated string starting at", i);
            const char c = s_[k];
            if (c == '"') return k + 1;
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", k);
            if (c != '\\') {
                out += c;
                ++k;
                continue;
            }
            if (k + 1 >= s_.size()) fail("Unterminated string starting at", i);
            const char e = s_[k + 1];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(k + 2, cp)) fail("Invalid \\uXXXX escape", k + 1);
                    k += 6;
                    uint32_t lo;
                    if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < s_.size() && s_[k] == '\\' && s_[k + 1] == 'u' &&
                        hex4(k + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        k += 6;
                    }
                    put_utf8(out, cp);
                    // k already points past the escape or the pair, so the k += 2 below is
                    // skipped.
                    continue;
                }
                default: fail("Invalid \\escape", k);
            }
            k += 2;
        }
    }

    // A trailing comma, as in {"a":1,}, is refused with "Expecting property name enclosed in
    // double quotes" at the '}'.
    size_t object(size_t i, tv::m2::Json& out, int depth) {
        out = tv::m2::Json::object();
        size_t k = skip_ws(i + 1);
        if (k < s_.size() && s_[k] == '}') return k + 1;
        for (;;) {
            if (k >= s_.size() || s_[k] != '"') fail("Expecting property name enclosed in double quotes", k);
            std::string key;
            k = string(k, key);
            k = skip_ws(k);
            if (k >= s_.size() || s_[k] != ':') fail("Expecting ':' delimiter", k);
            k = skip_ws(k + 1);
            tv::m2::Json v;
            size_t end = 0;
            if (!value(k, v, end, depth)) fail("Expecting value", k);
            out[key] = std::move(v);  // a key given twice keeps its first place and its last value
            k = skip_ws(end);
            if (k < s_.size() && s_[k] == '}') return k + 1;
            if (k >= s_.size() || s_[k] != ',') fail("Expecting ',' delimiter", k);
            k = skip_ws(k + 1);
        }
    }

    // As in object(): [] returns at once and [1,] is refused with "Expecting value" at the ']'.
    size_t array(size_t i, tv::m2::Json& out, int depth) {
        out = tv::m2::Json::array();
        size_t k = skip_ws(i + 1);
        if (k < s_.size() && s_[k] == ']') return k + 1;
        for (;;) {
            tv::m2::Json v;
            size_t end = 0;
            if (!value(k, v, end, depth)) fail("Expecting value", k);
            out.push_back(std::move(v));
            k = skip_ws(end);
            if (k < s_.size() && s_[k] == ']') return k + 1;
            if (k >= s_.size() || s_[k] != ',') fail("Expecting ',' delimiter", k);
            k = skip_ws(k + 1);
        }
    }

    // A view, not a copy: the text must outlive the Reader, which parse_color_json uses only
    // within its call.
    std::string_view s_;
};

}  // namespace

tv::m2::Json parse_color_json(std::string_view text) { return Reader(text).document(); }

}  // namespace tv::m2
