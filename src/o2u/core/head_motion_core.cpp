/*
 * Keeps per-track buffers of 3-float control points: compact_track slides the live points to the
 * front, append_points extends the track with running sums of increments, and the token_blocks,
 * check_spline_window and spline_rows trio evaluates a uniform B-spline at one token's blocks.
 * spline_rows reads pts without bounds checks of its own; check_spline_window tests the same j, S
 * and deg against the buffer's L.
 */
#include "o2u/core/head_motion_core.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/np_rules.h"

namespace tv::o2u {

void compact_track(std::span<float> buf, int64_t S, int64_t n, int64_t deg, int64_t tokens, int64_t drop) {
    const auto L = static_cast<int64_t>(buf.size() / 3);
    // Worked case: S = 2, n = 4, deg = 3, tokens = 5, drop = 2 gives off = 8 and last = 24, so
    // points 8..24 move to 0..16.
    const int64_t off = n * drop;
    const int64_t last = S + n * tokens + deg - 1;
    const auto [sa, sb] = slice_bounds(off, last + 1, L);
    const auto [da, db] = slice_bounds(0, last + 1 - off, L);
    // The two slices differ only when L clips them differently, e.g. L = 20 in the case above
    // gives a source of 12 points (8..19) against a destination of 17 (0..16).
    if (sb - sa != db - da) {
        value_error("could not broadcast input array from shape (1," + std::to_string(sb - sa) +
                    ",3) into shape (1," + std::to_string(db - da) + ",3)");
    }
    float* d = buf.data();
    // Taken as a copy first: the move overlaps.
    std::vector<float> tail(d + sa * 3, d + sb * 3);
    std::copy(tail.begin(), tail.end(), d + da * 3);
    // Zeroes from the first freed slot to the end; slice_bounds makes this empty when that slot
    // lies at or past L.
    const auto [za, zb] = slice_bounds(last + 1 - off, L, L);
    std::fill(d + za * 3, d + zb * 3, 0.0f);
}

namespace {

template <class T>
void append_sums(std::span<float> buf, int64_t last, int64_t n, const T* dp) {
    // n <= 0 returns before any check, so even an invalid last passes.
    if (n <= 0) return;
    const auto L = static_cast<int64_t>(buf.size() / 3);
    // A negative last raises here instead of counting from the end.
    if (last < 0 || last >= L) index_out_of_bounds(last, L, 1);
    float* bp = buf.data();
    // The running sum starts from point last widened to T, so with double increments the partial
    // sums stay float64 and only each stored copy is rounded to float32.
    T cur[3] = {static_cast<T>(bp[last * 3]), static_cast<T>(bp[last * 3 + 1]), static_cast<T>(bp[last * 3 + 2])};
    for (int64_t i = 0; i < n; ++i) {
        const int64_t slot = last + 1 + i;
        for (int x = 0; x < 3; ++x) cur[x] = cur[x] + dp[i * 3 + x];
        if (slot >= L) index_out_of_bounds(slot, L, 1);
        for (int x = 0; x < 3; ++x) bp[slot * 3 + x] = static_cast<float>(cur[x]);
    }
}

}  // namespace

void append_points(std::span<float> buf, int64_t last, int64_t n, const double* inc) { append_sums(buf, last, n, inc); }
void append_points(std::span<float> buf, int64_t last, int64_t n, const float* inc) { append_sums(buf, last, n, inc); }

void token_blocks(int64_t k, int64_t kb, int64_t n, int64_t D, std::span<int64_t> j, std::span<double> u) {
    const auto nc = static_cast<int64_t>(j.size());
    for (int64_t c = 0; c < nc; ++c) {
        // t is the global block number; e.g. nc = 4, k = 3, D = 2, n = 4, kb = 1 gives t = 12..15,
        // j = 2, 2, 3, 3 and u = 0, 0.5, 0, 0.5, with floordiv and pymod keeping negative t on
        // Python's floor.
        const int64_t t = nc * k + c;
        j[c] = floordiv(t, D) - n * kb;
        u[c] = static_cast<double>(pymod(t, D)) / static_cast<double>(D);
    }
}

void check_spline_window(std::span<const int64_t> j, int64_t S, int64_t deg, int64_t L) {
    const int64_t jmin = *std::min_element(j.begin(), j.end()), jmax = *std::max_element(j.begin(), j.end());
    const int64_t lo = S + jmin, hi = S + jmax + deg + 1;
    // The reported index is lo when it is negative, else the last point needed (hi - 1).
    if (lo < 0 || hi > L) index_out_of_bounds(lo < 0 ? lo : hi - 1, L, 1);
}

void spline_rows(std::span<const double> pts, int64_t S, std::span<const int64_t> j, int64_t deg,
                 std::span<const double> Wb, std::span<double> out) {
    const int64_t m = deg + 1;
    for (size_t c = 0; c < j.size(); ++c) {
        for (int x = 0; x < 3; ++x) {
            double acc = 0.0;
            for (int64_t q = 0; q < m; ++q) {
                const double w = Wb[c * m + q];
                const double pt = pts[(S + j[c] + q) * 3 + x];
                // Assigning the first product instead of adding it to 0.0 keeps a leading -0.0,
                // which 0.0 + (-0.0) would turn into +0.0.
                acc = q == 0 ? w * pt : acc + w * pt;
            }
            out[c * 3 + x] = acc;
        }
    }
}

}  // namespace tv::o2u
