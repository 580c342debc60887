/*
 * Builds the decoder's input for a block of latents. specs lists one (latent, phase) pair per
 * output frame, four per latent, except that a first latent with no previous one gives only phase
 * 3: blk = 2 gives n = 5 at a stream's start and 8 otherwise. Each frame is filled from its
 * latent, that latent's predecessor and one-hot phase planes.
 */
#include "marlith2/dec_inputs.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "marlith2/constants.h"

namespace tv::m2 {
namespace {

constexpr int64_t kLatentValues = static_cast<int64_t>(kLatentChannels) * kLatentPlane;

const Tensor& checked(const Tensor& lat) {
    if (lat.size() != kLatentValues) tv::value_error(Tensor::reshape_message(lat.size(), {kLatentChannels, kLatentPlane}));
    return lat;
}

}  // namespace

DecInputs build_dec_inputs(const std::vector<Tensor>& lats, int64_t blk, const Tensor* prev_lat) {
    std::vector<std::pair<int64_t, int>> specs;  // (latent, phase)
    for (int64_t j = 0; j < blk; ++j)
        for (int p = (j == 0 && prev_lat == nullptr) ? 3 : 0; p < 4; ++p) specs.emplace_back(j, p);

    DecInputs out;
    out.n = static_cast<int64_t>(specs.size());
    // Every value is written below (latents, then the four phase planes), so
    // the array needs no zero fill first.
    out.xs = Tensor::empty({out.n, 36, kLatentHeight, kLatentWidth});
    for (int64_t k = 0; k < out.n; ++k) {
        const auto [j, p] = specs[k];
        // A block longer than lats raises IndexError; a latent of the wrong size raises ValueError
        // in checked().
        if (j >= static_cast<int64_t>(lats.size())) tv::index_error("list index out of range");
        const Tensor& zt = checked(lats[j]);
        // At a stream's start latent 0 is its own predecessor.
        const Tensor& zp = checked(j > 0 ? lats[j - 1] : prev_lat ? *prev_lat : lats[0]);
        float* frame = out.xs.data + k * 36 * kLatentPlane;
        std::memcpy(frame, zt.data, sizeof(float) * kLatentValues);
        std::memcpy(frame + kLatentValues, zp.data, sizeof(float) * kLatentValues);
        for (int q = 0; q < 4; ++q) std::fill_n(frame + (32 + q) * kLatentPlane, kLatentPlane, q == p ? 1.0f : 0.0f);
    }
    return out;
}

}  // namespace tv::m2
