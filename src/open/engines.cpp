#include "open/engines.h"

#include <memory>

#include "open/avatar.h"
#include "open/pymod.h"
#include "open/user_errors.h"

namespace tv::open {

namespace {

// The session layer's engine exceptions, imported at every construction.
struct SessionErrors {
    py::object outdated, failed, unavailable;
};

SessionErrors session_errors() {
    SessionErrors s;
    s.outdated = import_from("talvorin._session", "AvatarOutdated");
    s.failed = import_from("talvorin._session", "EngineFailed");
    s.unavailable = import_from("talvorin._session", "EngineUnavailable");
    return s;
}

py::object first_arg(py::handle exc) { return py::object(exc.attr("args"))[py::int_(0)]; }

// A failure of engine construction as the caller of open() sees it: user
// errors as they are, the engine exceptions and operating-system errors as
// user errors without a chained cause, anything else unchanged.
[[noreturn]] void map_build_error(py::error_already_set e, const SessionErrors& s) {
    if (is_user_error(e)) throw e;
    py::object exc = e.value();
    py::object replacement;
    if (e.matches(s.unavailable)) {
        replacement = refuse("NotSupported", first_arg(exc), py::object(exc.attr("detail")));
    } else if (e.matches(s.outdated)) {
        py::object outdated = import_from("talvorin._errors", "_Outdated");
        replacement = call(outdated, first_arg(exc), py::object(exc.attr("code")));
    } else if (e.matches(s.failed)) {
        replacement = refuse("Failed", first_arg(exc), py::object(exc.attr("detail")));
    } else if (e.matches(PyExc_OSError)) {
        replacement = refuse("Failed", py::str("could not prepare that avatar"), exc);
    } else {
        throw e;
    }
    raise_without_cause(replacement, exc);
}

// Runs `build` under the construction error mapping.
template <class F>
py::object mapped(const SessionErrors& errors, F&& build) {
    try {
        return python_errors(std::forward<F>(build));
    } catch (py::error_already_set& e) {
        map_build_error(std::move(e), errors);
    }
}

// The avatar's path as the user gave it, made absolute against the working
// directory of the moment (joined, never normalised: "link/.." stays the
// place it names); as given when that directory is gone.
py::object opened_path(py::handle source) {
    py::object os_path = import_module("os").attr("path");
    if (truth(call(os_path.attr("isabs"), source))) return py::reinterpret_borrow<py::object>(source);
    try {
        return call(os_path.attr("join"), call(import_module("os").attr("getcwd")), source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::reinterpret_borrow<py::object>(source);
    }
}

}  // namespace

py::object open_engine(py::object source, py::object engine_id, py::object prebuilt) {
    SessionErrors errors = session_errors();
    py::object path = opened_path(source);  // before an engine is built that could be left unclosed
    if (!prebuilt.is_none()) return py::cast(std::make_unique<Avatar>(prebuilt, engine_id, path));
    // _SessionEngine, _FixtureEngine and _unified_engine are late-bound: Python may replace them.
    py::object engine = mapped(errors, [&]() -> py::object {
        if (contains(global("_SESSION"), engine_id)) return call(global("_SessionEngine"), source);
        if (contains(global("_FIXTURE"), engine_id)) return call(global("_FixtureEngine"), source);
        if (contains(global("_LITERT"), engine_id))
            return call(import_from("talvorin._marlith2", "Marlith2Engine"), source);
        if (contains(global("_UNIFIED"), engine_id)) return call(global("_unified_engine"), source);
        raise_user_error("NotSupported", kCannotRunHere);
    });
    return py::cast(std::make_unique<Avatar>(engine, engine_id, path));
}

py::object build_engine(py::object source, py::object /*engine_id*/) {
    SessionErrors errors = session_errors();
    return mapped(errors, [&]() -> py::object {
        return call(import_from("talvorin._marlith2", "Marlith2Engine"), source);
    });
}

py::object unified_engine(py::object source) {
    py::object engine_cls = import_from("talvorin._o2u.engine", "O2UEngine");
    py::object invalid = import_from("talvorin._o2u.engine", "O2UInvalid");
    py::object unavailable = import_from("talvorin._o2u.engine", "O2UUnavailable");
    py::object directory = call(global("_materialise"), source);  // late-bound: Python may replace it
    try {
        return call(engine_cls, directory);
    } catch (py::error_already_set& e) {
        const char* cls = nullptr;
        if (e.matches(unavailable)) {
            cls = "NotSupported";
        } else if (e.matches(invalid)) {
            cls = "InvalidAvatar";
        } else {
            throw;
        }
        py::object exc = e.value();
        py::str message(first_arg(exc));
        PyObject* cause = PyException_GetCause(exc.ptr());  // new reference or null
        py::object behind = cause ? py::reinterpret_steal<py::object>(cause) : exc;
        if (behind.is_none()) behind = exc;
        raise_refused(cls, message, py::repr(behind), exc);
    }
}

bool apple_host_bundled() {
    try {
        py::object apple = import_from("talvorin._marlith2", "_apple");
        return !call(apple.attr("bundled_host")).is_none();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

}  // namespace tv::open
