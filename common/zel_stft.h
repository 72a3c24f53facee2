// The short-time Fourier machinery of the spectral effects: frames of 4096 samples every 1024 samples (four
// frames overlap every sample), a periodic Hann window on analysis and again on synthesis, overlap-add with a
// fixed weight of 2/3, and the peak-region map that identity phase locking rests on. The frame geometry and
// the phase vocoder's arithmetic bin by bin (magnitude, phase, instantaneous frequency) are zel_phase_vocoder.h.
//
// Timing: per sample and channel the caller runs exchange(), then advanceHop(); on the sample that completes
// a hop it runs its frame: analyseFrame(), its own work on re/im, synthesiseFrame(). The frame after input t
// covers inputs t - 4095 .. t and its sample i is read back 1 + i samples later, so the wet signal lags the
// input by exactly kStftSize samples at every rate. The first hop of a fresh channel reads exact zeros.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel_fft.h"
#include "zel_phase_vocoder.h"

namespace zel {

// For every bin of mag (kStftBins values), the index of the spectral peak whose region it lies in. A peak is
// a bin in 1 .. 2047 above 1e-5 that is at least its left neighbour and above its right one (so a flat top's
// rightmost bin). Bins between two peaks go to the nearer, the midpoint to the lower; bins below the first
// peak belong to it, bins above the last to it. With no peak every bin is its own region.
inline void mapPeakRegions(const float* mag, int* map) {
    int last = -1;
    for (int j = 1; j < kStftBins - 1; ++j) {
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
        for (int i = 0; i < kStftBins; ++i) map[i] = i;
    } else {
        for (int i = last + 1; i < kStftBins; ++i) map[i] = last;
    }
}

// One channel's rings. All zero is the reset state; embedded in a plug-in's per-channel block.
struct StftChannel {
    float inRing[kStftSize];   // the last 4096 inputs; inPos is the oldest
    float outRing[kStftSize];  // overlap-add accumulator; outPos is the next sample out
    int inPos;
    int outPos;

    // One sample in, one out. The returned sample is taken before a frame completed by this sample runs.
    float exchange(float x) {
        inRing[inPos] = x;
        inPos = (inPos + 1) & (kStftSize - 1);
        const float y = outRing[outPos];
        outRing[outPos] = 0.0f;
        outPos = (outPos + 1) & (kStftSize - 1);
        return y;
    }
};

// Counts one sample of a hop; true (and the count back at 0) on the sample that completes it.
inline bool advanceHop(int& hopCount) {
    if (++hopCount < kStftHop) return false;
    hopCount = 0;
    return true;
}

// The transform's tables and window. Read-only once built, so one set serves every instance in the library.
struct StftTables {
    float cosTable[kStftSize / 2];    // cos(2 pi k / 4096), from double
    float sinTable[kStftSize / 2];    // sin(2 pi k / 4096), from double
    int32_t bitReverse[kStftSize];    // 12-bit reversal
    float hann[kStftSize];            // periodic: hann[0] = 0, hann[2048] = 1, no closing zero
    float expectedPhase[kStftBins];   // binCentrePhase(k)
    // Frames are real, so analysis and synthesis run as half-size complex transforms: the same bins as the
    // full transform of the frame with im = 0 (to float rounding), at about half the work.
    RealFft real;

    void build() {
        buildFftTwiddles(kStftSize, cosTable, sinTable);
        buildBitReverse(kStftSize, bitReverse);
        for (int k = 0; k < kStftSize; ++k)
            hann[k] = 0.5f - 0.5f * std::cos(static_cast<float>(k) * kTwoPi / 4096.0f);
        for (int k = 0; k < kStftBins; ++k) expectedPhase[k] = binCentrePhase(k);
        real.init(kStftSize);
    }

    // Built on the first call (thread-safe). Call it from a constructor, never first from the mixer thread.
    static const StftTables& shared() {
        static const StftTables instance = [] {
            StftTables t{};
            t.build();
            return t;
        }();
        return instance;
    }

    // In-place complex transform of 4096 points: forward e^(-i...), inverse e^(+i...), unscaled both ways.
    void fft(float* re, float* im, bool inverse) const {
        fftInPlace(re, im, kStftSize, cosTable, sinTable, bitReverse, inverse);
    }

    // The channel's last 4096 inputs, oldest first, windowed and transformed: bins 0 .. 2048 of the forward
    // transform land in re[0 .. 2048] and im[0 .. 2048] (each array needs 4096 entries as frame scratch).
    void analyseFrame(const StftChannel& ch, float* re, float* im) const { analyseRing(ch.inRing, ch.inPos, re, im); }

    // The same for a copy of a channel's input ring whose oldest sample stands at `pos`.
    void analyseRing(const float* ring, int pos, float* re, float* im) const {
        // Sample i of the frame goes to re[i / 2] (even i) or im[i / 2] (odd i), the real transform's packing. It
        // sits at ring index pos + i, less 4096 from `wrapAt` on: the pairs run straight either side of the wrap
        // (so the loops vectorise), with at most one pair split across it.
        pos &= kStftSize - 1;
        const int wrapAt = kStftSize - pos;
        int j = 0;
        for (; j < wrapAt / 2; ++j) {
            re[j] = ring[pos + 2 * j] * hann[2 * j];
            im[j] = ring[pos + 2 * j + 1] * hann[2 * j + 1];
        }
        if (wrapAt & 1) {
            re[j] = ring[pos + 2 * j] * hann[2 * j];
            im[j] = ring[pos + 2 * j + 1 - kStftSize] * hann[2 * j + 1];
            ++j;
        }
        for (; j < kStftSize / 2; ++j) {
            re[j] = ring[pos + 2 * j - kStftSize] * hann[2 * j];
            im[j] = ring[pos + 2 * j + 1 - kStftSize] * hann[2 * j + 1];
        }
        real.forwardPacked(re, im);
    }

    // Turns bins 1 .. 2047 of re and im back into 4096 samples and overlap-adds them into the channel's
    // output ring. DC and Nyquist are always dropped and the upper half is the conjugate mirror of the lower,
    // so the frame is real. re and im are used up.
    void synthesiseFrame(StftChannel& ch, float* re, float* im) const {
        re[0] = im[0] = 0.0f;
        re[kStftSize / 2] = im[kStftSize / 2] = 0.0f;
        real.inversePacked(re, im);
        // Unscaled inverse: 2^-12. The squared window summed over four hops is 1.5; 2/3 makes an untouched
        // spectrum come back at unity. Sample i lands at ring index outPos + i, wrapped as in analyseFrame.
        float* ring = ch.outRing;
        const int p = ch.outPos & (kStftSize - 1);
        const int wrapAt = kStftSize - p;
        int j = 0;
        for (; j < wrapAt / 2; ++j) {
            ring[p + 2 * j] += re[j] * 0.00024414063f * hann[2 * j] * 0.6666667f;
            ring[p + 2 * j + 1] += im[j] * 0.00024414063f * hann[2 * j + 1] * 0.6666667f;
        }
        if (wrapAt & 1) {
            ring[p + 2 * j] += re[j] * 0.00024414063f * hann[2 * j] * 0.6666667f;
            ring[p + 2 * j + 1 - kStftSize] += im[j] * 0.00024414063f * hann[2 * j + 1] * 0.6666667f;
            ++j;
        }
        for (; j < kStftSize / 2; ++j) {
            ring[p + 2 * j - kStftSize] += re[j] * 0.00024414063f * hann[2 * j] * 0.6666667f;
            ring[p + 2 * j + 1 - kStftSize] += im[j] * 0.00024414063f * hann[2 * j + 1] * 0.6666667f;
        }
    }
};

}  // namespace zel
