// Rate controls as a game moves them: raised in answer to what happens on screen, a rate must show at once. A
// clock already counting down to its next event carries on at the new rate from where it stands, as a phase
// would, so the new rate is heard within about one new period, not when what was left of the old one runs out
// (a minute and more for a slow rate).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zel_dsp.h"
#include "zel_test_support.h"

namespace {

using zel::test::ScriptStep;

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

// ---- Through the host ----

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

}  // namespace
