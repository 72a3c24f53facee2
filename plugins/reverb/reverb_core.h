// What every kind of the Reverb shares: the block's settings, the kinds and their classes, the lanes a bus is
// split into, the power-of-two delay ring all the lines run on, a cheap sine for the slow modulators and the
// energy compensation that lets a held tail sustain.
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

// The block's parameter values, read once.
struct Settings {
    float preDelay;  // ms
    float size;      // %
    float decay;     // s
    float diffusion;
    float damping;  // Hz
    float lowCut;   // Hz
    float motion;
    float width;
    float mix;
    float output;  // dB
    float pitch;   // st
    float shift;   // Hz
    float blur;
    float swell;  // ms
    float tune;   // Hz
    int algorithm;
    int chord;
    bool hold;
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
    // delay[k] as it stood just after the k-th of them. Every delay is at least 3, so each read falls on samples
    // written by then, and the ring is longer than the longest delay by more than 64 samples, so none was
    // overwritten since. A steady delay reads four outputs at a time from the runs of samples behind them.
    void readAfterWrites(const float* delay, bool steady, int n, float* out) const {
        const std::uint32_t start = writePos - static_cast<std::uint32_t>(n) + 1;  // the write index after write 0
        std::uint32_t i;
        float t;
        if (!steady) {
            for (int k = 0; k < n; ++k) {
                spanOf(start + static_cast<std::uint32_t>(k), delay[k], i, t);
                out[k] = hermiteAt(i, t);
            }
            return;
        }
        spanOf(start, delay[0], i, t);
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

// Motion's depth, gliding sample by sample towards the block's setting (time constant kMotionGlideSeconds): it
// swings the read positions, so a depth that jumped would move them at once and click. The Tuned combs' share of
// their input glides the same way. After a reset it starts at the first setting.
constexpr float kMotionGlideSeconds = 0.02f;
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
    bool heard() const { return current != 0.0f || target != 0.0f; }
    float widest() const { return current > target ? current : target; }
};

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

// The sustain of a held tail. Hold sets the loop gains to 1 and scales the feedback by the square root of the
// energy read from the lines over the energy left after the loop filters, each smoothed over 30 ms, so what the
// damping and the low cut take out per pass is put back; a limiter pulls the level down while the filtered energy
// stays above 0.8. Without Hold the scale glides back to 1.
struct HoldTimes {
    float coefFast = 0.0f;
    float coefSlow = 0.0f;
    float limitFactor = 0.1f;  // short loops meet the limiter far more often, so each meeting pulls less

    // From the loop's mean pass time.
    void set(float meanPassSeconds, float sampleRate) {
        coefFast = 1.0f - std::exp(-1.0f / (sampleRate * 0.03f));
        coefSlow = 1.0f - std::exp(-1.0f / (sampleRate * 0.05f));
        const float t = 10.0f * meanPassSeconds;
        limitFactor = t < 0.1f ? 0.1f : (t < 1.0f ? t : 1.0f);
    }
};

// The limiter's factor for a loop whose slow filtered energy is `slowEnergy`.
inline float holdLimit(float slowEnergy, const HoldTimes& t) {
    return slowEnergy > 0.8f ? std::exp(std::log(0.8f / slowEnergy) * t.limitFactor * 0.5f) : 1.0f;
}

// The energy balance of one loop (or one comb).
struct HoldComp {
    float rawEnergy = 0.0f;
    float filteredFast = 0.0f;
    float filteredSlow = 0.0f;
    float gain = 1.0f;

    // Once per sample, Hold or not.
    void track(float raw, float filtered, const HoldTimes& t) {
        rawEnergy += (raw - rawEnergy) * t.coefFast;
        filteredFast += (filtered - filteredFast) * t.coefFast;
        filteredSlow += (filtered - filteredSlow) * t.coefSlow;
    }
    // The feedback scale, the limiter's factor (and the level's lean) included.
    float scale(bool hold, float limit) {
        float g;
        if (hold) {
            g = 1.0f;
            if (rawEnergy > 1e-9f) {
                g = std::sqrt(rawEnergy / (filteredFast + 1e-12f));
                g = g < 0.5f ? 0.5f : (g > 4.0f ? 4.0f : g);
            }
            g *= limit;
        } else {
            g = gain + (1.0f - gain) * 0.002f;
        }
        gain = g;
        return g;
    }
    void reset() {
        rawEnergy = filteredFast = filteredSlow = 0.0f;
        gain = 1.0f;
    }
};

// The balance holds a loop's energy only on average and has no memory of the level it should keep. A held sound
// narrows towards what the loop filters pass best, and while it does the smoothed balance trails the falling loss
// and over-compensates; as it narrows, its energy also spreads over the lines differently. So what the lanes sound
// drifts by decibels over ten seconds. Once the input has been quiet a moment, the held loop therefore also leans
// towards the output level it had then: a proportional and integral correction of the level's logarithm (critically
// damped, settling in about a quarter of a second, and leaving no lasting error whatever the balance's bias); while
// sound comes in, that reference follows the level. It never asks for more than the limiter allows.
constexpr float kHoldSettleSeconds = 0.2f;  // the input quiet this long before the reference stands
constexpr float kLeanProportional = 8.0f;   // per second
constexpr float kLeanIntegral = 16.0f;      // per second squared
constexpr float kLevelSeconds = 0.05f;      // the output level's smoothing

struct HoldLevel {
    float outputSlow = 0.0f;  // the lanes' summed output energy over kLevelSeconds
    float reference = 0.0f;
    float integral = 0.0f;  // the error's integral, nepers x seconds
    float halfPass = 0.0f;  // half the loop's mean pass, seconds: the lean acts once per pass
    float dt = 0.0f;
    float coef = 0.0f;
    int quiet = 0;  // samples since a lane input last sounded
    int settle = 1;

    void set(float meanPassSeconds, float sampleRate) {
        halfPass = 0.5f * meanPassSeconds;
        dt = 1.0f / sampleRate;
        coef = 1.0f - std::exp(-dt / kLevelSeconds);
        settle = static_cast<int>(kHoldSettleSeconds * sampleRate);
    }
    // Once per sample before the loop's feedback is written: the factor on the held feedback besides the balance.
    // loopEnergy is the slow filtered energy the limiter reads. While the reference stands, the lean (whose target
    // already keeps the loop under the limiter's energy) takes the limiter's place, so the two do not pull
    // against each other.
    float factor(const float* laneIn, int lanes, bool hold, float loopEnergy, const HoldTimes& t) {
        if (!hold) {  // nothing to keep: the level is followed only while held
            quiet = 0;
            integral = 0.0f;
            return 1.0f;
        }
        bool sounding = false;
        for (int l = 0; l < lanes; ++l) sounding = sounding || std::fabs(laneIn[l]) > 1e-5f;
        quiet = sounding ? 0 : (quiet < settle ? quiet + 1 : quiet);
        if (quiet < settle || !(outputSlow > 1e-12f) || !(loopEnergy > 1e-12f)) {
            reference = outputSlow;
            integral = 0.0f;
            return holdLimit(loopEnergy, t);
        }
        // The output the loop would give at the limiter's energy, as its lines now share it.
        const float ceiling = outputSlow * 0.8f / loopEnergy;
        const float target = reference < ceiling ? reference : ceiling;
        if (!(target > 1e-12f)) return 1.0f;
        // The error in nepers of amplitude (half the log of the energy ratio).
        float error = 0.5f * std::log(outputSlow / target);
        error = error < -2.0f ? -2.0f : (error > 2.0f ? 2.0f : error);
        integral += error * dt;
        integral = integral < -1.0f ? -1.0f : (integral > 1.0f ? 1.0f : integral);
        float u = -halfPass * 2.0f * (kLeanProportional * error + kLeanIntegral * integral);
        u = u < -0.1f ? -0.1f : (u > 0.1f ? 0.1f : u);
        return 1.0f + u + 0.5f * u * u;  // e^u
    }
    // Once per sample with the lanes' outputs, while held.
    void track(const float* laneOut, int lanes) {
        float e = 0.0f;
        for (int l = 0; l < lanes; ++l) e += laneOut[l] * laneOut[l];
        outputSlow += (e - outputSlow) * coef;
    }
    void reset() {
        outputSlow = reference = integral = 0.0f;
        quiet = 0;
    }
};

// An all-pass delay within its ring (mask: the ring's size - 1), and never below 2 samples.
inline int boundedDelay(int d, std::uint32_t mask) {
    const int top = static_cast<int>(mask) - 1;
    return d > 1 ? (d < top ? d : top) : 2;
}

// The delays and common coefficient of every lane's four input diffusers, set by the kind that runs.
struct InputDiffusion {
    int delay[4] = {1, 1, 1, 1};
    float coef = 0.0f;
};

// One Schroeder all-pass of the input diffusion.
struct Diffuser {
    DelayLine line;

    // n samples in place: each takes v, written `delay` samples before it, writes u = v g + x and gives v - u g. A
    // delay of at least n reads only samples from before the run, so the run goes four samples at a time, over the
    // stretches where neither the reads nor the writes wrap round the ring.
    void passRun(float* x, int n, int delay, float g) {
        const std::uint32_t size = line.mask + 1;
        const auto d = static_cast<std::uint32_t>(delay);
        const auto count = static_cast<std::uint32_t>(n);
        float* ring = line.buffer;
        if (d == 1) {  // sample by sample, each reading the one before it (the Tuned kind's diffusers)
            std::uint32_t w = line.writePos;
            float last = ring[(w - 1) & line.mask];
            for (int k = 0; k < n; ++k) {
                const float v = last;
                const float u = v * g + x[k];
                ring[w] = u;
                w = (w + 1) & line.mask;
                x[k] = v - u * g;
                last = u;
            }
            line.writePos = w;
            return;
        }
        if (d < count || d + count > size) {  // sample by sample
            std::uint32_t w = line.writePos;
            for (int k = 0; k < n; ++k) {
                const float v = ring[(w - d) & line.mask];
                const float u = v * g + x[k];
                ring[w] = u;
                w = (w + 1) & line.mask;
                x[k] = v - u * g;
            }
            line.writePos = w;
            return;
        }
        std::uint32_t w = line.writePos;
        for (std::uint32_t k = 0; k < count;) {
            const std::uint32_t r = (w - d) & line.mask;
            std::uint32_t run = count - k;
            run = run < size - r ? run : size - r;
            run = run < size - w ? run : size - w;
            const float* from = ring + r;
            float* to = ring + w;
            float* io = x + k;
            std::uint32_t i = 0;
            for (; i + 4 <= run; i += 4) {
                const zel::Lanes v = four(from + i);
                const zel::Lanes u = v * g + four(io + i);
                const zel::Lanes y = v - u * g;
                std::memcpy(to + i, &u, sizeof u);
                std::memcpy(io + i, &y, sizeof y);
            }
            for (; i < run; ++i) {
                const float v = from[i];
                const float u = v * g + io[i];
                to[i] = u;
                io[i] = v - u * g;
            }
            k += run;
            w = (w + run) & line.mask;
        }
        line.writePos = w;
    }
};

}  // namespace reverb
