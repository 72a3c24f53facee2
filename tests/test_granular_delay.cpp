// The Granular Delay through the host: its parameter table, where Time puts the grains, feedback that decays
// and never runs away, Freeze (also after little was written, and as it stops the writing), the equal-power
// mix and the bus channels, the tail, the per-instance random stream and the delay line.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

// The first frame with a sample above `threshold`, or the frame count when there is none.
std::size_t firstSound(const std::vector<float>& x, int channels, float threshold = 1e-4f) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) return i / static_cast<std::size_t>(channels);
    return x.size() / static_cast<std::size_t>(channels);
}

class GranularDelayTest : public PluginTest {
protected:
    void SetUp() override { load("granular_delay"); }

    std::vector<float> run(const std::vector<float>& in, int channels = 2) {
        return inst->runEffect(in, channels, 512);
    }

    // The wet signal alone, each input heard once per grain that reads it.
    void wetOnly() {
        set("Mix", 100.0f);
        set("Feedback", 0.0f);
    }
};

TEST_F(GranularDelayTest, DescribesItsParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Granular Delay");
    EXPECT_EQ(d.version, 0x00010003u);
    EXPECT_EQ(d.numinputbuffers, 1);
    EXPECT_EQ(d.setparameterdata, nullptr);
    ASSERT_EQ(d.numparameters, 13);
    const std::vector<ParamRow> rows = {
        {"Time", "ms", 1, 2000, 300, {}, {}, "Base delay before a grain reads the buffer. 1 to 2000 ms. Default = 300"},
        {"Time Spray", "ms", 0, 2000, 200, {}, {},
         "Random extra delay added per grain; large values smear the input into a cloud. 0 to 2000 ms. Default = "
         "200"},
        {"Grain Size", "ms", 5, 500, 80, {}, {}, "Length of each grain. 5 to 500 ms. Default = 80"},
        {"Density", "Hz", 0.5f, 100, 25, {}, {},
         "Grains per second. Density x Size is how many grains overlap. 0.5 to 100. Default = 25"},
        {"Pitch", "st", -24, 24, 0, {}, {}, "Grain transposition in semitones. -24 to +24. Default = 0"},
        {"Pitch Spray", "st", 0, 12, 0, {}, {}, "Random pitch deviation per grain, in semitones. 0 to 12. Default = 0"},
        {"Reverse", "%", 0, 100, 0, {}, {}, "Chance that a grain plays backwards. 0 to 100 %. Default = 0"},
        {"Feedback", "%", 0, 100, 50, {}, {},
         "Loop gain: how much of each pass survives into the next. 100 = sustains. 0 to 100 %. Default = 50"},
        {"Damping", "Hz", 200, 20000, 8000, {}, {},
         "Low-pass cutoff in the feedback path. 200 to 20000 Hz. Default = 8000"},
        {"Spread", "%", 0, 100, 100, {}, {}, "Random stereo placement of each grain. 0 to 100 %. Default = 100"},
        {"Window", FMOD_DSP_PARAMETER_TYPE_INT, "", 0, 4, 0, "Grain envelope shape. Default = Hann",
         {"Hann", "Triangle", "Trapezoid", "Expodec", "Rexpodec"}},
        {"Freeze", FMOD_DSP_PARAMETER_TYPE_BOOL, "", 0, 1, 0,
         "Stop recording input; grains keep reading the frozen buffer. Default = off"},
        {"Mix", "%", 0, 100, 50, {}, {}, "Dry/wet balance, equal power. 0 = dry, 100 = wet. Default = 50"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) expectParam(*d.paramdesc[i], rows[i]);
    EXPECT_STREQ(d.paramdesc[11]->booldesc.valuenames[0], "Off");
    EXPECT_STREQ(d.paramdesc[11]->booldesc.valuenames[1], "On");

    expectDisplays({{"Time", 299.6f, "300 ms"},     {"Time Spray", 0, "0 ms"},      {"Grain Size", 1e6f, "500 ms"},
                    {"Density", 0.0f, "0.5 Hz"},     {"Pitch", 3, "+3.00 st"},       {"Pitch", -0.5f, "-0.50 st"},
                    {"Pitch Spray", 1.25f, "1.25 st"}, {"Reverse", 33, "33 %"},      {"Feedback", 50, "50 %"},
                    {"Damping", 8000, "8000 Hz"},    {"Spread", 100, "100 %"},       {"Window", 4, "Rexpodec"},
                    {"Freeze", 1, "On"},             {"Freeze", 0, "Off"},           {"Mix", 50, "50 %"}});
}

// The first grains read the input Time behind the write head, so nothing wet comes before Time has passed.
// A grain faster than the writing starts further back, far enough that it never overtakes the write head:
// an octave up with 80 ms grains, at least 3844 frames, so its first sound comes after 1922.
TEST_F(GranularDelayTest, TimePutsTheFirstGrainsWhereItSays) {
    struct Case {
        float timeMs, pitch, grainMs;
        std::size_t earliest, latest;
    };
    const Case cases[] = {
        {100.0f, 0.0f, 10.0f, 4800, 6000},  {250.0f, 0.0f, 10.0f, 12000, 13200},
        {1.0f, 0.0f, 80.0f, 48, 2000},      {1.0f, 12.0f, 80.0f, 1920, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Time " + std::to_string(c.timeMs) + " pitch " + std::to_string(c.pitch));
        fresh();
        wetOnly();
        set("Time", c.timeMs);
        set("Time Spray", 0.0f);
        set("Grain Size", c.grainMs);
        set("Density", 100.0f);
        set("Pitch", c.pitch);
        const std::vector<float> out = run(sine(24000, 2, 440.0, 0.25));
        const std::size_t first = firstSound(out, 2);
        EXPECT_GE(first, c.earliest);
        EXPECT_LE(first, c.latest);
    }
}

TEST_F(GranularDelayTest, GrainsComeOutAtTheSetPitch) {
    for (float pitch : {0.0f, 7.0f, -12.0f}) {
        SCOPED_TRACE(pitch);
        fresh();
        wetOnly();
        set("Pitch", pitch);
        set("Time", 50.0f);
        set("Time Spray", 20.0f);
        const std::vector<float> l = slice(channel(run(sine(72000, 2, 1000.0, 0.25)), 2, 0), 24000, 72000);
        const double expected = 1000.0 * std::exp2(pitch / 12.0);
        EXPECT_NEAR(peakFrequency(l, 400.0, 2500.0), expected, expected * 0.005);
    }
}

// Feedback 50 decays pass by pass until the effect idles; even Feedback 100, in clouds sparse or coherent, stays
// bounded and does not grow.
TEST_F(GranularDelayTest, FeedbackDecaysAndNeverRunsAway) {
    run(interleavedNoise(12000, 2, 0.5f));
    const std::vector<float> tail = idleTail(*inst, 2, 512, 20 * 48000);
    const std::vector<float> l = channel(tail, 2, 0);
    double previous = 1e9;
    for (std::size_t second = 0; second + 1 < 4; ++second) {
        const double level = rms(slice(l, second * 48000 + 24000, second * 48000 + 72000));
        EXPECT_LT(level, previous * 0.8) << second;
        previous = level;
    }
    EXPECT_LT(tail.size() / 2, 12u * 48000u);

    struct Case {
        float grainMs, density, timeSprayMs, spread;
    };
    // Centred grains that all read exactly one Time back add up coherently, and swell wherever more grains than
    // average overlap; sparse grains are made up by up to 2 where they sound. Feedback 100 holds the level the
    // input brought the loop to, whether its grains read in phase or not.
    for (const Case& c : {Case{80.0f, 100.0f, 0.0f, 0.0f}, Case{500.0f, 2.0f, 0.0f, 0.0f},
                          Case{10.0f, 5.0f, 10.0f, 100.0f}, Case{80.0f, 25.0f, 10.0f, 100.0f},
                          Case{500.0f, 100.0f, 10.0f, 100.0f}}) {
        SCOPED_TRACE("grain " + std::to_string(c.grainMs) + " density " + std::to_string(c.density));
        fresh();
        set("Feedback", 100.0f);
        set("Damping", 20000.0f);
        set("Mix", 100.0f);
        set("Grain Size", c.grainMs);
        set("Density", c.density);
        set("Time", 50.0f);
        set("Time Spray", c.timeSprayMs);
        set("Spread", c.spread);
        const std::vector<float> fed = run(interleavedNoise(48000, 2, 0.9f));
        // A sparse cloud may die out in its gaps, a coherent one builds up; the soft clip holds the line below 2,
        // and the grains' sum of it swells a little above that where more of them than average overlap in phase.
        const std::vector<float> out = idleTail(*inst, 2, 512, 20 * 48000);
        ASSERT_TRUE(allFinite(out));
        EXPECT_LT(std::max(peak(fed), peak(out)), 8.0);
        for (std::size_t at = 0; at + 96000 <= out.size(); at += 96000)
            EXPECT_LT(rms(slice(out, at, at + 96000)), 2.5) << at;
    }
}

// Pink noise by Kellet's economy filter, its own stream on each channel: most of its power lies low, where a
// loop that keeps DC would build it up.
std::vector<float> pinkNoise(std::size_t frames, int channels) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        Rng rng(0x5eed0u + static_cast<std::uint32_t>(c));
        float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
        for (std::size_t f = 0; f < frames; ++f) {
            const float w = rng.uniform() * 2.0f - 1.0f;
            b0 = 0.99765f * b0 + w * 0.0990460f;
            b1 = 0.96300f * b1 + w * 0.2965164f;
            b2 = 0.57000f * b2 + w * 1.0526913f;
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                (b0 + b1 + b2 + w * 0.1848f) * 0.08f;
        }
    }
    return out;
}

double mean(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += v;
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

// Feedback 100 sustains. The defaults spray the grains over 200 ms, so they read unrelated audio and their sum adds
// in power: once the input stops, the cloud holds its level pass after pass, instead of losing the share of each
// pass that a sum held for grains in phase gives up (10 dB a second). A cloud wanders in level as its grains pick
// louder or quieter stretches of the line, and is brought back to where the input left it: over 100 instances
// (each with a random stream of its own) the level 5 s on lay within 1.8 dB of the first second's.
TEST_F(GranularDelayTest, FeedbackHundredSustainsASprayedCloud) {
    set("Feedback", 100.0f);
    run(pinkNoise(48000, 2));
    const std::vector<float> tail = idleRunning(7 * 48000, 2);
    // Both sides over a second round the moment.
    auto levelAt = [&](std::size_t second) {
        return toDb(rms(slice(tail, (second * 48000 - 24000) * 2, (second * 48000 + 24000) * 2)));
    };
    const double first = levelAt(1);
    EXPECT_NEAR(levelAt(2), first, 5.0);
    EXPECT_NEAR(levelAt(6), first, 5.0);
}

// At Feedback 100 the tail keeps the level the input brought the loop to, whether every grain reads one distance
// in phase (Time Spray 0) or the grains spread over 200 ms, in short loops and long: its first two seconds after the
// input stops and 5 to 10 s on lie within 3 dB, and neither is louder than the output was while the input played
// (its loudest quarter second). A loop that kept more of a pass than it read grew into the soft clip instead (Time
// 300 ms, Time Spray 0: by 7 dB), and one that gave up what the damping took, or let a wandering cloud drift down,
// faded (Time 1 ms, Time Spray 200: by 11 dB).
//
// Noise and a tone in loops of a few milliseconds, every grain at one distance: a 1 ms loop sends its sound through the
// filters a thousand times a second. Its make-up, compared over a pass or two, cut it on every swell of its low end,
// and the input's end was heard only a hundred passes late, so the tail collapsed: 5 to 10 s on it lay 9 to 33 dB under
// what the output had been while the noise played at 1 and 2 ms, and the tone's tail fell 10 to 28 dB from its first
// two seconds. Noise is steady, so its tail also stays no more than 3 dB under the output's level while it played (over
// 1000 instances, each with a cloud of its own, at most 2.1 dB under it; the level of a loop this short swings by a
// decibel or two from second to second, so the tail is not held to the input's last second alone). A tone is not held
// to that: a loop fed a steady tone off its resonances beats, pass against pass, and keeps the pass it holds when the
// input stops (220 Hz for 3 s at 40 ms ends near a trough of the beat, 8 dB under the last second, as a loop that keeps
// every pass exactly would).
TEST_F(GranularDelayTest, FeedbackHundredHoldsTheLevelTheInputReached) {
    constexpr std::size_t kQuarter = 12000;
    const std::vector<float> notes = zel::host::testSignal(12 * kQuarter, 2, 48000);
    const std::vector<float> noise = pinkNoise(12 * kQuarter, 2);
    const std::vector<float> tone = sine(12 * kQuarter, 2, 220.0, 0.28);
    // Both sides over quarter seconds [from, to).
    auto level = [](const std::vector<float>& x, std::size_t from, std::size_t to) {
        return toDb(rms(slice(x, from * kQuarter * 2, to * kQuarter * 2)));
    };
    struct Case {
        const char* what;
        const std::vector<float>& in;
        float timeMs, timeSprayMs;
        bool steady;  // nor more than 3 dB under the output's level while the input played
    };
    const Case cases[] = {
        {"notes", notes, 1.0f, 0.0f, false},  {"notes", notes, 30.0f, 0.0f, false},
        {"notes", notes, 300.0f, 0.0f, false}, {"notes", notes, 1.0f, 200.0f, false},
        {"notes", notes, 30.0f, 200.0f, false}, {"notes", notes, 300.0f, 200.0f, false},
        {"noise", noise, 1.0f, 0.0f, true},   {"noise", noise, 2.0f, 0.0f, true},
        {"noise", noise, 5.0f, 0.0f, true},   {"noise", noise, 40.0f, 0.0f, true},
        {"tone", tone, 1.0f, 0.0f, false},    {"tone", tone, 2.0f, 0.0f, false},
        {"tone", tone, 5.0f, 0.0f, false},    {"tone", tone, 40.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " Time " + std::to_string(c.timeMs) + " Time Spray " +
                     std::to_string(c.timeSprayMs));
        fresh();
        set("Feedback", 100.0f);
        set("Mix", 100.0f);
        set("Time", c.timeMs);
        set("Time Spray", c.timeSprayMs);
        const std::vector<float> fed = run(c.in);
        const std::vector<float> tail = idleRunning(40 * kQuarter, 2);
        double loudest = level(fed, 0, 1);
        for (std::size_t q = 1; q < 12; ++q) loudest = std::max(loudest, level(fed, q, q + 1));
        const double first = level(tail, 0, 8);
        const double later = level(tail, 20, 40);
        EXPECT_NEAR(later, first, 3.0);
        EXPECT_LE(std::max(first, later), loudest + 3.0);
        if (c.steady) {
            EXPECT_GE(later, level(fed, 0, 12) - 3.0);
        }
    }
}

// At Feedback 100 an echo keeps what it has: four clicks, all within the first pass so that none falls on an echo, come
// back pass after pass no louder than they went in (3 dB allowed), at the defaults and in a cloud of centred grains
// within 20 ms of one another, heard wet. The loop's make-up for what its filters take had counted every echo that came
// after a silence as lost until it had left them, an echo read by one grain while others read silence as lost in part,
// and a passing misjudgement of how far the reads agree as lost as well, the make-up lasting through the silence to the
// next echo: such echoes went round again lifted by up to 6 dB, and one instance in five of the centred cloud came back
// up to 7 dB over the clicks, one in twenty at the defaults up to 6 dB. Every instance plays a cloud of its own, so
// twenty of them, alive at once, play the clicks (over 2000 instances the loudest echo lay 1.5 dB inside the limit in
// the centred cloud, 3 dB inside it at the defaults).
TEST_F(GranularDelayTest, EchoesAtFeedbackHundredComeBackNoLouderThanTheClicks) {
    constexpr float kHit = 0.9f;
    constexpr int kInstances = 20;
    std::vector<float> in(2 * 96000, 0.0f);
    for (std::size_t frame : {100u, 3460u, 7300u, 11140u}) in[2 * frame] = in[2 * frame + 1] = kHit;
    struct Case {
        const char* what;
        float timeSprayMs, spread, mix;
    };
    for (const Case& c : {Case{"the defaults", 200.0f, 100.0f, 50.0f}, Case{"a centred cloud", 20.0f, 0.0f, 100.0f}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<zel::host::Instance>> clouds;
        for (int i = 0; i < kInstances; ++i) {
            clouds.push_back(std::make_unique<zel::host::Instance>(lib));
            zel::host::Instance& cloud = *clouds.back();
            ASSERT_EQ(cloud.create(), FMOD_OK);
            for (const auto& [name, value] : {std::pair<const char*, float>{"Feedback", 100.0f},
                                              {"Time Spray", c.timeSprayMs}, {"Spread", c.spread}, {"Mix", c.mix}})
                ASSERT_EQ(cloud.setFloat(param(name), value), FMOD_OK);
            const std::vector<float> out = cloud.runEffect(in, 2, 512, 10 * 48000);
            ASSERT_TRUE(allFinite(out));
            EXPECT_LE(peak(out), kHit * 1.4125) << "instance " << i;
        }
    }
}

// One pass round the loop keeps at most the Feedback, however the grains line up. With Time Spray 0 every grain
// reads the same audio in phase, and at 1 and 5 ms a pass is shorter than a grain: grains that overlap add up
// coherently, and a sparse cloud's make-up must not lift the sum past the Feedback either. So white noise gains
// no more power in the loop than a loop that keeps g of each pass gives it, 1 / (1 - g^2) (2 dB allowed for the
// cloud's own swell), measured against the same cloud without feedback; and DC does not build pass by pass out
// of pink noise's low end.
TEST_F(GranularDelayTest, OnePassNeverKeepsMoreThanTheFeedback) {
    const std::vector<float> white = interleavedNoise(6 * 48000, 2, 0.25f);
    const std::vector<float> pink = pinkNoise(6 * 48000, 2);
    const std::size_t settled = 2 * 48000 * 2;
    auto render = [&](float timeMs, float feedback, const std::vector<float>& in) {
        fresh();
        set("Mix", 100.0f);
        set("Time", timeMs);
        set("Time Spray", 0.0f);
        set("Feedback", feedback);
        return slice(run(in), settled, in.size());
    };
    for (float timeMs : {1.0f, 5.0f, 300.0f}) {
        const double once = rms(render(timeMs, 0.0f, white));
        for (float feedback : {50.0f, 75.0f}) {
            SCOPED_TRACE("Time " + std::to_string(timeMs) + " Feedback " + std::to_string(feedback));
            const double g = feedback / 100.0;
            const double loopDb = 20.0 * std::log10(rms(render(timeMs, feedback, white)) / once);
            EXPECT_LE(loopDb, 10.0 * std::log10(1.0 / (1.0 - g * g)) + 2.0);

            const std::vector<float> out = render(timeMs, feedback, pink);
            const std::vector<float> in = slice(pink, settled, pink.size());
            // The mean of a few seconds of pink noise through the loop wanders by a hundredth or so with the cloud's
            // random stream (seeded per instance); a loop that builds DC left 0.3 and more.
            for (int c = 0; c < 2; ++c)
                EXPECT_LE(std::fabs(mean(channel(out, 2, c))), std::fabs(mean(channel(in, 2, c))) + 0.03) << c;
        }
    }
}

// A frozen line keeps the cloud going after the input stops, without a splice: also when only a little was
// written before Freeze (the grains then stay inside it, shortened where they must), and for grains that
// overtake the writing or run backwards.
TEST_F(GranularDelayTest, FreezeKeepsSoundingAfterTheInputStops) {
    struct Case {
        const char* what;
        std::size_t written;
        float pitch, pitchSpray, reverse;
    };
    const Case cases[] = {
        {"two seconds written", 96000, 0.0f, 0.0f, 0.0f},
        {"sprayed and reversed", 96000, 0.0f, 7.0f, 50.0f},
        {"a tenth of a second written", 4800, 0.0f, 0.0f, 0.0f},
        {"a little written, an octave up and reversed", 2400, 12.0f, 0.0f, 50.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        wetOnly();
        set("Spread", 0.0f);
        set("Pitch", c.pitch);
        set("Pitch Spray", c.pitchSpray);
        set("Reverse", c.reverse);
        run(cosine(c.written, 2, 100.0, 0.2));
        setBool("Freeze", true);
        const std::vector<float> frozen = idleRunning(4 * 48000, 2);
        const std::vector<float> settled = slice(frozen, 96000, frozen.size());
        EXPECT_GT(rms(settled), 0.02);
        EXPECT_LT(maxJump(settled, 2), 0.01);
    }
}

// Grains that follow the write head closely would run into it as soon as Freeze stops it; they fade out
// instead of reading across it.
TEST_F(GranularDelayTest, GrainsNearTheWriteHeadFadeOutWhenFreezeStopsIt) {
    for (float pitch : {0.0f, 5.0f}) {
        SCOPED_TRACE(pitch);
        fresh();
        wetOnly();
        set("Spread", 0.0f);
        set("Time", 1.0f);
        set("Time Spray", 0.0f);
        set("Grain Size", 100.0f);
        set("Density", 100.0f);
        set("Pitch", pitch);
        // Written up to a crest of the tone, so reading across the write head would jump by its amplitude.
        const std::vector<float> written = run(cosine(48000, 2, 100.0, 0.2));
        EXPECT_LT(maxJump(slice(written, 9600, written.size()), 2), 0.01);
        setBool("Freeze", true);
        const std::vector<float> frozen = run(cosine(4800, 2, 100.0, 0.2));
        EXPECT_LT(maxJump(frozen, 2), 0.01);
    }
}

TEST_F(GranularDelayTest, MixIsEqualPowerAndMixZeroIsTheInputExactly) {
    const std::vector<float> in = interleavedNoise(8192, 2, 0.5f);
    set("Mix", 0.0f);
    EXPECT_EQ(run(in), in);

    // Mix 50 before any grain has read the line: the dry half at cos(45 degrees).
    fresh();
    const std::vector<float> half = run(slice(in, 0, 2 * 4096));
    for (std::size_t i = 0; i < half.size(); ++i) ASSERT_FLOAT_EQ(half[i], in[i] * 0.70710677f) << i;
}

// A mono bus hears both sides of the cloud; a 5.1 bus feeds its centre to both sides of the line and keeps
// channels 2 to 5 dry.
TEST_F(GranularDelayTest, BusChannels) {
    set("Time", 10.0f);
    set("Time Spray", 0.0f);
    set("Feedback", 0.0f);
    std::vector<float> in(48000 * 6, 0.0f);
    const std::vector<float> centre = sine(48000, 1, 1000.0, 0.25);
    for (std::size_t f = 0; f < 48000; ++f) {
        in[f * 6 + 2] = centre[f];
        in[f * 6 + 3] = 0.1f;
        in[f * 6 + 4] = -0.2f;
    }
    const std::vector<float> out = run(in, 6);
    for (int c = 0; c < 2; ++c) EXPECT_GT(toneLevel(slice(channel(out, 6, c), 4800, 48000), 1000.0, kRate), 0.05) << c;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 6 >= 2) {
            ASSERT_FLOAT_EQ(out[i], in[i] * 0.70710677f) << i;
        }
    }

    fresh();
    set("Mix", 100.0f);
    set("Feedback", 0.0f);
    set("Time", 10.0f);
    set("Time Spray", 0.0f);
    const std::vector<float> mono = run(sine(48000, 1, 1000.0, 0.25), 1);
    EXPECT_NEAR(toneLevel(slice(mono, 4800, 48000), 1000.0, kRate), 0.25, 0.1);
}

// Each instance seeds its random stream from its own address, so two of them play different clouds.
TEST_F(GranularDelayTest, TwoInstancesPlayDifferentClouds) {
    const std::vector<float> in = interleavedNoise(48000, 2, 0.5f);
    zel::host::Instance other(lib);
    ASSERT_EQ(other.create(), FMOD_OK);
    const std::vector<float> a = run(in);
    const std::vector<float> b = other.runEffect(in, 2, 512);
    other.release();
    EXPECT_NE(a, b);
    EXPECT_NEAR(rms(a), rms(b), 0.3 * rms(a));
}

// The tail runs twice the longest delay and nine grain lengths plus half a second after the last sound
// ((300 + 200 + 720) x 0.002 + 0.5 = 2.94 s at the defaults), then the effect idles; a frozen one never does.
TEST_F(GranularDelayTest, TailRules) {
    set("Feedback", 0.0f);
    set("Mix", 100.0f);  // the output is the grain sums the tail watches
    run(interleavedNoise(4800, 2, 0.5f));
    expectTailAfterLastSound(2.94, 512, 2);
    float out[1024];
    const float silence[1024] = {};
    EXPECT_EQ(inst->effectBlock(silence, out, 512, 2, true), FMOD_ERR_DSP_DONTPROCESS);

    setBool("Freeze", true);
    EXPECT_EQ(inst->effectBlock(silence, out, 512, 2, true), FMOD_OK);
    idleRunning(20 * 48000, 2);
}

// The 8-second line is taken from FMOD at create and nothing is allocated afterwards; when FMOD refuses it,
// create answers 38 and leaves nothing behind.
TEST_F(GranularDelayTest, TheLineIsAllocatedAtCreateOnly) {
    for (int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        inst.reset();
        zel::host::Tracker::get().reset();
        fresh(rate);
        std::size_t lineBytes = 0;
        for (const zel::host::Block& b : zel::host::Tracker::get().live())
            if (b.path == "plugins/granular_delay/zel_granular_delay") lineBytes += b.size;
        EXPECT_GE(lineBytes, static_cast<std::size_t>(rate) * 8 * 8);
        EXPECT_LT(lineBytes, static_cast<std::size_t>(rate) * 8 * 8 + 64);
        const long allocs = zel::host::Tracker::get().allocCount();
        run(interleavedNoise(48000, 2, 0.5f));
        inst->reset();
        setBool("Freeze", true);
        run(interleavedNoise(4800, 2, 0.5f));
        EXPECT_EQ(zel::host::Tracker::get().allocCount(), allocs);
    }
    inst.reset();
    expectCreateFailsCleanly(lib, 2);
}

}  // namespace
