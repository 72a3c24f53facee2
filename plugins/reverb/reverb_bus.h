// The Reverb's bus: whether its input carries sound, and the wet channels mixed in with the dry on the way out.
#pragma once

#include <cmath>
#include <cstddef>

#include "reverb_core.h"
#include "reverb_input.h"

namespace reverb {

constexpr float kSilence = 1e-5f;  // below this an input, or the kind's output, is silent
constexpr int kChunk = InputChain::kMaxChunk;  // frames a stage of the chain runs at a time

// A block is live while some channel of the input carries sound. A channel's samples are looked at a chunk at a
// time, each chunk as a whole (a quiet block, which the Reverb sees whenever a silent sound plays into its bus, is
// read to its end).
inline bool inputAudible(const zel::EffectIo& io, const WetChannels& wet) {
    if (!io.in) return false;
    for (unsigned first = 0; first < io.frames; first += kChunk) {
        const unsigned n = io.frames - first < kChunk ? io.frames - first : kChunk;
        for (int l = 0; l < wet.count; ++l) {
            float x[kChunk];
            io.readableRun(first, n, wet.channel[l], x);
            float loudest = 0.0f;
            for (unsigned k = 0; k < n; ++k) loudest = std::fabs(x[k]) > loudest ? std::fabs(x[k]) : loudest;
            if (loudest > kSilence) return true;
        }
    }
    return false;
}

// n frames from `first`, channel by channel: every channel's input under the dry's scale (silence where there is
// none), then each wet channel (from wetOut) added to its own. Returns the wet peak so far.
inline float mixFrames(const zel::EffectIo& io, int first, int n, const WetChannels& wet, const WetFrame* wetOut,
                       const float* scale, const float* gain, const float* fade, float peak) {
    const auto channels = static_cast<std::size_t>(io.channels);
    float* out = io.out + static_cast<std::size_t>(first) * channels;
    for (int c = 0; c < io.channels; ++c) {
        float x[kChunk];
        const bool heard = io.readableRun(static_cast<unsigned>(first), static_cast<unsigned>(n), c, x);
        float* to = out + c;
        for (int k = 0; k < n; ++k) to[static_cast<std::size_t>(k) * channels] = heard ? scale[k] * x[k] : 0.0f;
    }
    for (int l = 0; l < wet.count; ++l) {
        float* to = out + wet.channel[l];
        for (int k = 0; k < n; ++k) {
            if (gain[k] == 0.0f) continue;
            const float y = gain[k] * wetOut[k][l];
            to[static_cast<std::size_t>(k) * channels] += y * fade[k];
            peak = std::fabs(y) > peak ? std::fabs(y) : peak;
        }
    }
    return peak;
}

// The ramp's next n values.
inline void rampValues(zel::Ramp& ramp, int n, float* values) {
    if (!ramp.moving()) {
        for (int k = 0; k < n; ++k) values[k] = ramp.current;
        return;
    }
    for (int k = 0; k < n; ++k) values[k] = ramp.next();
}

}  // namespace reverb
