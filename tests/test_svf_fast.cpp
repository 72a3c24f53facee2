// The fast pre-warped gain for state-variable filters whose cutoff moves every sample.
#include <gtest/gtest.h>

#include <cmath>

#include "zel_filters.h"

namespace {

TEST(FilterSvf, FastGainMatchesTheLibraryTangentToFloatPrecision) {
    for (float rate : {8000.0f, 44100.0f, 48000.0f, 192000.0f}) {
        double worst = 0.0;
        for (float f = 20.0f; f <= 0.45f * rate; f *= 1.001f) {
            const double exact = std::tan(static_cast<double>(f * 3.1415927f / rate));
            worst = std::max(worst, std::fabs(zel::svfGFast(f, rate) / exact - 1.0));
        }
        EXPECT_LT(worst, 6e-7) << rate;
    }
    // Both sides of the switch at pi/4, and a quarter of the rate landing on 1.
    EXPECT_NEAR(zel::svfGFast(12000.0f, 48000.0f), 1.0f, 2e-7f);
    EXPECT_NEAR(zel::svfGFast(11999.0f, 48000.0f), zel::svfG(11999.0f, 48000.0f), 3e-7f);
    EXPECT_NEAR(zel::svfGFast(12001.0f, 48000.0f), zel::svfG(12001.0f, 48000.0f), 3e-7f);
}

}  // namespace
