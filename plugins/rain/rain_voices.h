// The Rain's near layers: single drops, each a short decaying noise burst with a click on its first sample,
// landing on the chosen surface around the listener or on the cover overhead; and sparse big drips, each a
// short gliding sine with a noise burst. Voices render into three buses (surface, cover, drip) that the
// channel mix turns into sound through each bus's filter. The thunder's strike records and each channel's
// filter states are kept here beside them.
//
// Every random number comes from the plug-in's stream; the number and order of draws here are part of the sound.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "zel_fmod_plugin.h"

namespace rain {

constexpr int kMaxChannels = zel::kMaxLayoutChannels;
using zel::kTwoPi;

// The index of the lowest set bit of a non-zero mask: the first busy voice, or with ~mask the first free one.
inline int lowestBit(std::uint64_t mask) {
#if defined(_MSC_VER)
    unsigned long index = 0;
    _BitScanForward64(&index, mask);
    return static_cast<int>(index);
#else
    return __builtin_ctzll(mask);
#endif
}

// The three buses of one sample, one entry per layout channel.
struct Buses {
    float surface[kMaxChannels] = {};
    float cover[kMaxChannels] = {};
    float drip[kMaxChannels] = {};
};

// A filter at rest with nothing coming in stays at rest and gives exactly 0: the buses are silent most of the
// time (no drop on the cover under open sky, no drip sounding), so their filters skip the work.
inline bool idle(const zel::Svf& state, float x) { return x == 0.0f && state.still(); }

// How a surface answers a drop: its filter's low-, band- or high-pass output.
enum FilterKind { kLowPass, kBandPass, kHighPass };

// A bus's resonance for one chunk. The band-pass output is scaled by 2k, so its peak stands a little above the
// unit gain of the low- and high-pass kinds.
struct BusFilter {
    zel::SvfCoefs coefs;
    FilterKind kind;
    float bandScale;

    float run(zel::Svf& state, float x) const {
        if (idle(state, x)) return 0.0f;
        const zel::SvfOutput o = state.tick(x, coefs);
        switch (kind) {
            case kLowPass: return o.low;
            case kBandPass: return o.band * bandScale;
            default: return o.high;
        }
    }
};

// Random placement within Width: an azimuth spread evenly over +-180 x width degrees around a surround
// layout, a sine-law position across stereo, the one channel in mono. One draw in every layout.
inline void scatter(const zel::Layout& layout, float width, float* gains, zel::Xorshift32& rng) {
    const float b = rng.bipolar();
    if (layout.channels > 2) {
        zel::panToLayout(layout, b * 180.0f * width, gains);
        return;
    }
    std::fill(gains, gains + kMaxChannels, 0.0f);
    const float t = (std::clamp(b * width, -1.0f, 1.0f) + 1.0f) * 0.7853982f;
    if (layout.channels <= 1) {
        gains[0] = 1.0f;
    } else {
        gains[0] = std::cos(t);
        gains[1] = std::sin(t);
    }
}

// ---- Drops ----

// What the chunk's snapshot and environment say about new drops.
struct DropSettings {
    float samples;    // Drop Size in samples
    float variation;  // Variation / 100
    float width;      // Width / 100
    float gain;       // the environment's drop gain
    float cover;      // the chance that a drop lands on the cover overhead
    float density;    // the environment's drop density
};

// The noise and click of the surface a drop sounds on, for this chunk.
struct DropShape {
    float noise;
    float click;
};

struct DropVoice {
    int remaining = 0;  // samples left; 0 is free
    float amp = 0.0f;
    float decay = 0.0f;
    float gain = 0.0f;
    bool first = false;  // the next sample adds the surface's click
    bool onCover = false;
    float gains[kMaxChannels] = {};
};

// 64 drop voices and a mask of the busy ones, walked in slot order.
class DropPool {
public:
    void clear() {
        for (DropVoice& v : voices_) v.remaining = 0;
        busy_ = 0;
    }
    bool silent() const { return busy_ == 0; }

    // Starts a drop in the first free voice: three draws, and a fourth for its place when it lands outside.
    // A full pool drops the drop without drawing.
    void trigger(const DropSettings& s, const zel::Layout& layout, zel::Xorshift32& rng) {
        if (busy_ == ~std::uint64_t{0}) return;
        const int i = lowestBit(~busy_);
        DropVoice& d = voices_[i];
        const float v = s.variation;
        const float length = std::clamp((rng.bipolar() * 0.8f * v + 1.0f) * s.samples, 2.0f, 4800.0f);
        d.remaining = static_cast<int>(length);
        d.decay = std::exp(-5.0f / static_cast<float>(d.remaining));
        d.amp = 1.0f;
        d.gain = (1.0f - rng.uniform() * v * 0.8f) * s.gain * 0.9f;
        d.first = true;
        d.onCover = rng.uniform() < s.cover;
        if (d.onCover) {
            // Heard evenly overhead.
            d.gain *= 0.4f + 0.6f * s.cover;
            const float even = 1.0f / std::sqrt(static_cast<float>(layout.ringCount));
            for (int c = 0; c < kMaxChannels; ++c)
                d.gains[c] = (c < layout.channels && c != layout.lfeIndex) ? even : 0.0f;
        } else {
            d.gain *= 1.0f - 0.6f * s.cover;
            scatter(layout, s.width, d.gains, rng);
        }
        busy_ |= std::uint64_t{1} << i;
    }

    // Every sounding drop into the surface or cover bus, one draw each.
    void render(const DropShape& surface, const DropShape& cover, Buses& buses, zel::Xorshift32& rng) {
        for (std::uint64_t m = busy_; m != 0; m &= m - 1) {
            const int i = lowestBit(m);
            DropVoice& d = voices_[i];
            const DropShape& shape = d.onCover ? cover : surface;
            float y = rng.bipolar() * d.amp * d.gain * shape.noise;
            if (d.first) {
                y += d.gain * shape.click;
                d.first = false;
            }
            float* bus = d.onCover ? buses.cover : buses.surface;
            for (int c = 0; c < kMaxChannels; ++c) bus[c] += y * d.gains[c];
            d.amp *= d.decay;
            if (--d.remaining == 0) busy_ &= ~(std::uint64_t{1} << i);
        }
    }

private:
    DropVoice voices_[64];
    std::uint64_t busy_ = 0;
};

// ---- Drips ----

// What the chunk's snapshot and environment say about new drips.
struct DripSettings {
    float pitch;          // Hz
    float spread;         // semitones either way
    float variation;      // 0.6 x Variation / 100
    float lengthSamples;  // the environment's drip length
    float glide;          // pitch ratio over a drip's length
    float noise;          // noise burst against the tone
    float noiseLength;    // samples
    float width;
    float rate;    // per second
    float wander;  // how far the rate wanders
};

struct DripVoice {
    int remaining = 0;
    float phase = 0.0f;      // radians
    float increment = 0.0f;  // radians per sample
    float glide = 1.0f;      // per-sample factor on the increment
    float sineAmp = 0.0f;
    float sineDecay = 0.0f;
    float noiseAmp = 0.0f;
    float noiseDecay = 0.0f;
    float gains[kMaxChannels] = {};
};

// 16 drip voices.
class DripPool {
public:
    void clear() {
        for (DripVoice& v : voices_) v.remaining = 0;
        busy_ = 0;
    }
    bool silent() const { return busy_ == 0; }

    // Starts a drip in the first free voice: three draws and one for its place. Its tone falls by 60 dB over
    // its length and the voice sounds on for half as long again.
    void trigger(const DripSettings& s, float amplitude, const zel::Layout& layout, float sampleRate,
                 zel::Xorshift32& rng) {
        if (busy_ == 0xFFFFu) return;
        const int i = lowestBit(~std::uint64_t{busy_});
        DripVoice& d = voices_[i];
        const float f = s.pitch * std::exp2(rng.bipolar() * s.spread / 12.0f);
        const float v = s.variation;
        const float length = std::clamp((rng.bipolar() * v + 1.0f) * s.lengthSamples, 8.0f, 48000.0f);
        d.phase = 0.0f;
        d.remaining = static_cast<int>(length * 1.5f);
        d.increment = std::clamp(f, 20.0f, 0.4f * sampleRate) * kTwoPi / sampleRate;
        // After `length` samples the pitch has moved by the environment's ratio (Pond's drips rise by 1.8).
        d.glide = std::pow(s.glide, 1.0f / length);
        d.sineAmp = (1.0f - rng.uniform() * v) * amplitude;
        d.sineDecay = std::exp(-6.9f / length);
        d.noiseAmp = d.sineAmp * s.noise;
        d.noiseDecay = std::exp(-6.9f / s.noiseLength);
        scatter(layout, s.width, d.gains, rng);
        busy_ |= static_cast<std::uint16_t>(1u << i);
    }

    // Every sounding drip into the drip bus, one draw each.
    void render(Buses& buses, zel::Xorshift32& rng) {
        for (std::uint64_t m = busy_; m != 0; m &= m - 1) {
            const int i = lowestBit(m);
            DripVoice& d = voices_[i];
            const float u = rng.bipolar();
            const float s = std::sin(d.phase);
            d.phase += d.increment;
            if (d.phase >= kTwoPi) d.phase -= kTwoPi;
            d.increment *= d.glide;
            const float y = s * d.sineAmp + u * d.noiseAmp;
            d.sineAmp *= d.sineDecay;
            d.noiseAmp *= d.noiseDecay;
            for (int c = 0; c < kMaxChannels; ++c) buses.drip[c] += y * d.gains[c];
            if (--d.remaining == 0) busy_ = static_cast<std::uint16_t>(busy_ & ~(1u << i));
        }
    }

private:
    DripVoice voices_[16];
    std::uint16_t busy_ = 0;
};

// ---- Thunder and the channels ----

// The base gains of a strike's four rolls.
constexpr float kRollGains[4] = {1.0f, 0.7f, 0.5f, 0.35f};

// One layout channel's filters: the roll low-passes of the three strike slots, the drops' surface and cover
// resonances, then brightness, bed, shower, muffle and drip.
struct RainChannel {
    zel::Svf roll[3];
    zel::Svf surface;
    zel::Svf cover;
    zel::Svf bright;
    zel::Svf bed;
    zel::Svf shower;
    zel::Svf muffle;
    zel::Svf drip;
};

// One of the four swells of a thunder roll.
struct Roll {
    float start;  // seconds after the strike
    float gain;
    float attackCoef;
    float decayCoef;
    float swell;
    float amp;
};

// A strike: a crack that starts with it when the lightning is close, and four rolls arriving after it.
struct ThunderSlot {
    bool active = false;
    // Samples since the strike, counted rather than summed as seconds so that long rolls keep their timing.
    std::int64_t elapsed = 0;
    float closeness = 0.0f;
    float crackAmp = 0.0f;
    float crackDecay = 0.0f;
    float spikeWindow = 0.0f;
    zel::SvfCoefs rollCoefs{};
    float endTime = 0.0f;
    Roll rolls[4]{};
    float crackGains[kMaxChannels]{};
    float rollGains[kMaxChannels]{};
};

}  // namespace rain
