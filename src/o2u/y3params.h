// Parameters of the stochastic blink process, from an asset pack's y3fit.json.
#pragma once

#include "o2u/py.h"

#include <cstdint>

namespace tv::o2u {

class Y3Params {
public:
    // `r`: the parsed document (anything with key lookup); `cal`: the name of
    // the hazard calibration whose delta is added to the bias.
    Y3Params(py::handle r, py::handle cal);

    py::array w;                 // hazard weights (element type as NumPy infers it)
    double b = 0.0;              // hazard bias plus the chosen calibration's delta
    py::array mu_x, sd_x;        // feature means and scales (element type inferred)
    py::array_t<double> lib;     // retained closure profiles (profiles, frames)
    py::array_t<double> pre;     // level of each retained profile
    py::array_t<bool> flut;      // flagged-pool mark of each retained profile
    double q = 0.0;              // probability of drawing from the flagged pool
    int64_t k = 150;             // profiles taken nearest the rest level
    py::array u;                 // end rate of the eye path (element type inferred)
    py::object res;              // "resid", the very object of the document
    int64_t REF = 0;             // refractory gap in frames
    py::list aw;                 // feature windows, one tuple per "AWIN" entry
};

}  // namespace tv::o2u
