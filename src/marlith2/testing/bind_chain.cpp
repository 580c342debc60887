// Test bindings: the LiteRT model chain, the decoder-input builder and the
// streaming renderer.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <map>

#include "marlith2/chain.h"
#include "marlith2/color.h"
#include "marlith2/dec_inputs.h"
#include "marlith2/renderer.h"
#include "marlith2/python/litert_py.h"
#include "marlith2/testing/bindings.h"
#include "marlith2/testing/tensor_py.h"

namespace py = pybind11;
using tv::m2::Tensor;
using tv::m2::testing::from_numpy;
using tv::m2::testing::to_numpy;

namespace tv::m2::testing {

// The renderer's internals that the tests read (and the chunk clock they set).
struct RendererAccess {
    static int64_t need(int64_t ci) { return Renderer::need(ci); }
    static std::vector<float> window(const Renderer& r, int64_t ci) { return r.window(ci); }
    static const float* buf(const Renderer& r) { return r.buf_; }
    static int64_t buf_len(const Renderer& r) { return r.buf_len_; }
    static const Tensor& hist(const Renderer& r) { return r.hist_; }
    static const std::optional<Tensor>& prev_lat(const Renderer& r) { return r.prev_lat_; }
    // Pointers to members, so that def_readonly and def_readwrite below can bind the renderer's
    // private fields directly.
    static constexpr auto buf_base = &Renderer::buf_base_;
    static constexpr auto fed_samples = &Renderer::fed_samples_;
    static constexpr auto audio_compaction_samples = &Renderer::audio_compaction_samples_;
    static constexpr auto ci = &Renderer::ci_;
    static constexpr auto px_frame = &Renderer::px_frame_;
    static constexpr auto c_wall = &Renderer::c_wall_;
    static constexpr auto c_n = &Renderer::c_n_;
};

}  // namespace tv::m2::testing

namespace {

using tv::m2::testing::RendererAccess;

// A single str or path-like object is taken as one path; anything else is iterated, and each
// element passes through os.fspath.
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

// Frame records as Python pairs (index, read-only memoryview of the frame's
// bytes): one NumPy array per chunk, one view per frame, shared by records of
// the same frame.
py::list records_py(const std::vector<tv::m2::FrameRecord>& recs) {
    py::list out;
    // Caches one NumPy array per chunk and one memoryview per (chunk, frame), so records that
    // repeat a frame share one Python object.
    std::map<const tv::m2::RgbChunk*, py::array> arrays;
    std::map<std::pair<const tv::m2::RgbChunk*, int64_t>, py::object> views;
    for (const auto& r : recs) {
        const tv::m2::RgbChunk* c = r.chunk.get();
        auto a = arrays.find(c);
        if (a == arrays.end()) {
            // The array spans the chunk as n rows of FrameRecord::size() bytes, starting at
            // frame(0). r.chunk is its owner, so the chunk's memory lives as long as Python holds
            // the array.
            py::array arr = tv::numpy_view(
                c->frame(0), {static_cast<py::ssize_t>(c->n), static_cast<py::ssize_t>(tv::m2::FrameRecord::size())},
                r.chunk, tv::ViewAccess::ReadOnly);
            a = arrays.emplace(c, arr).first;
        }
        auto key = std::make_pair(c, r.k);
        auto v = views.find(key);
        if (v == views.end())
            v = views.emplace(key, py::module_::import("builtins").attr("memoryview")(a->second[py::int_(r.k)])).first;
        // Each record becomes a pair of its index and that view, in record order.
        out.append(py::make_tuple(r.index, v->second));
    }
    return out;
}

std::shared_ptr<const tv::m2::ColorCorrect> color_from(py::object cc) {
    // None means no colour correction and is passed on as a null pointer.
    if (cc.is_none()) return nullptr;
    return cc.cast<std::shared_ptr<tv::m2::ColorCorrect>>();
}

}  // namespace

void tv::m2::testing::bind_chain(pybind11::module_& m) {
    py::class_<tv::m2::LitertChain, std::shared_ptr<tv::m2::LitertChain>>(m, "LitertChain")
        .def(py::init([](py::handle paths, py::handle canon, int threads, py::object factory) {
                 // The chain receives canon as a pointer and a value count.
                 Tensor c = from_numpy(canon);
                 tv::m2::litert::InterpreterFactory f;
                 // Without a factory, a default-constructed InterpreterFactory is passed on.
                 if (!factory.is_none()) f = tv::m2::litert::python_factory(factory);
                 return std::make_shared<tv::m2::LitertChain>(path_list(paths), c.data, c.size(), threads, f);
             }),
             py::arg("tflite_paths"), py::arg("canon"), py::arg("threads"), py::arg("interpreter_factory") = py::none())
        .def("new_hist", [](const tv::m2::LitertChain& c) { return to_numpy(c.new_hist()); })
        .def_static("shift_hist",
                    [](py::array h, py::handle lat) {
                        // A writeable view, so shift_hist changes the caller's NumPy array in
                        // place.
                        Tensor t = tv::m2::testing::writeable_view(h);
                        tv::m2::LitertChain::shift_hist(t, from_numpy(lat));
                    })
        .def("run_enc", [](tv::m2::LitertChain& c, py::handle x) { return to_numpy(c.run_enc(from_numpy(x))); })
        .def("run_tok", [](tv::m2::LitertChain& c, py::handle x) { return to_numpy(c.run_tok(from_numpy(x))); })
        .def("run_step",
             [](tv::m2::LitertChain& c, py::handle h, py::handle a) {
                 return to_numpy(c.run_step(from_numpy(h), from_numpy(a)));
             })
        .def("run_dec_frames",
             [](tv::m2::LitertChain& c, py::handle xs, int64_t n) {
                 py::list out;
                 // Each decoded frame becomes its own NumPy array in the returned list.
                 for (const auto& f : c.run_dec_frames(from_numpy(xs), n)) out.append(to_numpy(f));
                 return out;
             })
        .def("run_dec_batch",
             [](tv::m2::LitertChain& c, py::handle xs, int64_t n) { return to_numpy(c.run_dec_batch(from_numpy(xs), n)); })
        .def_property_readonly("_hist_key", &tv::m2::LitertChain::hist_key)
        .def_property_readonly("_atok_key", &tv::m2::LitertChain::atok_key)
        .def_property_readonly("canon", [](const tv::m2::LitertChain& c) { return to_numpy(c.canon()); })
        .def_property_readonly("n_interpreters", &tv::m2::LitertChain::interpreter_count);

    m.def(
        "build_dec_inputs",
        [](py::list lats, int64_t blk, py::object prev) {
            std::vector<Tensor> ls;
            for (auto l : lats) ls.push_back(from_numpy(l));
            Tensor p;
            if (!prev.is_none()) p = from_numpy(prev);
            // prev_lat is passed as a pointer only when it was given; otherwise p stays
            // default-constructed and unused.
            auto r = tv::m2::build_dec_inputs(ls, blk, prev.is_none() ? nullptr : &p);
            // Returns the pair (xs, n) from the builder's result.
            return py::make_tuple(to_numpy(r.xs), r.n);
        },
        py::arg("lats"), py::arg("blk"), py::arg("prev_lat") = py::none());

    py::class_<tv::m2::Renderer>(m, "Renderer")
        .def(py::init([](std::shared_ptr<tv::m2::LitertChain> chain, py::object cc) {
                 // The renderer receives the chain's shared pointer along with the optional colour
                 // correction.
                 return std::make_unique<tv::m2::Renderer>(std::move(chain), color_from(cc));
             }),
             py::arg("chain"), py::arg("cc") = py::none())
        .def("feed",
             [](tv::m2::Renderer& r, py::handle pcm) {
                 py::module_ np = py::module_::import("numpy");
                 // asarray gives a float32 array whatever the input's element type.
                 py::array a = np.attr("asarray")(pcm, py::arg("dtype") = np.attr("float32"));
                 // Empty input returns before the ndim check, so an empty array of any rank is
                 // accepted without an error.
                 if (a.size() == 0) return;
                 if (a.ndim() != 1) tv::value_error("one-dimensional PCM required");
                 // The stride in bytes is passed along, so a strided one-dimensional view is fed
                 // without first being made contiguous.
                 r.feed(a.data(), static_cast<size_t>(a.size()), a.strides(0));
             })
        .def("ready_chunks", [](tv::m2::Renderer& r) { return records_py(r.ready_chunks()); })
        .def("flush_chunks", [](tv::m2::Renderer& r) { return records_py(r.flush_chunks()); })
        .def("reset", &tv::m2::Renderer::reset)
        .def("rtf", &tv::m2::Renderer::rtf)
        .def_static("_need", &RendererAccess::need)
        .def("_window",
             [](const tv::m2::Renderer& r, int64_t ci) {
                 auto w = RendererAccess::window(r, ci);
                 // No base object is given, so pybind11 copies the window into the new array and
                 // the local vector may then go away.
                 return py::array_t<float>(static_cast<py::ssize_t>(w.size()), w.data());
             })
        .def_property_readonly("chain", &tv::m2::Renderer::chain)
        .def_property_readonly("cc",
                               [](const tv::m2::Renderer& r) {
                                   // The const is cast away because the class is registered with a
                                   // non-const shared_ptr holder.
                                   return std::const_pointer_cast<tv::m2::ColorCorrect>(r.cc_shared());
                               })
        .def_property_readonly("rgb_threads", &tv::m2::Renderer::rgb_threads)
        .def_property_readonly("buf",
                               [](const tv::m2::Renderer& r) {
                                   // Built without a base, so this is a copy of the current buffer
                                   // rather than a live view.
                                   return py::array_t<float>(static_cast<py::ssize_t>(RendererAccess::buf_len(r)),
                                                            RendererAccess::buf(r));
                               })
        .def_readonly("buf_base", RendererAccess::buf_base)
        .def_readonly("fed_samples", RendererAccess::fed_samples)
        .def_readonly("audio_compaction_samples", RendererAccess::audio_compaction_samples)
        .def_readonly("ci", RendererAccess::ci)
        .def_readonly("px_frame", RendererAccess::px_frame)
        .def_property_readonly("hist", [](const tv::m2::Renderer& r) { return to_numpy(RendererAccess::hist(r)); })
        .def_property_readonly("prev_lat",
                               [](const tv::m2::Renderer& r) -> py::object {
                                   // None until the renderer holds a previous latent.
                                   if (!RendererAccess::prev_lat(r)) return py::none();
                                   return to_numpy(*RendererAccess::prev_lat(r));
                               })
        .def_readwrite("_c_wall", RendererAccess::c_wall)
        .def_readwrite("_c_n", RendererAccess::c_n)
        .def_property_readonly("last_chunk_times", [](const tv::m2::Renderer& r) {
            // The timings of the last chunk as a dict with the keys total, models, rgb and
            // release.
            const auto& t = r.last_chunk_times();
            return py::dict(py::arg("total") = t.total, py::arg("models") = t.models, py::arg("rgb") = t.rgb,
                            py::arg("release") = t.release);
        });
}
