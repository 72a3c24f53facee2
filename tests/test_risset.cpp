// ZEL Risset through the host: parameters, determinism and restart, the endless glissando (also after an hour
// of climbing), the held stack, the accelerating pulses (also where nobody hears them), the dips through silence,
// the gate, bounded output everywhere, and the rest behind a shut gate.
#include <cmath>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using zel::test::channel;
using zel::test::dominantFrequency;
using zel::test::peak;
using zel::test::rms;
using zel::test::slice;

constexpr double kRate = 48000.0;
constexpr double kC0 = 16.351597831287414;  // lattice index 0 at pitch 0

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// The lattice frequency nearest `near` (within half an octave) when the stack has risen `octaves` from C.
double octaveLatticeNear(double octaves, double near) {
    const double frac = octaves - std::floor(octaves);
    const double k = std::round(std::log2(near / kC0) - frac);
    return kC0 * std::exp2(k + frac);
}

// The strongest partial within a few percent of `expected`, read from a short window around `centre`.
double partialNear(const std::vector<float>& mono, double centre, double expected, double window = 0.05) {
    const auto part = slice(mono, at(centre - window / 2), at(centre + window / 2));
    return dominantFrequency(part, kRate, expected * 0.96, expected * 1.04);
}

// RMS of consecutive windows of `frames` frames.
std::vector<double> windowedRms(const std::vector<float>& mono, std::size_t frames) {
    std::vector<double> out;
    for (std::size_t i = 0; i + frames <= mono.size(); i += frames) out.push_back(rms(slice(mono, i, i + frames)));
    return out;
}

// First sample of every burst that follows at least `gap` samples of exact silence.
std::vector<double> onsets(const std::vector<float>& mono, std::size_t gap) {
    std::vector<double> times;
    std::size_t silent = gap;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (mono[i] == 0.0f) {
            ++silent;
            continue;
        }
        if (silent >= gap) times.push_back(static_cast<double>(i) / kRate);
        silent = 0;
    }
    return times;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class RissetTest : public zel::test::PluginTest {
protected:
    void SetUp() override { load("risset"); }

    // A steady, exactly predictable stack: no breathing, no fade-in, partials all in the middle.
    void plain() {
        set("Motion", 0.0f);
        set("Attack", 0.0f);
        set("Spread", 0.0f);
    }
    std::vector<float> renderMono(double seconds) {
        int channels = 0;
        const auto out = inst->render(at(seconds), 1024, &channels);
        return channel(out, channels, 0);
    }
};

// ---- Parameters ----

TEST_F(RissetTest, NanStoresTheDefaultAndDisplaysFollowTheTable) {
    struct Case {
        const char* name;
        float value;
        float def;
        const char* shown;
        const char* defaultShown;
    };
    const Case cases[] = {
        {"Level", 6.0f, -12.0f, "6.0 dB", "-12.0 dB"},
        {"Rise", -40.0f, 100.0f, "-40 %", "+100 %"},
        {"Rate", 0.5f, 0.05f, "0.500 Hz", "0.0500 Hz"},
        {"Centre", 1500.0f, 300.0f, "1.50 kHz", "300 Hz"},
        {"Tone", 1005.0f, 20000.0f, "1.00 kHz", "20.00 kHz"},  // value / 1000, not value x 0.001 ("1.01")
        {"Climb", 7.0f, 0.0f, "+7.0 st", "+0.0 st"},
        {"Seed", 12.0f, 0.0f, "12", "0"},
        {"Seed", 2.5f, 0.0f, "3", "0"},  // the seed it plays
        {"Layers", 4.5f, 4.0f, "5", "4"},
        {"Drift", 50.0f, 0.0f, "50 %", "0 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.name, c.value);
        EXPECT_EQ(display(c.name), c.shown);
        set(c.name, std::nanf(""));
        float stored = 1e9f;
        ASSERT_EQ(inst->getFloat(param(c.name), &stored), FMOD_OK);
        EXPECT_EQ(stored, c.def);
        EXPECT_EQ(display(c.name), c.defaultShown);
    }
    FMOD_BOOL b = 1;
    EXPECT_EQ(inst->getBool(param("Mode"), &b), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(b, 0);
    setInt("Spacing", 99);
    EXPECT_EQ(display("Spacing"), "Whole Tones");
}

// ---- Determinism, seeds and restart ----

TEST_F(RissetTest, SameSeedAndHistoryAreBitIdenticalAndResetRestarts) {
    // Every random stream in play: Motion, Drift, Air noise, Scatter seats, with changes mid-way.
    const auto play = [](zel::host::Instance& in, int s, float seed) {
        const auto idx = [&](const char* n) { return in.paramIndex(n); };
        in.setFloat(idx("Seed"), seed);
        in.setFloat(idx("Motion"), 100.0f);
        in.setFloat(idx("Drift"), 100.0f);
        in.setFloat(idx("Rate"), 1.0f);
        in.setInt(idx("Placement"), 3);
        in.setInt(idx("Mode"), 2);
        in.setInt(idx("Wave"), 4);
        auto a = in.render(at(0.4), 512);
        in.setInt(idx("Wave"), 2);
        in.setFloat(idx("Climb"), 7.0f);
        in.setInt(idx("Spacing"), s);
        auto b = in.render(at(0.6), 700);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto first = play(*inst, 3, 7.0f);
    zel::host::Instance twin(lib, 48000, FMOD_SPEAKERMODE_STEREO);
    ASSERT_EQ(twin.create(), FMOD_OK);
    EXPECT_TRUE(play(twin, 3, 7.0f) == first);
    EXPECT_TRUE(zel::test::allFinite(first));
    EXPECT_GT(rms(first), 1e-3);

    zel::host::Instance other(lib, 48000, FMOD_SPEAKERMODE_STEREO);
    ASSERT_EQ(other.create(), FMOD_OK);
    EXPECT_FALSE(play(other, 3, 8.0f) == first) << "a different Seed must breathe differently";

    // A reset is a restart from the parameters as they stand: the same as a fresh instance.
    ASSERT_EQ(inst->reset(), FMOD_OK);
    const auto restarted = inst->render(at(0.5), 1024);
    zel::host::Instance fresh(lib, 48000, FMOD_SPEAKERMODE_STEREO);
    ASSERT_EQ(fresh.create(), FMOD_OK);
    for (int i = 0; i < fresh.desc().numparameters; ++i) {
        float f = 0.0f;
        int n = 0;
        if (inst->getFloat(i, &f) == FMOD_OK) fresh.setFloat(i, f);
        if (inst->getInt(i, &n) == FMOD_OK) fresh.setInt(i, n);
    }
    EXPECT_TRUE(fresh.render(at(0.5), 1024) == restarted);
    twin.release();
    other.release();
    fresh.release();
}

// ---- The glissando ----

// From a restart the stack sits at octaves of C and moves Rate octaves a second (Free scale, Drift 0), so
// every partial's frequency is known at every moment; the window keeps the level steady while they move.
TEST_F(RissetTest, GlissandoRisesOrFallsEndlesslyAtSteadyLevel) {
    for (const float rise : {100.0f, -100.0f}) {
        SCOPED_TRACE(rise);
        ASSERT_EQ(inst->reset(), FMOD_OK);
        plain();
        set("Rate", 0.5f);
        set("Rise", rise);
        const auto mono = renderMono(5.0);
        const double dir = rise > 0.0f ? 1.0 : -1.0;
        for (double t = 0.5; t <= 4.5; t += 0.25) {
            const double expected = octaveLatticeNear(dir * 0.5 * t, 300.0);
            EXPECT_NEAR(partialNear(mono, t, expected) / expected, 1.0, 0.003) << "t = " << t;
        }
        // Two whole cycles: the same loudness throughout, no swell and no gap.
        const auto levels = windowedRms(slice(mono, at(0.5), at(4.5)), at(0.25));
        const double mean = rms(slice(mono, at(0.5), at(4.5)));
        for (double l : levels) EXPECT_NEAR(zel::test::toDb(l / mean), 0.0, 1.0);
    }
}

TEST_F(RissetTest, RiseZeroHoldsAChordOfTheKey) {
    plain();
    set("Rise", 0.0f);
    setInt("Key", 9);  // A: at cycle 0 the partials are octaves of A
    const auto mono = renderMono(3.0);
    for (double t : {0.5, 1.5, 2.5}) {
        EXPECT_NEAR(partialNear(mono, t, 220.0, 0.2) / 220.0, 1.0, 0.0005) << "t = " << t;
        EXPECT_NEAR(partialNear(mono, t, 440.0, 0.2) / 440.0, 1.0, 0.0005) << "t = " << t;
    }
}

// With a Scale the glissando becomes a staircase: each step is held, then reached at once with Glide 0.
TEST_F(RissetTest, ScaleSnapsTheRiseToAStaircase) {
    struct Case {
        int scale;
        double step;  // semitones between the stairs
    };
    for (const Case c : {Case{1, 1.0}, Case{2, 2.0}}) {
        SCOPED_TRACE(c.scale);
        ASSERT_EQ(inst->reset(), FMOD_OK);
        plain();
        set("Rate", 0.25f);  // three semitones a second
        set("Glide", 0.0f);
        setInt("Scale", c.scale);
        const auto mono = renderMono(2.5);
        for (int k = 1; k * c.step / 3.0 < 2.3; ++k) {
            const double centre = k * c.step / 3.0;  // the middle of stair k
            const double expected = octaveLatticeNear(k * c.step / 12.0, 300.0);
            for (double t : {centre - 0.1, centre + 0.1})
                EXPECT_NEAR(partialNear(mono, t, expected, 0.04) / expected, 1.0, 0.001) << "stair " << k;
        }
    }
}

// Waves are matched in level: a crossfade between any two keeps the loudness, at equal power when Air (noise)
// is one side, linearly between two tonal waves.
TEST_F(RissetTest, WaveCrossfadesKeepTheLevel) {
    const int changes[][2] = {{0, 2}, {2, 4}, {4, 1}, {1, 3}};
    for (const auto& change : changes) {
        SCOPED_TRACE(std::to_string(change[0]) + " to " + std::to_string(change[1]));
        ASSERT_EQ(inst->reset(), FMOD_OK);
        plain();
        set("Rise", 0.0f);
        set("Span", 10.0f);
        set("Centre", 3000.0f);
        setInt("Spacing", 4);  // sixty partials, high up: Air is then many wide noise bands, steady in level
        setInt("Wave", change[0]);
        const double before = rms(slice(renderMono(0.5), at(0.2), at(0.5)));
        setInt("Wave", change[1]);
        const auto fade = renderMono(0.5);
        for (double l : windowedRms(slice(fade, 0, at(0.3)), at(0.02)))
            EXPECT_NEAR(zel::test::toDb(l / before), 0.0, 1.0);
    }
}

// An hour of climbing at the default Rate is 180 octaves, rendered here at the fastest Rate in three minutes.
// The pitch and the lattice index grow apart without bound; the partials must still land on the lattice and the
// window must still weigh them right.
TEST_F(RissetTest, AnHourOfRisingKeepsFrequenciesAndLevel) {
    plain();
    set("Rate", 1.0f);
    setInt("Format", 0);
    set("Span", 4.0f);
    const double hour = 180.0;
    const auto early = renderMono(2.0);
    double done = 2.0;
    for (; done + 10.0 <= hour; done += 10.0) inst->render(at(10.0), 4096);
    // At one octave a second this is a whole number of cycles: the last two seconds must sound like the first
    // two.
    const auto tail = renderMono(hour + 2.0 - done);
    const auto late = slice(tail, tail.size() - early.size(), tail.size());
    ASSERT_EQ(late.size(), early.size());
    for (double t = 0.5; t <= 1.5; t += 0.5) {
        const double expected = octaveLatticeNear(t, 300.0);
        EXPECT_NEAR(partialNear(late, t, expected) / expected, 1.0, 0.003) << "t = " << t;
        EXPECT_NEAR(partialNear(early, t, expected) / expected, 1.0, 0.003) << "t = " << t;
        // Same window weight at the same place in the cycle.
        const auto e = slice(early, at(t - 0.025), at(t + 0.025));
        const auto l = slice(late, at(t - 0.025), at(t + 0.025));
        EXPECT_NEAR(zel::test::toDb(zel::test::toneLevel(l, expected, kRate) /
                                    zel::test::toneLevel(e, expected, kRate)),
                    0.0, 0.5);
    }
    EXPECT_NEAR(zel::test::toDb(rms(slice(late, at(0.5), at(2.0))) / rms(slice(early, at(0.5), at(2.0)))), 0.0,
                0.3);
}

// ---- The accelerando ----

// Short struck pulses leave exact silence between them, so every beat of the fastest layer is an onset. Within
// each cycle the beats quicken; after a whole cycle the pattern is where it started.
TEST_F(RissetTest, RhythmOnsetsAccelerateEveryCycle) {
    plain();
    setInt("Mode", 1);
    set("Rate", 0.2f);  // a doubling of tempo every 5 s
    set("Pulse Len", 10.0f);
    set("Pulse Shape", 0.0f);
    const auto mono = renderMono(10.0);
    const auto times = onsets(mono, at(0.02));
    ASSERT_GT(times.size(), 40u);
    const auto intervalsBetween = [&](double from, double to) {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < times.size(); ++i)
            if (times[i - 1] >= from && times[i] < to) gaps.push_back(times[i] - times[i - 1]);
        return median(gaps);
    };
    for (double start : {0.0, 5.0}) {
        SCOPED_TRACE(start);
        const double early = intervalsBetween(start + 0.1, start + 1.5);
        const double late = intervalsBetween(start + 3.5, start + 4.9);
        // The fastest layer starts at 4 beats a second and nearly doubles over the cycle.
        EXPECT_NEAR(early, 0.25 * std::exp2(-0.2 * 0.8), 0.02);
        EXPECT_LT(late, early * 0.75);
    }
    EXPECT_NEAR(intervalsBetween(5.1, 6.5) / intervalsBetween(0.1, 1.5), 1.0, 0.05);
}

// The beat clock runs on while nobody hears the pulses (in Glissando, or behind a shut gate), across octaves of
// tempo: once they are heard again, they fall where they would have fallen had they been heard all along.
TEST_F(RissetTest, UnheardPulsesKeepTheirBeat) {
    for (const float rate : {0.2f, 1.0f}) {
        SCOPED_TRACE(rate);
        std::vector<double> times[2];
        for (int unheard = 0; unheard < 2; ++unheard) {
            ASSERT_EQ(inst->reset(), FMOD_OK);
            plain();
            setInt("Mode", unheard ? 0 : 1);
            set("Rate", rate);
            set("Layers", 3.0f);
            set("Pulse Len", 10.0f);
            set("Pulse Shape", 0.0f);
            auto mono = renderMono(2.5);
            setInt("Mode", 1);
            const auto rest = renderMono(2.0);
            mono.insert(mono.end(), rest.begin(), rest.end());
            for (const double t : onsets(mono, at(0.02)))
                if (t > 3.0) times[unheard].push_back(t);
        }
        ASSERT_GT(times[0].size(), 5u);
        ASSERT_EQ(times[0].size(), times[1].size());
        for (std::size_t i = 0; i < times[0].size(); ++i) EXPECT_NEAR(times[1][i], times[0][i], 2.5 / kRate) << i;
    }
}

// ---- Changes through silence ----

TEST_F(RissetTest, StructuralChangesDipThroughSilenceAndComeBack) {
    struct Case {
        const char* what;
        int mode;
        const char* name;
        float value;
    };
    const Case cases[] = {
        {"Spacing", 0, "Spacing", 4.0f},
        {"Format", 0, "Format", 2.0f},
        {"Layers in Both", 2, "Layers", 6.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A twin that is left alone shows what the changed instance would have played without the change.
        zel::host::Instance twin(lib, 48000, FMOD_SPEAKERMODE_STEREO);
        ASSERT_EQ(twin.create(), FMOD_OK);
        ASSERT_EQ(inst->reset(), FMOD_OK);
        for (zel::host::Instance* in : {inst.get(), &twin}) {
            in->setFloat(in->paramIndex("Motion"), 0.0f);
            in->setFloat(in->paramIndex("Attack"), 0.0f);
            in->setInt(in->paramIndex("Mode"), c.mode);
            in->render(at(1.0), 1024);
        }
        if (inst->desc().paramdesc[param(c.name)]->type == FMOD_DSP_PARAMETER_TYPE_INT)
            setInt(c.name, static_cast<int>(c.value));
        else
            set(c.name, c.value);
        const auto after = channel(inst->render(at(0.5), 1024), 2, 0);
        const auto reference = channel(twin.render(at(0.5), 1024), 2, 0);
        twin.release();

        // Chunk by chunk, the level relative to the unchanged twin.
        const auto levels = windowedRms(after, 256);
        const auto refLevels = windowedRms(reference, 256);
        const double steady = rms(reference);
        double lowest = 1.0, lowestAt = -1.0, lateRatio = 0.0;
        for (std::size_t w = 0; w < levels.size(); ++w) {
            if (refLevels[w] < 0.1 * steady) continue;  // a gap between pulses says nothing
            const double ratio = levels[w] / refLevels[w];
            const double t = static_cast<double>(w) * 256.0 / kRate;
            if (t < 0.3 && ratio < lowest) lowest = ratio, lowestAt = t;
            if (t < 0.01) {
                EXPECT_GT(ratio, 0.8) << "the dip starts from full level";
            }
            if (t > 0.35) lateRatio = std::max(lateRatio, ratio);
        }
        EXPECT_LT(lowest, 0.06);
        EXPECT_NEAR(lowestAt, 0.1, 0.03);  // 0.1 s down
        EXPECT_GT(lateRatio, 0.5);         // and back up
    }
}

// In a 7.1 mix every layout keeps its own channels, so the Format can be read off which ones sound.
TEST_F(RissetTest, FormatChangeRendersTheNewLayout) {
    inst->setMixerMode(FMOD_SPEAKERMODE_7POINT1);
    // FL FR C LFE SL SR BL BR
    const bool sounding[5][8] = {
        // The LFE only sounds where the layout has one.
        {true, true, false, false, false, false, false, false},  // Mono folds to the front pair
        {true, true, false, false, false, false, false, false},  // Stereo
        {true, true, false, false, true, true, true, true},      // Quad
        {true, true, true, true, true, true, true, true},        // 5.1 with its LFE send
        {true, true, true, true, true, true, true, true},        // 7.1
    };
    plain();
    set("LFE Level", 100.0f);
    set("Centre", 100.0f);  // bottom partials for the sub
    setInt("Placement", 2);
    set("Spread", 100.0f);
    set("Span", 10.0f);
    setInt("Spacing", 4);
    for (int format : {1, 4, 0, 3, 2, 1}) {
        SCOPED_TRACE(format);
        setInt("Format", format);
        int channels = 0;
        const auto out = inst->render(at(0.5), 1024, &channels);
        ASSERT_EQ(channels, 8);
        for (int c = 0; c < 8; ++c) {
            const double level = rms(slice(channel(out, 8, c), at(0.3), at(0.5)));
            if (sounding[format][c])
                EXPECT_GT(level, 1e-3) << "channel " << c;
            else
                EXPECT_EQ(level, 0.0) << "channel " << c;
        }
        // A real dip: the bottom chunks are exactly silent on every channel but the LFE, whose low-pass only
        // rings out.
        if (format != 1) {
            std::size_t silentRun = 0, longest = 0;
            for (std::size_t f = 0; f < at(0.3); ++f) {
                bool silent = true;
                for (int c = 0; c < 8; ++c)
                    silent = silent && (c == 3 || out[f * 8 + static_cast<std::size_t>(c)] == 0.0f);
                silentRun = silent ? silentRun + 1 : 0;
                longest = std::max(longest, silentRun);
            }
            EXPECT_GE(longest, 256u);
        }
    }
}

// ---- Gate and output ----

TEST_F(RissetTest, ClosedGateFallsToSilenceAfterRelease) {
    for (const float releaseMs : {0.0f, 100.0f, 1000.0f}) {
        SCOPED_TRACE(releaseMs);
        ASSERT_EQ(inst->reset(), FMOD_OK);
        set("Attack", 0.0f);
        set("Gate", 1.0f);
        set("Release", releaseMs);
        renderMono(0.3);
        set("Gate", 0.2f);
        const auto mono = renderMono(releaseMs * 0.001 + 0.3);
        const std::size_t end = at(releaseMs * 0.001) + 1024;  // the block that saw the gate close
        if (releaseMs > 0.0f) {
            EXPECT_GT(rms(slice(mono, 0, at(0.02))), 1e-3);
        }
        EXPECT_EQ(peak(slice(mono, end, mono.size())), 0.0);
    }
}

// Closed and released, the instrument rests; it must wake to exactly what it would have played had it rendered
// every silent block: the cycle and the ring where the rise left them, the walkers, seats and seeds drawn on,
// the beat clock and the pulse layers run on, the controls moved meanwhile taken.
TEST(RissetRest, WakesAsIfItHadRun) {
    using Step = zel::test::ScriptStep;
    const Step closeQuickly{{{"Gate", "0"}, {"Release", "100"}}, 0.5};
    const Step reopen{{{"Gate", "1"}, {"Attack", "0"}}, 0.6};
    const std::vector<std::vector<Step>> scripts = {
        // The default glissando, closed long enough to rest, then opened at once.
        {{{}, 0.4}, closeQuickly, {{}, 1.5}, reopen},
        // The ring turns many times while nothing is heard: whole tones rising fast.
        {{{{"Rate", "1"}, {"Spacing", "Whole Tones"}, {"Span", "10"}}, 0.3}, closeQuickly, {{}, 2.0}, reopen},
        // ... and falling, with Key and Climb jumps (Glide 0) and a Scale while closed.
        {{{{"Rate", "0.7"}, {"Rise", "-100"}, {"Spacing", "Min Thirds"}, {"Glide", "0"}}, 0.3},
         closeQuickly,
         {{{"Key", "D"}, {"Climb", "12"}}, 0.7},
         {{{"Scale", "Major"}, {"Climb", "-17"}}, 0.7},
         reopen},
        // Controls moved while closed: the window, the placement, the wave, the seed and a dip of Spacing.
        {{{{"Placement", "Scatter"}, {"Motion", "100"}, {"Drift", "100"}}, 0.3},
         closeQuickly,
         {{{"Centre", "1200"}, {"Span", "3"}, {"Skew", "60"}, {"Spread", "100"}, {"Rise", "40"}}, 0.6},
         {{{"Wave", "Saw"}, {"Seed", "9"}, {"Spacing", "Tritones"}, {"Tone", "600"}, {"Level", "-3"}}, 0.8},
         reopen},
        // The pulses: the beat clock and the layers run on underneath, and a Mode and Layers change meanwhile.
        {{{{"Mode", "Rhythm"}, {"Tempo", "16"}, {"Layers", "5"}, {"Rate", "0.5"}}, 0.4},
         closeQuickly,
         {{}, 1.0},
         {{{"Mode", "Both"}, {"Layers", "3"}, {"Pulse Len", "40"}}, 1.0},
         reopen},
        // Air in 5.1 with the LFE send: the noise bands, the sub and a Format change while closed.
        {{{{"Wave", "Air"}, {"Format", "5.1"}, {"LFE Level", "100"}, {"Centre", "80"}}, 0.3},
         closeQuickly,
         {{{"Format", "7.1"}}, 1.2},
         reopen},
        // A gate opened again over Attack fades in from where the silence left everything.
        {{{}, 0.3}, closeQuickly, {{{"Attack", "300"}}, 0.5}, {{{"Gate", "1"}}, 0.6}},
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE("script " + std::to_string(i));
        zel::test::expectWakesAsIfItRan("risset", scripts[i]);
    }
}

TEST_F(RissetTest, OutputStaysFiniteAndBoundedEverywhere) {
    struct Setting {
        const char* name;
        float value;
    };
    struct Case {
        const char* what;
        float levelDb;
        std::vector<Setting> floats;
        std::vector<Setting> ints;
        std::vector<Setting> jump;  // applied half-way through
    };
    const std::vector<Case> cases = {
        {"defaults", -12.0f, {}, {}, {}},
        {"widest saw stack, fastest climb",
         12.0f,
         {{"Level", 12.0f}, {"Span", 10.0f}, {"Centre", 4000.0f}, {"Rate", 1.0f}, {"Glide", 0.0f}},
         {{"Wave", 2}, {"Spacing", 4}},
         {{"Climb", 120.0f}, {"Centre", 40.0f}}},
        {"air at the bottom with a full sub",
         0.0f,
         {{"Level", 0.0f}, {"Centre", 40.0f}, {"Span", 10.0f}, {"Skew", -100.0f}, {"Rise", -100.0f},
          {"Climb", -120.0f}, {"LFE Level", 100.0f}, {"LFE Cut", 200.0f}},
         {{"Wave", 4}, {"Spacing", 4}},
         {{"Wave", 3}, {"Key", 6}}},
        {"every pulse layer, long swells",
         -12.0f,
         {{"Layers", 6.0f}, {"Tempo", 16.0f}, {"Pulse Len", 2000.0f}, {"Pulse Shape", 100.0f}, {"Skew", 100.0f},
          {"Rate", 1.0f}},
         {{"Mode", 2}, {"Wave", 3}, {"Scale", 3}},
         {{"Mode", 1}, {"Tempo", 0.25f}}},
        {"scattered breathing, drifting",
         6.0f,
         {{"Level", 6.0f}, {"Motion", 100.0f}, {"Drift", 100.0f}, {"Spread", 100.0f}, {"Tone", 200.0f},
          {"Glide", 5000.0f}, {"Seed", 1000.0f}},
         {{"Placement", 3}, {"Wave", 1}, {"Scale", 5}},
         {{"Climb", -120.0f}, {"Seed", 3.0f}}},
    };
    inst->setMixerMode(FMOD_SPEAKERMODE_7POINT1);
    for (const Case& c : cases) {
        for (int format = 0; format < 5; ++format) {
            SCOPED_TRACE(std::string(c.what) + ", format " + std::to_string(format));
            ASSERT_EQ(inst->reset(), FMOD_OK);
            for (int i = 0; i < inst->desc().numparameters; ++i) {
                const FMOD_DSP_PARAMETER_DESC& d = *inst->desc().paramdesc[i];
                if (d.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) inst->setFloat(i, d.floatdesc.defaultval);
                if (d.type == FMOD_DSP_PARAMETER_TYPE_INT) inst->setInt(i, d.intdesc.defaultval);
            }
            set("Attack", 0.0f);
            setInt("Format", format);
            for (const Setting& s : c.floats) set(s.name, s.value);
            for (const Setting& s : c.ints) setInt(s.name, static_cast<int>(s.value));
            auto out = inst->render(at(0.5), 1024);
            for (const Setting& s : c.jump) {
                const int i = param(s.name);
                if (inst->desc().paramdesc[i]->type == FMOD_DSP_PARAMETER_TYPE_INT)
                    setInt(s.name, static_cast<int>(s.value));
                else
                    set(s.name, s.value);
            }
            const auto more = inst->render(at(0.5), 1024);
            out.insert(out.end(), more.begin(), more.end());
            ASSERT_TRUE(zel::test::allFinite(out));
            const double gain = std::pow(10.0, c.levelDb / 20.0);
            EXPECT_LE(peak(out), 2.0 * gain + 1e-4);  // the soft clip's ceiling at the Level
            if (c.levelDb <= -12.0f) {
                EXPECT_LT(peak(out), 1.0);
            }
            EXPECT_GT(rms(out), 1e-4);
        }
    }
}

// The band-limited tables, the top fade and the Air bands are built for the instance's own rate.
TEST_F(RissetTest, OtherSampleRatesStayFiniteAndBounded) {
    for (const int rate : {8000, 22050, 192000}) {
        for (const int wave : {2, 4}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, wave " + std::to_string(wave));
            zel::host::Instance other(lib, rate, FMOD_SPEAKERMODE_STEREO);
            ASSERT_EQ(other.create(), FMOD_OK);
            other.setFloat(other.paramIndex("Attack"), 0.0f);
            other.setFloat(other.paramIndex("Centre"), 4000.0f);
            other.setFloat(other.paramIndex("Span"), 10.0f);
            other.setFloat(other.paramIndex("Rate"), 1.0f);
            other.setInt(other.paramIndex("Spacing"), 4);
            other.setInt(other.paramIndex("Wave"), wave);
            const auto out = other.render(static_cast<std::size_t>(rate), 1024);
            other.release();
            ASSERT_TRUE(zel::test::allFinite(out));
            EXPECT_LT(peak(out), 1.0);
            EXPECT_GT(rms(out), 1e-2);
        }
    }
}

}  // namespace

namespace {

// Instances share their wave tables by sample rate; at more rates than the library keeps tables for, an
// instance builds its own in FMOD's memory, and every one of them still plays.
TEST(RissetTables, EveryRateSoundsEvenBeyondTheSharedTables) {
    zel::host::Tracker::get().reset();
    zel::host::Library lib;
    ASSERT_TRUE(lib.openPlugin(ZEL_PLUGIN_DIR, "risset")) << lib.error();
    std::vector<std::unique_ptr<zel::host::Instance>> instances;
    for (int rate : {8000, 11025, 16000, 22050, 24000, 32000}) {
        instances.push_back(std::make_unique<zel::host::Instance>(lib, rate));
        zel::host::Instance& inst = *instances.back();
        ASSERT_EQ(inst.create(), FMOD_OK) << rate;
        inst.setFloat(lib.paramIndex("Attack"), 0.0f);
        const std::vector<float> out = inst.render(static_cast<std::size_t>(rate / 4));
        EXPECT_TRUE(zel::test::allFinite(out)) << rate;
        EXPECT_GT(rms(out), 1e-3) << rate;
    }
    for (auto& inst : instances) inst->release();
    EXPECT_EQ(zel::host::Tracker::get().report(), "");
}

}  // namespace
