// The Tuned kind: eight parallel feedback combs tuned to a chord over Tune, each ringing on its own (no matrix),
// damped by a one-pole low-pass and detuned slowly by Motion. Size plays no part.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"
#include "reverb_loop.h"

namespace reverb {

constexpr int kCombs = 8;

// The combs' ratios to Tune per Chord (kChordNames order): the chord's four intervals, then an octave up. The
// four-decimal numbers are the tuning as written, not 2^(n/12).
constexpr float kCombRatios[7][kCombs] = {
    {1.0f, 1.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f, 2.0f},                    // Unison
    {1.0f, 2.0f, 0.5f, 4.0f, 2.0f, 4.0f, 1.0f, 8.0f},                    // Octaves
    {1.0f, 1.5f, 2.0f, 3.0f, 2.0f, 3.0f, 4.0f, 6.0f},                    // Fifths
    {1.0f, 1.2599f, 1.4983f, 2.0f, 2.0f, 2.5198f, 2.9966f, 4.0f},        // Major
    {1.0f, 1.1892f, 1.4983f, 2.0f, 2.0f, 2.3784f, 2.9966f, 4.0f},        // Minor
    {1.0f, 1.3348f, 1.4983f, 2.0f, 2.0f, 2.6696f, 2.9966f, 4.0f},        // Sus4
    {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f},                    // Harmonics
};

// 2^x for the combs' detune, |x| at most 0.3 / 12: four terms of the series are exact to float precision there,
// and the combs need eight of them every sample.
inline float exp2Small(float x) {
    const float z = x * 0.6931472f;
    return 1.0f + z * (1.0f + z * (0.5f + z * (0.16666667f + z * 0.041666668f)));
}

class TunedEngine {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        const std::uint32_t size = ringSize(sampleRate, 0.06f);
        if (!memory_.allocate(state, path, static_cast<std::size_t>(size) * kCombs)) return false;
        for (int i = 0; i < kCombs; ++i) comb_[i].attach(memory_.data() + static_cast<std::size_t>(size) * i, size);
        return true;
    }

    void reset() {
        for (int i = 0; i < kCombs; ++i) {
            comb_[i].clear();
            damp_[i].reset();
            lfoPhase_[i] = static_cast<float>(i) * 0.125f;
        }
        for (HoldComp& h : hold_) h.reset();
        level_.reset();
    }

    // The block's tuning, and the input diffusion the combs take: four one-sample all-passes at coefficient 0,
    // the same whichever kind ran before. The combs ring on their own; diffusing the attack ahead of them would
    // only blur the pitch they are there to give.
    void configure(const Settings& s, InputDiffusion& diffusion) {
        const float sr = sampleRate_;
        const int chord = s.chord < 0 ? 0 : (s.chord > 6 ? 6 : s.chord);
        float sum = 0.0f;
        for (int i = 0; i < kCombs; ++i) {
            float f = kCombRatios[chord][i] * s.tune;
            const float top = sr * 0.25f;
            f = f < 20.0f ? 20.0f : (f < top ? f : top);
            const float d = sr / f;
            const float longest = static_cast<float>(comb_[i].mask - 8);
            length_[i] = d < 4.0f ? 4.0f : (d < longest ? d : longest);
            gain_[i] = std::pow(10.0f, length_[i] / sr * -3.0f / s.decay);
            sum += length_[i];
        }
        dampCoef_ = zel::lowpassCoef(s.damping, sr);
        detuneDepth_ = s.motion * 0.01f * 0.3f;
        for (int i = 0; i < kCombs; ++i) lfoStep_[i] = kMotionRate[i] * 0.5f / sr;
        holdTimes_.set(sum / (sr * kCombs), sr);
        level_.set(sum / (sr * kCombs), sr);
        for (int& d : diffusion.delay) d = 1;
        diffusion.coef = 0.0f;
    }

    void tick(const float* laneIn, float* laneOut, int lanes, bool hold) {
        float y[kCombs];
        for (int i = 0; i < kCombs; ++i) {
            lfoPhase_[i] += lfoStep_[i];
            if (lfoPhase_[i] >= 1.0f) lfoPhase_[i] -= 1.0f;
            float delay = length_[i];
            if (detuneDepth_ > 0.0f) delay /= exp2Small(sinTurns(lfoPhase_[i]) * detuneDepth_ / 12.0f);
            const float longest = static_cast<float>(comb_[i].mask - 8);
            delay = delay < 4.0f ? 4.0f : (delay < longest ? delay : longest);
            const float nearest = comb_[i].tap(static_cast<std::uint32_t>(static_cast<int>(delay + 0.5f)));
            const float s = damp_[i].tick(comb_[i].read(delay), dampCoef_);
            y[i] = (hold ? 1.0f : gain_[i]) * s;
            hold_[i].track(nearest * nearest, s * s, holdTimes_);
        }
        // Each comb rings on its own, so each keeps its own balance (one common scale would let the combs that
        // lose least take over the chord); the limiter reads the energy of them all.
        float total = 0.0f;
        for (const HoldComp& h : hold_) total += h.filteredSlow;
        const float lean = level_.factor(laneIn, lanes, hold, total, holdTimes_);
        float comp[kCombs];
        for (int i = 0; i < kCombs; ++i) comp[i] = hold_[i].scale(hold, lean);
        const LaneSpread& spread = kLaneSpread[lanes];
        for (int i = 0; i < kCombs; ++i) comb_[i].write(zel::softClipFast(laneIn[spread.lane[i]] * 0.5f + y[i] * comp[i]));
        spread.gather(y, laneOut, lanes);
        if (hold) level_.track(laneOut, lanes);
    }

private:
    float sampleRate_ = 48000.0f;
    zel::Buffer<float> memory_;
    DelayLine comb_[kCombs];
    float length_[kCombs] = {};
    float gain_[kCombs] = {};
    float lfoPhase_[kCombs] = {};
    float lfoStep_[kCombs] = {};
    zel::OnePole damp_[kCombs];
    float dampCoef_ = 1.0f;
    float detuneDepth_ = 0.0f;
    HoldComp hold_[kCombs];
    HoldTimes holdTimes_;
    HoldLevel level_;
};

}  // namespace reverb
