// The Spectral Morph's frame, once per hop on each channel of the front pair: the live spectrum is compared with
// the level-matched target over a window of neighbouring bins that narrows as Detail rises, each bin takes a
// smoothed log gain towards the target, and with Detail the target's partials that the live sound still lacks are
// added at the target's frequencies, their phases locked to the target's peaks.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "morph_math.h"
#include "morph_target.h"
#include "zel_fmod_plugin.h"

namespace morph {

// One channel of the front pair: its rings and its per-bin morph state. All zero is its reset state
// but for the synthesis phases, which the reset draws.
struct MorphChannel {
    zel::StftRing stft;
    float* logGain;      // smoothed natural-log gain per bin
    float* synthPhase;   // running phase of the partial at each target peak
    float* phaseJitter;  // smoothed random phase offset per target peak
    float* drift;        // amplitude wander in [-1, 1]
    float liveEnergy;    // smoothed live spectral energy
    float targetLevel;   // smoothed target energy
    bool gainsActive;    // some gain was away from 0 after the last frame
    int gainsBegin;      // the bins gainsBegin .. gainsEnd - 1 hold every gain not yet back at 0
    int gainsEnd;
    int bins;

    void placeArrays(zel::BinArrays& a, const zel::StftTables& t) {
        bins = t.bins;
        stft.place(a, t.size);
        a.take(logGain, bins);
        a.take(synthPhase, bins);
        a.take(phaseJitter, bins);
        a.take(drift, bins);
    }

    // The reset state: everything zero (the synthesis phases are the reset's to draw).
    void clear() {
        const int size = stft.mask + 1;
        std::fill(stft.inRing, stft.inRing + size, 0.0f);
        std::fill(stft.outRing, stft.outRing + size, 0.0f);
        stft.inPos = stft.outPos = 0;
        for (float* row : {logGain, synthPhase, phaseJitter, drift}) std::fill(row, row + bins, 0.0f);
        liveEnergy = targetLevel = 0.0f;
        gainsActive = false;
        gainsBegin = gainsEnd = 0;
    }
};

// Bins begin .. end - 1; empty when end <= begin (so all zero is empty).
struct BinRange {
    int begin;
    int end;
    bool empty() const { return end <= begin; }
    BinRange with(BinRange o) const {
        if (o.empty()) return *this;
        if (empty()) return o;
        return {begin < o.begin ? begin : o.begin, end > o.end ? end : o.end};
    }
};

// What every frame of one hop shares.
struct FrameSettings {
    float amount;      // Morph / 100, smoothed per hop
    float detail;      // Detail / 100
    float drift;       // Drift / 100
    float energyCoef;  // per-hop smoothing of the energies (0.3 s)
    float gainCoef;    // per-hop smoothing of the gains (Smooth)
};

// The gain limits as natural logs of amplitude: -48 dB and +24 dB; and +24 dB as a factor.
constexpr float kMinLogGain = -5.5262f;
constexpr float kMaxLogGain = 2.7631f;
constexpr float kMaxLevelMatch = 15.85f;

class MorphEngine {
public:
    void placeArrays(zel::BinArrays& a, int bins) {
        bins_ = bins;
        a.take(livePrefix_, bins + 1);
        for (float** row : {&bandWeight_, &ratio_, &peakCos_, &peakSin_, &binCos_, &binSin_, &rowFrequency_,
                            &rowPhase_, &rowJitter_, &rowCos_, &rowSin_})
            a.take(*row, bins);
        a.take(windowStart_, bins);
        a.take(windowEnd_, bins);
    }

    // Full weight from Band Low to Band High, raised-cosine slopes eight bins wide outside them; crossed edges
    // leave every bin out.
    void rebuildBandWeights(float bandLow, float bandHigh, float sampleRate) {
        const float w = sampleRate / static_cast<float>(2 * (bins_ - 1));  // a bin's width in hertz
        const float lower = bandLow / w - 8.0f;
        const float upper = bandHigh / w + 8.0f;
        for (int i = 0; i < bins_; ++i) {
            const float fi = static_cast<float>(i);
            float g = 0.0f;
            if (fi - lower > 0.0f && upper - fi > 0.0f) {
                g = fi - lower < 8.0f ? 0.5f - 0.5f * std::cos((fi - lower) * zel::kPi * 0.125f) : 1.0f;
                if (upper - fi < 8.0f) g *= 0.5f - 0.5f * std::cos((upper - fi) * zel::kPi * 0.125f);
            }
            bandWeight_[i] = g;
        }
        band_ = {0, 0};
        for (int i = 1; i <= bins_ - 2; ++i)
            if (bandWeight_[i] > 0.0f) band_ = band_.with({i, i + 1});
    }

    // One channel's hop: analyse, morph, synthesise. Draws from `rng` only while morphing with Drift: one per
    // target peak for the phase jitter, then (with Detail) one per bin for the amplitude wander.
    void frame(MorphChannel& channel, const TargetSpectrum& target, const FrameSettings& s, zel::Xorshift32& rng,
               const zel::StftTables& t, float* re, float* im) {
        t.analyseFrame(channel.stft, re, im);
        sumLivePower(re, im);
        const auto e = static_cast<float>(livePrefix_[bins_ - 1] - livePrefix_[1]);
        channel.liveEnergy = zel::flushTiny(channel.liveEnergy + (e - channel.liveEnergy) * s.energyCoef);
        channel.targetLevel = zel::flushTiny(
            channel.targetLevel + ((target.present ? target.energy : 0.0f) - channel.targetLevel) * s.energyCoef);

        // Bins outside the band whose gains are 0 stay exactly as they are (a gain of 1, nothing added), so the
        // work runs over the band and whatever gains are still on their way back to 0.
        const BinRange gains{channel.gainsBegin, channel.gainsEnd};
        const bool morphing = target.present && s.amount > 1e-4f;
        if (morphing) {
            const BinRange bins = band_.with(gains);
            const float w = levelMatch(e, channel);
            powerRatios(target, w, s.detail, bins);
            advancePartials(channel, target, s, rng, t.hop);
            applyGains(channel, s.amount, s.gainCoef, bins, re, im);
            if (s.detail > 0.0f) addMissingPartials(channel, target, s, w, rng, re, im);
        } else if (channel.gainsActive) {
            // No target (or no Morph): the gains relax to 0 at the Smooth rate, then the channel passes untouched.
            for (int b = gains.begin; b < gains.end; ++b) ratio_[b] = 1.0f;
            applyGains(channel, 0.0f, s.gainCoef, gains, re, im);
        }
        t.synthesiseFrame(channel.stft, re, im);
    }

private:
    // Prefix sums of the live power over the bins, in double: a window's power is a difference of two sums over
    // the whole spectrum, and in float the quiet highs under a loud bass would round away.
    void sumLivePower(const float* re, const float* im) {
        double sum = 0.0;
        livePrefix_[0] = 0.0;
        for (int k = 0; k < bins_; ++k) {
            sum += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
            livePrefix_[k + 1] = sum;
        }
    }

    // The factor that brings the target to this frame's live level, but to no more than twice the smoothed live
    // level and never more than 24 dB up.
    static float levelMatch(float e, const MorphChannel& channel) {
        const float level = channel.targetLevel + 1e-12f;
        const float now = std::sqrt(e / level);
        const float smoothed = 2.0f * std::sqrt(channel.liveEnergy / level);
        const float w = now < smoothed ? now : smoothed;
        if (!(w > 0.0f)) return 0.0f;
        return w < kMaxLevelMatch ? w : kMaxLevelMatch;
    }

    // Each bin's ratio of matched target power to live power over a window of bins either side: about 12 % of
    // the bin index at Detail 0, the bin alone at 100 %.
    void powerRatios(const TargetSpectrum& target, float w, float detail, BinRange bins) {
        if (!(detail == windowDetail_)) placeWindows(detail);
        const double w2 = static_cast<double>(w) * w;
        const double* goal = target.powerPrefix;
        for (int b = bins.begin; b < bins.end; ++b) {
            // The differences in double (see sumLivePower), floored at 0: a power is never negative, so a rounding
            // difference must never reach the log as one.
            const double p = livePrefix_[windowEnd_[b]] - livePrefix_[windowStart_[b]];
            const double q = (goal[windowEnd_[b]] - goal[windowStart_[b]]) * w2;
            const float live = static_cast<float>(p > 0.0 ? p : 0.0) + 1e-12f;
            const float goalPower = static_cast<float>(q > 0.0 ? q : 0.0) + 1e-12f;
            ratio_[b] = goalPower / live;
        }
        // Within float's normal range, where fastLn holds (the gains reach their limits long before), and
        // never NaN.
        for (int b = bins.begin; b < bins.end; ++b) {
            const float r = ratio_[b] > 1e-37f ? ratio_[b] : 1e-37f;
            ratio_[b] = r < 1e37f ? r : 1e37f;
        }
    }

    // The window of bin b spans bins windowStart_ .. windowEnd_ - 1 of the prefix sums: n bins either side, n =
    // max(0.1225 b, 1) x (1 - Detail) rounded, kept between DC and Nyquist.
    void placeWindows(float detail) {
        windowDetail_ = detail;
        const float narrow = 1.0f - detail;
        const int top = bins_ - 2;
        for (int b = 1; b <= top; ++b) {
            const float span = 0.1225f * static_cast<float>(b);
            const int n = static_cast<int>((span > 1.0f ? span : 1.0f) * narrow + 0.5f);
            windowEnd_[b] = (b + n < top ? b + n : top) + 1;
            windowStart_[b] = b - n > 1 ? b - n : 1;
        }
    }

    // The target's peaks advance their synthesis phases at their frequencies; with Drift each also wanders by a
    // smoothed random offset (one draw per peak, in bin order). Each peak's phase is then kept as its cosine and
    // sine, which the bins of its region turn by their own offsets. The peaks are gathered into a row first, so
    // the trigonometry runs as vector arithmetic however many there are.
    void advancePartials(MorphChannel& channel, const TargetSpectrum& target, const FrameSettings& s,
                         zel::Xorshift32& rng, int hop) {
        const auto turn = static_cast<float>(hop);
        const int count = target.peakCount;
        const float reach = s.drift * zel::kPi;
        for (int i = 0; i < count; ++i) {
            const int m = target.peaks[i];
            if (s.drift > 0.0f) channel.phaseJitter[m] += (rng.bipolar() * reach - channel.phaseJitter[m]) * 0.1f;
            rowFrequency_[i] = target.shiftedFrequency[m];
            rowPhase_[i] = channel.synthPhase[m];
            rowJitter_[i] = channel.phaseJitter[m];
        }
        for (int i = 0; i < count; ++i) {
            rowPhase_[i] = zel::wrapPhase(rowFrequency_[i] * turn + rowPhase_[i]);
            fastSinCos(rowJitter_[i] + rowPhase_[i], rowSin_[i], rowCos_[i]);
        }
        for (int i = 0; i < count; ++i) {
            const int m = target.peaks[i];
            channel.synthPhase[m] = rowPhase_[i];
            peakSin_[m] = rowSin_[i];
            peakCos_[m] = rowCos_[i];
        }
    }

    // Each bin's log gain aims at half the log of its power ratio times Morph, within -48 .. +24 dB and the band
    // (the square root of the ratio at Morph 100 % gives the live bins the target's envelope), moves towards it at
    // the Smooth rate and scales the bin. Notes whether some gain is still away from 0, and which bins hold the
    // gains that are not 0. (Two passes: each is a shorter chain of arithmetic, which the processor overlaps
    // better from bin to bin. re and im, the frame scratch, lie apart from every other array, and say so: the
    // per-bin arrays come from one block, so without it the compiler must check for overlaps at run time, and
    // with this many arrays it gives up vectorising.)
    void applyGains(MorphChannel& channel, float amount, float coef, BinRange bins, float* __restrict re,
                    float* __restrict im) {
        const float half = 0.5f * amount;
        for (int b = bins.begin; b < bins.end; ++b) {
            const float u = half * fastLn(ratio_[b]);
            ratio_[b] = (u < kMinLogGain ? kMinLogGain : (u > kMaxLogGain ? kMaxLogGain : u)) * bandWeight_[b];
        }
        int active = 0;
        for (int b = bins.begin; b < bins.end; ++b) {
            // Exactly 0 once tiny (zel::flushTiny, as a select so the loop stays vector code).
            const float moved = channel.logGain[b] + (ratio_[b] - channel.logGain[b]) * coef;
            const float g = zel::pickFloat(std::fabs(moved) < 1e-20f, 0.0f, moved);
            channel.logGain[b] = g;
            active |= static_cast<int>(std::fabs(g) > 1e-4f);
            const float gain = fastExp(g);
            re[b] *= gain;
            im[b] *= gain;
        }
        channel.gainsActive = active != 0;
        int begin = bins.begin;
        while (begin < bins.end && channel.logGain[begin] == 0.0f) ++begin;
        int end = bins.end;
        while (end > begin && channel.logGain[end - 1] == 0.0f) --end;
        channel.gainsBegin = begin;
        channel.gainsEnd = end;
    }

    // Detail: where the matched target (with its drift) is louder than the gained live bin, the difference is
    // added at the phase of the bin's target peak plus the bin's offset from it, so the partial is whole. (re and
    // im apart from the rest, as in applyGains.)
    void addMissingPartials(MorphChannel& channel, const TargetSpectrum& target, const FrameSettings& s, float w,
                            zel::Xorshift32& rng, float* __restrict re, float* __restrict im) {
        // The random wander (one draw per bin, in bin order), and the phase of each bin's peak.
        if (s.drift > 0.0f) {
            for (int b = 1; b <= bins_ - 2; ++b) {
                const float d = channel.drift[b] + rng.bipolar() * 0.03f;
                channel.drift[b] = d < -1.0f ? -1.0f : (d > 1.0f ? 1.0f : d);
            }
        }
        // Outside the band nothing is added.
        for (int b = band_.begin; b < band_.end; ++b) {
            const int p = target.peakMap[b];
            binCos_[b] = peakCos_[p];
            binSin_[b] = peakSin_[p];
        }
        const float scale = s.detail * s.amount;
        const float wander = s.drift > 0.0f ? s.drift : 0.0f;
        for (int b = band_.begin; b < band_.end; ++b) {
            const float want = w * target.shiftedMagnitude[b] * fastExp2(channel.drift[b] * wander);
            const float have = fastSqrt(re[b] * re[b] + im[b] * im[b]);
            const float add = scale * bandWeight_[b] * (want - have);
            const float a = add > 0.0f ? add : 0.0f;
            // The peak's phase turned by the bin's offset.
            const float c = binCos_[b] * target.offsetCos[b] - binSin_[b] * target.offsetSin[b];
            const float n = binSin_[b] * target.offsetCos[b] + binCos_[b] * target.offsetSin[b];
            re[b] += a * c;
            im[b] += a * n;
        }
    }

    int bins_ = 0;
    double* livePrefix_;  // bins + 1 of them
    float* bandWeight_;
    BinRange band_{0, 0};  // the bins between DC and Nyquist with some band weight
    float* ratio_;    // matched target power over live power, per bin; then the log gain it aims at
    float* peakCos_;  // cosine and sine of each target peak's synthesis phase
    float* peakSin_;
    float* binCos_;  // the same for each bin's peak
    float* binSin_;
    // The target's peaks in a row: frequency, synthesis phase, jitter, cosine and sine.
    float* rowFrequency_;
    float* rowPhase_;
    float* rowJitter_;
    float* rowCos_;
    float* rowSin_;
    int* windowStart_;
    int* windowEnd_;
    float windowDetail_ = -1.0f;  // the Detail the windows were placed for
};

}  // namespace morph
