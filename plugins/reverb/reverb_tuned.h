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
        mask_ = size - 1;
        for (int i = 0; i < kCombs; ++i) ring_[i] = memory_.data() + static_cast<std::size_t>(size) * i;
        return true;
    }

    void reset() {
        memory_.clear();
        for (int i = 0; i < kCombs; ++i) {
            writePos_[i] = 0;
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
            const float longest = static_cast<float>(mask_ - 8);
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
        const float longest = static_cast<float>(mask_ - 8);
        for (int i = 0; i < kCombs; ++i) {
            const float phase = lfoPhase_[i] + lfoStep_[i];
            lfoPhase_[i] = phase - static_cast<float>(static_cast<int>(phase));  // minus 1 once it reaches 1
            const float d = length_[i] * exp2Small(sinTurns(lfoPhase_[i]) * detuneDepth_ * (-1.0f / 12.0f));
            delay[i] = d < 4.0f ? 4.0f : (d < longest ? d : longest);
        }
        // The reads, as the loop lines take them: the four samples round each delay, and the nearest one.
        alignas(16) std::int32_t first[kCombs];
        alignas(16) std::int32_t near[kCombs];
        alignas(16) float t[kCombs];
        for (int i = 0; i < kCombs; ++i) {
            const auto whole = static_cast<std::int32_t>(delay[i]);
            const auto pos = static_cast<std::int32_t>(writePos_[i]);
            first[i] = pos - whole - 2;
            near[i] = pos - static_cast<std::int32_t>(delay[i] + 0.5f);
            t[i] = 1.0f - (delay[i] - static_cast<float>(whole));
        }
        alignas(16) float tap[4][kCombs];
        alignas(16) float nearest[kCombs];
        for (int i = 0; i < kCombs; ++i) {
            const float* ring = ring_[i];
            const auto at = static_cast<std::uint32_t>(first[i]);
            tap[0][i] = ring[at & mask_];
            tap[1][i] = ring[(at + 1) & mask_];
            tap[2][i] = ring[(at + 2) & mask_];
            tap[3][i] = ring[(at + 3) & mask_];
            nearest[i] = ring[static_cast<std::uint32_t>(near[i]) & mask_];
        }
        alignas(16) float s[kCombs];
        for (int i = 0; i < kCombs; ++i) s[i] = zel::hermite4(tap[0][i], tap[1][i], tap[2][i], tap[3][i], t[i]);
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
        for (int i = 0; i < kCombs; ++i) {
            ring_[i][writePos_[i]] = zel::softClipFast(laneIn[spread.lane[i]] * 0.5f + y[i] * comp[i]);
            writePos_[i] = (writePos_[i] + 1) & mask_;
        }
        spread.gather(y, laneOut, lanes);
        if (hold) level_.track(laneOut, lanes);
    }

private:
    float sampleRate_ = 48000.0f;
    zel::Buffer<float> memory_;
    float* ring_[kCombs] = {};  // the combs' delay rings, mask_ + 1 floats each
    std::uint32_t writePos_[kCombs] = {};
    std::uint32_t mask_ = 0;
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
