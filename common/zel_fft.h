// Power-of-two FFTs over split real/imaginary float arrays, built on one in-place radix-2 core.
//
// Conventions (shared by every transform here):
//   forward  X[k] = sum_t x[t] e^(-2 pi i k t / n)
//   inverse  x[t] = sum_k X[k] e^(+2 pi i k t / n)
// Neither direction scales, so forward then inverse returns n times the input; callers scale once (by 1/n
// after the inverse, or however their frame weighting wants it).
//
// The tables are the caller's or the transform object's own, filled once outside the audio path: a twiddle
// table holds cos and sin of 2 pi k / n for k < n / 2 (computed in double, stored as float), a bit-reversal
// table holds the log2(n)-bit reversal of every index below n. No call allocates or evaluates a
// trigonometric function.
#pragma once

#include <cmath>
#include <cstdint>

namespace zel {

// log2(n) when n is a power of two of at least 2, else -1.
inline int fftLog2(int n) {
    if (n < 2 || (n & (n - 1)) != 0) return -1;
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    return bits;
}

// cos and sin of 2 pi k / n for k = 0 .. n/2 - 1.
inline void buildFftTwiddles(int n, float* cosTable, float* sinTable) {
    const double w = 6.283185307179586 / static_cast<double>(n);
    for (int k = 0; k < n / 2; ++k) {
        cosTable[k] = static_cast<float>(std::cos(w * k));
        sinTable[k] = static_cast<float>(std::sin(w * k));
    }
}

// The log2(n)-bit reversal of k for k = 0 .. n - 1.
inline void buildBitReverse(int n, int32_t* bitReverse) {
    const int bits = fftLog2(n);
    for (int k = 0; k < n; ++k) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
        bitReverse[k] = r;
    }
}

namespace detail {

// The stages after the bit reversal. The twiddle tables are those of n * tableStride points read with a stride,
// or (Planned) each stage's twiddles side by side, the stage of half-length h reading [h, 2h): the same numbers
// either way, so the same bits. re, im and the tables are four separate arrays (every caller's are): said so,
// the butterfly loops compile to vector code without a run-time overlap check before every block, which costs
// the small stages half their time.
template <bool Inverse, bool Planned>
inline void fftStages(float* __restrict re, float* __restrict im, int n, const float* __restrict cosTable,
                      const float* __restrict sinTable, int tableStride) {
    // Length 2: every twiddle is 1.
    for (int s = 0; s < n; s += 2) {
        const float ar = re[s + 1];
        const float ai = im[s + 1];
        re[s + 1] = re[s] - ar;
        im[s + 1] = im[s] - ai;
        re[s] += ar;
        im[s] += ai;
    }
    // Length 4: twiddles 1 and a quarter turn (-i forward, +i inverse), applied exactly.
    if (n >= 4) {
        for (int s = 0; s < n; s += 4) {
            float tr = re[s + 2];
            float ti = im[s + 2];
            re[s + 2] = re[s] - tr;
            im[s + 2] = im[s] - ti;
            re[s] += tr;
            im[s] += ti;
            const float a = re[s + 3];
            const float b = im[s + 3];
            tr = Inverse ? -b : b;
            ti = Inverse ? a : -a;
            re[s + 3] = re[s + 1] - tr;
            im[s + 3] = im[s + 1] - ti;
            re[s + 1] += tr;
            im[s + 1] += ti;
        }
    }
    for (int len = 8; len <= n; len <<= 1) {
        const int half = len >> 1;
        const int step = Planned ? 1 : (n / len) * tableStride;
        const float* wc = Planned ? cosTable + half : cosTable;
        const float* ws = Planned ? sinTable + half : sinTable;
        for (int s = 0; s < n; s += len) {
            float* r0 = re + s;
            float* i0 = im + s;
            float* r1 = r0 + half;
            float* i1 = i0 + half;
            for (int j = 0; j < half; ++j) {
                const float wr = wc[step * j];
                const float wi = ws[step * j];
                const float a = r1[j];
                const float b = i1[j];
                const float tr = Inverse ? a * wr - b * wi : a * wr + b * wi;
                const float ti = Inverse ? a * wi + b * wr : b * wr - a * wi;
                r1[j] = r0[j] - tr;
                i1[j] = i0[j] - ti;
                r0[j] += tr;
                i0[j] += ti;
            }
        }
    }
}

// One step of the bit reversal: points a and b change places.
inline void swapPoints(float* re, float* im, int a, int b) {
    const float tr = re[a];
    re[a] = re[b];
    re[b] = tr;
    const float ti = im[a];
    im[a] = im[b];
    im[b] = ti;
}

template <bool Planned>
inline void runStages(float* re, float* im, int n, const float* cosTable, const float* sinTable, int tableStride,
                      bool inverse) {
    if (inverse) {
        fftStages<true, Planned>(re, im, n, cosTable, sinTable, tableStride);
    } else {
        fftStages<false, Planned>(re, im, n, cosTable, sinTable, tableStride);
    }
}

}  // namespace detail

// In-place complex transform of n points (a power of two, at least 2), decimation in time. The twiddle tables
// are those of n * tableStride points, so one set of tables also serves every smaller power of two. re, im and
// the tables must not overlap.
inline void fftInPlace(float* re, float* im, int n, const float* cosTable, const float* sinTable,
                       const int32_t* bitReverse, bool inverse, int tableStride = 1) {
    if (n < 2) return;
    for (int j = 0; j < n; ++j)
        if (j < bitReverse[j]) detail::swapPoints(re, im, j, bitReverse[j]);
    detail::runStages<false>(re, im, n, cosTable, sinTable, tableStride, inverse);
}

// The tables of fftInPlace laid out for speed: each stage's twiddles side by side, and the bit reversal as the
// pairs of indices it swaps (no branch per index). transform() gives the same bits as fftInPlace over the tables
// the plan was built from.
class FftPlan {
public:
    static constexpr int kMaxSize = 8192;  // the half-size plan of the largest real transform

    // From fftInPlace's tables for `points` (a power of two from 2 to kMaxSize) at `tableStride`.
    void build(int points, const float* cosTable, const float* sinTable, const int32_t* bitReverse,
               int tableStride = 1) {
        n_ = 0;
        swaps_ = 0;
        if (fftLog2(points) < 1 || points > kMaxSize) return;
        for (int half = 4; half < points; half <<= 1) {
            const int step = (points / (2 * half)) * tableStride;
            for (int j = 0; j < half; ++j) {
                stageCos_[half + j] = cosTable[step * j];
                stageSin_[half + j] = sinTable[step * j];
            }
        }
        for (int j = 0; j < points; ++j) {
            if (j < bitReverse[j]) {
                swapFrom_[swaps_] = j;
                swapTo_[swaps_] = bitReverse[j];
                ++swaps_;
            }
        }
        n_ = points;
    }
    int size() const { return n_; }

    // re and im (separate arrays of size() points) transformed in place, unscaled.
    void transform(float* re, float* im, bool inverse) const {
        if (n_ < 2) return;
        for (int k = 0; k < swaps_; ++k) detail::swapPoints(re, im, swapFrom_[k], swapTo_[k]);
        detail::runStages<true>(re, im, n_, stageCos_, stageSin_, 1, inverse);
    }

private:
    int n_ = 0;
    int swaps_ = 0;
    float stageCos_[kMaxSize];
    float stageSin_[kMaxSize];
    int32_t swapFrom_[kMaxSize / 2];
    int32_t swapTo_[kMaxSize / 2];
};

// A complex transform with its own tables, any power of two from 2 to kMaxSize points.
class Fft {
public:
    static constexpr int kMaxSize = 4096;

    // Builds the tables (outside the audio path). A size that is not a power of two in [2, kMaxSize] is
    // refused: size() stays 0 and the transforms do nothing.
    bool init(int n) {
        n_ = 0;
        if (fftLog2(n) < 0 || n > kMaxSize) return false;
        buildFftTwiddles(n, cos_, sin_);
        buildBitReverse(n, rev_);
        n_ = n;
        return true;
    }
    int size() const { return n_; }

    // re and im hold size() points each and are transformed in place.
    void transform(float* re, float* im, bool inverse) const { fftInPlace(re, im, n_, cos_, sin_, rev_, inverse); }
    void forward(float* re, float* im) const { transform(re, im, false); }
    void inverse(float* re, float* im) const { transform(re, im, true); }

private:
    int n_ = 0;
    float cos_[kMaxSize / 2];
    float sin_[kMaxSize / 2];
    int32_t rev_[kMaxSize];
};

// A real transform of n points (a power of two from 4 to kMaxSize) computed as a complex transform of n / 2
// points, about half the work of transforming the real signal as complex.
//
// Spectra are bins 0 .. n/2 (n/2 + 1 values in each of re and im); the bins above n/2 are the conjugate
// mirror and are never stored. Bin 0 (DC) and bin n/2 (Nyquist) are real.
class RealFft {
public:
    static constexpr int kMaxSize = 16384;  // the largest spectral frame (at the highest rates)

    bool init(int n) {
        n_ = 0;
        if (fftLog2(n) < 2 || n > kMaxSize) return false;
        buildFftTwiddles(n, cos_, sin_);
        int32_t rev[kMaxSize / 2];  // only the plan keeps the bit reversal, as its swaps
        buildBitReverse(n / 2, rev);
        plan_.build(n / 2, cos_, sin_, rev, 2);
        n_ = n;
        return true;
    }
    int size() const { return n_; }

    // n real samples in; n/2 + 1 bins out, unscaled, with the imaginary parts of DC and Nyquist exactly 0.
    // `in` may not alias re or im.
    void forward(const float* in, float* re, float* im) const {
        const int m = n_ / 2;
        if (m < 2) return;
        for (int j = 0; j < m; ++j) {
            re[j] = in[2 * j];
            im[j] = in[2 * j + 1];
        }
        forwardPacked(re, im);
    }

    // The same with the signal already packed in place: x[2j] in re[j] and x[2j + 1] in im[j] for j < n/2.
    // re and im need n/2 + 1 entries each for the spectrum.
    void forwardPacked(float* re, float* im) const {
        const int m = n_ / 2;
        if (m < 2) return;
        plan_.transform(re, im, false);
        // Split the packed even/odd spectra Z[k] and Z[m - k] into the bins k and m - k of the real signal.
        const float z0r = re[0];
        const float z0i = im[0];
        re[0] = z0r + z0i;
        im[0] = 0.0f;
        re[m] = z0r - z0i;
        im[m] = 0.0f;
        for (int k = 1; k < m / 2; ++k) {
            const int mk = m - k;
            const float ar = re[k], ai = im[k], br = re[mk], bi = im[mk];
            const float er = 0.5f * (ar + br);
            const float ei = 0.5f * (ai - bi);
            const float orr = 0.5f * (ai + bi);
            const float oi = 0.5f * (br - ar);
            const float c = cos_[k];
            const float s = sin_[k];
            const float tr = c * orr + s * oi;
            const float ti = c * oi - s * orr;
            re[k] = er + tr;
            im[k] = ei + ti;
            re[mk] = er - tr;
            im[mk] = ti - ei;
        }
        im[m / 2] = -im[m / 2];
    }

    // n/2 + 1 bins in (the imaginary parts of DC and Nyquist are ignored, as for a real signal); n real samples
    // out, unscaled: the real signal whose spectrum is those bins and their conjugate mirror, times n. re and
    // im serve as scratch and are overwritten. `out` may not alias re or im.
    void inverse(float* re, float* im, float* out) const {
        const int m = n_ / 2;
        if (m < 2) return;
        inversePacked(re, im);
        for (int j = 0; j < m; ++j) {
            out[2 * j] = re[j];
            out[2 * j + 1] = im[j];
        }
    }

    // The same, leaving the samples packed in place: x[2j] in re[j] and x[2j + 1] in im[j] for j < n/2.
    void inversePacked(float* re, float* im) const {
        const int m = n_ / 2;
        if (m < 2) return;
        const float x0 = re[0];
        const float xm = re[m];
        re[0] = x0 + xm;
        im[0] = x0 - xm;
        for (int k = 1; k < m / 2; ++k) {
            const int mk = m - k;
            const float ar = re[k], ai = im[k], br = re[mk], bi = im[mk];
            const float er = ar + br;  // X[k] + conj X[m - k]: twice the even part
            const float ei = ai - bi;
            const float tr = ar - br;  // X[k] - conj X[m - k]: twice the twiddled odd part
            const float ti = ai + bi;
            const float c = cos_[k];
            const float s = sin_[k];
            const float orr = tr * c - ti * s;
            const float oi = tr * s + ti * c;
            re[k] = er - oi;
            im[k] = ei + orr;
            re[mk] = er + oi;
            im[mk] = orr - ei;
        }
        re[m / 2] = 2.0f * re[m / 2];
        im[m / 2] = -2.0f * im[m / 2];
        plan_.transform(re, im, true);
    }

private:
    int n_ = 0;
    float cos_[kMaxSize / 2];  // twiddles of n points for the split; the plan holds every other one, by stage
    float sin_[kMaxSize / 2];
    FftPlan plan_;  // the half-size complex transform over those tables
};

}  // namespace zel
