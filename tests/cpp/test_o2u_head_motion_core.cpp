// Head-motion track arithmetic without an interpreter: compaction keeps the
// live points, appended points are running sums, and spline rows read the
// right window of points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/head_motion_core.h"

namespace {

using namespace tv::o2u;

TEST(O2uHeadMotionCore, CompactionMovesTheLivePointsToTheFront) {
    // S = 1, 2 points per token, degree 1, 4 tokens: live points 0 .. 1 + 8 + 0 = 9.
    const int64_t L = 12;
    std::vector<float> buf(L * 3);
    for (int64_t i = 0; i < L * 3; ++i) buf[i] = static_cast<float>(i / 3 + 1);
    compact_track(buf, 1, 2, 1, 4, 3);  // drop 3 tokens = 6 points
    std::vector<float> first;
    for (int64_t i = 0; i < L; ++i) first.push_back(buf[i * 3]);
    EXPECT_EQ(first, (std::vector<float>{7, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Dropping more than fits is NumPy's broadcast error.
    std::vector<float> small(4 * 3);
    EXPECT_THROW(compact_track(small, 1, 2, 1, 4, 1), tv::PyError);
}

TEST(O2uHeadMotionCore, AppendedPointsAreRunningSumsInTheIncrementsType) {
    std::vector<float> buf(5 * 3, 0.0f);
    buf[3] = 1.0f;
    // Double increments are summed in double, each stored point rounded once:
    // 1 + 1e-8 + 1e-8 differs from summing rounded float32 points.
    const std::vector<double> inc = {1e-8, 0, 0, 1e-8, 0, 0, 1e-8, 0, 0};
    append_points(buf, 1, 3, inc.data());
    EXPECT_EQ(buf[6], static_cast<float>(1.0 + 1e-8));
    EXPECT_EQ(buf[12], static_cast<float>(1.0 + 1e-8 + 1e-8 + 1e-8));
    const std::vector<float> finc = {0.5f, 1, 2, 0.5f, 1, 2};
    append_points(buf, 2, 2, finc.data());
    EXPECT_EQ(buf[9 + 1], 1.0f);
    EXPECT_EQ(buf[12 + 1], 2.0f);
    EXPECT_EQ(buf[12 + 2], 4.0f);
    // A slot past the buffer: the points before it are written, then IndexError.
    std::vector<float> two(2 * 3, 0.0f);
    try {
        append_points(two, 0, 3, finc.data());
        ADD_FAILURE() << "no error";
    } catch (const tv::PyError& e) {
        EXPECT_EQ(e.kind(), tv::PyKind::IndexError);
        EXPECT_EQ(std::string(e.what()), "index 2 is out of bounds for axis 1 with size 2");
    }
    EXPECT_EQ(two[3], 0.5f);
}

TEST(O2uHeadMotionCore, SplineRowsReadTheTokensWindow) {
    // Token 3 of 4 blocks with D = 8 blocks per point: blocks 12..15 -> point 1, u = 4/8 .. 7/8.
    int64_t j[4];
    double u[4];
    token_blocks(3, 0, 1, 8, j, u);
    EXPECT_EQ(std::vector<int64_t>(j, j + 4), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(std::vector<double>(u, u + 4), (std::vector<double>{0.5, 0.625, 0.75, 0.875}));
    // With one token dropped (1 point per token) the index moves back by one.
    token_blocks(3, 1, 1, 8, j, u);
    EXPECT_EQ(j[0], 0);
    EXPECT_THROW(token_blocks(0, 0, 1, 0, j, u), tv::PyError);  // D == 0

    // Degree 1, weights (1 - u, u): linear interpolation between points S + j and S + j + 1.
    const int64_t S = 2;
    std::vector<double> pts(6 * 3);
    for (int64_t i = 0; i < 6; ++i) pts[i * 3] = pts[i * 3 + 1] = pts[i * 3 + 2] = static_cast<double>(10 * i);
    const int64_t jj[2] = {1, 2};
    const std::vector<double> Wb = {0.75, 0.25, 0.5, 0.5};
    std::vector<double> out(6);
    check_spline_window(jj, S, 1, 6);
    spline_rows(pts, S, jj, 1, Wb, out);
    EXPECT_EQ(out, (std::vector<double>{32.5, 32.5, 32.5, 45, 45, 45}));
    // Points S + 2 + 1 = 5 is the last of 6; one more degree reaches past it.
    try {
        check_spline_window(jj, S, 2, 6);
        ADD_FAILURE() << "no error";
    } catch (const tv::PyError& e) {
        EXPECT_EQ(std::string(e.what()), "index 6 is out of bounds for axis 1 with size 6");
    }
}

}  // namespace
