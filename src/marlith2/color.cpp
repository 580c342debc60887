/*
 * Turns a container's colour-correction member, given as raw text or parsed JSON, into a
 * ColorCorrect holding either a 3x256 byte table or per-channel gain and bias triples, and applies
 * it to interleaved RGB bytes. JSON values are converted element by element as NumPy's asarray
 * would, with Python-worded errors. Parse failures come back as a ColorParse with no correction
 * and a message rather than as an exception. apply, describe and color_descriptor read the
 * correction through accessors that raise TypeError when a part is absent; _color_enabled reads an
 * environment switch.
 */
#include "marlith2/color.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "common/pyfmt.h"
#include "marlith2/color_json.h"
#include "marlith2/constants.h"
#include "marlith2/utf8.h"

namespace tv::m2 {
namespace {

std::string member() { return std::string(kColorMember); }

// ---- conversion of parsed JSON values as NumPy's asarray(value, dtype) ----

struct ConvError {
    // Python exception kind and message of the first element or shape that failed to convert.
    tv::PyKind kind;
    std::string text;
};

// Python type names used in TypeError messages; any JSON kind not listed reports as "bytes".
const char* py_type_name(const tv::m2::Json& v) {
    switch (v.type()) {
        case tv::m2::Json::value_t::array: return "list";
        case tv::m2::Json::value_t::string: return "str";
        case tv::m2::Json::value_t::number_integer:
        case tv::m2::Json::value_t::number_unsigned: return "int";
        case tv::m2::Json::value_t::number_float: return "float";
        case tv::m2::Json::value_t::boolean: return "bool";
        case tv::m2::Json::value_t::null: return "NoneType";
        case tv::m2::Json::value_t::object: return "dict";
        default: return "bytes";
    }
}


// The dimensions that nested arrays give, and their scalars in row-major
// order; arrays of unequal lengths (or arrays beside scalars) fail as NumPy's
// inhomogeneous shape does.
bool discover(const tv::m2::Json& value, std::vector<size_t>& shape, std::vector<const tv::m2::Json*>& leaves,
              ConvError& err) {
    // Walks the tree one depth at a time. [[1,2],[3,4]] gives shape {2,2} and leaves 1,2,3,4,
    // while [[1,2],[3]] fails "after 1 dimensions" with detected shape (2,). An empty array
    // returns at the inner check with shape {0} and no leaves.
    std::vector<const tv::m2::Json*> level{&value};
    while (!level.empty()) {
        size_t arrays = 0;
        for (auto* v : level) arrays += v->is_array() ? 1 : 0;
        if (arrays == 0) break;
        bool same = arrays == level.size();
        // len is taken from the first node; the loop below rejects the level unless every node is
        // an array of that length.
        const size_t len = level.front()->is_array() ? level.front()->size() : 0;
        for (auto* v : level) same = same && v->size() == len;
        if (!same) {
            err = {tv::PyKind::ValueError,
                   "setting an array element with a sequence. The requested array has an inhomogeneous shape "
                   "after " + std::to_string(shape.size()) + " dimensions. The detected shape was " +
                       tv::py_shape_repr(tv::shape_dims(shape)) + " + inhomogeneous part."};
            return false;
        }
        shape.push_back(len);
        std::vector<const tv::m2::Json*> next;
        next.reserve(level.size() * len);
        for (auto* v : level)
            for (const auto& e : *v) next.push_back(&e);
        level.swap(next);
        if (level.empty()) return true;
    }
    leaves = std::move(level);
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python's digit runs with single underscores between digits; returns the
// digits without underscores, or nothing when the run is malformed.
std::optional<std::string> digit_part(std::string_view s) {
    // The front and back checks also make s[i-1] and s[i+1] valid at any underscore. "1_000" gives
    // "1000", while "1__0" and "_1" give nothing.
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
        } else if (is_digit(s[i])) {
            out += s[i];
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string uint8_bounds(const std::string& value) { return "Python integer " + value + " out of bounds for uint8"; }

// int(text) for a string element of a uint8 conversion.
bool string_to_uint8(const std::string& text, uint8_t& out, ConvError& err) {
    // Follows Python's int(): surrounding whitespace is stripped, one sign is allowed, and digits
    // may use underscores. " 0_07 " yields 7, "256" raises OverflowError naming 256, and "abc"
    // raises ValueError.
    std::string s = tv::py_strip(text);
    bool neg = false;
    std::string_view body(s);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    auto digits = digit_part(body);
    if (!digits) {
        err = {tv::PyKind::ValueError, "invalid literal for int() with base 10: " + tv::py_repr(text)};
        return false;
    }
    // Strips leading zeros but keeps the last digit, so "000" becomes "0", which lets "-0"
    // succeed.
    std::string d = digits->substr(std::min(digits->find_first_not_of('0'), digits->size() - 1));
    const bool zero = d == "0";
    // The length test runs before stoi, so a long digit string cannot overflow it.
    if (!zero && (neg || d.size() > 3 || std::stoi(d) > 255)) {
        err = {tv::PyKind::OverflowError, uint8_bounds((neg ? "-" : "") + d)};
        return false;
    }
    out = static_cast<uint8_t>(zero ? 0 : std::stoi(d));
    return true;
}

// float(text) for a string element of a float32 conversion.
bool string_to_double(const std::string& text, double& out, ConvError& err) {
    auto fail = [&] {
        err = {tv::PyKind::ValueError, "could not convert string to float: " + tv::py_repr(text)};
        return false;
    };
    std::string s = tv::py_strip(text);
    bool neg = false;
    std::string_view body(s);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    // inf, infinity and nan are matched case-insensitively after the sign.
    const std::string lower = tv::ascii_lower(body);
    if (lower == "inf" || lower == "infinity") {
        out = neg ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (lower == "nan") {
        out = neg ? -std::nan("") : std::nan("");
        return true;
    }
    // digitpart ["." [digitpart]] | "." digitpart, then an optional exponent.
    size_t e = body.find_first_of("eE");
    // The mantissa is everything before the first e or E; an integer part, a fraction part, or
    // both must be present.
    std::string_view mant = body.substr(0, e);
    std::string plain;
    size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    // Rejects "", ".", and text that starts with an exponent such as "e5".
    if (ip.empty() && fp.empty()) return fail();
    if (!ip.empty()) {
        auto d = digit_part(ip);
        if (!d) return fail();
        plain += *d;
    } else {
        // A missing integer part is written as 0, so ".5" is parsed as "0.5".
        plain += "0";
    }
    if (!fp.empty()) {
        auto d = digit_part(fp);
        if (!d) return fail();
        plain += "." + *d;
    }
    // The exponent sign is optional but digits are required, so "1e" and "1e+" fail.
    if (e != std::string_view::npos) {
        std::string_view ex = body.substr(e + 1);
        std::string sign;
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
            if (ex[0] == '-') sign = "-";
            ex.remove_prefix(1);
        }
        auto d = digit_part(ex);
        if (!d) return fail();
        plain += "e" + sign + *d;
    }
    double v = 0.0;
    // The whole normalised text must be consumed. An out-of-range result with a negative exponent
    // becomes 0, as "1e-400" does; any other out-of-range result becomes infinity, as "1e400"
    // does.
    auto res = std::from_chars(plain.data(), plain.data() + plain.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Python rounds such a literal to infinity or to zero.
        v = (plain.find('e') != std::string::npos && plain[plain.find('e') + 1] == '-') ? 0.0 : HUGE_VAL;
    } else if (res.ec != std::errc() || res.ptr != plain.data() + plain.size()) {
        return fail();
    }
    // The sign is applied last, so "-0" yields negative zero and "-1e400" negative infinity.
    out = neg ? -v : v;
    return true;
}

bool element_to_uint8(const tv::m2::Json& v, uint8_t& out, ConvError& err) {
    using T = tv::m2::Json::value_t;
    switch (v.type()) {
        case T::boolean: out = v.get<bool>() ? 1 : 0; return true;
        case T::number_integer: {
            const int64_t i = v.get<int64_t>();
            if (i < 0 || i > 255) {
                err = {tv::PyKind::OverflowError, uint8_bounds(std::to_string(i))};
                return false;
            }
            out = static_cast<uint8_t>(i);
            return true;
        }
        case T::number_unsigned: {
            const uint64_t i = v.get<uint64_t>();
            if (i > 255) {
                err = {tv::PyKind::OverflowError, uint8_bounds(std::to_string(i))};
                return false;
            }
            out = static_cast<uint8_t>(i);
            return true;
        }
        case T::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) {
                err = {tv::PyKind::ValueError, "cannot convert float NaN to integer"};
                return false;
            }
            if (std::isinf(d)) {
                err = {tv::PyKind::OverflowError, "cannot convert float infinity to integer"};
                return false;
            }
            // int() truncates toward zero: 255.9 gives 255 and -0.5 gives -0.0, which passes the
            // range test as 0, while 256.0 raises OverflowError.
            const double t = std::trunc(d);
            if (t >= 0.0 && t <= 255.0) {
                out = static_cast<uint8_t>(t);
                return true;
            }
            // Values that fit a long long are named in the bounds message; larger ones get the C
            // long overflow message.
            if (std::fabs(t) < 9.2e18)
                err = {tv::PyKind::OverflowError, uint8_bounds(std::to_string(static_cast<long long>(t)))};
            else
                err = {tv::PyKind::OverflowError, "Python int too large to convert to C long"};
            return false;
        }
        case T::string: return string_to_uint8(v.get_ref<const std::string&>(), out, err);
        default:
            err = {tv::PyKind::TypeError,
                   std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                       py_type_name(v) + "'"};
            return false;
    }
}

bool element_to_float32(const tv::m2::Json& v, float& out, ConvError& err) {
    using T = tv::m2::Json::value_t;
    switch (v.type()) {
        case T::boolean: out = v.get<bool>() ? 1.0f : 0.0f; return true;
        case T::number_integer: out = static_cast<float>(static_cast<double>(v.get<int64_t>())); return true;
        case T::number_unsigned: out = static_cast<float>(static_cast<double>(v.get<uint64_t>())); return true;
        case T::number_float: out = static_cast<float>(v.get<double>()); return true;
        // null converts to NaN for float elements, while for uint8 it falls to the TypeError
        // branch.
        case T::null: out = std::numeric_limits<float>::quiet_NaN(); return true;
        case T::string: {
            double d = 0.0;
            if (!string_to_double(v.get_ref<const std::string&>(), d, err)) return false;
            out = static_cast<float>(d);
            return true;
        }
        default:
            err = {tv::PyKind::TypeError,
                   std::string("float() argument must be a string or a real number, not '") + py_type_name(v) +
                       "'"};
            return false;
    }
}

template <class E, class F>
bool convert(const tv::m2::Json& value, std::vector<size_t>& shape, std::vector<E>& data, ConvError& err, F element) {
    std::vector<const tv::m2::Json*> leaves;
    if (!discover(value, shape, leaves, err)) return false;
    data.resize(leaves.size());
    for (size_t k = 0; k < leaves.size(); ++k)
        if (!element(*leaves[k], data[k], err)) return false;
    return true;
}

std::string sorted_key_list(const tv::m2::Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    // Sorts the keys so the refusal message lists them in a fixed order.
    std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code point order
    return tv::py_list_repr(keys);
}

std::string triple_repr(const ColorCorrect::Triple& t) {
    return "[" + tv::py_float32_repr(t[0]) + ", " + tv::py_float32_repr(t[1]) + ", " + tv::py_float32_repr(t[2]) + "]";
}

// Every refusal carries no correction, only the message.
ColorParse refuse(std::string message) { return ColorParse{nullptr, std::move(message)}; }

}  // namespace

// ---- ColorCorrect ----

const ColorCorrect::Lut& ColorCorrect::table() const {
    if (!lut) tv::type_error("this colour correction of kind " + tv::py_repr(kind) + " carries no 'lut'");
    return *lut;
}

const ColorCorrect::Triple& ColorCorrect::gains() const {
    if (!gain) tv::type_error("this colour correction of kind " + tv::py_repr(kind) + " carries no 'gain'");
    return *gain;
}

const ColorCorrect::Triple& ColorCorrect::biases() const {
    if (!bias) tv::type_error("this colour correction of kind " + tv::py_repr(kind) + " carries no 'bias'");
    return *bias;
}

// Products and sums are in float and the result is truncated. v=10, gain 0.5 and bias 0.7 give
// 5.7, so 5; v=200, gain 1.5 and bias -10 give 290, clamped to 255.
uint8_t gain_bias_byte(uint8_t v, float gain, float bias) {
    const float m = static_cast<float>(v) * gain;
    const float s = m + bias;
    if (!(s > 0.0f)) return 0;  // at or below 0, and NaN
    if (s >= 255.0f) return 255;
    return static_cast<uint8_t>(s);
}

// Both kinds end up as a 768-entry table indexed 256*c + v; a LUT is copied as is.
void ColorCorrect::channel_tables(Lut& out) const {
    if (is_lut()) {
        out = table();
        return;
    }
    const Triple& g = gains();
    const Triple& b = biases();
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) out[256 * c + v] = gain_bias_byte(static_cast<uint8_t>(v), g[c], b[c]);
}

// rgb and out hold 3*pixels interleaved bytes. Each pixel's three bytes are read before any is
// written, so out may be the same buffer as rgb. The table is rebuilt on every call.
void ColorCorrect::apply(const uint8_t* rgb, uint8_t* out, std::size_t pixels) const {
    // Both forms map each channel's 256 possible values through one table.
    Lut t;
    channel_tables(t);
    const uint8_t* t0 = t.data();
    const uint8_t* t1 = t0 + 256;
    const uint8_t* t2 = t0 + 512;
    for (std::size_t p = 0; p < pixels; ++p) {
        const uint8_t r = rgb[3 * p], g = rgb[3 * p + 1], b = rgb[3 * p + 2];
        out[3 * p] = t0[r];
        out[3 * p + 1] = t1[g];
        out[3 * p + 2] = t2[b];
    }
}

std::string ColorCorrect::describe() const {
    if (is_lut()) {
        const Lut& t = table();
        std::string parts;
        for (int c = 0; c < 3; ++c) {
            int32_t mx = 0;
            int64_t sum = 0;
            for (int v = 0; v < 256; ++v) {
                // Deviation of each table entry from its index. One entry off by 4 gives max 4 and
                // mean 4/256 = 0.015625, shown as 0.0.
                const int32_t d = std::abs(static_cast<int32_t>(t[256 * c + v]) - v);
                mx = std::max(mx, d);
                sum += d;
            }
            const double mean = static_cast<double>(sum) / 256.0;  // exact
            if (c) parts += "/";
            parts += std::string(1, "RGB"[c]) + " max " + std::to_string(mx) + " mean " + tv::py_fixed(mean, 1);
        }
        return "per-channel LUT (model->driver), deviation from identity: " + parts;
    }
    return "per-channel gain=" + triple_repr(gains()) + " bias=" + triple_repr(biases());
}

tv::m2::Json ColorDescriptor::to_json() const {
    tv::m2::Json j = tv::m2::Json::object();
    j["kind"] = kind;
    j["sha256"] = sha256;
    return j;
}

std::optional<ColorDescriptor> color_descriptor(const ColorCorrect* cc) {
    // No correction gives no descriptor.
    if (!cc) return std::nullopt;
    std::string bytes;
    if (cc->is_lut()) {
        const auto& t = cc->table();
        // A LUT is hashed as its 768 raw bytes; gain/bias as 24 bytes of floats.
        bytes.assign(reinterpret_cast<const char*>(t.data()), t.size());
    } else {
        const auto& g = cc->gains();
        const auto& b = cc->biases();
        // Little-endian IEEE 754 single precision, gains then biases.
        for (const auto* tri : {&g, &b})
            for (float f : *tri) {
                uint32_t u;
                std::memcpy(&u, &f, 4);
                // Bytes are taken by shifting, so the order does not depend on the host's byte
                // order.
                for (int k = 0; k < 4; ++k) bytes += static_cast<char>((u >> (8 * k)) & 0xFF);
            }
    }
    return ColorDescriptor{cc->kind, tv::sha256_hex(bytes)};
}

bool _color_enabled() {
    const char* raw = std::getenv(std::string(kColorEnv).c_str());
    // An unset variable reads as empty and leaves correction enabled; only "0", "false", "no" and
    // "off", ignoring case and surrounding whitespace, turn it off.
    const std::string v = tv::ascii_lower(tv::py_strip(raw ? raw : ""));
    return !(v == "0" || v == "false" || v == "no" || v == "off");
}

// ---- parse_color_correct ----

ColorParse parse_color_correct_json(const tv::m2::Json& value, std::string_view source) {
    const std::string M = member();
    if (!value.is_object())
        return refuse(M + " is present but is not a json object (got " + py_type_name(value) + ")");
    // Messages name the given source, or the member name when source is empty.
    const std::string named = source.empty() ? M : std::string(source);

    // A present 'lut' decides the outcome alone: any 'gain'/'bias' beside it is ignored, even when
    // the table is refused.
    if (auto it = value.find("lut"); it != value.end()) {
        std::vector<size_t> shape;
        std::vector<uint8_t> data;
        ConvError err;
        if (!convert(*it, shape, data, err, element_to_uint8))
            return refuse(M + ": 'lut' is not a uint8 array (" + err.text + ")");
        // Exactly (3, 256) is accepted, so data holds 768 values in row-major order, matching the
        // 256*c + v indexing used by channel_tables.
        if (shape != std::vector<size_t>{3, 256})
            return refuse(M + ": 'lut' has shape " + tv::py_shape_repr(tv::shape_dims(shape)) +
                          ", the contract is (3, 256) \u2014 refusing to apply a mis-shaped table");
        auto cc = std::make_shared<ColorCorrect>();
        cc->kind = "lut";
        cc->lut.emplace();
        std::copy(data.begin(), data.end(), cc->lut->begin());
        cc->source = std::string(source);
        return ColorParse{cc, "per-channel LUT (model->driver) from " + named};
    }

    auto g = value.find("gain");
    auto b = value.find("bias");
    // Both keys are needed; either alone falls to the final refusal.
    if (g != value.end() && b != value.end()) {
        std::vector<size_t> gshape, bshape;
        std::vector<float> gdata, bdata;
        ConvError err;
        // If 'gain' fails, 'bias' is not converted and the message carries gain's error.
        if (!convert(*g, gshape, gdata, err, element_to_float32) ||
            !convert(*b, bshape, bdata, err, element_to_float32))
            return refuse(M + ": 'gain'/'bias' are not float arrays (" + err.text + ")");
        // Each must be exactly (3,); a scalar or a (1, 3) array is refused.
        if (gshape != std::vector<size_t>{3} || bshape != std::vector<size_t>{3})
            return refuse(M + ": gain" + tv::py_shape_repr(tv::shape_dims(gshape)) + "/bias" +
                          tv::py_shape_repr(tv::shape_dims(bshape)) +
                          ", the contract is (3,)/(3,)");
        auto cc = std::make_shared<ColorCorrect>();
        cc->kind = "gain_bias";
        cc->gain = ColorCorrect::Triple{gdata[0], gdata[1], gdata[2]};
        cc->bias = ColorCorrect::Triple{bdata[0], bdata[1], bdata[2]};
        cc->source = std::string(source);
        return ColorParse{cc, "per-channel gain/bias from " + named};
    }

    // Reached for an object with neither form; its keys are listed sorted.
    return refuse(M + " is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: " +
                  sorted_key_list(value) + ")");
}

ColorParse parse_color_correct_text(std::string_view text, std::string_view source) {
    tv::m2::Json value;
    try {
        value = parse_color_json(text);
    } catch (const tv::PyError& e) {
        // Only ValueError from the JSON parser becomes a refusal; any other error kind propagates
        // to the caller.
        if (e.kind() != tv::PyKind::ValueError) throw;
        return refuse(member() + " is present but is not parsable json (" + e.what() +
                      ") \u2014 refusing to invent an identity LUT");
    }
    return parse_color_correct_json(value, source);
}

// Refusal for member text longer than the limit read as JSON, worded like the other unparsable
// cases.
ColorParse color_json_too_long(uint64_t length, uint64_t limit) {
    return refuse(member() + " is present but is not parsable json (" + std::to_string(length) +
                  " bytes, more than the " + std::to_string(limit) +
                  " read as JSON text) \u2014 refusing to invent an identity LUT");
}

ColorParse parse_color_correct(const std::optional<std::string>& raw, std::string_view source) {
    if (!raw) return refuse("this container carries no " + member());
    // A non-empty result describes invalid UTF-8, which is refused before any JSON parsing.
    const std::string fault = tv::m2::utf8_error(*raw);
    if (!fault.empty())
        return refuse(member() + " is present but is not parsable json (" + fault +
                      ") \u2014 refusing to invent an identity LUT");
    return parse_color_correct_text(*raw, source);
}

}  // namespace tv::m2
