// Head-motion noise sources. Both offer the three operations the head-motion
// generator calls by name: code(pr), u() and x0(n). NumpyNoise draws live from
// one NumPy `default_rng` generator; RecNoise hands out a recording in order.
#pragma once

#include "o2u/py.h"

#include <cstdint>

namespace tv::o2u {

// list(x): always a new list of x's items (along its first axis for an
// array), never x itself.
py::list new_list(py::handle x);

class NumpyNoise {
public:
    // int(seed), then numpy.random.default_rng of that integer.
    explicit NumpyNoise(py::handle seed);

    // One index drawn by rng.choice(m, p=row / row.sum()), row = pr[0] as float64.
    py::int_ code(py::handle pr);
    // One float64 rng.random() draw, rounded to float32, shape (1,).
    py::array_t<float> u();
    // rng.standard_normal((1, n)) cast to float32.
    py::array x0(py::handle n);

    py::object rng;
};

class RecNoise {
public:
    // rec["code"], rec["u"], rec["x0"] (in that order) each made into a list.
    explicit RecNoise(py::handle rec);

    py::int_ code(py::handle pr);   // int(codes[ic]); pr is not read
    py::array u();                  // us[iu] as float32, shape (1,)
    py::array x0(py::handle n);     // x0s[ix] as float32, shape (1, n)

    py::list codes, us, x0s;
    int64_t ic = 0, iu = 0, ix = 0;
};

}  // namespace tv::o2u
