// The audio encoders: a trunk encoder over a fixed window of SWIN samples and
// a head encoder over one resampled 640-value row per block, giving each block
// three 768-value float16 vectors.
#pragma once

#include "o2u/py.h"

#include <cstdint>

#include "o2u/ort.h"

namespace tv::o2u {

// A second pair of encoder sessions opened from a pack's files with a thread
// count of its own; stands in for the pack wherever Enc takes one.
class EncPair {
public:
    EncPair(py::handle pk, py::handle threads);

    ort::SessionPtr s_trunk, s_head;
    py::object trunk_in, trunk_out;  // copied from the pack
};

class Enc {
public:
    explicit Enc(py::object pk) : pk(std::move(pk)) {}

    // Features of blocks b0 .. b0 + B - 1: float16 (B, 3, 768). `aud.window`
    // is called once, for the SWIN samples that end R blocks after the last
    // requested block.
    py::array block(py::handle aud, py::handle b0, py::handle B, py::handle R) const;

    py::object pk;  // a Pack or an EncPair: s_trunk, s_head, trunk_in, trunk_out
};

// Position, in trunk columns, of block gi in a window starting at sample
// win_start (both the anchoring every TW / 2 blocks and the SP8 drift).
double block_position(int64_t gi, int64_t win_start);

}  // namespace tv::o2u
