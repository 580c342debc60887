/*
 * Follows NumPy's np.interp for doubles, including its guess-seeded binary search, where each
 * lookup starts from the previous result so ascending queries resolve in a few comparisons. On top
 * of it: eye_curve turns sampled closures into a monotone closure-to-parameter curve, eye_keys
 * maps per-frame openness to per-eye parameter keys through those curves, and xcal_keys maps a key
 * pair through levels to a shared midpoint and back to two parameters.
 */
#include "o2u/core/eye_core.h"

#include <cmath>
#include <cstddef>

#include "common/errors.h"

namespace tv::o2u {

// ---- np.interp ----------------------------------------------------------------

namespace {

// Width of the local window checked around the guess before a wider bisection.
constexpr std::ptrdiff_t kLikelyInCache = 8;

// NumPy's binary_search_with_guess: the index j with xp[j] <= key < xp[j+1],
// -1 below xp[0], m above xp[m-1].
std::ptrdiff_t search_with_guess(double key, const double* arr, std::ptrdiff_t len, std::ptrdiff_t guess) {
    std::ptrdiff_t imin = 0;
    std::ptrdiff_t imax = len;
    if (key > arr[len - 1]) return len;
    if (key < arr[0]) return -1;
    // Short arrays use a linear scan. For example, arr {0, 1, 2} with key 1.5 stops at i = 2 and
    // returns 1.
    if (len <= 4) {
        std::ptrdiff_t i = 1;
        for (; i < len && key >= arr[i]; ++i) {
        }
        return i - 1;
    }
    // The guess is clamped to [1, len - 3], so guess - 1 and guess + 2 stay in range.
    if (guess > len - 3) guess = len - 3;
    if (guess < 1) guess = 1;
    if (key < arr[guess]) {
        if (key < arr[guess - 1]) {
            imax = guess - 1;
            if (guess > kLikelyInCache && key >= arr[guess - kLikelyInCache]) imin = guess - kLikelyInCache;
        } else {
            return guess - 1;
        }
    } else {
        if (key < arr[guess + 1]) return guess;
        if (key < arr[guess + 2]) return guess + 1;
        imin = guess + 2;
        if (guess < len - kLikelyInCache - 1 && key < arr[guess + kLikelyInCache]) imax = guess + kLikelyInCache;
    }
    // The loop keeps arr[imin - 1] <= key < arr[imax], so the result is the last index whose value
    // is <= key.
    while (imin < imax) {
        const std::ptrdiff_t imid = imin + ((imax - imin) >> 1);
        if (key >= arr[imid]) imin = imid + 1;
        else imax = imid;
    }
    return imin - 1;
}

}  // namespace

void np_interp(const double* x, size_t n, const double* xp, const double* fp, size_t m, double* out) {
    // Empty sample points raise ValueError before anything is read.
    if (m == 0) value_error("array of sample points is empty");
    const auto len = static_cast<std::ptrdiff_t>(m);
    const double left = fp[0], right = fp[m - 1];
    if (m == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = x[i] < xp[0] ? left : (x[i] > xp[0] ? right : fp[0]);
        return;
    }
    std::ptrdiff_t j = 0;
    for (size_t i = 0; i < n; ++i) {
        const double xv = x[i];
        // A NaN query passes through unchanged.
        if (std::isnan(xv)) {
            out[i] = xv;
            continue;
        }
        j = search_with_guess(xv, xp, len, j);
        if (j == -1) {
            out[i] = left;
        } else if (j == len) {
            out[i] = right;
        } else if (j == len - 1) {
            out[i] = fp[j];
        } else if (xp[j] == xv) {
            out[i] = fp[j];
        } else {
            // For example, xp {0, 2}, fp {10, 20} and x 0.5 give slope 5 and v = 12.5.
            const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
            double v = slope * (xv - xp[j]) + fp[j];
            // A NaN (such as an infinite slope times 0) is retried from the segment's right end,
            // then falls back to fp[j] when the segment is flat.
            if (std::isnan(v)) {
                v = slope * (xv - xp[j + 1]) + fp[j + 1];
                if (std::isnan(v) && fp[j] == fp[j + 1]) v = fp[j];
            }
            out[i] = v;
        }
    }
}

double np_interp1(double x, const double* xp, const double* fp, size_t m) {
    double out;
    np_interp(&x, 1, xp, fp, m, &out);
    return out;
}

// ---- eye curves ----------------------------------------------------------------

EyeCurve eye_curve(std::span<const double> v, std::span<const double> P, double a_ref) {
    const size_t rows = v.size();
    std::vector<double> env(rows);
    // Needs at least one row, since v[0] is read unconditionally.
    env[0] = v[0];
    for (size_t i = 1; i < rows; ++i) {
        const double prev = env[i - 1];
        // A running maximum; once a NaN is reached it carries forward.
        env[i] = (prev >= v[i] || std::isnan(prev)) ? prev : v[i];  // np.maximum.accumulate
    }
    EyeCurve c;
    for (size_t i = 0; i < rows; ++i) {
        // Keeps the first row and each row where the envelope rises by more than 0.001 over the
        // row before. For example, env {0, 0.0005, 0.002} keeps 0 and 0.002.
        if (i == 0 || env[i] - env[i - 1] > 0.001) {
            c.closure.push_back(env[i]);
            c.param.push_back(P[i]);
        }
    }
    c.rest = env[0];
    // A is the envelope's top, capped at a_ref.
    c.A = env[rows - 1] < a_ref ? env[rows - 1] : a_ref;
    return c;
}

void eye_keys(const std::array<EyeCurveView, 2>& eyes, std::span<const double> f, std::span<double> out) {
    const size_t n = f.size();
    std::vector<double> y(n), col(n);
    for (int s = 0; s < 2; ++s) {
        const EyeCurveView& e = eyes[s];
        const size_t m = e.closure.size();
        // An eye with fewer than two curve points gets key 0 for every frame.
        if (m < 2) {
            for (size_t i = 0; i < n; ++i) out[2 * i + s] = 0.0;
            continue;
        }
        const double span = e.A - e.rest;
        for (size_t i = 0; i < n; ++i) {
            const double fi = (f[i] >= 0.0 || std::isnan(f[i])) ? f[i] : 0.0;  // np.maximum(f, 0.0)
            // Negative f is clipped to 0, and f scales the rest-to-A range. For example, rest 0.1,
            // A 0.5 and f 0.5 give 0.3.
            y[i] = e.rest + fi * span;
        }
        np_interp(y.data(), n, e.closure.data(), e.param.data(), m, col.data());
        for (size_t i = 0; i < n; ++i) out[2 * i + s] = col[i];
    }
}

// ---- cross-calibration -----------------------------------------------------------

void xcal_lev(const XCalView& x, std::span<const double> p, std::span<double> out) {
    np_interp(p.data(), p.size(), x.P.data(), x.a.data(), x.P.size(), out.data());
}

void xcal_par(const XCalView& x, std::span<const double> lv, std::span<double> out) {
    np_interp(lv.data(), lv.size(), x.a.data(), x.P.data(), x.P.size(), out.data());
}

void xcal_keys(const XCalView& x, std::span<const double> kfl, std::span<double> out) {
    // kfl interleaves the left and right keys, giving n pairs.
    const size_t n = kfl.size() / 2, E = x.P.size();
    std::vector<double> c0(n), c1(n), l0(n), l1(n), sstar(n), astar(n), bstar(n), p0(n), p1(n);
    for (size_t i = 0; i < n; ++i) {
        c0[i] = kfl[2 * i];
        c1[i] = kfl[2 * i + 1];
    }
    xcal_lev(x, c0, l0);
    xcal_lev(x, c1, l1);
    for (size_t i = 0; i < n; ++i) sstar[i] = 0.5 * (l0[i] + l1[i]);
    // Midpoints that rise by more than 1e-9 over the entry just before (kept or not).
    std::vector<double> ks, ka;
    for (size_t i = 0; i < E; ++i) {
        // Dropping near-equal s values keeps flat runs out of the sample points used just below.
        if (i == 0 || x.s[i] - x.s[i - 1] > 1e-9) {
            ks.push_back(x.s[i]);
            ka.push_back(x.a[i]);
        }
    }
    np_interp(sstar.data(), n, ks.data(), ka.data(), ks.size(), astar.data());
    // astar is carried along a to b, and both are then mapped back to parameters for the output
    // pair.
    np_interp(astar.data(), n, x.a.data(), x.b.data(), E, bstar.data());
    xcal_par(x, astar, p0);
    xcal_par(x, bstar, p1);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = p0[i];
        out[2 * i + 1] = p1[i];
    }
}

}  // namespace tv::o2u
