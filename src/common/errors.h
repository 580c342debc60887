// Errors that carry the Python exception kind they become at a module's
// front (or in the host program's "Kind: text" line).
#pragma once

#include <stdexcept>
#include <string>

namespace tv {

enum class PyKind {
    ValueError,
    RuntimeError,
    TypeError,
    IndexError,
    KeyError,
    OSError,
    FileNotFoundError,
    ZeroDivisionError,
    AttributeError,
    OverflowError,
    MemoryError,
    NotImplementedError,
    ImportError,
};

const char* py_kind_name(PyKind kind);

class PyError : public std::runtime_error {
public:
    PyError(PyKind kind, const std::string& message, int err_no = 0, std::string filename = {})
        : std::runtime_error(message), kind_(kind), errno_(err_no), filename_(std::move(filename)) {}
    PyKind kind() const noexcept { return kind_; }
    // errno of an OSError, 0 when it has none.
    int err_no() const noexcept { return errno_; }
    // The path an OSError names, empty when none.
    const std::string& filename() const noexcept { return filename_; }
    // "Kind: message", the form Python prints for an uncaught error.
    std::string describe() const;

private:
    PyKind kind_;
    int errno_;
    std::string filename_;
};

[[noreturn]] inline void raise(PyKind kind, const std::string& message) { throw PyError(kind, message); }
[[noreturn]] inline void value_error(const std::string& m) { raise(PyKind::ValueError, m); }
[[noreturn]] inline void runtime_error(const std::string& m) { raise(PyKind::RuntimeError, m); }
[[noreturn]] inline void type_error(const std::string& m) { raise(PyKind::TypeError, m); }
[[noreturn]] inline void index_error(const std::string& m) { raise(PyKind::IndexError, m); }
[[noreturn]] inline void key_error(const std::string& m) { raise(PyKind::KeyError, m); }

// An OSError built from errno the way Python words it: "[Errno N] text: 'path'".
[[noreturn]] void os_error(int err_no, const std::string& path = {});
// The text Python gives such an error (str(OSError(...))).
std::string os_error_text(int err_no, const std::string& path = {});

}  // namespace tv
