// Switched controls as a sound designer moves them while sound plays: a released hold joins the old and the new
// audio without a step, switching Auto Release on keeps the level, a Format change keeps grains and notes sounding
// where they were, and channels that carry the same signal through the Spectral Freeze stay the same signal.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "automation_support.h"

namespace {

using namespace zel::test::automation;

// A hold released: writing resumes where the hold stopped it, and the audio captured before the hold meets the new
// audio there. Grains that read across the join read a step (a sine held half a second and released: 3 to 12 times
// the steady steps in the Granular Delay, 3 to 7 in the Granular Synth). The largest step in the 60 ms after the
// release stays within twice the largest step of the steady sound on either side; a short Time and Spray and a
// dense cloud put many crossings in those 60 ms.
TEST(Automation, HoldReleasedJoinsOldAndNewAudioWithoutAStep) {
    const std::vector<StepCase> cases = {
        {"granular_delay", "Freeze", 1, 0, Signal::Sine200,
         {{"Time", 1}, {"Time Spray", 50}, {"Density", 100}, {"Mix", 100}}},
        {"granular_synth", "Record", 1, 0, Signal::Sine200, {{"Density", 100}, {"Spray", 50}}},
    };
    for (const StepCase& c : cases)
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(c.plugin) + " " + c.control + ", channel " + std::to_string(side));
            Player p;
            if (!openCase(p, c, side)) continue;
            const std::vector<float> before = p.play(48);
            p.set(c.control, c.from);
            const std::vector<float> held = p.play(24);  // half a second
            p.set(c.control, c.to);
            const std::vector<float> after = p.play(48);
            EXPECT_LE(stepOverSteady(before, held, after, 2880), 2.0);  // 60 ms
        }
}

// The slow release follower does not come back stale: after loud program under Auto Release, a quieter steady
// tone with it off, then switched on again, the level holds (the follower kept from the loud part would pull
// it down at once and let it creep back over seconds).
TEST(Automation, AutoReleaseSwitchedOnKeepsTheLevel) {
    Player p;
    if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, "bus_compressor")) GTEST_SKIP();
    ASSERT_TRUE(p.open("bus_compressor"));
    p.set("Threshold", -30);
    p.set("Ratio", 10);
    p.source = Signal::LowSines;
    p.gain = 4.0f;
    p.play(96);  // two seconds of loud program with Auto Release on
    p.set("Auto Release", 0);
    p.source = Signal::Sine200;
    p.gain = 0.5f;
    const std::vector<float> off = p.play(144);
    p.set("Auto Release", 1);
    const std::vector<float> on = p.play(144);
    const double steady = toDb(rms(slice(off, 96 * kBlock, off.size())));
    for (double level : windowLevels(on, 480)) EXPECT_NEAR(level, steady, 1.5);
}

// A Format change between two-channel and surround layouts places the sounding grains again where their draws
// put them in the new layout: the cloud goes on as if it had been in that layout all along, and
// (from Mono too, whose grains draw no placement) no 10 ms of it fall silent.
TEST(Automation, FormatChangeKeepsGrainsSounding) {
    struct FormatCase {
        int from, to;
        bool sameAsAllAlong;
    };
    for (const FormatCase c : {FormatCase{1, 3, true}, FormatCase{3, 1, true}, FormatCase{2, 4, true},
                               FormatCase{0, 4, false}, FormatCase{4, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        // Played in a 5.1 mix, the power of all six channels summed: every layout folds into it somewhere.
        auto cloud = [&](int first, int second, std::vector<float>* raw) {
            Player p;
            EXPECT_TRUE(p.open("granular_sampler", FMOD_SPEAKERMODE_5POINT1));
            dropTone(p);
            p.set("Density", 50);
            p.set("Grain Size", 200);
            p.set("Format", static_cast<float>(first));
            std::vector<float> out = p.inst->render(24 * kBlock, kBlock);
            p.set("Format", static_cast<float>(second));
            const std::vector<float> more = p.inst->render(24 * kBlock, kBlock);
            out.insert(out.end(), more.begin(), more.end());
            if (raw) *raw = out;
            std::vector<float> power(out.size() / 6, 0.0f);
            for (std::size_t f = 0; f < power.size(); ++f)
                for (std::size_t k = 0; k < 6; ++k) power[f] += out[f * 6 + k] * out[f * 6 + k];
            for (float& x : power) x = std::sqrt(x);
            return power;
        };
        {
            Library probe;
            if (!probe.openPlugin(ZEL_PLUGIN_DIR, "granular_sampler")) GTEST_SKIP();
        }
        std::vector<float> raw, reference;
        const std::vector<float> level = cloud(c.from, c.to, &raw);
        const std::vector<double> steady = windowLevels(slice(level, 12 * kBlock, level.size()), 480);
        const double quietest = *std::min_element(steady.begin(), steady.end());
        for (double l : windowLevels(slice(level, 23 * kBlock, 30 * kBlock), 480)) EXPECT_GT(l, quietest - 10.0);
        if (c.sameAsAllAlong) {
            // The Tone filters carry a few samples of the old layout's history; past those the two agree.
            cloud(c.to, c.to, &reference);
            double worst = 0.0;
            for (std::size_t i = (24 * kBlock + 48) * 6; i < raw.size(); ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(raw[i]) - reference[i]));
            EXPECT_LT(worst, 1e-4);
        }
    }
}

// The largest step between neighbouring frames on any channel of an interleaved signal, over frames
// [from, to).
double largestStepOfAny(const std::vector<float>& x, int channels, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (int c = 0; c < channels; ++c) s = std::max(s, largestStep(channel(x, channels, c), from, to));
    return s;
}

// A Format change under sounding notes: what sounds goes on where it was placed, moved into the new layout
// rather than reading the old layout's gains channel by channel in the new one (where they land in the wrong
// speakers, and a centred sound lurches to one side). The largest step in the 60 ms after the change stays
// within twice the steady sound's on either side, on every channel of the mix; and a sound placed in the
// middle keeps both front channels within 3 dB of each other through the change.
TEST(Automation, FormatChangeMovesSoundingNotesWithoutClicks) {
    struct FormatCase {
        const char* plugin;
        int from, to;
        FMOD_SPEAKERMODE mix;
        std::vector<std::pair<const char*, float>> settings;
        bool centred;  // the sound sits in the middle: check the image of the front pair too
        std::size_t lead = 0;  // frames after the last whole block before the change
    };
    const std::vector<FormatCase> cases = {
        // Long overlapping sine pulsarets (four of 40 ms in flight), centred: Mono folds to both sides of a stereo
        // mix at 0.707, as does Quad's phantom centre.
        {"pulsar", 0, 2, FMOD_SPEAKERMODE_STEREO,
         {{"Fundamental", 100}, {"Formant", 100}, {"Cycles", 4}, {"Attack", 0}}, true},
        // The same, changed where the four sum to more than 1: Mono's one channel carries the train whole, each of
        // the phantom centre's two 0.707 of it, and a clip that bent them at different levels stepped.
        {"pulsar", 0, 2, FMOD_SPEAKERMODE_STEREO,
         {{"Fundamental", 100}, {"Formant", 100}, {"Cycles", 4}, {"Attack", 0}}, true, 408},
        // Through Tone both ways: the filters' states go on in the new layout's channels.
        {"pulsar", 0, 2, FMOD_SPEAKERMODE_STEREO,
         {{"Fundamental", 100}, {"Formant", 100}, {"Cycles", 4}, {"Attack", 0}, {"Tone", 3000}}, true, 408},
        {"pulsar", 2, 0, FMOD_SPEAKERMODE_STEREO,
         {{"Fundamental", 100}, {"Formant", 100}, {"Cycles", 4}, {"Attack", 0}, {"Tone", 3000}}, true, 408},
        // One held note (the clock's next step is 20 s away), placed off the middle by its seed; the change lands
        // near a crest of its wave, where gains that jump make the largest step.
        {"sequence", 1, 4, FMOD_SPEAKERMODE_7POINT1,
         {{"Rate", 0.05f}, {"Note Decay", 20000}, {"Note Attack", 0}, {"Attack", 0}}, false, 50},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " Format " + std::to_string(c.from) + " to " + std::to_string(c.to));
        Player p;
        if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) continue;  // not built in this configuration
        ASSERT_TRUE(p.open(c.plugin, c.mix));
        for (const auto& s : c.settings) p.set(s.first, s.second);
        p.set("Format", static_cast<float>(c.from));
        int channels = 0;
        const std::vector<float> before = p.inst->render(48 * kBlock + c.lead, kBlock, &channels);
        p.set("Format", static_cast<float>(c.to));
        const std::vector<float> after = p.inst->render(48 * kBlock, kBlock);
        const std::size_t frames = before.size() / channels;
        const double steadyStep = std::max(largestStepOfAny(before, channels, 24 * kBlock, frames),
                                           largestStepOfAny(after, channels, 24 * kBlock, frames));
        std::vector<float> around = slice(before, (frames - 64) * channels, frames * channels);
        const std::size_t window = 2880;  // 60 ms
        around.insert(around.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(window * channels));
        EXPECT_LE(largestStepOfAny(around, channels, 0, 64 + window), 2.0 * steadyStep);
        if (!c.centred) continue;
        const std::vector<float> left = channel(after, channels, 0);
        const std::vector<float> right = channel(after, channels, 1);
        for (std::size_t i = 0; i + 240 <= window; i += 240) {  // 5 ms windows
            SCOPED_TRACE(i);
            EXPECT_NEAR(toDb(rms(slice(left, i, i + 240))), toDb(rms(slice(right, i, i + 240))), 3.0);
        }
    }
}

// A grain keeps its placement draw through a spell in Mono, so back in Stereo it sounds where it was: one
// long grain, two blocks in Stereo, one in Mono, then Stereo again, against a render that stayed in Stereo.
TEST(Automation, FormatThroughMonoKeepsEachGrainsPlace) {
    auto render = [](bool throughMono) {
        Player p;
        EXPECT_TRUE(p.open("granular_sampler"));
        dropTone(p);
        p.set("Density", 1);
        p.set("Jitter", 0);
        p.set("Grain Size", 500);
        p.set("Spread", 100);
        std::vector<float> out = p.inst->render(2 * kBlock, kBlock);
        p.set("Format", throughMono ? 0.0f : 1.0f);
        const std::vector<float> mono = p.inst->render(kBlock, kBlock);
        p.set("Format", 1);
        const std::vector<float> after = p.inst->render(16 * kBlock, kBlock);
        out.insert(out.end(), mono.begin(), mono.end());
        out.insert(out.end(), after.begin(), after.end());
        return out;
    };
    {
        Library probe;
        if (!probe.openPlugin(ZEL_PLUGIN_DIR, "granular_sampler")) GTEST_SKIP();
    }
    const std::vector<float> through = render(true);
    const std::vector<float> stayed = render(false);
    ASSERT_EQ(through.size(), stayed.size());
    // Past the Tone filters' few samples of history, left and right agree with the render that never left Stereo.
    double worst = 0.0;
    for (std::size_t i = (3 * kBlock + 48) * kChannels; i < through.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(through[i]) - stayed[i]));
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(rms(slice(stayed, 4 * kBlock * kChannels, stayed.size())), 1e-3);
}

// A mono source in a stereo bus: with the same input on both channels, the frozen pad's random phase and level
// wander is the same on both, at every Drift, so the image holds and a mono fold-down does not cancel.
TEST(Automation, SpectralFreezeKeepsIdenticalChannelsIdentical) {
    for (float drift : {0.0f, 50.0f, 100.0f}) {
        SCOPED_TRACE(drift);
        Player p;
        if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, "spectral_freeze")) GTEST_SKIP();
        ASSERT_TRUE(p.open("spectral_freeze"));
        p.source = Signal::Pink;
        p.set("Drift", drift);
        p.set("Blend", 30);
        p.set("Mix", 100);
        p.play(24);
        p.set("Freeze", 1);
        const std::vector<float> in = signal(Signal::Pink, 0, 40 * kRate);
        const std::vector<float> out = p.inst->runEffect(in, kChannels, kBlock);
        const std::vector<float> left = channel(out, kChannels, 0);
        const std::vector<float> right = channel(out, kChannels, 1);
        EXPECT_GT(rms(slice(left, left.size() - kRate, left.size())), 1e-3);
        EXPECT_EQ(slice(left, left.size() - kRate, left.size()), slice(right, right.size() - kRate, right.size()));
    }
}

}  // namespace
