// The Resonator Bank through the host: its parameter table and display strings, its delay memory and a create
// that fails cleanly, the root and chord tuning (Free, Fine, scale snapping, Custom intervals, Octaves below the
// root), combs that ring at their voices' pitches whatever the Damping, the stereo sides' spread, the modal
// kinds' level on a program, the exciter's strikes and its level at every rate, the routing of the bus and the
// voices, the balance tilt, the low cut, the tail rule, and output that stays finite and bounded at full
// Resonance in every kind.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using zel::test::channel;
using zel::test::dominantFrequency;
using zel::test::peak;
using zel::test::rms;
using zel::test::slice;
using zel::test::toDb;
using zel::test::toneLevel;

constexpr double kRate = 48000.0;
constexpr unsigned kBlock = 512;

enum Mode { kCombPlus, kCombMinus, kFlangePlus, kFlangeMinus, kPhaser, kString, kFormant, kBell, kBar };
enum Input { kStereo, kMono, kSurround };
enum Source { kBus, kExciter, kBoth };
enum Excite { kImpulse, kBurst, kBow };
constexpr int kCustom = 13;
constexpr int kOctaves = 1;
constexpr int kFifths = 2;
constexpr int kSemitones = 1;

double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

std::vector<float> impulse(std::size_t frames, float height = 0.5f) {
    std::vector<float> x(frames, 0.0f);
    x[0] = height;
    return x;
}

// Frames (of one channel) whose magnitude exceeds `threshold`.
std::vector<std::size_t> loudFrames(const std::vector<float>& x, float threshold) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) at.push_back(i);
    return at;
}

class ResonatorBankTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("resonator_bank"); }

    // Only the wet signal.
    void wetOnly() { set("Mix", 100.0f); }
    // One voice fed the channels' mean: the bank rings at the root and nothing else.
    void oneVoice() {
        wetOnly();
        setInt("Voices", 0);
        setInt("Input", kMono);
    }
    std::vector<float> run(const std::vector<float>& in, int channels = 1, std::size_t tail = 0) {
        return inst->runEffect(in, channels, kBlock, tail);
    }

    // The pitch a one-voice bank at `rate` rings at after a click on a mono bus, over the half second from the
    // click (a short loop losing a tenth per pass has died away within 20 ms), searched within 3 % of `expected`.
    double ringPitch(double expected, int rate = static_cast<int>(kRate)) {
        set("Resonance", 95.0f);
        const std::vector<float> out = run(impulse(static_cast<std::size_t>(rate) / 2));
        return dominantFrequency(out, rate, expected * 0.97, expected * 1.03);
    }
};

TEST_F(ResonatorBankTest, DescribesItsParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Resonator Bank");
    EXPECT_EQ(d.version, 0x00020001u);
    EXPECT_EQ(d.numinputbuffers, 1);
    EXPECT_EQ(d.setparameterdata, nullptr);
    ASSERT_EQ(d.numparameters, 27);
    const auto I = FMOD_DSP_PARAMETER_TYPE_INT;
    const zel::test::ParamRow rows[] = {
        {"Frequency", "Hz", 2, 5000, 220, {2, 20, 200, 2000, 5000}, {0, 1, 2, 3, 3.4f},
         "Root tuning of the bank; add Fine for in-between values. 2 to 5000 Hz. Default = 220"},
        {"Mode", I, "", 0, 13, 0,
         "Resonator type: Comb+, Comb-, Flange+, Flange-, Phaser, String, Formant, Bell, Bar, Drum, Plate, Gong, "
         "Glass, Tube. Default = Comb+",
         {"Comb+", "Comb-", "Flange+", "Flange-", "Phaser", "String", "Formant", "Bell", "Bar", "Drum", "Plate",
          "Gong", "Glass", "Tube"}},
        {"Resonance", "%", 0, 100, 60, {}, {},
         "Feedback / sharpness: how long and how sharply the resonators ring; 100 all but self-sustains. Default = "
         "60"},
        {"Damping", "Hz", 500, 20000, 8000, {500, 2000, 8000, 20000}, {0, 0.6f, 1.2f, 1.6f},
         "Low-pass inside the loop; dark decays at low settings. 500 to 20000 Hz. Default = 8000"},
        {"Voices", I, "", 0, 7, 1, "How many resonators, 1 to 8. Default = 2", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"Chord", I, "", 0, 13, 2,
         "Intervals of voices 2 to 8 (voices 5 to 8 repeat 1 to 4 an octave up). Custom reads Interval 2/3/4. "
         "Default = Fifths",
         {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Maj7", "Min7", "Dom7", "Dim", "Aug", "Whole Tone",
          "Harmonics", "Custom"}},
        {"Detune", "st", 0, 1, 0.05f, {}, {},
         "Per-voice detune for width and slow beating. 0 to 1 semitone. Default = 0.05"},
        {"Spread", "%", 0, 100, 60, {}, {},
         "Stereo: detune between the left and right sides. Mono: panning of the voices. Surround: how far round "
         "the ring the voices sit. Default = 60"},
        {"LFO Rate", "Hz", 0.01f, 10, 0.2f, {}, {},
         "Tuning modulation rate (the flange sweep). 0.01 to 10 Hz. Default = 0.2"},
        {"LFO Depth", "st", 0, 12, 0, {}, {}, "Tuning modulation depth, semitones each way. 0 to 12. Default = 0"},
        {"Mix", "%", 0, 100, 50, {}, {}, "Dry/wet. The dry path is not delayed. Default = 50"},
        {"Output", "dB", -24, 24, 0, {}, {}, "Wet output trim. -24 to 24 dB. Default = 0"},
        {"Input", I, "", 0, 2, 0,
         "Stereo: each voice resonates left and right separately. Mono: the channels are summed first. Surround: "
         "voices placed round the ring of a 4 / 5.1 / 7.1 bus. Default = Stereo",
         {"Stereo", "Mono", "Surround"}},
        {"Fine", "st", -12, 12, 0, {}, {}, "Fine tuning added to Frequency. -12 to 12 semitones. Default = 0"},
        {"Interval 2", "st", -24, 36, 7, {}, {},
         "Voice 2's interval above the root when Chord = Custom (fractions allowed). -24 to 36. Default = 7"},
        {"Interval 3", "st", -24, 36, 12, {}, {}, "Voice 3's interval when Chord = Custom. -24 to 36. Default = 12"},
        {"Interval 4", "st", -24, 36, 19, {}, {},
         "Voice 4's interval when Chord = Custom; voices 5 to 8 repeat 1 to 4 an octave up. -24 to 36. Default = 19"},
        {"Scale", I, "", 0, 6, 0,
         "Snaps the root (Frequency + Fine) to the nearest note of this scale in Key, so an automated Frequency "
         "plays a melody. Free = off. Default = Free",
         {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"}},
        {"Key", I, "", 0, 11, 0, "Root of Scale (ignored for Free and Semitones). Default = C",
         {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
        {"Source", I, "", 0, 2, 0,
         "What drives the resonators: the Bus, the internal Exciter (the bus still passes as the dry path), or both. "
         "Default = Bus",
         {"Bus", "Exciter", "Bus + Exciter"}},
        {"Excite", I, "", 0, 2, 0,
         "Exciter type: Impulse (a click), Burst (Strike ms of decaying noise), Bow (noise while Trigger is high, "
         "Strike ms attack and release). Default = Impulse",
         {"Impulse", "Burst", "Bow"}},
        {"Trigger", "", 0, 1, 0, {}, {},
         "Rising edge past 0.5 strikes (Impulse, Burst); gate for Bow. Automate it. Default = 0"},
        {"Strike", "ms", 1, 2000, 20, {1, 10, 100, 1000, 2000}, {0, 1, 2, 3, 3.3f},
         "Burst length; Bow attack and release. 1 to 2000 ms. Default = 20"},
        {"Strike Rate", "Hz", 0, 20, 0, {0, 0.5f, 2, 8, 20}, {0, 1, 2, 3, 4},
         "0 = manual (Trigger only). Above 0 the exciter fires itself at this rate; Bow opens for half of each "
         "period. 0 to 20 Hz. Default = 0"},
        {"Excite Level", "dB", -60, 12, -12, {}, {},
         "Level of the exciter into the bank. 0 dB is a full-scale impulse or -12 dBFS noise. -60 to 12 dB. Default "
         "= -12"},
        {"Balance", "%", -100, 100, 0, {}, {},
         "Level tilt across the voices by number: -100 leaves only voice 1, +100 only the top voice, 0 is equal. "
         "Default = 0"},
        {"Low Cut", "Hz", 20, 2000, 20, {20, 200, 2000}, {0, 1, 2},
         "High-pass on the wet signal; off at 20 Hz. 20 to 2000 Hz. Default = 20"},
    };
    for (int i = 0; i < 27; ++i) zel::test::expectParam(*d.paramdesc[i], rows[i]);

    expectDisplays({
        {"Frequency", 220.0f, "220.0 Hz"},  {"Frequency", 999.94f, "999.9 Hz"}, {"Frequency", 1000.0f, "1.00 kHz"},
        {"Frequency", 4567.0f, "4.57 kHz"}, {"Frequency", 0.0f, "2.0 Hz"},      {"Mode", 12, "Glass"},
        {"Mode", 99, "Tube"},               {"Resonance", 60.0f, "60 %"},       {"Damping", 8000.0f, "8000 Hz"},
        {"Voices", 1, "2"},                 {"Voices", -3, "1"},                {"Chord", 11, "Whole Tone"},
        {"Detune", 0.05f, "0.05 st"},       {"Spread", 60.0f, "60 %"},          {"LFO Rate", 0.2f, "0.20 Hz"},
        {"LFO Depth", 1.25f, "1.2 st"},     {"Mix", 50.0f, "50 %"},             {"Output", -99.0f, "-24.0 dB"},
        {"Input", 2, "Surround"},           {"Fine", 0.5f, "+0.50 st"},         {"Fine", -12.0f, "-12.00 st"},
        {"Interval 2", 7.0f, "+7.00 st"},   {"Interval 4", -3.5f, "-3.50 st"},  {"Scale", 6, "Pentatonic"},
        {"Key", 10, "A#"},                  {"Source", 2, "Bus + Exciter"},     {"Excite", 2, "Bow"},
        {"Trigger", 1.0f, "1"},             {"Strike", 20.0f, "20 ms"},         {"Strike Rate", 2.0f, "2.00 Hz"},
        {"Excite Level", -12.0f, "-12.0 dB"}, {"Balance", 50.0f, "+50 %"},      {"Balance", -100.0f, "-100 %"},
        {"Low Cut", 20.0f, "20 Hz"},
    });
}

// One block of 2 MiB from FMOD under the plug-in's own path (sixteen rings of 32768 floats), and a create that
// answers 38 and leaves nothing behind when FMOD refuses it.
TEST_F(ResonatorBankTest, TakesItsDelayMemoryFromFmodAndFailsCleanlyWithout) {
    std::vector<std::size_t> sizes;
    for (const zel::host::Block& b : zel::host::Tracker::get().live())
        if (b.path == "plugins/resonator_bank/zel_resonator_bank") sizes.push_back(b.size);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_GE(sizes[0], 2u * 1024u * 1024u);
    EXPECT_LT(sizes[0], 2u * 1024u * 1024u + 64u);

    inst->release();
    inst.reset();
    zel::test::expectCreateFailsCleanly(lib, 2);
}

// The root from Frequency and Fine, free or snapped to a scale with Fine added before the snap.
TEST_F(ResonatorBankTest, RootComesFromFrequencyFineAndScale) {
    struct Case {
        float frequency;
        float fine;
        int scale;
        int key;
        double hz;
    };
    for (const Case& c : {Case{220.0f, 0.0f, 0, 0, 220.0}, Case{220.0f, 0.5f, 0, 0, 226.45},
                          Case{230.0f, 0.0f, kSemitones, 0, 233.08},
                          // 230 Hz + 0.6 st is 238 Hz, still nearest A#3; snapped first it would end at 241.3 Hz.
                          Case{230.0f, 0.6f, kSemitones, 0, 233.08},
                          // Pentatonic in D (D E F# A B): 300 Hz lies nearest D4.
                          Case{300.0f, 0.0f, 6, 2, 293.66}}) {
        SCOPED_TRACE(std::to_string(c.frequency) + " Hz, fine " + std::to_string(c.fine));
        fresh();
        oneVoice();
        set("Frequency", c.frequency);
        set("Fine", c.fine);
        setInt("Scale", c.scale);
        setInt("Key", c.key);
        EXPECT_NEAR(ringPitch(c.hz), c.hz, 0.05);
    }
}

// The loop filter's delay is taken out of the line, so Comb+, Comb- and String ring at the voice's pitch at dark
// and bright Damping alike (left alone, 440 Hz at Damping 2000 rang some 50 cents flat, Comb- twice as far). The
// top notes at low device rates make loops of four to eight samples, where the four-point read and the loop's
// mean turn the phase in ways a long loop never shows: worked out for long loops only, 5 kHz rang 17 to 23
// cents sharp at 22.05 kHz and 6 to 14 cents at 32 kHz, 4.5 kHz 4 to 6 cents flat at 22.05 kHz.
TEST_F(ResonatorBankTest, CombsRingAtTheVoicePitchWhateverTheDamping) {
    struct Case {
        int mode;
        float hz;
        float damping;
        int rate = static_cast<int>(kRate);
    };
    for (const Case& c : {Case{kCombPlus, 220.0f, 8000.0f}, Case{kCombPlus, 440.0f, 2000.0f},
                          Case{kCombPlus, 110.0f, 500.0f}, Case{kCombPlus, 1000.0f, 20000.0f},
                          Case{kCombPlus, 3000.0f, 20000.0f}, Case{kCombMinus, 440.0f, 2000.0f},
                          Case{kCombMinus, 220.0f, 8000.0f}, Case{kCombMinus, 1000.0f, 20000.0f},
                          Case{kString, 440.0f, 2000.0f}, Case{kString, 1000.0f, 8000.0f},
                          Case{kString, 110.0f, 500.0f}, Case{kCombPlus, 5000.0f, 8000.0f, 22050},
                          Case{kCombPlus, 4500.0f, 8000.0f, 22050}, Case{kCombPlus, 3520.0f, 20000.0f, 22050},
                          Case{kString, 4000.0f, 8000.0f, 22050}, Case{kString, 3000.0f, 20000.0f, 22050},
                          Case{kString, 5000.0f, 20000.0f, 22050}, Case{kCombPlus, 5000.0f, 8000.0f, 32000},
                          Case{kCombPlus, 4500.0f, 8000.0f, 32000}, Case{kString, 4500.0f, 20000.0f, 32000},
                          Case{kString, 5000.0f, 20000.0f, 32000}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.hz) + " Hz, damping " +
                     std::to_string(c.damping) + ", " + std::to_string(c.rate) + " Hz rate");
        fresh(c.rate);
        oneVoice();
        setInt("Mode", c.mode);
        set("Frequency", c.hz);
        set("Damping", c.damping);
        EXPECT_NEAR(cents(ringPitch(c.hz, c.rate), c.hz), 0.0, 1.0);
    }
}

// Stereo: each voice's left side rings Spread x 0.25 / 100 semitones below the voice and its right side as far
// above; voice 2 sits a fifth up, Detune above it.
TEST_F(ResonatorBankTest, StereoSidesRingBelowAndAboveTheirVoice) {
    wetOnly();
    set("Spread", 100.0f);
    set("Resonance", 95.0f);
    std::vector<float> click(2 * 26400, 0.0f);
    click[0] = click[1] = 0.5f;
    const std::vector<float> rung = run(click, 2);
    const double quarter = std::exp2(0.25 / 12.0);
    const double voice2 = 220.0 * 1.5 * std::exp2(0.05 / 12.0);
    for (int side = 0; side < 2; ++side) {
        const std::vector<float> x = slice(channel(rung, 2, side), 2400, 26400);
        const double ratio = side == 0 ? 1.0 / quarter : quarter;
        EXPECT_NEAR(cents(dominantFrequency(x, kRate, 210.0, 230.0), 220.0 * ratio), 0.0, 1.0) << side;
        EXPECT_NEAR(cents(dominantFrequency(x, kRate, 320.0, 340.0), voice2 * ratio), 0.0, 1.0) << side;
    }
}

// The chord's voices, heard through the Bar (whose overtones lie clear of the chord): Custom intervals 7, 12 and
// 19 repeated an octave up over eight voices, and Octaves putting voice 3 an octave below the root.
TEST_F(ResonatorBankTest, VoicesSitOnTheChord) {
    auto rung = [this](int chord, int voices) {
        fresh();
        oneVoice();
        setInt("Voices", voices - 1);
        setInt("Chord", chord);
        setInt("Mode", kBar);
        set("Detune", 0.0f);
        set("Resonance", 90.0f);
        set("Damping", 20000.0f);
        return run(impulse(48000));
    };
    const std::vector<float> custom = rung(kCustom, 8);
    for (double ratio : {1.0, 1.4983071, 2.0, 2.9966142, 4.0, 5.9932284}) {
        const double hz = 220.0 * ratio;
        EXPECT_NEAR(dominantFrequency(custom, kRate, hz * 0.98, hz * 1.02), hz, hz * 2e-4) << ratio;
    }

    const std::vector<float> three = rung(kOctaves, 3);
    const std::vector<float> two = rung(kOctaves, 2);
    EXPECT_NEAR(dominantFrequency(three, kRate, 100.0, 120.0), 110.0, 0.05);
    EXPECT_GT(toDb(toneLevel(three, 110.0, kRate) / toneLevel(two, 110.0, kRate)), 30.0);
    EXPECT_NEAR(toDb(toneLevel(three, 440.0, kRate) / toneLevel(two, 440.0, kRate)), 20.0 * std::log10(std::sqrt(2.0 / 3.0)),
                0.5);
}

// -20 dBFS pink noise rings the modal kinds at the level of the delay kinds, not pinned in the output's soft clip
// (the modal bands' 1 / g lifted the bus by some 40 dB, to about +6 dBFS RMS with half the samples past full
// scale; the bus now enters each band scaled by its g): no quieter than the quietest delay kind and at most 3 dB
// louder than the loudest. (Comb+ and String were the loudest, by 9 dB, while their loops piled up the noise's
// lowest lows; without that the brightest modal kinds, Glass and Tube, ring 0.5 to 1.5 dB above Comb-.)
TEST_F(ResonatorBankTest, ModalKindsRingAProgramAtTheLevelOfTheOthers) {
    const std::vector<float> pink = zel::test::pinkNoise(96000, 1, -20.0);
    std::vector<float> in(pink.size() * 2);
    for (std::size_t i = 0; i < pink.size(); ++i) in[2 * i] = in[2 * i + 1] = pink[i];
    auto level = [&](int mode, double* clipped) {
        fresh();
        wetOnly();
        setInt("Mode", mode);
        const std::vector<float> out = slice(run(in, 2), 96000, 192000);
        if (clipped)
            *clipped = static_cast<double>(std::count_if(out.begin(), out.end(), [](float s) { return std::fabs(s) > 1.0f; })) /
                       static_cast<double>(out.size());
        return toDb(rms(out));
    };
    double quietest = 0.0;
    double loudest = -200.0;
    for (int mode : {kCombPlus, kCombMinus, kFlangePlus, kFlangeMinus, kPhaser, kString}) {
        const double db = level(mode, nullptr);
        quietest = std::min(quietest, db);
        loudest = std::max(loudest, db);
    }
    for (int mode = kBell; mode < 14; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        double clipped = 1.0;
        const double db = level(mode, &clipped);
        EXPECT_GT(db, quietest);
        EXPECT_LT(db, loudest + 3.0);
        EXPECT_LT(clipped, 0.05);  // half the samples before the bus was scaled
    }
}

// The exciter keeps the level it is set to: a 0 dB click struck into a one-voice Bell opens at the click's full
// level (the set's gains add up to 1; the Bar's high modes, with their large g, open a few per cent lower), here
// through the centred voice's 0.7071 pan.
TEST_F(ResonatorBankTest, ModalKindsTakeTheExciterAtItsOwnLevel) {
    for (int mode : {kBell, kBar}) {
        fresh();
        oneVoice();
        setInt("Mode", mode);
        setInt("Source", kExciter);
        set("Excite Level", 0.0f);
        set("Trigger", 1.0f);
        const std::vector<float> out = channel(idleRunning(kBlock, 2), 2, 0);
        EXPECT_NEAR(out[0], 0.70710678f, 0.035f) << mode;
        EXPECT_GT(rms(slice(out, 1, kBlock)), 0.05) << mode;
    }
}

// Strike Rate 2 Hz: the first strike one period after the reset, then one every 0.5 s; a burst lasts about its
// Strike time; the bow is open for the first half of every period.
TEST_F(ResonatorBankTest, ExciterStrikesAtTheStrikeRate) {
    auto exciterAlone = [this](int excite) {
        fresh();
        wetOnly();
        set("Resonance", 0.0f);  // the comb passes its input through once: the output is the exciter itself
        setInt("Source", kExciter);
        setInt("Excite", excite);
        set("Strike Rate", 2.0f);
        set("Strike", 5.0f);
        set("Excite Level", 0.0f);
        return channel(idleRunning(60000, 2), 2, 0);
    };
    const std::vector<std::size_t> clicks = loudFrames(exciterAlone(kImpulse), 1e-6f);
    ASSERT_EQ(clicks.size(), 2u);
    // The period accumulates in single precision: within a few samples of every 24000.
    EXPECT_NEAR(static_cast<double>(clicks[0]), 23999.0, 8.0);
    EXPECT_NEAR(static_cast<double>(clicks[1]), 47999.0, 8.0);

    const std::vector<float> burst = exciterAlone(kBurst);
    EXPECT_EQ(peak(slice(burst, 0, 23990)), 0.0);
    EXPECT_GT(rms(slice(burst, 24000, 24240)), 0.02);   // the first 5 ms
    EXPECT_EQ(peak(slice(burst, 26000, 47990)), 0.0);    // gone after 26 dB over 5 ms, then the 1e-5 floor
    EXPECT_GT(rms(slice(burst, 48000, 48240)), 0.02);

    const std::vector<float> bow = exciterAlone(kBow);
    EXPECT_GT(rms(slice(bow, 1000, 11000)), 0.05);
    EXPECT_EQ(peak(slice(bow, 15500, 23990)), 0.0);  // released over 5 ms down to the 1e-5 floor
    EXPECT_GT(rms(slice(bow, 25000, 35000)), 0.05);
    EXPECT_EQ(peak(slice(bow, 39500, 47990)), 0.0);

    // The same settings give the same noise.
    EXPECT_EQ(exciterAlone(kBurst), burst);
}

// The exciter sounds as loud at every rate, in the band the resonators ring in: its click keeps its area and its
// noise its power per hertz, and the modal bands take it by their tuning at 48 kHz. (The click lost 6 dB and the
// noise 3 dB into the combs and the Formant for each doubling of the rate, and the noise gained 3 dB in the modal
// kinds.) Resonance 0 keeps the rings short and the noise's level steady within a few seconds.
TEST_F(ResonatorBankTest, ExciterLevelHoldsAtEveryRate) {
    // Mean square between lo and hi hertz, from a Welch spectrum by Parseval (Hann frames: sum of w^2 = 3/8 N).
    auto bandLevelDb = [](const std::vector<float>& x, double rate, double lo, double hi) {
        constexpr int kSize = 4096;
        const std::vector<double> power = zel::test::powerSpectrum(x, kSize);
        double sum = 0.0;
        for (std::size_t k = 1; k < power.size(); ++k) {
            const double f = static_cast<double>(k) * rate / kSize;
            if (f >= lo && f < hi) sum += power[k];
        }
        return 10.0 * std::log10(2.0 * sum / (static_cast<double>(kSize) * kSize * 0.375));
    };
    for (int excite : {kImpulse, kBurst, kBow})
        for (int mode : {kCombPlus, kFormant, kBar}) {
            double at48 = 0.0;
            for (int rate : {48000, 22050, 96000, 192000}) {
                SCOPED_TRACE("Excite " + std::to_string(excite) + ", Mode " + std::to_string(mode) + ", " +
                             std::to_string(rate) + " Hz");
                fresh(rate);
                wetOnly();
                setInt("Mode", mode);
                set("Resonance", 0.0f);
                setInt("Source", kExciter);
                setInt("Excite", excite);
                set("Strike Rate", 8.0f);
                set("Strike", 100.0f);
                set("Excite Level", -40.0f);  // well below the soft clip
                setInt("Voices", 7);
                setInt("Chord", 12);
                const std::size_t frames = static_cast<std::size_t>(rate) * 2;
                const double level = bandLevelDb(channel(idleRunning(frames, 2), 2, 0), rate, 50.0, 4000.0);
                if (rate == 48000) at48 = level;
                EXPECT_NEAR(level, at48, 1.0);
            }
        }
}

// A Trigger held high strikes once (Impulse, Burst) and bows for as long as it is held.
TEST_F(ResonatorBankTest, TriggerStrikesOnItsRisingEdgeAndHoldsTheBow) {
    auto held = [this](int excite) {
        fresh();
        wetOnly();
        set("Resonance", 0.0f);
        setInt("Source", kExciter);
        setInt("Excite", excite);
        set("Excite Level", 0.0f);
        set("Trigger", 1.0f);
        return channel(idleRunning(24000, 2), 2, 0);
    };
    const std::vector<std::size_t> clicks = loudFrames(held(kImpulse), 1e-6f);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0], 0u);
    const std::vector<float> burst = held(kBurst);
    EXPECT_GT(rms(slice(burst, 0, 480)), 0.02);
    EXPECT_EQ(peak(slice(burst, 4000, 24000)), 0.0);
    const std::vector<float> bow = held(kBow);
    EXPECT_GT(rms(slice(bow, 20000, 24000)), 0.1);
}

// With Source Bus the exciter does nothing, whatever Trigger and Strike Rate do; and a Trigger raised meanwhile
// does not strike when the exciter is then switched on.
TEST_F(ResonatorBankTest, SourceBusIgnoresTriggerAndStrikeRate) {
    const std::vector<float> in = zel::test::interleavedNoise(4 * kBlock, 2, 0.2f);
    const std::vector<float> plain = run(in, 2);
    fresh();
    set("Strike Rate", 20.0f);
    set("Excite Level", 12.0f);
    std::vector<float> out;
    for (int b = 0; b < 4; ++b) {
        set("Trigger", (b & 1) ? 0.0f : 1.0f);
        const std::vector<float> part(in.begin() + b * 2 * kBlock, in.begin() + (b + 1) * 2 * kBlock);
        const std::vector<float> got = run(part, 2);
        out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_EQ(out, plain);

    fresh();
    wetOnly();
    set("Resonance", 0.0f);
    set("Excite Level", 0.0f);
    set("Trigger", 1.0f);
    run(std::vector<float>(2 * kBlock, 0.0f), 2);
    setInt("Source", kExciter);
    EXPECT_EQ(peak(idleRunning(kBlock, 2)), 0.0);
}

// An instance with an exciter never idles; the bus still passes as the dry path.
TEST_F(ResonatorBankTest, ExciterKeepsTheBankRunningAndTheDryPathPasses) {
    setInt("Source", kExciter);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_OK);
    std::vector<float> out(2 * kBlock);
    EXPECT_EQ(inst->effectBlock(nullptr, out.data(), kBlock, 2, true), FMOD_OK);

    fresh();
    setInt("Source", kExciter);
    set("Mix", 0.0f);
    const std::vector<float> in = zel::test::interleavedNoise(kBlock, 2, 0.3f);
    EXPECT_EQ(run(in, 2), in);
}

// Resonance 0: Comb+ passes its input through once, so the bank's routing shows in exact gains.
TEST_F(ResonatorBankTest, RoutesTheBusAndPlacesTheVoices) {
    const std::vector<float> mono = zel::test::noise(kBlock, 0.4f);
    const std::vector<float> stereo = zel::test::interleavedNoise(kBlock, 2, 0.4f);
    auto transparent = [this](float mix) {
        fresh();
        set("Resonance", 0.0f);
        set("Mix", mix);
        setInt("Voices", 0);
    };

    // Stereo, one voice, all wet: each channel passes through its own side at unity.
    transparent(100.0f);
    EXPECT_EQ(run(stereo, 2), stereo);

    // Stereo on a one-channel bus: one side, written (L + R) x Mix plus the dry.
    transparent(30.0f);
    std::vector<float> out = run(mono, 1);
    for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_NEAR(out[i], mono[i], 1e-6f) << i;

    // Mono: the channels' mean, one voice centred (0.7071 each side) whatever Spread is.
    transparent(100.0f);
    setInt("Input", kMono);
    set("Spread", 100.0f);
    out = run(stereo, 2);
    for (std::size_t f = 0; f < kBlock; ++f) {
        const float mean = 0.5f * (stereo[2 * f] + stereo[2 * f + 1]);
        ASSERT_NEAR(out[2 * f], 0.70710678f * mean, 1e-6f) << f;
        ASSERT_NEAR(out[2 * f + 1], 0.70710678f * mean, 1e-6f) << f;
    }
    // Surround on a stereo bus behaves as Mono.
    transparent(100.0f);
    setInt("Input", kSurround);
    set("Spread", 100.0f);
    EXPECT_EQ(run(stereo, 2), out);

    // 5.1 with Surround: the LFE passes the dry input unscaled by Mix; one voice sits in the centre.
    transparent(40.0f);
    setInt("Input", kSurround);
    const std::vector<float> six = zel::test::interleavedNoise(kBlock, 6, 0.3f);
    out = run(six, 6);
    for (std::size_t f = 0; f < kBlock; ++f) {
        const float* x = &six[6 * f];
        float ring = 0.0f;
        for (int c : {0, 1, 2, 4, 5}) ring += x[c];
        ring *= 0.2f;
        for (int c = 0; c < 6; ++c) {
            float expected = 0.6f * x[c];
            if (c == 2) expected += 0.4f * ring;
            if (c == 3) expected = x[c];
            ASSERT_NEAR(out[6 * f + static_cast<std::size_t>(c)], expected, 1e-6f) << f << " " << c;
        }
    }
}

// On a mono bus at Spread 100 voice 1 sits hard left and voice 2 hard right.
TEST_F(ResonatorBankTest, MonoInputPansTheVoicesBySpread) {
    oneVoice();
    setInt("Voices", 1);
    setInt("Mode", kBar);
    set("Spread", 100.0f);
    set("Detune", 0.0f);
    set("Resonance", 90.0f);
    std::vector<float> click(2 * 24000, 0.0f);
    click[0] = click[1] = 0.5f;
    const std::vector<float> out = run(click, 2);
    const std::vector<float> left = channel(out, 2, 0);
    const std::vector<float> right = channel(out, 2, 1);
    EXPECT_GT(toDb(toneLevel(left, 220.0, kRate) / toneLevel(left, 330.0, kRate)), 60.0);
    EXPECT_GT(toDb(toneLevel(right, 330.0, kRate) / toneLevel(right, 220.0, kRate)), 60.0);
}

// Balance -100 with four voices: voice 1 at full level, the others falling to silence at voice 4; +100 the
// reverse.
TEST_F(ResonatorBankTest, BalanceTiltsTheVoicesByNumber) {
    auto rung = [this](float balance) {
        fresh();
        oneVoice();
        setInt("Voices", 3);
        setInt("Chord", kFifths);  // 1, 1.5, 2 and 3 times the root
        setInt("Mode", kBar);
        set("Detune", 0.0f);
        set("Resonance", 90.0f);
        set("Damping", 20000.0f);
        set("Balance", balance);
        return run(impulse(24000));
    };
    const double ratios[4] = {1.0, 1.5, 2.0, 3.0};
    const std::vector<float> flat = rung(0.0f);
    for (float balance : {-100.0f, 100.0f}) {
        SCOPED_TRACE(balance);
        const std::vector<float> tilted = rung(balance);
        for (int v = 0; v < 4; ++v) {
            const double tilt = balance < 0.0f ? 1.0 - v / 3.0 : v / 3.0;
            const double ratio = toneLevel(tilted, 220.0 * ratios[v], kRate) / toneLevel(flat, 220.0 * ratios[v], kRate);
            EXPECT_NEAR(ratio, tilt, 0.01) << "voice " << v + 1;
        }
    }
}

// The low cut is off at 20 Hz and runs from just above it.
TEST_F(ResonatorBankTest, LowCutIsOffAtItsBottom) {
    std::vector<float> in = zel::test::interleavedNoise(4 * kBlock, 2, 0.3f);
    for (float& s : in) s += 0.2f;  // a DC offset the high-pass takes away
    auto through = [&](float lowCut) {
        fresh();
        wetOnly();
        set("Resonance", 0.0f);
        setInt("Voices", 0);
        set("Low Cut", lowCut);
        return run(in, 2);
    };
    EXPECT_EQ(through(20.0f), in);
    const std::vector<float> cut = through(20.5f);
    EXPECT_NE(cut, in);
    EXPECT_LT(std::fabs(std::accumulate(cut.end() - 512, cut.end(), 0.0) / 512.0), 0.2 * 0.5);
}

// The kinds whose loops feed back in phase (Comb+, String and the phaser's all-passes) passed DC at their full gain
// on every pass. Wet only, over the second three seconds (a whole round of the test signal's notes), the test
// signal's offset of about 0.0006 came out of Comb+ and String at up to 0.14 (Resonance 60) and 0.30 (100), pink
// noise's 0.02 at 1.1 to 1.4; the Phaser turned them into up to 0.04 and 1.1. Now DC leaves every kind with a loop
// at most twice as large as it came in, plus 0.01, on both channels (two voices: each channel adds two sides at
// 1 / sqrt(2)). The flangers are feed-forward combs, not loops: like every harmonic of their pitch, their DC is the
// input's plus Resonance's share of it.
//
// And the resonances keep their level: one voice fed a tone at its pitch (a comb's voice pitch, the phaser's lowest
// peak) rings it as loud as the loop's own gain there says, within 0.5 dB: 1 / (1 - fb x the damping filter's gain)
// for a comb, 1 + 1 / (1 - 0.98 x Resonance / 100) for the phaser, whose loop turns a whole cycle there.
TEST_F(ResonatorBankTest, LoopsPassDcNoLargerThanItCameAndKeepTheirResonances) {
    const std::size_t frames = static_cast<std::size_t>(6 * kRate);
    const std::vector<float> signal = zel::host::testSignal(frames, 2, static_cast<int>(kRate));
    const std::vector<float> pinkWithDc = [&] {
        std::vector<float> pink = zel::test::pinkNoise(frames, 2, -20.0);
        for (float& x : pink) x += 0.02f;
        return pink;
    }();
    auto mean = [](const std::vector<float>& x) { return std::accumulate(x.begin(), x.end(), 0.0) / x.size(); };
    for (int mode : {kCombPlus, kCombMinus, kPhaser, kString, kFormant, kBell})
        for (float resonance : {60.0f, 100.0f})
            for (const std::vector<float>* in : {&signal, &pinkWithDc}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + ", Resonance " + std::to_string(resonance) +
                             (in == &signal ? ", test signal" : ", pink noise"));
                fresh();
                wetOnly();
                setInt("Mode", mode);
                set("Resonance", resonance);
                const std::vector<float> out = inst->runEffect(*in, 2, 1024);
                for (int c = 0; c < 2; ++c) {
                    const double dcIn = mean(slice(channel(*in, 2, c), frames / 2, frames));
                    const double dcOut = mean(slice(channel(out, 2, c), frames / 2, frames));
                    EXPECT_LE(std::fabs(dcOut), 2.0 * std::fabs(dcIn) + 0.01) << "channel " << c;
                }
            }

    struct Tone {
        int mode;
        float hz;
        float resonance;
        double seconds;  // long enough for the ring to settle
    };
    for (const Tone& t : {Tone{kCombPlus, 55.0f, 60.0f, 10.0}, Tone{kCombPlus, 220.0f, 60.0f, 4.0},
                          Tone{kCombPlus, 1000.0f, 60.0f, 4.0}, Tone{kCombPlus, 220.0f, 90.0f, 24.0},
                          Tone{kCombPlus, 1000.0f, 100.0f, 4.0}, Tone{kString, 220.0f, 60.0f, 4.0},
                          Tone{kPhaser, 220.0f, 60.0f, 2.0}, Tone{kPhaser, 1000.0f, 100.0f, 2.0}}) {
        SCOPED_TRACE("mode " + std::to_string(t.mode) + ", " + std::to_string(t.hz) + " Hz, Resonance " +
                     std::to_string(t.resonance));
        const double r = t.resonance / 100.0;
        double gain = 0.0;
        double toneHz = t.hz;
        if (t.mode == kPhaser) {
            // Where the six first-order all-passes (each turning 2 atan(tan(w / 2) / tan(pi f / rate))) and the
            // loop's sample of delay turn a whole cycle.
            const double c = std::tan(M_PI * t.hz / kRate);
            double lo = 0.0, hi = M_PI;
            for (int i = 0; i < 60; ++i) {
                const double w = 0.5 * (lo + hi);
                (12.0 * std::atan(std::tan(0.5 * w) / c) + w < 2.0 * M_PI ? lo : hi) = w;
            }
            toneHz = lo * kRate / (2.0 * M_PI);
            gain = 1.0 + 1.0 / (1.0 - 0.98 * r);
        } else {
            const double fb = 1.0 - std::pow(10.0, -(3.47 * r - 0.167));
            const double c = 1.0 - std::exp(-2.0 * M_PI * 8000.0 / kRate);  // the default Damping
            const double w = 2.0 * M_PI * toneHz / kRate;
            const double damped = c / std::sqrt(1.0 - 2.0 * (1.0 - c) * std::cos(w) + (1.0 - c) * (1.0 - c));
            gain = 1.0 / (1.0 - fb * damped);
        }
        fresh();
        oneVoice();  // on a one-channel bus the voice comes out whole
        setInt("Mode", t.mode);
        set("Frequency", t.hz);
        set("Resonance", t.resonance);
        const std::size_t n = static_cast<std::size_t>(t.seconds * kRate);
        const double amplitude = 0.25 / gain;  // the loop stays below its clip
        const std::vector<float> out = run(zel::test::sine(n, 1, toneHz, amplitude));
        const double level = toneLevel(slice(out, n - static_cast<std::size_t>(kRate), n), toneHz, kRate);
        EXPECT_NEAR(toDb(level / amplitude), toDb(gain), 0.5);
    }
}

// After the input goes idle the bank rings on, then keeps processing 0.5 s after its last audible wet output
// (the rule reads the wet signal before the mix; here all of the output).
TEST_F(ResonatorBankTest, TailLastsHalfASecondAfterTheLastSound) {
    wetOnly();
    run(zel::test::interleavedNoise(4800, 2, 0.3f), 2);
    EXPECT_GT(expectTailAfterLastSound(0.5, kBlock, 2), 24000u);  // the combs ring on for seconds
    // A quiet bus with nothing ringing: exactly the tail of silence.
    fresh();
    wetOnly();
    run(std::vector<float>(2 * kBlock, 0.0f), 2);
    EXPECT_EQ(expectTailAfterLastSound(0.5, kBlock, 2), 0u);
}

// At full Resonance, driven hard by the bus and the exciter at once, every kind stays finite and bounded, and
// the bank does not build up.
TEST_F(ResonatorBankTest, StaysFiniteAndBoundedAtFullResonanceInEveryKind) {
    const std::vector<float> loud = zel::test::interleavedNoise(24000, 2, 1.0f);
    for (int mode = 0; mode < 14; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        fresh();
        wetOnly();
        setInt("Mode", mode);
        setInt("Voices", 7);
        set("Resonance", 100.0f);
        set("Damping", 20000.0f);
        set("LFO Depth", 12.0f);
        set("LFO Rate", 10.0f);
        setInt("Source", kBoth);
        setInt("Excite", kBow);
        set("Trigger", 1.0f);
        set("Excite Level", 12.0f);
        set("Frequency", 40.0f);
        const std::vector<float> out = run(loud, 2);
        ASSERT_TRUE(zel::test::allFinite(out));
        EXPECT_LT(peak(out), 12.0);
        EXPECT_LT(rms(slice(out, 36000, 48000)), 2.0 * rms(slice(out, 12000, 24000)) + 1e-3);
    }
}

// A rate FMOD reports below 8000 Hz is taken as 8000: the clamps keep their order and the bank stays finite.
TEST_F(ResonatorBankTest, VeryLowSampleRatesAreTakenAs8000) {
    for (int rate : {1, 100, 4000}) {
        SCOPED_TRACE(rate);
        fresh(rate);
        set("Frequency", 5000.0f);
        set("Damping", 20000.0f);
        set("Low Cut", 2000.0f);
        set("Resonance", 100.0f);
        const std::vector<float> out = run(zel::test::interleavedNoise(4096, 2, 0.5f), 2);
        EXPECT_TRUE(zel::test::allFinite(out));
        EXPECT_LT(peak(out), 4.0);
    }
}

}  // namespace
