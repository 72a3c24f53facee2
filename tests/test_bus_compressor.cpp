// The Bus Compressor through the host: its parameter table, the static gain curve, attack and release
// timing, which channels the detectors read, the meter, the dry path, the tail rule and bad input.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "zel_dsp.h"
#include "zel_test_support.h"

namespace {

using zel::test::PluginTest;
using zel::test::channel;
using zel::test::rms;
using zel::test::sine;
using zel::test::slice;
using zel::test::toDb;

constexpr double kRate = 48000.0;
constexpr unsigned kBlock = 1024;
constexpr int kMeter = 11;

// Interleaved `frames` of the value v on every channel.
std::vector<float> constant(std::size_t frames, int channels, float v) {
    return std::vector<float>(frames * static_cast<std::size_t>(channels), v);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The wet path's gain for a quiet sample: the saturation's level compensation at drive J.
double compensation(double saturation) {
    const float j = static_cast<float>(1.0 + 4.0 * saturation / 100.0);
    return 0.25 / (zel::tanhApprox(0.25f * j) / j);
}

class BusCompressorTest : public PluginTest {
protected:
    void SetUp() override { load("bus_compressor"); }

    FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE meter() {
        void* data = nullptr;
        unsigned length = 0;
        EXPECT_EQ(inst->getData(kMeter, &data, &length), FMOD_OK);
        EXPECT_EQ(length, 132u);
        FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE m{};
        if (data) std::memcpy(&m, data, sizeof m);
        return m;
    }
    double meterDb() { return toDb(meter().rms[0]); }

    std::vector<float> run(const std::vector<float>& in, int channels,
                           FMOD_SPEAKERMODE mode = FMOD_SPEAKERMODE_DEFAULT) {
        return inst->runEffect(in, channels, kBlock, 0, mode);
    }

    // A detector that sees a DC level exactly, with nothing but the gain computer and followers between the
    // input and the gain: peak detection, no side-chain filter, no saturation.
    void exactDetector() {
        setInt("Detector", 1);
        set("SC Low Cut", 20.0f);
        set("Saturation", 0.0f);
    }

    // The gain change in dB applied to each frame of channel 0, recovered from the output of a DC input
    // through an exactDetector(): out = tanhApprox(x g) x comp.
    static std::vector<double> gainChangeDb(const std::vector<float>& in, const std::vector<float>& out,
                                            int channels) {
        const double comp = compensation(0.0);
        std::vector<double> db;
        for (std::size_t i = 0; i < in.size(); i += static_cast<std::size_t>(channels)) {
            const double target = out[i] / comp;
            double lo = 0.0, hi = 4.97;  // tanhApprox rises over [0, 4.97]
            for (int k = 0; k < 40; ++k) {
                const double mid = 0.5 * (lo + hi);
                (zel::tanhApprox(static_cast<float>(mid)) < target ? lo : hi) = mid;
            }
            db.push_back(toDb(0.5 * (lo + hi) / in[i]));
        }
        return db;
    }

    // Frames from `from` until the gain change first passes `level` dB (from above when falling).
    static double framesUntil(const std::vector<double>& db, std::size_t from, double level, bool falling) {
        for (std::size_t i = from; i < db.size(); ++i)
            if (falling ? db[i] <= level : db[i] >= level) return static_cast<double>(i - from);
        return -1.0;
    }
};

// ---- Parameter table -----------------------------------------------------------------------------------

TEST_F(BusCompressorTest, DescriptionAndFloatTableAreWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    EXPECT_STREQ(d.name, "ZEL Bus Compressor");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 1);
    EXPECT_EQ(d.numoutputbuffers, 1);
    ASSERT_EQ(d.numparameters, 12);
    EXPECT_NE(d.setparameterdata, nullptr);
    EXPECT_NE(d.getparameterdata, nullptr);

    const zel::test::ParamRow rows[] = {
        {"Threshold", "dB", -60, 0, -18, {}, {}, "Level above which gain reduction starts. -60 to 0 dB. Default = -18"},
        {"Ratio", "", 1, 20, 4, {}, {}, "Compression ratio (n:1). 1 to 20. Default = 4"},
        {"Attack", "ms", 0.1f, 100, 10, {0.1f, 1, 10, 100}, {0, 1, 2, 3},
         "How fast gain reduction is applied. 0.1 to 100 ms. Default = 10"},
        {"Release", "ms", 20, 2000, 300, {20, 200, 2000}, {0, 1, 2},
         "How fast gain reduction recovers (when Auto Release is off). 20 to 2000 ms. Default = 300"},
        {"Knee", "dB", 0, 24, 6, {}, {}, "Soft-knee width around the threshold. 0 to 24 dB. Default = 6"},
        {"SC Low Cut", "Hz", 20, 500, 80, {20, 100, 500}, {0, 0.7f, 1.4f},
         "High-pass on the detector only, so bass does not drive the compression. 20 (off) to 500 Hz. Default = 80"},
        {"Saturation", "%", 0, 100, 10, {}, {},
         "Light tanh saturation after makeup, level-compensated. 0 to 100 %. Default = 10"},
        {"Makeup", "dB", -12, 24, 0, {}, {}, "Gain after compression. -12 to 24 dB. Default = 0"},
        {"Mix", "%", 0, 100, 100, {}, {}, "Dry/wet for parallel compression. Default = 100"},
    };
    const int indices[] = {0, 1, 2, 3, 5, 6, 7, 9, 10};
    for (int r = 0; r < 9; ++r) zel::test::expectParam(*d.paramdesc[indices[r]], rows[r]);
}

TEST_F(BusCompressorTest, BoolIntAndMeterRowsAreWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    zel::test::expectParam(*d.paramdesc[4],
                           {"Auto Release", FMOD_DSP_PARAMETER_TYPE_BOOL, "", 0, 1, 1,
                            "Program-dependent dual-stage release: fast after short peaks, slow after sustained "
                            "loudness. Default = on"});
    zel::test::expectParam(*d.paramdesc[8], {"Detector", FMOD_DSP_PARAMETER_TYPE_INT, "", 0, 1, 0,
                                             "RMS for glue, Peak for control. Default = RMS", {"RMS", "Peak"}});

    const FMOD_DSP_PARAMETER_DESC& meterDesc = *d.paramdesc[kMeter];
    EXPECT_EQ(meterDesc.type, FMOD_DSP_PARAMETER_TYPE_DATA);
    EXPECT_STREQ(meterDesc.name, "Gain Reduction");
    EXPECT_STREQ(meterDesc.label, "");
    EXPECT_STREQ(meterDesc.description, "Gain reduction meter data (read-only).");
    EXPECT_EQ(meterDesc.datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_DYNAMIC_RESPONSE);
}

TEST_F(BusCompressorTest, DisplayStringsIncludingSwitchingFormats) {
    // Defaults first, then set values (clamped where out of range).
    const std::pair<const char*, const char*> defaults[] = {
        {"Threshold", "-18.0 dB"}, {"Ratio", "4.0:1"},     {"Attack", "10.0 ms"},  {"Release", "300 ms"},
        {"Auto Release", "On"},    {"Knee", "6.0 dB"},     {"SC Low Cut", "80 Hz"}, {"Saturation", "10 %"},
        {"Detector", "RMS"},       {"Makeup", "0.0 dB"},   {"Mix", "100 %"},       {"Gain Reduction", "0.0 dB"},
    };
    for (const auto& [name, text] : defaults) EXPECT_EQ(display(name), text) << name;

    struct Case {
        const char* name;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {"Attack", 0.1f, "0.10 ms"},     {"Attack", 0.5f, "0.50 ms"},    {"Attack", 0.99f, "0.99 ms"},
        {"Attack", 1.0f, "1.0 ms"},      {"Attack", 37.3f, "37.3 ms"},  {"Attack", 0.0f, "0.10 ms"},
        {"Attack", 1e9f, "100.0 ms"},    {"Ratio", 2.5f, "2.5:1"},       {"Ratio", 0.0f, "1.0:1"},
        {"Ratio", 99.0f, "20.0:1"},      {"Threshold", -99.0f, "-60.0 dB"}, {"Release", 1234.4f, "1234 ms"},
        {"SC Low Cut", 20.6f, "21 Hz"},  {"SC Low Cut", 1e6f, "500 Hz"}, {"Saturation", 55.0f, "55 %"},
        {"Makeup", 24.0f, "24.0 dB"},    {"Makeup", -50.0f, "-12.0 dB"}, {"Knee", 0.0f, "0.0 dB"},
        {"Mix", -5.0f, "0 %"},
    };
    for (const Case& c : cases) {
        set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.text) << c.name << " " << c.value;
    }

    // A NaN is never stored: the old value stays.
    set("Threshold", -30.0f);
    EXPECT_EQ(inst->setFloat(param("Threshold"), std::numeric_limits<float>::quiet_NaN()), FMOD_OK);
    EXPECT_EQ(display("Threshold"), "-30.0 dB");

    setBool("Auto Release", false);
    EXPECT_EQ(display("Auto Release"), "Off");
    setInt("Detector", 7);
    EXPECT_EQ(display("Detector"), "Peak");
    setInt("Detector", -2);
    EXPECT_EQ(display("Detector"), "RMS");
}

// ---- Gain computer --------------------------------------------------------------------------------------

TEST_F(BusCompressorTest, SteadySineGetsTheGainReductionOfTheCurve) {
    struct Case {
        float threshold, ratio, knee, makeup;
        double levelDb;      // sine peak in dBFS; the RMS detector reads a sine at its peak level
        double expectedDb;   // the curve's gain change
    };
    const Case cases[] = {
        {-18, 4, 6, 0, -30, 0.0},     // below the knee
        {-18, 4, 6, 0, -19, -0.25},   // inside the knee: -0.75 x 2^2 / 12
        {-18, 4, 6, 0, -18, -0.5625}, // at the threshold: -0.75 x 3^2 / 12
        {-18, 4, 6, 0, -15, -2.25},   // at the top of the knee
        {-18, 4, 6, 0, -6, -9.0},
        {-18, 4, 6, 6, -6, -9.0},     // makeup does not change the reduction
        {-18, 4, 0, 0, -18.5, 0.0},   // hard knee
        {-18, 4, 0, 0, -17, -0.75},
        {-30, 20, 12, 0, -40, 0.0},
        {-30, 20, 12, 0, -30, -1.425},
        {-30, 20, 12, 0, -20, -9.5},
        {0, 2, 24, 0, -6, -0.375},
        {-60, 1, 6, 0, 0, 0.0},       // ratio 1 never reduces
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " ratio " << c.ratio << " knee "
                                          << c.knee << " level " << c.levelDb);
        set("Threshold", c.threshold);
        set("Ratio", c.ratio);
        set("Knee", c.knee);
        set("Makeup", c.makeup);
        inst->reset();
        const double amplitude = std::pow(10.0, c.levelDb / 20.0);
        const std::vector<float> in = sine(48000, 2, 1000.0, amplitude);
        const std::vector<float> out = run(in, 2);
        EXPECT_NEAR(meterDb(), c.expectedDb, 0.06);

        // The output is the input through that gain, the makeup and the default saturation (J = 1.4).
        const float g = static_cast<float>(std::pow(10.0, (c.expectedDb + c.makeup) / 20.0));
        const double comp = compensation(10.0);
        std::vector<float> expected;
        for (std::size_t i = in.size() - 2 * kBlock; i < in.size(); i += 2)
            expected.push_back(static_cast<float>(zel::tanhApprox(in[i] * g * 1.4f) / 1.4f * comp));
        const std::vector<float> last = channel(slice(out, out.size() - 2 * kBlock, out.size()), 2, 0);
        EXPECT_NEAR(toDb(rms(last)), toDb(rms(expected)), 0.06);
    }
}

TEST_F(BusCompressorTest, SaturationIsCompensatedAtMinus12AndCapsTheWetOutput) {
    // Ratio 1: nothing but makeup, saturation and mix act on a DC input.
    struct Case {
        float saturation;
        float input;
        double expected;
    };
    const Case cases[] = {
        {0, 0.25f, 0.25},     {10, 0.25f, 0.25},          {50, 0.25f, 0.25},           {100, 0.25f, 0.25},
        {0, 0.001f, 0.0010184754}, {100, 0.001f, 0.0014376261}, // quiet samples gain about the compensation
        {0, 10.0f, 1.0497087}, {10, 10.0f, 0.76279055},   {50, 10.0f, 0.39964614},     {100, -10.0f, -0.29634477},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "saturation " << c.saturation << " input " << c.input);
        set("Ratio", 1.0f);
        set("SC Low Cut", 20.0f);
        set("Saturation", c.saturation);
        inst->reset();
        const std::vector<float> out = run(constant(kBlock, 2, c.input), 2);
        EXPECT_NEAR(out[0], c.expected, 2e-6 * std::fabs(c.expected) + 1e-9);
        EXPECT_NEAR(out.back(), c.expected, 2e-6 * std::fabs(c.expected) + 1e-9);
        EXPECT_DOUBLE_EQ(meter().rms[0], 1.0);
    }
}

// ---- Timing ---------------------------------------------------------------------------------------------

TEST_F(BusCompressorTest, AttackAndReleaseTimesMatchTheSettings) {
    // A DC step from -60 to -20 dBFS, 20 dB over a hard-knee 20:1 threshold: the gain change falls towards
    // -19 dB with the attack time constant and rises back with the release time constant.
    const double kDepth = -19.0;
    const double kOneTau = 1.0 - std::exp(-1.0);
    struct Case {
        float attackMs, releaseMs;
    };
    for (const Case c : {Case{0.5f, 20.0f}, Case{10.0f, 300.0f}, Case{100.0f, 2000.0f}}) {
        SCOPED_TRACE(::testing::Message() << "attack " << c.attackMs << " release " << c.releaseMs);
        exactDetector();
        setBool("Auto Release", false);
        set("Threshold", -40.0f);
        set("Ratio", 20.0f);
        set("Knee", 0.0f);
        set("Attack", c.attackMs);
        set("Release", c.releaseMs);
        inst->reset();
        const std::size_t quiet = 4800, loud = 48000;
        const std::vector<float> in = concat(concat(constant(quiet, 2, 0.001f), constant(loud, 2, 0.1f)),
                                             constant(144000, 2, 0.001f));
        const std::vector<double> db = gainChangeDb(in, run(in, 2), 2);
        EXPECT_NEAR(db[quiet - 1], 0.0, 1e-4);
        EXPECT_NEAR(db[quiet + loud - 1], kDepth, 0.01);
        const double attack = framesUntil(db, quiet, kDepth * kOneTau, true) / kRate * 1000.0;
        const double release = framesUntil(db, quiet + loud, kDepth * (1.0 - kOneTau), false) / kRate * 1000.0;
        EXPECT_NEAR(attack, c.attackMs, 0.01 * c.attackMs + 0.05);
        EXPECT_NEAR(release, c.releaseMs, 0.01 * c.releaseMs + 0.05);
    }
}

TEST_F(BusCompressorTest, AutoReleaseIsFastAfterShortPeaksAndSlowAfterSustainedLoudness) {
    const double kDepth = -19.0;
    struct Case {
        std::size_t loudFrames;
        double releaseMs;  // the time the gain change takes to recover by 1 - 1/e
    };
    for (const Case c : {Case{960, 80.0}, Case{192000, 1500.0}}) {
        SCOPED_TRACE(::testing::Message() << "loud for " << c.loudFrames << " frames");
        exactDetector();
        set("Threshold", -40.0f);
        set("Ratio", 20.0f);
        set("Knee", 0.0f);
        set("Attack", 0.1f);
        inst->reset();
        const std::vector<float> in = concat(constant(c.loudFrames, 2, 0.1f), constant(144000, 2, 0.001f));
        const std::vector<double> db = gainChangeDb(in, run(in, 2), 2);
        EXPECT_NEAR(db[c.loudFrames - 1], kDepth, 0.01);
        const double release = framesUntil(db, c.loudFrames, kDepth * std::exp(-1.0), false) / kRate * 1000.0;
        EXPECT_NEAR(release, c.releaseMs, 0.01 * c.releaseMs);
    }
}

// ---- Detector channels ----------------------------------------------------------------------------------

TEST_F(BusCompressorTest, RmsSkipsTheLfeChannelByModePeakReadsIt) {
    // A full-scale sine in channel 3 only: 13.5 dB of reduction when the detector reads it, none when not.
    struct Case {
        FMOD_SPEAKERMODE mode, mixer;
        int channels;
        int detector;
        bool reduces;
    };
    const Case cases[] = {
        {FMOD_SPEAKERMODE_5POINT1, FMOD_SPEAKERMODE_STEREO, 6, 0, false},
        {FMOD_SPEAKERMODE_5POINT1, FMOD_SPEAKERMODE_STEREO, 6, 1, true},
        {FMOD_SPEAKERMODE_7POINT1, FMOD_SPEAKERMODE_STEREO, 8, 0, false},
        {FMOD_SPEAKERMODE_7POINT1POINT4, FMOD_SPEAKERMODE_STEREO, 12, 0, false},
        {FMOD_SPEAKERMODE_7POINT1POINT4, FMOD_SPEAKERMODE_STEREO, 12, 1, true},
        {FMOD_SPEAKERMODE_DEFAULT, FMOD_SPEAKERMODE_5POINT1, 6, 0, false},
        {FMOD_SPEAKERMODE_DEFAULT, FMOD_SPEAKERMODE_7POINT1, 8, 0, false},
        {FMOD_SPEAKERMODE_DEFAULT, FMOD_SPEAKERMODE_STEREO, 12, 0, false},
        {FMOD_SPEAKERMODE_DEFAULT, FMOD_SPEAKERMODE_RAW, 6, 0, true},  // a RAW mix has no LFE
        {FMOD_SPEAKERMODE_DEFAULT, FMOD_SPEAKERMODE_5POINT1, 5, 0, true},
        {FMOD_SPEAKERMODE_QUAD, FMOD_SPEAKERMODE_STEREO, 4, 0, true},
        {FMOD_SPEAKERMODE_RAW, FMOD_SPEAKERMODE_STEREO, 6, 0, true},
        {FMOD_SPEAKERMODE_STEREO, FMOD_SPEAKERMODE_STEREO, 6, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " mixer " << c.mixer << " channels "
                                          << c.channels << " detector " << c.detector);
        inst->setMixerMode(c.mixer);
        setInt("Detector", c.detector);
        inst->reset();
        std::vector<float> in(24000 * static_cast<std::size_t>(c.channels), 0.0f);
        const std::vector<float> tone = sine(24000, 1, 1000.0, 1.0);
        for (std::size_t f = 0; f < tone.size(); ++f) in[f * static_cast<std::size_t>(c.channels) + 3] = tone[f];
        const std::vector<float> out = run(in, c.channels, c.mode);
        const FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE m = meter();
        EXPECT_EQ(m.numchannels, c.channels);
        // Whether it was read or not, channel 3 gets the gain like every other channel.
        const double outLevel = toDb(rms(slice(channel(out, c.channels, 3), 19000, 24000)));
        if (c.reduces) {
            EXPECT_LT(toDb(m.rms[0]), -6.0);
            EXPECT_LT(outLevel, -3.0 - 6.0);
        } else {
            EXPECT_EQ(m.rms[0], 1.0f);
            EXPECT_GT(outLevel, -6.0);  // only the saturation of a full-scale sine, about -5.6 dB
        }
    }
}

TEST_F(BusCompressorTest, RmsDetectorSumsThePowerOfTheDetectedChannels) {
    // The same -20 dBFS sine on every channel, hard knee at -18: mono and stereo read -20 dB (no reduction),
    // a 5.1 bus reads its five full-range channels at 2.5 times the power, -16.02 dB, 1.98 dB over.
    struct Case {
        int channels;
        FMOD_SPEAKERMODE mode;
        double expectedDb;
    };
    for (const Case c : {Case{1, FMOD_SPEAKERMODE_MONO, 0.0}, Case{2, FMOD_SPEAKERMODE_STEREO, 0.0},
                         Case{6, FMOD_SPEAKERMODE_5POINT1, -0.75 * 10.0 * std::log10(2.5) + 0.75 * 2.0}}) {
        SCOPED_TRACE(c.channels);
        set("Knee", 0.0f);
        inst->reset();
        run(sine(48000, c.channels, 1000.0, 0.1), c.channels, c.mode);
        EXPECT_NEAR(meterDb(), c.expectedDb, 0.06);
    }
}

TEST_F(BusCompressorTest, SideChainLowCutKeepsBassOutOfTheDetector) {
    // A DC offset read by the peak detector: unfiltered at 20 Hz, removed once the high-pass is in (a short
    // release lets the filter's start-up transient pass quickly).
    exactDetector();
    setBool("Auto Release", false);
    set("Release", 20.0f);
    const std::vector<float> dc = constant(48000, 2, 0.5f);
    run(dc, 2);
    EXPECT_NEAR(meterDb(), -0.75 * (20.0 * std::log10(0.5) + 18.0), 0.01);
    set("SC Low Cut", 20.6f);
    inst->reset();
    run(dc, 2);
    EXPECT_EQ(meter().rms[0], 1.0f);
    // A 40 Hz tone drives far less reduction through a 500 Hz cut than through none.
    setInt("Detector", 0);
    set("SC Low Cut", 20.0f);
    inst->reset();
    const std::vector<float> bass = sine(48000, 2, 40.0, 1.0);
    run(bass, 2);
    const double open = meterDb();
    set("SC Low Cut", 500.0f);
    inst->reset();
    run(bass, 2);
    EXPECT_LT(open, -12.0);
    EXPECT_GT(meterDb(), open + 10.0);
}

// ---- Meter ---------------------------------------------------------------------------------------------

TEST_F(BusCompressorTest, MeterPublishesTheBlockGainAsDynamicResponse) {
    FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE m = meter();
    EXPECT_EQ(m.numchannels, 0);
    for (float r : m.rms) EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(display("Gain Reduction"), "0.0 dB");

    // Writing to the read-only meter is accepted and changes nothing; other indices are not data.
    const char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(inst->setData(kMeter, junk, sizeof junk), FMOD_OK);
    EXPECT_EQ(inst->setData(kMeter, nullptr, 0), FMOD_OK);
    EXPECT_EQ(meter().rms[5], 1.0f);
    EXPECT_EQ(inst->setData(0, junk, sizeof junk), FMOD_ERR_INVALID_PARAM);
    void* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(inst->getData(3, &data, &length), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getData(12, &data, &length), FMOD_ERR_INVALID_PARAM);
    std::string text;
    EXPECT_EQ(inst->getData(kMeter, nullptr, nullptr, &text), FMOD_OK);

    // A loud stereo bus: every entry holds the block's RMS gain and the string shows it in dB.
    run(sine(24000, 2, 1000.0, 1.0), 2);
    m = meter();
    EXPECT_EQ(m.numchannels, 2);
    EXPECT_NEAR(toDb(m.rms[0]), -13.5, 0.06);
    for (float r : m.rms) EXPECT_EQ(r, m.rms[0]);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.1f dB", 20.0 * std::log10(static_cast<double>(m.rms[0])));
    EXPECT_EQ(display("Gain Reduction"), expected);

    // 40 channels: the detector and the meter stop at 32, the gain reaches all 40.
    const std::vector<float> wide = sine(4096, 40, 1000.0, 1.0);
    const std::vector<float> out = run(wide, 40);
    EXPECT_EQ(meter().numchannels, 32);
    for (std::size_t f = 4000; f < 4096; ++f)
        EXPECT_EQ(out[f * 40 + 39], out[f * 40]) << f;

    // A gain of -80 dB or less is exactly 0, which the string shows as -120 dB.
    exactDetector();
    set("Threshold", -60.0f);
    set("Ratio", 20.0f);
    set("Knee", 0.0f);
    set("Attack", 0.1f);
    run(constant(4096, 2, 100.0f), 2);
    EXPECT_EQ(meter().rms[0], 0.0f);
    EXPECT_EQ(display("Gain Reduction"), "-120.0 dB");
}

// ---- Dry path, tail, reset -----------------------------------------------------------------------------

TEST_F(BusCompressorTest, MixZeroPassesTheInputUnchanged) {
    set("Mix", 0.0f);
    set("Threshold", -60.0f);
    set("Ratio", 20.0f);
    set("Makeup", 24.0f);
    set("Saturation", 100.0f);
    inst->reset();
    for (int channels : {2, 6}) {
        std::vector<float> in = zel::test::noise(20000 * static_cast<std::size_t>(channels), 0.9f);
        in[77] = 3.5f;  // beyond full scale too
        const FMOD_SPEAKERMODE mode = channels == 6 ? FMOD_SPEAKERMODE_5POINT1 : FMOD_SPEAKERMODE_STEREO;
        const std::vector<float> out = run(in, channels, mode);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_TRUE(out == in) << channels << " channels";
        EXPECT_LT(meterDb(), -20.0);  // the compressor was working all along
    }
}

TEST_F(BusCompressorTest, IdleInputAnswers6OnceTheGainHasRecovered) {
    // Nothing to release: idle at once.
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);
    std::vector<float> out(kBlock * 2, 1.0f);
    EXPECT_EQ(inst->effectBlock(nullptr, out.data(), kBlock, 2, true), FMOD_ERR_DSP_DONTPROCESS);

    // After 13.5 dB of reduction with a 50 ms release, silence keeps it running for 50 ms x ln(13.5 / 0.05),
    // about 280 ms (13 to 14 blocks), while the output stays silent.
    setBool("Auto Release", false);
    set("Release", 50.0f);
    run(sine(24000, 2, 1000.0, 1.0), 2);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_OK);
    EXPECT_EQ(inst->shouldIProcess(false), FMOD_OK);
    int blocks = 0;
    while (inst->effectBlock(nullptr, out.data(), kBlock, 2, true) == FMOD_OK && blocks < 1000) {
        ++blocks;
        EXPECT_EQ(zel::test::peak(out), 0.0);
    }
    EXPECT_GE(blocks, 12);
    EXPECT_LE(blocks, 15);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_GT(meterDb(), -0.05);

    // Ratio 1 never reduces, so it never holds an idle bus open (once it has glided there, over a block).
    set("Ratio", 1.0f);
    run(constant(kBlock, 2, 0.0f), 2);
    run(sine(4096, 2, 1000.0, 1.0), 2);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);
}

TEST_F(BusCompressorTest, ResetClearsTheFollowersAtTheNextBlock) {
    run(sine(24000, 2, 1000.0, 1.0), 2);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_OK);
    inst->reset();
    run(constant(kBlock, 2, 0.0f), 2);
    EXPECT_EQ(meter().rms[0], 1.0f);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);
}

// ---- Bad input -----------------------------------------------------------------------------------------

TEST_F(BusCompressorTest, NonFiniteInputReadsAsSilenceAndPoisonsNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> clean = sine(48000, 2, 1000.0, 0.5);
    std::vector<float> poisoned = clean;
    std::vector<float> zeroed = clean;
    const std::pair<std::size_t, float> bad[] = {{5000, nan}, {5001, inf}, {7002, -inf}, {9999, nan}};
    for (const auto& [i, v] : bad) {
        poisoned[i] = v;
        zeroed[i] = 0.0f;
    }
    for (std::size_t i = 2 * 12 * kBlock; i < 2 * 13 * kBlock; ++i) {  // one whole block of NaN
        poisoned[i] = nan;
        zeroed[i] = 0.0f;
    }
    for (int detector : {0, 1}) {
        SCOPED_TRACE(detector);
        setInt("Detector", detector);
        inst->reset();
        const std::vector<float> reference = run(zeroed, 2);
        const double referenceDb = meterDb();
        inst->reset();
        const std::vector<float> out = run(poisoned, 2);
        EXPECT_TRUE(zel::test::allFinite(out));
        EXPECT_TRUE(out == reference);
        EXPECT_DOUBLE_EQ(meterDb(), referenceDb);
        EXPECT_LT(referenceDb, -5.0);
    }
}

TEST_F(BusCompressorTest, AbsurdlyLoudInputLeavesTheCompressorWorking) {
    // A block of 1e30 reads as silence; once it is over, the compressor compresses a steady sine as before.
    setBool("Auto Release", false);
    set("Release", 20.0f);
    const std::vector<float> tone = sine(48000, 2, 1000.0, 0.5);
    for (int detector : {0, 1}) {
        SCOPED_TRACE(detector);
        setInt("Detector", detector);
        inst->reset();
        run(tone, 2);
        const double steadyDb = meterDb();
        inst->reset();
        const std::vector<float> out = run(concat(constant(kBlock, 2, 1e30f), tone), 2);
        EXPECT_TRUE(zel::test::allFinite(out));
        EXPECT_NEAR(meterDb(), steadyDb, 0.01);
    }
}

// A short burst of absurd samples inside a sine reads as silence, as it does in every effect: nothing spikes in
// the output, and the detector does not take the burst for a +120 dB peak that would hold the gain down for
// seconds after it (5.8 s to come back within 1 dB of the clean render under the automatic release).
TEST_F(BusCompressorTest, HugeSamplesInsideASineReadAsSilence) {
    struct Case {
        float value;
        int detector;
    };
    const std::vector<float> clean = sine(2 * 48000, 2, 1000.0, 0.5);
    constexpr std::size_t kBurst = 24000;  // frames in: 50 frames of the value on both channels
    constexpr std::size_t kSettled = kBurst + 50 + 24000;  // half a second after the burst
    constexpr std::size_t kWindow = 480;
    for (const Case& c : {Case{1e30f, 0}, Case{-1e30f, 1}, Case{2e6f, 0}}) {
        SCOPED_TRACE(std::to_string(c.value) + " detector " + std::to_string(c.detector));
        setInt("Detector", c.detector);
        inst->reset();
        const std::vector<float> reference = run(clean, 2);
        std::vector<float> poisoned = clean;
        std::fill(poisoned.begin() + 2 * kBurst, poisoned.begin() + 2 * (kBurst + 50), c.value);
        inst->reset();
        const std::vector<float> out = run(poisoned, 2);
        EXPECT_TRUE(zel::test::allFinite(out));
        EXPECT_LE(zel::test::peak(out), zel::test::peak(reference) * 1.05);
        double worstDb = 0.0;
        for (std::size_t f = kSettled; f + kWindow <= clean.size() / 2; f += kWindow) {
            const double db = toDb(rms(slice(out, 2 * f, 2 * (f + kWindow))) /
                                   rms(slice(reference, 2 * f, 2 * (f + kWindow))));
            worstDb = std::max(worstDb, std::fabs(db));
        }
        EXPECT_LT(worstDb, 1.0);
    }
}

// FMOD Studio polls the meter from its API thread while the mixer compresses; run under ThreadSanitizer in CI.
TEST_F(BusCompressorTest, ConcurrentMeterReadsWhileProcessing) {
    std::atomic<bool> stop{false};
    const std::vector<float> loud = sine(kBlock, 2, 1000.0, 1.0);
    std::thread mixer([&] {
        std::vector<float> out(loud.size());
        while (!stop.load()) inst->effectBlock(loud.data(), out.data(), kBlock, 2, false);
    });
    double lowest = 1.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int n = 0; (n < 2000 || lowest >= 1.0) && std::chrono::steady_clock::now() < until; ++n) {
        lowest = std::min(lowest, static_cast<double>(meter().rms[0]));
        inst->setFloat(param("Threshold"), -10.0f - static_cast<float>(n % 20));
    }
    stop = true;
    mixer.join();
    EXPECT_LT(lowest, 1.0);
}

}  // namespace
