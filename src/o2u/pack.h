// The full-body asset pack: host.json, host.npz, y3fit.json and the model
// files host.json names, loaded once from one directory and read-only after.
#pragma once

#include "o2u/py.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "o2u/ort.h"
#include "o2u/y3params.h"

namespace tv::o2u {

// True when a pack's trunk crop radius fits its context radius: the crop
// (LEGACY_TRUNK_CROP_R for None, else int(crop)) is negative or equals R and
// R0 (R0 defaults to R), numerically as Python compares.
bool trunk_exact(py::handle trunk_crop_r, py::handle R, py::handle R0);

class Pack {
public:
    // Loads the pack directory `root` (a path text, kept unchanged) with
    // int(threads) intra-op threads for every session it opens.
    Pack(py::object root, py::object threads);

    // Corrected driven keypoints: xs (N rows of source keypoints) and xd (N
    // rows of 63 driven values) through the stitch network; float32 (N, 21, 3).
    // Zero rows are refused with ValueError.
    py::array_t<float> stitch(py::handle xs, py::handle xd) const;

    py::object root;     // the directory argument, unchanged
    py::object j;        // host.json as parsed (the Python object itself)
    py::dict a;          // every host.npz member as stored
    int64_t R = 0;       // host.json "R"
    int64_t F = 0;       // host.json "det_F": width of the driven-motion rows
    int64_t W_TOK = 0;   // host.json "det_window": driven-motion window in tokens
    // Converted copies, never sharing memory with `a`; each keeps its stored
    // member's memory order (use as_c_double/as_c_float for row-major data).
    py::array_t<int64_t> det_dims, DRV, EYE4, DRIVEN, RKEY, EYE_DIMS;
    py::array_t<double> base69, W, P, d, c;
    py::array_t<float> pca_mu, pca_V;
    py::object h;        // host.json "head", unchanged
    std::shared_ptr<Y3Params> y3;
    ort::SessionPtr s_trunk, s_head, s_det, s_hctx, s_hdraw;
    py::array_t<int64_t> flow_dims;  // empty: no flow refiner
    ort::SessionPtr s_dflow;         // null when flow_dims is empty
    int64_t flow_D = 0;              // host.json "det_flow_D", 0 when absent
    py::object motion_path, lite_path;  // the renderer's two graphs (not opened here)
    std::string trunk_in, trunk_out;    // first input / output name of s_trunk
    py::list stw_py;  // the stitch layers as Python sees them (Pack.stw): a list of (weight, bias) tuples

private:
    // Stitch layers in index order: (weight (outputs, inputs), bias (outputs)).
    std::vector<std::pair<py::array_t<float>, py::array_t<float>>> stw;
};

}  // namespace tv::o2u
