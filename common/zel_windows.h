// Grain envelopes: the five shapes the Window parameter offers (in kWindowNames order), tabulated over a
// grain's progress, with the mean of each shape so dense clouds can be levelled.
#pragma once

#include <cmath>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "zel_params.h"

namespace zel {

inline constexpr const char* kWindowNames[] = {"Hann", "Triangle", "Trapezoid", "Expodec", "Rexpodec"};

// The shared Window row of the granular plug-ins.
constexpr Param windowParam(const char* description) { return intParam("Window", 0, kWindowNames, description); }

struct WindowTable {
    static constexpr int kShapes = 5;
    static constexpr int kLast = 2048;  // point index of a grain's end; the tables hold kLast + 1 points

    float table[kShapes][kLast + 1];  // 0 Hann, 1 Triangle, 2 Trapezoid, 3 Expodec, 4 Rexpodec
    float mean[kShapes];

    // Computed in float on purpose: the means and the grains' levels rest on exactly these points.
    void build() {
        for (int i = 0; i <= kLast; ++i) {
            const float x = static_cast<float>(i) * (1.0f / 2048.0f);
            table[0][i] = 0.5f - 0.5f * std::cos(x * 6.2831855f);
            table[1][i] = 1.0f - std::fabs(2.0f * x - 1.0f);
            table[2][i] = x < 0.15f ? x / 0.15f : (x > 0.85f ? (1.0f - x) / 0.15f : 1.0f);
            // A 2 % linear attack, then an exponential fall to exp(-6); Rexpodec is its mirror image.
            table[3][i] = x < 0.02f ? x / 0.02f : std::exp((x - 0.02f) * -6.0f / 0.98f);
            table[4][i] = x > 0.98f ? (1.0f - x) / 0.02f : std::exp((0.98f - x) * -6.0f / 0.98f);
        }
        for (int w = 0; w < kShapes; ++w) {
            // Every grain starts and ends in silence, also the exponential ones that would not reach 0.
            table[w][0] = 0.0f;
            table[w][kLast] = 0.0f;
            double sum = 0.0;
            for (int i = 0; i <= kLast; ++i) sum += table[w][i];
            mean[w] = static_cast<float>(sum / (kLast + 1));
        }
    }

    // The amplitude of shape w at a grain's progress (0 to 1). Out-of-range and NaN progress read the ends.
    float at(int w, float phase) const {
        // Held by a minimum and a maximum rather than by branches, as it is read for every grain every sample. NaN
        // reads point kLast, which holds the same 0 as point 0.
        const float p = phase * static_cast<float>(kLast);
#if defined(__SSE__)
        // minss and maxss hold it exactly as the comparisons below do (minss keeps kLast for NaN).
        const __m128 below = _mm_min_ss(_mm_set_ss(p), _mm_set_ss(static_cast<float>(kLast)));
        const __m128 held = _mm_max_ss(below, _mm_setzero_ps());
        return table[w][_mm_cvtt_ss2si(held)];
#else
        const float below = p < static_cast<float>(kLast) ? p : static_cast<float>(kLast);
        const float held = below > 0.0f ? below : 0.0f;
        return table[w][static_cast<int>(held)];
#endif
    }

    // One table for the whole library, built on the first call (thread-safe). Call it from a constructor,
    // never first from the mixer thread: building takes some ten thousand exp and cos calls.
    static const WindowTable& shared() {
        static const WindowTable instance = [] {
            WindowTable t{};
            t.build();
            return t;
        }();
        return instance;
    }
};

}  // namespace zel
