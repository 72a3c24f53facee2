// What every kind of the Reverb shares: the block's settings, the kinds and their classes, the lanes a bus is
// split into, the power-of-two delay ring all the lines run on, a cheap sine for the slow modulators and the
// energy compensation that lets a held tail sustain.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "zel_fmod_plugin.h"

namespace reverb {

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

// How eight lines (or combs) share the lanes: line i is fed by and sounds in lane i mod lanes, and each lane's
// sum is scaled by 0.5 x sqrt(lanes / 8), so the wet level does not grow with the lane count.
struct LaneSpread {
    int lane[8];
    float scale;

    void gather(const float* lines, float* laneOut, int lanes) const {
        if (lanes == 2) {  // the common stereo bus, summed in registers
            laneOut[0] = ((lines[0] + lines[2]) + (lines[4] + lines[6])) * scale;
            laneOut[1] = ((lines[1] + lines[3]) + (lines[5] + lines[7])) * scale;
            return;
        }
        float sum[kMaxLanes] = {};
        for (int i = 0; i < 8; ++i) sum[lane[i]] += lines[i];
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
    float tap(std::uint32_t delay) const { return buffer[(writePos - delay) & mask]; }
    // The four samples around a fractional delay of at least 1 (at least 2 when the read comes before this
    // sample's write) and the Hermite fraction between the middle two.
    void gather(float delay, float& xm1, float& x0, float& x1, float& x2, float& t) const {
        const auto whole = static_cast<std::uint32_t>(delay);
        const float frac = delay - static_cast<float>(whole);
        std::uint32_t i = writePos - whole;
        t = 0.0f;
        if (frac > 0.0f) {
            i -= 1;
            t = 1.0f - frac;
        }
        xm1 = buffer[(i - 1) & mask];
        x0 = buffer[i & mask];
        x1 = buffer[(i + 1) & mask];
        x2 = buffer[(i + 2) & mask];
    }
    // Four-point Hermite read at a fractional delay (as gather).
    float read(float delay) const {
        float xm1, x0, x1, x2, t;
        gather(delay, xm1, x0, x1, x2, t);
        return zel::hermite4(xm1, x0, x1, x2, t);
    }
};

// Eight delay rings of one power-of-two size read and written side by side: the loop lines, the Tuned combs. The
// reads of a sample are worked out for all eight at once (the compiler runs the index and interpolation steps
// several rings at a time), the samples themselves gathered in between.
struct EightRings {
    float* ring[8] = {};
    std::uint32_t writePos[8] = {};
    std::uint32_t mask = 0;

    // `memory` holds 8 x size floats.
    void attach(float* memory, std::uint32_t size) {
        mask = size - 1;
        for (int i = 0; i < 8; ++i) ring[i] = memory + static_cast<std::size_t>(size) * static_cast<std::size_t>(i);
    }
    void rewind() {
        for (std::uint32_t& p : writePos) p = 0;
    }

    // Each ring at its delay (at least 2, before this sample's write), with the Hermite interpolator over the four
    // samples round it, from the one before the whole delay (a delay falling on a whole sample reads it at the far
    // end of the span), and the sample nearest the delay.
    void read(const float* delay, float* value, float* nearest) const {
        alignas(16) std::int32_t first[8];
        alignas(16) std::int32_t near[8];
        alignas(16) float t[8];
        for (int i = 0; i < 8; ++i) {
            const auto whole = static_cast<std::int32_t>(delay[i]);
            const auto pos = static_cast<std::int32_t>(writePos[i]);
            first[i] = pos - whole - 2;
            near[i] = pos - static_cast<std::int32_t>(delay[i] + 0.5f);
            t[i] = 1.0f - (delay[i] - static_cast<float>(whole));
        }
        alignas(16) float tap[4][8];
        for (int i = 0; i < 8; ++i) {
            const float* r = ring[i];
            const auto at = static_cast<std::uint32_t>(first[i]);
            tap[0][i] = r[at & mask];
            tap[1][i] = r[(at + 1) & mask];
            tap[2][i] = r[(at + 2) & mask];
            tap[3][i] = r[(at + 3) & mask];
            nearest[i] = r[static_cast<std::uint32_t>(near[i]) & mask];
        }
        for (int i = 0; i < 8; ++i) value[i] = zel::hermite4(tap[0][i], tap[1][i], tap[2][i], tap[3][i], t[i]);
    }

    void write(int i, float x) {
        ring[i][writePos[i]] = x;
        writePos[i] = (writePos[i] + 1) & mask;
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

    float pass(float x, int delay, float g) {
        const float v = line.tap(static_cast<std::uint32_t>(delay));
        const float w = v * g + x;
        line.write(w);
        return v - w * g;
    }
};

}  // namespace reverb
