/*
 * Picks a bank frame for each query key. Retr projects the bank keys once at construction by
 * subtracting mu and multiplying by proj when proj is set. Each call projects the queries the same
 * way and computes every scaled Euclidean query-to-bank distance at once. It then passes that n by
 * K matrix, the hysteresis factor and the previous choice to choose_bank_frames. The choice it
 * returns is kept in prev for the next call, and prev_obj and set_prev expose prev to Python as an
 * int or None.
 */
#include "o2u/retrieval.h"

#include <string>

#include "common/errors.h"
#include "o2u/core/retrieval_core.h"
#include "o2u/nparray.h"

namespace tv::o2u {

namespace {

// (x - mu) @ proj, with NumPy's own arithmetic.
py::object project(py::handle x, py::handle mu, py::handle proj) {
    py::module_ np = numpy();
    return np.attr("matmul")(np.attr("subtract")(x, mu), proj);
}

}  // namespace

Retr::Retr(py::handle idn, py::handle hyst_) {
    Kb = idn.attr("bank_key");
    proj = idn.attr("bank_proj");
    mu = idn.attr("bank_mu");
    // mu is only subtracted when proj is set, so Kb and the queries always share one key space.
    if (!proj.is_none()) Kb = project(Kb, mu, proj);
    sd = idn.attr("bank_sd");
    hyst = py::reinterpret_borrow<py::object>(hyst_);
    // A new Retr starts with no previous choice.
    prev.reset();
}

py::array_t<int64_t> Retr::operator()(py::handle keys) {
    py::module_ np = numpy();
    py::object Q = np_asarray(keys, "float64");
    // An empty 1-D keys array gives an empty result and leaves prev untouched.
    if (py::array(Q).ndim() == 1 && py::array(Q).size() == 0) return py::array_t<int64_t>(0);  // no keys
    if (py::array(Q).ndim() != 2) {
        value_error("Retr: keys must be two-dimensional (frames, key width), not of shape " +
                    py::str(Q.attr("shape")).cast<std::string>());
    }
    if (!proj.is_none()) Q = project(Q, mu, proj);
    // All n x K distances at once: the scaled differences, squared and summed
    // along the key coordinates, then the square root.
    const py::slice all{py::none(), py::none(), py::none()};
    // Broadcasting Q to (n, 1, w) against Kb as (1, K, w) gives every difference as (n, K, w).
    // Dividing by sd scales each coordinate, and summing the squares over the last axis gives (n,
    // K). Example: a query (1, 2), a bank key (0, 0) and sd (1, 2) give sqrt(1 + 1), about 1.41.
    py::object diff = np.attr("subtract")(Q[py::make_tuple(all, py::none(), all)],
                                          py::reinterpret_borrow<py::object>(Kb)[py::make_tuple(py::none(), all, all)]);
    py::object scaled = np.attr("divide")(diff, sd);
    py::object D_obj = np.attr("sqrt")(np.attr("square")(scaled).attr("sum")(py::arg("axis") = -1));
    auto D = as_c_double(D_obj);
    if (D.ndim() != 2) value_error("Retr: the bank keys must be two-dimensional (bank frames, key width)");
    const py::ssize_t n = D.shape(0), K = D.shape(1);
    py::array_t<int64_t> out(n);
    if (n == 0) return out;
    // An empty bank fails in the core before the factor is read.
    const double h = K > 0 ? py::float_(hyst).cast<double>() : 0.0;
    prev = choose_bank_frames({D.data(), static_cast<size_t>(n * K)}, K, h, prev,
                              {out.mutable_data(), static_cast<size_t>(n)});
    return out;
}

py::object Retr::prev_obj() const { return prev ? py::object(py::int_(*prev)) : py::object(py::none()); }

void Retr::set_prev(py::handle v) {
    if (v.is_none()) {
        prev.reset();
        return;
    }
    // PyNumber_Index accepts ints and integer-like objects such as NumPy integers but refuses
    // floats with TypeError.
    prev = steal_or_raise(PyNumber_Index(v.ptr())).cast<int64_t>();
}

}  // namespace tv::o2u
