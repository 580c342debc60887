/*
 * Finds the cache's place and size cap from environment variables read through Python's os module,
 * and names an avatar file's entry by a truncated SHA-256 of its bytes. Hashing a whole file is
 * costly, so content_key first hashes the file's absolute path, size, nanosecond mtime and inode
 * into a memo name under <avatars>/.idx and reads a stored key there. Only on a miss does it hash
 * the file, with the GIL released, and store the memo through a per-process temporary file renamed
 * into place. A change to any of those fields gives a new memo name, so an outdated memo is never
 * read.
 */
#include "open/cache_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/digest.h"
#include "common/files.h"
#include "open/cache_fs.h"
#include "open/pymod.h"

namespace tv::open {

namespace {

// 32 hex digits, 128 bits, trim both the memo's name and the content key.
constexpr size_t kKeyDigits = 32;
constexpr size_t kHashBlock = size_t{4} << 20;

py::object environ_get(const char* name, py::handle fallback) {
    return call(import_module("os").attr("environ").attr("get"), name, fallback);
}

std::string int128_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Negating the minimum 128-bit value overflows, so the magnitude is taken as -(v+1)+1 in
    // unsigned form: v = -5 gives 4, then 5.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    while (u) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + out : out;
}

// Lowercase only, as sha256_hex writes it; a memo holding uppercase digits is refused and the file
// is hashed again.
bool is_key(std::string_view s) {
    if (s.size() != kKeyDigits) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The memo's key, or "" when the memo file is missing, unreadable or holds
// anything but one key (white space around it aside).
std::string read_memo(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO at the memo path from blocking; fstat then refuses it as
    // not a regular file.
    UniqueFd fd = open_retry(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return "";
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return "";
    std::string text;
    char buf[4097];
    try {
        size_t n = read_up_to(fd.get(), buf, sizeof buf);
        text.assign(buf, n);
    } catch (const std::exception&) {
        return "";
    }
    // Stripped as str.strip() strips; bytes that are not UTF-8 make the memo unusable.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    // The decode error is cleared so a bad memo reads as a miss and never reaches the caller.
    if (!s) {
        PyErr_Clear();
        return "";
    }
    py::str decoded = py::reinterpret_steal<py::str>(s);
    std::string stripped = py::cast<std::string>(decoded.attr("strip")());
    return is_key(stripped) ? stripped : "";
}

// Any failure leaves no memo behind at the final name, so the next call hashes again.
void store_memo(const std::string& idx, const std::string& memo, const std::string& key) noexcept {
    try {
        make_dirs(idx);
    } catch (const std::exception&) {
        return;
    }
    std::string final_path = idx + "/" + memo;
    std::string tmp = final_path + "." + std::to_string(::getpid());
    // A leftover of an earlier writer with this id is replaced, never written through.
    ::unlink(tmp.c_str());
    // O_EXCL with O_NOFOLLOW refuses anything that reappeared at the temporary name since the
    // unlink.
    UniqueFd fd = open_retry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) return;
    try {
        write_all(fd.get(), key, tmp);
    } catch (const std::exception&) {
        return;
    }
    // The descriptor is closed before the rename publishes the memo.
    fd = UniqueFd();
    ::rename(tmp.c_str(), final_path.c_str());
}

}  // namespace

py::str cache_root() {
    py::object value = environ_get("TALVORIN_CACHE_DIR", py::none());
    // os.environ.get yields None only when the variable is unset, so an empty value stays empty.
    if (value.is_none()) value = py::str("~/.cache/talvorin");
    return call(import_module("os.path").attr("expanduser"), value);
}

py::object cache_cap_bytes() {
    py::object text = environ_get("TALVORIN_AVATAR_CACHE_GB", py::str(""));
    double gb = global("_DEFAULT_CACHE_GB").cast<double>();
    if (PyObject_IsTrue(text.ptr()) == 1) {
        // Parsed as float() parses text: "2.5" gives 2.5 GB, 2500000000 bytes. A ValueError keeps
        // the default; any other error propagates.
        PyObject* v = PyFloat_FromString(text.ptr());
        if (v) {
            gb = PyFloat_AS_DOUBLE(v);
            Py_DECREF(v);
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    // Written so NaN is not clamped; it reaches PyLong_FromDouble and raises there.
    if (0.0 > gb) gb = 0.0;
    PyObject* cap = PyLong_FromDouble(gb * 1000000000.0);  // OverflowError / ValueError when not finite
    if (!cap) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cap);
}

SourceId source_id(const struct stat& st) {
    // Seconds times 1e9 may exceed 64 bits, hence the 128-bit sum, printed in decimal like
    // os.stat's st_mtime_ns.
    __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return {std::to_string(static_cast<long long>(st.st_size)), int128_text(ns),
            std::to_string(static_cast<unsigned long long>(st.st_ino))};
}

SourceId source_id(py::handle st) {
    auto field = [&](const char* name) { return py::cast<std::string>(py::str(st.attr(name))); };
    return {field("st_size"), field("st_mtime_ns"), field("st_ino")};
}

std::string content_key(py::handle source, const SourceId& id, py::handle avatars) {
    py::module_ os = import_module("os");
    py::object absolute = call(os.attr("path").attr("abspath"), call(os.attr("fspath"), source));
    // A NUL cannot occur in a POSIX path and the fields are digits, so two different identities
    // never join into the same text.
    py::str sep("\0", 1);
    py::object identity = absolute + sep + py::str(id.size) + sep + py::str(id.mtime_ns) + sep + py::str(id.ino);
    if (!PyUnicode_Check(identity.ptr())) raise_message(PyExc_TypeError, py::str("the avatar path must be text"));
    PyObject* utf8 = PyUnicode_AsUTF8String(identity.ptr());  // UnicodeEncodeError for lone surrogates
    if (!utf8) throw py::error_already_set();
    py::bytes identity_bytes = py::reinterpret_steal<py::bytes>(utf8);
    std::string memo = sha256_hex(std::string(identity_bytes)).substr(0, kKeyDigits);

    std::string idx = fs_bytes(call(os.attr("path").attr("join"), avatars, ".idx"));
    std::string memo_path = idx + "/" + memo;
    std::string key = read_memo(memo_path);
    // A memo hit returns without reading the avatar file at all.
    if (!key.empty()) return "sha256-" + key;

    std::string path = fs_bytes(source);
    // store_memo is noexcept, so only the file's read errors leave this block, as Python
    // exceptions.
    python_errors([&] {
        without_gil([&] {
            key = sha256_file_hex(path, kHashBlock).substr(0, kKeyDigits);
            store_memo(idx, memo, key);
        });
    });
    return "sha256-" + key;
}

}  // namespace tv::open
