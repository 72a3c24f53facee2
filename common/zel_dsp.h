// The small DSP helpers every plug-in runs on the mixer thread: the per-block ramp, coefficient formulas,
// decibels, the dry/wet laws, the audio random stream and its seed hash, the slow random walker, the effects'
// tail counter and the fade through silence of a layout change. The filters, curves and the interpolator live
// in zel_filters.h, included here so that one include brings the whole set.
//
// Everything is single-precision; functions that depend on the rate take the instance's sampleRate last.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zel_filters.h"

namespace zel {

// The float nearest pi, and its double and half (each exactly twice or half of it), for phases in radians.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kHalfPi = 1.5707964f;

// A value that reaches a new target linearly over one block or render chunk, its last step landing exactly on
// the target. setTarget once per block, next() once per sample before the value is used, snap() on reset.
struct Ramp {
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    int remaining = 0;

    void setTarget(float t, int frames) {
        target = t;
        // A NaN on either side counts as a change, so a poisoned current is walked back to the target.
        if (frames > 0 && !(t == current)) {
            step = (t - current) / static_cast<float>(frames);
            remaining = frames;
        } else {
            current = t;
            step = 0.0f;
            remaining = 0;
        }
    }
    float next() {
        if (remaining != 0) {
            current = remaining == 1 ? target : current + step;
            --remaining;
        }
        return current;
    }
    void snap(float v) {
        current = target = v;
        step = 0.0f;
        remaining = 0;
    }
    // Lands on the target at once, cutting the ramp short.
    void finish() { snap(target); }
    // Where the ramp stands after n more samples, stepping them as n calls of next() would (so exactly where a
    // per-sample reader would be): for code that reads a glide once per block or chunk.
    float skip(int n) {
        for (int f = 0; f < n && remaining != 0; ++f) next();
        return current;
    }
    bool moving() const { return remaining != 0; }
    // Standing still at v: no step left to take.
    bool settledAt(float v) const { return remaining == 0 && current == v; }
    // Where the ramp will stand after n more samples (to within rounding while it runs).
    float ahead(int n) const { return n >= remaining ? target : current + step * static_cast<float>(n); }
};

// Per-sample smoothing coefficient for y += (target - y) x coef; times of a sample or less do not smooth.
inline float onePoleCoef(float seconds, float sampleRate) {
    const float n = seconds * sampleRate;
    return n > 1.0f ? 1.0f - std::exp(-1.0f / n) : 1.0f;
}

// The same for a smoother updated once every `frames` samples (no guard: seconds must be positive).
// blockCoef(seconds, 1, sampleRate) is the unguarded per-sample form.
inline float blockCoef(float seconds, float frames, float sampleRate) {
    return 1.0f - std::exp(-frames / (seconds * sampleRate));
}

// A pitch glide's coefficient (log2 hertz) per update of `frames` samples; 0 ms jumps at once.
inline float glideCoef(float ms, float frames, float sampleRate) {
    return ms > 0.0f ? 1.0f - std::exp(-frames / (ms * 0.001f * sampleRate)) : 1.0f;
}

// Per-sample increment of a linear 0-to-1 gate fade; 0 ms completes in one sample.
inline float gateStep(float ms, float sampleRate) { return ms > 0.0f ? 1.0f / (ms * 0.001f * sampleRate) : 1.0f; }

// The quickest an instrument's gate fades: a rise of 2 ms (a mallet) and a fall of 5 ms, the Operator's swell
// and release at their shortest. A fade that completes in one sample is a click: a gate opened or closed with
// its time at 0, and an Attack cut to 0 while the sound fades in, which would jump from the level reached to
// full. At the floor such a cut carries on from where the fade stands, at the quickest slope.
constexpr float kQuickestAttackMs = 2.0f;
constexpr float kQuickestReleaseMs = 5.0f;
inline float attackGateStep(float ms, float sampleRate) {
    return gateStep(ms > kQuickestAttackMs ? ms : kQuickestAttackMs, sampleRate);
}
inline float releaseGateStep(float ms, float sampleRate) {
    return gateStep(ms > kQuickestReleaseMs ? ms : kQuickestReleaseMs, sampleRate);
}

// OnePole's coefficient: cutoffs below 1 Hz (or NaN) act as 1 Hz, and the top is held at 0.49 x sampleRate.
inline float lowpassCoef(float hz, float sampleRate) {
    float f = 1.0f;
    if (hz >= 1.0f) {
        const float top = 0.49f * sampleRate;
        f = hz < top ? hz : top;
    }
    return 1.0f - std::exp(-kTwoPi * f / sampleRate);
}

// ---- The same loudness at every device rate ----
//
// Sampled noise and clicks stand for continuous sound, and keep its loudness at another rate only when scaled
// with the rate. The suite's levels are set at 48 kHz, where every factor below is exactly 1, so the sound at
// 48 kHz is untouched.
constexpr float kCalibrationRate = 48000.0f;

// White noise of a fixed sample variance spreads its power up to half the rate: through a band-limited filter
// it comes out 3 dB quieter each time the rate doubles. Scaled by this it keeps its power per hertz.
inline float whiteNoiseRateGain(float sampleRate) { return std::sqrt(sampleRate / kCalibrationRate); }

// A one-sample click of a fixed height carries less energy in any band the higher the rate (a stream of them 6
// dB less each time the rate doubles). Scaled by this it keeps its energy per hertz: a click is a fixed amount
// of signal, and the shorter the sample the taller it stands.
inline float clickRateGain(float sampleRate) { return sampleRate / kCalibrationRate; }

// A per-sample factor tuned at 48 kHz (a decay or a leak), giving the same change per second at this rate;
// exactly the 48 kHz factor there.
inline float perSampleFactor(float factorAt48k, float sampleRate) {
    return sampleRate == kCalibrationRate ? factorAt48k : std::pow(factorAt48k, kCalibrationRate / sampleRate);
}

// The lesser and the greater of a and b: b where a is a NaN, one instruction each on SSE. std::fmin and std::fmax
// give the same for values that are never NaN, but with their NaN rule they are library calls, which control code
// working through every voice each tick feels. (The lane forms are beside the lanes.)
inline float lesser(float a, float b) { return a < b ? a : b; }
inline float greater(float a, float b) { return a > b ? a : b; }

// (3 - 2t) t^2 for crossfades; t must already lie in [0, 1].
inline float smoothstep(float t) { return (3.0f - (t + t)) * (t * t); }

// Exactly 0 at or below -80 dB (and for NaN), so a fader at its bottom is silent.
inline float dbToGain(float db) { return db > -80.0f ? std::pow(10.0f, 0.05f * db) : 0.0f; }

// Dry and wet gains of a mix; callers ramp each of them once per block.
struct MixGains {
    float dry;
    float wet;
};

// Equal-power law over Mix in percent: Mix 0 gives exactly {1, 0}.
inline MixGains equalPowerMix(float mixPercent) {
    const float theta = mixPercent * 0.01f * kHalfPi;
    return MixGains{std::cos(theta), std::sin(theta)};
}

// Linear law; m is the ramped Mix / 100.
inline float linearMix(float dry, float wet, float m) { return dry * (1.0f - m) + wet * m; }

// The audio random stream (xorshift 13, 17, 5). Seeds come from the plug-ins and are never 0.
struct Xorshift32 {
    uint32_t state = 1u;

    void seed(uint32_t s) { state = s; }

    uint32_t next() {
        uint32_t x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        return x;
    }
    // [0, 1) from the top 24 bits.
    float uniform() { return static_cast<float>(next() >> 8) * 5.9604645e-8f; }
    // [-1, 1).
    float bipolar() { return uniform() * 2.0f - 1.0f; }

    // The stream n draws on, exactly as n calls of next() would leave it (a generator at rest passes over the
    // draws of its silent frames). Each step is linear over the state's bits, so n steps are one 32 x 32 bit
    // matrix: a few are stepped, longer runs are made of the step's powers of two, a few hundred operations
    // however far.
    void skip(std::uint64_t n);
};

namespace detail {

// The step of Xorshift32 as a bit matrix, column j the step of the state 1 << j, and its powers 2^k.
struct XorshiftJumps {
    uint32_t power[32][32] = {};

    static constexpr uint32_t apply(const uint32_t (&m)[32], uint32_t x) {
        uint32_t y = 0;
        for (int j = 0; j < 32; ++j) y ^= m[j] & (0u - ((x >> j) & 1u));
        return y;
    }
    constexpr XorshiftJumps() {
        for (int j = 0; j < 32; ++j) {
            uint32_t x = 1u << j;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            power[0][j] = x;
        }
        for (int k = 1; k < 32; ++k)
            for (int j = 0; j < 32; ++j) power[k][j] = apply(power[k - 1], power[k - 1][j]);
    }
};

inline constexpr XorshiftJumps kXorshiftJumps{};

}  // namespace detail

inline void Xorshift32::skip(std::uint64_t n) {
    // The stream runs round every 2^32 - 1 draws.
    n %= 0xFFFFFFFFull;
    if (n < 24) {
        while (n-- > 0) next();
        return;
    }
    for (int k = 0; n != 0; ++k, n >>= 1)
        if (n & 1u) state = detail::XorshiftJumps::apply(detail::kXorshiftJumps.power[k], state);
}

// Draws a resting generator owes its stream: counted as its silent frames pass and jumped over at once when a
// draw whose value matters comes due (a walker's new target, a clock's next gap), so the stream stands exactly
// where the frames rendered one by one would have left it.
struct OwedDraws {
    Xorshift32& stream;
    std::uint64_t owed = 0;

    void pass(std::uint64_t n) { owed += n; }
    void settle() {
        stream.skip(owed);
        owed = 0;
    }
    float uniform() {
        settle();
        return stream.uniform();
    }
    float bipolar() { return uniform() * 2.0f - 1.0f; }
};

// Turns a seed into a well-mixed stream state; never returns 0, so the stream cannot stick.
inline uint32_t lowbias32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x == 0 ? 1u : x;
}

// One glide of a walker's value towards its target: the move rounded, then added. A walker at rest takes many of
// them at once (glideExactly), on exactly this arithmetic.
inline float glideStep(float value, float target, float coef) {
    const float move = (target - value) * coef;
    return value + move;
}

// `steps` glides towards a fixed target, exactly as that many glideStep calls leave the value, in a few dozen
// operations per stretch. Within one binade the value moves by whole units of it, and while each unrounded move
// stays strictly within half a unit of one whole number (never on a tie) every step moves it by that number; the
// move only shrinks as the value nears its target, so the stretch ends where a bisection finds it, and is
// crossed at once. A step that leaves the binade or starts on a tie is taken on its own.
inline float glideExactly(float value, float target, float coef, std::uint64_t steps) {
    constexpr std::int64_t kUnits = std::int64_t{1} << 23;  // units in a binade
    while (steps > 0) {
        const float next = glideStep(value, target, coef);
        --steps;
        if (next == value) return value;  // it stands still, and the same step keeps it there
        value = next;
        if (steps == 0 || !(value >= 1e-30f)) continue;
        int exponent = 0;
        std::frexp(value, &exponent);
        const float low = std::ldexp(1.0f, exponent - 1);  // the binade is [low, 2 low)
        const float unit = std::ldexp(1.0f, exponent - 24);
        const float delta = glideStep(value, target, coef) - value;
        const auto by = static_cast<std::int64_t>(delta / unit);
        if (by == 0 || static_cast<float>(by) * unit != delta) continue;
        const float below = delta - 0.5f * unit;
        const float above = delta + 0.5f * unit;
        auto steady = [&](float from) {
            const float move = (target - from) * coef;
            return move > below && move < above;
        };
        if (!steady(value)) continue;
        // Each landing stays a unit inside the binade, so the rounding around it is on this binade's grid.
        const auto at = static_cast<std::int64_t>((value - low) / unit);
        const std::int64_t room = by > 0 ? (kUnits - 1 - at) / by : (at - 1) / -by;
        const auto left = static_cast<std::int64_t>(std::min<std::uint64_t>(steps, kUnits));
        std::int64_t lo = 1;
        std::int64_t hi = std::min(room, left);
        if (hi < 1) continue;
        while (lo < hi) {
            const std::int64_t mid = (lo + hi + 1) / 2;
            if (steady(value + static_cast<float>(mid - 1) * delta))
                lo = mid;
            else
                hi = mid - 1;
        }
        value += static_cast<float>(lo) * delta;
        steps -= static_cast<std::uint64_t>(lo);
    }
    return value;
}

// Steps of a countdown by one a step (a walker's to its next target) certain not to reach 0: below 2^24 it
// counts down exactly, so that k of them take it down by k at once.
inline unsigned quietSteps(float countdown) {
    return countdown > 1.0f && countdown < 16777216.0f ? static_cast<unsigned>(std::ceil(countdown)) - 1u : 0u;
}

// What is left of a countdown to a clock's next event when its period changes: scaled as a phase would carry on
// at the new rate, so the new rate shows within about one new period instead of after what was left of the old
// one (a minute, for a rate raised from its slowest). A clock with no period yet keeps its countdown.
template <class T>
inline T rescaledCountdown(T countdown, T period, T newPeriod) {
    return newPeriod != period && period > T(0) ? countdown * (newPeriod / period) : countdown;
}

// A slow random modulator in [0, 1): a new target every 0.5 to 1.5 periods, glided to with a time constant
// of 0.4 periods. Periods and the countdown are counted in steps (samples, or ticks where the caller steps it
// once per tick).
struct Walker {
    float period = 0.0f;
    float coef = 0.0f;
    float value = 0.0f;
    float target = 0.0f;
    float countdown = 0.0f;

    // A new period carries on from where the walk stands: the time left until its next target is rescaled.
    void setPeriod(float p) {
        countdown = rescaledCountdown(countdown, period, p);
        period = p;
        coef = 1.0f - std::exp(-1.0f / (p * 0.4f));
    }
    // Draws the start value, then the first target; the first step draws a new target at once.
    void reset(float p, Xorshift32& stream) {
        setPeriod(p);
        value = stream.uniform();
        target = stream.uniform();
        countdown = 0.0f;
    }
    // Rests at `at` until the first step draws a target; draws nothing from a stream.
    void holdAt(float p, float at) {
        setPeriod(p);
        value = target = at;
        countdown = 0.0f;
    }
    // A walk drawn afresh part-way through its course: the value, the target and the time left until the next
    // target, the period kept.
    void redraw(Xorshift32& stream) {
        value = stream.uniform();
        target = stream.uniform();
        countdown = (stream.uniform() + 0.5f) * period;
    }
    // The next step draws a new target: the walk changes heading from where it stands, without a jump.
    void retarget() { countdown = 0.0f; }
    // One step; the stream is an Xorshift32 or the OwedDraws of a generator at rest.
    template <class Stream>
    float step(Stream& stream) {
        countdown -= 1.0f;
        if (countdown <= 0.0f) {
            target = stream.uniform();
            countdown = (stream.uniform() + 0.5f) * period;
        }
        value = glideStep(value, target, coef);
        return value;
    }
    // Steps from here certain not to draw.
    unsigned quietSteps() const { return zel::quietSteps(countdown); }
};

// A read position in a loop of `length` samples (length > 0) brought into [0, length), for playheads and
// frames that run round a file both ways. fmod can leave a tiny negative remainder which, plus the length,
// rounds up to the length itself: that is the loop's start, and reading there as it stands would read one
// past the end. A NaN or infinite position reads from the start.
inline double wrapLoopPosition(double x, double length) {
    if (x >= 0.0 && x < length) return x;
    double p = std::fmod(x, length);
    if (p < 0.0) p += length;
    return p < length ? p : 0.0;
}

// An input sample an effect can safely run on: NaN, infinities and absurd values (beyond 1e6) read as
// silence, so one bad sample cannot poison filter states, rings or spectra for good.
inline float readableSample(float x) { return std::fabs(x) <= 1e6f ? x : 0.0f; }

// An effect's tail countdown in samples, reloaded while the input is live or the output audible, so the
// effect keeps running for its tail after its input goes idle.
struct TailHold {
    int remaining = 0;

    // Once at the end of every block.
    void update(bool inputLive, float blockPeak, float seconds, float sampleRate, int frames) {
        if (inputLive || blockPeak > 1e-5f) {
            remaining = static_cast<int>(seconds * sampleRate);
        } else {
            remaining = remaining < frames ? 0 : remaining - frames;
        }
    }
    bool active() const { return remaining > 0; }
    void clear() { remaining = 0; }
};

// The fade through silence of a change that cannot be applied while sounding (a new layout or voice
// structure). Once per block or chunk the caller checks atBottom() and, if so, applies the pending change, then
// aims the dip with whether a change is still pending; advance() moves the gain towards the aim without passing
// it (per sample, or once per chunk with the caller ramping linearly between the old and new gain).
struct FormatDip {
    float gain = 1.0f;
    float target = 1.0f;

    bool atBottom() const { return gain <= 0.0f; }
    void aim(bool changePending) { target = changePending ? 0.0f : 1.0f; }
    float advance(float step) {
        if (gain < target) {
            gain = gain + step < target ? gain + step : target;
        } else if (gain > target) {
            gain = gain - step > target ? gain - step : target;
        }
        return gain;
    }
    void snap() { gain = target = 1.0f; }
};

}  // namespace zel
