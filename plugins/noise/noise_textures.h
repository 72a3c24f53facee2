// The Noise's secondary layer: seven small stochastic generators (Hiss, Crackle, Vinyl, Pops, Static, Fire,
// Rustle), each rendering one sample of one channel at a time with its own state in the channel. Texture Tone
// sets each one's main filter, Texture Density scales every event rate by 1/8 to 8, Texture Click the clicks,
// ticks and pops.
//
// Every random number comes from the plug-in's stream; the number and order of draws here are part of the sound.
#pragma once

#include <algorithm>
#include <cmath>

#include "zel_fmod_plugin.h"

namespace noise {

enum Texture { kNone, kHiss, kCrackle, kVinyl, kPops, kStatic, kFire, kRustle };

// The textures' own filters are a shade off Butterworth.
constexpr float kTextureK = 1.414f;

// Kellet's refined pink filter, its output scaled by 0.11: on one channel's states (float) or on lanes of them.
// The bed's Pink and Blue and the Vinyl's surface.
template <class T>
inline T pinkStep(T* b, T x) {
    b[0] = 0.99886f * b[0] + x * 0.0555179f;
    b[1] = 0.99332f * b[1] + x * 0.0750759f;
    b[2] = 0.969f * b[2] + x * 0.153852f;
    b[3] = 0.8665f * b[3] + x * 0.3104856f;
    b[4] = 0.55f * b[4] + x * 0.5329522f;
    b[5] = -0.7616f * b[5] - x * 0.016898f;
    const T p = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + x * 0.5362f) * 0.11f;
    b[6] = x * 0.115926f;
    return p;
}

// Brown noise: white noise through a leaky integrator, for the bed's Brown and the Vinyl's rumble. Both its
// constants act per sample and are set at 48 kHz: at another rate the leak keeps its corner (about 15 Hz) and
// the input is scaled so that the brown keeps its power per hertz (an integrator gains as the samples shorten).
struct BrownFilter {
    float input;
    float leak;

    explicit BrownFilter(float sampleRate)
        : input(0.0276f / zel::whiteNoiseRateGain(sampleRate)), leak(zel::perSampleFactor(0.998f, sampleRate)) {}

    template <class T>
    T step(T& state, T x) const {
        state = x * input + state * leak;
        return state;
    }
};

// The texture generators' coefficients for one chunk.
struct TextureCoefs {
    zel::SvfCoefs main, vinyl, rumble, pop, fire, stat, rustle;
    zel::SvfCoefs subsonic[2];  // the Vinyl's: a fourth-order Butterworth high-pass at 20 Hz, in two sections
    float crackleCoef;
    float staticSmooth;
    float hissDecay;
    float vinylPopDecay, popDecay, fireBurstDecay;
    float density;     // every event rate is scaled by this, 1/8 to 8
    float eventScale;  // density / sampleRate: a rate per second times this is the chance per sample
    float click;
};

// One channel's texture states. Crackle and Fire share the differentiator, Vinyl, Pops and Fire the burst, Hiss
// and Fire the hiss filter, so a pop of one texture can finish in the next.
struct TextureState {
    zel::Svf hissFilter;
    zel::Walker hissWalker;
    float crackleOut, crackleLast;
    float vinylPink[7];
    float vinylBrown;
    zel::Svf vinylSurface, vinylRumble;
    float thumpCountdown, thumpAmp;
    float burstAmp, burstDecay;
    zel::Svf burstFilter;
    float popSpike;
    float staticEnv, staticGate, staticCountdown;
    zel::Svf staticFilter;
    float fireHiss;
    float rustleAmp, rustleDecay;
    zel::Svf rustleFilter;
};

// Renders the textures from the plug-in's random stream. Their noise and clicks are scaled with the rate, so that
// every texture sounds as loud at every device rate.
class TextureSource {
public:
    TextureSource(zel::Xorshift32& rng, float sampleRate)
        : rng_(rng), sampleRate_(sampleRate), noiseGain_(zel::whiteNoiseRateGain(sampleRate)),
          clickGain_(zel::clickRateGain(sampleRate)), brown_(sampleRate),
          thumpDecay_(zel::perSampleFactor(0.9995f, sampleRate)) {}

    float render(TextureState& nc, int texture, const TextureCoefs& t) {
        switch (texture) {
            case kHiss: return hiss(nc, t);
            case kCrackle: return crackle(nc, t);
            case kVinyl: return vinyl(nc, t);
            case kPops: return pops(nc, t);
            case kStatic: return staticNoise(nc, t);
            case kFire: return fire(nc, t);
            case kRustle: return rustle(nc, t);
            default: return 0.0f;
        }
    }

private:
    float uniform() { return rng_.uniform(); }
    float bipolar() { return rng_.bipolar(); }
    // An event at `perSecond` x density per second on average.
    bool event(float perSecond, const TextureCoefs& t) { return uniform() < perSecond * t.eventScale; }

    static float decayed(float amp, float decay, float floor) {
        amp *= decay;
        return amp < floor ? 0.0f : amp;
    }

    float hiss(TextureState& nc, const TextureCoefs& t) {
        const float h = nc.hissFilter.tick(bipolar() * noiseGain_, t.main).high;
        const float w = nc.hissWalker.step(rng_);
        return (0.8f + 0.2f * w) * h * 0.38f;
    }

    // A leaky differentiator: each impulse becomes a sharp click decaying at the Tone-dependent rate. Without
    // impulses (Texture Click 0) the decay would otherwise settle on a denormal and stay there.
    static float clickDecay(TextureState& nc, float impulse, const TextureCoefs& t) {
        nc.crackleOut = zel::flushTiny(nc.crackleOut * t.crackleCoef + (impulse - nc.crackleLast));
        nc.crackleLast = impulse;
        return nc.crackleOut;
    }

    // An impulse of random sign and a size skewed towards small ones (size^power).
    float randomImpulse(int power, float scale) {
        const float size = uniform();
        const float sign = uniform() >= 0.5f ? 1.0f : -1.0f;
        return sign * (power == 3 ? size * size * size : size * size) * scale;
    }

    float crackle(TextureState& nc, const TextureCoefs& t) {
        const float impulse = event(400.0f, t) ? randomImpulse(3, 2.5f * t.click * clickGain_) : 0.0f;
        return clickDecay(nc, impulse, t);
    }

    // The burst low-pass shared by Vinyl, Pops and Fire: noise under the decaying burst amplitude.
    float burst(TextureState& nc, const zel::SvfCoefs& coefs) {
        const float y = nc.burstFilter.tick(bipolar() * nc.burstAmp * noiseGain_, coefs).low;
        nc.burstAmp = decayed(nc.burstAmp, nc.burstDecay, 0.001f);
        return y;
    }

    float vinyl(TextureState& nc, const TextureCoefs& t) {
        const float surface = nc.vinylSurface.tick(pinkStep(nc.vinylPink, bipolar()), t.vinyl).low;
        const float rumble = nc.vinylRumble.tick(brown_.step(nc.vinylBrown, bipolar()), t.rumble).low;
        float x = 0.9f * surface + 1.2f * rumble;
        // One thump per turn of the record, whatever the density.
        nc.thumpCountdown -= 1.0f;
        if (nc.thumpCountdown <= 0.0f) {
            nc.thumpAmp = 0.6f;
            nc.thumpCountdown = 1.8f * sampleRate_;
        }
        if (nc.thumpAmp > 0.0f) {
            x += bipolar() * nc.thumpAmp * 0.5f * noiseGain_;
            nc.thumpAmp = decayed(nc.thumpAmp, thumpDecay_, 0.001f);
        }
        if (event(4.0f, t)) x += bipolar() * 1.5f * t.click * clickGain_;
        if (event(0.3f, t)) {
            nc.burstAmp = 2.0f * t.click;
            nc.burstDecay = t.vinylPopDecay;
        }
        if (nc.burstAmp > 0.0f) x += burst(nc, t.pop);
        // Its subsonic filter runs beside the texture's tilt, on four channels at once.
        return x * 0.6f;
    }

    float pops(TextureState& nc, const TextureCoefs& t) {
        if (event(1.2f, t)) {
            nc.burstAmp = 6.0f + 6.0f * uniform();
            nc.burstDecay = t.popDecay;
            // A click on top only when Texture Click is above its natural 50.
            nc.popSpike = std::max(t.click - 1.0f, 0.0f) * nc.burstAmp * 0.25f * clickGain_;
        }
        if (!(nc.burstAmp > 0.0f)) return 0.0f;
        const float y = 2.0f * burst(nc, t.pop) + nc.popSpike;
        nc.popSpike = 0.0f;
        return y;
    }

    // Bursts of noise through a gate that opens for 20 to 200 ms and closes for 50 to 500 ms at the
    // natural density, crackling while it is open.
    float staticNoise(TextureState& nc, const TextureCoefs& t) {
        nc.staticCountdown -= 1.0f;
        if (nc.staticCountdown <= 0.0f) {
            const bool opening = nc.staticGate < 0.5f;
            const float u = uniform();
            const float seconds = opening ? 0.02f + 0.18f * u : 0.05f + 0.45f * u;
            nc.staticGate = opening ? 1.0f : 0.0f;
            nc.staticCountdown = seconds * sampleRate_ / t.density;
        }
        // Flushed, or a long closed gap would leave the envelope a denormal that stays there.
        nc.staticEnv = zel::flushTiny(nc.staticEnv + (nc.staticGate - nc.staticEnv) * t.staticSmooth);
        float x = bipolar() * nc.staticEnv * noiseGain_;
        if (nc.staticEnv > 0.3f && event(80.0f, t)) x += 2.0f * bipolar() * t.click * clickGain_;
        return nc.staticFilter.tick(x, t.stat).low * 0.55f;
    }

    float fire(TextureState& nc, const TextureCoefs& t) {
        const float impulse = event(150.0f, t) ? randomImpulse(2, 1.8f * t.click * clickGain_) : 0.0f;
        float y = clickDecay(nc, impulse, t);
        if (event(2.0f, t)) {
            nc.burstAmp = (3.0f + 3.0f * uniform()) * t.click;
            nc.burstDecay = t.fireBurstDecay;
        }
        if (nc.burstAmp > 0.0f) y += 1.5f * burst(nc, t.fire);
        if (event(0.4f, t)) nc.fireHiss = 1.0f;
        if (nc.fireHiss > 0.0f) {
            y += nc.hissFilter.tick(bipolar() * noiseGain_, t.main).high * nc.fireHiss * 0.5f;
            nc.fireHiss = decayed(nc.fireHiss, t.hissDecay, 0.001f);
        }
        return y * 0.7f;
    }

    float rustle(TextureState& nc, const TextureCoefs& t) {
        if (event(6.0f, t)) {
            nc.rustleAmp = 0.6f + 0.4f * uniform();
            nc.rustleDecay = std::exp(-1.0f / ((0.03f + 0.12f * uniform()) * sampleRate_));
        }
        float x = bipolar() * nc.rustleAmp * noiseGain_;
        if (event(1.0f, t)) x += bipolar() * 4.0f * t.click * clickGain_;
        const float band = nc.rustleFilter.tick(x, t.rustle).band;
        nc.rustleAmp = decayed(nc.rustleAmp, nc.rustleDecay, 0.0005f);
        return band * 0.8333333f * 2.2f;
    }

    zel::Xorshift32& rng_;
    float sampleRate_;
    float noiseGain_;
    float clickGain_;
    BrownFilter brown_;
    float thumpDecay_;  // a thump fades with a time constant of about 42 ms
};

}  // namespace noise
