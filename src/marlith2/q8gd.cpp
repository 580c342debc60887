/*
 * Decides whether the bundle's int8 decoder member is served instead of the combined member, and
 * builds the log line that explains the choice. _select_q8gd checks the bundle and member, the
 * environment switch, the CPU flags (int8_dot_isa), the manifest binding (_q8gd_bound), the
 * runtime gate (_q8gd_runtime_ok) and the member's digest, in that order. Each failing check
 * yields no path and a FALLBACK reason, and the error kinds it catches become one too. The helpers
 * reproduce Python's truthiness, repr, ==, dict.get and slicing on parsed JSON, so reasons and
 * error texts read as Python's would.
 */
#include "marlith2/q8gd.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/pyfmt.h"
#include "marlith2/bundle.h"
#include "marlith2/constants.h"
#include "marlith2/utf8.h"

namespace tv::m2 {
namespace {

using tv::m2::Json;

// The name Python gives the type of a parsed JSON value.
const char* py_type_name(const Json& v) {
    // Used in error texts such as "'list' object has no attribute 'get'".
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "object";
    }
}

// Python's truth value of a parsed JSON value: null, false, 0, "", [] and {}
// are empty.
bool present(const Json& v) {
    // 0.0, "", [] and {} are false, while "0", [0] and {"a": null} are true.
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

// Declared ahead so py_text_of can be defined before it.
std::string py_repr_of(const Json& v);

// str() of a parsed JSON value as Python writes it.
std::string py_text_of(const Json& v) {
    // Strings come out unquoted; everything else goes through repr, so null gives "None" and true
    // gives "True".
    if (v.is_string()) return v.get<std::string>();
    return py_repr_of(v);
}

std::string py_repr_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: return tv::py_float_repr(v.get<double>());
        case Json::value_t::string: return tv::py_repr(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string out = "[";
            // [1, "a"] gives "[1, 'a']", with Python's separator ", ".
            for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_repr_of(v[i]);
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            // Keys appear in the order the Json's items() yields them.
            for (const auto& [k, item] : v.items()) {
                out += (first ? "" : ", ") + tv::py_repr(k) + ": " + py_repr_of(item);
                first = false;
            }
            return out + "}";
        }
        default: return "<object>";
    }
}

// Python's == between parsed JSON values: numbers (booleans included) by
// value, texts character for character, containers item by item (objects
// whatever their key order).
bool py_equal(const Json& a, const Json& b) {
    // Booleans count as numbers, so true == 1 holds as in Python.
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    if (numeric(a) && numeric(b)) {
        auto as_int = [](const Json& v, bool& ok) -> long double {
            // Flags only non-float values as exact integers.
            ok = !v.is_number_float();
            if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
            if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
            if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
            return static_cast<long double>(v.get<double>());
        };
        bool ia, ib;
        long double x = as_int(a, ia), y = as_int(b, ib);
        if (ia && ib) {
            // Exact integer comparison, also beyond the range a long double holds exactly.
            if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
            // A negative signed value never equals an unsigned one: -1 and 18446744073709551615
            // compare unequal even though their bit patterns match.
            if (a.is_number_unsigned() || b.is_number_unsigned()) {
                const Json& u = a.is_number_unsigned() ? a : b;
                const Json& s = a.is_number_unsigned() ? b : a;
                int64_t sv = s.is_boolean() ? (s.get<bool>() ? 1 : 0) : s.get<int64_t>();
                return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
            }
        }
        // With a float on either side the values are compared numerically, so 1 == 1.0 is true.
        return x == y;
    }
    // Differing non-numeric types are never equal: "1" against 1 is false, and null equals only
    // null.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array:
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!py_equal(a[i], b[i])) return false;
            return true;
        case Json::value_t::object:
            if (a.size() != b.size()) return false;
            for (const auto& [k, item] : a.items()) {
                auto it = b.find(k);
                if (it == b.end() || !py_equal(item, *it)) return false;
            }
            return true;
        default: return a == b;
    }
}

bool equals_text(const Json& v, std::string_view text) {
    return v.is_string() && v.get_ref<const std::string&>() == text;
}

// m.get(key) on a value that must be a dict (an empty value counts as {}).
Json get_key(const Json& m, const char* key) {
    if (!present(m)) return Json();
    // A non-empty value that is not a dict raises AttributeError; a list gives "'list' object has
    // no attribute 'get'".
    if (!m.is_object()) tv::raise(tv::PyKind::AttributeError, std::string("'") + py_type_name(m) + "' object has no attribute 'get'");
    auto it = m.find(key);
    return it == m.end() ? Json() : *it;
}

// The first n characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
    // Counts only lead bytes and skips continuation bytes (10xxxxxx), so "é" (two bytes) counts
    // once; text shorter than n is returned whole.
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(s.substr(0, i));
}

// declared[:12] for the log line: only a text can be cut.
std::string first12_of(const Json& v) {
    // A numeric declared value raises TypeError "'int' object is not subscriptable".
    if (!v.is_string()) tv::type_error(std::string("'") + py_type_name(v) + "' object is not subscriptable");
    return first_chars(v.get_ref<const std::string&>(), 12);
}

// Refuses bytes that are not UTF-8 the way Python's decoder words it.
void check_utf8(std::string_view s) {
    std::string err = tv::m2::utf8_error(s);
    if (!err.empty()) tv::value_error(err);
}

std::string serving_tail() { return std::string(" \u2014 serving ") + std::string(kCombinedMember); }

std::string fallback(const std::string& why) { return std::string(kQ8gdLog) + " FALLBACK: " + why + serving_tail(); }

bool is_space(char c) {
    // Besides the usual blanks, \x1c to \x1f also separate words here, as they do for Python's
    // str.split.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || (c >= '\x1c' && c <= '\x1f');
}

// The manifest's text; one longer than any JSON member that is read is
// unreadable text.
std::string read_manifest(const std::string& path) {
    struct stat st;
    // The size check applies only to a regular file that stat reads; otherwise read_file is
    // reached directly and reports its own error.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kJsonMemberMax)
        tv::value_error("manifest.json holds " + std::to_string(st.st_size) + " bytes, more than the " +
                        std::to_string(kJsonMemberMax) + " read as JSON text");
    return tv::read_file(path);
}

}  // namespace

std::optional<std::string> int8_dot_isa(const std::string& cpuinfo) {
    std::string text;
    try {
        // A missing or unreadable cpuinfo means no int8 path; other error kinds propagate to the
        // caller.
        text = tv::read_file(cpuinfo);
    } catch (const tv::PyError& e) {
        if (e.kind() == tv::PyKind::OSError || e.kind() == tv::PyKind::FileNotFoundError) return std::nullopt;
        throw;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // Only the first line starting with "flags" decides: the scan ends there whether or not a
        // wanted flag appears.
        if (line.substr(0, 5) != "flags") continue;
        size_t colon = line.find(':');
        // A flags line without a colon raises IndexError with Python's list-index text.
        if (colon == std::string_view::npos) tv::index_error("list index out of range");
        std::vector<std::string_view> flags;
        std::string_view rest = line.substr(colon + 1);
        size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && is_space(rest[i])) ++i;
            size_t j = i;
            while (j < rest.size() && !is_space(rest[j])) ++j;
            if (j > i) flags.push_back(rest.substr(i, j - i));
            i = j;
        }
        // The winner follows the order of kInt8DotFlags, not the order of the flags in the line.
        for (std::string_view want : kInt8DotFlags)
            for (std::string_view f : flags)
                if (f == want) return std::string(want);
        return std::nullopt;
    }
    return std::nullopt;
}

Q8Bound _q8gd_bound(const Json& manifest) {
    // Absent keys come back as null through get_key, so only a present value that is not a dict
    // can raise here.
    Json table = get_key(manifest, "members_sha256");
    Json block = get_key(manifest, std::string(kQ8gdHeaderKey).c_str());
    Json declared = get_key(table, std::string(kQ8gdMember).c_str());
    // The block must be a dict and the declared entry must be non-empty.
    if (!block.is_object() || !present(declared))
        return {std::nullopt, "the header does not bind it (no members_sha256 entry / litert_q8gd block)"};
    if (!py_equal(get_key(block, "sha256"), declared))
        return {std::nullopt, "litert_q8gd.sha256 disagrees with members_sha256"};
    Json base = get_key(table, std::string(kCombinedMember).c_str());
    Json base_sha = get_key(block, "base_sha256");
    // All three must hold: base_member is exactly the combined member's name, its table entry is
    // non-empty, and base_sha256 equals it. The reason shows 12 characters of each side, so a
    // missing base_sha256 shows "None".
    if (!equals_text(get_key(block, "base_member"), kCombinedMember) || !present(base) || !py_equal(base_sha, base))
        return {std::nullopt, "STALE: cut from " + std::string(kCombinedMember) + " " +
                                  first_chars(py_text_of(base_sha), 12) + ", the header declares " +
                                  first_chars(py_text_of(base), 12)};
    // declared is returned as stored, possibly not text; the digest comparison in _select_q8gd
    // handles that.
    return {declared, "bound"};
}

std::pair<bool, std::string> _q8gd_runtime_ok(const Json& manifest, const std::optional<std::string>& running) {
    Json block = get_key(manifest, std::string(kQ8gdHeaderKey).c_str());
    Json gate = get_key(block, "gate");
    // A gate that is not a dict counts as unrecorded.
    Json recorded = gate.is_object() ? get_key(gate, "runtime") : Json();
    // Without a recorded runtime the gate passes.
    if (!present(recorded)) return {true, "gate runtime not recorded (published before 2026-10-05)"};
    std::string rec = py_text_of(recorded);
    if (!running) return {false, "gated on ai-edge-litert " + rec + ", this process's runtime is unreadable"};
    // Only exact text matches: a recorded number never equals the running version.
    if (!equals_text(recorded, *running))
        return {false, "gated on ai-edge-litert " + rec + ", this process runs " + *running + " \u2014 re-gate it"};
    return {true, "gated on this runtime (ai-edge-litert " + *running + ")"};
}

Q8Choice _select_q8gd(const std::string& bundle, const std::string& cpuinfo) {
    try {
        // A missing bundle directory or member gives no choice and an empty log line.
        if (!tv::is_dir(bundle)) return {std::nullopt, ""};
        std::string member = tv::path_join(bundle, kQ8gdMember);
        if (!tv::is_regular_file(member)) return {std::nullopt, ""};

        const char* raw = std::getenv(std::string(kQ8gdEnv).c_str());
        // Unset or empty means "auto"; whitespace is stripped and case lowered, so " OFF "
        // disables, and any value outside the four words below proceeds as auto.
        std::string sw = tv::ascii_lower(tv::py_strip(raw && *raw ? raw : "auto"));
        if (sw == "0" || sw == "off" || sw == "false" || sw == "no")
            return {std::nullopt, std::string(kQ8gdLog) + " off (" + std::string(kQ8gdEnv) + "=" + sw + ")" + serving_tail()};

        std::optional<std::string> isa = int8_dot_isa(cpuinfo);
        if (!isa)
            return {std::nullopt, fallback("this CPU has no int8 dot product (no avx512_vnni / avx_vnni; "
                                           "int8 measured 0.88-0.93x on AVX2)")};

        std::string text = read_manifest(tv::path_join(bundle, "manifest.json"));
        // Invalid UTF-8 raises ValueError, which the handler below turns into a fallback.
        check_utf8(text);
        Json manifest = tv::m2::parse_json(text);

        Q8Bound bound = _q8gd_bound(manifest);
        if (!bound.declared) return {std::nullopt, fallback(bound.reason)};
        // The runtime version is read only after the binding holds.
        auto [gate_ok, gate_why] = _q8gd_runtime_ok(manifest, litert_runtime_version());
        if (!gate_ok) return {std::nullopt, fallback(gate_why)};

        std::string digest = tv::sha256_file_hex(member, size_t{4194304});
        // A non-text declared value never matches, and first12_of then raises TypeError, which
        // also ends as a fallback.
        if (!equals_text(*bound.declared, digest))
            return {std::nullopt, fallback("bytes " + first_chars(digest, 12) + " != declared " + first12_of(*bound.declared))};
        return {member, std::string(kQ8gdLog) + " SELECTED " + std::string(kQ8gdMember) + " (int8 decoder; cpu " + *isa +
                            "; sha " + first12_of(*bound.declared) + " bound; " + gate_why + ")"};
    } catch (const tv::PyError& e) {
        return {std::nullopt, fallback(e.describe())};
    } catch (const std::bad_alloc&) {
        // Reported as MemoryError with an empty message.
        return {std::nullopt, fallback("MemoryError: ")};
    } catch (const std::exception& e) {
        return {std::nullopt, fallback(std::string("RuntimeError: ") + e.what())};
    }
}

}  // namespace tv::m2
