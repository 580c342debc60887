/*
 * Gives PyError its Python-facing text: the kind's Python name, the "Kind: message" line, and the
 * errno-based OSError wording, in which ENOENT alone becomes FileNotFoundError.
 */
#include "common/errors.h"

#include <cerrno>
#include <cstring>

#include "common/pyfmt.h"

namespace tv {

const char* py_kind_name(PyKind kind) {
    switch (kind) {
        case PyKind::ValueError: return "ValueError";
        case PyKind::RuntimeError: return "RuntimeError";
        case PyKind::TypeError: return "TypeError";
        case PyKind::IndexError: return "IndexError";
        case PyKind::KeyError: return "KeyError";
        case PyKind::OSError: return "OSError";
        case PyKind::FileNotFoundError: return "FileNotFoundError";
        case PyKind::ZeroDivisionError: return "ZeroDivisionError";
        case PyKind::AttributeError: return "AttributeError";
        case PyKind::OverflowError: return "OverflowError";
        case PyKind::MemoryError: return "MemoryError";
        case PyKind::NotImplementedError: return "NotImplementedError";
        case PyKind::ImportError: return "ImportError";
    }
    // Reached only for a value outside the enumerators, since every listed kind returns above.
    return "Exception";
}

std::string PyError::describe() const {
    std::string text = what();
    // So key_error("x") describes as "KeyError: 'x'".
    if (kind_ == PyKind::KeyError) text = py_repr(text);  // str(KeyError('x')) is "'x'"
    return std::string(py_kind_name(kind_)) + ": " + text;
}

std::string os_error_text(int err_no, const std::string& path) {
    std::string text = "[Errno " + std::to_string(err_no) + "] " + std::strerror(err_no);
    // With errno 2 and path /a the text is "[Errno 2] ", then strerror's text, then ": '/a'"; an
    // empty path adds nothing.
    if (!path.empty()) text += ": " + py_repr(path);
    return text;
}

void os_error(int err_no, const std::string& path) {
    // The errno and path are stored in the error as well, so the Python front can rebuild
    // OSError(errno, strerror, filename).
    PyKind kind = err_no == ENOENT ? PyKind::FileNotFoundError : PyKind::OSError;
    throw PyError(kind, os_error_text(err_no, path), err_no, path);
}

}  // namespace tv
