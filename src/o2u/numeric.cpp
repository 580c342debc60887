#include "o2u/numeric.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "o2u/core/np_rules.h"
#include "o2u/nparray.h"

namespace tv::o2u {

// ---- half precision ---------------------------------------------------------

uint16_t float_to_half_bits(float x) {
    uint32_t f;
    std::memcpy(&f, &x, sizeof f);
    const auto sign = static_cast<uint16_t>((f >> 16) & 0x8000u);
    const uint32_t exp = (f >> 23) & 0xffu;
    const uint32_t mant = f & 0x7fffffu;
    if (exp == 0xffu) {  // infinity or NaN
        if (mant == 0) return sign | 0x7c00u;
        return static_cast<uint16_t>(sign | 0x7e00u | (mant >> 13));
    }
    const int e = static_cast<int>(exp) - 127 + 15;  // biased half exponent
    if (e >= 31) return sign | 0x7c00u;              // beyond 65504 before rounding
    if (e <= 0) {
        // Half subnormal (unit 2**-24) or zero. Below 2**-25 everything rounds to zero.
        if (e < -10) return sign;
        const uint32_t m = mant | 0x800000u;  // 24 significant bits
        const int shift = 126 - static_cast<int>(exp);  // 14 .. 24
        uint32_t q = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (q & 1u))) ++q;  // may carry into the smallest normal
        return static_cast<uint16_t>(sign | q);
    }
    uint32_t q = mant >> 13;
    const uint32_t rem = mant & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (q & 1u))) ++q;
    // A carry out of the significand bumps the exponent; 30 + carry gives infinity.
    return static_cast<uint16_t>(sign | ((static_cast<uint32_t>(e) << 10) + q));
}

float half_bits_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    const uint32_t mant = h & 0x3ffu;
    uint32_t f;
    if (exp == 0) {
        if (mant == 0) {
            f = sign;
        } else {
            const float v = std::ldexp(static_cast<float>(mant), -24);  // exact
            return sign ? -v : v;
        }
    } else if (exp == 31) {
        f = sign | 0x7f800000u | (mant << 13) | (mant ? 0x400000u : 0u);
    } else {
        f = sign | ((exp - 15 + 127) << 23) | (mant << 13);
    }
    float out;
    std::memcpy(&out, &f, sizeof out);
    return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The F16C round trip gives the same bits as f16_round for every float32
// (round to nearest even, overflow to infinity, quiet NaN with the top
// payload bits), eight values at a time.
__attribute__((target("avx,f16c"))) static size_t f16_round_f16c(float* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(p + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_ps(p + i, _mm256_cvtph_ps(h));
    }
    return i;
}
#endif

void f16_round_inplace(float* p, size_t n) {
    size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has_f16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    if (has_f16c) i = f16_round_f16c(p, n);
#endif
    for (; i < n; ++i) p[i] = f16_round(p[i]);
}

// ---- NumPy's sums, powers and products -----------------------------------------

namespace {

double pairwise_block(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

// A NumPy array over C++ memory (no copy; the caller keeps the memory alive).
py::array_t<double> borrow(const double* p, const std::vector<py::ssize_t>& shape) {
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t s = sizeof(double);
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = s;
        s *= shape[i];
    }
    // A base object keeps pybind11 from copying the data.
    return py::array_t<double>(shape, strides, p, py::capsule(p, [](void*) {}));
}

}  // namespace

double pairwise_sum(const double* a, size_t n) { return 0.0 + pairwise_block(a, n); }

void np_int_power(const double* x, size_t n, long p, double* out) {
    if (n == 0) return;
    if (p == 2) {  // NumPy turns `** 2` into its square loop
        for (size_t i = 0; i < n; ++i) out[i] = x[i] * x[i];
        return;
    }
    const auto sn = static_cast<py::ssize_t>(n);
    py::array_t<double> xa = borrow(x, {sn});
    py::array_t<double> oa = borrow(out, {sn});
    numpy().attr("power")(xa, py::int_(p), py::arg("out") = oa);
}

void np_matmul3(const double* a, const double* b, size_t n, double* out) {
    if (n == 0) return;
    const auto sn = static_cast<py::ssize_t>(n);
    numpy().attr("matmul")(borrow(a, {sn, 3, 3}), borrow(b, {sn, 3, 3}), py::arg("out") = borrow(out, {sn, 3, 3}));
}

// ---- z-score -------------------------------------------------------------------

void zscore(const double* b64, size_t n, float* out) {
    const double nd = static_cast<double>(n);
    const double mean = pairwise_sum(b64, n) / nd;
    std::vector<double> dev(n);
    for (size_t i = 0; i < n; ++i) dev[i] = b64[i] - mean;
    std::vector<double> sq(n);
    for (size_t i = 0; i < n; ++i) sq[i] = dev[i] * dev[i];
    const double var = pairwise_sum(sq.data(), n) / nd;
    const float eps = 1e-7f;
    const float root = std::sqrt(static_cast<float>(var) + eps);
    const float inv = 1.0f / root;
    const double inv64 = static_cast<double>(inv);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(dev[i] * inv64);
}

// ---- B-splines ---------------------------------------------------------------------

namespace {

using u128 = unsigned __int128;

u128 binomial(int n, int k) {
    u128 r = 1;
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
    if (p < 0) value_error("factorial() not defined for negative values");
    check_degree(p);
    if (p == 0) {
        for (size_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? x[i] : (x[i] >= 0.0 && x[i] < 1.0 ? 1.0 : 0.0);
        return;
    }
    std::vector<double> s(n, 0.0), clipped(n), powered(n);
    for (int k = 0; k <= p + 1; ++k) {
        const double coef = (k % 2 ? -1.0 : 1.0) * to_double(binomial(p + 1, k));
        const double kd = static_cast<double>(k);
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i] - kd;
            clipped[i] = (v >= 0.0 || std::isnan(v)) ? v : 0.0;  // np.maximum(v, 0)
        }
        np_int_power(clipped.data(), n, p, powered.data());
        for (size_t i = 0; i < n; ++i) s[i] = s[i] + coef * powered[i];
    }
    const double fact = to_double(factorial(p));
    for (size_t i = 0; i < n; ++i) out[i] = s[i] / fact;
}

std::vector<double> bspline_weights(const double* u, size_t n, int p) {
    if (p < 0) value_error("need at least one array to stack");
    check_degree(p);
    const size_t m = static_cast<size_t>(p) + 1;
    std::vector<double> w(n * m);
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
        for (size_t i = 0; i < n; ++i) shifted[i] = (u[i] + pd) - static_cast<double>(j);
        cardinal_bspline(shifted.data(), n, p, col.data());
        for (size_t i = 0; i < n; ++i) w[i * m + j] = col[i];
    }
    return w;
}

// ---- onset-gap code ---------------------------------------------------------------

namespace {

size_t searchsorted_left(const double* arr, size_t len, double key) {
    size_t lo = 0, hi = len;
    while (lo < hi) {
        const size_t mid = lo + ((hi - lo) >> 1);
        if (np_less(arr[mid], key)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::string index_error_text(long long index, size_t size) {
    return "index " + std::to_string(index) + " is out of bounds for axis 0 with size " + std::to_string(size);
}

}  // namespace

std::vector<double> current_tbins() {
    py::object bins = py::module_::import("talvorin._o2u.host").attr("TBINS");
    std::vector<double> edges;
    for (py::handle e : bins) edges.push_back(py::float_(py::reinterpret_borrow<py::object>(e)).cast<double>());
    return edges;
}

py::array_t<float> tau_feat_code(double tau, bool started) {
    const std::vector<double> edges = current_tbins();
    const size_t k = tau_feat_index(tau, started, edges);
    auto x = new_array<float>({static_cast<py::ssize_t>(2 * (edges.size() - 1))});
    x.mutable_data()[k] = 1.0f;
    return x;
}

// ---- knot path ----------------------------------------------------------------------

void path_delta_rows(const KnotPath& kp, const double* p, size_t n, double* out) {
    const size_t W = kp.w;
    auto rate = [&](size_t col) { return kp.n_u == 1 ? kp.u[0] : kp.u[col]; };
    for (size_t i = 0; i < n; ++i) {
        const double q = p[i];
        double* row = out + i * W;
        if (q <= 0.0) {
            if (kp.k_c < 2) index_error(index_error_text(1, kp.k_c));
            if (kp.k_d < 2) index_error(index_error_text(1, kp.k_d));
            const double m = 1e-9 > kp.c[1] ? 1e-9 : kp.c[1];
            const double f = q / m;
            const double* d1 = kp.d + W;
            for (size_t k = 0; k < W; ++k) row[k] = f * d1[k];
            continue;
        }
        if (kp.k_c == 0) index_error(index_error_text(-1, 0));
        const double c_last = kp.c[kp.k_c - 1];
        if (q >= c_last) {
            if (kp.k_d == 0) index_error(index_error_text(-1, 0));
            if (kp.n_u != 1 && kp.n_u != W) {
                value_error("path_delta: the end rate must be one number or a row of " + std::to_string(W) +
                            " values");
            }
            const double dq = q - c_last;
            const double* dl = kp.d + (kp.k_d - 1) * W;
            for (size_t k = 0; k < W; ++k) row[k] = dl[k] + dq * rate(k);
            continue;
        }
        const size_t j = searchsorted_left(kp.c, kp.k_c, q);
        if (j == 0) {
            value_error("path_delta: position " + py_float_repr(q) + " lies between 0 and the first knot " +
                        py_float_repr(kp.c[0]));
        }
        if (j >= kp.k_c) index_error(index_error_text(static_cast<long long>(j), kp.k_c));  // a NaN position
        if (j >= kp.k_d) index_error(index_error_text(static_cast<long long>(j), kp.k_d));
        double span = kp.c[j] - kp.c[j - 1];
        if (1e-12 > span) span = 1e-12;
        const double wgt = (q - kp.c[j - 1]) / span;
        const double* d0 = kp.d + (j - 1) * W;
        const double* d1 = kp.d + j * W;
        for (size_t k = 0; k < W; ++k) row[k] = d0[k] + wgt * (d1[k] - d0[k]);
    }
}

// ---- rotations ------------------------------------------------------------------------

void rotvec_to_rotmat_rows(const double* w, size_t n, double* out) {
    std::vector<double> K(n * 9), KK(n * 9);
    std::vector<double> A(n), B(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = w[3 * i], y = w[3 * i + 1], z = w[3 * i + 2];
        const double theta = std::sqrt((x * x + y * y) + z * z);
        double* k = &K[9 * i];
        k[0] = 0.0, k[1] = -z, k[2] = y;
        k[3] = z, k[4] = 0.0, k[5] = -x;
        k[6] = -y, k[7] = x, k[8] = 0.0;
        const bool small = theta < 1e-8;
        const double ts = small ? 1.0 : theta;
        A[i] = small ? 1.0 : std::sin(ts) / ts;
        B[i] = small ? 0.5 : (1.0 - std::cos(ts)) / (ts * ts);
    }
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
    PyObject* idx = PyNumber_Index(p.ptr());
    if (!idx) throw py::error_already_set();
    py::int_ v = py::reinterpret_steal<py::int_>(idx);
    int overflow = 0;
    const long long d = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0 || d > kMaxSplineDegree) {
        value_error("B-spline degree " + py::str(v).cast<std::string>() + " is too large (at most " +
                    std::to_string(kMaxSplineDegree) + ")");
    }
    if (overflow < 0 || d < 0) return -1;
    return static_cast<int>(d);
}

}  // namespace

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
    if (n == 0) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) != 0) throw py::error_already_set();
        return py::array_t<float>(shape_of(b64));
    }
    const py::ssize_t nd = b64.ndim();
    std::vector<py::ssize_t> perm(static_cast<size_t>(nd));
    for (py::ssize_t i = 0; i < nd; ++i) perm[static_cast<size_t>(i)] = i;
    std::stable_sort(perm.begin(), perm.end(),
                     [&](py::ssize_t a, py::ssize_t b) { return b64.strides(a) > b64.strides(b); });
    std::vector<py::ssize_t> inverse(perm.size());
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
    const int eq3 = PyObject_RichCompareBool(p.ptr(), py::int_(3).ptr(), Py_EQ);
    if (eq3 < 0) throw py::error_already_set();
    const int deg = eq3 ? 3 : degree_of(p);
    auto c = as_c_double(us);
    std::vector<py::ssize_t> shape = shape_of(us);
    std::vector<double> w = bspline_weights(c.data(), static_cast<size_t>(c.size()), deg);
    shape.push_back(deg + 1);
    py::array_t<double> out(shape);
    std::copy(w.begin(), w.end(), out.mutable_data());
    return out;
}

py::array_t<float> tau_feat(py::handle tau, py::handle started) {
    const double t = py::float_(py::reinterpret_borrow<py::object>(tau)).cast<double>();
    const int truth = PyObject_IsTrue(started.ptr());
    if (truth < 0) throw py::error_already_set();
    return tau_feat_code(t, truth != 0);
}

py::array_t<double> path_delta(py::handle p, py::handle d, py::handle c, py::handle u) {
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
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(W)});
    path_delta_rows(kp, pc.data(), n, out.mutable_data());
    return out;
}

py::array_t<double> rotvec_to_rotmat(py::handle w) {
    py::array rows = np_asarray(w, "float64").attr("reshape")(-1, 3);
    auto c = as_c_double(rows);
    const auto n = static_cast<py::ssize_t>(c.shape(0));
    py::array_t<double> out({n, py::ssize_t{3}, py::ssize_t{3}});
    rotvec_to_rotmat_rows(c.data(), static_cast<size_t>(n), out.mutable_data());
    return out;
}

}  // namespace tv::o2u
