// The phase vocoder of the spectral effects, bin by bin: a bin's magnitude and phase (by the library's atan2,
// or by one fast enough for every bin of every frame), its centre frequency, phase wrapping, and the
// instantaneous frequency from how far the phase moved over one hop against the bin centre's advance. The hop
// is a quarter of the frame at every frame size, so bin k's centre always advances by k pi / 2 per hop;
// frequencies in radians per sample take 1 / hop (`perHop`, 1/1024 for the 4096-sample frame). The transform,
// the rings and the peak-region map are in zel_stft.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "zel_dsp.h"

namespace zel {

// `a` where c holds, else `b`, by bit masks: a loop over bins that selects between computed values this way
// still compiles to vector instructions, where a conditional expression counts as control flow to the
// vectoriser (which then will not run the arithmetic of both arms).
inline float pickFloat(bool c, float a, float b) {
    std::uint32_t ua;
    std::uint32_t ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
    const std::uint32_t r = (ua & mask) | (ub & ~mask);
    float f;
    std::memcpy(&f, &r, sizeof f);
    return f;
}

// std::floor of a float, bit for bit, in arithmetic that vectorises (the library floor does not, on
// processors without a rounding instruction). Below 2^23, adding and taking away 2^23 rounds a magnitude to the
// nearest whole number; from 2^23 on every float is whole, and zeros, infinities and NaN come back as they are.
inline float floorWhole(float q) {
    constexpr float kWhole = 8388608.0f;
    const float a = std::fabs(q);
    const float nearest = (a + kWhole) - kWhole;
    const float r = pickFloat(q < 0.0f, -nearest, nearest);
    const float f = pickFloat(r > q, r - 1.0f, r);
    return pickFloat((a > 0.0f) & (a < kWhole), f, q);
}

// A phase brought into [-pi, pi) by whole turns. For |x| up to 3 pi this takes off exactly the one turn that
// subtracting or adding 2 pi once would, but at the float nearest 3 pi, from which it takes two (landing 2.4e-7
// below -pi).
inline float wrapPhase(float x) { return x - floorWhole((x + kPi) / kTwoPi) * kTwoPi; }

// How far bin k's centre frequency turns the phase in one hop: k x 2 pi x 1024 / 4096 = k pi / 2 (at every size,
// the hop being a quarter of the frame).
inline float binCentrePhase(int k) { return static_cast<float>(k) * kTwoPi * 1024.0f / 4096.0f; }

// The same turn brought into [-pi, pi), exactly: 0, pi/2, -pi or -pi/2. Far smaller than the full turn of the
// high bins (up to 1024 pi, where neighbouring floats lie 2.4e-4 radian apart), so a phase difference taken
// against it keeps its full precision.
inline float wrappedBinCentrePhase(int k) {
    // -pi + pi/2 is exactly -pi/2. Selections rather than a table, so that a loop over the bins vectorises.
    return pickFloat((k & 2) != 0, -kPi, 0.0f) + pickFloat((k & 1) != 0, kHalfPi, 0.0f);
}

// Bin k's centre frequency in radians per sample.
inline float binCentreFrequency(int k, float perHop = 0.0009765625f) { return binCentrePhase(k) * perHop; }

inline float binMagnitude(float re, float im) { return std::sqrt(re * re + im * im); }

// A bin's phase by the library's atan2, in [-pi, pi].
inline float binPhase(float re, float im) { return std::atan2(im, re); }

// atan2(y, x) in [-pi, pi], within 2.7e-7 radian of the exact angle (about as close as the library's float
// atan2) and 0 at the origin; branch-free, so that a loop over the bins compiles to vector instructions.
inline float fastAtan2(float y, float x) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const bool steep = ay > ax;
    const float hi = pickFloat(steep, ay, ax);
    const float lo = pickFloat(steep, ax, ay);
    // atan(lo / hi), and above tan(pi/8) pi/4 + atan((lo - hi) / (lo + hi)), so the series runs within +-0.415.
    const bool reduce = lo > 0.41421356f * hi;
    const float num = pickFloat(reduce, lo - hi, lo);
    const float den = pickFloat(reduce, lo + hi, pickFloat(hi > 0.0f, hi, 1.0f));
    const float t = num / den;
    const float z = t * t;
    float r = (((0.0805374449538f * z - 0.138776856032f) * z + 0.199777106478f) * z - 0.333329491539f) * z * t + t;
    r = pickFloat(reduce, r + 0.78539816f, r);
    r = pickFloat(steep, kHalfPi - r, r);
    r = pickFloat(x < 0.0f, kPi - r, r);
    return pickFloat(y < 0.0f, -r, r);
}

// Bin k's instantaneous frequency in radians per sample from its phases in two frames one hop apart: the
// deviation from the bin centre's advance, wrapped, plus that advance, over the hop.
inline float binFrequency(int k, float phase, float prevPhase, float perHop = 0.0009765625f) {
    const float expected = binCentrePhase(k);
    return (wrapPhase(phase - prevPhase - expected) + expected) * perHop;
}

// The same deviation from the bin centre's advance, in [-pi, pi), taken against the wrapped advance so that it
// keeps the phases' full precision at every bin (binFrequency loses the low bits of it to the size of the full
// advance at the high bins). (deviation + binCentrePhase(k)) x perHop is the frequency.
inline float binPhaseDeviation(int k, float phase, float prevPhase) {
    return wrapPhase(phase - prevPhase - wrappedBinCentrePhase(k));
}

}  // namespace zel
