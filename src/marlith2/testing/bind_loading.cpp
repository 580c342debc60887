// Bundle loading and model selection, for the tests.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "marlith2/json.h"
#include "marlith2/load_bundle.h"
#include "marlith2/policy.h"
#include "marlith2/python/policy_py.h"
#include "marlith2/q8gd.h"
#include "marlith2/shared_enc.h"
#include "marlith2/testing/bindings.h"

namespace py = pybind11;

namespace {

// Python value -> JSON through the json module, so tests pass plain dicts.
tv::m2::Json to_json(py::handle v) {
    // Round-trips through json.dumps so anything Python's json module can serialize reaches
    // parse_json as text; values it cannot serialize raise in Python before parsing.
    return tv::m2::parse_json(py::module_::import("json").attr("dumps")(v).cast<std::string>());
}

// The reverse path: dump the value to text and let json.loads rebuild plain dicts, lists and
// scalars.
py::object from_json(const tv::m2::Json& v) { return py::module_::import("json").attr("loads")(v.dump()); }

}  // namespace

void tv::m2::testing::bind_loading(pybind11::module_& m) {
    m.def("int8_dot_isa", &tv::m2::int8_dot_isa, py::arg("cpuinfo") = std::string(tv::m2::kDefaultCpuinfo));
    m.def("_q8gd_bound", [](py::object manifest) {
        tv::m2::Q8Bound b = tv::m2::_q8gd_bound(to_json(manifest));
        // An absent declared value becomes None; the reason string is returned either way.
        return py::make_tuple(b.declared ? from_json(*b.declared) : py::none(), b.reason);
    });
    m.def("litert_runtime_version", &tv::m2::litert_runtime_version);
    m.def("_q8gd_runtime_ok", [](py::object manifest, std::optional<std::string> running) {
        return tv::m2::_q8gd_runtime_ok(to_json(manifest), running);
    });
    m.def(
        "_select_q8gd",
        [](const std::string& bundle, const std::string& cpuinfo) {
            tv::m2::Q8Choice c = tv::m2::_select_q8gd(bundle, cpuinfo);
            // An empty path maps to None, so tests see (None, line) when no model is chosen and
            // can still read the explanation.
            return py::make_tuple(c.path ? py::object(py::str(*c.path)) : py::none(), c.line);
        },
        py::arg("bundle"), py::arg("cpuinfo") = std::string(tv::m2::kDefaultCpuinfo));

    m.def("set_policy_module", &tv::m2::set_policy_module, py::arg("module"), py::arg("why") = "");
    m.def("_declared_base_sha", &tv::m2::_declared_base_sha);
    m.def(
        "_resolve_shared_enc",
        [](const std::string& bundle, std::optional<std::string> engine, std::optional<std::string> want_sha) {
            tv::m2::SharedEnc r = tv::m2::_resolve_shared_enc(bundle, engine, want_sha);
            // As with _select_q8gd, a missing path becomes None and the how string is always
            // returned.
            return py::make_tuple(r.path ? py::object(py::str(*r.path)) : py::none(), r.how);
        },
        py::arg("bundle"), py::arg("engine") = py::none(), py::arg("want_sha") = py::none());

    m.def(
        "load_bundle",
        [](const std::string& bundle, std::optional<std::string> engine) {
            tv::m2::LoadedBundle b = tv::m2::load_bundle(bundle, engine);
            // Copies canon into a fresh 1-D float32 NumPy array, so the result owns its data and
            // does not depend on the LoadedBundle, which is destroyed on return.
            py::array_t<float> canon(static_cast<py::ssize_t>(b.canon.size()));
            std::copy(b.canon.begin(), b.canon.end(), canon.mutable_data());
            return py::make_tuple(b.tfl_paths, b.label, canon);
        },
        py::arg("bundle"), py::arg("engine") = py::none());
}
