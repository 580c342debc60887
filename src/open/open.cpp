/*
 * Turns open()'s argument into an opened engine. A path-like is first reduced with os.fspath and
 * anything but text is refused with TypeError. An empty or absent path becomes InvalidAvatar, or
 * NotSupported when the text fully matches _CODE. The engine id comes from the late-bound
 * _engine_of, and an OSError there becomes InvalidAvatar. A _FIXTURE engine without the ondrel1
 * runtime is refused, and a _LITERT engine is built ahead of _open_engine when _apple_host_bundled
 * holds. engine_of asks talvorin._qva_engine for the manifest, and ondrel1_runtime_present
 * inspects talvorin._core.
 */
#include "open/open.h"

#include <sys/stat.h>

#include <string>

#include "open/paths.h"
#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

namespace {

// A user error built from its message alone, raised.
[[noreturn]] void raise_plain(const char* cls, py::handle message) { raise_object(call(global(cls), message)); }

// Whether the status of `path` (symbolic links followed) can be taken. A path
// the file system cannot name (a NUL in it, text the file-system encoding
// cannot hold) names nothing.
bool exists(py::handle path) {
    std::string fs;
    // A path the file system cannot name counts as absent, so it leads to InvalidAvatar rather
    // than a ValueError.
    if (!fs_name(path, fs)) return false;
    struct stat st;
    // The stat runs with the GIL released, so other threads go on during a slow file system. A
    // broken symbolic link fails here and counts as absent.
    return without_gil([&] { return ::stat(fs.c_str(), &st); }) == 0;
}

}  // namespace

py::object open_avatar(py::object source) {
    py::object path_like = import_module("os").attr("PathLike");
    int is_path = PyObject_IsInstance(source.ptr(), path_like.ptr());
    if (is_path < 0) throw py::error_already_set();
    if (is_path) source = steal_or_raise(PyOS_FSPath(source.ptr()));

    // A bytes path is refused here too, whether given directly or returned by __fspath__, because
    // only text passes.
    if (!PyUnicode_Check(source.ptr())) {
        py::object name = py::type::handle_of(source).attr("__name__");
        raise_message(PyExc_TypeError, joined({py::str("open() takes the path of an avatar; got "), py::str(name)}));
    }
    if (PyUnicode_GET_LENGTH(source.ptr()) == 0) raise_plain("InvalidAvatar", py::str("open() needs an avatar to open"));

    if (!exists(source)) {
        // Only a path that names nothing is checked against _CODE, so an existing local file whose
        // name matches is still opened as a file.
        if (!call(global("_CODE").attr("fullmatch"), source).is_none()) {
            raise_plain(
                "NotSupported",
                joined({source,
                        py::str(" names an avatar held by the service, and this package renders an avatar that is on "
                                "this machine. Run `python -m talvorin render "),
                        source,
                        py::str(" <audio>` to fetch it and render it here, or render it in the cloud with the Video "
                                "API (POST /v1/video/generate).")}));
        }
        raise_plain("InvalidAvatar", joined({py::str("no avatar at "), source}));
    }

    py::object engine_id;
    try {
        engine_id = call(global("_engine_of"), source);  // late-bound: Python may replace it
    } catch (py::error_already_set& e) {
        // Only an OSError from _engine_of becomes a user error; any other exception passes through
        // unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        raise_refused("InvalidAvatar", py::str("that is not a usable avatar"), e.value(), e.value());
    }

    // _ondrel1_runtime_present, _apple_host_bundled, _build_engine and
    // _open_engine are late-bound: Python may replace them.
    if (contains(global("_FIXTURE"), engine_id) && !truth(call(global("_ondrel1_runtime_present"))))
        raise_plain("NotSupported", py::str(kCannotRunHere));

    py::object prebuilt = py::none();
    // The engine is built here only for a _LITERT engine on a host where _apple_host_bundled is
    // true; otherwise _open_engine receives None.
    if (contains(global("_LITERT"), engine_id) && truth(call(global("_apple_host_bundled"))))
        prebuilt = call(global("_build_engine"), source, engine_id);

    return call(global("_open_engine"), source, engine_id, prebuilt);
}

py::object engine_of(py::object source) {
    py::object read_manifest = import_from("talvorin._qva_engine", "read_manifest");
    py::object resolve_engine = import_from("talvorin._qva_engine", "resolve_engine");
    py::object manifest = call(read_manifest, source);
    // With no manifest the avatar is taken as an ondrel1 avatar; with one, resolve_engine decides.
    if (manifest.is_none()) return py::str("ondrel1");
    return call(resolve_engine, manifest);
}

bool ondrel1_runtime_present() {
    PyObject* mod = into_python(PyImport_ImportModule, "talvorin._core");
    if (!mod) {
        // Only an ImportError is taken as "no _core"; any other error raised while importing it
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        // Without _core the runtime counts as present, so a _FIXTURE engine is not refused on this
        // ground.
        return true;
    }
    py::object core = py::reinterpret_steal<py::object>(mod);
    PyObject* flag = PyObject_GetAttrString(core.ptr(), "ENGINE_ONLY");
    if (!flag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    // The runtime counts as missing only when _core.ENGINE_ONLY is truthy; for example,
    // ENGINE_ONLY = True returns false, and open() raises NotSupported for a _FIXTURE engine.
    return !truth(py::reinterpret_steal<py::object>(flag));
}

}  // namespace tv::open
