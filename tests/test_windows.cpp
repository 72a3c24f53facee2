/*
 * Checks the shared window table that grain shapes are read from. Every shape's 2049 points start
 * and end at zero and stay within 0 to 1. Shapes 0 to 2 are symmetric and peak at 1 at point 1024,
 * and shapes 3 and 4 mirror each other. The stored means of shapes 0 to 4 are the plain average of
 * their points. at() clamps progress and truncates it to a point.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zel_params.h"
#include "zel_windows.h"

namespace {

const zel::WindowTable& windows() { return zel::WindowTable::shared(); }

TEST(WindowTable, EveryShapeStartsAndEndsSilentAndNeverExceedsOne) {
    // Ties the number of names to the number of tables, so the trace in the loop below names every
    // shape.
    static_assert(sizeof(zel::kWindowNames) / sizeof(zel::kWindowNames[0]) == zel::WindowTable::kShapes,
                  "one table per window name");
    for (int w = 0; w < zel::WindowTable::kShapes; ++w) {
        SCOPED_TRACE(zel::kWindowNames[w]);
        EXPECT_EQ(windows().table[w][0], 0.0f);
        EXPECT_EQ(windows().table[w][2048], 0.0f);
        for (int i = 0; i <= 2048; ++i) {
            ASSERT_GE(windows().table[w][i], 0.0f) << i;
            ASSERT_LE(windows().table[w][i], 1.0f) << i;
        }
    }
}

TEST(WindowTable, SymmetricShapesAreSymmetricAndTheDecaysAreMirrors) {
    for (int i = 0; i <= 2048; ++i) {
        for (int w = 0; w < 3; ++w) EXPECT_NEAR(windows().table[w][i], windows().table[w][2048 - i], 1e-6f) << w << " " << i;
        EXPECT_NEAR(windows().table[3][i], windows().table[4][2048 - i], 1e-5f) << i;
    }
    EXPECT_EQ(windows().table[0][1024], 1.0f);
    EXPECT_EQ(windows().table[1][1024], 1.0f);
    EXPECT_EQ(windows().table[2][1024], 1.0f);
}

TEST(WindowTable, MeansLevelDenseClouds) {
    const float expected[5] = {0.49976f, 0.49976f, 0.84958f, 0.17284f, 0.17284f};
    for (int w = 0; w < 5; ++w) {
        double sum = 0.0;
        for (int i = 0; i <= 2048; ++i) sum += windows().table[w][i];
        // The mean divides by 2049, so both zero endpoints count in the average.
        EXPECT_FLOAT_EQ(windows().mean[w], static_cast<float>(sum / 2049)) << w;
        EXPECT_NEAR(windows().mean[w], expected[w], 1e-5f) << w;
    }
}

TEST(WindowTable, ExpodecAttackIsLinearForTwoPercentThenDecays) {
    const auto& t = windows().table;
    // The ramp spans 2% of 2048, or 40.96 points, so point 40 reads 40 / 40.96 = 0.9765625 and no
    // point ever reaches 1.
    EXPECT_FLOAT_EQ(t[3][40], 0.9765625f);  // last point of the ramp
    EXPECT_NEAR(t[3][41], 0.99988f, 1e-5f);  // first point of the fall
    EXPECT_NEAR(t[3][2047], std::exp(-6.0f), 1e-4f);
    // Point 2008 is the mirror of point 40 (2048 - 40).
    EXPECT_FLOAT_EQ(t[4][2008], 0.9765625f);
    EXPECT_NEAR(t[4][1], std::exp(-6.0f), 1e-4f);
    for (int i = 0; i <= 2048; ++i) {
        ASSERT_LT(t[3][i], 1.0f) << i;
        ASSERT_LT(t[4][i], 1.0f) << i;
    }
    for (int i = 42; i <= 2048; ++i) ASSERT_LT(t[3][i], t[3][i - 1]) << i;
}

TEST(WindowTable, ReadsClampProgressToTheTable) {
    const auto& w = windows();
    EXPECT_EQ(w.at(0, 0.5f), w.table[0][1024]);
    // Progress 0.25 + 0.4/2048 lands at 512.4 and reads point 512.
    EXPECT_EQ(w.at(1, 0.25f + 0.4f / 2048.0f), w.table[1][512]);  // truncates, never rounds up
    EXPECT_EQ(w.at(3, -0.5f), w.table[3][0]);
    EXPECT_EQ(w.at(3, 1.5f), w.table[3][2048]);
    // NaN progress reads point 0, as progress below zero does.
    EXPECT_EQ(w.at(4, std::nanf("")), w.table[4][0]);
    EXPECT_EQ(&zel::WindowTable::shared(), &w);  // built once for the library
}

}  // namespace
