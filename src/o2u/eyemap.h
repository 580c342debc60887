// Eye calibration maps of one avatar: EyeMap turns closure amounts into
// per-eye eye parameters; XCal re-pairs the two eyes' parameters around their
// calibrated mean level.
#pragma once

#include "o2u/core/eye_core.h"
#include "o2u/py.h"

#include <array>
#include <cstddef>
#include <vector>

namespace tv::o2u {

class EyeMap {
public:
    EyeMap(py::handle e_img, py::handle P, py::handle a_ref);

    // f: n closure amounts (a sized sequence) -> float64 (n, 2), column s for eye s.
    py::array_t<double> key(py::handle f) const;

    py::array P;  // float64, the constructor's P
    // EyeMap.knots, .A and .rest as Python sees them: new lists of the values below.
    py::list knots_list() const;
    py::list A_list() const;
    py::list rest_list() const;

private:
    // key for n closure amounts: out holds n x 2 values, row-major.
    void key(const double* f, size_t n, double* out) const;

    std::array<std::pair<py::array_t<double>, py::array_t<double>>, 2> knots;  // per eye (closures, parameters)
    std::array<double, 2> A{};     // per eye: min(largest closure, a_ref)
    std::array<double, 2> rest{};  // per eye: the closure at level 0
};

class XCal {
public:
    // m: the calibrated positions of levels 1..E-1; refused with ValueError
    // "xcal_m must hold E-1 finite floats" unless exactly that.
    XCal(py::handle m, py::handle P);

    py::object lev(py::handle p) const;  // parameters -> level positions (a number gives a number)
    py::object par(py::handle lv) const; // level positions -> parameters
    py::array_t<double> keys(py::handle kfl) const;  // (n, 2+) per-eye parameters -> (n, 2)

    py::array_t<double> P;  // E eye-level parameters
    py::ssize_t E = 0;
    py::array_t<double> a, b, s;  // nominal, calibrated and midpoint level positions

private:
    // The same on plain buffers: n values in, n out; keys takes and gives n x 2 row-major.
    void lev(const double* p, size_t n, double* out) const;
    void par(const double* lv, size_t n, double* out) const;
    void keys(const double* kfl, size_t n, double* out) const;
    XCalView view(const py::array_t<double, py::array::c_style>& pc) const;
};

}  // namespace tv::o2u
