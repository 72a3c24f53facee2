// The Spectral kind: per bin, the loudest recent magnitude of the input, held and let decay at a frequency-
// dependent RT60 (shorter above Damping), resynthesised at the frequency each bin last caught, with phases that
// run free (no phase locking) and wander with Motion. Blur smears the held magnitudes across neighbouring bins.
// Runs on the short-time Fourier machinery: one frame every quarter frame per lane, two lanes at most; the wet
// path lags by a frame. The frame spans the same time at every rate (4096 samples at 48 kHz), so the bins are as
// wide in hertz and a hop as long: a frame fixed in samples would catch and hold the input over half the time at
// 96 kHz, and the tail would come out at another level at each rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "reverb_core.h"

namespace reverb {

constexpr int kSpectralLanes = 2;

using zel::kPi;
using zel::kTwoPi;

// A value per bin of the instance's frame; bins 0 (DC) and Nyquist are never touched.
struct SpectralLane {
    zel::StftRing stft;
    int hopCount;
    float* prevPhase;
    float* held;        // the peak-held magnitude
    float* frequency;   // radians per sample, measured when the bin last caught a louder sound
    float* synthPhase;  // the running synthesis phase
    float* advance;     // frequency x hop, the phase it moves on per hop, within [-pi, pi)

    void placeArrays(zel::BinArrays& a, const zel::StftTables& t) {
        stft.mask = t.size - 1;
        a.take(stft.inRing, t.size);
        a.take(stft.outRing, t.size);
        for (float** row : {&prevPhase, &held, &frequency, &synthPhase, &advance}) a.take(*row, t.bins);
    }
};

class SpectralEngine {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        tables_ = &zel::StftTables::shared(zel::stftSizeFor(sampleRate));
        bins_ = tables_->bins;
        placeArrays();
        if (!arrays_.allocate(state, path)) return false;
        placeArrays();
        return true;
    }

    // The lag of the wet path and a hop: how long the kind takes to answer a sound, in samples.
    int answerSamples() const { return tables_->size + tables_->hop; }

    // Both lanes silent, every bin at its centre frequency and at a phase of its own from the stream. The bins
    // that catch one sound all run at its frequency, so they keep the phase offsets they start with: started
    // together they add up to a burst at the edges of every frame, where the synthesis window is silent, and a
    // held tone blurred over its neighbours pulses at the hop rate (by half its level at the default Blur; random
    // offsets halve that again).
    void reset(zel::Xorshift32& rng) {
        const int top = bins_ - 2;
        for (SpectralLane& lane : lanes_) {
            const int size = lane.stft.mask + 1;
            std::fill(lane.stft.inRing, lane.stft.inRing + size, 0.0f);
            std::fill(lane.stft.outRing, lane.stft.outRing + size, 0.0f);
            lane.stft.inPos = lane.stft.outPos = 0;
            lane.hopCount = 0;
            for (float* row : {lane.prevPhase, lane.held, lane.synthPhase}) std::fill(row, row + bins_, 0.0f);
            for (int k = 0; k < bins_; ++k) {
                lane.frequency[k] = zel::binCentreFrequency(k, tables_->perHop);
                lane.advance[k] = zel::wrappedBinCentrePhase(k);
                if (k >= 1 && k <= top) lane.synthPhase[k] = rng.bipolar() * kPi;
            }
        }
    }

    // The per-hop decay of every bin depends only on Decay and Damping; worked out again when they move.
    void configure(const Settings& s) {
        if (s.decay == cachedDecay_ && s.damping == cachedDamping_) return;
        cachedDecay_ = s.decay;
        cachedDamping_ = s.damping;
        const float w = sampleRate_ / static_cast<float>(tables_->size);  // bin width, Hz
        const float e = static_cast<float>(tables_->hop) / sampleRate_ * -3.0f;
        for (int k = 1; k <= bins_ - 2; ++k) {
            const float binHz = static_cast<float>(k) * w;
            const float t = s.damping < binHz ? s.damping / binHz * s.decay : s.decay;
            hopDecay_[k] = std::pow(10.0f, e / t);
        }
    }

    void tick(const float* laneIn, float* laneOut, int lanes, const Settings& s, zel::Xorshift32& rng) {
        const int n = lanes < kSpectralLanes ? lanes : kSpectralLanes;
        for (int l = 0; l < n; ++l) {
            SpectralLane& lane = lanes_[l];
            laneOut[l] = 0.5f * lane.stft.exchange(laneIn[l]);
            if (++lane.hopCount == tables_->hop) {
                lane.hopCount = 0;
                frame(lane, s, rng);
            }
        }
        for (int l = n; l < lanes; ++l) laneOut[l] = 0.0f;
    }

private:
    void frame(SpectralLane& lane, const Settings& s, zel::Xorshift32& rng) {
        const int top = bins_ - 2;
        tables_->analyseFrame(lane.stft, re_, im_);
        measurePhases(lane, re_, im_);
        if (!s.hold) catchLouder(lane);  // on hold, a freeze: only the phases follow the input

        const int n = static_cast<int>(s.blur * 63.0f * 0.01f * s.blur * 0.01f * (s.size * 0.01f + 0.5f) + 1.0f);
        const float* source = lane.held;
        if (n >= 2) {
            blurBins(lane.held, n);
            source = blurred_;
        }

        const float jitter = s.motion * 0.01f * 0.6f;
        for (int k = 0; k < bins_; ++k) re_[k] = im_[k] = 0.0f;
        // The phases move on in bin order (each takes the next draw of the stream); then every bin's cosine and sine,
        // which the compiler can work out several bins at a time.
        for (int k = 1; k <= top; ++k) {
            float phase = lane.advance[k] + lane.synthPhase[k] + rng.bipolar() * jitter;  // within 2 pi + 0.6
            phase -= phase >= kPi ? kTwoPi : 0.0f;
            phase += phase < -kPi ? kTwoPi : 0.0f;
            lane.synthPhase[k] = phase;
        }
        for (int k = 1; k <= top; ++k) {
            const float turns = lane.synthPhase[k] * (1.0f / kTwoPi) + 1.0f;  // in [0.5, 1.5)
            re_[k] = sinTurns(turns + 0.25f) * source[k];
            im_[k] = sinTurns(turns) * source[k];
        }
        tables_->synthesiseFrame(lane.stft, re_, im_);
    }

    // Each bin's phase, and its deviation from the bin centre's advance since the last frame. The deviation is
    // taken against that advance modulo a turn (exactly): the same as from the full advance, without the large
    // numbers. On its own, apart from the per-bin choices that follow, so that it runs as vector code. (The
    // arrays lie apart, and say so, or the compiler gives up on the overlap checks.)
    void measurePhases(SpectralLane& lane, const float* __restrict re, const float* __restrict im) {
        float* __restrict prevPhase = lane.prevPhase;
        float* __restrict deviation = deviation_;
        for (int k = 1; k <= bins_ - 2; ++k) {
            const float phase = zel::fastAtan2(im[k], re[k]);
            deviation[k] = zel::binPhaseDeviation(k, phase, prevPhase[k]);
            prevPhase[k] = phase;
        }
    }

    // Where a bin's magnitude is at least its decayed hold, it catches the new, louder sound and its frequency;
    // otherwise its hold decays by a hop.
    void catchLouder(SpectralLane& lane) {
        const float perHop = tables_->perHop;
        const float* expected = tables_->expectedPhase;
        for (int k = 1; k <= bins_ - 2; ++k) {
            const float m = std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]);
            const float dev = deviation_[k];
            const float a = hopDecay_[k];
            if (m >= a * lane.held[k]) {
                lane.held[k] = m;
                lane.frequency[k] = (dev + expected[k]) * perHop;
                lane.advance[k] = zel::wrapPhase(dev + zel::wrappedBinCentrePhase(k));
            } else {
                lane.held[k] = a * lane.held[k];
            }
        }
    }

    // The mean of `held` over bins k - n .. k + n (cut at the ends), for every bin.
    void blurBins(const float* held, int n) {
        double sum = 0.0;
        const int bins = bins_;
        for (int i = 0; i <= n && i < bins; ++i) sum += held[i];
        for (int k = 0; k < bins; ++k) {
            const int lo = k - n < 0 ? 0 : k - n;
            const int hi = k + n > bins - 1 ? bins - 1 : k + n;
            blurred_[k] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
            // Slide the window one bin up.
            if (k + n + 1 < bins) sum += held[k + n + 1];
            if (k - n >= 0) sum -= held[k - n];
        }
    }

    // Every per-bin array, each ring and the frame scratch, sized for the instance's frame: once to count them,
    // once more to place them in the block that count asked for.
    void placeArrays() {
        for (SpectralLane& lane : lanes_) lane.placeArrays(arrays_, *tables_);
        for (float** row : {&re_, &im_, &deviation_, &blurred_, &hopDecay_}) arrays_.take(*row, bins_);
    }

    float sampleRate_ = 48000.0f;
    const zel::StftTables* tables_ = nullptr;
    int bins_ = 0;
    zel::BinArrays arrays_;  // every array below sized for the frame
    SpectralLane lanes_[kSpectralLanes] = {};
    float* re_ = nullptr;  // frame scratch: bins 0 .. Nyquist
    float* im_ = nullptr;
    float* deviation_ = nullptr;  // this frame's phase deviations
    float* blurred_ = nullptr;
    float* hopDecay_ = nullptr;
    float cachedDecay_ = -1.0f;
    float cachedDamping_ = -1.0f;
};

}  // namespace reverb
