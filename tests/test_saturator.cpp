// The Saturator through the host: its parameter table, the five curves measured on a slow amplitude staircase,
// the aliasing the oversampler keeps out, the level compensation across Drive, sag, the latency-matched dry
// path, channel handling, tails and bad input.
#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using zel::test::channel;
using zel::test::rms;
using zel::test::slice;
using zel::test::toDb;
using zel::test::toneLevel;

constexpr double kRate = 48000.0;
constexpr int kTape = 0, kTube = 1, kTransistor = 2, kFuzz = 3, kFold = 4;
const char* const kCharacters[] = {"Tape", "Tube", "Transistor", "Fuzz", "Fold"};

// The curves as a designer would describe them, to compare the rendered harmonics with.
double curve(int character, double x) {
    auto rational = [](double v) {
        v = std::clamp(v, -4.97, 4.97);
        return (v * v + 27.0) * v / (v * v * 9.0 + 27.0);
    };
    switch (character) {
        case kTape: return x / std::sqrt(x * x + 1.0);
        case kTube: return (rational(0.8 * x + 0.2) - rational(0.2)) * 1.3008229;
        case kTransistor:
            return std::fabs(x) <= 0.5 ? x : std::copysign(0.5 + 0.5 * rational((std::fabs(x) - 0.5) / 0.5), x);
        case kFuzz: return std::clamp(2.0 * x, -1.0, 1.0);
        default: {
            double a = std::fmod(x + 1.0, 4.0);
            if (a < 0.0) a += 4.0;
            return a < 2.0 ? a - 1.0 : 3.0 - a;
        }
    }
}

// Harmonic k of curve(amplitude x sin).
double curveHarmonic(int character, double amplitude, int k) {
    const int n = 4096;
    std::complex<double> sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double theta = 2.0 * M_PI * i / n;
        sum += curve(character, amplitude * std::sin(theta)) * std::polar(1.0, -k * theta);
    }
    return 2.0 * std::abs(sum) / n;
}

// Share of a steady periodic signal's energy (over `frames`, a whole number of its periods) that lies at the
// 1 kHz-spaced positions where the harmonics of a 7 kHz tone fold back, as opposed to the three in band.
double foldedShareDb(const std::vector<float>& x) {
    double inBand = 0.0, folded = 0.0;
    for (int khz = 1; khz <= 24; ++khz) {
        std::complex<double> sum = 0.0;
        const double w = 2.0 * M_PI * khz * 1000.0 / kRate;
        for (std::size_t i = 0; i < x.size(); ++i)
            sum += static_cast<double>(x[i]) * std::polar(1.0, -w * static_cast<double>(i));
        const double energy = std::norm(sum);
        (khz % 7 == 0 ? inBand : folded) += energy;
    }
    return 10.0 * std::log10(folded / (inBand + folded));
}

class SaturatorTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("saturator"); }

    // A mono render of `in`, in 512-frame blocks.
    std::vector<float> run(const std::vector<float>& in, std::size_t tail = 0) {
        return inst->runEffect(in, 1, 512, tail);
    }
    std::vector<float> tone(double freq, double amplitude, std::size_t frames) {
        return zel::test::sine(frames, 1, freq, amplitude, kRate);
    }
};

TEST_F(SaturatorTest, DescribesItselfAndShowsItsValues) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Saturator");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 1);
    ASSERT_EQ(d.numparameters, 8);
    EXPECT_STREQ(d.paramdesc[6]->description,
                 "Dry/wet, latency-matched for parallel saturation. 100 = fully saturated. Default = 100");
    EXPECT_EQ(d.paramdesc[3]->floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR);
    EXPECT_EQ(d.paramdesc[4]->floatdesc.mapping.piecewiselinearmapping.pointpositions[2], 1.3f);

    struct Case {
        const char* name;
        const char* label;
        float value;  // NaN: leave the default
        const char* shown;
    };
    const Case cases[] = {
        {"Drive", "dB", NAN, "12.0 dB"},     {"Bias", "%", -42.4f, "-42 %"},     {"Bias", "%", 7.0f, "+7 %"},
        {"Low Cut", "Hz", NAN, "20 Hz"},     {"Tone", "Hz", NAN, "12.0 kHz"},    {"Tone", "Hz", 1e9f, "20.0 kHz"},
        {"Sag", "%", NAN, "0 %"},           {"Mix", "%", NAN, "100 %"},         {"Output", "dB", -99.0f, "-24.0 dB"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(d.paramdesc[param(c.name)]->label, c.label) << c.name;
        if (!std::isnan(c.value)) set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown) << c.name;
    }
    EXPECT_EQ(display("Character"), "Tape");
    setInt("Character", 99);
    EXPECT_EQ(display("Character"), "Fold");
}

// A 750 Hz sine climbs a slow staircase of amplitudes; at every step the rendered harmonics follow the
// character's curve (the compensation scales them all alike, so they are compared relative to the fundamental).
TEST_F(SaturatorTest, EachCharacterFollowsItsCurveOnASlowStaircase) {
    const double amplitudes[] = {0.3, 0.8, 1.6, 3.0};
    const std::size_t step = 9600;
    for (int character = kTape; character <= kFold; ++character) {
        SCOPED_TRACE(kCharacters[character]);
        fresh();
        setInt("Character", character);
        set("Drive", 0.0f);
        set("Tone", 20000.0f);
        std::vector<float> in;
        for (double a : amplitudes) {
            const std::vector<float> s = tone(750.0, a, step);
            in.insert(in.end(), s.begin(), s.end());
        }
        const std::vector<float> out = run(in);
        for (std::size_t i = 0; i < std::size(amplitudes); ++i) {
            const std::vector<float> window = slice(out, i * step + step - 4096, (i + 1) * step);
            const double fundamental = toneLevel(window, 750.0, kRate);
            const double expectedFundamental = curveHarmonic(character, amplitudes[i], 1);
            for (int k = 2; k <= 5; ++k) {
                const double measured = toneLevel(window, 750.0 * k, kRate) / fundamental;
                const double expected = curveHarmonic(character, amplitudes[i], k) / expectedFundamental;
                EXPECT_NEAR(measured, expected, 0.004 + 0.03 * expected)
                    << "amplitude " << amplitudes[i] << " harmonic " << k;
            }
        }
    }
}

// A 7 kHz sine driven hard: the harmonics above the input's Nyquist frequency that a shaper at the base rate
// would fold back into the band stay far down, because the curve runs at four times the rate.
TEST_F(SaturatorTest, OversamplingKeepsFoldedHarmonicsDown) {
    struct Case {
        int character;
        double atMost;  // folded share, dB
    };
    const Case cases[] = {{kTape, -80.0}, {kTube, -48.0}, {kTransistor, -70.0}, {kFuzz, -40.0}, {kFold, -30.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kCharacters[c.character]);
        fresh();
        setInt("Character", c.character);
        set("Tone", 20000.0f);
        const std::vector<float> out = run(tone(7000.0, 0.5, 14400));
        const double rendered = foldedShareDb(slice(out, 9600, 14400));

        std::vector<float> naive(4800);  // the same curve at the base rate, driven by the same 12 dB
        const double driven = 0.5 * std::pow(10.0, 12.0 / 20.0);
        for (std::size_t i = 0; i < naive.size(); ++i)
            naive[i] = static_cast<float>(
                curve(c.character, driven * std::sin(2.0 * M_PI * 7000.0 * static_cast<double>(i) / kRate)));
        EXPECT_LT(rendered, c.atMost);
        EXPECT_LT(rendered, foldedShareDb(naive) - 18.0);
    }
}

// A sine at the test level of the compensation (a quarter of full scale) comes out at about its own level
// whatever the Drive and curve. The Fold at the top Drives strays furthest: folded dozens of times per
// cycle, it is more than the compensation's 32-point test sine can see.
TEST_F(SaturatorTest, CompensationHoldsTheLevelAcrossDrive) {
    const double in = rms(tone(500.0, 0.25, 4800));
    for (int character = kTape; character <= kFold; ++character) {
        for (float drive : {0.0f, 12.0f, 24.0f, 36.0f, 48.0f}) {
            SCOPED_TRACE(std::string(kCharacters[character]) + " at " + std::to_string(drive) + " dB");
            fresh();
            setInt("Character", character);
            set("Drive", drive);
            set("Tone", 20000.0f);
            const std::vector<float> out = run(tone(500.0, 0.25, 9600));
            const double change = toDb(rms(slice(out, 4800, 9600)) / in);
            EXPECT_NEAR(change, 0.0, character == kFold ? 4.5 : 0.5);
        }
    }
}

TEST_F(SaturatorTest, SagTakesUpToEightDecibelsOffTheDrive) {
    // With a loud input the full Sag runs the curve exactly as 8 dB less Drive would; only the compensation,
    // which ignores the sag, differs, so the waveforms agree up to one gain.
    auto render = [&](float drive, float sag) {
        fresh();
        setInt("Character", kTransistor);
        set("Drive", drive);
        set("Sag", sag);
        return slice(run(tone(440.0, 0.6, 24000)), 12000, 24000);
    };
    const std::vector<float> sagged = render(20.0f, 100.0f);
    const std::vector<float> lower = render(12.0f, 0.0f);
    const std::vector<float> unsagged = render(20.0f, 0.0f);
    double dot = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < lower.size(); ++i) dot += sagged[i] * lower[i], norm += lower[i] * lower[i];
    const double gain = dot / norm;
    double residual = 0.0, differs = 0.0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        residual += std::pow(sagged[i] - gain * lower[i], 2);
        differs += std::pow(sagged[i] - unsagged[i], 2);
    }
    EXPECT_LT(residual / norm, 1e-6);
    EXPECT_GT(differs / norm, 1e-3);
}

TEST_F(SaturatorTest, MixZeroIsTheInputTwelveSamplesLateTimesTheTrim) {
    set("Mix", 0.0f);
    set("Output", -6.0f);
    inst->reset();  // start on the new values instead of ramping to them
    const std::vector<float> in = zel::test::noise(3000);
    const std::vector<float> out = run(in);
    const float trim = std::pow(10.0f, -6.0f / 20.0f);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0.0f);
    for (std::size_t i = 12; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i - 12] * trim) << i;
}

// The dry path waits as long as the wet one takes to come through, so a parallel blend of a quiet sweep has
// no comb: at every point of the sweep Mix 50 sounds at least nearly as loud as the mean of the dry and
// the wet levels.
TEST_F(SaturatorTest, ParallelBlendOfASweepIsFlat) {
    const std::size_t frames = 96000;
    std::vector<float> sweep(frames);
    const double f0 = 40.0, f1 = 20000.0, duration = static_cast<double>(frames) / kRate;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double phase = 2.0 * M_PI * f0 * duration / std::log(f1 / f0) * (std::pow(f1 / f0, t / duration) - 1.0);
        sweep[i] = static_cast<float>(0.01 * std::sin(phase));
    }
    for (float toneHz : {12000.0f, 20000.0f}) {
        std::vector<float> renders[3];
        const float mixes[] = {0.0f, 50.0f, 100.0f};
        for (int m = 0; m < 3; ++m) {
            fresh();
            set("Drive", 0.0f);
            set("Tone", toneHz);
            set("Mix", mixes[m]);
            renders[m] = run(sweep);
        }
        double worst = 0.0;
        for (std::size_t at = 4800; at + 480 <= frames; at += 480) {
            const double dry = rms(slice(renders[0], at, at + 480));
            const double blend = rms(slice(renders[1], at, at + 480));
            const double wet = rms(slice(renders[2], at, at + 480));
            worst = std::min(worst, toDb(blend / (0.5 * (dry + wet))));
        }
        EXPECT_GT(worst, -1.25) << "Tone " << toneHz;
    }
}

// Every channel below 32 is saturated on its own; from 32 up the input passes undelayed, times the trim.
TEST_F(SaturatorTest, ChannelsAreIndependentAndThoseFrom32PassThrough) {
    expectChannelsApart({1, 2, 6, 8, 12, 34}, 32, std::pow(10.0f, 3.0f / 20.0f), [this] {
        set("Output", 3.0f);
        inst->reset();
    });
}

TEST_F(SaturatorTest, TailRunsATenthOfASecondAfterTheLastSound) {
    run(zel::test::noise(4800));
    EXPECT_GT(expectTailAfterLastSound(0.1, 240), 0u);  // the filters ring a little after the input stops
}

TEST_F(SaturatorTest, BadInputSamplesReadAsSilence) {
    std::vector<float> in = zel::test::noise(9600, 0.3f);
    for (std::size_t i = 1000; i < 1100; ++i) in[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? INFINITY : -1e30f);
    set("Sag", 100.0f);  // the sag envelope is shared by all channels: it must not take the bad samples in
    const std::vector<float> out = run(in);
    EXPECT_TRUE(zel::test::allFinite(out));
    std::vector<float> clean = in;
    for (std::size_t i = 1000; i < 1100; ++i) clean[i] = 0.0f;
    fresh();
    set("Sag", 100.0f);
    EXPECT_EQ(out, run(clean));
}

}  // namespace
