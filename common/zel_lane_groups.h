// Channels, or voices, that run the same per-sample arithmetic side by side, their state kept as lanes for good.
//
// A plug-in whose channels (or voices) share every coefficient writes what one of them keeps, and its per-sample
// step, once, as templates over the sample type T: float for one channel, Lanes for four side by side, the way
// pinkStep<T> is written:
//
//     template <class T> struct ChannelFilter { zel::SvfFor<T> svf; T ladder[4]; };
//     template <class T, class K> T filterStep(ChannelFilter<T>& ch, T x, const Coefs<K>& c);
//
// zel::LaneGroups<ChannelFilter, 32> then holds the state of 32 channels as eight ChannelFilter<Lanes>, channel
// 4g + l in lane l of group g, from construction on. There is no second copy of the state to load from and store
// back to, and the signal path reads as the scalar DSP it is: the width of the vector is this file's business.
// Control code that sets one channel or voice (a gate, a voice struck) reaches it as lane l of its group:
// state.env[op][v].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zel_dsp.h"
#include "zel_filters.h"
#include "zel_glue.h"
#include "zel_lanes.h"
#include "zel_ramp_lanes.h"

// A step's helpers run in the innermost loop of a large function, where a call would cost more than their
// arithmetic; like the lane helpers, they are inlined whatever the size of the caller.
#if defined(__GNUC__) || defined(__clang__)
#define ZEL_KERNEL_INLINE [[gnu::always_inline]] inline
#else
#define ZEL_KERNEL_INLINE inline
#endif
// The reverse, for the lane groups' pass that only some settings of a per-sample loop take: kept out of the loop,
// it leaves the loop's other path its registers.
#if defined(__GNUC__) || defined(__clang__)
#define ZEL_OUT_OF_LINE [[gnu::noinline]]
#else
#define ZEL_OUT_OF_LINE
#endif

namespace zel {

// ---- The types of a step written over T -------------------------------------------------------------------

template <class T>
struct SampleKind;
// One table per lane, for a group whose members each read their own.
struct LaneTables {
    const float* at[kLanes];
};

template <>
struct SampleKind<float> {
    using Mask = bool;
    using Phase = double;
    using SvfCoefs = zel::SvfCoefs;
    using Ramp = zel::Ramp;
    using Noise = Xorshift32;
    using Table = const float*;
};
template <>
struct SampleKind<Lanes> {
    using Mask = LaneMask;
    using Phase = DoubleLanes;
    using SvfCoefs = SvfLanes::Coefs;
    using Ramp = RampLanes;
    using Noise = XorshiftLanes;
    using Table = LaneTables;
};
template <class T>
using MaskFor = typename SampleKind<T>::Mask;
template <class T>
using PhaseFor = typename SampleKind<T>::Phase;  // a running phase in cycles, in double so that it never drifts
template <class T>
using SvfFor = TrapezoidalSvf<T>;
template <class T>
using SvfCoefsFor = typename SampleKind<T>::SvfCoefs;
template <class T>
using RampFor = typename SampleKind<T>::Ramp;
template <class T>
using NoiseFor = typename SampleKind<T>::Noise;  // a random stream per channel
template <class T>
using TableFor = typename SampleKind<T>::Table;  // the table each channel reads

// Filter coefficients the same in every lane, as T's filter reads them.
template <class T>
SvfCoefsFor<T> svfCoefsAs(const SvfCoefs& c) {
    if constexpr (std::is_same_v<T, float>)
        return c;
    else
        return SvfLanes::Coefs::shared(c);
}

// Svf coefficients from a gain already computed, each channel its own (SvfCoefs::fromG, term for term).
template <class T>
ZEL_LANE_INLINE SvfCoefsFor<T> svfCoefsFromG(T g, float k) {
    if constexpr (std::is_same_v<T, float>) {
        return SvfCoefs::fromG(g, k);
    } else {
        const T a1 = 1.0f / ((g + k) * g + 1.0f);
        const T a2 = a1 * g;
        return SvfCoefsFor<T>{splat(k), a1, a2, a2 * g};
    }
}

// The lane helpers a step calls for a single channel (select, lessThan, ...) are with the lanes (zel_lanes.h).
template <int Live = kLanes>
ZEL_LANE_INLINE void gatherPairs(const float (*pairs)[2], std::uint32_t index, float& first, float& second) {
    first = pairs[index][0];
    second = pairs[index][1];
}

// Point `position` of a table read with linear interpolation, the whole part held at most `last` (so that the
// point after it is still in the table); on lanes, each lane from its own table.
ZEL_LANE_INLINE float readLinear(const float* table, float position, int last) {
    int i = static_cast<int>(position);
    if (i > last) i = last;
    return table[i] + (table[i + 1] - table[i]) * (position - static_cast<float>(i));
}
ZEL_LANE_INLINE Lanes readLinear(const LaneTables& tables, Lanes position, int last) {
    const Lanes top = splat(static_cast<float>(last));
    Lanes whole = toLanes(truncated(position));
    whole = select(greaterThan(whole, top), top, whole);
    Lanes a;
    Lanes b;
    gatherNeighbours(tables.at, truncated(whole), a, b);
    return a + (b - a) * (position - whole);
}

// Points of one table: table[index], one per lane.
ZEL_LANE_INLINE float pointsAt(const float* table, std::int32_t index) { return table[index]; }
ZEL_LANE_INLINE Lanes pointsAt(const float* table, LaneInts index) {
    return Lanes{table[index[0]], table[index[1]], table[index[2]], table[index[3]]};
}
// point(index) for every lane: a curve worked out point by point where no table holds it.
template <class Point>
ZEL_LANE_INLINE float eachPoint(std::int32_t index, Point&& point) {
    return point(index);
}
template <class Point>
ZEL_LANE_INLINE Lanes eachPoint(LaneInts index, Point&& point) {
    return Lanes{point(index[0]), point(index[1]), point(index[2]), point(index[3])};
}
// The two points of one table around a whole position from 0 to `last`: first = table[whole], second =
// table[min(whole + 1, last)], so that a read at the last point reads that point alone.
ZEL_LANE_INLINE void neighbours(const float* table, float whole, int last, float& first, float& second) {
    const int i = static_cast<int>(whole);
    first = table[i];
    second = table[i < last ? i + 1 : last];
}
ZEL_LANE_INLINE void neighbours(const float* table, Lanes whole, int last, Lanes& first, Lanes& second) {
    // The pair before the last point is read for it, and its second point taken as the first.
    const Lanes before = splat(static_cast<float>(last - 1));
    const LaneMask atLast = greaterThan(whole, before);
    const float* const tables[kLanes] = {table, table, table, table};
    Lanes a;
    gatherNeighbours(tables, truncated(select(atLast, before, whole)), a, second);
    first = select(atLast, second, a);
}

ZEL_LANE_INLINE LanePair pointsAt(const float* table, LanePairInts index) {
    return LanePair{pointsAt(table, index.a), pointsAt(table, index.b)};
}
template <class Point>
ZEL_LANE_INLINE LanePair eachPoint(LanePairInts index, Point&& point) {
    return LanePair{eachPoint(index.a, point), eachPoint(index.b, point)};
}
ZEL_LANE_INLINE void neighbours(const float* table, LanePair whole, int last, LanePair& first, LanePair& second) {
    neighbours(table, whole.a, last, first.a, second.a);
    neighbours(table, whole.b, last, first.b, second.b);
}

// x with its fraction dropped (towards zero); for lanes, within the range of int only.
ZEL_LANE_INLINE float towardZero(float x) { return std::trunc(x); }
ZEL_LANE_INLINE Lanes towardZero(Lanes x) { return toLanes(truncated(x)); }
ZEL_LANE_INLINE LanePair towardZero(LanePair x) { return LanePair{towardZero(x.a), towardZero(x.b)}; }

// Flags of consecutive channels as a mask: one flag for a float, four for Lanes.
template <class T>
ZEL_LANE_INLINE MaskFor<T> maskAt(const bool* flags) {
    if constexpr (std::is_same_v<T, float>) {
        return flags[0];
    } else {
        bool set[kLanes];
        for (int l = 0; l < kLanes; ++l) set[l] = flags[l];
        return maskOf(set);
    }
}

// The lanes of `which` in every vector of `from` copied into `into`, the other lanes of `into` left as they are: for
// records of lanes of floats only (a group's state, its coefficients).
template <class Record>
void takeLanes(Record& into, const Record& from, LaneMask which) {
    static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) % sizeof(Lanes) == 0,
                  "a record of lanes of floats only");
    constexpr int kVectors = static_cast<int>(sizeof(Record) / sizeof(Lanes));
    Lanes a[kVectors];
    Lanes b[kVectors];
    std::memcpy(a, &into, sizeof(Record));
    std::memcpy(b, &from, sizeof(Record));
    for (int i = 0; i < kVectors; ++i) a[i] = select(which, b[i], a[i]);
    std::memcpy(&into, a, sizeof(Record));
}

// body(state) on a record of lanes of floats (a group's state, a filter over lanes) only the lanes of `live` of
// which run: the others keep their state exactly as it was, whatever the body worked out for them.
template <class Record, class Body>
ZEL_LANE_INLINE void runLive(Record& state, LaneMask live, Body&& body) {
    Record ran = state;
    body(ran);
    takeLanes(state, ran, live);
}

// svfG(clampCutoff(fc, low)) of each lane's cutoff, the tangent taken lane by lane with the scalar function.
ZEL_LANE_INLINE float svfGOf(float fc, float low, float sampleRate) {
    return svfG(clampCutoff(fc, low, sampleRate), sampleRate);
}
inline Lanes svfGOf(Lanes fc, float low, float sampleRate) {
    Lanes g;
    for (int l = 0; l < kLanes; ++l) g[l] = svfGOf(static_cast<float>(fc[l]), low, sampleRate);
    return g;
}
// SvfCoefs::fromG over T: each lane's coefficients from its own g, the damping k shared.
ZEL_LANE_INLINE SvfCoefs svfCoefsFromG(float g, float k) { return SvfCoefs::fromG(g, k); }
ZEL_LANE_INLINE SvfLanes::Coefs svfCoefsFromG(Lanes g, float k) {
    const Lanes a1 = 1.0f / ((g + k) * g + 1.0f);
    const Lanes a2 = a1 * g;
    return SvfLanes::Coefs{splat(k), a1, a2, a2 * g};
}

// svfGFast of each lane's own cutoff, term for term as the scalar function (which it is on a float).
ZEL_LANE_INLINE float svfGFastOf(float fc, float sampleRate) { return svfGFast(fc, sampleRate); }
ZEL_LANE_INLINE Lanes svfGFastOf(Lanes fc, float sampleRate) {
    const Lanes x = fc * 3.1415927f / sampleRate;
    const LaneMask upper = greaterThan(x, splat(0.7853982f));
    const Lanes t = tanNearZero(select(upper, (x - 1.5707964f) + 4.371139e-8f, x));
    return select(upper, -1.0f / t, t);
}
// SvfCoefs::fromG with each lane's own gain and damping.
ZEL_LANE_INLINE SvfLanes::Coefs svfCoefsFromG(Lanes g, Lanes k) {
    const Lanes a1 = 1.0f / ((g + k) * g + 1.0f);
    const Lanes a2 = a1 * g;
    return SvfLanes::Coefs{k, a1, a2, a2 * g};
}

// ---- Groups ----------------------------------------------------------------------------------------------

// One value for each of N members (channels, voices), set one member at a time by control code and held four to a
// group (member i in lane i % 4 of group i / 4), with a note of the members set: for work that is then done a group
// at a time, for the members that moved only. Members not set read `rest`.
template <int N>
class MemberValues {
public:
    static constexpr int kGroups = (N + kLanes - 1) / kLanes;

    explicit MemberValues(float rest) {
        for (Lanes& v : values_) v = splat(rest);
    }
    void set(int i, float v) {
        values_[i / kLanes][i % kLanes] = v;
        moved_[i / kLanes][i % kLanes] = true;
    }
    const Lanes& group(int g) const { return values_[g]; }
    LaneMask moved(int g) const { return maskOf(moved_[g]); }

private:
    Lanes values_[kGroups];
    bool moved_[kGroups][kLanes] = {};
};

// The state of kCount channels (or voices), State<Lanes> per group of four.
template <template <class> class State, int kCount>
class LaneGroups {
public:
    static constexpr int kGroups = (kCount + kLanes - 1) / kLanes;
    static constexpr int kPerGroup = kLanes;
    using Sample = Lanes;  // what a group's step runs on
    using Group = State<Sample>;
    using One = State<float>;

    // Every channel at rest, its state value-initialised.
    void clear() {
        for (Group& g : groups_) g = Group{};
    }
    Group& group(int g) { return groups_[g]; }
    const Group& group(int g) const { return groups_[g]; }

    // body(state) on a copy of group g that lives in the caller's frame, which is then put back. A body that
    // stores to output buffers as it goes would otherwise make the compiler write the state out and read it
    // again around every such store, since it cannot tell a float of the output from a float of the state.
    template <class Body>
    void run(int g, Body&& body) {
        Group state = groups_[g];
        body(state);
        groups_[g] = state;
    }

    // run(g, body) for a group only some of whose channels run: those outside `live` (voices at rest, say) keep
    // their state exactly as it was, whatever the body worked out for their lanes.
    template <class Body>
    void runLive(int g, LaneMask live, Body&& body) {
        zel::runLive(groups_[g], live, body);
    }

    // Each group with members set in `values` worked out afresh: body(state, value) on a value-initialised
    // State<Lanes> and the group's values, whose lanes of the members set then replace the group's. The members
    // not set keep their state as it was. For control code that recomputes what some members hold (coefficients).
    template <class Body>
    void update(const MemberValues<kCount>& values, Body&& body) {
        for (int g = 0; g < kGroups; ++g) {
            const LaneMask moved = values.moved(g);
            if (!anyLane(moved)) continue;
            Group fresh{};
            body(fresh, values.group(g));
            takeLanes(groups_[g], fresh, moved);
        }
    }

    // Channel i on its own, as the State<float> it would be alone, and back; edit(i, fn) runs fn on it in between.
    // For control code that sets up one channel at a time.
    // Both are compiled into each caller, on the caller's own set. Sets of one State whose counts differ make these
    // two the same code, which gcc folds into one function; inlined only after that, the one kept reads a set of 8
    // channels as the set of 12 it was written for and is warned of as reading past the smaller set's end.
    ZEL_KERNEL_INLINE One member(int i) const {
        One one{};
        copyLane(&groups_[i / kLanes], i % kLanes, kLanes, &one, 0, 1);
        return one;
    }
    ZEL_KERNEL_INLINE void setMember(int i, const One& one) {
        copyLane(&one, 0, 1, &groups_[i / kLanes], i % kLanes, kLanes);
    }
    template <class Fn>
    void edit(int i, Fn&& fn) {
        One one = member(i);
        fn(one);
        setMember(i, one);
    }

    // body(state) on a group made of the channels members[0, count) (count at most kPerGroup), members[m] in
    // lane m and the lanes left over at rest (value-initialised); the members are then put back and the rest
    // thrown away. Channels that sound here and there among many run as few groups.
    template <class Body>
    void runMembers(const int* members, int count, Body&& body) {
        Group state{};
        for (int m = 0; m < count; ++m)
            copyLane(&groups_[members[m] / kLanes], members[m] % kLanes, kLanes, &state, m, kLanes);
        body(state);
        for (int m = 0; m < count; ++m)
            copyLane(&state, m, kLanes, &groups_[members[m] / kLanes], members[m] % kLanes, kLanes);
    }

    // Channel i takes what channel (i + r) mod kCount held, for any r: a ring of channels turned by r places.
    void rotate(int r) {
        r = ((r % kCount) + kCount) % kCount;
        if (r == 0) return;
        const LaneGroups was = *this;
        for (int i = 0; i < kCount; ++i) {
            const int from = (i + r) % kCount;
            copyLane(&was.groups_[from / kLanes], from % kLanes, kLanes, &groups_[i / kLanes], i % kLanes, kLanes);
        }
    }

private:
    // A State keeps only members of one 32-bit word per channel (floats, streams, filter states), in the same order
    // for a float as for lanes: word w of channel l of a group is then word w x kLanes + l of it, and word w of a
    // State<float>. Lane `from` of a state of width fromWidth (1 or kLanes) into lane `to` of one of toWidth.
    static void copyLane(const void* fromState, int from, int fromWidth, void* toState, int to, int toWidth) {
        static_assert(sizeof(Group) == sizeof(One) * kLanes && sizeof(One) % 4 == 0,
                      "every member of the state one 32-bit word per channel");
        static_assert(std::is_trivially_copyable_v<Group> && std::is_trivially_copyable_v<One>, "plain state");
        const auto* src = static_cast<const unsigned char*>(fromState);
        auto* dst = static_cast<unsigned char*>(toState);
        for (std::size_t w = 0; w < sizeof(One) / 4; ++w)
            std::memcpy(dst + (w * static_cast<std::size_t>(toWidth) + static_cast<std::size_t>(to)) * 4,
                        src + (w * static_cast<std::size_t>(fromWidth) + static_cast<std::size_t>(from)) * 4, 4);
    }

    Group groups_[kGroups]{};
};

// A render chunk's frames of up to kWidth values each (a layout's channels, and any sums kept beside them), a frame
// as groups of four values, so that a group of channels is read, filtered and written as one.
template <int kWidth>
class GroupedFrames {
public:
    static constexpr int kGroups = (kWidth + kLanes - 1) / kLanes;
    static constexpr int groupsFor(int width) { return (width + kLanes - 1) / kLanes; }

    // Frames [0, frames) at 0 over their first Width values.
    template <int Width>
    void clear(int frames) {
        for (int f = 0; f < frames; ++f)
            for (int k = 0; k < groupsFor(Width); ++k) frames_[f][k] = splat(0.0f);
    }
    Lanes* frame(int f) { return frames_[f]; }
    const Lanes& group(int f, int k) const { return frames_[f][k]; }
    float value(int f, int i) const { return frames_[f][i / kLanes][i % kLanes]; }

    // Group k of a frame of `width` values with the lanes past the last value cleared.
    ZEL_LANE_INLINE static Lanes within(const Lanes& v, int k, int width) {
        if ((k + 1) * kLanes <= width) return v;
        return select(lessThan(Lanes{0.0f, 1.0f, 2.0f, 3.0f}, splat(static_cast<float>(width - k * kLanes))), v,
                      splat(0.0f));
    }
    // Group k into values [4k, width) of an interleaved frame of floats.
    ZEL_LANE_INLINE static void store(float* frame, const Lanes& v, int k, int width) {
        storeLanes(frame + k * kLanes, v, std::min(kLanes, width - k * kLanes));
    }

private:
    Lanes frames_[kRenderChunk][kGroups]{};
};

// The gains of a group's members (sources stepped side by side, member m in lane m) into the Width values of a
// GroupedFrames frame: each member has its own gain into each value, moving linearly by its own step every frame.
// Members left unset add nothing.
template <int Width>
struct MemberGains {
    static constexpr int kGroups = GroupedFrames<Width>::groupsFor(Width);
    Lanes gain[kLanes][kGroups]{};
    Lanes step[kLanes][kGroups]{};

    // Member m's gain into value i, and its step.
    void set(int m, int i, float g, float s) {
        gain[m][i / kLanes][i % kLanes] = g;
        step[m][i / kLanes][i % kLanes] = s;
    }
    // One frame: member m's sample, lane m of w, times its gains added into each value, member after member (each
    // value sums as one float would, source after source); then every gain one step on.
    ZEL_LANE_INLINE void mixInto(Lanes* frame, Lanes w) {
        for (int k = 0; k < kGroups; ++k) {
            Lanes sum = frame[k];
            for (int m = 0; m < kLanes; ++m) {
                sum += gain[m][k] * w[m];
                gain[m][k] += step[m][k];
            }
            frame[k] = sum;
        }
    }
};

// The same sums as MemberGains::mixInto, member after member into each value, for gains that stay put and are
// held value by value: lane m of column(i) is member m's gain into value i. The four products into a value then
// take one multiplication, and four values' products are turned member by member with one transpose.
template <int Width>
struct MemberGainColumns {
    static constexpr int kGroups = GroupedFrames<Width>::groupsFor(Width);
    Lanes gain[kGroups * kLanes]{};

    // Member m's gains into the Width values.
    void set(int m, const float (&gains)[Width]) {
        for (int i = 0; i < Width; ++i) gain[i][m] = gains[i];
    }
    ZEL_LANE_INLINE void mixInto(Lanes* frame, Lanes w) const {
        for (int k = 0; k < kGroups; ++k) {
            Lanes a = w * gain[k * kLanes];
            Lanes b = w * gain[k * kLanes + 1];
            Lanes c = w * gain[k * kLanes + 2];
            Lanes d = w * gain[k * kLanes + 3];
            transpose(a, b, c, d);  // now a holds member 0's products into the four values, b member 1's, ...
            frame[k] = (((frame[k] + a) + b) + c) + d;
        }
    }
};

// ---- An effect's frames, a group of channels at a time -----------------------------------------------------

// Channels [first, first + count) of frame f of the input as the lanes of a group (count at most kLanes; the other
// lanes 0): each what EffectIo::input reads for it, in one load where the input holds them all.
ZEL_LANE_INLINE Lanes inputGroup(const EffectIo& io, unsigned f, int first, int count) {
    if (io.in && first + count <= io.inChannels)
        return loadLanes(io.in + static_cast<std::size_t>(f) * static_cast<std::size_t>(io.inChannels) +
                             static_cast<std::size_t>(first),
                         count);
    Lanes x = splat(0.0f);
    for (int l = 0; l < count; ++l) x[l] = io.input(f, first + l);
    return x;
}

// Channel c of the input from frame `first` on, read sample by sample: x[i] is what EffectIo::input(first + i, c)
// reads, with the test for a missing input or channel taken once instead of at every sample.
struct InputChannel {
    const float* at;
    std::size_t stride;

    float operator[](int i) const { return at[static_cast<std::size_t>(i) * stride]; }
};
inline InputChannel inputChannel(const EffectIo& io, int c, unsigned first) {
    static const float kSilence = 0.0f;
    const bool heard = io.in && c < io.inChannels;
    const std::size_t stride = heard ? static_cast<std::size_t>(io.inChannels) : 0;
    const std::size_t at = static_cast<std::size_t>(first) * stride + static_cast<std::size_t>(c);
    return InputChannel{heard ? io.in + at : &kSilence, stride};
}

// Frame f of channels [0, count) of the input, four to a group, each sample passed through readableSample: read
// once for the frame's level and its channels' steps.
template <int kGroups>
struct InputFrame {
    Lanes group[kGroups];
    int count;

    ZEL_LANE_INLINE static InputFrame read(const EffectIo& io, unsigned f, int count) {
        InputFrame frame;
        frame.count = count;
        for (int g = 0; g * kLanes < count; ++g)
            frame.group[g] = readableSample(inputGroup(io, f, g * kLanes, std::min(kLanes, count - g * kLanes)));
        return frame;
    }
    // The sum of |x| over the channels, added in channel order.
    ZEL_LANE_INLINE float absSum() const {
        float sum = 0.0f;
        for (int g = 0; g * kLanes < count; ++g) {
            const Lanes a = absolute(group[g]);
            for (int l = 0; l < std::min(kLanes, count - g * kLanes); ++l) sum += a[l];
        }
        return sum;
    }
};

// The largest |y| of a block's output, kept lane by lane for the groups and folded once at the end.
class BlockPeak {
public:
    ZEL_LANE_INLINE void track(Lanes y) {
        const Lanes a = absolute(y);
        lanes_ = select(greaterThan(a, lanes_), a, lanes_);
    }
    ZEL_LANE_INLINE void track(float y) {
        const float a = std::fabs(y);
        single_ = a > single_ ? a : single_;
    }
    float value() const {
        float peak = single_;
        for (int l = 0; l < kLanes; ++l) peak = lanes_[l] > peak ? lanes_[l] : peak;
        return peak;
    }

private:
    Lanes lanes_ = splat(0.0f);
    float single_ = 0.0f;
};

// Frame f of channels [0, in.count) through their groups: y = step(group state, group input) for each group,
// written to the channels of the output frame and tracked in the peak.
template <template <class> class State, int kCount, class Step>
ZEL_LANE_INLINE void stepFrame(LaneGroups<State, kCount>& groups, const EffectIo& io, unsigned f,
                               const InputFrame<LaneGroups<State, kCount>::kGroups>& in, BlockPeak& peak,
                               Step&& step) {
    float* out = io.out + static_cast<std::size_t>(f) * static_cast<std::size_t>(io.channels);
    for (int g = 0; g * kLanes < in.count; ++g) {
        const Lanes y = step(groups.group(g), in.group[g]);
        peak.track(y);
        storeLanes(out + g * kLanes, y, std::min(kLanes, in.count - g * kLanes));
    }
}

// One sample of members [first, first + count) of `states` (first a multiple of kLanes), a group at a time:
// y = step(state, coefs, x), with the group's coefficients from `coefs` (held member by member as the states are),
// x the members' values from in[0, count) and y written to out[0, count). `in` is read a whole group at a time, so
// it runs on to the end of the last group. A full group steps in place (a step stores nothing but its state); in
// a group only partly filled the members past `count` keep their state exactly as it was.
template <template <class> class State, template <class> class Coefs, int kCount, class Step>
ZEL_LANE_INLINE void stepMembers(LaneGroups<State, kCount>& states, const LaneGroups<Coefs, kCount>& coefs, int first,
                                 int count, const float* in, float* out, Step&& step) {
    for (int m = 0; m < count; m += kLanes) {
        const int g = (first + m) / kLanes;
        const int live = std::min(kLanes, count - m);
        const Lanes x = loadLanes(in + m, kLanes);
        Lanes y;
        auto body = [&](State<Lanes>& state) ZEL_LAMBDA_INLINE { y = step(state, coefs.group(g), x); };
        if (live == kLanes)
            body(states.group(g));
        else
            states.runLive(g, firstLanes(live), body);
        storeLanes(out + m, y, live);
    }
}

}  // namespace zel
