#include "open/user_errors.h"

#include "open/bindings.h"
#include "open/pymod.h"

namespace tv::open {

const char* const kCannotRunHere =
    "that avatar cannot run on this machine. Render it in the cloud with the Video API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.";

// `from talvorin._errors import AvatarError, Failed, InvalidAvatar, NotSupported, refuse`
// into the module `m` (loading fails when that import fails).
void bind_user_errors(py::module_& m) {
    for (const char* name : {"AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse"}) {
        m.attr(name) = import_from("talvorin._errors", name);
    }
}

py::object refuse(const char* cls, py::handle message, py::handle detail) {
    return call(global("refuse"), global(cls), message, detail);
}

void raise_without_cause(py::handle exc, py::handle replaced) {
    if (!PyExceptionInstance_Check(exc.ptr())) raise_object(exc);  // raises the TypeError
    // `exc.__cause__ = None` also sets __suppress_context__, as `raise ... from None` does.
    if (PyObject_SetAttrString(exc.ptr(), "__cause__", Py_None) < 0) throw py::error_already_set();
    if (replaced && replaced.ptr() != exc.ptr()) PyException_SetContext(exc.ptr(), replaced.inc_ref().ptr());
    raise_object(exc);
}

void raise_refused(const char* cls, py::handle message, py::handle detail, py::handle replaced) {
    py::object exc = refuse(cls, message, detail);
    raise_without_cause(exc, replaced);
}

void raise_user_error(const char* cls, const std::string& message) {
    py::object exc = call(global(cls), py::str(message));
    raise_object(exc);
}

bool is_user_error(const py::error_already_set& e, const char* cls) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), global(cls).ptr()) != 0;
}

}  // namespace tv::open
