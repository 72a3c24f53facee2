// One body of the Modal's chord: a bank of up to 24 modes, each a decaying complex oscillator tuned to a ratio of
// the body's pitch. Every 32 frames the control update retunes the modes (glide, chord, inharmonicity, decay and
// damping, muting above the top of the band) and shapes the loop a bow or a jet plays through; every frame the
// modes ring with the strike, exciter and friction inputs and are mixed to their places; after each render
// chunk a body that has fallen silent goes to sleep and costs nothing until it is struck or played again.
#pragma once

#include <cmath>
#include <cstdint>

#include "modal_sets.h"
#include "zel_fmod_plugin.h"

namespace modal {

using zel::kTwoPi;
constexpr float kSpreadStep = 0.03125f;  // a placement crossfade over one control period (Spread moves)

// What the control update hands every body it retunes.
struct Tuning {
    const ModeSet* set;
    float fc;            // the exciter low-pass: the modes feel the friction and jet force through it
    float exponent;      // 1 + Inharmonic / 400: the ratios are raised to this power
    float dampingPower;  // -1.5 x Damping / 100: T60 falls as ratio^this
    float decay;         // the pitch mode's T60 in seconds
    float sampleRate;
};

// A random value between -1 and 1 gliding towards a target that the body's stream draws afresh now and then.
struct Drift {
    float value;
    float target;
    float time;  // seconds until a new target

    // A new target after (spread x d + least) x scale seconds; the value follows with a lag of `lag` seconds.
    void advance(zel::Xorshift32& rng, float seconds, float spread, float least, float scale, float lag) {
        time -= seconds;
        if (time <= 0.0f) {
            const float d1 = rng.uniform();
            const float d2 = rng.uniform();
            time = (spread * d1 + least) * scale;
            target = 2.0f * d2 - 1.0f;
        }
        value += (target - value) * seconds / (seconds + lag);
    }
};

struct Body {
    float re[kMaxModes];
    float im[kMaxModes];
    float c[kMaxModes];  // r cos(theta)
    float s[kMaxModes];  // r sin(theta)
    float exciterGain[kMaxModes];
    float frictionGain[kMaxModes];
    float pickup[kMaxModes];  // weight of each mode in the loop sum the bow and the jet feel
    float strikeGain[kMaxModes];
    float outGain[kMaxModes];
    float outStep[kMaxModes];
    float outTarget[kMaxModes];
    float modeHz[kMaxModes];
    // Each mode's gain into every layout channel (at most two of them non-zero), and the placement being faded
    // out. Dense, so that the mix is a few dot products rather than scattered additions.
    float place[zel::kMaxLayoutChannels][kMaxModes];
    float oldPlace[zel::kMaxLayoutChannels][kMaxModes];
    // What the coefficients were last computed for: a mode whose frequency and ring time hold keeps them.
    float coefHz[kMaxModes];
    float coefT60[kMaxModes];
    float coefFc;
    const ModeSet* ratioSet;  // the set, Inharmonic and Damping the ratio powers below were computed for
    float ratioExponent;
    float ratioDamping;
    float felt[kMaxModes];         // the exciter low-pass at each mode's frequency, 1/sqrt(1 + (f/fc)^4)
    float stretched[kMaxModes];    // ratio^(1 + Inharmonic/400)
    float decayFactor[kMaxModes];  // stretched^(-1.5 x Damping/100)
    float placeFade;
    float placeStep;
    int modeCount;    // may exceed the set's count while modes of an earlier Body ring out
    int wantedCount;  // the current set's count
    bool asleep;
    zel::Svf strikeFilter;
    zel::Svf exciterFilter;
    zel::SvfCoefs strikeCoefs;
    float strikeAmp;
    float strikePos;
    int strikeDelay;  // frames until the waiting strike lands; -1 when none waits
    float loopSum;    // the modes' response the bow and the jet feel on the next frame
    float grainCountdown;
    float grainPace;  // the scrape's grain rate the countdown counts at; 0 until the body first scrapes
    zel::DcBlocker dc[zel::kMaxLayoutChannels];
    zel::DcBlocker lfeDc;
    float rotPhase;
    float rotRate;
    float wanderLevel;
    Drift wander;   // slow: the weight, speed and place of a held exciter
    Drift flutter;  // fast: the breath's unsteadiness
    zel::Xorshift32 rng;

    // Cleared and asleep, with the body's own random stream and Bowl rotation.
    void reset(int b) {
        *this = Body{};
        for (int i = 0; i < kMaxModes; ++i) {
            outGain[i] = outTarget[i] = 1.0f;
            modeHz[i] = 100.0f;
            coefHz[i] = coefT60[i] = -1.0f;
        }
        coefFc = -1.0f;
        placeFade = 1.0f;
        asleep = true;
        strikeCoefs = zel::SvfCoefs::fromG(0.1f, zel::kButterworthK);
        strikeDelay = -1;
        wanderLevel = 1.0f;
        std::uint32_t s0 = (static_cast<std::uint32_t>(b + 1) * 0x632BE5ABu) ^ 0x9A157A21u;
        if (s0 == 0) s0 = 1;
        zel::Xorshift32 seeds;
        seeds.seed(s0);
        const std::uint32_t s1 = seeds.next();
        const std::uint32_t s2 = seeds.next();
        rng.seed(s2);
        rotPhase = static_cast<float>(s1 >> 8) * 5.9604645e-8f;
        rotRate = (static_cast<float>(s2 >> 8) * 5.9604645e-8f * 0.3f + 0.85f) * 0.35f;
    }

    // ---- Control update ----

    // Retunes every mode to `base` hertz times its ratio. Modes the set does not have (left by a Body with more
    // modes) keep their frequency and die within 50 ms. Fills each mode's T60 and the exciter low-pass felt at
    // its frequency for the loop shaping. The powers, the exponential and the sine and cosine are only computed
    // again for what changed, so a held note costs a few multiplies per mode.
    void tune(const Tuning& t, const float* w, float base, float (&t60)[kMaxModes], float (&h)[kMaxModes]) {
        const ModeSet& set = *t.set;
        if (ratioSet != &set || ratioExponent != t.exponent || ratioDamping != t.dampingPower) {
            ratioSet = &set;
            ratioExponent = t.exponent;
            ratioDamping = t.dampingPower;
            for (int i = 0; i < set.count; ++i) {
                stretched[i] = t.exponent == 1.0f ? set.ratio[i] : std::pow(set.ratio[i], t.exponent);
                decayFactor[i] = std::pow(stretched[i], t.dampingPower);
            }
        }
        const bool fcMoved = coefFc != t.fc;
        coefFc = t.fc;
        wantedCount = set.count;
        if (modeCount < set.count) modeCount = set.count;
        const float top = 0.45f * t.sampleRate;
        for (int i = 0; i < modeCount; ++i) {
            float f = modeHz[i];
            float seconds = 0.05f;
            float target = 1.0f;
            float g = 0.0f;
            if (i < set.count) {
                f = stretched[i] * base;
                seconds = std::clamp(decayFactor[i] * t.decay, 0.01f, 120.0f);
                if (f > top) {
                    target = 0.0f;  // above the band: muted over 32 frames
                } else {
                    g = w[i];
                }
                modeHz[i] = f;
            }
            const bool moved = f != coefHz[i];
            if (moved || seconds != coefT60[i]) {
                const float r = std::exp(-6.907755f / (seconds * t.sampleRate));
                const float theta = std::clamp(f, 1.0f, 0.49f * t.sampleRate) * kTwoPi / t.sampleRate;
                c[i] = r * std::cos(theta);
                s[i] = r * std::sin(theta);
                coefT60[i] = seconds;
            }
            if (moved || fcMoved) {
                const float ratio = f / t.fc;
                felt[i] = 1.0f / std::sqrt(1.0f + ratio * ratio * ratio * ratio);
                coefHz[i] = f;
            }
            h[i] = felt[i];
            t60[i] = seconds;
            exciterGain[i] = pickup[i] = g;
            frictionGain[i] = g * h[i];
            outGain[i] = outTarget[i];
            outStep[i] = (target - outTarget[i]) * 0.03125f;  // a 32-frame ramp to the new target
            outTarget[i] = target;
        }
    }

    // Stops running the modes from `count` up: silent, undriven and unramped, so that the padded loops of ring()
    // may run over them.
    void dropModesFrom(int count) {
        for (int i = count; i < kMaxModes; ++i) {
            re[i] = im[i] = 0.0f;
            exciterGain[i] = frictionGain[i] = pickup[i] = strikeGain[i] = outStep[i] = 0.0f;
        }
        modeCount = count;
    }

    // Keeps a bowed or blown body singing its pitch mode: the pitch mode (and its twin) gets a fixed loop gain,
    // no other mode may build up more than `cap` of its drive or be heard more than `cap` as loud by the bow,
    // and no other mode may carry more loop gain than `loopGain` of the pitch mode's. Short bodies are driven
    // harder; the Bowl's two pitch modes beat as the bow point turns round the rim.
    void shapeLoop(const ModeSet& set, float cap, float loopGain, const float (&t60)[kMaxModes],
                   const float (&h)[kMaxModes], float seconds) {
        const int p = set.pitchIndex;
        const int e = set.doublet ? p + 1 : p;
        const auto pitchMode = [p, e](int i) { return i >= p && i <= e; };
        if (cap < 1.0f) {
            float m = 0.0f;
            float n = 0.0f;
            for (int i = p; i <= e; ++i) {
                const float v = outTarget[i] > 0.0f ? 0.15f : 0.0f;
                pickup[i] = v;
                frictionGain[i] = v * h[i];
                m = std::max(m, frictionGain[i] * t60[i]);
                n = std::max(n, v);
            }
            if (m > 0.0f) {
                for (int j = 0; j < set.count; ++j) {
                    if (pitchMode(j)) continue;
                    if (frictionGain[j] * t60[j] > cap * m) frictionGain[j] = cap * m / t60[j];
                    if (pickup[j] > cap * n) pickup[j] = cap * n;
                }
            }
        }
        const float limit = loopGain * frictionGain[p] * pickup[p];
        if (limit > 0.0f) {
            for (int j = 0; j < set.count; ++j)
                if (!pitchMode(j) && pickup[j] * frictionGain[j] > limit) frictionGain[j] = limit / pickup[j];
        }
        if (t60[p] < 2.0f) {
            const float boost = 2.0f / std::max(t60[p], 0.25f);
            for (int j = 0; j < set.count; ++j) frictionGain[j] *= boost;
        }
        if (set.doublet) {
            rotPhase += seconds * rotRate;
            rotPhase -= std::floor(rotPhase);
            for (int i = 0; i + 1 < set.count; i += 2) {
                const float a = (set.order[i] + 1.0f) * kTwoPi * rotPhase;
                const float cosA = 1.4142135f * std::cos(a);
                const float sinA = 1.4142135f * std::sin(a);
                frictionGain[i] *= cosA;
                pickup[i] *= cosA;
                frictionGain[i + 1] *= sinA;
                pickup[i + 1] *= sinA;
            }
        }
    }

    // The slow wander (weight, speed and place of a held exciter) and the fast flutter of breath.
    void advanceWanders(float seconds, float variation, bool continuous) {
        wander.advance(rng, seconds, 0.8f, 0.6f, 1.3f, 0.8f);
        wanderLevel = continuous ? std::exp2(variation * 1.5f * wander.value) : 1.0f;
        flutter.advance(rng, seconds, 0.6f, 0.7f, 0.25f, 0.125f);
    }

    // ---- Per frame ----

    // The waiting strike: counts down its delay, then lands as one pulse of its weight, shaped by where it hits
    // and low-passed by how hard (a heavier strike is brighter). Returns the pulse of this frame.
    float strikePulse(const ModeSet& set, float brightnessFactor, float pitchHz, float sampleRate) {
        if (strikeDelay < 0) return 0.0f;
        if (strikeDelay > 0) {
            --strikeDelay;
            return 0.0f;
        }
        float w[kMaxModes];
        positionWeights(set, positionPoint(strikePos), w);
        for (int i = 0; i < kMaxModes; ++i) strikeGain[i] = (i < set.count && outTarget[i] > 0.0f) ? w[i] : 0.0f;
        const float fc = std::clamp(brightnessFactor * pitchHz * strikeAmp, 40.0f, 0.45f * sampleRate);
        strikeCoefs = zel::SvfCoefs::fromG(zel::svfG(fc, sampleRate), zel::kButterworthK);
        strikeDelay = -1;
        return strikeAmp;
    }

    // Every mode rings one frame with the three inputs and is mixed into `sums` (one per layout channel) at its
    // places, crossfading from the old places while a re-placement runs. Returns the sum of the modes' outputs.
    // The loops run over whole groups of four modes (those from modeCount up are silent and undriven), so that
    // the compiler can run the resonators four at a time; the knee, rarely reached, only when a mode is past it.
    float ring(float strikeIn, float excIn, float fricIn, float* sums, int channels) {
        const int n = (modeCount + 3) & ~3;
        int loud = 0;
        for (int i = 0; i < n; ++i) {
            const float r0 = re[i];
            const float i0 = im[i];
            const float r1 = c[i] * r0 - s[i] * i0 + strikeIn * strikeGain[i] + excIn * exciterGain[i] +
                             fricIn * frictionGain[i];
            const float i1 = c[i] * i0 + s[i] * r0;
            re[i] = r1;
            im[i] = i1;
            loud |= static_cast<int>(std::fabs(r1) > 4.0f) | static_cast<int>(std::fabs(i1) > 4.0f);
        }
        // The knee keeps a mode driven past any sensible level bounded rather than running away.
        if (loud != 0) {
            for (int i = 0; i < n; ++i) {
                re[i] = zel::kneeClip(re[i], 4.0f, 8.0f);
                im[i] = zel::kneeClip(im[i], 4.0f, 8.0f);
            }
        }
        float y[kMaxModes];
        float modeSum = 0.0f;
        float loop = 0.0f;
        for (int i = 0; i < n; ++i) {
            outGain[i] += outStep[i];
            y[i] = outGain[i] * im[i];
            modeSum += y[i];
            loop += re[i] * pickup[i];
        }
        loopSum = loop;

        float fade = placeFade;
        if (fade < 1.0f) {
            fade = std::min(1.0f, fade + placeStep);
            placeFade = fade;
        }
        const float d = 1.0f - fade;
        for (int ch = 0; ch < channels; ++ch) {
            sums[ch] = fade * dot(place[ch], y, n);
            if (d > 0.0f) sums[ch] += d * dot(oldPlace[ch], y, n);
        }
        return modeSum;
    }

    static float dot(const float* a, const float* b, int n) {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) sum += a[i] * b[i];
        return sum;
    }

    // The body's output stage: each channel DC-blocked, soft-clipped and scaled by Level into the frame; returns
    // the body's LFE source, its whole mode sum treated alike.
    float output(const float* sums, int channels, float modeSum, float level, float dcR, float* frame) {
        for (int j = 0; j < channels; ++j) frame[j] += zel::softClip(dc[j].tick(sums[j], dcR)) * level;
        return zel::softClip(lfeDc.tick(modeSum, dcR)) * level;
    }

    // ---- After a render chunk ----

    // Drops what has died away and puts the body to sleep once nothing of it is left to hear and nothing plays
    // it.
    void settle(bool excited) {
        float largest = 0.0f;
        int lastAudible = -1;
        for (int i = 0; i < modeCount; ++i) {
            const float e = re[i] * re[i] + im[i] * im[i];
            if (e < 1e-30f) re[i] = im[i] = 0.0f;
            largest = std::max(largest, e);
            if (e > 1e-12f) lastAudible = i;
        }
        if (modeCount > wantedCount && lastAudible < wantedCount) dropModesFrom(wantedCount);
        if (largest >= 1e-12f || excited || strikeDelay >= 0) return;
        float filters = std::fabs(strikeFilter.ic1eq) + std::fabs(strikeFilter.ic2eq) +
                        std::fabs(exciterFilter.ic1eq) + std::fabs(exciterFilter.ic2eq) + std::fabs(lfeDc.y1);
        for (const zel::DcBlocker& blocker : dc) filters += std::fabs(blocker.y1);
        if (filters >= 1e-9f) return;
        for (int i = 0; i < kMaxModes; ++i) re[i] = im[i] = 0.0f;
        strikeFilter.reset();
        exciterFilter.reset();
        for (zel::DcBlocker& blocker : dc) blocker.reset();
        lfeDc.reset();
        loopSum = 0.0f;
        asleep = true;
    }

    // ---- Placement ----

    // Starts a re-placement: at once when the layout changed or the body is silent, else a crossfade from where
    // the modes are heard now (or, when an earlier crossfade is not yet half done, from where they came from).
    void beginPlacement(bool crossfade, bool bodyChanged, float fadeStep10ms) {
        if (!crossfade || asleep) {
            placeFade = 1.0f;
            return;
        }
        const bool running = placeFade < 1.0f;
        const float runningStep = placeStep;
        if (placeFade >= 0.5f) std::copy(&place[0][0], &place[0][0] + sizeof place / sizeof(float), &oldPlace[0][0]);
        placeFade = 0.0f;
        placeStep = (bodyChanged || (running && runningStep < kSpreadStep)) ? fadeStep10ms : kSpreadStep;
    }

    // Every mode at its set's place fanned by Spread, the chord body's fan turned to its own slot, on at most two
    // channels. Where the layout has a centre speaker, modes in the front arc use the front pair only.
    void placeModes(const zel::Layout& layout, const ModeSet& set, float spreadSmooth, int voices, int b) {
        static constexpr float kRingSlot[4] = {0.0f, 1.0f, -1.0f, 2.0f};
        const float fan = layout.channels > 2 ? 180.0f : 90.0f;
        const float sp = spreadSmooth * 0.01f;
        const float offset = voices > 1 ? 180.0f / static_cast<float>(voices) * kRingSlot[b] * sp : 0.0f;
        int frontLeft = -1;
        int frontRight = -1;
        for (int ch = 0; ch < layout.channels; ++ch) {
            if (layout.roles[ch] == zel::FrontLeft) frontLeft = ch;
            if (layout.roles[ch] == zel::FrontRight) frontRight = ch;
        }
        const bool frontPair = layout.centreIndex >= 0 && frontLeft >= 0 && frontRight >= 0;
        std::fill(&place[0][0], &place[0][0] + sizeof place / sizeof(float), 0.0f);
        for (int i = 0; i < kMaxModes; ++i) {
            const float p = i < set.count ? set.pan[i] : 0.0f;
            const float a = zel::wrapAzimuth(p * fan * sp + offset);
            if (layout.channels == 1) {
                place[0][i] = 1.0f;
            } else if (frontPair && layout.speakerAzimuth[frontLeft] <= a && a <= layout.speakerAzimuth[frontRight]) {
                const float left = layout.speakerAzimuth[frontLeft];
                const float t = (a - left) / (layout.speakerAzimuth[frontRight] - left) * 1.5707964f;
                place[frontLeft][i] = std::cos(t);
                place[frontRight][i] = std::sin(t);
            } else {
                // The first two channels with a gain, in channel order.
                float g[zel::kMaxLayoutChannels];
                zel::panToLayout(layout, a, g);
                int found = 0;
                for (int ch = 0; ch < layout.channels && found < 2; ++ch) {
                    if (!(g[ch] > 0.0f)) continue;
                    place[ch][i] = g[ch];
                    ++found;
                }
            }
        }
    }
};

}  // namespace modal
