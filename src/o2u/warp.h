// Cone warping: the source image's values and second differences sampled at a
// grid, with the bilinear colour corrected by the sampled second differences.
#pragma once

#include <array>
#include <cstddef>

namespace tv::o2u {

// One 4-channel tile of the 12 cone channels, (H, W, 4) row-major.
struct ConeTiles {
    std::array<const float*, 3> tile{};
    int H = 0, W = 0;
};

// grid: (h, w, 2) row-major float32 (x, y normalised to the 512-pixel
// reference frame); out: (h, w, 3) row-major float32. OpenCV must be loaded
// (cv::load). Touches no Python object.
void warp_cone(const ConeTiles& src, const float* grid, int h, int w, float* out);

}  // namespace tv::o2u
