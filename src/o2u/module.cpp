// talvorin._o2u.host: binds the full-body classes; the logic lives beside it.
#include <pybind11/pybind11.h>

#include "common/py_errors.h"

namespace py = pybind11;

PYBIND11_MODULE(host, m) {
    m.doc() = "Full-body models, motion processes and frame renderer of the ondrel2-unified family.";
    tv::register_error_translator();
}
