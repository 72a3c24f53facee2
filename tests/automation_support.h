// The player the automation tests share: a plug-in driven block by block through the host, fed a steady test
// signal (an effect) or playing its own sound (a generator), with its parameters stepped between two blocks, and
// the measures of a step at the change.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wav_image.h"
#include "zel_test_support.h"

namespace zel::test::automation {

using zel::host::Instance;
using zel::host::Library;
using zel::test::channel;
using zel::test::rms;
using zel::test::slice;
using zel::test::toDb;

inline constexpr int kRate = 48000;
inline constexpr unsigned kBlock = 1024;
inline constexpr int kChannels = 2;

enum class Signal { LowSines, Sine200, Pink };

// An endless test signal, the same on both channels; `from` keeps consecutive pieces joined.
inline std::vector<float> signal(Signal kind, std::size_t from, std::size_t frames) {
    std::vector<float> out(frames * kChannels);
    // Pink noise by Kellet's economy filter over a seeded white stream, restarted per call but long enough to
    // be steady: the rows with noise only compare levels over windows.
    float b0 = 0, b1 = 0, b2 = 0;
    zel::test::Rng rng(static_cast<std::uint32_t>(from + 1));
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(from + f) / kRate;
        float v = 0.0f;
        switch (kind) {
            case Signal::LowSines:
                v = static_cast<float>(0.2 * std::sin(2 * M_PI * 100 * t) + 0.2 * std::sin(2 * M_PI * 300 * t));
                break;
            case Signal::Sine200: v = static_cast<float>(0.25 * std::sin(2 * M_PI * 200 * t)); break;
            case Signal::Pink: {
                const float w = rng.uniform() * 2.0f - 1.0f;
                b0 = 0.99765f * b0 + w * 0.0990460f;
                b1 = 0.96300f * b1 + w * 0.2965164f;
                b2 = 0.57000f * b2 + w * 1.0526913f;
                v = (b0 + b1 + b2 + w * 0.1848f) * 0.08f;
                break;
            }
        }
        for (int c = 0; c < kChannels; ++c) out[f * kChannels + static_cast<std::size_t>(c)] = v;
    }
    return out;
}

// A plug-in driven block by block, with a step of its parameters between two blocks.
struct Player {
    Library lib;
    std::unique_ptr<Instance> inst;
    Signal source = Signal::Sine200;
    float gain = 1.0f;       // on what an effect is fed
    int listen = 0;          // the channel play() returns
    unsigned block = kBlock;  // the frames FMOD hands over at a time
    std::size_t at = 0;

    bool open(const std::string& name, FMOD_SPEAKERMODE mix = FMOD_SPEAKERMODE_STEREO) {
        if (!lib.openPlugin(ZEL_PLUGIN_DIR, name)) return false;
        inst = std::make_unique<Instance>(lib, kRate, mix);
        return inst->create() == FMOD_OK;
    }
    void set(const std::string& name, float value) {
        const int i = lib.paramIndex(name);
        ASSERT_GE(i, 0) << name;
        const FMOD_DSP_PARAMETER_TYPE type = lib.description()->paramdesc[i]->type;
        if (type == FMOD_DSP_PARAMETER_TYPE_FLOAT) inst->setFloat(i, value);
        if (type == FMOD_DSP_PARAMETER_TYPE_INT) inst->setInt(i, static_cast<int>(value));
        if (type == FMOD_DSP_PARAMETER_TYPE_BOOL) inst->setBool(i, value != 0.0f);
    }
    // `blocks` times kBlock frames and `extra` frames more, in FMOD blocks of `block`: the signal through an
    // effect, or a generator's own sound in the mix's channels. Returns channel `listen`.
    std::vector<float> play(int blocks, std::size_t extra = 0) {
        const std::size_t frames = static_cast<std::size_t>(blocks) * kBlock + extra;
        std::vector<float> out;
        int channels = kChannels;
        if (lib.isEffect()) {
            std::vector<float> in = signal(source, at, frames);
            for (float& x : in) x *= gain;
            out = inst->runEffect(in, kChannels, block);
        } else {
            out = inst->render(frames, block, &channels);
        }
        at += frames;
        return channel(out, channels, listen);
    }
    ~Player() {
        if (inst) inst->release();
    }
};

inline double largestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        s = std::max(s, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return s;
}

// RMS in dB of consecutive windows of `window` frames.
inline std::vector<double> windowLevels(const std::vector<float>& x, std::size_t window) {
    std::vector<double> out;
    for (std::size_t i = 0; i + window <= x.size(); i += window) out.push_back(toDb(rms(slice(x, i, i + window))));
    return out;
}

// A tone WAV to drop on the Granular Sampler: two seconds of 220 and 330 Hz.
inline std::vector<std::uint8_t> toneFile() {
    std::vector<float> tone(2 * kRate * 2);
    for (int i = 0; i < 2 * kRate; ++i) {
        tone[2 * static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220.0 * i / kRate));
        tone[2 * static_cast<std::size_t>(i) + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 330.0 * i / kRate));
    }
    return wavimage::pcm16File(tone, 2, kRate);
}

inline void dropTone(Player& p) {
    const auto wav = toneFile();
    ASSERT_EQ(p.inst->setData(p.lib.paramIndex("Sample"), wav.data(), static_cast<unsigned>(wav.size())), FMOD_OK);
}

struct StepCase {
    const char* plugin;
    const char* control;
    float from, to;
    Signal source;  // what an effect is fed; generators play their own sound
    std::vector<std::pair<const char*, float>> settings;
    int sweepBlocks = 0;  // 0: a step; else the control moves there in even steps, one per block, over these
    FMOD_SPEAKERMODE mix = FMOD_SPEAKERMODE_STEREO;  // a generator's mix
    int listen = 0;                                  // the channel heard (3 is the LFE of a 5.1 mix)
    unsigned block = kBlock;                         // FMOD's block size (the change falls between two blocks)
};

// A player of one channel of the case's plug-in, fed the case's signal, with its settings; false when the plug-in is
// not built in this configuration.
inline bool openCase(Player& p, const StepCase& c, int side) {
    if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) return false;  // not built in this configuration
    if (!p.open(c.plugin)) {
        ADD_FAILURE() << "no instance of " << c.plugin;
        return false;
    }
    p.listen = side;
    p.source = c.source;
    for (const auto& s : c.settings) p.set(s.first, s.second);
    return true;
}

// The largest step from the last 64 samples of `lead` into the first `span` samples of `after`, over the largest
// step of the settled sound on either side (the second halves of `before` and `after`).
inline double stepOverSteady(const std::vector<float>& before, const std::vector<float>& lead,
                      const std::vector<float>& after, std::size_t span) {
    const double steadyStep = std::max(largestStep(before, 24 * kBlock, before.size()),
                                       largestStep(after, 24 * kBlock, after.size()));
    std::vector<float> around = slice(lead, lead.size() - 64, lead.size());
    around.insert(around.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(span));
    return largestStep(around, 0, around.size()) / steadyStep;
}

// The Sequence holding one sine note through its resonant low-pass: the clock's next step is 20 s away, the note
// decays 60 dB over 20 s, and the gate is open from the start.
inline const std::vector<std::pair<const char*, float>> kHeldSine = {
    {"Rate", 0.05f}, {"Note Decay", 20000}, {"Note Attack", 0}, {"Attack", 0},
    {"Wave", 0},     {"Resonance", 100},   {"Filter Env", 0}};
// A sine pulsaret at full duty: each pulsaret one cycle of 100 Hz, one per 10 ms period, so the train is a steady
// tone shaped by the window.
inline const std::vector<std::pair<const char*, float>> kFullDuty = {
    {"Fundamental", 100}, {"Formant", 100}, {"Attack", 0}};

// The Analogue Filter's Clean state-variable filter as a high-pass and a low-pass at its default 1000 Hz.
inline const std::vector<std::pair<const char*, float>> kCleanHp12 = {{"Character", 0}, {"Mode", 3}};
inline const std::vector<std::pair<const char*, float>> kCleanLp12 = {{"Character", 0}, {"Mode", 0}};

// `settings` and one more.
inline std::vector<std::pair<const char*, float>> with(std::vector<std::pair<const char*, float>> settings,
                                                       const char* name, float value) {
    settings.emplace_back(name, value);
    return settings;
}

}  // namespace zel::test::automation
