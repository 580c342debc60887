// The blink process's core without an interpreter: prefix sums and window
// means, trimming and track growth plans, the onset hazard's draw order and
// painting, and the per-eye level choice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/blink_core.h"

namespace {

using namespace tv::o2u;

// Prefix sums of a features (m x K) stream with its leading zero row, as add() builds them.
std::vector<double> prefix_sums(const std::vector<double>& feats, size_t K) {
    std::vector<double> zero(K, 0.0), out(feats.size() + K);
    extend_prefix_sums(zero, zero, feats, K, out);
    return out;
}

template <class F>
tv::PyError error_of(F&& f) {
    try {
        f();
    } catch (const tv::PyError& e) {
        return e;
    }
    ADD_FAILURE() << "no error raised";
    return tv::PyError(tv::PyKind::RuntimeError, "");
}

TEST(O2uBlinkCore, PrefixSumsContinueFromThePriorTotal) {
    const size_t K = 2;
    const std::vector<double> prior = {0, 0, 1, 10, 3, 30};  // 3 rows
    const std::vector<double> last = {3, 30};
    const std::vector<double> block = {0.5, 5, 0.25, 2.5};
    std::vector<double> out(10, -1.0);
    extend_prefix_sums(prior, last, block, K, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 1, 10, 3, 30, 3.5, 35, 3.75, 37.5}));
}

TEST(O2uBlinkCore, WindowMeansMatchDirectMeansAndSurviveTrimming) {
    const size_t K = 2;
    const int64_t n = 40;
    std::vector<double> feats(n * K);
    for (int64_t i = 0; i < n; ++i) {
        feats[i * K] = std::sin(0.37 * static_cast<double>(i));
        feats[i * K + 1] = static_cast<double>(i % 7) - 3.0;
    }
    const std::vector<double> S = prefix_sums(feats, K);
    const PrefixSums all{S, n + 1, 2, 0};
    const std::vector<Window> windows = {{-6, 0}, {0, 3}, {2, 9}, {50, 60}, {-80, -70}};
    for (int64_t t : {0, 1, 5, 20, 37, 39}) {
        std::vector<double> got(windows.size() * K);
        window_means(all, t, n, windows, got.data());
        for (size_t w = 0; w < windows.size(); ++w) {
            const int64_t lo = std::clamp<int64_t>(t + windows[w].first, 0, n);
            const int64_t hi = std::clamp<int64_t>(t + windows[w].second, 0, n);
            for (size_t j = 0; j < K; ++j) {
                double sum = 0.0;
                for (int64_t i = lo; i < hi; ++i) sum += feats[i * K + j];
                EXPECT_NEAR(got[w * K + j], sum / static_cast<double>(std::max<int64_t>(hi - lo, 1)), 1e-12)
                    << "t=" << t << " window " << w;
            }
        }
    }

    // Dropping rows no window of frame t >= 20 reads leaves every mean the same bits.
    const int64_t cb = 14;
    const PrefixSums trimmed{std::span<const double>(S).subspan(cb * K), n + 1 - cb, 2, cb};
    const std::vector<Window> near = {{-6, 0}, {0, 3}, {2, 9}};
    for (int64_t t = 20; t < n; ++t) {
        std::vector<double> a(near.size() * K), b(near.size() * K);
        window_means(all, t, n, near, a.data());
        window_means(trimmed, t, n, near, b.data());
        EXPECT_EQ(a, b) << "t=" << t;
    }
    // A row past the sums held is an IndexError, not a read beyond the buffer
    // (a row before them is a negative index and wraps, as NumPy's does).
    const PrefixSums short_sums{std::span<const double>(S).subspan(cb * K, 20 * K), 20, 2, cb};
    std::vector<double> out(K);
    const std::vector<Window> late = {{0, 9}};
    const auto e = error_of([&] { window_means(short_sums, 31, n, late, out.data()); });
    EXPECT_EQ(e.kind(), tv::PyKind::IndexError);
    EXPECT_EQ(std::string(e.what()), "index 26 is out of bounds for axis 0 with size 20");
}

TEST(O2uBlinkCore, TrimAndGrowthPlans) {
    // th, amin, n, cb -> keep point (none while at most kTrimRows rows could go).
    EXPECT_EQ(sums_trim_point(2000, -10, 5000, 0), std::nullopt);
    EXPECT_EQ(sums_trim_point(2059, -10, 5000, 0), std::nullopt);  // 2048 rows exactly
    EXPECT_EQ(sums_trim_point(2060, -10, 5000, 0), 2049);
    EXPECT_EQ(sums_trim_point(9000, 5, 3000, 500), 3000);  // windows ahead: never past n
    EXPECT_EQ(sums_trim_point(9000, 5, 3000, 1000), std::nullopt);

    EXPECT_EQ(plan_track_growth(0, 0, 100, 100), std::nullopt);
    const auto g = plan_track_growth(10, 50, 100, 200);  // keeps frames 50..109
    ASSERT_TRUE(g);
    EXPECT_EQ(g->from, 40);
    EXPECT_EQ(g->keep, 60);
    EXPECT_EQ(g->fb, 50);
    EXPECT_EQ(g->size, 150 + kTrackHeadroom);
    const auto h = plan_track_growth(0, 5000, 100, 6000);  // everything handed out already
    ASSERT_TRUE(h);
    EXPECT_EQ(h->keep, 0);
    EXPECT_EQ(h->fb, 5000);
    EXPECT_EQ(h->size, 1000 + kTrackHeadroom);
    const auto big = plan_track_growth(0, 0, 10000, 10001);  // doubling wins over the headroom
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size, 20000);
}

TEST(O2uBlinkCore, OnsetGapBins) {
    const std::vector<double> edges = {0, 4, 8, 1000};
    struct Case { double tau; bool started; size_t index; };
    for (const Case c : {Case{0, false, 0}, Case{3.5, false, 0}, Case{4, false, 1}, Case{999, true, 5},
                         Case{8, true, 5}, Case{0, true, 3}}) {
        EXPECT_EQ(tau_feat_index(c.tau, c.started, edges), c.index) << c.tau;
    }
    for (double bad : {1000.0, -1.0, std::nan("")}) {
        EXPECT_EQ(error_of([&] { tau_feat_index(bad, false, edges); }).kind(), tv::PyKind::ValueError);
    }
    EXPECT_EQ(std::string(error_of([&] { tau_feat_index(1000, false, edges); }).what()),
              "tau_feat: onset gap 1000.0 lies outside [0.0, 1000.0)");
}

// Scripted draws and a recorded call log: the order of every request is the contract.
class RecordingHooks final : public BlinkHooks {
public:
    std::vector<double> uniforms;
    std::vector<int64_t> integers;
    double q = 0.5;
    double logit = 0.0;
    std::vector<double> track_values = std::vector<double>(64, 0.0);
    BlinkCounters* counters = nullptr;
    std::vector<std::string> log;
    std::vector<std::vector<double>> scored;
    std::vector<int64_t> onsets;

    double score(std::span<const double> x) override {
        log.push_back("score");
        scored.emplace_back(x.begin(), x.end());
        return logit;
    }
    double uniform() override {
        log.push_back("uniform");
        const double u = uniforms.at(next_u_++);
        return u;
    }
    int64_t integer(int64_t high) override {
        log.push_back("integer " + std::to_string(high));
        return integers.at(next_i_++);
    }
    double flagged_share() override {
        log.push_back("q");
        return q;
    }
    std::span<double> track(int64_t hi) override {
        log.push_back("track " + std::to_string(hi));
        return track_values;
    }
    void record_onset(int64_t t, int64_t keep) override {
        log.push_back("onset " + std::to_string(t));
        onsets.push_back(t);
    }

private:
    size_t next_u_ = 0, next_i_ = 0;
};

struct HazardFixture {
    std::vector<double> edges = {0, 2, 1000};  // 4 gap features
    std::vector<Window> windows = {{0, 2}};
    std::vector<double> feats = {1, 3, 5, 7, 9, 11};  // 6 frames, K = 1
    std::vector<double> sums = prefix_sums(feats, 1);
    std::vector<double> mu = {0.5};
    std::vector<double> sd = {2.0};
    std::vector<int64_t> pool_f = {1};
    std::vector<int64_t> pool_s = {0, 2};
    std::vector<double> lib = {0.1, 0.9, 0.2,   // profile 0
                               0.7, 0.3, 0.6,   // profile 1
                               -1, -1, 0.05};   // profile 2
    HazardModel model() const {
        HazardModel m;
        m.ref = 3;
        m.edges = edges;
        m.windows = windows;
        m.sums = PrefixSums{sums, 7, 1, 0};
        m.mu = mu;
        m.mu_step = 0;
        m.sd = sd;
        m.sd_step = 0;
        m.bias = 0.0;
        m.shift = 0.0;
        m.has_flagged_share = true;
        m.pool_f = pool_f;
        m.pool_s = pool_s;
        m.lib = lib;
        m.lib_rows = 3;
        m.nx = 3;
        return m;
    }
};

TEST(O2uBlinkCore, HazardDrawOrderAndPainting) {
    HazardFixture fx;
    const HazardModel model = fx.model();
    BlinkCounters st;
    st.n = 6;
    RecordingHooks hooks;
    hooks.logit = 0.0;  // h = 0.5
    // Frame 0: 0.9 (no onset). Frame 1: 0.1 onset, 0.3 < q -> flagged pool.
    // Frames 2, 3 refractory (gaps 1, 2 < REF 3). Frame 4: 0.2 onset, 0.8 -> plain pool, entry 1 (profile 2).
    // Frame 5 refractory.
    hooks.uniforms = {0.9, 0.1, 0.3, 0.2, 0.8};
    hooks.integers = {0, 1};
    std::vector<double> x(5);
    run_hazard(model, st, hooks, x);

    const std::vector<std::string> expected = {
        "score", "uniform",                                                         // frame 0
        "score", "uniform", "uniform", "q", "integer 1", "track 4", "onset 1",      // frame 1
        "score", "uniform", "uniform", "q", "integer 2", "track 7", "onset 4",      // frame 4
    };
    EXPECT_EQ(hooks.log, expected);
    EXPECT_EQ(st.th, 6);
    EXPECT_EQ(st.n_on, 2);
    EXPECT_EQ(st.last, 4);
    EXPECT_EQ(hooks.onsets, (std::vector<int64_t>{1, 4}));
    // Profile 1 at frames 1..3, then profile 2 at frames 4..6 by element-wise maximum.
    const std::vector<double> painted(hooks.track_values.begin(), hooks.track_values.begin() + 8);
    EXPECT_EQ(painted, (std::vector<double>{0, 0.7, 0.3, 0.6, 0, 0, 0.05, 0}));

    // Frame 0's features: gap code (tau 0, not started -> bin 0), then the mean
    // of frames 0..1 = 2, each standardised by (v - 0.5) / 2.
    ASSERT_EQ(hooks.scored.size(), 3u);
    EXPECT_EQ(hooks.scored[0], (std::vector<double>{0.25, -0.25, -0.25, -0.25, 0.75}));
    // Frame 4, three frames after the onset at 1: started gap bin 1 (index 3),
    // mean of frames 4..5 = 10.
    EXPECT_EQ(hooks.scored[2], (std::vector<double>{-0.25, -0.25, -0.25, 0.25, 4.75}));
}

TEST(O2uBlinkCore, HazardOverflowingLogitStillDraws) {
    HazardFixture fx;
    HazardModel model = fx.model();
    model.has_flagged_share = false;
    BlinkCounters st;
    st.n = 2;
    RecordingHooks hooks;
    hooks.logit = -1000.0;  // e^1000 overflows: h = 0
    hooks.uniforms = {0.0, 0.0};
    std::vector<double> x(5);
    run_hazard(model, st, hooks, x);
    EXPECT_EQ(hooks.log, (std::vector<std::string>{"score", "uniform", "score", "uniform"}));
    EXPECT_EQ(st.n_on, 0);
    EXPECT_FALSE(st.last);
}

TEST(O2uBlinkCore, EyeLevelsKeepThePreviousLevelWithinTheFactor) {
    const std::vector<double> P = {0.0, 0.5, 1.0};
    // left keys walk up; right stays between levels 1 and 2.
    const std::vector<double> keys = {0.0, 0.74, 0.255, 0.755, 0.3, 0.8, 0.9, 0.7};
    std::vector<int64_t> L(4), R(4);
    auto prev = eye_levels(keys, P, 0.95, std::nullopt, L, R);
    // t1: left 0.255 is 0.245 from 0.5 and 0.255 from 0.0; 0.255 <= 0.245 / 0.95
    // keeps level 0 (right likewise keeps 1); at t2 the gaps are too wide to keep.
    EXPECT_EQ(L, (std::vector<int64_t>{0, 0, 1, 2}));
    EXPECT_EQ(R, (std::vector<int64_t>{1, 1, 2, 1}));
    ASSERT_TRUE(prev);
    EXPECT_EQ(*prev, (LevelPair{2, 1}));

    // A previous level given from the end counts from the end; one outside is an IndexError.
    std::vector<int64_t> L1(1), R1(1);
    const std::vector<double> one = {0.98, 0.02};
    EXPECT_EQ(eye_levels(one, P, 0.95, LevelPair{-1, -3}, L1, R1), (LevelPair{2, 0}));
    const auto e = error_of([&] { eye_levels(one, P, 0.95, LevelPair{3, 0}, L1, R1); });
    EXPECT_EQ(e.kind(), tv::PyKind::IndexError);
    EXPECT_EQ(std::string(e.what()), "index 3 is out of bounds for axis 0 with size 3");
    // No frames: prev stays as it was.
    EXPECT_EQ(eye_levels({}, P, 0.95, LevelPair{1, 1}, {}, {}), (LevelPair{1, 1}));
    // A NaN key takes level 0 (NumPy's argmin takes the first NaN).
    const std::vector<double> nan_keys = {std::nan(""), 1.0};
    eye_levels(nan_keys, P, 0.95, std::nullopt, L1, R1);
    EXPECT_EQ(L1[0], 0);
    EXPECT_EQ(R1[0], 2);
}

TEST(O2uBlinkCore, SharedLevelsAverageBothEyes) {
    const std::vector<double> lev0 = {0.0, 1.4, 2.0, 0.4}, lev1 = {0.2, 1.8, 2.1, 0.2};
    std::vector<int64_t> out(4);
    const auto prev = shared_levels(lev0, lev1, 3, 0.95, std::nullopt, out);
    // Means 0.1, 1.6, 2.05, 0.3; from level 0, 1.6 is too far (1.6 > 0.4 / 0.95).
    EXPECT_EQ(out, (std::vector<int64_t>{0, 2, 2, 0}));
    EXPECT_EQ(prev, (LevelPair{0, 0}));
    // Hysteresis: 1.52 is 0.48 from 2 and 0.52 from 1; from level 1, 0.52 > 0.48 / 0.95 moves on.
    std::vector<int64_t> one(1);
    const std::vector<double> a = {1.5}, b = {1.54};
    shared_levels(a, b, 3, 0.95, LevelPair{1, 1}, one);
    EXPECT_EQ(one[0], 2);
    shared_levels(a, b, 3, 0.9, LevelPair{1, 1}, one);  // 0.52 <= 0.48 / 0.9 keeps level 1
    EXPECT_EQ(one[0], 1);
    EXPECT_EQ(error_of([&] { shared_levels(a, b, 0, 0.95, std::nullopt, one); }).kind(), tv::PyKind::ValueError);
}

}  // namespace
