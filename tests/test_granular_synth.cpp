// The Granular Synth through the host: its parameter table, grains of the captured input at the set and the
// snapped pitches, Hold, the grains' safe window over the captured audio (after a reset, with little captured,
// and as the capture stops), the output stage on the different buses, the tail rules and the capture ring.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;
constexpr int kHold = 1;

class GranularSynthTest : public PluginTest {
protected:
    void SetUp() override { load("granular_synth"); }

    std::vector<float> run(const std::vector<float>& in, int channels = 2) {
        return inst->runEffect(in, channels, 512);
    }
};

TEST_F(GranularSynthTest, DescribesItsParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Granular Synth");
    EXPECT_EQ(d.version, 0x00010002u);
    EXPECT_EQ(d.numinputbuffers, 1);
    EXPECT_EQ(d.setparameterdata, nullptr);
    ASSERT_EQ(d.numparameters, 18);
    const auto I = FMOD_DSP_PARAMETER_TYPE_INT;
    const std::vector<ParamRow> rows = {
        {"Record", I, "", 0, 1, 0,
         "Record keeps capturing the input; Hold freezes the 20 s buffer so it becomes a sample you scan. Default = "
         "Record",
         {"Record", "Hold"}},
        {"Speed", "%", -400, 400, 100, {}, {},
         "Playhead rate: 100 follows the input, 50 half speed (a 2x stretch), 0 holds, negative runs backwards. "
         "Default = 100"},
        {"Position", "%", 0, 100, 0, {}, {},
         "Where the playhead starts behind the newest audio: 0 newest, 100 oldest captured. With Speed 0 this "
         "scrubs. Default = 0"},
        {"Trigger", "", 0, 1, 0, {}, {},
         "A rising edge (0 to 1) puts the playhead back at Position and clears a Stop. Default = 0"},
        {"End", I, "", 0, 3, 0,
         "At the oldest audio, or the newest when none is arriving: Hold there, Loop round, Ping-Pong back, or Stop "
         "(silence until Trigger). Default = Hold",
         {"Hold", "Loop", "Ping-Pong", "Stop"}},
        {"Grain Size", "ms", 5, 500, 60, {}, {}, "Length of each grain. 5 to 500 ms. Default = 60"},
        {"Density", "/s", 1, 200, 20, {}, {}, "Grains a second. 1 to 200. Default = 20"},
        {"Jitter", "%", 0, 100, 50, {}, {}, "Grain timing: 0 metronomic (rhythmic clouds), 100 random. Default = 50"},
        {"Spray", "ms", 0, 500, 20, {}, {},
         "Each grain reads up to this much further back, at random. 0 to 500 ms. Default = 20"},
        {"Window", I, "", 0, 4, 0,
         "Grain envelope: Hann, Triangle, Trapezoid, Expodec (snap on, fade out), Rexpodec (swell, snap off). Default "
         "= Hann",
         {"Hann", "Triangle", "Trapezoid", "Expodec", "Rexpodec"}},
        {"Reverse", "%", 0, 100, 0, {}, {}, "Share of grains played backwards. Default = 0"},
        {"Pitch", "st", -24, 24, 0, {}, {}, "Grain pitch, independent of Speed. -24 to +24 semitones. Default = 0"},
        {"Pitch Spray", "st", 0, 12, 0, {}, {},
         "Random pitch per grain, up to this either way. 0 to 12 semitones. Default = 0"},
        {"Pitch Scale", I, "", 0, 6, 0,
         "Snaps the random pitch: Free, Semitones, Octaves, Fifths, Major, Minor, Pentatonic. Default = Free",
         {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"}},
        {"Spread", "%", 0, 100, 50, {}, {},
         "Random pan per grain, up to this; round the whole ring in surround. Default = 50"},
        {"Tone", "Hz", 200, 20000, 20000, {200, 2000, 20000}, {0, 0.5f, 1},
         "Low-pass on the cloud. 200 to 20000 Hz. Default = 20000"},
        {"Mix", "%", 0, 100, 100, {}, {}, "Dry to cloud. Default = 100"},
        {"Output", "dB", -24, 24, 0, {}, {}, "Output level. Default = 0"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) expectParam(*d.paramdesc[i], rows[i]);

    expectDisplays({{"Record", 0, "Record"},       {"Record", 5, "Hold"},           {"Speed", -1e9f, "-400 %"},
                    {"Position", 33.4f, "33 %"},  {"Trigger", 1, "1"},             {"End", 2, "Ping-Pong"},
                    {"Grain Size", 60, "60 ms"},  {"Density", 12.34f, "12.3 /s"},  {"Jitter", 50, "50 %"},
                    {"Spray", 20, "20 ms"},       {"Window", 3, "Expodec"},        {"Reverse", 7, "7 %"},
                    {"Pitch", -3.5f, "-3.50 st"}, {"Pitch Spray", 12, "12.00 st"}, {"Pitch Scale", 4, "Major"},
                    {"Spread", 50, "50 %"},       {"Tone", 1234.4f, "1234 Hz"},    {"Mix", 100, "100 %"},
                    {"Output", -6.25f, "-6.2 dB"}});
}

// Grains of a captured sine come out at the sine's pitch moved by Pitch, recording or scanning a held ring.
TEST_F(GranularSynthTest, GrainsOfAnInputSineComeOutAtTheSetPitch) {
    const double freq = 1000.0;
    for (int record : {0, kHold}) {
        for (float pitch : {0.0f, 7.0f, -12.0f, 12.0f}) {
            SCOPED_TRACE(std::string(record ? "Hold" : "Record") + " pitch " + std::to_string(pitch));
            fresh();
            set("Pitch", pitch);
            set("Grain Size", 100.0f);
            set("Density", 40.0f);
            run(sine(48000, 2, freq, 0.25));
            setInt("Record", record);
            const std::vector<float> l = channel(run(sine(48000, 2, freq, 0.25)), 2, 0);
            const std::vector<float> last = slice(l, 16384, 48000);
            EXPECT_GT(rms(last), 0.05);
            const double expected = freq * std::exp2(pitch / 12.0);
            EXPECT_NEAR(peakFrequency(last, 0.4 * freq, 2.5 * freq), expected, expected * 0.005);
        }
    }
}

// The playhead is a distance behind the newest audio: at Speed 100 it follows the input, at 50 it falls behind
// at half speed, at 0 it stays on the audio it started on, backwards it runs to the oldest audio; Position 100
// starts it there. The input changes from 500 Hz to 1500 Hz after a second; half a second later the cloud
// tells which audio the playhead is on.
TEST_F(GranularSynthTest, ThePlayheadTrailsTheNewestAudioAtSpeed) {
    struct Case {
        float speed, position;
        double heard;
    };
    const Case cases[] = {{100.0f, 0.0f, 1500.0}, {50.0f, 0.0f, 500.0}, {0.0f, 0.0f, 500.0},
                          {-100.0f, 0.0f, 500.0}, {100.0f, 100.0f, 500.0}, {150.0f, 0.0f, 1500.0}};
    std::vector<float> in = sine(48000, 2, 500.0, 0.25);
    const std::vector<float> later = sine(36000, 2, 1500.0, 0.25);
    in.insert(in.end(), later.begin(), later.end());
    for (const Case& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed) + " position " + std::to_string(c.position));
        fresh();
        set("Speed", c.speed);
        set("Position", c.position);
        set("Spray", 0.0f);
        set("Grain Size", 40.0f);
        set("Density", 100.0f);
        const std::vector<float> l = slice(channel(run(in), 2, 0), 72000, 84000);
        EXPECT_NEAR(peakFrequency(l, 300.0, 2000.0), c.heard, 10.0);
    }
}

// With Pitch Spray 12 the grains land only on the scale's pitches (Octaves: one octave either way or none;
// Fifths: whole fifths), and anywhere in between when Free.
TEST_F(GranularSynthTest, PitchScaleSnapsTheSprayedPitches) {
    const double freq = 1000.0;
    auto levelAt = [&](const std::vector<float>& x, double semitones) {
        return toDb(toneLevel(x, freq * std::exp2(semitones / 12.0), kRate));
    };
    struct Case {
        int scale;
        std::vector<int> on;
    };
    const Case cases[] = {{2, {-12, 0, 12}}, {3, {-7, 0, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        fresh();
        set("Pitch Spray", 12.0f);
        setInt("Pitch Scale", c.scale);
        set("Grain Size", 200.0f);
        set("Density", 30.0f);
        run(sine(24000, 2, freq, 0.25));
        const std::vector<float> l = slice(channel(run(sine(96000, 2, freq, 0.25)), 2, 0), 0, 96000);
        double quietestOn = 0.0;
        for (int s : c.on) quietestOn = std::min(quietestOn == 0.0 ? 1e9 : quietestOn, levelAt(l, s));
        for (int s = -11; s <= 11; ++s) {
            if (std::find(c.on.begin(), c.on.end(), s) != c.on.end()) continue;
            EXPECT_LT(levelAt(l, s), quietestOn - 20.0) << "semitone " << s;
        }
    }
    fresh();
    set("Pitch Spray", 12.0f);
    set("Grain Size", 200.0f);
    set("Density", 30.0f);
    run(sine(24000, 2, freq, 0.25));
    const std::vector<double> free = powerSpectrum(channel(run(sine(96000, 2, freq, 0.25)), 2, 0));
    auto bandAt = [&](double semitones) {
        const double f = freq * std::exp2(semitones / 12.0);
        return bandDensityDb(free, kRate, f * 0.985, f * 1.015);
    };
    for (int s : {-5, 3, 6}) EXPECT_GT(bandAt(s), bandAt(0) - 12.0) << "semitone " << s;
}

// A held ring keeps the cloud going long after the input stops, scanned back and forth, and never splices
// the steady tone against audio it did not capture.
TEST_F(GranularSynthTest, HoldKeepsSoundingAfterTheInputStops) {
    struct Case {
        const char* what;
        std::size_t captured;
        float speed, pitch, pitchSpray, reverse;
        int end;
    };
    const Case cases[] = {
        {"scan and loop", 96000, 100.0f, 0.0f, 0.0f, 0.0f, 1},
        {"ping-pong, sprayed and reversed", 96000, 250.0f, 0.0f, 12.0f, 50.0f, 2},
        {"little captured, an octave up", 4000, 50.0f, 12.0f, 0.0f, 0.0f, 2},
        {"little captured, reversed", 2000, -100.0f, 0.0f, 7.0f, 100.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        set("Speed", c.speed);
        set("Pitch", c.pitch);
        set("Pitch Spray", c.pitchSpray);
        set("Reverse", c.reverse);
        setInt("End", c.end);
        set("Spread", 0.0f);
        set("Density", 50.0f);
        run(cosine(c.captured, 2, 100.0, 0.2));
        setInt("Record", kHold);
        const std::vector<float> held = idleRunning(5 * 48000, 2);
        EXPECT_GT(rms(slice(held, held.size() - 96000, held.size())), 0.02);
        EXPECT_LT(maxJump(held, 2), 0.01);
    }
}

// Just after a reset, while only a little is captured, grains (backward ones especially) must neither run
// past the oldest captured frame into the silence before it nor catch up with the newest.
TEST_F(GranularSynthTest, JustAfterAResetGrainsStayInsideTheCapturedAudio) {
    struct Case {
        float pitch, reverse;
    };
    for (const Case& c : {Case{0.0f, 100.0f}, Case{12.0f, 0.0f}, Case{-12.0f, 0.0f}, Case{7.0f, 50.0f}}) {
        SCOPED_TRACE("pitch " + std::to_string(c.pitch) + " reverse " + std::to_string(c.reverse));
        fresh();
        set("Pitch", c.pitch);
        set("Reverse", c.reverse);
        set("Spread", 0.0f);
        set("Density", 100.0f);
        const std::vector<float> out = run(cosine(24000, 2, 100.0, 0.2));
        EXPECT_GT(rms(out), 0.01);
        EXPECT_LT(maxJump(out, 2), 0.01);
    }
}

// Grains that follow the newest audio closely while recording would run into the write point as soon as
// Hold stops it; they fade out instead of reading across it.
TEST_F(GranularSynthTest, GrainsNearTheNewestAudioFadeOutWhenHoldStopsTheCapture) {
    for (float pitch : {0.0f, 7.0f}) {
        SCOPED_TRACE(pitch);
        fresh();
        set("Spray", 0.0f);
        set("Spread", 0.0f);
        set("Pitch", pitch);
        set("Grain Size", 200.0f);
        set("Density", 100.0f);
        const std::vector<float> recorded = run(cosine(48000, 2, 100.0, 0.2));
        EXPECT_LT(maxJump(recorded, 2), 0.01);
        setInt("Record", kHold);
        const std::vector<float> held = run(cosine(4800, 2, 100.0, 0.2));
        EXPECT_LT(maxJump(held, 2), 0.01);
    }
}

TEST_F(GranularSynthTest, MixBlendsTheDryInputAndOutputScalesBoth) {
    set("Mix", 0.0f);
    set("Output", -6.0f);
    const std::vector<float> in = interleavedNoise(4096, 2, 0.5f);
    const std::vector<float> out = run(in);
    const float gain = std::pow(10.0f, -6.0f / 20.0f);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i] * gain) << i;

    fresh();  // Mix 100: the cloud alone, none of the dry noise
    const std::vector<float> tone = sine(24000, 2, 1000.0, 0.25);
    const std::vector<float> cloud = channel(run(tone), 2, 0);
    EXPECT_LT(rms(slice(cloud, 0, 20)), 1e-9);  // no grain before 21 frames are captured
    EXPECT_GT(rms(slice(cloud, 4800, 24000)), 0.05);
}

// The cloud on each bus width: one channel sums both sides; stereo places grains by Spread; surround layouts
// pan round the ring (never into the LFE); other widths carry an unplaced cloud on the first two channels
// and the dry signal on the rest.
TEST_F(GranularSynthTest, PlacesTheCloudOnTheBusChannels) {
    struct Case {
        int channels;
        std::vector<int> cloud;  // channels that carry the cloud
    };
    const Case cases[] = {{1, {0}}, {2, {0, 1}}, {5, {0, 1}}, {6, {0, 1, 2, 4, 5}}, {8, {0, 1, 2, 4, 5, 6, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        fresh();
        set("Spread", 100.0f);
        set("Density", 100.0f);
        set("Mix", 50.0f);
        std::vector<float> in = sine(48000, c.channels, 1000.0, 0.25);
        for (std::size_t f = 0; f < 48000; ++f)
            for (int ch = 2; ch < c.channels; ++ch) in[f * c.channels + ch] = static_cast<float>(0.1 * (ch + 1));
        const std::vector<float> out = run(in, c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            const std::vector<float> x = slice(channel(out, c.channels, ch), 9600, 48000);
            const bool cloud = std::find(c.cloud.begin(), c.cloud.end(), ch) != c.cloud.end();
            if (ch >= 2) {
                // The dry half of a steady level, plus the cloud of the 1 kHz tone where it reaches.
                const double level = 0.05 * (ch + 1);
                double mean = 0.0;
                for (float s : x) mean += s;
                EXPECT_NEAR(mean / x.size(), level, 1e-3) << ch;
            }
            if (cloud) {
                EXPECT_GT(toneLevel(x, 1000.0, kRate), 0.002) << ch;
            } else if (ch >= 2) {
                EXPECT_LT(toneLevel(x, 1000.0, kRate), 1e-6) << ch;
            }
        }
        if (c.channels == 5) {
            // No random placement there: both sides of the cloud alike.
            EXPECT_EQ(channel(out, 5, 0), channel(out, 5, 1));
        }
        if (c.channels == 2) {
            EXPECT_NE(channel(out, 2, 0), channel(out, 2, 1));
        }
    }
}

// Recording with End Hold, the effect idles 0.6 s after the cloud falls silent; a held ring, or one looped
// through, never idles; a Stop ends that; a Trigger sent to the idle effect gets a block to act in.
TEST_F(GranularSynthTest, TailRules) {
    set("Density", 200.0f);
    set("Spray", 100.0f);  // grains read up to 4800 frames behind the newest audio
    run(sine(24000, 2, 440.0, 0.25));
    const std::size_t audible = expectTailAfterLastSound(0.6, 512, 2);
    EXPECT_GT(audible, 3000u);
    EXPECT_LT(audible, 4800u + 2880u);
    float out[1024];
    const float silence[1024] = {};
    EXPECT_EQ(inst->effectBlock(silence, out, 512, 2, true), FMOD_ERR_DSP_DONTPROCESS);

    // A Trigger edge is taken by the next block even while idle.
    set("Trigger", 1.0f);
    EXPECT_EQ(inst->effectBlock(silence, out, 512, 2, true), FMOD_OK);
    EXPECT_EQ(inst->effectBlock(silence, out, 512, 2, true), FMOD_ERR_DSP_DONTPROCESS);

    for (int setting = 0; setting < 2; ++setting) {
        SCOPED_TRACE(setting == 0 ? "held" : "looped while recording");
        fresh();
        if (setting == 1) setInt("End", 1);  // Loop, recording
        run(sine(24000, 2, 440.0, 0.25));
        if (setting == 0) setInt("Record", kHold);
        const std::vector<float> later = idleRunning(10 * 48000, 2);  // every block processed
        if (setting == 0) {
            EXPECT_GT(rms(slice(later, later.size() - 48000, later.size())), 0.01);
        }
    }

    // Held and stopped at the edge: the cloud dies out and the effect idles.
    fresh();
    setInt("End", 3);
    set("Speed", 400.0f);
    run(sine(24000, 2, 440.0, 0.25));
    setInt("Record", kHold);
    EXPECT_LT(idleTail(*inst, 2, 512, 480000).size(), 2u * 48000u * 2u);
}

// The 20-second ring is taken from FMOD at create, at the instance's own rate, and nothing is allocated
// afterwards; when FMOD refuses it, create answers 38 and leaves nothing behind.
TEST_F(GranularSynthTest, TheCaptureRingIsAllocatedAtCreateOnly) {
    for (int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        inst.reset();
        zel::host::Tracker::get().reset();
        fresh(rate);
        std::size_t ringBytes = 0;
        for (const zel::host::Block& b : zel::host::Tracker::get().live())
            if (b.path == "plugins/granular_synth/zel_granular_synth") ringBytes += b.size;
        EXPECT_GE(ringBytes, static_cast<std::size_t>(rate) * 20 * 8);
        EXPECT_LT(ringBytes, static_cast<std::size_t>(rate) * 20 * 8 + 64);
        const long allocs = zel::host::Tracker::get().allocCount();
        run(sine(48000, 2, 440.0, 0.25));
        inst->reset();
        setInt("Record", kHold);
        run(sine(4800, 2, 440.0, 0.25));
        EXPECT_EQ(zel::host::Tracker::get().allocCount(), allocs);
    }
    inst.reset();
    expectCreateFailsCleanly(lib, 2);
}

// An FMOD reset forgets everything captured: no grain until 21 frames are captured again.
TEST_F(GranularSynthTest, ResetForgetsTheCapturedAudio) {
    run(sine(48000, 2, 440.0, 0.25));
    setInt("Record", kHold);
    EXPECT_GT(rms(idleRunning(4800, 2)), 0.01);
    inst->reset();
    EXPECT_EQ(peak(run(sine(48000, 2, 440.0, 0.25))), 0.0);
    setInt("Record", 0);
    const std::vector<float> recording = run(sine(4800, 2, 440.0, 0.25));
    EXPECT_EQ(peak(slice(recording, 0, 2 * 21)), 0.0);
    EXPECT_GT(rms(recording), 0.01);
}

}  // namespace
