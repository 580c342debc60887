/*
 * Blends one planar crop (rgb, h by w) and its mask into a frame through a per-pixel sampling
 * grid. Each grid value is mapped from region-normalised coordinates to crop pixel centres. The
 * tight box of frame rows and columns whose coordinates fall near the crop is found, and only that
 * box is resampled bilinearly: the mask with a zero border, the colour with a replicated border.
 * The box is then blended as mask * crop + (1 - mask) * frame. All sampling finishes before the
 * frame is written.
 */
#include "o2u/composite.h"

#include <vector>

#include "common/errors.h"
#include "o2u/cv.h"

namespace tv::o2u {

namespace {

// The region's two single-precision constants along one axis:
// S / (b - a) and (S - 2a) / (b - a), both divided in double precision.
void axis_constants(double a, double b, float& scale, float& offset) {
    // A zero span raises ZeroDivisionError. For example, a = 100 and b = 356 give span 256, scale
    // 2 and offset (512 - 200) / 256 = 1.21875.
    const double span = b - a;
    if (span == 0.0) raise(PyKind::ZeroDivisionError, "float division by zero");
    scale = static_cast<float>(kRefSize / span);
    offset = static_cast<float>((kRefSize - 2.0 * a) / span);
}

// Crop pixel-centre coordinate of a normalised grid value, in the fixed order.
inline float crop_coord(float g, float scale, float offset, float size) {
    // Each float step is kept separate, so the -1/+1 pair is not folded and the rounding order
    // stays fixed. For example, g = 0 with scale 2, offset 1.21875 and size 256 gives 1.21875 *
    // 256 * 0.5 - 0.5 = 155.5.
    float u = g * scale;
    u = u + offset;
    u = u - 1.0f;
    float i = u + 1.0f;
    i = i * size;
    i = i * 0.5f;
    i = i - 0.5f;
    return i;
}

}  // namespace

void composite(const FrameView& o, const float* gm, const Roi& roi, const float* rgb, const float* mask, int h, int w) {
    float qx, bx, qy, by;
    axis_constants(roi.x0, roi.x1, qx, bx);
    axis_constants(roi.y0, roi.y1, qy, by);
    const int H = o.H, W = o.W;
    const size_t n = static_cast<size_t>(H) * static_cast<size_t>(W);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);

    std::vector<float> ix(n), iy(n);
    std::vector<char> row_in(static_cast<size_t>(H), 0), col_in(static_cast<size_t>(W), 0);
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const size_t i = static_cast<size_t>(r) * static_cast<size_t>(W) + static_cast<size_t>(c);
            const float x = crop_coord(gm[2 * i], qx, bx, fw);
            const float y = crop_coord(gm[2 * i + 1], qy, by, fh);
            ix[i] = x;
            iy[i] = y;
            // The strict bounds -1 < x < size admit every pixel whose bilinear footprint can touch
            // the crop. A row or column counts as inside if any one of its pixels does.
            if (x > -1.0f && x < fw && y > -1.0f && y < fh) row_in[static_cast<size_t>(r)] = col_in[static_cast<size_t>(c)] = 1;
        }
    }
    int ra = 0, rb = H, ca = 0, cb = W;
    while (ra < H && !row_in[static_cast<size_t>(ra)]) ++ra;
    if (ra == H) return;  // nothing lands on the crop
    while (!row_in[static_cast<size_t>(rb - 1)]) --rb;
    while (!col_in[static_cast<size_t>(ca)]) ++ca;
    while (!col_in[static_cast<size_t>(cb - 1)]) --cb;
    // The box can hold pixels that miss the crop. There the mask samples 0, so the frame keeps its
    // value.
    const int bh = rb - ra, bw = cb - ca;
    const size_t bn = static_cast<size_t>(bh) * static_cast<size_t>(bw);

    std::vector<float> X(bn), Y(bn);
    for (int r = 0; r < bh; ++r) {
        for (int c = 0; c < bw; ++c) {
            const size_t s = static_cast<size_t>(ra + r) * static_cast<size_t>(W) + static_cast<size_t>(ca + c);
            const size_t d = static_cast<size_t>(r) * static_cast<size_t>(bw) + static_cast<size_t>(c);
            X[d] = ix[s];
            Y[d] = iy[s];
        }
    }

    // OpenCV is loaded only once some pixel is known to land on the crop.
    cv::load();
    std::vector<float> m(bn);
    cv::remap_linear(mask, h, w, 1, X.data(), Y.data(), bh, bw, cv::Border::Constant0, m.data());
    const size_t hw = static_cast<size_t>(h) * static_cast<size_t>(w);
    std::vector<float> hwc(hw * 3);
    // Converts planar (3, h, w) to interleaved (h, w, 3) for the three-channel remap.
    for (size_t p = 0; p < hw; ++p) {
        for (size_t ch = 0; ch < 3; ++ch) hwc[3 * p + ch] = rgb[ch * hw + p];
    }
    std::vector<float> wv(bn * 3);
    cv::remap_linear(hwc.data(), h, w, 3, X.data(), Y.data(), bh, bw, cv::Border::Replicate, wv.data());

    for (int ch = 0; ch < 3; ++ch) {
        for (int r = 0; r < bh; ++r) {
            // Frame strides are in elements, so the frame's channel, row and column layout can be
            // any strided view.
            float* row = o.data + ch * o.s_ch + (ra + r) * o.s_row + ca * o.s_col;
            for (int c = 0; c < bw; ++c) {
                const size_t d = static_cast<size_t>(r) * static_cast<size_t>(bw) + static_cast<size_t>(c);
                const float mv = m[d];
                // Blended as t1 + (1 - m) * px in this order. For example, mask 0.25, crop 0.8 and
                // frame 0.4 give 0.2 + 0.3 = 0.5.
                const float t1 = mv * wv[3 * d + static_cast<size_t>(ch)];
                const float t2 = 1.0f - mv;
                float& px = row[c * o.s_col];
                const float t3 = t2 * px;
                px = t1 + t3;
            }
        }
    }
}

}  // namespace tv::o2u
