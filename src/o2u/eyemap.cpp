#include "o2u/eyemap.h"

#include <cmath>
#include <string>

#include "common/errors.h"
#include "o2u/nparray.h"

namespace tv::o2u {

// ---- np.interp ----------------------------------------------------------------

namespace {

constexpr py::ssize_t kLikelyInCache = 8;

// NumPy's binary_search_with_guess: the index j with xp[j] <= key < xp[j+1],
// -1 below xp[0], m above xp[m-1].
py::ssize_t search_with_guess(double key, const double* arr, py::ssize_t len, py::ssize_t guess) {
    py::ssize_t imin = 0;
    py::ssize_t imax = len;
    if (key > arr[len - 1]) return len;
    if (key < arr[0]) return -1;
    if (len <= 4) {
        py::ssize_t i = 1;
        for (; i < len && key >= arr[i]; ++i) {
        }
        return i - 1;
    }
    if (guess > len - 3) guess = len - 3;
    if (guess < 1) guess = 1;
    if (key < arr[guess]) {
        if (key < arr[guess - 1]) {
            imax = guess - 1;
            if (guess > kLikelyInCache && key >= arr[guess - kLikelyInCache]) imin = guess - kLikelyInCache;
        } else {
            return guess - 1;
        }
    } else {
        if (key < arr[guess + 1]) return guess;
        if (key < arr[guess + 2]) return guess + 1;
        imin = guess + 2;
        if (guess < len - kLikelyInCache - 1 && key < arr[guess + kLikelyInCache]) imax = guess + kLikelyInCache;
    }
    while (imin < imax) {
        const py::ssize_t imid = imin + ((imax - imin) >> 1);
        if (key >= arr[imid]) imin = imid + 1;
        else imax = imid;
    }
    return imin - 1;
}

}  // namespace

void np_interp(const double* x, size_t n, const double* xp, const double* fp, size_t m, double* out) {
    if (m == 0) value_error("array of sample points is empty");
    const auto len = static_cast<py::ssize_t>(m);
    const double left = fp[0], right = fp[m - 1];
    if (m == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = x[i] < xp[0] ? left : (x[i] > xp[0] ? right : fp[0]);
        return;
    }
    py::ssize_t j = 0;
    for (size_t i = 0; i < n; ++i) {
        const double xv = x[i];
        if (std::isnan(xv)) {
            out[i] = xv;
            continue;
        }
        j = search_with_guess(xv, xp, len, j);
        if (j == -1) {
            out[i] = left;
        } else if (j == len) {
            out[i] = right;
        } else if (j == len - 1) {
            out[i] = fp[j];
        } else if (xp[j] == xv) {
            out[i] = fp[j];
        } else {
            const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
            double v = slope * (xv - xp[j]) + fp[j];
            if (std::isnan(v)) {
                v = slope * (xv - xp[j + 1]) + fp[j + 1];
                if (std::isnan(v) && fp[j] == fp[j + 1]) v = fp[j];
            }
            out[i] = v;
        }
    }
}

double np_interp1(double x, const double* xp, const double* fp, size_t m) {
    double out;
    np_interp(&x, 1, xp, fp, m, &out);
    return out;
}

// ---- EyeMap ----------------------------------------------------------------------

namespace {

py::array_t<double> from_vector(const std::vector<double>& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

[[noreturn]] void mask_mismatch(py::ssize_t axis_size, py::ssize_t mask_size) {
    index_error("boolean index did not match indexed array along axis 0; size of axis is " +
                std::to_string(axis_size) + " but size of corresponding boolean axis is " + std::to_string(mask_size));
}

}  // namespace

EyeMap::EyeMap(py::handle e_img, py::handle P_, py::handle a_ref_) {
    P = np_asarray(P_, "float64");
    py::array e = np_asarray(e_img, "float64");
    const double a_ref = py::float_(py::reinterpret_borrow<py::object>(a_ref_)).cast<double>();
    auto pc = as_c_double(P);
    if (pc.ndim() != 1) index_error("too many indices for array: the eye-level parameters must be one-dimensional");
    for (int s = 0; s < 2; ++s) {
        // Column s (NumPy's indexing errors for a table with too few columns).
        py::object col_obj = e[py::make_tuple(py::slice(py::none(), py::none(), py::none()), s)];
        auto col = as_c_double(col_obj);
        const auto rows = col.size();
        if (rows == 0) index_error("index 0 is out of bounds for axis 0 with size 0");
        if (rows != pc.size()) mask_mismatch(pc.size(), rows);
        const double* v = col.data();
        std::vector<double> env(static_cast<size_t>(rows));
        env[0] = v[0];
        for (py::ssize_t i = 1; i < rows; ++i) {
            const double prev = env[i - 1];
            env[i] = (prev >= v[i] || std::isnan(prev)) ? prev : v[i];  // np.maximum.accumulate
        }
        std::vector<double> ek, pk;
        for (py::ssize_t i = 0; i < rows; ++i) {
            if (i == 0 || env[i] - env[i - 1] > 0.001) {
                ek.push_back(env[i]);
                pk.push_back(pc.data()[i]);
            }
        }
        knots[s] = {from_vector(ek), from_vector(pk)};
        rest[s] = env[0];
        A[s] = env[rows - 1] < a_ref ? env[rows - 1] : a_ref;
    }
}

void EyeMap::key(const double* f, size_t n, double* out) const {
    std::vector<double> y(n), col(n);
    for (int s = 0; s < 2; ++s) {
        const auto& [ek, pk] = knots[s];
        const auto m = static_cast<size_t>(ek.size());
        if (m < 2) {
            for (size_t i = 0; i < n; ++i) out[2 * i + s] = 0.0;
            continue;
        }
        const double span = A[s] - rest[s];
        for (size_t i = 0; i < n; ++i) {
            const double fi = (f[i] >= 0.0 || std::isnan(f[i])) ? f[i] : 0.0;  // np.maximum(f, 0.0)
            y[i] = rest[s] + fi * span;
        }
        np_interp(y.data(), n, ek.data(), pk.data(), m, col.data());
        for (size_t i = 0; i < n; ++i) out[2 * i + s] = col[i];
    }
}

py::array_t<double> EyeMap::key(py::handle f) const {
    const py::ssize_t n = PyObject_Length(f.ptr());  // a plain number has no length: TypeError
    if (n < 0) throw py::error_already_set();
    auto fc = as_c_double(np_asarray(f, "float64"));
    if (fc.ndim() != 1 || fc.shape(0) != n) value_error("EyeMap.key: f must be a one-dimensional sequence of numbers");
    py::array_t<double> out({n, py::ssize_t{2}});
    key(fc.data(), static_cast<size_t>(n), out.mutable_data());
    return out;
}

py::list EyeMap::knots_list() const {
    py::list l;
    for (const auto& [ek, pk] : knots) l.append(py::make_tuple(ek, pk));
    return l;
}

py::list EyeMap::A_list() const { return py::cast(std::vector<double>(A.begin(), A.end())); }

py::list EyeMap::rest_list() const { return py::cast(std::vector<double>(rest.begin(), rest.end())); }

// ---- XCal ---------------------------------------------------------------------------

XCal::XCal(py::handle m_, py::handle P_) {
    P = py::array_t<double>::ensure(np_asarray(P_, "float64"));
    E = PyObject_Length(P.ptr());
    if (E < 0) throw py::error_already_set();
    if (P.ndim() != 1) value_error("XCal: the eye-level parameters must be one-dimensional");
    py::array m = np_asarray(m_, "float64");
    bool ok = m.ndim() == 1 && m.shape(0) == E - 1;
    if (ok) {
        auto mc = as_c_double(m);
        for (py::ssize_t i = 0; i < mc.size(); ++i) ok = ok && std::isfinite(mc.data()[i]);
    }
    if (!ok) value_error("xcal_m must hold " + std::to_string(E - 1) + " finite floats");
    auto mc = as_c_double(m);
    a = py::array_t<double>(E);
    b = py::array_t<double>(E);
    s = py::array_t<double>(E);
    double *pa = a.mutable_data(), *pb = b.mutable_data(), *ps = s.mutable_data();
    for (py::ssize_t i = 0; i < E; ++i) {
        pa[i] = static_cast<double>(i);
        pb[i] = i == 0 ? 0.0 : mc.data()[i - 1];
        ps[i] = 0.5 * (pa[i] + pb[i]);
    }
}

void XCal::lev(const double* p, size_t n, double* out) const {
    auto pc = as_c_double(P);
    np_interp(p, n, pc.data(), a.data(), static_cast<size_t>(E), out);
}

void XCal::par(const double* lv, size_t n, double* out) const {
    auto pc = as_c_double(P);
    np_interp(lv, n, a.data(), pc.data(), static_cast<size_t>(E), out);
}

void XCal::keys(const double* kfl, size_t n, double* out) const {
    std::vector<double> c0(n), c1(n), l0(n), l1(n), sstar(n), astar(n), bstar(n), p0(n), p1(n);
    for (size_t i = 0; i < n; ++i) {
        c0[i] = kfl[2 * i];
        c1[i] = kfl[2 * i + 1];
    }
    lev(c0.data(), n, l0.data());
    lev(c1.data(), n, l1.data());
    for (size_t i = 0; i < n; ++i) sstar[i] = 0.5 * (l0[i] + l1[i]);
    // Midpoints that rise by more than 1e-9 over the entry just before (kept or not).
    std::vector<double> ks, ka;
    const double* ps = s.data();
    const double* pa = a.data();
    for (py::ssize_t i = 0; i < E; ++i) {
        if (i == 0 || ps[i] - ps[i - 1] > 1e-9) {
            ks.push_back(ps[i]);
            ka.push_back(pa[i]);
        }
    }
    np_interp(sstar.data(), n, ks.data(), ka.data(), ks.size(), astar.data());
    np_interp(astar.data(), n, a.data(), b.data(), static_cast<size_t>(E), bstar.data());
    par(astar.data(), n, p0.data());
    par(bstar.data(), n, p1.data());
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = p0[i];
        out[2 * i + 1] = p1[i];
    }
}

namespace {

template <class Fn>
py::object map_values(py::handle x, Fn fn) {
    py::array xs = np_asarray(x, "float64");
    auto c = as_c_double(xs);
    py::array_t<double> out(shape_of(xs));
    fn(c.data(), static_cast<size_t>(c.size()), out.mutable_data());
    if (xs.ndim() == 0) return np_float64(out.data()[0]);
    return out;
}

}  // namespace

py::object XCal::lev(py::handle p) const {
    return map_values(p, [this](const double* v, size_t n, double* o) { lev(v, n, o); });
}

py::object XCal::par(py::handle lv) const {
    return map_values(lv, [this](const double* v, size_t n, double* o) { par(v, n, o); });
}

py::array_t<double> XCal::keys(py::handle kfl) const {
    py::array k = np_asarray(kfl, "float64");
    if (k.ndim() != 2) {
        index_error("too many indices for array: array is " + std::to_string(k.ndim()) +
                    "-dimensional, but 2 were indexed");
    }
    if (k.shape(1) < 2) index_error("index 1 is out of bounds for axis 1 with size " + std::to_string(k.shape(1)));
    // The first two columns, row-major.
    py::object first_two = k[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 2, 1))];
    auto kc = as_c_double(first_two);
    const py::ssize_t n = k.shape(0);
    py::array_t<double> out({n, py::ssize_t{2}});
    keys(kc.data(), static_cast<size_t>(n), out.mutable_data());
    return out;
}

}  // namespace tv::o2u
