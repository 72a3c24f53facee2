// The Spectral kind: per bin, the loudest recent magnitude of the input, held and let decay at a frequency-
// dependent RT60 (shorter above Damping), resynthesised at the frequency each bin last caught, with phases that
// run free (no phase locking) and wander with Motion. Blur smears the held magnitudes across neighbouring bins.
// Runs on the short-time Fourier machinery: one 4096-sample frame every 1024 samples per lane, two lanes at most;
// the wet path lags by 4096 samples.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"

namespace reverb {

constexpr int kSpectralLanes = 2;
constexpr int kBins = zel::kStftBins;
constexpr int kTopBin = kBins - 2;  // bins 0 (DC) and 2048 (Nyquist) are never touched

using zel::kPi;
using zel::kTwoPi;

// A phase within a few turns of [-pi, pi) brought into it.
inline float wrapNear(float x) {
    while (x >= kPi) x -= kTwoPi;
    while (x < -kPi) x += kTwoPi;
    return x;
}

// atan2 from a minimax polynomial on the first octant (within 2e-6 rad): every bin of every frame needs one, and
// the phase vocoder has no use for more precision than that.
inline float atan2Fast(float y, float x) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const float big = ax > ay ? ax : ay;
    const float small = ax > ay ? ay : ax;
    const float a = big > 0.0f ? small / big : 0.0f;
    const float s = a * a;
    float r = a * (0.99997726f +
                   s * (-0.33262347f + s * (0.19354346f + s * (-0.11643287f + s * (0.05265332f + s * -0.01172120f)))));
    if (ay > ax) r = 1.5707964f - r;
    if (x < 0.0f) r = kPi - r;
    return y < 0.0f ? -r : r;
}

// A bin centre's advance over one hop, k pi / 2, brought into [-pi, pi): exactly 0, pi/2, pi or -pi/2.
inline float centreAdvance(int k) {
    constexpr float kQuarterTurns[4] = {0.0f, 1.5707964f, -kPi, -1.5707964f};
    return kQuarterTurns[k & 3];
}

struct SpectralLane {
    zel::StftChannel stft;
    int hopCount;
    float prevPhase[kBins];
    float held[kBins];        // the peak-held magnitude
    float frequency[kBins];   // radians per sample, measured when the bin last caught a louder sound
    float synthPhase[kBins];  // the running synthesis phase
    float advance[kBins];     // frequency x 1024, the phase it moves on per hop, within [-pi, pi)
};

class SpectralEngine {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        tables_ = &zel::StftTables::shared();
        return lanes_.allocate(state, path, kSpectralLanes);
    }

    // Both lanes silent, every bin at its centre frequency and at a phase of its own from the stream. The bins
    // that catch one sound all run at its frequency, so they keep the phase offsets they start with: started
    // together they add up to a burst at the edges of every frame, where the synthesis window is silent, and a
    // held tone blurred over its neighbours pulses at the hop rate (by half its level at the default Blur; random
    // offsets halve that again).
    void reset(zel::Xorshift32& rng) {
        std::memset(static_cast<void*>(lanes_.data()), 0, sizeof(SpectralLane) * lanes_.size());
        for (std::size_t l = 0; l < lanes_.size(); ++l)
            for (int k = 0; k < kBins; ++k) {
                lanes_[l].frequency[k] = tables_->expectedPhase[k] * 0.0009765625f;
                lanes_[l].advance[k] = centreAdvance(k);
                if (k >= 1 && k <= kTopBin) lanes_[l].synthPhase[k] = rng.bipolar() * kPi;
            }
    }

    // The per-hop decay of every bin depends only on Decay and Damping; worked out again when they move.
    void configure(const Settings& s) {
        if (s.decay == cachedDecay_ && s.damping == cachedDamping_) return;
        cachedDecay_ = s.decay;
        cachedDamping_ = s.damping;
        const float w = sampleRate_ * 0.00024414063f;  // bin width, Hz
        const float e = 1024.0f / sampleRate_ * -3.0f;
        for (int k = 1; k <= kTopBin; ++k) {
            const float binHz = static_cast<float>(k) * w;
            const float t = s.damping < binHz ? s.damping / binHz * s.decay : s.decay;
            hopDecay_[k] = std::pow(10.0f, e / t);
        }
    }

    void tick(const float* laneIn, float* laneOut, int lanes, const Settings& s, zel::Xorshift32& rng) {
        const int n = lanes < kSpectralLanes ? lanes : kSpectralLanes;
        for (int l = 0; l < n; ++l) {
            SpectralLane& lane = lanes_[static_cast<std::size_t>(l)];
            laneOut[l] = 0.5f * lane.stft.exchange(laneIn[l]);
            if (zel::advanceHop(lane.hopCount)) frame(lane, s, rng);
        }
        for (int l = n; l < lanes; ++l) laneOut[l] = 0.0f;
    }

private:
    void frame(SpectralLane& lane, const Settings& s, zel::Xorshift32& rng) {
        // The phase differences stay within two turns, so they are wrapped round the bin centre's advance taken
        // modulo a turn (exactly): the same deviation as from the full advance, without the large numbers.
        const float* expected = tables_->expectedPhase;
        tables_->analyseFrame(lane.stft, re_, im_);
        for (int k = 1; k <= kTopBin; ++k) {
            const float m = std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]);
            const float phase = atan2Fast(im_[k], re_[k]);
            const float dev = wrapNear(phase - lane.prevPhase[k] - centreAdvance(k));
            lane.prevPhase[k] = phase;
            if (s.hold) continue;  // a freeze: only the phases follow the input
            const float a = hopDecay_[k];
            if (m >= a * lane.held[k]) {
                lane.held[k] = m;
                lane.frequency[k] = (dev + expected[k]) / 1024.0f;
                lane.advance[k] = wrapNear(dev + centreAdvance(k));
            } else {
                lane.held[k] = a * lane.held[k];
            }
        }

        const int n = static_cast<int>(s.blur * 63.0f * 0.01f * s.blur * 0.01f * (s.size * 0.01f + 0.5f) + 1.0f);
        const float* source = lane.held;
        if (n >= 2) {
            blurBins(lane.held, n);
            source = blurred_;
        }

        const float jitter = s.motion * 0.01f * 0.6f;
        for (int k = 0; k < kBins; ++k) re_[k] = im_[k] = 0.0f;
        // The phases move on in bin order (each takes the next draw of the stream); then every bin's cosine and sine,
        // which the compiler can work out several bins at a time.
        for (int k = 1; k <= kTopBin; ++k) {
            float phase = lane.advance[k] + lane.synthPhase[k] + rng.bipolar() * jitter;  // within 2 pi + 0.6
            phase -= phase >= kPi ? kTwoPi : 0.0f;
            phase += phase < -kPi ? kTwoPi : 0.0f;
            lane.synthPhase[k] = phase;
        }
        for (int k = 1; k <= kTopBin; ++k) {
            const float turns = lane.synthPhase[k] * (1.0f / kTwoPi) + 1.0f;  // in [0.5, 1.5)
            re_[k] = sinTurns(turns + 0.25f) * source[k];
            im_[k] = sinTurns(turns) * source[k];
        }
        tables_->synthesiseFrame(lane.stft, re_, im_);
    }

    // The mean of `held` over bins k - n .. k + n (cut at the ends), for every bin.
    void blurBins(const float* held, int n) {
        double sum = 0.0;
        for (int i = 0; i <= n && i < kBins; ++i) sum += held[i];
        for (int k = 0; k < kBins; ++k) {
            const int lo = k - n < 0 ? 0 : k - n;
            const int hi = k + n > kBins - 1 ? kBins - 1 : k + n;
            blurred_[k] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
            // Slide the window one bin up.
            if (k + n + 1 < kBins) sum += held[k + n + 1];
            if (k - n >= 0) sum -= held[k - n];
        }
    }

    float sampleRate_ = 48000.0f;
    const zel::StftTables* tables_ = nullptr;
    zel::Buffer<SpectralLane> lanes_;
    float re_[zel::kStftSize] = {};
    float im_[zel::kStftSize] = {};
    float blurred_[kBins] = {};
    float hopDecay_[kBins] = {};
    float cachedDecay_ = -1.0f;
    float cachedDamping_ = -1.0f;
};

}  // namespace reverb
