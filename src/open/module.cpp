// talvorin._open: binds the public open-and-render API; the logic lives beside it.
#include <pybind11/pybind11.h>

#include "common/py_errors.h"

namespace py = pybind11;

PYBIND11_MODULE(_open, m) {
    m.doc() = "Opens an avatar and renders speech audio into video frames.";
    tv::register_error_translator();
}
