// The Risset's lattice: the cycle, the pitch that rides it, the scale staircase, the Drift that bends the Rate
// and the Centre, and the loudness window laid over the lattice of partial frequencies.
//
// The cycle and the pitch grow without bound (an octave per second at the fastest Rate), so everything that
// places a lattice point against them runs in double; the lattice index drifts the other way and the two
// cancel. In float the cancellation would eat the pitch after a few minutes of climbing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zel_dsp.h"

namespace risset {

constexpr double kLog2C0 = 4.03135971352466;  // log2 of C0 (16.3516 Hz): lattice index 0 at pitch 0
constexpr int kRing = 64;                      // partial slots; lattice index j lives in slot j & 63
constexpr int kWalkerTick = 256;              // samples per step of the Motion and Drift walkers
using zel::kPi;

// Components per octave, by Spacing.
constexpr int kSpacingPerOct[] = {1, 2, 3, 4, 6};

enum Mode { kGlissando = 0, kRhythm = 1, kBoth = 2 };

// ---- Scale snapping ------------------------------------------------------------------------------------

struct Degrees {
    const double* steps;
    int count;
};
constexpr double kWholeSteps[] = {0, 2, 4, 6, 8, 10, 12};
constexpr double kMajorSteps[] = {0, 2, 4, 5, 7, 9, 11, 12};
constexpr double kMinorSteps[] = {0, 2, 3, 5, 7, 8, 10, 12};
constexpr double kPentaSteps[] = {0, 2, 4, 7, 9, 12};

// Snaps a position in octaves to the Key's scale: the staircase. The closing 12 of each table lets a value
// near the top of the octave step into the next one; on a tie the lower step wins.
inline double snapScale(double x, int scale) {
    if (scale <= 0 || scale > 5) return x;
    const double a = std::floor(x);
    const double s = (x - a) * 12.0;
    if (scale == 1) return std::floor(s + 0.5) / 12.0 + a;
    const Degrees d = scale == 2   ? Degrees{kWholeSteps, 7}
                      : scale == 3 ? Degrees{kMajorSteps, 8}
                      : scale == 4 ? Degrees{kMinorSteps, 8}
                                   : Degrees{kPentaSteps, 6};
    double best = d.steps[0];
    double bestDistance = std::fabs(best - s);
    for (int i = 1; i < d.count; ++i) {
        const double distance = std::fabs(d.steps[i] - s);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = d.steps[i];
        }
    }
    return best / 12.0 + a;
}

// The whole part of a move, with a little tolerance so that a move of exactly one step is not lost to
// rounding.
inline double wholeOf(double d) { return d >= 0.0 ? std::floor(d + 1e-6) : -std::floor(1e-6 - d); }

// The exponent that moves a window's peak by Skew: x^power puts the peak of sin^2(pi x^power) at 0.5 + 0.3
// Skew, from a fifth of the way up to four fifths. Both the pitch and the rhythm window lean by it.
inline float skewPower(float skewSmoothed) {
    const float skew = std::clamp(skewSmoothed, -100.0f, 100.0f);
    return std::log(0.5f) / std::log(skew * 0.3f * 0.01f + 0.5f);
}

// ---- Drift ---------------------------------------------------------------------------------------------

// Minutes-scale wander of the Rate and the Centre: two slow walkers on a stream of their own, stepped once per
// walker tick.
class Drift {
public:
    void init(float sampleRate) {
        const float tickRate = sampleRate / kWalkerTick;
        rateWalker.holdAt(tickRate / 0.025f, 0.5f);
        centreWalker.holdAt(tickRate / 0.025f, 0.5f);
        stream.seed(0x9e3779b9u);
    }

    // Full at a restart (both walks drawn afresh); soft when Seed changes while playing, which keeps the
    // values where they are and only redirects the walks.
    void reseed(std::uint32_t seedHash, bool full) {
        stream.seed(zel::lowbias32(seedHash ^ 0x6e7bad02u));
        if (full) {
            rateWalker.redraw(stream);
            centreWalker.redraw(stream);
        } else {
            rateWalker.retarget();
            centreWalker.retarget();
        }
    }

    void step() {
        rateWalker.step(stream);
        centreWalker.step(stream);
    }

    // Drift in [0, 1]: Rate up to +-50 % and Centre up to +-half an octave at full Drift.
    void apply(float amount) {
        rate = amount * (rateWalker.value - 0.5f) + 1.0f;
        centre = amount * (centreWalker.value - 0.5f);
    }

    float rateFactor() const { return rate; }      // on the cycle's speed
    float centreOffset() const { return centre; }  // octaves on the window's centre

private:
    float rate = 1.0f;
    float centre = 0.0f;
    zel::Walker rateWalker;
    zel::Walker centreWalker;
    zel::Xorshift32 stream;
};

// ---- Cycle, pitch and window ---------------------------------------------------------------------------

// What one chunk's cycle step hands on: the cycle and the glided Climb for the rhythm, the whole octaves the
// Climb moved (the rhythm's octave count moves with them, never the pulse layers) and the whole lattice steps
// the pitch jumped (the partial ring turns by them).
struct ChunkMotion {
    double cycleStart;
    double cycleInc;   // octaves per sample
    double climbStart;
    double climbStep;  // per sample
    std::int64_t climbOctaves;
    std::int64_t turn;
};

// The lattice points live in this chunk.
struct LatticeRange {
    std::int64_t lo;
    std::int64_t hi;
};

// The cycle, the pitch riding it and the loudness window over the lattice.
class Lattice {
public:
    // The cycle back to 0 with the pitch at the Key and Climb (snapped to Scale unless the stack holds).
    void restart(int keyParam, int modeParam, double climbOctaves, int scale, int spacingParam, float spanParam,
                 double centreLogNow) {
        cycle = 0.0;
        key = keyParam;
        keyAccum = keyParam;
        octaveOffsetGliss = octaveOffsetRhythm = 0.0;
        currentMode = modeParam;
        climbGlided = climbOctaves;
        pitch = keyParam / 12.0 + (currentMode != kRhythm ? snapScale(climbGlided, scale) : 0.0);
        currentSpacing = spacingParam;
        stepCount = 0;
        centreLog = centreLogNow;
        currentSpan = spanParam;
    }

    // A Key change goes the short way round: six semitones go down.
    void followKey(int keyParam) {
        if (keyParam == key) return;
        int d = ((keyParam - key) % 12 + 12) % 12;
        if (d >= 6) d -= 12;
        keyAccum += d;
        key = keyParam;
    }

    // A Mode change re-aligns the pitch target by whole octaves (inaudible on the octave-periodic lattice) so
    // the stack moves at most half an octave.
    void changeMode(int modeParam, double climbOctaves, int scale) {
        if (modeParam == currentMode) return;
        const double k = static_cast<double>(keyAccum) / 12.0;
        if (currentMode == kRhythm)
            octaveOffsetGliss = std::ceil(pitch - (snapScale(cycle + climbOctaves, scale) + k) - 0.5);
        else if (modeParam == kRhythm)
            octaveOffsetRhythm = std::ceil(pitch - k - 0.5);
        currentMode = modeParam;
    }

    // Only through silence: the new lattice starts from empty slots.
    void setSpacing(int spacingParam) { currentSpacing = spacingParam; }

    int mode() const { return currentMode; }
    int spacing() const { return currentSpacing; }
    float span() const { return currentSpan; }
    double glidedClimb() const { return climbGlided; }
    std::int64_t steps() const { return stepCount; }
    // The window's bottom edge, log2 Hz.
    double windowLow() const { return centreLog - currentSpan * 0.5; }

    // Advances the cycle by n samples of inc octaves, glides the pitch and the Climb by g, and counts any whole
    // lattice steps the pitch jumped. Leaves the sub-step part of the move for the window move.
    ChunkMotion advance(int n, double inc, double g, double climb, int scale) {
        const int steps = kSpacingPerOct[currentSpacing];
        const double cycleNew = cycle + n * inc;
        const double k = static_cast<double>(keyAccum) / 12.0;
        double p0 = pitch;
        double pNew;
        if (currentMode == kRhythm) {
            pNew = p0 + g * (k + octaveOffsetRhythm - p0);  // the stack holds at the Key
        } else if (scale != 0) {
            pNew = p0 + g * (snapScale(climb + cycleNew, scale) + k + octaveOffsetGliss - p0);
        } else {
            const double q = p0 + n * inc;  // the glissando rides the cycle; only Climb and Key changes glide
            pNew = q + g * (climb + cycleNew + k + octaveOffsetGliss - q);
        }

        const double c0 = climbGlided;
        const double c1 = c0 + g * (climb - c0);
        climbGlided = c1;
        const double u = wholeOf(c1 - c0);
        ChunkMotion motion{cycle, inc, c0 + u, (c1 - (c0 + u)) / n, static_cast<std::int64_t>(u), 0};
        cycle = cycleNew;

        const double v = wholeOf(steps * (pNew - p0));
        if (v != 0.0) {
            motion.turn = static_cast<std::int64_t>(v);
            stepCount += motion.turn;
            p0 += v / steps;
        }
        pitch = p0;
        pitchMove = pNew - p0;
        return motion;
    }

    // Moves the pitch, the window centre and the span, and finds the lattice points under the old and the new
    // window. A move that would need more than 64 points at once is spread over several chunks.
    LatticeRange moveWindow(double centreTarget, float spanTarget) {
        const double s = kSpacingPerOct[currentSpacing];
        const double p0 = pitch;
        double h = pitchMove;
        double i = centreTarget - centreLog;
        double d = static_cast<double>(spanTarget) - currentSpan;
        const double low0 = centreLog - currentSpan * 0.5;
        const double high0 = low0 + currentSpan;
        const double a0 = s * (low0 - kLog2C0 - p0);
        const double b0 = s * (high0 - kLog2C0 - p0);
        double lo = 0.0;
        double hi = 0.0;
        for (int halvings = 0;; ++halvings) {
            const double e = d * 0.5;
            lo = std::ceil(std::min(a0, s * (low0 + i - e - kLog2C0 - (p0 + h))));
            hi = std::floor(std::max(b0, s * (high0 + i + e - kLog2C0 - (p0 + h))));
            if (hi - lo + 1.0 <= kRing) break;
            if (halvings == 32) {
                hi = lo + (kRing - 1);
                break;
            }
            h *= 0.5;
            i *= 0.5;
            d *= 0.5;
        }
        centreLog += i;
        pitch = p0 + h;
        currentSpan += static_cast<float>(d);
        return LatticeRange{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
    }

    // The loudness window over the live points, by slot; returns the norm that keeps the stack's power
    // constant.
    float windowAmplitudes(const LatticeRange& range, float skewSmoothed, float sampleRate) {
        const double low = windowLow();
        const float power = skewPower(skewSmoothed);
        const float top = 0.4f * sampleRate;
        float sumSq = 0.0f;
        for (std::int64_t j = range.lo; j <= range.hi; ++j) {
            const int slot = static_cast<int>(j & (kRing - 1));
            const double lf = latticeLog(j);
            const float x = static_cast<float>((lf - low) / currentSpan);
            float a = 0.0f;
            if (x > 0.0f && x < 1.0f) {
                const float xp = power == 1.0f ? x : std::pow(x, power);
                const float sn = std::sin(kPi * xp);
                a = sn * sn;
            }
            const float f = static_cast<float>(std::exp2(lf));
            if (f > top) a *= 1.0f - zel::smoothstep(std::clamp((f - top) / (0.05f * sampleRate), 0.0f, 1.0f));
            if (f < 20.0f) {
                const float t = f > 0.001f ? std::log2(f / 10.0f) : std::log2(0.0001f);
                a *= zel::smoothstep(std::clamp(t, 0.0f, 1.0f));
            }
            amplitude[slot] = a;
            frequency[slot] = f;
            position[slot] = lf;
            sumSq += a * a;
        }
        return 0.5f / std::max(std::sqrt(sumSq), 0.1f);
    }

    // The window pass's results by slot: loudness, frequency in Hz and log2 frequency.
    float amplitude[kRing]{};
    float frequency[kRing]{};
    double position[kRing]{};

private:
    // log2 frequency of lattice point j: double with floating division, since j and pitch cancel.
    double latticeLog(std::int64_t j) const {
        return static_cast<double>(j) / kSpacingPerOct[currentSpacing] + kLog2C0 + pitch;
    }

    double cycle = 0.0;
    double pitch = 0.0;
    double pitchMove = 0.0;  // this chunk's sub-step pitch move, from the cycle step to the window move
    double climbGlided = 0.0;
    double octaveOffsetGliss = 0.0;
    double octaveOffsetRhythm = 0.0;
    std::int64_t keyAccum = 0;
    int key = 0;
    int currentMode = 0;
    int currentSpacing = 0;
    std::int64_t stepCount = 0;  // whole lattice steps turned since the restart: Alternate's parity
    double centreLog = 0.0;
    float currentSpan = 0.0f;
};

}  // namespace risset
