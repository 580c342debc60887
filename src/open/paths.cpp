/*
 * Converts paths between Python objects and the byte strings the system calls take. fs_bytes and
 * fs_text go through the interpreter's file-system codec. fs_name reports an unnameable path as
 * false instead of raising. file_url joins a relative path to the working directory's bytes.
 */
#include "open/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/errors.h"
#include "common/py_call.h"

namespace tv::open {

std::string fs_bytes(py::handle path) {
    PyObject* out = nullptr;
    // The converter accepts str, bytes and path-likes and hands back a new bytes object.
    if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
    py::object b = py::reinterpret_steal<py::object>(out);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

bool fs_name(py::handle path, std::string& out) {
    if (PyBytes_Check(path.ptr())) {
        out.assign(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    } else {
        PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
        if (!b) {
            // UnicodeEncodeError is a ValueError, so an unencodable text lands here; other errors
            // propagate.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        py::object held = py::reinterpret_steal<py::object>(b);
        out.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    }
    // The NUL test covers bytes given directly as well as encoded text.
    return out.find('\0') == std::string::npos;
}

py::str fs_text(const std::string& path) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str shown_path(py::handle path) {
    if (PyBytes_Check(path.ptr())) {
        return fs_text(std::string(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr()))));
    }
    return py::reinterpret_borrow<py::str>(path);
}

std::string file_url(const std::string& fs_path) {
    if (!fs_path.empty() && fs_path[0] == '/') return "file:" + fs_path;
    std::string cwd(PATH_MAX, '\0');
    // getcwd fails with ERANGE when the buffer is short; the buffer doubles each round, for
    // example from 4096 to 8192 bytes.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) os_error(errno);
        cwd.resize(cwd.size() * 2);
    }
    // Trims the buffer to the path's real length, up to its terminating NUL.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return "file:" + cwd + fs_path;
}

}  // namespace tv::open
