// Rate controls raised while an event clock counts down to its next event at the old rate. A game raises a rate to
// answer what happens on screen: the clock carries on at the new rate from where it stands (what remains of its
// period scaled, as a phase would be), so the new rate is heard within about one new period, not once the old
// period has run out (Density 1 to 200 on the Granular Sampler brought its next grain 144 to 912 ms later).
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "wav_image.h"
#include "zel_test_support.h"

namespace {

using zel::host::Instance;
using zel::host::Library;

constexpr int kRate = 48000;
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
struct RateStep {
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

TEST(RateSteps, ARaisedRateIsHeardWithinAboutOneNewPeriod) {
    const std::string tone = toneFile();
    const std::vector<RateStep> steps = {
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
    for (const RateStep& s : steps) {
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

}  // namespace
