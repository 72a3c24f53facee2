// The Tuned kind: eight parallel feedback combs tuned to a chord over Tune, each ringing on its own (no matrix),
// damped by a one-pole low-pass and detuned slowly by Motion. Size plays no part.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"
#include "reverb_loop.h"

namespace reverb {

constexpr int kCombs = 8;

// Comb i's ratio to Tune under a Chord (kChordNames order): the chord's four voices, then the same an octave up,
// except Harmonics, whose series carries on (5 to 8).
constexpr float combRatio(int chord, int i) {
    if (i < 4) return zel::kChordRatios[chord][i];
    return chord == 6 ? static_cast<float>(i + 1) : 2.0f * zel::kChordRatios[chord][i - 4];
}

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
        combs_.attach(memory_.data(), size);
        return true;
    }

    void reset() {
        memory_.clear();
        combs_.rewind();
        for (int i = 0; i < kCombs; ++i) {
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
            float f = combRatio(chord, i) * s.tune;
            const float top = sr * 0.25f;
            f = f < 20.0f ? 20.0f : (f < top ? f : top);
            const float d = sr / f;
            const float longest = static_cast<float>(combs_.mask - 8);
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

    // One sample of the combs, side by side in steps over all eight (as the loop lines run).
    void tick(const float* laneIn, float* laneOut, int lanes, bool hold) {
        // Each comb's delay, detuned by its slow modulator (2^-x for the division by 2^x).
        alignas(16) float delay[kCombs];
        const float longest = static_cast<float>(combs_.mask - 8);
        for (int i = 0; i < kCombs; ++i) {
            const float phase = lfoPhase_[i] + lfoStep_[i];
            lfoPhase_[i] = phase - static_cast<float>(static_cast<int>(phase));  // minus 1 once it reaches 1
            const float d = length_[i] * exp2Small(sinTurns(lfoPhase_[i]) * detuneDepth_ * (-1.0f / 12.0f));
            delay[i] = d < 4.0f ? 4.0f : (d < longest ? d : longest);
        }
        // The reads, as the loop lines take them, and the samples nearest them.
        alignas(16) float s[kCombs];
        alignas(16) float nearest[kCombs];
        combs_.read(delay, s, nearest);
        for (int i = 0; i < kCombs; ++i) s[i] = damp_[i].tick(s[i], dampCoef_);
        alignas(16) float y[kCombs];
        for (int i = 0; i < kCombs; ++i) y[i] = (hold ? 1.0f : gain_[i]) * s[i];
        for (int i = 0; i < kCombs; ++i) hold_[i].track(nearest[i] * nearest[i], s[i] * s[i], holdTimes_);
        // Each comb rings on its own, so each keeps its own balance (one common scale would let the combs that
        // lose least take over the chord); the limiter reads the energy of them all.
        float total = 0.0f;
        for (const HoldComp& h : hold_) total += h.filteredSlow;
        const float lean = level_.factor(laneIn, lanes, hold, total, holdTimes_);
        float comp[kCombs];
        for (int i = 0; i < kCombs; ++i) comp[i] = hold_[i].scale(hold, lean);
        const LaneSpread& spread = kLaneSpread[lanes];
        for (int i = 0; i < kCombs; ++i) combs_.write(i, zel::softClipFast(laneIn[spread.lane[i]] * 0.5f + y[i] * comp[i]));
        spread.gather(y, laneOut, lanes);
        if (hold) level_.track(laneOut, lanes);
    }

private:
    float sampleRate_ = 48000.0f;
    zel::Buffer<float> memory_;
    EightRings combs_;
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
