// talvorin._o2u.host: binds the full-body classes; the logic lives beside it.
// Names are bound in the module's definition order (constants first).
#include <pybind11/eval.h>

#include "o2u/py.h"

#include "common/py_errors.h"
#include "o2u/bindings.h"
#include "o2u/core/constants.h"
#include "o2u/eyemap.h"
#include "o2u/identity.h"
#include "o2u/numeric.h"
#include "o2u/ort.h"
#include "o2u/pack.h"
#include "o2u/seeds.h"
#include "o2u/y3params.h"

namespace tv::o2u {

namespace {

// Python-level functions carrying the annotations of their interface
// (stored as texts), forwarding to the bound C++ implementations.
constexpr const char* kAnnotatedWrappers = R"PY(
from __future__ import annotations

def _bind(impl_md5, impl_item_seed, impl_seed_of, impl_trunk_exact):
    def _md5(s: str) -> int:
        return impl_md5(s)

    def item_seed(key: str) -> int:
        return impl_item_seed(key)

    def seed_of(tag: str, key: str) -> int:
        return impl_seed_of(tag, key)

    def trunk_exact(trunk_crop_r, R, R0=None) -> bool:
        return impl_trunk_exact(trunk_crop_r, R, R0)

    for f in (_md5, item_seed, seed_of, trunk_exact):
        f.__qualname__ = f.__name__
    return _md5, item_seed, seed_of, trunk_exact
)PY";

// A null session pointer becomes None; otherwise the session's Python object is returned.
py::object session_or_none(const ort::SessionPtr& s) { return s ? s->handle() : py::object(py::none()); }

}  // namespace

// The module's attributes are created in this function's order, so each group is placed in
// sequence.
void bind_module(py::module_& m) {
    m.doc() = "Full-body models, motion processes and frame renderer of the ondrel2-unified family.";
    tv::register_error_translator();

    // Standard modules and NumPy (NumPy must be importable for the module to load).
    py::module_ math = py::module_::import("math");
    // The standard modules are kept as module attributes; an import failure here, including
    // NumPy's, makes loading the module fail.
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("json") = py::module_::import("json");
    m.attr("math") = math;
    m.attr("os") = py::module_::import("os");
    m.attr("np") = py::module_::import("numpy");

    // Constants come first in the module's attribute order.
    m.attr("HOP") = kHop;
    m.attr("C") = kBlocksPerToken;
    m.attr("SWIN") = kEncoderWindow;
    m.attr("TW") = kAlignWindow;
    m.attr("SP8") = kColumnsPerBlock;
    // Each kGroups pair becomes a 2-tuple inside one tuple.
    py::tuple groups(kGroups.size());
    for (size_t i = 0; i < kGroups.size(); ++i) groups[i] = py::make_tuple(kGroups[i].first, kGroups[i].second);
    m.attr("GROUPS") = groups;
    // Exposed as a Python list of ints copied from kOnsetGapBins.
    m.attr("TBINS") = py::cast(std::vector<int64_t>(kOnsetGapBins.begin(), kOnsetGapBins.end()));
    // Computed from math.pi: 180 / pi, about 57.2958.
    m.attr("RAD2DEG") = 180.0 / math.attr("pi").cast<double>();
    m.attr("BURN") = kBurnIn;
    m.attr("ROT") = py::make_tuple(kRotCols[0], kRotCols[1], kRotCols[2]);

    // 1-3 seed helpers, 13 trunk_exact: annotated Python wrappers over C++.
    py::cpp_function md5_impl([](py::handle s) { return md5_seed(s); });
    // Each lambda takes plain handles; the Python wrappers below supply the annotations and names.
    py::cpp_function item_seed_impl([](py::handle k) { return item_seed(k); });
    py::cpp_function seed_of_impl([](py::handle t, py::handle k) { return seed_of(t, k); });
    py::cpp_function trunk_exact_impl(
        [](py::handle crop, py::handle R, py::handle R0) { return trunk_exact(crop, R, R0); });
    // __name__ is set so that the functions defined by exec report this module as their
    // __module__; __builtins__ lets the executed text run.
    py::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kAnnotatedWrappers, scope);
    // _bind returns the four wrappers in the order _md5, item_seed, seed_of, trunk_exact, which
    // the indexes below follow.
    py::tuple wrapped = scope["_bind"](md5_impl, item_seed_impl, seed_of_impl, trunk_exact_impl);

    // wrapped[3] is held back until after ort_session so that trunk_exact takes its place in the
    // attribute order.
    m.attr("_md5") = wrapped[0];
    m.attr("item_seed") = wrapped[1];
    m.attr("seed_of") = wrapped[2];

    // 4-10 numeric helpers.
    m.def("f16rt", &f16rt, py::arg("x"), "float32 -> float16 -> float32 round trip.");
    m.def("zscore_native", &zscore_native, py::arg("buf"), "Standardise a whole buffer to float32.");
    m.def("_Np", &Np, py::arg("x"), py::arg("p"), "Cardinal B-spline of integer degree p.");
    // p defaults to 3, the cubic case.
    m.def("bweights", &bweights, py::arg("u"), py::arg("p") = 3, "Uniform B-spline weights at fractions u.");
    m.def("tau_feat", &tau_feat, py::arg("tau"), py::arg("started"), "One-hot code of the onset gap.");
    m.def("path_delta", &path_delta, py::arg("p"), py::arg("d"), py::arg("c"), py::arg("u"),
          "Piecewise-linear knot path with a linear start and a constant-rate continuation.");
    m.def("rotvec_to_rotmat", &rotvec_to_rotmat, py::arg("w"), "Rotation vectors to rotation matrices.");

    // 11 ort_session, 12 LEGACY_TRUNK_CROP_R, 13 trunk_exact.
    m.def(
        "ort_session", [](py::handle path, py::handle threads) { return ort::Session::open(path, threads)->handle(); },
        py::arg("path"), py::arg("threads") = 1, "A new ONNX Runtime session with the module's settings.");
    // Bound between ort_session and trunk_exact to keep the numbered order.
    m.attr("LEGACY_TRUNK_CROP_R") = kLegacyTrunkCropR;
    m.attr("trunk_exact") = wrapped[3];

    // 14 Pack (Y3Params is registered first so that Pack.y3 has its Python type;
    // the module attribute itself follows Pack, as row 15).
    py::class_<Y3Params, std::shared_ptr<Y3Params>> y3(m, "Y3Params", "Blink-process parameters from y3fit.json.");
    // The class is registered now so that Pack.y3 converts to a known Python type. It is then
    // removed from the module and set again after Pack, at its own place in the order.
    py::object y3_type = m.attr("Y3Params");
    py::delattr(m, "Y3Params");

    // All fields are read-only; each s_* property gives None when that session was not opened.
    py::class_<Pack, std::shared_ptr<Pack>>(m, "Pack", "A full-body asset pack, read-only once loaded.")
        .def(py::init<py::object, py::object>(), py::arg("root"), py::arg("threads") = 1)
        .def("stitch", &Pack::stitch, py::arg("xs"), py::arg("xd"))
        .def_readonly("root", &Pack::root)
        .def_readonly("j", &Pack::j)
        .def_readonly("a", &Pack::a)
        .def_readonly("R", &Pack::R)
        .def_readonly("F", &Pack::F)
        .def_readonly("W_TOK", &Pack::W_TOK)
        .def_readonly("det_dims", &Pack::det_dims)
        .def_readonly("DRV", &Pack::DRV)
        .def_readonly("EYE4", &Pack::EYE4)
        .def_readonly("DRIVEN", &Pack::DRIVEN)
        .def_readonly("RKEY", &Pack::RKEY)
        .def_readonly("EYE_DIMS", &Pack::EYE_DIMS)
        .def_readonly("base69", &Pack::base69)
        .def_readonly("W", &Pack::W)
        .def_readonly("P", &Pack::P)
        .def_readonly("d", &Pack::d)
        .def_readonly("c", &Pack::c)
        .def_readonly("pca_mu", &Pack::pca_mu)
        .def_readonly("pca_V", &Pack::pca_V)
        .def_readonly("h", &Pack::h)
        .def_readonly("stw", &Pack::stw_py)
        .def_readonly("y3", &Pack::y3)
        .def_property_readonly("s_trunk", [](const Pack& p) { return session_or_none(p.s_trunk); })
        .def_property_readonly("s_head", [](const Pack& p) { return session_or_none(p.s_head); })
        .def_property_readonly("s_det", [](const Pack& p) { return session_or_none(p.s_det); })
        .def_property_readonly("s_hctx", [](const Pack& p) { return session_or_none(p.s_hctx); })
        .def_property_readonly("s_hdraw", [](const Pack& p) { return session_or_none(p.s_hdraw); })
        .def_readonly("flow_dims", &Pack::flow_dims)
        .def_property_readonly("s_dflow", [](const Pack& p) { return session_or_none(p.s_dflow); })
        .def_readonly("flow_D", &Pack::flow_D)
        .def_readonly("motion_path", &Pack::motion_path)
        .def_readonly("lite_path", &Pack::lite_path)
        .def_readonly("trunk_in", &Pack::trunk_in)
        .def_readonly("trunk_out", &Pack::trunk_out);

    // 15 Y3Params.
    y3.def(py::init<py::handle, py::handle>(), py::arg("r"), py::arg("cal") = "eo")
        .def_readonly("w", &Y3Params::w)
        .def_readonly("b", &Y3Params::b)
        .def_readonly("mu_x", &Y3Params::mu_x)
        .def_readonly("sd_x", &Y3Params::sd_x)
        .def_readonly("lib", &Y3Params::lib)
        .def_readonly("pre", &Y3Params::pre)
        .def_readonly("flut", &Y3Params::flut)
        .def_readonly("q", &Y3Params::q)
        .def_readonly("k", &Y3Params::k)
        .def_readonly("u", &Y3Params::u)
        .def_readonly("res", &Y3Params::res)
        .def_readonly("REF", &Y3Params::REF)
        .def_readonly("aw", &Y3Params::aw);
    // Restores the Y3Params attribute removed above, now after Pack.
    m.attr("Y3Params") = y3_type;

    // 16 Identity, 17 cone.
    py::class_<Identity, std::shared_ptr<Identity>>(m, "Identity", "One avatar's full-body arrays.")
        .def(py::init<py::handle, py::object>(), py::arg("npz"), py::arg("doc"))
        .def_readonly("doc", &Identity::doc)
        .def_readonly("src", &Identity::src)
        .def_readonly("idv", &Identity::idv)
        .def_readonly("pose", &Identity::pose)
        .def_readonly("shift", &Identity::shift)
        .def_readonly("e_img", &Identity::e_img)
        .def_readonly("xcal_m", &Identity::xcal_m)
        .def_readonly("bank_key", &Identity::bank_key)
        .def_readonly("bank_sd", &Identity::bank_sd)
        .def_readonly("bank_proj", &Identity::bank_proj)
        .def_readonly("bank_mu", &Identity::bank_mu)
        .def_readonly("roi_m", &Identity::roi_m)
        .def_readonly("roi_e", &Identity::roi_e)
        .def_readonly("r", &Identity::r)
        .def_readonly("planes", &Identity::planes);
    // cone is bound as a module function after the Identity class.
    m.def("cone", &cone, py::arg("P"), "Values and second differences of image planes (N, C, H, W).");

    // 18 EyeMap, 19 XCal.
    py::class_<EyeMap, std::shared_ptr<EyeMap>>(m, "EyeMap", "Per-eye map from closure amount to eye parameter.")
        .def(py::init<py::handle, py::handle, py::handle>(), py::arg("e_img"), py::arg("P"), py::arg("a_ref") = 0.73)
        .def("key", py::overload_cast<py::handle>(&EyeMap::key, py::const_), py::arg("f"))
        .def_readonly("P", &EyeMap::P)
        .def_property_readonly("knots", &EyeMap::knots_list)
        .def_property_readonly("A", &EyeMap::A_list)
        .def_property_readonly("rest", &EyeMap::rest_list);
    // The three methods bind only the const handle overloads of XCal.
    py::class_<XCal, std::shared_ptr<XCal>>(m, "XCal", "Cross-calibration of the two eyes' levels.")
        .def(py::init<py::handle, py::handle>(), py::arg("m"), py::arg("P"))
        .def("lev", py::overload_cast<py::handle>(&XCal::lev, py::const_), py::arg("p"))
        .def("par", py::overload_cast<py::handle>(&XCal::par, py::const_), py::arg("lv"))
        .def("keys", py::overload_cast<py::handle>(&XCal::keys, py::const_), py::arg("kfl"))
        .def_readonly("P", &XCal::P)
        .def_readonly("E", &XCal::E)
        .def_readonly("a", &XCal::a)
        .def_readonly("b", &XCal::b)
        .def_readonly("s", &XCal::s);

    // 20-26 noise sources, AR(2) noise, encoders, driven and head motion.
    bind_motion(m);

    // 27-29 blink process and bank-frame retrieval.
    bind_blink(m);
    // Bound after the blink process, keeping the numbered order.
    bind_retrieval(m);

    // 30 keypoint composition.
    bind_compose(m);

    // 31 eye keypoint rows taken from the eye bank.
    m.attr("ROWS_L") = py::make_tuple(kEyeRowsLeft[0], kEyeRowsLeft[1]);
    // Two-element tuples of eye row indexes for each side.
    m.attr("ROWS_R") = py::make_tuple(kEyeRowsRight[0], kEyeRowsRight[1]);

    // 32 Renderer, 33 _composite, 34 pose_track.
    bind_renderer(m);
}

}  // namespace tv::o2u

// The extension's init function is named host; all its work is done in bind_module.
PYBIND11_MODULE(host, m) { tv::o2u::bind_module(m); }
