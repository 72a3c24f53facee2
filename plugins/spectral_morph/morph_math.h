// Branch-free approximations of the functions the morph evaluates for every bin of every frame (log, exp,
// square root, sine and cosine; atan2 is the phase vocoder's, zel::fastAtan2), accurate to a few parts in 10^7,
// as the float library functions are in practice.
// Written in plain arithmetic and selects so that a loop over the bins compiles to vector instructions, which
// calls into the maths library prevent. Selections between computed values go through zel::pickFloat.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "zel_stft.h"

namespace morph {

inline float bitsToFloat(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline std::uint32_t floatToBits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Natural log of a positive normal float (callers keep x within [1e-37, 1e37]).
inline float fastLn(float x) {
    const std::uint32_t bits = floatToBits(x);
    // x = m 2^e with m in [1, 2), then m halved above sqrt 2 so that (m - 1) / (m + 1) stays within +-0.172.
    float m = bitsToFloat((bits & 0x007FFFFFu) | 0x3F800000u);
    float e = static_cast<float>(static_cast<int>(bits >> 23) - 127);
    const bool high = m > 1.41421356f;
    m = zel::pickFloat(high, m * 0.5f, m);
    e = zel::pickFloat(high, e + 1.0f, e);
    // ln m = 2 atanh t.
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float lnM = t * (2.0f + t2 * (0.66666667f + t2 * (0.4f + t2 * (0.28571429f + t2 * 0.22222222f))));
    return e * 0.69314718f + lnM;
}

// 2^x for x within [-120, 120].
inline float fastExp2(float x) {
    // The nearest whole number: adding and taking away 1.5 x 2^23 rounds to it.
    const float n = (x + 12582912.0f) - 12582912.0f;
    const float f = (x - n) * 0.69314718f;  // within +-0.347
    const float p =
        1.0f +
        f * (1.0f + f * (0.5f + f * (0.16666667f + f * (0.041666667f + f * (0.0083333333f + f * 0.0013888889f)))));
    return p * bitsToFloat(static_cast<std::uint32_t>(static_cast<int>(n) + 127) << 23);
}

// e^x for x within [-80, 80].
inline float fastExp(float x) { return fastExp2(x * 1.44269504f); }

// Square root of a finite x >= 0: half the exponent for a first guess (within 4 %), then two Newton steps.
inline float fastSqrt(float x) {
    float y = bitsToFloat(0x1FBD1DF5u + (floatToBits(x) >> 1));
    y = 0.5f * (y + x / y);
    y = 0.5f * (y + x / y);
    return zel::pickFloat(x > 0.0f, y, 0.0f);
}

// Sine and cosine of a phase of any size up to some thousands of turns.
inline void fastSinCos(float x, float& s, float& c) {
    // The nearest whole number of turns taken away (2 pi in two parts, so the remainder keeps its precision),
    // then folded into [-pi/2, pi/2], where the series converge fast: sin(pi - x) = sin x, cos(pi - x) = -cos x.
    const float turns = (x * 0.15915494f + 12582912.0f) - 12582912.0f;
    x = (x - turns * 6.28125f) - turns * 0.0019353072f;
    const bool pastRight = x > zel::kHalfPi;
    const bool pastLeft = x < -zel::kHalfPi;
    const float folded = zel::pickFloat(pastRight, zel::kPi - x, zel::pickFloat(pastLeft, -zel::kPi - x, x));
    const float sign = zel::pickFloat(pastRight | pastLeft, -1.0f, 1.0f);
    const float z = folded * folded;
    s = folded * (1.0f + z * (-0.16666667f + z * (0.0083333333f + z * (-1.9841270e-4f + z * (2.7557319e-6f +
                                                                                            z * -2.5052108e-8f)))));
    c = sign * (1.0f + z * (-0.5f + z * (0.041666667f + z * (-0.0013888889f + z * (2.4801587e-5f +
                                                                                  z * -2.7557319e-7f)))));
}

}  // namespace morph
