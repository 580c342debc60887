// Region compositing: one stored crop and its alpha mask carried through a
// frame's compositing grid and alpha-blended into the frame in place.
#pragma once

#include <cstddef>

namespace tv::o2u {

// Reference-frame size in pixels (both axes).
inline constexpr double kRefSize = 512.0;

struct Roi {
    double y0 = 0, y1 = 0, x0 = 0, x1 = 0;
};

// A float32 frame (3, H, W) addressed by element strides, written in place.
struct FrameView {
    float* data = nullptr;
    std::ptrdiff_t s_ch = 0, s_row = 0, s_col = 0;
    int H = 0, W = 0;
};

// gm: (H, W, 2) row-major float32; rgb: (3, h, w) row-major float32; mask:
// (h, w) row-major float32 (the mask's first plane). A region of zero width
// or height raises ZeroDivisionError before anything is read. OpenCV is
// loaded only when some output pixel lands on the crop; the frame is written
// in one last step, so a failure leaves it unchanged. Touches Python only to
// load OpenCV (cv::load) when it is not loaded yet.
void composite(const FrameView& o, const float* gm, const Roi& roi, const float* rgb, const float* mask, int h, int w);

}  // namespace tv::o2u
