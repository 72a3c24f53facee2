// The Vowel's level normaliser. A formant cascade's gain swings by tens of decibels with the vowel, the part,
// the pitch (which harmonics meet a formant) and the pulse shape, so each voice is held at a fixed loudness
// instead: the pulse's power is summed harmonic by harmonic through the voice's shelf, formants and Air peaks,
// the breath noise's power through the same chain is estimated in closed form, and each gets the gain that
// brings it alone to an RMS of 0.2.
#pragma once

#include <cmath>

#include "formants.h"
#include "glottal.h"
#include "voice.h"

namespace zel::vowel {

// The power of each harmonic of the pulse Effort blends, with running sums, for the tick's shape choice. It
// only changes while Effort moves, so it is rebuilt only then.
struct HarmonicPowers {
    float power[kSpectrumSize + 16] = {};  // zero past harmonic 511, so a run of 16 may reach beyond it
    float sum[kSpectrumSize] = {};  // sum[i]: harmonics 1 to i
    int low = -1;
    int high = -1;
    float blend = -1.0f;

    void update(const GlottalBank& bank, const ShapeChoice& shape) {
        if (shape.low == low && shape.high == high && shape.blend == blend) return;
        low = shape.low;
        high = shape.high;
        blend = shape.blend;
        const float a = blend;
        float running = 0.0f;
        for (int i = 1; i < kSpectrumSize; ++i) {
            const float re = a * bank.spectrumRe[high][i] + (1.0f - a) * bank.spectrumRe[low][i];
            const float im = a * bank.spectrumIm[high][i] + (1.0f - a) * bank.spectrumIm[low][i];
            power[i] = (re * re + im * im) / 2.0f;
            running += power[i];
            sum[i] = running;
        }
    }
};

// The power response of one voice's chain, with every term written in x^2 so that a harmonic costs
// multiplications and two or three divisions.
class ChainResponse {
public:
    ChainResponse(const AirStage& air, bool peaksOn, const float (&airFreq)[kAirPeaks],
                  const float (&airBw)[kAirPeaks]) {
        const float a = air.shelfA;
        a_ = a;
        a2_ = a * a;
        aOverQ_ = a / 0.49999037f;  // q = 0.7071 squared
        invShelf2_ = 1.0f / (air.shelfFreq * air.shelfFreq);
        peaksOn_ = peaksOn;
        g2_ = air.peakGain * air.peakGain;
        for (int j = 0; j < kAirPeaks; ++j) {
            const float r2 = airFreq[j] * airFreq[j];
            invR2_[j] = 1.0f / r2;
            const float b = airBw[j] / r2;
            peakWidth_[j] = b * b;
        }
        peakBw_ = airBw[0] + 0.25f * airBw[1] + 0.0625f * airBw[2];
    }

    // The formants the cascade is evaluated with.
    void setFormants(const float (&f)[kFormants], const float (&bw)[kFormants]) {
        for (int n = 0; n < kFormants; ++n) {
            const float f2 = f[n] * f[n];
            invF2_[n] = 1.0f / f2;
            const float b = bw[n] / f2;
            width_[n] = b * b;
        }
    }

    // Shelf: A^2 ((1 - A r)^2 + A r / q) / ((A - r)^2 + A r / q), r = (x / s)^2.
    float shelf(float x2) const { return a2_ * shelfNumerator(x2) / shelfDenominator(x2); }

    // The five resonant low-passes: the product of 1 / ((BW x / F^2)^2 + (1 - x^2 / F^2)^2).
    float cascade(float x2) const { return 1.0f / cascadeDenominator(x2); }

    // Shelf times cascade with one division. Where the denominators' product overflows the true response is
    // far below anything audible, and the quotient is 0.
    float shelfCascade(float x2) const {
        return a2_ * shelfNumerator(x2) / (shelfDenominator(x2) * cascadeDenominator(x2));
    }

    // The Air peaks: G^2 (b1 + b2 / 4 + b3 / 16), each b = X / D a band-pass of unity peak power, summed over
    // one common denominator.
    float peaks(float x2) const {
        const float x0 = x2 * peakWidth_[0];
        const float x1 = x2 * peakWidth_[1];
        const float x3 = x2 * peakWidth_[2];
        const float u0 = 1.0f - x2 * invR2_[0];
        const float u1 = 1.0f - x2 * invR2_[1];
        const float u3 = 1.0f - x2 * invR2_[2];
        const float d0 = u0 * u0 + x0;
        const float d1 = u1 * u1 + x1;
        const float d3 = u3 * u3 + x3;
        const float num = x0 * (d1 * d3) + 0.25f * x1 * (d0 * d3) + 0.0625f * x3 * (d0 * d1);
        return g2_ * num / (d0 * d1 * d3);
    }

    bool peaksOn() const { return peaksOn_; }
    // The peaks' share of white noise: their peak power times pi/2 times their bandwidths.
    float peakNoise() const { return peaksOn_ ? g2_ * 1.5707963f * peakBw_ : 0.0f; }

private:
    float shelfNumerator(float x2) const {
        const float r = x2 * invShelf2_;
        const float ar = a_ * r;
        return (1.0f - ar) * (1.0f - ar) + aOverQ_ * r;
    }
    float shelfDenominator(float x2) const {
        const float r = x2 * invShelf2_;
        return (a_ - r) * (a_ - r) + aOverQ_ * r;
    }
    float cascadeDenominator(float x2) const {
        float den = 1.0f;
        for (int n = 0; n < kFormants; ++n) {
            const float u = 1.0f - x2 * invF2_[n];
            den *= x2 * width_[n] + u * u;
        }
        return den;
    }

    float a_, a2_, aOverQ_, invShelf2_;
    float invF2_[kFormants] = {};
    float width_[kFormants] = {};
    bool peaksOn_;
    float g2_;
    float invR2_[kAirPeaks];
    float peakWidth_[kAirPeaks];
    float peakBw_;
};

struct PulsePower {
    float through;  // through the chain
    float bare;     // of the pulse alone
};

// The pulse's power at pitch f through the chain (evaluated with the formants F), harmonic by harmonic up to
// 2.5 F5 (or past the top Air peak), never beyond 0.45 of the sample rate nor harmonic 511; the first
// harmonic always counts. The harmonics are summed sixteen at a time in separate lanes, so the loop runs as
// vector code, as wide as the processor has; this is the costliest sum of the plug-in (up to five per voice and
// control tick).
ZEL_WIDE_LOOPS inline PulsePower pulsePower(ChainResponse& chain, const HarmonicPowers& powers, float f,
                                            const float (&F)[kFormants], const float (&BW)[kFormants],
                                            float topAirFreq, float sampleRate) {
    chain.setFormants(F, BW);
    float top = 2.5f * F[4];
    if (chain.peaksOn()) top = std::fmax(top, 1.5f * topAirFreq);
    const float limit = top < 2000.0f ? 2000.0f : std::fmin(top, 0.45f * sampleRate);
    int count = static_cast<int>(std::fmin(limit / f, static_cast<float>(kSpectrumSize - 1)));
    count = count < 1 ? 1 : count;
    while (count > 1 && !(static_cast<float>(count) * f <= limit)) --count;
    while (count < kSpectrumSize - 1 && static_cast<float>(count + 1) * f <= limit) ++count;
    // The peaks only matter for harmonics near and above F5.
    const float peaksFrom = 0.7f * F[4];
    const bool peaks = chain.peaksOn();

    constexpr int kWidth = 16;
    float acc[kWidth] = {};
    for (int i = 1; i <= count; i += kWidth) {
        // The last run reaches past the count with powers of 0; the runs before it read theirs as they are.
        float p[kWidth];
        if (i + kWidth - 1 <= count) {
            for (int l = 0; l < kWidth; ++l) p[l] = powers.power[i + l];
        } else {
            for (int l = 0; l < kWidth; ++l) p[l] = i + l <= count ? powers.power[i + l] : 0.0f;
        }
        float h[kWidth];
        for (int l = 0; l < kWidth; ++l) {
            const float x = static_cast<float>(i + l) * f;
            h[l] = chain.shelfCascade(x * x);
        }
        if (peaks && static_cast<float>(i) * f > peaksFrom) {
            for (int l = 0; l < kWidth; ++l) {
                const float x = static_cast<float>(i + l) * f;
                h[l] += chain.peaks(x * x);
            }
        } else if (peaks && static_cast<float>(i + kWidth - 1) * f > peaksFrom) {
            // The run where the peaks come in: worked out for every harmonic and kept (times 1) above the
            // threshold, so that it stays vector code; below it they add 0, which leaves the response as it was.
            for (int l = 0; l < kWidth; ++l) {
                const float x = static_cast<float>(i + l) * f;
                const float keep = x > peaksFrom ? 1.0f : 0.0f;
                h[l] += chain.peaks(x * x) * keep;
            }
        }
        for (int l = 0; l < kWidth; ++l) acc[l] += h[l] * p[l];
    }
    float through = 0.0f;
    for (int l = 0; l < kWidth; ++l) through += acc[l];
    return PulsePower{through, powers.sum[count]};
}

// The breath noise's power through the chain (tuned formants F, BW), per unit of white noise density: each
// resonance's peak power times its equivalent noise bandwidth (pi/2 BW), weighted by the noise's 200 Hz
// high-pass, plus the noise passed below the first formant and the Air peaks' share.
inline float noisePower(ChainResponse& chain, const float (&F)[kFormants], const float (&BW)[kFormants]) {
    chain.setFormants(F, BW);
    float n = 0.0f;
    for (int k = 0; k < kFormants; ++k) {
        const float x2 = F[k] * F[k];
        n += chain.shelf(x2) * chain.cascade(x2) * (x2 / (x2 + 40000.0f)) * 1.5707963f * BW[k];
    }
    const float half = F[0] * 0.5f;
    n += (F[0] - 200.0f * std::atan(F[0] / 200.0f)) * chain.shelf(half * half);
    return n + chain.peakNoise();
}

// What the control tick hands the normaliser of one voice: the Air stage all voices share, the pulse's
// harmonic powers and the tick's laws.
struct NormaliserInputs {
    const AirStage* air;
    bool airPeaksOn;
    const HarmonicPowers* powers;
    float effort;    // percent
    float vibDepth;  // the vibrato's present depth (its fade-in times Vib Depth), semitones
    float pulseMix, noiseMix, noiseNorm;  // the breath law
    float ensemble;  // the outer singers' weight
    float riseC;     // a rising gain's step per tick: a 30 ms time constant
    float sampleRate;
};

// Whether what the voice sings has moved audibly since its last normalisation.
inline bool changedSinceNormalised(const Voice& voice, const NormaliserInputs& in) {
    if (std::fabs(voice.f0 - voice.lastF0) > 0.01f * voice.lastF0) return true;
    if (std::fabs(voice.logF0Sm - voice.lastLogF0) > 0.014427f) return true;  // about 1 %
    for (int n = 0; n < kFormants; ++n) {
        if (std::fabs(voice.freq[n] - voice.lastFreq[n]) > 0.01f * voice.lastFreq[n]) return true;
        if (std::fabs(voice.bw[n] - voice.lastBw[n]) > 0.01f * voice.lastBw[n]) return true;
    }
    if (std::fabs(in.effort - voice.lastEffort) > 0.5f) return true;
    if (std::fabs(in.vibDepth - voice.lastVibDepth) > 0.02f) return true;
    return std::fabs(in.air->peakGain - voice.lastAirGain) > zel::greater(0.05f, voice.lastAirGain) * 0.01f;
}

// The gains that bring the voice's pulse, and its breath, each alone to an RMS of 0.2 through its chain.
inline void normalise(Voice& voice, const NormaliserInputs& in) {
    ChainResponse chain(*in.air, in.airPeaksOn, voice.airFreq, voice.airBw);
    const float dv = in.vibDepth;
    float through = 0.0f;
    float bare = 0.0f;
    if (dv > 0.01f && voice.f0 > 0.5f * std::fmin(voice.tunedBw[0], voice.tunedBw[1])) {
        // The vibrato sweeps harmonics across the formants: average the power over five pitches of its swing.
        static constexpr float kAt[5] = {-1.0f, -0.70710677f, 0.0f, 0.70710677f, 1.0f};
        static constexpr float kWeight[5] = {0.125f, 0.25f, 0.25f, 0.25f, 0.125f};
        const float sung = voice.pitchSm.of(voice.logF0Sm);
        for (int j = 0; j < 5; ++j) {
            const float r = std::exp2(kAt[j] * dv / 12.0f);
            float tf[kFormants];
            float tb[kFormants];
            tuneFormants(voice.freq, voice.bw, sung * r, in.pulseMix, in.sampleRate, tf, tb);
            const PulsePower pp = pulsePower(chain, *in.powers, voice.f0 * r, tf, tb, voice.airFreq[2], in.sampleRate);
            through += kWeight[j] * pp.through;
            bare += kWeight[j] * pp.bare;
        }
    } else {
        const PulsePower pp =
            pulsePower(chain, *in.powers, voice.f0, voice.tunedFreq, voice.tunedBw, voice.airFreq[2], in.sampleRate);
        through = pp.through;
        bare = pp.bare;
    }
    // RMS 0.2 through the chain, but never more than 6.32 times the gain that brings the bare pulse to 1.
    voice.pulseTarget =
        std::fmin(0.2f / std::sqrt(std::fmax(through, 1e-12f)), 6.32f / std::sqrt(std::fmax(bare, 1e-12f)));
    // Unit-variance white noise has 2 / sampleRate of power per hertz.
    const float noise = noisePower(chain, voice.tunedFreq, voice.tunedBw);
    voice.noiseTarget = 0.2f / std::sqrt(std::fmax(2.0f * noise / in.sampleRate, 1e-12f));

    voice.lastF0 = voice.f0;
    voice.lastLogF0 = voice.logF0Sm;
    voice.lastVibDepth = dv;
    voice.lastEffort = in.effort;
    voice.lastAirGain = in.air->peakGain;
    for (int n = 0; n < kFormants; ++n) {
        voice.lastFreq[n] = voice.freq[n];
        voice.lastBw[n] = voice.bw[n];
    }
    if (voice.firstTick) {
        voice.pulseGain = voice.pulseTarget;
        voice.noiseGain = voice.noiseTarget;
        voice.firstTick = false;
    }
}

// Gains rise with a 30 ms time constant and fall at once; a fall drains the resonators' stored energy by
// the same power ratio over the next 16 samples, so a louder chain's ringing does not outlast its input.
inline void updateGains(Voice& voice, bool first, const NormaliserInputs& in) {
    const float pOld = voice.pulseGain;
    const float nOld = voice.noiseGain;
    voice.pulseGain = pOld > voice.pulseTarget ? voice.pulseTarget : pOld + (voice.pulseTarget - pOld) * in.riseC;
    voice.noiseGain = nOld > voice.noiseTarget ? voice.noiseTarget : nOld + (voice.noiseTarget - nOld) * in.riseC;
    voice.stateDecay = 1.0f;
    const bool pulseFell = voice.pulseGain < pOld;
    const bool noiseFell = voice.noiseGain < nOld;
    if (!first && (pulseFell || noiseFell)) {
        const float j = pulseFell && pOld > 0.0f ? voice.pulseGain / pOld : 1.0f;
        const float k = noiseFell && nOld > 0.0f ? voice.noiseGain / nOld : 1.0f;
        const float m = in.pulseMix * in.pulseMix * j * j + in.noiseMix * in.noiseMix * k * k;
        if (m < 0.998f) voice.stateDecay = std::pow(m, 0.03125f);
    }
    const float e = std::sqrt(2.0f * in.ensemble * in.ensemble + 1.0f);  // the singers' summed power
    voice.pulseStart = voice.pulseEnd;
    voice.noiseStart = voice.noiseEnd;
    voice.pulseEnd = voice.pulseGain * in.pulseMix / e;
    voice.noiseEnd = voice.noiseGain * in.noiseMix / e * in.noiseNorm;
    if (first) {
        voice.pulseStart = voice.pulseEnd;
        voice.noiseStart = voice.noiseEnd;
    }
}

}  // namespace zel::vowel
