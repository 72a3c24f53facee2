// One of the Sequence's note voices: a band-limited oscillator through a resonant low-pass whose cutoff follows
// the note's envelope, a linear-attack, exponential-decay envelope, a pitch glide in log2 hertz and a gain per
// layout channel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_layout.h"

namespace sequence {

enum Wave : int { kSine, kTriangle, kSaw, kSquare };

// Evens the loudness of the four shapes (RMS of the sine and the square brought to the triangle's and the
// saw's); the four-decimal figures are the tuning.
constexpr float kWaveGain[4] = {0.8165f, 1.0f, 1.0f, 0.5774f};

// The residual of a band-limited step at phase t (polyBLEP): smooths the jump of an edge over one sample each
// side.
inline float polyBlep(float t, float dt) {
    if (t < dt) {
        const float x = t / dt;
        return x + x - x * x - 1.0f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) / dt;
        return x * x + x + x + 1.0f;
    }
    return 0.0f;
}

// The integrated residual (polyBLAMP), for the corners of the triangle.
inline float polyBlamp(float t, float dt) {
    if (t < dt) {
        const float x = t / dt - 1.0f;
        return -x * x * x * 0.33333334f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) / dt + 1.0f;
        return x * x * x * 0.33333334f;
    }
    return 0.0f;
}

// One sample of a shape at phase t in [0, 1) with phase increment dt; t2 is the half-way phase where the
// square's falling edge and the triangle's top corner sit.
inline float oscillator(int wave, float t, float dt) {
    float t2 = t + 0.5f;
    if (t2 >= 1.0f) t2 -= 1.0f;
    switch (wave) {
        case kSine: return std::sin(6.2831855f * t) * kWaveGain[kSine];
        case kTriangle: return 1.0f - 4.0f * std::fabs(t - 0.5f) + 4.0f * dt * (polyBlamp(t, dt) - polyBlamp(t2, dt));
        case kSaw: return 2.0f * t - 1.0f - polyBlep(t, dt);
        default: return ((t < 0.5f ? 1.0f : -1.0f) + polyBlep(t, dt) - polyBlep(t2, dt)) * kWaveGain[kSquare];
    }
}

// What every voice shares for one block.
struct VoiceBlock {
    float sampleRate;
    float glideC;          // per-sample glide coefficient in log2 hertz
    float attackStep;      // per-sample rise, as a fraction of the note's peak
    float decayMul;        // per-sample decay multiplier: 60 dB over Note Decay
    float cutoff;          // Cutoff in hertz
    float filterEnvOct;    // octaves the envelope's peak adds to the cutoff
    float filterK;         // damping of the low-pass, set anew each sample while Resonance glides
    float rampInverse;     // 1 / samples of a wave crossfade
};

// The cutoff's integrator gain is aimed anew this often and moves linearly in between.
constexpr int kFilterAim = 32;

struct Voice {
    bool active = false;
    std::uint32_t serial = 0;  // the note serial it was started with: the smallest is the oldest
    float phase = 0.0f;
    float pitchLog = 0.0f;   // current pitch, log2 hertz
    float targetLog = 0.0f;  // the note's pitch
    float increment = 0.0f;  // cycles per sample
    float env = 0.0f;
    float peak = 0.0f;  // the note's level, the top of the attack
    bool attacking = false;
    float azimuth = 0.0f;  // degrees, positive to the right
    bool centred = false;  // a phantom centre between the front pair
    int wave = kTriangle;
    int previousWave = kTriangle;  // the shape fading out
    int waveFade = 0;              // samples left of the crossfade
    float gains[zel::kMaxLayoutChannels] = {};
    float gainTargets[zel::kMaxLayoutChannels] = {};
    float gainSteps[zel::kMaxLayoutChannels] = {};
    int gainCountdown = 0;
    float oldGains[zel::kMaxLayoutChannels] = {};  // its place in a layout fading out after a Format change
    zel::Svf filter;
    float g = 0.0f;  // the low-pass's current integrator gain
    float gStep = 0.0f;
    int gCountdown = 0;

    // The voice's gains set at once to its place in `layout`, any move towards an earlier place dropped.
    void placeAt(const zel::Layout& layout) {
        zel::placeGains(layout, azimuth, centred, gains);
        for (int c = 0; c < zel::kMaxLayoutChannels; ++c) gainTargets[c] = gains[c];
        gainCountdown = 0;
    }

    // A Format change: the place the voice sounds at now stays its place in the layout that fades out.
    void keepOldPlace() {
        for (int c = 0; c < zel::kMaxLayoutChannels; ++c) oldGains[c] = gains[c];
    }

    // Its place in the layout that fades out, for a note that starts while it does.
    void placeOld(const zel::Layout& old) { zel::placeGains(old, azimuth, centred, oldGains); }

    // A sounding voice moves to its new place in the same layout over `length` samples.
    void glideTo(const zel::Layout& layout, int length, float inverse) {
        zel::placeGains(layout, azimuth, centred, gainTargets);
        for (int c = 0; c < zel::kMaxLayoutChannels; ++c) gainSteps[c] = (gainTargets[c] - gains[c]) * inverse;
        gainCountdown = length;
    }

    // One sample: false once the envelope has run out (the voice then ends and adds nothing). `filterMix` is
    // how much of the low-passed signal is heard.
    bool tick(const VoiceBlock& b, float filterMix, float& out) {
        if (pitchLog != targetLog) {
            pitchLog += (targetLog - pitchLog) * b.glideC;
            if (std::fabs(targetLog - pitchLog) < 1e-6f) pitchLog = targetLog;
            increment = std::exp2(pitchLog) / b.sampleRate;
        }

        if (attacking) {
            env += peak * b.attackStep;
            if (env >= peak) {
                env = peak;
                attacking = false;
            }
        } else {
            env *= b.decayMul;
            if (env < 0.0001f) {
                active = false;
                env = 0.0f;
                return false;
            }
        }

        float s = oscillator(wave, phase, increment);
        if (waveFade >= 1) {
            // The old shape fades into the new one on the same running phase.
            const float f = static_cast<float>(waveFade) * b.rampInverse;
            s += (oscillator(previousWave, phase, increment) - s) * f;
            --waveFade;
        }
        phase += increment;
        if (phase >= 1.0f) {
            phase -= 1.0f;
            // Only a pitch above the sample rate steps a whole cycle or more; keep the phase a phase.
            if (phase >= 1.0f) phase -= std::floor(phase);
        }

        if (gCountdown < 1) {
            const float e = peak > 0.0f ? std::clamp(env / peak, 0.0f, 1.0f) : 0.0f;
            float fc = b.cutoff;
            if (b.filterEnvOct > 0.0f) fc *= std::exp2(e * b.filterEnvOct);
            gStep = (zel::svfG(zel::clampCutoff(fc, 20.0f, b.sampleRate), b.sampleRate) - g) * (1.0f / kFilterAim);
            gCountdown = kFilterAim;
        }
        --gCountdown;
        g += gStep;
        // The filter runs whether heard or not, so fading it back in finds it already settled.
        const float y = zel::softClip(filter.tick(s, zel::SvfCoefs::fromG(g, b.filterK)).low);
        if (filterMix >= 1.0f) {
            s = y;
        } else if (filterMix > 0.0f) {
            s += (y - s) * filterMix;
        }

        if (gainCountdown >= 1) {
            for (int c = 0; c < zel::kMaxLayoutChannels; ++c) gains[c] += gainSteps[c];
            if (--gainCountdown == 0)
                for (int c = 0; c < zel::kMaxLayoutChannels; ++c) gains[c] = gainTargets[c];
        }
        out = s * env * 0.5f;
        return true;
    }
};

}  // namespace sequence
