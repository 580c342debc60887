#include "o2u/warp.h"

#include <cmath>
#include <vector>

#include "o2u/cv.h"

namespace tv::o2u {

void warp_cone(const ConeTiles& src, const float* grid, int h, int w, float* out) {
    const size_t n = static_cast<size_t>(h) * static_cast<size_t>(w);
    if (n == 0) return;
    // Reference-frame pixel coordinates, pixel centres at whole numbers.
    std::vector<float> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
        xs[i] = ((grid[2 * i] + 1.0f) * 512.0f - 1.0f) * 0.5f;
        ys[i] = ((grid[2 * i + 1] + 1.0f) * 512.0f - 1.0f) * 0.5f;
    }
    // Bilinear samples of the three tiles: channels 0-3, 4-7, 8-11.
    std::vector<float> sm[3];
    for (int t = 0; t < 3; ++t) {
        sm[t].resize(n * 4);
        cv::remap_linear(src.tile[t], src.H, src.W, 4, xs.data(), ys.data(), h, w, cv::Border::Replicate,
                         sm[t].data());
    }
    // Channel c of the 12 lives in tile c / 4 at position c % 4.
    auto ch = [&](size_t i, int c) { return sm[c / 4][4 * i + static_cast<size_t>(c % 4)]; };
    for (size_t i = 0; i < n; ++i) {
        const float fx = xs[i] - std::floor(xs[i]);
        const float fy = ys[i] - std::floor(ys[i]);
        const float ax = fx * (1.0f - fx) * 0.5f;
        const float ay = fy * (1.0f - fy) * 0.5f;
        const float axy = ax * ay;
        for (int c = 0; c < 3; ++c) {
            float v = ch(i, c) - ax * ch(i, 3 + c);
            v = v - ay * ch(i, 6 + c);
            v = v + axy * ch(i, 9 + c);
            out[3 * i + static_cast<size_t>(c)] = v;
        }
    }
}

}  // namespace tv::o2u
