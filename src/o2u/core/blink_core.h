// The arithmetic of the streaming blink process, free of Python: feature
// prefix sums, the closure track's growth and trimming plans, the onset
// hazard over the frames not yet tested, and the per-eye level choice with
// hysteresis. The Python-facing Y3COpen/Y3XBOpen read their parameters,
// hand them over as spans and small structs, and keep the public state.
//
// Every random draw and the hazard's dot product come from the caller
// through BlinkHooks, in the order the process makes them. Errors are
// tv::PyError (IndexError/ValueError as NumPy words them); an exception
// thrown by a hook passes through unchanged. State changed before an error
// stays changed, exactly as the frame-by-frame process leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tv::o2u {

using LevelPair = std::pair<int64_t, int64_t>;

// The counters of one blink process; fb, th, n, cb and done are absolute frames.
struct BlinkCounters {
    int64_t fb = 0;           // frame of the closure track's first value
    int64_t n_on = 0;         // onsets so far
    int64_t th = 0;           // next frame the hazard tests
    int64_t keep_onsets = 64; // onsets the onset list keeps
    int64_t cb = 0;           // frame of the prefix sums' first row
    int64_t n = 0;            // frames added
    int64_t done = 0;         // frames handed out
    std::optional<int64_t> last;       // newest onset
    std::optional<LevelPair> prev;     // levels of the newest handed-out frame
};

// ---- feature prefix sums --------------------------------------------------------------------

// out ((r0 + m) x K) = the r0 prior rows, then the block's running sums
// (m x K, in row order) each offset by prior_last (K values).
void extend_prefix_sums(std::span<const double> prior, std::span<const double> prior_last,
                        std::span<const double> block, size_t K, std::span<double> out);

// Window [a, e) relative to the tested frame.
using Window = std::pair<int64_t, int64_t>;

// The prefix sums as the hazard reads them: `rows` rows of K values, row j
// being the sums before frame cb + j.
struct PrefixSums {
    std::span<const double> data;
    int64_t rows = 0;
    int64_t K = 0;
    int64_t cb = 0;
};

// For each window, the K feature means over frames [t + a, t + e) clipped to
// [0, n), a window of no frames counting as one; W * K values into out.
// A row outside the sums raises IndexError.
void window_means(const PrefixSums& s, int64_t t, int64_t n, std::span<const Window> windows, double* out);

// Where trimming the prefix sums is due: the frame of the first row to keep
// (rows before it go), once more than kTrimRows rows can go. The keep point
// never passes frame n, the newest row, so that row always stays.
inline constexpr int64_t kTrimRows = 2048;
std::optional<int64_t> sums_trim_point(int64_t th, int64_t amin, int64_t n, int64_t cb);

// ---- closure track ------------------------------------------------------------------------

// Growth of the closure track (len values from frame fb) so that it reaches
// frame hi - 1: a new track of `size` zeros from frame fb whose first `keep`
// values are the old track's values from index `from` on. None when it
// already does.
struct TrackGrowth {
    int64_t from = 0;
    int64_t keep = 0;
    int64_t fb = 0;
    int64_t size = 0;
};
inline constexpr int64_t kTrackHeadroom = 4096;  // spare track frames beyond the frame asked for
std::optional<TrackGrowth> plan_track_growth(int64_t fb, int64_t done, int64_t len, int64_t hi);

// ---- onset hazard -------------------------------------------------------------------------

// Index of the single 1.0 in the onset-gap code (2 * (len(edges) - 1)
// entries): the right-sided bin of tau among `edges`, plus the bin count
// once started. A gap outside [edges[0], edges[-1]) or NaN raises ValueError.
size_t tau_feat_index(double tau, bool started, std::span<const double> edges);

// What the hazard needs from its caller.
class BlinkHooks {
public:
    virtual ~BlinkHooks() = default;
    // x . w for the standardised feature vector x (the caller's own arithmetic).
    virtual double score(std::span<const double> x) = 0;
    // The next draw in [0, 1).
    virtual double uniform() = 0;
    // The next integer draw in [0, high).
    virtual int64_t integer(int64_t high) = 0;
    // The probability of drawing from the flagged pool (asked after its draw).
    virtual double flagged_share() = 0;
    // The closure track made to reach frame hi - 1 (growing it moves
    // counters.fb); element 0 is frame counters.fb.
    virtual std::span<double> track(int64_t hi) = 0;
    // Records onset t in the onset list, keeping the newest `keep` (none when 0).
    virtual void record_onset(int64_t t, int64_t keep) = 0;
};

struct HazardModel {
    int64_t ref = 0;                      // frames after an onset that are never tested
    std::span<const double> edges;        // onset-gap bin edges
    std::span<const Window> windows;      // feature windows
    PrefixSums sums;
    std::span<const double> mu;           // L values, or 1 shared by all (mu_step 0)
    size_t mu_step = 1;
    std::span<const double> sd;
    size_t sd_step = 1;
    double bias = 0.0;
    double shift = 0.0;
    bool has_flagged_share = false;       // q is set
    std::span<const int64_t> pool_f;      // library rows (flagged / not flagged)
    std::span<const int64_t> pool_s;
    std::span<const double> lib;          // lib_rows x nx closure profiles
    int64_t lib_rows = 0;
    int64_t nx = 0;
};

// Number of features: the onset-gap code, then K means per window.
inline size_t hazard_feature_count(size_t n_edges, size_t n_windows, int64_t K) {
    return 2 * (n_edges - 1) + n_windows * static_cast<size_t>(K);
}

// Tests frames counters.th .. counters.n - 1 in order. Each frame past the
// refractory gap gets its features standardised into x (hazard_feature_count
// values, scratch), the logit score + bias + shift and one uniform draw; an
// onset then draws the pool (a uniform, when q is set and the flagged pool is
// not empty) and a pool entry, and paints that profile into the track by
// element-wise maximum.
void run_hazard(const HazardModel& model, BlinkCounters& counters, BlinkHooks& hooks, std::span<double> x);

// ---- eye levels ----------------------------------------------------------------------------

// Per-eye levels of m frames: keys holds m (left, right) pairs, P the E level
// parameters. Each eye takes the level nearest its key, unless the previous
// frame's level is within a factor ehyst of it. Returns the last frame's
// pair (prev unchanged for m == 0); nothing is written back on error.
std::optional<LevelPair> eye_levels(std::span<const double> keys, std::span<const double> P, double ehyst,
                                    std::optional<LevelPair> prev, std::span<int64_t> left,
                                    std::span<int64_t> right);

// One level for both eyes of m frames from their level positions lev0, lev1
// (E levels at positions 0..E-1), with the same hysteresis on prev's first.
std::optional<LevelPair> shared_levels(std::span<const double> lev0, std::span<const double> lev1, size_t E,
                                       double ehyst, std::optional<LevelPair> prev, std::span<int64_t> out);

}  // namespace tv::o2u
