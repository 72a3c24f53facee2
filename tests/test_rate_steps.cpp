// Rate controls as a game moves them: raised in answer to what happens on screen, a rate must show at once. A
// clock already counting down to its next event carries on at the new rate from where it stands, as a phase
// would, so the new rate is heard within about one new period, not when what was left of the old one runs out
// (a minute and more for a slow rate).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "wav_image.h"
#include "zel_dsp.h"
#include "zel_test_support.h"

namespace {

using zel::host::Instance;
using zel::host::Library;
using zel::test::channel;
using zel::test::rms;
using zel::test::ScriptStep;
using zel::test::slice;
using zel::test::toDb;

constexpr int kRate = 48000;

// ---- The shared walker ----

TEST(RateSteps, AWalkersNewPeriodScalesWhatIsLeftOfTheOld) {
    zel::Xorshift32 stream{2024u};
    zel::Walker w;
    w.reset(48000.0f, stream);
    w.step(stream);  // draws a target and 0.5 to 1.5 periods to the next
    for (int i = 0; i < 1000; ++i) w.step(stream);
    const float left = w.countdown;
    ASSERT_GT(left, 1000.0f);

    // The same period leaves the countdown exactly as it stands: steady renders do not move.
    w.setPeriod(48000.0f);
    EXPECT_EQ(w.countdown, left);

    // A hundred times faster: a hundredth of what was left, so the next target comes within 1.5 new periods.
    w.setPeriod(480.0f);
    EXPECT_FLOAT_EQ(w.countdown, left / 100.0f);
    EXPECT_LE(w.countdown, 1.5f * 480.0f);
    const float heading = w.target;
    for (int i = 0; i < 720 && w.target == heading; ++i) w.step(stream);
    EXPECT_NE(w.target, heading);
}

// ---- Clocks whose events move the level: walkers, gusts, the Static's gate, thunder ----

// Mean power over the channels of each window of `window` frames from frame `from` to `to`, in dB.
std::vector<double> windowLevels(const zel::test::ScriptRender& r, std::size_t from, std::size_t to,
                                 std::size_t window) {
    const auto channels = static_cast<std::size_t>(r.channels);
    std::vector<double> levels;
    for (std::size_t start = from; start + window <= to; start += window) {
        double power = 0.0;
        for (std::size_t i = start * channels; i < (start + window) * channels; ++i)
            power += static_cast<double>(r.samples[i]) * r.samples[i];
        levels.push_back(zel::test::toDb(std::sqrt(power / static_cast<double>(window * channels))));
    }
    return levels;
}

double spread(const std::vector<double>& levels) {
    const auto [low, high] = std::minmax_element(levels.begin(), levels.end());
    return *high - *low;
}

// A clock driven by a rate control, stepped from slow to fast. The slow rate has run for `lead` seconds, well
// inside one of its periods, when the control steps.
struct RateStep {
    const char* plugin;
    const char* control;
    const char* from;
    const char* to;
    ScriptStep::Settings settings;
    double lead;
    double newPeriod;  // seconds between the clock's events at the new rate, on average
};

const RateStep kRateSteps[] = {
    // The gusts, at their deepest: a new gust is a new heading of the wind's strength.
    {"wind", "Gust Rate", "0.02", "2", {{"Gustiness", "100"}}, 20.0, 0.5},
    // The breath, at its deepest.
    {"noise", "Breath Rate", "0.02", "2", {{"Breath", "100"}}, 20.0, 0.5},
    // The Static's gate alone (the bed's band closed), on one channel: at the slowest density it opens for 0.16
    // to 1.6 s and closes for 0.4 to 4 s; the step comes in a closed gap that has more than two seconds to run.
    {"noise",
     "Texture Density",
     "0",
     "100",
     {{"Texture", "Static"}, {"Texture Amount", "100"}, {"Low Cut", "2000"}, {"High Cut", "500"}, {"Format", "Mono"}},
     5.0,
     0.048},
    // Thunder far apart and evenly spaced, then every two seconds: its clock is a phase already, and the strikes
    // must keep coming at once.
    {"rain",
     "Thunder Rate",
     "0.2",
     "30",
     {{"Thunder", "100"}, {"Thunder Spread", "0"}, {"Intensity", "20"}},
     20.0,
     2.0},
};

// The level moves with the clock's events: from two to eight new periods after the step it must range at least
// 3 dB further than over the six new periods before it, measured in windows of an eighth of a new period. A
// clock still counting down the old period holds the level where the last event left it.
TEST(RateSteps, ARateRaisedShowsWithinAboutOneNewPeriod) {
    for (const RateStep& c : kRateSteps) {
        SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + c.from + " to " + c.to);
        ScriptStep::Settings first = c.settings;
        first.emplace_back(c.control, c.from);
        const std::vector<ScriptStep> script = {{first, c.lead}, {{{c.control, c.to}}, 8.5 * c.newPeriod}};
        const zel::test::ScriptRender r = zel::test::renderScript(ZEL_PLUGIN_DIR, c.plugin, script, kRate, 512,
                                                                  FMOD_SPEAKERMODE_STEREO);
        ASSERT_GT(r.channels, 0);
        const auto frames = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
        const std::size_t window = frames(c.newPeriod / 8.0);
        const double before = spread(windowLevels(r, frames(c.lead - 6.0 * c.newPeriod), frames(c.lead), window));
        const double after = spread(windowLevels(r, frames(c.lead + 2.0 * c.newPeriod),
                                                 frames(c.lead + 8.0 * c.newPeriod), window));
        EXPECT_GT(after, before + 3.0) << "levels ranged " << before << " dB before the step and " << after
                                       << " dB after it";
    }
}


// ---- Clocks whose events are heard apart: the grain schedulers ----

// Density 1 to 200 on the Granular Sampler brought its next grain 144 to 912 ms later.
constexpr unsigned kBlock = 256;
constexpr int kChannels = 2;
constexpr double kToneHz = 1000.0;
// An event is heard once the output passes this; between events each row's output falls below it.
constexpr float kHeard = 1e-3f;
// The stretch below kHeard, after an event, at whose end the rate is raised: no event sounds then, and the
// clock stands somewhere within its old period.
constexpr double kQuietSeconds = 0.01;

// One clock: the plug-in, set so that its events sound apart from one another at the old rate (for a file
// parameter, "@" and the tone file), the control stepped, and the new rate's mean period.
struct GrainRateStep {
    const char* plugin;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* control;
    const char* from;
    const char* to;
    double newPeriod;  // seconds
};

// A second of a 1 kHz sine at half scale, as a stereo WAV: what a sampler plays, as effects are fed the same tone.
std::string toneFile() {
    std::vector<float> tone(static_cast<std::size_t>(kRate) * kChannels);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(i / kChannels) / kRate));
    const std::vector<std::uint8_t> bytes = wavimage::pcm16File(tone, kChannels, kRate);
    const std::string path = ::testing::TempDir() + "zel_rate_steps_tone.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return "@" + path;
}

// One block out of the instance: a generator's own sound, or an effect fed the tone from frame `at` on.
std::vector<float> block(const Library& lib, Instance& inst, std::size_t at) {
    std::vector<float> out(kBlock * kChannels, 0.0f);
    if (!lib.isEffect()) {
        inst.generate(kBlock, out);
        return out;
    }
    std::vector<float> in(out.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(at + i / kChannels) / kRate));
    inst.effectBlock(in.data(), out.data(), kBlock, kChannels, false);
    return out;
}

// The first frame of `out` at which the output is heard, or -1.
long firstHeard(const std::vector<float>& out) {
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::fabs(out[i]) > kHeard) return static_cast<long>(i / kChannels);
    return -1;
}

TEST(RateSteps, ARaisedGrainRateIsHeardWithinAboutOneNewPeriod) {
    const std::string tone = toneFile();
    const std::vector<GrainRateStep> steps = {
        // 20 ms grains once a second, then 200 a second.
        {"granular_sampler", {{"Sample", tone}, {"Grain Size", "20"}}, "Density", "1", "200", 1.0 / 200.0},
        {"granular_synth", {{"Grain Size", "20"}, {"Mix", "100"}}, "Density", "1", "200", 1.0 / 200.0},
        {"granular_delay", {{"Grain Size", "20"}, {"Mix", "100"}, {"Feedback", "0"}, {"Time Spray", "0"}}, "Density",
         "0.5", "100", 1.0 / 100.0},
        // The Reverb's Cloud reads Diffusion as its grain rate, 5 to 100 a second; short grains from close behind.
        {"reverb",
         {{"Algorithm", "Cloud"}, {"Mix", "100"}, {"Size", "0"}, {"Blur", "0"}, {"Motion", "0"}, {"Decay", "0.1"}},
         "Diffusion", "0", "100", 1.0 / 100.0},
    };
    for (const GrainRateStep& s : steps) {
        SCOPED_TRACE(std::string(s.plugin) + " " + s.control + " " + s.from + " to " + s.to);
        Library lib;
        if (!lib.openPlugin(ZEL_PLUGIN_DIR, s.plugin)) continue;  // not built in this configuration
        Instance inst(lib, kRate, FMOD_SPEAKERMODE_STEREO);
        ASSERT_EQ(inst.create(), FMOD_OK);
        std::string error;
        for (const auto& [name, value] : s.settings) ASSERT_TRUE(inst.setByText(name, value, &error)) << error;
        ASSERT_TRUE(inst.setByText(s.control, s.from, &error)) << error;

        // At the old rate until an event has sounded and the output has been quiet for a while after it.
        std::size_t at = 0;
        bool heard = false;
        std::size_t quiet = 0;
        while (!(heard && quiet >= static_cast<std::size_t>(kQuietSeconds * kRate))) {
            ASSERT_LT(at, static_cast<std::size_t>(5 * kRate)) << "no event and quiet after it at the old rate";
            const std::vector<float> out = block(lib, inst, at);
            at += kBlock;
            const bool loud = firstHeard(out) >= 0;
            heard = heard || loud;
            quiet = loud ? 0 : quiet + kBlock;
        }

        ASSERT_TRUE(inst.setByText(s.control, s.to, &error)) << error;
        long waited = -1;
        for (std::size_t after = 0; waited < 0 && after < static_cast<std::size_t>(3 * kRate); after += kBlock) {
            const long f = firstHeard(block(lib, inst, at));
            at += kBlock;
            if (f >= 0) waited = static_cast<long>(after) + f;
        }
        ASSERT_GE(waited, 0) << "nothing heard at the new rate";
        EXPECT_LE(waited, static_cast<long>(2.0 * s.newPeriod * kRate)) << waited << " frames";
        inst.release();
    }
}

// ---- Clocks whose events fill the quiet: steps, beats, strikes and scrape grains ----

constexpr unsigned kClockBlock = 1024;

// The longest stretch, in ms, of 1 ms windows more than 10 dB under the level of the second half of `x`: a
// quiet that the new rate's events, or its texture, should have filled.
double longestQuietMs(const std::vector<float>& x) {
    const std::size_t window = 48;
    const double quiet = toDb(rms(slice(x, x.size() / 2, x.size()))) - 10.0;
    std::size_t run = 0, longest = 0;
    for (std::size_t i = 0; i + window <= x.size(); i += window) {
        double power = 0.0;
        for (std::size_t k = i; k < i + window; ++k) power += static_cast<double>(x[k]) * x[k];
        run = toDb(std::sqrt(power / static_cast<double>(window))) < quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest * window) * 1000.0 / kRate;
}

// Each row is changed at sixteen points 7 ms apart, after a second at the old rate; from the change on, no quiet
// lasts longer than 1.5 new periods and a block.
// - Modal, Scrape: the grains' exponential gap under way, drawn at 20 grains a second, was waited out after
//   Pressure raised the rate to 2000: the sparse scrape's last grain rang away and the quiet lasted up to 55 ms
//   before the dense scrape began (12 ms now, inside the Pressure's glide).
// - The Sequence's step clock, the Risset's beat clock and the Modal's Clock are phases, and always carried on
//   (40, 57 and 44 ms at the longest).
TEST(RateSteps, ARaisedEventRateLeavesNoQuietLongerThanANewPeriod) {
    using Settings = std::vector<std::pair<std::string, std::string>>;
    struct RateCase {
        const char* plugin;
        const char* control;
        const char* from;
        const char* to;
        double newPeriodMs;  // of the events at the new rate
        Settings settings;
    };
    const std::vector<RateCase> cases = {
        // Short sine notes on every step.
        {"sequence", "Rate", "0.05", "32", 31.25,
         {{"Note Attack", "0"}, {"Note Decay", "20"}, {"Attack", "0"}, {"Density", "100"}, {"Wave", "Sine"}}},
        // Ticks of one layer (the cycle held where the window leaves only the upper of two).
        {"risset", "Tempo", "0.25", "16", 62.5,
         {{"Mode", "Rhythm"}, {"Rise", "0"}, {"Layers", "2"}, {"Pulse Shape", "0"}, {"Pulse Len", "10"},
          {"Attack", "0"}}},
        // Strikes that ring 50 ms.
        {"modal", "Clock", "0.1", "20", 50, {{"Decay", "0.05"}, {"Variation", "0"}}},
        // Grains of a scrape that ring 50 ms.
        {"modal", "Pressure", "0", "100", 0.5,
         {{"Exciter", "Scrape"}, {"Decay", "0.05"}, {"Variation", "0"}, {"Brightness", "100"}}},
    };
    for (const RateCase& c : cases)
        for (std::size_t cut = 0; cut < 16; ++cut) {
            SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + c.from + " to " + c.to + ", cut " +
                         std::to_string(cut));
            Library lib;
            if (!lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) break;  // not built in this configuration
            Instance inst(lib, kRate, FMOD_SPEAKERMODE_STEREO);
            ASSERT_EQ(inst.create(), FMOD_OK);
            std::string error;
            for (const auto& [name, value] : c.settings) EXPECT_TRUE(inst.setByText(name, value, &error)) << error;
            EXPECT_TRUE(inst.setByText(c.control, c.from, &error)) << error;
            int channels = 0;
            inst.render(48 * kClockBlock + cut * 331, kClockBlock);
            EXPECT_TRUE(inst.setByText(c.control, c.to, &error)) << error;
            const std::vector<float> after = inst.render(48 * kClockBlock, kClockBlock, &channels);
            inst.release();
            EXPECT_LE(longestQuietMs(channel(after, channels, 0)), 1.5 * c.newPeriodMs + 1000.0 * kClockBlock / kRate);
        }
}

}  // namespace
