// OpenCV behind one small interface. OpenCV lives in a small shared library
// of our own (libtalvorin_o2u_cv.so, installed beside the module) that is
// opened at the first call needing it, so importing the module never loads
// OpenCV. Images are row-major float32 with interleaved channels.
#pragma once

namespace tv::o2u::cv {

enum class Border { Constant0, Replicate };

// Opens the library (once). A library that cannot be opened raises
// ImportError; later calls try again. Called with the GIL held.
//
// At the interpreter's end, before exit() tears OpenCV down, the calls in
// progress are waited for (a bound of a second); a thread that would make a
// call after that parks, as without_gil parks one that asks for the GIL.
void load();

// cv::remap(src, dst, mapx, mapy, INTER_LINEAR, border): src (sh, sw, cn),
// maps and dst (dh, dw[, cn]). BORDER_CONSTANT uses the value 0.
// OpenCV's own errors raise RuntimeError with its message. No Python object
// is touched: callable without the GIL once `load` has run.
void remap_linear(const float* src, int sh, int sw, int cn, const float* mapx, const float* mapy, int dh, int dw,
                  Border border, float* dst);

// cv::resize(src, dst, Size(dw, dh), 0, 0, INTER_LINEAR): src (sh, sw, cn).
void resize_linear(const float* src, int sh, int sw, int cn, int dh, int dw, float* dst);

}  // namespace tv::o2u::cv
