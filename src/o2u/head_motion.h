// The head-motion generator: per token, a context model and a sampler append
// control points to a coarse and a fine uniform B-spline track; the token's C
// rows are the two tracks evaluated at its blocks and added.
#pragma once

#include "o2u/py.h"

#include <cstdint>

namespace tv::o2u {

class HeadL {
public:
    HeadL(py::object pk, py::handle idv129, py::object noise, py::handle cap_tokens, py::handle keep_tokens);

    // The next token's rows, float64 (C, 3). `self` is this object as Python
    // sees it (compaction and row evaluation are called through it).
    py::object step(py::handle self, py::handle feat4, py::handle h);
    // Moves the newest points of both tracks to the front once the buffers
    // are nearly full.
    void compact();
    // The B-spline rows of the current token from one track's buffer.
    py::array_t<double> rows(py::handle buf, int64_t n, int64_t D, int64_t p) const;

    py::object pk, noise;
    int64_t p = 0, nk = 0, S = 0, D = 0, pf = 0, nkf = 0, ncode = 0, Lc = 0;
    py::array idt;       // float32 (1, 129)
    py::array pose_deg;  // float32 (1, 3)
    float l_mu = 0.0f, l_sd = 0.0f;
    int64_t cap = 0, keep = 0;
    py::array_t<float, py::array::c_style> cps, cpf;  // (1, L, 3) each
    float lprev = 0.0f;
    py::object hid;
    py::object code;
    int64_t k = 0, kb = 0;
    int64_t nx0 = 0;

private:
    void compact_track(py::array_t<float, py::array::c_style>& buf, int64_t n, int64_t deg, int64_t drop);
    void append_points(py::array_t<float, py::array::c_style>& buf, int64_t last, int64_t n, const py::object& inc);
};

}  // namespace tv::o2u
