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
        const bool touchesStart = writePos < kGuard || writePos + static_cast<std::uint32_t>(n) > size;
        for (auto left = static_cast<std::uint32_t>(n); left > 0;) {
            const std::uint32_t room = size - writePos;
            const std::uint32_t run = left < room ? left : room;
            std::memcpy(buffer + writePos, x, sizeof(float) * run);
            writePos = (writePos + run) & mask;
            x += run;
            left -= run;
        }
        if (touchesStart) std::memcpy(buffer + size, buffer, sizeof(float) * kGuard);
    }
    // The four-point Hermite reads that followed each of the last n writes (n at most kMaxRun): out[k] is the read at
    // `delay` as it stood just after the k-th of them. The delay is at least 3, so each read falls on samples written
    // by then, and the ring is longer than the longest delay by more than kMaxRun samples, so none was overwritten
    // since. A delay falling on a whole sample reads it at the near end of the span.
    void readAfterWrites(float delay, int n, float* out) const {
        const auto whole = static_cast<std::uint32_t>(delay);
        const float frac = delay - static_cast<float>(whole);
        const std::uint32_t back = frac > 0.0f ? whole + 1 : whole;
        const float t = frac > 0.0f ? 1.0f - frac : 0.0f;
        // x(-1) of read 0: its x0 lies `back` behind the write index after write 0.
        const float* p = buffer + ((writePos - static_cast<std::uint32_t>(n) + 1 - back - 1) & mask);
        for (int k = 0; k < n; ++k) out[k] = zel::hermite4(p[k], p[k + 1], p[k + 2], p[k + 3], t);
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

    // Four samples of every ring from `first` (a multiple of 4) on, the k-th read with the write index at
    // writePos + k and at delay[k]: the Hermite interpolator over the four samples round the delay, from the one
    // before the whole delay (a delay falling on a whole sample reads it at the far end of the span), and the
    // sample nearest the delay (x0 from half a sample past the whole delay on: the delays lie far below 2^23, where
    // the delay less its whole part is exact, and so is the delay plus a half that rounding it would take), handed
    // to use(value, nearest) two rings to a W as toPairs lays them out (rings 2p and 2p + 1 in value[p]). No read
    // may fall on a sample not yet written: each delay is at least 2 more than the sample's place in the run.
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
            const W fraction = d[p] - whole[p];
            const W x0 = W::of(four(low + 1), four(high + 1));
            const W x1 = W::of(four(low + 2), four(high + 2));
            value[p] = zel::hermite4(W::of(four(low), four(high)), x0, x1, W::of(four(low + 3), four(high + 3)),
                                     1.0f - fraction);
            nearest[p] = zel::select(zel::lessEqual(half, fraction), x0, x1);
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
            for (int i = 0; i < 8; ++i) {
                const float di = d[slotOf(i)];
                const auto whole = static_cast<std::uint32_t>(di);
                const float wholeF = static_cast<float>(whole);
                const float* p = ring(i) + ((pos + static_cast<std::uint32_t>(j) - whole - 2) & mask);
                const float fraction = di - wholeF;
                v[4 * i + j] = zel::hermite4(p[0], p[1], p[2], p[3], 1.0f - fraction);
                n[4 * i + j] = fraction >= 0.5f ? p[1] : p[2];
            }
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
            if (at + 4 > size)
                for (int i = 0; i < 8; ++i)
                    for (std::uint32_t j = size; j < at + 4; ++j) ring(i)[j - size] = ring(i)[j];
        }
        if (writePos < kGuard || writePos + static_cast<std::uint32_t>(n) + 4 > size)
            for (int i = 0; i < 8; ++i) std::memcpy(ring(i) + size, ring(i), sizeof(float) * kGuard);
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

}  // namespace reverb
