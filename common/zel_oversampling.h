// Oversampling by four in polyphase form, for a curve that would alias at the base rate. The four oversampled
// values of an input sample come out side by side as the lanes of one group, so that a curve written over the
// sample type T shapes all four at once; the group goes back down through the same filter, evaluated only at the
// one value in four that is kept.
#pragma once

#include "zel_lanes.h"

namespace zel {

// A linear-phase FIR of up to 4 x PhaseTaps taps in its two polyphase arrangements.
template <int PhaseTaps>
struct PolyphaseBy4 {
    static_assert(PhaseTaps <= 16, "the rings hold sixteen entries");
    // up[j][m] = 4 c[4j + m]: branch m of the zero-stuffing upsampler (gain 4), applied to the j-th newest input.
    Lanes up[PhaseTaps];
    // down[k][m]: the tap that meets entry m of the k-th newest group of four oversampled values, the filter being
    // evaluated at the newest value (decimation keeps the phase of each group's last entry).
    Lanes down[PhaseTaps];

    template <int Taps>
    static PolyphaseBy4 of(const float (&c)[Taps]) {
        static_assert(Taps <= 4 * PhaseTaps, "every tap has a place");
        PolyphaseBy4 p{};
        for (int j = 0; j < PhaseTaps; ++j)
            for (int m = 0; m < 4; ++m) {
                const int up = 4 * j + m;
                p.up[j][m] = up < Taps ? 4.0f * c[up] : 0.0f;
                const int down = 4 * j + 3 - m;  // oversampled distance of entry m of group j from the newest
                p.down[j][m] = (down >= 0 && down < Taps) ? c[down] : 0.0f;
            }
        return p;
    }
};

// One channel's oversampler: the newest inputs and the newest groups of four oversampled values. Rings are stored
// twice over (each value also written one ring length further on) and filled from the top down, so the newest
// entries always lie in one ascending run that the filters read straight through. Each entry of the input ring
// holds its sample in every lane, ready for the four upsampler branches. The positions are kept apart from the
// rings, so that a channel's loop can hold them in registers while the rings stay in memory.
struct OversamplerRings {
    Lanes input[32];
    Lanes groups[32];
};
struct OversamplerPlace {
    int input;
    int groups;
};

namespace detail {
// The sum over j of taps[j] x values[j], lane by lane, in four interleaved partial sums (rows j, j + 4, j + 8,
// j + 12 in each) so that the additions do not wait on one another.
template <int PhaseTaps>
ZEL_LANE_INLINE Lanes polyphaseSum(const Lanes (&taps)[PhaseTaps], const Lanes* values) {
    Lanes part[4];
    for (int q = 0; q < 4; ++q) part[q] = splat(0.0f) + taps[q] * values[q];
    for (int j = 4; j < PhaseTaps; ++j) part[j & 3] += taps[j] * values[j];
    return (part[0] + part[1]) + (part[2] + part[3]);
}
}  // namespace detail

// The four oversampled values of input sample v, in time order.
template <int PhaseTaps>
ZEL_LANE_INLINE Lanes upsampleBy4(const PolyphaseBy4<PhaseTaps>& filter, OversamplerRings& rings,
                                  OversamplerPlace& at, float v) {
    at.input = (at.input + 15) & 15;
    rings.input[at.input] = rings.input[at.input + 16] = splat(v);
    return detail::polyphaseSum(filter.up, rings.input + at.input);
}

// The filtered oversampled signal at the newest of the four values of `group`: one output sample.
template <int PhaseTaps>
ZEL_LANE_INLINE float downsampleBy4(const PolyphaseBy4<PhaseTaps>& filter, OversamplerRings& rings,
                                    OversamplerPlace& at, Lanes group) {
    at.groups = (at.groups + 15) & 15;
    rings.groups[at.groups] = rings.groups[at.groups + 16] = group;
    const Lanes sum = detail::polyphaseSum(filter.down, rings.groups + at.groups);
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace zel
