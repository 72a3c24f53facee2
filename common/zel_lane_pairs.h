// Eight lanes as two vectors of four (LanePair) or, where the x86-64 libraries carry paths built for AVX2, as
// one vector of eight (WideLanes).
#pragma once

#include <cstdint>
#include <cstring>

#include "zel_lane_basics.h"

namespace zel {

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
    // Eight floats from p on, wherever they lie, and back.
    ZEL_LANE_INLINE static LanePair load(const float* p) {
        return LanePair{loadLanes(p, kLanes), loadLanes(p + kLanes, kLanes)};
    }
    ZEL_LANE_INLINE void store(float* p) const {
        storeLanes(p, a, kLanes);
        storeLanes(p + kLanes, b, kLanes);
    }
    float get(int i) const { return i < kLanes ? a[i] : b[i - kLanes]; }
    void set(int i, float x) {
        if (i < kLanes)
            a[i] = x;
        else
            b[i - kLanes] = x;
    }
    // Lanes 0 to 3 all x[0], lanes 4 to 7 all x[1].
    ZEL_LANE_INLINE static LanePair halvesOf(Lanes x) { return LanePair{splat(x[0]), splat(x[1])}; }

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
ZEL_LANE_INLINE LanePairMask either(LanePairMask x, LanePairMask y) { return {either(x.a, y.a), either(x.b, y.b)}; }

// The same eight lanes for code that also runs them as one vector: lowHalf is lanes 0 to 3, highHalf 4 to 7, every
// lane computing exactly what the scalar code computes for it. LanePair holds them as two Lanes, two instructions an
// operation, everywhere. WideLanes is one vector of eight where the x86-64 libraries also carry paths built for AVX2
// (ZEL_AVX2_PATHS): a function built so (ZEL_AVX2_PATH, taken when avx2Runs()) works each operation in one
// instruction, while the same code over LanePair serves processors without it (eight lanes in one vector cost those
// more than two Lanes). A WideLanes is taken by reference: a 32-byte vector is passed one way with AVX and another
// without.
ZEL_LANE_INLINE Lanes lowHalf(const LanePair& w) { return w.a; }
ZEL_LANE_INLINE Lanes highHalf(const LanePair& w) { return w.b; }
ZEL_LANE_INLINE void storeHighHalf(float* p, const LanePair& w) { storeLanes(p, w.b, kLanes); }
// Each lane with its fraction dropped (towards zero, as static_cast<int> drops it); lanes must lie within the range
// of int.
ZEL_LANE_INLINE LanePair wholePart(const LanePair& w) {
    return LanePair{toLanes(truncated(w.a)), toLanes(truncated(w.b))};
}
// w with lanes 0 to 3 replaced by low.
ZEL_LANE_INLINE LanePair withLowHalf(const LanePair& w, Lanes low) { return LanePair{low, w.b}; }
ZEL_LANE_INLINE LanePair flushTiny(const LanePair& w) { return LanePair{flushTiny(w.a), flushTiny(w.b)}; }
// Lane 0 of each half in all four lanes of that half.
ZEL_LANE_INLINE LanePair firstOfHalves(const LanePair& w) { return LanePair{splat(w.a[0]), splat(w.b[0])}; }
// Each half of the four taken as four rows of four and transposed (transpose): afterwards the low half of a holds
// lane 0 of the four low halves, and so on. Four samples of eight things turn into four of each of them, two
// things to a value.
ZEL_LANE_INLINE void transposeHalves(LanePair& a, LanePair& b, LanePair& c, LanePair& d) {
    transpose(a.a, b.a, c.a, d.a);
    transpose(a.b, b.b, c.b, d.b);
}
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

    ZEL_LANE_INLINE static WideLanes halvesOf(Lanes x) {
        return WideLanes{__builtin_shufflevector(x, x, 0, 0, 0, 0, 1, 1, 1, 1)};
    }
    ZEL_LANE_INLINE static WideLanes of(Lanes low, Lanes high) {
        return WideLanes{__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7)};
    }
    // One load and one store of eight floats wherever they lie.
    typedef float Unaligned __attribute__((vector_size(32), aligned(4), may_alias));
    ZEL_LANE_INLINE static WideLanes load(const float* p) { return WideLanes{*reinterpret_cast<const Unaligned*>(p)}; }
    ZEL_LANE_INLINE void store(float* p) const { *reinterpret_cast<Unaligned*>(p) = v; }
};
ZEL_LANE_INLINE Lanes lowHalf(const WideLanes& w) { return __builtin_shufflevector(w.v, w.v, 0, 1, 2, 3); }
ZEL_LANE_INLINE Lanes highHalf(const WideLanes& w) { return __builtin_shufflevector(w.v, w.v, 4, 5, 6, 7); }
// highHalf stored at p: a copy of its bytes, which GCC stores straight from the vector in one instruction, where
// the shuffle and a store would take two.
ZEL_LANE_INLINE void storeHighHalf(float* p, const WideLanes& w) {
    std::memcpy(p, reinterpret_cast<const char*>(&w.v) + sizeof(Lanes), sizeof(Lanes));
}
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
// One blend: taking the high half out and putting it back costs two moves across the halves.
ZEL_LANE_INLINE WideLanes withLowHalf(const WideLanes& w, Lanes low) {
    const WideLanes::Vector wide = __builtin_shufflevector(low, low, 0, 1, 2, 3, -1, -1, -1, -1);
    return WideLanes{__builtin_shufflevector(wide, w.v, 0, 1, 2, 3, 12, 13, 14, 15)};
}
ZEL_LANE_INLINE WideLanes wholePart(const WideLanes& w) {
    return WideLanes{__builtin_convertvector(__builtin_convertvector(w.v, WideLanes::Ints), WideLanes::Vector)};
}
// One comparison of the magnitudes gives the mask, which clears the lanes below 1e-20 (a NaN stays).
ZEL_LANE_INLINE WideLanes flushTiny(const WideLanes& w) {
    const WideLanes::Ints bits = reinterpret_cast<WideLanes::Ints>(w.v);
    const WideLanes::Ints tiny = absolute(w).v < 1e-20f;
    return WideLanes{reinterpret_cast<WideLanes::Vector>(bits & ~tiny)};
}
// Magnitudes of floats order as their bits do as whole numbers, so the sign of a difference of the bits answers
// without a comparison. A NaN lies above every limit.
ZEL_LANE_INLINE bool anyBeyond(const WideLanes& w, float limit) {
    std::int32_t bound;
    std::memcpy(&bound, &limit, sizeof bound);
    const WideLanes::Ints below = bound - (reinterpret_cast<WideLanes::Ints>(w.v) & 0x7FFFFFFF);
    // A lane beyond the limit leaves the sign bit set, and the sign bits are all the movemask reads.
    const LaneMask low = __builtin_shufflevector(below, below, 0, 1, 2, 3);
    const LaneMask high = __builtin_shufflevector(below, below, 4, 5, 6, 7);
    return _mm_movemask_ps(reinterpret_cast<__m128>(low | high)) != 0;
}
// Comparisons give a mask of all-ones and all-zeros lanes, as for Lanes.
struct WideMask {
    WideLanes::Ints bits;
};
ZEL_LANE_INLINE WideMask lessEqual(const WideLanes& a, const WideLanes& b) { return WideMask{a.v <= b.v}; }
ZEL_LANE_INLINE WideMask notEqual(const WideLanes& a, const WideLanes& b) { return WideMask{a.v != b.v}; }
ZEL_LANE_INLINE WideMask either(const WideMask& a, const WideMask& b) { return WideMask{a.bits | b.bits}; }
ZEL_LANE_INLINE bool anyLane(const WideMask& m) {
    const LaneMask low = __builtin_shufflevector(m.bits, m.bits, 0, 1, 2, 3);
    const LaneMask high = __builtin_shufflevector(m.bits, m.bits, 4, 5, 6, 7);
    return anyLane(low | high);
}
// a where the mask is set, b elsewhere.
ZEL_LANE_INLINE WideLanes select(const WideMask& m, const WideLanes& a, const WideLanes& b) {
    const WideLanes::Ints x = reinterpret_cast<WideLanes::Ints>(a.v);
    const WideLanes::Ints y = reinterpret_cast<WideLanes::Ints>(b.v);
    return WideLanes{reinterpret_cast<WideLanes::Vector>((x & m.bits) | (y & ~m.bits))};
}
ZEL_LANE_INLINE WideLanes firstOfHalves(const WideLanes& w) {
    return WideLanes{__builtin_shufflevector(w.v, w.v, 0, 0, 0, 0, 4, 4, 4, 4)};
}
// Both halves transposed at once: the shuffles of transpose work within each half of the vector.
ZEL_LANE_INLINE void transposeHalves(WideLanes& a, WideLanes& b, WideLanes& c, WideLanes& d) {
    const WideLanes::Vector ab01 = __builtin_shufflevector(a.v, b.v, 0, 8, 1, 9, 4, 12, 5, 13);
    const WideLanes::Vector cd01 = __builtin_shufflevector(c.v, d.v, 0, 8, 1, 9, 4, 12, 5, 13);
    const WideLanes::Vector ab23 = __builtin_shufflevector(a.v, b.v, 2, 10, 3, 11, 6, 14, 7, 15);
    const WideLanes::Vector cd23 = __builtin_shufflevector(c.v, d.v, 2, 10, 3, 11, 6, 14, 7, 15);
    a.v = __builtin_shufflevector(ab01, cd01, 0, 1, 8, 9, 4, 5, 12, 13);
    b.v = __builtin_shufflevector(ab01, cd01, 2, 3, 10, 11, 6, 7, 14, 15);
    c.v = __builtin_shufflevector(ab23, cd23, 0, 1, 8, 9, 4, 5, 12, 13);
    d.v = __builtin_shufflevector(ab23, cd23, 2, 3, 10, 11, 6, 7, 14, 15);
}
#else
#define ZEL_AVX2_PATHS 0
using WideLanes = LanePair;
#endif

}  // namespace zel
