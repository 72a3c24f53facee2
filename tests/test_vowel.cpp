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


// ---- The sound ----------------------------------------------------------------------------------------

// The smoothed spectral envelope's local peak nearest each formant, within 20 % of it; 0 where there is none.
std::vector<double> envelopePeaks(const std::vector<float>& x, const float (&formants)[5]) {
    const std::vector<double> spectrum = powerSpectrum(x, 4096);
    const double bin = kRate / 4096.0;
    std::vector<double> smooth(spectrum.size(), 0.0);
    for (std::size_t k = 2; k + 2 < spectrum.size(); ++k)
        smooth[k] = (spectrum[k - 2] + spectrum[k - 1] + spectrum[k] + spectrum[k + 1] + spectrum[k + 2]) / 5.0;
    std::vector<double> found;
    for (float f : formants) {
        std::size_t best = 0;
        const std::size_t from = static_cast<std::size_t>(f * 0.8 / bin);
        const std::size_t to = static_cast<std::size_t>(f * 1.2 / bin);
        for (std::size_t k = from; k <= to; ++k) {
            bool peak = true;
            for (std::size_t d = 1; d <= 3; ++d) peak = peak && smooth[k] > smooth[k - d] && smooth[k] >= smooth[k + d];
            if (peak && (best == 0 || std::fabs(k * bin - f) < std::fabs(best * bin - f))) best = k;
        }
        found.push_back(static_cast<double>(best) * bin);
    }
    return found;
}

// The envelope's peak nearest each formant as the harmonics of a voice at f0 trace it: the loudest harmonic
// that is a local peak within 20 % of the formant, refined by a parabola through its neighbours' levels.
std::vector<double> harmonicPeaks(const std::vector<float>& x, double f0, const float (&formants)[5], int count) {
    const std::vector<double> spectrum = powerSpectrum(x, 4096);
    const double bin = kRate / 4096.0;
    std::vector<double> level(static_cast<std::size_t>(kRate / 2.0 / f0) - 1, -300.0);
    for (std::size_t k = 1; k + 1 < level.size(); ++k) {
        const std::size_t c = static_cast<std::size_t>(std::lround(static_cast<double>(k) * f0 / bin));
        level[k] = 10.0 * std::log10(std::max({spectrum[c - 1], spectrum[c], spectrum[c + 1]}) + 1e-30);
    }
    std::vector<double> found;
    for (int n = 0; n < count; ++n) {
        std::size_t best = 0;
        for (std::size_t k = 2; k + 1 < level.size(); ++k) {
            const double f = static_cast<double>(k) * f0;
            if (f < formants[n] * 0.8 || f > formants[n] * 1.2) continue;
            if (level[k] > level[k - 1] && level[k] >= level[k + 1] && (best == 0 || level[k] > level[best])) best = k;
        }
        double estimate = 0.0;
        if (best != 0) {
            const double a = level[best - 1], b = level[best], c = level[best + 1];
            estimate = (static_cast<double>(best) + 0.5 * (a - c) / (a - 2.0 * b + c)) * f0;
        }
        found.push_back(estimate);
    }
    return found;
}

// With Vowel Drift 0 every vowel's formants are where the table puts them: whispered (the breath's flat
// spectrum shows the tract's peaks directly, to within the analysis' 12 Hz bins and the pull of the neighbouring
// resonances) and sung at 55 Hz (the harmonics sample the envelope every 55 Hz; the singer's 3-cent wander moves
// them far less than that).
TEST_F(VowelTest, FormantsLandWhereTheTablePutsThem) {
    struct PartCase {
        int part;
        const float (*table)[5];
        int whisperedFormants;  // the Bass's F4 and F5 lie too close to separate
    };
    for (const PartCase& pc : {PartCase{1, kAlto, 5}, PartCase{3, kBass, 3}}) {
        for (int v = 0; v < 5; ++v) {
            SCOPED_TRACE("part " + std::to_string(pc.part) + ", vowel " + std::to_string(v));
            const float(&formants)[5] = pc.table[v];
            for (bool sung : {false, true}) {
                fresh();
                steady();
                setInt("Voices", 0);
                setInt("Part", pc.part);
                set("Vowel", 25.0f * static_cast<float>(v));
                if (sung) {
                    set("Breath", 0.0f);
                    set("Vib Depth", 0.0f);
                    set("Ensemble", 0.0f);
                    set("Fundamental", 55.0f);
                } else {
                    set("Breath", 100.0f);
                    set("Air", 0.0f);
                }
                const std::vector<float> x = slice(left(3.0), frames(0.5), frames(3.0));
                if (sung) {
                    const std::vector<double> peaks = harmonicPeaks(x, 55.0, formants, 3);
                    for (int n = 0; n < 3; ++n)
                        EXPECT_NEAR(peaks[n], formants[n], 55.0 + 0.03 * formants[n]) << "sung F" << n + 1;
                } else {
                    const std::vector<double> peaks = envelopePeaks(x, formants);
                    for (int n = 0; n < pc.whisperedFormants; ++n)
                        EXPECT_NEAR(peaks[n], formants[n], 0.03 * formants[n]) << "whispered F" << n + 1;
                }
            }
        }
    }
}

// The normaliser holds every voice at one loudness: at Level 0 the default sound is about -12 dBFS RMS in
// each channel, and neither the vowel, the pitch, the number of voices nor Effort (nor the rest of the
// timbre) moves it by more than a couple of decibels.
TEST_F(VowelTest, LevelHoldsAcrossVowelsPitchesVoicesAndEffort) {
    struct Case {
        const char* name;
        float value;  // an int parameter's index as a float
    };
    const Case cases[] = {
        {"", 0.0f},             {"Vowel", 0.0f},         {"Vowel", 25.0f},        {"Vowel", 75.0f},
        {"Vowel", 100.0f},      {"Fundamental", 30.0f},  {"Fundamental", 90.0f},  {"Fundamental", 440.0f},
        {"Fundamental", 880.0f}, {"Fundamental", 1500.0f}, {"Voices", 0.0f},       {"Voices", 1.0f},
        {"Voices", 3.0f},       {"Effort", 0.0f},        {"Effort", 100.0f},      {"Breath", 0.0f},
        {"Breath", 100.0f},     {"Air", 0.0f},           {"Air", 100.0f},         {"Part", 3.0f},
        {"Part", 4.0f},         {"Focus", 0.0f},         {"Focus", 100.0f},       {"Formant Shift", -12.0f},
        {"Formant Shift", 12.0f}, {"Ensemble", 100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        fresh();
        steady();
        set("Level", 0.0f);
        if (c.name[0] != '\0') {
            if (lib.description()->paramdesc[param(c.name)]->type == FMOD_DSP_PARAMETER_TYPE_INT) {
                setInt(c.name, static_cast<int>(c.value));
            } else {
                set(c.name, c.value);
            }
        }
        int channels = 0;
        const std::vector<float> x = inst->render(frames(2.5), 1024, &channels);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR(toDb(rms(slice(channel(x, channels, ch), frames(1.0), frames(2.5)))), -12.3, 2.0) << ch;
    }
}

// A voice added or taken away fades over 300 ms while the summed level holds (the voices a semitone apart, so
// their beating averages out within the 100 ms windows).
TEST_F(VowelTest, LevelHoldsWhileVoicesComeAndGo) {
    steady();
    set("Detune", 1.0f);
    int channels = 0;
    std::vector<float> x = inst->render(frames(1.0), 1024, &channels);
    for (int voices : {3, 0, 2}) {
        setInt("Voices", voices);
        const std::vector<float> more = inst->render(frames(1.0));
        x.insert(x.end(), more.begin(), more.end());
    }
    const std::size_t window = frames(0.1) * static_cast<std::size_t>(channels);
    const double reference = rms(slice(x, 5 * window, 10 * window));
    for (std::size_t at = 5 * window; at + window <= x.size(); at += window)
        EXPECT_NEAR(toDb(rms(slice(x, at, at + window)) / reference), 0.0, 3.0) << "at " << at / channels;
}

// The gate opens the choir with a linear Attack fade from silence and closes it with a linear Release fade
// back to exact silence. One singer, so that no beating between detuned voices moves the levels measured.
TEST_F(VowelTest, GateFadesOverAttackAndRelease) {
    set("Vowel Drift", 0.0f);
    set("Vib Depth", 0.0f);
    setInt("Voices", 0);
    set("Ensemble", 0.0f);
    set("Gate", 0.0f);
    set("Attack", 200.0f);
    set("Release", 400.0f);
    const std::vector<float> closed = left(0.5);
    EXPECT_EQ(peak(closed), 0.0);
    set("Gate", 1.0f);
    const std::vector<float> opening = left(1.0);
    set("Gate", 0.0f);
    const std::vector<float> closing = left(1.0);
    const double full = rms(slice(opening, frames(0.4), frames(1.0)));
    auto around = [](const std::vector<float>& x, double seconds) {
        return rms(slice(x, frames(seconds - 0.01), frames(seconds + 0.01)));
    };
    EXPECT_NEAR(around(opening, 0.05) / full, 0.25, 0.08);
    EXPECT_NEAR(around(opening, 0.1) / full, 0.5, 0.1);
    EXPECT_NEAR(around(opening, 0.3) / full, 1.0, 0.15);
    EXPECT_NEAR(around(closing, 0.1) / full, 0.75, 0.12);
    EXPECT_NEAR(around(closing, 0.2) / full, 0.5, 0.1);
    EXPECT_LT(around(closing, 0.39) / full, 0.06);
    EXPECT_EQ(peak(slice(closing, frames(0.41), closing.size())), 0.0);
}

// The same parameters give the same output, from a fresh instance or after a reset, whatever the blocks.
TEST_F(VowelTest, Deterministic) {
    setInt("Voices", 3);
    setInt("Chord", 3);
    set("Vowel Drift", 100.0f);
    const std::vector<float> first = inst->render(frames(1.0), 1024);
    inst->reset();
    EXPECT_EQ(inst->render(frames(1.0), 1024), first);
    fresh();
    setInt("Voices", 3);
    setInt("Chord", 3);
    set("Vowel Drift", 100.0f);
    EXPECT_EQ(inst->render(frames(1.0), 1000), first);
}

// A Format change crossfades the old layout's fold into the new one's over one block: each sample of that block
// is (1 - g) x the old layout's output + g x the new one's, g = (n + 1) / frames, with both layouts carrying
// every voice at its present place from the block's first sample (no dip, no sound sent to the wrong
// speakers), also when the change lands inside a control tick (blocks of 1000 frames). The voices, filters
// and streams go on undisturbed, so instances that stay in either layout give the two outputs.
TEST_F(VowelTest, FormatChangeCrossfadesBothLayoutsFromTheFirstSample) {
    struct Change {
        FMOD_SPEAKERMODE mix;
        int voices;  // index: 0 is one voice, centred
        int from;
        int to;
    };
    const Change changes[] = {
        {FMOD_SPEAKERMODE_STEREO, 0, 3, 1}, {FMOD_SPEAKERMODE_STEREO, 0, 1, 3}, {FMOD_SPEAKERMODE_STEREO, 2, 1, 2},
        {FMOD_SPEAKERMODE_STEREO, 3, 4, 0}, {FMOD_SPEAKERMODE_7POINT1, 2, 1, 4}, {FMOD_SPEAKERMODE_7POINT1, 3, 3, 2},
    };
    const int blocksBefore = 5;  // 5000 frames: a change in blocks of 1000 lands half-way through a tick
    for (unsigned block : {1024u, 1000u}) {
        for (const Change& c : changes) {
            SCOPED_TRACE("block " + std::to_string(block) + ", mix " + std::to_string(c.mix) + ", voices " +
                         std::to_string(c.voices + 1) + ", format " + std::to_string(c.from) + " to " +
                         std::to_string(c.to));
            auto play = [&](int first, int second) {
                Instance i(lib, 48000, c.mix);
                EXPECT_EQ(i.create(), FMOD_OK);
                i.setInt(lib.paramIndex("Voices"), c.voices);
                i.setFloat(lib.paramIndex("Attack"), 0.0f);
                i.setInt(lib.paramIndex("Format"), first);
                std::vector<float> x = i.render(static_cast<std::size_t>(block) * blocksBefore, block);
                i.setInt(lib.paramIndex("Format"), second);
                const std::vector<float> after = i.render(static_cast<std::size_t>(block) * 2, block);
                x.insert(x.end(), after.begin(), after.end());
                return x;
            };
            const std::vector<float> changed = play(c.from, c.to);
            const std::vector<float> old = play(c.from, c.from);
            const std::vector<float> fresh = play(c.to, c.to);
            const std::size_t channels = changed.size() / (static_cast<std::size_t>(block) * (blocksBefore + 2));
            const std::size_t start = static_cast<std::size_t>(block) * blocksBefore;
            const double scale = peak(fresh);
            ASSERT_GT(scale, 0.01);
            double worst = 0.0;
            for (std::size_t n = 0; n < block; ++n) {
                const double g = static_cast<double>(n + 1) / block;
                for (std::size_t k = 0; k < channels; ++k) {
                    const std::size_t i = (start + n) * channels + k;
                    worst = std::max(worst, std::fabs(changed[i] - ((1.0 - g) * old[i] + g * fresh[i])));
                }
            }
            EXPECT_LT(worst, 1e-5 * scale);
            EXPECT_EQ(slice(changed, (start + block) * channels, changed.size()),
                      slice(fresh, (start + block) * channels, fresh.size()));
        }
    }
}

// The LFE channel of a 5.1 or 7.1 layout carries the choir below 80 Hz at LFE Level, and nothing without it.
TEST_F(VowelTest, LfeSendCarriesTheLowEnd) {
    for (float lfe : {0.0f, 100.0f}) {
        fresh(48000, FMOD_SPEAKERMODE_5POINT1);
        steady();
        setInt("Part", 3);
        set("Fundamental", 55.0f);
        setInt("Format", 3);
        set("LFE Level", lfe);
        int channels = 0;
        const std::vector<float> x = inst->render(frames(1.5), 1024, &channels);
        ASSERT_EQ(channels, 6);
        const std::vector<float> sub = slice(channel(x, channels, 3), frames(0.5), frames(1.5));
        if (lfe == 0.0f) {
            EXPECT_EQ(peak(sub), 0.0);
        } else {
            EXPECT_GT(toneLevel(sub, 55.0, kRate), 20.0 * toneLevel(sub, 220.0, kRate));
            EXPECT_GT(rms(sub), 0.01);
        }
    }
}

// The output stage limits softly at 4: a loud choir folded to mono may pass 4 but never 8.
TEST_F(VowelTest, OutputLimitedBelowEight) {
    fresh(48000, FMOD_SPEAKERMODE_MONO);
    steady();
    set("Level", 12.0f);
    setInt("Voices", 3);
    set("Detune", 0.0f);
    set("Breath", 0.0f);
    set("Effort", 100.0f);
    setInt("Format", 0);
    const std::vector<float> x = inst->render(frames(1.0));
    EXPECT_GT(peak(x), 4.0);
    EXPECT_LT(peak(x), 8.0);
    EXPECT_TRUE(allFinite(x));
}

}  // namespace

// Closed long enough for its release (and its LFE send) to die away, the choir rests; it must wake to exactly
// the samples it would have sung had it run every silent block: the pitch's glide, the voices' presence, places
// and parts, their vowel wander and their singers' vibratos and pitch wanders all go on while it is silent.
TEST(VowelRest, WakesAsIfItRan) {
    const std::vector<std::vector<ScriptStep>> scripts = {
        // Open, closed, reopened as it was.
        {{{{"Attack", "0"}, {"Release", "50"}}, 0.5}, {{{"Gate", "0"}}, 1.5}, {{{"Gate", "1"}}, 1.0}},
        // Controls moved while closed: the pitch (its glide runs on), vowel, part, chord, voices and their
        // places, the ensemble and the vibrato's rate.
        {{{{"Release", "100"}}, 0.5},
         {{{"Gate", "0"}}, 0.6},
         {{{"Fundamental", "440"}, {"Vowel", "90"}, {"Part", "Mixed"}, {"Chord", "Major"}, {"Voices", "4"},
           {"Spread", "100"}, {"Ensemble", "100"}, {"Vib Rate", "7"}},
          1.0},
         {{{"Gate", "1"}}, 1.0}},
        // Voices and the outer singers taken away while closed, then brought back before the gate opens.
        {{{{"Release", "0"}, {"Voices", "4"}, {"Ensemble", "100"}}, 0.3},
         {{{"Gate", "0"}}, 0.2},
         {{{"Voices", "1"}, {"Ensemble", "0"}}, 1.0},
         {{{"Voices", "4"}, {"Ensemble", "80"}}, 0.5},
         {{{"Gate", "1"}}, 0.8}},
        // The LFE send rings on past the release.
        {{{{"Format", "5.1"}, {"LFE Level", "100"}, {"Fundamental", "40"}, {"Release", "20"}}, 0.5},
         {{{"Gate", "0"}}, 1.0},
         {{{"Gate", "1"}}, 0.5}},
        // A long silence: the vowel wanders and the pitch wanders turn many times, the vibrato runs at its
        // fastest.
        {{{{"Vowel Drift", "100"}, {"Vib Depth", "2"}, {"Vib Rate", "9"}, {"Release", "10"}}, 0.3},
         {{{"Gate", "0"}}, 8.0},
         {{{"Gate", "1"}}, 0.5}},
    };
    for (const std::vector<ScriptStep>& script : scripts) expectWakesAsIfItRan("vowel", script);
}
