// log2, exp2 and powers written once over a float, Lanes or a LanePair, for the steps that bend a value by a
// power on every lane they run.
#pragma once

#include <cstdint>
#include <cstring>

#include "zel_lane_basics.h"
#include "zel_lane_pairs.h"

namespace zel {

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
