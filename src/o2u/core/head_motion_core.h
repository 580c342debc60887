// The head-motion generator's track arithmetic, free of Python: moving the
// newest control points of a track to the front, appending points as running
// sums of increments, and evaluating a uniform B-spline track at a token's
// blocks. A track buffer holds L control points of 3 float32 values
// (row-major); S is the history length ahead of the first live point.
// Errors are tv::PyError with NumPy's IndexError/ValueError texts.
#pragma once

#include <cstdint>
#include <span>

namespace tv::o2u {

// Drops the `drop` oldest tokens (n points each) of a track whose newest
// point is S + n * tokens + deg - 1: the rest moves to the front and the
// freed tail is zeroed. A move that does not fit raises ValueError.
void compact_track(std::span<float> buf, int64_t S, int64_t n, int64_t deg, int64_t tokens, int64_t drop);

// Writes n new points after point `last`: each the previous point plus its
// increment (inc holds at least n rows of 3), summed in the increments' type
// and stored as float32. A slot outside the buffer raises IndexError after the
// points before it are written.
void append_points(std::span<float> buf, int64_t last, int64_t n, const double* inc);
void append_points(std::span<float> buf, int64_t last, int64_t n, const float* inc);

// The blocks of token k (blocks nc * k .. nc * k + nc - 1 for nc = j.size()):
// the control-point index j of each, relative to the track's first live
// point (n points per token, kb tokens dropped), and its fraction u within
// one point's D blocks. D == 0 raises ZeroDivisionError.
void token_blocks(int64_t k, int64_t kb, int64_t n, int64_t D, std::span<int64_t> j, std::span<double> u);
// IndexError unless points S + min(j) .. S + max(j) + deg lie in a buffer of L points.
void check_spline_window(std::span<const int64_t> j, int64_t S, int64_t deg, int64_t L);
// out (nc x 3) = sum over q of Wb[c, q] * point S + j[c] + q, in q order;
// pts holds the buffer's points as float64, Wb nc x (deg + 1) weights.
void spline_rows(std::span<const double> pts, int64_t S, std::span<const int64_t> j, int64_t deg,
                 std::span<const double> Wb, std::span<double> out);

}  // namespace tv::o2u
