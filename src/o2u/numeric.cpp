/*
 * Turns Python values into new NumPy arrays by way of plain C++ loops: each module function
 * converts its inputs to C-contiguous float64 or float32 arrays, fills a new output array and
 * returns it. Integer powers and stacked 3 x 3 products are handed back to NumPy through borrowed
 * views of the C++ buffers, so those steps give NumPy's own bits. B-spline values use the
 * truncated power form with exact 128-bit binomials and factorials, and degree 3 weights use a
 * closed cubic. The onset-gap code reads TBINS from the host module at every call.
 */
#include "o2u/numeric.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/numpy_view.h"
#include "o2u/core/blink_core.h"
#include "o2u/nparray.h"

namespace tv::o2u {

// ---- NumPy's powers and products -----------------------------------------

void np_int_power(const double* x, size_t n, long p, double* out) {
    if (n == 0) return;
    // Squaring inline skips the Python call and still gives x[i] * x[i], the value NumPy's square
    // loop gives.
    if (p == 2) {  // NumPy turns `** 2` into its square loop
        for (size_t i = 0; i < n; ++i) out[i] = x[i] * x[i];
        return;
    }
    const auto sn = static_cast<py::ssize_t>(n);
    // Borrowed views let np.power write its results straight into `out` with no copy back.
    py::array_t<double> xa = tv::numpy_borrow(x, {sn});
    py::array_t<double> oa = tv::numpy_borrow(out, {sn});
    numpy().attr("power")(xa, py::int_(p), py::arg("out") = oa);
}

void np_matmul3(const double* a, const double* b, size_t n, double* out) {
    if (n == 0) return;
    const auto sn = static_cast<py::ssize_t>(n);
    numpy().attr("matmul")(tv::numpy_borrow(a, {sn, 3, 3}), tv::numpy_borrow(b, {sn, 3, 3}),
                           py::arg("out") = tv::numpy_borrow(out, {sn, 3, 3}));
}

// ---- B-splines ---------------------------------------------------------------------

namespace {

using u128 = unsigned __int128;

u128 binomial(int n, int k) {
    u128 r = 1;
    // After step i, r equals C(n-k+i, i), so each division is exact; C(4, 2) runs 1*3/1 = 3, then
    // 3*4/2 = 6.
    for (int i = 1; i <= k; ++i) r = r * static_cast<u128>(n - k + i) / static_cast<u128>(i);  // exact at every step
    return r;
}

u128 factorial(int p) {
    u128 r = 1;
    for (int i = 2; i <= p; ++i) r *= static_cast<u128>(i);
    return r;
}

// Python's int -> float conversion rounds to nearest even; so does GCC's.
double to_double(u128 v) { return static_cast<double>(v); }

void check_degree(int p) {
    if (p > kMaxSplineDegree) {
        value_error("B-spline degree " + std::to_string(p) + " is too large (at most " +
                    std::to_string(kMaxSplineDegree) + ")");
    }
}

}  // namespace

void cardinal_bspline(const double* x, size_t n, int p, double* out) {
    // The message matches math.factorial's error for a negative argument.
    if (p < 0) value_error("factorial() not defined for negative values");
    check_degree(p);
    if (p == 0) {
        // Degree 0 is the half-open box: 0.0 gives 1 and 1.0 gives 0, while NaN is passed through
        // unchanged.
        for (size_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? x[i] : (x[i] >= 0.0 && x[i] < 1.0 ? 1.0 : 0.0);
        return;
    }
    std::vector<double> s(n, 0.0), clipped(n), powered(n);
    // The sum is over k = 0..p+1 of (-1)^k C(p+1, k) max(x-k, 0)^p, divided by p!. For p = 1 and x
    // = 0.5 only k = 0 adds anything: 0.5, and 0.5 / 1! = 0.5.
    for (int k = 0; k <= p + 1; ++k) {
        const double coef = (k % 2 ? -1.0 : 1.0) * to_double(binomial(p + 1, k));
        const double kd = static_cast<double>(k);
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i] - kd;
            // NaN is kept, as np.maximum propagates it, rather than clipped to zero.
            clipped[i] = (v >= 0.0 || std::isnan(v)) ? v : 0.0;  // np.maximum(v, 0)
        }
        np_int_power(clipped.data(), n, p, powered.data());
        // Terms are added in order of k, one pass per k, the same order as a NumPy expression
        // summing the columns.
        for (size_t i = 0; i < n; ++i) s[i] = s[i] + coef * powered[i];
    }
    const double fact = to_double(factorial(p));
    for (size_t i = 0; i < n; ++i) out[i] = s[i] / fact;
}

std::vector<double> bspline_weights(const double* u, size_t n, int p) {
    // A negative degree would leave p+1 ≤ 0 columns; the error text is the one np.stack gives for
    // no arrays.
    if (p < 0) value_error("need at least one array to stack");
    check_degree(p);
    const size_t m = static_cast<size_t>(p) + 1;
    std::vector<double> w(n * m);
    // Closed cubic. At u = 0 the weights are 1/6, 4/6, 1/6 and 0, summing to 1, and the rows shift
    // weight rightward as u grows to 1.
    if (p == 3) {
        std::vector<double> u3(n), om(n), om3(n);
        np_int_power(u, n, 3, u3.data());
        for (size_t i = 0; i < n; ++i) om[i] = 1.0 - u[i];
        np_int_power(om.data(), n, 3, om3.data());
        for (size_t i = 0; i < n; ++i) {
            const double uu = u[i] * u[i];
            const double w0 = om3[i];
            const double w1 = (3.0 * u3[i] - 6.0 * uu) + 4.0;
            const double w2 = ((-3.0 * u3[i] + 3.0 * uu) + 3.0 * u[i]) + 1.0;
            const double w3 = u3[i];
            w[i * 4 + 0] = w0 / 6.0;
            w[i * 4 + 1] = w1 / 6.0;
            w[i * 4 + 2] = w2 / 6.0;
            w[i * 4 + 3] = w3 / 6.0;
        }
        return w;
    }
    std::vector<double> shifted(n), col(n);
    const double pd = static_cast<double>(p);
    for (size_t j = 0; j < m; ++j) {
        // Column j is N_p(u + p - j), earliest control point first. For p = 1 and u = 0.25, j = 0
        // gives N_1(1.25) = 0.75 and j = 1 gives N_1(0.25) = 0.25.
        for (size_t i = 0; i < n; ++i) shifted[i] = (u[i] + pd) - static_cast<double>(j);
        cardinal_bspline(shifted.data(), n, p, col.data());
        for (size_t i = 0; i < n; ++i) w[i * m + j] = col[i];
    }
    return w;
}

// ---- onset-gap code ---------------------------------------------------------------

std::vector<double> current_tbins() {
    // The lookup runs on every call, so a new TBINS assigned on the Python side takes effect at
    // once.
    py::object bins = py::module_::import("talvorin._o2u.host").attr("TBINS");
    std::vector<double> edges;
    for (py::handle e : bins) edges.push_back(py::float_(py::reinterpret_borrow<py::object>(e)).cast<double>());
    return edges;
}

py::array_t<float> tau_feat_code(double tau, bool started) {
    const std::vector<double> edges = current_tbins();
    const size_t k = tau_feat_index(tau, started, edges);
    // The code has twice the number of bins: it is all zero except a one at the index
    // tau_feat_index chose.
    auto x = new_array<float>({static_cast<py::ssize_t>(2 * (edges.size() - 1))});
    x.mutable_data()[k] = 1.0f;
    return x;
}

// ---- rotations ------------------------------------------------------------------------

void rotvec_to_rotmat_rows(const double* w, size_t n, double* out) {
    // Rodrigues: R = I + A K + B K², where K is the cross-product matrix of w, A = sin θ/θ and B =
    // (1 - cos θ)/θ².
    std::vector<double> K(n * 9), KK(n * 9);
    std::vector<double> A(n), B(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = w[3 * i], y = w[3 * i + 1], z = w[3 * i + 2];
        const double theta = std::sqrt((x * x + y * y) + z * z);
        double* k = &K[9 * i];
        k[0] = 0.0, k[1] = -z, k[2] = y;
        k[3] = z, k[4] = 0.0, k[5] = -x;
        k[6] = -y, k[7] = x, k[8] = 0.0;
        // Below 1e-8 the limits sin θ/θ → 1 and (1 - cos θ)/θ² → 1/2 are used, which avoids 0/0 at
        // the zero vector.
        const bool small = theta < 1e-8;
        const double ts = small ? 1.0 : theta;
        A[i] = small ? 1.0 : std::sin(ts) / ts;
        B[i] = small ? 0.5 : (1.0 - std::cos(ts)) / (ts * ts);
    }
    // K² comes from np.matmul so that its products are NumPy's.
    np_matmul3(K.data(), K.data(), n, KK.data());
    for (size_t i = 0; i < n; ++i) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const size_t e = 9 * i + 3 * r + c;
                const double eye = r == c ? 1.0 : 0.0;
                out[e] = (eye + A[i] * K[e]) + B[i] * KK[e];
            }
        }
    }
}

// ---- module functions -------------------------------------------------------------------

namespace {

int degree_of(py::handle p) {
    // Exact integers only, as math.comb/math.factorial take them.
    py::object v = steal_or_raise(PyNumber_Index(p.ptr()));
    int overflow = 0;
    const long long d = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // Too large is a ValueError that quotes the caller's value, even one too big for long long.
    if (overflow > 0 || d > kMaxSplineDegree) {
        value_error("B-spline degree " + py::str(v).cast<std::string>() + " is too large (at most " +
                    std::to_string(kMaxSplineDegree) + ")");
    }
    // Any negative degree becomes -1, so the kernel raises its own negative-degree error. For
    // example, -5 reaches cardinal_bspline and raises the factorial message.
    if (overflow < 0 || d < 0) return -1;
    return static_cast<int>(d);
}

}  // namespace

// Each float32 value is rounded by f16_round; the output keeps the input's shape.
py::array_t<float> f16rt(py::handle x) {
    py::array src = np_asarray(x, "float32");
    auto c = as_c_float(src);
    py::array_t<float> out(shape_of(src));
    const float* in = c.data();
    float* o = out.mutable_data();
    for (py::ssize_t i = 0; i < c.size(); ++i) o[i] = f16_round(in[i]);
    return out;
}

py::array_t<float> zscore_native(py::handle buf) {
    // buf.astype: a new dense float64 array laid out like buf. NumPy sums it
    // in memory order, so the work runs on the axes sorted by stride (a
    // row-major view of the same memory) and the result gets buf's layout.
    py::array b64 = np_astype(buf, "float64");
    const auto n = static_cast<size_t>(b64.size());
    // An empty input gives NumPy's empty-mean warning and an empty float32 array of the same
    // shape.
    if (n == 0) {
        status_or_raise(PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1));
        return py::array_t<float>(shape_of(b64));
    }
    const py::ssize_t nd = b64.ndim();
    std::vector<py::ssize_t> perm(static_cast<size_t>(nd));
    for (py::ssize_t i = 0; i < nd; ++i) perm[static_cast<size_t>(i)] = i;
    // Sorting axes by descending stride puts them in memory order; ties keep axis order. A
    // Fortran-ordered 2 x 3 float64 array has strides (8, 16), which gives perm (1, 0) and a
    // row-major 3 x 2 view.
    std::stable_sort(perm.begin(), perm.end(),
                     [&](py::ssize_t a, py::ssize_t b) { return b64.strides(a) > b64.strides(b); });
    std::vector<py::ssize_t> inverse(perm.size());
    // inverse undoes perm, so the final transpose returns the caller's axis order.
    for (size_t i = 0; i < perm.size(); ++i) inverse[static_cast<size_t>(perm[i])] = static_cast<py::ssize_t>(i);
    py::array memory_view = b64.attr("transpose")(py::tuple(py::cast(perm)));
    auto flat = as_c_double(memory_view);  // no copy: the view is already row-major
    py::array_t<float> out_t(shape_of(memory_view));
    zscore(flat.data(), n, out_t.mutable_data());
    return out_t.attr("transpose")(py::tuple(py::cast(inverse)));
}

py::array_t<double> Np(py::handle x, py::handle p) {
    py::array xs = np_asarray(x, "float64");
    const int deg = degree_of(p);
    auto c = as_c_double(xs);
    py::array_t<double> out(shape_of(xs));
    cardinal_bspline(c.data(), static_cast<size_t>(c.size()), deg, out.mutable_data());
    return out;
}

py::array_t<double> bweights(py::handle u, py::handle p) {
    py::array us = np_asarray(u, "float64");
    // Comparing with 3 by Python equality first lets 3.0, or anything equal to 3, take the cubic
    // path, which degree_of would refuse.
    const int eq3 = status_or_raise(PyObject_RichCompareBool(p.ptr(), py::int_(3).ptr(), Py_EQ));
    const int deg = eq3 ? 3 : degree_of(p);
    auto c = as_c_double(us);
    std::vector<py::ssize_t> shape = shape_of(us);
    std::vector<double> w = bspline_weights(c.data(), static_cast<size_t>(c.size()), deg);
    // The weights add a trailing axis of length p+1 after u's shape.
    shape.push_back(deg + 1);
    py::array_t<double> out(shape);
    std::copy(w.begin(), w.end(), out.mutable_data());
    return out;
}

py::array_t<float> tau_feat(py::handle tau, py::handle started) {
    const double t = py::float_(py::reinterpret_borrow<py::object>(tau)).cast<double>();
    // Python truthiness decides `started`; an object whose __bool__ raises passes the error on.
    const int truth = status_or_raise(PyObject_IsTrue(started.ptr()));
    return tau_feat_code(t, truth != 0);
}

py::array_t<double> path_delta(py::handle p, py::handle d, py::handle c, py::handle u) {
    // atleast_1d turns a scalar position into one row of output.
    py::array ps = numpy().attr("atleast_1d")(np_asarray(p, "float64"));
    if (ps.ndim() != 1) value_error("path_delta: positions must be a scalar or one-dimensional");
    auto pc = as_c_double(ps);
    auto dc = as_c_double(np_asarray(d, "float64"));
    // The row width is d's second dimension: missing is an index error, as for d.shape[1].
    if (dc.ndim() < 2) index_error("path_delta: the knot values have no second dimension (knots x values)");
    if (dc.ndim() > 2) value_error("path_delta: the knot values must be two-dimensional (knots x values)");
    auto cc = as_c_double(np_asarray(c, "float64"));
    if (cc.ndim() != 1) value_error("path_delta: the knot positions must be one-dimensional");
    auto uc = as_c_double(np_asarray(u, "float64"));
    const auto W = static_cast<size_t>(dc.shape(1));
    size_t n_u = static_cast<size_t>(uc.size());
    // A row of W values may carry leading axes of length 1, as NumPy broadcasting allows.
    if (n_u != 1 && !(uc.ndim() >= 1 && static_cast<size_t>(uc.shape(uc.ndim() - 1)) == n_u)) n_u = SIZE_MAX;  // refused where a position needs it
    KnotPath kp{dc.data(), static_cast<size_t>(dc.shape(0)), W, cc.data(), static_cast<size_t>(cc.size()), uc.data(),
                n_u};
    const auto n = static_cast<size_t>(pc.size());
    // One output row of W values per position.
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(W)});
    path_delta_rows(kp, pc.data(), n, out.mutable_data());
    return out;
}

py::array_t<double> rotvec_to_rotmat(py::handle w) {
    // Any input whose size is a multiple of 3 works: shape (2, 2, 3) becomes 4 vectors and a (4,
    // 3, 3) result.
    py::array rows = np_asarray(w, "float64").attr("reshape")(-1, 3);
    auto c = as_c_double(rows);
    const auto n = static_cast<py::ssize_t>(c.shape(0));
    py::array_t<double> out({n, py::ssize_t{3}, py::ssize_t{3}});
    rotvec_to_rotmat_rows(c.data(), static_cast<size_t>(n), out.mutable_data());
    return out;
}

}  // namespace tv::o2u
