// The short-time Fourier machinery on its own: the windowed frame against a direct DFT, the untouched round
// trip with its 4096-sample latency, the transform's sign conventions, phase wrapping, the phase-vocoder
// frequency and the peak-region map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "zel_stft.h"
#include "zel_test_support.h"

namespace {

constexpr int kN = zel::kStftSize;
constexpr int kBins = zel::kStftBins;
constexpr double kTwoPi = 6.283185307179586;

const zel::StftTables& tables() { return zel::StftTables::shared(); }

// A fresh channel (all zero) and its hop counter, driven sample by sample as the plug-ins drive theirs.
struct DrivenChannel {
    std::unique_ptr<zel::StftChannel> ch = std::make_unique<zel::StftChannel>();
    int hop = 0;
    std::vector<float> re = std::vector<float>(kN), im = std::vector<float>(kN);

    // One sample through; `frame` runs on re/im between analysis and synthesis when a hop completes.
    template <class Frame>
    float step(float x, Frame frame) {
        const float y = ch->exchange(x);
        if (zel::advanceHop(hop)) {
            tables().analyseFrame(*ch, re.data(), im.data());
            frame(re, im);
        }
        return y;
    }
};

TEST(Stft, AnalysisIsTheDftOfTheWindowedLatestInputs) {
    // Lengths that leave the ring's oldest sample at 0, at an even and at an odd position.
    for (int length : {4096, 5000, 7001}) {
        const std::vector<float> x = zel::test::noise(static_cast<std::size_t>(length), 0.8f, 99u + length);
        auto ch = std::make_unique<zel::StftChannel>();
        for (float s : x) ch->exchange(s);
        std::vector<float> re(kN), im(kN);
        tables().analyseFrame(*ch, re.data(), im.data());

        std::vector<double> frame(kN), c(kN), s(kN);
        for (int i = 0; i < kN; ++i) {
            frame[i] = x[length - kN + i] * (0.5 - 0.5 * std::cos(kTwoPi * i / kN));
            c[i] = std::cos(kTwoPi * i / kN);
            s[i] = std::sin(kTwoPi * i / kN);
        }
        double err = 0.0, ref = 0.0;
        for (int k = 0; k < kBins; ++k) {
            double wr = 0.0, wi = 0.0;
            for (int t = 0, a = 0; t < kN; ++t, a = (a + k) & (kN - 1)) {
                wr += frame[t] * c[a];
                wi -= frame[t] * s[a];
            }
            err += (re[k] - wr) * (re[k] - wr) + (im[k] - wi) * (im[k] - wi);
            ref += wr * wr + wi * wi;
        }
        EXPECT_LT(std::sqrt(err / ref), 1e-6) << "length " << length;
    }
}

TEST(Stft, UntouchedFramesGiveTheInputBackOneFrameLate) {
    // Partials centred on bins put nothing into DC or Nyquist once the frames lie wholly inside the signal.
    const std::vector<std::pair<int, double>> partials = {{7, 0.3}, {100, 1.1}, {1500, 2.0}, {2040, 0.7}};
    const int total = 6 * kN;
    std::vector<float> x(total);
    for (int t = 0; t < total; ++t) {
        double v = 0.0;
        for (const auto& [bin, phase] : partials) v += 0.2 * std::sin(kTwoPi * bin * t / kN + phase);
        x[t] = static_cast<float>(v);
    }
    // Frames at the hop-aligned ring positions the plug-ins use, and at odd ones (the hop counter started part way
    // through a hop), where a pair of samples straddles the rings' wrap.
    for (int offset : {0, 517, 1023}) {
        SCOPED_TRACE(offset);
        DrivenChannel channel;
        channel.hop = offset;
        auto untouched = [&](std::vector<float>& re, std::vector<float>& im) {
            tables().synthesiseFrame(*channel.ch, re.data(), im.data());
        };
        std::vector<float> y(total);
        for (int t = 0; t < total; ++t) y[t] = channel.step(x[t], untouched);

        for (int t = 0; t < zel::kStftHop - offset; ++t) ASSERT_EQ(y[t], 0.0f) << t;
        double worst = 0.0;
        for (int t = 2 * kN; t < total; ++t)
            worst = std::max(worst, std::fabs(static_cast<double>(y[t]) - x[t - kN]));
        EXPECT_LT(worst, 1e-6);
    }
}

// A frame that spans as long at every rate: 4096 samples at 44.1 and 48 kHz, doubling and halving with the rate
// (the nearest power of two by ratio), within 1024 .. 16384.
TEST(Stft, FrameSizeFollowsTheRate) {
    const std::vector<std::pair<float, int>> cases = {
        {8000.0f, 1024},   {11025.0f, 1024}, {16000.0f, 1024},  {22050.0f, 2048},  {24000.0f, 2048},
        {32000.0f, 2048},  {44100.0f, 4096}, {48000.0f, 4096},  {64000.0f, 4096},  {88200.0f, 8192},
        {96000.0f, 8192},  {176400.0f, 16384}, {192000.0f, 16384}, {384000.0f, 16384},
    };
    for (const auto& [rate, size] : cases) EXPECT_EQ(zel::stftSizeFor(rate), size) << rate;
}

// Every frame size runs the same design: untouched frames give the input back one frame (of that size) late, the
// ring of that size driven with a hop of a quarter of it.
TEST(Stft, EverySizeGivesTheInputBackOneFrameLate) {
    for (int size : {1024, 2048, 8192, 16384}) {
        SCOPED_TRACE(size);
        const zel::StftTables& t = zel::StftTables::shared(size);
        ASSERT_EQ(t.size, size);
        ASSERT_EQ(t.hop, size / 4);
        ASSERT_EQ(t.bins, size / 2 + 1);
        std::vector<float> in(static_cast<std::size_t>(size)), out(in.size());
        std::vector<float> re(static_cast<std::size_t>(t.bins)), im(re.size());
        zel::StftRing ring{in.data(), out.data(), 0, 0, size - 1};
        // Partials centred on bins of this frame, so nothing lands in DC or Nyquist.
        const int total = 5 * size;
        std::vector<float> x(static_cast<std::size_t>(total)), y(x.size());
        for (int n = 0; n < total; ++n)
            x[n] = static_cast<float>(0.3 * std::sin(kTwoPi * 5 * n / size) + 0.2 * std::sin(kTwoPi * (size / 3) * n / size + 1.0));
        int hop = 0;
        for (int n = 0; n < total; ++n) {
            y[n] = ring.exchange(x[n]);
            if (++hop == t.hop) {
                hop = 0;
                t.analyseFrame(ring, re.data(), im.data());
                t.synthesiseFrame(ring, re.data(), im.data());
            }
        }
        for (int n = 0; n < t.hop; ++n) ASSERT_EQ(y[n], 0.0f) << n;
        double worst = 0.0;
        for (int n = 2 * size; n < total; ++n) worst = std::max(worst, std::fabs(static_cast<double>(y[n]) - x[n - size]));
        EXPECT_LT(worst, 1e-6);
    }
    // The tables of the usual frame are the ones every 4096-point user has always had.
    EXPECT_EQ(&zel::StftTables::shared(4096), &zel::StftTables::shared());
}

TEST(Stft, TransformSignConventions) {
    // Forward turns e^(+i 2 pi 3 t / N) into N at bin 3; the inverse of a spike at bin 3 is that exponential.
    std::vector<float> re(kN), im(kN);
    for (int t = 0; t < kN; ++t) {
        re[t] = static_cast<float>(std::cos(kTwoPi * 3 * t / kN));
        im[t] = static_cast<float>(std::sin(kTwoPi * 3 * t / kN));
    }
    tables().fft(re.data(), im.data(), false);
    for (int k = 0; k < kN; ++k) {
        EXPECT_NEAR(re[k], k == 3 ? kN : 0.0, 2e-3) << k;
        EXPECT_NEAR(im[k], 0.0, 2e-3) << k;
    }
    tables().fft(re.data(), im.data(), true);
    for (int t = 0; t < kN; t += 97) {
        EXPECT_NEAR(re[t], kN * std::cos(kTwoPi * 3 * t / kN), 2e-2);
        EXPECT_NEAR(im[t], kN * std::sin(kTwoPi * 3 * t / kN), 2e-2);
    }
}

TEST(Stft, WrapPhase) {
    const double pi = M_PI;
    const std::vector<std::pair<double, double>> cases = {
        {0.0, 0.0},        {pi / 2, pi / 2}, {-pi, -pi},          {pi, -pi},
        {1.5 * pi, -pi / 2}, {-1.5 * pi, pi / 2}, {7.0, 7.0 - 2 * pi}, {-7.0, -7.0 + 2 * pi},
        {100.0, 100.0 - 16 * 2 * pi},
    };
    for (const auto& [x, want] : cases) EXPECT_NEAR(zel::wrapPhase(static_cast<float>(x)), want, 2e-5) << x;
    for (float x = -40.0f; x < 40.0f; x += 0.37f) {
        const float w = zel::wrapPhase(x);
        EXPECT_GE(w, -3.1415927f);
        EXPECT_LE(w, 3.1415927f);
        EXPECT_NEAR(std::remainder(static_cast<double>(x) - w, kTwoPi), 0.0, 2e-5) << x;
    }
}

// The branch-free floor under wrapPhase is the library floor, bit for bit: every float from a sweep over all bit
// patterns, and the edges (zeros, whole numbers and halves near 2^23, infinities, NaN).
TEST(Stft, FloorWholeIsTheLibraryFloor) {
    const auto same = [](float q) {
        const float a = zel::floorWhole(q);
        const float b = std::floor(q);
        if (std::isnan(b)) return std::isnan(a);
        std::uint32_t ua, ub;
        std::memcpy(&ua, &a, sizeof ua);
        std::memcpy(&ub, &b, sizeof ub);
        return ua == ub;
    };
    long wrong = 0;
    for (std::uint64_t u = 0; u <= 0xFFFFFFFFull; u += 4099) {
        const auto bits = static_cast<std::uint32_t>(u);
        float q;
        std::memcpy(&q, &bits, sizeof q);
        wrong += !same(q);
    }
    EXPECT_EQ(wrong, 0);
    for (float q : {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 8388607.5f, -8388607.5f, 8388608.0f, -8388608.0f,
                    4194303.5f, -4194304.5f, 1e-40f, -1e-40f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        EXPECT_TRUE(same(q)) << q;
}

TEST(Stft, BinFrequencyTracksSteadySines) {
    // Frequencies in bins: on a centre the estimate is the centre exactly; off centre it finds the true value.
    for (double bins : {20.0, 100.3, 1000.75, 5.5}) {
        const double omega = kTwoPi * bins / kN;  // radians per sample
        const int peak = static_cast<int>(std::lround(bins));
        DrivenChannel channel;
        std::vector<float> prevPhase(kBins, 0.0f);
        int frames = 0;
        auto measure = [&](std::vector<float>& re, std::vector<float>& im) {
            const float phase = std::atan2(im[peak], re[peak]);
            const float f = zel::binFrequency(peak, phase, prevPhase[peak]);
            prevPhase[peak] = phase;
            // The first frame has no predecessor; the rest see the sine over whole frames from the fourth.
            if (++frames < 5) return;
            if (bins == peak) {
                EXPECT_FLOAT_EQ(f, tables().expectedPhase[peak] / 1024.0f) << bins;
            } else {
                EXPECT_NEAR(f, omega, omega * 1e-4) << bins;
            }
        };
        for (int t = 0; t < 8 * zel::kStftHop; ++t)
            channel.step(static_cast<float>(0.5 * std::sin(omega * t)), measure);
        EXPECT_EQ(frames, 8);
    }
}

TEST(Stft, PeakRegions) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> mags;      // on a floor of 0
        std::vector<std::pair<int, int>> expected;    // bin, region
        bool identity;
    };
    const std::vector<Case> cases = {
        {"silence", {}, {}, true},
        {"below threshold", {{10, 9e-6f}, {30, 5e-6f}}, {}, true},
        {"two peaks",
         {{10, 1.0f}, {20, 0.5f}},
         {{0, 10}, {9, 10}, {10, 10}, {15, 10}, {16, 20}, {20, 20}, {2048, 20}},
         false},
        {"plateau", {{4, 0.5f}, {5, 1.0f}, {6, 1.0f}, {7, 0.2f}}, {{5, 6}, {6, 6}, {2048, 6}}, false},
        {"edges never peak", {{0, 5.0f}, {1, 1.0f}, {100, 2.0f}, {2047, 1.0f}, {2048, 5.0f}},
         {{0, 100}, {1, 100}, {2047, 100}, {2048, 100}}, false},
    };
    for (const Case& c : cases) {
        std::vector<float> mag(kBins, 0.0f);
        for (const auto& [bin, m] : c.mags) mag[bin] = m;
        std::vector<int> map(kBins, -7);
        zel::mapPeakRegions(mag.data(), map.data());
        if (c.identity) {
            for (int k = 0; k < kBins; ++k) ASSERT_EQ(map[k], k) << c.name;
        }
        for (const auto& [bin, region] : c.expected) EXPECT_EQ(map[bin], region) << c.name << " bin " << bin;
    }
}

}  // namespace
