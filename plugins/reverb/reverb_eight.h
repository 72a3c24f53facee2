// Eight values at once, one per loop line or Tuned comb, as two vectors of four; how the eight share the wet
// channels; and the glides and filters that run on them.
#pragma once

#include <cstdint>
#include <cstring>

#include "reverb_core.h"
#include "reverb_sine.h"
#include "zel_lanes.h"

namespace reverb {

// Four floats from p on, wherever they lie.
ZEL_LANE_INLINE zel::Lanes four(const float* p) { return zel::loadLanes(p, zel::kLanes); }

// The slow modulators' rates in Hz, line by line; the Tuned combs run at half of them.
constexpr float kMotionRate[8] = {0.17f, 0.23f, 0.29f, 0.31f, 0.37f, 0.41f, 0.43f, 0.47f};

// Where line i sits in the order of the vectors the lines run in (Eight::store): even lines first.
constexpr int slotOf(int line) { return (line & 1) * 4 + (line >> 1); }

// How eight lines (or combs) share the wet channels: line i is fed by and sounds in channel i mod their count, and
// each channel's sum is scaled by 0.5 x sqrt(channels / 8), so the wet level does not grow with the channel count.
struct ChannelSpread {
    int channel[8];
    float scale;

    // From the lines' values in the order of the vectors.
    void gather(const float* slots, float* channelOut, int channels) const {
        if (channels == 2) {  // the common stereo bus: the even lines, then the odd
            channelOut[0] = ((slots[0] + slots[1]) + (slots[2] + slots[3])) * scale;
            channelOut[1] = ((slots[4] + slots[5]) + (slots[6] + slots[7])) * scale;
            return;
        }
        float sum[kMaxChannels] = {};
        for (int i = 0; i < 8; ++i) sum[channel[i]] += slots[slotOf(i)];
        for (int l = 0; l < channels; ++l) channelOut[l] = sum[l] * scale;
    }
};

constexpr ChannelSpread spreadOver(int channels, float scale) {
    ChannelSpread s{};
    for (int i = 0; i < 8; ++i) s.channel[i] = i % channels;
    s.scale = scale;
    return s;
}

// By channel count, 1 to kMaxChannels.
inline constexpr ChannelSpread kChannelSpread[kMaxChannels + 1] = {
    spreadOver(1, 0.0f),        spreadOver(1, 0.17677670f), spreadOver(2, 0.25f),       spreadOver(3, 0.30618622f),
    spreadOver(4, 0.35355339f), spreadOver(5, 0.39528471f), spreadOver(6, 0.43301270f), spreadOver(7, 0.46770717f),
};

// Eight values, one per loop line or comb, as two vectors of four: `even` holds lines 0, 2, 4 and 6, `odd` lines
// 1, 3, 5 and 7. So each step of the network is two vector operations, the lines that pass the blur all-passes
// share one vector, and on a stereo bus so do the lines that sound in each channel.
struct Eight {
    zel::Lanes even;
    zel::Lanes odd;

    static Eight splat(float x) { return Eight{zel::splat(x), zel::splat(x)}; }
    // From eight values in line order, and back.
    static Eight fromLines(const float* v) {
        return Eight{zel::Lanes{v[0], v[2], v[4], v[6]}, zel::Lanes{v[1], v[3], v[5], v[7]}};
    }
    void toLines(float* v) const {
        for (int j = 0; j < 4; ++j) {
            v[2 * j] = even[j];
            v[2 * j + 1] = odd[j];
        }
    }
    // The eight in the order of the vectors: even lines first.
    void store(float* v) const {
        std::memcpy(v, &even, sizeof even);
        std::memcpy(v + 4, &odd, sizeof odd);
    }
};

// The eight as eight lanes of W (zel::LanePair or zel::WideLanes), in the order of the vectors, and back.
template <class W>
ZEL_LANE_INLINE W wideOf(const Eight& x) {
    return W::of(x.even, x.odd);
}
template <class W>
ZEL_LANE_INLINE Eight eightOf(const W& x) {
    return Eight{zel::lowHalf(x), zel::highHalf(x)};
}

// The same, from and to an Eight in memory: an Eight lays its lanes out as W does, so each way is one copy.
template <class W>
ZEL_LANE_INLINE W wideAt(const Eight& x) {
    static_assert(sizeof(W) == sizeof(Eight), "eight lanes, even lines first");
    return W::load(reinterpret_cast<const float*>(&x));
}
template <class W>
ZEL_LANE_INLINE void putWide(Eight& x, const W& w) {
    static_assert(sizeof(W) == sizeof(Eight), "eight lanes, even lines first");
    w.store(reinterpret_cast<float*>(&x));
}

ZEL_LANE_INLINE Eight operator+(Eight a, Eight b) { return Eight{a.even + b.even, a.odd + b.odd}; }
ZEL_LANE_INLINE Eight operator-(Eight a, Eight b) { return Eight{a.even - b.even, a.odd - b.odd}; }
ZEL_LANE_INLINE Eight operator*(Eight a, Eight b) { return Eight{a.even * b.even, a.odd * b.odd}; }
ZEL_LANE_INLINE Eight operator+(Eight a, float b) { return Eight{a.even + b, a.odd + b}; }
ZEL_LANE_INLINE Eight operator-(Eight a, float b) { return Eight{a.even - b, a.odd - b}; }
ZEL_LANE_INLINE Eight operator*(Eight a, float b) { return Eight{a.even * b, a.odd * b}; }
ZEL_LANE_INLINE Eight operator+(float a, Eight b) { return Eight{a + b.even, a + b.odd}; }
ZEL_LANE_INLINE Eight operator-(float a, Eight b) { return Eight{a - b.even, a - b.odd}; }
ZEL_LANE_INLINE Eight operator*(float a, Eight b) { return Eight{a * b.even, a * b.odd}; }
ZEL_LANE_INLINE Eight operator*(Eight a, zel::Lanes b) { return Eight{a.even * b, a.odd * b}; }
ZEL_LANE_INLINE Eight flushTiny(Eight v) { return Eight{zel::flushTiny(v.even), zel::flushTiny(v.odd)}; }
// The curve is worked out only where a line goes beyond 1, and the eight are looked at together.
ZEL_LANE_INLINE Eight softClipFast(Eight v) {
    const zel::Lanes one = zel::splat(1.0f);
    if (!zel::anyLane(zel::either(zel::greaterThan(zel::absolute(v.even), one),
                                  zel::greaterThan(zel::absolute(v.odd), one))))
        return v;
    return Eight{zel::softClipFast(v.even), zel::softClipFast(v.odd)};
}
template <class W>
ZEL_LANE_INLINE auto softClipFast(const W& v) -> decltype(zel::anyBeyond(v, 1.0f), W()) {
    if (!zel::anyBeyond(v, 1.0f)) return v;
    return W::of(zel::softClipFast(zel::lowHalf(v)), zel::softClipFast(zel::highHalf(v)));
}
ZEL_LANE_INLINE Eight truncated(Eight v) {
    return Eight{zel::toLanes(zel::truncated(v.even)), zel::toLanes(zel::truncated(v.odd))};
}
// What the loop adds up across its eight lines every sample, each sum added in pairs: the energy of what the
// filters leave (u), and of what goes on (y) the even lines, the odd lines (a stereo bus's two channels) and all.
struct LineSums {
    float energy;
    float even;
    float odd;
    float all;
};
template <class W>
ZEL_LANE_INLINE LineSums lineSums(const W& u, const W& y) {
    const W squares = u * u;
    const zel::Lanes even = zel::lowHalf(y);
    const zel::Lanes odd = zel::highHalf(y);
    const zel::Lanes s = zel::sumsOfFour(zel::lowHalf(squares) + zel::highHalf(squares), even, odd, even + odd);
    return LineSums{s[0], s[1], s[2], s[3]};
}

// Whether every line holds the same value in both.
inline bool sameLanes(const Eight& a, const Eight& b) {
    return !zel::anyLane(zel::either(zel::notEqual(a.even, b.even), zel::notEqual(a.odd, b.odd)));
}

// The shortest of sixteen delays: of eight lines where they are and where they are going.
inline float shortestOf(Eight a, Eight b) {
    const Eight s{zel::select(zel::lessThan(a.even, b.even), a.even, b.even),
                  zel::select(zel::lessThan(a.odd, b.odd), a.odd, b.odd)};
    alignas(16) float v[8];
    s.store(v);
    float shortest = v[0];
    for (float x : v) shortest = x < shortest ? x : shortest;
    return shortest;
}

// The channels' outputs from the eight lines (or combs), as ChannelSpread::gather gives them. On a bus of four
// channels or more every channel sounds one line or two, lines l and l + channels, added four channels at a time.
ZEL_LANE_INLINE void gatherChannels(const Eight& y, const ChannelSpread& spread, float* channelOut, int channels) {
    if (channels < 4) {
        alignas(16) float slots[8];
        y.store(slots);
        spread.gather(slots, channelOut, channels);
        return;
    }
    float lines[16] = {};  // the eight in line order, then none
    y.toLines(lines);
    const zel::Lanes first = (zel::splat(0.0f) + four(lines)) + four(lines + channels);
    const zel::Lanes rest = zel::splat(0.0f) + four(lines + 4);
    zel::storeLanes(channelOut, first * spread.scale, 4);
    zel::storeLanes(channelOut + 4, rest * spread.scale, channels - 4);
}

// Eight gains (of the loop lines or the combs) moving linearly from where they stand to new targets over a given
// number of samples, so that a new Decay, Size, Blur or tuning changes what every pass keeps without a step.
struct EightGlide {
    Eight now = Eight::splat(0.0f);
    Eight to = Eight::splat(0.0f);
    Eight step = Eight::splat(0.0f);
    int left = 0;

    void snap(const Eight& v) {
        now = to = v;
        left = 0;
    }
    void aim(const Eight& target, int n) {
        to = target;
        alignas(16) float a[8];
        alignas(16) float b[8];
        target.store(a);
        now.store(b);
        if (n > 0 && std::memcmp(a, b, sizeof a) != 0) {
            step = (target - now) * (1.0f / static_cast<float>(n));
            left = n;
        } else {
            now = target;
            left = 0;
        }
    }
    bool moving() const { return left != 0; }
    Eight next() {
        if (left != 0) {
            now = left == 1 ? to : now + step;
            --left;
        }
        return now;
    }
};

// Each line's (or comb's) input: the sample of its channel, halved.
ZEL_LANE_INLINE Eight channelFeed(const float* channelIn, const ChannelSpread& spread, int channels) {
    if (channels <= 2) return Eight{zel::splat(channelIn[0] * 0.5f), zel::splat(channelIn[channels - 1] * 0.5f)};
    float in[16];
    if (channels >= 4) {  // lines 0 to 3 take channels 0 to 3, and line i from 4 on channel i mod channels
        std::memcpy(in, channelIn, sizeof(WetFrame));
        std::memcpy(in + channels, channelIn, 4 * sizeof(float));
    } else {
        for (int i = 0; i < 8; ++i) in[i] = channelIn[spread.channel[i]];
    }
    return Eight::fromLines(in) * 0.5f;
}

// The four Eights of samples k .. k + 3 as four samples of each line (or comb), two lines to a W: pair p holds lines
// 2p and 2p + 1 in its halves, so that the four W lay the lines out in line order, four samples each. And back. This
// is the layout of the stages that run over time: the reads and the writes of the rings.
template <class W>
ZEL_LANE_INLINE void toPairs(const Eight* x, W* q) {
    for (int j = 0; j < 4; ++j) q[j] = wideAt<W>(x[j]);
    zel::transposeHalves(q[0], q[1], q[2], q[3]);
}
template <class W>
ZEL_LANE_INLINE void fromPairs(const W* q, Eight* x) {
    W s[4] = {q[0], q[1], q[2], q[3]};
    zel::transposeHalves(s[0], s[1], s[2], s[3]);
    for (int j = 0; j < 4; ++j) putWide(x[j], s[j]);
}

ZEL_LANE_INLINE Eight sinTurns(Eight x) { return Eight{sinTurns(x.even), sinTurns(x.odd)}; }

// Each line's input (channelFeed) as eight lanes of W. On a stereo bus the two channels are halved together and
// each spread over its half.
template <class W>
ZEL_LANE_INLINE W channelFeedOf(const float* channelIn, const ChannelSpread& spread, int channels) {
    if (channels == 2) return W::halvesOf(zel::loadLanes(channelIn, 2) * 0.5f);
    return wideOf<W>(channelFeed(channelIn, spread, channels));
}

}  // namespace reverb
