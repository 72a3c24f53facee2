// The Analogue Filter through the host: its parameter table, the response of every mode and character against
// the analogue prototypes it is the bilinear image of, self-oscillation, the envelope follower and the LFO,
// the Buchla gate, Drive compensation, channel handling, tails and bad input.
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
enum Mode { kLp12, kLp24, kBp12, kHp12, kHp24, kNotch };
enum Character { kClean, kMoog, kMs20, kBuchla };
const char* const kModes[] = {"LP 12", "LP 24", "BP 12", "HP 12", "HP 24", "Notch"};
const char* const kCharacterNames[] = {"Clean", "Moog", "MS-20", "Buchla"};

// The small-signal response: the state-variable filter's and the ladder's analogue prototypes at the
// pre-warped frequency, with each character's Q range, ladder feedback and make-up, input gain and gate.
double modelGain(int mode, int character, double cutoff, double resonance, double f) {
    struct Traits {
        double maxQ, ladderK, ladderComp, inputGain;
    };
    const Traits traits[] = {{25, 3.85, 0.8, 1}, {30, 4.3, 0.3, 1}, {100, 4.6, 0.6, 1.25}, {2.5, 2.4, 0.8, 1}};
    const Traits& t = traits[character];
    const std::complex<double> s(0.0, std::tan(M_PI * f / kRate) / std::tan(M_PI * cutoff / kRate));
    std::complex<double> h;
    if (mode == kLp24 || mode == kHp24) {
        const double k = resonance * t.ladderK;
        const std::complex<double> stage = mode == kLp24 ? 1.0 / (1.0 + s) : s / (1.0 + s);
        const std::complex<double> four = stage * stage * stage * stage;
        h = (1.0 + k * t.ladderComp) * four / (1.0 + k * four);
    } else {
        const double damping = 2.0 / std::pow(2.0 * t.maxQ, resonance);
        const std::complex<double> d = s * s + damping * s + 1.0;
        h = mode == kLp12 ? 1.0 / d : mode == kBp12 ? s / d : mode == kHp12 ? s * s / d : (s * s + 1.0) / d;
    }
    double gate = 1.0;
    if (character == kBuchla) {
        const double span = std::log2(3000.0) - std::log2(80.0);
        const double open = std::clamp((std::log2(cutoff) - std::log2(80.0)) / span, 0.0, 1.0);
        gate = open * open;
    }
    return std::abs(h) * t.inputGain * gate;
}

class AnalogueFilterTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("analogue_filter"); }
    // Mode, Character, Cutoff and Resonance, taken at once (a reset snaps the smoothing to them).
    void setUp(int mode, int character, float cutoff, float resonance) {
        setInt("Mode", mode);
        setInt("Character", character);
        set("Cutoff", cutoff);
        set("Resonance", resonance);
        inst->reset();
    }
    std::vector<float> run(const std::vector<float>& in, int channels = 1) {
        return inst->runEffect(in, channels, 512);
    }
};

TEST_F(AnalogueFilterTest, DescribesItselfAndShowsItsValues) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Analogue Filter");
    EXPECT_EQ(d.version, 0x00010002u);
    ASSERT_EQ(d.numparameters, 13);
    EXPECT_STREQ(d.paramdesc[1]->description,
                 "Resonance. 100 % self-oscillates on the Moog and MS-20 characters. Default = 20");
    EXPECT_EQ(d.paramdesc[0]->floatdesc.mapping.piecewiselinearmapping.numpoints, 5);

    struct Case {
        const char* name;
        float value;  // NaN: leave the default
        const char* shown;
    };
    const Case floats[] = {
        {"Cutoff", NAN, "1.00 kHz"},  {"Cutoff", 999.4f, "999 Hz"},  {"Resonance", NAN, "20 %"},
        {"Drive", NAN, "0.0 dB"},     {"Env Amount", NAN, "+0.0 st"}, {"Env Amount", -12.25f, "-12.2 st"},
        {"Env Attack", NAN, "10 ms"}, {"Env Release", 0.0f, "10 ms"}, {"LFO Rate", NAN, "0.30 Hz"},
        {"LFO Depth", 99.0f, "60.0 st"}, {"Mix", NAN, "100 %"},     {"Output", NAN, "0.0 dB"},
    };
    for (const Case& c : floats) {
        if (!std::isnan(c.value)) set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown) << c.name;
    }
    EXPECT_EQ(display("Mode"), "LP 24");
    EXPECT_EQ(display("Character"), "Moog");
    EXPECT_EQ(display("LFO Shape"), "Sine");
    setInt("LFO Shape", 7);
    EXPECT_EQ(display("LFO Shape"), "Random");
}

// Five quiet tones around the cutoff through every mode and character, against the prototypes.
TEST_F(AnalogueFilterTest, ResponsesFollowTheirPrototypes) {
    struct Setting {
        float cutoff;
        float resonance;
    };
    const Setting settings[] = {{300.0f, 0.0f}, {2000.0f, 60.0f}, {7000.0f, 30.0f}};
    const double ratios[] = {0.125, 0.5, 1.0, 2.0, 4.0};
    const std::size_t settle = 12000, window = 16384;
    for (const Setting& s : settings) {
        std::vector<float> in(settle + window, 0.0f);
        for (double ratio : ratios) {
            const double f = s.cutoff * ratio;
            if (f > 20000.0) continue;
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] += static_cast<float>(0.002 * std::sin(2.0 * M_PI * f * static_cast<double>(i) / kRate));
        }
        for (int mode = kLp12; mode <= kNotch; ++mode) {
            fresh();  // one instance runs through the characters, so a change of character must take hold
            for (int character = kClean; character <= kBuchla; ++character) {
                SCOPED_TRACE(std::string(kModes[mode]) + ", " + kCharacterNames[character] + ", " +
                             std::to_string(s.cutoff) + " Hz, " + std::to_string(s.resonance) + " %");
                setUp(mode, character, s.cutoff, s.resonance);
                const std::vector<float> out = slice(run(in), settle, settle + window);
                for (double ratio : ratios) {
                    const double f = s.cutoff * ratio;
                    if (f > 20000.0) continue;
                    const double expected = toDb(modelGain(mode, character, s.cutoff, s.resonance * 0.01, f));
                    const double measured = toDb(toneLevel(out, f, kRate) / 0.002);
                    if (expected > -40.0) {
                        EXPECT_NEAR(measured, expected, 0.25) << f << " Hz";
                    } else {
                        EXPECT_LT(measured, -35.0) << f << " Hz";
                    }
                }
            }
        }
    }
}

// A burst of noise, then silence that is not idle: the 24 dB ladder of the Moog and the MS-20 at 100 %
// rings on at the cutoff at a steady level; the other characters, and every state-variable mode, die away.
TEST_F(AnalogueFilterTest, FullResonanceSelfOscillatesOnlyInTheMoogAndMs20Ladders) {
    struct Case {
        int mode;
        int character;
        bool oscillates;
    };
    const Case cases[] = {{kLp24, kMoog, true},  {kLp24, kMs20, true},   {kHp24, kMoog, true},
                          {kHp24, kMs20, true},  {kLp24, kClean, false}, {kLp24, kBuchla, false},
                          {kLp12, kMoog, false}, {kBp12, kMs20, false},  {kNotch, kMoog, false}};
    std::vector<float> in = zel::test::noise(96000, 0.2f);
    std::fill(in.begin() + 4800, in.end(), 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kModes[c.mode]) + ", " + kCharacterNames[c.character]);
        fresh();
        setUp(c.mode, c.character, 1000.0f, 100.0f);
        const std::vector<float> out = run(in);
        const double middle = rms(slice(out, 48000, 72000));
        const double late = rms(slice(out, 72000, 96000));
        if (c.oscillates) {
            EXPECT_GT(late, 0.02);
            EXPECT_NEAR(toDb(late / middle), 0.0, 0.5);
            EXPECT_NEAR(zel::test::dominantFrequency(slice(out, 91904, 96000), kRate, 700.0, 1400.0), 1000.0, 50.0);
        } else {
            EXPECT_LT(late, 1e-5);
        }
    }
}

// Loud noise through a 200 Hz low-pass: Env Amount +48 opens it by the whole 72 semitones the clamp of the
// envelope term allows (the follower, quick up and slow down, rides near the peaks), -48 closes it down to
// the 20 Hz floor; quiet noise barely moves it.
TEST_F(AnalogueFilterTest, EnvelopeFollowerOpensAndClosesWithTheInputLevel) {
    struct Case {
        float amplitude;
        float amount;
        double low, high;  // the level change against Env Amount 0, dB
    };
    const Case cases[] = {{0.5f, 48.0f, 16.0, 21.0}, {0.5f, -48.0f, -12.0, -8.5}, {0.01f, 48.0f, 0.0, 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.amplitude) + " at " + std::to_string(c.amount) + " st");
        const std::vector<float> in = zel::test::noise(24000, c.amplitude);
        auto level = [&](float amount) {
            fresh();
            setUp(kLp24, kClean, 200.0f, 0.0f);
            set("Env Amount", amount);
            return rms(slice(run(in), 12000, 24000));
        };
        const double change = toDb(level(c.amount) / level(0.0f));
        EXPECT_GT(change, c.low);
        EXPECT_LT(change, c.high);
    }
}

// The LFO sweeps the cutoff (the level of filtered noise swings with it); Sine and Triangle run the same in
// every instance, Random draws from a stream of each instance's own.
TEST_F(AnalogueFilterTest, LfoSweepsTheCutoffAndEveryInstanceRandomisesItsOwnWay) {
    const std::vector<float> in = zel::test::noise(48000, 0.3f);
    auto render = [&](int shape, float depth) {
        fresh();
        setUp(kLp24, kClean, 1000.0f, 0.0f);
        setInt("LFO Shape", shape);
        set("LFO Rate", 4.0f);
        set("LFO Depth", depth);
        return run(in);
    };
    auto swing = [](const std::vector<float>& x) {
        double lo = 1e9, hi = 0.0;
        for (std::size_t at = 0; at + 2400 <= x.size(); at += 2400) {
            const double r = rms(slice(x, at, at + 2400));
            lo = std::min(lo, r), hi = std::max(hi, r);
        }
        return toDb(hi / lo);
    };
    EXPECT_LT(swing(render(0, 0.0f)), 4.0);
    EXPECT_GT(swing(render(0, 36.0f)), 12.0);
    EXPECT_GT(swing(render(1, 36.0f)), 12.0);
    EXPECT_EQ(render(1, 36.0f), render(1, 36.0f));
    std::unique_ptr<zel::host::Instance> other;  // two instances alive at once: different addresses
    fresh();
    other.swap(inst);
    fresh();
    for (zel::host::Instance* i : {inst.get(), other.get()}) {
        i->setInt(param("Mode"), kLp24);
        i->setInt(param("LFO Shape"), 2);
        i->setFloat(param("LFO Rate"), 20.0f);
        i->setFloat(param("LFO Depth"), 36.0f);
    }
    const std::vector<float> mine = inst->runEffect(in, 1, 512);
    const std::vector<float> theirs = other->runEffect(in, 1, 512);
    EXPECT_GT(swing(mine), 6.0);
    EXPECT_NE(mine, theirs);
}

// The Buchla's low-pass gate shuts at 80 Hz and below, for the dry part of the mix too; from 3000 Hz up it
// is open and Mix 0 returns the input itself.
TEST_F(AnalogueFilterTest, BuchlaGateScalesDryAndWet) {
    const std::vector<float> in = zel::test::noise(4800, 0.3f);
    for (float mix : {0.0f, 100.0f}) {
        fresh();
        setUp(kLp12, kBuchla, 80.0f, 20.0f);
        set("Mix", mix);
        inst->reset();
        EXPECT_EQ(zel::test::peak(run(in)), 0.0) << "Mix " << mix;
    }
    fresh();
    setUp(kLp12, kBuchla, 3000.0f, 20.0f);
    set("Mix", 0.0f);
    inst->reset();
    EXPECT_EQ(run(in), in);
}

// A quarter-scale sine keeps about its level as Drive rises, while the curve adds harmonics.
TEST_F(AnalogueFilterTest, DriveChangesToneNotLevel) {
    const std::vector<float> in = zel::test::sine(9600, 1, 200.0, 0.25, kRate);
    for (int character = kClean; character <= kBuchla; ++character) {
        SCOPED_TRACE(kCharacterNames[character]);
        double reference = 0.0;
        for (float drive : {0.0f, 12.0f, 24.0f, 36.0f}) {
            fresh();
            setUp(kLp12, character, 8000.0f, 0.0f);
            set("Drive", drive);
            inst->reset();
            const std::vector<float> out = slice(run(in), 4800, 9600);
            const double level = rms(out);
            if (drive == 0.0f) reference = level;
            EXPECT_NEAR(toDb(level / reference), 0.0, 3.0) << drive << " dB";
            const double third = toneLevel(out, 600.0, kRate) / toneLevel(out, 200.0, kRate);
            if (character == kClean) {
                EXPECT_LT(third, 1e-4);
            } else if (drive == 36.0f) {
                EXPECT_GT(third, 0.05);
            }
        }
    }
}

// Every channel below 32 is filtered as it would be alone; from 32 up the input passes times the output gain.
TEST_F(AnalogueFilterTest, ChannelsAreIndependentAndThoseFrom32PassThrough) {
    expectChannelsApart({1, 2, 6, 8, 12, 40}, 32, std::pow(10.0f, 3.0f / 20.0f), [this] {
        set("Output", 3.0f);
        inst->reset();
    });
}

TEST_F(AnalogueFilterTest, TailRunsThreeQuartersOfASecondAfterTheLastSound) {
    setUp(kLp24, kMoog, 500.0f, 90.0f);  // rings for a while after the input stops
    run(zel::test::noise(4800));
    EXPECT_GT(expectTailAfterLastSound(0.75, 480), 4800u);
}

// NaN, infinities and absurd values read as silence: no filter state, nor the envelope, takes them in.
TEST_F(AnalogueFilterTest, BadInputLeavesNoFilterStuck) {
    std::vector<float> in = zel::test::noise(9600, 0.3f);
    std::vector<float> clean = in;
    for (std::size_t i = 2000; i < 2090; ++i) {
        in[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? -INFINITY : 3e38f);
        clean[i] = 0.0f;
    }
    for (int mode : {kLp24, kHp24, kLp12, kNotch}) {
        SCOPED_TRACE(kModes[mode]);
        auto render = [&](const std::vector<float>& x) {
            fresh();
            setUp(mode, kClean, 800.0f, 70.0f);
            set("Drive", 36.0f);
            set("Env Amount", 24.0f);
            return run(x);
        };
        const std::vector<float> out = render(in);
        EXPECT_TRUE(zel::test::allFinite(out));
        EXPECT_EQ(out, render(clean));
    }
}

}  // namespace
