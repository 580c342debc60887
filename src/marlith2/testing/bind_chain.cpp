// Test bindings: the LiteRT model chain and the decoder-input builder.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "marlith2/chain.h"
#include "marlith2/dec_inputs.h"
#include "marlith2/litert_py.h"
#include "marlith2/testing/registry.h"
#include "marlith2/testing/tensor_py.h"

namespace py = pybind11;
using m2::Tensor;
using m2::testing::from_numpy;
using m2::testing::to_numpy;

namespace {

std::vector<std::string> path_list(py::handle paths) {
    py::object fspath = py::module_::import("os").attr("fspath");
    std::vector<std::string> out;
    if (py::isinstance<py::str>(paths) || py::hasattr(paths, "__fspath__")) {
        out.push_back(fspath(paths).cast<std::string>());
    } else {
        for (auto p : paths) out.push_back(fspath(p).cast<std::string>());
    }
    return out;
}

}  // namespace

TV_INTERNALS(chain) {
    py::class_<m2::LitertChain>(m, "LitertChain")
        .def(py::init([](py::handle paths, py::handle canon, int threads, py::object factory) {
                 Tensor c = from_numpy(canon);
                 m2::litert::InterpreterFactory f;
                 if (!factory.is_none()) f = m2::litert::python_factory(factory);
                 return std::make_unique<m2::LitertChain>(path_list(paths), c.data, c.size(), threads, f);
             }),
             py::arg("tflite_paths"), py::arg("canon"), py::arg("threads"), py::arg("interpreter_factory") = py::none())
        .def("new_hist", [](const m2::LitertChain& c) { return to_numpy(c.new_hist()); })
        .def_static("shift_hist",
                    [](py::array h, py::handle lat) {
                        Tensor t = m2::testing::writeable_view(h);
                        m2::LitertChain::shift_hist(t, from_numpy(lat));
                    })
        .def("run_enc", [](m2::LitertChain& c, py::handle x) { return to_numpy(c.run_enc(from_numpy(x))); })
        .def("run_tok", [](m2::LitertChain& c, py::handle x) { return to_numpy(c.run_tok(from_numpy(x))); })
        .def("run_step",
             [](m2::LitertChain& c, py::handle h, py::handle a) {
                 return to_numpy(c.run_step(from_numpy(h), from_numpy(a)));
             })
        .def("run_dec_frames",
             [](m2::LitertChain& c, py::handle xs, int64_t n) {
                 py::list out;
                 for (const auto& f : c.run_dec_frames(from_numpy(xs), n)) out.append(to_numpy(f));
                 return out;
             })
        .def("run_dec_batch",
             [](m2::LitertChain& c, py::handle xs, int64_t n) { return to_numpy(c.run_dec_batch(from_numpy(xs), n)); })
        .def_property_readonly("_hist_key", &m2::LitertChain::hist_key)
        .def_property_readonly("_atok_key", &m2::LitertChain::atok_key)
        .def_property_readonly("canon", [](const m2::LitertChain& c) { return to_numpy(c.canon()); })
        .def_property_readonly("n_interpreters", &m2::LitertChain::interpreter_count);

    m.def(
        "build_dec_inputs",
        [](py::list lats, int64_t blk, py::object prev) {
            std::vector<Tensor> ls;
            for (auto l : lats) ls.push_back(from_numpy(l));
            Tensor p;
            if (!prev.is_none()) p = from_numpy(prev);
            auto r = m2::build_dec_inputs(ls, blk, prev.is_none() ? nullptr : &p);
            return py::make_tuple(to_numpy(r.xs), r.n);
        },
        py::arg("lats"), py::arg("blk"), py::arg("prev_lat") = py::none());
}
