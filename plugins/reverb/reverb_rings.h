// The power-of-two delay rings every line of the Reverb runs on: one ring, and eight written together.
#pragma once

#include <cstdint>
#include <cstring>

#include "reverb_eight.h"
#include "zel_lanes.h"

namespace reverb {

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

// Every read of a ring is a four-point Hermite read `delay` samples behind an index `pos` (the slot the next
// write fills): the span from x0, `back` samples behind pos, towards the newer x1, a fraction t of the way, with
// t = 1 - (delay less its whole part), exact, as the delays lie far below 2^23. The reads differ only at a delay
// falling on a whole sample: the pre-delay, the diffusers and the shifters read that sample exactly as x0 (t = 0,
// spanBehind), the loop lines and the combs as x1 at the far end of the span (t = 1, spanBehindFar), which the
// interpolator gives back to within a rounding. (Such delays do come up in the lines, so reading them at the near
// end too would move their sound by those roundings.)
struct Span {
    std::uint32_t back;
    float t;
};
inline Span spanBehind(float delay) {
    const auto whole = static_cast<std::uint32_t>(delay);
    const float frac = delay - static_cast<float>(whole);
    return frac > 0.0f ? Span{whole + 1, 1.0f - frac} : Span{whole, 0.0f};
}
inline Span spanBehindFar(float delay) {
    const auto whole = static_cast<std::uint32_t>(delay);
    return Span{whole + 1, 1.0f - (delay - static_cast<float>(whole))};
}
// The read over the span whose x(-1) is p[0], the four samples in a row. The sample nearest the delay is x0 from
// half a sample past the whole delay on, else x1.
inline float readSpan(const float* p, float t) { return zel::hermite4(p[0], p[1], p[2], p[3], t); }
inline float nearestOfSpan(const float* p, float t) { return t <= 0.5f ? p[1] : p[2]; }
// spanBehind's back on four delays at once.
inline zel::LaneInts backOf(zel::Lanes delay) {
    const zel::LaneInts whole = zel::truncated(delay);
    const zel::LaneMask between = zel::greaterThan(delay - zel::toLanes(whole), zel::splat(0.0f));
    return whole + zel::truncated(zel::select(between, zel::splat(1.0f), zel::splat(0.0f)));
}

// The rings whose reads (or runs of reads or writes) must lie in a row are followed by a copy of their first `guard`
// samples, so that the samples round the end are in a row wherever they fall. After n samples written from `from`
// on, in a row (`inRow`: on into the copy where they pass the end, at most `guard` beyond it) or round the ring: what
// landed in the copy is carried round to the start, and the copy is made whole again when the write touched any of
// the first `guard`.
inline void keepStartCopy(float* ring, std::uint32_t size, std::uint32_t guard, std::uint32_t from, std::uint32_t n,
                          bool inRow) {
    if (inRow && from + n > size) std::memcpy(ring, ring + size, sizeof(float) * (from + n - size));
    if (from < guard || from + n > size) std::memcpy(ring + size, ring, sizeof(float) * guard);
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
    // Four samples from slot r on, and four written from slot w on (the first `count` of them), round the end of
    // the ring where they pass it.
    ZEL_LANE_INLINE zel::Lanes fourFrom(std::uint32_t r) const {
        if (r + 3 <= mask) return four(buffer + r);
        zel::Lanes x;
        for (int n = 0; n < 4; ++n) x[n] = buffer[(r + static_cast<std::uint32_t>(n)) & mask];
        return x;
    }
    ZEL_LANE_INLINE void putFour(std::uint32_t w, zel::Lanes x, int count) const {
        if (count == 4 && w + 3 <= mask)
            zel::storeLanes(buffer + w, x, 4);
        else
            for (int n = 0; n < count; ++n) buffer[(w + static_cast<std::uint32_t>(n)) & mask] = x[n];
    }
    // The read `delay` samples (at least 2) behind the write index, before this sample's write.
    float readBefore(float delay) const {
        const Span s = spanBehind(delay);
        const std::uint32_t i = writePos - s.back;
        return zel::hermite4(buffer[(i - 1) & mask], buffer[i & mask], buffer[(i + 1) & mask], buffer[(i + 2) & mask],
                             s.t);
    }
};

// A delay ring written and read a run at a time (the pre-delay): each run of writes is followed by the reads that
// went with it. The ring is followed by a copy of its first kGuard samples, so the samples round a run of reads lie
// in a row wherever the run falls.
struct RunDelayLine {
    static constexpr int kMaxRun = 64;
    static constexpr std::uint32_t kGuard = kMaxRun + 4;  // a run of reads and the interpolator's span round them

    float* buffer = nullptr;
    std::uint32_t mask = 0;
    std::uint32_t writePos = 0;

    // The floats a ring of `size` takes.
    static std::size_t floatsFor(std::uint32_t size) { return static_cast<std::size_t>(size) + kGuard; }
    // `memory` holds floatsFor(size) floats.
    void attach(float* memory, std::uint32_t size) {
        buffer = memory;
        mask = size - 1;
        writePos = 0;
    }
    void clear() {
        std::memset(buffer, 0, sizeof(float) * floatsFor(mask + 1));
        writePos = 0;
    }
    // n samples (at most kMaxRun), in at most two stretches (where the ring wraps), and the copy of the ring's start.
    void writeRun(const float* x, int n) {
        const std::uint32_t size = mask + 1;
        const std::uint32_t start = writePos;
        for (auto left = static_cast<std::uint32_t>(n); left > 0;) {
            const std::uint32_t room = size - writePos;
            const std::uint32_t run = left < room ? left : room;
            std::memcpy(buffer + writePos, x, sizeof(float) * run);
            writePos = (writePos + run) & mask;
            x += run;
            left -= run;
        }
        keepStartCopy(buffer, size, kGuard, start, static_cast<std::uint32_t>(n), false);
    }
    // The four-point Hermite reads that followed each of the last n writes (n at most kMaxRun): out[k] is the read at
    // `delay` as it stood just after the k-th of them. The delay is at least 3, so each read falls on samples written
    // by then, and the ring is longer than the longest delay by more than kMaxRun samples, so none was overwritten
    // since.
    void readAfterWrites(float delay, int n, float* out) const {
        const Span s = spanBehind(delay);
        // x(-1) of read 0: its x0 lies `back` behind the write index after write 0.
        const float* p = buffer + ((writePos - static_cast<std::uint32_t>(n) + 1 - s.back - 1) & mask);
        for (int k = 0; k < n; ++k) out[k] = readSpan(p + k, s.t);
    }
};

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

    // The read of ring i at `delay` with the write index at `pos` (readSpan over spanBehindFar), and the sample
    // nearest the delay. Rings are read so one at a time; readFour reads them side by side, exactly so.
    float read(int i, std::uint32_t pos, float delay, float& nearest) const {
        const Span s = spanBehindFar(delay);
        const float* p = ring(i) + ((pos - s.back - 1) & mask);
        nearest = nearestOfSpan(p, s.t);
        return readSpan(p, s.t);
    }

    // Four samples of every ring from `first` (a multiple of 4) on, the k-th read with the write index at
    // writePos + k and at delay[k], each exactly as read() takes it, handed to use(value, nearest) two rings to a W
    // as toPairs lays them out (rings 2p and 2p + 1 in value[p]). No read may fall on a sample not yet written: each
    // delay is at least 2 more than the sample's place in the run.
    template <class W, class Use>
    ZEL_LANE_INLINE void readFour(const Eight* delay, int first, Use&& use) const {
        W d[4];
        toPairs(delay + first, d);
        W whole[4];
        for (int p = 0; p < 4; ++p) whole[p] = zel::wholePart(d[p]);
        // The delays move slowly: nearly always each ring's four reads have one whole delay, and their spans lie
        // one sample apart.
        auto apart = zel::notEqual(whole[0], zel::firstOfHalves(whole[0]));
        for (int p = 1; p < 4; ++p) apart = zel::either(apart, zel::notEqual(whole[p], zel::firstOfHalves(whole[p])));
        if (zel::anyLane(apart)) {
            W value[4];
            W nearest[4];
            readFourApart(delay, first, value, nearest);
            use(value, nearest);
            return;
        }

        // Where each ring's first span starts, in the order of the vectors.
        alignas(16) std::int32_t at[8];
        const std::int32_t pos = static_cast<std::int32_t>(writePos) + first;
        const zel::Lanes firstDelay[2] = {delay[first].even, delay[first].odd};
        for (int h = 0; h < 2; ++h) {
            const zel::LaneInts a =
                ((pos - 2 - zel::truncated(firstDelay[h])) & static_cast<std::int32_t>(mask)) + start[h];
            std::memcpy(at + 4 * h, &a, sizeof a);
        }
        W value[4];
        W nearest[4];
        const W half = W::of(zel::splat(0.5f), zel::splat(0.5f));
        for (int p = 0; p < 4; ++p) {
            const float* low = memory + static_cast<std::uint32_t>(at[p]);       // ring 2p
            const float* high = memory + static_cast<std::uint32_t>(at[4 + p]);  // ring 2p + 1
            const W t = 1.0f - (d[p] - whole[p]);
            const W x0 = W::of(four(low + 1), four(high + 1));
            const W x1 = W::of(four(low + 2), four(high + 2));
            value[p] = zel::hermite4(W::of(four(low), four(high)), x0, x1, W::of(four(low + 3), four(high + 3)), t);
            nearest[p] = zel::select(zel::lessEqual(t, half), x0, x1);
        }
        use(value, nearest);
    }

    // readFour where a ring's delay passes a whole sample within the four: each read on its own.
    template <class W>
    ZEL_OUT_OF_LINE void readFourApart(const Eight* delay, int first, W* value, W* nearest) const {
        float v[32];  // ring i's four from 4i on, as the pairs hold them
        float n[32];
        const std::uint32_t pos = writePos + static_cast<std::uint32_t>(first);
        for (int j = 0; j < 4; ++j) {
            alignas(16) float d[8];
            delay[first + j].store(d);
            for (int i = 0; i < 8; ++i)
                v[4 * i + j] = read(i, pos + static_cast<std::uint32_t>(j), d[slotOf(i)], n[4 * i + j]);
        }
        static_assert(sizeof v == 4 * sizeof(W), "eight rings of four, two to a W");
        std::memcpy(value, v, sizeof v);
        std::memcpy(nearest, n, sizeof n);
    }

    // Writes n samples of every ring from x (one Eight a sample, filled to a whole four past the end), four at a
    // time, two rings to a W as toPairs lays them out, and moves on. A run that ends within a four writes the whole
    // four: the slots past its end are the ring's oldest, which no read reaches before the next run writes them
    // again. Four that run past the end of a ring land in its copy of the start and are carried round; the copy is
    // then made whole again when the run wrote any of its first kGuard.
    template <class W>
    ZEL_LANE_INLINE void writeRun(const Eight* x, int n) {
        // The rings are floats, which the compiler would otherwise take to overlap the members.
        float* const rings = memory;
        const std::size_t apart = stride;
        const std::uint32_t from = writePos;
        const std::uint32_t last = mask;
        const std::uint32_t size = last + 1;
        for (int k = 0; k < n; k += 4) {
            const std::uint32_t at = (from + static_cast<std::uint32_t>(k)) & last;
            W q[4];
            toPairs(x + k, q);
            float* const r = rings + at;
            for (int p = 0; p < 4; ++p) {
                zel::storeLanes(r + apart * static_cast<std::size_t>(2 * p), zel::lowHalf(q[p]), zel::kLanes);
                zel::storeHighHalf(r + apart * static_cast<std::size_t>(2 * p + 1), q[p]);
            }
            if (at < kGuard || at + 4 > size)
                for (int i = 0; i < 8; ++i) keepStartCopy(ring(i), size, kGuard, at, 4, true);
        }
        writePos = (writePos + static_cast<std::uint32_t>(n)) & mask;
    }

    // Each ring at its delay (at least 2), read after this sample's write as read() takes it.
    ZEL_LANE_INLINE Eight readAfterWrite(const Eight& delay) const {
        alignas(16) std::int32_t first[8];
        zel::Lanes t[2];
        const zel::Lanes d[2] = {delay.even, delay.odd};
        for (int h = 0; h < 2; ++h) {
            const zel::Lanes frac = d[h] - zel::toLanes(zel::truncated(d[h]));
            t[h] = zel::select(zel::greaterThan(frac, zel::splat(0.0f)), 1.0f - frac, zel::splat(0.0f));
            const zel::LaneInts at =
                ((static_cast<std::int32_t>(writePos) - 1 - backOf(d[h])) & static_cast<std::int32_t>(mask)) + start[h];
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
        for (int i = 0; i < 8; ++i) put(i, v[slotOf(i)]);
        writePos = (writePos + 1) & mask;
    }
    // Ring i's sample at the write index (and its copy past the end); the index moves on once every ring has its.
    void put(int i, float x) {
        float* r = ring(i);
        r[writePos] = x;
        keepStartCopy(r, mask + 1, kGuard, writePos, 1, false);
    }
    void advance() { writePos = (writePos + 1) & mask; }
};

}  // namespace reverb
