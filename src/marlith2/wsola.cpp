#include "marlith2/wsola.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/errors.h"
#include "marlith2/constants.h"

namespace tv::m2 {

namespace {

// floor() of a finite value below 2^52 in magnitude, exact, without a
// library call or a branch (the sign of audio is not predictable).
inline double floor_small(double y) {
    const int64_t t = static_cast<int64_t>(y);  // toward zero
    return static_cast<double>(t - static_cast<int64_t>(y < static_cast<double>(t)));
}

inline double clip_pcm32(double s) {
    if (s < -2147483648.0) s = -2147483648.0;
    if (s > 2147483647.0) s = 2147483647.0;
    return s;
}

}  // namespace

float _wsola_to_buf(double d) {
    // In float64 this is trunc(d * 2^31), saturated to 32 bits, then
    // floor((s + 64) / 128), every step exact. Truncation and saturation at
    // whole bounds commute, and on whole numbers floor((s + 64) / 128) is an
    // arithmetic shift: the same value, computed on integers.
    if (std::isnan(d)) return static_cast<float>(d);
    const int64_t s = static_cast<int64_t>(clip_pcm32(d * 2147483648.0));
    return static_cast<float>((s + 64) >> 7);
}

float _wsola_from_buf(double v) {
    if (std::isnan(v)) return static_cast<float>(v);
    const double r = std::fabs(v) < 4503599627370496.0 ? floor_small(v + 0.5) : std::floor(v + 0.5);
    return static_cast<float>(clip_pcm32(r * 128.0) * 4.656612873077392578125e-10);  // / 2^31, exactly
}

int64_t wsola_out_len(int64_t n, double factor) {
    if (factor == 0.0) tv::raise(tv::PyKind::ZeroDivisionError, "float division by zero");
    const double v = std::floor(static_cast<double>(n) / factor + 0.5);
    if (std::isnan(v)) tv::value_error("cannot convert float NaN to integer");
    if (std::isinf(v)) tv::raise(tv::PyKind::OverflowError, "cannot convert float infinity to integer");
    if (v <= 0.0) return 0;
    if (v >= 9223372036854775807.0) tv::value_error("Maximum allowed dimension exceeded");
    return static_cast<int64_t>(v);
}

namespace {

template <class T>
void run_wsola(const T* x, std::size_t count, double factor, float* result) {
    const int64_t n = static_cast<int64_t>(count);
    const int64_t n_out = wsola_out_len(n, factor);

    const int ov = kWsolaOverlap;
    const int hop = kWsolaSegment - ov;
    const int half = (kWsolaSearch - 1) / 2;
    const int n_cand = 2 * half + 1;
    const double skip = factor * static_cast<double>(hop);
    const int64_t pad = half + kWsolaSegment + 1;

    // pbuf: the working buffer with `pad` zeros on both sides; buf is its middle.
    std::vector<float> pbuf(static_cast<size_t>(n + 2 * pad), 0.0f);
    float* const buf = pbuf.data() + pad;
    for (int64_t i = 0; i < n; ++i) buf[i] = _wsola_to_buf(static_cast<double>(x[i]));

    // Ramps in float32, from the rounded reciprocal.
    const float inv = 1.0f / static_cast<float>(ov);
    std::vector<float> w(ov), u(ov);
    for (int k = 0; k < ov; ++k) {
        w[k] = static_cast<float>(k) * inv;
        u[k] = 1.0f - w[k];
    }

    // Zero-extended read of buf[a .. a+cnt-1].
    auto take = [&](int64_t a, int64_t cnt, float* dst) {
        for (int64_t k = 0; k < cnt; ++k) {
            const int64_t i = a + k;
            dst[k] = (i >= 0 && i < n) ? buf[i] : 0.0f;
        }
    };

    float* const out = result;
    std::vector<float> blkbuf(hop), tail(ov), head(ov);
    std::vector<double> ssd(n_cand), tail64(ov);
    int64_t q = 0;
    for (int64_t blk = 0; blk * hop < n_out; ++blk) {
        const int64_t o0 = blk * hop;
        const int64_t emit = std::min<int64_t>(hop, n_out - o0);
        if (blk == 0) {
            take(0, hop, blkbuf.data());
        } else {
            take(q + hop, ov, tail.data());
            const int64_t nom = static_cast<int64_t>(std::floor(static_cast<double>(blk) * skip + 0.5));
            const int64_t lo = nom - half + pad;  // pbuf position of candidate 0
            if (lo < 0 || lo + n_cand - 1 + ov > static_cast<int64_t>(pbuf.size()))
                tv::runtime_error("WSOLA search outside the padded buffer");
            const float* cand0 = pbuf.data() + lo;

            // Each score is a float64 running sum of squared differences in
            // index order (never a pairwise or blocked sum); several
            // candidates advance together, each still strictly in order.
            for (int k = 0; k < ov; ++k) tail64[k] = static_cast<double>(tail[k]);
            std::fill(ssd.begin(), ssd.end(), 0.0);
            for (int k = 0; k < ov; ++k) {
                const double t = tail64[k];
                const float* c = cand0 + k;
                double* sums = ssd.data();
                for (int j = 0; j < n_cand; ++j) {
                    const double diff = static_cast<double>(c[j]) - t;
                    const double sq = diff * diff;
                    sums[j] = sums[j] + sq;
                }
            }

            // First minimum wins; a NaN score counts as the smallest.
            int best = 0;
            int first_nan = -1;
            for (int j = 0; j < n_cand; ++j) {
                if (std::isnan(ssd[j])) {
                    first_nan = j;
                    break;
                }
                if (ssd[j] < ssd[best]) best = j;
            }
            if (first_nan >= 0) best = first_nan;

            const int64_t qj = nom - half + best;
            take(qj, ov, head.data());
            for (int k = 0; k < ov; ++k) {
                const float a = tail[k] * u[k];
                const float b = head[k] * w[k];
                blkbuf[k] = a + b;
            }
            take(qj + ov, hop - ov, blkbuf.data() + ov);
            q = qj;
        }
        std::memcpy(out + o0, blkbuf.data(), static_cast<size_t>(emit) * sizeof(float));
    }

    for (int64_t i = 0; i < n_out; ++i) out[i] = _wsola_from_buf(static_cast<double>(out[i]));
}

}  // namespace

void tempo_wsola(const float* x, std::size_t n, double factor, float* out) { run_wsola(x, n, factor, out); }
void tempo_wsola(const double* x, std::size_t n, double factor, float* out) { run_wsola(x, n, factor, out); }

std::vector<float> tempo_wsola(std::span<const float> x, double factor) {
    const int64_t n_out = wsola_out_len(static_cast<int64_t>(x.size()), factor);
    std::vector<float> out(static_cast<size_t>(n_out));
    tempo_wsola(x.data(), x.size(), factor, out.data());
    return out;
}

}  // namespace tv::m2
