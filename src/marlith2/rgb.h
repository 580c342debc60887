// Decoder frames (three float32 planes of nominal range 0 to 1) to packed
// RGB888 frames with the avatar's colour correction, a chunk at a time,
// spread over a process-wide worker pool.
//
// Sample rule, on every path: v = s * 255 in the frame's float type, clipped
// to [0, 255], truncated toward zero. A NaN sample becomes the byte 0 (and
// stays NaN in a frame scaled in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>

#include "marlith2/color.h"
#include "marlith2/constants.h"

namespace tv::m2 {

inline uint8_t rgb_byte_of_scaled(float v) {
    if (!(v > 0.0f)) return 0;  // at or below 0, and NaN
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}
inline uint8_t rgb_byte_of_scaled(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v);
}
// The sample rule for one float32 sample.
inline uint8_t rgb_sample_byte(float s) { return rgb_byte_of_scaled(s * 255.0f); }

enum class FrameType { F32, F64 };

// One decoder frame as the conversion sees it: a (3, H, W) array of float32
// or float64 with byte strides. A frame that cannot be converted carries the
// error its conversion raises (it is raised when the frame's turn comes).
struct DecoderFrame {
    void* data = nullptr;
    FrameType type = FrameType::F32;
    int64_t shape[3] = {3, kFrameHeight, kFrameWidth};
    int64_t strides[3] = {int64_t{4} * kFrameHeight * kFrameWidth, int64_t{4} * kFrameWidth, 4};
    bool writeable = false;
    std::exception_ptr error;

    // A C-contiguous, writeable float32 frame of (3, FH, FW), as the decoder
    // delivers it.
    static DecoderFrame f32(float* data) {
        DecoderFrame f;
        f.data = data;
        f.writeable = true;
        return f;
    }
    // Takes the in-place path: writeable float32 of exactly (3, FH, FW).
    bool in_place() const {
        return !error && type == FrameType::F32 && writeable && shape[0] == 3 && shape[1] == kFrameHeight &&
               shape[2] == kFrameWidth;
    }
};

// Bytes per RGB frame.
inline constexpr std::size_t kRgbFrameBytes = std::size_t{3} * kFrameHeight * kFrameWidth;

// One frame, general path: writes shape[1] * shape[2] * 3 bytes (row-major
// RGB888) to `out`; leaves the frame unchanged; applies `cc` (any kind)
// through ColorCorrect::apply.
void px_to_rgb888(const DecoderFrame& x, const ColorCorrect* cc, uint8_t* out);

// Frames lo .. hi-1 of `px` into `u8` (kRgbFrameBytes each, frame k at
// k * kRgbFrameBytes); in-place frames are scaled and clipped in their own
// memory. Uses the calling thread's planar scratch.
void _rgb_convert_range(std::span<const DecoderFrame> px, uint8_t* u8, std::size_t lo, std::size_t hi,
                        const ColorCorrect* cc);

// The whole chunk into `u8` (px.size() * kRgbFrameBytes bytes), on the
// calling thread when it has one frame or `threads` <= 1, else on the pool
// in contiguous ranges of ceil(n / nt) frames. Returns when every frame is
// converted; the first failing range (in frame order) has its error raised.
void px_to_rgb888_chunk(std::span<const DecoderFrame> px, const ColorCorrect* cc, int64_t threads, uint8_t* u8);

// The number of parallel conversion tasks: MARLITH2_RGB_THREADS when it is an
// integer (at least 1), else max(1, min(8, effective_cpu_count() / 3)).
int rgb_threads();
// The default for `cpus` usable CPUs: max(1, min(8, cpus / 3)).
int rgb_default_threads(int cpus);

// The process-wide worker pool: created on first use with at most
// `max_workers` threads named "m2-rgb_<k>", never shut down, never destroyed.
class RgbPool {
public:
    virtual ~RgbPool() = default;
    virtual int max_workers() const = 0;
    virtual void submit(std::function<void()> task) = 0;
};
RgbPool& _rgb_pool(int n);
// The pool when it exists, else nullptr (for diagnostics).
RgbPool* rgb_pool_if_created();

// The instruction-set level of the conversion kernels (0 portable, 1 SSE2,
// 2 AVX2 and SSSE3, 3 AVX-512 VBMI); a level >= 0 lowers it (never above
// what the CPU has), for comparing the kernels. All levels give the same bytes.
int rgb_kernel_level(int level = -1);

// Whether the calling thread has its planar scratch yet.
bool rgb_thread_has_scratch();

}  // namespace tv::m2
