/*
 * Builds the blink-process parameters from a parsed y3fit document. The hazard weights and feature
 * scales are read from it, and the bias is shifted by the chosen calibration's delta. The
 * closure-profile library is filtered to profiles that end near zero, with levels and pool flags
 * filtered alike. Scalars, the resid object and the AWIN windows are copied as they are.
 */
#include "o2u/y3params.h"

#include "o2u/int_field.h"
#include "o2u/nparray.h"

namespace tv::o2u {

Y3Params::Y3Params(py::handle r_, py::handle cal) {
    py::module_ np = numpy();
    py::object r = py::reinterpret_borrow<py::object>(r_);
    py::object hazard = r["hazard"];
    w = np.attr("array")(hazard["w"]);
    const double bias = py::float_(hazard["b"]).cast<double>();
    // A calibration name missing from hazard["cal"] raises the document's own lookup error.
    const double delta = py::float_(hazard["cal"][cal]["delta"]).cast<double>();
    b = bias + delta;
    mu_x = np.attr("array")(hazard["mu_x"]);
    sd_x = np.attr("array")(hazard["sd_x"]);

    py::object lib_all = np.attr("array")(r["lib_rel"], py::arg("dtype") = "float64");
    py::object pre_all = np.attr("array")(r["lib_pre"], py::arg("dtype") = "float64");
    py::object flut_all = np.attr("array")(r["lib_flut"], py::arg("dtype") = "bool");
    // A profile stays when its last value lies within 0.05 of zero (NaN does not).
    py::object last = lib_all[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)];
    py::object keep = np.attr("less_equal")(np.attr("abs")(last), 0.05);
    py::object lib_kept = lib_all[keep];
    py::object pre_kept = pre_all[keep];
    py::object flut_kept = flut_all[keep];
    lib = py::array_t<double>::ensure(lib_kept);
    pre = py::array_t<double>::ensure(pre_kept);
    flut = py::array_t<bool>::ensure(flut_kept);

    q = py::float_(r["q_flut_val"]).cast<double>();
    // k is fixed here, not read from the document.
    k = 150;
    u = np.attr("array")(r["u"]);
    res = r["resid"];
    REF = int_field(r["REFRACT"], "REFRACT");
    py::list windows;
    for (py::handle entry : r["causal"]["AWIN"]) {
        // Each AWIN entry becomes a tuple; an entry that is not a sequence raises TypeError.
        windows.append(steal_or_raise(PySequence_Tuple(entry.ptr())));
    }
    aw = windows;
}

}  // namespace tv::o2u
