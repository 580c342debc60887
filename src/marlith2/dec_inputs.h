// The frame decoder's input for one chunk: 36 planes per video frame (the
// frame's latent, the latent before it, a one-hot of its phase 0..3), four
// frames per latent, the first latent of a stream giving only its last phase.
#pragma once

#include <vector>

#include "marlith2/tensor.h"

namespace tv::m2 {

struct DecInputs {
    Tensor xs;  // (n, 36, LH, LW) float32, new storage
    int64_t n = 0;
};

// `lats`: at least `blk` latents of LC x PLANE values; `prev_lat`: the latent
// before the block, or null at the start of a stream.
DecInputs build_dec_inputs(const std::vector<Tensor>& lats, int64_t blk, const Tensor* prev_lat);

}  // namespace tv::m2
