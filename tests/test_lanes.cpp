// The four-lane helpers: every lane must compute bit for bit what the scalar code computes for it, since the
// plug-ins moved onto lanes promise the same sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "zel_lane_groups.h"
#include "zel_lanes.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Equal bits, or both NaN (a NaN's payload is the compiler's to choose).
::testing::AssertionResult sameFloat(float a, float b) {
    if ((std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b;
}

// Edge values, then a spread of magnitudes from subnormal to huge, each sign.
std::vector<float> probeValues() {
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 4.97f, -4.97f, 1e-21f, -1e-21f, 1e-20f, 1e-40f, 1e6f,
                            1.0000001e6f, 3e9f, -3e9f, kInf, -kInf, kNaN, 2047.9999f, 16777216.0f, 67108864.0f};
    std::uint32_t s = 0x9E3779B9u;
    for (int i = 0; i < 4000; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const float mantissa = static_cast<float>(s >> 8) * 5.9604645e-8f;
        v.push_back((s & 1 ? -1.0f : 1.0f) * std::ldexp(mantissa, static_cast<int>(s % 80) - 50));
    }
    return v;
}

// f on the lanes of groups of four values, against g on each value alone.
template <class LaneF, class ScalarF>
void expectLanewise(LaneF f, ScalarF g) {
    const std::vector<float> v = probeValues();
    for (std::size_t i = 0; i + zel::kLanes <= v.size(); i += zel::kLanes) {
        const zel::Lanes x{v[i], v[i + 1], v[i + 2], v[i + 3]};
        const zel::Lanes y = f(x);
        for (int l = 0; l < zel::kLanes; ++l) ASSERT_TRUE(sameFloat(y[l], g(x[l]))) << "input " << x[l];
    }
}

TEST(Lanes, CurvesMatchTheScalarOnesLaneByLane) {
    expectLanewise([](zel::Lanes x) { return zel::flushTiny(x); }, [](float x) { return zel::flushTiny(x); });
    expectLanewise([](zel::Lanes x) { return zel::readableSample(x); }, [](float x) { return zel::readableSample(x); });
    expectLanewise([](zel::Lanes x) { return zel::tanhApprox(x); }, [](float x) { return zel::tanhApprox(x); });
    expectLanewise([](zel::Lanes x) { return zel::kneeClip(x, 0.6f, 1.0f); },
                   [](float x) { return zel::kneeClip(x, 0.6f, 1.0f); });
    expectLanewise([](zel::Lanes x) { return zel::softClip(x); }, [](float x) { return zel::softClip(x); });
    expectLanewise([](zel::Lanes x) { return zel::softClipFast(x); }, [](float x) { return zel::softClipFast(x); });
    expectLanewise([](zel::Lanes x) { return zel::squareRoot(zel::absolute(x)); },
                   [](float x) { return std::sqrt(std::fabs(x)); });
}

TEST(Lanes, WholeNumbersAndBits) {
    for (float x : probeValues()) {
        if (!(std::fabs(x) < 2.1e9f)) continue;  // truncation is defined within the range of int only
        const zel::LaneInts i = zel::truncated(zel::splat(x));
        ASSERT_EQ(i[0], static_cast<std::int32_t>(x)) << x;
        ASSERT_EQ(zel::toLanes(i)[0], static_cast<float>(static_cast<std::int32_t>(x))) << x;
        ASSERT_EQ(static_cast<std::uint32_t>(zel::bitsOf(zel::splat(x))[0]), bitsOf(x)) << x;
    }
}

TEST(Lanes, TableReadsTakeEachLanesNeighbours) {
    float pairs[16][2];
    float tableA[18];
    float tableB[18];
    for (int i = 0; i < 16; ++i) {
        pairs[i][0] = static_cast<float>(i);
        pairs[i][1] = static_cast<float>(100 + i);
    }
    for (int i = 0; i < 18; ++i) {
        tableA[i] = static_cast<float>(i) * 0.5f;
        tableB[i] = -static_cast<float>(i);
    }
    const zel::LaneInts index = zel::truncated(zel::Lanes{3.0f, 15.0f, 0.0f, 7.0f});
    zel::Lanes first;
    zel::Lanes second;
    zel::gatherPairs(pairs, index, first, second);
    for (int l = 0; l < zel::kLanes; ++l) {
        EXPECT_EQ(first[l], pairs[index[l]][0]);
        EXPECT_EQ(second[l], pairs[index[l]][1]);
    }
    // Two lanes read: lanes 2 and 3 repeat them.
    zel::gatherPairs<2>(pairs, index, first, second);
    EXPECT_EQ(first[2], pairs[3][0]);
    EXPECT_EQ(second[3], pairs[15][1]);

    const float* const tables[zel::kLanes] = {tableA, tableB, tableA, tableB};
    zel::gatherNeighbours(tables, index, first, second);
    for (int l = 0; l < zel::kLanes; ++l) {
        EXPECT_EQ(first[l], tables[l][index[l]]);
        EXPECT_EQ(second[l], tables[l][index[l] + 1]);
    }
}

TEST(Lanes, LoadAndStoreTouchOnlyTheirLanes) {
    const float frame[5] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    for (int count = 1; count <= zel::kLanes; ++count) {
        SCOPED_TRACE(count);
        const zel::Lanes x = zel::loadLanes(frame, count);
        for (int l = 0; l < zel::kLanes; ++l) EXPECT_EQ(x[l], l < count ? frame[l] : 0.0f);
        float to[6] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
        zel::storeLanes(to + 1, zel::Lanes{7.0f, 8.0f, 9.0f, 10.0f}, count);
        EXPECT_EQ(to[0], -1.0f);
        for (int l = 0; l < zel::kLanes; ++l) EXPECT_EQ(to[1 + l], l < count ? 7.0f + static_cast<float>(l) : -1.0f);
        EXPECT_EQ(to[5], -1.0f);
    }
}

// Stereo frames kept as the first two places of rows of a wider table: two rows load into one vector, a vector
// takes a value per frame twice, and four frames of two channels store into four rows, touching nothing else.
TEST(Lanes, StereoFramesLoadAndStoreAsRowsOfATable) {
    float rows[4][7];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 7; ++c) rows[k][c] = static_cast<float>(10 * k + c);
    const zel::Lanes pairs = zel::loadTwoPairs(rows[1], rows[3]);
    const float wantPairs[4] = {10.0f, 11.0f, 30.0f, 31.0f};
    const float perFrame[2] = {-0.0f, 2.5f};
    const zel::Lanes twice = zel::eachTwice(perFrame);
    for (int l = 0; l < zel::kLanes; ++l) {
        EXPECT_EQ(pairs[l], wantPairs[l]) << l;
        EXPECT_TRUE(sameFloat(twice[l], perFrame[l / 2])) << l;
    }

    zel::storeStereoRows(rows[0], 7, zel::Lanes{-1.0f, -2.0f, -3.0f, -4.0f}, zel::Lanes{-5.0f, -6.0f, -7.0f, -8.0f});
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 7; ++c)
            EXPECT_EQ(rows[k][c], c == 0 ? -1.0f - static_cast<float>(k)
                                  : c == 1 ? -5.0f - static_cast<float>(k)
                                           : static_cast<float>(10 * k + c))
                << k << " " << c;
}

// A buffer limited softly at a knee, four samples at a time and the rest one by one, as the scalar curve.
TEST(Lanes, BuffersClipSoftlyAtTheKneeAsTheScalarCurve) {
    std::vector<float> v = probeValues();
    v.resize(v.size() - 3);  // a tail shorter than a vector
    std::vector<float> clipped = v;
    zel::softClipAt(clipped.data(), clipped.size(), 4.0f);
    for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_TRUE(sameFloat(clipped[i], 4.0f * zel::softClip(v[i] * 0.25f))) << "input " << v[i];
}

// Four frames back from one vector per channel: every width, every count of frames, nothing written past them.
TEST(Lanes, FramesStoreChannelByChannel) {
    const zel::Lanes lanes[8] = {{1, 2, 3, 4},     {5, 6, 7, 8},     {9, 10, 11, 12},  {13, 14, 15, 16},
                                 {17, 18, 19, 20}, {21, 22, 23, 24}, {25, 26, 27, 28}, {29, 30, 31, 32}};
    for (int channels = 1; channels <= 8; ++channels)
        for (int frames = 1; frames <= zel::kLanes; ++frames) {
            SCOPED_TRACE(::testing::Message() << channels << " channels, " << frames << " frames");
            float out[40];
            std::fill(std::begin(out), std::end(out), -1.0f);
            zel::storeFrames(out, lanes, channels, frames);
            for (int i = 0; i < 40; ++i) {
                const int k = i / channels;
                const int c = i % channels;
                EXPECT_EQ(out[i], k < frames ? lanes[c][k] : -1.0f) << i;
            }
        }
}

// The fast filter gain and the coefficients on lanes, each lane its own cutoff and damping, against the scalar
// ones: on both sides of the switch at pi/4 and at the top of the range.
TEST(Lanes, FastFilterGainsAndCoefficientsAsTheScalarOnes) {
    for (float rate : {44100.0f, 48000.0f}) {
        for (float f = 20.0f; f <= 0.45f * rate; f *= 1.37f) {
            const zel::Lanes fc{f, f * 1.01f, std::fmin(0.45f * rate, f * 2.9f), 0.45f * rate};
            const zel::Lanes k{0.05f, 0.7f, 1.4142135f, 3.0f};
            const zel::Lanes g = zel::svfGFastOf(fc, rate);
            const zel::SvfLanes::Coefs c = zel::svfCoefsFromG(g, k);
            for (int l = 0; l < zel::kLanes; ++l) {
                const float scalarG = zel::svfGFast(fc[l], rate);
                const zel::SvfCoefs e = zel::SvfCoefs::fromG(scalarG, k[l]);
                ASSERT_EQ(bitsOf(g[l]), bitsOf(scalarG)) << fc[l];
                ASSERT_EQ(bitsOf(c.k[l]), bitsOf(e.k));
                ASSERT_EQ(bitsOf(c.a1[l]), bitsOf(e.a1));
                ASSERT_EQ(bitsOf(c.a2[l]), bitsOf(e.a2));
                ASSERT_EQ(bitsOf(c.a3[l]), bitsOf(e.a3));
            }
        }
        EXPECT_EQ(zel::svfGFastOf(1000.0f, rate), zel::svfGFast(1000.0f, rate));
    }
}

// A phase in double advanced by float increments, as the oscillators keep it, taken to float for each read.
TEST(Lanes, DoublePhasesStepAsTheScalarPhase) {
    double scalar[zel::kLanes] = {0.0, 0.25, 0.999999, 0.5};
    float increment[zel::kLanes] = {0.013f, 0.49f, 1e-5f, 0.2f};
    const float incrementStep[zel::kLanes] = {1e-7f, -3e-4f, 0.0f, 2e-6f};
    zel::DoubleLanes phase;
    for (int l = 0; l < zel::kLanes; ++l) phase.set(l, scalar[l]);
    zel::Lanes inc{increment[0], increment[1], increment[2], increment[3]};
    const zel::Lanes incStep{incrementStep[0], incrementStep[1], incrementStep[2], incrementStep[3]};
    for (int n = 0; n < 5000; ++n) {
        const zel::Lanes read = zel::narrow(phase);
        for (int l = 0; l < zel::kLanes; ++l) ASSERT_EQ(read[l], static_cast<float>(scalar[l])) << "sample " << n;
        phase = zel::advancePhase(phase, zel::widen(inc));
        inc += incStep;
        for (int l = 0; l < zel::kLanes; ++l) {
            scalar[l] += static_cast<double>(increment[l]);
            if (scalar[l] >= 1.0) scalar[l] -= 1.0;
            increment[l] += incrementStep[l];
            ASSERT_EQ(phase.get(l), scalar[l]) << "sample " << n;
        }
    }
    // Two live lanes: the others are neither read nor advanced.
    const zel::Lanes two = zel::narrow<2>(phase);
    EXPECT_EQ(two[2], 0.0f);
    const double before = phase.get(3);
    phase = zel::advancePhase<2>(phase, zel::widen<2>(inc));
    EXPECT_EQ(phase.get(3), before);
}

// Ramps with lanes at rest, lanes landing at different frames and a -0 held at rest, stepped over runs shorter
// and longer than the ramps, against Ramp::next; the lanes a run does not move read 0 and stay where they stood.
TEST(Lanes, RampsStepAndLandAsRampNext) {
    zel::Ramp ramps[zel::kLanes];
    ramps[0].snap(0.3f);
    ramps[0].setTarget(0.9f, 40);
    ramps[1].snap(-0.0f);  // at rest on -0: a step of -0 must leave it -0
    ramps[2].snap(1.0f);
    ramps[2].setTarget(-2.0f, 7);
    ramps[3].snap(5.0f);
    ramps[3].setTarget(5.5f, 100);
    for (int i = 0; i < 3; ++i) ramps[3].next();  // a ramp already part way
    zel::RampLanes lanes;
    for (int l = 0; l < zel::kLanes; ++l) lanes.setLane(l, ramps[l]);
    const bool moving[2][zel::kLanes] = {{false, true, false, true}, {true, true, true, true}};
    for (const int run : {5, 30, 80})
        for (const bool(&moves)[zel::kLanes] : moving) {
            SCOPED_TRACE(run);
            zel::RampLanes* stepped[1] = {&lanes};
            zel::RampRun<1> stepping(stepped, 1, zel::maskOf(moves), run);
            for (int f = 0; f < run; ++f) {
                zel::Lanes v;
                stepping.step(f, &v);
                for (int l = 0; l < zel::kLanes; ++l)
                    ASSERT_EQ(bitsOf(v[l]), moves[l] ? bitsOf(ramps[l].next()) : bitsOf(0.0f)) << "frame " << f;
            }
            stepping.finish();
            for (int l = 0; l < zel::kLanes; ++l) {
                const zel::Ramp stored = lanes.lane(l);
                EXPECT_EQ(bitsOf(stored.current), bitsOf(ramps[l].current));
                EXPECT_EQ(stored.remaining, ramps[l].remaining);
            }
        }
}

// A group of channels, or one channel sample by sample, reads what EffectIo::input reads: channels the input lacks
// and a missing input read as silence.
TEST(Lanes, InputGroupsAndChannelsReadAsEffectIoInput) {
    constexpr int kInChannels = 3;
    constexpr unsigned kFrames = 4;
    std::vector<float> in(kFrames * kInChannels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) + 1.0f;
    zel::EffectIo io{};
    io.inChannels = kInChannels;
    io.channels = 6;
    io.frames = kFrames;
    for (const float* source : {static_cast<const float*>(in.data()), static_cast<const float*>(nullptr)}) {
        io.in = source;
        for (unsigned f = 0; f < kFrames; ++f)
            for (const int first : {0, 2, 4}) {
                const int count = std::min(zel::kLanes, io.channels - first);
                const zel::Lanes x = zel::inputGroup(io, f, first, count);
                for (int l = 0; l < zel::kLanes; ++l)
                    EXPECT_EQ(x[l], l < count ? io.input(f, first + l) : 0.0f) << f << " " << first << " " << l;
            }
        for (int c = 0; c < io.channels; ++c) {
            const zel::InputChannel channel = zel::inputChannel(io, c, 1);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(channel[i], io.input(1u + static_cast<unsigned>(i), c));
        }
    }
}

TEST(Lanes, RandomStreamsDrawAsTheirScalarStreams) {
    zel::Xorshift32 streams[zel::kLanes];
    zel::XorshiftLanes lanes;
    for (int l = 0; l < zel::kLanes; ++l) {
        streams[l].seed(zel::lowbias32(static_cast<std::uint32_t>(l) + 1u));
        lanes.load(l, streams[l]);
    }
    for (int n = 0; n < 1000; ++n) {
        const zel::Lanes u = lanes.bipolar();
        for (int l = 0; l < zel::kLanes; ++l) ASSERT_EQ(u[l], streams[l].bipolar()) << "draw " << n;
    }
    zel::Xorshift32 back;
    lanes.store(2, back);
    EXPECT_EQ(back.state, streams[2].state);
}

// Filters with shared coefficients and with a set per lane, against Svf::tick on each lane's own filter.
TEST(Lanes, StateVariableFiltersTickAsSvf) {
    const zel::SvfCoefs shared = zel::SvfCoefs::forCutoff(1200.0f, zel::kButterworthK, 20.0f, 48000.0f);
    zel::SvfCoefs own[zel::kLanes];
    for (int l = 0; l < zel::kLanes; ++l) own[l] = zel::SvfCoefs::forCutoff(300.0f * static_cast<float>(l + 1), 0.1f, 20.0f, 48000.0f);
    zel::SvfLanes::Coefs perLane;
    for (int l = 0; l < zel::kLanes; ++l) perLane.load(l, own[l]);
    zel::Svf a[zel::kLanes];
    zel::Svf b[zel::kLanes];
    zel::SvfLanes la{zel::splat(0.0f), zel::splat(0.0f)};
    zel::SvfLanes lb = la;
    const zel::SvfLanes::Coefs sharedLanes = zel::SvfLanes::Coefs::shared(shared);
    zel::SvfLanes lc = la;
    std::uint32_t s = 12345u;
    for (int n = 0; n < 2000; ++n) {
        zel::Lanes x;
        for (int l = 0; l < zel::kLanes; ++l) {
            s = s * 1664525u + 1013904223u;
            x[l] = n > 1500 ? 0.0f : static_cast<float>(static_cast<std::int32_t>(s)) * 4.6566e-10f;  // then decay
        }
        const zel::SvfLanes::Output oa = la.tick(x, shared);
        const zel::SvfLanes::Output ob = lb.tick(x, perLane);
        const zel::SvfLanes::Output oc = lc.tick(x, sharedLanes);
        for (int l = 0; l < zel::kLanes; ++l) {
            const zel::SvfOutput ea = a[l].tick(x[l], shared);
            const zel::SvfOutput eb = b[l].tick(x[l], own[l]);
            ASSERT_EQ(bitsOf(oa.low[l]), bitsOf(ea.low));
            ASSERT_EQ(bitsOf(oa.high[l]), bitsOf(ea.high));
            ASSERT_EQ(bitsOf(oc.band[l]), bitsOf(ea.band));
            ASSERT_EQ(bitsOf(ob.band[l]), bitsOf(eb.band));
            ASSERT_EQ(bitsOf(ob.high[l]), bitsOf(eb.high));
        }
    }
    for (int l = 0; l < zel::kLanes; ++l) {
        zel::Svf stored;
        lb.store(l, stored);
        EXPECT_EQ(stored.ic1eq, b[l].ic1eq);
        EXPECT_EQ(stored.ic2eq, b[l].ic2eq);
    }
}

// The Hermite read on lanes against the scalar one over the probe values, and the transposition of four rows.
TEST(Lanes, HermiteAndTransposeAsTheScalarCode) {
    const std::vector<float> v = probeValues();
    for (std::size_t i = 0; i + 5 * zel::kLanes <= v.size(); i += 5 * zel::kLanes) {
        zel::Lanes x[5];
        for (int r = 0; r < 5; ++r)
            for (int l = 0; l < zel::kLanes; ++l) x[r][l] = v[i + static_cast<std::size_t>(r * zel::kLanes + l)];
        const zel::Lanes t = zel::absolute(x[4]) / (zel::absolute(x[4]) + 1.0f);  // within [0, 1]
        const zel::Lanes h = zel::hermite4(x[0], x[1], x[2], x[3], t);
        for (int l = 0; l < zel::kLanes; ++l)
            ASSERT_TRUE(sameFloat(h[l], zel::hermite4(x[0][l], x[1][l], x[2][l], x[3][l], t[l])));
    }
    zel::Lanes rows[4];
    for (int r = 0; r < 4; ++r)
        for (int l = 0; l < zel::kLanes; ++l) rows[r][l] = static_cast<float>(10 * r + l);
    zel::transpose(rows[0], rows[1], rows[2], rows[3]);
    for (int r = 0; r < 4; ++r)
        for (int l = 0; l < zel::kLanes; ++l) EXPECT_EQ(rows[r][l], static_cast<float>(10 * l + r));
    const zel::LaneInts i = zel::truncated(zel::Lanes{2.9f, -2.9f, 0.4f, 7.0f});
    const zel::LaneInts j = (100 - i + 3 - 1) & 0xFF;
    const std::int32_t expected[zel::kLanes] = {100, 104, 102, 95};
    for (int l = 0; l < zel::kLanes; ++l) EXPECT_EQ((j + i)[l], expected[l] + i[l]);
}

// Sums across the lanes: each vector's four into its own lane, added in pairs, the order the plain-lane build keeps
// too. The rows after the first come out otherwise when added one after another, or lanes 0 and 2 first.
TEST(Lanes, SumsOfFourAddEachVectorInPairs) {
    const float rows[4][4] = {
        {1.0f, 2.0f, 3.0f, 4.0f}, {1e8f, 1.0f, -1e8f, 1.0f}, {1.0f, 1e8f, 1.0f, -1e8f}, {3.0f, -1e8f, 1e8f, 3.0f}};
    zel::Lanes v[4];
    for (int r = 0; r < 4; ++r)
        for (int l = 0; l < zel::kLanes; ++l) v[r][l] = rows[r][l];
    const zel::Lanes sums = zel::sumsOfFour(v[0], v[1], v[2], v[3]);
    const float expected[4] = {10.0f, 0.0f, 0.0f, 0.0f};
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(sameFloat(sums[r], expected[r])) << "row " << r;
}

// Eight lanes as one (W: LanePair or WideLanes): each lane as the scalar arithmetic, and the halves as they went in.
// The probe values come in eights, each against the next eight as the other operand.
template <class W>
void expectEightLanesAsTheScalarCode() {
    const std::vector<float> v = probeValues();
    const auto wideAt = [&v](std::size_t i) {
        return W::of(zel::Lanes{v[i], v[i + 1], v[i + 2], v[i + 3]},
                     zel::Lanes{v[i + 4], v[i + 5], v[i + 6], v[i + 7]});
    };
    const auto lane = [](const W& w, int l) {
        return l < zel::kLanes ? zel::lowHalf(w)[l] : zel::highHalf(w)[l - zel::kLanes];
    };
    for (std::size_t i = 0; i + 16 <= v.size(); i += 8) {
        const W a = wideAt(i);
        const W b = wideAt(i + 8);
        const W sum = a + b, difference = a - b, product = a * b;
        const W scaled = 0.37f * a - 1.5f, magnitude = zel::absolute(a), flushed = zel::flushTiny(a);
        const W picked = zel::select(zel::lessEqual(a, b), a, b);
        const W differing = zel::select(zel::notEqual(a, b), a, b);
        const W ordered = zel::select(zel::either(zel::lessEqual(a, b), zel::lessEqual(b, a)), a, b);
        const W firsts = zel::firstOfHalves(a);
        bool beyond = false;
        bool nan = false;  // a NaN lane may count as beyond
        for (int l = 0; l < 8; ++l) {
            const float x = v[i + static_cast<std::size_t>(l)];
            const float y = v[i + 8 + static_cast<std::size_t>(l)];
            ASSERT_TRUE(sameFloat(lane(a, l), x));
            ASSERT_TRUE(sameFloat(lane(sum, l), x + y));
            ASSERT_TRUE(sameFloat(lane(difference, l), x - y));
            ASSERT_TRUE(sameFloat(lane(product, l), x * y));
            ASSERT_TRUE(sameFloat(lane(scaled, l), 0.37f * x - 1.5f));
            ASSERT_TRUE(sameFloat(lane(magnitude, l), std::fabs(x)));
            ASSERT_TRUE(sameFloat(lane(flushed, l), zel::flushTiny(x))) << x;
            ASSERT_TRUE(sameFloat(lane(picked, l), x <= y ? x : y));
            ASSERT_TRUE(sameFloat(lane(differing, l), x != y ? x : y));
            ASSERT_TRUE(sameFloat(lane(ordered, l), x <= y || y <= x ? x : y));
            ASSERT_TRUE(sameFloat(lane(firsts, l), v[i + static_cast<std::size_t>(l & 4)]));
            beyond = beyond || std::fabs(x) > 1.0f;
            nan = nan || std::isnan(x);
        }
        if (beyond || !nan) {
            ASSERT_EQ(zel::anyBeyond(a, 1.0f), beyond) << i;
        }
    }
    const float within[8] = {0.5f, -0.5f, 1.99f, -2.01f, 2047.9999f, -3e5f, 0.0f, 16777215.0f};
    W w = W::of(zel::Lanes{within[0], within[1], within[2], within[3]},
                zel::Lanes{within[4], within[5], within[6], within[7]});
    w = zel::wholePart(w);
    for (int l = 0; l < 8; ++l)
        EXPECT_TRUE(sameFloat(lane(w, l), static_cast<float>(static_cast<std::int32_t>(within[l])))) << within[l];
    EXPECT_FALSE(zel::anyBeyond(W::of(zel::splat(1.0f), zel::splat(-1.0f)), 1.0f));
    EXPECT_TRUE(zel::anyBeyond(W::of(zel::splat(1.0f), zel::Lanes{-1.0f, 0.0f, -1.0000001f, 0.0f}), 1.0f));
    const W ones = W::of(zel::splat(1.0f), zel::splat(1.0f));
    EXPECT_FALSE(zel::anyLane(zel::notEqual(ones, ones)));
    for (int l = 0; l < 8; ++l) {  // one lane of either half differing is seen
        float other[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        other[l] = 2.0f;
        EXPECT_TRUE(zel::anyLane(zel::notEqual(ones, W::load(other)))) << l;
    }

    // Loads and stores of eight floats anywhere, and each half of four rows transposed on its own.
    float rows[4][9];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 9; ++c) rows[r][c] = static_cast<float>(10 * r + c);
    W t[4] = {W::load(rows[0] + 1), W::load(rows[1] + 1), W::load(rows[2] + 1), W::load(rows[3] + 1)};
    zel::transposeHalves(t[0], t[1], t[2], t[3]);
    float out[4][9] = {};
    for (int r = 0; r < 4; ++r) t[r].store(out[r] + 1);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(out[r][0], 0.0f);  // nothing before the eight
        for (int c = 0; c < 8; ++c) EXPECT_EQ(out[r][1 + c], rows[c % 4][1 + 4 * (c / 4) + r]) << r << " " << c;
    }
    float high[6] = {};
    zel::storeHighHalf(high + 1, t[2]);
    EXPECT_EQ(high[0], 0.0f);
    EXPECT_EQ(high[5], 0.0f);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(high[1 + c], zel::highHalf(t[2])[c]) << c;
}

TEST(Lanes, EightLanesWorkEachLaneAsTheScalarCode) {
    expectEightLanesAsTheScalarCode<zel::LanePair>();
    expectEightLanesAsTheScalarCode<zel::WideLanes>();
}

// Hilbert pairs on lanes against HilbertPair::tick on each lane's own pair, through a burst and its decay.
TEST(Lanes, HilbertPairsTickAsHilbertPair) {
    zel::HilbertPair pairs[zel::kLanes];
    zel::HilbertLanes lanes{};
    std::uint32_t s = 777u;
    for (int n = 0; n < 3000; ++n) {
        zel::Lanes x;
        for (int l = 0; l < zel::kLanes; ++l) {
            s = s * 1664525u + 1013904223u;
            x[l] = n > 2000 ? 0.0f : static_cast<float>(static_cast<std::int32_t>(s)) * 4.6566e-10f;
        }
        const zel::HilbertLanes::Output o = lanes.tick(x);
        for (int l = 0; l < zel::kLanes; ++l) {
            const zel::HilbertPair::Output e = pairs[l].tick(x[l]);
            ASSERT_EQ(bitsOf(o.re[l]), bitsOf(e.re)) << n;
            ASSERT_EQ(bitsOf(o.im[l]), bitsOf(e.im)) << n;
        }
    }
}

TEST(Lanes, MasksAnswerPerLane) {
    const bool set[zel::kLanes] = {true, false, true, false};
    const zel::LaneMask m = zel::maskOf(set);
    for (int l = 0; l < zel::kLanes; ++l) EXPECT_EQ(zel::laneSet(m, l), set[l]);
    const bool none[zel::kLanes] = {};
    EXPECT_FALSE(zel::anyLane(zel::maskOf(none)));
    EXPECT_TRUE(zel::anyLane(m));
    const bool other[zel::kLanes] = {true, true, false, false};
    const zel::LaneMask o = zel::maskOf(other);
    for (int l = 0; l < zel::kLanes; ++l) {
        EXPECT_EQ(zel::laneSet(zel::both(m, o), l), set[l] && other[l]);
        EXPECT_EQ(zel::laneSet(zel::either(m, o), l), set[l] || other[l]);
        EXPECT_EQ(zel::laneSet(zel::except(m, o), l), set[l] && !other[l]);
    }
    const zel::Lanes v{0.0f, -0.0f, kNaN, 1.0f};
    const zel::LaneMask nonZero = zel::notEqual(v, zel::splat(0.0f));
    EXPECT_FALSE(zel::laneSet(nonZero, 0));
    EXPECT_FALSE(zel::laneSet(nonZero, 1));
    EXPECT_TRUE(zel::laneSet(nonZero, 2));  // a NaN is not 0
    EXPECT_TRUE(zel::laneSet(nonZero, 3));
}

// What a test channel keeps: a value, a filter and a stream, one word each per channel.
template <class T>
struct Kept {
    T value;
    zel::SvfFor<T> filter;
    zel::NoiseFor<T> stream;
};

// Channels of lane groups keep their own state when the ring of them turns by any number of places and when a few
// of them run as one group: nothing of a channel may land in another's lanes.
TEST(Lanes, GroupedChannelsTurnAndRunAsThemselves) {
    constexpr int kCount = 12;
    using Groups = zel::LaneGroups<Kept, kCount>;
    Groups groups;
    const auto fill = [&groups] {
        for (int i = 0; i < kCount; ++i)
            groups.edit(i, [i](Groups::One& k) {
                k.value = static_cast<float>(i);
                k.filter.ic1eq = 100.0f + i;
                k.filter.ic2eq = 200.0f + i;
                k.stream.seed(1000u + static_cast<std::uint32_t>(i));
            });
    };
    const auto expectHolds = [&groups](int i, int was, float added) {
        const Groups::One k = groups.member(i);
        EXPECT_EQ(k.value, static_cast<float>(was) + added) << "channel " << i;
        EXPECT_EQ(k.filter.ic1eq, 100.0f + was) << "channel " << i;
        EXPECT_EQ(k.filter.ic2eq, 200.0f + was) << "channel " << i;
        EXPECT_EQ(k.stream.state, 1000u + static_cast<std::uint32_t>(was)) << "channel " << i;
    };
    for (int r : {1, 5, -3, kCount + 2}) {
        fill();
        groups.rotate(r);
        for (int i = 0; i < kCount; ++i) expectHolds(i, (((i + r) % kCount) + kCount) % kCount, 0.0f);
    }

    fill();
    const int members[] = {9, 2, 6};
    groups.runMembers(members, 3, [&](Groups::Group& g) {
        for (int m = 0; m < 3; ++m) EXPECT_EQ(g.value[m], static_cast<float>(members[m]));
        EXPECT_EQ(g.value[3], 0.0f);  // the lane no channel fills is at rest
        g.value += 0.5f;
    });
    for (int i = 0; i < kCount; ++i) expectHolds(i, i, i == 9 || i == 2 || i == 6 ? 0.5f : 0.0f);
}

// A stereo ring read both channels at once must read each as the scalar delay read does, wrap, clamps and all.
TEST(Lanes, StereoDelayReadsAsTwoScalarReads) {
    constexpr int kFrames = 37;
    float ring[2 * kFrames];
    for (int i = 0; i < 2 * kFrames; ++i) ring[i] = std::sin(0.37f * static_cast<float>(i)) * (i % 2 ? 0.3f : 1.1f);
    for (int write : {0, 1, 20, kFrames - 1})
        for (float delay : {-1.0f, 0.0f, 0.25f, 1.0f, 2.5f, 17.75f, 36.0f, 36.5f, 40.0f, kNaN}) {
            const zel::Lanes y = zel::hermiteDelayReadStereo(ring, kFrames, write, delay);
            for (int c = 0; c < 2; ++c)
                ASSERT_TRUE(sameFloat(y[c], zel::hermiteDelayRead(ring + c, kFrames, write, delay, 2)))
                    << "write " << write << ", delay " << delay << ", channel " << c;
        }
}

// Four frames that follow one another, read in two loads, must give exactly the four-point read of those frames.
TEST(Lanes, FollowingFramesReadAsTheFourPointStereoRead) {
    constexpr int kFrames = 12;
    float ring[2 * kFrames];
    for (int i = 0; i < 2 * kFrames; ++i) ring[i] = std::sin(0.91f * static_cast<float>(i)) * (i % 2 ? 0.7f : 1.3f);
    for (int i = 1; i + 2 < kFrames; ++i)
        for (float t : {0.0f, 0.1f, 0.5f, 0.999f}) {
            const zel::Lanes run = zel::hermite4StereoRun(ring + 2 * (i - 1), t);
            const zel::Lanes apart = zel::hermite4Stereo(ring, i - 1, i, i + 1, i + 2, t);
            for (int c = 0; c < 2; ++c) ASSERT_TRUE(sameFloat(run[c], apart[c])) << "frame " << i << ", t " << t;
        }
    const zel::Lanes x{1.0f, 2.0f, 3.0f, 4.0f};
    const zel::Lanes up = zel::upperPair(x);
    EXPECT_EQ(up[0], 3.0f);
    EXPECT_EQ(up[1], 4.0f);
}

// A group run with only some channels live must leave every word of the others as it was.
TEST(Lanes, LiveRunsLeaveTheRestingChannelsAlone) {
    using Groups = zel::LaneGroups<Kept, 8>;
    Groups groups;
    for (int i = 0; i < 8; ++i)
        groups.edit(i, [i](Groups::One& k) {
            k.value = static_cast<float>(i);
            k.filter.ic1eq = 100.0f + i;
            k.stream.seed(1000u + static_cast<std::uint32_t>(i));
        });
    const bool live[zel::kLanes] = {true, false, true, false};
    groups.runLive(1, zel::maskOf(live), [](Groups::Group& g) {
        g.value += 0.5f;
        g.filter.ic1eq = zel::splat(-1.0f);
        g.stream.uniform();
    });
    for (int i = 0; i < 8; ++i) {
        const bool ran = i == 4 || i == 6;
        const Groups::One k = groups.member(i);
        EXPECT_EQ(k.value, static_cast<float>(i) + (ran ? 0.5f : 0.0f)) << "channel " << i;
        EXPECT_EQ(k.filter.ic1eq, ran ? -1.0f : 100.0f + i) << "channel " << i;
        EXPECT_EQ(k.stream.state == 1000u + static_cast<std::uint32_t>(i), !ran) << "channel " << i;
    }
}


template <class T>
struct Gain {
    T g;
};

// Coefficients worked out afresh for the members set, a group at a time, reach those members only; then a span of
// members stepped a group at a time steps each as it would alone, full groups and a group only partly filled
// alike, and leaves every member outside the span, and every output past it, as it was.
TEST(Lanes, MembersSetAndSteppedByGroupsActAsThemselves) {
    constexpr int kCount = 12;
    using States = zel::LaneGroups<Kept, kCount>;
    using Coefs = zel::LaneGroups<Gain, kCount>;
    Coefs coefs;
    for (int i = 0; i < kCount; ++i) coefs.edit(i, [i](Coefs::One& c) { c.g = 10.0f + i; });
    zel::MemberValues<kCount> set(0.5f);
    for (int i : {1, 5, 6, 11}) set.set(i, -0.25f * static_cast<float>(i));
    coefs.update(set, [](Coefs::Group& fresh, zel::Lanes value) { fresh.g = value * 2.0f; });
    for (int i = 0; i < kCount; ++i) {
        const bool wasSet = i == 1 || i == 5 || i == 6 || i == 11;
        EXPECT_EQ(coefs.member(i).g, wasSet ? -0.5f * static_cast<float>(i) : 10.0f + i) << "member " << i;
    }

    const auto step = [](auto& state, const auto& c, auto x) {
        state.value = state.value * c.g + x;
        return state.value - 1.0f;
    };
    for (int count : {8, 6, 1, 0}) {
        SCOPED_TRACE(count);
        States states;
        for (int i = 0; i < kCount; ++i) states.edit(i, [i](States::One& k) { k.value = 0.125f * i; });
        float in[8];
        for (int m = 0; m < 8; ++m) in[m] = 3.0f - 0.75f * m;
        float out[8];
        std::fill(out, out + 8, -7.0f);
        zel::stepMembers(states, coefs, 4, count, in, out, step);
        for (int i = 0; i < kCount; ++i) {
            States::One alone{};
            alone.value = 0.125f * i;
            const bool runs = i >= 4 && i < 4 + count;
            const float y = runs ? step(alone, coefs.member(i), in[i - 4]) : -7.0f;
            EXPECT_TRUE(sameFloat(states.member(i).value, alone.value)) << "member " << i;
            if (i >= 4) {
                EXPECT_TRUE(sameFloat(out[i - 4], y)) << "member " << i;
            }
        }
    }
}

// Units in the last place between two positive floats.
long ulpsApart(float a, float b) {
    return std::labs(static_cast<long>(bitsOf(a)) - static_cast<long>(bitsOf(b)));
}

// log2, exp2 and powers: each lane exactly the float's result, each close to the exact value, and exact where a
// table read leans on it.
TEST(Lanes, LogarithmsAndPowersOnLanesAsOnAFloat) {
    struct Case {
        float y;
        long ulps;  // the largest error allowed against the exact power
    };
    const Case cases[] = {{0.125f, 2}, {0.35355338f, 2}, {1.0f, 1}, {2.0f, 3}, {2.828427f, 4}, {4.0f, 5}, {8.0f, 10}};
    std::uint32_t r = 12345u;
    for (const Case& c : cases) {
        const zel::PowerCurve<float> curve(c.y);
        const zel::PowerCurve<zel::Lanes> lanes(c.y);
        const zel::PowerCurve<zel::LanePair> pair(c.y);
        EXPECT_EQ(curve.exponent(), c.y);
        for (int i = 0; i < 20000; ++i) {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            const float x =
                std::ldexp(static_cast<float>(r >> 8) * (1.0f / 16777216.0f) + 1e-7f, -static_cast<int>(r % 24));
            const float p = curve(x);
            ASSERT_TRUE(sameFloat(zel::powerOf(x, c.y), p)) << x;
            ASSERT_TRUE(sameFloat(lanes(zel::Lanes{x, 0.5f, x, 1.0f})[2], p)) << x;
            ASSERT_TRUE(sameFloat(pair(zel::LanePair{zel::splat(0.25f), zel::Lanes{1.0f, x, 0.0f, x}}).b[1], p)) << x;
            const float exact = static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(c.y)));
            if (std::isnormal(exact)) {
                ASSERT_LE(ulpsApart(p, exact), c.ulps) << x << "^" << c.y;
            }
        }
        EXPECT_EQ(curve(1.0f), 1.0f);
        EXPECT_EQ(curve(0.0f), 0.0f);
        EXPECT_EQ(curve(1e-40f), 0.0f);  // below the normal floats counts as 0
    }
    EXPECT_EQ(zel::powerOf(1e-30f, 8.0f), 0.0f);  // a power below the normal floats is 0, not a subnormal
    for (int i = 0; i < 20000; ++i) {
        const float x = -30.0f + 60.0f * static_cast<float>(i) / 20000.0f;
        ASSERT_LE(ulpsApart(zel::exp2Of(x), static_cast<float>(std::exp2(static_cast<double>(x)))), 1) << x;
        ASSERT_TRUE(sameFloat(zel::exp2Of(zel::splat(x))[1], zel::exp2Of(x)));
        const float y = std::ldexp(1.0f + static_cast<float>(i) / 20000.0f, i % 50 - 25);
        const float l = zel::log2Of(y);
        const float exactLog = static_cast<float>(std::log2(static_cast<double>(y)));
        if (exactLog != 0.0f) {
            ASSERT_LE(ulpsApart(std::fabs(l), std::fabs(exactLog)), 3) << y;
        }
        ASSERT_TRUE(sameFloat(zel::log2Of(zel::splat(y))[3], l));
    }
    for (int n = -126; n <= 127; ++n) {
        EXPECT_EQ(zel::exp2Of(static_cast<float>(n)), std::ldexp(1.0f, n)) << n;
        EXPECT_EQ(zel::log2Of(std::ldexp(1.0f, n)), static_cast<float>(n)) << n;
    }
}

// A pair of lane vectors works each of its eight values as a float would, and reads and writes them by index.
TEST(Lanes, PairsWorkEachValueAsAFloat) {
    zel::LanePair x{zel::Lanes{1.5f, -2.0f, 0.0f, 7.0f}, zel::Lanes{-0.0f, 3.25f, 1e-3f, -9.0f}};
    const zel::LanePair y = zel::LanePair::filled(0.5f);
    const zel::LanePair sum = (x * y + 2.0f) / (y - x);
    const zel::LanePair held = zel::lesser(zel::greater(x, -y), y);
    const zel::LanePair kept = zel::keepWhere(zel::lessThan(x, y), zel::absolute(x));
    const zel::LanePair whole = zel::towardZero(x * 3.0f);
    for (int i = 0; i < 8; ++i) {
        const float v = x.get(i);
        EXPECT_TRUE(sameFloat(sum.get(i), (v * 0.5f + 2.0f) / (0.5f - v))) << i;
        EXPECT_TRUE(sameFloat(held.get(i), zel::lesser(zel::greater(v, -0.5f), 0.5f))) << i;
        EXPECT_TRUE(sameFloat(kept.get(i), v < 0.5f ? std::fabs(v) : 0.0f)) << i;
        const zel::Lanes half = zel::towardZero((i < 4 ? x.a : x.b) * 3.0f);  // as on one vector of lanes
        EXPECT_TRUE(sameFloat(whole.get(i), half[i % 4])) << i;
    }
    EXPECT_TRUE(zel::anyLane(zel::greaterThan(x, zel::LanePair::filled(5.0f))));  // the 7 of the first half
    EXPECT_FALSE(zel::anyLane(zel::greaterThan(x, zel::LanePair::filled(7.0f))));
    x.set(6, 42.0f);
    EXPECT_EQ(x.b[2], 42.0f);
}

TEST(Lanes, LesserGreaterAndKeepWhere) {
    const zel::Lanes a{1.0f, -2.0f, kNaN, 0.0f};
    const zel::Lanes b{0.5f, 3.0f, 7.0f, -0.0f};
    const zel::Lanes lo = zel::lesser(a, b);
    const zel::Lanes hi = zel::greater(a, b);
    const zel::Lanes kept = zel::keepWhere(zel::lessThan(a, b), b);
    for (int l = 0; l < zel::kLanes; ++l) {
        EXPECT_TRUE(sameFloat(lo[l], zel::lesser(a[l], b[l]))) << l;
        EXPECT_TRUE(sameFloat(hi[l], zel::greater(a[l], b[l]))) << l;
        EXPECT_TRUE(sameFloat(kept[l], zel::keepWhere(a[l] < b[l], b[l]))) << l;
    }
    EXPECT_EQ(lo[2], 7.0f);  // b where a is a NaN
    EXPECT_EQ(hi[2], 7.0f);
}

TEST(Lanes, PointsAndNeighboursOfOneTable) {
    float table[9];
    for (int i = 0; i < 9; ++i) table[i] = static_cast<float>(i * i) + 0.25f;
    const zel::Lanes whole{0.0f, 3.0f, 7.0f, 8.0f};  // the last point reads that point alone
    zel::Lanes first;
    zel::Lanes second;
    zel::neighbours(table, whole, 8, first, second);
    const zel::Lanes points = zel::pointsAt(table, zel::truncated(whole));
    const zel::Lanes doubled = zel::eachPoint(zel::truncated(whole), [&](int i) { return 2.0f * table[i]; });
    for (int l = 0; l < zel::kLanes; ++l) {
        float f = 0.0f;
        float s = 0.0f;
        zel::neighbours(table, whole[l], 8, f, s);
        const int i = static_cast<int>(whole[l]);
        EXPECT_EQ(f, table[i]);
        EXPECT_EQ(s, table[std::min(i + 1, 8)]);
        EXPECT_EQ(first[l], f);
        EXPECT_EQ(second[l], s);
        EXPECT_EQ(points[l], table[i]);
        EXPECT_EQ(doubled[l], 2.0f * table[i]);
    }
}

// Value by value, member after member, as floats would sum them.
TEST(Lanes, MemberGainColumnsSumMemberAfterMember) {
    zel::MemberGainColumns<8> columns;
    float gains[4][8];
    for (int m = 0; m < 4; ++m) {
        for (int i = 0; i < 8; ++i) gains[m][i] = 0.1f * static_cast<float>(m + 1) + 0.013f * static_cast<float>(i);
        columns.set(m, gains[m]);
    }
    const zel::Lanes w{0.7f, -1.3f, 2.9f, 1e-3f};
    zel::Lanes frame[2] = {zel::Lanes{0.3f, -0.2f, 0.0f, 1.0f}, zel::Lanes{5.0f, 0.0f, -1e-4f, 2.0f}};
    float expected[8];
    for (int i = 0; i < 8; ++i) {
        expected[i] = frame[i / 4][i % 4];
        for (int m = 0; m < 4; ++m) expected[i] += w[m] * gains[m][i];
    }
    columns.mixInto(frame, w);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(sameFloat(frame[i / 4][i % 4], expected[i])) << i;
}

}  // namespace
