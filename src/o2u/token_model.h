// The driven-motion token model: one token of audio features in, C rows of F
// driven-motion values and the graph's hidden state out, autoregressive over
// a window of W_TOK tokens, with the optional flow refiner.
#pragma once

#include "o2u/py.h"

namespace tv::o2u {

class DetS {
public:
    DetS(py::object pk, py::handle idv126, py::handle noise);

    // One token: (rows (C, F) in motion units, the graph's hidden state).
    // `self` is this object as Python sees it (the flow noise comes from its _x0).
    py::tuple step(py::handle self, py::handle feat4);
    // The next flow-noise vector, float32 (1, flow_D): the next recorded one,
    // else a draw from rng.
    py::array x0();

    py::object pk;
    py::object mu, sd;   // det_mu, det_sd as stored
    py::array idt;       // float32 (1, 126)
    py::list feats;      // float32 (1, C, 3, 768) per token, oldest first
    py::list hist;       // normalised rows, C * F float32 values per token
    py::object rec;      // list of recorded vectors, or None
    py::object rng;      // default_rng(0)
};

// Unpacks a model's outputs into exactly `n` values, or fails with the
// interpreter's unpacking error.
void expect_outputs(size_t got, size_t n);

}  // namespace tv::o2u
