// Eye calibration arithmetic without an interpreter: NumPy's interp, eye
// curves and keys, and the cross-calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/errors.h"
#include "o2u/core/eye_core.h"

namespace {

using namespace tv::o2u;

TEST(O2uEyeCore, InterpFollowsNumpy) {
    const std::vector<double> xp = {0.0, 1.0, 3.0}, fp = {10.0, 20.0, 40.0};
    struct Case { double x, y; };
    for (const Case c : {Case{-5, 10}, Case{0, 10}, Case{0.5, 15}, Case{1, 20}, Case{2, 30}, Case{3, 40}, Case{9, 40}}) {
        EXPECT_EQ(np_interp1(c.x, xp.data(), fp.data(), 3), c.y) << c.x;
    }
    EXPECT_TRUE(std::isnan(np_interp1(std::nan(""), xp.data(), fp.data(), 3)));
    EXPECT_EQ(np_interp1(7.0, xp.data(), fp.data(), 1), 10.0);  // one point: its value everywhere
    EXPECT_THROW(np_interp1(1.0, xp.data(), fp.data(), 0), tv::PyError);
}

TEST(O2uEyeCore, CurveKnotsAndKeys) {
    const std::vector<double> col = {0.1, 0.05, 0.1005, 0.3, 0.3}, P = {0, 1, 2, 3, 4};
    const EyeCurve c = eye_curve(col, P, 0.73);
    // The running maximum rises by more than 0.001 only at index 3.
    EXPECT_EQ(c.closure, (std::vector<double>{0.1, 0.3}));
    EXPECT_EQ(c.param, (std::vector<double>{0, 3}));
    EXPECT_EQ(c.rest, 0.1);
    EXPECT_EQ(c.A, 0.3);
    EXPECT_EQ(eye_curve(col, P, 0.2).A, 0.2);

    const EyeCurve flat = eye_curve(std::vector<double>{0.5, 0.5}, std::vector<double>{0, 1}, 0.73);
    const std::array<EyeCurveView, 2> eyes = {EyeCurveView{c.closure, c.param, c.rest, c.A},
                                              EyeCurveView{flat.closure, flat.param, flat.rest, flat.A}};
    const std::vector<double> f = {0.0, 1.0, -1.0, 0.5};
    std::vector<double> out(8);
    eye_keys(eyes, f, out);
    // Left: closure 0.1 + f * 0.2 mapped onto parameters 0..3 (a negative f counts as 0);
    // right has a single knot: 0.
    const std::vector<double> expected = {0, 0, 3, 0, 0, 0, 1.5, 0};
    for (size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]) << i;
}

TEST(O2uEyeCore, CrossCalibrationWithNominalLevelsPairsTheMeanLevel) {
    const std::vector<double> P = {0.0, 0.2, 0.5, 0.9}, a = {0, 1, 2, 3};
    const std::vector<double> s = a;  // calibrated = nominal: midpoints are the levels
    const XCalView x{P, a, a, s};
    const std::vector<double> kfl = {0.2, 0.9, 0.0, 0.5, 0.5, 0.5};
    std::vector<double> out(6);
    xcal_keys(x, kfl, out);
    // Mean levels 2, 1 and 2: both eyes take that level's parameter.
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.5, 0.2, 0.2, 0.5, 0.5}));

    // A calibrated level for the second eye moves only the second parameter.
    const std::vector<double> b = {0, 2, 2, 3}, s2 = {0, 1.5, 2, 3};
    std::vector<double> one(2);
    xcal_keys(XCalView{P, a, b, s2}, std::vector<double>{0.2, 0.2}, one);
    // s* = 1 lies at 2/3 of the way from s=0 to s=1.5: a* = 2/3, b* = 4/3.
    EXPECT_DOUBLE_EQ(one[0], 0.2 * (2.0 / 3.0));
    EXPECT_DOUBLE_EQ(one[1], 0.2 + 0.3 * (1.0 / 3.0));
}

}  // namespace
