// The ambience generators' shared pieces: the preset glide, the diffuse-layer weights and the Width rule.
#include <gtest/gtest.h>

#include <cmath>

#include "zel_environment.h"

namespace {

constexpr int kCols = 3;
constexpr float kTable[3][kCols] = {
    {100.0f, 0.0f, 1.0f},
    {200.0f, -10.0f, 0.5f},
    {20000.0f, 7.0f, 0.1f},
};
constexpr float kRate = 48000.0f;
constexpr int kChunk = 256;
// 0.4 s at 48 kHz in 256-frame chunks.
constexpr int kFadeChunks = 75;

// jump() settles on the row at once: index set, position 1, and both current and from equal to the
// row. A later step() toward the same row must leave the values untouched.
TEST(EnvBlend, JumpSettlesOnTheRowAndStaysWithoutWork) {
    zel::EnvBlend<kCols> blend;
    blend.jump(kTable, 2);
    EXPECT_EQ(blend.index, 2);
    EXPECT_EQ(blend.position, 1.0f);
    for (int k = 0; k < kCols; ++k) {
        EXPECT_EQ(blend.current[k], kTable[2][k]);
        EXPECT_EQ(blend.from[k], kTable[2][k]);
    }
    blend.step(kTable, 2, kChunk, kRate);
    for (int k = 0; k < kCols; ++k) EXPECT_EQ(blend.current[k], kTable[2][k]);
}

TEST(EnvBlend, FadesOverPointFourSecondsAndLandsExactly) {
    zel::EnvBlend<kCols> blend;
    blend.jump(kTable, 0);
    blend.step(kTable, 2, kChunk, kRate);
    // p is one chunk's share of the 0.4 s fade: 256 / 19200 ≈ 0.0133.
    const float p = static_cast<float>(kChunk) / (kRate * 0.4f);
    EXPECT_FLOAT_EQ(blend.position, p);
    // The value after one step is from + span × smoothstep(position). For column 0 the span is
    // 19900.
    EXPECT_FLOAT_EQ(blend.current[0], 100.0f + (20000.0f - 100.0f) * zel::smoothstep(p));

    // Every chunk moves each value by at most the steepest smoothstep slope (1.5) times the chunk's share of
    // the fade: a stepwise glide, never a jump.
    float last[kCols];
    std::copy(blend.current, blend.current + kCols, last);
    // These 74 further steps make 75 in all, and 75 × p = 1. The fade must then stop at exactly 1
    // and land on the row's values with no float drift.
    for (int chunk = 2; chunk <= kFadeChunks; ++chunk) {
        blend.step(kTable, 2, kChunk, kRate);
        for (int k = 0; k < kCols; ++k) {
            const float distance = std::fabs(kTable[2][k] - kTable[0][k]);
            // The 1.001 factor leaves room for float rounding on top of the slope bound.
            EXPECT_LE(std::fabs(blend.current[k] - last[k]), 1.5f * p * distance * 1.001f) << "chunk " << chunk;
            last[k] = blend.current[k];
        }
    }
    EXPECT_EQ(blend.position, 1.0f);
    for (int k = 0; k < kCols; ++k) EXPECT_EQ(blend.current[k], kTable[2][k]);
}

TEST(EnvBlend, ChangeMidFadeRestartsAFullFadeFromWhereTheValuesStand) {
    zel::EnvBlend<kCols> blend;
    blend.jump(kTable, 0);
    // After 37 steps the position is ≈ 0.493, so column 1 (0 → −10) sits near −4.9.
    for (int chunk = 0; chunk < 37; ++chunk) blend.step(kTable, 1, kChunk, kRate);
    const float halfway = blend.current[1];
    EXPECT_LT(halfway, -3.0f);
    EXPECT_GT(halfway, -7.0f);

    // Retargeting mid-fade must copy the current value into from, so the return starts where the
    // values stand.
    blend.step(kTable, 0, kChunk, kRate);
    EXPECT_EQ(blend.from[1], halfway);
    EXPECT_EQ(blend.index, 0);
    // After 74 steps since the restart, position ≈ 0.987, so the fade is still short of 1.
    for (int chunk = 1; chunk < kFadeChunks - 1; ++chunk) blend.step(kTable, 0, kChunk, kRate);
    EXPECT_LT(blend.position, 1.0f) << "the return takes a full 0.4 s, not what was left of the first fade";
    blend.step(kTable, 0, kChunk, kRate);
    blend.step(kTable, 0, kChunk, kRate);
    EXPECT_EQ(blend.current[1], kTable[0][1]);
}

// A zero-frame chunk still switches the target and resets the position to 0, but moves no value.
TEST(EnvBlend, EmptyChunkStartsAFadeWithoutMoving) {
    zel::EnvBlend<kCols> blend;
    blend.jump(kTable, 1);
    blend.step(kTable, 2, 0, kRate);
    EXPECT_EQ(blend.index, 2);
    EXPECT_EQ(blend.position, 0.0f);
    for (int k = 0; k < kCols; ++k) EXPECT_EQ(blend.current[k], kTable[1][k]);
}

// Row indices are clamped to the table: 99 becomes 2 and −4 becomes 0.
TEST(EnvBlend, RowsOutsideTheTableAreHeldAtItsEnds) {
    zel::EnvBlend<kCols> blend;
    blend.jump(kTable, 99);
    EXPECT_EQ(blend.current[0], kTable[2][0]);
    blend.step(kTable, -4, 0, kRate);
    EXPECT_EQ(blend.index, 0);
}

TEST(BedWeights, DiffuseLayersSkipTheLfeAndHalveTheCentre) {
    const float expected[5][8] = {
        {1, 0, 0, 0, 0, 0, 0, 0},         // Mono
        {1, 1, 0, 0, 0, 0, 0, 0},         // Stereo
        {1, 1, 1, 1, 0, 0, 0, 0},         // Quad
        {1, 1, 0.5f, 0, 1, 1, 0, 0},      // 5.1
        {1, 1, 0.5f, 0, 1, 1, 1, 1},      // 7.1
    };
    for (int format = 0; format < 5; ++format) {
        float w[8];
        // Pre-filling with −1 makes every slot that bedWeights leaves unwritten fail the test,
        // zeros included.
        std::fill(w, w + 8, -1.0f);
        zel::bedWeights(zel::layoutFor(format), w);
        for (int c = 0; c < 8; ++c) EXPECT_EQ(w[c], expected[format][c]) << "format " << format << " channel " << c;
    }
}

TEST(Decorrelate, WidthBlendsTheSharedStreamIntoEachChannelsOwn) {
    const float shared = 0.3f, own = -0.7f;
    EXPECT_EQ(zel::decorrelate(shared, own, 0.0f), shared);
    EXPECT_EQ(zel::decorrelate(shared, own, 1.0f), own);
    // The blend is linear: 0.3 + (−0.7 − 0.3) × 0.5 = −0.2.
    EXPECT_FLOAT_EQ(zel::decorrelate(shared, own, 0.5f), -0.2f);
}

}  // namespace
