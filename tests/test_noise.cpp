// ZEL Noise through the host: its parameter table, the colours' slopes, cuts and tilt, textures, hum, room
// crossfade, LFE send, channel width, determinism and behaviour at the extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

class NoiseTest : public PluginTest {
protected:
    void SetUp() override { load("noise"); }

    // The bed muted by its band gate (a low cut above the high cut), leaving textures, hum and LFE.
    void muteBed() {
        set("Low Cut", 2000.0f);
        set("High Cut", 1000.0f);
    }

    // Mean power density of the non-LFE channels between lo and hi hertz over 1024 frames from `from`, in dB.
    static double fieldBandDb(const std::vector<float>& x, int channels, int lfe, std::size_t from, double lo,
                              double hi) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
            if (c == lfe) continue;
            const std::vector<double> s = powerSpectrum(slice(channel(x, channels, c), from, from + 1024), 1024);
            sum += std::pow(10.0, bandDensityDb(s, kRate, lo, hi) / 10.0);
        }
        return 10.0 * std::log10(sum / (channels - 1));
    }
};

// ---- Description and parameters ----

TEST_F(NoiseTest, DescribesItselfAsAGeneratorWithTwentyTwoParameters) {
    const FMOD_DSP_DESCRIPTION* d = lib.description();
    EXPECT_STREQ(d->name, "ZEL Noise");
    EXPECT_EQ(d->version, 0x00020001u);
    EXPECT_EQ(d->numinputbuffers, 0);
    EXPECT_EQ(d->numoutputbuffers, 1);
    EXPECT_EQ(d->numparameters, 22);
    EXPECT_EQ(d->setparameterdata, nullptr);
    EXPECT_EQ(d->getparameterdata, nullptr);
}

TEST_F(NoiseTest, ParameterTableMatchesItsDesign) {
    const FMOD_DSP_PARAMETER_TYPE F = FMOD_DSP_PARAMETER_TYPE_FLOAT, I = FMOD_DSP_PARAMETER_TYPE_INT;
    const zel::test::ParamRow rows[22] = {
        {"Colour", I, "", 0, 4, 1},
        {"Low Cut", F, "Hz", 20, 2000, 20},
        {"High Cut", F, "Hz", 500, 20000, 20000},
        {"Breath", F, "%", 0, 100, 0},
        {"Breath Rate", F, "Hz", 0.02f, 2, 0.1f},
        {"Texture", I, "", 0, 7, 0},
        {"Texture Amount", F, "%", 0, 100, 30},
        {"Width", F, "%", 0, 100, 100},
        {"Level", F, "dB", -60, 12, -18},
        {"Format", I, "", 0, 4, 1},
        {"Room", I, "", 0, 9, 0},
        {"Room Amount", F, "%", 0, 100, 50},
        {"Tilt", F, "dB", -12, 12, 0},
        {"Drift", F, "%", 0, 100, 0},
        {"Hum", F, "%", 0, 100, 0},
        {"Hum Pitch", F, "Hz", 30, 240, 50},
        {"LFE Level", F, "%", 0, 100, 0},
        {"LFE Cut", F, "Hz", 40, 200, 80},
        {"Texture Tone", F, "Hz", 100, 12000, 4000},
        {"Texture Tilt", F, "dB", -12, 12, 0},
        {"Texture Density", F, "%", 0, 100, 50},
        {"Texture Click", F, "%", 0, 100, 50},
    };
    const FMOD_DSP_DESCRIPTION* d = lib.description();
    for (int i = 0; i < 22; ++i) zel::test::expectParam(*d->paramdesc[i], rows[i]);
    EXPECT_STREQ(d->paramdesc[8]->description, "Output level; 0 dB is about -12 dBFS RMS. Default = -18");
    EXPECT_STREQ(d->paramdesc[13]->description,
                 "Minutes-scale wander of level (up to +-40 %) and of both cuts (up to half an octave). Default = 0");
    EXPECT_STREQ(d->paramdesc[20]->description,
                 "How often the texture's events come: 50 is the natural rate, 0 an eighth of it, 100 eight times. "
                 "Default = 50");
}

TEST_F(NoiseTest, PiecewiseMappingsHaveTheirPoints) {
    struct Mapping {
        int index;
        std::vector<float> values, positions;
    };
    const Mapping mappings[] = {
        {1, {20, 200, 2000}, {0, 1, 2}},
        {2, {500, 3000, 20000}, {0, 0.8f, 1.6f}},
        {15, {30, 60, 240}, {0, 0.33f, 1}},
        {18, {100, 1000, 12000}, {0, 0.48f, 1}},
    };
    for (const Mapping& m : mappings) {
        const auto& fd = lib.description()->paramdesc[m.index]->floatdesc;
        SCOPED_TRACE(m.index);
        zel::test::expectPiecewiseMapping(fd.mapping, m.values, m.positions);
    }
    EXPECT_EQ(lib.description()->paramdesc[4]->floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO);
}

TEST_F(NoiseTest, DisplayStrings) {
    struct Case {
        const char* name;
        float value;
        const char* shown;
    };
    const Case cases[] = {
        {"High Cut", 20000, "20.0 kHz"}, {"High Cut", 1000, "1.0 kHz"},  {"High Cut", 999, "999 Hz"},
        {"Texture Tone", 999, "999 Hz"}, {"Texture Tone", 4000, "4.0 kHz"}, {"Hum Pitch", 50, "50.0 Hz"},
        {"Breath Rate", 0.1f, "0.10 Hz"}, {"Low Cut", 20, "20 Hz"},      {"LFE Cut", 80, "80 Hz"},
        {"Level", -18, "-18.0 dB"},      {"Tilt", -3.25f, "-3.2 dB"},   {"Texture Tilt", 12, "12.0 dB"},
        {"Width", 100, "100 %"},         {"Texture Click", 50, "50 %"}, {"Level", 1e9f, "12.0 dB"},
        {"Level", -1e9f, "-60.0 dB"},
    };
    for (const Case& c : cases) {
        set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown) << c.name << " " << c.value;
    }
    const struct {
        const char* name;
        int value;
        const char* shown;
    } ints[] = {{"Colour", -1, "White"}, {"Colour", 3, "Blue"},         {"Texture", 9, "Rustle"},
                {"Texture", 0, "None"},  {"Room", 7, "Engine Room"},    {"Room", 12, "Void"},
                {"Format", 3, "5.1"},    {"Format", 99, "7.1"}};
    for (const auto& c : ints) {
        setInt(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown) << c.name << " " << c.value;
    }
}

TEST_F(NoiseTest, WrongTypesAndNanAreRefusedOrIgnored) {
    FMOD_BOOL b = 7;
    EXPECT_EQ(inst->getBool(param("Width"), &b), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(inst->setBool(0, true), FMOD_ERR_INVALID_PARAM);
    float f = 0.0f;
    EXPECT_EQ(inst->getFloat(param("Room"), &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setInt(param("Level"), 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setFloat(22, 1.0f), FMOD_ERR_INVALID_PARAM);

    set("Hum", 40.0f);
    EXPECT_EQ(inst->setFloat(param("Hum"), NAN), FMOD_OK);
    ASSERT_EQ(inst->getFloat(param("Hum"), &f), FMOD_OK);
    EXPECT_EQ(f, 40.0f);
}

// ---- The bed ----

// Slope of a long render's power density over octave bands from 125 Hz to 8 kHz, in dB per octave.
double octaveSlope(const std::vector<float>& x) {
    const std::vector<double> spectrum = powerSpectrum(x);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (double lo = 125.0; lo < 8000.0; lo *= 2.0, ++n) {
        const double octave = std::log2(lo / 125.0);
        const double db = bandDensityDb(spectrum, kRate, lo, 2.0 * lo);
        sx += octave, sy += db, sxx += octave * octave, sxy += octave * db;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

TEST_F(NoiseTest, EachColourHasItsSpectralSlope) {
    const struct {
        int colour;
        double dbPerOctave;
    } colours[] = {{0, 0.0}, {1, -3.0}, {2, -6.0}, {3, 3.0}, {4, 6.0}};
    set("Room Amount", 0.0f);
    set("Level", 0.0f);
    for (const auto& c : colours) {
        setInt("Colour", c.colour);
        int channels = 0;
        const std::vector<float> x = inst->render(static_cast<std::size_t>(3 * kRate), 1024, &channels);
        EXPECT_NEAR(octaveSlope(channel(x, channels, 0)), c.dbPerOctave, 0.5) << "colour " << c.colour;
    }
}

TEST_F(NoiseTest, CutsAndTiltShapeTheBed) {
    set("Room Amount", 0.0f);
    set("Level", 0.0f);
    setInt("Colour", 0);
    struct Case {
        float lowCut, highCut, tilt;
        double lo, hi;           // a band in hertz
        double refLo, refHi;     // a reference band
        double minDb, maxDb;     // the band's density against the reference's
    };
    const Case cases[] = {
        {1000, 20000, 0, 125, 250, 2000, 4000, -100, -20},    // below the low cut
        {20, 2000, 0, 12000, 16000, 500, 1000, -100, -20},    // above the high cut
        {20, 20000, 12, 9000, 11000, 90, 110, 9.5, 13},       // tilt +12: 10 kHz about 12 dB above 100 Hz
        {20, 20000, -12, 9000, 11000, 90, 110, -13, -9.5},
        {20, 20000, 0, 9000, 11000, 90, 110, -1, 1},
    };
    for (const Case& c : cases) {
        set("Low Cut", c.lowCut);
        set("High Cut", c.highCut);
        set("Tilt", c.tilt);
        int channels = 0;
        const std::vector<float> x = inst->render(static_cast<std::size_t>(2 * kRate), 1024, &channels);
        const std::vector<double> s = powerSpectrum(slice(channel(x, channels, 1), 4800, x.size()));
        const double diff = bandDensityDb(s, kRate, c.lo, c.hi) - bandDensityDb(s, kRate, c.refLo, c.refHi);
        EXPECT_GE(diff, c.minDb) << c.lowCut << " " << c.highCut << " " << c.tilt;
        EXPECT_LE(diff, c.maxDb) << c.lowCut << " " << c.highCut << " " << c.tilt;
    }
}

TEST_F(NoiseTest, WidthZeroSpreadsOneStreamWithAHalfCentre) {
    set("Width", 0.0f);
    set("Room Amount", 0.0f);
    setInt("Format", 3);
    inst->setMixerMode(FMOD_SPEAKERMODE_5POINT1);
    int channels = 0;
    const std::vector<float> x = inst->render(4096, 1024, &channels);
    ASSERT_EQ(channels, 6);
    const std::vector<float> front = channel(x, 6, 0);
    EXPECT_GT(rms(front), 1e-3);
    for (int c : {1, 4, 5}) EXPECT_EQ(channel(x, 6, c), front) << "channel " << c;
    const std::vector<float> centre = channel(x, 6, 2);
    for (std::size_t i = 0; i < front.size(); ++i) ASSERT_FLOAT_EQ(centre[i], 0.5f * front[i]);

    set("Width", 100.0f);
    const std::vector<float> y = inst->render(4096, 1024, &channels);
    EXPECT_NE(channel(y, 6, 0), channel(y, 6, 1));
}

// ---- Room ----

TEST_F(NoiseTest, RoomChangeGlidesOverPointFourSeconds) {
    // Void's 400 Hz roll-off takes the highs of the wet sound far down; seven independent channels steady
    // the reading of their level.
    setInt("Format", 4);
    inst->setMixerMode(FMOD_SPEAKERMODE_7POINT1);
    setInt("Colour", 0);
    set("Room Amount", 100.0f);
    set("Level", 0.0f);
    const std::size_t second = static_cast<std::size_t>(kRate);
    int channels = 0;
    std::vector<float> x = inst->render(second, 1024, &channels);
    setInt("Room", 9);
    const std::vector<float> after = inst->render(2 * second, 1024, &channels);
    x.insert(x.end(), after.begin(), after.end());
    ASSERT_EQ(channels, 8);

    auto highs = [&](double at) {
        return fieldBandDb(x, 8, 3, second + static_cast<std::size_t>(at * kRate), 4000.0, 8000.0);
    };
    const double before = highs(-0.2);
    const double settled = highs(1.5);
    const double total = before - settled;
    ASSERT_GT(total, 30.0);
    // Stepwise per chunk along a smoothstep: no window of 21 ms takes a large share of the change...
    double last = before;
    for (double at = 0.0; at < 0.6; at += 1024.0 / kRate) {
        const double level = highs(at);
        EXPECT_LT(std::fabs(level - last), total / 3.0) << "a step at " << at << " s";
        last = level;
    }
    // ...and the change takes 0.4 s: hardly begun after 0.2 s, complete after 0.45 s.
    EXPECT_NEAR(highs(0.0), before, 2.0);
    EXPECT_GT(highs(0.2), before - 3.0);
    EXPECT_NEAR(highs(0.45), settled, 3.0);
}

// ---- Textures ----

TEST_F(NoiseTest, EachTextureSoundsWhenSelectedAndIsSilentOtherwise) {
    muteBed();
    set("Level", 0.0f);
    set("Texture Amount", 100.0f);
    const struct {
        int texture;
        float click;
        bool audible;
    } cases[] = {{0, 50, false}, {1, 50, true}, {2, 50, true}, {3, 50, true}, {4, 50, true},
                 {5, 50, true},  {6, 50, true}, {7, 50, true}, {2, 0, false}};
    // Let the bed's filters ring out.
    inst->render(static_cast<std::size_t>(kRate / 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texture);
        set("Texture Click", c.click);
        setInt("Texture", c.texture);
        int channels = 0;
        const std::vector<float> x = inst->render(static_cast<std::size_t>(3 * kRate), 1024, &channels);
        const std::vector<float> left = channel(x, channels, 0);
        if (c.audible) {
            EXPECT_GT(toDb(rms(left)), -45.0);
        } else {
            EXPECT_LT(peak(slice(left, 256, left.size())), 1e-6);
        }
        // Deselected, the texture stops at the next chunk.
        setInt("Texture", 0);
        const std::vector<float> quiet = inst->render(4096);
        EXPECT_LT(peak(slice(quiet, 512, quiet.size())), 1e-6);
    }
}

TEST_F(NoiseTest, DecayingTexturesLeaveNoDenormals) {
    // Alone on the output, the decays of the clicks (with Click turned to 0 after they rang) and of the
    // static's envelope through a long closed gap must end in silence, not in denormals.
    muteBed();
    set("Level", 0.0f);
    set("Texture Amount", 100.0f);
    set("Texture Density", 0.0f);
    for (int texture : {2, 5, 6}) {
        SCOPED_TRACE(texture);
        setInt("Texture", texture);
        set("Texture Click", 50.0f);
        inst->render(static_cast<std::size_t>(kRate));
        set("Texture Click", 0.0f);
        const std::vector<float> x = inst->render(static_cast<std::size_t>(4 * kRate));
        EXPECT_EQ(std::count_if(x.begin(), x.end(), [](float v) { return std::fpclassify(v) == FP_SUBNORMAL; }), 0);
    }
}

// The Vinyl's rumble and surface noise reach far below hearing, where most of their power would only use up
// headroom and move speaker cones: at most a tenth of the texture's power lies below 20 Hz. Its crackle and
// rumble keep their balance: the octaves from 20 Hz up stand about 9, 7 and 2.5 dB above the octave at 1 kHz,
// within 1 dB.
TEST_F(NoiseTest, VinylKeepsItsPowerWhereItIsHeard) {
    muteBed();
    set("Level", 0.0f);
    set("Texture Amount", 100.0f);
    setInt("Texture", 3);
    int channels = 0;
    const std::vector<float> x = inst->render(static_cast<std::size_t>(30 * kRate), 1024, &channels);
    constexpr int kSize = 16384;  // bins of 2.9 Hz
    const std::vector<double> p = powerSpectrum(slice(channel(x, channels, 0), kRate, 30 * kRate), kSize);
    const auto power = [&](double lo, double hi) {
        double sum = 0.0;
        for (std::size_t k = 1; k < p.size(); ++k) {
            const double f = static_cast<double>(k) * kRate / kSize;
            if (f >= lo && f < hi) sum += p[k];
        }
        return sum;
    };
    EXPECT_LT(power(0.0, 20.0) / power(0.0, kRate / 2), 0.1);
    const double surface = power(630.0, 1250.0);
    const struct {
        double lo, hi, aboveSurfaceDb;
    } octaves[] = {{20.0, 40.0, 9.0}, {40.0, 80.0, 6.9}, {80.0, 160.0, 2.5}};
    for (const auto& o : octaves)
        EXPECT_NEAR(10.0 * std::log10(power(o.lo, o.hi) / surface), o.aboveSurfaceDb, 1.0) << o.lo << " Hz";
}

// ---- Hum ----

TEST_F(NoiseTest, HumSoundsAtItsPitchWithTwoOvertones) {
    muteBed();
    set("Level", 0.0f);
    set("Hum", 100.0f);
    for (float pitch : {30.0f, 50.0f, 120.0f, 240.0f}) {
        SCOPED_TRACE(pitch);
        set("Hum Pitch", pitch);
        int channels = 0;
        const std::vector<float> x = inst->render(static_cast<std::size_t>(1.5 * kRate), 1024, &channels);
        const std::vector<float> tail = slice(channel(x, channels, 0), static_cast<std::size_t>(kRate / 2), x.size());
        const double second = dominantFrequency(tail, kRate, 1.9 * pitch, 2.1 * pitch);
        const double third = dominantFrequency(tail, kRate, 2.9 * pitch, 3.1 * pitch);
        EXPECT_NEAR(second / pitch, 2.0, 0.01);
        EXPECT_NEAR(third / pitch, 3.0, 0.015);
        EXPECT_NEAR(toneLevel(tail, second, kRate), 0.4 * 0.46, 0.03);
        EXPECT_NEAR(toneLevel(tail, third, kRate), 0.25 * 0.46, 0.02);
    }
}

TEST_F(NoiseTest, HumBeatsSlowlyAgainstItsTwin) {
    muteBed();
    set("Level", 0.0f);
    set("Hum", 100.0f);
    set("Hum Pitch", 50.0f);
    int channels = 0;
    const std::vector<float> left = channel(inst->render(static_cast<std::size_t>(10 * kRate), 1024, &channels), 2, 0);
    // A 50 Hz tone and one at 50.2 Hz beat once every 5 s: the fundamental swells and all but vanishes.
    double lo = 1e9, hi = 0.0;
    const std::size_t window = static_cast<std::size_t>(kRate / 2);
    for (std::size_t start = 0; start + window <= left.size(); start += window / 2) {
        const double l = toneLevel(slice(left, start, start + window), 50.1, kRate);
        lo = std::min(lo, l);
        hi = std::max(hi, l);
    }
    EXPECT_GT(hi, 0.75);
    EXPECT_LT(lo, 0.2);
}

// ---- LFE ----

TEST_F(NoiseTest, LfeChannelCarriesOnlyLowRumble) {
    set("Level", 0.0f);
    const struct {
        FMOD_SPEAKERMODE mode;
        int format;
        int channels;
        float cut;
    } cases[] = {{FMOD_SPEAKERMODE_5POINT1, 3, 6, 80}, {FMOD_SPEAKERMODE_7POINT1, 4, 8, 40},
                 {FMOD_SPEAKERMODE_7POINT1, 4, 8, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        inst->setMixerMode(c.mode);
        setInt("Format", c.format);
        set("LFE Cut", c.cut);
        set("LFE Level", 0.0f);
        int channels = 0;
        std::vector<float> x = inst->render(8192, 1024, &channels);
        ASSERT_EQ(channels, c.channels);
        // After the first block, over which the send may still glide down from an earlier one.
        EXPECT_EQ(peak(slice(channel(x, channels, 3), 1024, 8192)), 0.0) << "no send at LFE Level 0";

        set("LFE Level", 100.0f);
        x = inst->render(static_cast<std::size_t>(4 * kRate), 1024, &channels);
        const std::vector<float> lfe = slice(channel(x, channels, 3), static_cast<std::size_t>(kRate / 2), x.size());
        EXPECT_GT(rms(lfe), 1e-3);
        const std::vector<double> s = powerSpectrum(lfe, 4096);
        const double pass = bandDensityDb(s, kRate, 15.0, 0.7 * c.cut);
        EXPECT_LT(bandDensityDb(s, kRate, 4.0 * c.cut, 16.0 * c.cut), pass - 40.0);
        EXPECT_GT(rms(channel(x, channels, 0)), 1e-3) << "the bed still sounds beside it";
    }
}

// ---- Determinism and robustness ----

void allFeatures(const std::function<void(const std::string&, float)>& set,
                 const std::function<void(const std::string&, int)>& setInt) {
    setInt("Texture", 6);
    setInt("Room", 3);
    setInt("Colour", 3);
    set("Hum", 60.0f);
    set("Breath", 80.0f);
    set("Drift", 100.0f);
    set("Width", 40.0f);
    set("LFE Level", 50.0f);
}

TEST_F(NoiseTest, SameSettingsGiveTheSameSoundInEveryInstance) {
    allFeatures([this](const std::string& n, float v) { set(n, v); },
                [this](const std::string& n, int v) { setInt(n, v); });
    const std::vector<float> a = inst->render(static_cast<std::size_t>(kRate), 1024);

    // A second instance with its blocks cut finer, on the same 256-frame chunk boundaries.
    zel::host::Instance other(lib, 48000, FMOD_SPEAKERMODE_STEREO);
    ASSERT_EQ(other.create(), FMOD_OK);
    allFeatures([&](const std::string& n, float v) { ASSERT_EQ(other.setFloat(param(n), v), FMOD_OK); },
                [&](const std::string& n, int v) { ASSERT_EQ(other.setInt(param(n), v), FMOD_OK); });
    const std::vector<float> b = other.render(static_cast<std::size_t>(kRate), 256);
    EXPECT_EQ(a, b);

    // A reset clears the sound but does not restart the stream: the next bed is a new one.
    other.reset();
    const std::vector<float> c = other.render(4096, 256);
    ASSERT_EQ(other.release(), FMOD_OK);
    EXPECT_GT(rms(c), 1e-4);
    EXPECT_NE(c, slice(a, 0, c.size()));
}

TEST_F(NoiseTest, OutputStaysFiniteAndBoundedAtExtremes) {
    using Setup = std::function<void()>;
    const Setup setups[] = {
        [this] {
            for (int i = 0; i < 22; ++i) {
                float f;
                if (inst->getFloat(i, &f) == FMOD_OK) inst->setFloat(i, 1e9f);
                else inst->setInt(i, 99);
            }
        },
        [this] {
            for (int i = 0; i < 22; ++i) {
                float f;
                if (inst->getFloat(i, &f) == FMOD_OK) inst->setFloat(i, -1e9f);
                else inst->setInt(i, -1);
            }
        },
        [this] {
            set("Level", 12.0f);
            set("Room Amount", 100.0f);
            setInt("Room", 6);
            set("Tilt", -12.0f);
            setInt("Colour", 2);
            set("Low Cut", 20.0f);
        },
    };
    for (int rate : {8000, 48000, 192000}) {
        for (const Setup& setup : setups) {
            for (int texture = 1; texture <= 7; texture += 3) {
                inst->release();
                inst = std::make_unique<zel::host::Instance>(lib, rate, FMOD_SPEAKERMODE_7POINT1);
                ASSERT_EQ(inst->create(), FMOD_OK);
                setup();
                setInt("Texture", texture);
                set("Texture Density", 100.0f);
                set("Texture Click", 100.0f);
                setInt("Format", 4);
                int channels = 0;
                const std::vector<float> x = inst->render(static_cast<std::size_t>(rate / 2), 1024, &channels);
                ASSERT_TRUE(allFinite(x)) << rate << " texture " << texture;
                EXPECT_LE(peak(x), 2.0) << rate << " texture " << texture;
                EXPECT_GT(peak(x), 0.0) << rate << " texture " << texture;
            }
        }
    }
}

}  // namespace

namespace {

// ---- Resting while silent ----

// A Noise whose band is closed skips its frames, and must wake to exactly what it would have played had it
// rendered them. Each script sounds, closes the band long enough to rest, moves what a silent bed still moves,
// and opens it again; what wakes tells whether the rest moved the walkers (the drift of level and cuts, the
// breath, the room's wandering modes, the hum's wobble) and the stream.
struct NoiseWake {
    const char* name;
    std::vector<zel::test::ScriptStep> script;
};

const zel::test::ScriptStep::Settings kClosed = {{"Low Cut", "2000"}, {"High Cut", "500"}};
const zel::test::ScriptStep::Settings kOpen = {{"Low Cut", "20"}, {"High Cut", "20000"}};

zel::test::ScriptStep::Settings with(zel::test::ScriptStep::Settings a, const zel::test::ScriptStep::Settings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A room's high-pass rings out to exact zeros only slowly (seconds, the lower its cutoff), so the rooms here cut
// high and the silences are long.
const NoiseWake kNoiseWakes[] = {
    {"room, breath, drift and hum",
     {{{{"Room", "Chapel"}, {"Breath", "100"}, {"Breath Rate", "2"}, {"Drift", "100"}}, 1.0},
      {kClosed, 3.0},
      {with(kOpen, {{"Hum", "60"}}), 1.0}}},
    // Moved while closed: the level, the tilt, the layout, the breath's rate and the room, which fades before it
    // rests.
    {"moves while silent",
     {{{{"Colour", "Brown"}, {"Room", "Chapel"}, {"Breath", "100"}}, 1.0},
      {kClosed, 2.0},
      {{{"Level", "-6"}, {"Tilt", "6"}, {"Format", "5.1"}, {"Room", "Attic"}}, 4.0},
      {{{"Breath Rate", "2"}}, 1.0},
      {kOpen, 1.0}}},
    {"silent from the start", {{kClosed, 2.0}, {kOpen, 0.5}}},
    // The Static's gates stand still while no texture plays, and a density changed meanwhile rescales what is left
    // of them, resting or not.
    {"a density moved while silent",
     {{{{"Texture", "Static"}, {"Texture Density", "0"}}, 1.0},
      {with(kClosed, {{"Texture", "None"}}), 2.0},
      {{{"Texture Density", "100"}}, 1.0},
      {with(kOpen, {{"Texture", "Static"}}), 1.0}}},
    // The cuts' drift walks so slowly that its value stands still between targets, drawn every 25 to 75 s: a
    // minute and more closed puts the next target in the rest or just after it.
    {"a slow walker's next target", {{with(kClosed, {{"Format", "Mono"}}), 70.0}, {kOpen, 10.0}}},
    // Closed for less than the tilt takes to ring out: no rest, and the bed goes on as it was.
    {"back before it could rest", {{{}, 0.5}, {kClosed, 0.011}, {kOpen, 0.5}}},
    // A texture turned all the way down rests with the bed, its events running on unheard: turned up again, its
    // thumps, pops and surface carry on where they would be, the LFE's speaker skipped in its draws.
    {"a texture turned down",
     {{with(kClosed, {{"Texture", "Vinyl"}, {"Texture Amount", "100"}, {"Format", "5.1"}}), 1.0},
      {{{"Texture Amount", "0"}}, 3.0},
      {{{"Texture Amount", "100"}}, 1.0}}},
    // Switched while turned down: the Static's gates and the Hiss's walker run through the rest, and the Vinyl's
    // cut, which does not run under another texture, keeps what it held.
    {"a texture switched while turned down",
     {{with(kClosed, {{"Texture", "Vinyl"}, {"Texture Amount", "100"}}), 1.0},
      {{{"Texture Amount", "0"}, {"Texture", "Static"}}, 2.0},
      {{{"Texture", "Hiss"}}, 1.0},
      {{{"Texture Amount", "100"}}, 1.0},
      {{{"Texture", "Vinyl"}}, 1.0}}},
};

// A second of sound, then a change that silences it, after which the Noise must fall silent and rest.
struct NoiseFall {
    const char* name;
    std::vector<zel::test::ScriptStep> script;
    double lateBy;  // how much later the fall may begin at the largest block, for a change that glides over it
};

const NoiseFall kNoiseFalls[] = {
    // The room's slow high-pass, its states flushed one at a time, once held the output near 1e-19 for half a
    // minute with Drift at 100.
    {"the band closed", {{{{"Drift", "100"}}, 1.0}, {kClosed, 6.0}}, 0.0},
    // The Vinyl's 20 Hz subsonic cut, flushed state by state, held it between 4e-21 and 1e-19 for 47 s. Texture
    // Amount glides over FMOD's block, so at 1024 frames the fall begins 21 ms after the change.
    {"the Vinyl alone turned down",
     {{with(kClosed, {{"Texture", "Vinyl"}, {"Texture Amount", "100"}}), 1.0}, {{{"Texture Amount", "0"}}, 6.0}},
     1024.0 / 48000.0},
};

// Silenced after sounding, the Noise rings out through its tilts, its room and the Vinyl's cut to exact silence
// within a second, whatever the block size, and rests from the first block that starts silent, as a closed gate
// does: the twin built never to rest counts the frames it would have rested through.
TEST(NoiseRest, FallsSilentAndRestsAtTheSameTimeAtEveryBlockSize) {
    for (const NoiseFall& fall : kNoiseFalls) {
        SCOPED_TRACE(fall.name);
        std::vector<double> silentAt;
        for (unsigned block : {64u, 256u, 1024u}) {
            SCOPED_TRACE(block);
            const zel::test::ScriptRender r = zel::test::renderScript(ZEL_PLUGIN_DIR, "noise", fall.script, 48000,
                                                                      block, FMOD_SPEAKERMODE_STEREO);
            const std::size_t frames = r.samples.size() / static_cast<std::size_t>(r.channels);
            const std::size_t silentFrom = zel::test::audibleFrames(r.samples, r.channels, 0.0f);
            silentAt.push_back(static_cast<double>(silentFrom) / 48000.0);
            EXPECT_LT(silentFrom, 2u * 48000u);
            const std::size_t firstSilentBlock = (silentFrom + block - 1) / block * block;
            EXPECT_GE(zel::test::renderNeverResting("noise", fall.script, 48000, block).restingFrames,
                      frames - std::min(frames, firstSilentBlock + block));
        }
        const auto [earliest, latest] = std::minmax_element(silentAt.begin(), silentAt.end());
        EXPECT_LT(*latest - *earliest, 0.01 + fall.lateBy);
    }
}

TEST(NoiseRest, WakesAsIfItHadRun) {
    for (const NoiseWake& w : kNoiseWakes) {
        SCOPED_TRACE(w.name);
        zel::test::expectWakesAsIfItRan("noise", w.script);
    }
}

}  // namespace
