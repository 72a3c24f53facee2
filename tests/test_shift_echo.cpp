// The Shift Echo through the host: its parameter table and display strings, its two buffers and a create that
// fails cleanly, the echo spacing, the shift each pass adds on each Shift Path, the sidebands and Mirror, a loop
// that never gains whatever the Sideband, the anti-reflect filters, the LFO on the shift and on the delay time,
// diffusion and a Diffuse that moves, the dry paths, and the tail rule.
#include <algorithm>
#include <cmath>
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
constexpr std::size_t kDelay250 = 12000;  // 250 ms at 48 kHz, the default Delay

enum Path { kFeedbackPath, kInputPath, kOutputPath };

// A sine of `frames` with 10-ms raised-cosine fades at both ends, then `silence` frames of nothing.
std::vector<float> burst(double freq, double amplitude, std::size_t frames, std::size_t silence = 0) {
    std::vector<float> out(frames + silence, 0.0f);
    const std::size_t fade = 480;
    for (std::size_t i = 0; i < frames; ++i) {
        double g = 1.0;
        if (i < fade) g = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / fade);
        if (frames - i <= fade) g = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(frames - i) / fade);
        out[i] = static_cast<float>(g * amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / kRate));
    }
    return out;
}

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a);
    for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
    return out;
}

class ShiftEchoTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("shift_echo"); }

    // Only the wet signal, at unity: Mix 100 leaves a dry gain of about -4e-8.
    void wetOnly() { set("Mix", 100.0f); }

    std::vector<float> run(const std::vector<float>& in, int channels = 1, std::size_t tail = 0) {
        return inst->runEffect(in, channels, kBlock, tail);
    }

    // The steady middle of echo k (k = 1 is the first) of a 100-ms burst, echoes `spacing` frames apart.
    static std::vector<float> echoOf(const std::vector<float>& out, int k, std::size_t spacing = kDelay250) {
        const std::size_t start = static_cast<std::size_t>(k) * spacing;
        return slice(out, start + 960, start + 4320);
    }
};

TEST_F(ShiftEchoTest, DescribesItsParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Shift Echo");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 1);
    ASSERT_EQ(d.numparameters, 20);
    const auto I = FMOD_DSP_PARAMETER_TYPE_INT;
    const auto B = FMOD_DSP_PARAMETER_TYPE_BOOL;
    const zel::test::ParamRow rows[] = {
        {"Shift", "Hz", -5000, 5000, 0, {-5000, -1000, -100, -10, 0, 10, 100, 1000, 5000}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
         "Frequency shift of every partial, -5000 to 5000 Hz; the dial is fine near zero. Default = 0"},
        {"Fine", "Hz", -10, 10, 0, {}, {}, "Added to Shift; the slow barber-pole lives here. -10 to 10 Hz. Default = 0"},
        {"Sideband", "%", -100, 100, 100, {}, {},
         "+100 shifts the way Shift says, -100 the other way, 0 both at once (ring modulation). Default = 100"},
        {"Delay", "ms", 0.1f, 2000, 250, {0.1f, 1, 10, 100, 1000, 2000}, {0, 1, 2, 3, 4, 4.3f},
         "The loop's delay, 0.1 to 2000 ms; live moves bend like tape. Default = 250"},
        {"Feedback", "%", 0, 100, 50, {}, {}, "Loop gain, soft-clipped; 100 sustains. Default = 50"},
        {"Cross", "%", 0, 100, 0, {}, {},
         "How much of each side's return feeds the other side; 100 is ping-pong. Default = 0"},
        {"Diffuse", "%", 0, 100, 0, {}, {},
         "Allpass smear inside the loop: a little softens each repeat, a lot makes a wash. 0 = off. Default = 0"},
        {"Damping", "Hz", 200, 20000, 8000, {200, 2000, 8000, 20000}, {0, 1, 1.6f, 2},
         "Low-pass inside the loop. 200 to 20000 Hz. Default = 8000"},
        {"Low Cut", "Hz", 20, 2000, 40, {20, 200, 2000}, {0, 1, 2},
         "High-pass inside the loop; off at 20 Hz. 20 to 2000 Hz. Default = 40"},
        {"Anti Reflect", B, "", 0, 1, 0,
         "Removes what a downward shift would push below 0 Hz (or an upward one above half the sample rate) "
         "instead of letting it fold back. Clean for a single shift; in a feedback spiral it empties the loop pass "
         "by pass. Default = Off"},
        {"Shift Path", I, "", 0, 2, 0,
         "Where the shifter sits. Feedback: first echo clean, then the spiral. Input: every echo shifted, one more "
         "each pass. Output: every echo shifted once. Default = Feedback",
         {"Feedback", "Input", "Output"}},
        {"Mirror", "%", 0, 100, 0, {}, {},
         "Turns the right side's sideband towards the opposite direction: 100 makes the right shift the other way. "
         "Default = 0"},
        {"Input", I, "", 0, 1, 0,
         "Mono sums the two channels before the loop, so Mirror and Cross start from the same signal. Default = "
         "Stereo",
         {"Stereo", "Mono"}},
        {"Width", "%", 0, 100, 100, {}, {},
         "Stereo width of the wet signal; 0 folds it to mono, the dry is untouched. Default = 100"},
        {"LFO Rate", "Hz", 0.01f, 10, 0.1f, {0.01f, 0.1f, 1, 10}, {0, 1, 2, 3}, "0.01 to 10 Hz. Default = 0.1"},
        {"LFO Depth", "Hz", 0, 1000, 0, {0, 1, 10, 100, 1000}, {0, 1, 2, 3, 4},
         "LFO on the shift, this many hertz each way. 0 to 1000. Default = 0"},
        {"LFO Shape", I, "", 0, 4, 0,
         "Sine, Triangle, Saw Down, Square, Random (sample-and-hold, slewed). Default = Sine",
         {"Sine", "Triangle", "Saw Down", "Square", "Random"}},
        {"Wobble", "%", 0, 100, 0, {}, {},
         "The LFO on the delay time, as pitch wobble: tape flutter low, chorus in the middle, about 5 % at 100. "
         "Default = 0"},
        {"Mix", "%", 0, 100, 50, {}, {}, "Dry/wet, equal power; at 0 the input passes through untouched. Default = 50"},
        {"Output", "dB", -24, 24, 0, {}, {}, "Wet trim. -24 to 24 dB. Default = 0"},
    };
    for (int i = 0; i < 20; ++i) zel::test::expectParam(*d.paramdesc[i], rows[i]);
    EXPECT_EQ(d.paramdesc[9]->booldesc.defaultval, 0);

    expectDisplays({
        {"Shift", 0.0f, "+0.00 Hz"},      {"Shift", -3.456f, "-3.46 Hz"},   {"Shift", 9.99f, "+9.99 Hz"},
        {"Shift", 10.0f, "+10 Hz"},       {"Shift", -250.4f, "-250 Hz"},    {"Shift", 9e9f, "+5000 Hz"},
        {"Fine", 0.5f, "+0.50 Hz"},       {"Fine", -10.0f, "-10.00 Hz"},    {"Sideband", -37.0f, "-37 %"},
        {"Sideband", 100.0f, "+100 %"},   {"Delay", 0.0f, "0.10 ms"},       {"Delay", 9.5f, "9.50 ms"},
        {"Delay", 10.0f, "10 ms"},        {"Delay", 250.0f, "250 ms"},      {"Feedback", 50.0f, "50 %"},
        {"Damping", 8000.0f, "8000 Hz"},  {"Low Cut", 40.0f, "40 Hz"},      {"Anti Reflect", 0, "Off"},
        {"Anti Reflect", 1, "On"},        {"Shift Path", 2, "Output"},      {"Shift Path", 9, "Output"},
        {"Input", 1, "Mono"},             {"LFO Rate", 0.1f, "0.10 Hz"},    {"LFO Depth", 12.34f, "12.3 Hz"},
        {"LFO Shape", 2, "Saw Down"},     {"Wobble", 100.0f, "100 %"},      {"Mix", 50.0f, "50 %"},
        {"Output", -99.0f, "-24.0 dB"},
    });
}

// Two buffers from FMOD under the plug-in's own path (the 2.1-s stereo ring and the sixteen all-pass buffers: two
// sets of four per side, so that a change of Diffuse can crossfade between them), and a create that answers 38
// and leaves nothing behind whichever of the three allocations FMOD refuses.
TEST_F(ShiftEchoTest, TakesItsTwoBuffersFromFmodAndFailsCleanlyWithout) {
    std::vector<std::size_t> sizes;
    for (const zel::host::Block& b : zel::host::Tracker::get().live())
        if (b.path == "plugins/shift_echo/zel_shift_echo") sizes.push_back(b.size);
    std::sort(sizes.begin(), sizes.end());
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_GE(sizes[0], 0x80000u);
    EXPECT_LT(sizes[0], 0x80000u + 64u);
    EXPECT_GE(sizes[1], 100800u * 8u);  // 2.1 s of stereo frames at 48 kHz
    EXPECT_LT(sizes[1], 100800u * 8u + 64u);

    inst->release();
    inst.reset();
    zel::test::expectCreateFailsCleanly(lib, 3);
}

// An impulse comes back exactly Delay later on the clean first echo, at any rate; the shortest Delay is held at the
// five-frame minimum of the read.
TEST_F(ShiftEchoTest, FirstEchoComesDelayAfterTheDry) {
    struct Case {
        int rate;
        float delayMs;
        std::size_t frames;
    };
    for (const Case& c : {Case{48000, 250.0f, 12000}, Case{48000, 1000.0f, 48000}, Case{48000, 37.5f, 1800},
                          Case{44100, 250.0f, 11025}, Case{96000, 250.0f, 24000}, Case{48000, 0.1f, 5},
                          Case{48000, 2000.0f, 96000}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.delayMs) + " ms");
        fresh(c.rate);
        wetOnly();
        set("Delay", c.delayMs);
        set("Damping", 20000.0f);
        std::vector<float> in(c.frames * 3 / 2 + 64, 0.0f);
        in[0] = 1.0f;
        const std::vector<float> out = run(in);
        const auto first = std::max_element(out.begin() + 1, out.end(),
                                            [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(static_cast<std::size_t>(first - out.begin()), c.frames);
        EXPECT_GT(std::fabs(*first), 0.7f);
    }
}

// A 1 kHz burst, Shift +-150 Hz: each echo's spectral peak shows how many shifts it has had. Feedback: the first
// echo clean, one more shift each pass after it; Input: one shift on the first echo, one more each pass; Output:
// every echo shifted once.
TEST_F(ShiftEchoTest, EachPassShiftsByShiftHertzOnEachPath) {
    struct Case {
        Path path;
        float shift;
        int shiftsOnFirst;
        int shiftsPerPass;
    };
    for (const Case& c : {Case{kFeedbackPath, 150.0f, 0, 1}, Case{kFeedbackPath, -150.0f, 0, 1},
                          Case{kInputPath, 150.0f, 1, 1}, Case{kInputPath, -150.0f, 1, 1},
                          Case{kOutputPath, 150.0f, 1, 0}, Case{kOutputPath, -150.0f, 1, 0}}) {
        SCOPED_TRACE("path " + std::to_string(c.path) + ", shift " + std::to_string(c.shift));
        fresh();
        wetOnly();
        set("Feedback", 80.0f);
        set("Damping", 20000.0f);
        setInt("Shift Path", c.path);
        // Shift and Fine add up.
        set("Shift", c.shift - 2.5f);
        set("Fine", 2.5f);
        const std::vector<float> out = run(burst(1000.0, 0.5, 4800, 5 * kDelay250));
        for (int k = 1; k <= 4; ++k) {
            const double expected = 1000.0 + c.shift * (c.shiftsOnFirst + (k - 1) * c.shiftsPerPass);
            EXPECT_NEAR(dominantFrequency(echoOf(out, k), kRate, expected - 75.0, expected + 75.0), expected, 2.0)
                << "echo " << k;
        }
    }
}

// On a steady 1 kHz tone shifted once by 200 Hz: Sideband +100 keeps only the upper copy, -100 only the lower, 0
// both at 0.7071 each, and values between share the level as the square roots of (1 +- b) / 2.
TEST_F(ShiftEchoTest, SidebandSelectsUpDownOrBoth) {
    struct Case {
        float sideband;
        double up;    // expected level at 1200 Hz, relative to the input
        double down;  // at 800 Hz
    };
    for (const Case& c : {Case{100.0f, 1.0, 0.0}, Case{-100.0f, 0.0, 1.0}, Case{0.0f, 0.70710678, 0.70710678},
                          Case{50.0f, 0.8660254, 0.5}, Case{-60.0f, 0.4472136, 0.8944272}}) {
        SCOPED_TRACE("Sideband " + std::to_string(c.sideband));
        fresh();
        wetOnly();
        set("Feedback", 0.0f);
        set("Damping", 20000.0f);
        setInt("Shift Path", kOutputPath);
        set("Shift", 200.0f);
        set("Sideband", c.sideband);
        const std::vector<float> out = slice(run(zel::test::sine(24000, 1, 1000.0, 0.5)), 14400, 24000);
        const double up = toneLevel(out, 1200.0, kRate) / 0.5;
        const double down = toneLevel(out, 800.0, kRate) / 0.5;
        EXPECT_NEAR(up, c.up, c.up > 0.0 ? 0.02 : 0.01);
        EXPECT_NEAR(down, c.down, c.down > 0.0 ? 0.02 : 0.01);
        EXPECT_LT(toneLevel(out, 1000.0, kRate), 0.005) << "no carrier left";
    }
}

// Mirror 100 with Sideband +100: the left side shifts up, the right side down by the same amount.
TEST_F(ShiftEchoTest, MirrorTurnsTheRightSideTheOtherWay) {
    wetOnly();
    set("Feedback", 0.0f);
    setInt("Shift Path", kOutputPath);
    set("Shift", 300.0f);
    set("Mirror", 100.0f);
    const std::vector<float> out = run(zel::test::sine(24000, 2, 1000.0, 0.5), 2);
    const std::vector<float> left = slice(channel(out, 2, 0), 14400, 24000);
    const std::vector<float> right = slice(channel(out, 2, 1), 14400, 24000);
    EXPECT_NEAR(dominantFrequency(left, kRate, 600.0, 1400.0), 1300.0, 2.0);
    EXPECT_NEAR(dominantFrequency(right, kRate, 600.0, 1400.0), 700.0, 2.0);
}

// Feedback 50 with no shift halves each echo. At Feedback 90 no pass may gain, whatever the Sideband: with both
// sidebands on a shift near 0 Hz (or one that turns once per loop, 4 Hz at 250 ms) the two copies add in
// amplitude, which without care would grow every pass by 3 dB up into the soft clip.
TEST_F(ShiftEchoTest, FeedbackDecaysWhateverTheSideband) {
    struct Case {
        float feedback;
        float sideband;
        float shift;
        bool exact;  // a pure single sideband at 0 Hz: each pass is the Feedback gain itself
    };
    for (const Case& c : {Case{50.0f, 100.0f, 0.0f, true}, Case{90.0f, 100.0f, 0.0f, true},
                          Case{90.0f, -100.0f, 0.0f, true}, Case{90.0f, 0.0f, 0.0f, false},
                          Case{90.0f, 0.0f, 0.3f, false}, Case{90.0f, 0.0f, 4.0f, false},
                          Case{90.0f, 50.0f, 0.0f, false}, Case{90.0f, -30.0f, 4.0f, false},
                          Case{90.0f, 100.0f, 150.0f, false}}) {
        SCOPED_TRACE("Feedback " + std::to_string(c.feedback) + ", Sideband " + std::to_string(c.sideband) +
                     ", Shift " + std::to_string(c.shift));
        fresh();
        wetOnly();
        set("Feedback", c.feedback);
        set("Sideband", c.sideband);
        set("Shift", c.shift);
        set("Damping", 20000.0f);
        const int echoes = 16;
        const std::vector<float> out = run(burst(1000.0, 0.5, 4800, (echoes + 1) * kDelay250));
        const double gain = c.feedback * 0.01;
        double before = peak(echoOf(out, 1));
        EXPECT_NEAR(before, 0.5, 0.01);
        for (int k = 2; k <= echoes; ++k) {
            const double now = peak(echoOf(out, k));
            EXPECT_LE(now, before * gain * 1.01) << "echo " << k;
            if (c.exact) {
                EXPECT_GE(now, before * gain * 0.98) << "echo " << k;
            }
            before = now;
        }
    }
}

// Anti Reflect high-passes what a downward shift would fold through 0 Hz and low-passes what an upward one would
// fold through half the rate, and leaves the rest of the spectrum alone. A small upward shift at 48 kHz, whose fold
// lies above 20 kHz, runs no filter at all.
TEST_F(ShiftEchoTest, AntiReflectStopsFoldingAcrossTheEdges) {
    struct Case {
        float shift;
        double fragile;  // input partial that would fold
        double folded;   // where it folds to
        double kept;     // input partial that stays in band
    };
    for (const Case& c : {Case{-300.0f, 100.0, 200.0, 1000.0}, Case{5000.0f, 22000.0, 21000.0, 1000.0}}) {
        SCOPED_TRACE("Shift " + std::to_string(c.shift));
        double folded[2], kept[2];
        for (int on = 0; on < 2; ++on) {
            fresh();
            wetOnly();
            set("Feedback", 0.0f);
            set("Low Cut", 20.0f);
            set("Damping", 20000.0f);
            setInt("Shift Path", kOutputPath);
            set("Shift", c.shift);
            setBool("Anti Reflect", on != 0);
            const std::vector<float> in =
                sum(zel::test::sine(24000, 1, c.fragile, 0.25), zel::test::sine(24000, 1, c.kept, 0.25));
            const std::vector<float> out = slice(run(in), 14400, 24000);
            folded[on] = toneLevel(out, c.folded, kRate);
            kept[on] = toneLevel(out, c.kept + c.shift, kRate);
        }
        EXPECT_GT(folded[0], 0.05) << "without the filter the partial folds back";
        EXPECT_LT(toDb(folded[1] / folded[0]), -25.0);
        EXPECT_NEAR(toDb(kept[1] / kept[0]), 0.0, 0.5);
    }

    fresh();
    set("Shift", 300.0f);
    setBool("Anti Reflect", true);
    const std::vector<float> in = zel::test::noise(48000, 0.5f);
    const std::vector<float> with = run(in);
    fresh();
    set("Shift", 300.0f);
    EXPECT_EQ(run(in), with);
}

// LFO Depth sweeps the shift: a square LFO at 0.5 Hz and 100 Hz depth turns a steady tone shifted on the Output path
// 100 Hz up for one second, then 100 Hz down.
TEST_F(ShiftEchoTest, LfoDepthSweepsTheShift) {
    wetOnly();
    set("Feedback", 0.0f);
    setInt("Shift Path", kOutputPath);
    setInt("LFO Shape", 3);
    set("LFO Rate", 0.5f);
    set("LFO Depth", 100.0f);
    const std::vector<float> out = run(zel::test::sine(96000, 1, 1000.0, 0.5));
    EXPECT_NEAR(dominantFrequency(slice(out, 19200, 31200), kRate, 850.0, 1150.0), 1100.0, 2.0);
    EXPECT_NEAR(dominantFrequency(slice(out, 67200, 79200), kRate, 850.0, 1150.0), 900.0, 2.0);
}

// Wobble bends the delay time with the LFO: at 100 % the echo of a steady tone swings about 5 % either way; at 0 it
// holds its pitch.
TEST_F(ShiftEchoTest, WobbleBendsThePitchOfTheEchoes) {
    for (float wobble : {0.0f, 100.0f}) {
        SCOPED_TRACE("Wobble " + std::to_string(wobble));
        fresh();
        wetOnly();
        set("Feedback", 0.0f);
        set("LFO Rate", 1.0f);
        set("Wobble", wobble);
        const std::vector<float> out = run(zel::test::sine(3 * 48000, 1, 1000.0, 0.5));
        double lo = 1e9, hi = 0.0;
        for (std::size_t at = 48000; at + 1920 <= out.size(); at += 960) {
            const double f = dominantFrequency(slice(out, at, at + 1920), kRate, 800.0, 1200.0);
            lo = std::min(lo, f);
            hi = std::max(hi, f);
        }
        if (wobble == 0.0f) {
            EXPECT_NEAR(lo, 1000.0, 1.0);
            EXPECT_NEAR(hi, 1000.0, 1.0);
        } else {
            EXPECT_GT(hi, 1035.0);
            EXPECT_LT(hi, 1065.0);
            EXPECT_LT(lo, 965.0);
            EXPECT_GT(lo, 935.0);
        }
    }
}

// A live Delay move glides over about 50 ms, so the echo of a steady tone bends in pitch like tape instead of
// jumping to another point of the ring: the wet never steps by more than a steady tone does.
TEST_F(ShiftEchoTest, DelayMovesGlideLikeTape) {
    wetOnly();
    set("Feedback", 0.0f);
    set("Damping", 20000.0f);
    const std::vector<float> in = zel::test::sine(48000, 1, 440.0, 0.5);
    std::vector<float> out = run(slice(in, 0, 24576));
    set("Delay", 305.5f);  // 24.4 cycles of the tone later: read at once, the ring would step
    const std::vector<float> after = run(slice(in, 24576, 48000));
    out.insert(out.end(), after.begin(), after.end());
    double steadyStep = 0.0, step = 0.0;
    for (std::size_t i = 13000; i < 24576; ++i) steadyStep = std::max(steadyStep, std::fabs(double(out[i]) - out[i - 1]));
    for (std::size_t i = 24576; i < 48000; ++i) step = std::max(step, std::fabs(double(out[i]) - out[i - 1]));
    EXPECT_LT(step, steadyStep * 1.05);
    // Lengthening the delay lowers the pitch while it glides.
    EXPECT_LT(dominantFrequency(slice(out, 24576, 24576 + 1920), kRate, 300.0, 500.0), 430.0);
    EXPECT_NEAR(dominantFrequency(slice(out, 40000, 48000), kRate, 400.0, 480.0), 440.0, 1.0);
}

// Diffuse smears an impulse's echo over tens of milliseconds, while the loop gives back the all-passes' delay so the
// echo's energy still arrives centred on Delay.
TEST_F(ShiftEchoTest, DiffuseSmearsTheEchoAroundTheSameTime) {
    for (float diffuse : {0.0f, 100.0f}) {
        SCOPED_TRACE("Diffuse " + std::to_string(diffuse));
        fresh();
        wetOnly();
        set("Feedback", 0.0f);
        set("Delay", 500.0f);
        set("Low Cut", 20.0f);
        set("Damping", 20000.0f);
        set("Diffuse", diffuse);
        std::vector<float> in(48000, 0.0f);
        in[0] = 0.5f;
        const std::vector<float> out = run(in);
        double energy = 0.0, moment = 0.0, nearby = 0.0;
        for (std::size_t i = 1; i < out.size(); ++i) {
            const double e = static_cast<double>(out[i]) * out[i];
            energy += e;
            moment += e * static_cast<double>(i);
            if (i + 96 >= 24000 && i <= 24000 + 96) nearby += e;
        }
        EXPECT_NEAR(moment / energy, 24000.0, 48.0) << "energy centre within 1 ms of Delay";
        if (diffuse == 0.0f) {
            EXPECT_GT(nearby / energy, 0.99);
        } else {
            EXPECT_LT(nearby / energy, 0.3);
        }
    }
}

// Diffuse swept from 0 to 100 block by block under a steady tone, without feedback, so that the echo is the tone
// through the all-passes alone: the level holds within 1.5 dB and nothing clicks. (All-pass lengths that moved
// under the ringing tone swung it from 17 dB under to 7 dB over, and stepped it 2.3 times its own largest step.)
TEST_F(ShiftEchoTest, DiffuseSweptKeepsTheLevel) {
    wetOnly();
    set("Feedback", 0.0f);
    const std::vector<float> tone = zel::test::sine(4 * 48000, 1, 200.0, 0.25);
    const std::vector<float> steady = run(slice(tone, 0, 48000));
    const double level = toDb(rms(slice(steady, 24000, 48000)));
    double steadyStep = 0.0;
    for (std::size_t i = 24001; i < 48000; ++i)
        steadyStep = std::max(steadyStep, std::fabs(double(steady[i]) - steady[i - 1]));
    std::vector<float> swept;
    for (std::size_t at = 48000; at + kBlock <= 3 * 48000; at += kBlock) {
        set("Diffuse", 100.0f * static_cast<float>(at - 48000 + kBlock) / (2 * 48000));
        const std::vector<float> block = run(slice(tone, at, at + kBlock));
        swept.insert(swept.end(), block.begin(), block.end());
    }
    double lowest = level, highest = level, step = 0.0;
    for (std::size_t i = 0; i + 480 <= swept.size(); i += 480) {
        const double window = toDb(rms(slice(swept, i, i + 480)));
        lowest = std::min(lowest, window);
        highest = std::max(highest, window);
    }
    for (std::size_t i = 1; i < swept.size(); ++i) step = std::max(step, std::fabs(double(swept[i]) - swept[i - 1]));
    EXPECT_GE(lowest, level - 1.5);
    EXPECT_LE(highest, level + 1.5);
    EXPECT_LE(step, 2.0 * steadyStep);
}

// Mix 0 hands every channel through bit for bit; at any other Mix the channels above the first two carry the dry
// alone, and a mono input runs one side that Cross, Width, Input and Mirror cannot touch.
TEST_F(ShiftEchoTest, DryPathsAndMonoInput) {
    const std::vector<float> four = zel::test::interleavedNoise(8192, 4, 0.5f);
    set("Mix", 0.0f);
    set("Shift", 120.0f);
    EXPECT_EQ(run(four, 4), four);

    fresh();
    set("Mix", 50.0f);
    const std::vector<float> out = run(four, 4);
    const float dry = std::cos(50.0f * 0.01f * 1.5707964f);
    for (int c = 2; c < 4; ++c)
        for (std::size_t f = 0; f < 8192; ++f) ASSERT_EQ(out[f * 4 + c], four[f * 4 + c] * dry) << c << " " << f;

    const std::vector<float> mono = zel::test::noise(30000, 0.5f);
    fresh();
    set("Shift", 40.0f);
    const std::vector<float> plain = run(mono);
    fresh();
    set("Shift", 40.0f);
    set("Cross", 100.0f);
    set("Width", 0.0f);
    set("Mirror", 100.0f);
    setInt("Input", 1);
    EXPECT_EQ(run(mono), plain);
}

// Cross 100 is ping-pong: a burst on the left comes back on the right, then on the left again. Width 0 folds the wet
// to mono.
TEST_F(ShiftEchoTest, CrossPingPongsAndWidthFoldsTheWet) {
    std::vector<float> in(2 * 4800 + 2 * 4 * kDelay250, 0.0f);
    const std::vector<float> b = burst(1000.0, 0.5, 4800);
    for (std::size_t i = 0; i < b.size(); ++i) in[2 * i] = b[i];

    wetOnly();
    set("Cross", 100.0f);
    set("Feedback", 80.0f);
    std::vector<float> out = run(in, 2);
    const std::vector<float> left = channel(out, 2, 0), right = channel(out, 2, 1);
    EXPECT_GT(rms(echoOf(left, 1)), 0.2);
    EXPECT_LT(rms(echoOf(right, 1)), 1e-6);
    EXPECT_LT(rms(echoOf(left, 2)), 1e-6);
    EXPECT_GT(rms(echoOf(right, 2)), 0.1);
    EXPECT_GT(rms(echoOf(left, 3)), 0.05);

    fresh();
    wetOnly();
    set("Width", 0.0f);
    out = run(in, 2);
    const std::vector<float> l = echoOf(channel(out, 2, 0), 1), r = echoOf(channel(out, 2, 1), 1);
    for (std::size_t i = 0; i < l.size(); ++i) ASSERT_NEAR(l[i], r[i], 1e-6f) << i;
    EXPECT_NEAR(rms(l), 0.5 * rms(echoOf(left, 1)), 0.01);
}

// Delay 250 and Diffuse 0: once the input goes idle the effect runs one second past the last block whose wet peak
// was above 1e-5, then asks to be skipped (6). Everything random is seeded: the same settings render the same.
TEST_F(ShiftEchoTest, TailEndsThenTheEffectAsksToBeSkipped) {
    wetOnly();
    set("Feedback", 30.0f);
    run(burst(1000.0, 0.5, 4800));
    const std::size_t audible = expectTailAfterLastSound(1.0, kBlock);
    EXPECT_GT(audible, 2 * kDelay250);
    std::vector<float> silence(kBlock, 0.0f), out(kBlock);
    EXPECT_EQ(inst->effectBlock(silence.data(), out.data(), kBlock, 1, true), FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(inst->shouldIProcess(true, kBlock, 1), FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(inst->shouldIProcess(false, kBlock, 1), FMOD_OK);

    auto render = [this] {
        fresh();
        set("Shift", -35.0f);
        set("LFO Depth", 40.0f);
        setInt("LFO Shape", 4);
        set("LFO Rate", 7.0f);
        set("Wobble", 60.0f);
        set("Diffuse", 40.0f);
        set("Cross", 30.0f);
        return run(zel::test::interleavedNoise(24000, 2, 0.5f), 2);
    };
    const std::vector<float> first = render();
    EXPECT_TRUE(zel::test::allFinite(first));
    EXPECT_EQ(render(), first);
}

// FMOD's reset empties the loop: what was echoing does not come back.
TEST_F(ShiftEchoTest, ResetEmptiesTheLoop) {
    set("Feedback", 90.0f);
    run(burst(1000.0, 0.5, 4800, 20000));
    ASSERT_EQ(inst->reset(), FMOD_OK);
    EXPECT_EQ(peak(run(std::vector<float>(3 * kDelay250, 0.0f))), 0.0);
}

}  // namespace
