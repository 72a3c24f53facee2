// The Spectral Freeze through the host: its parameter table and display strings, the dry path, a frozen sine
// that outlives its input at its own pitch and level, transposition, the capture edges of Freeze and Freeze
// Amount, the wet path's latency, the spectral weights, the tail rule, channel counts and bad input.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using zel::test::channel;
using zel::test::dominantFrequency;
using zel::test::slice;
using zel::test::toDb;
using zel::test::toneLevel;

constexpr double kRate = 48000.0;
constexpr unsigned kBlock = 1024;
constexpr std::size_t kLatency = 4096;

// A mono sine whose phase runs on from sample `from`, so consecutive pieces join seamlessly.
std::vector<float> tone(double freq, double amplitude, std::size_t from, std::size_t frames) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(from + i) / kRate));
    return out;
}

class SpectralFreezeTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("spectral_freeze"); }

    // A new instance in place of the current one, which must have given back all its memory.
    void renew() {
        inst.reset();
        EXPECT_EQ(zel::host::Tracker::get().report(), "");
        inst = std::make_unique<zel::host::Instance>(lib, static_cast<int>(kRate), FMOD_SPEAKERMODE_STEREO);
        ASSERT_EQ(inst->create(), FMOD_OK);
    }

    std::vector<float> feed(const std::vector<float>& in, int channels = 1) {
        return inst->runEffect(in, channels, kBlock);
    }
    // Idle input (FMOD's inputsidle) for `frames`.
    std::vector<float> idle(std::size_t frames, int channels = 1) {
        return inst->runEffect({}, channels, kBlock, frames);
    }

    // Plays a steady sine, freezes it once the analysis has seen only the sine, and returns what follows
    // once the input has stopped and its last samples have left the wet path.
    std::vector<float> frozenTone(double freq, double amplitude, std::size_t heldFrames) {
        feed(tone(freq, amplitude, 0, 12 * kBlock));
        setBool("Freeze", true);
        feed(tone(freq, amplitude, 12 * kBlock, 24 * kBlock));
        return slice(idle(kLatency + heldFrames), kLatency, kLatency + heldFrames);
    }
};

TEST_F(SpectralFreezeTest, ParameterTable) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    EXPECT_STREQ(d.name, "ZEL Spectral Freeze");
    EXPECT_EQ(d.version, 0x00010002u);
    EXPECT_EQ(d.numinputbuffers, 1);
    ASSERT_EQ(d.numparameters, 11);
    EXPECT_EQ(d.setparameterdata, nullptr);

    const std::vector<zel::test::ParamRow> rows = {
        {"Capture", "ms", 20, 2000, 200, {}, {}},
        {"Fade", "ms", 10, 5000, 400, {}, {}},
        {"Drift", "%", 0, 100, 20, {}, {}},
        {"Pitch", "st", -24, 24, 0, {}, {}},
        {"Tilt", "dB", -6, 6, 0, {}, {}},
        {"Low Cut", "Hz", 20, 2000, 20, {20, 200, 2000}, {0, 1, 2}},
        {"High Cut", "Hz", 1000, 20000, 20000, {1000, 5000, 20000}, {0, 0.7f, 1.3f}},
        {"Blend", "%", 0, 100, 0, {}, {}},
        {"Mix", "%", 0, 100, 50, {}, {}},
        {"Freeze Amount", "%", 0, 100, 0, {}, {}},
    };
    zel::test::expectParam(*d.paramdesc[0], {"Freeze", FMOD_DSP_PARAMETER_TYPE_BOOL, "", 0, 1, 0,
                                             "Capture the current spectrum and hold it. Default = off"});
    for (std::size_t r = 0; r < rows.size(); ++r) zel::test::expectParam(*d.paramdesc[r + 1], rows[r]);

    // Only index 0 is a bool and nothing is an int.
    float f = 0.0f;
    FMOD_BOOL b = 1;
    EXPECT_EQ(inst->getFloat(0, &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getBool(1, &b), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(inst->setInt(0, 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setBool(10, true), FMOD_ERR_INVALID_PARAM);
}

TEST_F(SpectralFreezeTest, DisplayStrings) {
    struct Case {
        const char* name;
        float value;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"Capture", 200, "200 ms"},       {"Fade", 5000, "5000 ms"},      {"Drift", 20, "20 %"},
        {"Pitch", 7, "+7.0 st"},          {"Pitch", -12.3f, "-12.3 st"},  {"Pitch", 99, "+24.0 st"},
        {"Tilt", 0, "+0.0 dB/oct"},       {"Tilt", -3, "-3.0 dB/oct"},    {"Low Cut", 20, "20 Hz"},
        {"Low Cut", 440, "440 Hz"},       {"High Cut", 20000, "20.0 kHz"}, {"High Cut", 1500, "1.5 kHz"},
        {"High Cut", 0, "1.0 kHz"},       {"High Cut", 1150, "1.1 kHz"}, {"Blend", 35, "35 %"},
        {"Mix", 50, "50 %"},              {"Freeze Amount", 1e9f, "100 %"},
    };
    for (const Case& c : cases) {
        set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown) << c.name << " " << c.value;
    }
    EXPECT_EQ(inst->setFloat(param("Mix"), std::numeric_limits<float>::quiet_NaN()), FMOD_OK);
    EXPECT_EQ(display("Mix"), "50 %");
    EXPECT_EQ(display("Freeze"), "Off");
    setBool("Freeze", true);
    EXPECT_EQ(display("Freeze"), "On");
}

// With nothing frozen and no Blend the wet signal is silence: the output is the undelayed input times
// (1 - Mix); at Mix 0 it is the input exactly, whatever is frozen or blended.
TEST_F(SpectralFreezeTest, DryPathIsUndelayedAndMixedLinearly) {
    struct Case {
        bool freeze;
        float blend, mix;
    };
    for (const Case c : {Case{false, 0, 0}, Case{false, 0, 50}, Case{false, 0, 100}, Case{true, 100, 0}}) {
        renew();
        setBool("Freeze", c.freeze);
        set("Blend", c.blend);
        set("Mix", c.mix);
        ASSERT_EQ(inst->reset(), FMOD_OK);  // so Mix starts where it is set, with no ramp
        const std::vector<float> in = zel::test::noise(40 * kBlock, 0.7f, 5u);
        const std::vector<float> out = feed(in);
        const float keep = 1.0f - c.mix * 0.01f;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < in.size(); ++i) wrong += out[i] != in[i] * keep;
        EXPECT_EQ(wrong, 0u) << "freeze " << c.freeze << " blend " << c.blend << " mix " << c.mix;
    }
}

TEST_F(SpectralFreezeTest, FrozenSineOutlivesItsInputAtItsPitchAndLevel) {
    set("Mix", 100);
    set("Drift", 0);
    const std::vector<float> held = frozenTone(1000.0, 0.5, 96000);
    EXPECT_NEAR(dominantFrequency(slice(held, 0, 16384), kRate, 950, 1050), 1000.0, 1.0);
    EXPECT_NEAR(dominantFrequency(slice(held, 96000 - 16384, 96000), kRate, 950, 1050), 1000.0, 1.0);
    EXPECT_NEAR(toDb(toneLevel(held, 1000.0, kRate) / 0.5), 0.0, 1.0);
    EXPECT_TRUE(zel::test::allFinite(held));
}

// Pitch is a transposition, not a level control: a frozen sine lands at 1000 x 2^(Pitch/12) Hz and keeps its
// level, and so does a frozen band of pink-weighted partials (200 to 2000 Hz, so every transposition here stays
// inside the cuts), at octave and non-octave ratios alike.
TEST_F(SpectralFreezeTest, PitchTransposesTheHeldSpectrumAtItsLevel) {
    // Sixty partials spread evenly in log frequency, amplitude falling 3 dB per octave, seeded phases.
    auto band = [](std::size_t from, std::size_t frames) {
        std::vector<float> out(frames, 0.0f);
        zel::test::Rng rng(11);
        for (int k = 0; k < 60; ++k) {
            const double f = 200.0 * std::exp2(k * std::log2(10.0) / 59.0);
            const double a = 0.04 * std::sqrt(200.0 / f);
            const double phase = rng.uniform() * 2.0 * M_PI;
            for (std::size_t i = 0; i < frames; ++i)
                out[i] += static_cast<float>(a * std::sin(2.0 * M_PI * f * static_cast<double>(from + i) / kRate + phase));
        }
        return out;
    };
    auto frozen = [&](float semitones, bool sine) {
        renew();
        set("Mix", 100);
        set("Drift", 0);
        set("Pitch", semitones);
        auto input = [&](std::size_t from, std::size_t frames) {
            return sine ? tone(1000.0, 0.25, from, frames) : band(from, frames);
        };
        feed(input(0, 12 * kBlock));
        setBool("Freeze", true);
        feed(input(12 * kBlock, 24 * kBlock));
        return slice(idle(kLatency + 32768), kLatency, kLatency + 32768);
    };
    const double sineAtZero = toneLevel(frozen(0.0f, true), 1000.0, kRate);
    const double bandAtZero = zel::test::rms(frozen(0.0f, false));
    ASSERT_GT(sineAtZero, 0.2);
    for (float semitones : {-24.0f, -12.0f, -7.0f, -5.0f, 3.0f, 5.0f, 7.0f, 12.0f, 24.0f}) {
        SCOPED_TRACE(semitones);
        const double want = 1000.0 * std::exp2(semitones / 12.0);
        const std::vector<float> held = frozen(semitones, true);
        EXPECT_NEAR(dominantFrequency(held, kRate, want * 0.96, want * 1.04), want, want * 0.002);
        EXPECT_NEAR(toDb(toneLevel(held, want, kRate) / sineAtZero), 0.0, 1.5);
        EXPECT_LT(toneLevel(held, 1000.0, kRate), 0.005);
        EXPECT_NEAR(toDb(zel::test::rms(frozen(semitones, false)) / bandAtZero), 0.0, 1.5);
    }
}

// Freeze Amount captures when it rises from 0 only; the button forces full level, and letting it go slews the
// pad back to Freeze Amount without recapturing; a reset while frozen recaptures from the current input.
TEST_F(SpectralFreezeTest, CaptureEdgesAndLevels) {
    set("Mix", 100);
    set("Drift", 0);
    set("Fade", 10);
    std::size_t at = 0;
    auto play = [&](double freq, std::size_t blocks) {
        const std::vector<float> out = feed(tone(freq, 0.5, at, blocks * kBlock));
        at += blocks * kBlock;
        return slice(out, out.size() - 16 * kBlock, out.size());  // the last third of a second
    };
    auto level = [&](const std::vector<float>& x, double freq) { return toneLevel(x, freq, kRate) / 0.5; };

    play(1000, 12);
    set("Freeze Amount", 30);  // rising from 0: captures 1000 Hz
    std::vector<float> out = play(1000, 30);
    EXPECT_NEAR(level(out, 1000), 0.3, 0.03);

    set("Freeze Amount", 60);  // 30 -> 60: no new capture
    out = play(1500, 30);
    EXPECT_NEAR(level(out, 1000), 0.6, 0.06);
    EXPECT_LT(level(out, 1500), 0.01);

    setBool("Freeze", true);  // the button: a capture, and full level
    out = play(1500, 30);
    EXPECT_NEAR(level(out, 1500), 1.0, 0.1);
    EXPECT_LT(level(out, 1000), 0.01);

    setBool("Freeze", false);  // back down to Freeze Amount, same spectrum
    out = play(2000, 30);
    EXPECT_NEAR(level(out, 1500), 0.6, 0.06);
    EXPECT_LT(level(out, 2000), 0.01);

    set("Freeze Amount", 0);
    play(2000, 2);
    set("Freeze Amount", 60);  // up from 0 again: captures 2000 Hz
    out = play(2000, 30);
    EXPECT_NEAR(level(out, 2000), 0.6, 0.06);
    EXPECT_LT(level(out, 1500), 0.01);

    ASSERT_EQ(inst->reset(), FMOD_OK);  // recaptures from what plays now
    out = play(700, 40);
    // The reset cleared the rings, so the first three of the ten averaged frames saw only 9, 50 and 91 % of
    // the tone through the window: the mean is 0.85 of it.
    EXPECT_NEAR(level(out, 700), 0.6 * 0.85, 0.05);
    EXPECT_LT(level(out, 2000), 0.01);
}

TEST_F(SpectralFreezeTest, WetPathLagsByOneFrameAtUnityGain) {
    // Blend alone, with Freeze off: the live spectrum, 4096 samples late, its phases barely loosened.
    set("Mix", 100);
    set("Drift", 0);
    set("Blend", 100);
    std::vector<float> click(20 * kBlock, 0.0f);
    click[10000] = 1.0f;
    const std::vector<float> out = feed(click);
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::fabs(out[i]) > std::fabs(out[loudest])) loudest = i;
    EXPECT_EQ(loudest, 10000 + kLatency);
    EXPECT_GT(std::fabs(out[loudest]), 0.5);

    renew();
    set("Mix", 100);
    set("Drift", 0);
    set("Blend", 100);
    const std::vector<float> wet = slice(feed(tone(1000.0, 0.5, 0, 96000)), 16384, 96000);
    EXPECT_NEAR(toDb(toneLevel(wet, 1000.0, kRate) / 0.5), 0.0, 0.5);
}

// Blend carries the live spectrum through the per-bin weights: Tilt in dB per octave around 1 kHz, and the
// cuts, whose slopes lie outside the pass band.
TEST_F(SpectralFreezeTest, TiltAndCutsShapeTheSpectrum) {
    struct Case {
        float tilt, lowCut, highCut;
        double loHz, hiHz;  // bands compared: the level at hiHz over the level at loHz, in dB
        double minDb, maxDb;
    };
    const std::vector<Case> cases = {
        {0, 20, 20000, 500, 8000, -1.0, 1.0},
        {6, 20, 20000, 1000, 4000, 11.0, 13.0},
        {-6, 20, 20000, 250, 1000, -13.0, -11.0},
        {0, 20, 5000, 3000, 7000, -1000.0, -60.0},
        {0, 1000, 20000, 600, 2000, 60.0, 1000.0},
    };
    const std::vector<float> in = zel::test::noise(80 * kBlock, 0.5f, 77u);
    for (const Case& c : cases) {
        renew();
        set("Mix", 100);
        set("Drift", 0);
        set("Blend", 100);
        set("Tilt", c.tilt);
        set("Low Cut", c.lowCut);
        set("High Cut", c.highCut);
        const std::vector<double> spectrum = zel::test::powerSpectrum(slice(feed(in), 2 * kLatency, in.size()));
        auto band = [&](double hz) { return zel::test::bandDensityDb(spectrum, kRate, hz * 0.9, hz * 1.1); };
        const double db = band(c.hiHz) - band(c.loHz);
        EXPECT_GE(db, c.minDb) << "tilt " << c.tilt << " low cut " << c.lowCut << " high cut " << c.highCut;
        EXPECT_LE(db, c.maxDb) << "tilt " << c.tilt << " low cut " << c.lowCut << " high cut " << c.highCut;
    }
}

// Idle input is answered with 6 once nothing is held and the wet output has been silent for 0.3 s.
TEST_F(SpectralFreezeTest, IdleInputIsSkippedAfterTheTail) {
    struct Case {
        const char* name;
        bool frozen;
        float fadeMs;
        int minBlocks, maxBlocks;  // idle blocks processed before the first 6
    };
    // 0.3 s is 14.06 blocks; a fade of 1 s adds 46.9 blocks and the frame still in the ring four more.
    const std::vector<Case> cases = {
        {"never frozen", false, 400, 14, 16},
        {"released", true, 1000, 62, 68},
    };
    for (const Case& c : cases) {
        renew();
        set("Fade", c.fadeMs);
        if (c.frozen) {
            feed(tone(440.0, 0.5, 0, 8 * kBlock));
            setBool("Freeze", true);
            feed(tone(440.0, 0.5, 8 * kBlock, 16 * kBlock));
            // Held notes keep the effect running on idle input (and the pad reaches full level meanwhile).
            std::vector<float> silence(kBlock, 0.0f), out(kBlock);
            for (int i = 0; i < 40; ++i)
                ASSERT_EQ(inst->effectBlock(silence.data(), out.data(), kBlock, 1, true), FMOD_OK);
            EXPECT_EQ(inst->shouldIProcess(true), FMOD_OK);
            setBool("Freeze", false);
        } else {
            feed(zel::test::noise(8 * kBlock, 0.5f, 3u));
        }
        std::vector<float> silence(kBlock, 0.0f), out(kBlock);
        int processed = 0;
        while (processed < 200 && inst->effectBlock(silence.data(), out.data(), kBlock, 1, true) == FMOD_OK)
            ++processed;
        EXPECT_GE(processed, c.minBlocks) << c.name;
        EXPECT_LE(processed, c.maxBlocks) << c.name;
        EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS) << c.name;
        EXPECT_EQ(inst->shouldIProcess(false), FMOD_OK) << c.name;
    }

    // Freeze Amount above 0 holds too.
    renew();
    set("Freeze Amount", 1);
    feed(tone(440.0, 0.5, 0, 8 * kBlock));
    std::vector<float> silence(kBlock, 0.0f), out(kBlock);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(inst->effectBlock(silence.data(), out.data(), kBlock, 1, true), FMOD_OK);
}

// Each of the first eight channels freezes its own spectrum; channels beyond get only the scaled dry input.
TEST_F(SpectralFreezeTest, ChannelCounts) {
    for (int channels : {1, 2, 6, 8, 10}) {
        renew();
        set("Drift", 0);
        auto freqOf = [](int c) { return 400.0 + 150.0 * c; };
        auto interleave = [&](std::size_t from, std::size_t frames) {
            std::vector<float> x(frames * static_cast<std::size_t>(channels));
            for (int c = 0; c < channels; ++c) {
                const std::vector<float> t = tone(freqOf(c), 0.5, from, frames);
                for (std::size_t i = 0; i < frames; ++i) x[i * channels + c] = t[i];
            }
            return x;
        };
        feed(interleave(0, 12 * kBlock), channels);
        setBool("Freeze", true);
        const std::vector<float> in = interleave(12 * kBlock, 24 * kBlock);
        const std::vector<float> live = feed(in, channels);
        const std::vector<float> held = idle(kLatency + 16384, channels);
        ASSERT_TRUE(zel::test::allFinite(held));
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> h = slice(channel(held, channels, c), kLatency, kLatency + 16384);
            if (c < 8) {
                // Default Mix 50: half of the channel's own held pad, and nothing of its neighbours'.
                EXPECT_NEAR(toneLevel(h, freqOf(c), kRate), 0.25, 0.03) << channels << " channels, channel " << c;
                for (int other : {c - 1, c + 1}) {
                    if (other < 0 || other >= channels) continue;
                    EXPECT_LT(toneLevel(h, freqOf(other), kRate), 1e-3) << channels << " channels, channel " << c;
                }
                continue;
            }
            const std::vector<float> dry = channel(in, channels, c), wet = channel(live, channels, c);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < dry.size(); ++i) wrong += wet[i] != dry[i] * 0.5f;
            EXPECT_EQ(wrong, 0u) << channels << " channels, channel " << c;
            EXPECT_EQ(zel::test::peak(h), 0.0) << channels << " channels, channel " << c;
        }
    }
}

TEST_F(SpectralFreezeTest, BadInputDoesNotPoisonLaterOutput) {
    set("Mix", 100);
    set("Drift", 100);
    set("Blend", 50);
    setBool("Freeze", true);
    std::vector<float> bad = zel::test::noise(24 * kBlock, 0.5f, 11u);
    const float nasties[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e30f};
    for (std::size_t i = 100; i < bad.size(); i += 1777) bad[i] = nasties[(i / 1777) % 4];
    EXPECT_TRUE(zel::test::allFinite(feed(bad)));

    // Capture again from clean input: the pad is that input's, and stays clean.
    setBool("Freeze", false);
    set("Blend", 0);
    set("Drift", 0);
    feed(tone(1000.0, 0.5, 0, 8 * kBlock));
    setBool("Freeze", true);
    feed(tone(1000.0, 0.5, 8 * kBlock, 24 * kBlock));
    const std::vector<float> held = slice(idle(kLatency + 32768), kLatency, kLatency + 32768);
    ASSERT_TRUE(zel::test::allFinite(held));
    EXPECT_NEAR(toDb(toneLevel(held, 1000.0, kRate) / 0.5), 0.0, 1.0);
}

TEST_F(SpectralFreezeTest, SameInputSameOutput) {
    // Drift and Blend draw from the random stream; two fresh instances still agree sample for sample.
    std::vector<float> first;
    for (int run = 0; run < 2; ++run) {
        renew();
        set("Drift", 100);
        set("Blend", 60);
        set("Pitch", 3.5f);
        setBool("Freeze", true);
        std::vector<float> out = feed(zel::test::noise(30 * 2 * kBlock, 0.5f, 8u), 2);
        if (run == 0) {
            first = out;
        } else {
            EXPECT_TRUE(out == first);
        }
    }
}

}  // namespace
