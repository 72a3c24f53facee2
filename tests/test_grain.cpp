// The grain engine on its own: scheduling, slots, placement, reads and the pitch snap.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zel_grain.h"

namespace {

const zel::WindowTable& windows() { return zel::WindowTable::shared(); }

// A scheduler run over `samples` output samples with the jitter law; the samples at which spawns happened.
std::vector<long> spawnTimes(double base, float jitter, long samples, std::uint32_t seed = 23118u) {
    zel::GrainPool pool;
    zel::Xorshift32 rng{seed};
    std::vector<long> times;
    for (long t = 0; t < samples; ++t)
        pool.schedule(rng, [&] { times.push_back(t); },
                      [&](float u) { return zel::jitterInterval(base, jitter, u); });
    return times;
}

TEST(GrainEngine, OverlapAndNormFollowSizeDensityAndWindow) {
    const float hann = windows().mean[0];
    EXPECT_NEAR(zel::grainOverlap(60.0f, 20.0f, hann), 0.6f, 1e-3f);
    EXPECT_EQ(zel::grainNorm(zel::grainOverlap(60.0f, 20.0f, hann)), 1.0f);
    EXPECT_NEAR(zel::grainOverlap(500.0f, 200.0f, hann), 50.0f, 0.05f);
    EXPECT_NEAR(zel::grainNorm(zel::grainOverlap(500.0f, 200.0f, hann)), 0.02f, 1e-4f);
    EXPECT_EQ(zel::grainLength(60.0f, 48000.0f), 2880);
}

TEST(GrainEngine, MetronomicSchedulerSpawnsAtOnceThenEveryInterval) {
    const std::vector<long> times = spawnTimes(2400.0, 0.0f, 48000);
    // Density 20 at 48 kHz: the first grain at once (the countdown overshoots to -1), then one every 2400.
    ASSERT_EQ(times.size(), 21u);
    EXPECT_EQ(times[0], 0);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<long>(i) * 2400 - 1);
}

TEST(GrainEngine, JitterKeepsTheMeanRateAndBoundsTheGaps) {
    const double base = 480.0;  // 100 grains a second
    const std::vector<long> times = spawnTimes(base, 100.0f, 48000 * 20);
    EXPECT_NEAR(static_cast<double>(times.size()), 2000.0, 2000.0 * 0.05);
    long shortest = 1 << 30, longest = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        shortest = std::min(shortest, times[i] - times[i - 1]);
        longest = std::max(longest, times[i] - times[i - 1]);
    }
    EXPECT_GE(shortest, static_cast<long>(0.1 * base) - 1);
    EXPECT_LE(longest, static_cast<long>(1.9 * base) + 1);
    EXPECT_LT(shortest, static_cast<long>(0.3 * base));  // the gaps really spread
    EXPECT_GT(longest, static_cast<long>(1.7 * base));
}

TEST(GrainEngine, IntervalsShorterThanASampleSpawnSeveralGrainsInOneSample) {
    const std::vector<long> times = spawnTimes(0.25, 0.0f, 3);
    EXPECT_EQ(times.size(), 13u);  // 5 in the first sample, then 4 a sample
}

TEST(GrainEngine, HoldDefersAndTheFirstGrainComesRightAfterIt) {
    zel::GrainPool pool;
    zel::Xorshift32 rng{1u};
    int spawns = 0;
    auto spawn = [&] { ++spawns; };
    auto interval = [](float) { return 100.0; };
    pool.schedule(rng, spawn, interval);
    for (int i = 0; i < 10; ++i) pool.schedule(rng, spawn, interval);
    EXPECT_EQ(spawns, 1);
    pool.hold();
    pool.schedule(rng, spawn, interval);
    EXPECT_EQ(spawns, 2);
}

TEST(GrainEngine, FullPoolLosesTheGrainButStillDrawsTheInterval) {
    zel::GrainPool pool;
    for (zel::Grain& g : pool.slots) pool.launch(g, 0.0, 1.0, 1000, 0);
    zel::Xorshift32 rng{12345u};
    zel::Xorshift32 expected = rng;
    bool claimed = true;
    pool.schedule(rng, [&] { claimed = pool.claim() != nullptr; }, [](float) { return 10.0; });
    EXPECT_FALSE(claimed);
    expected.next();  // the interval's draw and nothing else
    EXPECT_EQ(rng.state, expected.state);

    pool.slots[37].remaining = 0;
    pool.slots[12].remaining = 0;
    EXPECT_EQ(pool.claim(), &pool.slots[12]);  // the lowest free slot
}

TEST(GrainEngine, StereoPlacementFollowsSpread) {
    zel::Grain g{};
    zel::placeStereo(g, 0.9f, 0.0f, 1.0f);  // Spread 0: centred at full gain, whatever the draw
    EXPECT_NEAR(g.gainL, 1.0f, 1e-6f);
    EXPECT_NEAR(g.gainR, 1.0f, 1e-6f);
    zel::placeStereo(g, 0.0f, 100.0f, 0.5f);  // full spread, lowest draw: hard left
    EXPECT_NEAR(g.gainL, 1.4142135f * 0.5f, 1e-6f);
    EXPECT_NEAR(g.gainR, 0.0f, 1e-6f);
    zel::placeMono(g, 0.25f);
    EXPECT_EQ(g.gainL, 0.125f);
    EXPECT_EQ(g.gainR, 0.125f);
}

TEST(GrainEngine, SurroundPlacementPansRoundTheRingAndClearsTheOtherSet) {
    const zel::Layout& quad = zel::layoutFor(2);
    zel::Grain g{};
    zel::placeStereo(g, 0.3f, 50.0f, 1.0f);
    zel::placeLayout(g, quad, 0.8f, 0.0f, 0.5f);  // Spread 0: straight ahead, between the front pair
    EXPECT_NEAR(g.gains[0], 0.70710677f * 0.5f, 1e-6f);
    EXPECT_NEAR(g.gains[1], 0.70710677f * 0.5f, 1e-6f);
    EXPECT_NEAR(g.gains[2], 0.0f, 1e-6f);
    EXPECT_NEAR(g.gains[3], 0.0f, 1e-6f);
    EXPECT_EQ(g.gainL, 0.0f);
    EXPECT_EQ(g.gainR, 0.0f);
    zel::placeLayout(g, quad, 0.0f, 100.0f, 1.0f);  // azimuth -180: between the two side channels
    EXPECT_NEAR(g.gains[2], 0.70710677f, 1e-5f);
    EXPECT_NEAR(g.gains[3], 0.70710677f, 1e-5f);
    zel::placeStereo(g, 0.5f, 0.0f, 1.0f);
    for (float x : g.gains) EXPECT_EQ(x, 0.0f);
}

TEST(GrainEngine, ClampedReadInterpolatesInsideAndHoldsTheEdges) {
    std::vector<float> frames(2 * 100);
    for (int i = 0; i < 100; ++i) frames[2 * i] = 0.01f * i, frames[2 * i + 1] = -0.01f * i;
    const zel::ClampedStereo source{frames.data(), 100};
    float l, r;
    source.read(40.25, l, r);
    EXPECT_NEAR(l, 0.4025f, 1e-6f);
    EXPECT_NEAR(r, -0.4025f, 1e-6f);
    source.read(-5.0, l, r);
    EXPECT_EQ(l, 0.0f);
    source.read(500.0, l, r);
    EXPECT_NEAR(l, 0.99f, 1e-6f);
    source.read(98.5, l, r);  // the frames past the end repeat the last one
    EXPECT_GT(l, 0.98f);
    EXPECT_LE(l, 0.99f);
}

TEST(GrainEngine, RingReadAndAdvanceWrap) {
    std::vector<float> frames(2 * 8, 0.0f);
    frames[0] = 1.0f;   // frame 0
    frames[14] = 1.0f;  // frame 7
    const zel::RingStereo ring{frames.data(), 8};
    float l, r;
    ring.read(7.5, l, r);  // between the last and the first frame
    EXPECT_NEAR(l, 1.0f + 0.125f, 1e-6f);
    EXPECT_EQ(ring.advance(7.5, 1.0), 0.5);
    EXPECT_EQ(ring.advance(0.5, -1.0), 7.5);
}

TEST(GrainEngine, AGrainPlaysItsWindowOverTheSourceThenFreesItsSlot) {
    std::vector<float> frames(2 * 1000, 0.5f);
    const zel::ClampedStereo source{frames.data(), 1000};
    zel::GrainPool pool;
    zel::Grain* g = pool.claim();
    ASSERT_EQ(g, &pool.slots[0]);
    const int length = 256;
    pool.launch(*g, 100.0, 1.0, length, 0);
    zel::placeMono(*g, 1.0f);
    for (int i = 0; i < length; ++i) {
        float left = 0.0f, right = 0.0f;
        pool.mixStereo(source, windows(), left, right);
        // The mono output (left + right) is the source at its own level times the window.
        const float w = windows().table[0][static_cast<int>(static_cast<float>(i) / length * 2048.0f)];
        EXPECT_NEAR(left + right, 0.5f * w, 1e-6f) << i;
        if (i == 0) {
            EXPECT_EQ(left + right, 0.0f);
        }
    }
    EXPECT_EQ(pool.slots[0].remaining, 0);
    EXPECT_EQ(pool.top, 0);
}

TEST(GrainEngine, BackwardGrainReadsDownwardsIntoTheLayout) {
    std::vector<float> frames(2 * 1000);
    for (int i = 0; i < 1000; ++i) frames[2 * i] = frames[2 * i + 1] = 0.001f * i;
    const zel::ClampedStereo source{frames.data(), 1000};
    zel::GrainPool pool;
    zel::Grain& g = *pool.claim();
    pool.launch(g, 500.0, -2.0, 64, 2);  // Trapezoid: flat from 15 % to 85 % of the grain
    zel::placeLayout(g, zel::layoutFor(2), 0.5f, 0.0f, 1.0f);
    for (int i = 0; i < 64; ++i) {
        float acc[zel::kMaxLayoutChannels] = {};
        pool.mixLayout(source, windows(), 4, acc);
        if (i >= 10 && i < 54) {
            EXPECT_NEAR(acc[0], (0.5f - 0.002f * i) * 0.70710677f, 1e-5f) << i;
            EXPECT_EQ(acc[0], acc[1]);
        }
        EXPECT_EQ(acc[2], 0.0f);
        EXPECT_EQ(acc[3], 0.0f);
    }
    EXPECT_EQ(g.pos, 500.0 - 128.0);
    EXPECT_EQ(g.remaining, 0);
}

TEST(GrainEngine, QuantiseSnapsRelativeToTheBasePitch) {
    struct Case {
        float x;
        int scale;
        float expected;
    };
    const Case cases[] = {
        {5.5f, zel::kScaleSemitones, 6.0f},   {-5.5f, zel::kScaleSemitones, -6.0f},
        {3.0f, zel::kScaleMajor, 2.0f},       {6.0f, zel::kScalePentatonic, 7.0f},
        {8.0f, zel::kScaleOctaves, 12.0f},    {4.0f, zel::kScaleFifths, 7.0f},
        {-12.0f, zel::kScaleFifths, -14.0f},  {1.5f, zel::kScaleMinor, 2.0f},
        {-1.0f, zel::kScaleMajor, -1.0f},     {-11.4f, zel::kScalePentatonic, -12.0f},
        {2.37f, zel::kScaleFree, 2.37f},      {10.6f, zel::kScaleMinor, 10.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(zel::quantise(c.x, c.scale), c.expected) << c.x << " scale " << c.scale;
}

TEST(GrainEngine, RatioAndDirectionDraws) {
    EXPECT_FLOAT_EQ(zel::grainRatio(0.5f, 12.0f, 12.0f, zel::kScaleFree), 2.0f);
    EXPECT_FLOAT_EQ(zel::grainRatio(0.0f, 12.0f, 0.0f, zel::kScaleFree), 0.5f);
    EXPECT_FLOAT_EQ(zel::grainRatio(0.3f, 12.0f, 0.0f, zel::kScaleOctaves), 1.0f);  // -4.8 st snaps to 0
    EXPECT_FALSE(zel::playsBackwards(0.0f, 0.0f));
    EXPECT_TRUE(zel::playsBackwards(0.9999999f, 100.0f));
    EXPECT_TRUE(zel::playsBackwards(0.2f, 30.0f));
    EXPECT_FALSE(zel::playsBackwards(0.4f, 30.0f));
}

}  // namespace
