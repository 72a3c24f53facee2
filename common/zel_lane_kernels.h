// The framework's scalar helpers on four lanes at once, each lane exactly as the scalar code works it: walkers
// at rest, clipping curves, noise streams, Hermite reads and the Hilbert pair.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_filters.h"
#include "zel_lane_basics.h"

namespace zel {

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

// Four HilbertPairs, one per lane; lane l ticks exactly as HilbertPair::tick would.
using HilbertLanes = HilbertPairFor<Lanes>;

}  // namespace zel
