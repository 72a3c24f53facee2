// The Cloud kind: the shared grain engine playing Hann grains out of a 4.2-second stereo buffer that records the
// input together with the damped grain output, so the cloud feeds itself and thins out over Decay. Diffusion sets
// the grain rate, Blur the grain length, Size how far back grains reach, Motion a pitch spray and Pitch the grain
// pitch. Hold freezes the buffer and the grains keep playing it.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"

namespace reverb {

constexpr float kCloudSeconds = 4.2f;
constexpr int kCloudHann = 0;  // the Hann shape of the window tables

class CloudEngine {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        windows_ = &zel::WindowTable::shared();
        frames_ = static_cast<int>(sampleRate * kCloudSeconds);
        fadeSamples_ = static_cast<int>(zel::kFreezeFadeSeconds * sampleRate);
        shortestGrain_ = zel::shortestRingGrain(sampleRate);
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
    }

    void configure(const Settings& s) {
        const float sr = sampleRate_;
        density_ = s.diffusion * 95.0f * 0.01f + 5.0f;
        grainMs_ = s.blur * 180.0f * 0.01f + 20.0f;
        const float r = s.size * 0.01f * 2.0f * sr;
        const float nearest = 0.05f * sr;
        const float furthest = static_cast<float>(frames_ - 16384);
        reach_ = r < nearest ? nearest : (r < furthest ? r : furthest);
        feedback_ = s.hold ? 0.0f : std::pow(10.0f, reach_ * 0.5f / sr * -3.0f / s.decay);
        dampCoef_ = zel::lowpassCoef(s.damping, sr);
        norm_ = zel::grainNorm(zel::grainOverlap(grainMs_, density_, windows_->mean[kCloudHann]));
        spray_ = s.motion * 0.01f * 12.0f;
        pitch_ = s.pitch;
        // As the buffer freezes, grains that would run across the write point (into audio 4.2 s old) are faded
        // out short of it.
        if (s.hold && !frozen_) pool_.fadeBeforeFrozenWrite(write_, frames_, fadeSamples_);
        frozen_ = s.hold;
    }

    void tick(const float* channelIn, float* channelOut, int channels, zel::Xorshift32& rng) {
        const double interval = static_cast<double>(sampleRate_) / density_;
        pool_.schedule(
            rng, interval, [&] { spawn(rng); }, [](float u) { return static_cast<double>(u + 0.5f); });
        float left = 0.0f;
        float right = 0.0f;
        pool_.mixStereo(zel::RingStereo{buffer_.data(), static_cast<std::uint32_t>(frames_)}, *windows_, left, right);

        if (!frozen_) {
            const float inL = channelIn[0];
            const float inR = channels > 1 ? channelIn[1] : channelIn[0];
            const std::size_t at = 2 * static_cast<std::size_t>(write_);
            buffer_[at] = zel::softClipFast(dampL_.tick(left, dampCoef_) * feedback_ + inL);
            buffer_[at + 1] = zel::softClipFast(dampR_.tick(right, dampCoef_) * feedback_ + inR);
            write_ = write_ + 1 == frames_ ? 0 : write_ + 1;
            if (filled_ < frames_) ++filled_;
        }

        if (channels > 1) {
            channelOut[0] = left * 0.7f;
            channelOut[1] = right * 0.7f;
            for (int l = 2; l < channels; ++l) channelOut[l] = 0.0f;
        } else {
            channelOut[0] = (left + right) * 0.5f * 0.7f;
        }
    }

    // For the tail rule: the grain rate, how far back grains start and the longest grain, in samples.
    float density() const { return density_; }
    float reach() const { return reach_; }
    float grainMs() const { return grainMs_; }

private:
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
