// The installed LiteRT runtime's version, from the package metadata of the
// "ai-edge-litert" distribution (the text that bundles record as their gate).
#include <pybind11/pybind11.h>

#include "marlith2/python/litert_py.h"

namespace py = pybind11;

namespace tv::m2::litert {

std::optional<std::string> python_runtime_version() {
    try {
        py::object v = py::module_::import("importlib.metadata").attr("version")("ai-edge-litert");
        if (!py::isinstance<py::str>(v)) return std::nullopt;
        return v.cast<std::string>();
    } catch (py::error_already_set&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tv::m2::litert
