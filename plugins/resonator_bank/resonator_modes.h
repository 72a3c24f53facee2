// The fourteen kinds of resonator a side of a Resonator Bank voice can be: feedback combs (Comb+, Comb-, String)
// and feed-forward flangers on the side's own delay ring, a six-stage phaser, a three-band vowel filter and seven
// modal sets that ring like struck bodies.
//
// The delay kinds are retuned at a control rate (every few samples, see Side::retune) and glide linearly in
// between; the Formant and modal kinds take their band coefficients once per block.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "zel_body_modes.h"
#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace resonator {

enum Mode {
    kCombPlus,
    kCombMinus,
    kFlangePlus,
    kFlangeMinus,
    kPhaser,
    kString,
    kFormant,
    kBell,
    kBar,
    kDrum,
    kPlate,
    kGong,
    kGlass,
    kTube,
};
inline constexpr const char* kModeNames[] = {"Comb+", "Comb-", "Flange+", "Flange-", "Phaser", "String", "Formant",
                                             "Bell",  "Bar",   "Drum",    "Plate",   "Gong",   "Glass",  "Tube"};

inline bool isModal(int mode) { return mode >= kBell; }
inline bool usesBands(int mode) { return mode >= kFormant; }

constexpr int kRingSize = 32768;  // floats per side's ring
constexpr int kRingMask = kRingSize - 1;
constexpr float kMinDelay = 3.0f;  // the four-point read needs a sample either side
constexpr float kMaxDelay = 32760.0f;
constexpr int kPhaserStages = 6;
constexpr int kFormantBands = 3;
constexpr int kModalBands = 7;

// Three formants per row; the root slides the vowel from row 0 (20 Hz) to row 4 (5000 Hz).
inline constexpr float kVowels[5][kFormantBands] = {
    {730.0f, 1090.0f, 2440.0f}, {530.0f, 1840.0f, 2480.0f}, {270.0f, 2290.0f, 3010.0f},
    {570.0f, 840.0f, 2410.0f},  {300.0f, 870.0f, 2240.0f},
};
inline constexpr float kFormantGain[kFormantBands] = {1.0f, 0.5f, 0.25f};

// The modal kinds' bodies, Bell to Tube: the Tube (an open pipe's odd-leaning partials) is the Resonator Bank's
// own, the others are shared with the Modal.
inline constexpr zel::BodyModes kTubeModes = {{1.0f, 2.99f, 4.97f, 6.93f, 8.87f, 10.8f, 12.7f},
                                              {1.0f, 0.55f, 0.3f, 0.17f, 0.1f, 0.06f, 0.035f}};
inline constexpr const zel::BodyModes* kModalBodies[7] = {&zel::kRissetBellModes, &zel::kBarModes,
                                                          &zel::kDrumModes,       &zel::kPlateModes,
                                                          &zel::kGongModes,       &zel::kGlassModes,
                                                          &kTubeModes};
static_assert(zel::kBodyModes == kModalBands, "a modal kind rings every mode of its body");

// 1 / (sum of a body's weights): each set's levels add up to 1 before damping.
struct ModalNorm {
    float row[7];
};
constexpr ModalNorm modalNorm() {
    ModalNorm n{};
    for (int r = 0; r < 7; ++r) {
        float sum = 0.0f;
        for (int j = 0; j < kModalBands; ++j) sum += kModalBodies[r]->weight[j];
        n.row[r] = 1.0f / sum;
    }
    return n;
}
inline constexpr ModalNorm kModalNorm = modalNorm();

// Each band takes the bus and the exciter differently. The modal bands divide their output by their tuning
// coefficient g, which gives the exciter's click a ring of sensible level whatever the pitch but would lift a
// steady program by roughly Q / g (some 40 dB on noise at the default Resonance), pinning it in the output's
// soft clip. The bus therefore enters each modal band scaled by that band's own g, which leaves its level
// independent of the mode's pitch for pink program material, and by a constant that puts it at the level of the
// combs. The g they divide by is taken per 48 kHz sample (g x rate / 48000): g itself shrinks as the rate
// rises, and dividing by it lifted the exciter's noise 3 dB for each doubling of the rate.
constexpr float kModalBusScale = 0.5f;

// One control point's coefficients for the band kinds (Formant, modal): per band the filter, what the band's output
// is multiplied by on its way out (the Formant's by the bandwidth as well, see formantStep), and what the bus is
// multiplied by on its way in (the exciter enters at 1). Over the sample type: one side's (float), or four sides'
// side by side (Lanes).
template <class T>
struct BandSetFor {
    zel::SvfCoefsFor<T> coefs[kModalBands];
    T outGain[kModalBands];
    T busGain[kModalBands];
};

// The Formant's bands for a root of f0 Hz and a side's ratio (LFO included) of `ratio`; k = 1 / Q.
template <class T>
inline void formantBands(BandSetFor<T>& b, float f0, T ratio, float k, float sampleRate) {
    float t = std::log2(std::fmin(std::fmax(f0, 20.0f), 5000.0f) / 20.0f) / std::log2(250.0f);
    t = t < 0.0f ? 0.0f : (t > 0.999f ? 0.999f : t);
    const float s = 4.0f * t;
    const int i = static_cast<int>(s);
    const float u = s - static_cast<float>(i);
    for (int j = 0; j < kFormantBands; ++j) {
        const T f = (kVowels[i][j] + (kVowels[i + 1][j] - kVowels[i][j]) * u) * ratio;
        b.coefs[j] = zel::svfCoefsFromG(zel::svfGOf(f, 20.0f, sampleRate), k);
        b.outGain[j] = zel::filled<T>(kFormantGain[j]);
        b.busGain[j] = zel::filled<T>(1.0f);
    }
}

// A modal set's bands: modes far above Damping are attenuated, and in every set but the Bell a mode above
// 0.45 x sampleRate is muted (the Bell keeps such modes ringing at the top of the band). `rateScale` is the
// sample rate over 48 kHz.
template <class T>
inline void modalBands(BandSetFor<T>& b, int mode, float f0, T ratio, float k, float damping, float sampleRate,
                       float rateScale) {
    const int r = mode - kBell;
    for (int j = 0; j < kModalBands; ++j) {
        const T f = f0 * kModalBodies[r]->ratio[j] * ratio;
        const T q = f / damping;
        T gain = kModalBodies[r]->weight[j] * kModalNorm.row[r] / (q * q + 1.0f);
        if (r != 0) {
            const T muted = zel::filled<T>(0.0f);
            gain = zel::select(zel::greaterThan(f, zel::filled<T>(0.45f * sampleRate)), muted, gain);
        }
        const T g = zel::svfGOf(f, 20.0f, sampleRate);
        b.coefs[j] = zel::svfCoefsFromG(g, k);
        const T levelG = g * rateScale;
        b.outGain[j] = gain / levelG;
        b.busGain[j] = levelG * kModalBusScale;
    }
}

// The one-pole low-pass's phase delay in samples at w radians per sample. A feedback loop that runs through the
// damping filter is that much longer than its delay line, so the line is shortened by it and the loop rings at
// its voice's pitch whatever the Damping (without it 440 Hz rang some 50 cents flat at Damping 2000 Hz).
inline float dampingDelay(float w, float dampCoef) {
    const float a = 1.0f - dampCoef;
    return std::atan2(a * std::sin(w), 1.0f - a * std::cos(w)) / w;
}

// The kinds whose loops feed back in phase (Comb- feeds back inverted, which halves DC on every pass).
inline bool inPhase(int mode) { return mode == kCombPlus || mode == kString; }

inline float clampDelay(float d) { return d < kMinDelay ? kMinDelay : (d > kMaxDelay ? kMaxDelay : d); }

// A comb whose loop feeds back in phase passes DC, and the lows just above it, at its full gain on every pass: at
// Resonance 60 an offset came out some 80 times larger than it went in (2000 times at 100), and the comb's lowest
// mode, at 0 Hz, swelled slowly under every program. So the loop takes away the mean of what it holds over one of
// its own periods. Over exactly one period every harmonic of the pitch sums to nothing, so that mean is the loop's
// DC alone: the resonances keep their pitch and level, DC goes round once, and what lies below the pitch passes
// at about unity instead of piling up. (A one-pole blocker in the loop would only move that mode off 0 Hz, to a
// few hertz with most of its gain, or into the bass under a high pitch, and would take level from the low
// resonances at high Resonance.)
//
// The mean is the integral of the line through the stored samples over the period, which is seldom a whole number
// of samples (the plain sum of the nearest whole number of them put the top pitches cents out). The whole samples
// are summed in fixed point, so that what is added and later taken away cancel exactly and a silent loop comes to
// exact zero.
struct LoopMean {
    std::int64_t sum = 0;  // `count` stored samples from the one before the newest back, in steps of kFixedStep
    int count = 0;
    float span = kMinDelay;  // the loop's period in samples, gliding with the delay
    float spanStep = 0.0f;
    float perSpan = 1.0f / kMinDelay;  // 1 / span, gliding alongside
    float perSpanStep = 0.0f;

    // Near the pitch the mean is not quite nothing: it leans the loop's pitch flat by the loop's loss per pass over
    // 4 pi^2 (half a cent at the default Resonance and Damping, over a cent at Resonance 95 under a dark Damping).
    // The line is shortened by as much: this many samples, for a loop of `period` samples at w radians per sample
    // with its damping coefficient and feedback.
    static float lean(float period, float w, float dampCoef, float fb) {
        const float a = 1.0f - dampCoef;
        const float damped = dampCoef / std::sqrt(1.0f - 2.0f * a * std::cos(w) + a * a);  // the damping's gain
        return period * (1.0f - fb * damped) * (1.0f / 39.478418f);
    }

    // The sum `of` takes over a window of `span` samples, as weights on the stored samples by their lag (lag 2 is
    // the newest it reads): the line through them integrated over the window is 1 on lags 2 to whole + 1, less a
    // half on lag 2, and the fractional end's `near` on lag whole + 2 and `far` on lag whole + 3.
    struct Window {
        int whole;
        double near;
        double far;
    };
    static Window window(float span) {
        const int whole = static_cast<int>(span);
        const double part = static_cast<double>(span) - whole;
        return {whole, 0.5 + part - 0.5 * part * part, 0.5 * part * part};
    }

    // Sums the window anew at the next sample, from what the ring holds then (another kind may have filled it).
    void forget() {
        sum = 0;
        count = 0;
    }
    // Aims the window at a period of `target` samples by the next control point (`inv` is one over the samples
    // till then), or puts it there, summed anew, when `snap`.
    void aim(float target, float inv, bool snap) {
        if (snap) {
            span = target;
            perSpan = 1.0f / target;
            spanStep = perSpanStep = 0.0f;
            forget();
            return;
        }
        spanStep = (target - span) * inv;
        perSpanStep = (1.0f / target - perSpan) * inv;
    }
    void hold() { spanStep = perSpanStep = 0.0f; }
    void advance() {
        span += spanStep;
        perSpan += perSpanStep;
    }

    // The mean over `span` samples stored before slot `write`, from the one before the newest back: a sample later
    // than the newest would do as well (it nulls the same harmonics), and it spares each sample a wait on the last.
    float of(const float* ring, int write) {
        const int whole = static_cast<int>(span);
        const float part = span - static_cast<float>(whole);
        for (; count < whole; ++count) sum += fixed(at(ring, write, count + 2));
        for (; count > whole; --count) sum -= fixed(at(ring, write, count + 1));
        const float last = at(ring, write, whole + 2);
        const float beyond = at(ring, write, whole + 3);
        const float total = static_cast<float>(sum) * kFixedStep - 0.5f * at(ring, write, 2) +
                            last * (0.5f + part) + (beyond - last) * (0.5f * part * part);
        return zel::flushTiny(total * perSpan);
    }
    // The window moves on by a sample, once the newest has been stored.
    void slide(const float* ring, int write) {
        sum += fixed(at(ring, write, 2)) - fixed(at(ring, write, count + 2));
    }

private:
    static constexpr float kFixedStep = 1.0f / 68719476736.0f;  // 2^-36
    static float at(const float* ring, int write, int lag) { return ring[(write - lag) & kRingMask]; }
    // A loop's own samples stay within 2; what another kind left in the ring is held to 4, so that no window's sum
    // can overflow.
    static std::int64_t fixed(float v) {
        v = v < -4.0f ? -4.0f : (v > 4.0f ? 4.0f : v);
        return static_cast<std::int64_t>(v * 68719476736.0f);
    }
};

// The lean and the damping's delay above are a long loop's: worked out on the unit circle and to first order in
// the loss, for a window and a read that follow a sinusoid closely. A loop of a few samples is none of that. The
// four-point read turns the phase of a tone near a quarter of the rate by a good part of a sample, a window of a
// few samples with its fractional end no longer nulls the pitch, and a loop that loses a tenth per pass rings
// from a pole well inside the unit circle, where the damping's phase is not the one on it. With those rules alone
// a 5 kHz note rang 17 to 23 cents sharp at 22.05 kHz and 6 to 14 at 32 kHz, 4.5 kHz 4 to 6 cents flat at
// 22.05 kHz. So a short loop's line is worked out from where the loop's pole lies.
//
// The loop reads its line `delay` samples back through the four-point read (Catmull-Rom, as zel::hermite4), runs
// that through the damping's one-pole, takes away the mean over `span` samples and feeds it back times fb. With
// u = 1 / z its poles are where fb (H(u) P(u) - M(u)) = 1: H the read (four powers of u round the delay, weighted
// by its fraction), P = c / (1 - a u) the damping, M the window of LoopMean::window. A loop that rings at w
// radians per sample has its pole at u = e^(s - jw), s its decay per sample. Newton's method finds the delay and
// the decay together, in double.
class LoopPole {
public:
    LoopPole(float period, float w, float dampCoef, float fb)
        : turn_(std::cos(static_cast<double>(w)), -std::sin(static_cast<double>(w))),
          c_(dampCoef),
          fb_(fb),
          span_(clampDelay(period)),
          window_(LoopMean::window(span_)),
          period_(period),
          gain_(fb_ * c_ / std::abs(1.0 - (1.0 - c_) * turn_)) {}

    // The delay that puts the pole at w, searched from `delay` and a decay of `decay` (0: the decay the damping's
    // and the feedback's loss would give), both left at the pole found. False when the loop is too lossy to ring
    // (it keeps under half its level per pass: no pitch to tune, and no pole near w to find) or the search leaves
    // the line's range.
    bool solve(double& delay, double& decay) const {
        if (!(gain_ > 0.5)) return false;
        double d = delay;
        double s = decay > 0.0 ? decay : -std::log(gain_) / period_;
        for (int step = 0; step < kSteps; ++step) {
            Terms f;
            if (!terms(d, s, f)) return false;
            // fb (H P - M) - 1 = 0 in its real and imaginary parts: a 2 x 2 real system for the step in (d, s).
            const std::complex<double> r = f.value - 1.0;
            const double det = f.byDelay.real() * f.byDecay.imag() - f.byDecay.real() * f.byDelay.imag();
            if (!(std::fabs(det) > 0.0)) return false;
            double dd = (f.byDecay.real() * r.imag() - r.real() * f.byDecay.imag()) / det;
            double ds = (r.real() * f.byDelay.imag() - f.byDelay.real() * r.imag()) / det;
            // Steps held short while the search is far off, so that it cannot jump to another pole.
            dd = dd < -0.5 ? -0.5 : (dd > 0.5 ? 0.5 : dd);
            ds = ds < -0.1 ? -0.1 : (ds > 0.1 ? 0.1 : ds);
            d += dd;
            s += ds;
            // Newton's error squares with every step: a step taken within a thousandth of the equation lands
            // within a thousandth of a cent of the pole's delay.
            if (std::norm(r) < 1e-6) {
                if (!(d >= kMinDelay && d <= kMaxDelay)) return false;
                delay = d;
                decay = s;
                return true;
            }
        }
        return false;
    }

private:
    static constexpr int kSteps = 12;
    static constexpr int kPowers = 40;  // powers of u kept: the window and the read reach three past the span

    // fb (H P - M) and its derivatives by the delay and by the decay s (u d/du, as du/ds = u).
    struct Terms {
        std::complex<double> value, byDelay, byDecay;
    };

    bool terms(double d, double s, Terms& f) const {
        const int lag0 = static_cast<int>(std::ceil(d));  // the read's x0; t = 0 at a whole delay
        const int whole = window_.whole;
        const int last = lag0 + 1 > whole + 3 ? lag0 + 1 : whole + 3;
        if (!(d >= 1.0) || last >= kPowers) return false;
        const std::complex<double> u = std::exp(s) * turn_;
        std::complex<double> power[kPowers];
        power[0] = 1.0;
        for (int k = 1; k <= last; ++k) power[k] = power[k - 1] * u;

        // The read: the Catmull-Rom weights of xm1, x0, x1, x2 (lags lag0 + 1 down to lag0 - 2) at
        // t = lag0 - d, and their slopes in t (dt / dd = -1).
        const double t = lag0 - d;
        const double t2 = t * t;
        const double t3 = t2 * t;
        const double cw[4] = {0.5 * (-t3 + 2.0 * t2 - t), 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0),
                              0.5 * (-3.0 * t3 + 4.0 * t2 + t), 0.5 * (t3 - t2)};
        const double cs[4] = {0.5 * (-3.0 * t2 + 4.0 * t - 1.0), 0.5 * (9.0 * t2 - 10.0 * t),
                              0.5 * (-9.0 * t2 + 8.0 * t + 1.0), 0.5 * (3.0 * t2 - 2.0 * t)};
        std::complex<double> read, readByU, readByD;
        for (int k = 0; k < 4; ++k) {
            const int lag = lag0 + 1 - k;
            read += cw[k] * power[lag];
            readByU += (cw[k] * lag) * power[lag];
            readByD -= cs[k] * power[lag];
        }

        // The damping, c / (1 - a u), and u times its derivative.
        const double a = 1.0 - c_;
        const std::complex<double> q = 1.0 - a * u;
        const std::complex<double> pole = std::conj(q) * (1.0 / std::norm(q));
        const std::complex<double> damp = c_ * pole;
        const std::complex<double> dampByU = damp * (a * u * pole);

        // The window: 1 on lags 2 to whole + 1, a half off lag 2, and its fractional end.
        std::complex<double> mean = -0.5 * power[2];
        std::complex<double> meanByU = -1.0 * power[2];
        for (int lag = 2; lag <= whole + 1; ++lag) {
            mean += power[lag];
            meanByU += static_cast<double>(lag) * power[lag];
        }
        mean += window_.near * power[whole + 2] + window_.far * power[whole + 3];
        meanByU += (window_.near * (whole + 2)) * power[whole + 2] + (window_.far * (whole + 3)) * power[whole + 3];
        const double perSpan = 1.0 / span_;

        f.value = fb_ * (read * damp - mean * perSpan);
        f.byDelay = fb_ * (readByD * damp);
        f.byDecay = fb_ * (readByU * damp + read * dampByU - meanByU * perSpan);
        return true;
    }

    std::complex<double> turn_;  // e^(-jw)
    double c_;
    double fb_;
    float span_;
    LoopMean::Window window_;
    double period_;
    double gain_;  // of the damping and the feedback at w, on the unit circle
};

// The line of an in-phase loop (Comb+, String). From kLongLoop samples up the rules hold to within a few
// hundredths of a cent at any Resonance under a bright Damping (a long loop keeps its line to the bit); below it
// the line is the one LoopPole finds, taken in over the octave down to kShortLoop, so that a pitch sweeping
// through does not step where the two part. Each search starts where the last ended, its delay as far from the
// rules' as it was then: under a moving pitch it has hardly moved, and one step of Newton's method is enough
// (from the rules alone it takes two or three). A search that fails from there, after a leap, starts afresh.
struct LoopTuning {
    static constexpr float kLongLoop = 32.0f;
    static constexpr float kShortLoop = 16.0f;

    float offset = 0.0f;  // the last pole's delay less the rules'
    double decay = 0.0;   // and its decay per sample; 0 when the next search starts afresh

    // The line for a loop of `period` samples at w radians per sample, where the rules give `rule`.
    float line(float rule, float period, float w, float dampCoef, float fb) {
        if (!(period < kLongLoop)) return rule;
        const LoopPole pole(period, w, dampCoef, fb);
        double delay = static_cast<double>(rule) + offset;
        bool found = pole.solve(delay, decay);
        if (!found && decay != 0.0) {
            delay = rule;
            decay = 0.0;
            found = pole.solve(delay, decay);
        }
        if (!found) {
            *this = LoopTuning{};
            return rule;
        }
        offset = static_cast<float>(delay - rule);
        float share = (kLongLoop - period) * (1.0f / (kLongLoop - kShortLoop));
        share = share > 1.0f ? 1.0f : share;
        return rule + share * offset;
    }
};

// One side of a voice: its left or right resonator, or the one that takes the channels summed. Every side owns a
// ring of the plug-in's delay memory and keeps the states of every delay kind and of the phaser, so switching Mode
// clears nothing: a kind picks up its states where it last left them. Its band kinds' filters run four sides at a
// time (SideBands, below).
struct Side {
    float* ring = nullptr;
    int write = 0;
    zel::OnePole damp;
    LoopMean mean;      // Comb+ and String
    LoopTuning tuning;  // Comb+ and String, when the loop is short
    float apIn[kPhaserStages] = {};
    float apOut[kPhaserStages] = {};
    float phaserFb = 0.0f;
    zel::DcBlocker phaserDc;
    // The control-rate tuning: the delay (or the phaser's all-pass coefficient) now, and its step per sample
    // towards the next control point.
    float delay = kMinDelay;
    float delayStep = 0.0f;
    float allpass = 0.0f;
    float allpassStep = 0.0f;
    // What the last control point tuned to; a side whose pitch, damping and kind stand still keeps its tuning.
    float tunedHz = 0.0f;
    float tunedDamp = 0.0f;
    float tunedFb = 0.0f;
    int tunedMode = -1;

    void clear() {
        for (int i = 0; i < kRingSize; ++i) ring[i] = 0.0f;
        write = 0;
        damp.reset();
        mean.forget();
        tuning = LoopTuning{};
        for (int s = 0; s < kPhaserStages; ++s) apIn[s] = apOut[s] = 0.0f;
        phaserFb = 0.0f;
        phaserDc.reset();
    }

    // Aims the side's tuning at frequency `hz` (already within [2, sampleRate / 3.5]) `frames` samples from now,
    // or jumps there when `snap` (after a reset, a Mode change, or a voice or side that has not been running).
    // fb is the loops' feedback there.
    void retune(int mode, float hz, float sampleRate, float dampCoef, float fb, int frames, bool snap) {
        if (!snap && hz == tunedHz && dampCoef == tunedDamp && (fb == tunedFb || !inPhase(mode)) &&
            mode == tunedMode) {
            delayStep = allpassStep = 0.0f;
            mean.hold();
            return;
        }
        tunedHz = hz;
        tunedDamp = dampCoef;
        tunedFb = fb;
        tunedMode = mode;
        const float inv = 1.0f / static_cast<float>(frames);
        if (mode == kPhaser) {
            const float c = zel::svfG(zel::clampCutoff(hz, 20.0f, sampleRate), sampleRate);
            const float a = (c - 1.0f) / (c + 1.0f);
            allpassStep = snap ? 0.0f : (a - allpass) * inv;
            if (snap) allpass = a;
            return;
        }
        const float period = sampleRate / hz;
        float d = period;
        // String's line was once a fixed half sample short of the period, which stood in for the damping filter's
        // delay at the default Damping; with that delay taken out exactly, String tunes as Comb+ does.
        if (mode != kFlangePlus && mode != kFlangeMinus) {
            const float w = 6.2831855f * hz / sampleRate;
            // Comb- rings at the voice's pitch with half the loop, its feedback inverted.
            d = (mode == kCombMinus ? 0.5f * period : period) - dampingDelay(w, dampCoef);
            if (inPhase(mode)) d = tuning.line(d - LoopMean::lean(period, w, dampCoef, fb), period, w, dampCoef, fb);
        }
        d = clampDelay(d);
        delayStep = snap ? 0.0f : (d - delay) * inv;
        if (snap) delay = d;
        if (inPhase(mode)) mean.aim(clampDelay(period), inv, snap);
    }

    // The four-point read `d` samples behind the write slot (d = 1 is the newest sample).
    float read(float d) const {
        float q = static_cast<float>(write) - d;
        if (q < 0.0f) q += static_cast<float>(kRingSize);
        const int i = static_cast<int>(q);
        const float t = q - static_cast<float>(i);
        return zel::hermite4(ring[(i - 1) & kRingMask], ring[i & kRingMask], ring[(i + 1) & kRingMask],
                             ring[(i + 2) & kRingMask], t);
    }
    void store(float v) {
        ring[write] = v;
        write = (write + 1) & kRingMask;
    }

    // Comb+, Comb- (fb negative) and String: the damped loop, its output clipped before it is stored, so the loop
    // can never run away.
    float comb(float x, float fb, float dampCoef) {
        delay += delayStep;
        const float back = damp.tick(read(delay), dampCoef);
        const float y = zel::softClip(x + fb * back);
        store(y);
        return y;
    }
    // Comb+ and String, whose loops feed back in phase: the same, less the loop's mean over its period (LoopMean).
    float combInPhase(float x, float fb, float dampCoef) {
        delay += delayStep;
        mean.advance();
        const float back = damp.tick(read(delay), dampCoef) - mean.of(ring, write);
        const float y = zel::softClip(x + fb * back);
        store(y);
        mean.slide(ring, write);
        return y;
    }

    // Flange+ and Flange- (amount negative): a feed-forward comb on the dry input.
    float flange(float x, float amount) {
        delay += delayStep;
        const float r = read(delay);
        store(x);
        return x + amount * r;
    }

    // Six first-order all-passes with feedback round them, mixed with the input: notches at the side's pitch. The
    // all-passes pass DC, which the feedback would pile up (50 times at Resonance 100); a blocker in the loop, well
    // below the lowest peak (the pitch's floor of 20 Hz puts it near 11 Hz), keeps it out.
    float phaser(float x, float amount, float dcCoef) {
        allpass += allpassStep;
        const float a = allpass;
        float u = x + 0.98f * amount * phaserFb;
        for (int s = 0; s < kPhaserStages; ++s) {
            const float y = zel::flushTiny(a * u + apIn[s] - a * apOut[s]);
            apIn[s] = u;
            apOut[s] = y;
            u = y;
        }
        phaserFb = zel::softClip(phaserDc.tick(u, dcCoef));
        return phaserFb + x;
    }
};

// The band kinds' filters of a side, written once over the sample type: one side's (float), or four sides' side by
// side (Lanes). Each kind keeps its own, so switching Mode clears nothing.
template <class T>
struct SideBands {
    zel::SvfFor<T> formant[kFormantBands];
    zel::SvfFor<T> modal[kModalBands];
};

// Formant: the sum of three band-passes, unclipped, each scaled by the bandwidth k to a unit peak. k is this
// sample's: the bands' own k moves only at the control points, and an output scaled by that stepped while
// Resonance moved (a fall to 0 doubles the bandwidth over its last four points: clicks seven to eleven times
// the program's steps); the bands' ringing follows their filters' k smoothly either way.
template <class T>
ZEL_KERNEL_INLINE T formantStep(SideBands<T>& s, T x, const BandSetFor<T>& b, float k) {
    T sum = zel::filled<T>(0.0f);
    for (int j = 0; j < kFormantBands; ++j) sum += s.formant[j].tick(x, b.coefs[j]).band * (k * b.outGain[j]);
    return sum;
}

// Bell to Tube: seven high-Q band-passes, the bus and the exciter entering each at their own scale, clipped (a
// struck or bowed set clips on most samples, so with the clip's one-exponential form).
template <class T>
ZEL_KERNEL_INLINE T modalStep(SideBands<T>& s, T bus, T excite, const BandSetFor<T>& b) {
    T sum = zel::filled<T>(0.0f);
    for (int j = 0; j < kModalBands; ++j)
        sum += s.modal[j].tick(bus * b.busGain[j] + excite, b.coefs[j]).band * b.outGain[j];
    return zel::softClipFast(sum);
}

}  // namespace resonator
