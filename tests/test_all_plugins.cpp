// Rules every built plug-in keeps, checked on each library the build produced: what FMOD Studio reads from
// the description, memory only from FMOD and never on the audio path, and finite output in every mix.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include "zel_test_support.h"

namespace {

using zel::host::Instance;
using zel::host::Library;
using zel::host::Tracker;

std::vector<std::string> builtPlugins() { return Library::listPlugins(ZEL_PLUGIN_DIR); }

std::vector<std::string> builtEffects() {
    std::vector<std::string> effects;
    for (const std::string& name : builtPlugins()) {
        Library lib;
        if (lib.openPlugin(ZEL_PLUGIN_DIR, name) && lib.isEffect()) effects.push_back(name);
    }
    return effects;
}

class EveryPlugin : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        Tracker::get().reset();
        ASSERT_TRUE(lib.openPlugin(ZEL_PLUGIN_DIR, GetParam())) << lib.error();
    }
    void TearDown() override {
        EXPECT_EQ(Tracker::get().report(), "");
        Tracker::get().reset();
    }

    // A few blocks of sound (generators) or of noise through the plug-in (effects), in the given mix.
    std::vector<float> play(Instance& inst, int channels, int blocks) {
        std::vector<float> all;
        const std::vector<float> in = zel::test::noise(512 * static_cast<std::size_t>(channels), 0.5f);
        std::vector<float> out(512 * static_cast<std::size_t>(channels));
        for (int b = 0; b < blocks; ++b) {
            if (lib.isEffect()) {
                EXPECT_EQ(inst.effectBlock(in.data(), out.data(), 512, channels, false), FMOD_OK);
            } else {
                int answered = 0;
                EXPECT_EQ(inst.generate(512, out, &answered), FMOD_OK);
                EXPECT_EQ(answered, channels);
            }
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }

    Library lib;
};

using EveryEffect = EveryPlugin;

TEST_P(EveryPlugin, DescriptionIsWhatFmodStudioCanShow) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_EQ(d.pluginsdkversion, 110u);
    EXPECT_EQ(std::strncmp(d.name, "ZEL ", 4), 0) << d.name;
    EXPECT_LE(std::strlen(d.name), 31u);
    EXPECT_EQ(d.numoutputbuffers, 1);
    EXPECT_TRUE(d.numinputbuffers == 0 || d.numinputbuffers == 1);
    const std::set<std::string> labels = {"", "%", "Hz", "ms", "dB", "st", "s", "/s", "oct", "/min", "deg"};
    std::set<std::string> names;
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        SCOPED_TRACE(p.name);
        EXPECT_GT(std::strlen(p.name), 0u);
        EXPECT_TRUE(names.insert(p.name).second) << "names are unique";
        EXPECT_EQ(labels.count(p.label), 1u) << p.label;
        ASSERT_NE(p.description, nullptr);
        EXPECT_GT(std::strlen(p.description), 0u);
        if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) {
            const auto& f = p.floatdesc;
            EXPECT_LT(f.min, f.max);
            EXPECT_GE(f.defaultval, f.min);
            EXPECT_LE(f.defaultval, f.max);
            if (f.mapping.type == FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR) {
                const auto& m = f.mapping.piecewiselinearmapping;
                ASSERT_GE(m.numpoints, 2);
                EXPECT_EQ(m.pointparamvalues[0], f.min);
                EXPECT_EQ(m.pointpositions[0], 0.0f);
                EXPECT_EQ(m.pointparamvalues[m.numpoints - 1], f.max);
                for (int k = 1; k < m.numpoints; ++k) {
                    EXPECT_LT(m.pointparamvalues[k - 1], m.pointparamvalues[k]);
                    EXPECT_LT(m.pointpositions[k - 1], m.pointpositions[k]);
                }
            } else {
                EXPECT_EQ(f.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO);
            }
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_INT) {
            EXPECT_EQ(p.intdesc.min, 0);
            EXPECT_GE(p.intdesc.defaultval, 0);
            EXPECT_LE(p.intdesc.defaultval, p.intdesc.max);
            EXPECT_EQ(p.intdesc.goestoinf, 0);
            ASSERT_NE(p.intdesc.valuenames, nullptr);
            for (int v = 0; v <= p.intdesc.max; ++v) EXPECT_NE(p.intdesc.valuenames[v], nullptr);
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_BOOL) {
            ASSERT_NE(p.booldesc.valuenames, nullptr);
            EXPECT_STREQ(p.booldesc.valuenames[0], "Off");
            EXPECT_STREQ(p.booldesc.valuenames[1], "On");
        } else {
            EXPECT_EQ(p.type, FMOD_DSP_PARAMETER_TYPE_DATA);
            EXPECT_NE(d.setparameterdata, nullptr);
        }
    }
}

TEST_P(EveryPlugin, EveryParameterShowsItsDefault) {
    Instance inst(lib);
    ASSERT_EQ(inst.create(), FMOD_OK);
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        SCOPED_TRACE(p.name);
        const std::string text = inst.display(i);
        EXPECT_FALSE(text.empty());
        EXPECT_LE(text.size(), 31u);
        if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) {
            float v = 0;
            inst.getFloat(i, &v);
            EXPECT_EQ(v, p.floatdesc.defaultval);
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_INT) {
            int v = -1;
            inst.getInt(i, &v);
            EXPECT_EQ(v, p.intdesc.defaultval);
            EXPECT_EQ(text, p.intdesc.valuenames[v]);
        }
    }
    inst.release();
}

TEST_P(EveryPlugin, FailedAllocationInCreateLeavesNothing) { zel::test::expectCreateFailsCleanly(lib); }

TEST_P(EveryPlugin, AudioPathTakesNoMemoryAndStaysFinite) {
    struct Mix {
        FMOD_SPEAKERMODE mode;
        int channels;
    };
    for (const Mix& mix : {Mix{FMOD_SPEAKERMODE_MONO, 1}, Mix{FMOD_SPEAKERMODE_STEREO, 2},
                           Mix{FMOD_SPEAKERMODE_5POINT1, 6}, Mix{FMOD_SPEAKERMODE_7POINT1POINT4, 12}}) {
        SCOPED_TRACE("channels " + std::to_string(mix.channels));
        Instance inst(lib, 48000, mix.mode);
        ASSERT_EQ(inst.create(), FMOD_OK);
        const long before = Tracker::get().allocCount();
        const long freedBefore = Tracker::get().freeCount();
        std::vector<float> out = play(inst, mix.channels, 8);
        inst.reset();
        const std::vector<float> more = play(inst, mix.channels, 4);
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_EQ(Tracker::get().allocCount(), before);
        EXPECT_EQ(Tracker::get().freeCount(), freedBefore);
        EXPECT_TRUE(zel::test::allFinite(out));
        inst.release();
    }
}

// FMOD hands a generator an output buffer holding whatever was there before: the generator writes every sample
// of it, sounding or resting, so a buffer of NaN comes back as exactly what a cleared one does. A buffer too
// small for the answered channels is refused by the host, not overrun.
TEST_P(EveryPlugin, GeneratorWritesEverySampleOfTheBufferItIsHanded) {
    if (lib.isEffect()) return;
    Instance cleared(lib), stale(lib);
    ASSERT_EQ(cleared.create(), FMOD_OK);
    ASSERT_EQ(stale.create(), FMOD_OK);
    std::vector<float> want, got(512 * 2);
    // Sounding, then silenced (gate shut, no intensity) for long enough to come to rest.
    for (int b = 0; b < 400; ++b) {
        if (b == 6)
            for (Instance* inst : {&cleared, &stale})
                for (const char* name : {"Gate", "Intensity"})
                    if (inst->paramIndex(name) >= 0) inst->setFloat(inst->paramIndex(name), 0.0f);
        ASSERT_EQ(cleared.generate(512, want), FMOD_OK);
        std::fill(got.begin(), got.end(), std::numeric_limits<float>::quiet_NaN());
        ASSERT_EQ(stale.generateInto(512, got.data(), got.size()), FMOD_OK);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_EQ(std::memcmp(want.data(), got.data(), got.size() * sizeof(float)), 0) << "block " << b;
    }
    EXPECT_EQ(stale.generateInto(512, got.data(), got.size() - 1), FMOD_ERR_INVALID_PARAM);
    cleared.release();
    stale.release();
}

// Automation arrives on FMOD's API thread while the mixer renders: every parameter jumps around its whole range
// (ends included), with resets, and the output stays finite. Run under ThreadSanitizer in CI.
TEST_P(EveryPlugin, ConcurrentParameterChangesWhileRendering) {
    Instance inst(lib);
    ASSERT_EQ(inst.create(), FMOD_OK);
    std::atomic<bool> stop{false};
    std::atomic<bool> finite{true};
    std::atomic<int> blocks{0};
    std::thread mixer([&] {
        while (!stop.load()) {
            if (!zel::test::allFinite(play(inst, 2, 1))) finite = false;
            ++blocks;
        }
    });
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    zel::test::Rng rng(7);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int n = 0; (n < 400 || blocks.load() < 200) && std::chrono::steady_clock::now() < until; ++n) {
        const int i = static_cast<int>(rng.below(static_cast<std::uint32_t>(d.numparameters)));
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        const int pick = static_cast<int>(rng.below(4));  // the minimum, the maximum, or anywhere between
        if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) {
            const float t = pick == 0 ? 0.0f : pick == 1 ? 1.0f : rng.uniform();
            inst.setFloat(i, p.floatdesc.min + t * (p.floatdesc.max - p.floatdesc.min));
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_INT) {
            inst.setInt(i, static_cast<int>(rng.below(static_cast<std::uint32_t>(p.intdesc.max + 1))));
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_BOOL) {
            inst.setBool(i, pick & 1);
        }
        if (n % 97 == 0) inst.reset();
    }
    stop = true;
    mixer.join();
    EXPECT_TRUE(finite.load());
    inst.release();
}

// In a game mix one NaN poisons every effect after it, so an effect reads NaN, infinities and absurd values
// as silence: bursts of each inside a steady signal give finite output, never louder than the soft-clipped
// effects can go, on the wet path and the dry alike.
TEST_P(EveryEffect, BadInputSamplesReadAsSilence) {
    constexpr unsigned kFrames = 512;
    constexpr int kChannels = 2;
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f};
    std::vector<float> in = zel::test::sine(96 * kFrames, kChannels, 220.0, 0.5);
    // A burst of 100 frames of each, on both channels, starting mid-block so it crosses a block boundary.
    for (std::size_t b = 0; b < std::size(bad); ++b)
        for (std::size_t f = 0; f < 100; ++f)
            for (int c = 0; c < kChannels; ++c) in[((8 + 16 * b) * kFrames + 460 + f) * kChannels + c] = bad[b];
    Instance inst(lib);
    ASSERT_EQ(inst.create(), FMOD_OK);
    const std::vector<float> out = inst.runEffect(in, kChannels, kFrames);
    std::size_t nonFinite = 0;
    for (float s : out) nonFinite += std::isfinite(s) ? 0u : 1u;
    EXPECT_EQ(nonFinite, 0u);
    EXPECT_LE(zel::test::peak(out), 4.0);
    inst.release();
}

TEST_P(EveryPlugin, RunsOnAnAllocatorThatAlignsTo8Only) {
    Tracker::get().misalign(true);
    Instance inst(lib);
    ASSERT_EQ(inst.create(), FMOD_OK);
    EXPECT_TRUE(zel::test::allFinite(play(inst, 2, 4)));
    inst.release();
}

INSTANTIATE_TEST_SUITE_P(Built, EveryPlugin, ::testing::ValuesIn(builtPlugins()),
                         [](const ::testing::TestParamInfo<std::string>& plugin) { return plugin.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryPlugin);
INSTANTIATE_TEST_SUITE_P(Built, EveryEffect, ::testing::ValuesIn(builtEffects()),
                         [](const ::testing::TestParamInfo<std::string>& plugin) { return plugin.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryEffect);

}  // namespace
