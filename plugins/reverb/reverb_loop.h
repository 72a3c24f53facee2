// The loop kinds, Plate, Hall, Shimmer and Bloom: a feedback delay network of eight slowly modulated lines mixed
// by a Householder matrix. Each line is damped by a one-pole low-pass and, above 20 Hz, high-passed; four of the
// returns pass a blur all-pass; every line's input is soft-clipped; the line gains lose 60 dB in Decay seconds,
// or, with Hold, the feedback is scaled to put back what the filters take. Shimmer adds a pitch shifter and a
// frequency shifter inside the loop, so every pass climbs (or falls) further: the spiral.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"

namespace reverb {

constexpr int kLines = 8;
// Line lengths in ms before the Size factor: mutually prime-ish, so the echoes do not pile up.
constexpr float kPlateMs[kLines] = {13.1f, 17.3f, 19.9f, 23.7f, 29.3f, 31.1f, 37.9f, 41.3f};
constexpr float kHallMs[kLines] = {29.7f, 37.1f, 41.1f, 53.3f, 61.7f, 71.9f, 83.3f, 97.1f};
// The lines' modulator rates in Hz; the Tuned combs run at half of them.
constexpr float kMotionRate[kLines] = {0.17f, 0.23f, 0.29f, 0.31f, 0.37f, 0.41f, 0.43f, 0.47f};
constexpr float kDiffuserMs[4] = {4.7f, 6.3f, 8.9f, 11.3f};
constexpr float kBlurSeconds[4] = {0.00611f, 0.00819f, 0.011569999f, 0.014690001f};
// The input diffusers' coefficient stops just short of 1: at 1 each all-pass turns into a plain inverter whose
// state grows without bound, so Diffusion 100 would stop diffusing at all.
constexpr float kMaxDiffusion = 0.98f;

class LoopEngine {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        const std::uint32_t lineSize = ringSize(sampleRate, 0.26f);
        const std::uint32_t shifterSize = ringSize(sampleRate, 0.09f);
        const std::uint32_t blurSize = ringSize(sampleRate, 0.03f);
        if (!lineMemory_.allocate(state, path, static_cast<std::size_t>(lineSize) * kLines) ||
            !shifterMemory_.allocate(state, path, static_cast<std::size_t>(shifterSize) * kLines) ||
            !blurMemory_.allocate(state, path, static_cast<std::size_t>(blurSize) * 4))
            return false;
        lines_.attach(lineMemory_.data(), lineSize);
        for (int i = 0; i < kLines; ++i)
            shifter_[i].attach(shifterMemory_.data() + static_cast<std::size_t>(shifterSize) * i, shifterSize);
        for (int j = 0; j < 4; ++j) blur_[j].attach(blurMemory_.data() + static_cast<std::size_t>(blurSize) * j, blurSize);
        return true;
    }

    void reset() {
        lineMemory_.clear();
        lines_.rewind();
        for (int i = 0; i < kLines; ++i) {
            shifter_[i].clear();
            length_[i] = 0.0f;
            lfoPhase_[i] = shifterPhase_[i] = static_cast<float>(i) * 0.125f;
            damp_[i].reset();
            lowCutFilter_[i].reset();
            shimmerLowpass_[i].reset();
            dcState_[i] = 0.0f;
            hilbert_[i].reset();
        }
        for (DelayLine& b : blur_) b.clear();
        hold_.reset();
        level_.reset();
        shimmerMix_ = 0.0f;
        shiftPhase_ = 0.0;
    }

    // The block's coefficients for loop kind `kind`, and the input diffusion it wants from diffusers whose rings
    // have the mask `diffuserMask`.
    void configure(int kind, const Settings& s, std::uint32_t diffuserMask, InputDiffusion& diffusion) {
        const float sr = sampleRate_;
        const float sizeFactor = s.size * 1.7f * 0.01f + 0.3f;
        const float* table = kind == kPlate ? kPlateMs : kHallMs;

        blurCoef_ = s.blur * 0.5f * 0.01f;
        for (int j = 0; j < 4; ++j) blurDelay_[j] = boundedDelay(static_cast<int>(sr * kBlurSeconds[j]), blur_[j].mask);

        float passSum = 0.0f;
        for (int i = 0; i < kLines; ++i) {
            float length = sizeFactor * table[i] * 0.001f * sr;
            const float longest = static_cast<float>(lines_.mask - 64);
            length = length < 8.0f ? 8.0f : (length < longest ? length : longest);
            targetLength_[i] = length;
            if (length_[i] <= 0.0f) length_[i] = length;
            // A blurred return spends its all-pass's delay in the loop too (the all-pass delays its energy by
            // exactly its length whatever the coefficient), so the gains count it, and the tail lasts Decay at
            // every Size.
            float pass = length;
            if (blurCoef_ > 0.0f && i % 2 == 0) pass += static_cast<float>(blurDelay_[i / 2]);
            lineGain_[i] = std::pow(10.0f, pass / sr * -3.0f / s.decay);
            passSum += pass;
        }
        holdTimes_.set(passSum / (sr * kLines), sr);
        level_.set(passSum / (sr * kLines), sr);
        lengthGlide_ = 1.0f - std::exp(-1.0f / (sr * 0.4f));

        float coef = (kind == kBloom ? 1.0f : 0.75f) * s.diffusion * 0.01f;
        diffusion.coef = coef < kMaxDiffusion ? coef : kMaxDiffusion;
        for (int j = 0; j < 4; ++j) {
            const int d = static_cast<int>((s.size * 0.8f * 0.01f + 0.6f) * kDiffuserMs[j] * 0.001f * sr);
            diffusion.delay[j] = boundedDelay(d, diffuserMask);
        }

        dampCoef_ = zel::lowpassCoef(s.damping, sr);
        lowCutOn_ = s.lowCut > 20.0f;
        lowCutCoefs_ = zel::SvfCoefs::fromG(lowCutOn_ ? zel::svfG(zel::clampCutoff(s.lowCut, 20.0f, sr), sr) : 0.0f,
                                            zel::kButterworthK);
        motionDepth_ = s.motion * 0.01f * 24.0f * (sr / 48000.0f);
        for (int i = 0; i < kLines; ++i) lfoStep_[i] = kMotionRate[i] / sr;

        shifterWindow_ = sr * 0.06f;
        shimmerCoefs_ = zel::SvfCoefs::fromG(std::tan(0.69115043f), zel::kButterworthK);
        dcCoef_ = zel::lowpassCoef(40.0f, sr);
        shimmerTarget_ = kind == kShimmer ? 1.0f : 0.0f;
        pitchRatio_ = std::exp2(s.pitch / 12.0f);
        pitchOn_ = kind == kShimmer && std::fabs(s.pitch) > 0.01f;
        freqOn_ = kind == kShimmer && std::fabs(s.shift) > 0.001f;
        shiftIncrement_ = static_cast<double>(s.shift) / sr;
    }

    // One sample of the network: a lane input per lane in, a lane output per lane out.
    void tick(const float* laneIn, float* laneOut, int lanes, bool hold) {
        float c = 1.0f;
        float sn = 0.0f;
        if (freqOn_) {
            shiftPhase_ += shiftIncrement_;
            if (shiftPhase_ >= 1.0) shiftPhase_ -= 1.0;
            else if (shiftPhase_ < 0.0) shiftPhase_ += 1.0;
            // The phase accumulates in double; its sine and cosine are wanted only to float precision.
            const auto phase = static_cast<float>(shiftPhase_);
            c = sinTurns(phase + 0.25f);
            sn = sinTurns(phase);
        }
        shimmerMix_ += (shimmerTarget_ - shimmerMix_) * lengthGlide_;
        const bool shimmerRuns = shimmerMix_ > 0.001f && (pitchOn_ || freqOn_);
        float direct = 1.0f;
        float through = 0.0f;
        if (shimmerRuns) {
            const float share = 0.3f * shimmerMix_;
            direct = std::sqrt(1.0f - share);
            through = 0.9f * std::sqrt(share);
        }

        // The lines run side by side in steps over all eight, so each step is one short loop the compiler can
        // keep in vector registers: the modulators, the gathered reads, the interpolation, the filters.
        alignas(16) float delay[kLines];
        for (int i = 0; i < kLines; ++i) {
            length_[i] += (targetLength_[i] - length_[i]) * lengthGlide_;
            const float phase = lfoPhase_[i] + lfoStep_[i];
            lfoPhase_[i] = phase - static_cast<float>(static_cast<int>(phase));  // minus 1 once it reaches 1
            delay[i] = sinTurns(lfoPhase_[i]) * motionDepth_ + length_[i];
        }
        // The reads, and the samples nearest them, whose energy the hold reads.
        alignas(16) float u[kLines];
        alignas(16) float nearest[kLines];
        lines_.read(delay, u, nearest);
        for (int i = 0; i < kLines; ++i) u[i] = damp_[i].tick(u[i], dampCoef_);
        if (lowCutOn_)
            for (int i = 0; i < kLines; ++i) u[i] = lowCutFilter_[i].tick(u[i], lowCutCoefs_).high;
        if (shimmerRuns)
            shimmer(u, c, sn, through, direct);
        alignas(16) float y[kLines];
        for (int i = 0; i < kLines; ++i) y[i] = (hold ? 1.0f : lineGain_[i]) * u[i];
        float raw = 0.0f;
        float filtered = 0.0f;
        for (int i = 0; i < kLines; ++i) {
            raw += nearest[i] * nearest[i];
            filtered += u[i] * u[i];
        }
        hold_.track(raw, filtered, holdTimes_);
        const float comp = hold_.scale(hold, level_.factor(laneIn, lanes, hold, hold_.filteredSlow, holdTimes_));

        // Householder reflection: every line feeds every other, and the loop keeps its energy.
        float sum = 0.0f;
        for (float v : y) sum += v;
        const float m = 0.25f * sum;
        float f[kLines];
        for (int i = 0; i < kLines; ++i) f[i] = (y[i] - m) * comp;
        if (blurCoef_ > 0.0f) {
            for (int j = 0; j < 4; ++j) {
                DelayLine& b = blur_[j];
                const float v = b.tap(static_cast<std::uint32_t>(blurDelay_[j]));
                const float w = blurCoef_ * v + f[2 * j];
                b.write(w);
                f[2 * j] = v - w * blurCoef_;
            }
        }
        const LaneSpread& spread = kLaneSpread[lanes];
        for (int i = 0; i < kLines; ++i) lines_.write(i, zel::softClipFast(laneIn[spread.lane[i]] * 0.5f + f[i]));
        spread.gather(y, laneOut, lanes);
        if (hold) level_.track(laneOut, lanes);
    }

private:
    // The shimmer share of every line, blended into u: two sine-windowed taps sweeping through each line's shifter
    // ring transpose by Pitch, filtered and freed of DC, then single-sideband shifted by Shift hertz (c, sn: the
    // shift oscillator). Side by side over the lines, in steps, as the lines themselves run.
    void shimmer(float* u, float c, float sn, float through, float direct) {
        alignas(16) float a[kLines];
        for (int i = 0; i < kLines; ++i) a[i] = u[i];
        if (pitchOn_) {
            const float step = (1.0f - pitchRatio_) / shifterWindow_;
            alignas(16) float p[2][kLines];  // the two taps' places in the window, half a window apart
            for (int i = 0; i < kLines; ++i) {
                shifter_[i].write(u[i]);
                float phase = shifterPhase_[i] + step;  // |step| < 1: one wrap either way
                phase += phase < 0.0f ? 1.0f : 0.0f;
                phase -= phase >= 1.0f ? 1.0f : 0.0f;
                shifterPhase_[i] = phase;
                const float other = phase + 0.5f;
                p[0][i] = phase;
                p[1][i] = other - (other >= 1.0f ? 1.0f : 0.0f);
            }
            alignas(16) float sum[kLines] = {};
            for (int t = 0; t < 2; ++t) {
                alignas(16) float tap[kLines];
                for (int i = 0; i < kLines; ++i) tap[i] = shifter_[i].read(p[t][i] * shifterWindow_ + 3.0f);
                for (int i = 0; i < kLines; ++i) sum[i] += sinTurns(0.5f * p[t][i]) * tap[i];
            }
            for (int i = 0; i < kLines; ++i) a[i] = shimmerLowpass_[i].tick(sum[i], shimmerCoefs_).low;
            for (int i = 0; i < kLines; ++i) {
                dcState_[i] = zel::flushTiny(dcState_[i] + (a[i] - dcState_[i]) * dcCoef_);
                a[i] -= dcState_[i];
            }
        }
        if (freqOn_) {
            for (int i = 0; i < kLines; ++i) {
                const zel::HilbertPair::Output q = hilbert_[i].tick(a[i]);
                a[i] = q.re * c + q.im * sn;
            }
        }
        for (int i = 0; i < kLines; ++i) u[i] = a[i] * through + u[i] * direct;
    }

    float sampleRate_ = 48000.0f;
    zel::Buffer<float> lineMemory_;
    zel::Buffer<float> shifterMemory_;
    zel::Buffer<float> blurMemory_;

    EightRings lines_;
    float length_[kLines] = {};
    float targetLength_[kLines] = {};
    float lineGain_[kLines] = {};
    float lfoPhase_[kLines] = {};
    float lfoStep_[kLines] = {};
    zel::OnePole damp_[kLines];
    zel::Svf lowCutFilter_[kLines];
    float dampCoef_ = 1.0f;
    bool lowCutOn_ = false;
    zel::SvfCoefs lowCutCoefs_{};
    float motionDepth_ = 0.0f;
    float lengthGlide_ = 0.0f;

    DelayLine blur_[4];
    int blurDelay_[4] = {2, 2, 2, 2};
    float blurCoef_ = 0.0f;

    DelayLine shifter_[kLines];
    float shifterPhase_[kLines] = {};
    zel::Svf shimmerLowpass_[kLines];
    float dcState_[kLines] = {};
    zel::HilbertPair hilbert_[kLines];
    float dcCoef_ = 0.0f;
    float shifterWindow_ = 1.0f;
    zel::SvfCoefs shimmerCoefs_{};
    float shimmerTarget_ = 0.0f;
    float shimmerMix_ = 0.0f;
    float pitchRatio_ = 1.0f;
    bool pitchOn_ = false;
    bool freqOn_ = false;
    double shiftIncrement_ = 0.0;
    double shiftPhase_ = 0.0;

    HoldComp hold_;
    HoldTimes holdTimes_;
    HoldLevel level_;
};

}  // namespace reverb
