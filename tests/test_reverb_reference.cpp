// The Reverb's fast loops held to their plain reference: every script is rendered through the plug-in and through
// its twin built on the per-sample form of its loops (plugins/reference), and every sample must agree, bit for bit,
// over every kind, mono to 7.1 buses, blocks of several sizes, Hold, switches of kind and gliding controls.
#include <cstdint>
#include <string>
#include <vector>

#include "reverb_support.h"

namespace zel::test::reverb {
namespace {

// A stretch of a script: settings made at its start, then `seconds` of test noise (or of idle input) fed in
// blocks of `block` frames.
struct Stretch {
    // Parameters named here are applied by name and display text through setByText before the
    // stretch's frames run; a failed setting is recorded as a test failure but the render goes on.
    ScriptStep::Settings set;
    double seconds;
    // True feeds interleaved noise; false passes an empty input together with the frame count, so
    // the effect runs for that long with no input and only its tail sounds.
    bool sounding;
    // Frames per process call; sizes such as 333 and 77 leave a short last block in a stretch.
    unsigned block;
};

// `channels` must match `mode`, since it sets both the stride of the noise and the stride the
// output is split by.
struct ReferenceCase {
    const char* name;
    FMOD_SPEAKERMODE mode;
    int channels;
    std::vector<Stretch> script;
};

// Both the plug-in and its reference twin go through this same path, so any difference in the
// output comes from the libraries alone. On a load or create failure it records the failure and
// returns an empty vector.
std::vector<float> renderThrough(const std::string& dir, const ReferenceCase& c) {
    std::vector<float> out;
    host::Library lib;
    if (!lib.openPlugin(dir, "reverb")) {
        ADD_FAILURE() << lib.error();
        return out;
    }
    host::Instance inst(lib, static_cast<int>(kRate), c.mode);
    if (inst.create() != FMOD_OK) {
        ADD_FAILURE() << c.name << ": create failed";
        return out;
    }
    // Starts equal and advances the same way in every render, so both builds are fed identical
    // noise; each sounding stretch adds 16 before drawing, giving it fresh noise.
    std::uint32_t seed = 0x5eed;
    for (const Stretch& s : c.script) {
        for (const auto& [param, value] : s.set) {
            std::string error;
            if (!inst.setByText(param, value, &error)) ADD_FAILURE() << error;
        }
        // Truncates toward zero: 0.3 s becomes 0.3 * kRate frames, rounded down.
        const auto frames = static_cast<std::size_t>(s.seconds * kRate);
        const std::vector<float> part =
            s.sounding ? inst.runEffect(interleavedNoise(frames, c.channels, 0.5f, seed += 16), c.channels, s.block, 0,
                                        c.mode)
                       : inst.runEffect({}, c.channels, s.block, frames, c.mode);
        out.insert(out.end(), part.begin(), part.end());
    }
    inst.release();
    return out;
}

// Most scripts end in an idle stretch so the tail rings on with no input, where a loop's state
// alone decides the output.
const ReferenceCase kCases[] = {
    {"Hall on a stereo bus", FMOD_SPEAKERMODE_STEREO, 2, {{{}, 0.3, true, 512}, {{}, 1.0, false, 512}}},
    {"Plate on a mono bus, odd blocks", FMOD_SPEAKERMODE_MONO, 1,
     {{{{"Algorithm", "Plate"}, {"Size", "0"}}, 0.3, true, 333}, {{}, 0.7, false, 77}}},
    {"Shimmer pitched and shifted", FMOD_SPEAKERMODE_STEREO, 2,
     {{{{"Algorithm", "Shimmer"}, {"Pitch", "12"}, {"Shift", "5"}}, 0.4, true, 256},
      {{{"Shift", "0"}, {"Pitch", "-7"}}, 0.6, false, 1024}}},
    {"Bloom on a quad bus, Motion gliding", FMOD_SPEAKERMODE_QUAD, 4,
     {{{{"Algorithm", "Bloom"}, {"Motion", "0"}}, 0.3, true, 512},
      {{{"Motion", "100"}}, 0.5, true, 512},
      {{{"Motion", "10"}}, 0.5, false, 64}}},
    {"Hall on a 5.1 bus, Size and Decay gliding", FMOD_SPEAKERMODE_5POINT1, 6,
     {{{}, 0.3, true, 1024}, {{{"Size", "100"}, {"Decay", "10"}}, 0.3, true, 1024}, {{{"Size", "5"}}, 0.4, false, 480}}},
    {"Hall on a 7.1 bus held, then let go", FMOD_SPEAKERMODE_7POINT1, 8,
     {{{{"Motion", "100"}, {"Blur", "100"}}, 0.3, true, 512},
      {{{"Hold", "On"}}, 0.6, false, 512},
      {{{"Hold", "Off"}}, 0.4, false, 512}}},
    {"Low Cut, Blur and Damping in and out", FMOD_SPEAKERMODE_STEREO, 2,
     {{{{"Low Cut", "20"}, {"Blur", "0"}}, 0.3, true, 512},
      {{{"Low Cut", "300"}, {"Blur", "60"}, {"Damping", "1500"}}, 0.4, true, 200},
      {{{"Low Cut", "20"}, {"Blur", "0"}}, 0.4, false, 512}}},
    {"Mix and Output gliding", FMOD_SPEAKERMODE_STEREO, 2,
     {{{}, 0.2, true, 512}, {{{"Mix", "100"}, {"Output", "-12"}}, 0.3, true, 512}, {{{"Mix", "0"}}, 0.3, true, 96}}},
    {"Tuned, Tune and Chord moving", FMOD_SPEAKERMODE_STEREO, 2,
     {{{{"Algorithm", "Tuned"}, {"Motion", "100"}}, 0.3, true, 512},
      {{{"Tune", "440"}, {"Chord", "Minor"}}, 0.4, true, 512},
      {{{"Hold", "On"}}, 0.4, false, 256}}},
    {"Tuned on a 7.1 bus", FMOD_SPEAKERMODE_7POINT1, 8,
     {{{{"Algorithm", "Tuned"}, {"Tune", "55"}}, 0.3, true, 1024}, {{}, 0.4, false, 1024}}},
    {"Spectral and Cloud", FMOD_SPEAKERMODE_STEREO, 2,
     {{{{"Algorithm", "Spectral"}}, 0.4, true, 512}, {{{"Algorithm", "Cloud"}}, 0.6, true, 512}}},
    {"Kinds switched with a tail sounding", FMOD_SPEAKERMODE_5POINT1, 6,
     {{{}, 0.3, true, 512},
      {{{"Algorithm", "Plate"}}, 0.2, true, 512},
      {{{"Algorithm", "Tuned"}}, 0.5, true, 300},
      {{{"Algorithm", "Shimmer"}, {"Pitch", "5"}}, 0.5, true, 512},
      {{{"Algorithm", "Hall"}}, 0.5, false, 512}}},
};

TEST(ReverbReference, FastLoopsRenderWhatThePlainFormRenders) {
    for (const ReferenceCase& c : kCases) {
        const std::vector<float> got = renderThrough(ZEL_PLUGIN_DIR, c);
        const std::vector<float> want = renderThrough(std::string(ZEL_PLUGIN_DIR) + "/reference", c);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        // Two silent renders would agree trivially, so the compared output must carry real signal.
        ASSERT_GT(rms(got), 1e-3) << c.name;
        std::size_t differing = 0;
        std::size_t first = got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Exact equality with no tolerance, as the test demands bit-for-bit agreement.
            if (got[i] == want[i]) continue;
            // `first` keeps the size as a marker until the first mismatch is found, then holds
            // that index.
            if (first == got.size()) first = i;
            ++differing;
        }
        // Splits the interleaved index into frame and channel: index 13 on a 6-channel bus is
        // frame 2, channel 1. The guards keep the message from reading past the end when nothing
        // differs.
        EXPECT_EQ(differing, 0u) << c.name << ": the first difference at frame "
                                 << first / static_cast<std::size_t>(c.channels) << ", channel "
                                 << first % static_cast<std::size_t>(c.channels) << " ("
                                 << (first < got.size() ? got[first] : 0.0f) << " against "
                                 << (first < got.size() ? want[first] : 0.0f) << ")";
    }
}

}  // namespace
}  // namespace zel::test::reverb
