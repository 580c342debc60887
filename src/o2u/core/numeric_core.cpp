/*
 * Converts float32 to and from IEEE half bits by hand, with an F16C path for bulk rounding; sums
 * float64 arrays with NumPy's pairwise blocking; builds the float32 z-score on that sum; and
 * evaluates a knot path, linear between rows of d at the positions c and extended past both ends.
 * zscore takes both its mean and its variance from pairwise_sum, and path_delta_rows finds each
 * interval with searchsorted_left under NaN-last ordering.
 */
#include "o2u/core/numeric_core.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "o2u/core/np_rules.h"

namespace tv::o2u {

// ---- half precision ---------------------------------------------------------

uint16_t float_to_half_bits(float x) {
    uint32_t f;
    std::memcpy(&f, &x, sizeof f);
    // The sign moves from bit 31 to bit 15.
    const auto sign = static_cast<uint16_t>((f >> 16) & 0x8000u);
    const uint32_t exp = (f >> 23) & 0xffu;
    const uint32_t mant = f & 0x7fffffu;
    if (exp == 0xffu) {  // infinity or NaN
        if (mant == 0) return sign | 0x7c00u;
        // The quiet bit 0x200 is forced on, and the top 10 payload bits are kept.
        return static_cast<uint16_t>(sign | 0x7e00u | (mant >> 13));
    }
    // E.g. 1.0f has exp 127 and so e = 15.
    const int e = static_cast<int>(exp) - 127 + 15;  // biased half exponent
    if (e >= 31) return sign | 0x7c00u;              // beyond 65504 before rounding
    if (e <= 0) {
        // Half subnormal (unit 2**-24) or zero. Below 2**-25 everything rounds to zero.
        if (e < -10) return sign;
        const uint32_t m = mant | 0x800000u;  // 24 significant bits
        // E.g. 2**-24 has exp 103, so e = -9, shift = 23 and q = 1, the smallest half subnormal.
        const int shift = 126 - static_cast<int>(exp);  // 14 .. 24
        uint32_t q = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (q & 1u))) ++q;  // may carry into the smallest normal
        return static_cast<uint16_t>(sign | q);
    }
    uint32_t q = mant >> 13;
    const uint32_t rem = mant & 0x1fffu;
    // Round to nearest even on the 13 dropped bits, whose halfway point is 0x1000.
    if (rem > 0x1000u || (rem == 0x1000u && (q & 1u))) ++q;
    // A carry out of the significand bumps the exponent; 30 + carry gives infinity.
    return static_cast<uint16_t>(sign | ((static_cast<uint32_t>(e) << 10) + q));
}

float half_bits_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    const uint32_t mant = h & 0x3ffu;
    uint32_t f;
    if (exp == 0) {
        if (mant == 0) {
            f = sign;
        } else {
            const float v = std::ldexp(static_cast<float>(mant), -24);  // exact
            return sign ? -v : v;
        }
    } else if (exp == 31) {
        // The payload goes back to the top bits, and any NaN gets the quiet bit 0x400000; infinity
        // (mant 0) stays plain.
        f = sign | 0x7f800000u | (mant << 13) | (mant ? 0x400000u : 0u);
    } else {
        // Rebiases a normal exponent from 15 to 127.
        f = sign | ((exp - 15 + 127) << 23) | (mant << 13);
    }
    float out;
    std::memcpy(&out, &f, sizeof out);
    return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The F16C round trip gives the same bits as f16_round for every float32
// (round to nearest even, overflow to infinity, quiet NaN with the top
// payload bits), eight values at a time.
__attribute__((target("avx,f16c"))) static size_t f16_round_f16c(float* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(p + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_ps(p + i, _mm256_cvtph_ps(h));
    }
    // Returns how many values were done in groups of 8; the scalar loop in the caller finishes the
    // remaining n % 8.
    return i;
}
#endif

void f16_round_inplace(float* p, size_t n) {
    size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    // As a function-local static, the CPU check runs once per process.
    static const bool has_f16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    if (has_f16c) i = f16_round_f16c(p, n);
#endif
    for (; i < n; ++i) p[i] = f16_round(p[i]);
}

// ---- NumPy's sums ----------------------------------------------------------------

namespace {

double pairwise_block(const double* a, size_t n) {
    // Fewer than 8 values are summed left to right.
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        // Only full groups of 8 go to the accumulators; e.g. n = 20 runs a[0..15] through r,
        // combines r as a tree, then adds a[16..19] one by one.
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    // E.g. n = 300 gives n2 = 150 - 6 = 144, so the halves are 144 and 156 values.
    n2 -= n2 % 8;
    return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

}  // namespace

// Adding 0.0 turns a -0.0 result (all inputs -0.0) into +0.0.
double pairwise_sum(const double* a, size_t n) { return 0.0 + pairwise_block(a, n); }

// ---- z-score -------------------------------------------------------------------

void zscore(const double* b64, size_t n, float* out) {
    const double nd = static_cast<double>(n);
    const double mean = pairwise_sum(b64, n) / nd;
    std::vector<double> dev(n);
    for (size_t i = 0; i < n; ++i) dev[i] = b64[i] - mean;
    std::vector<double> sq(n);
    for (size_t i = 0; i < n; ++i) sq[i] = dev[i] * dev[i];
    // Population variance: the squares are divided by n, not n - 1.
    const double var = pairwise_sum(sq.data(), n) / nd;
    const float eps = 1e-7f;
    // The root and its reciprocal are taken in float32, then the deviation is multiplied in
    // float64 and only the product is rounded.
    const float root = std::sqrt(static_cast<float>(var) + eps);
    const float inv = 1.0f / root;
    const double inv64 = static_cast<double>(inv);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(dev[i] * inv64);
}

// ---- knot path ----------------------------------------------------------------------

namespace {

size_t searchsorted_left(const double* arr, size_t len, double key) {
    size_t lo = 0, hi = len;
    while (lo < hi) {
        const size_t mid = lo + ((hi - lo) >> 1);
        // Left side: the first index whose element is not less than key, with NaN sorting last.
        if (np_less(arr[mid], key)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::string index_error_text(long long index, size_t size) {
    return "index " + std::to_string(index) + " is out of bounds for axis 0 with size " + std::to_string(size);
}

}  // namespace

void path_delta_rows(const KnotPath& kp, const double* p, size_t n, double* out) {
    const size_t W = kp.w;
    auto rate = [&](size_t col) { return kp.n_u == 1 ? kp.u[0] : kp.u[col]; };
    for (size_t i = 0; i < n; ++i) {
        const double q = p[i];
        double* row = out + i * W;
        // At or before 0 the path is a line from zero through row 1 at knot c[1] (floored at
        // 1e-9), e.g. c[1] = 2, q = -1 gives -0.5 times row 1; this needs two knots and two rows.
        if (q <= 0.0) {
            if (kp.k_c < 2) index_error(index_error_text(1, kp.k_c));
            if (kp.k_d < 2) index_error(index_error_text(1, kp.k_d));
            const double m = 1e-9 > kp.c[1] ? 1e-9 : kp.c[1];
            const double f = q / m;
            const double* d1 = kp.d + W;
            for (size_t k = 0; k < W; ++k) row[k] = f * d1[k];
            continue;
        }
        if (kp.k_c == 0) index_error(index_error_text(-1, 0));
        const double c_last = kp.c[kp.k_c - 1];
        // Past the last knot the path continues from the last row at the column's rate, using the
        // single rate for every column when n_u is 1.
        if (q >= c_last) {
            if (kp.k_d == 0) index_error(index_error_text(-1, 0));
            if (kp.n_u != 1 && kp.n_u != W) {
                value_error("path_delta: the end rate must be one number or a row of " + std::to_string(W) +
                            " values");
            }
            const double dq = q - c_last;
            const double* dl = kp.d + (kp.k_d - 1) * W;
            for (size_t k = 0; k < W; ++k) row[k] = dl[k] + dq * rate(k);
            continue;
        }
        // j is the first knot at or above q, so q lies in (c[j-1], c[j]]; j == 0 means q > 0 but
        // not above c[0].
        const size_t j = searchsorted_left(kp.c, kp.k_c, q);
        if (j == 0) {
            value_error("path_delta: position " + py_float_repr(q) + " lies between 0 and the first knot " +
                        py_float_repr(kp.c[0]));
        }
        if (j >= kp.k_c) index_error(index_error_text(static_cast<long long>(j), kp.k_c));  // a NaN position
        if (j >= kp.k_d) index_error(index_error_text(static_cast<long long>(j), kp.k_d));
        double span = kp.c[j] - kp.c[j - 1];
        // The span is floored at 1e-12, so equal or decreasing knots give no division by zero or
        // negative span.
        if (1e-12 > span) span = 1e-12;
        // E.g. c = 0, 1, 3 and q = 2 give j = 2, span 2 and wgt 0.5, halfway from row 1 to row 2.
        const double wgt = (q - kp.c[j - 1]) / span;
        const double* d0 = kp.d + (j - 1) * W;
        const double* d1 = kp.d + j * W;
        for (size_t k = 0; k < W; ++k) row[k] = d0[k] + wgt * (d1[k] - d0[k]);
    }
}

}  // namespace tv::o2u
