// Automation as a sound designer does it: a steady signal, one control stepped at a block boundary. A control
// that moves must glide: the largest sample-to-sample step at the change stays within twice the largest step
// of the steady signal on either side, and the level never strays more than 1 dB outside the range of the two
// steady levels. Also: switching Auto Release on keeps the level, a Format change keeps grains sounding, and
// channels that carry the same signal through the Spectral Freeze stay the same signal.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "wav_image.h"
#include "zel_test_support.h"

namespace {

using zel::host::Instance;
using zel::host::Library;
using zel::test::channel;
using zel::test::rms;
using zel::test::slice;
using zel::test::toDb;

constexpr int kRate = 48000;
constexpr unsigned kBlock = 1024;
constexpr int kChannels = 2;

enum class Signal { LowSines, Sine200, Pink };

// An endless test signal, the same on both channels; `from` keeps consecutive pieces joined.
std::vector<float> signal(Signal kind, std::size_t from, std::size_t frames) {
    std::vector<float> out(frames * kChannels);
    // Pink noise by Kellet's economy filter over a seeded white stream, restarted per call but long enough to
    // be steady: the rows with noise only compare levels over windows.
    float b0 = 0, b1 = 0, b2 = 0;
    zel::test::Rng rng(static_cast<std::uint32_t>(from + 1));
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(from + f) / kRate;
        float v = 0.0f;
        switch (kind) {
            case Signal::LowSines:
                v = static_cast<float>(0.2 * std::sin(2 * M_PI * 100 * t) + 0.2 * std::sin(2 * M_PI * 300 * t));
                break;
            case Signal::Sine200: v = static_cast<float>(0.25 * std::sin(2 * M_PI * 200 * t)); break;
            case Signal::Pink: {
                const float w = rng.uniform() * 2.0f - 1.0f;
                b0 = 0.99765f * b0 + w * 0.0990460f;
                b1 = 0.96300f * b1 + w * 0.2965164f;
                b2 = 0.57000f * b2 + w * 1.0526913f;
                v = (b0 + b1 + b2 + w * 0.1848f) * 0.08f;
                break;
            }
        }
        for (int c = 0; c < kChannels; ++c) out[f * kChannels + static_cast<std::size_t>(c)] = v;
    }
    return out;
}

// A plug-in driven block by block, with a step of its parameters between two blocks.
struct Player {
    Library lib;
    std::unique_ptr<Instance> inst;
    Signal source = Signal::Sine200;
    float gain = 1.0f;  // on what an effect is fed
    int listen = 0;     // the channel play() returns
    std::size_t at = 0;

    bool open(const std::string& name, FMOD_SPEAKERMODE mix = FMOD_SPEAKERMODE_STEREO) {
        if (!lib.openPlugin(ZEL_PLUGIN_DIR, name)) return false;
        inst = std::make_unique<Instance>(lib, kRate, mix);
        return inst->create() == FMOD_OK;
    }
    void set(const std::string& name, float value) {
        const int i = lib.paramIndex(name);
        ASSERT_GE(i, 0) << name;
        const FMOD_DSP_PARAMETER_TYPE type = lib.description()->paramdesc[i]->type;
        if (type == FMOD_DSP_PARAMETER_TYPE_FLOAT) inst->setFloat(i, value);
        if (type == FMOD_DSP_PARAMETER_TYPE_INT) inst->setInt(i, static_cast<int>(value));
        if (type == FMOD_DSP_PARAMETER_TYPE_BOOL) inst->setBool(i, value != 0.0f);
    }
    // `blocks` blocks: the signal through an effect, or a generator's own sound. Returns channel 0.
    std::vector<float> play(int blocks) {
        std::vector<float> out;
        if (lib.isEffect()) {
            std::vector<float> in = signal(source, at, static_cast<std::size_t>(blocks) * kBlock);
            for (float& x : in) x *= gain;
            out = inst->runEffect(in, kChannels, kBlock);
        } else {
            out = inst->render(static_cast<std::size_t>(blocks) * kBlock, kBlock);
        }
        at += static_cast<std::size_t>(blocks) * kBlock;
        return channel(out, kChannels, listen);
    }
    ~Player() {
        if (inst) inst->release();
    }
};

double largestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        s = std::max(s, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return s;
}

// RMS in dB of consecutive windows of `window` frames.
std::vector<double> windowLevels(const std::vector<float>& x, std::size_t window) {
    std::vector<double> out;
    for (std::size_t i = 0; i + window <= x.size(); i += window) out.push_back(toDb(rms(slice(x, i, i + window))));
    return out;
}

// A tone WAV to drop on the Granular Sampler: two seconds of 220 and 330 Hz.
std::vector<std::uint8_t> toneFile() {
    std::vector<float> tone(2 * kRate * 2);
    for (int i = 0; i < 2 * kRate; ++i) {
        tone[2 * static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220.0 * i / kRate));
        tone[2 * static_cast<std::size_t>(i) + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 330.0 * i / kRate));
    }
    return wavimage::pcm16File(tone, 2, kRate);
}

void dropTone(Player& p) {
    const auto wav = toneFile();
    ASSERT_EQ(p.inst->setData(p.lib.paramIndex("Sample"), wav.data(), static_cast<unsigned>(wav.size())), FMOD_OK);
}

struct StepCase {
    const char* plugin;
    const char* control;
    float from, to;
    Signal source;  // what an effect is fed; generators play their own sound
    std::vector<std::pair<const char*, float>> settings;
};

// Steady at `from`, the step at a block boundary, steady again at `to`. Window levels of a noisy signal
// scatter, so the allowed range is that of the steady windows on both sides, widened by 1 dB.
TEST(Automation, ContinuousControlsGlideWithoutClicksOrLevelJumps) {
    const std::vector<StepCase> cases = {
        {"saturator", "Drive", 0, 48, Signal::Sine200, {}},
        {"saturator", "Drive", 0, 24, Signal::Sine200, {}},
        {"saturator", "Drive", 48, 0, Signal::Sine200, {}},
        {"saturator", "Sag", 0, 100, Signal::Sine200, {}},
        // At its fastest Attack the compressor follows its gain computer within a few samples, so a threshold,
        // ratio or knee that jumped stepped the gain (steps 18, 15 and 2.2 times the signal's).
        {"bus_compressor", "Threshold", -18, -60, Signal::Sine200, {{"Attack", 0.1f}}},
        {"bus_compressor", "Ratio", 1, 20, Signal::Sine200, {{"Attack", 0.1f}, {"Threshold", -40}}},
        {"bus_compressor", "Knee", 0, 24, Signal::Sine200, {{"Attack", 0.1f}, {"Threshold", -12}, {"Ratio", 20}}},
        {"analogue_filter", "Env Amount", -48, 48, Signal::LowSines, {}},
        {"analogue_filter", "LFO Depth", 0, 60, Signal::LowSines, {}},
        {"granular_sampler", "Tone", 200, 20000, Signal::Pink, {{"Jitter", 0}, {"Spray", 0}}},
        {"granular_sampler", "Tone", 500, 5000, Signal::Pink, {{"Jitter", 0}, {"Spray", 0}}},
        {"noise", "High Cut", 500, 20000, Signal::Pink, {}},
        {"noise", "Low Cut", 2000, 20, Signal::Pink, {}},
        {"noise", "Tilt", -12, 12, Signal::Pink, {}},
        {"noise", "Texture Tilt", -12, 12, Signal::Pink, {{"Texture", 1}, {"Texture Amount", 100}}},
        // A sine pulsaret at full duty: Tone leaving its top switches the low-pass into the running train.
        {"pulsar", "Tone", 20000, 10000, Signal::Pink, {{"Fundamental", 100}, {"Formant", 100}, {"Attack", 0}}},
        // Six voices join ("2" to "8"): the tone reached their silent resonators at once and pinged them at every
        // overtone (steps 3.6 times the signal's); they ring up with it instead.
        {"resonator_bank", "Voices", 1, 7, Signal::Sine200, {{"Mix", 100}}},
        // Comb+'s loop damping stepped once a block (steps 2 to 2.1 times).
        {"resonator_bank", "Damping", 2000, 8000, Signal::Sine200, {{"Mix", 100}}},
        // The all-pass lengths moved under the sound while it rang in them: a swell of 4 dB and dips of 5 under
        // the steady level, for most of half a second (the right side's, longer, swelled 7 dB).
        {"shift_echo", "Diffuse", 50, 55, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        // A low cut that glided down to its bottom dropped out at once, and with it its phase shift of the bass
        // (steps 6 and 4 times the signal's): the wet high-pass of the Resonator Bank (Flange+, whose output is the
        // sine itself) and the loop's of the Shift Echo.
        {"resonator_bank", "Low Cut", 2000, 20, Signal::Sine200, {{"Mode", 2}, {"Mix", 100}}},
        {"shift_echo", "Low Cut", 2000, 20, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        // The Formant's output is scaled by its bandwidth, which was set only every 16 samples: Resonance falling to
        // 0 doubles it over the last 64 (steps 7.5 times the signal's).
        {"resonator_bank", "Resonance", 60, 0, Signal::Sine200, {{"Mode", 6}, {"Mix", 100}}},
        // Under Wobble the loop's read moves all the time, and the new all-passes, run over the loop's history from
        // one fixed point, met it out of step: steps 4 to 10 times the signal's and dips of 10 to 20 dB.
        {"shift_echo", "Diffuse", 0, 25, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}, {"Wobble", 50}}},
        {"shift_echo", "Diffuse", 50, 55, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}, {"Wobble", 100}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + std::to_string(c.from) + " to " +
                     std::to_string(c.to));
        zel::host::Tracker::get().reset();
        Player p;
        if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) continue;  // not built in this configuration
        ASSERT_TRUE(p.open(c.plugin));
        p.source = c.source;
        if (std::string(c.plugin) == "granular_sampler") dropTone(p);
        for (const auto& s : c.settings) p.set(s.first, s.second);
        p.set(c.control, c.from);
        const std::vector<float> before = p.play(48);  // about a second to settle
        p.set(c.control, c.to);
        const std::vector<float> after = p.play(48);

        const std::size_t window = 480;  // 10 ms
        const std::vector<float> steadyBefore = slice(before, 24 * kBlock, before.size());
        const std::vector<float> steadyAfter = slice(after, 24 * kBlock, after.size());
        const double steadyStep =
            std::max(largestStep(steadyBefore, 0, steadyBefore.size()), largestStep(steadyAfter, 0, steadyAfter.size()));
        // The change and what follows it while things settle: the last samples before it and 100 ms after.
        std::vector<float> around = slice(before, before.size() - 64, before.size());
        around.insert(around.end(), after.begin(), after.begin() + 4800);
        EXPECT_LE(largestStep(around, 0, around.size()), 2.0 * steadyStep);

        std::vector<double> steady = windowLevels(steadyBefore, window);
        const std::vector<double> later = windowLevels(steadyAfter, window);
        steady.insert(steady.end(), later.begin(), later.end());
        const double lo = *std::min_element(steady.begin(), steady.end()) - 1.0;
        const double hi = *std::max_element(steady.begin(), steady.end()) + 1.0;
        for (double level : windowLevels(slice(after, 0, 24 * kBlock), window)) {
            EXPECT_GE(level, lo);
            EXPECT_LE(level, hi);
        }
        p.inst->release();
        p.inst.reset();
        EXPECT_EQ(zel::host::Tracker::get().report(), "");
    }
}

// Controls that move delay reads or tune resonances: a read point or a resonator's coefficients that jump click,
// so these glide (or, where a switch takes something out of the loop, crossfade). Only the steps are held: while
// they move, the level of a steady sine may change, which is their sound. Both sides, as they differ in places.
// - Shift Echo, Diffuse: all-pass lengths jumped once per block and the all-passes switched in and out at 0, with
//   steps 4.5 to 15 times the signal's (wet only and without feedback, so the echo is the sine through the
//   all-passes alone; the right side's all-passes are longer than the left's).
// - Reverb, Motion: the depth that swings the lines' reads jumped (4.6 times); Tuned's Tune jumped its combs'
//   lengths (4 to 6.6 times).
// - Resonator Bank, the modal kinds: their bands were set once per block, so a gliding Frequency or Fine, or the
//   LFO, stepped them every block (3 to 15 times under a sweep of Frequency or Fine); voices that stopped
//   sounding when Voices was lowered stopped at once (4.5 times).
TEST(Automation, ControlsThatMoveReadsOrTuningGlideWithoutClicks) {
    const std::vector<StepCase> cases = {
        {"shift_echo", "Diffuse", 20, 80, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 50, 55, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 0, 5, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 0, 100, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 100, 0, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 50, 0, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"reverb", "Motion", 20, 90, Signal::Sine200, {}},
        {"reverb", "Motion", 100, 0, Signal::Sine200, {{"Algorithm", 3}}},  // Bloom
        {"reverb", "Tune", 110, 218, Signal::Sine200, {{"Algorithm", 6}}},  // Tuned
        {"reverb", "Tune", 110, 1800, Signal::Sine200, {{"Algorithm", 6}}},
        {"resonator_bank", "Frequency", 220, 500, Signal::Sine200, {{"Mode", 7}}},  // Bell
        {"resonator_bank", "Fine", 0, 9.6f, Signal::Sine200, {{"Mode", 10}}},       // Plate
        {"resonator_bank", "Voices", 3, 1, Signal::Sine200, {}},  // "4" to "2": two leave
    };
    for (const StepCase& c : cases)
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + std::to_string(c.from) + " to " +
                         std::to_string(c.to) + ", channel " + std::to_string(side));
            Player p;
            if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) continue;  // not built in this configuration
            ASSERT_TRUE(p.open(c.plugin));
            p.listen = side;
            p.source = c.source;
            for (const auto& s : c.settings) p.set(s.first, s.second);
            p.set(c.control, c.from);
            const std::vector<float> before = p.play(48);
            p.set(c.control, c.to);
            const std::vector<float> after = p.play(48);
            const double steadyStep = std::max(largestStep(before, 24 * kBlock, before.size()),
                                               largestStep(after, 24 * kBlock, after.size()));
            std::vector<float> around = slice(before, before.size() - 64, before.size());
            around.insert(around.end(), after.begin(), after.begin() + 2 * kBlock);
            EXPECT_LE(largestStep(around, 0, around.size()), 2.0 * steadyStep);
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
