// The phase vocoder bin by bin: the fast atan2 against the exact angle, the instantaneous frequency of a tone
// between bins, the bin centres and the phase wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zel_stft.h"

namespace {

constexpr double kExactPi = 3.141592653589793;

static_assert(zel::kTwoPi == 2.0f * zel::kPi && zel::kHalfPi == 0.5f * zel::kPi, "one pi, doubled and halved");

// The angle between a and b, the shorter way round the circle.
double angleError(double a, double b) { return std::fabs(std::remainder(a - b, 2.0 * kExactPi)); }

TEST(PhaseVocoder, FastAtan2InEveryQuadrant) {
    double worst = 0.0;
    for (double radius : {1e-30, 1e-3, 1.0, 3e4}) {
        for (int i = 0; i < 100000; ++i) {
            const double angle = -kExactPi + 2.0 * kExactPi * (i + 0.5) / 100000.0;
            const auto y = static_cast<float>(radius * std::sin(angle));
            const auto x = static_cast<float>(radius * std::cos(angle));
            worst = std::fmax(worst, angleError(zel::fastAtan2(y, x), std::atan2(static_cast<double>(y), x)));
        }
    }
    EXPECT_LT(worst, 3e-7);
    // The axes exactly, and the origin at 0.
    struct Case {
        float y, x, want;
    };
    const Case axes[] = {{0.0f, 1.0f, 0.0f},  {1.0f, 0.0f, zel::kHalfPi}, {0.0f, -1.0f, zel::kPi},
                         {-1.0f, 0.0f, -zel::kHalfPi}, {0.0f, 0.0f, 0.0f}};
    for (const Case& c : axes) EXPECT_EQ(zel::fastAtan2(c.y, c.x), c.want) << c.y << ", " << c.x;
}

// Two frames one hop apart of a steady tone: every bin of the tone's main lobe reads its frequency, whether
// the tone sits on a bin centre or between two, by the library's phase or the fast one.
TEST(PhaseVocoder, InstantaneousFrequencyOfAToneBetweenBins) {
    const zel::StftTables& tables = zel::StftTables::shared();
    std::vector<float> re(zel::kStftSize), im(zel::kStftSize), x(zel::kStftSize + zel::kStftHop);
    for (double bins : {20.0, 100.3, 1000.75, 2000.4}) {
        const double omega = 2.0 * kExactPi * bins / zel::kStftSize;  // radians per sample
        for (std::size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(0.5 * std::sin(omega * t + 0.3));
        std::vector<float> before(zel::kStftBins), after(zel::kStftBins), fastBefore(zel::kStftBins),
            fastAfter(zel::kStftBins);
        tables.analyseRing(x.data(), 0, re.data(), im.data());
        for (int k = 0; k < zel::kStftBins; ++k) {
            before[k] = zel::binPhase(re[k], im[k]);
            fastBefore[k] = zel::fastAtan2(im[k], re[k]);
        }
        tables.analyseRing(x.data() + zel::kStftHop, 0, re.data(), im.data());
        for (int k = 0; k < zel::kStftBins; ++k) {
            after[k] = zel::binPhase(re[k], im[k]);
            fastAfter[k] = zel::fastAtan2(im[k], re[k]);
        }
        const int centre = static_cast<int>(std::lround(bins));
        for (int k = centre - 1; k <= centre + 1; ++k) {
            SCOPED_TRACE(testing::Message() << bins << " bins, bin " << k);
            EXPECT_NEAR(zel::binFrequency(k, after[k], before[k]), omega, 3e-7);
            EXPECT_NEAR(zel::binFrequency(k, fastAfter[k], fastBefore[k]), omega, 3e-7);
            // Taken against the wrapped centre, the deviation keeps the phases' precision at every bin: the
            // tone's advance over the hop modulo a turn, to a few millionths of a radian (at bin 2000 the
            // frequency times the hop is a ten-thousandth out, as floats near 1024 pi lie that far apart).
            const float deviation = zel::binPhaseDeviation(k, after[k], before[k]);
            EXPECT_GE(deviation, -zel::kPi);
            EXPECT_LT(deviation, zel::kPi);
            const float advance = zel::wrapPhase(deviation + zel::wrappedBinCentrePhase(k));
            EXPECT_LT(angleError(advance, omega * zel::kStftHop), 5e-6);
        }
    }
}

// The bin centres as the tables hold them, and the wrapped turn a whole number of turns from the full one.
TEST(PhaseVocoder, BinCentres) {
    const zel::StftTables& tables = zel::StftTables::shared();
    for (int k = 0; k < zel::kStftBins; ++k) {
        ASSERT_EQ(zel::binCentrePhase(k), tables.expectedPhase[k]) << k;
        ASSERT_EQ(zel::binCentreFrequency(k), tables.expectedPhase[k] * 0.0009765625f) << k;
        const double turns = (k * kExactPi / 2.0 - zel::wrappedBinCentrePhase(k)) / (2.0 * kExactPi);
        ASSERT_NEAR(turns, std::round(turns), 1e-6) << k;
        ASSERT_GE(zel::wrappedBinCentrePhase(k), -zel::kPi);
        ASSERT_LT(zel::wrappedBinCentrePhase(k), zel::kPi);
    }
    EXPECT_EQ(zel::binCentreFrequency(1024), zel::kHalfPi);  // half the bins up is a quarter of the rate
    // Other frame sizes: the same advance per hop, over their own hop.
    for (int size : {1024, 16384}) {
        const zel::StftTables& other = zel::StftTables::shared(size);
        for (int k = 0; k < other.bins; ++k)
            ASSERT_EQ(zel::binCentreFrequency(k, other.perHop), other.expectedPhase[k] * other.perHop)
                << size << " " << k;
        EXPECT_EQ(zel::binCentreFrequency(other.bins / 2, other.perHop), zel::kHalfPi) << size;
    }
}

// Within 3 pi either side the wrap takes off exactly the one turn that stepping by 2 pi would, so a phase
// wrapped by stepping can be wrapped by it instead, bit for bit; the one exception is the float nearest 3 pi.
TEST(PhaseVocoder, WrapIsOneTurnWithinThreePi) {
    const float nearestThreePi = static_cast<float>(3.0 * kExactPi);
    const auto stepped = [](float v) {
        while (v >= zel::kPi) v -= zel::kTwoPi;
        while (v < -zel::kPi) v += zel::kTwoPi;
        return v;
    };
    long wrong = 0;
    for (std::uint32_t bits = 0;; bits += 97) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        if (!(x <= nearestThreePi)) break;
        for (float v : {x, -x}) {
            const float a = zel::wrapPhase(v);
            const float b = stepped(v);
            wrong += v != nearestThreePi && std::memcmp(&a, &b, sizeof a) != 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_NEAR(zel::wrapPhase(nearestThreePi), -zel::kPi, 3e-7);
}

}  // namespace
