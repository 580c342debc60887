// talvorin._open: the module's entry point. Each area binds its own names
// (bindings.h); the logic lives beside the bindings in plain headers.
#include <pybind11/pybind11.h>

#include "common/py_errors.h"
#include "open/bindings.h"
#include "open/pymod.h"
#include "open/startup.h"

namespace py = pybind11;

namespace tv::open {
namespace {

void init_open(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    register_error_translator();
    set_module(m);

    // User errors; then the logger, the constants and the quiet period.
    bind_user_errors(m);
    set_constants(m);
    bind_audio(m);
    // The avatar cache's process-wide state and the advisory-lock probe.
    set_cache_state(m);
    bind_cache(m);
    bind_render(m);
    // Opening an avatar, its engines and their construction.
    bind_open(m);
}

}  // namespace
}  // namespace tv::open

// The import entry point is pybind11's; the module's exec step is written out
// here rather than taken from PYBIND11_MODULE, whose exec step wraps every
// Python error raised while loading in ImportError "initialization failed".
// Here that error reaches the importer as it is: a quiet period that is not a
// number fails the import with float()'s ValueError itself.
PYBIND11_MODULE_PYINIT(_open)

static int PYBIND11_CONCAT(pybind11_exec_, _open)(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            tv::open::init_open(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}
