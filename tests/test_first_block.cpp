// FMOD sets an event's parameters after create and before the first block, so the first block must already
// sound at them: no glide, ramp or crossfade from the defaults. Each row sets a level or trim far from its
// default before the first block and compares the opening with a default instance fed the same: every
// plug-in here is linear in that gain, so the two openings differ by exactly the gain from the first sample.
#include <cmath>
#include <limits>

#include "wav_image.h"
#include "zel_test_support.h"

namespace {

using zel::host::Instance;
using zel::host::Library;

struct FirstBlockCase {
    const char* plugin;
    const char* param;
    float value;
    bool dropsSample;  // the plug-in is silent until a WAV is dropped on its first data parameter
    // The level change the setting makes, in dB, where it is not value - default (a Mix whose wet path is
    // still silent in the opening scales the dry input by its own law).
    float changeDb = std::numeric_limits<float>::quiet_NaN();
    unsigned latency = 0;  // frames before the wet speaks: the opening is measured from there
};

constexpr FirstBlockCase kCases[] = {
    {"saturator", "Output", -24.0f, false},
    {"shift_echo", "Output", -24.0f, false},
    {"reverb", "Output", -24.0f, false},
    // The wet lags one 4096-sample frame and Output trims only the wet: the opening starts after the lag.
    {"spectral_morph", "Output", -24.0f, false, std::numeric_limits<float>::quiet_NaN(), 4096},
    {"analogue_filter", "Output", -24.0f, false},
    {"resonator_bank", "Output", -24.0f, false},
    {"bus_compressor", "Makeup", -12.0f, false},
    {"noise", "Level", -40.0f, false},
    {"granular_sampler", "Level", -30.0f, true},
    {"operator", "Level", -40.0f, false},
    {"pulsar", "Level", -40.0f, false},
    {"risset", "Level", -40.0f, false},
    {"sequence", "Level", -40.0f, false},
    {"modal", "Level", -40.0f, false},
    {"rain", "Level", -40.0f, false},
    {"wind", "Level", -40.0f, false},
    {"vowel", "Level", -40.0f, false},
    {"granular_synth", "Output", -24.0f, false},
    // The delay line is silent for the first Time: Mix 0 against 50 lifts the dry input from cos(45 degrees).
    {"granular_delay", "Mix", 0.0f, false, 3.0103f},
};

// Settings both openings share, where a default would keep the gain out of the opening altogether.
std::vector<std::pair<const char*, float>> sharedSettings(const std::string& plugin) {
    // The Shift Echo's Output trims only the wet, which at the default 250 ms Delay comes long after the opening.
    if (plugin == "shift_echo") return {{"Mix", 100.0f}, {"Delay", 0.1f}};
    // The Resonator Bank's Output trims only the wet; at Mix 50 the dry would dilute the gain.
    if (plugin == "resonator_bank") return {{"Mix", 100.0f}};
    // The Reverb's Output trims only the wet: combs tuned high (Algorithm 6, Tuned) answer within a few samples.
    if (plugin == "reverb") return {{"Mix", 100.0f}, {"Pre Delay", 0.0f}, {"Algorithm", 6.0f}, {"Tune", 2000.0f}};
    return {};
}

// The opening 256 frames of a fresh instance, with `param` set to `value` (or left at its default) before the
// first block.
std::vector<float> opening(const Library& lib, const FirstBlockCase& c, bool setIt) {
    Instance inst(lib);
    EXPECT_EQ(inst.create(), FMOD_OK);
    if (c.dropsSample) {
        const auto wav = wavimage::pcm16File(zel::test::sine(48000, 2, 220.0, 0.5), 2);
        for (int i = 0; i < lib.description()->numparameters; ++i) {
            if (lib.description()->paramdesc[i]->type != FMOD_DSP_PARAMETER_TYPE_DATA) continue;
            EXPECT_EQ(inst.setData(i, wav.data(), static_cast<unsigned>(wav.size())), FMOD_OK);
            break;
        }
    }
    for (const auto& [name, value] : sharedSettings(c.plugin)) {
        const int index = lib.paramIndex(name);
        const bool choice = lib.description()->paramdesc[index]->type == FMOD_DSP_PARAMETER_TYPE_INT;
        EXPECT_EQ(choice ? inst.setInt(index, static_cast<int>(value)) : inst.setFloat(index, value), FMOD_OK) << name;
    }
    if (setIt) {
        EXPECT_EQ(inst.setFloat(lib.paramIndex(c.param), c.value), FMOD_OK);
    }
    std::vector<float> out;
    if (lib.isEffect()) {
        out = inst.runEffect(zel::test::sine(c.latency + 256, 2, 440.0, 0.25), 2, 256);
    } else {
        out = inst.render(256, 256);
    }
    inst.release();
    return zel::test::slice(out, 2 * c.latency, out.size());
}

TEST(FirstBlock, StartsAtTheValuesSetBeforeIt) {
    for (const FirstBlockCase& c : kCases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + c.param);
        zel::host::Tracker::get().reset();
        Library lib;
        if (!lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) continue;  // not built in this configuration
        const int index = lib.paramIndex(c.param);
        ASSERT_GE(index, 0);
        const float def = lib.description()->paramdesc[index]->floatdesc.defaultval;
        const std::vector<float> set = opening(lib, c, true);
        const std::vector<float> plain = opening(lib, c, false);
        // The first 64 frames (128 stereo samples), then the rest of the opening.
        for (const auto& span : {std::make_pair(0, 128), std::make_pair(128, 512)}) {
            const double ratio = zel::test::rms(zel::test::slice(set, span.first, span.second)) /
                                 zel::test::rms(zel::test::slice(plain, span.first, span.second));
            const float change = std::isnan(c.changeDb) ? c.value - def : c.changeDb;
            EXPECT_NEAR(zel::test::toDb(ratio), change, 0.5) << "samples " << span.first;
        }
        EXPECT_EQ(zel::host::Tracker::get().report(), "");
    }
}

}  // namespace
