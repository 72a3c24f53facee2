// A generator with nothing to say rests: it skips its render and only moves on what the silent blocks would have
// moved. Whether it wakes exactly as if it had run is checked beside each plug-in against its twin that never
// rests; here that twin, which counts the frames it would have rested through, shows that the rest is taken at
// all.
#include <algorithm>

#include "zel_cases.h"
#include "zel_test_support.h"

namespace {

using zel::cases::Silence;
using zel::cases::WorstCase;
using zel::host::Instance;
using zel::host::Library;

// Every silent generator case of the benchmark: after a second for whatever fades to fade (a tail dying away, a
// one-shot running out), every block of the next two seconds is silent and one the plug-in rests through.
TEST(Rests, EverySilentGeneratorRestsThroughItsSilence) {
    constexpr unsigned kBlock = zel::cases::kBlock;
    constexpr std::size_t kSettle = zel::cases::kRate / kBlock + 1;
    constexpr std::size_t kChecked = 2 * zel::cases::kRate / kBlock;
    int generators = 0;
    for (const WorstCase& c : zel::cases::worstCases()) {
        if (c.silence != Silence::Settings) continue;
        SCOPED_TRACE(c.label);
        Library lib;
        ASSERT_TRUE(lib.openPlugin(std::string(ZEL_PLUGIN_DIR) + "/awake", c.plugin)) << lib.error();
        ASSERT_TRUE(lib.restingFrames()) << "the twin tells no resting frames";
        Instance inst(lib, zel::cases::kRate, c.mixer);
        ASSERT_EQ(inst.create(), FMOD_OK);
        ASSERT_EQ(zel::cases::applySettings(inst, lib, c.settings, c.withFiles), "");
        std::vector<float> out;
        for (std::size_t b = 0; b < kSettle; ++b) ASSERT_EQ(inst.generate(kBlock, out), FMOD_OK);
        const unsigned long long before = lib.restingFrames()(inst.state());
        bool silent = true;
        for (std::size_t b = 0; b < kChecked; ++b) {
            ASSERT_EQ(inst.generate(kBlock, out), FMOD_OK);
            silent = silent && std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; });
        }
        EXPECT_TRUE(silent);
        EXPECT_EQ(lib.restingFrames()(inst.state()) - before, kChecked * kBlock)
            << "frames rendered rather than rested through";
        inst.release();
        ++generators;
    }
    EXPECT_GE(generators, 10) << "every generator has a silent case";
}

}  // namespace
