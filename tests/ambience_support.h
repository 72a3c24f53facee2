// Shared by the tests of the ambience generators (rain, wind): rendering a fresh instance with parameters set
// by text before its first block, and measuring the field it renders.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zel_test_support.h"

namespace zel::test {

// Parameters by name, each a number or one of its value names ("Format" = "5.1").
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Take {
    int rate = 48000;
    FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO;
    unsigned block = 512;
};

// A test of one ambience generator: each render is a new instance, set up before its first block as FMOD sets
// up an event, then rendered for `seconds`; the instance stays for more blocks.
class AmbienceTest : public PluginTest {
protected:
    std::vector<float> play(const Settings& settings, double seconds, const Take& take = {}) {
        inst.reset();
        inst = std::make_unique<host::Instance>(lib, take.rate, take.mixer);
        EXPECT_EQ(inst->create(), FMOD_OK);
        for (const auto& s : settings) {
            std::string error;
            EXPECT_TRUE(inst->setByText(s.first, s.second, &error)) << s.first << ": " << error;
        }
        return inst->render(static_cast<std::size_t>(seconds * take.rate), take.block);
    }

    // A generator with one output, no data parameters and the given name, version and parameter count.
    void expectGenerator(const char* name, unsigned version, int parameters) {
        const FMOD_DSP_DESCRIPTION* d = lib.description();
        EXPECT_STREQ(d->name, name);
        EXPECT_EQ(d->version, version);
        EXPECT_EQ(d->numinputbuffers, 0);
        EXPECT_EQ(d->numoutputbuffers, 1);
        EXPECT_EQ(d->numparameters, parameters);
        EXPECT_EQ(d->setparameterdata, nullptr);
    }
};

// Mean power (linear) of each channel of an interleaved signal.
inline std::vector<double> channelPowers(const std::vector<float>& x, int channels) {
    std::vector<double> power(static_cast<std::size_t>(channels), 0.0);
    const std::size_t frames = x.size() / static_cast<std::size_t>(channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const double v = x[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            power[static_cast<std::size_t>(c)] += v * v;
        }
    for (double& p : power) p /= static_cast<double>(frames ? frames : 1);
    return power;
}

// The spectral shape of a signal: mean power density in third-octave bands from 100 Hz to 16 kHz, in dB
// relative to the mean of all bands, so two shapes compare whatever their levels.
inline std::vector<double> spectralShape(const std::vector<float>& x, double sampleRate) {
    const std::vector<double> spectrum = powerSpectrum(x, 4096);
    std::vector<double> bands;
    double mean = 0.0;
    for (double lo = 100.0; lo < 16000.0; lo *= 1.2599210498948732) {
        bands.push_back(bandDensityDb(spectrum, sampleRate, lo, lo * 1.2599210498948732));
        mean += bands.back();
    }
    mean /= static_cast<double>(bands.size());
    for (double& b : bands) b -= mean;
    return bands;
}

// The largest band difference between two spectral shapes, in dB.
inline double shapeDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

}  // namespace zel::test
