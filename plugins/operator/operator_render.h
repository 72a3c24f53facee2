// The Operator's voices sample by sample: the voices' envelopes, the FM of each routing, the DC blocker, the clip,
// the Tone low-pass and the loudness normaliser over the voices. The four voices run side by side as one group,
// their state kept as lanes for good (voice v in lane v); the voice manager (operator_voices.h) decides which
// voices sound and sets them up between chunks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "operator_routing.h"
#include "zel_dsp.h"
#include "zel_lane_groups.h"
#include "zel_layout.h"

namespace fm {

constexpr int kNumVoices = 4;
constexpr int kSineSize = 4096;
constexpr float kInvTwoPi = 0.15915494f;  // radians to cycles
constexpr float kEnvFloor = 1e-4f;

enum Stage { kStageIdle, kStageSwell, kStageDecay, kStageRelease };

// One sine cycle as pairs {point, difference to the next point}, so that an interpolated read is one load. The
// same in every instance, so built once for the library, on the first create.
using SinePair = float[2];
inline const SinePair* sharedSinePairs() {
    static const auto table = [] {
        struct Table {
            SinePair pairs[kSineSize];
        } t{};
        float points[kSineSize + 1];
        for (int i = 0; i <= kSineSize; ++i)
            points[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * (i % kSineSize) / kSineSize));
        for (int i = 0; i < kSineSize; ++i) {
            t.pairs[i][0] = points[i];
            t.pairs[i][1] = points[i + 1] - points[i];
        }
        return t;
    }();
    return table.pairs;
}

class SineTable {
public:
    // The sine of x cycles, read with linear interpolation. The FM's four reads per voice and sample (eight while
    // an algorithm crossfades) are most of the instrument's cost, so the floor avoids float-int conversions:
    // adding 1.5 x 2^23 rounds u - 0.5 to an integer (the floor of u; an exact integer u may come out one lower
    // with a fraction of 1, which reads the same point) and leaves that integer in the low mantissa bits. Scaling
    // by the table size is exact, so this is the same read as flooring x first. Holds for |x| below 1024 cycles;
    // modulated arguments stay within a few. With Live = 2 only the first two voices are read.
    template <int Live = kNumVoices, class T>
    ZEL_KERNEL_INLINE T read(T x) const {
        constexpr float kRound = 12582912.0f;  // 1.5 x 2^23
        const T u = x * static_cast<float>(kSineSize);
        const T t = (u - 0.5f) + kRound;
        const T frac = u - (t - kRound);
        T a;
        T d;
        zel::gatherPairs<Live>(pairs_, zel::bitsOf(t) & (kSineSize - 1), a, d);
        return a + d * frac;
    }

private:
    const SinePair* pairs_ = sharedSinePairs();
};

// What a voice keeps from sample to sample. Arrays hold operator n at entry n - 1.
template <class T>
struct VoiceSignal {
    zel::PhaseFor<T> phase[kNumOps];  // cycles
    T increment[kNumOps];             // per-sample advance
    T incrementStep[kNumOps];         // its per-sample change towards the block's target
    T env[kNumOps];                   // operator envelopes: scale an operator as carrier and as modulator
    T swellFrom[kNumOps];
    T swellPos, level, levelFrom;  // level: the voice envelope the loudness normaliser reads
    T fb1, fb2;                    // operator 4's last two outputs
    T dcX1, dcY1;                  // the DC blocker
    zel::SvfFor<T> tone;
    zel::RampFor<T> index[2][kNumOps];  // algorithm slot x operator, radians
    zel::RampFor<T> carrierGain[2][kNumOps];
};
using VoiceGroups = zel::LaneGroups<VoiceSignal, kNumVoices>;
static_assert(VoiceGroups::kGroups == 1, "the voices run as one group");

// Per-sample values of the chunk being rendered. The plug-in fills the shared ones before the voices render;
// the voices fill their outputs.
struct ChunkValues {
    float rate[zel::kRenderChunk], gain[zel::kRenderChunk], feedback[zel::kRenderChunk];
    float lfeGain[zel::kRenderChunk], toneBlend[zel::kRenderChunk], crossfade[zel::kRenderChunk];
    zel::SvfCoefs tone[zel::kRenderChunk];
    float voiceOut[zel::kRenderChunk][kNumVoices];
    bool feedbackOff;  // feedback exactly 0 over the whole chunk
};

// What the voice manager hands the renderer for one chunk, voice by voice, and what it hands back.
struct ChunkVoices {
    bool rendered[kNumVoices];
    bool inStage[4][kNumVoices];  // rendered and in the stage
    bool fromDecay[kNumVoices];   // a release that began in decay also keeps each operator's decay
    bool seedTone[kNumVoices];    // rendered, its Tone filter to start from the signal
    float releaseCoeff;
    float decayCoeff[kNumOps];
    float dcR;
    float voiceNorm;  // the normaliser while no voice sounds
    bool swellEnded[kNumVoices];  // back: the voice's swell reached full in the chunk
};

class VoiceRenderer {
public:
    // The voices over the chunk into chunk.voiceOut: envelopes, the loudness normaliser, FM, DC blocker, clip and
    // Tone (while toneActive). Voices not rendered hold their phases, increments and ramps and come back from rest;
    // their lanes run along and are thrown away. With Live = 2 (voices 3 and 4 not rendered) the halves of the work
    // that are per voice (the phases in double, the table reads) are done for the first two alone.
    template <int Live, class T>
    void render(VoiceSignal<T>& s, ChunkVoices& cv, const AlgorithmSwitch& algorithms, ChunkValues& chunk,
                int frames, bool toneActive) const {
        using Mask = zel::MaskFor<T>;
        using zel::select;
        const T zero = zel::filled<T>(0.0f);
        const T one = zel::filled<T>(1.0f);

        const bool fading = algorithms.fading();
        const int slots = fading ? 2 : 1;  // the current slot's ramps, and the previous slot's while fading
        const int slotIndex[2] = {algorithms.currentSlot(), algorithms.previousSlot()};
        const Mask rendered = zel::maskAt<T>(cv.rendered);
        const Mask swellingAtStart = zel::maskAt<T>(cv.inStage[kStageSwell]);
        Mask swelling = swellingAtStart;
        Mask decaying = zel::maskAt<T>(cv.inStage[kStageDecay]);
        const Mask releasing = zel::maskAt<T>(cv.inStage[kStageRelease]);
        bool anySwell = zel::anyLane(swelling);
        bool anyDecay = zel::anyLane(decaying);
        const bool anyRelease = zel::anyLane(releasing);
        // A Decay at its top multiplies by exactly 1, and a decaying envelope is already flushed.
        bool decayHolds = true;
        T decay[kNumOps];
        T releaseFactor[kNumOps];
        const Mask fromDecay = zel::maskAt<T>(cv.fromDecay);
        for (int op = 0; op < kNumOps; ++op) {
            decay[op] = zel::filled<T>(cv.decayCoeff[op]);
            releaseFactor[op] = cv.releaseCoeff * select(fromDecay, decay[op], one);
            decayHolds = decayHolds && cv.decayCoeff[op] == 1.0f;
        }
        // Levels, so the normaliser, only move while a rendered voice swells or releases.
        const bool levelsMove = anySwell || anyRelease;
        // Held envelopes at full: an operator's level is then its index or gain alone (1 x a finite value).
        bool unitEnv = !anySwell && !anyRelease && decayHolds;
        for (int op = 0; op < kNumOps; ++op)
            unitEnv = unitEnv && !zel::anyLane(zel::both(rendered, zel::notEqual(s.env[op], one)));
        // The routings hold for the chunk.
        const RouteFlags routes[2] = {RouteFlags::of(algorithms.now()), RouteFlags::of(algorithms.before())};
        float norm = levelsMove ? 0.0f : loudnessNorm(s.level, cv.voiceNorm);

        const Mask toneSeeds = zel::maskAt<T>(cv.seedTone);
        bool seeding = toneActive && zel::anyLane(toneSeeds);

        // A voice not rendered holds its phases: it steps by nothing here, and its increments are taken back
        // only where it sounded.
        T increment[kNumOps];
        T incrementStep[kNumOps];
        for (int op = 0; op < kNumOps; ++op) {
            increment[op] = select(rendered, s.increment[op], zero);
            incrementStep[op] = select(rendered, s.incrementStep[op], zero);
        }
        // The slots' index and carrier-gain ramps: index[k][op] is ramp k x 2 kNumOps + op, the carrier gain
        // kNumOps further on.
        zel::RampFor<T>* ramps[2 * 2 * kNumOps];
        for (int k = 0; k < slots; ++k)
            for (int op = 0; op < kNumOps; ++op) {
                ramps[k * 2 * kNumOps + op] = &s.index[slotIndex[k]][op];
                ramps[k * 2 * kNumOps + kNumOps + op] = &s.carrierGain[slotIndex[k]][op];
            }
        zel::RampRun<2 * 2 * kNumOps> ramped(ramps, slots * 2 * kNumOps, rendered, frames);

        for (int f = 0; f < frames; ++f) {
            T ramp[2 * 2 * kNumOps];
            ramped.step(f, ramp);

            // ---- Envelopes: each voice in its own stage ----
            if (anyDecay && !decayHolds)
                for (int op = 0; op < kNumOps; ++op)
                    s.env[op] = select(decaying, flushEnv(s.env[op] * decay[op]), s.env[op]);
            if (anyRelease) {
                for (int op = 0; op < kNumOps; ++op)
                    s.env[op] = select(releasing, flushEnv(s.env[op] * releaseFactor[op]), s.env[op]);
                s.level = select(releasing, flushEnv(s.level * cv.releaseCoeff), s.level);
            }
            if (anySwell) {
                const Mask rising = zel::both(swelling, zel::lessThan(s.swellPos, one));
                const Mask done = zel::except(swelling, rising);
                T swell = sine_.read<Live>(s.swellPos * 0.25f);
                swell *= swell;
                for (int op = 0; op < kNumOps; ++op)
                    s.env[op] = select(rising, (1.0f - s.swellFrom[op]) * swell + s.swellFrom[op],
                                       select(done, one, s.env[op]));
                s.level = select(rising, (1.0f - s.levelFrom) * swell + s.levelFrom, select(done, one, s.level));
                s.swellPos = select(rising, s.swellPos + chunk.rate[f], s.swellPos);
                if (zel::anyLane(done)) {
                    swelling = zel::except(swelling, done);
                    decaying = zel::either(decaying, done);
                    anySwell = zel::anyLane(swelling);
                    anyDecay = true;
                }
            }
            if (levelsMove) norm = loudnessNorm(s.level, cv.voiceNorm);

            // ---- FM: operator 4 with its feedback, then the routing of each slot ----
            T phase[kNumOps];
            for (int op = 0; op < kNumOps; ++op) phase[op] = zel::narrow<Live>(s.phase[op]);
            // Without feedback the history times 0 adds nothing to the phase (which is never -0), and operator 4
            // does not wait on its last outputs.
            const T o4 =
                sine_.read<Live>(chunk.feedbackOff ? phase[3] : (s.fb1 + s.fb2) * chunk.feedback[f] + phase[3]);
            s.fb2 = s.fb1;
            s.fb1 = o4;
            T x = slotSample<Live>(routes[0], unitEnv, ramp, ramp + kNumOps, s.env, phase, o4);
            if (fading) {
                const T old =
                    slotSample<Live>(routes[1], unitEnv, ramp + 2 * kNumOps, ramp + 3 * kNumOps, s.env, phase, o4);
                const float xf = chunk.crossfade[f];
                x = (1.0f - xf) * old + xf * x;
            }
            for (int op = 0; op < kNumOps; ++op) {
                s.phase[op] = zel::advancePhase<Live>(s.phase[op], zel::widen<Live>(increment[op]));
                increment[op] += incrementStep[op];
            }

            // ---- DC blocker, clip, Tone, normaliser ----
            const T d = zel::flushTiny((x - s.dcX1) + cv.dcR * s.dcY1);
            s.dcX1 = x;
            s.dcY1 = d;
            T out = 2.0f * zel::softClip(d * 0.5f);
            if (toneActive) {
                if (seeding) {  // start from the signal, not from a stale state
                    s.tone.ic2eq = select(toneSeeds, out, s.tone.ic2eq);
                    s.tone.ic1eq = select(toneSeeds, zero, s.tone.ic1eq);
                    seeding = false;
                }
                const T lp = s.tone.tick(out, chunk.tone[f]).low;
                out += (lp - out) * chunk.toneBlend[f];
            }
            out *= norm;
            zel::storeLanes(chunk.voiceOut[f], out, Live);
        }

        for (int op = 0; op < kNumOps; ++op) s.increment[op] = select(rendered, increment[op], s.increment[op]);
        ramped.finish();
        // A voice that did not sound comes back from rest: no feedback history, DC or Tone state.
        s.fb1 = select(rendered, s.fb1, zero);
        s.fb2 = select(rendered, s.fb2, zero);
        s.dcX1 = select(rendered, s.dcX1, zero);
        s.dcY1 = select(rendered, s.dcY1, zero);
        s.tone.ic1eq = select(rendered, s.tone.ic1eq, zero);
        s.tone.ic2eq = select(rendered, s.tone.ic2eq, zero);
        const Mask ended = zel::except(swellingAtStart, swelling);
        for (int v = 0; v < kNumVoices; ++v) cv.swellEnded[v] = zel::laneSet(ended, v);
    }

    const SineTable& sine() const { return sine_; }

private:
    // Which operators a routing sends into which: w[n][m] != 0, read once per chunk.
    struct RouteFlags {
        bool m23, m12, m13, m01, m02, m03;
        static RouteFlags of(const Routing& r) {
            return RouteFlags{r.w[2][3] != 0.0f, r.w[1][2] != 0.0f, r.w[1][3] != 0.0f,
                              r.w[0][1] != 0.0f, r.w[0][2] != 0.0f, r.w[0][3] != 0.0f};
        }
    };

    // One slot's routing for a sample, its ramps already stepped; unitEnv: every envelope is exactly 1.
    template <int Live, class T>
    ZEL_KERNEL_INLINE T slotSample(const RouteFlags& r, bool unitEnv, const T* index, const T* gain, const T* env,
                                   const T* phase, T o4) const {
        T depth[kNumOps];
        for (int op = 0; op < kNumOps; ++op) depth[op] = (unitEnv ? index[op] : env[op] * index[op]) * kInvTwoPi;
        // Each operator's phase plus the outputs of its modulators, added in order. The routing holds for the
        // chunk: a modulator that is not routed adds nothing (its weight times a finite output is a zero, and no
        // phase is -0), so it is left out, and an operator waits only on the operators that modulate it.
        const T m4 = o4 * depth[3];
        T x3 = phase[2];
        if (r.m23) x3 += m4;
        const T o3 = sine_.read<Live>(x3);
        const T m3 = o3 * depth[2];
        T x2 = phase[1];
        if (r.m12) x2 += m3;
        if (r.m13) x2 += m4;
        const T o2 = sine_.read<Live>(x2);
        T x1 = phase[0];
        if (r.m01) x1 += o2 * depth[1];
        if (r.m02) x1 += m3;
        if (r.m03) x1 += m4;
        const T o1 = sine_.read<Live>(x1);
        const T out[kNumOps] = {o1, o2, o3, o4};
        T y = zel::filled<T>(0.0f);
        for (int op = 0; op < kNumOps; ++op) y += (unitEnv ? gain[op] : env[op] * gain[op]) * out[op];
        return y;
    }

    template <class T>
    ZEL_KERNEL_INLINE static T flushEnv(T e) {
        return zel::select(zel::lessThan(e, zel::filled<T>(kEnvFloor)), zel::filled<T>(0.0f), e);
    }

    // More voices widen the sound without making it louder: the loudest voice envelope over the power sum.
    template <class T>
    static float loudnessNorm(const T& level, float voiceNorm) {
        float loudest = 0.0f;
        float sum = 0.0f;
        for (int v = 0; v < kNumVoices; ++v) {
            const float p = level[v] * level[v];
            loudest = std::max(loudest, p);
            sum += p;
        }
        return loudest > 0.0f ? std::sqrt(loudest / sum) : voiceNorm;
    }

    SineTable sine_;
};

}  // namespace fm
