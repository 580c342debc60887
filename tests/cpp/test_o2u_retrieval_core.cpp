// Bank-frame choice with hysteresis, without an interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "o2u/core/retrieval_core.h"

namespace {

using tv::o2u::choose_bank_frames;

TEST(O2uRetrievalCore, NearestUnlessThePreviousIsWithinTheFactor) {
    // 5 frames x 3 bank frames.
    const std::vector<double> D = {
        1.0, 2.0, 3.0,    // nearest 0
        1.1, 1.0, 3.0,    // 1 is nearer, but 1.1 <= 1.0 / 0.85 keeps 0
        2.0, 1.0, 3.0,    // 2.0 > 1.0 / 0.85: moves to 1
        3.0, 1.0, 0.9,    // 1.0 <= 0.9 / 0.85 keeps 1
        std::nan(""), 0.5, 0.1,  // a NaN distance is the smallest (first NaN), 0.5 is not <= NaN
    };
    std::vector<int64_t> out(5);
    const auto last = choose_bank_frames(D, 3, 0.85, std::nullopt, out);
    EXPECT_EQ(out, (std::vector<int64_t>{0, 0, 1, 1, 0}));
    EXPECT_EQ(last, 0);

    // The choice carries over between calls exactly as within one.
    std::vector<int64_t> a(2), b(3);
    const auto mid = choose_bank_frames(std::span<const double>(D).first(6), 3, 0.85, std::nullopt, a);
    choose_bank_frames(std::span<const double>(D).subspan(6), 3, 0.85, mid, b);
    EXPECT_EQ(a, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(b, (std::vector<int64_t>{1, 1, 0}));
}

TEST(O2uRetrievalCore, PreviousIndexAndEmptyCases) {
    const std::vector<double> D = {0.5, 0.45};
    std::vector<int64_t> out(1);
    EXPECT_EQ(choose_bank_frames(D, 2, 0.85, -2, out), 0);  // -2 is bank frame 0, kept
    try {
        choose_bank_frames(D, 2, 0.85, 2, out);
        ADD_FAILURE() << "no error";
    } catch (const tv::PyError& e) {
        EXPECT_EQ(e.kind(), tv::PyKind::IndexError);
        EXPECT_EQ(std::string(e.what()), "index 2 is out of bounds for axis 1 with size 2");
    }
    // No frames: nothing chosen, prev unchanged; no bank frames: argmin's ValueError.
    EXPECT_EQ(choose_bank_frames({}, 2, 0.85, 7, {}), 7);
    try {
        choose_bank_frames({}, 0, 0.85, std::nullopt, out);
        ADD_FAILURE() << "no error";
    } catch (const tv::PyError& e) {
        EXPECT_EQ(e.kind(), tv::PyKind::ValueError);
        EXPECT_EQ(std::string(e.what()), "attempt to get argmin of an empty sequence");
    }
}

}  // namespace
