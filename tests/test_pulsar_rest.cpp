// ZEL Pulsar at rest, through the host: a silent instance skips its render, wakes to exactly the samples it would
// have played had it run, and rests wherever it can sound nothing, its gate closed or every pulsar masked.
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Closed and faded, with no pulsaret in flight, the Pulsar rests; it must wake to exactly the samples it would
// have played had it rendered every silent block. While closed its trains' clocks run on (each pulse lands where
// it would have), their burst counts and the draws of Mask Chance and Jitter at every period start go on, the
// pitch and formant glide, the other glides move and a Format change re-places pulsarets held by trains above the
// count.
TEST(PulsarAtRest, WakesAsIfItHadRunThrough) {
    const ScriptStep sounding{{{"Gate", "1"}, {"Attack", "5"}, {"Release", "40"}}, 0.3};
    const ScriptStep closed{{{"Gate", "0"}}, 0.4};
    const ScriptStep reopened{{{"Gate", "1"}}, 0.3};
    struct Script {
        const char* what;
        std::vector<ScriptStep> steps;
        FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO;
    };
    const Script scripts[] = {
        {"in 5.1 with the LFE send, which rings on after the trains",
         {{{{"Format", "5.1"}, {"LFE Level", "100"}, {"Fundamental", "60"}}, 0.0}, sounding, closed, reopened},
         FMOD_SPEAKERMODE_5POINT1},
        {"closed from the start", {{{{"Gate", "0"}}, 0.43}, reopened}},
        {"pitch, formant, Cycles, Tone, window and Format move while closed",
         {sounding,
          closed,
          {{{"Fundamental", "173"}, {"Formant", "900"}, {"Cycles", "3"}, {"Tone", "2000"}, {"Win Skew", "40"},
            {"Window", "Drawn"}, {"Win Pt 3", "20"}, {"Format", "Quad"}, {"Level", "-3"}},
           1.5},
          reopened}},
        {"a slow train with bursts and a glide caught as the gate opens",
         {{{{"Fundamental", "3"}, {"Burst", "2"}, {"Rest", "3"}}, 0.0}, sounding, closed,
          {{{"Fundamental", "7"}}, 2.0}, {{{"Fundamental", "2"}}, 0.05}, reopened}},
        {"one train drawing Mask Chance and Jitter at every period",
         {{{{"Mask Chance", "30"}, {"Jitter", "40"}, {"Fundamental", "240"}}, 0.0}, sounding, closed, reopened}},
        {"three trains drawing in turns",
         {{{{"Voices", "2"}, {"Chord", "Fifths"}, {"Jitter", "25"}, {"Mask Chance", "10"}, {"Placement", "Random"}},
           0.0},
          sounding, closed, {{{"Detune", "0.6"}}, 0.5}, reopened}},
        {"four trains that draw nothing, each on its own clock",
         {{{{"Voices", "3"}, {"Chord", "Harmonics"}, {"Detune", "0.3"}, {"Burst", "3"}, {"Rest", "1"}}, 0.0},
          sounding, closed, {{{"Chord", "Major"}, {"Fundamental", "95"}}, 1.0}, reopened}},
        {"trains dropped from the count hold their pulsarets through a Format change and sound on their return",
         {{{{"Voices", "2"}, {"Cycles", "16"}, {"Formant", "100"}}, 0.0},
          sounding,
          {{{"Gate", "0"}, {"Voices", "0"}}, 0.3},
          {{{"Format", "5.1"}}, 0.2},
          {{{"Voices", "2"}}, 0.2},
          reopened}},
        {"closed and opened again within the release, so never resting",
         {{{{"Release", "1000"}}, 0.3}, {{{"Gate", "0"}}, 0.3}, {{{"Gate", "1"}}, 0.3}}},
        // Every pulsar masked: it rests with the gate open, its fades going on.
        {"masked through a long attack, unmasked halfway up it",
         {{{{"Mask Chance", "100"}, {"Attack", "700"}}, 0.35}, {{{"Mask Chance", "0"}}, 0.5}}},
        {"masked after sounding through Tone, closed and opened again while masked, then unmasked",
         {{{{"Tone", "1500"}, {"Attack", "5"}, {"Release", "300"}}, 0.3},
          {{{"Mask Chance", "100"}}, 0.2},
          {{{"Gate", "0"}}, 0.15},
          {{{"Gate", "1"}}, 0.2},
          {{{"Mask Chance", "30"}}, 0.3}}},
        {"masked with four jittered trains in 5.1 with the LFE send; Tone and Format move while masked",
         {{{{"Format", "5.1"}, {"LFE Level", "100"}, {"Voices", "3"}, {"Jitter", "40"}, {"Tone", "3000"},
            {"Placement", "Random"}, {"Attack", "5"}}, 0.3},
          {{{"Mask Chance", "100"}}, 0.4},
          {{{"Tone", "20000"}, {"Fundamental", "70"}}, 0.2},
          {{{"Tone", "800"}, {"Format", "Quad"}}, 0.3},
          {{{"Mask Chance", "0"}}, 0.3}},
         FMOD_SPEAKERMODE_5POINT1},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.what);
        expectWakesAsIfItRan("pulsar", s.steps, 48000, 512, s.mixer);
    }
}

// A Pulsar that can sound nothing rests as a closed gate does: also with its gate open while Mask Chance silences
// every pulsar, once the pulsarets in flight, its Tone filters and the LFE send have died away, its gate fading on
// meanwhile. Seen block by block through a build that marks the blocks it rests through.
TEST(PulsarAtRest, RestsWheneverItCanSoundNothing) {
    // Steps of whole blocks of 512 frames: 0.32 s is 30 of them.
    const ScriptStep sounding{{{"Attack", "5"}, {"Tone", "2000"}}, 0.32};
    struct Row {
        const char* what;
        std::vector<ScriptStep> steps;
        double restsFrom;  // every block from this time on rests, and none before the last step begins
        FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO;
    };
    const Row rows[] = {
        {"closed from the start", {{{{"Gate", "0"}}, 0.64}}, 0.0},
        {"sounding, then closed", {sounding, {{{"Gate", "0"}, {"Release", "100"}}, 0.64}}, 0.45},
        {"every pulsar masked from the start, the gate open", {{{{"Mask Chance", "100"}}, 0.64}}, 0.0},
        {"masked from the start through a long attack", {{{{"Mask Chance", "100"}, {"Attack", "10000"}}, 0.64}}, 0.0},
        {"sounding through Tone, then masked", {sounding, {{{"Mask Chance", "100"}}, 0.64}}, 0.36},
        {"sounding, then masked and closed, resting through the release",
         {sounding, {{{"Mask Chance", "100"}, {"Gate", "0"}, {"Release", "5000"}}, 0.64}}, 0.36},
        {"four jittered trains in 5.1 with the LFE send, then masked",
         {{{{"Format", "5.1"}, {"LFE Level", "100"}, {"Voices", "3"}, {"Jitter", "40"}, {"Attack", "5"}}, 0.32},
          {{{"Mask Chance", "100"}}, 0.64}},
         0.5,
         FMOD_SPEAKERMODE_5POINT1},
    };
    constexpr unsigned kBlock = 512;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<bool> rested = restedBlocks("pulsar", row.steps, 48000, kBlock, row.mixer);
        double end = 0.0;
        for (const ScriptStep& step : row.steps) end += step.seconds;
        const double lastStep = end - row.steps.back().seconds;
        ASSERT_EQ(rested.size(), (at(end) + kBlock - 1) / kBlock);
        for (std::size_t b = 0; b < rested.size(); ++b) {
            const double start = static_cast<double>(b * kBlock) / kRate;
            const double stop = static_cast<double>((b + 1) * kBlock) / kRate;
            if (start >= row.restsFrom) {
                EXPECT_TRUE(rested[b]) << "block " << b << " at " << start << " s";
            } else if (stop <= lastStep) {
                EXPECT_FALSE(rested[b]) << "block " << b << " at " << start << " s";
            }
        }
    }
}

}  // namespace
