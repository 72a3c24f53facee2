// The Operator through the host: its parameter table, the FM routings and their spectra, pitch, envelopes,
// voice count, Format dips, the LFE send, determinism and bounded output at the extremes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

const char* const kAlgorithms[] = {"Stack",          "Branch",         "Two Pairs",      "Three Into One",
                                   "One Into Three", "Stack And Sine", "Pair And Sines", "Parallel"};
constexpr int kParallel = 7;

std::string op(int n, const char* what) { return "Op " + std::to_string(n) + " " + what; }

// RMS of each window of `window` samples.
std::vector<double> envelope(const std::vector<float>& x, std::size_t window) {
    std::vector<double> env;
    for (std::size_t i = 0; i + window <= x.size(); i += window) env.push_back(rms(slice(x, i, i + window)));
    return env;
}

// Index of the first window at or above `level` (from below) or at or below it (from above); -1 if none.
int firstWindow(const std::vector<double>& env, double level, bool rising) {
    for (std::size_t i = 0; i < env.size(); ++i)
        if (rising ? env[i] >= level : env[i] <= level) return static_cast<int>(i);
    return -1;
}

// Envelopes are read off an 8 kHz carrier in quarter-millisecond windows of exactly two periods.
constexpr std::size_t kQuarterMs = 12;

class OperatorTest : public PluginTest {
protected:
    void SetUp() override { load("operator"); }

    // From a restart: one voice with the gate open, every operator silent and held, no wander, no glide, a 2 ms
    // swell and no overall attenuation; the patch each test then builds up operator by operator.
    void bare(int algorithm = kParallel) {
        inst->reset();
        setInt("Algorithm", algorithm);
        set("Gate", 1.0f);
        setInt("Voices", 0);
        set("Motion", 0.0f);
        set("Glide", 0.0f);
        set("Attack", 0.0f);
        set("Level", 0.0f);
        for (int n = 1; n <= 4; ++n) {
            set(op(n, "Level"), 0.0f);
            set(op(n, "Decay"), 60000.0f);
        }
    }
    void oper(int n, float ratio, float level) {
        set(op(n, "Ratio"), ratio);
        set(op(n, "Level"), level);
    }
    // A pure tone: operator 1 alone at full level, at Frequency x ratio.
    void carrier(float ratio = 1.0f) {
        bare();
        oper(1, ratio, 100.0f);
    }

    // `seconds` of the left channel of the stereo mix (a single voice is a phantom centre, so left = right).
    std::vector<float> left(double seconds, unsigned block = 1024) {
        int channels = 0;
        const std::vector<float> x = inst->render(static_cast<std::size_t>(seconds * kRate), block, &channels);
        return channel(x, channels, 0);
    }
    std::vector<float> stereo(double seconds, unsigned block = 1024) {
        return inst->render(static_cast<std::size_t>(seconds * kRate), block);
    }
};

// ---- Parameters ---------------------------------------------------------------------------------------

TEST_F(OperatorTest, DescribesThirtyParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    EXPECT_STREQ(d.name, "ZEL Operator");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 0);
    EXPECT_EQ(d.numparameters, 30);
    EXPECT_EQ(d.setparameterdata, nullptr);

    // Int rows give 0, their last index and their default.
    const FMOD_DSP_PARAMETER_TYPE F = FMOD_DSP_PARAMETER_TYPE_FLOAT, I = FMOD_DSP_PARAMETER_TYPE_INT;
    const zel::test::ParamRow rows[] = {
        {"Frequency", F, "Hz", 20, 2000, 220},       {"Scale", I, "", 0, 6, 0},
        {"Key", I, "", 0, 11, 0},                    {"Glide", F, "ms", 0, 5000, 300},
        {"Algorithm", I, "", 0, 7, 2},               {"Feedback", F, "%", 0, 100, 0},
        {"Motion", F, "%", 0, 100, 30},              {"Op 1 Ratio", F, "", 0.25f, 16, 1},
        {"Op 1 Level", F, "%", 0, 100, 100},         {"Op 1 Decay", F, "ms", 20, 60000, 60000},
        {"Op 2 Ratio", F, "", 0.25f, 16, 2},         {"Op 2 Level", F, "%", 0, 100, 35},
        {"Op 2 Decay", F, "ms", 20, 60000, 60000},   {"Op 3 Ratio", F, "", 0.25f, 16, 2.76f},
        {"Op 3 Level", F, "%", 0, 100, 50},          {"Op 3 Decay", F, "ms", 20, 60000, 60000},
        {"Op 4 Ratio", F, "", 0.25f, 16, 1},         {"Op 4 Level", F, "%", 0, 100, 30},
        {"Op 4 Decay", F, "ms", 20, 60000, 60000},   {"Voices", I, "", 0, 3, 1},
        {"Chord", I, "", 0, 6, 0},                   {"Detune", F, "st", 0, 1, 0.05f},
        {"Spread", F, "%", 0, 100, 50},              {"Gate", F, "", 0, 1, 1},
        {"Attack", F, "ms", 0, 10000, 2000},         {"Release", F, "ms", 0, 20000, 4000},
        {"Tone", F, "Hz", 200, 20000, 20000},        {"Level", F, "dB", -60, 12, -12},
        {"Format", I, "", 0, 4, 1},                  {"LFE Level", F, "%", 0, 100, 0},
    };
    ASSERT_EQ(std::size(rows), 30u);
    for (int i = 0; i < 30; ++i) zel::test::expectParam(*d.paramdesc[i], rows[i]);

    // Spot checks of the texts and mappings.
    EXPECT_STREQ(d.paramdesc[0]->description,
                 "The root: every operator's frequency is Frequency x its Ratio. 20 to 2000 Hz. Default = 220");
    EXPECT_STREQ(d.paramdesc[13]->description,
                 "Operator 3's frequency as a multiple of Frequency, continuous (2.76: a struck bar's second mode). "
                 "0.25 to 16. Default = 2.76");
    EXPECT_STREQ(d.paramdesc[17]->description,
                 "Operator 4: a carrier's loudness, a modulator's index; square law, 50 % is a quarter, 100 % an "
                 "index of 10 rad. Default = 30");
    EXPECT_STREQ(d.paramdesc[19]->description,
                 "Copies of the whole patch, scaled by the voices sounding so the count changes the width, not the "
                 "loudness: new voices swell in over Attack, dropped ones fade over Release. Default = 2");
    EXPECT_STREQ(d.paramdesc[4]->intdesc.valuenames[5], "Stack And Sine");
    const auto& decay = d.paramdesc[9]->floatdesc.mapping;
    ASSERT_EQ(decay.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR);
    ASSERT_EQ(decay.piecewiselinearmapping.numpoints, 5);
    EXPECT_FLOAT_EQ(decay.piecewiselinearmapping.pointpositions[4], 3.5f);
    EXPECT_EQ(d.paramdesc[5]->floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO);
}

TEST_F(OperatorTest, ClampsAndShowsValues) {
    struct Case {
        const char* name;
        float value;
        const char* shown;
    };
    const Case floats[] = {
        {"Frequency", 999.9f, "999.9 Hz"}, {"Frequency", 1000.0f, "1.00 kHz"},
        {"Frequency", 1005.0f, "1.00 kHz"},  // value / 1000; value x 0.001 would round to "1.01"
        {"Frequency", 1e9f, "2.00 kHz"},
        {"Op 1 Decay", 60000.0f, "Hold"},  {"Op 2 Decay", 59999.0f, "59999 ms"}, {"Op 3 Ratio", 2.76f, "2.760"},
        {"Tone", 20000.0f, "20000 Hz"},    {"Level", -1e9f, "-60.0 dB"},         {"Gate", 0.5f, "0.50"},
        {"Detune", 0.05f, "0.05 st"},      {"Feedback", 50.0f, "50 %"},          {"Release", 0.0f, "0 ms"},
    };
    for (const Case& c : floats) {
        SCOPED_TRACE(c.name);
        set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown);
    }
    const Case ints[] = {{"Algorithm", 9, "Parallel"}, {"Voices", -2, "1"}, {"Format", 3, "5.1"},
                         {"Chord", 6, "Harmonics"},    {"Key", 11, "B"},    {"Scale", 4, "Major"}};
    for (const Case& c : ints) {
        SCOPED_TRACE(c.name);
        setInt(c.name, static_cast<int>(c.value));
        EXPECT_EQ(display(c.name), c.shown);
    }

    float f = 0.0f;
    int i = 0;
    EXPECT_EQ(inst->getFloat(param("Scale"), &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setInt(param("Frequency"), 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getInt(param("Level"), &i), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setBool(param("Gate"), true), FMOD_ERR_INVALID_PARAM);
    set("Spread", 20.0f);
    set("Spread", std::nanf(""));
    EXPECT_EQ(display("Spread"), "20 %");
}

// ---- FM voices ----------------------------------------------------------------------------------------

// Each operator alone at full level, in every algorithm: heard exactly when the algorithm makes it a carrier,
// as a pure tone at Frequency x its Ratio.
TEST_F(OperatorTest, EachAlgorithmHearsItsCarriersAsPureTones) {
    const int carriers[8] = {1, 1, 5, 1, 7, 3, 13, 15};
    const float ratios[4] = {1.0f, 1.5f, 2.25f, 3.0f};
    set("Frequency", 400.0f);
    for (int a = 0; a < 8; ++a) {
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(std::string(kAlgorithms[a]) + ", operator " + std::to_string(n));
            bare(a);
            oper(n, ratios[n - 1], 100.0f);
            const std::vector<float> x = slice(left(0.12), 960, 5760);
            const double f = 400.0 * ratios[n - 1];
            if (carriers[a] & (1 << (n - 1))) {
                EXPECT_NEAR(toneLevel(x, f, kRate), 0.39 * 0.70710677, 0.002);
                EXPECT_LT(toneLevel(x, 2.0 * f, kRate), 1e-5);
                EXPECT_NEAR(rms(x) * std::sqrt(2.0), 0.39 * 0.70710677, 0.002);  // nothing but that tone
            } else {
                EXPECT_LT(peak(x), 1e-6);
            }
        }
    }
}

// A carrier at 1000 Hz with a modulator at 250 Hz and an index of 1 radian (Op Level 31.62 %: square law x
// 10 rad): sidebands every 250 Hz at the Bessel weights J1(1)/J0(1) and J2(1)/J0(1), nothing between.
TEST_F(OperatorTest, EachAlgorithmModulatesThroughItsRouting) {
    struct Pair {
        int algorithm, carrier, modulator;
    };
    const Pair pairs[] = {{0, 1, 2}, {1, 1, 3}, {2, 3, 4}, {3, 1, 4}, {4, 2, 4}, {5, 2, 3}, {6, 1, 2}};
    const double j0 = 0.7651977, j1 = 0.4400506, j2 = 0.1149035;
    set("Frequency", 1000.0f);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(kAlgorithms[p.algorithm]);
        bare(p.algorithm);
        oper(p.carrier, 1.0f, 100.0f);
        oper(p.modulator, 0.25f, 31.622776f);
        const std::vector<float> x = slice(left(0.25), 960, 12000);
        const double centre = toneLevel(x, 1000.0, kRate);
        EXPECT_NEAR(centre, 0.39 * 0.70710677 * j0, 0.003);
        for (double side : {750.0, 1250.0}) EXPECT_NEAR(toneLevel(x, side, kRate) / centre, j1 / j0, 0.01);
        for (double side : {500.0, 1500.0}) EXPECT_NEAR(toneLevel(x, side, kRate) / centre, j2 / j0, 0.01);
        EXPECT_LT(toneLevel(x, 1125.0, kRate) / centre, 1e-3);
    }
}

// Feedback: operator 4 modulates itself by up to 1.2 radians times the mean of its last two outputs. The
// harmonics match that oscillator computed here in double precision.
TEST_F(OperatorTest, FeedbackTurnsOperatorFourFromSineTowardsSaw) {
    bare();
    oper(4, 1.0f, 100.0f);
    set("Frequency", 500.0f);
    const std::vector<float> pure = slice(left(0.1), 960, 4800);
    EXPECT_LT(toneLevel(pure, 1000.0, kRate) / toneLevel(pure, 500.0, kRate), 1e-4);

    for (float feedback : {50.0f, 100.0f}) {
        SCOPED_TRACE(feedback);
        set("Feedback", feedback);
        const std::vector<float> bright = slice(left(0.1), 1024, 4800);
        std::vector<float> model(bright.size());
        double o1 = 0.0, o2 = 0.0;
        for (std::size_t n = 0; n < 2000 + model.size(); ++n) {
            const double o = std::sin(2.0 * M_PI * 500.0 * static_cast<double>(n) / kRate +
                                      feedback * 0.012 * 0.5 * (o1 + o2));
            o2 = o1;
            o1 = o;
            if (n >= 2000) model[n - 2000] = static_cast<float>(o);
        }
        for (double harmonic : {2.0, 3.0, 4.0}) {
            const double got = toneLevel(bright, 500.0 * harmonic, kRate) / toneLevel(bright, 500.0, kRate);
            const double want = toneLevel(model, 500.0 * harmonic, kRate) / toneLevel(model, 500.0, kRate);
            EXPECT_NEAR(got, want, want * 0.02) << harmonic;
        }
    }
}

// A modulator's index is capped so the highest strong sideband of its carrier stays below 0.45 x sampleRate:
// a 15250 Hz carrier under a 1000 Hz modulator asking for 10 radians gets 5.35, and nothing folds back from
// above Nyquist (aliases would land on the 750 Hz grid, the true sidebands on the 250 Hz grid).
TEST_F(OperatorTest, IndexLimitKeepsSidebandsBelowNyquist) {
    bare(0);
    set("Frequency", 1000.0f);
    oper(1, 15.25f, 100.0f);
    oper(2, 1.0f, 100.0f);
    const std::vector<float> x = slice(left(0.15), 960, 7200);
    const double j6 = 0.39 * 0.70710677 * 0.1694;  // J6(5.35): the 21250 Hz sideband
    EXPECT_NEAR(toneLevel(x, 21250.0, kRate), j6, j6 * 0.05);
    for (double alias : {22750.0, 23750.0, 21750.0}) EXPECT_LT(toneLevel(x, alias, kRate), 0.005) << alias;
}

// Carrier gains: square law, and normalised by the carriers' power once it passes 1; a carrier at or
// above 0.45 x sampleRate is silent.
TEST_F(OperatorTest, CarrierLevelsFollowTheSquareLawAndNormalise) {
    struct Case {
        float levels[4];
        float frequency, ratio1;
        double expected;  // op 1's amplitude relative to a lone carrier at full level
    };
    const Case cases[] = {
        {{100, 0, 0, 0}, 400, 1, 1.0},         {{50, 0, 0, 0}, 400, 1, 0.25},
        {{100, 100, 100, 100}, 400, 1, 0.5},   {{100, 100, 0, 0}, 400, 1, 0.70710677},
        {{100, 0, 0, 0}, 1275, 16, 0.5},       {{100, 0, 0, 0}, 1400, 16, 0.0},  // fading out near the top
    };
    const float ratios[4] = {1.0f, 1.5f, 2.25f, 3.0f};
    for (const Case& c : cases) {
        bare();
        set("Frequency", c.frequency);
        for (int n = 1; n <= 4; ++n) oper(n, n == 1 ? c.ratio1 : ratios[n - 1], c.levels[n - 1]);
        const std::vector<float> x = slice(left(0.12), 960, 5760);
        EXPECT_NEAR(toneLevel(x, c.frequency * c.ratio1, kRate), 0.39 * 0.70710677 * c.expected, 0.002)
            << c.levels[0] << " " << c.levels[1] << " at " << c.frequency * c.ratio1 << " Hz";
    }
}

// Motion wanders each operator's level by up to +-50 % over seconds; at 0 the level holds exactly.
TEST_F(OperatorTest, MotionWandersTheLevelsWithinHalf) {
    for (float motion : {0.0f, 100.0f}) {
        SCOPED_TRACE(motion);
        carrier();
        set("Frequency", 1000.0f);
        set("Motion", motion);
        const std::vector<double> env = envelope(slice(left(12.0, 4096), 4800, 576000), 4800);
        const double full = 0.39 * 0.70710677 / std::sqrt(2.0);
        const auto [lo, hi] = std::minmax_element(env.begin(), env.end());
        if (motion == 0.0f) {
            EXPECT_NEAR(*lo, full, full * 1e-3);
            EXPECT_LT(*hi / *lo - 1.0, 1e-6);
        } else {
            EXPECT_GT(*hi / *lo, 1.1);
            EXPECT_GE(*lo, full * 0.5 * 0.999);
            EXPECT_LE(*hi, full * 1.5 * 1.001);
        }
    }
}

// ---- Pitch ------------------------------------------------------------------------------------------------

// A jump in Frequency glides in octaves, 63 % of the way after one Glide time.
TEST_F(OperatorTest, PitchGlidesInTheLogDomain) {
    carrier();
    set("Glide", 300.0f);
    left(0.1, 256);
    set("Frequency", 440.0f);
    const std::vector<float> x = left(1.5, 256);
    const auto expected = [](double seconds) { return 440.0 * std::pow(2.0, -std::exp(-seconds / 0.3)); };
    EXPECT_NEAR(dominantFrequency(slice(x, 13920, 14880), kRate, 250.0, 430.0), expected(0.3), 6.0);
    EXPECT_NEAR(dominantFrequency(slice(x, 62400, 72000), kRate, 400.0, 460.0), expected(1.4), 0.5);
}

TEST_F(OperatorTest, ScaleAndKeySnapTheRoot) {
    struct Case {
        float frequency;
        int scale, key;
        double expected;
    };
    const Case cases[] = {
        {445, 1, 0, 440.0},     // Semitones: A4
        {453, 1, 0, 466.1638},  // nearer A#4
        {500, 2, 9, 440.0},     // Octaves in A
        {700, 2, 9, 880.0},
        {300, 4, 0, 293.6648},  // C major: D4
        {415, 5, 9, 391.9954},  // A minor has no G#: G4
        {330, 6, 2, 329.6276},  // D pentatonic: E4
        {300, 0, 5, 300.0},     // Free leaves it alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        carrier();
        set("Frequency", c.frequency);
        setInt("Scale", c.scale);
        setInt("Key", c.key);
        const std::vector<float> x = slice(left(0.3), 960, 14400);
        EXPECT_NEAR(dominantFrequency(x, kRate, c.expected * 0.97, c.expected * 1.03), c.expected, 0.2);
    }
}

TEST_F(OperatorTest, ChordAndDetuneTuneTheVoices) {
    struct Case {
        int chord, voices;
        float detune;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {2, 1, 0.0f, {220.0, 330.0}},                                  // Fifths
        {3, 2, 0.0f, {220.0, 220.0 * 1.2599, 220.0 * 1.4983}},         // Major: the table's ratios
        {1, 3, 0.0f, {220.0, 440.0, 110.0, 880.0}},                    // Octaves
        {6, 3, 1.0f, {220.0, 440.0 * std::pow(2.0, 1.0 / 12), 660.0 * std::pow(2.0, -1.0 / 12),
                      880.0 * std::pow(2.0, 0.5 / 12)}},  // Harmonics, detuned +1, -1 and +0.5 semitone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chord);
        carrier();
        setInt("Chord", c.chord);
        setInt("Voices", c.voices);
        set("Detune", c.detune);
        set("Spread", 0.0f);
        const std::vector<float> x = slice(left(0.3), 960, 14400);
        double loudest = 0.0;
        for (double f : c.expected) loudest = std::max(loudest, toneLevel(x, f, kRate));
        for (double f : c.expected) {
            EXPECT_NEAR(dominantFrequency(x, kRate, f * 0.98, f * 1.02), f, 0.2);
            EXPECT_GT(toneLevel(x, f, kRate), loudest * 0.5) << f;
        }
    }
}

// ---- Envelopes ------------------------------------------------------------------------------------------

// The swell is a raised cosine: half way up at half the Attack (at least 2 ms in all).
TEST_F(OperatorTest, AttackSwellsOverItsTime) {
    for (float attack : {0.0f, 100.0f, 1000.0f}) {
        SCOPED_TRACE(attack);
        carrier(4.0f);
        set("Frequency", 2000.0f);
        set("Attack", attack);
        const std::vector<double> env = envelope(left(attack * 0.001 + 0.05, 256), kQuarterMs);
        const double full = env.back();
        const double swellMs = std::max(2.0f, attack);
        EXPECT_NEAR(firstWindow(env, 0.5 * full, true) * 0.25, swellMs * 0.5, 0.3 + swellMs * 0.005);
        EXPECT_NEAR(firstWindow(env, 0.99 * full, true) * 0.25, swellMs * 0.936, 0.3 + swellMs * 0.01);
    }
}

// Release falls 60 dB over its time (at least 5 ms) from the gate's fall; a Decay does the same while the gate
// stays open.
TEST_F(OperatorTest, ReleaseAndDecayFallSixtyDecibels) {
    struct Case {
        float release, decay;
        bool closeGate;
        double fallMs;
    };
    const Case cases[] = {{0, 60000, true, 5}, {300, 60000, true, 300}, {3000, 60000, true, 3000},
                          {4000, 600, false, 600}, {4000, 100, true, 100 * 4000.0 / 4100.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fallMs);
        carrier(4.0f);
        set("Frequency", 2000.0f);
        set("Release", c.release);
        const std::vector<float> before = left(0.05, 256);
        const double full = rms(slice(before, before.size() - 480, before.size()));
        set(op(1, "Decay"), c.decay);
        if (c.closeGate) set("Gate", 0.0f);
        const std::vector<double> env = envelope(left(c.fallMs * 0.001 + 0.05, 256), kQuarterMs);
        // Both take their new coefficients at the next block, where the fall starts.
        EXPECT_NEAR(firstWindow(env, full * 0.1, false) * 0.25, c.fallMs / 3.0, 0.3 + c.fallMs * 0.01);
        EXPECT_NEAR(firstWindow(env, full * 0.01, false) * 0.25, c.fallMs * 2.0 / 3.0, 0.3 + c.fallMs * 0.01);
        EXPECT_LT(env.back(), full * 1e-3);
    }
}

// A gate rise strikes every voice again, swelling from where it stands.
TEST_F(OperatorTest, GateRiseStrikesAgain) {
    carrier();
    set("Frequency", 1000.0f);
    set("Release", 1000.0f);
    set("Attack", 100.0f);
    left(0.2);
    set("Gate", 0.0f);
    const std::vector<float> fading = left(0.2);
    EXPECT_LT(peak(slice(fading, fading.size() - 480, fading.size())), 0.3 * 0.276);
    set("Gate", 1.0f);
    const std::vector<double> env = envelope(left(0.2, 256), 48);  // one period per window
    EXPECT_GT(env[0] * std::sqrt(2.0), 0.05);  // from where it stood, not from silence
    EXPECT_NEAR(env.back() * std::sqrt(2.0), 0.39 * 0.70710677, 0.003);
}

// ---- Voices, fan and Format -------------------------------------------------------------------------------

// A voice whose carriers have decayed is no longer rendered but still runs its envelopes: dropped from the count
// it releases and leaves the loudness normaliser, so the one voice struck again afterwards plays at full level.
TEST_F(OperatorTest, SilentVoicesStillReleaseAndLeaveTheNormaliser) {
    bare(0);
    oper(1, 4.0f, 100.0f);
    set("Frequency", 2000.0f);
    set(op(1, "Decay"), 200.0f);
    setInt("Voices", 1);
    set("Spread", 0.0f);
    set("Release", 100.0f);
    left(0.5);  // both voices have decayed to silence
    setInt("Voices", 0);
    left(0.3);
    set("Gate", 0.0f);
    left(0.05);
    set("Gate", 1.0f);
    const std::vector<float> x = left(0.01, 256);
    const double level = rms(slice(x, 96, 96 + 2 * kQuarterMs)) * std::sqrt(2.0);  // 2 to 2.5 ms
    EXPECT_NEAR(level, 0.39 * 0.70710677 * std::pow(10.0, -3.0 * 0.25 / 200.0), 0.005);
}

// A sum of sines below f never moves faster per sample than its peak times 2 pi f / sampleRate; a click would.
void expectNoClick(const std::vector<float>& x, double fMax) {
    const double limit = peak(x) * 2.0 * M_PI * fMax / kRate * 1.1;
    double worst = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - x[i - 1]));
    EXPECT_LT(worst, limit);
}

TEST_F(OperatorTest, VoiceCountChangesReFanWithoutClicks) {
    carrier();
    set("Spread", 100.0f);
    set("Attack", 100.0f);
    set("Release", 100.0f);
    setInt("Voices", 1);
    std::vector<float> all = stereo(0.3);
    // Two voices at -90 and +90 degrees: fully left and fully right.
    EXPECT_NEAR(toDb(rms(channel(all, 2, 0))), toDb(rms(channel(all, 2, 1))), 0.5);
    for (int voices : {3, 0, 2, 1}) {
        setInt("Voices", voices);
        const std::vector<float> part = stereo(0.6);
        all.insert(all.end(), part.begin(), part.end());
        if (voices == 0) {
            // One voice left: re-fanned to the phantom centre, the other faded.
            const std::vector<float> end = slice(part, part.size() - 9600, part.size());
            EXPECT_NEAR(rms(channel(end, 2, 0)), rms(channel(end, 2, 1)), 1e-4);
            EXPECT_NEAR(rms(channel(end, 2, 0)), 0.39 * 0.70710677 / std::sqrt(2.0), 0.002);
        }
    }
    for (int c = 0; c < 2; ++c) expectNoClick(channel(all, 2, c), 220.0 * std::pow(2.0, 0.05 / 12.0));
}

// After a count change the remaining voices glide to their new places: with the Attack swell when voices are
// added, with the Release fall when they are dropped. Harmonics chord: voice 1 alone sounds at 1000 Hz.
TEST_F(OperatorTest, VoicesReFanWithTheSwellAndTheFall) {
    carrier();
    set("Frequency", 1000.0f);
    setInt("Chord", 6);
    set("Detune", 0.0f);
    set("Spread", 100.0f);
    set("Attack", 100.0f);
    set("Release", 300.0f);
    stereo(0.3, 256);
    // Right over left of voice 1 in the 10 ms from `frame`.
    const auto balance = [](const std::vector<float>& x, std::size_t frame) {
        const std::vector<float> w = slice(x, 2 * frame, 2 * (frame + 480));
        return toneLevel(channel(w, 2, 1), 1000.0, kRate) / toneLevel(channel(w, 2, 0), 1000.0, kRate);
    };
    setInt("Voices", 2);  // from the centre to -90 degrees as voices 2 and 3 swell in
    const std::vector<float> rise = stereo(0.3, 256);
    EXPECT_NEAR(balance(rise, 2400 - 240), 0.414, 0.06);  // half way through the swell
    EXPECT_LT(balance(rise, 9600), 0.01);
    setInt("Voices", 0);  // back to the centre as they fade
    const std::vector<float> fall = stereo(0.5, 256);
    EXPECT_NEAR(balance(fall, 4800 - 240), 0.864, 0.05);  // a third into the fall
    EXPECT_NEAR(balance(fall, 19200), 1.0, 0.01);
}

TEST_F(OperatorTest, FormatChangeDipsThroughSilence) {
    carrier();
    std::vector<float> all = left(0.1, 256);
    const double steady = peak(slice(all, all.size() - 480, all.size()));
    setInt("Format", 2);  // Quad, folded to the stereo mix
    const std::vector<float> part = left(0.1, 256);
    all.insert(all.end(), part.begin(), part.end());
    const int bottom = firstWindow(envelope(part, 16), steady * 1e-3, false) * 16;  // 16 samples near silence
    EXPECT_GE(bottom, 240);  // a fade, not a cut
    EXPECT_LE(bottom, 600);  // down within about 10 ms and a block
    // Back within about 20 ms; a centred voice folds back to the same level.
    EXPECT_NEAR(peak(slice(part, 1440, 1920)), steady, steady * 0.01);
    expectNoClick(all, 220.0);
}

// An Algorithm change crossfades over 50 ms: a carrier the new routing silences fades rather than stops.
TEST_F(OperatorTest, AlgorithmChangeCrossfades) {
    bare();
    set("Frequency", 1000.0f);
    oper(1, 1.0f, 100.0f);
    oper(3, 3.0f, 100.0f);
    const std::vector<float> before = left(0.05, 256);
    const double tone3 = toneLevel(slice(before, 960, 2400), 3000.0, kRate);
    setInt("Algorithm", 5);  // Stack And Sine: operator 3 only modulates operator 2, which is silent
    const std::vector<float> after = left(0.15, 256);
    const double mid = toneLevel(slice(after, 960, 1440), 3000.0, kRate) / tone3;
    EXPECT_GT(mid, 0.4);
    EXPECT_LT(mid, 0.75);
    EXPECT_LT(toneLevel(slice(after, 2880, 4800), 3000.0, kRate) / tone3, 1e-3);
    EXPECT_NEAR(toneLevel(slice(after, 2880, 4800), 1000.0, kRate), 0.39 * 0.70710677, 0.003);
}

// ---- Output ---------------------------------------------------------------------------------------------------

TEST_F(OperatorTest, DefaultPatchSitsNearMinusTwelveDbAtZeroLevel) {
    set("Level", 0.0f);
    const std::vector<float> x = stereo(3.0);
    const std::vector<float> late = slice(x, x.size() - 96000, x.size());
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(toDb(rms(channel(late, 2, c))), -12.0, 2.0);
    // The swell takes the Attack's 2000 ms.
    const std::vector<float> early = channel(slice(x, 0, 2 * 4800), 2, 0);
    EXPECT_LT(rms(early), rms(channel(late, 2, 0)) * 0.05);
}

// Tone is a 12 dB/octave low-pass on each voice: two octaves above the cutoff lose 24 dB, an octave below
// almost nothing; at 20000 it is out of the path.
TEST_F(OperatorTest, ToneLowPassesEachVoice) {
    double open[2] = {0.0, 0.0};
    for (float tone : {20000.0f, 1000.0f}) {
        bare();
        set("Frequency", 500.0f);
        oper(1, 1.0f, 100.0f);
        oper(2, 8.0f, 100.0f);
        set("Tone", tone);
        const std::vector<float> x = slice(left(0.2), 4800, 9600);
        const double low = toneLevel(x, 500.0, kRate), high = toneLevel(x, 4000.0, kRate);
        if (tone == 20000.0f) {
            open[0] = low, open[1] = high;
            EXPECT_NEAR(low, 0.39 * 0.5, 0.002);  // two carriers at full level share the gain
            EXPECT_NEAR(high, low, 1e-3);
        } else {
            EXPECT_NEAR(toDb(low / open[0]), -0.26, 0.2);
            EXPECT_NEAR(toDb(high / open[1]), -24.1, 1.0);
        }
    }
}

TEST_F(OperatorTest, LfeSendCarriesOnlyTheLowEnd) {
    struct Case {
        int format;
        float lfeLevel, frequency;
        double minDb, maxDb;  // LFE channel RMS; silent rows expect exactly 0
        bool silent;
    };
    const Case cases[] = {
        {3, 100, 40, -20, -6, false},     // 5.1: the low root goes to the .1 channel
        {4, 100, 40, -20, -6, false},     // 7.1 too
        {3, 100, 1000, -300, -80, false}, // a high root does not
        {3, 0, 40, 0, 0, true},           // LFE Level 0: nothing
        {1, 100, 40, 0, 0, true},         // a stereo field has no .1 channel to send to
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format * 1000 + c.lfeLevel + c.frequency);
        inst->setMixerMode(FMOD_SPEAKERMODE_5POINT1);
        carrier();
        setInt("Format", c.format);
        set("LFE Level", c.lfeLevel);
        set("Frequency", c.frequency);
        int channels = 0;
        const std::vector<float> x = inst->render(24000, 1024, &channels);
        ASSERT_EQ(channels, 6);
        const std::vector<float> lfe = slice(channel(x, 6, 3), 4800, 24000);
        if (c.silent) {
            EXPECT_EQ(peak(lfe), 0.0);
        } else {
            EXPECT_GE(toDb(rms(lfe)), c.minDb);
            EXPECT_LE(toDb(rms(lfe)), c.maxDb);
        }
    }
}

TEST_F(OperatorTest, RendersDeterministicallyAndResetRestarts) {
    setInt("Voices", 3);
    const std::vector<float> first = stereo(1.0, 512);
    zel::host::Instance other(lib, 48000, FMOD_SPEAKERMODE_STEREO);
    ASSERT_EQ(other.create(), FMOD_OK);
    ASSERT_EQ(other.setInt(param("Voices"), 3), FMOD_OK);
    EXPECT_EQ(other.render(48000, 512), first);
    ASSERT_EQ(other.release(), FMOD_OK);

    inst->reset();
    EXPECT_EQ(stereo(1.0, 512), first);
}

// Every routing at full index with feedback, the widest chord and the top of every range: finite, bounded.
TEST_F(OperatorTest, ExtremesStayFiniteAndBounded) {
    for (int a = 0; a < 8; ++a) {
        for (float frequency : {20.0f, 2000.0f}) {
            SCOPED_TRACE(std::string(kAlgorithms[a]) + " at " + std::to_string(frequency));
            inst->reset();
            setInt("Algorithm", a);
            set("Frequency", frequency);
            set("Feedback", 100.0f);
            set("Motion", 100.0f);
            set("Level", 12.0f);
            set("Attack", 0.0f);
            setInt("Voices", 3);
            setInt("Chord", 1);
            set("Detune", 1.0f);
            set("Tone", a % 2 ? 200.0f : 20000.0f);
            for (int n = 1; n <= 4; ++n) oper(n, n % 2 ? 16.0f : 0.25f, 100.0f);
            const std::vector<float> x = stereo(0.2, 333);
            EXPECT_TRUE(allFinite(x));
            EXPECT_LT(peak(x), 8.0);
            if (frequency < 100.0f) {  // at 2000 Hz the 16 x carriers rightly fall silent
                EXPECT_GT(peak(x), 0.01);
            }
        }
    }
}

// Closed and released, the Operator rests; it must wake to exactly the samples it would have played had it
// rendered every silent block. Each script moves, while the gate is closed, what a silent render still moves:
// the operators' free-running phases, the pitch, chord and ratio glides, the Motion paths, the swell's speed, the
// fan of a new voice count, the Tone filter's glide and blend, a Format dip and an Algorithm crossfade (the last
// three caught mid-way by the gate opening again).
TEST(OperatorAtRest, WakesAsIfItHadRunThrough) {
    const ScriptStep sounding{{{"Gate", "1"}, {"Attack", "20"}, {"Release", "50"}}, 0.4};
    const ScriptStep closed{{{"Gate", "0"}}, 0.5};
    const ScriptStep reopened{{{"Gate", "1"}}, 0.4};
    struct Script {
        const char* what;
        std::vector<ScriptStep> steps;
        unsigned block = 512;
        FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO;
    };
    const Script scripts[] = {
        {"in 5.1 with the LFE send, which rings on after the voices",
         {{{{"Format", "5.1"}, {"LFE Level", "100"}, {"Frequency", "55"}}, 0.0}, sounding, closed, reopened},
         512,
         FMOD_SPEAKERMODE_5POINT1},
        {"released within a block's last chunk, with feedback and Tone, so resting from the next block on",
         {{{{"Feedback", "40"}, {"Tone", "5000"}}, 0.0}, sounding, closed, reopened},
         256},
        {"pitch, chord, ratios, Motion, Attack and voice count move while closed",
         {sounding,
          closed,
          {{{"Frequency", "330"}, {"Chord", "Fifths"}, {"Detune", "0.4"}, {"Op 2 Ratio", "3.3"}, {"Motion", "100"},
            {"Attack", "300"}, {"Voices", "3"}},
           2.0},
          reopened}},
        {"Tone, Format and Algorithm change just before the gate opens",
         {sounding, closed, {{{"Tone", "900"}, {"Format", "Quad"}, {"Algorithm", "Stack"}}, 0.03}, reopened}},
        {"a second Algorithm change while closed waits only for the first crossfade",
         {sounding, closed, {{{"Algorithm", "Stack"}}, 0.1}, {{{"Algorithm", "Parallel"}}, 0.03}, reopened}},
        {"Tone leaves the path while closed",
         {{{{"Tone", "900"}}, 0.1}, sounding, closed, {{{"Tone", "20000"}}, 0.04}, reopened}},
        {"every operator decays away with the gate open, then a voice joins",
         {{{{"Op 1 Decay", "20"}, {"Op 2 Decay", "20"}, {"Op 3 Decay", "20"}, {"Op 4 Decay", "20"}, {"Voices", "0"},
            {"Attack", "20"}},
           0.6},
          {{{"Voices", "1"}}, 0.3}}},
        {"closed and opened again within the release, so never resting",
         {{{{"Release", "2000"}}, 0.4}, {{{"Gate", "0"}}, 0.3}, {{{"Gate", "1"}}, 0.3}}},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.what);
        expectWakesAsIfItRan("operator", s.steps, 48000, s.block, s.mixer);
    }
}

}  // namespace
