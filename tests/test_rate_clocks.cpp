// Rate controls through the host: a rate raised from its low end to its high end mid-run is heard at once. A
// game raises a rate to answer what happens on screen; a clock already counting down to its next event at the
// old rate carries on at the new rate from where it stands (as a phase would), so the new rate shows within about
// one new period (and the block over which the control glides), not after the old period has run out.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
TEST(RateClocks, RateStepsShowWithinAboutOneNewPeriod) {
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
            inst.render(48 * kBlock + cut * 331, kBlock);
            EXPECT_TRUE(inst.setByText(c.control, c.to, &error)) << error;
            const std::vector<float> after = inst.render(48 * kBlock, kBlock, &channels);
            inst.release();
            EXPECT_LE(longestQuietMs(channel(after, channels, 0)), 1.5 * c.newPeriodMs + 1000.0 * kBlock / kRate);
        }
}

}  // namespace
