// The grain engine: clouds of short windowed grains read out of some stereo source (a decoded sample, a
// capture ring, a delay line). Every granular plug-in runs it inline in its per-sample loop over a pool of
// its own; what differs per user (where grains start, how long they may be, the edges of the source, the
// interval law) stays in the user, which composes the steps below in its own draw order:
//
//   per sample:   pool.schedule(rng, meanInterval, spawn, gap)   (or pool.hold() while the user holds it)
//                 pool.mixStereo(source, windows, l, r) or pool.mixLayout(source, windows, channels, acc)
//   in spawn:     Grain* g = pool.claim();  draws (grainRatio, playsBackwards, offset, placement);
//                 pool.launch(*g, pos, inc, length, window);  placeMono / placeStereo / placeLayout
//
// The random draws decide the cloud, so the order in which a user makes them is part of its sound.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_lanes.h"
#include "zel_layout.h"
#include "zel_scales.h"
#include "zel_windows.h"

namespace zel {

constexpr int kGrainSlots = 64;
// A grain's layout gains are mixed as two vectors of lanes.
static_assert(kMaxLayoutChannels == 2 * kLanes, "layout gains fill two lane vectors");

// One slot of a pool. Level, placement, window and direction are fixed at spawn; parameter changes reach
// only grains spawned later.
struct Grain {
    double pos;        // read position in frames of the source
    double inc;        // frames per output sample, negative for a grain played backwards
    float phase;       // progress through the window, 0 at the start
    float phaseInc;    // 1 / length
    float gainL;       // mono and stereo placement, the level normaliser included
    float gainR;
    float gains[kMaxLayoutChannels];  // surround placement per layout channel, the normaliser included
    int remaining;     // output samples still to play; 0 marks a free slot
    int window;        // WindowTable shape (kWindowNames order)
    int fadeLength;    // 0, or the length of a fade that ends the grain early (over its last samples)
    // What the grain was placed with, so that it can be placed again in another layout.
    float placeDraw;
    float placeSpread;
    float placeNorm;
};

// The stereo mix reads gainL and gainR as one pair.
static_assert(offsetof(Grain, gainR) == offsetof(Grain, gainL) + sizeof(float), "gainR follows gainL");

// ---- Sources ------------------------------------------------------------------------------------------

// A stereo frame read as lanes (the left in lane 0, the right in lane 1), as two samples.
inline void apart(Lanes frame, float& left, float& right) {
    left = frame[0];
    right = frame[1];
}

// A grain reads its source a frame or two further on every sample, forwards or backwards, and dozens of grains
// read far apart in a long ring or line: more streams than the processor follows by itself. So each read asks
// for the audio kPrefetchFrames frames on either side, which the grain reaches some samples later whichever way
// it plays.
constexpr std::uintptr_t kPrefetchFrames = 32;
inline void prefetchAround(const float* frame) {
#if defined(__GNUC__) || defined(__clang__)
    // Worked out as addresses: near the ends of the buffer they lie outside it, which a prefetch may touch.
    constexpr std::uintptr_t kReach = kPrefetchFrames * 2 * sizeof(float);  // bytes of stereo frames
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(frame);
    __builtin_prefetch(reinterpret_cast<const void*>(at + kReach));
    __builtin_prefetch(reinterpret_cast<const void*>(at - kReach));
#else
    (void)frame;
#endif
}

// Stereo frames (interleaved left, right) read in place with every index held inside [0, count - 1]: a
// decoded sample, which has edges rather than a wrap. count must be at least 1. A read gives the left in lane 0
// and the right in lane 1.
struct ClampedStereo {
    const float* frames;
    std::uint32_t count;

    void read(double pos, float& left, float& right) const { apart(read(pos), left, right); }
    Lanes read(double pos) const {
        const double last = static_cast<double>(count - 1);
        const double q = pos > 0.0 ? (pos < last ? pos : last) : 0.0;  // NaN reads frame 0
        const std::uint32_t i = static_cast<std::uint32_t>(q);
        const std::uint32_t top = count - 1;
        const std::uint32_t im1 = i == 0 ? 0 : i - 1;
        const std::uint32_t i1 = i + 1 < top ? i + 1 : top;
        const std::uint32_t i2 = i + 2 < top ? i + 2 : top;
        const float t = static_cast<float>(q - static_cast<double>(i));
        if (i >= 1 && i + 2 <= top) {
            const float* first = frames + 2 * static_cast<std::size_t>(i - 1);
            prefetchAround(first);
            return hermite4StereoRun(first, t);
        }
        return hermite4Stereo(frames, im1, i, i1, i2, t);
    }
    double advance(double pos, double inc) const { return pos + inc; }
};

// Stereo frames in a ring of `capacity` frames (a capture ring, a delay line): reads and positions wrap.
// Positions are kept in [0, capacity) by advance(); one wrap per step is enough as |inc| < capacity. A read gives
// the left in lane 0 and the right in lane 1.
struct RingStereo {
    const float* frames;
    std::uint32_t capacity;
    double end = static_cast<double>(capacity);  // capacity, converted once rather than per grain and sample

    void read(double pos, float& left, float& right) const { apart(read(pos), left, right); }
    Lanes read(double pos) const {
        std::int64_t i = static_cast<std::int64_t>(pos);
        const float t = static_cast<float>(pos - static_cast<double>(i));
        const std::int64_t n = capacity;
        // Most reads lie clear of the ring's ends and take their four frames as they follow one another.
        if (i >= 1 && i + 2 < n) {
            const float* first = frames + 2 * static_cast<std::size_t>(i - 1);
            prefetchAround(first);
            return hermite4StereoRun(first, t);
        }
        if (i >= n) i -= n;
        if (i < 0) i += n;
        const std::int64_t im1 = i == 0 ? n - 1 : i - 1;
        const std::int64_t i1 = i + 1 == n ? 0 : i + 1;
        const std::int64_t i2 = i1 + 1 == n ? 0 : i1 + 1;
        return hermite4Stereo(frames, static_cast<std::size_t>(im1), static_cast<std::size_t>(i),
                              static_cast<std::size_t>(i1), static_cast<std::size_t>(i2), t);
    }
    double advance(double pos, double inc) const {
        pos += inc;
        if (pos >= end) pos -= end;
        else if (pos < 0.0) pos += end;
        return pos;
    }
};

// ---- Per-block values ---------------------------------------------------------------------------------

// How many grains sound at once on average.
inline float grainOverlap(float grainMs, float density, float windowMean) {
    return grainMs * density * 0.001f * windowMean;
}
// Dense clouds are scaled so their level does not grow with the overlap; sparse ones play at full level.
inline float grainNorm(float overlap) { return 1.0f / (overlap > 1.0f ? overlap : 1.0f); }

// A grain's length in output samples (truncated); users bound it by their own rules.
inline int grainLength(float grainMs, float sampleRate) { return static_cast<int>(grainMs * 0.001f * sampleRate); }

// The gap to the next spawn with timing jitter, as a multiple of the mean interval: Jitter 0 is metronomic, 100
// spreads the gaps over 0.1 to 1.9 times the mean.
inline double jitterGap(float jitterPercent, float u) {
    return 1.0 + static_cast<double>((u - 0.5f) * 1.8f * jitterPercent / 100.0f);
}

// ---- Draws --------------------------------------------------------------------------------------------

// The grain pitch snap of the granular plug-ins' Pitch Scale, in semitones relative to the grain's base
// pitch (there is no key). Unlike snapToScale the degree candidates span a fixed three octaves either side
// of 0, and on a tie the lower note wins.
inline float quantise(float x, int scale) {
    const float* degrees = nullptr;
    int count = 0;
    switch (scale) {
        case kScaleSemitones: return std::round(x);
        case kScaleOctaves: return std::round(x / 12.0f) * 12.0f;
        case kScaleFifths: return std::round(x / 7.0f) * 7.0f;
        case kScaleMajor: degrees = kMajor, count = 7; break;
        case kScaleMinor: degrees = kMinor, count = 7; break;
        case kScalePentatonic: degrees = kPenta, count = 5; break;
        default: return x;
    }
    float best = x;
    float bestDistance = 1e9f;
    for (int k = -3; k <= 3; ++k) {
        for (int d = 0; d < count; ++d) {
            const float candidate = degrees[d] + 12.0f * static_cast<float>(k);
            const float distance = std::fabs(candidate - x);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = candidate;
            }
        }
    }
    return best;
}

// Playback ratio of a grain from its pitch draw u: a random offset of up to `spraySemitones` either way,
// snapped to `scale` (kScaleFree leaves it as drawn), plus `pitchSemitones`.
inline float grainRatio(float u, float spraySemitones, float pitchSemitones, int scale) {
    const float offset = quantise((2.0f * u - 1.0f) * spraySemitones, scale);
    return std::exp2((offset + pitchSemitones) / 12.0f);
}

// Reverse 0 never plays a grain backwards, 100 always.
inline bool playsBackwards(float u, float reversePercent) { return reversePercent > u * 100.0f; }

// ---- Placement ----------------------------------------------------------------------------------------
// A grain carries one gain set, the one of the output it is placed for; the other set is cleared. It keeps its
// placement draw, so a change of layout places the sounding grains again rather than cutting them.

inline void clearLayoutGains(Grain& g) {
    for (float& x : g.gains) x = 0.0f;
}

inline void rememberPlacement(Grain& g, float u, float spreadPercent, float norm) {
    g.placeDraw = u;
    g.placeSpread = spreadPercent;
    g.placeNorm = norm;
}

// One output channel: both source channels at half gain; the user sums the two accumulators.
inline void monoGains(Grain& g, float norm) {
    g.gainL = g.gainR = 0.5f * norm;
    clearLayoutGains(g);
}
inline void placeMono(Grain& g, float norm) {
    monoGains(g, norm);
    rememberPlacement(g, 0.5f, 0.0f, norm);
}

// Two channels, from the placement draw u: Spread 0 centres the grain at gain 1 on both sides, Spread 100
// lets it land anywhere from hard left to hard right.
inline void placeStereo(Grain& g, float u, float spreadPercent, float norm) {
    const float a = ((2.0f * u - 1.0f) * (spreadPercent / 100.0f) + 1.0f) * 0.7853982f;
    g.gainL = std::cos(a) * 1.4142135f * norm;
    g.gainR = std::sin(a) * 1.4142135f * norm;
    clearLayoutGains(g);
    rememberPlacement(g, u, spreadPercent, norm);
}

// Three or more layout channels, from the placement draw u: Spread 100 scatters grains round the whole
// speaker ring, Spread 0 puts every grain straight ahead.
inline void placeLayout(Grain& g, const Layout& layout, float u, float spreadPercent, float norm) {
    panToLayout(layout, (2.0f * u - 1.0f) * 180.0f * (spreadPercent / 100.0f), g.gains);
    for (float& x : g.gains) x *= norm;
    g.gainL = g.gainR = 0.0f;
    rememberPlacement(g, u, spreadPercent, norm);
}

// The grain placed again, with the draw, spread and level it was spawned with, for a render of `channels`
// channels of `layout`.
inline void placeAgain(Grain& g, const Layout& layout, int channels) {
    if (channels == 1) {
        // Mono has no use for the draw but keeps it, so a later change back to a wider layout places the grain
        // where it was.
        monoGains(g, g.placeNorm);
    } else if (channels == 2) {
        placeStereo(g, g.placeDraw, g.placeSpread, g.placeNorm);
    } else {
        placeLayout(g, layout, g.placeDraw, g.placeSpread, g.placeNorm);
    }
}

// What the grains on one side of a stereo mix weigh in a sample. `inPhase` sums each grain's window x placement
// gain: what the side's sum comes to per unit of source when every grain reads the same audio in phase, the most
// it can reach whatever the grains read. `power` sums their squares: what the sum's power comes to per unit of
// source power when the grains read unrelated audio (at random distances).
struct GrainWeight {
    float inPhase = 0.0f;
    float power = 0.0f;
    float readPower = 0.0f;  // sum of window x gain x source squared: over inPhase, the mean power the grains read
    float unrelated = 0.0f;  // sum of (window x gain x source) squared: the sum's power were the reads unrelated
};

// A left and a right value as lanes 0 and 1.
ZEL_LANE_INLINE Lanes sides(float left, float right) {
    Lanes v{};
    v[0] = left;
    v[1] = right;
    return v;
}

// ---- The pool -----------------------------------------------------------------------------------------

struct GrainPool {
    Grain slots[kGrainSlots];
    double countdown;  // output samples until the next spawn
    double base;       // the mean interval the countdown runs at, in output samples; 0 before the first
    int top;           // one past the highest slot that may be busy: the mix scans no further

    GrainPool() { clear(); }

    // Every slot free and the next spawn due at once (construction, reset, a new source).
    void clear() {
        for (Grain& g : slots) g = Grain{};
        countdown = 0.0;
        base = 0.0;
        top = 0;
    }

    // Frees every slot but keeps the scheduler's timing.
    void freeAll() {
        for (int i = 0; i < top; ++i) slots[i].remaining = 0;
        top = 0;
    }

    // While a user holds its scheduler nothing spawns, and the first grain after the hold comes at once.
    void hold() { countdown = 0.0; }

    // The mean interval becomes `meanInterval` (its rate control moved): the countdown goes on from where it
    // stands at the new rate, what remains of it scaled as a phase would be, so a rate raised from one grain a
    // second to two hundred is heard within about one new interval rather than when the old one runs out. At a
    // steady rate the countdown is left exactly as it is.
    void rebase(double meanInterval) {
        countdown = rescaledCountdown(countdown, base, meanInterval);
        base = meanInterval;
    }

    // Once per output sample, before the mix, at the mean interval `meanInterval` (samples between spawns on
    // average). When the countdown expires: spawn(), then a fresh draw u for gap(u), the interval to the next
    // spawn as a multiple of the mean, repeated until the countdown is positive again. The interval is drawn
    // after the grain's own draws, also when spawn() found no free slot or refused the grain.
    template <class Spawn, class Gap>
    void schedule(Xorshift32& rng, double meanInterval, Spawn&& spawn, Gap&& gap) {
        rebase(meanInterval);
        countdown -= 1.0;
        if (countdown > 0.0) return;
        do {
            spawn();
            countdown += meanInterval * gap(rng.uniform());
        } while (countdown <= 0.0);
    }

    // The scheduler step of the plug-ins with a Jitter control: held (nothing spawns, and the first grain
    // after the hold comes at once), or spawn() whenever the countdown expires, the gaps drawn by the Jitter law.
    template <class Spawn>
    void scheduleJittered(Xorshift32& rng, bool held, double meanInterval, float jitterPercent, Spawn&& spawn) {
        if (held) {
            hold();
            return;
        }
        schedule(rng, meanInterval, spawn, [&](float u) { return jitterGap(jitterPercent, u); });
    }

    // The lowest free slot, or null when all are busy: then the grain is lost, nothing is stolen and the
    // caller must make no draw for it.
    Grain* claim() {
        for (Grain& g : slots)
            if (g.remaining == 0) return &g;
        return nullptr;
    }

    // Starts a claimed slot; placement is set separately (before or after). length must be at least 1.
    void launch(Grain& g, double pos, double inc, int length, int window) {
        g.pos = pos;
        g.inc = inc;
        g.phase = 0.0f;
        g.phaseInc = 1.0f / static_cast<float>(length);
        g.window = window;
        g.remaining = length;
        g.fadeLength = 0;
        const int index = static_cast<int>(&g - slots) + 1;
        if (index > top) top = index;
    }

    // Once per output sample: every busy grain into the left and right accumulators (mono and stereo
    // outputs), then advanced. A grain's first sample is silent (every window starts at 0).
    template <class Source>
    void mixStereo(const Source& source, const WindowTable& windows, float& left, float& right) {
        // Both sides at once: the left in lane 0, the right in lane 1, each summed in slot order.
        Lanes sum{};
        sum[0] = left;
        sum[1] = right;
        mix(source, windows, [&](const Grain& g, float w, Lanes y) ZEL_LAMBDA_INLINE {
            sum += w * y * loadLanes(&g.gainL, 2);  // gainL and gainR, side by side
        });
        left = sum[0];
        right = sum[1];
    }

    // mixStereo, also weighing each side's sounding grains into weightL and weightR; what they read only when
    // `Reads` is set (readPower and unrelated stay as they were otherwise).
    template <bool Reads, class Source>
    void mixStereoWeighed(const Source& source, const WindowTable& windows, float& left, float& right,
                          GrainWeight& weightL, GrainWeight& weightR) {
        // Both sides' sums as lanes 0 and 1, as in mixStereo, and so each of their weights.
        Lanes sum{};
        sum[0] = left;
        sum[1] = right;
        Lanes inPhase = sides(weightL.inPhase, weightR.inPhase);
        Lanes power = sides(weightL.power, weightR.power);
        Lanes readPower = sides(weightL.readPower, weightR.readPower);
        Lanes unrelated = sides(weightL.unrelated, weightR.unrelated);
        mix(source, windows, [&](const Grain& g, float w, Lanes y) ZEL_LAMBDA_INLINE {
            const Lanes gains = loadLanes(&g.gainL, 2);
            sum += w * y * gains;
            const Lanes weight = w * absolute(gains);
            inPhase += weight;
            power += weight * weight;
            if constexpr (Reads) {
                const Lanes heard = weight * y;
                readPower += heard * y;
                unrelated += heard * heard;
            }
        });
        left = sum[0];
        right = sum[1];
        weightL = GrainWeight{inPhase[0], power[0], readPower[0], unrelated[0]};
        weightR = GrainWeight{inPhase[1], power[1], readPower[1], unrelated[1]};
    }

    // The same for a surround layout: the grain's mono mix through its per-channel gains into acc[0 ..
    // channels - 1] (channels at most kMaxLayoutChannels).
    template <class Source>
    void mixLayout(const Source& source, const WindowTable& windows, int channels, float* acc) {
        // The first four channels in one vector and the rest in another; lanes past `channels` are never stored.
        const int front = channels < kLanes ? channels : kLanes;
        const int back = channels - front;
        Lanes accFront = loadLanes(acc, front);
        Lanes accBack = back > 0 ? loadLanes(acc + kLanes, back) : splat(0.0f);
        mix(source, windows, [&](const Grain& g, float w, Lanes y) ZEL_LAMBDA_INLINE {
            const float m = (y[0] + y[1]) * 0.5f * w;
            accFront += m * loadLanes(g.gains, kLanes);
            accBack += m * loadLanes(g.gains + kLanes, kLanes);
        });
        storeLanes(acc, accFront, front);
        if (back > 0) storeLanes(acc + kLanes, accBack, back);
    }

    // The ring the pool reads stops being written at `write` (a Hold or a Freeze). A forward grain keeps
    // moving while the write point stands, so one spawned close behind it would run across the frozen point
    // within a few samples and read the ring's stale far end: such a grain is cut short to end before it
    // gets there, over a fade of `fadeSamples`, and slowed when it is too close to play even the fade at its
    // own rate. Grains that end in time, and backward grains (which move away), are left alone.
    void fadeBeforeFrozenWrite(double write, double capacity, int fadeSamples);  // in zel_grain_ring.h

    // One output sample of a plug-in that places grains by its output: into acc[0 .. layoutChannels - 1] for a
    // surround layout (layoutChannels above 0), else into left and right.
    template <class Source>
    void mixInto(const Source& source, const WindowTable& windows, int layoutChannels, float& left, float& right,
                 float* acc) {
        if (layoutChannels > 0)
            mixLayout(source, windows, layoutChannels, acc);
        else
            mixStereo(source, windows, left, right);
    }

private:
    // Reads every busy grain in slot order (the window value and both source channels, as lanes 0 and 1), hands it to
    // `accumulate`, then advances it; the grains that end free their slots.
    template <class Source, class Accumulate>
    void mix(const Source& source, const WindowTable& windows, Accumulate&& accumulate) {
        int last = 0;
        const int count = top;
        for (int i = 0; i < count; ++i) {
            Grain& g = slots[i];
            if (g.remaining == 0) continue;
            const Lanes y = source.read(g.pos);
            float w = windows.at(g.window, g.phase);
            // A grain cut short falls linearly to silence over its last fadeLength samples (a busy grain has at
            // least one sample to go, so fadeLength 0, no fade, never passes the test).
            if (g.remaining < g.fadeLength)
                w *= static_cast<float>(g.remaining) / static_cast<float>(g.fadeLength);
            accumulate(g, w, y);
            g.pos = source.advance(g.pos, g.inc);
            g.phase += g.phaseInc;
            if (--g.remaining != 0) last = i + 1;
        }
        top = last;
    }
};

// ---- Playhead ends ------------------------------------------------------------------------------------

// What a granular playhead does at the edges of the audio it walks through (the End parameter).
enum GrainEnd : int { kEndHold = 0, kEndLoop = 1, kEndPingPong = 2, kEndStop = 3 };
inline constexpr const char* kEndNames[] = {"Hold", "Loop", "Ping-Pong", "Stop"};

// A playhead that walks through audio at a signed speed and obeys End at the edges.
struct GrainPlayhead {
    double position = 0.0;   // measured by the user: from a region's start, or behind the newest audio
    double direction = 1.0;  // +1 or -1
    bool stopped = false;    // a Stop at an edge: no grain spawns until a restart

    // A Trigger, a reset or a new source: the walk starts again at `from`.
    void restart(double from = 0.0) {
        position = from;
        direction = 1.0;
        stopped = false;
    }

    // Past an edge: Loop jumps to the other edge, the other ends stay at this one; Ping-Pong turns round and Stop
    // silences the cloud until a restart.
    void atEdge(int end, double otherEdge, double thisEdge) {
        position = end == kEndLoop ? otherEdge : thisEdge;
        if (end == kEndPingPong) direction = -direction;
        if (end == kEndStop) stopped = true;
    }
};

// ---- The cloud's rows -----------------------------------------------------------------------------------
// The Granular Sampler and the Granular Synth shape their clouds with the same eleven controls, word for word.
// All but Tone are taken by each grain as it starts, so they switch: a move reaches the grains that start after
// it, and the cloud crossfades into it as the sounding grains end.

inline constexpr float kCloudToneValues[] = {200.0f, 2000.0f, 20000.0f};
inline constexpr float kCloudTonePositions[] = {0.0f, 0.5f, 1.0f};

inline constexpr Param kGrainSizeRow = floatParam("Grain Size", "ms", {5.0f, 500.0f, 60.0f}, "%.0f ms",
                                                  "Length of each grain. 5 to 500 ms. Default = 60")
                                           .switched();
inline constexpr Param kDensityRow =
    floatParam("Density", "/s", {1.0f, 200.0f, 20.0f}, "%.1f /s", "Grains a second. 1 to 200. Default = 20")
        .switched();
inline constexpr Param kJitterRow =
    percentParam("Jitter", 50.0f, "Grain timing: 0 metronomic (rhythmic clouds), 100 random. Default = 50")
        .switched();
inline constexpr Param kSprayRow =
    floatParam("Spray", "ms", {0.0f, 500.0f, 20.0f}, "%.0f ms",
               "Each grain reads up to this much further back, at random. 0 to 500 ms. Default = 20")
        .switched();
inline constexpr Param kCloudWindowRow = windowParam(
    "Grain envelope: Hann, Triangle, Trapezoid, Expodec (snap on, fade out), Rexpodec (swell, snap off). Default = "
    "Hann");
inline constexpr Param kReverseRow =
    percentParam("Reverse", 0.0f, "Share of grains played backwards. Default = 0").switched();
inline constexpr Param kPitchRow = floatParam("Pitch", "st", {-24.0f, 24.0f, 0.0f}, "%.2f st",
                                              "Grain pitch, independent of Speed. -24 to +24 semitones. Default = 0")
                                       .switched();
inline constexpr Param kPitchSprayRow =
    floatParam("Pitch Spray", "st", {0.0f, 12.0f, 0.0f}, "%.2f st",
               "Random pitch per grain, up to this either way. 0 to 12 semitones. Default = 0")
        .switched();
inline constexpr Param kPitchScaleRow =
    intParam("Pitch Scale", kScaleFree, kScaleNames,
             "Snaps the random pitch: Free, Semitones, Octaves, Fifths, Major, Minor, Pentatonic. Default = Free");
inline constexpr Param kSpreadRow =
    percentParam("Spread", 50.0f, "Random pan per grain, up to this; round the whole ring in surround. Default = 50")
        .switched();
inline constexpr Param kCloudToneRow =
    floatParam("Tone", "Hz", {200.0f, 20000.0f, 20000.0f}, "%.0f Hz",
               "Low-pass on the cloud. 200 to 20000 Hz. Default = 20000")
        .mapped(kCloudToneValues, kCloudTonePositions);

}  // namespace zel
