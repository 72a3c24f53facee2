// The Spectral kind: per bin, the loudest recent magnitude of the input, held and let decay at a frequency-
// dependent RT60 (shorter above Damping), resynthesised at the frequency each bin last caught, with phases that
// run free (no phase locking) and wander with Motion. Blur smears the held magnitudes across neighbouring bins.
// Runs on the short-time Fourier machinery: one frame every quarter frame per channel, two channels at most; the
// wet path lags by a frame. The frame spans the same time at every rate (4096 samples at 48 kHz), so the bins are
// as wide in hertz and a hop as long: a frame fixed in samples would catch and hold the input over half the time
// at 96 kHz, and the tail would come out at another level at each rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "reverb_core.h"
#include "reverb_sine.h"

namespace reverb {

constexpr int kSpectralChannels = 2;

using zel::kPi;
using zel::kTwoPi;

// A value per bin of the instance's frame; bins 0 (DC) and Nyquist are never touched.
struct SpectralChannel {
    zel::StftRing stft;
    int hopCount;
    float* prevPhase;
    float* held;        // the peak-held magnitude
    float* frequency;   // radians per sample, measured when the bin last caught a louder sound
    float* synthPhase;  // the running synthesis phase
    float* advance;     // frequency x hop, the phase it moves on per hop, within [-pi, pi)

    void placeArrays(zel::BinArrays& a, const zel::StftTables& t) {
        stft.place(a, t.size);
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

    // Both channels silent, every bin at its centre frequency and at a phase of its own from the stream. The bins
    // that catch one sound all run at its frequency, so they keep the phase offsets they start with: started
    // together they add up to a burst at the edges of every frame, where the synthesis window is silent, and a
    // held tone blurred over its neighbours pulses at the hop rate (by half its level at the default Blur; random
    // offsets halve that again).
    void reset(zel::Xorshift32& rng) {
        const int top = bins_ - 2;
        for (SpectralChannel& channel : channels_) {
            const int size = channel.stft.mask + 1;
            std::fill(channel.stft.inRing, channel.stft.inRing + size, 0.0f);
            std::fill(channel.stft.outRing, channel.stft.outRing + size, 0.0f);
            channel.stft.inPos = channel.stft.outPos = 0;
            channel.hopCount = 0;
            for (float* row : {channel.prevPhase, channel.held, channel.synthPhase}) std::fill(row, row + bins_, 0.0f);
            for (int k = 0; k < bins_; ++k) {
                channel.frequency[k] = zel::binCentreFrequency(k, tables_->perHop);
                channel.advance[k] = zel::wrappedBinCentrePhase(k);
                if (k >= 1 && k <= top) channel.synthPhase[k] = rng.bipolar() * kPi;
            }
        }
    }

    // The per-hop decay of every bin depends only on Decay and Damping, and the low cut's gains on Low Cut; each
    // worked out again when they move.
    void configure(const Settings& s) {
        if (s.lowCutOn != lowCutOn_ || (s.lowCutOn && s.lowCut != cachedLowCut_)) setLowCut(s.lowCutOn, s.lowCut);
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

    void tick(const float* channelIn, float* channelOut, int channels, const Settings& s, zel::Xorshift32& rng) {
        const int n = channels < kSpectralChannels ? channels : kSpectralChannels;
        for (int c = 0; c < n; ++c) {
            SpectralChannel& channel = channels_[c];
            channelOut[c] = 0.5f * channel.stft.exchange(channelIn[c]);
            if (++channel.hopCount == tables_->hop) {
                channel.hopCount = 0;
                frame(channel, s, rng);
            }
        }
        for (int c = n; c < channels; ++c) channelOut[c] = 0.0f;
    }

private:
    // Low Cut: every bin's magnitude under a Butterworth high-pass's gain at its centre, so the tail's lows go
    // as they go in the loop kinds' first pass. Off at 20 Hz; a change reaches the sound over the frames'
    // overlap, which fades it in.
    void setLowCut(bool on, float lowCut) {
        lowCutOn_ = on;
        cachedLowCut_ = lowCut;
        if (!on) return;
        const float w = sampleRate_ / static_cast<float>(tables_->size);  // bin width, Hz
        for (int k = 1; k <= bins_ - 2; ++k) {
            const float r = static_cast<float>(k) * w / lowCut;
            const float r2 = r * r;
            lowCutGain_[k] = r2 / std::sqrt(1.0f + r2 * r2);
        }
    }

    // The magnitudes under the low cut's gains, into blurred_ (from may be blurred_ itself).
    void cutLows(const float* from) {
        for (int k = 1; k <= bins_ - 2; ++k) blurred_[k] = from[k] * lowCutGain_[k];
    }

    void frame(SpectralChannel& channel, const Settings& s, zel::Xorshift32& rng) {
        const int top = bins_ - 2;
        tables_->analyseFrame(channel.stft, re_, im_);
        measurePhases(channel, re_, im_);
        if (!s.hold) catchLouder(channel);  // on hold, a freeze: only the phases follow the input

        const int n = static_cast<int>(s.blur * 63.0f * 0.01f * s.blur * 0.01f * (s.size * 0.01f + 0.5f) + 1.0f);
        const float* source = channel.held;
        if (n >= 2) {
            blurBins(channel.held, n);
            source = blurred_;
        }
        if (lowCutOn_) {
            cutLows(source);
            source = blurred_;
        }

        const float jitter = s.motion * 0.01f * 0.6f;
        for (int k = 0; k < bins_; ++k) re_[k] = im_[k] = 0.0f;
        // The phases move on in bin order (each takes the next draw of the stream); then every bin's cosine and sine,
        // which the compiler can work out several bins at a time.
        for (int k = 1; k <= top; ++k) {
            float phase = channel.advance[k] + channel.synthPhase[k] + rng.bipolar() * jitter;  // within 2 pi + 0.6
            phase -= phase >= kPi ? kTwoPi : 0.0f;
            phase += phase < -kPi ? kTwoPi : 0.0f;
            channel.synthPhase[k] = phase;
        }
        resynthesise(channel.synthPhase, source, re_, im_);
        tables_->synthesiseFrame(channel.stft, re_, im_);
    }

    // Each bin's phase, and its deviation from the bin centre's advance since the last frame. The deviation is
    // taken against that advance modulo a turn (exactly): the same as from the full advance, without the large
    // numbers. On its own, apart from the per-bin choices that follow, so that it runs as vector code. (The
    // arrays lie apart, and say so, or the compiler gives up on the overlap checks.)
    void measurePhases(SpectralChannel& channel, const float* __restrict re, const float* __restrict im) {
        float* __restrict prevPhase = channel.prevPhase;
        float* __restrict deviation = deviation_;
        for (int k = 1; k <= bins_ - 2; ++k) {
            const float phase = zel::fastAtan2(im[k], re[k]);
            deviation[k] = zel::binPhaseDeviation(k, phase, prevPhase[k]);
            prevPhase[k] = phase;
        }
    }

    // Every bin's cosine and sine at its synthesis phase, scaled by its magnitude. (The arrays lie apart, as in
    // measurePhases.)
    void resynthesise(const float* __restrict phases, const float* __restrict magnitude, float* __restrict re,
                      float* __restrict im) const {
        for (int k = 1; k <= bins_ - 2; ++k) {
            const float turns = phases[k] * (1.0f / kTwoPi) + 1.0f;  // in [0.5, 1.5)
            re[k] = sinTurns(turns + 0.25f) * magnitude[k];
            im[k] = sinTurns(turns) * magnitude[k];
        }
    }

    // Where a bin's magnitude is at least its decayed hold, it catches the new, louder sound and its frequency;
    // otherwise its hold decays by a hop. The magnitudes come first, on their own (the library square root keeps
    // their loop scalar); the choices then run as vector code (see keepLouder).
    void catchLouder(SpectralChannel& channel) {
        for (int k = 1; k <= bins_ - 2; ++k) magnitude_[k] = zel::binMagnitude(re_[k], im_[k]);
        keepLouder(bins_ - 2, magnitude_, deviation_, hopDecay_, tables_->expectedPhase, tables_->perHop,
                   channel.held, channel.frequency, channel.advance);
    }

    // catchLouder's choice for bins 1 .. top, made by selection rather than a branch: whether a bin catches is as
    // good as random, so a branch would mispredict half the time, and the selections let the loop run several
    // bins at once. (The arrays lie apart, and say so as parameters, which the compiler still knows once it has
    // inlined the call.)
    static void keepLouder(int top, const float* __restrict magnitude, const float* __restrict deviation,
                           const float* __restrict decay, const float* __restrict expected, float perHop,
                           float* __restrict held, float* __restrict frequency, float* __restrict advance) {
        for (int k = 1; k <= top; ++k) {
            const float m = magnitude[k];
            const float dev = deviation[k];
            const float decayed = decay[k] * held[k];
            const bool louder = m >= decayed;
            held[k] = zel::pickFloat(louder, m, decayed);
            frequency[k] = zel::pickFloat(louder, (dev + expected[k]) * perHop, frequency[k]);
            advance[k] = zel::pickFloat(louder, zel::wrapPhase(dev + zel::wrappedBinCentrePhase(k)), advance[k]);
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
        for (SpectralChannel& channel : channels_) channel.placeArrays(arrays_, *tables_);
        for (float** row : {&re_, &im_, &deviation_, &magnitude_, &blurred_, &hopDecay_, &lowCutGain_})
            arrays_.take(*row, bins_);
    }

    float sampleRate_ = 48000.0f;
    const zel::StftTables* tables_ = nullptr;
    int bins_ = 0;
    zel::BinArrays arrays_;  // every array below sized for the frame
    SpectralChannel channels_[kSpectralChannels] = {};
    float* re_ = nullptr;  // frame scratch: bins 0 .. Nyquist
    float* im_ = nullptr;
    float* deviation_ = nullptr;  // this frame's phase deviations
    float* magnitude_ = nullptr;  // and magnitudes
    float* blurred_ = nullptr;
    float* hopDecay_ = nullptr;
    float* lowCutGain_ = nullptr;
    bool lowCutOn_ = false;
    float cachedLowCut_ = -1.0f;
    float cachedDecay_ = -1.0f;
    float cachedDamping_ = -1.0f;
};

}  // namespace reverb
