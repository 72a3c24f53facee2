// What every kind of the Reverb shares: the block's settings, the kinds and their classes, the lanes a bus is
// split into, the power-of-two delay ring all the lines run on, the fades and glides of what the controls move and
// a cheap sine for the slow modulators.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "zel_fmod_plugin.h"
#include "zel_lanes.h"

namespace reverb {

// Four floats from p on, wherever they lie.
ZEL_LANE_INLINE zel::Lanes four(const float* p) { return zel::loadLanes(p, zel::kLanes); }

enum Kind : int { kPlate, kHall, kShimmer, kBloom, kSpectral, kCloud, kTuned };

// Kinds of one class share their state: a switch within the loop class is instant, any other switch clears the
// kind that is left (through a dip when a tail sounds).
enum KindClass : int { kLoopClass, kSpectralClass, kCloudClass, kTunedClass };
inline int classOf(int kind) { return kind <= kBloom ? kLoopClass : kind - kSpectral + kSpectralClass; }
// The loops and the combs are fed through the input diffusers; the spectral and grain kinds take the pre-delayed
// input as it is.
inline bool diffusesInput(int kind) { return classOf(kind) == kLoopClass || classOf(kind) == kTunedClass; }

// What the kinds read of the parameters: the continuous ones where their glides stand (the chunk's values while one
// glides, the block's otherwise), the switches as set. Whether a control takes a path out of the sound (the blur
// all-passes at Blur 0, the low cut at 20 Hz, the shimmer's shifters at Pitch and Shift 0) follows where it is
// going, not where its glide is passing: a path fades out once and does not flicker on the way.
struct Settings {
    float size;   // %
    float decay;  // s
    float diffusion;
    float damping;  // Hz
    float lowCut;   // Hz
    float motion;
    float pitch;  // st
    float shift;  // Hz
    float blur;
    float tune;  // Hz
    int algorithm;
    int chord;
    bool hold;
    bool blurOn;
    bool lowCutOn;
    bool pitchOn;
    bool shiftOn;
};

// The channels a kind runs on, in lane order; the others carry only the dry signal.
constexpr int kMaxLanes = 7;
struct Lanes {
    int count;
    int channel[kMaxLanes];
};

// A surround bus gives the loops and the combs one lane per speaker round the ring (by azimuth) and the spectral
// and grain kinds, which are stereo at heart, the front pair; any other bus its first one or two channels.
inline Lanes lanesFor(int channels, int kind) {
    Lanes lanes{};
    const zel::Layout* layout = (channels == 4 || channels == 6 || channels == 8) ? zel::layoutForChannels(channels)
                                                                                   : nullptr;
    if (layout && diffusesInput(kind)) {
        lanes.count = layout->ringCount;
        for (int l = 0; l < lanes.count; ++l) lanes.channel[l] = layout->ringOrder[l];
    } else {
        lanes.count = channels >= 2 ? 2 : 1;
        lanes.channel[0] = 0;
        lanes.channel[1] = 1;
    }
    return lanes;
}

// Where line i sits in the order of the vectors the lines run in (Eight::store): even lines first.
constexpr int slotOf(int line) { return (line & 1) * 4 + (line >> 1); }

// How eight lines (or combs) share the lanes: line i is fed by and sounds in lane i mod lanes, and each lane's
// sum is scaled by 0.5 x sqrt(lanes / 8), so the wet level does not grow with the lane count.
struct LaneSpread {
    int lane[8];
    float scale;

    // From the lines' values in the order of the vectors.
    void gather(const float* slots, float* laneOut, int lanes) const {
        if (lanes == 2) {  // the common stereo bus: the even lines, then the odd
            laneOut[0] = ((slots[0] + slots[1]) + (slots[2] + slots[3])) * scale;
            laneOut[1] = ((slots[4] + slots[5]) + (slots[6] + slots[7])) * scale;
            return;
        }
        float sum[kMaxLanes] = {};
        for (int i = 0; i < 8; ++i) sum[lane[i]] += slots[slotOf(i)];
        for (int l = 0; l < lanes; ++l) laneOut[l] = sum[l] * scale;
    }
};

constexpr LaneSpread spreadOver(int lanes, float scale) {
    LaneSpread s{};
    for (int i = 0; i < 8; ++i) s.lane[i] = i % lanes;
    s.scale = scale;
    return s;
}

// By lane count, 1 to kMaxLanes.
inline constexpr LaneSpread kLaneSpread[kMaxLanes + 1] = {
    spreadOver(1, 0.0f),        spreadOver(1, 0.17677670f), spreadOver(2, 0.25f),       spreadOver(3, 0.30618622f),
    spreadOver(4, 0.35355339f), spreadOver(5, 0.39528471f), spreadOver(6, 0.43301270f), spreadOver(7, 0.46770717f),
};

// The smallest power of two not below n.
inline std::uint32_t pow2Above(std::uint32_t n) {
    std::uint32_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Floats in a ring of the given seconds (plus a margin for the interpolator) at the instance's rate.
inline std::uint32_t ringSize(float sampleRate, float seconds) {
    return pow2Above(static_cast<std::uint32_t>(static_cast<int>(sampleRate * seconds) + 16));
}

// A delay ring whose size is a power of two, so every index is a mask. Reads are taken behind the write index:
// the slot the next write fills, so a read `delay` behind it returns what was written `delay` samples ago.
struct DelayLine {
    float* buffer = nullptr;
    std::uint32_t mask = 0;
    std::uint32_t writePos = 0;

    void attach(float* memory, std::uint32_t size) {
        buffer = memory;
        mask = size - 1;
        writePos = 0;
    }
    void clear() {
        std::memset(buffer, 0, sizeof(float) * (static_cast<std::size_t>(mask) + 1));
        writePos = 0;
    }
    void write(float x) {
        buffer[writePos] = x;
        writePos = (writePos + 1) & mask;
    }
    // n samples in: every stride-th float from `in`, each as zel::readableSample takes it; silence without one.
    void writeRun(const float* in, std::size_t stride, int n) {
        int k = 0;
        for (; k + 4 <= n && writePos + 3 <= mask; k += 4) {
            zel::Lanes x = zel::splat(0.0f);
            if (in) {
                const float* at = in + static_cast<std::size_t>(k) * stride;
                x = zel::readableSample(zel::Lanes{at[0], at[stride], at[2 * stride], at[3 * stride]});
            }
            std::memcpy(buffer + writePos, &x, sizeof x);
            writePos = (writePos + 4) & mask;
        }
        for (; k < n; ++k) write(in ? zel::readableSample(in[static_cast<std::size_t>(k) * stride]) : 0.0f);
    }
    // The four-point Hermite reads that followed each of the last n writes (n at most 64): out[k] is the read at
    // `delay` as it stood just after the k-th of them. The delay is at least 3, so each read falls on samples written
    // by then, and the ring is longer than the longest delay by more than 64 samples, so none was overwritten since.
    // Four outputs at a time, from the runs of samples behind them.
    void readAfterWrites(float delay, int n, float* out) const {
        const std::uint32_t start = writePos - static_cast<std::uint32_t>(n) + 1;  // the write index after write 0
        std::uint32_t i;
        float t;
        spanOf(start, delay, i, t);
        int k = 0;
        for (; k + 4 <= n; k += 4) {
            const std::uint32_t at = (i + static_cast<std::uint32_t>(k) - 1) & mask;
            if (at + 6 <= mask) {
                const float* p = buffer + at;
                const zel::Lanes y = zel::hermite4(four(p), four(p + 1), four(p + 2),
                                                   four(p + 3), zel::splat(t));
                std::memcpy(out + k, &y, sizeof y);
            } else {
                for (int j = k; j < k + 4; ++j) out[j] = hermiteAt(i + static_cast<std::uint32_t>(j), t);
            }
        }
        for (; k < n; ++k) out[k] = hermiteAt(i + static_cast<std::uint32_t>(k), t);
    }

    // The Hermite read `delay` samples (at least 2) behind the write index, before this sample's write.
    float readBefore(float delay) const {
        std::uint32_t i;
        float t;
        spanOf(writePos, delay, i, t);
        return hermiteAt(i, t);
    }

private:
    // The span of a fractional delay with the write index at `pos`: x0's index, and the Hermite fraction between
    // x0 and x1. A delay falling on a whole sample reads it at the near end of the span.
    static void spanOf(std::uint32_t pos, float delay, std::uint32_t& i, float& t) {
        const auto whole = static_cast<std::uint32_t>(delay);
        const float frac = delay - static_cast<float>(whole);
        i = pos - whole;
        t = 0.0f;
        if (frac > 0.0f) {
            i -= 1;
            t = 1.0f - frac;
        }
    }
    // The Hermite read over the span whose x0 is at i.
    float hermiteAt(std::uint32_t i, float t) const {
        return zel::hermite4(buffer[(i - 1) & mask], buffer[i & mask], buffer[(i + 1) & mask], buffer[(i + 2) & mask],
                             t);
    }
};

// Eight values, one per loop line or comb, as two vectors of four: `even` holds lines 0, 2, 4 and 6, `odd` lines
// 1, 3, 5 and 7. So each step of the network is two vector operations, the lines that pass the blur all-passes
// share one vector, and on a stereo bus so do the lines that sound in each lane.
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
ZEL_LANE_INLINE Eight softClipFast(Eight v) { return Eight{zel::softClipFast(v.even), zel::softClipFast(v.odd)}; }
ZEL_LANE_INLINE Eight truncated(Eight v) {
    return Eight{zel::toLanes(zel::truncated(v.even)), zel::toLanes(zel::truncated(v.odd))};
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

// A value gliding sample by sample towards a target set once per block (a one-pole, time constant
// kCombGlideSeconds): the Tuned combs' share of their input, which follows their lengths as they slide to a new
// Tune. After a reset it starts at the first setting.
constexpr float kCombGlideSeconds = 0.02f;
struct DepthGlide {
    float current = -1.0f;  // below 0 until the first setting
    float target = 0.0f;

    void reset() { current = -1.0f; }
    void set(float t) {
        target = t;
        if (current < 0.0f) current = t;
    }
    float next(float coef) {
        if (current != target) {
            current += (target - current) * coef;
            if (std::fabs(target - current) < 1e-5f) current = target;
        }
        return current;
    }
};

// A path that a control takes out of the sound at an end of its range (the blur all-passes at Blur 0, the low cut
// at 20 Hz, the shimmer's shifters at Pitch and Shift 0) and Hold's change of regime: rather than switching, the
// path's share of the sound moves linearly between 0 and 1 over kSwitchFadeSeconds (about an FMOD block at 48 kHz).
// Once faded out the path is not run at all.
constexpr float kSwitchFadeSeconds = 0.02f;
struct SwitchFade {
    float level = 0.0f;  // the path's share: 0 out, 1 in
    bool on = false;     // where it is going

    void snap() { level = on ? 1.0f : 0.0f; }
    bool resting() const { return level == (on ? 1.0f : 0.0f); }
    // Running at all: going in, or not yet out.
    bool heard() const { return on || level > 0.0f; }
    float next(float step) {
        if (on) level = level + step < 1.0f ? level + step : 1.0f;
        else level = level > step ? level - step : 0.0f;
        return level;
    }
    // Where it will stand after n more samples.
    float after(int n, float step) const {
        const float moved = step * static_cast<float>(n);
        if (on) return level + moved < 1.0f ? level + moved : 1.0f;
        return level > moved ? level - moved : 0.0f;
    }
};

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

// Motion's depth for the lines' (or combs') modulators: a glide of the Motion parameter in percent, read every
// sample while it moves. The deepest it reaches while it moves bounds how far a read can swing.
inline float widestOf(const zel::Ramp& r) { return r.current > r.target ? r.current : r.target; }
inline bool heardOf(const zel::Ramp& r) { return r.moving() || r.current != 0.0f; }

// Each line's (or comb's) input: the sample of its lane, halved.
ZEL_LANE_INLINE Eight laneFeed(const float* laneIn, const LaneSpread& spread, int lanes) {
    if (lanes <= 2) return Eight{zel::splat(laneIn[0] * 0.5f), zel::splat(laneIn[lanes - 1] * 0.5f)};
    float in[8];
    for (int i = 0; i < 8; ++i) in[i] = laneIn[spread.lane[i]] * 0.5f;
    return Eight::fromLines(in);
}

// Eight one-pole low-passes (zel::OnePole) side by side.
struct OnePoles {
    Eight y = Eight::splat(0.0f);

    ZEL_LANE_INLINE Eight tick(Eight x, zel::Lanes coef) {
        y = flushTiny((x - y) * coef + y);
        return y;
    }
    void reset() { y = Eight::splat(0.0f); }
};

// Four samples of each of the eight lines (or combs), in line order: the layout of the stages that run over time.
using Quad = zel::Lanes[8];

// The four Eights of samples k .. k + 3 as four samples of each line (Quad), and back.
ZEL_LANE_INLINE void toQuad(const Eight* x, zel::Lanes* q) {
    zel::Lanes e0 = x[0].even, e1 = x[1].even, e2 = x[2].even, e3 = x[3].even;
    zel::Lanes o0 = x[0].odd, o1 = x[1].odd, o2 = x[2].odd, o3 = x[3].odd;
    zel::transpose(e0, e1, e2, e3);
    zel::transpose(o0, o1, o2, o3);
    q[0] = e0, q[2] = e1, q[4] = e2, q[6] = e3;
    q[1] = o0, q[3] = o1, q[5] = o2, q[7] = o3;
}
ZEL_LANE_INLINE void fromQuad(const zel::Lanes* q, Eight* x) {
    zel::Lanes e0 = q[0], e1 = q[2], e2 = q[4], e3 = q[6];
    zel::Lanes o0 = q[1], o1 = q[3], o2 = q[5], o3 = q[7];
    zel::transpose(e0, e1, e2, e3);
    zel::transpose(o0, o1, o2, o3);
    x[0] = Eight{e0, o0}, x[1] = Eight{e1, o1}, x[2] = Eight{e2, o2}, x[3] = Eight{e3, o3};
}

// Eight delay rings of one power-of-two size, written together (so one write index serves them all) and read side
// by side: the loop lines, the Tuned combs. Each ring is followed by a copy of its first kGuard samples, so the
// samples round a read, or round four reads a sample apart, lie in a row whatever the delay.
struct EightRings {
    static constexpr std::uint32_t kGuard = 8;

    float* memory = nullptr;
    zel::LaneInts start[2] = {};  // where each ring begins in `memory`, in the order of the vectors
    std::uint32_t writePos = 0;
    std::uint32_t mask = 0;
    std::uint32_t stride = 0;

    // The floats eight rings of `size` take.
    static std::size_t floatsFor(std::uint32_t size) { return static_cast<std::size_t>(size + kGuard) * 8; }
    // `memory` holds floatsFor(size) floats.
    void attach(float* m, std::uint32_t size) {
        memory = m;
        mask = size - 1;
        stride = size + kGuard;
        for (int i = 0; i < 8; ++i) start[i & 1][i >> 1] = static_cast<std::int32_t>(stride) * i;
    }
    void rewind() { writePos = 0; }
    float* ring(int line) const { return memory + static_cast<std::size_t>(stride) * static_cast<std::size_t>(line); }

    // Four samples of every ring from `first` (a multiple of 4) on, the k-th read with the write index at
    // writePos + k and at delay[k]: the Hermite interpolator over the four samples round the delay, from the one
    // before the whole delay (a delay falling on a whole sample reads it at the far end of the span), and the
    // sample nearest the delay. No read may fall on a sample not yet written: each delay is at least 2 more than
    // the sample's place in the run.
    ZEL_LANE_INLINE void readFour(const Eight* delay, int first, zel::Lanes* value, zel::Lanes* nearest) const {
        zel::Lanes d[8];
        toQuad(delay + first, d);
        const std::uint32_t pos = writePos + static_cast<std::uint32_t>(first);
        for (int i = 0; i < 8; ++i) {
            const float* r = ring(i);
            const zel::LaneInts whole = zel::truncated(d[i]);
            const zel::Lanes wholeF = zel::toLanes(whole);
            const zel::Lanes t = 1.0f - (d[i] - wholeF);
            const zel::LaneMask up = zel::greaterThan(zel::toLanes(zel::truncated(d[i] + 0.5f)), wholeF);
            const auto w0 = static_cast<std::uint32_t>(whole[0]);
            if (whole[1] == whole[0] && whole[2] == whole[0] && whole[3] == whole[0]) {
                // One whole delay: the four spans lie one sample apart.
                const float* p = r + ((pos - w0 - 2) & mask);
                const zel::Lanes xm1 = four(p);
                const zel::Lanes x0 = four(p + 1);
                const zel::Lanes x1 = four(p + 2);
                const zel::Lanes x2 = four(p + 3);
                value[i] = zel::hermite4(xm1, x0, x1, x2, t);
                nearest[i] = zel::select(up, x0, x1);
            } else {
                for (int j = 0; j < 4; ++j) {
                    const std::uint32_t at = pos + static_cast<std::uint32_t>(j) - static_cast<std::uint32_t>(whole[j]);
                    const float* p = r + ((at - 2) & mask);
                    value[i][j] = zel::hermite4(p[0], p[1], p[2], p[3], t[j]);
                    nearest[i][j] = zel::laneSet(up, j) ? p[1] : p[2];
                }
            }
        }
    }

    // Writes n samples of every ring, four at a time from Quads (x[g] holds samples 4g .. 4g + 3), and moves on.
    void writeRun(const Quad* x, int n) {
        for (int k = 0; k < n; k += 4) {
            const Quad& q = x[k / 4];
            const std::uint32_t at = (writePos + static_cast<std::uint32_t>(k)) & mask;
            if (k + 4 <= n && at >= kGuard && at + 3 <= mask) {
                for (int i = 0; i < 8; ++i) std::memcpy(ring(i) + at, &q[i], sizeof q[i]);
                continue;
            }
            const int count = n - k < 4 ? n - k : 4;
            for (int j = 0; j < count; ++j) {
                const std::uint32_t a = (at + static_cast<std::uint32_t>(j)) & mask;
                for (int i = 0; i < 8; ++i) {
                    float* r = ring(i);
                    r[a] = q[i][j];
                    if (a < kGuard) r[a + mask + 1] = q[i][j];
                }
            }
        }
        writePos = (writePos + static_cast<std::uint32_t>(n)) & mask;
    }

    // Each ring at its delay (at least 2, after this sample's write), read as the pre-delay reads: a delay falling
    // on a whole sample reads it at the near end of the span.
    ZEL_LANE_INLINE Eight readAfterWrite(const Eight& delay) const {
        alignas(16) std::int32_t first[8];
        zel::Lanes t[2];
        const zel::Lanes d[2] = {delay.even, delay.odd};
        for (int h = 0; h < 2; ++h) {
            const zel::LaneInts whole = zel::truncated(d[h]);
            const zel::Lanes frac = d[h] - zel::toLanes(whole);
            const zel::LaneMask between = zel::greaterThan(frac, zel::splat(0.0f));
            t[h] = zel::select(between, 1.0f - frac, zel::splat(0.0f));
            // The span starts a sample further back when the delay falls between samples.
            const zel::LaneInts further = zel::truncated(zel::select(between, zel::splat(1.0f), zel::splat(0.0f)));
            const zel::LaneInts back = whole + 1 + further;
            const zel::LaneInts at =
                ((static_cast<std::int32_t>(writePos) - back) & static_cast<std::int32_t>(mask)) + start[h];
            std::memcpy(first + 4 * h, &at, sizeof at);
        }
        zel::Lanes tap[8];
        for (int s = 0; s < 8; ++s) tap[s] = four(memory + first[s]);
        zel::transpose(tap[0], tap[1], tap[2], tap[3]);
        zel::transpose(tap[4], tap[5], tap[6], tap[7]);
        return Eight{zel::hermite4(tap[0], tap[1], tap[2], tap[3], t[0]),
                     zel::hermite4(tap[4], tap[5], tap[6], tap[7], t[1])};
    }

    ZEL_LANE_INLINE void write(const Eight& x) {
        alignas(16) float v[8];
        x.store(v);
        float* at = memory + writePos;
        for (int i = 0; i < 8; ++i) at[static_cast<std::size_t>(stride) * i] = v[slotOf(i)];
        if (writePos < kGuard)  // the copy past the end
            for (int i = 0; i < 8; ++i) at[static_cast<std::size_t>(stride) * i + mask + 1] = v[slotOf(i)];
        writePos = (writePos + 1) & mask;
    }
};

// sin(2 pi x) for x in [0, 1), from the odd Taylor polynomial on the quarter wave (within 3e-7): the line
// modulators and the shifter windows turn every sample, where the library call would cost more than the line.
// sin(2 pi x) = cos(2 pi w) = sin(2 pi (0.25 - |w|)) with w = x - 0.25 brought into [-0.5, 0.5); the fold uses no
// comparison, so the compiler can run it over several lines at once.
inline float sinTurns(float x) {
    const float w = x - 0.25f - static_cast<float>(static_cast<int>(x + 0.25f));
    const float z = (0.25f - std::fabs(w)) * 6.2831855f;
    const float zz = z * z;
    return z * (1.0f + zz * (-0.16666667f +
                             zz * (0.0083333333f + zz * (-1.984127e-4f + zz * (2.7557319e-6f - zz * 2.5052108e-8f)))));
}

// sinTurns on every lane, each lane exactly as the scalar.
ZEL_LANE_INLINE zel::Lanes sinTurns(zel::Lanes x) {
    const zel::Lanes w = x - 0.25f - zel::toLanes(zel::truncated(x + 0.25f));
    const zel::Lanes z = (0.25f - zel::absolute(w)) * 6.2831855f;
    const zel::Lanes zz = z * z;
    return z * (1.0f + zz * (-0.16666667f +
                             zz * (0.0083333333f + zz * (-1.984127e-4f + zz * (2.7557319e-6f - zz * 2.5052108e-8f)))));
}
ZEL_LANE_INLINE Eight sinTurns(Eight x) { return Eight{sinTurns(x.even), sinTurns(x.odd)}; }

// An all-pass delay within its ring (mask: the ring's size - 1), and never below 2 samples.
inline int boundedDelay(int d, std::uint32_t mask) {
    const int top = static_cast<int>(mask) - 1;
    return d > 1 ? (d < top ? d : top) : 2;
}

// The delays and common coefficient of every lane's four input diffusers, set by the kind that runs. A delay that
// Size moves slides there from where it stood over the chunk (`was`); a change of kind takes the new delays at once.
struct InputDiffusion {
    int delay[4] = {1, 1, 1, 1};
    int was[4] = {1, 1, 1, 1};
    float coef = 0.0f;

    void settle() {
        for (int j = 0; j < 4; ++j) was[j] = delay[j];
    }
};

}  // namespace reverb
