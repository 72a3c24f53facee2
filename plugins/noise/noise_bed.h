// The Noise's bed: its states and the filter steps that a closed bed rings out through, the tilts and the Vinyl's
// subsonic cut, for one channel (float) or a group of channels side by side (lanes), each lane working exactly
// the scalar arithmetic.
#pragma once

#include "noise_textures.h"
#include "zel_lane_groups.h"

namespace noise {

// A layout channel's bed: its colour filters, cuts, tilt, room and the texture's filters, for one channel (float) or
// for a group of channels side by side. No random draws happen here, so a whole chunk of a group runs at once with
// these states in registers.
template <class T>
struct Bed {
    T pink[7];
    T brown, lastWhite, lastPink;
    zel::SvfFor<T> lowCut, highCut, tilt, modes[3];
    zel::SvfFor<T> roomLow, roomHigh;
    zel::SvfFor<T> vinylSubsonic[2], textureTilt;
};

// One sample of a filter the bed rings out through when its band closes or its texture is turned down, its two
// states flushed to exact zeros together once both are tiny. Flushed one at a time, a slow filter (the room's
// 20 Hz high-pass, a low mode) loses the small state that carries its decay while the other, a thousand times
// larger, holds: the output then creeps down from about 1e-19 for half a minute, and the Noise cannot rest.
template <class T>
ZEL_KERNEL_INLINE typename zel::SvfFor<T>::Output ringing(zel::SvfFor<T>& filter, T x, const zel::SvfCoefs& coefs) {
    const auto o = filter.step(x, coefs);
    const T floor = zel::filled<T>(1e-20f);
    const auto tiny = zel::both(zel::lessThan(zel::absolute(filter.ic1eq), floor),
                                zel::lessThan(zel::absolute(filter.ic2eq), floor));
    filter.ic1eq = zel::select(tiny, zel::filled<T>(0.0f), filter.ic1eq);
    filter.ic2eq = zel::select(tiny, zel::filled<T>(0.0f), filter.ic2eq);
    return o;
}

// A shelf pair about the filter's cutoff: highs by `high`, lows by `low`, the band between untouched.
template <class T>
ZEL_KERNEL_INLINE T tilted(zel::SvfFor<T>& filter, T x, const zel::SvfCoefs& coefs, float low, float high) {
    const auto o = ringing(filter, x, coefs);
    return o.high * high + zel::kButterworthK * o.band + o.low * low;
}

// The Vinyl through a phono stage's subsonic filter. The record's rumble (brown noise) and its surface (pink)
// reach far below hearing, where over half their power would lie below 20 Hz, only to use up headroom and
// move speaker cones. Its 20 Hz sections are the slowest filters the bed has: they too ring out with their
// states flushed together, or a Vinyl turned down would hum on at about 1e-19 for most of a minute.
template <class T>
ZEL_KERNEL_INLINE T belowHearingCut(zel::SvfFor<T> (&filters)[2], T x, const TextureCoefs& t) {
    for (int i = 0; i < 2; ++i) x = ringing(filters[i], x, t.subsonic[i]).high;
    return x;
}

}  // namespace noise
