// Loudness at every device rate: a game's mixer runs at 22.05 or 24 kHz on phones, 48 kHz on most machines and
// 96 or 192 kHz on some rigs, and the same settings must play at the same level on all of them. Each row of the
// table renders one plug-in through the host at 22.05, 48, 96 and 192 kHz and compares the levels of channel 0.
//
// A level is taken below 10 kHz, the band every one of these rates carries: what lies above it exists only at
// the higher rates (and is mostly above hearing), so it is no part of "as loud". An effect is fed pink noise
// (or, where its row says so, the host's test signal), and its level is taken against its input's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

using Settings = std::vector<std::pair<std::string, std::string>>;

struct RateRow {
    const char* name;  // the test's name
    const char* plugin;
    Settings settings;
    bool pinkInput = false;    // an effect, fed pink noise
    double seconds = 2.0;      // rendered at each rate
    double settle = 0.5;       // not measured: swells, tails and smoothers settling
    bool signalInput = false;  // the effect fed the host's test signal (plucked notes, noise bursts) instead
};

// A Noise texture alone (the bed muted by a band closed from 2000 down to 500 Hz), at its densest.
Settings texture(const char* name) {
    return {{"Format", "Mono"},          {"Texture", name},   {"Texture Amount", "100"},
            {"Texture Density", "100"}, {"Low Cut", "2000"}, {"High Cut", "500"}};
}

// The rows; an effect's row sets pinkInput. Every row here failed by 6 dB or more before noise, clicks and forces
// were scaled with the rate. Each keeps what makes its level steady in a short render: a bow or breath without
// Variation's wander (whose path through the body's random stream differs from rate to rate), dense texture
// events, the bed muted under a texture.
const RateRow kRows[] = {
    {"RainDownpour", "rain", {{"Intensity", "100"}}},
    {"RainOnARoof", "rain", {{"Intensity", "100"}, {"Surface", "Roof"}, {"Bed", "0"}, {"Shower", "0"}}},
    {"RainUnderShelter", "rain", {{"Intensity", "100"}, {"Shelter", "100"}}},
    {"SteadyWind", "wind", {{"Intensity", "100"}, {"Gustiness", "0"}}},
    {"LeavesInTheWind",
     "wind",
     {{"Intensity", "100"}, {"Gustiness", "0"}, {"Environment", "Forest"}, {"Debris", "100"}, {"Whistle", "0"},
      {"Rumble", "0"}}},
    {"ModalBreath",
     "modal",
     {{"Exciter", "Breath"}, {"Attack", "100"}, {"Format", "Mono"}, {"Variation", "0"}, {"Decay", "0.2"}},
     false,
     3.0},
    {"ModalJet",
     "modal",
     {{"Exciter", "Breath"}, {"Pressure", "90"}, {"Attack", "100"}, {"Format", "Mono"}, {"Variation", "0"}}},
    {"ModalBow", "modal", {{"Exciter", "Bow"}, {"Attack", "100"}, {"Format", "Mono"}, {"Variation", "0"}}},
    {"ModalBowedBell",
     "modal",
     {{"Exciter", "Bow"}, {"Body", "Bell"}, {"Attack", "100"}, {"Format", "Mono"}, {"Variation", "0"}},
     false,
     3.0,
     1.0},
    {"WhiteNoise", "noise", {{"Colour", "White"}}},
    {"BrownNoise", "noise", {{"Colour", "Brown"}, {"Low Cut", "200"}}},
    {"BlueNoise", "noise", {{"Colour", "Blue"}, {"High Cut", "2000"}}},
    {"NoiseInAHall", "noise", {{"Colour", "White"}, {"Room", "Hall"}, {"Room Amount", "100"}}},
    {"Hiss", "noise", texture("Hiss")},
    {"Crackle", "noise", texture("Crackle"), false, 4.0},
    {"Static", "noise", texture("Static"), false, 8.0},
    {"Pops", "noise", texture("Pops"), false, 10.0},
    {"Fire", "noise", texture("Fire"), false, 10.0},
    {"Rustle", "noise", texture("Rustle"), false, 10.0},
    // The Pulsar's Noise shape: a table of draws read faster than the device samples it (white up to half the
    // rate), over long enough for each pulsaret's random start in it to average out; and read slowly enough at 96
    // and 192 kHz that its samples join into a curve, the same at any rate.
    {"PulsarNoise", "pulsar", {{"Shape", "Noise"}}, false, 8.0},
    {"PulsarNoiseReadSlowly", "pulsar", {{"Shape", "Noise"}, {"Formant", "50"}}},
    // The spectral effects' frames span one time at every rate: a frame fixed in samples held a frozen capture,
    // or caught a spectral tail, over another stretch at each rate, and the level moved with it. (A pad frozen
    // from 200 ms of pink noise holds one draw of it, whose level is a matter of chance; the notes are not.)
    {"FrozenPad", "spectral_freeze", {{"Freeze", "On"}, {"Mix", "100"}}, true, 3.0, 1.0, true},
    {"SpectralTail", "reverb", {{"Algorithm", "Spectral"}, {"Mix", "100"}}, true, 3.0, 1.0},
    // The Reverb's combs on the test signal's notes: a comb's damping delays it by a fixed number of samples, a
    // different time at each rate, and left uncounted it tuned the combs flat by a different amount at each, so
    // the notes fell on or beside their peaks (1.25 dB apart over the rates, 3 dB on the right channel).
    {"TunedCombs", "reverb", {{"Algorithm", "Tuned"}, {"Mix", "100"}}, true, 3.0, 1.0, true},
};

void PrintTo(const RateRow& row, std::ostream* os) { *os << row.name; }

constexpr int kRates[] = {22050, 48000, 96000, 192000};
constexpr double kBandTop = 10000.0;
constexpr double kTolerance = 1.0;  // dB between the loudest and the quietest rate

// Pink noise at about -20 dBFS RMS, the same on both channels: a seeded white stream through Kellet's economy
// filter (three one-poles and a direct path). Its poles are fixed per sample, so every octave carries the same
// power at any rate.
std::vector<float> pinkNoise(std::size_t frames) {
    constexpr float kPoles[3] = {0.99765f, 0.963f, 0.57f};
    constexpr float kGains[3] = {0.099046f, 0.2965164f, 1.0526913f};
    std::vector<float> out(frames * 2);
    Rng white(0x5EEDu);
    float state[3] = {};
    for (std::size_t f = 0; f < frames; ++f) {
        const float x = white.uniform() * 2.0f - 1.0f;
        float pink = x * 0.1848f;
        for (int i = 0; i < 3; ++i) pink += state[i] = kPoles[i] * state[i] + x * kGains[i];
        out[2 * f] = out[2 * f + 1] = pink * 0.06f;
    }
    return out;
}

// The mean power of x below kBandTop, in dB: all of its power less what a spectrum finds above the band (the low
// end, where a short transform resolves least, is thus read exactly).
double bandLevelDb(const std::vector<float>& x, double sampleRate) {
    constexpr int kSize = 4096;
    const std::vector<double> spectrum = powerSpectrum(x, kSize);
    double hann = 0.0;
    for (int n = 0; n < kSize; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / kSize);
        hann += w * w;
    }
    double above = 0.0;
    for (std::size_t k = 1; k < spectrum.size(); ++k)
        if (static_cast<double>(k) * sampleRate / kSize >= kBandTop) above += 2.0 * spectrum[k];
    above /= kSize * hann;
    const double all = rms(x) * rms(x);
    return 10.0 * std::log10(std::max(all - above, 1e-30));
}

class SampleRate : public ::testing::TestWithParam<RateRow> {
protected:
    void TearDown() override { EXPECT_EQ(zel::host::Tracker::get().report(), ""); }

    // The row's level at one rate: a new instance set up before its first block, as FMOD sets up an event.
    double levelAt(const RateRow& row, int rate) {
        zel::host::Instance inst(lib, rate, FMOD_SPEAKERMODE_STEREO);
        EXPECT_EQ(inst.create(), FMOD_OK);
        for (const auto& s : row.settings) {
            std::string error;
            EXPECT_TRUE(inst.setByText(s.first, s.second, &error)) << s.first << ": " << error;
        }
        const std::size_t frames = static_cast<std::size_t>(row.seconds * rate);
        const std::size_t from = static_cast<std::size_t>(row.settle * rate);
        std::vector<float> in;
        int channels = 2;
        std::vector<float> out;
        if (row.pinkInput) {
            in = row.signalInput ? zel::host::testSignal(frames, 2, rate) : pinkNoise(frames);
            out = inst.runEffect(in, channels);
        } else {
            out = inst.render(frames, 1024, &channels);
        }
        inst.release();
        const double level = bandLevelDb(slice(channel(out, channels, 0), from, frames), rate);
        return row.pinkInput ? level - bandLevelDb(slice(channel(in, 2, 0), from, frames), rate) : level;
    }

    zel::host::Library lib;
};

TEST_P(SampleRate, SameLevelAtEveryDeviceRate) {
    const RateRow& row = GetParam();
    zel::host::Tracker::get().reset();
    ASSERT_TRUE(lib.openPlugin(ZEL_PLUGIN_DIR, row.plugin)) << lib.error();
    ASSERT_EQ(lib.isEffect(), row.pinkInput);
    std::vector<double> levels;
    std::string shown;
    for (int rate : kRates) {
        levels.push_back(levelAt(row, rate));
        shown += " " + std::to_string(rate) + " Hz: " + std::to_string(levels.back()) + " dB;";
    }
    const auto [quietest, loudest] = std::minmax_element(levels.begin(), levels.end());
    EXPECT_LE(*loudest - *quietest, kTolerance) << row.plugin << shown;
}

INSTANTIATE_TEST_SUITE_P(Rows, SampleRate, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RateRow>& row) { return std::string(row.param.name); });

}  // namespace
