// The short-time Fourier machinery of the spectral effects: frames of 4096 samples every 1024 samples (four
// frames overlap every sample), a periodic Hann window on analysis and again on synthesis, overlap-add with a
// fixed weight of 2/3, and the peak-region map that identity phase locking rests on. The phase vocoder's
// arithmetic bin by bin (magnitude, phase, instantaneous frequency) is in zel_phase_vocoder.h.
//
// Timing: per sample and channel the caller runs exchange(), then advanceHop(); on the sample that completes
// a hop it runs its frame: analyseFrame(), its own work on re/im, synthesiseFrame(). The frame after input t
// covers inputs t - 4095 .. t and its sample i is read back 1 + i samples later, so the wet signal lags the
// input by exactly kStftSize samples at every rate. The first hop of a fresh channel reads exact zeros.
//
// The same design runs at other powers of two, a quarter of the frame to the hop (StftTables::shared(size),
// StftRing): a frame of a fixed number of samples spans half the time at 96 kHz that it spans at 48 kHz, and
// its bins are twice as wide in hertz, so an effect that should sound alike at every rate takes the frame
// stftSizeFor gives, which spans about as long as 4096 samples at 48 kHz.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel_fft.h"
#include "zel_phase_vocoder.h"

namespace zel {

inline constexpr int kStftSize = 4096;
inline constexpr int kStftHop = 1024;
inline constexpr int kStftBins = kStftSize / 2 + 1;  // 0 (DC) .. 2048 (Nyquist)
inline constexpr int kStftMinSize = 1024;
inline constexpr int kStftMaxSize = 16384;

// The frame that spans about as long at `sampleRate` as kStftSize does at 48 kHz: the power of two nearest to
// 4096 x sampleRate / 48000 (by ratio), within kStftMinSize .. kStftMaxSize. 4096 at 44.1 and 48 kHz, 2048 at
// 22.05 to 32 kHz, 8192 at 88.2 and 96 kHz, 16384 at 176.4 and 192 kHz.
inline int stftSizeFor(float sampleRate) {
    const double span = static_cast<double>(sampleRate) / 48000.0 * kStftSize;
    int size = kStftSize;
    while (size < kStftMaxSize && span >= size * 1.4142135623730951) size *= 2;
    while (size > kStftMinSize && span < size * 0.7071067811865476) size /= 2;
    return size;
}

// For every bin of mag (`bins` values: DC to Nyquist), the index of the spectral peak whose region it lies in. A
// peak is a bin between DC and Nyquist above 1e-5 that is at least its left neighbour and above its right one (so
// a flat top's rightmost bin). Bins between two peaks go to the nearer, the midpoint to the lower; bins below the
// first peak belong to it, bins above the last to it. With no peak every bin is its own region.
inline void mapPeakRegions(const float* mag, int* map, int bins = kStftBins) {
    int last = -1;
    for (int j = 1; j < bins - 1; ++j) {
        if (!(mag[j] > 1e-5f && mag[j] >= mag[j - 1] && mag[j] > mag[j + 1])) continue;
        if (last < 0) {
            for (int i = 0; i < j; ++i) map[i] = j;
        } else {
            const int mid = (last + j) / 2;
            for (int i = last + 1; i < j; ++i) map[i] = i > mid ? j : last;
        }
        map[j] = j;
        last = j;
    }
    if (last < 0) {
        for (int i = 0; i < bins; ++i) map[i] = i;
    } else {
        for (int i = last + 1; i < bins; ++i) map[i] = last;
    }
}

// One sample into an input ring and one out of an overlap-add ring, both `mask` + 1 long (a power of two). The
// returned sample is taken before a frame completed by this sample runs.
inline float exchangeRings(float* inRing, float* outRing, int& inPos, int& outPos, int mask, float x) {
    inRing[inPos] = x;
    inPos = (inPos + 1) & mask;
    const float y = outRing[outPos];
    outRing[outPos] = 0.0f;
    outPos = (outPos + 1) & mask;
    return y;
}

// One channel's rings. All zero is the reset state; embedded in a plug-in's per-channel block.
struct StftChannel {
    float inRing[kStftSize];   // the last 4096 inputs; inPos is the oldest
    float outRing[kStftSize];  // overlap-add accumulator; outPos is the next sample out
    int inPos;
    int outPos;

    float exchange(float x) { return exchangeRings(inRing, outRing, inPos, outPos, kStftSize - 1, x); }
};

// The same for a frame of any size the tables are built for, over two rings of that size the caller owns
// (zeroed, with the positions at 0, for the reset state).
struct StftRing {
    float* inRing;   // the last `size` inputs; inPos is the oldest
    float* outRing;  // overlap-add accumulator; outPos is the next sample out
    int inPos;
    int outPos;
    int mask;  // size - 1

    float exchange(float x) { return exchangeRings(inRing, outRing, inPos, outPos, mask, x); }
    // Both rings for frames of `size` samples, carved from an instance's bin arrays (zel::BinArrays).
    template <class Arrays>
    void place(Arrays& arrays, int size) {
        mask = size - 1;
        arrays.take(inRing, size);
        arrays.take(outRing, size);
    }
};

// Counts one sample of a hop; true (and the count back at 0) on the sample that completes it.
inline bool advanceHop(int& hopCount) {
    if (++hopCount < kStftHop) return false;
    hopCount = 0;
    return true;
}

// The transform's tables and window for frames of `size` samples. Read-only once built, so one set per size
// serves every instance in the library.
struct StftTables {
    int size;   // frame
    int hop;    // a quarter of the frame
    int bins;   // 0 (DC) .. size / 2 (Nyquist)
    float perHop;  // 1 / hop
    float cosTable[kStftMaxSize / 2];    // cos(2 pi k / size), from double
    float sinTable[kStftMaxSize / 2];    // sin(2 pi k / size), from double
    int32_t bitReverse[kStftMaxSize];    // log2(size)-bit reversal
    float hann[kStftMaxSize];            // periodic: hann[0] = 0, hann[size / 2] = 1, no closing zero
    float expectedPhase[kStftMaxSize / 2 + 1];  // binCentrePhase(k)
    // Frames are real, so analysis and synthesis run as half-size complex transforms: the same bins as the
    // full transform of the frame with im = 0 (to float rounding), at about half the work.
    RealFft real;

    void build(int frame = kStftSize) {
        size = frame;
        hop = frame / 4;
        bins = frame / 2 + 1;
        perHop = 1.0f / static_cast<float>(hop);
        buildFftTwiddles(size, cosTable, sinTable);
        buildBitReverse(size, bitReverse);
        for (int k = 0; k < size; ++k)
            hann[k] = 0.5f - 0.5f * std::cos(static_cast<float>(k) * kTwoPi / static_cast<float>(size));
        for (int k = 0; k < bins; ++k) expectedPhase[k] = binCentrePhase(k);
        real.init(size);
    }

    // The tables of 4096-point frames, or of another power of two from kStftMinSize to kStftMaxSize; built on
    // the first call for each size (thread-safe, in static storage). Call it from a constructor, never first from
    // the mixer thread.
    static const StftTables& shared(int frame = kStftSize) {
        switch (frame) {
            case 1024: return built<1024>();
            case 2048: return built<2048>();
            case 8192: return built<8192>();
            case 16384: return built<16384>();
            default: return built<kStftSize>();
        }
    }

    // In-place complex transform of `size` points: forward e^(-i...), inverse e^(+i...), unscaled both ways.
    void fft(float* re, float* im, bool inverse) const {
        fftInPlace(re, im, size, cosTable, sinTable, bitReverse, inverse);
    }

    // The channel's last 4096 inputs (tables of 4096-point frames), oldest first, windowed and transformed: bins
    // 0 .. 2048 of the forward transform land in re[0 .. 2048] and im[0 .. 2048] (each array needs 4096 entries
    // as frame scratch).
    void analyseFrame(const StftChannel& ch, float* re, float* im) const { analyseRing(ch.inRing, ch.inPos, re, im); }
    void analyseFrame(const StftRing& ch, float* re, float* im) const { analyseRing(ch.inRing, ch.inPos, re, im); }

    // The same for an input ring of `size` samples whose oldest sample stands at `pos`: bins 0 .. size / 2 land
    // in re and im, which need size / 2 + 1 entries each.
    void analyseRing(const float* ring, int pos, float* re, float* im) const {
        // Sample i of the frame goes to re[i / 2] (even i) or im[i / 2] (odd i), the real transform's packing. It
        // sits at ring index pos + i, less `size` from `wrapAt` on: the pairs run straight either side of the wrap
        // (so the loops vectorise), with at most one pair split across it.
        const int n = size;
        pos &= n - 1;
        const int wrapAt = n - pos;
        int j = 0;
        for (; j < wrapAt / 2; ++j) {
            re[j] = ring[pos + 2 * j] * hann[2 * j];
            im[j] = ring[pos + 2 * j + 1] * hann[2 * j + 1];
        }
        if (wrapAt & 1) {
            re[j] = ring[pos + 2 * j] * hann[2 * j];
            im[j] = ring[pos + 2 * j + 1 - n] * hann[2 * j + 1];
            ++j;
        }
        for (; j < n / 2; ++j) {
            re[j] = ring[pos + 2 * j - n] * hann[2 * j];
            im[j] = ring[pos + 2 * j + 1 - n] * hann[2 * j + 1];
        }
        real.forwardPacked(re, im);
    }

    // Turns the bins between DC and Nyquist of re and im back into `size` samples and overlap-adds them into the
    // channel's output ring. DC and Nyquist are always dropped and the upper half is the conjugate mirror of the
    // lower, so the frame is real. re and im are used up.
    void synthesiseFrame(StftChannel& ch, float* re, float* im) const { synthesiseRing(ch.outRing, ch.outPos, re, im); }
    void synthesiseFrame(StftRing& ch, float* re, float* im) const { synthesiseRing(ch.outRing, ch.outPos, re, im); }

    // The same into an output ring of `size` samples whose next sample out stands at `pos`.
    void synthesiseRing(float* ring, int pos, float* re, float* im) const {
        const int n = size;
        re[0] = im[0] = 0.0f;
        re[n / 2] = im[n / 2] = 0.0f;
        real.inversePacked(re, im);
        // Unscaled inverse: 1 / size (2^-12 at 4096). The squared window summed over four hops is 1.5; 2/3 makes
        // an untouched spectrum come back at unity. Sample i lands at ring index pos + i, wrapped as in
        // analyseRing.
        const float scale = 1.0f / static_cast<float>(n);
        const int p = pos & (n - 1);
        const int wrapAt = n - p;
        int j = 0;
        for (; j < wrapAt / 2; ++j) {
            ring[p + 2 * j] += re[j] * scale * hann[2 * j] * 0.6666667f;
            ring[p + 2 * j + 1] += im[j] * scale * hann[2 * j + 1] * 0.6666667f;
        }
        if (wrapAt & 1) {
            ring[p + 2 * j] += re[j] * scale * hann[2 * j] * 0.6666667f;
            ring[p + 2 * j + 1 - n] += im[j] * scale * hann[2 * j + 1] * 0.6666667f;
            ++j;
        }
        for (; j < n / 2; ++j) {
            ring[p + 2 * j - n] += re[j] * scale * hann[2 * j] * 0.6666667f;
            ring[p + 2 * j + 1 - n] += im[j] * scale * hann[2 * j + 1] * 0.6666667f;
        }
    }

private:
    template <int Frame>
    static const StftTables& built() {
        // In static storage, not built on a stack and copied: the tables of the largest frame run to some
        // hundreds of kilobytes. The flag's initialisation is the thread-safe part.
        static StftTables tables;
        static const bool ready = (tables.build(Frame), true);
        (void)ready;
        return tables;
    }
};

}  // namespace zel
