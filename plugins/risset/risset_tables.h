// The Risset's read-only tables: the sine, the band-limited Triangle, Saw and Square for every octave band,
// and the curves the pulses and the rhythm window read. They depend on the rate alone, so the instances at one
// rate share one set, built on the first create at that rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <mutex>

#include "zel_fft.h"

namespace risset {

constexpr int kTableSize = 2048;
constexpr int kBands = 11;  // octave bands of the band-limited tables, from 20 Hz up
constexpr int kCurveSize = 1024;

enum Wave { kSine = 0, kTriangle = 1, kSaw = 2, kSquare = 3, kAir = 4 };
enum CurveIndex { kRiseCurve, kFallCurve, kExpCurve, kBellCurve };

// The 2048-point transform behind the band tables; built once, thread-safely, on the first create.
inline const zel::Fft& waveFft() {
    static const zel::Fft fft = [] {
        zel::Fft f;
        f.init(kTableSize);
        return f;
    }();
    return fft;
}

// Harmonic l's sine amplitude in each tonal wave (Triangle, Saw, Square).
inline double harmonicCoef(int wave, int l) {
    switch (wave) {
        case kTriangle:
            if (l % 2 == 0) return 0.0;
            return (((l - 1) / 2) % 2 == 0 ? 1.0 : -1.0) / (static_cast<double>(l) * l);
        case kSaw: return 1.0 / l;
        case kSquare: return l % 2 == 0 ? 0.0 : 1.0 / l;
        default: return 0.0;
    }
}

struct Tables {
    float sine[kTableSize + 1];
    // [Triangle, Saw, Square][octave band]: each band keeps only the harmonics below Nyquist for the highest
    // fundamental it serves, and every table has the RMS of a unit sine, so waves switch at equal loudness.
    float bands[3][kBands][kTableSize + 1];
    float curves[4][kCurveSize + 1];

    void build(float sampleRate) {
        for (int i = 0; i <= kTableSize; ++i)
            sine[i] = static_cast<float>(std::sin(6.283185307179586 * (i % kTableSize) / kTableSize));

        const zel::Fft& fft = waveFft();
        float re[kTableSize];
        float im[kTableSize];
        for (int w = 0; w < 3; ++w) {
            for (int k = 0; k < kBands; ++k) {
                const double top = std::exp2(k + 1) * 20.0;  // the band serves fundamentals below this
                const double harmonics = std::trunc(static_cast<double>(sampleRate) * 0.5 / top);
                const int count = static_cast<int>(std::clamp(harmonics, 1.0, 1023.0));
                std::fill(re, re + kTableSize, 0.0f);
                std::fill(im, im + kTableSize, 0.0f);
                for (int l = 1; l <= count; ++l) {
                    const float c = static_cast<float>(harmonicCoef(w + 1, l));
                    im[l] = -c;
                    im[kTableSize - l] = c;
                }
                fft.inverse(re, im);
                float* table = bands[w][k];
                double sum = 0.0;
                for (int n = 0; n < kTableSize; ++n) {
                    table[n] = re[n] * (1.0f / kTableSize);
                    sum += static_cast<double>(table[n]) * table[n];
                }
                const double rms = std::sqrt(sum / kTableSize);
                const float gain = rms > 0.0 ? static_cast<float>(0.7071067811865476 / rms) : 0.0f;
                for (int n = 0; n < kTableSize; ++n) table[n] *= gain;
                table[kTableSize] = table[0];
            }
        }

        const double e6 = std::exp(-6.0);
        for (int e = 0; e <= kCurveSize; ++e) {
            const double x = static_cast<double>(e) / kCurveSize;
            const double s = std::sin(3.141592653589793 * x);
            curves[kRiseCurve][e] = static_cast<float>(0.5 - 0.5 * std::cos(3.141592653589793 * x));
            curves[kFallCurve][e] = static_cast<float>(0.5 + 0.5 * std::cos(3.141592653589793 * x));
            curves[kExpCurve][e] = static_cast<float>((std::exp(-6.0 * x) - e6) / (1.0 - e6));
            curves[kBellCurve][e] = static_cast<float>(s * s);
        }
        curves[kFallCurve][kCurveSize] = 0.0f;
        curves[kExpCurve][kCurveSize] = 0.0f;
        curves[kBellCurve][0] = 0.0f;
        curves[kBellCurve][kCurveSize] = 0.0f;
    }

    float curveAt(int curve, float x) const {
        const float* t = curves[curve];
        if (!(x > 0.0f)) return t[0];
        const float p = std::min(x, 1.0f) * kCurveSize;
        const int i = static_cast<int>(p);
        if (i > kCurveSize - 1) return t[kCurveSize];
        return t[i] + (t[i + 1] - t[i]) * (p - static_cast<float>(i));
    }

    // The table a partial of octave band `band` reads for `wave`; null for Air, which is noise.
    const float* waveTable(int wave, int band) const {
        if (wave == kSine) return sine;
        if (wave >= kTriangle && wave <= kSquare) return bands[wave - 1][band];
        return nullptr;
    }
};

// Instances at the same rate read the same tables, built on the first create at that rate. The library keeps
// tables for this many rates at once; an instance at a further rate builds its own.
constexpr int kSharedRates = 4;

inline const Tables* sharedTables(float sampleRate) {
    static std::mutex mutex;
    static Tables slots[kSharedRates];
    static float rates[kSharedRates] = {};
    const std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kSharedRates; ++i)
        if (rates[i] == sampleRate) return &slots[i];
    for (int i = 0; i < kSharedRates; ++i) {
        if (rates[i] != 0.0f) continue;
        slots[i].build(sampleRate);
        rates[i] = sampleRate;
        return &slots[i];
    }
    return nullptr;
}

// One point of a wave table at phase [0, 1), linearly interpolated.
inline float readWave(const float* t, float phase) {
    const float p = phase * kTableSize;
    int i = static_cast<int>(p);
    if (i > kTableSize - 1) i = kTableSize - 1;
    return t[i] + (t[i + 1] - t[i]) * (p - static_cast<float>(i));
}

}  // namespace risset
