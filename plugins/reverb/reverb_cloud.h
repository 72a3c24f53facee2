// The Cloud kind: the shared grain engine playing Hann grains out of a 4.2-second stereo buffer that records the
// input together with the damped grain output, so the cloud feeds itself and thins out over Decay. Diffusion sets
// the grain rate, Blur the grain length, Size how far back grains reach, Motion a pitch spray and Pitch the grain
// pitch. Hold freezes the buffer and the grains keep playing it.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"
#include "reverb_glides.h"

namespace reverb {

constexpr float kCloudSeconds = 4.2f;
constexpr int kCloudHann = 0;  // the Hann shape of the window tables
// Grains that read the buffer back from nearly one distance add up in phase, and the feedback a long Decay asks
// for (up to about 1.9, see feedbackFor) would pile up whatever they agree on, pass by pass: DC and, at a small
// Size, the lowest lows. A blocker in the loop keeps them out, its corner at half the rate at which the grains'
// spread of distances still keeps them in step (at Size 0 the grains reach back 50 ms: 10 Hz), and never below
// kCloudDcHz.
constexpr float kCloudDcHz = 2.0f;
// Sparse grains each carry a pass alone: the feedback is held below the gain that would drive a lone grain's copy
// far into the soft clip.
constexpr float kCloudMostFeedback = 2.0f;

class CloudEngine {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        windows_ = &zel::WindowTable::shared();
        frames_ = static_cast<int>(sampleRate * kCloudSeconds);
        fadeSamples_ = static_cast<int>(zel::kFreezeFadeSeconds * sampleRate);
        shortestGrain_ = zel::shortestRingGrain(sampleRate);
        double squares = 0.0;
        for (float w : windows_->table[kCloudHann]) squares += static_cast<double>(w) * w;
        windowMeanSquare_ = static_cast<float>(squares / (zel::WindowTable::kLast + 1));
        switchStep_ = 1.0f / (kSwitchFadeSeconds * sampleRate);
        return buffer_.allocate(state, path, static_cast<std::size_t>(frames_) * 2);
    }

    // The buffer silent (skipped when nothing was written since it last was), every grain free, the next one due.
    // The random stream runs on.
    void reset() {
        if (filled_ > 0) buffer_.clear();
        write_ = 0;
        filled_ = 0;
        pool_.clear();
        dampL_.reset();
        dampR_.reset();
        dcL_ = dcR_ = 0.0f;
        lowCutL_.reset();
        lowCutR_.reset();
        fresh_ = true;
    }

    void configure(const Settings& s) {
        const float sr = sampleRate_;
        density_ = s.diffusion * 95.0f * 0.01f + 5.0f;
        grainMs_ = s.blur * 180.0f * 0.01f + 20.0f;
        const float r = s.size * 0.01f * 2.0f * sr;
        const float nearest = 0.05f * sr;
        const float furthest = static_cast<float>(frames_ - 16384);
        reach_ = r < nearest ? nearest : (r < furthest ? r : furthest);
        dampCoef_ = zel::lowpassCoef(s.damping, sr);
        norm_ = zel::grainNorm(zel::grainOverlap(grainMs_, density_, windows_->mean[kCloudHann]));
        spray_ = s.motion * 0.01f * 12.0f;
        pitch_ = s.pitch;
        feedback_ = s.hold ? 0.0f : feedbackFor(s.decay);
        const float dcHz = 0.5f * sr / reach_;
        dcCoef_ = zel::lowpassCoef(dcHz > kCloudDcHz ? dcHz : kCloudDcHz, sr);
        dcRunCoef_ = 1.0f - std::pow(1.0f - dcCoef_, static_cast<float>(kRun));
        // Low Cut: a high-pass on what the grains give, so it takes the lows from every pass, the first included.
        // Off at 20 Hz, over a fade; coming back it starts from rest.
        if (s.lowCutOn && !lowCutFade_.heard()) lowCutL_.reset(), lowCutR_.reset();
        lowCutFade_.on = s.lowCutOn;
        if (fresh_) lowCutFade_.snap();
        fresh_ = false;
        lowCut_ = zel::SvfCoefs::forCutoff(s.lowCut, zel::kButterworthK, 20.0f, sr);
        // As the buffer freezes, grains that would run across the write point (into audio 4.2 s old) are faded
        // out short of it.
        if (s.hold && !frozen_) pool_.fadeBeforeFrozenWrite(write_, frames_, fadeSamples_);
        frozen_ = s.hold;
    }

    // n samples (any number), in runs of at most kRun: a run's grains are mixed first, sample by sample (a grain
    // spawned within it starts behind the write point as it stands at that sample), then the run's sums pass the
    // loop filters together, and then what goes back into the buffer is written. Every grain reads at least 62
    // frames behind the write point (64 back at its start, never closing in, the interpolator two ahead), so no
    // read of a run falls on a frame the run writes.
    void run(const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, zel::Xorshift32& rng) {
        for (int done = 0; done < n;) {
            const int m = n - done < kRun ? n - done : kRun;
            runPart(channelIn + done, channelOut + done, m, channels, rng);
            done += m;
        }
    }

    // For the tail rule: the grain rate, how far back grains start and the longest grain, in samples.
    float density() const { return density_; }
    float reach() const { return reach_; }
    float grainMs() const { return grainMs_; }

private:
    static constexpr int kRun = 32;

    void runPart(const WetFrame* channelIn, WetFrame* channelOut, int m, int channels, zel::Xorshift32& rng) {
        const double interval = static_cast<double>(sampleRate_) / density_;
        const zel::RingStereo ring{buffer_.data(), static_cast<std::uint32_t>(frames_)};
        float left[kRun];
        float right[kRun];
        for (int k = 0; k < m; ++k) {
            pool_.schedule(
                rng, interval, [&] { spawn(rng); }, [](float u) { return static_cast<double>(u + 0.5f); });
            float l = 0.0f;
            float r = 0.0f;
            pool_.mixStereo(ring, *windows_, l, r);
            left[k] = l;
            right[k] = r;
            if (!frozen_) write_ = write_ + 1 == frames_ ? 0 : write_ + 1;
        }
        removeDc(left, right, m);
        // The low cut and the writes in one pass, so that the two filters' chains from sample to sample overlap.
        const bool cuts = lowCutFade_.heard();
        const bool fades = cuts && !lowCutFade_.resting();
        if (frozen_) {
            if (cuts) fades ? loopRun<true, true, false>(left, right, channelIn, m, channels)
                          : loopRun<true, false, false>(left, right, channelIn, m, channels);
        } else {
            cuts ? (fades ? loopRun<true, true, true>(left, right, channelIn, m, channels)
                          : loopRun<true, false, true>(left, right, channelIn, m, channels))
                 : loopRun<false, false, true>(left, right, channelIn, m, channels);
            filled_ = filled_ + m < frames_ ? filled_ + m : frames_;
        }

        for (int k = 0; k < m; ++k) {
            float* out = channelOut[k];
            if (channels > 1) {
                out[0] = left[k] * 0.7f;
                out[1] = right[k] * 0.7f;
                for (int l = 2; l < channels; ++l) out[l] = 0.0f;
            } else {
                out[0] = (left[k] + right[k]) * 0.5f * 0.7f;
            }
        }
    }

    // What the grains give, less their DC, both channels side by side. The DC is the grains' mean, followed by a
    // one-pole at the blocker's corner once a run (on the run's mean) and taken away along a line from where it
    // stood to where it went: no chain from sample to sample, and at a corner of a few hertz a run is far too
    // short for the line to differ from the one-pole's own path.
    void removeDc(float* left, float* right, int m) {
        float sumL = 0.0f;
        float sumR = 0.0f;
        for (int k = 0; k < m; ++k) {
            sumL += left[k];
            sumR += right[k];
        }
        const float coef = m == kRun ? dcRunCoef_ : 1.0f - std::pow(1.0f - dcCoef_, static_cast<float>(m));
        const float inv = 1.0f / static_cast<float>(m);
        const float toL = zel::flushTiny(dcL_ + (sumL * inv - dcL_) * coef);
        const float toR = zel::flushTiny(dcR_ + (sumR * inv - dcR_) * coef);
        const float stepL = (toL - dcL_) * inv;
        const float stepR = (toR - dcR_) * inv;
        for (int k = 0; k < m; ++k) {
            const auto at = static_cast<float>(k + 1);
            left[k] -= dcL_ + stepL * at;
            right[k] -= dcR_ + stepR * at;
        }
        dcL_ = toL;
        dcR_ = toR;
    }

    // Through the low cut while it is heard (in full, or in the share its fade has reached), then, unless the buffer
    // is frozen, damped and written back under the feedback with the input. The low cut's states are flushed once a
    // run rather than every sample (a run is far too short for a state to decay from 1e-20 into the subnormals),
    // which keeps each sample's chain of dependent steps short.
    template <bool kCut, bool kFade, bool kWrite>
    void loopRun(float* left, float* right, const WetFrame* channelIn, int m, int channels) {
        zel::Svf cutL = lowCutL_;
        zel::Svf cutR = lowCutR_;
        const zel::SvfCoefs c = lowCut_;
        // The states as locals: the buffer is floats, which the compiler would otherwise take to overlap them.
        zel::OnePole dampL = dampL_;
        zel::OnePole dampR = dampR_;
        const float dampCoef = dampCoef_;
        const float feedback = feedback_;
        float* const buffer = buffer_.data();
        const int frames = frames_;
        int w = write_ - m < 0 ? write_ - m + frames : write_ - m;  // where the run's writes start
        for (int k = 0; k < m; ++k) {
            float l = left[k];
            float r = right[k];
            if (kCut) {
                const float hl = cutL.step(l, c).high;
                const float hr = cutR.step(r, c).high;
                if (kFade) {
                    const float share = lowCutFade_.next(switchStep_);
                    l += (hl - l) * share;
                    r += (hr - r) * share;
                } else {
                    l = hl;
                    r = hr;
                }
                left[k] = l;
                right[k] = r;
            }
            if (kWrite) {
                const float inL = channelIn[k][0];
                const float inR = channels > 1 ? channelIn[k][1] : inL;
                const std::size_t at = 2 * static_cast<std::size_t>(w);
                buffer[at] = zel::softClipFast(dampL.tick(l, dampCoef) * feedback + inL);
                buffer[at + 1] = zel::softClipFast(dampR.tick(r, dampCoef) * feedback + inR);
                w = w + 1 == frames ? 0 : w + 1;
            }
        }
        dampL_ = dampL;
        dampR_ = dampR;
        if (kCut) {
            for (zel::Svf* f : {&cutL, &cutR}) {
                f->ic1eq = zel::flushTiny(f->ic1eq);
                f->ic2eq = zel::flushTiny(f->ic2eq);
            }
            lowCutL_ = cutL;
            lowCutR_ = cutR;
        }
    }

    // The feedback under which the cloud loses 60 dB in `decay` seconds. A pass through the buffer is a grain's
    // read: it starts from 64 samples up to the reach back (evenly), or further for a grain read faster than real
    // time, and a transposed grain moves towards the writing (or away from it) while it plays, half its travel by
    // the middle of its window. The grains at their different distances add their powers, so a pass keeps
    // `kept` of the energy of the sound in the buffer: the grains sounding at once, each under its window's mean
    // square and its placement's (1 on average) and the level normaliser's square. With passes of length D the
    // energy e(t) = kept fb^2 E[e(t - D)] falls as exp(-lambda t) where kept fb^2 E[exp(lambda D)] = 1, lambda
    // being ln(10^6) / decay; D even over [near, far] gives E[exp(lambda D)] in closed form. (Half the reach as
    // the pass, and the grains' amplitudes rather than their powers, made a long Decay ring far shorter than set
    // and a short one hold.)
    float feedbackFor(float decay) const {
        const double sr = sampleRate_;
        const double length = static_cast<double>(grainMs_) * 0.001 * sr;
        const double ratio = std::exp2(static_cast<double>(pitch_) / 12.0);
        const double ahead = (ratio > 1.0 ? (ratio - 1.0) * length : 0.0) + 64.0;
        const double travel = (ratio - 1.0) * length * 0.5;
        const double near = ((ahead > 64.0 ? ahead : 64.0) - travel) / sr;
        const double furthest = reach_ + 64.0;
        const double far = ((ahead > furthest ? ahead : furthest) - travel) / sr;
        const double sounding = static_cast<double>(density_) * length / sr;
        const double kept = sounding * windowMeanSquare_ * static_cast<double>(norm_) * norm_;
        const double lambda = 13.815510557964274 / decay;  // ln(10^6) per Decay
        const double x = lambda * (far - near);
        const double logMean = lambda * near + (x > 1e-6 ? x + std::log(-std::expm1(-x)) - std::log(x) : 0.5 * x);
        const double fb = std::exp(-0.5 * (std::log(kept) + logMean));
        return fb < kCloudMostFeedback ? static_cast<float>(fb) : kCloudMostFeedback;
    }

    // Draws in this order: length, pitch, distance back, placement. A grain that cannot fit the frozen audio
    // makes no placement draw.
    void spawn(zel::Xorshift32& rng) {
        zel::Grain* g = pool_.claim();
        if (!g) return;
        int length = static_cast<int>((rng.uniform() + 0.5f) * grainMs_ * 0.001f * sampleRate_);
        length = length > 63 ? (length < frames_ / 8 ? length : frames_ / 8) : 64;
        const double ratio = zel::grainRatio(rng.uniform(), spray_, pitch_, zel::kScaleFree);
        // A grain read faster than real time starts far enough back never to overtake the writing.
        const double ahead = (ratio > 1.0 ? (ratio - 1.0) * length : 0.0) + 64.0;
        const double wanted = static_cast<double>(rng.uniform()) * reach_ + 64.0;
        double distance = wanted > ahead ? wanted : ahead;
        if (frozen_) {
            // Frozen, the write point stands while the grain moves on at its full ratio: it starts far enough
            // back to end before it, within the audio written since the last reset.
            const zel::RingFit fit = zel::fitGrainInRing(distance, ratio, length, false, true, filled_, shortestGrain_);
            if (fit.length == 0) return;
            distance = fit.distance;
            length = fit.length;
        }
        pool_.launch(*g, zel::ringPositionBehind(write_, distance, frames_), ratio, length, kCloudHann);
        zel::placeStereo(*g, rng.uniform(), 100.0f, norm_);
    }

    float sampleRate_ = 48000.0f;
    const zel::WindowTable* windows_ = nullptr;
    zel::Buffer<float> buffer_;  // stereo frames, interleaved
    int frames_ = 0;
    int write_ = 0;
    int filled_ = 0;  // frames written since the last reset, at most frames_
    bool frozen_ = false;
    int fadeSamples_ = 1;
    int shortestGrain_ = 8;

    zel::GrainPool pool_;
    zel::OnePole dampL_;
    zel::OnePole dampR_;
    float dcL_ = 0.0f;  // the grains' DC on either channel, as the loop's blocker follows it
    float dcR_ = 0.0f;
    float dcCoef_ = 1.0f;  // the one-pole's per sample
    float dcRunCoef_ = 1.0f;  // and per run of kRun
    zel::Svf lowCutL_;
    zel::Svf lowCutR_;
    zel::SvfCoefs lowCut_{};
    SwitchFade lowCutFade_;
    float switchStep_ = 1.0f;
    bool fresh_ = true;  // reset since the last configure: the low cut starts where it is set
    float windowMeanSquare_ = 0.375f;
    float density_ = 5.0f;
    float grainMs_ = 20.0f;
    float reach_ = 0.0f;
    float feedback_ = 0.0f;
    float dampCoef_ = 1.0f;
    float norm_ = 1.0f;
    float spray_ = 0.0f;
    float pitch_ = 0.0f;
};

}  // namespace reverb
