// Bindings of the motion-synthesis classes: noise sources, AR(2) noise rows,
// the audio encoders, the driven-motion token model and the head-motion
// generator, in the module's definition order.
#include "o2u/py.h"

#include "common/errors.h"
#include "o2u/bindings.h"
#include "o2u/ar2.h"
#include "o2u/core/constants.h"
#include "o2u/encoders.h"
#include "o2u/head_motion.h"
#include "o2u/noise.h"
#include "o2u/nparray.h"
#include "o2u/token_model.h"

namespace tv::o2u {

namespace {

// Uses Python's __index__ protocol, so ints and NumPy integers pass while floats raise TypeError;
// a value outside int64 then fails in the cast.
int64_t index_of(py::handle v) {
    py::object i = steal_or_raise(PyNumber_Index(v.ptr()));
    return i.cast<int64_t>();
}

// AR2Noise.BLOCK is read through the instance at every use, so a class or
// instance that sets its own block size is honoured.
int64_t block_of(const py::object& self) { return index_of(self.attr("BLOCK")); }

// Returns a NumPy float32 scalar rather than a Python float, so l_mu, l_sd and lprev keep float32
// type in Python.
py::object f32(float v) { return numpy().attr("float32")(v); }

}  // namespace

void bind_motion(py::module_& m) {
    // 20 NumpyNoise, 21 RecNoise.
    py::class_<NumpyNoise, std::shared_ptr<NumpyNoise>>(m, "NumpyNoise", py::dynamic_attr(),
                                                        "Head-motion noise drawn live from a seeded generator.")
        .def(py::init<py::handle>(), py::arg("seed"))
        .def("code", &NumpyNoise::code, py::arg("pr"))
        .def("u", &NumpyNoise::u)
        .def("x0", &NumpyNoise::x0, py::arg("n"))
        .def_readonly("rng", &NumpyNoise::rng);
    // RecNoise binds the same method names and arguments as NumpyNoise; its indices ic, iu and ix
    // are read-only.
    py::class_<RecNoise, std::shared_ptr<RecNoise>>(m, "RecNoise", py::dynamic_attr(),
                                                    "Head-motion noise replayed from a recording.")
        .def(py::init<py::handle>(), py::arg("rec"))
        .def("code", &RecNoise::code, py::arg("pr"))
        .def("u", &RecNoise::u)
        .def("x0", &RecNoise::x0, py::arg("n"))
        .def_readonly("codes", &RecNoise::codes)
        .def_readonly("us", &RecNoise::us)
        .def_readonly("x0s", &RecNoise::x0s)
        .def_readonly("ic", &RecNoise::ic)
        .def_readonly("iu", &RecNoise::iu)
        .def_readonly("ix", &RecNoise::ix);

    // 22 AR2Noise.
    py::class_<AR2Noise, std::shared_ptr<AR2Noise>> ar2(m, "AR2Noise", py::dynamic_attr(),
                                                         "AR(2) noise rows by absolute frame index.");
    // BLOCK is set once on the class from kAr2Block; _grow and rows read it through the instance
    // at each call, so a subclass or instance value takes precedence.
    ar2.attr("BLOCK") = kAr2Block;
    ar2.def(py::init<py::handle, py::handle>(), py::arg("res"), py::arg("seed"))
        .def(
            "_grow",
            [](py::object self, py::handle upto) { self.cast<AR2Noise&>().grow(index_of(upto), block_of(self)); },
            py::arg("upto"))
        .def(
            "rows",
            [](py::object self, py::handle t0_, py::handle t1_) -> py::object {
                // Growth goes through self._grow rather than the C++ grow, so a Python override of
                // _grow is used; AR2Noise::rows then calls grow again, which adds nothing once the
                // buffer already covers t1.
                auto& n = self.cast<AR2Noise&>();
                // Both bounds go through __index__, so a float raises TypeError before any check
                // or growth.
                const int64_t t0 = index_of(t0_), t1 = index_of(t1_);
                // The release check runs before any growth, so asking for released rows raises
                // IndexError without drawing new noise.
                if (t0 < n.b0) tv::index_error("AR2Noise: rows already released");
                // When t1 < t0 nothing is grown and rows returns an empty (0, K) array.
                if (t1 >= t0) self.attr("_grow")(t1);
                // BLOCK is read again here, after _grow has run, and rows uses it for its rule of
                // releasing once more than 4 * BLOCK rows lie before t0.
                return n.rows(t0, t1, block_of(self));
            },
            py::arg("t0"), py::arg("t1"))
        .def_property_readonly("ar", &AR2Noise::ar_list)
        .def_readonly("rng", &AR2Noise::rng)
        .def_property_readonly("state", &AR2Noise::state_list)
        .def_readonly("buf", &AR2Noise::buf)
        .def_readonly("b0", &AR2Noise::b0);

    // 23 EncPair, 24 Enc.
    py::class_<EncPair, std::shared_ptr<EncPair>>(m, "EncPair", py::dynamic_attr(),
                                                  "A private pair of audio-encoder sessions.")
        .def(py::init<py::handle, py::handle>(), py::arg("pk"), py::arg("threads") = 1)
        .def_property_readonly("s_trunk", [](const EncPair& e) { return e.s_trunk->handle(); })
        .def_property_readonly("s_head", [](const EncPair& e) { return e.s_head->handle(); })
        .def_readonly("trunk_in", &EncPair::trunk_in)
        .def_readonly("trunk_out", &EncPair::trunk_out);
    // Enc keeps the pk object it was given; block is bound directly with its four arguments.
    py::class_<Enc, std::shared_ptr<Enc>>(m, "Enc", py::dynamic_attr(), "Audio blocks to encoded features.")
        .def(py::init<py::object>(), py::arg("pk"))
        .def("block", &Enc::block, py::arg("aud"), py::arg("b0"), py::arg("B"), py::arg("R"))
        .def_readonly("pk", &Enc::pk);

    // 25 DetS.
    py::class_<DetS, std::shared_ptr<DetS>>(m, "DetS", py::dynamic_attr(), "The driven-motion token model.")
        .def(py::init<py::object, py::handle, py::handle>(), py::arg("pk"), py::arg("idv126"),
             py::arg("noise") = py::none())
        .def("_x0", &DetS::x0)
        .def(
            "step", [](py::object self, py::handle feat4) { return self.cast<DetS&>().step(self, feat4); },
            py::arg("feat4"))
        .def_readonly("pk", &DetS::pk)
        .def_readonly("mu", &DetS::mu)
        .def_readonly("sd", &DetS::sd)
        .def_readonly("idt", &DetS::idt)
        .def_readonly("feats", &DetS::feats)
        .def_readonly("hist", &DetS::hist)
        .def_readonly("rec", &DetS::rec)
        .def_readonly("rng", &DetS::rng);

    // 26 HeadL.
    py::class_<HeadL, std::shared_ptr<HeadL>>(m, "HeadL", py::dynamic_attr(), "The head-motion generator.")
        .def(py::init<py::object, py::handle, py::object, py::handle, py::handle>(), py::arg("pk"),
             py::arg("idv129"), py::arg("noise"), py::arg("cap_tokens") = 1024, py::arg("keep_tokens") = 64)
        .def("_compact", &HeadL::compact)
        .def(
            "_rows",
            [](const HeadL& hl, py::handle buf, py::handle n, py::handle D, py::handle p) {
                // n, D and p go through __index__ before reaching HeadL::rows, while buf is passed
                // on as given.
                return hl.rows(buf, index_of(n), index_of(D), index_of(p));
            },
            py::arg("buf"), py::arg("n"), py::arg("D"), py::arg("p"))
        .def(
            "step",
            [](py::object self, py::handle feat4, py::handle h) { return self.cast<HeadL&>().step(self, feat4, h); },
            py::arg("feat4"), py::arg("h"))
        .def_readonly("pk", &HeadL::pk)
        .def_readonly("noise", &HeadL::noise)
        .def_readonly("p", &HeadL::p)
        .def_readonly("nk", &HeadL::nk)
        .def_readonly("S", &HeadL::S)
        .def_readonly("D", &HeadL::D)
        .def_readonly("pf", &HeadL::pf)
        .def_readonly("nkf", &HeadL::nkf)
        .def_readonly("ncode", &HeadL::ncode)
        .def_readonly("Lc", &HeadL::Lc)
        .def_readonly("idt", &HeadL::idt)
        .def_readonly("pose_deg", &HeadL::pose_deg)
        .def_property_readonly("l_mu", [](const HeadL& hl) { return f32(hl.l_mu); })
        .def_property_readonly("l_sd", [](const HeadL& hl) { return f32(hl.l_sd); })
        .def_readonly("cap", &HeadL::cap)
        .def_readonly("keep", &HeadL::keep)
        .def_readonly("cps", &HeadL::cps)
        .def_readonly("cpf", &HeadL::cpf)
        .def_property_readonly("lprev", [](const HeadL& hl) { return f32(hl.lprev); })
        .def_readonly("hid", &HeadL::hid)
        .def_readonly("code", &HeadL::code)
        .def_readonly("k", &HeadL::k)
        .def_readonly("kb", &HeadL::kb)
        .def_readonly("nx0", &HeadL::nx0);
}

}  // namespace tv::o2u
