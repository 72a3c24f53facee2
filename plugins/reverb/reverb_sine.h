// A cheap sine for the slow modulators, the shifter windows and the spectral bins.
#pragma once

#include <cmath>

#include "zel_lane_groups.h"

namespace reverb {

// x with its fraction dropped (towards zero), within the range of int.
inline float wholeTowardZero(float x) { return static_cast<float>(static_cast<int>(x)); }
inline zel::Lanes wholeTowardZero(zel::Lanes x) { return zel::toLanes(zel::truncated(x)); }
template <class W>
ZEL_LANE_INLINE auto wholeTowardZero(const W& x) -> decltype(zel::wholePart(x)) {  // eight lines
    return zel::wholePart(x);
}

// sin(2 pi x) for x in [0, 1), from the odd Taylor polynomial on the quarter wave (within 3e-7): the line
// modulators and the shifter windows turn every sample, where the library call would cost more than the line.
// sin(2 pi x) = cos(2 pi w) = sin(2 pi (0.25 - |w|)) with w = x - 0.25 brought into [-0.5, 0.5); the fold uses no
// comparison, so the compiler can run it over several lines at once. T is a float, or four or eight lines side by
// side.
template <class T>
ZEL_KERNEL_INLINE T sinTurns(const T& x) {
    const T w = x - 0.25f - wholeTowardZero(x + 0.25f);
    const T z = (0.25f - zel::absolute(w)) * 6.2831855f;
    const T zz = z * z;
    return z * (1.0f + zz * (-0.16666667f +
                             zz * (0.0083333333f + zz * (-1.984127e-4f + zz * (2.7557319e-6f - zz * 2.5052108e-8f)))));
}

}  // namespace reverb
