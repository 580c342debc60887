// Plain numeric helpers of the full-body module, fixed to the bit by NumPy's
// semantics (element types, the order of the float operations, NumPy's
// pairwise summation for means). No Python: callable without the GIL and
// testable without an interpreter. Errors are tv::PyError with the kind and
// text Python gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::o2u {

// ---- half-precision round trips --------------------------------------------
// IEEE binary16 with round-to-nearest-even; overflow gives signed infinity,
// NaN stays NaN (sign kept, quiet).
uint16_t float_to_half_bits(float x);
float half_bits_to_float(uint16_t h);
inline float f16_round(float x) { return half_bits_to_float(float_to_half_bits(x)); }
void f16_round_inplace(float* p, size_t n);

// ---- sums as NumPy computes them ---------------------------------------------
// np.add.reduce over n contiguous float64 values: pairwise summation with
// eight accumulators in blocks of at most 128, halves split at multiples of 8.
double pairwise_sum(const double* a, size_t n);

// ---- standardisation -------------------------------------------------------
// The float32 z-score of n float64 values in memory order (see zscore_native).
void zscore(const double* b64, size_t n, float* out);

// ---- knot path --------------------------------------------------------------
struct KnotPath {
    const double* d;  // K_d rows of W values, row-major
    size_t k_d;
    size_t w;
    const double* c;  // K_c knot positions
    size_t k_c;
    const double* u;  // 1 value (a scalar rate) or W values
    size_t n_u;
};
// out: n rows of W values. Raises IndexError/ValueError where a position needs
// a knot or row that is not there (see path_delta).
void path_delta_rows(const KnotPath& kp, const double* p, size_t n, double* out);

}  // namespace tv::o2u
