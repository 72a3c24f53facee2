// Shared by the Reverb's tests: the fixture (a fresh instance of the plug-in, fed through the host a block of 512
// frames at a time) and the measures they take of its tails.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace zel::test::reverb {

constexpr double kRate = 48000.0;
constexpr unsigned kBlock = 512;

enum Kind { kPlate, kHall, kShimmer, kBloom, kSpectral, kCloud, kTuned };
constexpr const char* kKindNames[] = {"Plate", "Hall", "Shimmer", "Bloom", "Spectral", "Cloud", "Tuned"};

// The decay time of a tail (RT60, seconds) from its energy decay (Schroeder's backward integral), fitted between
// -5 and -25 dB and extrapolated to 60 dB.
inline double decayTime(const std::vector<float>& tail, double rate = kRate) {
    std::vector<double> remaining(tail.size() + 1, 0.0);
    for (std::size_t i = tail.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + static_cast<double>(tail[i]) * tail[i];
    double t5 = -1.0;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const double db = 10.0 * std::log10(remaining[i] / remaining[0] + 1e-30);
        if (t5 < 0.0 && db <= -5.0) t5 = static_cast<double>(i) / rate;
        if (db <= -25.0) return (static_cast<double>(i) / rate - t5) * 3.0;
    }
    return -1.0;
}

// Both channels of a stereo signal summed.
inline std::vector<float> mono(const std::vector<float>& stereo) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t f = 0; f < out.size(); ++f) out[f] = stereo[2 * f] + stereo[2 * f + 1];
    return out;
}

// Level in dB of consecutive windows of `frames` frames of an interleaved signal, from frame `from`.
inline std::vector<double> windowLevels(const std::vector<float>& x, int channels, std::size_t from, std::size_t frames,
                                 int count) {
    std::vector<double> levels;
    const std::size_t c = static_cast<std::size_t>(channels);
    for (int w = 0; w < count; ++w) {
        const std::size_t start = (from + static_cast<std::size_t>(w) * frames) * c;
        levels.push_back(toDb(rms(slice(x, start, start + frames * c))));
    }
    return levels;
}

inline double spread(const std::vector<double>& levels) {
    return *std::max_element(levels.begin(), levels.end()) - *std::min_element(levels.begin(), levels.end());
}

// The first frame with a sample above `threshold`.
inline std::size_t firstSound(const std::vector<float>& x, int channels, float threshold = 1e-6f) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) return i / static_cast<std::size_t>(channels);
    return x.size() / static_cast<std::size_t>(channels);
}

inline std::vector<float> impulse(std::size_t frames, int channels) {
    std::vector<float> x(frames * static_cast<std::size_t>(channels), 0.0f);
    for (int c = 0; c < channels; ++c) x[static_cast<std::size_t>(c)] = 1.0f;
    return x;
}

inline double mean(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += v;
    return sum / static_cast<double>(x.size());
}

class ReverbTest : public PluginTest {
protected:
    void SetUp() override { load("reverb"); }

    void kind(int k) { setInt("Algorithm", k); }
    std::vector<float> run(const std::vector<float>& in, int channels = 2, std::size_t tail = 0) {
        return inst->runEffect(in, channels, kBlock, tail);
    }
    std::vector<float> silence(double seconds, int channels = 2) {
        return std::vector<float>(static_cast<std::size_t>(seconds * kRate) * static_cast<std::size_t>(channels), 0.0f);
    }
};

}  // namespace zel::test::reverb
