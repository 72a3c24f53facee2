// Filters, saturating curves and the four-point interpolator shared by the plug-ins' per-sample loops.
// Everything is single-precision and inlinable; the states are plain aggregates, zero when value-initialised,
// so a plug-in's reset can clear them with reset() or by assigning {}.
//
// Every state that can decay on its own is flushed to exactly zero below 1e-20: a filter left ringing into
// silence must never walk through the subnormal range (slow on x86 without FTZ, which FMOD does not promise).
// A NaN or infinity fed in stays in the state until reset() clears it.
#pragma once

#include <cmath>

// The per-sample kernels are a few instructions each and run in the innermost loops of large functions, where a
// call per kernel would cost more than the arithmetic; GCC and Clang are told to inline them whatever the size
// of the caller.
#if defined(__GNUC__) || defined(__clang__)
#define ZEL_LANE_INLINE [[gnu::always_inline]] inline
#else
#define ZEL_LANE_INLINE inline
#endif

namespace zel {

// Damping of a Butterworth response (1/Q = sqrt 2), the default for every state-variable filter.
constexpr float kButterworthK = 1.4142135f;
// The dampings of the two state-variable sections whose cascade is a fourth-order Butterworth response.
inline constexpr float kButterworth4K[2] = {1.8477591f, 0.7653669f};

// Exactly zero below 1e-20, so a state decaying into silence never walks through the subnormals.
inline float flushTiny(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }
// The same on other sample types, defined with them: the lanes' in zel_lanes.h. Declared here so that a kernel
// written over the sample type finds it.
template <class T>
T flushTiny(T v);

// A cutoff held within [low, 0.45 x sampleRate]; a NaN cutoff falls to the floor.
inline float clampCutoff(float fc, float low, float sampleRate) {
    if (!(fc >= low)) return low;
    const float top = 0.45f * sampleRate;
    return fc < top ? fc : top;
}

// The pre-warped integrator gain of the trapezoidal filter; fc must already be clamped.
inline float svfG(float fc, float sampleRate) { return std::tan(fc * 3.1415927f / sampleRate); }

// The tangent's odd polynomial about 0 that svfGFast reads, for |z| up to pi/4; over a float or lanes alike.
template <class T>
ZEL_LANE_INLINE T tanNearZero(T z) {
    const T zz = z * z;
    const T t =
        (((((9.38540185543e-3f * zz + 3.11992232697e-3f) * zz + 2.44301354525e-2f) * zz + 5.34112807005e-2f) * zz +
          1.33387994085e-1f) * zz + 3.33331568548e-1f) * zz * z + z;
    return t;
}

// svfG for a cutoff that moves every sample: the tangent from a short odd polynomial about 0 or about pi/2
// (where tan x = -1 / tan(x - pi/2)) instead of the library call, within about 4e-7 of it relatively (a few
// float ulps) and a few times as fast. fc must already be clamped (so the angle stays below pi/2).
inline float svfGFast(float fc, float sampleRate) {
    const float x = fc * 3.1415927f / sampleRate;
    const bool upper = x > 0.7853982f;
    // x - pi/2 exactly: the subtraction of the float nearest pi/2 is exact here, then the remainder is added.
    const float z = upper ? (x - 1.5707964f) + 4.371139e-8f : x;
    const float t = tanNearZero(z);
    return upper ? -1.0f / t : t;
}

struct SvfCoefs {
    float g;
    float k;
    float a1;
    float a2;
    float a3;

    // From a gain already computed (per block or per tick) and the damping k = 1/Q.
    static SvfCoefs fromG(float g, float k) {
        const float a1 = 1.0f / ((g + k) * g + 1.0f);
        const float a2 = a1 * g;
        return SvfCoefs{g, k, a1, a2, a2 * g};
    }
    // From a cutoff in hertz, clamped to [low, 0.45 x sampleRate] first.
    static SvfCoefs forCutoff(float fc, float k, float low, float sampleRate) {
        return fromG(svfG(clampCutoff(fc, low, sampleRate), sampleRate), k);
    }
};

// Each lane's own coefficients for a filter over lanes of samples; defined with the lanes (zel_lanes.h).
template <class T>
struct SvfLaneCoefs;

// The trapezoidal (topology-preserving) state-variable filter, one per channel and filter: written once over
// the sample type, a float (zel::Svf) or four lanes of floats (zel::SvfLanes, zel_lanes.h), so that a lane
// works exactly the arithmetic the scalar filter works, in the same order, and moving a filter onto lanes
// leaves its sound bit for bit as it was. The coefficients are an SvfCoefs (the same for every lane) or, for
// lanes, a Coefs with each lane's own.
template <class T>
struct TrapezoidalSvf {
    T ic1eq = T();
    T ic2eq = T();

    struct Output {
        T low;
        T band;
        T high;  // a notch is low + high
    };
    using Coefs = SvfLaneCoefs<T>;

    // One sample, the states flushed to exactly zero below 1e-20.
    template <class C>
    ZEL_LANE_INLINE Output tick(const T& x, const C& c) {
        const Output o = step(x, c);
        ic1eq = flushTiny(ic1eq);
        ic2eq = flushTiny(ic2eq);
        return o;
    }
    // One sample with the states left unflushed, for a caller that flushes them itself less often (once per
    // control tick, say) rather than at every sample.
    template <class C>
    ZEL_LANE_INLINE Output step(const T& x, const C& c) {
        const T t = x - ic2eq;
        const T band = c.a2 * t + c.a1 * ic1eq;
        const T low = c.a3 * t + (c.a2 * ic1eq + ic2eq);
        ic1eq = 2.0f * band - ic1eq;
        ic2eq = 2.0f * low - ic2eq;
        return Output{low, band, x - c.k * band - low};
    }
    void reset() { ic1eq = ic2eq = T(); }
    // Both states exactly zero: fed silence, the filter gives exactly silence and stays as it is (a scalar filter).
    bool still() const { return ic1eq == 0.0f && ic2eq == 0.0f; }
    // As though the filter had long been fed x: the low-pass passes x on at once and the band is empty, so a
    // filter switched into a running signal starts without a step.
    void startAt(T x) {
        ic2eq = x;
        ic1eq = T();
    }
    // Zeroes states that have decayed below `floor`, for callers that settle to silence sooner than tick() does
    // (a scalar filter).
    void flushBelow(float floor) {
        if (std::fabs(ic1eq) < floor) ic1eq = 0.0f;
        if (std::fabs(ic2eq) < floor) ic2eq = 0.0f;
    }
    // False once a state has run past `limit` or is no longer a number (a scalar filter).
    bool bounded(float limit) const { return std::fabs(ic1eq) <= limit && std::fabs(ic2eq) <= limit; }
    // Lane l of a filter over lanes from, or into, a scalar filter.
    void load(int l, const TrapezoidalSvf<float>& s) {
        ic1eq[l] = s.ic1eq;
        ic2eq[l] = s.ic2eq;
    }
    void store(int l, TrapezoidalSvf<float>& s) const {
        s.ic1eq = ic1eq[l];
        s.ic2eq = ic2eq[l];
    }
};

using Svf = TrapezoidalSvf<float>;
using SvfOutput = Svf::Output;

// A low cut's high-pass fading towards its input as `share` falls to 0, so a low cut gliding down to its bottom
// leaves over a fade instead of dropping its phase shift of the bass at once; exactly the high-pass at 1.
inline float fadingHighPass(Svf& f, float x, const SvfCoefs& c, float share) {
    const float y = f.tick(x, c).high;
    return share == 1.0f ? y : x + (y - x) * share;
}

// The one-pole low-pass of feedback loops; coef comes from lowpassCoef(hz, sampleRate). Written once over the
// sample type, as TrapezoidalSvf is: a float (OnePole), or a plug-in's several lines side by side in a type of its
// own that does the float's arithmetic on each (with a flushTiny of its own).
template <class T>
struct OnePoleFor {
    T y = T();

    T tick(T x, float coef) {
        y = flushTiny((x - y) * coef + y);
        return y;
    }
    void reset() { y = T(); }
};
using OnePole = OnePoleFor<float>;

// The one-pole DC blocker; R from coefFor(corner, sampleRate). Over the sample type as OnePoleFor is.
template <class T>
struct DcBlockerFor {
    T x1 = T();
    T y1 = T();

    static float coefFor(float fc, float sampleRate) { return 1.0f - 6.2831855f * fc / sampleRate; }

    T tick(T x, float r) {
        const T y = flushTiny(x - x1 + r * y1);
        x1 = x;
        y1 = y;
        return y;
    }
    void reset() { x1 = y1 = T(); }
};
using DcBlocker = DcBlockerFor<float>;

// Two chains of four second-order all-passes whose outputs stay 90 degrees apart over most of the audio band,
// for frequency shifting. The coefficients are the squares of Niemitalo's eight-all-pass Hilbert transformer.
// Written over the sample type: HilbertPair on a float, HilbertLanes on four lanes side by side.
struct HilbertCoefs {
    // The two chains' all-pass coefficients.
    static constexpr float kA[4] = {0.4794009f, 0.8762185f, 0.97659755f, 0.9974992f};
    static constexpr float kB[4] = {0.1617585f, 0.7330289f, 0.94534963f, 0.99059916f};
};

template <class T>
struct HilbertPairFor : HilbertCoefs {
    struct Section {
        T x1 = T();
        T x2 = T();
        T y1 = T();
        T y2 = T();

        ZEL_LANE_INLINE T tick(T x, float c) {
            const T y = flushTiny(c * (x + y2) - x2);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    struct Output {
        T re;
        T im;
    };

    Section a[4];
    Section b[4];
    T prevA = T();  // chain A is read one sample late, which completes the quarter-turn

    ZEL_LANE_INLINE Output tick(T x) {
        T ya = x;
        T yb = x;
        for (int i = 0; i < 4; ++i) {
            ya = a[i].tick(ya, kA[i]);
            yb = b[i].tick(yb, kB[i]);
        }
        const Output out{prevA, yb};
        prevA = ya;
        return out;
    }
    void reset() { *this = HilbertPairFor{}; }
};
using HilbertPair = HilbertPairFor<float>;

// The generators' low-frequency send: two Butterworth low-passes in series at the LFE cut. What is sent, its
// ramped gain and the plug-in's factor are the caller's; send() returns low x gain x factor in that order.
struct LfeSend {
    Svf first;
    Svf second;

    // The LFE cut's coefficients (floor 20 Hz), computed once per block.
    static SvfCoefs coefs(float cutHz, float sampleRate) {
        return SvfCoefs::forCutoff(cutHz, kButterworthK, 20.0f, sampleRate);
    }
    float tick(float x, const SvfCoefs& c) { return second.tick(first.tick(x, c).low, c).low; }
    float send(float x, const SvfCoefs& c, float gain, float factor) { return tick(x, c) * gain * factor; }

    // Replaces the LFE sample of one interleaved layout frame; layouts without an LFE channel (index < 0) are
    // left untouched.
    static void write(float* frame, int lfeIndex, float value) {
        if (lfeIndex >= 0) frame[lfeIndex] = value;
    }
    void reset() {
        first.reset();
        second.reset();
    }
    void flushBelow(float floor) {
        first.flushBelow(floor);
        second.flushBelow(floor);
    }
    // Nothing left in the send: fed silence, it stays exactly silent.
    bool still() const {
        return first.ic1eq == 0.0f && first.ic2eq == 0.0f && second.ic1eq == 0.0f && second.ic2eq == 0.0f;
    }
};

// Unchanged within [-1, 1], then bends towards +-2 with slope 1 at the knee; a NaN passes through.
inline float softClip(float x) {
    const float a = std::fabs(x);
    if (!(a > 1.0f)) return x;
    const float y = 1.0f + std::tanh(a - 1.0f);
    return x < 0.0f ? -y : y;
}

// softClip with its tanh from one exponential: the same curve to float precision (a unit in the last place or
// so) at a fraction of the cost, for feedback loops that may clip on every sample.
inline float softClipFast(float x) {
    const float a = std::fabs(x);
    if (!(a > 1.0f)) return x;
    const float e = std::exp(-2.0f * (a - 1.0f));
    const float y = 1.0f + (1.0f - e) / (1.0f + e);
    return x < 0.0f ? -y : y;
}

// A rational tanh: exactly 1 at 3, peaking near 1.0307 at the +-4.97 clamp (so not bounded by 1).
inline float tanhApprox(float x) {
    const float v = x < -4.97f ? -4.97f : (x > 4.97f ? 4.97f : x);
    return (v * v + 27.0f) * v / (v * v * 9.0f + 27.0f);
}

// Linear up to the knee, then tanhApprox towards the ceiling (topping out about 3 % of the span above it).
inline float kneeClip(float x, float knee, float ceiling) {
    const float a = std::fabs(x);
    if (!(a > knee)) return x;
    const float span = ceiling - knee;
    const float y = tanhApprox((a - knee) / span) * span + knee;
    return x < 0.0f ? -y : y;
}

// Four-point third-order Hermite (x-form) from x0 towards x1, t in [0, 1); exact on quadratics. Written over the
// sample type: on a float, or on lanes (each lane as the float would be). The points come by reference, as every
// wide vector does: an eight-lane vector is passed one way with AVX and another without.
template <class T>
ZEL_LANE_INLINE T hermite4(const T& xm1, const T& x0, const T& x1, const T& x2, const T& t) {
    const T c = (x1 - xm1) * 0.5f;
    const T v = x0 - x1;
    const T w = c + v;
    const T a = w + v + (x2 - x0) * 0.5f;
    const T b = w + a;
    return ((a * t - b) * t + c) * t + x0;
}

// Where a fractional delay read from a ring of `size` frames reads: the sample `delay` frames behind `writeIndex`
// lies between frames i and i1, a fraction t of the way, with im1 and i2 the frames either side; every index
// wrapped. The delay is split into whole and fractional frames so that long rings keep the full fractional
// precision; delays outside [0, size] are held at those ends.
struct DelayTaps {
    int im1;
    int i;
    int i1;
    int i2;
    float t;
};
inline DelayTaps delayTaps(int size, int writeIndex, float delay) {
    if (!(delay > 0.0f)) delay = 0.0f;
    if (delay > static_cast<float>(size)) delay = static_cast<float>(size);
    const int whole = static_cast<int>(delay);
    const float frac = delay - static_cast<float>(whole);
    int i = writeIndex - whole;  // position writeIndex - delay = i - frac = (i - 1) + (1 - frac)
    float t = 0.0f;
    if (frac > 0.0f) {
        i -= 1;
        t = 1.0f - frac;
    }
    // With the write index inside the ring one add wraps i, and keeps a division off the read's critical path;
    // any other index takes the full remainder.
    if (i < 0) i += size;
    if (i < 0 || i >= size) {
        i %= size;
        if (i < 0) i += size;
    }
    const int im1 = i == 0 ? size - 1 : i - 1;
    const int i1 = i + 1 == size ? 0 : i + 1;
    const int i2 = i1 + 1 == size ? 0 : i1 + 1;
    return DelayTaps{im1, i, i1, i2, t};
}

// The four-point read of a ring of `size` frames (`stride` floats apart) at delayTaps.
inline float hermiteDelayRead(const float* ring, int size, int writeIndex, float delay, int stride = 1) {
    const DelayTaps p = delayTaps(size, writeIndex, delay);
    return hermite4(ring[p.im1 * stride], ring[p.i * stride], ring[p.i1 * stride], ring[p.i2 * stride], p.t);
}

}  // namespace zel
