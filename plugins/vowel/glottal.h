// The Vowel's source: one period of the glottal flow derivative after the Liljencrants-Fant model, in five
// shapes from pressed (bright, short open phase) to lax (dark, long open phase), each resynthesised at nine
// band limits so that a singer at any pitch reads a table whose harmonics stay below 0.45 of the sample rate.
// The spectra are kept for the level normaliser, the open-phase lengths for the breath gating.
//
// Every instance reads the same bank, so the library builds it once, on the first create, with transform
// scratch taken from that create's FMOD allocator and given back before create returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "zel_fmod_plugin.h"

namespace zel::vowel {

constexpr int kShapes = 5;
constexpr int kMipLevels = 9;
constexpr int kTableSize = 1024;
constexpr int kTableStride = kTableSize + 3;  // one guard point before the period, two after it
constexpr int kSpectrumSize = 512;            // harmonics 1 to 511; entry 0 is always 0

// The LF shape parameter Rd of the five shapes: 0.3 pressed, 2.7 lax.
inline constexpr float kRdPoints[kShapes] = {0.3f, 0.55f, 0.9f, 1.6f, 2.7f};

struct GlottalBank {
    // Element 0 holds sample 1023, elements 1 to 1024 samples 0 to 1023, elements 1025 and 1026 samples 0 and
    // 1: a four-point read at integer position i takes elements i to i + 3 and never wraps.
    float tables[kShapes][kMipLevels][kTableStride];
    // The complex amplitude of each harmonic, at the scale of the tables (its power is (re^2 + im^2) / 2).
    float spectrumRe[kShapes][kSpectrumSize];
    float spectrumIm[kShapes][kSpectrumSize];
    float shapeOpenPhase[kShapes];  // the end of the open phase (Te) as a fraction of the period
    float lnRd[kShapes];            // ln of kRdPoints, in float, for the per-tick shape choice
    float lnLax;                    // ln 2.7: Effort 0
    float lnSpan;                   // ln (1/9): from Effort 0 to Effort 100
};

// The transforms' tables and work arrays, alive only while the bank is built.
struct TransformScratch {
    float cos4096[2048];
    float sin4096[2048];
    int32_t rev4096[4096];
    float cos1024[512];
    float sin1024[512];
    int32_t rev1024[1024];
    float re4096[4096];
    float im4096[4096];
    float re1024[1024];
    float im1024[1024];
};
static_assert(sizeof(TransformScratch) == 81920, "the scratch is 20480 four-byte values");

namespace detail {

// The LF timing of one shape and its return-phase and open-phase constants, in double precision.
struct LfPulse {
    double te, ta, wg, epsilon, alpha, e0;

    explicit LfPulse(double rd) {
        const double ra = (4.8 * rd - 1.0) / 100.0;
        const double rk = (11.8 * rd + 22.4) / 100.0;
        const double k = 1.2 * rk + 0.5;
        const double rg = rk * 0.25 * k / (0.11 * rd - k * ra);
        const double tp = 1.0 / (2.0 * rg);
        te = (1.0 + rk) * tp;
        ta = ra;
        wg = 3.141592653589793 / tp;

        // The return phase's time constant, by Newton's method from 1 / Ta.
        const double c = 1.0 - te;
        epsilon = 1.0 / ta;
        for (int i = 0; i < 60; ++i) {
            const double f = epsilon * ta - 1.0 + std::exp(-epsilon * c);
            const double df = ta - c * std::exp(-epsilon * c);
            if (df == 0.0) break;
            epsilon -= f / df;
        }
        // The return phase's area for a negative peak of 1; the open phase's growth is chosen so the whole
        // period integrates to zero (no DC in the flow derivative).
        const double returnArea =
            -(1.0 / (epsilon * ta)) * ((1.0 - std::exp(-epsilon * c)) / epsilon - c * std::exp(-epsilon * c));
        const double s = std::sin(wg * te);
        const double co = std::cos(wg * te);
        auto openArea = [&](double a) {
            const double g = std::exp(a * te);
            return (-1.0 / (g * s)) * (g * (a * s - wg * co) + wg) / (a * a + wg * wg);
        };
        double low = -50.0;
        double high = 200.0;
        const bool reference = openArea(low) + returnArea > 0.0;
        for (int i = 0; i < 100; ++i) {
            const double mid = (low + high) / 2.0;
            if ((openArea(mid) + returnArea > 0.0) == reference) {
                low = mid;
            } else {
                high = mid;
            }
        }
        alpha = (low + high) / 2.0;
        e0 = -1.0 / (std::exp(alpha * te) * s);  // the pulse reaches -1 at Te
    }

    double at(double t) const {
        if (t <= te) return e0 * std::exp(alpha * t) * std::sin(wg * t);
        return -(1.0 / (epsilon * ta)) * (std::exp(-epsilon * (t - te)) - std::exp(-epsilon * (1.0 - te)));
    }
};

inline void buildShape(GlottalBank& bank, TransformScratch& x, int shape) {
    const LfPulse pulse(static_cast<double>(kRdPoints[shape]));
    for (int n = 0; n < 4096; ++n) {
        x.re4096[n] = static_cast<float>(pulse.at(n / 4096.0));
        x.im4096[n] = 0.0f;
    }
    bank.shapeOpenPhase[shape] = static_cast<float>(pulse.te);
    fftInPlace(x.re4096, x.im4096, 4096, x.cos4096, x.sin4096, x.rev4096, false);

    float scale = 1.0f;
    for (int m = 0; m < kMipLevels; ++m) {
        const int top = std::min(512 >> m, 511);
        std::memset(x.re1024, 0, sizeof x.re1024);
        std::memset(x.im1024, 0, sizeof x.im1024);
        for (int k = 1; k <= top; ++k) {
            x.re1024[k] = x.re4096[k] * 0.25f;
            x.im1024[k] = x.im4096[k] * 0.25f;
            x.re1024[1024 - k] = x.re4096[k] * 0.25f;
            x.im1024[1024 - k] = -x.im4096[k] * 0.25f;
        }
        fftInPlace(x.re1024, x.im1024, 1024, x.cos1024, x.sin1024, x.rev1024, true);
        for (int l = 0; l < 1024; ++l) x.re1024[l] *= 1.0f / 1024.0f;
        if (m == 0) {
            // One scale for every band limit of a shape: its full-band table has unit RMS.
            double sum = 0.0;
            for (int l = 0; l < 1024; ++l) sum += static_cast<double>(x.re1024[l]) * x.re1024[l];
            const double rms = std::sqrt(sum / 1024.0);
            scale = rms > 0.0 ? static_cast<float>(1.0 / rms) : 1.0f;
        }
        float* t = bank.tables[shape][m];
        for (int l = 0; l < 1024; ++l) t[1 + l] = scale * x.re1024[l];
        t[0] = t[1024];
        t[1025] = t[1];
        t[1026] = t[2];
    }
    bank.spectrumRe[shape][0] = 0.0f;
    bank.spectrumIm[shape][0] = 0.0f;
    for (int k = 1; k < kSpectrumSize; ++k) {
        bank.spectrumRe[shape][k] = x.re4096[k] * 2.0f / 4096.0f * scale;
        bank.spectrumIm[shape][k] = x.im4096[k] * 2.0f / 4096.0f * scale;
    }
}

}  // namespace detail

// Fills the bank; false when FMOD refuses the scratch (the bank is then left as it was).
inline bool buildGlottalBank(GlottalBank& bank, FMOD_DSP_STATE* state, const char* path) {
    void* block = fmodAlloc(state, sizeof(TransformScratch) + alignof(TransformScratch) - 1, path);
    if (!block) return false;
    void* aligned = alignUp(block, alignof(TransformScratch));
    std::memset(aligned, 0, sizeof(TransformScratch));
    TransformScratch& x = *new (aligned) TransformScratch;
    buildFftTwiddles(4096, x.cos4096, x.sin4096);
    buildBitReverse(4096, x.rev4096);
    buildFftTwiddles(1024, x.cos1024, x.sin1024);
    buildBitReverse(1024, x.rev1024);
    for (int shape = 0; shape < kShapes; ++shape) {
        detail::buildShape(bank, x, shape);
        bank.lnRd[shape] = std::log(kRdPoints[shape]);
    }
    bank.lnLax = std::log(2.7f);
    bank.lnSpan = std::log(1.0f / 9.0f);
    fmodFree(state, block, path);
    return true;
}

// The library's one bank, built by the first create that can get the scratch; null when this create cannot,
// and the next create tries again. Creates may come from several API threads, hence the lock; the mixer
// never calls this.
inline const GlottalBank* sharedGlottalBank(FMOD_DSP_STATE* state, const char* path) {
    static GlottalBank bank;
    static std::atomic<bool> built{false};
    static std::mutex building;
    if (built.load(std::memory_order_acquire)) return &bank;
    const std::lock_guard<std::mutex> hold(building);
    if (!built.load(std::memory_order_relaxed)) {
        if (!buildGlottalBank(bank, state, path)) return nullptr;
        built.store(true, std::memory_order_release);
    }
    return &bank;
}

// ---- Run-time reading ----------------------------------------------------------------------------------

// The pair of shapes Effort falls between and the blend towards the second. Effort 0 is the lax shape (Rd
// 2.7), 50 the modal one (0.9), 100 the pressed one (0.3), spaced evenly in ln Rd.
struct ShapeChoice {
    int low = 0;
    int high = 1;
    float blend = 0.0f;
    float openPhase = 0.0f;
};

inline ShapeChoice chooseShape(const GlottalBank& bank, float effortPercent) {
    const float lnRd = bank.lnLax + (effortPercent * 0.01f) * bank.lnSpan;
    int i = 0;
    while (i < 3 && bank.lnRd[i + 1] < lnRd) ++i;
    ShapeChoice c;
    c.low = i;
    c.high = i + 1;
    const float b = (lnRd - bank.lnRd[i]) / (bank.lnRd[i + 1] - bank.lnRd[i]);
    c.blend = b < 0.0f ? 0.0f : (b > 1.0f ? 1.0f : b);
    c.openPhase = bank.shapeOpenPhase[i] + (bank.shapeOpenPhase[i + 1] - bank.shapeOpenPhase[i]) * c.blend;
    return c;
}

// The tables one singer reads at frequency f (already within [5, 0.2 x sampleRate]), given as log2 f: the
// band limit whose top harmonic stays below 0.45 x sampleRate, faded towards the next narrower one, for both
// shapes of the choice. `mipOffset` is log2(512 / (0.45 x sampleRate)).
struct TablePick {
    const float* tables[4];
    float weights[4];
    int count;
};

inline void pickTables(const GlottalBank& bank, const ShapeChoice& shape, float log2F, float mipOffset,
                       TablePick& pick) {
    const float u = log2F + mipOffset;
    int lower = 0;
    float fraction = 0.0f;
    if (u > -1.0f) {
        const int d = static_cast<int>(std::floor(u));
        if (d + 1 < 8) {
            lower = d + 1;
            fraction = u - static_cast<float>(d);
        } else {
            lower = 8;
        }
    }
    const bool hasUpper = lower < 8;
    const float b = shape.blend;
    const int shapes[4] = {shape.low, shape.low, shape.high, shape.high};
    const int levels[4] = {lower, lower + 1, lower, lower + 1};
    const float weights[4] = {(1.0f - fraction) * (1.0f - b), fraction * (1.0f - b), (1.0f - fraction) * b,
                              fraction * b};
    pick.count = 0;
    for (int c = 0; c < 4; ++c) {
        if ((c & 1) && !hasUpper) continue;
        if (!(weights[c] > 1e-6f)) continue;
        pick.tables[pick.count] = bank.tables[shapes[c]][levels[c]];
        pick.weights[pick.count] = weights[c];
        ++pick.count;
    }
}

}  // namespace zel::vowel
