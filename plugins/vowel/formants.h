// The Vowel's vocal tract: an Air high shelf, then five resonant low-passes in series, one per formant, and in
// parallel with both three Air peaks above the fifth formant, fed from the bare source. The formants come from
// a table of four choir parts and five vowels, blended in the log domain by the voice's part weights and vowel
// position, moved by Formant Shift, widened or narrowed by Focus, then tuned against the sung pitch so that a
// high voice never sings below its first formant.
#pragma once

#include <cmath>

#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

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

inline constexpr const char* kStationNames[] = {"u", "o", "a", "e", "i"};

// The vowel's name where the value sits on one (within 0.12 of a station), else the pair it lies between.
inline void showVowel(char* valuestr, float value) {
    const float x = value >= 0.0f ? value / 25.0f : 0.0f;
    int n = static_cast<int>(x + 0.5f);
    if (std::fabs(x - static_cast<float>(n)) < 0.12f) {
        n = n > 4 ? 4 : n;
        zel::valueString(valuestr, "%.0f %% (%s)", static_cast<double>(value), kStationNames[n]);
    } else {
        int m = static_cast<int>(x);
        m = m > 3 ? 3 : m;
        zel::valueString(valuestr, "%.0f %% (%s-%s)", static_cast<double>(value), kStationNames[m],
                         kStationNames[m + 1]);
    }
}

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
        tb[n] = tb[n] < 15.0f ? 15.0f : zel::lesser(tb[n], 2.0f * tf[n]);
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

// The Air peaks sit 1100, 2200 and 3300 Hz above the tuned F5, times `shift` (Formant Shift as a ratio), a
// fourteenth of their frequency wide times `widen` (Focus as a ratio), held below 0.45 of the sample rate.
inline void placePeaks(float tunedF5, float shift, float widen, float sampleRate, float (&freq)[kAirPeaks],
                       float (&bw)[kAirPeaks]) {
    const float top = 0.45f * sampleRate;
    for (int j = 0; j < kAirPeaks; ++j) {
        float r = static_cast<float>(j + 1) * 1100.0f * shift + tunedF5;
        float s = r / 14.0f * widen;
        if (r > top) {
            s = s * r / top;
            r = top;
        }
        freq[j] = r;
        bw[j] = s < 15.0f ? 15.0f : zel::lesser(s, 2.0f * r);
    }
}

// The choir has at most four voices, each singing through its own tract.
constexpr int kMaxVoices = 4;

// How one voice's tract is tuned, written once over the sample type: its filters' coefficients, and how fast its
// states die away while the voice's normaliser winds it down. Set by the control tick, only read by the samples.
template <class T>
struct TractTuning {
    zel::SvfCoefsFor<T> shelfCoefs;
    zel::SvfCoefsFor<T> formantCoefs[kFormants];
    zel::SvfCoefsFor<T> peakCoefs[kAirPeaks];  // k x band of a peak is a band-pass of unity peak gain
    T decay = zel::filled<T>(1.0f);
};

// One voice's tract, written once over the sample type: the states of its filters.
template <class T>
struct Tract {
    zel::SvfFor<T> shelf;
    zel::SvfFor<T> formants[kFormants];
    zel::SvfFor<T> peaks[kAirPeaks];

    void scaleStates(T by) {
        auto scale = [by](zel::SvfFor<T>& f) {
            f.ic1eq *= by;
            f.ic2eq *= by;
        };
        scale(shelf);
        for (zel::SvfFor<T>& f : formants) scale(f);
        for (zel::SvfFor<T>& f : peaks) scale(f);
    }
};

// What Air sets alike for every voice: the shelf's output mix and the peaks' gain.
struct AirMix {
    float m0 = 1.0f, m1 = 0.0f, m2 = 0.0f;
    float peakGain = 0.0f;
    bool peaksOn = false;
};

// One sample of a tract: the shelf, the five formants in series, the peaks in parallel from the source x.
template <class T>
ZEL_KERNEL_INLINE T tractStep(Tract<T>& tract, const TractTuning<T>& tuning, T x, const AirMix& air) {
    const auto shelf = tract.shelf.step(x, tuning.shelfCoefs);
    T y = air.m0 * x + air.m1 * shelf.band + air.m2 * shelf.low;
    for (int n = 0; n < kFormants; ++n) y = tract.formants[n].step(y, tuning.formantCoefs[n]).low;
    if (air.peaksOn) {
        T peaks = zel::filled<T>(0.0f);
        float weight = 1.0f;
        for (int p = 0; p < kAirPeaks; ++p) {
            const zel::SvfCoefsFor<T>& c = tuning.peakCoefs[p];
            peaks += weight * (c.k * tract.peaks[p].step(x, c).band);
            weight *= 0.5f;
        }
        y += air.peakGain * peaks;
    }
    return y;
}

// The voices' tracts side by side, so that every filter stage runs for all voices at once. A voice that is off
// holds zero states and sees zero input, so it stays silent. The states are flushed to zero below 1e-20 once per
// control tick (flush()) rather than at every stage and sample: a resonator left to decay is cleared within 16
// samples, long before it could spend time among the subnormals, at a sixteenth of the cost.
class Tracts {
public:
    using Groups = zel::LaneGroups<Tract, kMaxVoices>;
    using Sample = Groups::Sample;  // a sample of every voice
    static_assert(Groups::kGroups == 1, "the voices' tracts run as one group");

    void setAir(const AirStage& air, bool on) {
        tuning_.shelfCoefs = zel::svfCoefsAs<Sample>(air.shelf);
        mix_.m0 = air.m0;
        mix_.m1 = air.m1;
        mix_.m2 = air.m2;
        mix_.peakGain = air.peakGain;
        mix_.peaksOn = on;
    }

    // Resonances at the tuned formants, each with Q = frequency / bandwidth, voice v's in lane v; the voices outside
    // `tuned` keep theirs. The formants and peaks move at every tick (vowel wander, vibrato), so their gains take
    // the short tangent rather than the library's, for all voices at once.
    void setFormants(const Sample (&freq)[kFormants], const Sample (&bw)[kFormants], zel::LaneMask tuned,
                     float sampleRate) {
        for (int n = 0; n < kFormants; ++n) setResonance(tuning_.formantCoefs[n], freq[n], bw[n], tuned, sampleRate);
    }
    void setPeaks(const Sample (&freq)[kAirPeaks], const Sample (&bw)[kAirPeaks], zel::LaneMask tuned,
                  float sampleRate) {
        for (int j = 0; j < kAirPeaks; ++j) setResonance(tuning_.peakCoefs[j], freq[j], bw[j], tuned, sampleRate);
    }

    // How fast each voice's states die away per sample, 1 for not at all.
    void setDecays(const float (&decay)[kMaxVoices]) {
        decaying_ = false;
        for (int v = 0; v < kMaxVoices; ++v) {
            tuning_.decay[v] = decay[v];
            decaying_ = decaying_ || decay[v] < 1.0f;
        }
    }

    // `count` samples of every voice.
    template <int N>
    void run(const Sample (&x)[N], Sample (&y)[N], int count) {
        const TractTuning<Sample>& tuning = tuning_;
        groups_.run(0, [&](Tract<Sample>& tract) {
            for (int j = 0; j < count; ++j) {
                if (decaying_) tract.scaleStates(tuning.decay);
                y[j] = tractStep(tract, tuning, x[j], mix_);
            }
        });
    }

    void flush() {
        forEachFilter([](zel::SvfFor<Sample>& f) {
            f.ic1eq = zel::flushTiny(f.ic1eq);
            f.ic2eq = zel::flushTiny(f.ic2eq);
        });
    }

    void clear(int v) {
        forEachFilter([v](zel::SvfFor<Sample>& f) { f.ic1eq[v] = f.ic2eq[v] = 0.0f; });
    }
    void clearPeaks(int v) {
        for (zel::SvfFor<Sample>& f : tracts().peaks) f.ic1eq[v] = f.ic2eq[v] = 0.0f;
    }

    // A voice of `which` whose tract has blown up (or turned NaN) is silenced rather than left ringing at full
    // scale.
    void guard(zel::LaneMask which) {
        const Sample limit = zel::filled<Sample>(1e15f);
        zel::LaneMask bounded = which;
        forEachFilter([&](zel::SvfFor<Sample>& f) {
            bounded = zel::both(bounded, zel::both(zel::lessThan(zel::absolute(f.ic1eq), limit),
                                                   zel::lessThan(zel::absolute(f.ic2eq), limit)));
        });
        const zel::LaneMask blown = zel::except(which, bounded);
        if (!zel::anyLane(blown)) return;
        const Sample zero = zel::filled<Sample>(0.0f);
        forEachFilter([&](zel::SvfFor<Sample>& f) {
            f.ic1eq = zel::select(blown, zero, f.ic1eq);
            f.ic2eq = zel::select(blown, zero, f.ic2eq);
        });
    }

private:
    Tract<Sample>& tracts() { return groups_.group(0); }

    static void setResonance(zel::SvfCoefsFor<Sample>& coefs, Sample freq, Sample bw, zel::LaneMask tuned,
                             float sampleRate) {
        const zel::SvfCoefsFor<Sample> c = zel::svfCoefsFromG(zel::svfGFastOf(freq, sampleRate), bw / freq);
        zel::takeLanes(coefs, c, tuned);
    }

    template <class F>
    void forEachFilter(F&& f) {
        Tract<Sample>& t = tracts();
        f(t.shelf);
        for (zel::SvfFor<Sample>& filter : t.formants) f(filter);
        for (zel::SvfFor<Sample>& filter : t.peaks) f(filter);
    }

    Groups groups_;
    TractTuning<Sample> tuning_{};
    AirMix mix_{};
    bool decaying_ = false;
};

}  // namespace zel::vowel
