// Four lanes of floats worked as one: the channels of a bed or an effect, or the voices of an instrument, that
// run the same arithmetic side by side with independent states. With GCC and Clang a Lanes value is a 16-byte
// vector, so every operator below is one SSE2 instruction on x86-64 (the baseline every shipped library is
// built for) and one NEON instruction on ARM; other compilers get the same arithmetic lane by lane. Each lane
// computes exactly what the scalar code computes for it, in the same order, so moving a filter onto a lane
// leaves the sound bit for bit as it was.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "zel_filters.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace zel {

constexpr int kLanes = 4;

// The lane helpers are a few instructions each and run in the innermost loops of large functions, where a call
// per helper would cost more than the arithmetic; GCC and Clang are told to inline them whatever the size of
// the caller.
#if defined(__GNUC__) || defined(__clang__)
#define ZEL_LANE_INLINE [[gnu::always_inline]] inline
#else
#define ZEL_LANE_INLINE inline
#endif

#if defined(__GNUC__) || defined(__clang__)
typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));

ZEL_LANE_INLINE Lanes splat(float x) { return Lanes{x, x, x, x}; }
ZEL_LANE_INLINE Lanes bitsAnd(Lanes v, LaneMask m) { return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & m); }
ZEL_LANE_INLINE LaneMask lessThan(Lanes a, Lanes b) { return a < b; }
ZEL_LANE_INLINE LaneMask greaterThan(Lanes a, Lanes b) { return a > b; }
ZEL_LANE_INLINE LaneMask lessEqual(Lanes a, Lanes b) { return a <= b; }
ZEL_LANE_INLINE Lanes absolute(Lanes v) { return bitsAnd(v, LaneMask{} + 0x7FFFFFFF); }
// a where the mask is set, b elsewhere.
ZEL_LANE_INLINE Lanes select(LaneMask m, Lanes a, Lanes b) {
    return reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(a) & m) | (reinterpret_cast<LaneMask>(b) & ~m));
}
#else
struct Lanes {
    float v[kLanes];
    float& operator[](int l) { return v[l]; }
    float operator[](int l) const { return v[l]; }
#define ZEL_LANES_OP(op)                                                        \
    friend Lanes operator op(Lanes a, Lanes b) {                                \
        for (int l = 0; l < kLanes; ++l) a.v[l] = a.v[l] op b.v[l];             \
        return a;                                                               \
    }                                                                           \
    friend Lanes operator op(Lanes a, float b) {                                \
        for (int l = 0; l < kLanes; ++l) a.v[l] = a.v[l] op b;                  \
        return a;                                                               \
    }                                                                           \
    friend Lanes operator op(float a, Lanes b) {                                \
        for (int l = 0; l < kLanes; ++l) b.v[l] = a op b.v[l];                  \
        return b;                                                               \
    }                                                                           \
    Lanes& operator op##=(Lanes b) { return *this = *this op b; }               \
    Lanes& operator op##=(float b) { return *this = *this op b; }
    ZEL_LANES_OP(+)
    ZEL_LANES_OP(-)
    ZEL_LANES_OP(*)
    ZEL_LANES_OP(/)
#undef ZEL_LANES_OP
    friend Lanes operator-(Lanes a) {
        for (int l = 0; l < kLanes; ++l) a.v[l] = -a.v[l];
        return a;
    }
};
struct LaneMask {
    bool v[kLanes];
};
ZEL_LANE_INLINE Lanes splat(float x) { return Lanes{{x, x, x, x}}; }
ZEL_LANE_INLINE LaneMask lessThan(Lanes a, Lanes b) {
    LaneMask m;
    for (int l = 0; l < kLanes; ++l) m.v[l] = a.v[l] < b.v[l];
    return m;
}
ZEL_LANE_INLINE LaneMask greaterThan(Lanes a, Lanes b) { return lessThan(b, a); }
ZEL_LANE_INLINE LaneMask lessEqual(Lanes a, Lanes b) {
    LaneMask m;
    for (int l = 0; l < kLanes; ++l) m.v[l] = a.v[l] <= b.v[l];
    return m;
}
ZEL_LANE_INLINE Lanes absolute(Lanes v) {
    for (int l = 0; l < kLanes; ++l) v.v[l] = std::fabs(v.v[l]);
    return v;
}
ZEL_LANE_INLINE Lanes select(LaneMask m, Lanes a, Lanes b) {
    for (int l = 0; l < kLanes; ++l) a.v[l] = m.v[l] ? a.v[l] : b.v[l];
    return a;
}
#endif

// Whole numbers in four lanes (with GCC and Clang the same vector type as a LaneMask): truncations of lanes of
// floats, table indices.
#if defined(__GNUC__) || defined(__clang__)
using LaneInts = LaneMask;
// Each lane as static_cast<int> would convert it (towards zero); lanes must lie within the range of int.
ZEL_LANE_INLINE LaneInts truncated(Lanes v) { return __builtin_convertvector(v, LaneInts); }
ZEL_LANE_INLINE Lanes toLanes(LaneInts v) { return __builtin_convertvector(v, Lanes); }
#else
struct LaneInts {
    std::int32_t v[kLanes];
    std::int32_t& operator[](int l) { return v[l]; }
    std::int32_t operator[](int l) const { return v[l]; }
};
ZEL_LANE_INLINE LaneInts truncated(Lanes x) {
    LaneInts i;
    for (int l = 0; l < kLanes; ++l) i.v[l] = static_cast<std::int32_t>(x.v[l]);
    return i;
}
ZEL_LANE_INLINE Lanes toLanes(LaneInts i) {
    Lanes x;
    for (int l = 0; l < kLanes; ++l) x.v[l] = static_cast<float>(i.v[l]);
    return x;
}
#endif

// std::sqrt on every lane: one instruction where the target has it, correctly rounded like the scalar root.
ZEL_LANE_INLINE Lanes squareRoot(Lanes v) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__SSE__)
    return reinterpret_cast<Lanes>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
    for (int l = 0; l < kLanes; ++l) v[l] = std::sqrt(v[l]);
    return v;
#endif
}

// flushTiny on every lane.
ZEL_LANE_INLINE Lanes flushTiny(Lanes v) { return select(lessThan(absolute(v), splat(1e-20f)), splat(0.0f), v); }

// readableSample on every lane.
ZEL_LANE_INLINE Lanes readableSample(Lanes x) { return select(lessEqual(absolute(x), splat(1e6f)), x, splat(0.0f)); }

// tanhApprox and kneeClip on every lane, each lane exactly as the scalar curve.
ZEL_LANE_INLINE Lanes tanhApprox(Lanes x) {
    const Lanes v = select(lessThan(x, splat(-4.97f)), splat(-4.97f), select(greaterThan(x, splat(4.97f)), splat(4.97f), x));
    return (v * v + 27.0f) * v / (v * v * 9.0f + 27.0f);
}
ZEL_LANE_INLINE Lanes kneeClip(Lanes x, float knee, float ceiling) {
    const Lanes a = absolute(x);
    const float span = ceiling - knee;
    const Lanes y = tanhApprox((a - knee) / span) * span + knee;
    return select(greaterThan(a, splat(knee)), select(lessThan(x, splat(0.0f)), -y, y), x);
}

// The lanes of an interleaved frame: channels [first, first + count) of `frame`, the rest 0.
ZEL_LANE_INLINE Lanes loadLanes(const float* frame, int count) {
    Lanes x = splat(0.0f);
    for (int l = 0; l < count; ++l) x[l] = frame[l];
    return x;
}

// Four Svf filters with the same coefficients, one per lane; lane l ticks exactly as Svf::tick would.
struct SvfLanes {
    Lanes ic1eq;
    Lanes ic2eq;

    struct Output {
        Lanes low;
        Lanes band;
        Lanes high;
    };
    ZEL_LANE_INLINE Output tick(Lanes x, const SvfCoefs& c) {
        const Lanes t = x - ic2eq;
        const Lanes band = c.a2 * t + c.a1 * ic1eq;
        const Lanes low = c.a3 * t + (c.a2 * ic1eq + ic2eq);
        ic1eq = flushTiny(2.0f * band - ic1eq);
        ic2eq = flushTiny(2.0f * low - ic2eq);
        return Output{low, band, x - c.k * band - low};
    }
    void load(int l, const Svf& s) {
        ic1eq[l] = s.ic1eq;
        ic2eq[l] = s.ic2eq;
    }
    void store(int l, Svf& s) const {
        s.ic1eq = ic1eq[l];
        s.ic2eq = ic2eq[l];
    }
};

}  // namespace zel
