// One avatar's full-body arrays, loaded from its identity archive (.npz), and
// the cone planes (values and second differences) of its source image.
#pragma once

#include "o2u/py.h"

namespace tv::o2u {

// cone(P): P (N, C, H, W) -> float32 (N, 4C, H, W), row-major: the values,
// then the second differences along the columns (d2x), along the rows (d2y)
// and mixed (d2xy), with edges continued by replication. The arithmetic runs
// in P's element type (float16/float32 as such, float64 and integers in
// float64); the result is rounded to float32 last.
py::array_t<float> cone(py::handle P);

class Identity {
public:
    // `npz`: a path or a readable binary file object; `doc`: any object.
    Identity(py::handle npz, py::object doc);

    py::object doc;
    py::dict src;  // "kp_c", "R", "exp", "t" (float64), "scale" (float), "x_s" (row-major float32)
    py::array_t<double> idv, pose;
    double shift = 0.0;
    py::array_t<double> e_img;     // (E, 2+) closure of each eye at each eye level
    py::object xcal_m;             // float64 array, or None when the member is empty
    py::array_t<double> bank_key;  // (K, D)
    py::array_t<double> bank_sd;
    py::object bank_proj;          // float64 (D, D'), or None
    py::object bank_mu;            // float64 (D,), or None
    py::array_t<float> roi_m, roi_e;  // (y0, y1, x0, x1) of the mouth / eye region
    py::dict r;                    // the 12 render arrays, row-major float32
    py::array_t<float> planes;     // cone(r["g_src"]): (N, 12, H, W)

    // The 12 render arrays of `r`, typed, for C++ readers (the renderer).
    struct Render {
        py::array_t<float, py::array::c_style> g_src, g_f32, g_f128, x_s_t, b_rgb, b_mask, b_x, b_f32, e_rgb, e_mL,
            e_mR, e_x;
    };
    const Render& render() const { return render_; }

private:
    // Typed views of the objects in `src` and `r`. The float64 fields keep
    // the stored memory order (use as_c_double for row-major data).
    struct Source {
        py::array_t<double> kp_c, R, exp, t;
        double scale = 0.0;
        py::array_t<float, py::array::c_style> x_s;
    } source;
    Render render_;
};

}  // namespace tv::o2u
