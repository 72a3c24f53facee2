// The Vowel's vocal tract: an Air high shelf, then five resonant low-passes in series, one per formant, and in
// parallel with both three Air peaks above the fifth formant, fed from the bare source. The formants come from
// a table of four choir parts and five vowels, blended in the log domain by the voice's part weights and vowel
// position, moved by Formant Shift, widened or narrowed by Focus, then tuned against the sung pitch so that a
// high voice never sings below its first formant.
#pragma once

#include <cmath>

#include "zel_fmod_plugin.h"

namespace zel::vowel {

constexpr int kParts = 4;  // Soprano, Alto, Tenor, Bass
constexpr int kVowels = 5;  // u, o, a, e, i
constexpr int kFormants = 5;
constexpr int kAirPeaks = 3;

// By part and vowel: F1 to F5, then BW1 to BW5, in hertz.
inline constexpr float kFormantTable[kParts][kVowels][10] = {
    {
        {325, 700, 2700, 3800, 4950, 50, 60, 170, 180, 200},
        {450, 800, 2830, 3800, 4950, 70, 80, 100, 130, 135},
        {800, 1150, 2900, 3900, 4950, 80, 90, 120, 130, 140},
        {350, 2000, 2800, 3600, 4950, 60, 100, 120, 150, 200},
        {270, 2140, 2950, 3900, 4950, 60, 90, 100, 120, 120},
    },
    {
        {325, 700, 2530, 3500, 4950, 50, 60, 170, 180, 200},
        {450, 800, 2830, 3500, 4950, 70, 80, 100, 130, 135},
        {800, 1150, 2800, 3500, 4950, 80, 90, 120, 130, 140},
        {400, 1600, 2700, 3300, 4950, 60, 80, 120, 150, 200},
        {350, 1700, 2700, 3700, 4950, 50, 100, 120, 150, 200},
    },
    {
        {350, 600, 2700, 2900, 3300, 40, 60, 100, 120, 120},
        {400, 800, 2600, 2800, 3000, 40, 80, 100, 120, 120},
        {650, 1080, 2650, 2900, 3250, 80, 90, 120, 130, 140},
        {400, 1700, 2600, 3200, 3580, 70, 80, 100, 120, 120},
        {290, 1870, 2800, 3250, 3540, 40, 90, 100, 120, 120},
    },
    {
        {350, 600, 2400, 2675, 2950, 40, 80, 100, 120, 120},
        {400, 750, 2400, 2600, 2900, 40, 80, 100, 120, 120},
        {600, 1040, 2250, 2450, 2750, 60, 70, 110, 120, 130},
        {400, 1620, 2400, 2800, 3100, 40, 80, 100, 120, 120},
        {250, 1750, 2600, 3050, 3340, 60, 90, 100, 120, 120},
    },
};

// The table in log2 hertz, where the blends run; the same for every instance, so built once.
struct FormantLogs {
    float freq[kParts][kVowels][kFormants];
    float bw[kParts][kVowels][kFormants];

    static const FormantLogs& shared() {
        static const FormantLogs logs = [] {
            FormantLogs l{};
            for (int p = 0; p < kParts; ++p)
                for (int v = 0; v < kVowels; ++v)
                    for (int n = 0; n < kFormants; ++n) {
                        l.freq[p][v][n] = std::log2(kFormantTable[p][v][n]);
                        l.bw[p][v][n] = std::log2(kFormantTable[p][v][kFormants + n]);
                    }
            return l;
        }();
        return logs;
    }
};

// The voice's untuned formants at a vowel position (0 u .. 100 i) for its part weights. Shift moves frequencies
// and bandwidths together (a smaller or larger throat); Focus scales only the bandwidths, 4x at 0 to 1/4 at 100.
inline void blendFormants(const FormantLogs& logs, const float (&partWeights)[kParts], float position,
                          float shiftSemitones, float focusPercent, float (&freq)[kFormants],
                          float (&bw)[kFormants]) {
    const float x = position / 25.0f;
    int e = static_cast<int>(x);
    e = e < 0 ? 0 : (e > 3 ? 3 : e);
    float f = x - static_cast<float>(e);
    f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
    float lf[kFormants] = {};
    float lb[kFormants] = {};
    for (int q = 0; q < kParts; ++q) {
        const float w = partWeights[q];
        if (!(w > 1e-5f)) continue;  // a part faded out of a part change costs nothing
        for (int n = 0; n < kFormants; ++n) {
            const float f0 = logs.freq[q][e][n];
            const float b0 = logs.bw[q][e][n];
            lf[n] += w * (f0 + (logs.freq[q][e + 1][n] - f0) * f);
            lb[n] += w * (b0 + (logs.bw[q][e + 1][n] - b0) * f);
        }
    }
    const float sh = shiftSemitones / 12.0f;
    const float fw = (50.0f - focusPercent) / 25.0f;
    for (int n = 0; n < kFormants; ++n) {
        freq[n] = std::exp2(lf[n] + sh);
        bw[n] = std::exp2(lb[n] + sh + fw);
    }
}

// The formants a voice sings at pitch f: when the pitch climbs past the first formant, F1 is lifted to about
// 1.1 f (by the share of pitched sound, pulseMix), and the formants above are pushed up in turn so they keep
// their order; every formant is then held below 0.45 of the sample rate (its bandwidth widened by the same
// ratio) and above 20 Hz, and every bandwidth within [15 Hz, 2 F].
inline void tuneFormants(const float (&freq)[kFormants], const float (&bw)[kFormants], float f, float pulseMix,
                         float sampleRate, float (&tf)[kFormants], float (&tb)[kFormants]) {
    for (int n = 0; n < kFormants; ++n) {
        tf[n] = freq[n];
        tb[n] = bw[n];
    }
    if (f / tf[0] > 0.9f && pulseMix > 0.0f) {
        // The lift is complete a semitone above 0.9 F1 (0.053516828 = 0.9 x (2^(1/12) - 1)).
        float t = (f / tf[0] - 0.9f) / 0.053516828f;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        const float c = tf[0] + smoothstep(t) * pulseMix * (1.1f * f - tf[0]);
        if (c > tf[0]) tf[0] = c;
        if (tf[1] < 1.4f * tf[0]) tf[1] = 1.4f * tf[0];
        // A formant is pushed only when the one below it was itself raised.
        for (int n = 2; n < kFormants; ++n)
            if (tf[n - 1] > freq[n - 1] && tf[n] < 1.15f * tf[n - 1]) tf[n] = 1.15f * tf[n - 1];
    }
    const float top = 0.45f * sampleRate;
    for (int n = 0; n < kFormants; ++n) {
        if (tf[n] > top) {
            tb[n] = tb[n] * tf[n] / top;
            tf[n] = top;
        }
        if (tf[n] < 20.0f) tf[n] = 20.0f;
        tb[n] = tb[n] < 15.0f ? 15.0f : std::fmin(2.0f * tf[n], tb[n]);
    }
}

// What Air sets for every voice: the high shelf from 2.5 kHz (moved by Formant Shift) and the gain of the
// three peaks. Air 0 is flat and peakless, 50 a 12 dB lift, 100 an 18 dB lift with the peaks at full.
struct AirStage {
    float peakGain = 0.0f;
    float shelfA = 1.0f;  // the shelf's amplitude A; its top gain is A^2
    float shelfFreq = 2500.0f;
    SvfCoefs shelf{};
    float m0 = 1.0f, m1 = 0.0f, m2 = 0.0f;

    void set(float air, float shiftSemitones, float sampleRate) {
        float h = air * 2.0f;
        h = h < 0.0f ? 0.0f : (h > 2.0f ? 2.0f : h);
        peakGain = 0.1f * h * h;
        const float u = h < 1.0f ? h : (h - 1.0f) * 0.5f + 1.0f;
        shelfA = std::pow(10.0f, u * 12.0f / 40.0f);
        const float fc = 2500.0f * std::exp2(shiftSemitones / 12.0f);
        shelfFreq = fc < 100.0f ? 100.0f : std::fmin(fc, 0.4f * sampleRate);
        const float g = std::tan(3.1415927f * shelfFreq / sampleRate) * std::sqrt(shelfA);
        shelf = SvfCoefs::fromG(g, 1.4142271f);  // 1 / 0.7071, not sqrt 2
        m0 = shelfA * shelfA;
        m1 = shelf.k * (1.0f - shelfA) * shelfA;
        m2 = 1.0f - shelfA * shelfA;
    }
};

constexpr int kLanes = 4;  // one per voice

// The four voices' tracts side by side, one lane per voice, so that every filter stage runs for all voices at
// once. A lane whose voice is off holds zero states and sees zero input, so it stays silent. The states are
// flushed to zero below 1e-20 once per control tick (flush()) rather than at every stage and sample: a
// resonator left to decay is cleared within 16 samples, long before it could spend time among the
// subnormals, at a sixteenth of the cost.
struct Tracts {
    static constexpr int kShelf = 0;
    static constexpr int kFirstFormant = 1;
    static constexpr int kFirstPeak = kFirstFormant + kFormants;
    static constexpr int kStages = kFirstPeak + kAirPeaks;

    alignas(16) float ic1[kStages][kLanes] = {};
    alignas(16) float ic2[kStages][kLanes] = {};
    alignas(16) float a1[kStages][kLanes] = {};
    alignas(16) float a2[kStages][kLanes] = {};
    alignas(16) float a3[kStages][kLanes] = {};
    alignas(16) float peakK[kAirPeaks][kLanes] = {};  // k x band of a peak is a band-pass of unity peak gain
    alignas(16) float decay[kLanes] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool decaying = false;
    // The shelf's output mix and the peaks' gain, the same for every voice.
    float m0 = 1.0f, m1 = 0.0f, m2 = 0.0f;
    float peakGain = 0.0f;
    bool peaksOn = false;

    void setStage(int stage, int v, const SvfCoefs& c) {
        a1[stage][v] = c.a1;
        a2[stage][v] = c.a2;
        a3[stage][v] = c.a3;
    }

    void setAir(const AirStage& air, bool on) {
        for (int v = 0; v < kLanes; ++v) setStage(kShelf, v, air.shelf);
        m0 = air.m0;
        m1 = air.m1;
        m2 = air.m2;
        peakGain = air.peakGain;
        peaksOn = on;
    }

    // Resonances at the tuned formants, each with Q = frequency / bandwidth.
    void setFormants(int v, const float (&tf)[kFormants], const float (&tb)[kFormants], float sampleRate) {
        for (int n = 0; n < kFormants; ++n)
            setStage(kFirstFormant + n, v, SvfCoefs::fromG(std::tan(3.1415927f * tf[n] / sampleRate), tb[n] / tf[n]));
    }

    // The Air peaks sit 1100, 2200 and 3300 Hz above the tuned F5, times `shift` (Formant Shift as a ratio), a
    // fourteenth of their frequency wide times `widen` (Focus as a ratio), held below 0.45 of the sample rate.
    void setPeaks(int v, float tunedF5, float shift, float widen, float sampleRate, float (&freq)[kAirPeaks],
                  float (&bw)[kAirPeaks]) {
        const float top = 0.45f * sampleRate;
        for (int j = 0; j < kAirPeaks; ++j) {
            float r = static_cast<float>(j + 1) * 1100.0f * shift + tunedF5;
            float s = r / 14.0f * widen;
            if (r > top) {
                s = s * r / top;
                r = top;
            }
            const float u = s < 15.0f ? 15.0f : std::fmin(2.0f * r, s);
            freq[j] = r;
            bw[j] = u;
            const SvfCoefs c = SvfCoefs::fromG(std::tan(3.1415927f * r / sampleRate), u / r);
            setStage(kFirstPeak + j, v, c);
            peakK[j][v] = c.k;
        }
    }

    // `count` samples of every lane: the shelf, the five formants in series, the peaks in parallel from the
    // input. The states stay in locals for the run.
    template <int N>
    void run(const float (&x)[N][kLanes], float (&y)[N][kLanes], int count) {
        alignas(16) float s1[kStages][kLanes];
        alignas(16) float s2[kStages][kLanes];
        for (int s = 0; s < kStages; ++s)
            for (int v = 0; v < kLanes; ++v) {
                s1[s][v] = ic1[s][v];
                s2[s][v] = ic2[s][v];
            }
        for (int j = 0; j < count; ++j) {
            if (decaying) {
                for (int s = 0; s < kStages; ++s)
                    for (int v = 0; v < kLanes; ++v) {
                        s1[s][v] *= decay[v];
                        s2[s][v] *= decay[v];
                    }
            }
            float band[kLanes];
            float low[kLanes];
            float cur[kLanes];
            stage(kShelf, s1, s2, x[j], band, low);
            for (int v = 0; v < kLanes; ++v) cur[v] = m0 * x[j][v] + m1 * band[v] + m2 * low[v];
            for (int n = 0; n < kFormants; ++n) {
                stage(kFirstFormant + n, s1, s2, cur, band, low);
                for (int v = 0; v < kLanes; ++v) cur[v] = low[v];
            }
            if (peaksOn) {
                float peaks[kLanes] = {};
                float weight = 1.0f;
                for (int p = 0; p < kAirPeaks; ++p) {
                    stage(kFirstPeak + p, s1, s2, x[j], band, low);
                    for (int v = 0; v < kLanes; ++v) peaks[v] += weight * (peakK[p][v] * band[v]);
                    weight *= 0.5f;
                }
                for (int v = 0; v < kLanes; ++v) cur[v] += peakGain * peaks[v];
            }
            for (int v = 0; v < kLanes; ++v) y[j][v] = cur[v];
        }
        for (int s = 0; s < kStages; ++s)
            for (int v = 0; v < kLanes; ++v) {
                ic1[s][v] = s1[s][v];
                ic2[s][v] = s2[s][v];
            }
    }

    void flush() {
        for (int s = 0; s < kStages; ++s)
            for (int v = 0; v < kLanes; ++v) {
                ic1[s][v] = flushTiny(ic1[s][v]);
                ic2[s][v] = flushTiny(ic2[s][v]);
            }
    }

    void clearStages(int v, int from, int to) {
        for (int s = from; s < to; ++s) ic1[s][v] = ic2[s][v] = 0.0f;
    }
    void clear(int v) { clearStages(v, 0, kStages); }
    void clearPeaks(int v) { clearStages(v, kFirstPeak, kStages); }

    // A voice whose tract has blown up (or turned NaN) is silenced rather than left ringing at full scale.
    void guard(int v) {
        for (int s = 0; s < kStages; ++s)
            if (!(std::fabs(ic1[s][v]) < 1e15f) || !(std::fabs(ic2[s][v]) < 1e15f)) {
                clear(v);
                return;
            }
    }

private:
    // The trapezoidal state-variable filter of one stage, for all lanes.
    void stage(int s, float (&s1)[kStages][kLanes], float (&s2)[kStages][kLanes], const float (&in)[kLanes],
               float (&band)[kLanes], float (&low)[kLanes]) const {
        for (int v = 0; v < kLanes; ++v) {
            const float t = in[v] - s2[s][v];
            band[v] = a2[s][v] * t + a1[s][v] * s1[s][v];
            low[v] = a3[s][v] * t + (a2[s][v] * s1[s][v] + s2[s][v]);
            s1[s][v] = 2.0f * band[v] - s1[s][v];
            s2[s][v] = 2.0f * low[v] - s2[s][v];
        }
    }
};

}  // namespace zel::vowel
