// The plain numeric helpers without an interpreter: half-precision round
// trips, NumPy's pairwise sum, the z-score and the knot path. Expected values
// are NumPy's own results for the same inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/errors.h"
#include "o2u/core/numeric_core.h"

namespace {

namespace o2u = tv::o2u;

uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(O2uNumericCore, HalfRoundTripFollowsNumpy) {
    struct Case { float in, out; };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case c : {Case{65504.0f, 65504.0f}, Case{65520.0f, inf}, Case{65519.99f, 65504.0f},
                         Case{-65520.0f, -inf}, Case{0x1p-25f, 0.0f}, Case{0x1.8p-25f, 0x1p-24f},
                         Case{1.0f / 3.0f, 0.333251953125f}, Case{0x1.ffcp-15f, 0x1p-14f}}) {
        EXPECT_EQ(bits_of(o2u::f16_round(c.in)), bits_of(c.out)) << c.in;
    }
    EXPECT_EQ(bits_of(o2u::f16_round(-0.0f)), bits_of(-0.0f));
    EXPECT_TRUE(std::isnan(o2u::f16_round(std::nanf(""))));
}

TEST(O2uNumericCore, BulkRoundTripMatchesScalar) {
    // The vector path (eight at a time, where the CPU has it) and the tail
    // must give the scalar round trip's bits for every input.
    std::mt19937 gen(7);
    std::vector<float> v(1003);
    for (float& x : v) {
        const uint32_t b = gen();
        std::memcpy(&x, &b, sizeof x);
    }
    std::vector<float> bulk = v;
    o2u::f16_round_inplace(bulk.data(), bulk.size());
    for (size_t i = 0; i < v.size(); ++i) {
        const float want = o2u::f16_round(v[i]);
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(bulk[i])) << i;
        else EXPECT_EQ(bits_of(bulk[i]), bits_of(want)) << i;
    }
}

TEST(O2uNumericCore, PairwiseSumFollowsNumpy) {
    // A naive left-to-right sum loses every small term against 1e16.
    std::vector<double> a(1, 1e16);
    a.insert(a.end(), 8, 1.0);
    EXPECT_EQ(o2u::pairwise_sum(a.data(), a.size()), 1.0000000000000008e+16);
    a.insert(a.end(), 130, 0.5);  // more than one block of 128
    EXPECT_EQ(o2u::pairwise_sum(a.data(), a.size()), 1.0000000000000068e+16);
    EXPECT_EQ(o2u::pairwise_sum(a.data(), 0), 0.0);
}

TEST(O2uNumericCore, ZscoreFollowsModule) {
    const double x[] = {1.0, 2.0, 4.0, 7.0};
    float out[4];
    o2u::zscore(x, 4, out);
    const float want[] = {-0x1.1751a2p+0f, -0x1.4f2ec4p-1f, 0x1.bee904p-3f, 0x1.870be4p+0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits_of(out[i]), bits_of(want[i])) << i;
}

TEST(O2uNumericCore, KnotPathSegmentsAndErrors) {
    const double d[] = {0, 0, 1, 2, 3, 6}, c[] = {0.0, 1.0, 2.0}, rate = 0.25;
    const o2u::KnotPath kp{d, 3, 2, c, 3, &rate, 1};
    const double p[] = {-0.5, 0.5, 1.5, 3.0, 5.0};
    std::vector<double> out(10);
    o2u::path_delta_rows(kp, p, 5, out.data());
    EXPECT_EQ(out, (std::vector<double>{-0.5, -1.0, 0.5, 1.0, 2.0, 4.0, 3.25, 6.25, 3.75, 6.75}));

    // A start position needs the second knot; a NaN position finds no segment.
    const o2u::KnotPath one_knot{d, 1, 2, c, 1, &rate, 1};
    const double start = 0.0, nan = std::nan("");
    try {
        o2u::path_delta_rows(one_knot, &start, 1, out.data());
        FAIL();
    } catch (const tv::PyError& e) {
        EXPECT_EQ(e.kind(), tv::PyKind::IndexError);
        EXPECT_STREQ(e.what(), "index 1 is out of bounds for axis 0 with size 1");
    }
    EXPECT_THROW(o2u::path_delta_rows(kp, &nan, 1, out.data()), tv::PyError);
    // A continuation rate that is neither one value nor a row is refused.
    const o2u::KnotPath bad_rate{d, 3, 2, c, 3, &rate, 3};
    const double beyond = 4.0;
    EXPECT_THROW(o2u::path_delta_rows(bad_rate, &beyond, 1, out.data()), tv::PyError);
}

}  // namespace
