// Eye levels' calibration arithmetic, free of Python: NumPy's interp, each
// eye's closure-to-parameter curve, the per-eye keys of closure amounts, and
// the cross-calibration that re-pairs two eyes' parameters around their mean
// level. The Python-facing EyeMap and XCal keep the arrays and call these.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tv::o2u {

// np.interp(x, xp, fp) for n values (NumPy's algorithm, including its search
// with a running guess, so results agree also where xp does not increase).
// xp and fp hold m values; m == 0 raises ValueError.
void np_interp(const double* x, size_t n, const double* xp, const double* fp, size_t m, double* out);
double np_interp1(double x, const double* xp, const double* fp, size_t m);

// One eye's curve: knots (closure, parameter) where the running maximum of
// the closures rises by more than 0.001 (the first always), the closure at
// level 0, and the largest closure capped at a_ref.
struct EyeCurve {
    std::vector<double> closure, param;
    double rest = 0.0;
    double A = 0.0;
};
// col and P hold the same number (>= 1) of values.
EyeCurve eye_curve(std::span<const double> col, std::span<const double> P, double a_ref);

struct EyeCurveView {
    std::span<const double> closure, param;
    double rest = 0.0;
    double A = 0.0;
};
// n closure amounts -> n x 2 keys (row-major, column s for eye s); an eye
// with fewer than two knots gives 0.
void eye_keys(const std::array<EyeCurveView, 2>& eyes, std::span<const double> f, std::span<double> out);

// The cross-calibration: E level parameters P, nominal positions a (0..E-1),
// calibrated positions b and their midpoints s.
struct XCalView {
    std::span<const double> P, a, b, s;
};
void xcal_lev(const XCalView& x, std::span<const double> p, std::span<double> out);   // parameters -> positions
void xcal_par(const XCalView& x, std::span<const double> lv, std::span<double> out);  // positions -> parameters
// n (left, right) parameter pairs -> n re-paired pairs, row-major.
void xcal_keys(const XCalView& x, std::span<const double> kfl, std::span<double> out);

}  // namespace tv::o2u
