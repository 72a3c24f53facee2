// The grain engine on its own: scheduling, slots, placement, reads, the pitch snap, and grains in a ring
// that is being written or frozen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zel_grain.h"
#include "zel_grain_ring.h"

namespace {

const zel::WindowTable& windows() { return zel::WindowTable::shared(); }

// A scheduler run over `samples` output samples with the jitter law; the samples at which spawns happened.
std::vector<long> spawnTimes(double base, float jitter, long samples, std::uint32_t seed = 23118u) {
    zel::GrainPool pool;
    zel::Xorshift32 rng{seed};
    std::vector<long> times;
    for (long t = 0; t < samples; ++t)
        pool.schedule(rng, base, [&] { times.push_back(t); }, [&](float u) { return zel::jitterGap(jitter, u); });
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
    auto gap = [](float) { return 1.0; };
    pool.schedule(rng, 100.0, spawn, gap);
    for (int i = 0; i < 10; ++i) pool.schedule(rng, 100.0, spawn, gap);
    EXPECT_EQ(spawns, 1);
    pool.hold();
    pool.schedule(rng, 100.0, spawn, gap);
    EXPECT_EQ(spawns, 2);
}

// A new mean interval scales what remains of the countdown, as a phase would be: 400 samples into a period of
// 1000 (the first spawn at 0, the next due at 999), a rate ten times as high brings the next spawn 60 samples on
// (not 600), and a rate ten times as low 6000 on; a steady rate leaves the countdown exactly as it was.
TEST(GrainEngine, ANewRateCarriesTheCountdownOnFromWhereItStands) {
    for (const auto& [next, expected] : {std::pair{100.0, 459L}, std::pair{10000.0, 6399L}, std::pair{1000.0, 999L}}) {
        zel::GrainPool pool;
        zel::Xorshift32 rng{1u};
        std::vector<long> times;
        for (long t = 0; times.size() < 2; ++t)
            pool.schedule(rng, t < 400 ? 1000.0 : next, [&] { times.push_back(t); }, [](float) { return 1.0; });
        EXPECT_EQ(times[0], 0);
        EXPECT_EQ(times[1], expected) << next;
    }
}

TEST(GrainEngine, FullPoolLosesTheGrainButStillDrawsTheInterval) {
    zel::GrainPool pool;
    for (zel::Grain& g : pool.slots) pool.launch(g, 0.0, 1.0, 1000, 0);
    zel::Xorshift32 rng{12345u};
    zel::Xorshift32 expected = rng;
    bool claimed = true;
    pool.schedule(rng, 10.0, [&] { claimed = pool.claim() != nullptr; }, [](float) { return 1.0; });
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

// Every read, at the edges and clear of them, is the four-point read of the frames around it: wrapped round a ring,
// held at the last frame of a sample.
TEST(GrainEngine, ReadsAreTheFourPointReadOfTheFramesAround) {
    constexpr int kFrames = 9;
    std::vector<float> frames(2 * kFrames);
    for (int i = 0; i < 2 * kFrames; ++i) frames[i] = std::cos(1.7f * static_cast<float>(i)) * (i % 2 ? 0.6f : 1.0f);
    const zel::RingStereo ring{frames.data(), kFrames};
    const zel::ClampedStereo sample{frames.data(), kFrames};
    auto frame = [&](int i, int c) { return frames[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(c)]; };
    for (int i = 0; i < kFrames; ++i)
        for (double t : {0.0, 0.375, 0.75}) {
            const double pos = i + t;
            const int wrapped[] = {(i + kFrames - 1) % kFrames, i, (i + 1) % kFrames, (i + 2) % kFrames};
            const int held[] = {i > 0 ? i - 1 : 0, i, std::min(i + 1, kFrames - 1), std::min(i + 2, kFrames - 1)};
            const zel::Lanes fromRing = ring.read(pos);
            const zel::Lanes fromSample = sample.read(pos);
            for (int c = 0; c < 2; ++c) {
                const float tf = static_cast<float>(t);
                EXPECT_EQ(fromRing[c], zel::hermite4(frame(wrapped[0], c), frame(wrapped[1], c), frame(wrapped[2], c),
                                                     frame(wrapped[3], c), tf))
                    << "ring at " << pos << ", channel " << c;
                if (i < kFrames - 1) {  // past the last frame a sample holds it
                    EXPECT_EQ(fromSample[c], zel::hermite4(frame(held[0], c), frame(held[1], c), frame(held[2], c),
                                                           frame(held[3], c), tf))
                        << "sample at " << pos << ", channel " << c;
                }
            }
        }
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

// The weighed mix gives the same sums as the plain one, and beside them each side's window x gain summed over the
// grains (a flat source of 1 read in phase by every grain comes out at exactly that weight) and the sum of its
// squares; asked for what the grains read, also the sum of each grain's share of the side times what it read (on
// a flat source of 1, the side's sum) and of the squares of the shares.
TEST(GrainEngine, WeighedMixSumsEachSidesWindowTimesGain) {
    std::vector<float> frames(2 * 1000, 1.0f);
    const zel::ClampedStereo source{frames.data(), 1000};
    zel::GrainPool plain, weighed, light;
    for (zel::GrainPool* pool : {&plain, &weighed, &light})
        for (int k = 0; k < 3; ++k) {
            zel::Grain& g = *pool->claim();
            pool->launch(g, 100.0 + 7.0 * k, 1.0, 200 + 50 * k, k);
            zel::placeStereo(g, 0.2f + 0.3f * static_cast<float>(k), 100.0f, 0.8f);
        }
    for (int i = 0; i < 300; ++i) {
        float l = 0.0f, r = 0.0f, pl = 0.0f, pr = 0.0f;
        zel::GrainWeight wl, wr;
        // Each grain's window x gain on its own, from the plain mix of a pool holding that grain alone.
        float squaresL = 0.0f, squaresR = 0.0f;
        for (int k = 0; k < 3; ++k) {
            zel::GrainPool alone;
            alone.slots[0] = plain.slots[k];
            alone.top = plain.slots[k].remaining != 0 ? 1 : 0;
            float al = 0.0f, ar = 0.0f;
            alone.mixStereo(source, windows(), al, ar);
            squaresL += al * al;
            squaresR += ar * ar;
        }
        weighed.mixStereoWeighed<true>(source, windows(), l, r, wl, wr);
        plain.mixStereo(source, windows(), pl, pr);
        ASSERT_EQ(l, pl) << i;
        ASSERT_EQ(r, pr) << i;
        EXPECT_NEAR(wl.inPhase, l, 1e-6f) << i;
        EXPECT_NEAR(wr.inPhase, r, 1e-6f) << i;
        EXPECT_NEAR(wl.power, squaresL, 1e-6f) << i;
        EXPECT_NEAR(wr.power, squaresR, 1e-6f) << i;
        EXPECT_NEAR(wl.readPower, l, 1e-6f) << i;
        EXPECT_NEAR(wr.readPower, r, 1e-6f) << i;
        EXPECT_NEAR(wl.unrelated, squaresL, 1e-6f) << i;
        EXPECT_NEAR(wr.unrelated, squaresR, 1e-6f) << i;
        // Not asked for what the grains read, the mix weighs them alike and leaves the reads alone.
        float ll = 0.0f, lr = 0.0f;
        zel::GrainWeight lightL, lightR;
        light.mixStereoWeighed<false>(source, windows(), ll, lr, lightL, lightR);
        ASSERT_EQ(ll, l) << i;
        EXPECT_EQ(lightL.inPhase, wl.inPhase) << i;
        EXPECT_EQ(lightR.power, wr.power) << i;
        EXPECT_EQ(lightL.readPower, 0.0f) << i;
        EXPECT_EQ(lightR.unrelated, 0.0f) << i;
    }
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

// ---- Grains in a ring being written -------------------------------------------------------------------

// How far a grain's distance behind the write point moves per sample: the write point runs away by one frame
// a sample (unless frozen) while the grain reads at `ratio` toward newer audio, or toward older backwards.
double distanceDrift(double ratio, bool backwards, bool frozen) {
    return (frozen ? 0.0 : 1.0) + (backwards ? ratio : -ratio);
}

TEST(GrainRing, TheWindowKeepsGrainsOffTheWritePointAsTheyCatchUp) {
    // An octave up, 60 ms at 48 kHz while recording: at least 2884 frames behind the newest audio.
    EXPECT_EQ(zel::fitGrainInRing(10.0, 2.0, 2880, false, false, 960000.0, 240).distance, 2884.0);
    // Time 1 ms an octave up with 80 ms grains: the wanted 48 frames are raised to 3844; at the input's own
    // pitch the grain reads 48 frames back.
    EXPECT_EQ(zel::fitGrainInRing(48.0, 2.0, 3840, false, false, 384000.0, 240).distance, 3844.0);
    EXPECT_EQ(zel::fitGrainInRing(48.0, 1.0, 3840, false, false, 384000.0, 240).distance, 48.0);
    // Frozen, a forward grain closes in at its full rate.
    EXPECT_EQ(zel::fitGrainInRing(48.0, 1.0, 3840, false, true, 384000.0, 240).distance, 3844.0);
    // Far back, a backward grain keeps room for its run toward the oldest audio.
    const zel::RingFit back = zel::fitGrainInRing(1e9, 1.0, 1000, true, false, 10000.0, 240);
    EXPECT_EQ(back.distance, 10000.0 - 2000.0 - 8.0);
    EXPECT_EQ(back.length, 1000);
}

// With little captured the window's far bound lies below its near bound (an unsigned fill count would wrap
// there and let the grain sweep through the write point): the grain is shortened to what fits, or skipped.
TEST(GrainRing, WithLittleCapturedGrainsAreShortenedOrSkipped) {
    // Just after a reset: 500 frames captured, a backward grain of 2880 samples.
    const zel::RingFit shortened = zel::fitGrainInRing(4.0, 1.0, 2880, true, false, 500.0, 240);
    EXPECT_EQ(shortened.length, 244);  // (500 - 12) / 2
    EXPECT_EQ(shortened.distance, 4.0);
    // Too little for the shortest grain: none.
    EXPECT_EQ(zel::fitGrainInRing(4.0, 1.0, 2880, true, false, 400.0, 240).length, 0);
    EXPECT_EQ(zel::fitGrainInRing(4.0, 1.0, 2880, false, false, 11.0, 8).length, 0);
    // Held with 4000 frames captured, an octave up: the near bound alone (5764) lay beyond the audio.
    const zel::RingFit held = zel::fitGrainInRing(100.0, 2.0, 2880, false, true, 4000.0, 240);
    EXPECT_EQ(held.length, 1994);
    EXPECT_EQ(held.distance, 3992.0);
}

// Whatever the draw, a placed grain reads only captured audio for its whole life: every read stays at least
// 4 frames behind the write point and 8 frames inside the oldest captured frame; and where the full grain
// fits, the start is the window's own: the wanted distance, clamped.
TEST(GrainRing, PlacedGrainsReadOnlyCapturedAudio) {
    zel::Xorshift32 rng{20240601u};
    int shortened = 0, skipped = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const double ratio = std::exp2(rng.uniform() * 4.0 - 2.0);
        const int length = 8 + static_cast<int>(rng.uniform() * 24000.0f);
        const bool backwards = rng.uniform() < 0.5f;
        const bool frozen = rng.uniform() < 0.5f;
        const double captured = std::floor(rng.uniform() * (rng.uniform() < 0.5f ? 5000.0f : 200000.0f));
        const double wanted = rng.uniform() * (captured + 1000.0);
        const zel::RingFit fit = zel::fitGrainInRing(wanted, ratio, length, backwards, frozen, captured, 240);
        if (fit.length == 0) {
            ++skipped;
            continue;
        }
        ASSERT_LE(fit.length, length);
        if (fit.length < length) {
            ASSERT_GE(fit.length, 240);
        }
        shortened += fit.length < length;
        const double drift = distanceDrift(ratio, backwards, frozen);
        const double last = fit.distance + drift * (fit.length - 1);
        ASSERT_GE(std::min(fit.distance, last), 4.0 - 1e-6) << trial;
        ASSERT_LE(std::max(fit.distance, last), captured - 8.0 + 1e-6) << trial;
        if (frozen) {
            // Still inside when the writing resumes, the write point running away again.
            const double resumed = fit.distance + distanceDrift(ratio, backwards, false) * (fit.length - 1);
            ASSERT_LE(resumed, captured - 8.0 + 1e-6) << trial;
        }
        if (fit.length == length) {
            // The whole grain fitted: the wanted distance, clamped to the window.
            const double near = backwards ? 0.0 : (frozen ? ratio : std::max(ratio - 1.0, 0.0));
            const double far = backwards ? ratio + 1.0 : std::max(1.0 - ratio, 0.0);
            const double lo = near * length + 4.0;
            const double hi = captured - far * length - 8.0;
            ASSERT_GE(hi, lo);
            ASSERT_EQ(fit.distance, wanted < lo ? lo : std::min(hi, wanted)) << trial;
        }
    }
    EXPECT_GT(shortened, 100);
    EXPECT_GT(skipped, 100);
}

// A forward grain spawned close behind the write point keeps moving when the ring freezes: it is cut short
// with a fade before it reaches the frozen write point, slowed when too close to play the fade at its own
// rate; grains that end in time and backward grains play on untouched.
TEST(GrainRing, FreezingFadesOutGrainsThatWouldCrossTheWritePoint) {
    const double capacity = 100000.0, write = 50000.0;
    std::vector<float> frames(2 * 100000, 1.0f);
    const zel::RingStereo ring{frames.data(), 100000};
    struct Case {
        double distance, inc;
        int remaining;     // before the freeze
        int afterwards;    // after it
        bool faded;
    };
    const Case cases[] = {
        {10.0, 1.0, 2000, 240, true},      // crosses at once: slowed, and faded over the whole fade
        {1004.0, 2.0, 2000, 501, true},    // 501 safe reads, the last 240 of them fading
        {5000.0, 1.0, 2000, 2000, false},  // ends before it gets there
        {10.0, -1.0, 2000, 2000, false},   // runs away from it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        zel::GrainPool pool;
        zel::Grain& g = *pool.claim();
        pool.launch(g, write - c.distance, c.inc, 4000, 0);
        zel::placeStereo(g, 0.5f, 0.0f, 1.0f);  // gain 1 on the left
        g.remaining = c.remaining;
        pool.fadeBeforeFrozenWrite(write, capacity, 240);
        EXPECT_EQ(g.remaining, c.afterwards);
        EXPECT_EQ(g.fadeLength, c.faded ? 240 : 0);
        if (!c.faded) {
            EXPECT_EQ(g.inc, c.inc);
            continue;
        }
        // Played out, it stays 4 frames behind the write point and falls linearly to silence.
        float gain = 1.0f;
        while (g.remaining != 0) {
            const int left = g.remaining;
            EXPECT_GE(write - g.pos, 4.0) << left;
            const float w = windows().at(g.window, g.phase);
            float l = 0.0f, r = 0.0f;
            pool.mixStereo(ring, windows(), l, r);
            if (w == 0.0f) continue;
            gain = l / w;
            EXPECT_NEAR(gain, left < 240 ? static_cast<float>(left) / 240.0f : 1.0f, 1e-5f) << left;
        }
        EXPECT_NEAR(gain, 1.0f / 240.0f, 1e-5f);
    }
}

// Where writing resumes after a hold, the new frames fade in from the old audio mirrored about the join: the
// first one is nearly the last frame before the join, the fade is smooth, and after it the new audio is written
// as it comes.
TEST(GrainRing, AResumedWriteFadesFromTheOldAudioIntoTheNew) {
    const std::uint32_t capacity = 1000, at = 600;
    const int length = 100;
    std::vector<float> frames(2 * capacity);
    for (std::uint32_t i = 0; i < capacity; ++i) {
        frames[2 * i] = 0.5f + 0.001f * static_cast<float>(i);  // old audio rising towards the join
        frames[2 * i + 1] = -frames[2 * i];
    }
    zel::RingJoin join;
    join.resume(at, length);
    std::uint32_t write = at;
    float previous = frames[2 * (at - 1)];
    for (int n = 0; n < length + 10; ++n) {
        float l = -0.5f, r = 0.5f;  // the new audio
        join.blend(frames.data(), capacity, l, r);
        if (n == 0) {
            EXPECT_NEAR(l, frames[2 * (at - 1)], 0.01f);
        }
        EXPECT_LT(std::fabs(l - previous), 0.05f) << n;
        EXPECT_EQ(r, -l) << n;
        if (n >= length) {
            EXPECT_EQ(l, -0.5f) << n;
        }
        previous = l;
        frames[2 * write] = l;
        frames[2 * write + 1] = r;
        ++write;
    }
}

// A join at the start of the ring mirrors round its end.
TEST(GrainRing, AJoinAtTheRingsStartMirrorsRoundItsEnd) {
    std::vector<float> frames(2 * 64, 0.0f);
    frames[2 * 63] = 1.0f;
    zel::RingJoin join;
    join.resume(0, 8);
    float l = 0.0f, r = 0.0f;
    join.blend(frames.data(), 64, l, r);
    EXPECT_GT(l, 0.9f);
    EXPECT_EQ(r, 0.0f);
}

}  // namespace
