// ZEL Sequence through the host: its parameter table, the clock and swing, the two rhythms, chance and mutation,
// the seeded phrase (onset times and pitches read back from the render), the pitch grid in every scale, the
// gate, placement and a Format change under ringing notes, the LFE send, the filter and bounded output.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using zel::test::channel;
using zel::test::ParamRow;
using zel::test::peak;
using zel::test::rms;
using zel::test::slice;

constexpr double kRate = 48000.0;
constexpr FMOD_DSP_PARAMETER_TYPE kInt = FMOD_DSP_PARAMETER_TYPE_INT;
constexpr FMOD_DSP_PARAMETER_TYPE kFloat = FMOD_DSP_PARAMETER_TYPE_FLOAT;

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// A note as heard: the frame it starts on and its pitch.
struct Note {
    std::size_t onset;
    double hz;
};

// The first frame of every sound that follows at least `gap` frames of exact silence.
std::vector<std::size_t> onsets(const std::vector<float>& mono, std::size_t gap = 64) {
    std::vector<std::size_t> found;
    std::size_t silent = gap;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (mono[i] == 0.0f) {
            ++silent;
            continue;
        }
        if (silent >= gap) found.push_back(i);
        silent = 0;
    }
    return found;
}

// The frequency of a pure tone from its rising zero crossings (interpolated) within [from, to).
double zeroCrossingHz(const std::vector<float>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings >= 2 ? (crossings - 1) * kRate / (last - first) : 0.0;
}

// Every note of a render of plucked sines: its onset, and its pitch read from the 5 to 50 ms after it.
std::vector<Note> notesOf(const std::vector<float>& mono) {
    std::vector<Note> notes;
    for (std::size_t onset : onsets(mono)) notes.push_back({onset, zeroCrossingHz(mono, onset + 240, onset + 2400)});
    return notes;
}

// The tonic a designer expects: the Key's note in the six semitones below Root or the five and a half above.
double expectedTonic(double root, int key) {
    double n = 69.0 + 12.0 * std::log2(root / 440.0);
    if (std::fabs(n - std::round(n)) < 0.001) n = std::round(n);
    for (int m = 0; m < 140; ++m)
        if (m % 12 == key && m >= n - 6.0 && m < n + 6.0) return 440.0 * std::exp2((m - 69) / 12.0);
    return 0.0;
}

class SequenceTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("sequence"); }

    // Short plucked notes that start and end in exact silence: the gate open from the first sample, a 1 ms
    // rise, the shortest decay, every step a hit, the raw oscillator in the phantom centre.
    void plucked() {
        set("Attack", 0.0f);
        set("Note Attack", 0.0f);
        set("Note Decay", 20.0f);
        set("Density", 100.0f);
        setInt("Placement", 0);
        set("Cutoff", 20000.0f);
        set("Filter Env", 0.0f);
    }
    // Plucked sines long enough to read their pitch, one voice at a time.
    void sines(float rate) {
        plucked();
        setInt("Wave", 0);
        set("Note Decay", 60.0f);
        setInt("Voices", 0);
        set("Rate", rate);
    }
    std::vector<float> renderMono(std::size_t frames, unsigned block = 1024) {
        int channels = 0;
        const auto out = inst->render(frames, block, &channels);
        return channel(out, channels, 0);
    }
};

// ---- Parameters ----

TEST_F(SequenceTest, DescribesThirtyParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Sequence");
    EXPECT_EQ(d.version, 0x00010100u);
    EXPECT_EQ(d.numinputbuffers, 0);
    ASSERT_EQ(d.numparameters, 30);
    const std::vector<ParamRow> rows = {
        {"Rate", "Hz", 0.05f, 32.0f, 3.0f, {0.05f, 0.5f, 5.0f, 32.0f}, {0.0f, 1.0f, 2.0f, 2.8f},
         "Steps per second; the clock integrates it, so a change never clicks or skips a step. 0.05 to 32 Hz. "
         "Default = 3"},
        {"Swing", "%", 0.0f, 100.0f, 0.0f, {}, {},
         "The second step of each pair lands later: 0 straight, 67 a triplet, 100 at three quarters of the pair. "
         "Default = 0"},
        {"Steps", "", 1.0f, 32.0f, 8.0f, {}, {},
         "The loop's length in steps, whole numbers; the playhead keeps its place. 1 to 32. Default = 8"},
        {"Density", "%", 0.0f, 100.0f, 75.0f, {}, {},
         "The share of steps that are hits; 0 is silence with the clock running. Default = 75"},
        {"Rhythm", kInt, "", 0, 1, 0,
         "Where the hits sit: spread evenly from step 1, or in an order drawn from Seed so rising Density only adds "
         "notes. Default = Euclidean",
         {"Euclidean", "Seeded"}},
        {"Chance", "%", 0.0f, 100.0f, 100.0f, {}, {},
         "The chance each hit sounds on a given pass, drawn from Seed, the pass and the step. Default = 100"},
        {"Seed", "", 0.0f, 999.0f, 0.0f, {}, {},
         "The phrase: its notes, levels, order, chances and places; whole numbers; the same seed gives the same "
         "phrase back. 0 to 999. Default = 0"},
        {"Mutate", "%", 0.0f, 100.0f, 0.0f, {}, {},
         "The chance, at each new pass, that a step's note is redrawn: 0 locked, 100 new every pass; a new Seed "
         "clears the drift. Default = 0"},
        {"Root", "Hz", 20.0f, 2000.0f, 220.0f, {20.0f, 200.0f, 2000.0f}, {0.0f, 1.0f, 2.0f},
         "The register: the tonic is the Key's note within a tritone of this frequency, a tie going down (Free: "
         "this frequency exactly). 20 to 2000 Hz. Default = 220"},
        {"Scale", kInt, "", 0, 6, 6,
         "The notes the phrase may use; Free is chromatic from the exact Root, Key ignored. Default = Pentatonic",
         {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"}},
        {"Key", kInt, "", 0, 11, 9,
         "The tonic's pitch class; the tonic is the Key's note within a tritone of Root (a tie goes down), so the "
         "Keys a fourth and a tritone above Root (D and D# against A) sit 11 semitones apart. Default = A",
         {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
        {"Range", "st", 0.0f, 48.0f, 24.0f, {}, {},
         "How far above the tonic the phrase may climb; 0 = every note on the tonic. 0 to 48 st. Default = 24"},
        {"Leap", "%", 0.0f, 100.0f, 25.0f, {}, {},
         "The melody's shape: 0 walks by one or two degrees, 100 jumps anywhere in Range at every step. Default = "
         "25"},
        {"Glide", "ms", 0.0f, 5000.0f, 0.0f, {0.0f, 50.0f, 500.0f, 5000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Each note slides from the last note's pitch (a stolen voice from its own): the time constant in log "
         "pitch. 0 to 5000 ms. Default = 0"},
        {"Wave", kInt, "", 0, 3, 1,
         "The oscillator, band-limited: polyBLEP on the Saw and Square edges, polyBLAMP on the Triangle corners; "
         "Sine is pure. Default = Triangle",
         {"Sine", "Triangle", "Saw", "Square"}},
        {"Cutoff", "Hz", 40.0f, 20000.0f, 1600.0f, {40.0f, 400.0f, 4000.0f, 20000.0f}, {0.0f, 1.0f, 2.0f, 2.7f},
         "The voice's low-pass; 20000 with Filter Env 0 fades the filter out (and back in when either moves). 40 "
         "to 20000 Hz. Default = 1600"},
        {"Resonance", "%", 0.0f, 100.0f, 15.0f, {}, {},
         "The filter's peak, Q 0.5 to 10; never self-oscillates. Default = 15"},
        {"Filter Env", "%", 0.0f, 100.0f, 35.0f, {}, {},
         "How far each note's envelope opens the filter: up to four octaves above Cutoff at 100. Default = 35"},
        {"Note Attack", "ms", 0.0f, 2000.0f, 80.0f, {0.0f, 20.0f, 200.0f, 2000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Each note's rise; 0 is a 1 ms ramp. 0 to 2000 ms. Default = 80"},
        {"Note Decay", "ms", 20.0f, 20000.0f, 3000.0f, {20.0f, 200.0f, 2000.0f, 20000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Time for a note to fall 60 dB after its rise: short is plucked, long is held. 20 to 20000 ms. Default = "
         "3000"},
        {"Voices", kInt, "", 0, 3, 3,
         "Notes that can sound at once; a repeated pitch, or past that the oldest, takes a sounding voice: "
         "re-attacked from its present level and moved to its new place over 10 ms. Default = 4",
         {"1", "2", "3", "4"}},
        {"Gate", "", 0.0f, 1.0f, 1.0f, {}, {},
         "The instrument plays while this is 0.5 or above; the clock runs underneath, so a reopened gate rejoins in "
         "step. Default = 1"},
        {"Attack", "ms", 0.0f, 10000.0f, 1000.0f, {0.0f, 100.0f, 1000.0f, 10000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Fade in when the gate opens. 0 to 10000 ms. Default = 1000"},
        {"Release", "ms", 0.0f, 10000.0f, 2000.0f, {0.0f, 100.0f, 1000.0f, 10000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Fade out when the gate closes; sounding notes ring on under it. 0 to 10000 ms. Default = 2000"},
        {"Placement", kInt, "", 0, 3, 2,
         "Where each note lands: the phantom centre; alternating sides; a new spot each pass, drawn from Seed, the "
         "pass and the step; the pass's lowest note left to its highest right. Default = Random",
         {"Centre", "Alternate", "Random", "By Pitch"}},
        {"Spread", "%", 0.0f, 100.0f, 30.0f, {}, {},
         "How far from the middle Alternate, Random and By Pitch place notes; 100 is hard left and right. Default "
         "= 30"},
        {"Level", "dB", -60.0f, 12.0f, -12.0f, {}, {},
         "0 dB is about -12 dBFS RMS for the default sound. -60 to 12 dB. Default = -12"},
        {"Format", kInt, "", 0, 4, 1,
         "The field rendered, folded to the project's format; a set-up choice, not one to automate (a change under "
         "ringing notes can click). Default = Stereo",
         {"Mono", "Stereo", "Quad", "5.1", "7.1"}},
        {"LFE Level", "%", 0.0f, 100.0f, 0.0f, {}, {},
         "Send to the .1 channel (5.1 and 7.1 only): a low Root is the sub. Default = 0"},
        {"LFE Cut", "Hz", 40.0f, 200.0f, 80.0f, {}, {}, "Low-pass on that send. 40 to 200 Hz. Default = 80"},
    };
    for (int i = 0; i < d.numparameters; ++i)
        zel::test::expectParam(*d.paramdesc[i], rows[static_cast<std::size_t>(i)]);
}

TEST_F(SequenceTest, ClampsShowsAndNanStoresTheDefault) {
    expectDisplays({
        {"Rate", 3.0f, "3.00 Hz"},        {"Rate", 9.999f, "10.00 Hz"},      {"Rate", 10.0f, "10.0 Hz"},
        {"Rate", 99.0f, "32.0 Hz"},       {"Swing", 67.0f, "67 %"},          {"Steps", 12.4f, "12"},
        {"Steps", 12.5f, "13"},           {"Seed", 3.4f, "3"},               {"Seed", 3.5f, "4"},
        {"Seed", -5.0f, "0"},             {"Root", 220.0f, "220.0 Hz"},      {"Root", 1150.0f, "1.15 kHz"},
        {"Root", 5000.0f, "2.00 kHz"},    {"Range", 23.6f, "24 st"},         {"Glide", 50.0f, "50 ms"},
        {"Cutoff", 999.9f, "999.9 Hz"},   {"Cutoff", 1600.0f, "1.60 kHz"},   {"Note Decay", 1.0f, "20 ms"},
        {"Gate", 0.5f, "0.50"},           {"Level", 1e9f, "12.0 dB"},        {"Level", -1e9f, "-60.0 dB"},
        {"LFE Cut", 80.0f, "80 Hz"},      {"Rhythm", 7, "Seeded"},           {"Rhythm", -3, "Euclidean"},
        {"Scale", 99, "Pentatonic"},      {"Key", 9, "A"},                   {"Wave", 2, "Saw"},
        {"Voices", 0, "1"},               {"Placement", 3, "By Pitch"},      {"Format", 99, "7.1"},
        {"Format", -3, "Mono"},
    });

    // A NaN on any float parameter stores its default, whatever was there before.
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        if (p.type != kFloat) continue;
        SCOPED_TRACE(p.name);
        const float other = p.floatdesc.defaultval == p.floatdesc.max ? p.floatdesc.min : p.floatdesc.max;
        ASSERT_EQ(inst->setFloat(i, other), FMOD_OK);
        ASSERT_EQ(inst->setFloat(i, std::nanf("")), FMOD_OK);
        float stored = 0.0f;
        ASSERT_EQ(inst->getFloat(i, &stored), FMOD_OK);
        EXPECT_EQ(stored, p.floatdesc.defaultval);
    }

    EXPECT_EQ(inst->setFloat(param("Rhythm"), 1.0f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setInt(param("Rate"), 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setFloat(30, 1.0f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setBool(0, true), FMOD_ERR_INVALID_PARAM);
    FMOD_BOOL b = 1;
    EXPECT_EQ(inst->getBool(param("Wave"), &b), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(b, 0);
}

// ---- Clock and rhythm ----

// The first step sounds on the first frame; pairs of steps span two clock units with the second at 1 + Swing/200.
TEST_F(SequenceTest, TempoAndSwingPutOnsetsWhereTheClockSays) {
    struct Case {
        float rate;
        float swing;
        double first;   // frames from a pair's first step to its second
        double second;  // from its second step to the next pair
    };
    const Case cases[] = {
        {3.0f, 0.0f, 16000.0, 16000.0}, {12.0f, 0.0f, 4000.0, 4000.0},  {12.0f, 100.0f, 6000.0, 2000.0},
        {12.0f, 67.0f, 5340.0, 2660.0}, {12.0f, 33.0f, 4660.0, 3340.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, swing " + std::to_string(c.swing));
        fresh();
        plucked();
        set("Rate", c.rate);
        set("Swing", c.swing);
        const auto found = onsets(renderMono(static_cast<std::size_t>(4.5 * (c.first + c.second))));
        ASSERT_GE(found.size(), 8u);
        EXPECT_EQ(found[0], 0u);
        double expected = 0.0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(static_cast<double>(found[i]), expected, 1.0) << "step " << i;
            expected += i % 2 == 0 ? c.first : c.second;
        }
    }

    // A faster Rate shortens the steps from the next block on, and the clock neither skips nor repeats a step.
    fresh();
    plucked();
    set("Rate", 12.0f);
    auto mono = renderMono(at(1.0));
    set("Rate", 24.0f);
    const auto faster = renderMono(at(1.0));
    mono.insert(mono.end(), faster.begin(), faster.end());
    const auto found = onsets(mono);
    ASSERT_GE(found.size(), 30u);
    for (std::size_t i = 1; i < found.size(); ++i) {
        const std::size_t gap = found[i] - found[i - 1];
        EXPECT_GE(gap, 1999u);
        EXPECT_LE(gap, 4001u);
        if (found[i - 1] > at(1.0) + 1024) {
            EXPECT_NEAR(static_cast<double>(gap), 2000.0, 1.0);
        }
    }
}

TEST_F(SequenceTest, EuclideanSpreadsTheHitsEvenlyFromTheFirstStep) {
    struct Case {
        float steps;
        float density;
        int hits;
    };
    const Case cases[] = {{8, 75, 6}, {16, 25, 4}, {5, 60, 3}, {10, 30, 3}, {12, 100, 12}, {7, 0, 0}, {1, 100, 1}};
    constexpr std::size_t kStep = 3000;  // at 16 steps a second
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps at " + std::to_string(c.density) + " %");
        fresh();
        plucked();
        set("Rate", 16.0f);
        set("Steps", c.steps);
        set("Density", c.density);
        const int steps = static_cast<int>(c.steps);
        const auto found = onsets(renderMono(static_cast<std::size_t>(2 * steps) * kStep));
        std::vector<int> perCycle(2, 0);
        for (std::size_t frame : found) {
            const long step = std::lround(static_cast<double>(frame) / kStep);
            EXPECT_LE(std::labs(static_cast<long>(frame) - step * static_cast<long>(kStep)), 1L);
            const int k = static_cast<int>(step % steps);
            EXPECT_LT((k * c.hits) % steps, c.hits) << "step " << k << " is a rest";
            ++perCycle[static_cast<std::size_t>(step / steps)];
        }
        EXPECT_EQ(perCycle[0], c.hits);
        EXPECT_EQ(perCycle[1], c.hits);
    }

    // Eight steps at 75 %: steps 2 and 6 (1 and 5 counted from 0) rest.
    fresh();
    plucked();
    set("Rate", 16.0f);
    set("Density", 75.0f);
    std::vector<std::size_t> expected;
    for (std::size_t k : {0, 2, 3, 4, 6, 7}) expected.push_back(k * kStep);
    auto found = onsets(renderMono(8 * kStep));
    for (std::size_t& f : found) f = (f + 1) / kStep * kStep;  // within one frame of the grid
    EXPECT_EQ(found, expected);
}

// The Seeded rhythm takes steps in the seed's order, downbeat first, so a rising Density only adds hits.
TEST_F(SequenceTest, SeededRhythmAddsHitsInTheSeedsOrder) {
    const int kSeedZeroOrder[] = {0,  15, 19, 9,  3,  21, 29, 31, 14, 27, 20, 5,  25, 23, 8,  30,
                                  2,  28, 24, 17, 10, 12, 22, 18, 26, 4,  11, 6,  13, 7,  16, 1};
    constexpr std::size_t kStep = 3000;
    const auto hitSteps = [&](float seed, float density) {
        fresh();
        plucked();
        setInt("Rhythm", 1);
        set("Seed", seed);
        set("Steps", 32.0f);
        set("Rate", 16.0f);
        set("Density", density);
        std::set<int> steps;
        for (std::size_t frame : onsets(renderMono(32 * kStep))) steps.insert(static_cast<int>((frame + 1) / kStep));
        return steps;
    };
    std::set<int> previous;
    for (float density : {3.125f, 9.375f, 25.0f, 50.0f, 75.0f}) {
        SCOPED_TRACE(density);
        const std::set<int> hits = hitSteps(0.0f, density);
        const int count = static_cast<int>(std::floor(32.0f * density * 0.01f + 0.5f));
        EXPECT_EQ(hits, std::set<int>(kSeedZeroOrder, kSeedZeroOrder + count));
        EXPECT_TRUE(std::includes(hits.begin(), hits.end(), previous.begin(), previous.end()));
        previous = hits;
    }
    EXPECT_EQ(hitSteps(1.0f, 18.75f), (std::set<int>{0, 16, 13, 7, 25, 19}));
}

// ---- The seeded phrase ----

TEST_F(SequenceTest, SameSeedGivesTheSameNotesAndAnotherSeedOthers) {
    const auto play = [&](float seed) {
        fresh();
        sines(8.0f);
        set("Seed", seed);
        setInt("Rhythm", 1);
        set("Density", 60.0f);
        set("Chance", 80.0f);
        set("Leap", 50.0f);
        set("Mutate", 50.0f);
        set("Steps", 12.0f);
        return notesOf(renderMono(at(6.0)));
    };
    const auto first = play(5.0f);
    ASSERT_GE(first.size(), 20u);
    const auto again = play(5.0f);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].onset, first[i].onset);
        EXPECT_NEAR(again[i].hz, first[i].hz, 1e-9);
        EXPECT_GT(first[i].hz, 200.0);  // every note measured
    }
    // The downbeat of every pass plays the tonic (A 220 Hz under the defaults) at full level.
    for (const Note& n : first)
        if ((n.onset + 1) % (12 * 6000) <= 2) {
            EXPECT_NEAR(n.hz, 220.0, 0.05);
        }

    const auto other = play(6.0f);
    bool differs = other.size() != first.size();
    for (std::size_t i = 0; !differs && i < first.size(); ++i)
        differs = other[i].onset != first[i].onset || std::fabs(other[i].hz - first[i].hz) > 0.5;
    EXPECT_TRUE(differs);

    // A Seed of 5.4 is seed 5.
    const auto rounded = play(5.4f);
    ASSERT_EQ(rounded.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(rounded[i].onset, first[i].onset);
}

// The notes of one pass (ten steps of 6000 frames), in step order, as semitones above A 220 Hz; -99 for a step
// that did not sound.
std::vector<long> passPitches(const std::vector<Note>& notes, int pass) {
    std::vector<long> pitches(10, -99);
    for (const Note& n : notes) {
        const std::size_t step = (n.onset + 1) / 6000;
        if (step / 10 == static_cast<std::size_t>(pass))
            pitches[step % 10] = std::lround(12.0 * std::log2(n.hz / 220.0));
    }
    return pitches;
}

TEST_F(SequenceTest, MutationDriftsThePhraseAndChanceThinsIt) {
    sines(8.0f);
    set("Steps", 10.0f);
    set("Leap", 60.0f);
    auto notes = notesOf(renderMono(at(2.5)));
    ASSERT_EQ(notes.size(), 20u);
    EXPECT_EQ(passPitches(notes, 1), passPitches(notes, 0)) << "Mutate 0 repeats the phrase";

    fresh();
    sines(8.0f);
    set("Steps", 10.0f);
    set("Leap", 60.0f);
    set("Mutate", 100.0f);
    notes = notesOf(renderMono(at(3.8)));
    const auto first = passPitches(notes, 0);
    const auto second = passPitches(notes, 1);
    const auto third = passPitches(notes, 2);
    EXPECT_EQ(second[0], 0) << "the downbeat never mutates";
    EXPECT_NE(second, first);
    EXPECT_NE(third, second);
    // A reset restores the seed's own phrase.
    ASSERT_EQ(inst->reset(), FMOD_OK);
    EXPECT_EQ(passPitches(notesOf(renderMono(at(1.3))), 0), first);

    // Chance: a share of the hits sound, the same ones on every render of the same seed; 0 silences every one.
    const auto thinned = [&](float chance) {
        fresh();
        sines(8.0f);
        set("Steps", 10.0f);
        set("Chance", chance);
        std::vector<std::size_t> heard;
        for (const Note& n : notesOf(renderMono(at(5.0)))) heard.push_back(n.onset);
        return heard;
    };
    const auto half = thinned(50.0f);
    EXPECT_GT(half.size(), 8u);
    EXPECT_LT(half.size(), 32u);
    EXPECT_EQ(thinned(50.0f), half);
    EXPECT_TRUE(thinned(0.0f).empty());
}

// ---- Pitch ----

TEST_F(SequenceTest, EveryPitchBelongsToTheScaleInTheKey) {
    struct Case {
        int scale;
        int key;
        float root;
        float range;
        std::vector<int> degrees;  // pitch classes above the tonic
        double tonic;              // 0: the Key's note within a tritone of Root
    };
    const std::vector<Case> cases = {
        {6, 9, 220.0f, 24.0f, {0, 2, 4, 7, 9}, 220.0},           // Pentatonic in A: the tonic is Root
        {4, 2, 220.0f, 24.0f, {0, 2, 4, 5, 7, 9, 11}, 293.665},  // D Major: a fourth up
        {5, 3, 220.0f, 24.0f, {0, 2, 3, 5, 7, 8, 10}, 155.563},  // D# Minor: a tritone away goes down
        {3, 0, 300.0f, 36.0f, {0, 7, 2, 9, 4, 11}, 0.0},         // Fifths: 0, 7, 14, 21, 28, 35
        {2, 7, 80.0f, 48.0f, {0}, 0.0},                          // Octaves
        {1, 11, 500.0f, 12.0f, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.0},
        {0, 4, 230.0f, 24.0f, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 230.0},  // Free: chromatic from Root
        {6, 9, 2000.0f, 48.0f, {0, 2, 4, 7, 9}, 0.0},  // high notes drop by octaves below 8 kHz
        {4, 9, 220.0f, 0.0f, {0}, 220.0},              // Range 0: every note on the tonic
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " key " + std::to_string(c.key) + " root " +
                     std::to_string(c.root));
        fresh();
        sines(8.0f);
        setInt("Scale", c.scale);
        setInt("Key", c.key);
        set("Root", c.root);
        set("Range", c.range);
        set("Leap", 60.0f);
        set("Mutate", 100.0f);
        set("Steps", 16.0f);
        const double tonic = c.tonic > 0.0 ? c.tonic : expectedTonic(c.root, c.key);
        const auto notes = notesOf(renderMono(at(6.0)));
        ASSERT_GE(notes.size(), 40u);
        std::set<long> heard;
        for (const Note& n : notes) {
            ASSERT_GT(n.hz, 0.0);
            EXPECT_LE(n.hz, 8000.0 * 1.001);
            const double semis = 12.0 * std::log2(n.hz / tonic);
            const long whole = std::lround(semis);
            EXPECT_NEAR(semis, static_cast<double>(whole), 0.05) << n.hz << " Hz is off the grid";
            const int pitchClass = static_cast<int>(((whole % 12) + 12) % 12);
            EXPECT_NE(std::find(c.degrees.begin(), c.degrees.end(), pitchClass), c.degrees.end())
                << n.hz << " Hz is " << whole << " semitones above the tonic";
            if (c.root < 1000.0f) {
                EXPECT_GE(whole, 0);
                EXPECT_LE(whole, std::lround(c.range));
            }
            heard.insert(whole);
        }
        // Every pass starts on the tonic, and the melody moves wherever the grid has more than one note.
        EXPECT_EQ(heard.count(0), 1u);
        if (c.range > 0.0f) {
            EXPECT_GE(heard.size(), 3u);
        }
    }
}

// ---- Gate, placement and layout ----

TEST_F(SequenceTest, ClosedGateSilencesAndAReopenedGateRejoinsInStep) {
    plucked();
    set("Rate", 12.0f);
    set("Release", 0.0f);
    set("Gate", 0.0f);
    EXPECT_EQ(peak(renderMono(at(1.0) + 900)), 0.0);
    set("Gate", 1.0f);
    const auto found = onsets(renderMono(at(1.0)));
    ASSERT_FALSE(found.empty());
    // The clock ran on underneath: the next note falls on its grid of 4000 frames, not at the reopening.
    EXPECT_NEAR(static_cast<double>(found[0] + at(1.0) + 900), 52000.0, 1.0);
}

TEST_F(SequenceTest, PlacementPutsEachNoteWhereItSays) {
    // Centre in Quad: a phantom centre on the front pair, nothing behind.
    inst->setMixerMode(FMOD_SPEAKERMODE_QUAD);
    plucked();
    setInt("Format", 2);
    int channels = 0;
    auto out = inst->render(at(0.5), 1024, &channels);
    ASSERT_EQ(channels, 4);
    EXPECT_GT(rms(channel(out, 4, 0)), 1e-3);
    EXPECT_EQ(channel(out, 4, 0), channel(out, 4, 1));
    EXPECT_EQ(peak(channel(out, 4, 2)), 0.0);
    EXPECT_EQ(peak(channel(out, 4, 3)), 0.0);

    // Alternate at full Spread in stereo: the first note hard right, the next hard left.
    fresh();
    plucked();
    set("Rate", 8.0f);
    setInt("Placement", 1);
    set("Spread", 100.0f);
    out = inst->render(at(0.2), 1024, &channels);
    ASSERT_EQ(channels, 2);
    const auto left = channel(out, 2, 0), right = channel(out, 2, 1);
    EXPECT_GT(rms(slice(right, 0, 3000)), 1e3 * rms(slice(left, 0, 3000)));
    EXPECT_GT(rms(slice(left, 6000, 9000)), 1e3 * rms(slice(right, 6000, 9000)));

    // By Pitch: the loop's lowest note at the left, its highest at the right.
    fresh();
    sines(8.0f);
    setInt("Placement", 3);
    set("Spread", 100.0f);
    set("Leap", 100.0f);
    out = inst->render(at(1.0), 1024, &channels);
    const auto l = channel(out, 2, 0), r = channel(out, 2, 1);
    std::vector<Note> notes = notesOf(l);
    for (Note& n : notes)
        if (n.hz == 0.0) n.hz = zeroCrossingHz(r, n.onset + 240, n.onset + 2400);  // hard right: silent at left
    ASSERT_GE(notes.size(), 6u);
    const auto byPitch = [](const Note& a, const Note& b) { return a.hz < b.hz; };
    const auto lowest = std::min_element(notes.begin(), notes.end(), byPitch);
    const auto highest = std::max_element(notes.begin(), notes.end(), byPitch);
    const auto level = [](const std::vector<float>& x, const Note& n) {
        return rms(slice(x, n.onset, n.onset + 2000));
    };
    EXPECT_GT(level(l, *lowest), 1e3 * level(r, *lowest));
    EXPECT_GT(level(r, *highest), 1e3 * level(l, *highest));
}

// A note ringing through a Format change moves to its place in the new layout over 10 ms, by a crossfade of the
// two layouts: after those 10 ms no channel it is not placed on carries any of it, and within them only the
// channels one layout or the other places it on do (a glide between two layouts' gains would pass it through
// others). Each new layout is rendered into a mix of its own kind, so output channels are layout channels.
TEST_F(SequenceTest, FormatChangeMovesRingingNotesToTheNewLayout) {
    struct Move {
        int from;
        int to;
        FMOD_SPEAKERMODE mixer;
        int channels;
        std::vector<int> silent;  // where a note straight ahead has no gain in the new layout
        int sounding;
    };
    const Move moves[] = {
        {3, 2, FMOD_SPEAKERMODE_QUAD, 4, {2, 3}, 0},             // the 5.1 Centre is the Quad's SideLeft
        {4, 2, FMOD_SPEAKERMODE_QUAD, 4, {2, 3}, 1},             // so is the 7.1 Centre
        {2, 3, FMOD_SPEAKERMODE_5POINT1, 6, {1, 3, 4, 5}, 2},    // the Quad's FrontRight is not where 5.1 puts it
        {1, 4, FMOD_SPEAKERMODE_7POINT1, 8, {1, 3, 4, 5, 6, 7}, 2},
        {3, 1, FMOD_SPEAKERMODE_STEREO, 2, {}, 0},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE("format " + std::to_string(m.from) + " to " + std::to_string(m.to));
        fresh(48000, m.mixer);
        set("Attack", 0.0f);
        set("Rate", 0.5f);  // one note, on the first frame, ringing through the change
        setInt("Placement", 1);
        set("Spread", 0.0f);  // straight ahead, not centred: on the Centre speaker where there is one
        setInt("Format", m.from);
        int channels = 0;
        const auto before = inst->render(at(0.25), 512, &channels);
        ASSERT_EQ(channels, m.channels);
        ASSERT_GT(rms(before), 1e-3);
        setInt("Format", m.to);
        const auto after = inst->render(at(0.25), 512, &channels);
        for (int c : m.silent) {
            const std::vector<float> heard = channel(after, m.channels, c);
            EXPECT_EQ(peak(slice(heard, at(0.01), heard.size())), 0.0) << "channel " << c;
            if (peak(channel(before, m.channels, c)) == 0.0) {
                EXPECT_EQ(peak(heard), 0.0) << "channel " << c;
            }
        }
        EXPECT_GT(rms(channel(after, m.channels, m.sounding)), 1e-3);
    }
}

TEST_F(SequenceTest, LfeSendCarriesTheLowEndOfTheNotes) {
    inst->setMixerMode(FMOD_SPEAKERMODE_5POINT1);
    setInt("Format", 3);
    set("Attack", 0.0f);
    set("Root", 60.0f);
    setInt("Wave", 2);
    set("LFE Level", 100.0f);
    int channels = 0;
    auto out = inst->render(at(2.0), 1024, &channels);
    ASSERT_EQ(channels, 6);
    const auto lfe = channel(out, 6, 3);
    EXPECT_GT(rms(lfe), 1e-3);
    const auto spectrum = zel::test::powerSpectrum(lfe);
    EXPECT_GT(zel::test::bandDensityDb(spectrum, kRate, 30.0, 120.0),
              zel::test::bandDensityDb(spectrum, kRate, 1000.0, 4000.0) + 60.0);

    // No send: the LFE channel is silent.
    fresh(48000, FMOD_SPEAKERMODE_5POINT1);
    setInt("Format", 3);
    out = inst->render(at(0.5), 1024, &channels);
    EXPECT_EQ(peak(channel(out, 6, 3)), 0.0);
    EXPECT_GT(rms(out), 1e-4);
}

// ---- The voice ----

TEST_F(SequenceTest, FilterLowPassesTheVoiceAndItsEnvelopeOpensIt) {
    const auto brightness = [&](float cutoff, float filterEnv) {
        fresh();
        setInt("Wave", 2);
        set("Attack", 0.0f);
        setInt("Placement", 0);
        setInt("Voices", 0);
        set("Range", 0.0f);  // a 220 Hz saw throughout
        set("Cutoff", cutoff);
        set("Filter Env", filterEnv);
        const auto mono = renderMono(at(1.0));
        return zel::test::toneLevel(slice(mono, at(0.2), at(0.3)), 220.0 * 15, kRate) /
               zel::test::toneLevel(slice(mono, at(0.2), at(0.3)), 220.0, kRate);
    };
    const double open = brightness(20000.0f, 0.0f);
    EXPECT_NEAR(open, 1.0 / 15.0, 0.01);  // the raw saw: harmonic n at 1/n
    const double closed = brightness(500.0f, 0.0f);
    EXPECT_LT(closed, open * 0.1);
    EXPECT_GT(brightness(500.0f, 100.0f), closed * 5.0);
}

// A held note's filter peak moves with Resonance over a block, never at once: stepped, the level of a saw
// through a 700 Hz low-pass made most of its 7 to 8 dB change within the first 5 ms.
TEST_F(SequenceTest, ResonanceGlidesIntoTheHeldNote) {
    const auto level = [](const std::vector<float>& x, std::size_t from) {
        return zel::test::toDb(rms(slice(x, from, from + 240)));
    };
    for (const auto& [from, to] : {std::pair{0.0f, 100.0f}, std::pair{100.0f, 0.0f}}) {
        SCOPED_TRACE(from);
        fresh();
        setInt("Wave", 2);
        set("Attack", 0.0f);
        set("Note Attack", 0.0f);
        set("Note Decay", 20000.0f);
        set("Rate", 0.05f);  // one note, held for the whole render
        set("Steps", 1.0f);
        set("Density", 100.0f);
        setInt("Placement", 0);
        set("Range", 0.0f);
        set("Filter Env", 0.0f);
        set("Cutoff", 700.0f);
        set("Resonance", from);
        const auto before = renderMono(48 * 1024);
        set("Resonance", to);
        const auto after = renderMono(4 * 1024);
        const double was = level(before, before.size() - 240);
        const double change = level(after, 2 * 1024) - was;
        EXPECT_GT(std::fabs(change), 4.0);
        EXPECT_LT(std::fabs(level(after, 0) - was), 0.35 * std::fabs(change));
    }
}

// ---- Output ----

TEST_F(SequenceTest, DefaultSoundSitsNearMinusTwelveDbfsAtZeroDb) {
    set("Level", 0.0f);
    const auto out = inst->render(at(20.0), 1024);
    EXPECT_NEAR(zel::test::toDb(rms(slice(out, 2 * at(4.0), out.size()))), -12.0, 1.5);
}

TEST_F(SequenceTest, ResetRestartsAndExtremesStayFiniteAndBounded) {
    set("Seed", 42.0f);
    set("Mutate", 100.0f);
    const auto first = inst->render(at(1.5), 1024);
    ASSERT_EQ(inst->reset(), FMOD_OK);
    EXPECT_TRUE(inst->render(at(1.5), 1024) == first);

    struct Extreme {
        int sampleRate;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    const std::vector<Extreme> extremes = {
        {48000, {{"Level", "12"}, {"Root", "2000"}, {"Range", "48"}, {"Leap", "100"}, {"Wave", "Square"},
                 {"Resonance", "100"}, {"Filter Env", "100"}, {"Cutoff", "20000"}, {"Note Attack", "0"},
                 {"Rate", "32"}, {"Density", "100"}, {"Format", "7.1"}, {"LFE Level", "100"}}},
        {8000, {{"Level", "12"}, {"Root", "2000"}, {"Range", "48"}, {"Wave", "Saw"}, {"Rate", "32"},
                {"Glide", "5000"}, {"Note Decay", "20000"}}},
        {192000, {{"Root", "20"}, {"Range", "0"}, {"Resonance", "100"}, {"Cutoff", "40"}, {"Rate", "0.05"},
                  {"Swing", "100"}, {"Note Attack", "2000"}}},
    };
    for (const Extreme& e : extremes) {
        SCOPED_TRACE(e.sampleRate);
        fresh(e.sampleRate, FMOD_SPEAKERMODE_7POINT1);
        for (const auto& s : e.settings) ASSERT_TRUE(inst->setByText(s.first, s.second)) << s.first;
        const auto out = inst->render(static_cast<std::size_t>(e.sampleRate) * 2, 1000);
        EXPECT_TRUE(zel::test::allFinite(out));
        EXPECT_LE(peak(out), 2.0 * std::pow(10.0, 0.6) * 2.08 * 2.0);  // clipped voices x Level, with room
    }
}

}  // namespace

// ---- Rest ----

// A closed gate whose notes have ended rests: the clock, its passes and the phrase's mutations move without a
// render, and every script must sound, sample for sample, as an instance that rendered every silent block.
TEST(SequenceRest, WakesAsIfItRan) {
    using Script = std::vector<zel::test::ScriptStep>;
    const zel::test::ScriptStep sound{{{"Note Decay", "200"}, {"Release", "50"}, {"Attack", "0"}, {"Chance", "60"}},
                                      1.0};
    const zel::test::ScriptStep close{{{"Gate", "0"}}, 1.0};
    const zel::test::ScriptStep reopen{{{"Gate", "1"}}, 1.5};
    const std::vector<std::pair<const char*, Script>> scripts = {
        {"the clock runs on", {sound, close, {{}, 1.3}, reopen}},
        {"closed from the start", {{{{"Gate", "0"}, {"Chance", "60"}}, 1.1}, reopen}},
        {"tempo and swing", {sound, close, {{{"Rate", "7.3"}, {"Swing", "40"}}, 1.2}, reopen}},
        {"a new seed, mutating", {sound, close, {{{"Seed", "17"}, {"Mutate", "100"}}, 2.5}, reopen}},
        {"loop, layout and filter",
         {sound, close,
          {{{"Steps", "5"}, {"Format", "5.1"}, {"LFE Level", "100"}, {"Cutoff", "20000"}, {"Filter Env", "0"}}, 1.4},
          reopen}},
        {"reopened while notes ring", {sound, {{{"Gate", "0"}}, 0.1}, reopen}},
        {"open on a loop without hits", {sound, {{{"Density", "0"}}, 1.0}, {{{"Density", "75"}}, 1.5}}},
        {"opened without a chance, fading in",
         {sound, close, {{{"Gate", "1"}, {"Chance", "0"}, {"Attack", "500"}}, 0.3}, {{{"Chance", "100"}}, 1.5}}},
        // Steps every 1500 frames from frame 0: the filter's 10 ms fade starts 96 frames before the reopened gate
        // and is half done at the step after it.
        {"reopened as the filter fades",
         {{{{"Gate", "0"}, {"Rate", "32"}, {"Density", "100"}, {"Attack", "0"}}, 0.495},
          {{{"Cutoff", "20000"}, {"Filter Env", "0"}}, 0.003},
          reopen}},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        const std::vector<float> out = zel::test::expectWakesAsIfItRan("sequence", script);
        EXPECT_GT(peak(slice(out, out.size() - 2 * at(1.5), out.size())), 0.01);  // it does sound again
    }
    // In a 5.1 mix the send's low-passes ring on after the notes have ended, and must be heard out: the gate
    // closes 10 ms into the note of the step at 0.75 s, which ends 17 ms later.
    SCOPED_TRACE("the send rings out");
    zel::test::expectWakesAsIfItRan("sequence",
                                    {{{{"Release", "0"}, {"Note Attack", "0"}, {"Note Decay", "20"}, {"Rate", "4"},
                                       {"Density", "100"}, {"Format", "5.1"}, {"LFE Level", "100"}, {"LFE Cut", "40"}},
                                      0.76},
                                     close,
                                     reopen},
                                    48000, 512, FMOD_SPEAKERMODE_5POINT1);
}
