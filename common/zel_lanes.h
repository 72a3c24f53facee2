// Four lanes of floats worked as one: the channels of a bed or an effect, or the voices of an instrument, that
// run the same arithmetic side by side with independent states. With GCC and Clang a Lanes value is a 16-byte
// vector, so every operator below is one SSE2 instruction on x86-64 (the baseline every shipped library is
// built for) and one NEON instruction on ARM; other compilers get the same arithmetic lane by lane. Each lane
// computes exactly what the scalar code computes for it, in the same order, so moving a filter onto a lane
// leaves the sound bit for bit as it was.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zel_dsp.h"
#include "zel_filters.h"

// GCC and Clang get the vector types; ZEL_PLAIN_LANES builds the lane-by-lane arithmetic of other compilers
// instead (with the same results), so that path can be built and tested here too.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(ZEL_PLAIN_LANES)
#define ZEL_VECTOR_LANES 1
#else
#define ZEL_VECTOR_LANES 0
#endif

#if ZEL_VECTOR_LANES && defined(__SSE__)
#include <xmmintrin.h>
#endif
#if ZEL_VECTOR_LANES && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

constexpr int kLanes = 4;

// The lane helpers are inlined whatever the size of the caller, as the filter kernels are (ZEL_LANE_INLINE,
// zel_filters.h); ZEL_LAMBDA_INLINE does the same for a lambda that a loop calls once per sample, written after
// its parameter list.
#if defined(__GNUC__) || defined(__clang__)
#define ZEL_LAMBDA_INLINE __attribute__((always_inline))
#else
#define ZEL_LAMBDA_INLINE
#endif

// A function whose loops the compiler vectorises by itself over many independent values (a sum over hundreds of
// harmonics, say) is built twice on x86-64, for SSE2 and for AVX2, and the loader picks the one the processor
// runs: twice as many values per instruction. A function working on lanes gains too: lanes built from scalars,
// roundings and three-operand arithmetic each take one instruction where SSE2 needs several. AVX2 brings no
// fused multiply-add, so every value is worked out by the same operations in the same order and comes out bit for
// bit as on SSE2.
#if ZEL_VECTOR_LANES && defined(__x86_64__) && defined(__ELF__)
#define ZEL_WIDE_LOOPS __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_WIDE_LOOPS
#endif

#if ZEL_VECTOR_LANES
typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));

ZEL_LANE_INLINE Lanes splat(float x) { return Lanes{x, x, x, x}; }
ZEL_LANE_INLINE Lanes bitsAnd(Lanes v, LaneMask m) { return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & m); }
ZEL_LANE_INLINE LaneMask lessThan(Lanes a, Lanes b) { return a < b; }
ZEL_LANE_INLINE LaneMask greaterThan(Lanes a, Lanes b) { return a > b; }
ZEL_LANE_INLINE LaneMask lessEqual(Lanes a, Lanes b) { return a <= b; }
ZEL_LANE_INLINE LaneMask notEqual(Lanes a, Lanes b) { return a != b; }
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
ZEL_LANE_INLINE LaneMask notEqual(Lanes a, Lanes b) {
    LaneMask m;
    for (int l = 0; l < kLanes; ++l) m.v[l] = a.v[l] != b.v[l];
    return m;
}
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
#if ZEL_VECTOR_LANES
using LaneInts = LaneMask;
// Each lane as static_cast<int> would convert it (towards zero); lanes must lie within the range of int.
ZEL_LANE_INLINE LaneInts truncated(Lanes v) { return __builtin_convertvector(v, LaneInts); }
ZEL_LANE_INLINE Lanes toLanes(LaneInts v) { return __builtin_convertvector(v, Lanes); }
#else
struct LaneInts {
    std::int32_t v[kLanes];
    std::int32_t& operator[](int l) { return v[l]; }
    std::int32_t operator[](int l) const { return v[l]; }
    friend LaneInts operator&(LaneInts a, std::int32_t m) {
        for (int l = 0; l < kLanes; ++l) a.v[l] &= m;
        return a;
    }
    friend LaneInts operator+(LaneInts a, LaneInts b) {
        for (int l = 0; l < kLanes; ++l) a.v[l] += b.v[l];
        return a;
    }
    friend LaneInts operator+(LaneInts a, std::int32_t b) {
        for (int l = 0; l < kLanes; ++l) a.v[l] += b;
        return a;
    }
    friend LaneInts operator-(LaneInts a, std::int32_t b) {
        for (int l = 0; l < kLanes; ++l) a.v[l] -= b;
        return a;
    }
    friend LaneInts operator-(std::int32_t a, LaneInts b) {
        for (int l = 0; l < kLanes; ++l) b.v[l] = a - b.v[l];
        return b;
    }
    friend LaneInts operator-(LaneInts a, LaneInts b) {
        for (int l = 0; l < kLanes; ++l) a.v[l] -= b.v[l];
        return a;
    }
    friend LaneInts operator<<(LaneInts a, int n) {
        for (int l = 0; l < kLanes; ++l) a.v[l] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v[l]) << n);
        return a;
    }
    // Arithmetic, as >> of a signed int is on every compiler we build with.
    friend LaneInts operator>>(LaneInts a, int n) {
        for (int l = 0; l < kLanes; ++l) a.v[l] >>= n;
        return a;
    }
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

// Masks from flags, and the questions a loop asks of them.
#if ZEL_VECTOR_LANES
ZEL_LANE_INLINE LaneMask maskOf(const bool (&set)[kLanes]) {
    return LaneMask{set[0] ? -1 : 0, set[1] ? -1 : 0, set[2] ? -1 : 0, set[3] ? -1 : 0};
}
ZEL_LANE_INLINE bool laneSet(LaneMask m, int l) { return m[l] != 0; }
ZEL_LANE_INLINE LaneMask both(LaneMask a, LaneMask b) { return a & b; }
ZEL_LANE_INLINE LaneMask either(LaneMask a, LaneMask b) { return a | b; }
ZEL_LANE_INLINE LaneMask except(LaneMask a, LaneMask b) { return a & ~b; }
#else
ZEL_LANE_INLINE LaneMask maskOf(const bool (&set)[kLanes]) { return LaneMask{{set[0], set[1], set[2], set[3]}}; }
ZEL_LANE_INLINE bool laneSet(LaneMask m, int l) { return m.v[l]; }
ZEL_LANE_INLINE LaneMask both(LaneMask a, LaneMask b) {
    for (int l = 0; l < kLanes; ++l) a.v[l] = a.v[l] && b.v[l];
    return a;
}
ZEL_LANE_INLINE LaneMask either(LaneMask a, LaneMask b) {
    for (int l = 0; l < kLanes; ++l) a.v[l] = a.v[l] || b.v[l];
    return a;
}
ZEL_LANE_INLINE LaneMask except(LaneMask a, LaneMask b) {
    for (int l = 0; l < kLanes; ++l) a.v[l] = a.v[l] && !b.v[l];
    return a;
}
#endif
ZEL_LANE_INLINE bool anyLane(LaneMask m) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
#else
    return laneSet(m, 0) || laneSet(m, 1) || laneSet(m, 2) || laneSet(m, 3);
#endif
}

// The bits of every lane, as std::memcpy would give them.
#if ZEL_VECTOR_LANES
ZEL_LANE_INLINE LaneInts bitsOf(Lanes v) { return reinterpret_cast<LaneInts>(v); }
#else
ZEL_LANE_INLINE LaneInts bitsOf(Lanes x) {
    LaneInts i;
    std::memcpy(i.v, x.v, sizeof i.v);
    return i;
}
#endif

// The lane helpers for a single channel, so that a step written over its sample type also runs on a float.
ZEL_LANE_INLINE float select(bool m, float a, float b) { return m ? a : b; }
ZEL_LANE_INLINE bool both(bool a, bool b) { return a && b; }
ZEL_LANE_INLINE bool lessThan(float a, float b) { return a < b; }
ZEL_LANE_INLINE bool greaterThan(float a, float b) { return a > b; }
ZEL_LANE_INLINE bool lessEqual(float a, float b) { return a <= b; }
ZEL_LANE_INLINE bool notEqual(float a, float b) { return a != b; }
ZEL_LANE_INLINE bool anyLane(bool m) { return m; }
ZEL_LANE_INLINE float absolute(float x) { return std::fabs(x); }
ZEL_LANE_INLINE float squareRoot(float x) { return std::sqrt(x); }
ZEL_LANE_INLINE std::int32_t truncated(float x) { return static_cast<std::int32_t>(x); }
ZEL_LANE_INLINE std::uint32_t bitsOf(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// The lesser and the greater of a and b, lane by lane: b where a is a NaN (one instruction each on SSE).
ZEL_LANE_INLINE float lesser(float a, float b) { return a < b ? a : b; }
ZEL_LANE_INLINE float greater(float a, float b) { return a > b ? a : b; }
ZEL_LANE_INLINE Lanes lesser(Lanes a, Lanes b) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    return reinterpret_cast<Lanes>(_mm_min_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
#else
    return select(lessThan(a, b), a, b);
#endif
}
ZEL_LANE_INLINE Lanes greater(Lanes a, Lanes b) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    return reinterpret_cast<Lanes>(_mm_max_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
#else
    return select(greaterThan(a, b), a, b);
#endif
}
// v where the mask is set, 0 elsewhere.
ZEL_LANE_INLINE float keepWhere(bool m, float v) { return m ? v : 0.0f; }
ZEL_LANE_INLINE Lanes keepWhere(LaneMask m, Lanes v) {
#if ZEL_VECTOR_LANES
    return bitsAnd(v, m);
#else
    return select(m, v, splat(0.0f));
#endif
}

// A value the same in every lane, as T.
template <class T>
ZEL_LANE_INLINE T filled(float x) {
    if constexpr (std::is_same_v<T, float>)
        return x;
    else if constexpr (std::is_same_v<T, Lanes>)
        return splat(x);
    else
        return T::filled(x);
}

// Four reads of a table of float pairs: lane l of `first` and `second` from pairs[index[l]][0] and
// pairs[index[l]][1], one 8-byte load per lane. Tables read with linear interpolation keep a point and its
// difference to the next side by side for it. With Live = 2 only lanes 0 and 1 are read, and lanes 2 and 3 repeat
// them.
template <int Live = kLanes>
ZEL_LANE_INLINE void gatherPairs(const float (*pairs)[2], LaneInts index, Lanes& first, Lanes& second) {
    static_assert(Live == 2 || Live == kLanes, "all four lanes, or the first two");
#if ZEL_VECTOR_LANES && defined(__SSE__)
    // Unsigned, so that the index extends to an address without a sign extension.
    const auto at = [pairs, index](int l) {
        return reinterpret_cast<const __m64*>(pairs + static_cast<std::uint32_t>(index[l]));
    };
    const __m128 zero = _mm_setzero_ps();
    const __m128 low = _mm_loadh_pi(_mm_loadl_pi(zero, at(0)), at(1));
    const __m128 high = Live == 2 ? low : _mm_loadh_pi(_mm_loadl_pi(zero, at(2)), at(3));
    first = reinterpret_cast<Lanes>(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    second = reinterpret_cast<Lanes>(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
#else
    for (int l = 0; l < kLanes; ++l) {
        first[l] = pairs[index[l % Live]][0];
        second[l] = pairs[index[l % Live]][1];
    }
#endif
}

// std::sqrt on every lane: one instruction where the target has it, correctly rounded like the scalar root.
ZEL_LANE_INLINE Lanes squareRoot(Lanes v) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    return reinterpret_cast<Lanes>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
    for (int l = 0; l < kLanes; ++l) v[l] = std::sqrt(v[l]);
    return v;
#endif
}

// flushTiny on every lane.
template <>
ZEL_LANE_INLINE Lanes flushTiny(Lanes v) { return select(lessThan(absolute(v), splat(1e-20f)), splat(0.0f), v); }


// The walkers of a generator at rest over up to `most` frames in which none of them draws a new target, exactly
// as Walker::step would take them. `along()` runs once a frame with whatever else moves frame by frame, and stops
// the run (false) at a frame that has to be stepped in full. Returns the frames passed. A slow walker's move keeps
// to one whole number of units for hundreds of steps or more, so it is crossed in stretches (glideExactly); the
// fast ones' change every few steps, so they glide step by step side by side, four to a vector, each step waiting
// only on its own last.
template <int N, class Along>
unsigned glideQuietly(Walker* const (&walkers)[N], unsigned most, Along along) {
    constexpr float kStretchesBelow = 4e-5f;  // walkers with periods above about 1.3 s at 48 kHz
    constexpr int kGroups = (N + 3) / 4;
    float value[kGroups * 4] = {};
    float target[kGroups * 4] = {};
    float coef[kGroups * 4] = {};  // 0 for a slow walker and a spare place: x + (t - x) x 0 is x
    bool anyFast = false;
    for (int i = 0; i < N; ++i) {
        most = std::min(most, walkers[i]->quietSteps());
        value[i] = walkers[i]->value;
        target[i] = walkers[i]->target;
        coef[i] = walkers[i]->coef < kStretchesBelow ? 0.0f : walkers[i]->coef;
        anyFast = anyFast || coef[i] != 0.0f;
    }
    unsigned k = 0;
    if (anyFast) {
        Lanes v[kGroups], t[kGroups], c[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            const int i = 4 * g;
            v[g] = Lanes{value[i], value[i + 1], value[i + 2], value[i + 3]};
            t[g] = Lanes{target[i], target[i + 1], target[i + 2], target[i + 3]};
            c[g] = Lanes{coef[i], coef[i + 1], coef[i + 2], coef[i + 3]};
        }
        for (; k < most && along(); ++k)
            for (int g = 0; g < kGroups; ++g) {
                const Lanes move = (t[g] - v[g]) * c[g];
                v[g] = v[g] + move;
            }
        for (int i = 0; i < N; ++i) value[i] = v[i / 4][i % 4];
    } else {
        while (k < most && along()) ++k;
    }
    for (int i = 0; i < N; ++i) {
        Walker& w = *walkers[i];
        w.value = coef[i] != 0.0f ? value[i] : glideExactly(w.value, w.target, w.coef, k);
        w.countdown -= static_cast<float>(k);
    }
    return k;
}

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
    // A full group or a stereo frame in one load.
    if (count == kLanes) {
        std::memcpy(&x, frame, kLanes * sizeof(float));
        return x;
    }
    if (count == 2) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
        // Straight into the register: a copy through memory would store half a vector and load a whole one.
        return reinterpret_cast<Lanes>(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(frame)));
#else
        std::memcpy(&x, frame, 2 * sizeof(float));
        return x;
#endif
    }
    for (int l = 0; l < count; ++l) x[l] = frame[l];
    return x;
}

// Four lanes of doubles, for running phases that must not drift: with GCC and Clang two halves of two lanes,
// each one SSE2 register.
struct DoubleLanes {
#if ZEL_VECTOR_LANES
    typedef double Half __attribute__((vector_size(16)));
    typedef std::int64_t HalfMask __attribute__((vector_size(16)));
    Half low;
    Half high;
    double get(int l) const { return l < 2 ? low[l] : high[l - 2]; }
    void set(int l, double x) {
        if (l < 2)
            low[l] = x;
        else
            high[l - 2] = x;
    }
#else
    double v[kLanes];
    double get(int l) const { return v[l]; }
    void set(int l, double x) { v[l] = x; }
#endif
};

// Each lane converted as static_cast<double>, and back as static_cast<float>. With Live = 2 only lanes 0 and 1
// are converted; the others come out 0.
template <int Live = kLanes>
ZEL_LANE_INLINE DoubleLanes widen(Lanes x) {
#if ZEL_VECTOR_LANES && defined(__SSE2__)
    typedef DoubleLanes::Half Half;
    const __m128 v = reinterpret_cast<__m128>(x);
    return DoubleLanes{reinterpret_cast<Half>(_mm_cvtps_pd(v)),
                       Live == 2 ? Half{0.0, 0.0} : reinterpret_cast<Half>(_mm_cvtps_pd(_mm_movehl_ps(v, v)))};
#elif ZEL_VECTOR_LANES
    typedef DoubleLanes::Half Half;
    return DoubleLanes{Half{x[0], x[1]}, Live == 2 ? Half{0.0, 0.0} : Half{x[2], x[3]}};
#else
    DoubleLanes d;
    for (int l = 0; l < kLanes; ++l) d.v[l] = l < Live ? x[l] : 0.0;
    return d;
#endif
}
template <int Live = kLanes>
ZEL_LANE_INLINE Lanes narrow(DoubleLanes d) {
#if ZEL_VECTOR_LANES && defined(__SSE2__)
    const __m128 low = _mm_cvtpd_ps(reinterpret_cast<__m128d>(d.low));  // lanes 2 and 3 zero
    if (Live == 2) return reinterpret_cast<Lanes>(low);
    return reinterpret_cast<Lanes>(_mm_movelh_ps(low, _mm_cvtpd_ps(reinterpret_cast<__m128d>(d.high))));
#elif ZEL_VECTOR_LANES
    if (Live == 2) return Lanes{static_cast<float>(d.low[0]), static_cast<float>(d.low[1]), 0.0f, 0.0f};
    return Lanes{static_cast<float>(d.low[0]), static_cast<float>(d.low[1]), static_cast<float>(d.high[0]),
                 static_cast<float>(d.high[1])};
#else
    Lanes x;
    for (int l = 0; l < kLanes; ++l) x[l] = l < Live ? static_cast<float>(d.v[l]) : 0.0f;
    return x;
#endif
}

// A phase in cycles advanced by an increment below one cycle: p + increment, less 1 where that reaches 1 (in
// lanes 0 and 1 alone with Live = 2).
template <int Live = kLanes>
ZEL_LANE_INLINE DoubleLanes advancePhase(DoubleLanes p, DoubleLanes increment) {
#if ZEL_VECTOR_LANES
    typedef DoubleLanes::Half Half;
    typedef DoubleLanes::HalfMask HalfMask;
    const Half one = {1.0, 1.0};
    // Subtracting +0 where the phase stays leaves it exactly as it is.
    const auto wrap = [one](Half x) { return x - reinterpret_cast<Half>(reinterpret_cast<HalfMask>(one) & (x >= one)); };
    return DoubleLanes{wrap(p.low + increment.low), Live == 2 ? p.high : wrap(p.high + increment.high)};
#else
    for (int l = 0; l < Live; ++l) {
        p.v[l] += increment.v[l];
        if (p.v[l] >= 1.0) p.v[l] -= 1.0;
    }
    return p;
#endif
}

// Lanes [0, count) into to[0, count).
ZEL_LANE_INLINE void storeLanes(float* to, Lanes x, int count) {
    if (count == kLanes) {
        std::memcpy(to, &x, kLanes * sizeof(float));
        return;
    }
    if (count == 2) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
        _mm_storel_pi(reinterpret_cast<__m64*>(to), reinterpret_cast<__m128>(x));
#else
        std::memcpy(to, &x, 2 * sizeof(float));
#endif
        return;
    }
    for (int l = 0; l < count; ++l) to[l] = x[l];
}

// The first `frames` of four interleaved frames of `channels` channels, channel c of frame k from lane k of
// lanes[c]: the way back from one vector per channel holding four of its samples.
inline void storeFrames(float* out, const Lanes* lanes, int channels, int frames) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    if (frames == kLanes && channels == 2) {
        // Stereo as two stores of two frames each.
        const __m128 left = reinterpret_cast<__m128>(lanes[0]);
        const __m128 right = reinterpret_cast<__m128>(lanes[1]);
        _mm_storeu_ps(out, _mm_unpacklo_ps(left, right));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(left, right));
        return;
    }
#endif
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c) out[k * channels + c] = lanes[c][k];
}

// Each lane's own Svf coefficients.
template <>
struct SvfLaneCoefs<Lanes> {
    Lanes k;
    Lanes a1;
    Lanes a2;
    Lanes a3;
    void load(int l, const SvfCoefs& c) {
        k[l] = c.k;
        a1[l] = c.a1;
        a2[l] = c.a2;
        a3[l] = c.a3;
    }
    // The same coefficients in every lane.
    static SvfLaneCoefs shared(const SvfCoefs& c) {
        return SvfLaneCoefs{splat(c.k), splat(c.a1), splat(c.a2), splat(c.a3)};
    }
};

// Four Svf filters, one per lane; lane l ticks exactly as Svf::tick would.
using SvfLanes = TrapezoidalSvf<Lanes>;

// softClip on every lane; the curve itself is worked out only where a lane goes beyond 1.
inline Lanes softClip(Lanes x) {
    if (anyLane(greaterThan(absolute(x), splat(1.0f))))
        for (int l = 0; l < kLanes; ++l) x[l] = softClip(x[l]);
    return x;
}

// knee x softClip(x / knee) on every sample of a buffer, four at a time: unchanged within [-knee, knee], then bending
// towards twice the knee. The knee is a power of two, so that the scaling either way is exact.
inline void softClipAt(float* samples, std::size_t count, float knee) {
    const float inverse = 1.0f / knee;
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        storeLanes(samples + i, knee * softClip(loadLanes(samples + i, kLanes) * inverse), kLanes);
    for (; i < count; ++i) samples[i] = knee * softClip(samples[i] * inverse);
}

// Four Xorshift32 streams, lane l drawing exactly what stream l would draw.
struct XorshiftLanes {
#if ZEL_VECTOR_LANES
    typedef std::uint32_t State __attribute__((vector_size(16)));
    State state;
    void load(int l, const Xorshift32& r) { state[l] = r.state; }
    void store(int l, Xorshift32& r) const { r.state = state[l]; }
    ZEL_LANE_INLINE Lanes uniform() {
        State x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        // Below 2^24 after the shift, so the signed conversion is exact.
        return toLanes(reinterpret_cast<LaneInts>(x >> 8)) * 5.9604645e-8f;
    }
#else
    Xorshift32 streams[kLanes];
    void load(int l, const Xorshift32& r) { streams[l] = r; }
    void store(int l, Xorshift32& r) const { r = streams[l]; }
    Lanes uniform() {
        Lanes u;
        for (int l = 0; l < kLanes; ++l) u[l] = streams[l].uniform();
        return u;
    }
#endif
    ZEL_LANE_INLINE Lanes bipolar() { return uniform() * 2.0f - 1.0f; }
};

// Two neighbouring points of four tables, one table per lane: first[l] = tables[l][index[l]], second[l] =
// tables[l][index[l] + 1].
ZEL_LANE_INLINE void gatherNeighbours(const float* const (&tables)[kLanes], LaneInts index, Lanes& first,
                                      Lanes& second) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    // Each neighbouring pair in one 8-byte load, as gatherPairs reads a table of pairs.
    const auto at = [&tables, index](int l) {
        return reinterpret_cast<const __m64*>(tables[l] + static_cast<std::uint32_t>(index[l]));
    };
    const __m128 zero = _mm_setzero_ps();
    const __m128 low = _mm_loadh_pi(_mm_loadl_pi(zero, at(0)), at(1));
    const __m128 high = _mm_loadh_pi(_mm_loadl_pi(zero, at(2)), at(3));
    first = reinterpret_cast<Lanes>(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    second = reinterpret_cast<Lanes>(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
#else
    for (int l = 0; l < kLanes; ++l) {
        const float* t = tables[l] + index[l];
        first[l] = t[0];
        second[l] = t[1];
    }
#endif
}

// softClipFast on every lane, each lane exactly as the scalar curve: worked out only when a lane goes beyond 1, then
// the exponential lane by lane with the scalar function and the rest four lanes at once (where several lanes
// clip, as in a struck bank, that saves a branch per lane that no predictor can learn).
inline Lanes softClipFast(Lanes x) {
    const Lanes a = absolute(x);
    const LaneMask over = greaterThan(a, splat(1.0f));
    if (!anyLane(over)) return x;
    const Lanes d = -2.0f * (a - 1.0f);
    Lanes e;
    for (int l = 0; l < kLanes; ++l) e[l] = std::exp(static_cast<float>(d[l]));
    const Lanes y = 1.0f + (1.0f - e) / (1.0f + e);
    return select(over, select(lessThan(x, splat(0.0f)), -y, y), x);
}

// hermite4 on every lane.
ZEL_LANE_INLINE Lanes hermite4(Lanes xm1, Lanes x0, Lanes x1, Lanes x2, Lanes t) {
    const Lanes c = (x1 - xm1) * 0.5f;
    const Lanes v = x0 - x1;
    const Lanes w = c + v;
    const Lanes a = w + v + (x2 - x0) * 0.5f;
    const Lanes b = w + a;
    return ((a * t - b) * t + c) * t + x0;
}

// The four-point read of both channels of interleaved stereo frames at once, the left in lane 0 and the right in
// lane 1, each exactly as hermite4 works it: frames im1, i, i1 and i2 with fraction t.
ZEL_LANE_INLINE Lanes hermite4Stereo(const float* frames, std::size_t im1, std::size_t i, std::size_t i1,
                                     std::size_t i2, float t) {
    return hermite4(loadLanes(frames + 2 * im1, 2), loadLanes(frames + 2 * i, 2), loadLanes(frames + 2 * i1, 2),
                    loadLanes(frames + 2 * i2, 2), splat(t));
}

// Lanes 2 and 3 moved down into lanes 0 and 1 (and left in 2 and 3): the second stereo frame of a pair.
ZEL_LANE_INLINE Lanes upperPair(Lanes v) {
#if ZEL_VECTOR_LANES && defined(__clang__)
    return __builtin_shufflevector(v, v, 2, 3, 2, 3);
#elif ZEL_VECTOR_LANES
    return __builtin_shuffle(v, LaneInts{2, 3, 2, 3});
#else
    v[0] = v[2];
    v[1] = v[3];
    return v;
#endif
}

// hermite4Stereo of four frames that follow one another (im1 = i - 1, i1 = i + 1, i2 = i + 2), from the first of
// them: the frames come in two loads, and one subtraction takes both outer differences (x1 - xm1 and x2 - x0).
// Lanes 0 and 1 are exactly what hermite4Stereo gives; lanes 2 and 3 carry leftovers of the same arithmetic.
ZEL_LANE_INLINE Lanes hermite4StereoRun(const float* first, float t) {
    const Lanes early = loadLanes(first, kLanes);     // frames im1 and i
    const Lanes late = loadLanes(first + 4, kLanes);  // frames i1 and i2
    const Lanes half = (late - early) * 0.5f;         // (x1 - xm1) / 2, then (x2 - x0) / 2
    const Lanes x0 = upperPair(early);
    const Lanes c = half;
    const Lanes v = x0 - late;
    const Lanes w = c + v;
    const Lanes a = w + v + upperPair(half);
    const Lanes b = w + a;
    const Lanes tt = splat(t);
    return ((a * tt - b) * tt + c) * tt + x0;
}

// hermiteDelayRead of a ring of `size` stereo frames, both channels at once (the left in lane 0, the right in
// lane 1).
ZEL_LANE_INLINE Lanes hermiteDelayReadStereo(const float* ring, int size, int writeIndex, float delay) {
    const DelayTaps p = delayTaps(size, writeIndex, delay);
    return hermite4Stereo(ring, static_cast<std::size_t>(p.im1), static_cast<std::size_t>(p.i),
                          static_cast<std::size_t>(p.i1), static_cast<std::size_t>(p.i2), p.t);
}

// Rows a, b, c, d become columns: afterwards a = {a0, b0, c0, d0}, b = {a1, b1, c1, d1} and so on. Four values
// of four things (four taps of four delay lines, four samples of four lines) turn into one vector per thing.
ZEL_LANE_INLINE void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
#if ZEL_VECTOR_LANES && defined(__clang__)
    const Lanes ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Lanes cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const Lanes ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Lanes cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7);
#elif ZEL_VECTOR_LANES
    const Lanes ab01 = __builtin_shuffle(a, b, LaneInts{0, 4, 1, 5});
    const Lanes cd01 = __builtin_shuffle(c, d, LaneInts{0, 4, 1, 5});
    const Lanes ab23 = __builtin_shuffle(a, b, LaneInts{2, 6, 3, 7});
    const Lanes cd23 = __builtin_shuffle(c, d, LaneInts{2, 6, 3, 7});
    a = __builtin_shuffle(ab01, cd01, LaneInts{0, 1, 4, 5});
    b = __builtin_shuffle(ab01, cd01, LaneInts{2, 3, 6, 7});
    c = __builtin_shuffle(ab23, cd23, LaneInts{0, 1, 4, 5});
    d = __builtin_shuffle(ab23, cd23, LaneInts{2, 3, 6, 7});
#else
    Lanes* rows[kLanes] = {&a, &b, &c, &d};
    for (int i = 0; i < kLanes; ++i)
        for (int j = i + 1; j < kLanes; ++j) {
            const float x = (*rows[i])[j];
            (*rows[i])[j] = (*rows[j])[i];
            (*rows[j])[i] = x;
        }
#endif
}

// The four lanes of each of a, b, c and d added up, in pairs: {a0 + a1 + a2 + a3, b..., c..., d...}, each as
// (x0 + x1) + (x2 + x3). Sums across the lanes, wanted every sample, four at the cost of about one.
ZEL_LANE_INLINE Lanes sumsOfFour(Lanes a, Lanes b, Lanes c, Lanes d) {
#if ZEL_VECTOR_LANES && defined(__clang__)
    const Lanes ab = __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
    const Lanes cd = __builtin_shufflevector(c, d, 0, 2, 4, 6) + __builtin_shufflevector(c, d, 1, 3, 5, 7);
    return __builtin_shufflevector(ab, cd, 0, 2, 4, 6) + __builtin_shufflevector(ab, cd, 1, 3, 5, 7);
#elif ZEL_VECTOR_LANES
    const LaneInts even{0, 2, 4, 6};
    const LaneInts odd{1, 3, 5, 7};
    const Lanes ab = __builtin_shuffle(a, b, even) + __builtin_shuffle(a, b, odd);
    const Lanes cd = __builtin_shuffle(c, d, even) + __builtin_shuffle(c, d, odd);
    return __builtin_shuffle(ab, cd, even) + __builtin_shuffle(ab, cd, odd);
#else
    const Lanes* rows[kLanes] = {&a, &b, &c, &d};
    Lanes sums;
    for (int i = 0; i < kLanes; ++i) sums[i] = ((*rows[i])[0] + (*rows[i])[1]) + ((*rows[i])[2] + (*rows[i])[3]);
    return sums;
#endif
}

// Four HilbertPairs, one per lane; lane l ticks exactly as HilbertPair::tick would.
struct HilbertLanes {
    struct Section {
        Lanes x1;
        Lanes x2;
        Lanes y1;
        Lanes y2;

        ZEL_LANE_INLINE Lanes tick(Lanes x, float c) {
            const Lanes y = flushTiny(c * (x + y2) - x2);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    struct Output {
        Lanes re;
        Lanes im;
    };

    Section a[4];
    Section b[4];
    Lanes prevA;

    ZEL_LANE_INLINE Output tick(Lanes x) {
        Lanes ya = x;
        Lanes yb = x;
        for (int i = 0; i < 4; ++i) {
            ya = a[i].tick(ya, HilbertPair::kA[i]);
            yb = b[i].tick(yb, HilbertPair::kB[i]);
        }
        const Output out{prevA, yb};
        prevA = ya;
        return out;
    }
};

// ---- Two vectors of lanes worked as one -----------------------------------------------------------------
//
// Eight values as two Lanes, every operation done on both halves side by side: a step written over its sample
// type runs on eight channels or voices at once, and the two halves' chains of arithmetic, independent of each
// other, are laid out next to each other so that the processor works on both while either waits. Each value is
// worked exactly as it would be on a float.

struct LanePairMask {
    LaneMask a;
    LaneMask b;
};
struct LanePairInts {
    LaneInts a;
    LaneInts b;
    friend LanePairInts operator+(LanePairInts x, std::int32_t y) { return LanePairInts{x.a + y, x.b + y}; }
    friend LanePairInts operator-(LanePairInts x, std::int32_t y) { return LanePairInts{x.a - y, x.b - y}; }
    friend LanePairInts operator-(LanePairInts x, LanePairInts y) { return LanePairInts{x.a - y.a, x.b - y.b}; }
    friend LanePairInts operator>>(LanePairInts x, int n) { return LanePairInts{x.a >> n, x.b >> n}; }
};
struct LanePair {
    Lanes a;  // values 0 to 3
    Lanes b;  // values 4 to 7

    static LanePair filled(float x) { return LanePair{splat(x), splat(x)}; }
    ZEL_LANE_INLINE static LanePair of(Lanes low, Lanes high) { return LanePair{low, high}; }
    float get(int i) const { return i < kLanes ? a[i] : b[i - kLanes]; }
    void set(int i, float x) {
        if (i < kLanes)
            a[i] = x;
        else
            b[i - kLanes] = x;
    }

#define ZEL_PAIR_OP(op)                                                                                      \
    friend LanePair operator op(LanePair x, LanePair y) { return LanePair{x.a op y.a, x.b op y.b}; }         \
    friend LanePair operator op(LanePair x, float y) { return LanePair{x.a op y, x.b op y}; }                 \
    friend LanePair operator op(float x, LanePair y) { return LanePair{x op y.a, x op y.b}; }                 \
    LanePair& operator op##=(LanePair y) { return *this = *this op y; }
    ZEL_PAIR_OP(+)
    ZEL_PAIR_OP(-)
    ZEL_PAIR_OP(*)
    ZEL_PAIR_OP(/)
#undef ZEL_PAIR_OP
    friend LanePair operator-(LanePair x) { return LanePair{-x.a, -x.b}; }
};

ZEL_LANE_INLINE LanePair select(LanePairMask m, LanePair x, LanePair y) {
    return LanePair{select(m.a, x.a, y.a), select(m.b, x.b, y.b)};
}
ZEL_LANE_INLINE LanePairMask lessThan(LanePair x, LanePair y) { return {lessThan(x.a, y.a), lessThan(x.b, y.b)}; }
ZEL_LANE_INLINE LanePairMask greaterThan(LanePair x, LanePair y) {
    return {greaterThan(x.a, y.a), greaterThan(x.b, y.b)};
}
ZEL_LANE_INLINE LanePairMask lessEqual(LanePair x, LanePair y) { return {lessEqual(x.a, y.a), lessEqual(x.b, y.b)}; }
ZEL_LANE_INLINE LanePairMask notEqual(LanePair x, LanePair y) { return {notEqual(x.a, y.a), notEqual(x.b, y.b)}; }
ZEL_LANE_INLINE bool anyLane(LanePairMask m) { return anyLane(either(m.a, m.b)); }
ZEL_LANE_INLINE LanePair absolute(LanePair x) { return LanePair{absolute(x.a), absolute(x.b)}; }
ZEL_LANE_INLINE LanePair lesser(LanePair x, LanePair y) { return LanePair{lesser(x.a, y.a), lesser(x.b, y.b)}; }
ZEL_LANE_INLINE LanePair greater(LanePair x, LanePair y) { return LanePair{greater(x.a, y.a), greater(x.b, y.b)}; }
ZEL_LANE_INLINE LanePair keepWhere(LanePairMask m, LanePair x) {
    return LanePair{keepWhere(m.a, x.a), keepWhere(m.b, x.b)};
}
ZEL_LANE_INLINE LanePairInts truncated(LanePair x) { return LanePairInts{truncated(x.a), truncated(x.b)}; }

// The same eight lanes for code that also runs them as one vector: lowHalf is lanes 0 to 3, highHalf 4 to 7, every
// lane computing exactly what the scalar code computes for it. LanePair holds them as two Lanes, two instructions an
// operation, everywhere. WideLanes is one vector of eight where the x86-64 libraries also carry paths built for AVX2
// (ZEL_AVX2_PATHS): a function built so (ZEL_AVX2_PATH, taken when avx2Runs()) works each operation in one
// instruction, while the same code over LanePair serves processors without it (eight lanes in one vector cost those
// more than two Lanes). A WideLanes is taken by reference: a 32-byte vector is passed one way with AVX and another
// without.
ZEL_LANE_INLINE Lanes lowHalf(const LanePair& w) { return w.a; }
ZEL_LANE_INLINE Lanes highHalf(const LanePair& w) { return w.b; }
// Each lane with its fraction dropped (towards zero, as static_cast<int> drops it); lanes must lie within the range
// of int.
ZEL_LANE_INLINE LanePair wholePart(const LanePair& w) {
    return LanePair{toLanes(truncated(w.a)), toLanes(truncated(w.b))};
}
ZEL_LANE_INLINE LanePair flushTiny(const LanePair& w) { return LanePair{flushTiny(w.a), flushTiny(w.b)}; }
// Whether any lane's magnitude lies above the non-negative `limit` (a NaN lane may count as above).
ZEL_LANE_INLINE bool anyBeyond(const LanePair& w, float limit) {
    return anyLane(either(greaterThan(absolute(w.a), splat(limit)), greaterThan(absolute(w.b), splat(limit))));
}

#if ZEL_VECTOR_LANES && defined(__x86_64__) && defined(__ELF__)
#define ZEL_AVX2_PATHS 1
#define ZEL_AVX2_PATH __attribute__((target("avx2")))
inline bool avx2Runs() { return __builtin_cpu_supports("avx2"); }

struct WideLanes {
    typedef float Vector __attribute__((vector_size(32)));
    typedef std::int32_t Ints __attribute__((vector_size(32)));
    Vector v;

    ZEL_LANE_INLINE static WideLanes of(Lanes low, Lanes high) {
        return WideLanes{__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7)};
    }
};
ZEL_LANE_INLINE Lanes lowHalf(const WideLanes& w) { return __builtin_shufflevector(w.v, w.v, 0, 1, 2, 3); }
ZEL_LANE_INLINE Lanes highHalf(const WideLanes& w) { return __builtin_shufflevector(w.v, w.v, 4, 5, 6, 7); }
#define ZEL_WIDE_OP(op)                                                                      \
    ZEL_LANE_INLINE WideLanes operator op(const WideLanes& a, const WideLanes& b) {          \
        return WideLanes{a.v op b.v};                                                        \
    }                                                                                        \
    ZEL_LANE_INLINE WideLanes operator op(const WideLanes& a, float b) { return WideLanes{a.v op b}; } \
    ZEL_LANE_INLINE WideLanes operator op(float a, const WideLanes& b) { return WideLanes{a op b.v}; }
ZEL_WIDE_OP(+)
ZEL_WIDE_OP(-)
ZEL_WIDE_OP(*)
#undef ZEL_WIDE_OP
ZEL_LANE_INLINE WideLanes absolute(const WideLanes& w) {
    return WideLanes{reinterpret_cast<WideLanes::Vector>(reinterpret_cast<WideLanes::Ints>(w.v) & 0x7FFFFFFF)};
}
ZEL_LANE_INLINE WideLanes wholePart(const WideLanes& w) {
    return WideLanes{__builtin_convertvector(__builtin_convertvector(w.v, WideLanes::Ints), WideLanes::Vector)};
}
// The two below ask about magnitudes of the bits: magnitudes of floats order as their bits do as whole numbers, and
// the sign of a difference answers in the integer instructions of AVX2 without a comparison. A NaN lies above every
// limit.
ZEL_LANE_INLINE WideLanes flushTiny(const WideLanes& w) {
    constexpr std::int32_t kTinyBits = 0x1E3CE508;  // 1e-20f
    const WideLanes::Ints bits = reinterpret_cast<WideLanes::Ints>(w.v);
    const WideLanes::Ints tiny = ((bits & 0x7FFFFFFF) - kTinyBits) >> 31;  // all ones below 1e-20
    return WideLanes{reinterpret_cast<WideLanes::Vector>(bits & ~tiny)};
}
ZEL_LANE_INLINE bool anyBeyond(const WideLanes& w, float limit) {
    std::int32_t bound;
    std::memcpy(&bound, &limit, sizeof bound);
    const WideLanes::Ints above = (bound - (reinterpret_cast<WideLanes::Ints>(w.v) & 0x7FFFFFFF)) >> 31;
    const LaneMask low = __builtin_shufflevector(above, above, 0, 1, 2, 3);
    const LaneMask high = __builtin_shufflevector(above, above, 4, 5, 6, 7);
    return anyLane(low | high);
}
#else
#define ZEL_AVX2_PATHS 0
using WideLanes = LanePair;
#endif

// ---- Logarithms, powers of two and powers, on a float or lanes -----------------------------------------------
//
// Written once over T (float, Lanes or a LanePair), so a step over its sample type can bend a position by a power
// on as many lanes as it runs: the library's powf costs a call per value. log2 and exp2 are within a few units in
// the last place of the exact value, the power within two for exponents up to 1 and ten at 8; each is exact where
// it matters to a table read: log2 of 1 is 0, 2 to a whole power is exact, 1 to any power is 1 and 0 to a
// positive power is 0.

namespace detail {

// The bits of a float as a signed int, a float from its bits, and whole numbers as floats.
ZEL_LANE_INLINE std::int32_t signedBits(float x) {
    std::int32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}
ZEL_LANE_INLINE float fromBits(std::int32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
ZEL_LANE_INLINE float floatOf(std::int32_t i) { return static_cast<float>(i); }
ZEL_LANE_INLINE std::int32_t exponentBits(std::int32_t i) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) << 23);
}
#if ZEL_VECTOR_LANES
ZEL_LANE_INLINE LaneInts signedBits(Lanes x) { return reinterpret_cast<LaneInts>(x); }
ZEL_LANE_INLINE Lanes fromBits(LaneInts bits) { return reinterpret_cast<Lanes>(bits); }
ZEL_LANE_INLINE LaneInts exponentBits(LaneInts i) {
    typedef std::uint32_t Unsigned __attribute__((vector_size(16)));
    return reinterpret_cast<LaneInts>(reinterpret_cast<Unsigned>(i) << 23);
}
#else
ZEL_LANE_INLINE LaneInts signedBits(Lanes x) { return bitsOf(x); }
ZEL_LANE_INLINE Lanes fromBits(LaneInts bits) {
    Lanes x;
    std::memcpy(x.v, bits.v, sizeof x.v);
    return x;
}
ZEL_LANE_INLINE LaneInts exponentBits(LaneInts i) { return i << 23; }
#endif
ZEL_LANE_INLINE Lanes floatOf(LaneInts i) { return toLanes(i); }
ZEL_LANE_INLINE LanePairInts signedBits(LanePair x) { return LanePairInts{signedBits(x.a), signedBits(x.b)}; }
ZEL_LANE_INLINE LanePair fromBits(LanePairInts bits) { return LanePair{fromBits(bits.a), fromBits(bits.b)}; }
ZEL_LANE_INLINE LanePairInts exponentBits(LanePairInts i) { return LanePairInts{exponentBits(i.a), exponentBits(i.b)}; }
ZEL_LANE_INLINE LanePair floatOf(LanePairInts i) { return LanePair{floatOf(i.a), floatOf(i.b)}; }

// The constants of the curves below, as T. Made on the spot they fold into the code; kept by a caller that works
// out many values (a PowerCurve), they are read where they are used, which on SSE saves building each one from a
// float at every use.
template <class T>
struct PowerTerms {
    T one;
    T log[4];  // log2(m) = s x (log[0] + log[1] u + log[2] u^2 + log[3] u^3), u = s^2
    T exp[6];  // 2^f = 1 + exp[0] f + exp[1] f^2 + ... + exp[5] f^6
    T rounding;  // 1.5 x 2^23: added and taken away again, it rounds to a whole number
    T lowest;    // 2^-127 and below are 0
    T highest;   // 2^128 and above are infinite
    T smallest;  // the smallest normal float

    static PowerTerms make() {
        return PowerTerms{filled<T>(1.0f),
                          {filled<T>(2.885390080e+00f), filled<T>(9.617988388e-01f), filled<T>(5.767151860e-01f),
                           filled<T>(4.317176975e-01f)},
                          {filled<T>(6.931472067e-01f), filled<T>(2.402265092e-01f), filled<T>(5.550327227e-02f),
                           filled<T>(9.618056679e-03f), filled<T>(1.340042818e-03f), filled<T>(1.546144470e-04f)},
                          filled<T>(12582912.0f),
                          filled<T>(-127.0f),
                          filled<T>(128.0f),
                          filled<T>(1.17549435e-38f)};
    }
};

// x rounded to the nearest whole number (ties to even), for |x| below 2^22: past 1.5 x 2^23 a float keeps no
// fraction, so the addition rounds it away and the subtraction is exact.
template <class T>
ZEL_LANE_INLINE T nearestWhole(T x, const PowerTerms<T>& k) {
    return (x + k.rounding) - k.rounding;
}

// 2^n of a whole n, exactly: 0 from n = -127 down (below the normal floats), infinity from 128 up.
template <class T>
ZEL_LANE_INLINE T powerOfTwo(T n, const PowerTerms<T>& k) {
    const T held = lesser(greater(n, k.lowest), k.highest);
    return fromBits(exponentBits(truncated(held) + 127));
}

// 2^f for f in [-1/2, 1/2]: a near-minimax polynomial, within 3e-9 of it before rounding, exactly 1 at 0. Its
// terms are summed in pairs and the pairs by powers of f^2 rather than one after another, so that a value waits
// on four multiplications and additions in a row instead of six of each.
template <class T>
ZEL_LANE_INLINE T exp2Near0(T f, const PowerTerms<T>& k) {
    const T f2 = f * f;
    const T f4 = f2 * f2;
    const T low = f * k.exp[0] + f2 * (k.exp[1] + f * k.exp[2]);
    const T high = (k.exp[3] + f * k.exp[4]) + f2 * k.exp[5];
    return k.one + (low + f4 * high);  // the 1 last, where it rounds least
}

// A positive normal x as 2^e x m with m in [sqrt(1/2), sqrt(2)): the whole e, and log2(m) (within 1e-9 of it
// before rounding) from the series of atanh in s = (m - 1) / (m + 1), whose square stays below 0.03.
template <class T>
ZEL_LANE_INLINE void log2Parts(T x, const PowerTerms<T>& k, T& whole, T& fraction) {
    const auto bits = signedBits(x);
    const auto e = (bits - 0x3f3504f3) >> 23;  // 0x3f3504f3: sqrt(1/2)
    const T m = fromBits(bits - exponentBits(e));
    const T s = (m - k.one) / (m + k.one);
    const T u = s * s;
    whole = floatOf(e);
    fraction = s * ((k.log[0] + u * k.log[1]) + (u * u) * (k.log[2] + u * k.log[3]));
}

}  // namespace detail

// log2(x) of a positive normal float.
template <class T>
ZEL_LANE_INLINE T log2Of(T x) {
    const detail::PowerTerms<T> k = detail::PowerTerms<T>::make();
    T whole;
    T fraction;
    detail::log2Parts(x, k, whole, fraction);
    return whole + fraction;
}

// 2^x for |x| below 2^22; 0 below the normal floats, infinity above them.
template <class T>
ZEL_LANE_INLINE T exp2Of(T x) {
    const detail::PowerTerms<T> k = detail::PowerTerms<T>::make();
    const T n = detail::nearestWhole(x, k);
    return detail::exp2Near0(x - n, k) * detail::powerOfTwo(n, k);
}

// x^y for one exponent 0 < y < 1000 and many x >= 0: x zero (or below the normal floats) gives 0, and so does a
// power below them. The whole part of log2(x) is kept apart and y split in two halves of its bits, so that
// y x log2(x) keeps the precision of its fraction however small x is.
template <class T>
class PowerCurve {
public:
    explicit PowerCurve(float y = 1.0f) : terms_(detail::PowerTerms<T>::make()) { setExponent(y); }

    void setExponent(float y) {
        exponent_ = y;
        const float high = detail::fromBits(detail::signedBits(y) & ~0xfff);  // 12 significant bits
        y_ = filled<T>(y);
        yHigh_ = filled<T>(high);
        yLow_ = filled<T>(y - high);
    }
    float exponent() const { return exponent_; }

    ZEL_LANE_INLINE T operator()(T x) const {
        const detail::PowerTerms<T>& k = terms_;
        T whole;
        T fraction;
        detail::log2Parts(x, k, whole, fraction);
        const T high = yHigh_ * whole;  // exact: |whole| is below 2^8
        const T n = detail::nearestWhole(high, k);
        T f = ((high - n) + yLow_ * whole) + y_ * fraction;  // the fraction of log2(x), the last to come, added last
        const T more = detail::nearestWhole(f, k);
        f = f - more;
        const T power = detail::exp2Near0(f, k) * detail::powerOfTwo(n + more, k);
        return keepWhere(lessEqual(k.smallest, x), power);
    }

private:
    detail::PowerTerms<T> terms_;
    T y_;
    T yHigh_;
    T yLow_;
    float exponent_ = 1.0f;
};

// x^y for x >= 0 and 0 < y < 1000, as PowerCurve gives it.
template <class T>
ZEL_LANE_INLINE T powerOf(T x, float y) {
    return PowerCurve<T>(y)(x);
}

}  // namespace zel
