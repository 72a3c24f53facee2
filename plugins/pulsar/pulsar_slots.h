// The Pulsar's trains: their eight slots and the per-sample step of them, each pulsaret's read of the shape
// through its window, bent by the skews and folded, for one slot, four or all eight at once; and their Tone
// filters carried into a new layout.
#pragma once

#include <cstdint>

#include "pulsar_tables.h"
#include "zel_lane_groups.h"
#include "zel_layout.h"

namespace pulsar {
// Internal to the plug-in, as the rest of its code is, so that the compiler weighs the inlining of these as it
// would in the plug-in file.
namespace {

constexpr int kSlots = 8;

// The pulsarets of a train's slots, written over the sample type: a float for one slot, Lanes for four side by
// side, a LanePair for all eight. Each pulsaret's frequency, length and start phase are fixed at its launch.
template <class T>
struct Pulsarets {
    T progress;   // 0 at launch; the pulsaret ends at 1, and a slot from 1 on is idle
    T increment;  // progress per sample: frequency / (sampleRate x cycles)
    T cycles;
    T offset;  // start phase into the shape, drawn for Noise so each pulsaret is a new grain of it
    T noiseGain;  // what the Noise shape is read through at this pulsaret's frequency (1 at 48 kHz)
};
using Half = zel::Lanes;     // slots 0 to 3, or 4 to 7
using All = zel::LanePair;  // the eight slots
constexpr int kHalf = zel::kLanes;

// Where a pulsaret sounds, kept so that a Format change can place it again in the new layout.
struct Place {
    float angle = 0.0f;
    bool centred = false;
};
using Gains = zel::MemberGainColumns<zel::kMaxLayoutChannels>;

struct Train {
    double phase = 1.0;  // position in the current period; 1 makes the first sample start one
    double jitterFactor = 1.0;    // stretches the current period
    std::uint32_t periodCount = 0;  // periods since the reset: the burst-masking loop
    std::uint32_t placeCount = 0;   // pulsarets launched since the reset: Alternate's side
    float env = 0.0f;               // gate envelope, 0 to 1
    zel::LaneGroups<zel::SvfFor, zel::kMaxLayoutChannels> tone;
    // Whether the Tone filters ran on the last sample the train sounded. While Tone sits at its top they rest,
    // and the train runs on without them: switched back in from their old states they would click, so they
    // start as though they had been passing the train all along.
    bool toneRan = true;
    Pulsarets<All> slots{All::filled(1.0f), All::filled(0.0f), All::filled(1.0f), All::filled(0.0f),
                         All::filled(1.0f)};  // idle
    Place places[kSlots];
    Gains gains[kSlots / kHalf];  // each pulsaret's gain into each layout channel, fixed for its life, by half

    void place(int k, const zel::Layout& layout) {
        float g[zel::kMaxLayoutChannels];
        zel::placeGains(layout, places[k].angle, places[k].centred, g);
        gains[k / kHalf].set(k % kHalf, g);
    }
    void launch(int k, const Pulsarets<float>& p) {
        slots.progress.set(k, p.progress);
        slots.increment.set(k, p.increment);
        slots.cycles.set(k, p.cycles);
        slots.offset.set(k, p.offset);
        slots.noiseGain.set(k, p.noiseGain);
    }
    float progress(int k) const { return slots.progress.get(k); }
    bool sounds(int k) const { return progress(k) < 1.0f; }
    // Whether a pulsaret sounds in slots 0 to 3, and in 4 to 7.
    bool firstHalfSounds() const { return zel::anyLane(zel::lessThan(slots.progress.a, zel::splat(1.0f))); }
    bool secondHalfSounds() const { return zel::anyLane(zel::lessThan(slots.progress.b, zel::splat(1.0f))); }
};

// How much of the Tone filter state of channel l of layout `from` channel c of layout `to` goes on from: a channel
// of the same role from its own, and Mono's one channel and the front pair of any other layout from each other at
// 0.707, as Stereo and Mono fold into each other, so that a centred train's state splits into the phantom centre's
// pair and comes back whole. Channels new to the layout start from silence, as the sound moving into them does.
inline float toneCarryGain(const zel::Layout& from, int l, const zel::Layout& to, int c) {
    constexpr float kPairGain = 0.707f;
    if (l == from.lfeIndex || c == to.lfeIndex) return 0.0f;
    if (to.channels == 1) return from.channels == 1 ? 1.0f : kPairGain;
    if (from.channels == 1) return to.roles[c] == zel::FrontLeft || to.roles[c] == zel::FrontRight ? kPairGain : 0.0f;
    return from.roles[l] == to.roles[c] ? 1.0f : 0.0f;
}

// Every train's Tone filter states carried from one layout's channels into another's.
template <int kCount>
void carryToneFilters(Train (&trains)[kCount], const zel::Layout& from, const zel::Layout& to) {
    constexpr int kChannels = zel::kMaxLayoutChannels;
    float gain[kChannels][kChannels] = {};  // into each channel of `to` from each of `from`
    for (int c = 0; c < to.channels; ++c)
        for (int l = 0; l < from.channels; ++l) gain[c][l] = toneCarryGain(from, l, to, c);
    for (Train& t : trains) {
        zel::SvfFor<float> held[kChannels];
        for (int l = 0; l < kChannels; ++l) held[l] = t.tone.member(l);
        for (int c = 0; c < kChannels; ++c) {
            zel::SvfFor<float> carried{};
            for (int l = 0; l < kChannels; ++l) {
                carried.ic1eq += gain[c][l] * held[l].ic1eq;
                carried.ic2eq += gain[c][l] * held[l].ic2eq;
            }
            t.tone.setMember(c, carried);
        }
    }
}

// Reflects a driven shape back between -1 and 1, at most four times: beyond that it is left where it is. A
// reflection takes s to 2 - s above 1 and to -2 - s below -1, which is twice s held within +-1, less s; within +-1
// that gives s back exactly, so the first two, all that a shape within +-1 driven by at most 4 needs, are taken
// without asking: with many pulsarets sounding whether each one folds is a coin toss for the branch predictor.
template <class T>
ZEL_KERNEL_INLINE T foldWave(T s) {
    const T one = zel::filled<T>(1.0f);
    for (int n = 0; n < 4; ++n) {
        if (n >= 2 && !zel::anyLane(zel::greaterThan(zel::absolute(s), one))) break;
        s = 2.0f * zel::lesser(zel::greater(s, -one), one) - s;
    }
    return s;
}

// What the skews and the fold stand at, taken from their glides: the powers that bend where along the window
// and along its cycle each pulsaret reads, and the drive into the fold.
template <class T>
struct BendCurves {
    zel::PowerCurve<T> window;
    zel::PowerCurve<T> wave;
};
struct Bends {
    BendCurves<Half> half;
    BendCurves<All> all;
    float foldGain = 1.0f;

    // Only when it moves: the curves split and spread the exponent.
    void setWindowPower(float y) {
        if (y == half.window.exponent()) return;
        half.window.setExponent(y);
        all.window.setExponent(y);
    }
    void setWavePower(float y) {
        if (y == half.wave.exponent()) return;
        half.wave.setExponent(y);
        all.wave.setExponent(y);
    }
    const BendCurves<Half>& curves(Half) const { return half; }
    const BendCurves<All>& curves(All) const { return all; }
};

// What every pulsaret reads for the sample: the tables, the Drawn window's levels while they glide (else null),
// the bends, and whether the shape is the Noise.
template <class T>
struct Reading {
    const float* shape;
    const float* window;
    const float (*drawnLevels)[10];
    const zel::PowerCurve<T>& windowPower;
    const zel::PowerCurve<T>& wavePower;
    float foldGain;
    bool noise;

    // Point i of the window, straight from the Drawn levels while they glide.
    template <class I>
    ZEL_KERNEL_INLINE auto windowAt(I i) const {
        if (drawnLevels) return zel::eachPoint(i, [this](int k) { return pulsar::drawnPoint(*drawnLevels, k); });
        return zel::pointsAt(window, i);
    }
};

// One sample of the slots (one, four or all eight): each pulsaret's value through its window (0 from an idle
// slot), and each moved on along its life.
template <class T>
ZEL_KERNEL_INLINE T pulsaretSample(Pulsarets<T>& p, const Reading<T>& r) {
    const T progress = p.progress;
    const auto sounding = zel::lessThan(progress, zel::filled<T>(1.0f));
    p.progress = progress + zel::keepWhere(sounding, p.increment);

    // The window is read without interpolation; the skew bends where along it the pulsaret is.
    const T w = r.windowPower.exponent() != 1.0f ? r.windowPower(progress) : progress;
    // Held within the table before the fraction is dropped, which gives the same point.
    const T last = zel::filled<T>(static_cast<float>(kLast));
    const T held = zel::lesser(zel::greater(w * 2048.0f, zel::filled<T>(0.0f)), last);
    const T window = zel::keepWhere(sounding, r.windowAt(zel::truncated(held)));
    // Where every window reads 0 the shape would be multiplied away.
    if (!zel::anyLane(zel::notEqual(window, zel::filled<T>(0.0f)))) return zel::filled<T>(0.0f);

    T q = progress * p.cycles + p.offset;
    q -= zel::towardZero(q);  // the floor: q is never negative
    if (r.wavePower.exponent() != 1.0f) q = r.wavePower(q);
    const T x = q * 2048.0f;
    const T whole = zel::towardZero(x);
    T s0;
    T s1;
    zel::neighbours(r.shape, whole, kLast, s0, s1);
    T s = s0 + (s1 - s0) * (x - whole);
    if (r.foldGain > 1.0f) s = foldWave(s * r.foldGain);
    if (r.noise) s = s * p.noiseGain;
    return s * window;
}

}  // namespace
}  // namespace pulsar
