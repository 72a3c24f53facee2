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

// The lesser and the greater of a and b, lane by lane, as the float forms take them (zel_dsp.h): b where a is a NaN.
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

// Two stereo frames in one vector, {a[0], a[1], b[0], b[1]}: the first two channels of frames kept apart (rows of a
// wider table).
ZEL_LANE_INLINE Lanes loadTwoPairs(const float* a, const float* b) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a));
    return reinterpret_cast<Lanes>(_mm_loadh_pi(low, reinterpret_cast<const __m64*>(b)));
#else
    Lanes x;
    x[0] = a[0];
    x[1] = a[1];
    x[2] = b[0];
    x[3] = b[1];
    return x;
#endif
}

// Four frames of two channels into the first two places of four rows `stride` floats apart: row k takes
// {left[k], right[k]}. The way from a vector per channel to frames held as rows of a wider table.
ZEL_LANE_INLINE void storeStereoRows(float* rows, std::size_t stride, Lanes left, Lanes right) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    const __m128 low = _mm_unpacklo_ps(reinterpret_cast<__m128>(left), reinterpret_cast<__m128>(right));
    const __m128 high = _mm_unpackhi_ps(reinterpret_cast<__m128>(left), reinterpret_cast<__m128>(right));
    _mm_storel_pi(reinterpret_cast<__m64*>(rows), low);
    _mm_storeh_pi(reinterpret_cast<__m64*>(rows + stride), low);
    _mm_storel_pi(reinterpret_cast<__m64*>(rows + 2 * stride), high);
    _mm_storeh_pi(reinterpret_cast<__m64*>(rows + 3 * stride), high);
#else
    for (int k = 0; k < kLanes; ++k) {
        rows[static_cast<std::size_t>(k) * stride] = left[k];
        rows[static_cast<std::size_t>(k) * stride + 1] = right[k];
    }
#endif
}

// v[0] and v[1] each twice, {v[0], v[0], v[1], v[1]}: a value per frame over two stereo frames.
ZEL_LANE_INLINE Lanes eachTwice(const float* v) {
#if ZEL_VECTOR_LANES && defined(__SSE__)
    const __m128 two = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v));
    return reinterpret_cast<Lanes>(_mm_unpacklo_ps(two, two));
#else
    Lanes x;
    x[0] = x[1] = v[0];
    x[2] = x[3] = v[1];
    return x;
#endif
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

}  // namespace zel
