// The tempo stage: waveform-similarity overlap-add (WSOLA) on 16 kHz mono
// samples. A factor above 1 shortens the audio, below 1 lengthens it. The
// result is fixed to the bit: every step names its element type and
// rounding, and the search scores are running float64 sums in index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tv::m2 {

// One sample into the working domain: a float32 holding a whole number in
// [-2^24, 2^24] (the sample as saturated 32-bit PCM, divided by 128 and
// rounded half up). NaN stays NaN.
float _wsola_to_buf(double d);

// One working-domain value back to a float sample in [-1, 1] (a multiple of
// 2^-24). NaN stays NaN.
float _wsola_from_buf(double v);

// The number of output samples for n input samples at `factor`:
// max(0, floor(n / factor + 0.5)). ZeroDivisionError for a zero factor,
// ValueError / OverflowError when that value is NaN / infinite.
int64_t wsola_out_len(int64_t n, double factor);

// The stage on n samples; `out` must hold wsola_out_len(n, factor) samples
// and may not overlap `x`. The input is not modified.
void tempo_wsola(const float* x, std::size_t n, double factor, float* out);
void tempo_wsola(const double* x, std::size_t n, double factor, float* out);

// Convenience form returning a new array.
std::vector<float> tempo_wsola(std::span<const float> x, double factor = 1.25);

}  // namespace tv::m2
