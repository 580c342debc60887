#include "o2u/noise.h"

#include "common/errors.h"
#include "o2u/nparray.h"

namespace tv::o2u {

namespace {

py::object default_rng(py::handle seed) { return numpy().attr("random").attr("default_rng")(seed); }

// The item of a recorded list at `i`; an exhausted list fails as Python's
// list indexing does, leaving the caller's index where it was.
py::object item_at(const py::list& items, int64_t i) {
    if (i < 0 || i >= static_cast<int64_t>(items.size())) index_error("list index out of range");
    return items[static_cast<size_t>(i)];
}

}  // namespace

py::list new_list(py::handle x) {
    py::object l = steal_or_raise(PySequence_List(x.ptr()));
    return l;
}

// ---- NumpyNoise -------------------------------------------------------------------

NumpyNoise::NumpyNoise(py::handle seed) : rng(default_rng(py::int_(py::reinterpret_borrow<py::object>(seed)))) {}

py::int_ NumpyNoise::code(py::handle pr) {
    py::object row = np_asarray(pr, "float64")[py::int_(0)];
    const py::ssize_t m = py::len(row);
    // NumPy's own division and sum, so the probabilities are NumPy's to the bit.
    py::object p = row / row.attr("sum")();
    py::object idx = rng.attr("choice")(m, py::arg("p") = p);
    return py::int_(idx);
}

py::array_t<float> NumpyNoise::u() {
    const double v = rng.attr("random")().cast<double>();
    py::array_t<float> out(1);
    out.mutable_data()[0] = static_cast<float>(v);  // nearest float32, as np.array(v, float32)
    return out;
}

py::array NumpyNoise::x0(py::handle n) {
    py::object draws = rng.attr("standard_normal")(py::make_tuple(1, n));
    return np_astype(draws, "float32");
}

// ---- RecNoise ------------------------------------------------------------------------

RecNoise::RecNoise(py::handle rec) {
    py::object r = py::reinterpret_borrow<py::object>(rec);
    codes = new_list(r[py::str("code")]);
    us = new_list(r[py::str("u")]);
    x0s = new_list(r[py::str("x0")]);
}

py::int_ RecNoise::code(py::handle /*pr*/) {
    py::int_ c(item_at(codes, ic));
    ++ic;
    return c;
}

py::array RecNoise::u() {
    py::array v = np_asarray(item_at(us, iu), "float32").attr("reshape")(1);
    ++iu;
    return v;
}

py::array RecNoise::x0(py::handle n) {
    py::array v = np_asarray(item_at(x0s, ix), "float32").attr("reshape")(1, n);
    ++ix;
    return v;
}

}  // namespace tv::o2u
