// Shared by the tests: loading a built plug-in through the host, checking that every block came back,
// and measuring rendered audio.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zel_fft.h"
#include "zel_host.h"

namespace zel::test {

// Loads plug-in `name` from the build's plug-in folder once per test and gives it a created instance;
// fails the test when any FMOD block is still live, or was freed with the wrong path, at the end.
class PluginTest : public ::testing::Test {
protected:
    void load(const std::string& name, int sampleRate = 48000, FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO,
              const std::string& dir = ZEL_PLUGIN_DIR) {
        host::Tracker::get().reset();
        ASSERT_TRUE(lib.openPlugin(dir, name)) << lib.error();
        inst = std::make_unique<host::Instance>(lib, sampleRate, mixer);
        ASSERT_EQ(inst->create(), FMOD_OK);
    }

    // A new instance of the loaded plug-in, with its default parameters, in place of the current one.
    void fresh(int sampleRate = 48000, FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO) {
        inst.reset();
        inst = std::make_unique<host::Instance>(lib, sampleRate, mixer);
        ASSERT_EQ(inst->create(), FMOD_OK);
    }

    // For an effect that treats each of its first `processed` channels as a mono input of its own and passes the
    // channels from there up times `passGain`: renders distinct noise on every channel at each count and
    // compares each channel with a mono render of its own input. `prepare` readies every new instance.
    void expectChannelsApart(std::initializer_list<int> counts, int processed, float passGain,
                             const std::function<void()>& prepare, std::size_t frames = 2048);

    // For an effect whose tail counter reloads while its output is above 1e-5: fed idle input after whatever it
    // had last, it goes on for `seconds` after its last such output, then asks to be skipped. The counter reloads
    // at the end of a block and counts down in whole blocks, so the effect may run up to two blocks longer.
    // Returns the frames of the idle input that were still audible.
    std::size_t expectTailAfterLastSound(double seconds, unsigned int block, int channels = 1,
                                         double sampleRate = 48000.0);

    // `frames` of idle input in blocks of `block`, every one of which the effect must still process (its tail
    // keeps it running); the output.
    std::vector<float> idleRunning(std::size_t frames, int channels, unsigned int block = 512);

    void TearDown() override {
        if (inst) {
            inst->release();
            inst.reset();
            EXPECT_EQ(host::Tracker::get().report(), "");
        }
    }

    int param(const std::string& name) const {
        const int index = lib.paramIndex(name);
        EXPECT_GE(index, 0) << "no parameter " << name;
        return index;
    }
    void set(const std::string& name, float value) { ASSERT_EQ(inst->setFloat(param(name), value), FMOD_OK); }
    void setInt(const std::string& name, int value) { ASSERT_EQ(inst->setInt(param(name), value), FMOD_OK); }
    void setBool(const std::string& name, bool value) { ASSERT_EQ(inst->setBool(param(name), value), FMOD_OK); }
    std::string display(const std::string& name) { return inst->display(param(name)); }

    // One display-string case: the value is set through the parameter's own kind (a float, or an int or bool
    // index), then its display string read back.
    struct DisplayCase {
        const char* name;
        float value;
        const char* shown;
    };
    void expectDisplays(std::initializer_list<DisplayCase> cases) {
        for (const DisplayCase& c : cases) {
            const int index = param(c.name);
            if (index < 0) continue;
            switch (lib.description()->paramdesc[index]->type) {
                case FMOD_DSP_PARAMETER_TYPE_FLOAT: set(c.name, c.value); break;
                case FMOD_DSP_PARAMETER_TYPE_INT: setInt(c.name, static_cast<int>(c.value)); break;
                case FMOD_DSP_PARAMETER_TYPE_BOOL: setBool(c.name, c.value != 0.0f); break;
                default: break;
            }
            EXPECT_EQ(display(c.name), c.shown) << c.name << " at " << c.value;
        }
    }

    host::Library lib;
    std::unique_ptr<host::Instance> inst;
};

// Create fails with 38 and leaves nothing behind whichever of its allocations FMOD refuses. At least
// `minAllocs` allocations are expected of a create (the slot and the plug-in's buffers). A first create runs
// before the count, so tables a library builds once, on its first create, are in place and the count is of
// what every create takes.
inline void expectCreateFailsCleanly(const host::Library& lib, long minAllocs = 1) {
    {
        host::Instance first(lib);
        ASSERT_EQ(first.create(), FMOD_OK);
    }
    host::Tracker::get().reset();
    host::Instance probe(lib);
    ASSERT_EQ(probe.create(), FMOD_OK);
    const long allocs = host::Tracker::get().allocCount();
    probe.release();
    ASSERT_GE(allocs, minAllocs);
    for (long n = 1; n <= allocs; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        host::Tracker::get().reset();
        host::Tracker::get().failAt(n);
        host::Instance failing(lib);
        EXPECT_EQ(failing.create(), FMOD_ERR_MEMORY);
        EXPECT_EQ(failing.state()->plugindata, nullptr);
        EXPECT_EQ(host::Tracker::get().report(), "");
    }
    host::Tracker::get().reset();
}

// One FMOD buffer array over a caller's interleaved buffer, for driving process() by hand. A null buffer
// gives an array whose buffer 0 is null; the array points into this object, which therefore stays put.
struct BufferArray {
    BufferArray(int channelCount, float* samples, FMOD_SPEAKERMODE mode = FMOD_SPEAKERMODE_STEREO)
        : channels(channelCount), buffer(samples), array{1, &channels, nullptr, &buffer, mode} {}
    BufferArray(const BufferArray&) = delete;
    BufferArray& operator=(const BufferArray&) = delete;

    int channels;
    float* buffer;
    FMOD_DSP_BUFFER_ARRAY array;
};

// ---- Parameter descriptions ----

// The points a float parameter's piecewise-linear mapping should have, in order.
inline void expectPiecewiseMapping(const FMOD_DSP_PARAMETER_FLOAT_MAPPING& mapping, const std::vector<float>& values,
                                   const std::vector<float>& positions) {
    ASSERT_EQ(mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR);
    const FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR& pw = mapping.piecewiselinearmapping;
    ASSERT_EQ(pw.numpoints, static_cast<int>(values.size()));
    ASSERT_EQ(positions.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(pw.pointparamvalues[i], values[i]) << "point " << i;
        EXPECT_EQ(pw.pointpositions[i], positions[i]) << "point " << i;
    }
}

// What one parameter's description should say, in one of two shapes:
//   {name, type, label, min, max, default [, description [, value names]]} for a float, int or bool parameter,
//   leaving a float's mapping unchecked (a bool row gives 0, 1 and its default; an int row checks the value
//   names it lists);
//   {name, label, min, max, default, mapping values, mapping positions [, description]} for a float whose
//   mapping is checked too: those piecewise-linear points, or the automatic mapping when there are none.
// A row without a description leaves the description unchecked.
struct ParamRow {
    ParamRow(const char* rowName, FMOD_DSP_PARAMETER_TYPE rowType, const char* rowLabel, float lo, float hi,
             float dflt, const char* text = nullptr, std::vector<const char*> names = {})
        : name(rowName), type(rowType), label(rowLabel), min(lo), max(hi), def(dflt), description(text),
          valueNames(std::move(names)) {}
    ParamRow(const char* rowName, const char* rowLabel, float lo, float hi, float dflt, std::vector<float> points,
             std::vector<float> at, const char* text = nullptr)
        : name(rowName), type(FMOD_DSP_PARAMETER_TYPE_FLOAT), label(rowLabel), min(lo), max(hi), def(dflt),
          description(text), mappingChecked(true), values(std::move(points)), positions(std::move(at)) {}

    const char* name;
    FMOD_DSP_PARAMETER_TYPE type;
    const char* label;
    float min, max, def;
    const char* description;
    std::vector<const char*> valueNames;
    bool mappingChecked = false;
    std::vector<float> values, positions;  // empty: automatic mapping
};

// Checks a parameter's description against its row, exactly: names, texts and numbers as written.
inline void expectParam(const FMOD_DSP_PARAMETER_DESC& p, const ParamRow& row) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(p.name, row.name);
    EXPECT_STREQ(p.label, row.label);
    if (row.description) {
        EXPECT_STREQ(p.description, row.description);
    }
    ASSERT_EQ(p.type, row.type);
    if (p.type == FMOD_DSP_PARAMETER_TYPE_BOOL) {
        EXPECT_EQ(p.booldesc.defaultval, static_cast<FMOD_BOOL>(row.def));
    } else if (p.type == FMOD_DSP_PARAMETER_TYPE_INT) {
        EXPECT_EQ(p.intdesc.min, static_cast<int>(row.min));
        EXPECT_EQ(p.intdesc.max, static_cast<int>(row.max));
        EXPECT_EQ(p.intdesc.defaultval, static_cast<int>(row.def));
        if (!row.valueNames.empty()) {
            ASSERT_EQ(row.valueNames.size(), static_cast<std::size_t>(p.intdesc.max - p.intdesc.min + 1));
            ASSERT_NE(p.intdesc.valuenames, nullptr);
            for (std::size_t i = 0; i < row.valueNames.size(); ++i)
                EXPECT_STREQ(p.intdesc.valuenames[i], row.valueNames[i]) << "value " << i;
        }
    } else if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) {
        EXPECT_EQ(p.floatdesc.min, row.min);
        EXPECT_EQ(p.floatdesc.max, row.max);
        EXPECT_EQ(p.floatdesc.defaultval, row.def);
        if (!row.mappingChecked) return;
        if (row.values.empty()) {
            EXPECT_EQ(p.floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO);
        } else {
            expectPiecewiseMapping(p.floatdesc.mapping, row.values, row.positions);
        }
    }
}

// ---- Measuring audio ----

// Channel `c` of an interleaved signal.
inline std::vector<float> channel(const std::vector<float>& x, int channels, int c) {
    std::vector<float> out;
    out.reserve(x.size() / static_cast<std::size_t>(channels));
    for (std::size_t i = static_cast<std::size_t>(c); i < x.size(); i += static_cast<std::size_t>(channels))
        out.push_back(x[i]);
    return out;
}

inline std::vector<float> slice(const std::vector<float>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    from = std::min(from, to);
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(from),
                              x.begin() + static_cast<std::ptrdiff_t>(to));
}

inline double rms(const std::vector<float>& x) {
    if (x.empty()) return 0.0;
    double sum = 0.0;
    for (float s : x) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

inline double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float s : x) p = std::max(p, std::fabs(static_cast<double>(s)));
    return p;
}

inline double toDb(double gain) { return 20.0 * std::log10(std::max(gain, 1e-12)); }

inline bool allFinite(const std::vector<float>& x) {
    return std::all_of(x.begin(), x.end(), [](float s) { return std::isfinite(s); });
}

// Magnitude of the signal at one frequency (Goertzel), normalised so a full-scale sine reads 1.
inline double toneLevel(const std::vector<float>& x, double freq, double sampleRate) {
    if (x.empty()) return 0.0;
    const double w = 2.0 * M_PI * freq / sampleRate;
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        // A Hann window keeps leakage from neighbouring partials out of the reading.
        const double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(x.size()));
        re += win * x[n] * std::cos(w * static_cast<double>(n));
        im -= win * x[n] * std::sin(w * static_cast<double>(n));
    }
    return 4.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

// The strongest frequency between lo and hi, by a fine Goertzel scan refined around the best bin.
inline double dominantFrequency(const std::vector<float>& x, double sampleRate, double lo, double hi) {
    double best = lo, bestLevel = -1.0;
    const double step = std::max(0.5, sampleRate / static_cast<double>(x.size()) / 4.0);
    for (double f = lo; f <= hi; f += step) {
        const double l = toneLevel(x, f, sampleRate);
        if (l > bestLevel) bestLevel = l, best = f;
    }
    for (double f = best - step; f <= best + step; f += step / 20.0) {
        const double l = toneLevel(x, f, sampleRate);
        if (l > bestLevel) bestLevel = l, best = f;
    }
    return best;
}

// Average power per frequency bin (Welch: Hann-windowed frames of `size` points overlapping by half), bins 0 to
// size / 2, each bin sampleRate / size wide. Suited to noise, whose single-frame spectrum scatters widely.
inline std::vector<double> powerSpectrum(const std::vector<float>& x, int size = 4096) {
    std::vector<double> power(static_cast<std::size_t>(size / 2 + 1), 0.0);
    auto fft = std::make_unique<zel::RealFft>();
    if (!fft->init(size) || x.size() < static_cast<std::size_t>(size)) return power;
    std::vector<float> frame(static_cast<std::size_t>(size)), re(power.size()), im(power.size());
    int frames = 0;
    const std::size_t length = static_cast<std::size_t>(size);
    for (std::size_t start = 0; start + length <= x.size(); start += length / 2) {
        for (int n = 0; n < size; ++n)
            frame[static_cast<std::size_t>(n)] = static_cast<float>(
                (0.5 - 0.5 * std::cos(2.0 * M_PI * n / size)) * x[start + static_cast<std::size_t>(n)]);
        fft->forward(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < power.size(); ++k)
            power[k] += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
        ++frames;
    }
    for (double& p : power) p /= frames;
    return power;
}

// The centre of the strongest spectral peak between lo and hi hertz: the power-weighted mean of the bins
// around it. A grain cloud smears a tone over its grains' bandwidth; the centre stays at the tone.
inline double peakFrequency(const std::vector<float>& x, double lo, double hi, double sampleRate = 48000.0) {
    constexpr int kSize = 4096;
    const std::vector<double> power = powerSpectrum(x, kSize);
    const double bin = sampleRate / kSize;
    std::size_t best = std::min(static_cast<std::size_t>(lo / bin), power.size() - 1);
    for (std::size_t k = best; k <= static_cast<std::size_t>(hi / bin) && k < power.size(); ++k)
        if (power[k] > power[best]) best = k;
    // Three bins either side, as many as the spectrum has near its ends.
    const std::size_t first = best < 3 ? 0 : best - 3;
    const std::size_t last = std::min(best + 3, power.size() - 1);
    double sum = 0.0, weighted = 0.0;
    for (std::size_t k = first; k <= last; ++k) sum += power[k], weighted += power[k] * static_cast<double>(k);
    return weighted / sum * bin;
}

// Mean power density of a powerSpectrum between lo and hi hertz, in dB (any fixed reference).
inline double bandDensityDb(const std::vector<double>& spectrum, double sampleRate, double lo, double hi) {
    const double binWidth = sampleRate / (2.0 * static_cast<double>(spectrum.size() - 1));
    double sum = 0.0;
    int bins = 0;
    for (std::size_t k = 1; k < spectrum.size(); ++k) {
        const double f = static_cast<double>(k) * binWidth;
        if (f >= lo && f < hi) sum += spectrum[k], ++bins;
    }
    return 10.0 * std::log10(std::max(bins ? sum / bins : 0.0, 1e-30));
}

// A small deterministic random stream for choosing test cases.
struct Rng {
    explicit Rng(std::uint32_t seed) : x(seed ? seed : 1u) {}
    std::uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    float uniform() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }
    std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }
    std::uint32_t x;
};

// Deterministic test noise in [-amplitude, amplitude].
inline std::vector<float> noise(std::size_t count, float amplitude = 0.5f, std::uint32_t seed = 0x12345678u) {
    std::vector<float> out(count);
    std::uint32_t x = seed ? seed : 1u;
    for (float& s : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (static_cast<float>(x >> 8) * (1.0f / 16777216.0f) * 2.0f - 1.0f) * amplitude;
    }
    return out;
}

// Interleaved pink noise (Kellet's filter over the test noise, a stream of its own on every channel) at `dbfs` RMS.
inline std::vector<float> pinkNoise(std::size_t frames, int channels, double dbfs) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const std::vector<float> white = noise(frames, 1.0f, 0x2468aceu + static_cast<std::uint32_t>(c));
        double b[7] = {};
        for (std::size_t f = 0; f < frames; ++f) {
            const double x = white[f];
            b[0] = 0.99886 * b[0] + x * 0.0555179;
            b[1] = 0.99332 * b[1] + x * 0.0750759;
            b[2] = 0.96900 * b[2] + x * 0.1538520;
            b[3] = 0.86650 * b[3] + x * 0.3104856;
            b[4] = 0.55000 * b[4] + x * 0.5329522;
            b[5] = -0.7616 * b[5] - x * 0.0168980;
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + x * 0.5362);
            b[6] = x * 0.115926;
        }
    }
    const double gain = std::pow(10.0, dbfs / 20.0) / rms(out);
    for (float& x : out) x = static_cast<float>(x * gain);
    return out;
}

// An interleaved sine on every channel, starting at `phase` (radians).
inline std::vector<float> sine(std::size_t frames, int channels, double freq, double amplitude,
                               double sampleRate = 48000.0, double phase = 0.0) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(f) / sampleRate + phase));
        for (int c = 0; c < channels; ++c) out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
    }
    return out;
}

// The same starting at its crest: a steady tone with no gentle start. Spliced against silence or against other
// audio it jumps by up to its amplitude, far more than it moves from one sample to the next.
inline std::vector<float> cosine(std::size_t frames, int channels, double freq, double amplitude,
                                 double sampleRate = 48000.0) {
    return sine(frames, channels, freq, amplitude, sampleRate, M_PI / 2.0);
}

// The largest step between neighbouring samples of any channel of an interleaved signal: a click shows as a
// step far larger than the steady sound makes.
inline double maxJump(const std::vector<float>& x, int channels) {
    double jump = 0.0;
    const std::size_t stride = static_cast<std::size_t>(channels);
    for (std::size_t i = stride; i < x.size(); ++i)
        jump = std::max(jump, std::fabs(static_cast<double>(x[i]) - static_cast<double>(x[i - stride])));
    return jump;
}

// FMOD's mixer thread for a generator: renders blocks one after another while the test, as the API thread,
// drops files or moves parameters. Checked under ThreadSanitizer in CI (name such tests ...WhileRendering).
class MixerThread {
public:
    explicit MixerThread(host::Instance& inst, unsigned int frames = 256)
        : thread_([this, &inst, frames] {
              std::vector<float> out;
              while (!done_.load()) {
                  inst.generate(frames, out);
                  if (!allFinite(out)) finite_ = false;
                  ++blocks_;
              }
          }) {}
    MixerThread(const MixerThread&) = delete;
    MixerThread& operator=(const MixerThread&) = delete;
    ~MixerThread() { stop(); }

    // Returns once `count` more blocks have been rendered.
    void waitBlocks(long count) {
        const long seen = blocks_.load();
        while (blocks_.load() < seen + count) std::this_thread::yield();
    }
    // Ends the thread; true when every block it rendered was finite.
    bool stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return finite_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> blocks_{0};
    std::atomic<bool> finite_{true};
    std::thread thread_;  // last: it starts once the flags exist
};

// What an effect renders from idle input, block by block, until its query asks to be skipped (at most `limit`
// frames): its tail after whatever it was fed last. The length tells how long the tail ran.
inline std::vector<float> idleTail(host::Instance& inst, int channels, unsigned int block, std::size_t limit) {
    const std::size_t blockSamples = static_cast<std::size_t>(block) * static_cast<std::size_t>(channels);
    const std::vector<float> silence(blockSamples, 0.0f);
    std::vector<float> out;
    std::vector<float> rendered(blockSamples);
    while (out.size() < limit * static_cast<std::size_t>(channels) &&
           inst.effectBlock(silence.data(), rendered.data(), block, channels, true) == FMOD_OK)
        out.insert(out.end(), rendered.begin(), rendered.end());
    return out;
}

// Interleaved test noise with a stream of its own on every channel (seeds seed, seed + 1, ...).
inline std::vector<float> interleavedNoise(std::size_t frames, int channels, float amplitude = 0.5f,
                                           std::uint32_t seed = 0x12345678u) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const std::vector<float> n = noise(frames, amplitude, seed + static_cast<std::uint32_t>(c));
        for (std::size_t f = 0; f < frames; ++f)
            out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = n[f];
    }
    return out;
}

// Frames of an interleaved signal up to and including the last one with a sample above `threshold`.
inline std::size_t audibleFrames(const std::vector<float>& x, int channels, float threshold = 1e-5f) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) last = i / static_cast<std::size_t>(channels) + 1;
    return last;
}

inline void PluginTest::expectChannelsApart(std::initializer_list<int> counts, int processed, float passGain,
                                            const std::function<void()>& prepare, std::size_t frames) {
    for (int channels : counts) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::vector<float> in = interleavedNoise(frames, channels, 0.4f);
        fresh();
        prepare();
        const std::vector<float> out = inst->runEffect(in, channels, 512);
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> got = channel(out, channels, c);
            const std::vector<float> source = channel(in, channels, c);
            if (c < processed) {
                fresh();
                prepare();
                EXPECT_EQ(got, inst->runEffect(source, 1, 512)) << "channel " << c;
            } else {
                for (std::size_t f = 0; f < frames; ++f)
                    ASSERT_FLOAT_EQ(got[f], source[f] * passGain) << "channel " << c << " frame " << f;
            }
        }
    }
}

inline std::vector<float> PluginTest::idleRunning(std::size_t frames, int channels, unsigned int block) {
    const std::vector<float> silence(static_cast<std::size_t>(block) * static_cast<std::size_t>(channels), 0.0f);
    std::vector<float> rendered(silence.size());
    std::vector<float> out;
    for (std::size_t done = 0; done < frames; done += block) {
        EXPECT_EQ(inst->effectBlock(silence.data(), rendered.data(), block, channels, true), FMOD_OK)
            << "frame " << done;
        out.insert(out.end(), rendered.begin(), rendered.end());
    }
    return out;
}

inline std::size_t PluginTest::expectTailAfterLastSound(double seconds, unsigned int block, int channels,
                                                        double sampleRate) {
    const std::size_t hold = static_cast<std::size_t>(seconds * sampleRate);
    const std::vector<float> tail = idleTail(*inst, channels, block, hold * 4 + 480000);
    const std::size_t audible = audibleFrames(tail, channels);
    const std::size_t ran = tail.size() / static_cast<std::size_t>(channels);
    EXPECT_GE(ran, audible + hold);
    EXPECT_LE(ran, audible + hold + 2 * static_cast<std::size_t>(block));
    return audible;
}

}  // namespace zel::test

namespace zel::test {

// One stretch of a scripted render: the settings made at its start (by name, as zel-render takes them), then
// `seconds` rendered.
struct ScriptStep {
    using Settings = std::vector<std::pair<std::string, std::string>>;
    Settings set;
    double seconds;
};

// A script rendered through one build of a generator, `block` frames at a time: the interleaved render, its
// channel count and, from the twin built never to rest, the frames of the blocks the instance would have rested
// through (0 from a build that rests).
struct ScriptRender {
    std::vector<float> samples;
    int channels = 0;
    unsigned long long restingFrames = 0;
    std::vector<bool> restingAt;      // frame by frame, from the twin: whether that frame's block would have rested
    std::vector<bool> restingBlocks;  // the same, block by block
};

inline ScriptRender renderScript(const std::string& dir, const std::string& name,
                                 const std::vector<ScriptStep>& script, int sampleRate, unsigned int block,
                                 FMOD_SPEAKERMODE mixer) {
    ScriptRender r;
    host::Library lib;
    if (!lib.openPlugin(dir, name)) {
        ADD_FAILURE() << lib.error();
        return r;
    }
    host::Instance inst(lib, sampleRate, mixer);
    if (inst.create() != FMOD_OK) {
        ADD_FAILURE() << name << ": create failed";
        return r;
    }
    for (const ScriptStep& step : script) {
        for (const auto& [param, value] : step.set) {
            std::string error;
            if (!inst.setByText(param, value, &error)) ADD_FAILURE() << error;
        }
        const auto frames = static_cast<std::size_t>(step.seconds * sampleRate);
        for (std::size_t done = 0; done < frames; done += block) {
            const std::size_t n = std::min<std::size_t>(block, frames - done);
            const unsigned long long before = r.restingFrames;
            const std::vector<float> part = inst.render(n, block, &r.channels);
            r.samples.insert(r.samples.end(), part.begin(), part.end());
            if (lib.restingFrames()) r.restingFrames = lib.restingFrames()(inst.state());
            r.restingAt.insert(r.restingAt.end(), n, r.restingFrames != before);
            r.restingBlocks.push_back(r.restingFrames != before);
        }
    }
    inst.release();
    return r;
}

// The script through the twin of a generator that never rests, which counts the frames it would have rested
// through.
inline ScriptRender renderNeverResting(const std::string& name, const std::vector<ScriptStep>& script,
                                       int sampleRate = 48000, unsigned int block = 512,
                                       FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO) {
    return renderScript(std::string(ZEL_PLUGIN_DIR) + "/awake", name, script, sampleRate, block, mixer);
}

// Frame by frame, whether the generator rests there (its render skipped): the script through its twin built never
// to rest, which counts what it would have rested through.
inline std::vector<bool> restedFrames(const std::string& name, const std::vector<ScriptStep>& script,
                                      int sampleRate = 48000, unsigned int block = 512,
                                      FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO) {
    return renderNeverResting(name, script, sampleRate, block, mixer).restingAt;
}

// Block by block, whether the generator rests through it.
inline std::vector<bool> restedBlocks(const std::string& name, const std::vector<ScriptStep>& script,
                                      int sampleRate = 48000, unsigned int block = 512,
                                      FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO) {
    return renderNeverResting(name, script, sampleRate, block, mixer).restingBlocks;
}

// A generator that rests while it is silent must wake to exactly the samples it would have played had it run
// every silent block: the script is rendered through the plug-in and through its twin built never to rest,
// and every sample must agree. Returns the plug-in's render (interleaved) for further checks.
inline std::vector<float> expectWakesAsIfItRan(const std::string& name, const std::vector<ScriptStep>& script,
                                               int sampleRate = 48000, unsigned int block = 512,
                                               FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_STEREO) {
    const ScriptRender rested = renderScript(ZEL_PLUGIN_DIR, name, script, sampleRate, block, mixer);
    const ScriptRender awake = renderNeverResting(name, script, sampleRate, block, mixer);
    const std::vector<float>& got = rested.samples;
    const std::vector<float>& want = awake.samples;
    EXPECT_EQ(got.size(), want.size());
    const std::size_t n = std::min(got.size(), want.size());
    std::size_t differing = 0;
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) continue;
        if (first == n) first = i;
        ++differing;
    }
    const int channels = rested.channels;
    EXPECT_EQ(differing, 0u) << name << ": " << differing << " samples differ from the twin that never rests, the first at frame "
                             << (channels > 0 ? first / static_cast<std::size_t>(channels) : first) << " ("
                             << (first < n ? got[first] : 0.0f) << " against " << (first < n ? want[first] : 0.0f)
                             << ")";
    return rested.samples;
}

}  // namespace zel::test
