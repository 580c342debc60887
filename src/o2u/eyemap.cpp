/*
 * Python-facing wrappers for the eye calibration functions of eye_core. EyeMap's constructor
 * builds one curve per eye from columns 0 and 1 of the closure table against the shared parameter
 * vector P and keeps the knots as NumPy arrays; key later passes views of those arrays, with rest
 * and A, to eye_keys. XCal keeps P with nominal (0 to E-1), calibrated and midpoint level
 * positions, and each public call converts its input to contiguous float64, builds a view over
 * those arrays and calls the matching xcal_ function. Bad input raises the errors NumPy's own
 * indexing gives for the same input.
 */
#include "o2u/eyemap.h"

#include <cmath>
#include <string>

#include "common/errors.h"
#include "o2u/nparray.h"

namespace tv::o2u {

// ---- np.interp ----------------------------------------------------------------

// ---- EyeMap ----------------------------------------------------------------------

namespace {

// The values are copied into a new one-dimensional float64 array, so the curve's vectors may be
// freed afterwards.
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
        // An empty column fails here before the length comparison, even when P is empty as well.
        if (rows == 0) index_error("index 0 is out of bounds for axis 0 with size 0");
        if (rows != pc.size()) mask_mismatch(pc.size(), rows);
        // After the check above, both spans have rows entries, one parameter per closure row.
        const EyeCurve curve = eye_curve({col.data(), static_cast<size_t>(rows)},
                                         {pc.data(), static_cast<size_t>(rows)}, a_ref);
        knots[s] = {from_vector(curve.closure), from_vector(curve.param)};
        rest[s] = curve.rest;
        A[s] = curve.A;
    }
}

void EyeMap::key(const double* f, size_t n, double* out) const {
    // The views are rebuilt on each call and point into the knot arrays this object owns, so they
    // stay valid for the call.
    std::array<EyeCurveView, 2> eyes;
    for (int s = 0; s < 2; ++s) {
        const auto& [ek, pk] = knots[s];
        eyes[s] = {{ek.data(), static_cast<size_t>(ek.size())}, {pk.data(), static_cast<size_t>(pk.size())},
                   rest[s], A[s]};
    }
    // eye_keys fills 2 * n values, row-major n by 2.
    eye_keys(eyes, {f, n}, {out, 2 * n});
}

py::array_t<double> EyeMap::key(py::handle f) const {
    // The length is taken before conversion so a scalar fails with TypeError; the check after
    // conversion refuses nested input such as [[1, 2]], whose length 1 does not match a
    // one-dimensional array.
    const py::ssize_t n = status_or_raise(PyObject_Length(f.ptr()));  // a plain number has no length: TypeError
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

// Each call returns a new list, so changing it leaves the map's values as they are.
py::list EyeMap::A_list() const { return py::cast(std::vector<double>(A.begin(), A.end())); }

py::list EyeMap::rest_list() const { return py::cast(std::vector<double>(rest.begin(), rest.end())); }

// ---- XCal ---------------------------------------------------------------------------

XCal::XCal(py::handle m_, py::handle P_) {
    P = py::array_t<double>::ensure(np_asarray(P_, "float64"));
    // E is taken from len(P) before the dimension check, so a zero-dimensional P raises TypeError
    // here.
    E = status_or_raise(PyObject_Length(P.ptr()));
    if (P.ndim() != 1) value_error("XCal: the eye-level parameters must be one-dimensional");
    py::array m = np_asarray(m_, "float64");
    // Exactly E - 1 values, all finite; NaN or infinity in any entry refuses the whole m.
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
        // Level 0 is always calibrated at 0. With E = 3 and m = [1.2, 1.9]: a = [0, 1, 2], b = [0,
        // 1.2, 1.9], s = [0, 1.1, 1.95].
        pb[i] = i == 0 ? 0.0 : mc.data()[i - 1];
        ps[i] = 0.5 * (pa[i] + pb[i]);
    }
}

// The returned view points into pc, a, b and s; each caller keeps its own pc alive for the
// duration of the xcal_ call.
XCalView XCal::view(const py::array_t<double, py::array::c_style>& pc) const {
    const auto e = static_cast<size_t>(E);
    return {{pc.data(), e}, {a.data(), e}, {b.data(), e}, {s.data(), e}};
}

void XCal::lev(const double* p, size_t n, double* out) const {
    auto pc = as_c_double(P);
    xcal_lev(view(pc), {p, n}, {out, n});
}

void XCal::par(const double* lv, size_t n, double* out) const {
    auto pc = as_c_double(P);
    xcal_par(view(pc), {lv, n}, {out, n});
}

void XCal::keys(const double* kfl, size_t n, double* out) const {
    auto pc = as_c_double(P);
    xcal_keys(view(pc), {kfl, 2 * n}, {out, 2 * n});
}

namespace {

template <class Fn>
py::object map_values(py::handle x, Fn fn) {
    // The function sees every element flattened; the result keeps the input's shape, and a
    // zero-dimensional input comes back as a NumPy float64 scalar.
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
    // Columns past the second are allowed and ignored.
    if (k.shape(1) < 2) index_error("index 1 is out of bounds for axis 1 with size " + std::to_string(k.shape(1)));
    // The first two columns, row-major.
    py::object first_two = k[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 2, 1))];
    // The slice of the first two columns is made contiguous here, giving the n by 2 row-major
    // layout keys expects.
    auto kc = as_c_double(first_two);
    const py::ssize_t n = k.shape(0);
    py::array_t<double> out({n, py::ssize_t{2}});
    keys(kc.data(), static_cast<size_t>(n), out.mutable_data());
    return out;
}

}  // namespace tv::o2u
