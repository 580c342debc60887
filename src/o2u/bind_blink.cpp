// Bindings of the blink and eye process (Y3COpen, Y3XBOpen) and of the
// bank-frame retrieval (Retr).
#include "o2u/py.h"

#include <string>

#include "common/errors.h"
#include "o2u/bindings.h"
#include "o2u/blink.h"
#include "o2u/retrieval.h"

namespace tv::o2u {

namespace {

// Adds a read-write Python property for one int64 field of Y3COpen::st, chosen by pointer to
// member; with non_negative set, the setter raises ValueError on a negative value before storing
// anything.
template <class Cls>
void counter(Cls& cls, const char* name, int64_t BlinkCounters::*field, bool non_negative = false) {
    // The getter and setter take Y3COpen, so the same properties also serve Y3XBOpen, which is
    // registered with Y3COpen as its base.
    cls.def_property(
        name, [field](const Y3COpen& y) { return y.st.*field; },
        [field, name, non_negative](Y3COpen& y, int64_t v) {
            if (non_negative && v < 0) tv::value_error(std::string(name) + " must be a non-negative count");
            y.st.*field = v;
        });
}

}  // namespace

void bind_blink(py::module_& m) {
    py::class_<Y3COpen, std::shared_ptr<Y3COpen>> y3(m, "Y3COpen", "Streaming blink and eye process of one avatar.");
    // Ten arguments, positional or by keyword; only ehyst and keep_onsets have defaults.
    y3.def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                    py::object, py::object>(),
           py::arg("g"), py::arg("emap"), py::arg("P"), py::arg("d"), py::arg("c"), py::arg("seed"), py::arg("shift"),
           py::arg("noise"), py::arg("ehyst") = 0.95, py::arg("keep_onsets") = 64)
        .def("add", &Y3COpen::add, py::arg("rows"), py::arg("fp"), py::arg("fe"),
             "Feeds one block of motion rows and blink features.")
        .def("_f_need", &Y3COpen::f_need, py::arg("hi"))
        .def("_hazard", &Y3COpen::hazard)
        .def("_base", &Y3COpen::base)
        .def("_eyes", &Y3COpen::eyes, py::arg("out"), py::arg("Rr"), py::arg("keys"), py::arg("EYE4"))
        .def("pop", &Y3COpen::pop, py::arg("EYE4"),
             "Every finished row with its eye columns written, and the eye levels; None when none.")
        .def_readonly("g", &Y3COpen::g)
        .def_readonly("emap", &Y3COpen::emap)
        .def_readonly("P", &Y3COpen::P)
        .def_readonly("d", &Y3COpen::d)
        .def_readonly("c", &Y3COpen::c)
        .def_readonly("shift", &Y3COpen::shift)
        .def_readonly("ehyst", &Y3COpen::ehyst)
        .def_readonly("noise", &Y3COpen::noise)
        .def_readonly("rng", &Y3COpen::rng)
        .def_readonly("pool_f", &Y3COpen::pool_f)
        .def_readonly("pool_s", &Y3COpen::pool_s)
        .def_readonly("NX", &Y3COpen::NX)
        .def_readonly("B", &Y3COpen::B)
        .def_readonly("V", &Y3COpen::V)
        .def_readonly("aw", &Y3COpen::aw)
        .def_readonly("amin", &Y3COpen::amin)
        .def_readonly("f", &Y3COpen::f)
        .def_readonly("on", &Y3COpen::on)
        .def_readonly("cs_last", &Y3COpen::cs_last)
        .def_readonly("cs", &Y3COpen::cs)
        .def_readonly("pend", &Y3COpen::pend)
        .def_property("last", &Y3COpen::last_obj, &Y3COpen::set_last)
        .def_property("prev", &Y3COpen::prev_obj, &Y3COpen::set_prev);
    // Each property takes its BlinkCounters field's name; keep_onsets alone refuses negative
    // values.
    counter(y3, "fb", &BlinkCounters::fb);
    counter(y3, "n_on", &BlinkCounters::n_on);
    counter(y3, "th", &BlinkCounters::th);
    counter(y3, "keep_onsets", &BlinkCounters::keep_onsets, true);
    counter(y3, "cb", &BlinkCounters::cb);
    counter(y3, "n", &BlinkCounters::n);
    counter(y3, "done", &BlinkCounters::done);

    // With Y3COpen as its Python base, Y3XBOpen inherits add, pop, the read-only fields and the
    // counter properties.
    py::class_<Y3XBOpen, Y3COpen, std::shared_ptr<Y3XBOpen>>(
        m, "Y3XBOpen", "Blink and eye process with an eye cross-calibration; both eyes share one level.")
        .def(py::init([](py::args args, py::kwargs kwargs) {
            // xc is keyword-only and required: it is checked for and taken out of kwargs by hand,
            // and its absence raises a TypeError worded like Python's own.
            if (!kwargs.contains("xc")) {
                tv::type_error("Y3XBOpen.__init__() missing 1 required keyword-only argument: 'xc'");
            }
            py::object xc = kwargs["xc"];
            py::kwargs rest;
            for (auto item : kwargs) {
                // Every other keyword passes on unchanged; keys are compared as str.
                if (py::str(item.first).cast<std::string>() != "xc") rest[item.first] = item.second;
            }
            // The result is indexed 0..9 and passed in that order, with xc added last.
            auto v = bind_y3copen_args("Y3XBOpen", args, rest);
            return std::make_shared<Y3XBOpen>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], xc);
        }))
        .def_readonly("xc", &Y3XBOpen::xc);
}

// Registers Retr held by shared_ptr: hyst defaults to 0.85, prev can be read and set through
// prev_obj and set_prev, and the other fields are read-only.
void bind_retrieval(py::module_& m) {
    py::class_<Retr, std::shared_ptr<Retr>>(m, "Retr", "Bank-frame retrieval with hysteresis.")
        .def(py::init<py::handle, py::handle>(), py::arg("idn"), py::arg("hyst") = 0.85)
        .def("__call__", &Retr::operator(), py::arg("keys"), "One bank index per key, in key order.")
        .def_readonly("Kb", &Retr::Kb)
        .def_readonly("proj", &Retr::proj)
        .def_readonly("mu", &Retr::mu)
        .def_readonly("sd", &Retr::sd)
        .def_readonly("hyst", &Retr::hyst)
        .def_property("prev", &Retr::prev_obj, &Retr::set_prev);
}

}  // namespace tv::o2u
