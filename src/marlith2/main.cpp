// render_stream_host_litert: the render-stream host of the marlith-2 family.
// Embeds CPython (for LiteRT and the shared-encoder policy module), runs the
// start-up, then the command line and the serving loop.
#include <Python.h>
#include <pybind11/embed.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "common/errors.h"
#include "common/files.h"
#include "marlith2/cli.h"
#include "marlith2/host_exit.h"
#include "marlith2/protocol.h"
#include "marlith2/python/fs_path.h"
#include "marlith2/python/litert_py.h"
#include "marlith2/python/policy_py.h"
#include "marlith2/staging.h"

namespace py = pybind11;

namespace {

#ifndef TALVORIN_PYTHON_EXECUTABLE
#define TALVORIN_PYTHON_EXECUTABLE ""
#endif

std::string program_dir(const char* argv0) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : tv::path_abspath(argv0);
    return tv::path_dirname(exe);
}

// Starts the embedded interpreter of the environment the host was built in;
// when the host lies inside an installed package, that package's
// site-packages directory is on the search path too. Python's standard output
// and error are written through at once (as `python -u` has them, whatever
// PYTHONUNBUFFERED says), so that what Python code prints keeps its order with
// the host's own lines, which are written as they come.
void start_python(const char* argv0, const std::string& host_dir) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    config.install_signal_handlers = 0;
    config.buffered_stdio = 0;
    std::string exe = TALVORIN_PYTHON_EXECUTABLE;
    if (const char* over = std::getenv("TALVORIN_PYTHON"); over && *over) exe = over;
    if (!exe.empty() && tv::is_regular_file(exe)) PyConfig_SetBytesString(&config, &config.executable, exe.c_str());
    const char* args[] = {argv0};
    py::initialize_interpreter(&config, 1, args, false);

    py::module_ sys = py::module_::import("sys");
    std::string package_dir = tv::path_dirname(host_dir);
    if (tv::is_regular_file(tv::path_join(package_dir, "__init__.py"))) {
        std::string site = tv::path_dirname(package_dir);
        py::list path = sys.attr("path");
        py::str text = tv::m2::fs_text(site);
        bool present = false;
        for (auto e : path)
            if (py::isinstance<py::str>(e) && e.equal(text)) present = true;
        if (!present) path.append(text);
    }
}

// Standard input and output carry the protocol. A host started without one of
// them cannot serve, and the next file it opened would take that descriptor
// number and be read or written as the stream.
void require_protocol_streams() {
    for (int fd : {0, 1})
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            tv::raise(tv::PyKind::OSError,
                      std::string("standard ") + (fd == 0 ? "input" : "output") + " is not open");
}

// Standard output carries protocol bytes only: the host keeps the stream on a
// descriptor of its own and points descriptor 1 at standard error, so nothing
// else in the process (Python code, a runtime's notices) can write into it.
void take_protocol_output() {
#ifndef _WIN32
    int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || ::dup2(2, 1) < 0) tv::os_error(errno);
    tv::m2::set_protocol_output_fd(fd);
#endif
}

void set_binary_streams() {
#ifdef _WIN32
    if (_setmode(_fileno(stdin), _O_BINARY) == -1 || _setmode(_fileno(stdout), _O_BINARY) == -1)
        tv::os_error(errno);
#endif
}

void drop_staged_at_exit() { tv::m2::_drop_staged(); }

void report_python_error(py::error_already_set& e) {
    e.restore();
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        std::fputs("SystemExit\n", stderr);
        return;
    }
    PyErr_Print();
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe must become an error, never a silent kill.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        // Before any other thread exists, so that every thread leaves these
        // signals to the one that removes the staged files.
        tv::m2::drop_staged_on_stop_signals();
        require_protocol_streams();
        take_protocol_output();
        std::string host_dir = program_dir(argv[0]);
        start_python(argv[0], host_dir);
        py::module_::import("numpy");
        tv::m2::litert::bind_python_runtime();
        tv::m2::find_policy_module(host_dir);
        set_binary_streams();
        tv::m2::staged_list();
        std::atexit(drop_staged_at_exit);
        status = tv::m2::main_(std::vector<std::string>(argv, argv + argc));
    } catch (const tv::m2::HostExit& e) {
        status = e.status;
    } catch (py::error_already_set& e) {
        report_python_error(e);
        status = 1;
    } catch (const tv::PyError& e) {
        std::fprintf(stderr, "%s\n", e.describe().c_str());
        status = 1;
    } catch (const std::bad_alloc&) {
        std::fputs("MemoryError\n", stderr);
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "RuntimeError: %s\n", e.what());
        status = 1;
    } catch (...) {
        std::fputs("RuntimeError: unknown error\n", stderr);
        status = 1;
    }
    tv::m2::_drop_staged();
    if (Py_IsInitialized()) {
        PyObject* err = PySys_GetObject("stderr");
        if (err) {
            PyObject* r = PyObject_CallMethod(err, "flush", nullptr);
            Py_XDECREF(r);
            PyErr_Clear();
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // No interpreter finalisation and no static destructors: the RGB worker
    // pool lives until the process ends, and nothing is left to release.
    std::_Exit(status);
}
