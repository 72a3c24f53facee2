// ZEL Rain through the host: its parameter table and display strings, drop density and level against
// Intensity, the surfaces and covers, drips that linger, thunder at its rate with decaying rolls, the LFE
// send, determinism and finite output at the heaviest settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ambience_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

class RainTest : public AmbienceTest {
protected:
    void SetUp() override { load("rain"); }

    // Only the near drops, one channel: no bed, shower, drips or thunder.
    static Settings dropsOnly(Settings more) {
        Settings s = {{"Format", "Mono"}, {"Bed", "0"}, {"Shower", "0"}, {"Drips", "0"}, {"Thunder", "0"}};
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }

    // Thunder alone: no rain at all (Intensity 0 also stops the drips), strikes evenly spaced.
    static Settings thunderOnly(Settings more) {
        Settings s = {{"Intensity", "0"}, {"Thunder", "100"}, {"Thunder Spread", "0"}, {"Level", "-40"}};
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }
};

constexpr Take kMono{48000, FMOD_SPEAKERMODE_MONO, 512};

// Onsets of a mono signal: samples at or above `threshold` with none such in the `quiet` samples before.
std::vector<std::size_t> onsets(const std::vector<float>& x, float threshold, std::size_t quiet) {
    std::vector<std::size_t> found;
    std::size_t calm = quiet;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) < threshold) {
            ++calm;
            continue;
        }
        if (calm >= quiet) found.push_back(i);
        calm = 0;
    }
    return found;
}

// ---- Description and parameters ----

TEST_F(RainTest, DescribesItselfAsAGeneratorWithTwentyOneParameters) { expectGenerator("ZEL Rain", 0x00020001u, 21); }

TEST_F(RainTest, ParameterTableIsWordForWord) {
    const FMOD_DSP_PARAMETER_TYPE I = FMOD_DSP_PARAMETER_TYPE_INT;
    const std::vector<float> none;
    const ParamRow rows[21] = {
        {"Intensity", "%", 0, 100, 50, none, none,
         "Drop density and bed level, drizzle to downpour. 0 is silent (drips may linger). Default = 50"},
        {"Drop Size", "ms", 1, 30, 6, none, none, "Length of each impact. 1 to 30 ms. Default = 6"},
        {"Brightness", "Hz", 1000, 12000, 5000, {1000, 3000, 12000}, {0, 0.5f, 1.1f},
         "Top end of drops and bed. 1000 to 12000 Hz. Default = 5000"},
        {"Surface", I, "", 0, 9, 0,
         "What the near drops hit: Leaves, Puddle, Roof, Glass, Stone, Canvas, Tin, Sand, Grass, Water. Default = "
         "Leaves",
         {"Leaves", "Puddle", "Roof", "Glass", "Stone", "Canvas", "Tin", "Sand", "Grass", "Water"}},
        {"Bed", "%", 0, 100, 40, none, none, "The far continuous mass of rain. Default = 40"},
        {"Variation", "%", 0, 100, 50, none, none, "Random level and length spread between drops. Default = 50"},
        {"Width", "%", 0, 100, 80, none, none,
         "How far around you the drops land: 0 = all in front, 100 = the whole field. Default = 80"},
        {"Level", "dB", -60, 12, -12, none, none, "Output level. Default = -12"},
        {"Format", I, "", 0, 4, 1,
         "Output layout: Mono, Stereo, Quad, 5.1, 7.1. Match the project's output format. Default = Stereo",
         {"Mono", "Stereo", "Quad", "5.1", "7.1"}},
        {"Environment", I, "", 0, 9, 0,
         "The place: bed colour, shower band, drop density, drip material and cover. Crossfades over 0.4 s. "
         "Default = Open Ground",
         {"Open Ground", "Forest", "Pond", "Lake", "Manor", "Street", "Canvas", "Tin Roof", "Cave", "Sand"}},
        {"Shower", "%", 0, 100, 30, none, none,
         "The mid sheets of water between the far bed and the near drops. Default = 30"},
        {"Drips", "%", 0, 100, 30, none, none,
         "Sparse big secondary drops from gutters, leaves and eaves; they lag Intensity and linger after it falls. "
         "Default = 30"},
        {"Drop Ring", "%", 0, 100, 50, none, none,
         "How much each drop rings on its surface: tap to plip. Default = 50"},
        {"Shelter", "%", 0, 100, 0, none, none,
         "Open sky to under cover: drops land on the cover overhead, the outside is pushed back and low-passed. "
         "Default = 0"},
        {"Drift", "%", 0, 100, 0, none, none,
         "Minutes-scale wander of Intensity on its own, up to +-50 %. Default = 0"},
        {"LFE Level", "%", 0, 100, 0, none, none,
         "Low rumble sent to the .1 channel (5.1 and 7.1 only), growing with Intensity. Default = 0"},
        {"LFE Cut", "Hz", 40, 200, 80, none, none, "Low-pass on the LFE send. 40 to 200 Hz. Default = 80"},
        {"Thunder", "%", 0, 100, 0, none, none,
         "Level of the thunder: rolls that arrive after the flash, a crack when close. Independent of Intensity. "
         "Default = 0"},
        {"Thunder Rate", "/min", 0.2f, 30, 2, {0.2f, 2, 30}, {0, 0.46f, 1},
         "How often strikes come on average. 0.2 to 30 a minute. Default = 2"},
        {"Thunder Spread", "%", 0, 100, 50, none, none,
         "How irregular the gaps are: 0 evenly spaced, 100 anywhere from a tenth to twice the average. Default = "
         "50"},
        {"Lightning", "%", 0, 100, 30, none, none,
         "Distant thunder to close lightning: 0 a long low roll far away, 100 a crack overhead with the roll right "
         "behind it. Default = 30"},
    };
    for (int i = 0; i < 21; ++i) expectParam(*lib.description()->paramdesc[i], rows[i]);
}

TEST_F(RainTest, DisplayStringsNeverShowKilohertz) {
    expectDisplays({
        {"Brightness", 5000, "5000 Hz"},
        {"Brightness", 12000, "12000 Hz"},
        {"Brightness", 1000, "1000 Hz"},
        {"Thunder Rate", 2, "2.0 /min"},
        {"Thunder Rate", 0.2f, "0.2 /min"},
        {"Drop Size", 6, "6.0 ms"},
        {"Level", -12, "-12.0 dB"},
        {"LFE Cut", 80, "80 Hz"},
        {"Intensity", 50, "50 %"},
        {"Surface", 12, "Water"},
        {"Surface", 3, "Glass"},
        {"Format", -3, "Mono"},
        {"Environment", 7, "Tin Roof"},
    });
    float f = 0.0f;
    int i = 0;
    FMOD_BOOL b = 1;
    EXPECT_EQ(inst->getFloat(param("Surface"), &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getInt(param("Intensity"), &i), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getBool(0, &b), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setBool(0, true), FMOD_ERR_INVALID_PARAM);
}

// ---- Drops ----

TEST_F(RainTest, IntensityScalesDropDensityAndLevel) {
    // One-millisecond drops without spread, so each one is a separate onset; the rate is (1500 R + 10) R a second.
    struct Case {
        const char* intensity;
        double perSecond;
    };
    const Case cases[] = {{"5", 4.25}, {"10", 16.0}, {"20", 62.0}};
    const double seconds = 20.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intensity);
        const std::vector<float> x =
            play(dropsOnly({{"Intensity", c.intensity}, {"Drop Size", "1"}, {"Variation", "0"}, {"Surface", "Roof"}}),
                 seconds, kMono);
        const double counted = static_cast<double>(onsets(x, 0.02f, 96).size());
        const double expected = c.perSecond * seconds;
        EXPECT_NEAR(counted, expected, 4.0 * std::sqrt(expected) + 0.08 * expected);
    }

    // The whole rain grows louder with Intensity, bed and shower included.
    double last = 0.0;
    for (const char* intensity : {"10", "30", "60", "100"}) {
        const double level = rms(play({{"Intensity", intensity}}, 4.0));
        EXPECT_GT(level, last * 1.4) << intensity;
        last = level;
    }
}

TEST_F(RainTest, EachSurfaceAndEachCoverHasItsOwnSpectrum) {
    const char* surfaces[] = {"Leaves", "Puddle", "Roof", "Glass", "Stone", "Canvas", "Tin", "Sand", "Grass", "Water"};
    std::vector<std::vector<double>> shapes;
    for (const char* surface : surfaces) {
        const Settings s = dropsOnly({{"Surface", surface}, {"Drop Ring", "100"}, {"Brightness", "12000"}});
        shapes.push_back(spectralShape(play(s, 4.0, kMono), kRate));
    }
    for (std::size_t a = 0; a < shapes.size(); ++a)
        for (std::size_t b = a + 1; b < shapes.size(); ++b) {
            EXPECT_GT(shapeDistance(shapes[a], shapes[b]), 3.0) << surfaces[a] << " and " << surfaces[b];
        }

    // Under full shelter every drop lands on the cover, whose surface comes from the Environment: the Surface
    // parameter no longer matters, and the four kinds of cover sound apart.
    const Settings sheltered = dropsOnly({{"Shelter", "100"}, {"Surface", "Glass"}});
    Settings sand = sheltered;
    sand.push_back({"Surface", "Sand"});
    EXPECT_EQ(play(sheltered, 1.0, kMono), play(sand, 1.0, kMono));

    const char* covers[] = {"Open Ground", "Forest", "Manor", "Tin Roof"};  // Canvas, Leaves, Stone, Tin overhead
    std::vector<std::vector<double>> coverShapes;
    for (const char* env : covers) {
        const Settings s = dropsOnly({{"Shelter", "100"}, {"Environment", env}, {"Drop Ring", "100"},
                                      {"Brightness", "12000"}});
        coverShapes.push_back(spectralShape(play(s, 4.0, kMono), kRate));
    }
    for (std::size_t a = 0; a < coverShapes.size(); ++a)
        for (std::size_t b = a + 1; b < coverShapes.size(); ++b) {
            EXPECT_GT(shapeDistance(coverShapes[a], coverShapes[b]), 3.0) << covers[a] << " and " << covers[b];
        }
}

TEST_F(RainTest, DripsLingerAfterTheRainStops) {
    for (const char* drips : {"0", "100"}) {
        SCOPED_TRACE(drips);
        play(dropsOnly({{"Intensity", "80"}, {"Drips", drips}}), 4.0, kMono);
        ASSERT_EQ(inst->setFloat(param("Intensity"), 0.0f), FMOD_OK);
        inst->render(4800, 512);  // the drops in flight end within a few milliseconds
        const std::vector<float> after = inst->render(static_cast<std::size_t>(8.0 * kRate), 512);
        if (std::string(drips) == "0") {
            EXPECT_EQ(peak(after), 0.0);
        } else {
            // The drip lag falls with a 25 s time constant: the drips keep coming, one or two a second.
            const std::size_t count = onsets(after, 0.01f, 4800).size();
            EXPECT_GE(count, 5u);
            EXPECT_GT(rms(slice(after, after.size() / 2, after.size())), 1e-4);
        }
    }
}

TEST_F(RainTest, SilentFromTheFirstSampleWhenIntensityIsSetToZeroBeforeIt) {
    // The first block starts at the values set before it: no drops or bed ramping down from the default 50 %.
    EXPECT_EQ(peak(play({{"Intensity", "0"}}, 0.1)), 0.0);
}

// ---- Thunder ----

// The first sample of each strike's crack: at Lightning 100 every strike cracks at once, and the crack's
// high-passed noise stands far above the rolls in the second difference of the signal.
std::vector<std::size_t> crackOnsets(const std::vector<float>& mono) {
    std::vector<float> d(mono.size(), 0.0f);
    for (std::size_t i = 2; i < mono.size(); ++i) d[i] = mono[i] - 2.0f * mono[i - 1] + mono[i - 2];
    const float threshold = static_cast<float>(peak(d) * 0.02);
    // A crack fades within a second; strikes come seconds apart.
    return onsets(d, threshold, static_cast<std::size_t>(kRate * 1.5));
}

TEST_F(RainTest, ThunderStrikesAtTheRateSetWithEvenSpacing) {
    // Six a minute: one strike every 10 s exactly. A float phase would drift to 10.013 s.
    const std::vector<float> x =
        play(thunderOnly({{"Thunder Rate", "6"}, {"Lightning", "100"}, {"Format", "Mono"}}), 45.0, kMono);
    const std::vector<std::size_t> strikes = crackOnsets(x);
    ASSERT_GE(strikes.size(), 4u);
    for (std::size_t i = 1; i < strikes.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(strikes[i] - strikes[i - 1]), 10.0 * kRate, 8.0) << "strike " << i;
    }
}

TEST_F(RainTest, TheLowestThunderRateRunsTrue) {
    // 0.2 a minute: one strike every 300 s. Between strikes the field falls back to exact silence, so the first
    // sound of each strike marks it. At 8 kHz a float phase would be off by several percent.
    const Take slow{8000, FMOD_SPEAKERMODE_MONO, 1024};
    const std::vector<float> x = play(thunderOnly({{"Thunder Rate", "0.2"}, {"Format", "Mono"}}), 660.0, slow);
    std::vector<std::size_t> starts;
    bool silent = true;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] != 0.0f && silent) starts.push_back(i);
        quiet = x[i] == 0.0f ? quiet + 1 : 0;
        silent = quiet > 8000;
        if (i == 0) silent = true;
    }
    ASSERT_EQ(starts.size(), 2u);
    // The first strike comes 0.2 to 0.8 of the gap after the start.
    EXPECT_GE(starts[0], static_cast<std::size_t>(0.2 * 300.0 * 8000.0) - 1);
    EXPECT_LE(starts[0], static_cast<std::size_t>(0.8 * 300.0 * 8000.0) + 1);
    EXPECT_NEAR(static_cast<double>(starts[1] - starts[0]), 300.0 * 8000.0, 2.0);
}

TEST_F(RainTest, RollsFollowTheCrackAndDecayAway) {
    // Two a minute, evenly, with close lightning: each strike starts with its crack, its rolls are over within
    // 13 s, and the field is exactly silent until the next strike 30 s later.
    const std::vector<float> x =
        play(thunderOnly({{"Thunder Rate", "2"}, {"Lightning", "100"}, {"Format", "Mono"}}), 60.0, kMono);
    std::size_t start = 0;
    while (start < x.size() && x[start] == 0.0f) ++start;
    ASSERT_LT(start, static_cast<std::size_t>(25.0 * kRate));  // the first strike comes within 6 to 24 s

    // The rolls, low-passed well under the crack, in one-second windows from the strike.
    std::vector<double> rolls;
    float low = 0.0f;
    for (std::size_t w = 0; w < 13; ++w) {
        double sum = 0.0;
        for (std::size_t f = 0; f < static_cast<std::size_t>(kRate); ++f) {
            low += (x[start + w * static_cast<std::size_t>(kRate) + f] - low) * 0.01f;
            sum += static_cast<double>(low) * low;
        }
        rolls.push_back(std::sqrt(sum / kRate));
    }
    const auto loudest = std::max_element(rolls.begin(), rolls.end());
    EXPECT_LE(loudest - rolls.begin(), 4);
    EXPECT_LT(rolls[10], 0.1 * *loudest);

    std::size_t next = start + static_cast<std::size_t>(13.0 * kRate);
    while (next < x.size() && x[next] == 0.0f) ++next;
    EXPECT_NEAR(static_cast<double>(next - start), 30.0 * kRate, 2.0);
}

// ---- LFE, determinism, extremes ----

TEST_F(RainTest, LfeCarriesOnlyRumbleBelowItsCut) {
    const Take surround{48000, FMOD_SPEAKERMODE_5POINT1, 512};
    const Settings heavy = {{"Format", "5.1"}, {"Intensity", "100"}, {"Thunder", "100"}, {"Thunder Rate", "30"}};
    // Without LFE Level the .1 channel is silent whatever else sounds.
    Settings off = heavy;
    off.push_back({"LFE Level", "0"});
    EXPECT_EQ(peak(channel(play(off, 3.0, surround), 6, 3)), 0.0);

    double bandAtCut[2] = {};
    const char* cuts[] = {"40", "200"};
    for (int i = 0; i < 2; ++i) {
        Settings on = heavy;
        on.push_back({"LFE Level", "100"});
        on.push_back({"LFE Cut", cuts[i]});
        const std::vector<float> lfe = channel(play(on, 6.0, surround), 6, 3);
        const std::vector<double> s = powerSpectrum(lfe, 4096);
        const double low = bandDensityDb(s, kRate, 10.0, 40.0);
        const double high = bandDensityDb(s, kRate, 400.0, 2000.0);
        bandAtCut[i] = bandDensityDb(s, kRate, 150.0, 250.0) - low;
        EXPECT_GT(rms(lfe), 1e-3);
        EXPECT_LT(high, low - 60.0) << "cut " << cuts[i];
    }
    // Raising the cut from 40 to 200 Hz opens the band around 200 Hz by tens of decibels.
    EXPECT_GT(bandAtCut[1], bandAtCut[0] + 30.0);
}

TEST_F(RainTest, SameSettingsGiveTheSameRain) {
    const Settings s = {{"Intensity", "70"}, {"Drift", "100"}, {"Thunder", "80"}, {"Thunder Rate", "30"},
                        {"Lightning", "90"}, {"Drips", "100"}, {"Format", "Quad"}, {"Environment", "Forest"}};
    const Take quad{48000, FMOD_SPEAKERMODE_QUAD, 512};
    const std::vector<float> a = play(s, 6.0, quad);
    EXPECT_GT(rms(a), 1e-3);
    EXPECT_EQ(a, play(s, 6.0, quad));
    // With the parameters held, where the blocks and chunks fall changes nothing either.
    EXPECT_EQ(a, play(s, 6.0, {48000, FMOD_SPEAKERMODE_QUAD, 300}));
}

TEST_F(RainTest, FullIntensityStaysFiniteInSevenOneAndSevenOneFour) {
    const Settings heavy = {{"Format", "7.1"},     {"Intensity", "100"},     {"Bed", "100"},
                            {"Shower", "100"},     {"Drips", "100"},         {"Drop Ring", "100"},
                            {"Drop Size", "30"},   {"Variation", "100"},     {"Level", "12"},
                            {"Thunder", "100"},    {"Thunder Rate", "30"},   {"Lightning", "100"},
                            {"LFE Level", "100"},  {"Thunder Spread", "100"}, {"Environment", "Tin Roof"}};
    for (FMOD_SPEAKERMODE mode : {FMOD_SPEAKERMODE_7POINT1, FMOD_SPEAKERMODE_7POINT1POINT4}) {
        const int channels = mode == FMOD_SPEAKERMODE_7POINT1 ? 8 : 12;
        SCOPED_TRACE(channels);
        const std::vector<float> x = play(heavy, 8.0, {48000, mode, 1024});
        ASSERT_TRUE(allFinite(x));
        EXPECT_LE(peak(x), 2.0);  // softClip's bound
        const std::vector<double> power = channelPowers(x, channels);
        for (int c = 0; c < 8; ++c) EXPECT_GT(power[static_cast<std::size_t>(c)], 1e-4) << "channel " << c;
        for (int c = 8; c < channels; ++c) EXPECT_EQ(power[static_cast<std::size_t>(c)], 0.0) << "channel " << c;
    }
    for (int rate : {8000, 192000}) {
        SCOPED_TRACE(rate);
        const std::vector<float> x = play(heavy, 3.0, {rate, FMOD_SPEAKERMODE_7POINT1, 1024});
        EXPECT_TRUE(allFinite(x));
        EXPECT_GT(rms(x), 1e-3);
    }
}

}  // namespace

namespace {

// ---- Resting while silent ----

// A silent rain skips its frames, and must wake to exactly what it would have played had it rendered them. Each
// script sounds, falls silent long enough to rest, moves what a silent rain still moves, and sounds again; what
// wakes tells whether the rest moved the walkers (the shower's flutter, the drift with Drift up, the drips'
// wander, the rolls' flicker), the drips' lag, the thunder clock and the stream.
struct RainWake {
    const char* name;
    std::vector<zel::test::ScriptStep> script;
};

const RainWake kRainWakes[] = {
    // Drips at 0 let it rest while their lag still falls; brought back, the lag sets how often they fall. The
    // rain wakes in another place and layout, louder, with the drift wandering.
    {"moves while silent",
     {{{{"Intensity", "70"}, {"Drips", "0"}, {"Drift", "100"}, {"Thunder Rate", "30"}}, 1.0},
      {{{"Intensity", "0"}}, 1.5},
      {{{"Level", "-3"}, {"Format", "5.1"}, {"Environment", "Forest"}, {"Shower", "80"}}, 2.0},
      {{{"Drips", "100"}}, 1.0},
      {{{"Intensity", "50"}}, 1.0}}},
    // Resting from the first block, the clock drawing its gaps all the while; then thunder, struck where the
    // clock stands, rolling with the flicker.
    {"thunder after a silent start",
     {{{{"Intensity", "0"}, {"Thunder Rate", "30"}, {"Thunder Spread", "100"}, {"Lightning", "100"}}, 5.0},
      {{{"Thunder", "100"}}, 4.0}}},
    // Silent for less than a drop lasts: no rest, and the rain goes on as it was.
    {"back before it could rest",
     {{{{"Intensity", "60"}}, 0.5}, {{{"Intensity", "0"}}, 0.02}, {{{"Intensity", "60"}}, 0.5}}},
};

TEST(RainRest, WakesAsIfItHadRun) {
    for (const RainWake& w : kRainWakes) {
        SCOPED_TRACE(w.name);
        zel::test::expectWakesAsIfItRan("rain", w.script);
    }
}

}  // namespace
