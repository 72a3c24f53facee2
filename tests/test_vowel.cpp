// The Vowel through the host: its parameter table and display strings, the library-wide glottal tables, the
// formants where the table puts them, the level the normaliser holds across vowels, pitches, voices and
// Effort, the gate's timing, determinism and the Format crossfade.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;
using zel::host::Instance;
using zel::host::Library;
using zel::host::Tracker;

constexpr double kRate = 48000.0;

std::size_t frames(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// The table's formants (F1 to F5) of the Alto and Bass parts, by vowel u, o, a, e, i.
constexpr float kAlto[5][5] = {{325, 700, 2530, 3500, 4950},
                               {450, 800, 2830, 3500, 4950},
                               {800, 1150, 2800, 3500, 4950},
                               {400, 1600, 2700, 3300, 4950},
                               {350, 1700, 2700, 3700, 4950}};
constexpr float kBass[5][5] = {{350, 600, 2400, 2675, 2950},
                               {400, 750, 2400, 2600, 2900},
                               {600, 1040, 2250, 2450, 2750},
                               {400, 1620, 2400, 2800, 3100},
                               {250, 1750, 2600, 3050, 3340}};

class VowelTest : public PluginTest {
protected:
    void SetUp() override { load("vowel"); }

    // A steady sound: sounding from the first sample, no vowel wander.
    void steady() {
        set("Attack", 0.0f);
        set("Vowel Drift", 0.0f);
    }

    std::vector<float> left(double seconds, unsigned block = 1024) {
        int channels = 0;
        const std::vector<float> x = inst->render(frames(seconds), block, &channels);
        return channel(x, channels, 0);
    }
};

// ---- Parameters ---------------------------------------------------------------------------------------

TEST_F(VowelTest, ParameterTableAsDesigned) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Vowel");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 0);
    ASSERT_EQ(d.numparameters, 25);
    EXPECT_EQ(d.setparameterdata, nullptr);
    const FMOD_DSP_PARAMETER_TYPE F = FMOD_DSP_PARAMETER_TYPE_FLOAT;
    const FMOD_DSP_PARAMETER_TYPE I = FMOD_DSP_PARAMETER_TYPE_INT;
    const std::vector<float> autoMap;
    const std::vector<ParamRow> rows = {
        {"Fundamental", "Hz", 30, 1500, 220, {30, 100, 300, 1000, 1500}, {0, 1, 2, 3, 4},
         "The sung pitch of voice 1, as the Pulsar's Fundamental. 30 to 1500 Hz. Default = 220"},
        {"Scale", I, "", 0, 6, 0,
         "Snaps Fundamental to a scale in Key before the glide, so an automated sweep sings notes. Free = off. "
         "Default = Free",
         {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"}},
        {"Key", I, "", 0, 11, 0, "Root of Scale. Default = C",
         {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
        {"Glide", "ms", 0, 5000, 250, {0, 50, 500, 5000}, {0, 1, 2, 3},
         "Portamento: the time constant with which the pitch, and the voices of a new Chord, move to a new value "
         "(most of the way in Glide, all of it in about 3 x Glide). 0 to 5000 ms. Default = 250"},
        {"Vowel", "%", 0, 100, 50, autoMap, autoMap,
         "The vowel: u at 0, o at 25, a at 50, e at 75, i at 100, morphing between neighbours, dark to bright. "
         "Default = 50"},
        {"Vowel Drift", "%", 0, 100, 20, autoMap, autoMap,
         "Each voice's vowel wanders slowly on its own (a new place every 4 to 9 s); 100 wanders one vowel either "
         "way. Default = 20"},
        {"Part", I, "", 0, 4, 1,
         "The choir part whose formants the voices sing; Mixed gives the voices Bass, Tenor, Alto, Soprano from "
         "the lowest pitch up. A change glides over 400 ms. Default = Alto",
         {"Soprano", "Alto", "Tenor", "Bass", "Mixed"}},
        {"Formant Shift", "st", -12, 12, 0, autoMap, autoMap,
         "Moves all five formants: below 0 a larger throat, above 0 a smaller one; the pitch is untouched. -12 to "
         "12 st. Default = 0"},
        {"Focus", "%", 0, 100, 50, autoMap, autoMap,
         "The formants' bandwidths: 50 as tabled, 0 four times wider (soft), 100 a quarter as wide (ringing, "
         "glassy). Default = 50"},
        {"Effort", "%", 0, 100, 50, autoMap, autoMap,
         "The glottal pulse: 0 lax (dark, soft), 50 modal, 100 pressed (bright, edged). Moves brightness, not "
         "loudness. Default = 50"},
        {"Breath", "%", 0, 100, 15, autoMap, autoMap,
         "Breath noise against the pulse, equal power: 0 a clean tone, 100 a whispered choir with no pitch. "
         "Default = 15"},
        {"Vib Depth", "st", 0, 2, 0.2f, autoMap, autoMap,
         "Vibrato extent either way; it fades in over 800 ms when the gate opens from silence. 0 to 2 st. "
         "Default = 0.2"},
        {"Vib Rate", "Hz", 0.1f, 9, 4.8f, {0.1f, 1, 9}, {0, 1, 1.9542425f},
         "Vibrato rate; each singer runs within 6 % of it at its own phase. 0.1 to 9 Hz. Default = 4.8"},
        {"Voices", I, "", 0, 3, 2,
         "Voices, each a line of the chord with its own place, vowel wander and formant bank; an added voice "
         "fades in over 300 ms and the level holds. Default = 3",
         {"1", "2", "3", "4"}},
        {"Chord", I, "", 0, 6, 0, "Intervals of voices 2 to 4, the Pulsar's. Default = Unison",
         {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Harmonics"}},
        {"Detune", "st", 0, 1, 0.1f, autoMap, autoMap,
         "Per-voice detune for slow beating: voice 2 up, 3 down, 4 half up. 0 to 1 st. Default = 0.1"},
        {"Ensemble", "%", 0, 100, 40, autoMap, autoMap,
         "Singers per voice: 0 one, 100 three, spread up to 15 cents with their own vibrato; the level holds. "
         "Default = 40"},
        {"Gate", "", 0, 1, 1, autoMap, autoMap,
         "The choir sings while this is 0.5 or above; automate it for phrases. Default = 1"},
        {"Attack", "ms", 0, 10000, 1500, {0, 100, 1000, 10000}, {0, 1, 2, 3},
         "Fade in when the gate opens. 0 to 10000 ms. Default = 1500"},
        {"Release", "ms", 0, 10000, 2500, {0, 100, 1000, 10000}, {0, 1, 2, 3},
         "Fade out when the gate closes. 0 to 10000 ms. Default = 2500"},
        {"Spread", "%", 0, 100, 50, autoMap, autoMap,
         "The voices stand evenly across an arc of Spread x 90 degrees either side of the front: 100 is hard left "
         "and right. Default = 50"},
        {"Level", "dB", -60, 12, -12, autoMap, autoMap,
         "0 dB is about -12 dBFS RMS for the default sound, whatever the number of voices. -60 to 12 dB. "
         "Default = -12"},
        {"Format", I, "", 0, 4, 1, "The field rendered, folded to the project's format. Default = Stereo",
         {"Mono", "Stereo", "Quad", "5.1", "7.1"}},
        {"LFE Level", "%", 0, 100, 0, autoMap, autoMap,
         "Send to the .1 channel below 80 Hz (5.1 and 7.1 only): a bass choir's fundamentals. Default = 0"},
        {"Air", "%", 0, 100, 50, autoMap, autoMap,
         "Opens the voice above 2 kHz: the tract's higher resonances (a lift from 2.5 kHz, three peaks above F5) "
         "and a whisper's hiss. 0 the bare cascade, dark; 100 brightest. The level holds. Default = 50"},
    };
    ASSERT_EQ(rows.size(), 25u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].type == F) {
            EXPECT_TRUE(rows[i].mappingChecked);
        }
        expectParam(*d.paramdesc[i], rows[i]);
    }
}

TEST_F(VowelTest, DisplayStrings) {
    expectDisplays({
        {"Vowel", 50.0f, "50 % (a)"},
        {"Vowel", 52.0f, "52 % (a)"},
        {"Vowel", 40.0f, "40 % (o-a)"},
        {"Vowel", 0.0f, "0 % (u)"},
        {"Vowel", 2.0f, "2 % (u)"},
        {"Vowel", 3.0f, "3 % (u-o)"},
        {"Vowel", 87.5f, "88 % (e-i)"},
        {"Vowel", 100.0f, "100 % (i)"},
        {"Fundamental", 220.0f, "220.0 Hz"},
        {"Fundamental", 999.9f, "999.9 Hz"},
        {"Fundamental", 1000.0f, "1.000 kHz"},
        {"Fundamental", 1500.0f, "1.500 kHz"},
        {"Formant Shift", 0.0f, "+0.0 st"},
        {"Formant Shift", -3.25f, "-3.2 st"},
        {"Vib Depth", 0.2f, "0.20 st"},
        {"Vib Rate", 4.8f, "4.80 Hz"},
        {"Detune", 0.1f, "0.10 st"},
        {"Gate", 1.0f, "1.00"},
        {"Level", -12.0f, "-12.0 dB"},
        {"Attack", 1500.0f, "1500 ms"},
        {"Part", 4, "Mixed"},
        {"Voices", 2, "3"},
        {"Format", 3, "5.1"},
        {"Chord", 6, "Harmonics"},
    });
}

TEST_F(VowelTest, NanKeepsTheOldValueAndIntsAreClamped) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        if (p.type != FMOD_DSP_PARAMETER_TYPE_FLOAT) continue;
        SCOPED_TRACE(p.name);
        const float v = p.floatdesc.min + 0.3f * (p.floatdesc.max - p.floatdesc.min);
        ASSERT_EQ(inst->setFloat(i, v), FMOD_OK);
        EXPECT_EQ(inst->setFloat(i, std::nanf("")), FMOD_OK);
        float got = 0.0f;
        ASSERT_EQ(inst->getFloat(i, &got), FMOD_OK);
        EXPECT_EQ(got, v);
    }
    expectDisplays({{"Voices", 9, "4"}, {"Part", -1, "Soprano"}, {"Format", 7, "7.1"}});
    set("Level", 1e9f);
    EXPECT_EQ(display("Level"), "12.0 dB");
    EXPECT_TRUE(allFinite(inst->render(4096)));
}

// ---- The glottal tables -------------------------------------------------------------------------------

// The tables are the library's: the first create builds them with transform scratch from its own FMOD
// allocator and gives it back; a create that cannot get the scratch fails with nothing left behind, and the
// next one builds them; later creates take only their instance block.
TEST(VowelTables, BuiltOnceByTheFirstCreateThatCanGetTheScratch) {
    Tracker::get().reset();
    Library lib;  // a fresh load: no other instance of the library has built them yet
    ASSERT_TRUE(lib.openPlugin(ZEL_PLUGIN_DIR, "vowel")) << lib.error();
    for (long failing : {1L, 2L}) {
        SCOPED_TRACE("failing allocation " + std::to_string(failing));
        Tracker::get().reset();
        Tracker::get().failAt(failing);
        Instance inst(lib);
        EXPECT_EQ(inst.create(), FMOD_ERR_MEMORY);
        EXPECT_EQ(inst.state()->plugindata, nullptr);
        EXPECT_EQ(Tracker::get().allocCount(), failing);
        EXPECT_EQ(Tracker::get().report(), "");
    }
    Tracker::get().reset();
    std::vector<float> first;
    {
        Instance inst(lib);
        ASSERT_EQ(inst.create(), FMOD_OK);
        EXPECT_EQ(Tracker::get().allocCount(), 2);  // the instance and the scratch
        EXPECT_EQ(Tracker::get().liveBlocks(), 1u);
        first = inst.render(4096);
    }
    Tracker::get().reset();
    Instance later(lib);
    ASSERT_EQ(later.create(), FMOD_OK);
    EXPECT_EQ(Tracker::get().allocCount(), 1);
    EXPECT_EQ(later.render(4096), first);
    later.release();
    EXPECT_EQ(Tracker::get().report(), "");
}

}  // namespace
