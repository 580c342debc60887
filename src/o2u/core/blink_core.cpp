/*
 * Implements the Python-free steps of the streaming blink process. Frame features are kept as
 * prefix sums, extended block by block, and read back as windowed means. Plans decide when to trim
 * those sums and how to grow the closure track. The hazard loop turns standardised features into
 * onsets and paints library profiles into the track, calling BlinkHooks for every score, draw,
 * track access and onset record, so the caller owns randomness and storage. eye_levels and
 * shared_levels choose per-frame levels with hysteresis, carrying the previous pair from call to
 * call.
 */
#include "o2u/core/blink_core.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "o2u/core/np_rules.h"

namespace tv::o2u {

void extend_prefix_sums(std::span<const double> prior, std::span<const double> prior_last,
                        std::span<const double> block, size_t K, std::span<double> out) {
    // out must hold prior.size() + block.size() values; the prior rows are copied unchanged.
    std::copy(prior.begin(), prior.end(), out.begin());
    // With K = 0 there are no rows, and nothing is written past the copy.
    const size_t r0 = K ? prior.size() / K : 0, m = K ? block.size() / K : 0;
    // Each block's running sum by itself, then offset by the previous total.
    std::vector<double> acc(K, 0.0);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < K; ++j) {
            acc[j] += block[i * K + j];
            // For example, K = 1, prior_last {10} and block {1, 2, 3} append 11, 13, 16.
            out[(r0 + i) * K + j] = acc[j] + prior_last[j];
        }
    }
}

void window_means(const PrefixSums& s, int64_t t, int64_t n, std::span<const Window> windows, double* out) {
    const int64_t K = s.K;
    for (const auto& [a, e] : windows) {
        const int64_t lo = std::min(std::max(t + a, int64_t{0}), n);
        const int64_t hi = std::min(std::max(t + e, int64_t{0}), n);
        // A window clipped to no frames (hi equal to lo) divides by 1, so its mean is 0.
        const auto count = static_cast<double>(std::max(hi - lo, int64_t{1}));
        // Row hi - cb holds the sums before frame hi, so rh - rl is the sum over [lo, hi). For
        // example, t = 100, window (-10, 0) and n = 200 give lo 90, hi 100, count 10.
        const double* rh = s.data.data() + np_index(hi - s.cb, s.rows) * K;
        const double* rl = s.data.data() + np_index(lo - s.cb, s.rows) * K;
        for (int64_t j = 0; j < K; ++j) out[j] = (rh[j] - rl[j]) / count;
        out += K;
    }
}

std::optional<int64_t> sums_trim_point(int64_t th, int64_t amin, int64_t n, int64_t cb) {
    // Rows of the prefix sums that no later test reads go, many at a time.
    const int64_t lo_keep = std::min(std::max(th + amin - 1, int64_t{0}), n);
    if (lo_keep - cb <= kTrimRows) return std::nullopt;
    return lo_keep;
}

std::optional<TrackGrowth> plan_track_growth(int64_t fb, int64_t done, int64_t len, int64_t hi) {
    // The track covers frames fb to fb + len - 1, so it already reaches hi - 1 when hi - fb <=
    // len.
    if (hi - fb <= len) return std::nullopt;
    TrackGrowth g;
    // Values before the first frame not yet handed out are dropped; from is clamped to [0, len].
    g.from = std::min(std::max(done - fb, int64_t{0}), len);
    g.keep = len - g.from;
    g.fb = std::max(done, fb);
    // For example, fb 0, done 100, len 500 and hi 600 give from 100, keep 400, fb 100 and size
    // max(800, 4596) = 4596.
    g.size = std::max(2 * g.keep, hi - g.fb + kTrackHeadroom);
    return g;
}

size_t tau_feat_index(double tau, bool started, std::span<const double> edges) {
    if (edges.size() < 2) value_error("tau_feat: TBINS needs at least two edges");
    const size_t nb = edges.size() - 1;
    // pos counts the edges <= tau. With kOnsetGapBins (13 bins), tau 10 gives pos 3, bin 2, and
    // index 15 once started.
    const size_t pos = searchsorted_right(edges, tau);
    if (pos == 0 || pos > nb) {
        value_error("tau_feat: onset gap " + py_float_repr(tau) + " lies outside [" + py_float_repr(edges.front()) +
                    ", " + py_float_repr(edges.back()) + ")");
    }
    return (pos - 1) + (started ? nb : 0);
}

void run_hazard(const HazardModel& model, BlinkCounters& st, BlinkHooks& hooks, std::span<double> x) {
    const size_t ngap = 2 * (model.edges.size() - 1);
    const size_t L = x.size();
    while (st.th < st.n) {
        const int64_t t = st.th;
        // th advances before any skip or error, so each frame is tested at most once, even when a
        // later step throws.
        st.th = t + 1;
        // Before the first onset, the gap is the frame's absolute index.
        int64_t tau = t;
        const bool started = st.last.has_value();
        if (started) {
            tau = t - *st.last;
            // Frames within ref of the last onset are skipped with no draw.
            if (tau < model.ref) continue;
        }
        std::fill(x.begin(), x.end(), 0.0);
        x[tau_feat_index(static_cast<double>(tau), started, model.edges)] = 1.0;
        // The window means fill the entries that follow the 2 * nb gap-code entries.
        window_means(model.sums, t, st.n, model.windows, x.data() + ngap);
        // A step of 0 makes every feature use the single mu or sd value.
        for (size_t i = 0; i < L; ++i) x[i] = (x[i] - model.mu[i * model.mu_step]) / model.sd[i * model.sd_step];
        const double z = hooks.score(x) + model.bias + model.shift;
        // A logit so negative that e^(-z) overflows gives h = 0: no onset,
        // but the frame's draw is still made.
        const double h = 1.0 / (1.0 + std::exp(-z));

        const double u = hooks.uniform();
        // Written as !(u < h), this also treats a NaN hazard as no onset.
        if (!(u < h)) continue;
        std::span<const int64_t> pool = model.pool_s;
        // The pool draw happens only when q is set and the flagged pool is not empty, which fixes
        // the order of the draws.
        if (model.has_flagged_share && !model.pool_f.empty()) {
            const double v = hooks.uniform();
            if (v < hooks.flagged_share()) pool = model.pool_f;
        }
        const auto m = static_cast<int64_t>(pool.size());
        const int64_t i = hooks.integer(m);
        const int64_t j = np_index(pool[static_cast<size_t>(np_index(i, m))], model.lib_rows);
        const double* seg = model.lib.data() + j * model.nx;

        // Asking for frame t + nx can move st.fb, so a0 is computed only after the call.
        std::span<double> track = hooks.track(t + model.nx);
        const int64_t a0 = t - st.fb;
        if (a0 < 0 || a0 + model.nx > static_cast<int64_t>(track.size())) {
            index_error("onset frame " + std::to_string(t) + " lies before the closure track");
        }
        double* f = track.data() + a0;
        // Profiles combine by element-wise maximum, so painting an onset never lowers values
        // already in the track.
        for (int64_t k = 0; k < model.nx; ++k) f[k] = np_maximum(f[k], seg[k]);

        hooks.record_onset(t, st.keep_onsets);
        ++st.n_on;
        st.last = t;
    }
}

std::optional<LevelPair> eye_levels(std::span<const double> keys, std::span<const double> P, double ehyst,
                                    std::optional<LevelPair> prev, std::span<int64_t> left,
                                    std::span<int64_t> right) {
    const size_t E = P.size(), m = left.size();
    std::vector<double> DL(E), DR(E);
    for (size_t t = 0; t < m; ++t) {
        const double kl = keys[2 * t], kr = keys[2 * t + 1];
        for (size_t i = 0; i < E; ++i) {
            DL[i] = std::fabs(kl - P[i]);
            DR[i] = std::fabs(kr - P[i]);
        }
        int64_t bl = np_argmin(DL), br = np_argmin(DR);
        if (prev) {
            const int64_t pl = np_index(prev->first, static_cast<int64_t>(E));
            const int64_t pr = np_index(prev->second, static_cast<int64_t>(E));
            // The previous level is kept when its distance is at most the best distance divided by
            // ehyst. For example, with ehyst 0.5, best 0.1 and previous 0.15, 0.15 <= 0.2 keeps
            // the previous level.
            if (DL[pl] <= DL[bl] / ehyst) bl = pl;
            if (DR[pr] <= DR[br] / ehyst) br = pr;
        }
        // Each frame's pair becomes prev for the next frame and, through the return value, for the
        // next call.
        prev = LevelPair{bl, br};
        left[t] = bl;
        right[t] = br;
    }
    return prev;
}

std::optional<LevelPair> shared_levels(std::span<const double> lev0, std::span<const double> lev1, size_t E,
                                       double ehyst, std::optional<LevelPair> prev, std::span<int64_t> out) {
    std::vector<double> D(E);
    for (size_t t = 0; t < out.size(); ++t) {
        // The midpoint of the two eyes' level positions; level i sits at position i.
        const double s = 0.5 * (lev0[t] + lev1[t]);
        for (size_t i = 0; i < E; ++i) D[i] = std::fabs(s - static_cast<double>(i));
        int64_t best = np_argmin(D);
        if (prev) {
            const int64_t p0 = np_index(prev->first, static_cast<int64_t>(E));
            if (D[p0] <= D[best] / ehyst) best = p0;
        }
        // The shared level fills both halves of the pair.
        prev = LevelPair{best, best};
        out[t] = best;
    }
    return prev;
}

}  // namespace tv::o2u
