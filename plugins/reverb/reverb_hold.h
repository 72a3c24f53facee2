// How a held tail sustains: the energy balance that replaces the decay of a loop (or of each Tuned comb) while Hold
// is on, and the lean that keeps the held level where it was.
#pragma once

#include <cmath>

#include "reverb_core.h"
#include "zel_lane_groups.h"

namespace reverb {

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

// Whether every lane stands at exactly 1.
inline bool allAtOne(float g) { return g == 1.0f; }
inline bool allAtOne(zel::Lanes g) { return !zel::anyLane(zel::notEqual(g, zel::splat(1.0f))); }

// The energy balance of one loop (T float), or of four Tuned combs side by side (T Lanes), each comb its own.
template <class T>
struct HoldBalance {
    T rawEnergy = zel::filled<T>(0.0f);
    T filteredFast = zel::filled<T>(0.0f);
    T filteredSlow = zel::filled<T>(0.0f);
    T gain = zel::filled<T>(1.0f);

    // Once per sample, Hold or not.
    ZEL_KERNEL_INLINE void track(T raw, T filtered, const HoldTimes& t) {
        rawEnergy = rawEnergy + (raw - rawEnergy) * t.coefFast;
        filteredFast = filteredFast + (filtered - filteredFast) * t.coefFast;
        filteredSlow = filteredSlow + (filtered - filteredSlow) * t.coefSlow;
    }
    // The feedback scale, the limiter's factor (and the level's lean) included: the root of the energy read over the
    // energy left after the filters, within [0.5, 4], or 1 while nothing sounds. While Hold comes in (blend rising
    // from 0 to 1) the scale moves from 1 to the balance in step with the line gains moving to 1.
    ZEL_KERNEL_INLINE T scale(bool hold, float limit, float blend) {
        if (!hold) {  // gliding back to 1 (at 1 it stays there: most samples need no work)
            if (!allAtOne(gain)) gain = gain + (1.0f - gain) * 0.002f;
            return gain;
        }
        const T half = zel::filled<T>(0.5f);
        const T four = zel::filled<T>(4.0f);
        T g = zel::squareRoot(rawEnergy / (filteredFast + 1e-12f));
        g = zel::select(zel::lessThan(g, half), half, zel::select(zel::greaterThan(g, four), four, g));
        g = zel::select(zel::greaterThan(rawEnergy, zel::filled<T>(1e-9f)), g, zel::filled<T>(1.0f));
        g = g * limit;
        if (blend < 1.0f) g = 1.0f + (g - 1.0f) * blend;
        gain = g;
        return g;
    }
    void reset() { *this = HoldBalance{}; }
};
using HoldComp = HoldBalance<float>;

// The three trackers of a loop's balance side by side in one vector, for a run that reads none of them before its
// end: the raw energy, the fast and the slow filtered energy in lanes 0 to 2, each worked exactly as track() works it.
struct HoldTrackers {
    zel::Lanes energy;
    zel::Lanes coefs;

    HoldTrackers(const HoldComp& b, const HoldTimes& t)
        : energy{b.rawEnergy, b.filteredFast, b.filteredSlow, 0.0f}, coefs{t.coefFast, t.coefFast, t.coefSlow, 0.0f} {}
    ZEL_KERNEL_INLINE void track(float raw, float filtered) {
        zel::Lanes in = zel::splat(filtered);  // lane 3 takes it too, and keeps 0 with its coefficient 0
        in[0] = raw;
        energy = energy + (in - energy) * coefs;
    }
    void keep(HoldComp& b) const {
        b.rawEnergy = energy[0];
        b.filteredFast = energy[1];
        b.filteredSlow = energy[2];
    }
};

// The balance holds a loop's energy only on average and has no memory of the level it should keep. A held sound
// narrows towards what the loop filters pass best, and while it does the smoothed balance trails the falling loss
// and over-compensates; as it narrows, its energy also spreads over the lines differently. So what the channels sound
// drifts by decibels over ten seconds. Once the input has been quiet a moment, the held loop therefore also leans
// towards the output level it had then: a proportional and integral correction of the level's logarithm (critically
// damped, settling in about a quarter of a second, and leaving no lasting error whatever the balance's bias); while
// sound comes in, that reference follows the level. It never asks for more than the limiter allows.
constexpr float kHoldSettleSeconds = 0.2f;  // the input quiet this long before the reference stands
constexpr float kLeanProportional = 8.0f;   // per second
constexpr float kLeanIntegral = 16.0f;      // per second squared
constexpr float kLevelSeconds = 0.05f;      // the output level's smoothing

struct HoldLevel {
    float outputSlow = 0.0f;  // the channels' summed output energy over kLevelSeconds
    float reference = 0.0f;
    float integral = 0.0f;  // the error's integral, nepers x seconds
    float halfPass = 0.0f;  // half the loop's mean pass, seconds: the lean acts once per pass
    float dt = 0.0f;
    float coef = 0.0f;
    int quiet = 0;  // samples since a channel input last sounded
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
    float factor(const float* channelIn, int channels, bool hold, float loopEnergy, const HoldTimes& t) {
        if (!hold) {  // nothing to keep: the level is followed only while held
            rest();
            return 1.0f;
        }
        bool sounding = false;
        for (int l = 0; l < channels; ++l) sounding = sounding || std::fabs(channelIn[l]) > 1e-5f;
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
    // What Hold off lets go of: the quiet count and the lean's integral start again when it comes back.
    void rest() {
        quiet = 0;
        integral = 0.0f;
    }
    // Once per sample with the channels' outputs, while held.
    void track(const float* channelOut, int channels) {
        float e = 0.0f;
        for (int l = 0; l < channels; ++l) e += channelOut[l] * channelOut[l];
        outputSlow += (e - outputSlow) * coef;
    }
    void reset() {
        outputSlow = reference = integral = 0.0f;
        quiet = 0;
    }
};

}  // namespace reverb
