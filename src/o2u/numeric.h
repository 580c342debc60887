// Numeric helpers shared by the full-body classes that need NumPy: its own
// `power` for integer powers and its `matmul` for matrix products (both may
// use machine-specific kernels, so they are called, not re-implemented), and
// the module functions on Python values (array-likes in, new NumPy arrays
// out). The plain helpers they build on are in o2u/core/numeric_core.h.
// Everything here needs the GIL.
#pragma once

#include "o2u/core/numeric_core.h"
#include "o2u/py.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv::o2u {

// ---- powers and products as NumPy computes them ------------------------------
// out[i] = x[i] ** p as NumPy evaluates `array ** p` for a Python int p
// (`** 2` is NumPy's square, every other exponent NumPy's power loop).
void np_int_power(const double* x, size_t n, long p, double* out);
// out (n x 3 x 3) = a @ b for n stacked 3 x 3 float64 matrices, by np.matmul.
void np_matmul3(const double* a, const double* b, size_t n, double* out);

// ---- uniform B-splines ------------------------------------------------------
// Largest degree accepted by Np/bweights (the exact integer binomials and
// factorial fit in 128 bits up to here).
inline constexpr int kMaxSplineDegree = 33;
// _Np: the cardinal B-spline of degree p over the knots 0..p+1, in truncated
// power form; degree 0 is the unit box [0, 1). out has n values.
void cardinal_bspline(const double* x, size_t n, int p, double* out);
// bweights: n x (p + 1) weights, row-major, earliest control point first.
std::vector<double> bspline_weights(const double* u, size_t n, int p);

// ---- onset-gap code ---------------------------------------------------------
// The code's index: tau_feat_index (o2u/core/blink_core.h).
// The module's current TBINS list (read at each call, as tau_feat does).
std::vector<double> current_tbins();
// tau_feat for C++ callers: the 26-value float32 code with the current TBINS.
py::array_t<float> tau_feat_code(double tau, bool started);

// ---- rotations ----------------------------------------------------------------
// n rotation vectors (x, y, z) -> n row-major 3 x 3 matrices (Rodrigues).
void rotvec_to_rotmat_rows(const double* w, size_t n, double* out);

// ---- module functions (Python values in, new NumPy arrays out) ---------------
py::array_t<float> f16rt(py::handle x);
py::array_t<float> zscore_native(py::handle buf);
py::array_t<double> Np(py::handle x, py::handle p);
py::array_t<double> bweights(py::handle u, py::handle p);
py::array_t<float> tau_feat(py::handle tau, py::handle started);
py::array_t<double> path_delta(py::handle p, py::handle d, py::handle c, py::handle u);
py::array_t<double> rotvec_to_rotmat(py::handle w);

}  // namespace tv::o2u
