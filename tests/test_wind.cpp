// ZEL Wind through the host: its parameter table and display strings, silence from the first sample at
// Intensity 0, the level envelope against Intensity and Gustiness, whistles that climb with the force, the
// direction bias, determinism and finite output at every extreme.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ambience_support.h"
#include "zel_environment.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

class WindTest : public AmbienceTest {
protected:
    void SetUp() override { load("wind"); }
};

constexpr Take kMono{48000, FMOD_SPEAKERMODE_MONO, 512};

// Mean and standard deviation of a mono signal's RMS in windows of `window` samples.
struct Envelope {
    double mean;
    double deviation;
};

Envelope envelope(const std::vector<float>& x, std::size_t window) {
    std::vector<double> levels;
    for (std::size_t from = 0; from + window <= x.size(); from += window)
        levels.push_back(rms(slice(x, from, from + window)));
    double mean = 0.0;
    for (double l : levels) mean += l;
    mean /= static_cast<double>(levels.size());
    double var = 0.0;
    for (double l : levels) var += (l - mean) * (l - mean);
    return {mean, std::sqrt(var / static_cast<double>(levels.size()))};
}

// ---- Description and parameters ----

TEST_F(WindTest, DescribesItselfAsAGeneratorWithEighteenParameters) { expectGenerator("ZEL Wind", 0x00020001u, 18); }

TEST_F(WindTest, ParameterTableIsWordForWord) {
    const FMOD_DSP_PARAMETER_TYPE I = FMOD_DSP_PARAMETER_TYPE_INT;
    const std::vector<float> none;
    const ParamRow rows[18] = {
        {"Intensity", "%", 0, 100, 40, none, none,
         "Overall strength: level, how often gusts come, how bright they get. 0 is silent. Default = 40"},
        {"Gustiness", "%", 0, 100, 50, none, none, "Depth of the slow rise and fall. 0 = steady. Default = 50"},
        {"Gust Rate", "Hz", 0.02f, 2, 0.2f, none, none, "How quickly gusts come and go. 0.02 to 2 Hz. Default = 0.2"},
        {"Tone", "Hz", 200, 4000, 800, {200, 800, 4000}, {0, 0.6f, 1.3f},
         "Centre of the main flow band. 200 to 4000 Hz. Default = 800"},
        {"Whistle", "%", 0, 100, 20, none, none,
         "Level of the whistling resonances that climb with each gust. Default = 20"},
        {"Rumble", "%", 0, 100, 30, none, none, "The low band. Default = 30"},
        {"Width", "%", 0, 100, 70, none, none,
         "How independent the channels are: 0 = one stream everywhere, 100 = each its own. Default = 70"},
        {"Level", "dB", -60, 12, -12, none, none,
         "Output level; 0 dB at full strength is about -12 dBFS RMS. Default = -12"},
        {"Format", I, "", 0, 4, 1,
         "Output layout: Mono, Stereo, Quad, 5.1, 7.1. Match the project's output format. Default = Stereo",
         {"Mono", "Stereo", "Quad", "5.1", "7.1"}},
        {"Environment", I, "", 0, 9, 0,
         "The place: sets the layers, resonances, gust shape and muffling. Crossfades over 0.4 s. Default = Open "
         "Field",
         {"Open Field", "Forest", "Sand Dunes", "Valley Low", "Valley High", "Mountain", "Coast", "Manor", "Cave",
          "Snowfield"}},
        {"Debris", "%", 0, 100, 30, none, none,
         "The environment's particle layer: leaves, sand grains, snow, spray, dust. Default = 30"},
        {"Squalls", "%", 0, 100, 0, none, none,
         "Short violent broadband bursts riding on the gusts; Mountain and Valley High add some of their own. "
         "Default = 0"},
        {"Gust Attack", "%", 0, 100, 30, none, none, "Gust onset: 0 a slow swell, 100 a sharp front. Default = 30"},
        {"Whistle Tone", "Hz", 150, 4000, 800, {150, 800, 4000}, {0, 0.5f, 1},
         "Centre of the whistling resonances; the environment sets their spread and sharpness. 150 to 4000 Hz. "
         "Default = 800"},
        {"Drift", "%", 0, 100, 0, none, none,
         "Minutes-scale wander of the strength on its own, up to +-50 %. Default = 0"},
        {"Direction", "deg", -180, 180, 0, none, none,
         "Where the wind comes from: 0 front, +90 right, 180 behind. A pan bias in stereo, ignored in mono. "
         "Default = 0"},
        {"LFE Level", "%", 0, 100, 0, none, none, "Send to the .1 channel (5.1 and 7.1 only). Default = 0"},
        {"LFE Cut", "Hz", 40, 200, 80, none, none, "Low-pass on the LFE send. 40 to 200 Hz. Default = 80"},
    };
    for (int i = 0; i < 18; ++i) expectParam(*lib.description()->paramdesc[i], rows[i]);
}

TEST_F(WindTest, DisplayStrings) {
    expectDisplays({
        {"Direction", 90, "90 deg"},
        {"Direction", -180, "-180 deg"},
        {"Gust Rate", 0.2f, "0.20 Hz"},
        {"Tone", 4000, "4000 Hz"},
        {"Whistle Tone", 150, "150 Hz"},
        {"Level", -12, "-12.0 dB"},
        {"Gust Attack", 30, "30 %"},
        {"Environment", 10, "Snowfield"},
        {"Environment", 4, "Valley High"},
        {"Format", 3, "5.1"},
    });
    float f = 0.0f;
    FMOD_BOOL b = 1;
    EXPECT_EQ(inst->getFloat(param("Environment"), &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getBool(0, &b), FMOD_ERR_INVALID_PARAM);
}

// ---- The sound ----

TEST_F(WindTest, IntensityZeroIsSilentFromTheFirstSample) {
    // Set before the first block, as FMOD sets an event up: no burst while the strength ramps down from 40 %.
    for (const char* env : {"Open Field", "Mountain", "Snowfield"}) {
        SCOPED_TRACE(env);
        EXPECT_EQ(peak(play({{"Intensity", "0"}, {"Environment", env}, {"Squalls", "100"}, {"LFE Level", "100"},
                             {"Format", "5.1"}},
                            0.5, {48000, FMOD_SPEAKERMODE_5POINT1, 512})),
                  0.0);
    }
}

TEST_F(WindTest, IntensityAndGustinessShapeTheLevelEnvelope) {
    // The flow band alone, fast gusts so that many come and go within the render.
    auto flow = [&](const char* intensity, const char* gustiness) {
        return envelope(play({{"Format", "Mono"}, {"Whistle", "0"}, {"Debris", "0"}, {"Rumble", "0"},
                              {"Gust Rate", "1"}, {"Intensity", intensity}, {"Gustiness", gustiness}},
                             20.0, kMono),
                        4800);
    };
    // Gustiness 0 holds the strength steady at Intensity; Gustiness 100 makes it follow the gust from nothing
    // to full, lower on average and far more variable.
    const Envelope steady = flow("60", "0");
    const Envelope gusty = flow("60", "100");
    EXPECT_LT(gusty.mean, 0.8 * steady.mean);
    EXPECT_GT(gusty.deviation / gusty.mean, 2.5 * steady.deviation / steady.mean);

    // The strength scales with Intensity, and the flow's level with its power 1.5: three times the Intensity is
    // about five times the level, with the swings growing alike.
    const Envelope light = flow("30", "50");
    const Envelope strong = flow("90", "50");
    EXPECT_GT(strong.mean, 3.5 * light.mean);
    EXPECT_LT(strong.mean, 8.0 * light.mean);
    EXPECT_GT(strong.deviation, 3.0 * light.deviation);
}

TEST_F(WindTest, WhistlesClimbWithTheStrength) {
    // A steady wind with the flow band moved low: the strongest tone between 700 Hz and 2.2 kHz is the first
    // whistle, at (force x 0.6 + 1) x 800 Hz in Open Field.
    auto whistle = [&](const char* intensity) {
        const std::vector<float> x = play({{"Format", "Mono"}, {"Tone", "200"}, {"Whistle", "100"}, {"Debris", "0"},
                                           {"Rumble", "0"}, {"Gustiness", "0"}, {"Intensity", intensity}},
                                          4.0, kMono);
        const std::vector<double> spectrum = powerSpectrum(x, 4096);
        std::size_t best = 0;
        for (std::size_t k = 60; k < 188; ++k)  // 700 Hz to 2.2 kHz in bins of 11.7 Hz
            if (spectrum[k] > spectrum[best]) best = k;
        return static_cast<double>(best) * kRate / 4096.0;
    };
    const double light = whistle("30");
    const double strong = whistle("100");
    EXPECT_NEAR(light, 800.0 * (1.0 + 0.6 * 0.28), 40.0);
    EXPECT_NEAR(strong, 800.0 * (1.0 + 0.6 * 0.93), 60.0);
}

TEST_F(WindTest, DirectionFocusesTheWindTowardsItsAzimuth) {
    struct Case {
        const char* format;
        FMOD_SPEAKERMODE mixer;
        int layout;
        const char* direction;
    };
    const Case cases[] = {
        {"Stereo", FMOD_SPEAKERMODE_STEREO, 1, "90"},
        {"5.1", FMOD_SPEAKERMODE_5POINT1, 3, "90"},
        {"5.1", FMOD_SPEAKERMODE_5POINT1, 3, "180"},
        {"7.1", FMOD_SPEAKERMODE_7POINT1, 4, "-120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " from " + c.direction);
        const zel::Layout& layout = zel::layoutFor(c.layout);
        // The rumble reaches every channel alike; independent channels show the bias in their powers.
        const std::vector<float> x = play({{"Format", c.format}, {"Direction", c.direction}, {"Rumble", "0"},
                                           {"Width", "100"}, {"Gustiness", "0"}, {"Intensity", "70"}},
                                          6.0, {48000, c.mixer, 512});
        const std::vector<double> power = channelPowers(x, layout.channels);
        float dir[zel::kMaxLayoutChannels], bed[zel::kMaxLayoutChannels];
        zel::directionWeights(layout, std::stof(c.direction), 0.5f, dir);
        zel::bedWeights(layout, bed);
        int loudest = 0;
        for (int ch = 0; ch < layout.channels; ++ch)
            if (ch != layout.lfeIndex && dir[ch] * bed[ch] > dir[loudest] * bed[loudest]) loudest = ch;
        for (int ch = 0; ch < layout.channels; ++ch) {
            if (ch == layout.lfeIndex) {
                EXPECT_EQ(power[static_cast<std::size_t>(ch)], 0.0);
                continue;
            }
            const double expected = 20.0 * std::log10(dir[ch] * bed[ch] / (dir[loudest] * bed[loudest]));
            const double got = 10.0 * std::log10(power[static_cast<std::size_t>(ch)] /
                                                 power[static_cast<std::size_t>(loudest)]);
            EXPECT_NEAR(got, expected, 0.75) << "channel " << ch;
        }
    }
}

TEST_F(WindTest, SameSettingsGiveTheSameWind) {
    const Settings s = {{"Intensity", "80"}, {"Drift", "100"},    {"Squalls", "60"},   {"Environment", "Snowfield"},
                        {"Format", "Quad"},  {"Direction", "45"}, {"Gust Rate", "1.5"}};
    const Take quad{48000, FMOD_SPEAKERMODE_QUAD, 512};
    const std::vector<float> a = play(s, 5.0, quad);
    EXPECT_GT(rms(a), 1e-3);
    EXPECT_EQ(a, play(s, 5.0, quad));
    // With the parameters held, where the blocks and chunks fall changes nothing either.
    EXPECT_EQ(a, play(s, 5.0, {48000, FMOD_SPEAKERMODE_QUAD, 300}));
}

TEST_F(WindTest, StaysFiniteAtEveryExtreme) {
    const FMOD_DSP_DESCRIPTION* d = lib.description();
    const Take surround{48000, FMOD_SPEAKERMODE_5POINT1, 512};
    // Each float parameter at either end of its range, the others at their defaults.
    for (int i = 0; i < d->numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d->paramdesc[i];
        if (p.type != FMOD_DSP_PARAMETER_TYPE_FLOAT) continue;
        for (float v : {p.floatdesc.min, p.floatdesc.max}) {
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(v));
            const std::vector<float> x = play({{"Format", "5.1"}, {p.name, std::to_string(v)}}, 1.0, surround);
            ASSERT_TRUE(allFinite(x));
            EXPECT_LE(peak(x), 2.0);
        }
    }
    // Everything at its top or its bottom, in every place, at the lowest and highest rates.
    const char* places[] = {"Open Field", "Forest", "Sand Dunes", "Valley Low", "Valley High",
                            "Mountain",   "Coast",  "Manor",      "Cave",       "Snowfield"};
    for (bool top : {false, true}) {
        for (const char* place : places) {
            Settings s = {{"Format", "7.1"}, {"Environment", place}};
            for (int i = 0; i < d->numparameters; ++i) {
                const FMOD_DSP_PARAMETER_DESC& p = *d->paramdesc[i];
                if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT)
                    s.push_back({p.name, std::to_string(top ? p.floatdesc.max : p.floatdesc.min)});
            }
            for (int rate : {8000, 192000}) {
                SCOPED_TRACE(std::string(place) + (top ? " top " : " bottom ") + std::to_string(rate));
                const std::vector<float> x = play(s, 0.5, {rate, FMOD_SPEAKERMODE_7POINT1, 1024});
                ASSERT_TRUE(allFinite(x));
                EXPECT_LE(peak(x), 2.0);
                if (top) {
                    EXPECT_GT(rms(x), 1e-3);
                }
            }
        }
    }
}

}  // namespace

namespace {

// ---- Resting while silent ----

// A silent wind skips its frames, and must wake to exactly what it would have played had it rendered them. Each
// script sounds, falls silent long enough to rest, moves what a silent wind still moves, and sounds again; what
// wakes tells whether the rest moved the gust and the walkers (the strength's flutter, the drift with Drift up,
// the whistles' wobbles, the debris flutter), the surge (on the coast, where it dips the strength), the squalls
// (which come unheard while there is no wind) and the stream.
struct WindWake {
    const char* name;
    std::vector<zel::test::ScriptStep> script;
};

const WindWake kWindWakes[] = {
    {"coast, squalls and drift",
     {{{{"Environment", "Coast"}, {"Intensity", "70"}, {"Squalls", "80"}, {"Drift", "100"}}, 1.0},
      {{{"Intensity", "0"}}, 3.0},
      {{{"Intensity", "60"}}, 1.5}}},
    // Moved while silent: the level, the layout, the whistles' pitch (a long glide) and the place, whose own
    // squalls keep coming while it rests; then, resting, how the gusts come.
    {"moves while silent",
     {{{{"Intensity", "50"}, {"Whistle", "80"}}, 1.0},
      {{{"Intensity", "0"}}, 1.0},
      {{{"Level", "-3"}, {"Format", "5.1"}, {"Whistle Tone", "2000"}, {"Environment", "Mountain"}}, 2.0},
      {{{"Gust Rate", "2"}, {"Gust Attack", "100"}}, 1.0},
      {{{"Intensity", "80"}}, 1.0}}},
    {"silent from the start", {{{{"Intensity", "0"}, {"Debris", "100"}}, 2.0}, {{{"Intensity", "40"}}, 1.0}}},
    // Silent for less than the muffle takes to ring out: no rest, and the wind goes on as it was.
    {"back before it could rest",
     {{{{"Intensity", "60"}}, 0.5}, {{{"Intensity", "0"}}, 0.011}, {{{"Intensity", "60"}}, 0.5}}},
};

TEST(WindRest, WakesAsIfItHadRun) {
    for (const WindWake& w : kWindWakes) {
        SCOPED_TRACE(w.name);
        zel::test::expectWakesAsIfItRan("wind", w.script);
    }
}

}  // namespace
