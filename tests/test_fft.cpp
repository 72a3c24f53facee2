// The power-of-two transforms against a direct DFT in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zel_dsp.h"
#include "zel_fft.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Spectrum {
    std::vector<double> re;
    std::vector<double> im;
};

// sign -1 forward, +1 inverse; unscaled, like the transforms under test.
Spectrum directDft(const std::vector<float>& re, const std::vector<float>& im, int sign) {
    const int n = static_cast<int>(re.size());
    std::vector<double> c(n), s(n);
    for (int k = 0; k < n; ++k) {
        c[k] = std::cos(kTwoPi * k / n);
        s[k] = std::sin(kTwoPi * k / n) * sign;
    }
    Spectrum out{std::vector<double>(n), std::vector<double>(n)};
    for (int k = 0; k < n; ++k) {
        double sr = 0.0, si = 0.0;
        for (int t = 0, idx = 0; t < n; ++t, idx = (idx + k) & (n - 1)) {
            sr += re[t] * c[idx] - im[t] * s[idx];
            si += re[t] * s[idx] + im[t] * c[idx];
        }
        out.re[k] = sr;
        out.im[k] = si;
    }
    return out;
}

// ||got - want|| / ||want|| over the first `bins` entries.
double relativeError(const float* gotRe, const float* gotIm, const Spectrum& want, int bins) {
    double err = 0.0, ref = 0.0;
    for (int k = 0; k < bins; ++k) {
        const double dr = gotRe[k] - want.re[k];
        const double di = (gotIm ? gotIm[k] : 0.0) - want.im[k];
        err += dr * dr + di * di;
        ref += want.re[k] * want.re[k] + want.im[k] * want.im[k];
    }
    return std::sqrt(err / ref);
}

std::vector<float> noise(int n, uint32_t seed) {
    zel::Xorshift32 rng{seed};
    std::vector<float> v(n);
    for (float& x : v) x = rng.bipolar();
    return v;
}

// Rounding in float grows with the number of stages; this leaves a few times the typical error.
double bound(int n) { return 4e-8 * std::log2(static_cast<double>(n)) + 1e-7; }

TEST(FftComplex, MatchesADirectDftAtEverySize) {
    auto fft = std::make_unique<zel::Fft>();
    for (int n = 2; n <= 4096; n *= 2) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(fft->init(n));
        ASSERT_EQ(fft->size(), n);
        const std::vector<float> xr = noise(n, 11u + n), xi = noise(n, 17u + n);
        for (int sign : {-1, 1}) {
            std::vector<float> re = xr, im = xi;
            fft->transform(re.data(), im.data(), sign > 0);
            EXPECT_LT(relativeError(re.data(), im.data(), directDft(xr, xi, sign), n), bound(n));
        }
        std::vector<float> re = xr, im = xi;
        fft->forward(re.data(), im.data());
        fft->inverse(re.data(), im.data());
        double err = 0.0;
        for (int t = 0; t < n; ++t) err = std::fmax(err, std::fabs(re[t] / n - xr[t]) + std::fabs(im[t] / n - xi[t]));
        EXPECT_LT(err, 20 * bound(n));
    }
}

TEST(FftReal, MatchesADirectDftAtEverySize) {
    auto fft = std::make_unique<zel::RealFft>();
    for (int n = 4; n <= 4096; n *= 2) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(fft->init(n));
        const int bins = n / 2 + 1;
        const std::vector<float> x = noise(n, 23u + n);
        std::vector<float> re(bins), im(bins);
        fft->forward(x.data(), re.data(), im.data());
        EXPECT_LT(relativeError(re.data(), im.data(), directDft(x, std::vector<float>(n, 0.0f), -1), bins), bound(n));
        EXPECT_EQ(im[0], 0.0f);
        EXPECT_EQ(im[n / 2], 0.0f);

        // The inverse of a conjugate-symmetric spectrum (random bins, real DC and Nyquist) is the real part of
        // the full inverse; its imaginary DC and Nyquist parts do not reach a real signal.
        std::vector<float> sr = noise(bins, 29u + n), si = noise(bins, 31u + n);
        std::vector<float> fullRe(n), fullIm(n);
        for (int k = 0; k < bins; ++k) {
            fullRe[k] = sr[k];
            fullIm[k] = (k == 0 || k == n / 2) ? 0.0f : si[k];
        }
        for (int k = 1; k < n / 2; ++k) {
            fullRe[n - k] = sr[k];
            fullIm[n - k] = -si[k];
        }
        const Spectrum want = directDft(fullRe, fullIm, 1);
        std::vector<float> out(n);
        fft->inverse(sr.data(), si.data(), out.data());
        EXPECT_LT(relativeError(out.data(), nullptr, want, n), bound(n));

        // Forward then inverse returns n times the signal.
        std::vector<float> back(n);
        fft->forward(x.data(), re.data(), im.data());
        fft->inverse(re.data(), im.data(), back.data());
        double err = 0.0;
        for (int t = 0; t < n; ++t) err = std::fmax(err, std::fabs(back[t] / n - x[t]));
        EXPECT_LT(err, 20 * bound(n));
    }
}

TEST(FftReal, SignAndScaleOfAPureTone) {
    auto fft = std::make_unique<zel::RealFft>();
    const int n = 4096;
    ASSERT_TRUE(fft->init(n));
    std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1);
    // cos(k t) lands n/2 on bin k's real part; sin(k t) lands -n/2 on its imaginary part (e^-i forward).
    for (int t = 0; t < n; ++t) x[t] = static_cast<float>(std::cos(kTwoPi * 100 * t / n) + std::sin(kTwoPi * 300 * t / n));
    fft->forward(x.data(), re.data(), im.data());
    EXPECT_NEAR(re[100], n / 2, 1e-2);
    EXPECT_NEAR(im[100], 0.0, 1e-2);
    EXPECT_NEAR(re[300], 0.0, 1e-2);
    EXPECT_NEAR(im[300], -n / 2, 1e-2);
    EXPECT_NEAR(re[200], 0.0, 1e-2);
}

TEST(FftTables, SharedTablesServeSmallerSizesAndMatchTheClass) {
    // The caller-owned layout: 4096-point twiddles, used with a stride for 2048 points.
    std::vector<float> cosTable(2048), sinTable(2048);
    std::vector<int32_t> rev4096(4096), rev2048(2048);
    zel::buildFftTwiddles(4096, cosTable.data(), sinTable.data());
    zel::buildBitReverse(4096, rev4096.data());
    zel::buildBitReverse(2048, rev2048.data());
    EXPECT_EQ(cosTable[0], 1.0f);
    EXPECT_EQ(sinTable[1024], 1.0f);
    EXPECT_EQ(rev4096[1], 2048);
    EXPECT_EQ(rev4096[4095], 4095);
    EXPECT_EQ(rev2048[1], 1024);

    auto fft = std::make_unique<zel::Fft>();
    for (int n : {4096, 2048}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(fft->init(n));
        std::vector<float> re = noise(n, 5u), im = noise(n, 6u);
        std::vector<float> re2 = re, im2 = im;
        for (bool inverse : {false, true}) {
            fft->transform(re.data(), im.data(), inverse);
            zel::fftInPlace(re2.data(), im2.data(), n, cosTable.data(), sinTable.data(),
                            n == 4096 ? rev4096.data() : rev2048.data(), inverse, 4096 / n);
            EXPECT_EQ(re, re2);
            EXPECT_EQ(im, im2);
        }
    }
}

// The plan lays the same tables out differently (each stage's twiddles side by side, the bit reversal as swap
// pairs): the transform must give the very bits fftInPlace gives, at every size, stride and direction, so that
// nothing built on the real transform changes its output.
TEST(FftTables, PlanGivesTheSameBitsAsTheStridedTables) {
    std::vector<float> cosTable(2048), sinTable(2048);
    zel::buildFftTwiddles(4096, cosTable.data(), sinTable.data());
    auto plan = std::make_unique<zel::FftPlan>();
    for (int n = 2; n <= 4096; n *= 2) {
        for (int stride : {1, 2}) {
            if (n * stride > 4096) continue;
            SCOPED_TRACE(std::to_string(n) + " points, stride " + std::to_string(stride));
            const int tablePoints = n * stride;
            std::vector<float> c(static_cast<std::size_t>(tablePoints / 2)), s(c.size());
            zel::buildFftTwiddles(tablePoints, c.data(), s.data());
            std::vector<int32_t> rev(static_cast<std::size_t>(n));
            zel::buildBitReverse(n, rev.data());
            plan->build(n, c.data(), s.data(), rev.data(), stride);
            ASSERT_EQ(plan->size(), n);
            for (bool inverse : {false, true}) {
                std::vector<float> re = noise(n, 7u + static_cast<uint32_t>(n)), im = noise(n, 8u);
                std::vector<float> re2 = re, im2 = im;
                plan->transform(re.data(), im.data(), inverse);
                zel::fftInPlace(re2.data(), im2.data(), n, c.data(), s.data(), rev.data(), inverse, stride);
                EXPECT_EQ(re, re2);
                EXPECT_EQ(im, im2);
            }
        }
    }
    plan->build(12, cosTable.data(), sinTable.data(), nullptr);
    EXPECT_EQ(plan->size(), 0);
}

TEST(FftTables, RefusesSizesItCannotTransform) {
    auto fft = std::make_unique<zel::Fft>();
    auto real = std::make_unique<zel::RealFft>();
    for (int n : {0, 1, 3, 12, -4}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(fft->init(n));
        EXPECT_EQ(fft->size(), 0);
        EXPECT_FALSE(real->init(n));
        EXPECT_EQ(real->size(), 0);
    }
    // Each up to its own largest size.
    EXPECT_TRUE(fft->init(zel::Fft::kMaxSize));
    EXPECT_FALSE(fft->init(2 * zel::Fft::kMaxSize));
    EXPECT_EQ(fft->size(), 0);
    EXPECT_TRUE(real->init(zel::RealFft::kMaxSize));
    EXPECT_FALSE(real->init(2 * zel::RealFft::kMaxSize));
    EXPECT_EQ(real->size(), 0);
    EXPECT_FALSE(real->init(2));  // a real transform needs at least two complex points
    float re[4] = {1, 2, 3, 4}, im[4] = {0, 0, 0, 0};
    fft->forward(re, im);  // refused: nothing happens
    EXPECT_EQ(re[1], 2.0f);
}

}  // namespace
