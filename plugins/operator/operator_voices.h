// The Operator's voices: up to four copies of the whole four-operator patch. Each voice runs its operators'
// phases and envelopes (a shared raised-cosine swell, a decay per operator, an exponential release), evaluates
// the routing once per sample, and holds its place in the fan across the front.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "operator_motion.h"
#include "operator_routing.h"
#include "zel_dsp.h"
#include "zel_lanes.h"
#include "zel_layout.h"

namespace fm {

constexpr int kNumVoices = 4;
constexpr int kSineSize = 4096;
constexpr float kInvTwoPi = 0.15915494f;  // radians to cycles
constexpr float kMaxIndex = 10.0f;        // radians at Op Level 100 %
constexpr float kLn1000 = 6.9077554f;     // a 60 dB fall
constexpr float kEnvFloor = 1e-4f;
constexpr float kHoldDecay = 60000.0f;    // a Decay at its top holds
constexpr float kDcCornerHz = 10.0f;
constexpr std::uint32_t kStartPhaseSeed = 266512139u;

enum Stage { kStageIdle, kStageSwell, kStageDecay, kStageRelease };

// One sine cycle with its first point repeated at the end, for the oscillators' interpolated reads. The same in
// every instance, so built once for the library, on the first create.
inline const float* sharedSine() {
    static const auto table = [] {
        struct Table {
            float points[kSineSize + 1];
        } t{};
        for (int i = 0; i <= kSineSize; ++i)
            t.points[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * (i % kSineSize) / kSineSize));
        return t;
    }();
    return table.points;
}

// The same sine as pairs {point, difference to the next point}, for the lanes' reads: one load per lane.
using SinePair = float[2];
inline const SinePair* sharedSinePairs() {
    static const auto table = [] {
        struct Table {
            SinePair pairs[kSineSize];
        } t{};
        const float* sine = sharedSine();
        for (int i = 0; i < kSineSize; ++i) {
            t.pairs[i][0] = sine[i];
            t.pairs[i][1] = sine[i + 1] - sine[i];
        }
        return t;
    }();
    return table.pairs;
}

// One complete four-operator patch. Arrays hold operator n at entry n - 1.
struct Voice {
    double phase[kNumOps];        // cycles
    float increment[kNumOps];     // per-sample advance
    float incrementStep[kNumOps]; // its per-sample change towards the block's target
    float env[kNumOps];           // operator envelopes: scale an operator as carrier and as modulator
    float swellFrom[kNumOps];
    float swellPos, level, levelFrom;  // level: the voice envelope the loudness normaliser reads
    float angle;
    float fanFrom[zel::kMaxLayoutChannels];
    float fanMix, fanPos, fanStep;
    bool fanRising;
    int stage;
    bool fromDecay, wasActive, live;
    float fb1, fb2;  // operator 4's last two outputs
    zel::DcBlocker dc;
    zel::Svf tone;
    bool toneClear;
    float intervalLog;
    zel::Ramp indexRamp[2][kNumOps];  // algorithm slot x operator, radians
    zel::Ramp carrierGain[2][kNumOps];
    zel::Ramp pan[zel::kMaxLayoutChannels];
    MotionPath motion[kNumOps];
};

// Per-sample values of the chunk being rendered. The plug-in fills the shared ones before the voices render;
// the voices fill their outputs.
struct ChunkValues {
    float rate[zel::kRenderChunk], gain[zel::kRenderChunk], feedback[zel::kRenderChunk];
    float lfeGain[zel::kRenderChunk], toneBlend[zel::kRenderChunk], crossfade[zel::kRenderChunk];
    zel::SvfCoefs tone[zel::kRenderChunk];
    float voiceOut[kNumVoices][zel::kRenderChunk];
    bool feedbackOff;  // feedback exactly 0 over the whole chunk
};

// What every voice reads for one block.
struct VoiceBlock {
    int count;              // voices in play
    bool gateOn;
    bool restarting;        // every value lands at once
    bool repanAll;          // a new layout: every voice placed anew at once
    bool crossfadeStarted;  // the current algorithm slot was just taken: its ramps start at their targets
    int frames;
    float glide;            // the block's pitch glide coefficient (log2 domain)
    float rootLog;          // glided root, log2 Hz
    const float* ratioLog;  // glided operator ratios, log2
    const float* levels;    // Op Level per operator, percent
    const float* intervalLog;  // each voice's chord interval and detune target, octaves
    float motion;           // Motion, percent
    float spread;           // Spread, percent
};

class VoiceBank {
public:
    void init(float rate) {
        sampleRate = rate;
        dcR = zel::DcBlocker::coefFor(kDcCornerHz, sampleRate);
        for (Voice& v : voices) {
            v = Voice{};
            v.fanMix = 1.0f;
            v.fanPos = 1.0f;
            v.fanRising = true;
            for (MotionPath& m : v.motion) m.init();
        }
    }

    // Every voice silent and idle, its operators at seeded start phases. The same parameters always restart
    // into the same sound.
    void restart(const float* ratios, const float* intervalLog) {
        // Spread start phases keep the voices of a unison from starting as one loud wavefront.
        zel::Xorshift32 startPhases;
        startPhases.seed(kStartPhaseSeed);
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            const double s = v == 0 ? 0.0 : static_cast<double>(startPhases.uniform());
            for (int op = 0; op < kNumOps; ++op) {
                const double p = static_cast<double>(ratios[op]) * s;
                voice.phase[op] = p - std::floor(p);
                voice.incrementStep[op] = 0.0f;
                voice.env[op] = 0.0f;
                voice.swellFrom[op] = 0.0f;
                voice.motion[op].restart(v, op, sampleRate);
            }
            voice.stage = kStageIdle;
            voice.fromDecay = voice.wasActive = voice.live = false;
            voice.swellPos = voice.level = voice.levelFrom = 0.0f;
            voice.angle = 0.0f;
            voice.fanMix = 1.0f;
            voice.fb1 = voice.fb2 = 0.0f;
            voice.dc.reset();
            voice.tone.reset();
            voice.intervalLog = intervalLog[v];
        }
        gateWasOn = false;
    }

    // ---- Per block ----

    // The envelope speeds: Attack in ms (0 is a 2 ms mallet), Release in ms (0 is 5 ms), each operator's Decay.
    void setEnvelopes(float attackMs, float releaseMs, const float* decayMs) {
        attackSamples = std::fmax(2.0f, attackMs) * 0.001f * sampleRate;
        releaseCoeff = std::exp(-kLn1000 / (std::fmax(5.0f, releaseMs) * 0.001f * sampleRate));
        for (int op = 0; op < kNumOps; ++op) {
            const float decay = decayMs[op];
            decayCoeff[op] = decay >= kHoldDecay ? 1.0f : std::exp(-kLn1000 / (decay * 0.001f * sampleRate));
        }
    }
    float swellSamples() const { return attackSamples; }

    // Gate, pitch, Motion, operators and place of every voice for the block.
    void beginBlock(const VoiceBlock& b, const zel::Layout& layout, const AlgorithmSwitch& algorithms) {
        if (!b.restarting && b.count != prevCount) startRefan(b.count);
        prevCount = b.count;
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            gateVoice(voice, v, b.count, b.gateOn);
            voice.intervalLog += (b.intervalLog[v] - voice.intervalLog) * b.glide;
            for (MotionPath& m : voice.motion) m.advance(static_cast<unsigned>(b.frames), sampleRate);
            setupOperators(voice, b, algorithms);
            placeVoice(voice, v, layout, b);
            if (b.crossfadeStarted && !b.restarting) {
                const int slot = algorithms.currentSlot();
                for (int op = 0; op < kNumOps; ++op) {
                    voice.indexRamp[slot][op].finish();
                    voice.carrierGain[slot][op].finish();
                }
            }
        }
        gateWasOn = b.gateOn;
        voiceNorm = 1.0f / std::sqrt(static_cast<float>(b.count));
    }

    // The Tone filters were out of the path: they start from the signal when they come back.
    void clearTone() {
        for (Voice& v : voices) v.toneClear = true;
    }

    // ---- Per chunk ----

    // Which voices are heard this chunk (a swelling voice, or one whose carriers sound); the others are
    // advanced in closed form and their filters cleared.
    void selectRendered(int carriers, int frames, bool* rendered) {
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            rendered[v] = voice.stage == kStageSwell || carrierSounds(voice, carriers);
            if (rendered[v]) {
                voice.live = true;
                continue;
            }
            if (voice.live) {
                voice.fb1 = voice.fb2 = 0.0f;
                voice.dc.reset();
                voice.tone.reset();
                voice.live = false;
            }
            advanceSilent(voice, frames);
        }
    }

    // Whether a rendered voice swells in this chunk (and so reads the swell rate).
    bool swelling(const bool* rendered) const {
        for (int v = 0; v < kNumVoices; ++v)
            if (rendered[v] && voices[v].stage == kStageSwell) return true;
        return false;
    }

    // Every rendered voice over the chunk into chunk.voiceOut, the four voices side by side as the lanes of one
    // vector (voice v in lane v): envelopes, the loudness normaliser, FM, DC blocker, clip and Tone (while
    // toneActive). Each lane computes exactly what its voice would compute alone; the lanes of voices that are
    // not rendered run along and are thrown away.
    void renderVoices(const bool* rendered, int frames, ChunkValues& chunk, const AlgorithmSwitch& algorithms,
                      bool toneActive) {
        // With voices 3 and 4 out of it (two voices or fewer), the halves of the work that are per lane (the
        // phases in double, the table reads) are done for the first two lanes alone.
        if (!rendered[2] && !rendered[3])
            renderLanes<2>(rendered, frames, chunk, algorithms, toneActive);
        else
            renderLanes<zel::kLanes>(rendered, frames, chunk, algorithms, toneActive);
    }

    // The rendered voices' phases wrapped, and a release that reached silence made idle.
    void endChunk(const bool* rendered) {
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            for (double& p : voice.phase) p -= std::floor(p);
            if (rendered[v] && voice.stage == kStageRelease && allEnvelopesZero(voice)) {
                voice.stage = kStageIdle;
                voice.level = 0.0f;
            }
        }
    }

    // Voice v's gains into the layout channels, stepped once per sample.
    zel::Ramp* pan(int v) { return voices[v].pan; }

private:
    // ---- Operators, per block ----

    // Increments, modulation indices and carrier gains for the block. Indices are capped so that the highest
    // strong sideband of every carrier stays below 0.45 x sampleRate, and carriers fade out between 0.40 and
    // 0.45 x sampleRate, so nothing folds back.
    void setupOperators(Voice& voice, const VoiceBlock& b, const AlgorithmSwitch& algorithms) const {
        const int frames = b.frames;
        const float nyquistGuard = 0.45f * sampleRate;
        float freq[kNumOps];
        float level[kNumOps];
        float motion[kNumOps];
        for (int op = 0; op < kNumOps; ++op) {
            freq[op] = std::exp2(b.rootLog + voice.intervalLog + b.ratioLog[op]);
            const float target = freq[op] / sampleRate;
            if (b.restarting) {
                voice.increment[op] = target;
                voice.incrementStep[op] = 0.0f;
            } else {
                voice.incrementStep[op] =
                    frames > 0 ? (target - voice.increment[op]) / static_cast<float>(frames) : 0.0f;
            }
            const float l = b.levels[op] * 0.01f;
            level[op] = l * l;
            motion[op] = voice.motion[op].factor(b.motion);
        }

        for (int k = 0; k < 2; ++k) {
            const int slot = k == 0 ? algorithms.currentSlot() : algorithms.previousSlot();
            if (k == 1 && !algorithms.fading()) break;
            const int a = algorithms.algorithmIn(slot);
            float carrierPower = 0.0f;
            for (int op = 0; op < kNumOps; ++op)
                if (kCarriers[a] & (1 << op)) carrierPower += level[op] * level[op];
            const float norm = std::fmax(1.0f, std::sqrt(carrierPower));

            for (int op = 0; op < kNumOps; ++op) {
                float highest = 0.0f;  // the highest frequency this operator modulates
                for (int j = 0; j < kNumOps; ++j)
                    if (kMods[a][j] & (1 << op)) highest = std::fmax(highest, freq[j]);
                const float index =
                    highest > 0.0f ? std::fmin(kMaxIndex * level[op] * motion[op],
                                               std::fmax(0.0f, (nyquistGuard - highest) / freq[op] - 1.0f))
                                   : 0.0f;
                float gain = 0.0f;
                if (kCarriers[a] & (1 << op)) {
                    const float fade =
                        std::fmin(1.0f, std::fmax(0.0f, (nyquistGuard - freq[op]) / (0.05f * sampleRate)));
                    gain = motion[op] * level[op] * fade / norm;
                }
                if (b.restarting) {
                    voice.indexRamp[slot][op].snap(index);
                    voice.carrierGain[slot][op].snap(gain);
                } else {
                    voice.indexRamp[slot][op].setTarget(index, frames);
                    voice.carrierGain[slot][op].setTarget(gain, frames);
                }
            }
        }
    }

    // ---- Gate, voice count and the fan ----

    // A rise of the gate (or a voice joining the count) swells every operator from where it stands; a fall (or
    // a voice leaving) releases.
    void gateVoice(Voice& voice, int v, int count, bool gateOn) {
        const bool inCount = v < count;
        if (gateOn && inCount && (!gateWasOn || !voice.wasActive)) {
            for (int op = 0; op < kNumOps; ++op) voice.swellFrom[op] = voice.env[op];
            voice.levelFrom = voice.level;
            voice.swellPos = 0.0f;
            voice.stage = kStageSwell;
            voice.fromDecay = false;
        } else if ((!gateOn && gateWasOn) || (!inCount && voice.wasActive)) {
            if (voice.stage == kStageSwell || voice.stage == kStageDecay) {
                voice.fromDecay = voice.stage == kStageDecay;
                voice.stage = kStageRelease;
            }
        }
        voice.wasActive = inCount;
    }

    // A count change moves the sounding voices to their new places with the Attack swell (more voices) or
    // the Release fall (fewer), rather than jumping.
    void startRefan(int count) {
        for (int v = 0; v < count; ++v) {
            Voice& voice = voices[v];
            if (voice.level <= 0.0f) {
                voice.fanMix = 1.0f;
                continue;
            }
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) voice.fanFrom[ch] = voice.pan[ch].target;
            voice.fanMix = 0.0f;
            voice.fanRising = prevCount < count;
            voice.fanPos = voice.fanRising ? 0.0f : 1.0f;
            voice.fanStep = 1.0f / attackSamples;
        }
    }

    // The voices fan symmetrically about the front; one voice sits in the middle.
    void placeVoice(Voice& voice, int v, const zel::Layout& layout, const VoiceBlock& b) {
        const int count = b.count;
        const int frames = b.frames;
        float gains[zel::kMaxLayoutChannels];
        if (v >= count && !b.restarting) {
            // Dropped voices fade where they stood; a new layout re-places them there at once.
            if (!b.repanAll) return;
            placeGains(layout, voice.angle, gains);
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) voice.pan[ch].snap(gains[ch]);
            return;
        }
        const float spread = b.spread;
        const float fan = count > 1 ? 2.0f * static_cast<float>(v) / static_cast<float>(count - 1) - 1.0f : 0.0f;
        voice.angle = count > 1 && v < count ? fan * spread * 0.01f * 90.0f : 0.0f;
        placeGains(layout, voice.angle, gains);
        const bool snapPan = b.restarting || b.repanAll;
        if (b.repanAll) voice.fanMix = 1.0f;
        if (!snapPan && voice.fanMix < 1.0f) refan(voice, gains, static_cast<float>(frames));
        for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) {
            if (snapPan)
                voice.pan[ch].snap(gains[ch]);
            else
                voice.pan[ch].setTarget(gains[ch], frames);
        }
    }

    // A centred voice (|angle| < 0.001) sounds as a phantom centre between the front pair.
    static void placeGains(const zel::Layout& layout, float angle, float* gains) {
        zel::placeGains(layout, angle, std::fabs(angle) < 0.001f, gains);
    }

    // Moves a refanning voice's gains from where they stood towards its new place by c samples, at constant
    // power.
    void refan(Voice& voice, float* gains, float c) const {
        float t;
        if (voice.fanRising) {
            voice.fanPos = std::fmin(1.0f, c * voice.fanStep + voice.fanPos);
            const float s = sine(voice.fanPos * 0.25f);
            t = voice.fanPos >= 1.0f ? 1.0f : s * s;
        } else {
            voice.fanPos = std::pow(releaseCoeff, c) * voice.fanPos;
            t = voice.fanPos < kEnvFloor ? 1.0f : 1.0f - voice.fanPos;
        }
        voice.fanMix = t;
        if (t >= 1.0f) return;
        float power = 0.0f;
        for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) {
            gains[ch] = voice.fanFrom[ch] + (gains[ch] - voice.fanFrom[ch]) * t;
            power += gains[ch] * gains[ch];
        }
        if (power > 1e-12f) {
            const float scale = 1.0f / std::sqrt(power);
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) gains[ch] *= scale;
        }
    }

    // renderVoices with Live lanes of per-lane work: 2 or 4.
    template <int Live>
    void renderLanes(const bool* rendered, int frames, ChunkValues& chunk, const AlgorithmSwitch& algorithms,
                     bool toneActive) {
        using zel::Lanes;
        using zel::LaneMask;
        using zel::select;
        using zel::splat;

        const bool fading = algorithms.fading();
        const int slots = fading ? 2 : 1;  // the current slot's ramps, and the previous slot's while fading
        const int slotIndex[2] = {algorithms.currentSlot(), algorithms.previousSlot()};
        VoiceLanes l;
        load(l, rendered, slotIndex, slots);
        LaneMask swelling = l.stage[kStageSwell];
        LaneMask decaying = l.stage[kStageDecay];
        const LaneMask releasing = l.stage[kStageRelease];
        bool anySwell = zel::anyLane(swelling);
        bool anyDecay = zel::anyLane(decaying);
        const bool anyRelease = zel::anyLane(releasing);
        // A Decay at its top multiplies by exactly 1, and a decaying envelope is already flushed.
        bool decayHolds = true;
        Lanes decay[kNumOps];
        for (int op = 0; op < kNumOps; ++op) {
            decay[op] = splat(decayCoeff[op]);
            decayHolds = decayHolds && decayCoeff[op] == 1.0f;
        }
        // Levels, so the normaliser, only move while a rendered voice swells or releases.
        const bool levelsMove = anySwell || anyRelease;
        // Held envelopes at full: an operator's level is then its index or gain alone (1 x a finite value).
        bool unitEnv = !anySwell && !anyRelease && decayHolds;
        for (int v = 0; v < kNumVoices; ++v)
            for (int op = 0; op < kNumOps; ++op) unitEnv = unitEnv && (!rendered[v] || voices[v].env[op] == 1.0f);
        // The routings hold for the chunk.
        const RouteFlags routes[2] = {RouteFlags::of(algorithms.now()), RouteFlags::of(algorithms.before())};
        float norm = levelsMove ? 0.0f : loudnessNorm(l.level);

        const bool seedTone[kNumVoices] = {rendered[0] && voices[0].toneClear, rendered[1] && voices[1].toneClear,
                                           rendered[2] && voices[2].toneClear, rendered[3] && voices[3].toneClear};
        const LaneMask toneSeeds = zel::maskOf(seedTone);
        bool seeding = toneActive && zel::anyLane(toneSeeds);

        int landing = frames;
        for (int k = 0; k < slots; ++k)
            for (int op = 0; op < kNumOps; ++op)
                landing = std::min({landing, l.index[k][op].nextLanding(-1, frames), l.gain[k][op].nextLanding(-1, frames)});

        for (int f = 0; f < frames; ++f) {
            // ---- Ramps ----
            Lanes index[2][kNumOps];
            Lanes gain[2][kNumOps];
            if (f == landing) {
                landing = frames;
                for (int k = 0; k < slots; ++k)
                    for (int op = 0; op < kNumOps; ++op) {
                        index[k][op] = l.index[k][op].land(f);
                        gain[k][op] = l.gain[k][op].land(f);
                        landing = std::min({landing, l.index[k][op].nextLanding(f, frames),
                                            l.gain[k][op].nextLanding(f, frames)});
                    }
            } else {
                for (int k = 0; k < slots; ++k)
                    for (int op = 0; op < kNumOps; ++op) {
                        index[k][op] = l.index[k][op].next();
                        gain[k][op] = l.gain[k][op].next();
                    }
            }

            // ---- Envelopes: each voice in its own stage ----
            if (anyDecay && !decayHolds)
                for (int op = 0; op < kNumOps; ++op)
                    l.env[op] = select(decaying, flushEnv(l.env[op] * decay[op]), l.env[op]);
            if (anyRelease) {
                for (int op = 0; op < kNumOps; ++op)
                    l.env[op] = select(releasing, flushEnv(l.env[op] * l.releaseFactor[op]), l.env[op]);
                l.level = select(releasing, flushEnv(l.level * releaseCoeff), l.level);
            }
            if (anySwell) {
                const LaneMask rising = zel::both(swelling, zel::lessThan(l.swellPos, splat(1.0f)));
                const LaneMask done = zel::except(swelling, rising);
                Lanes s = sine<Live>(l.swellPos * 0.25f);
                s *= s;
                for (int op = 0; op < kNumOps; ++op)
                    l.env[op] = select(rising, (1.0f - l.swellFrom[op]) * s + l.swellFrom[op],
                                       select(done, splat(1.0f), l.env[op]));
                l.level = select(rising, (1.0f - l.levelFrom) * s + l.levelFrom, select(done, splat(1.0f), l.level));
                l.swellPos = select(rising, l.swellPos + chunk.rate[f], l.swellPos);
                if (zel::anyLane(done)) {
                    swelling = zel::except(swelling, done);
                    decaying = zel::either(decaying, done);
                    anySwell = zel::anyLane(swelling);
                    anyDecay = true;
                }
            }
            if (levelsMove) norm = loudnessNorm(l.level);

            // ---- FM: operator 4 with its feedback, then the routing of each slot ----
            Lanes phase[kNumOps];
            for (int op = 0; op < kNumOps; ++op) phase[op] = zel::narrow<Live>(l.phase[op]);
            // Without feedback the history times 0 adds nothing to the phase (which is never -0), and operator 4
            // does not wait on its last outputs.
            const Lanes o4 =
                sine<Live>(chunk.feedbackOff ? phase[3] : (l.fb1 + l.fb2) * chunk.feedback[f] + phase[3]);
            l.fb2 = l.fb1;
            l.fb1 = o4;
            Lanes x = slotLanes<Live>(routes[0], unitEnv, index[0], gain[0], l.env, phase, o4);
            if (fading) {
                const Lanes old = slotLanes<Live>(routes[1], unitEnv, index[1], gain[1], l.env, phase, o4);
                const float xf = chunk.crossfade[f];
                x = (1.0f - xf) * old + xf * x;
            }
            for (int op = 0; op < kNumOps; ++op) {
                l.phase[op] = zel::advancePhase<Live>(l.phase[op], zel::widen<Live>(l.increment[op]));
                l.increment[op] += l.incrementStep[op];
            }

            // ---- DC blocker, clip, Tone, normaliser ----
            const Lanes d = zel::flushTiny((x - l.dcX1) + dcR * l.dcY1);
            l.dcX1 = x;
            l.dcY1 = d;
            Lanes out = 2.0f * zel::softClip(d * 0.5f);
            if (toneActive) {
                if (seeding) {  // start from the signal, not from a stale state
                    l.tone.ic2eq = select(toneSeeds, out, l.tone.ic2eq);
                    l.tone.ic1eq = select(toneSeeds, splat(0.0f), l.tone.ic1eq);
                    seeding = false;
                }
                const Lanes lp = l.tone.tick(out, chunk.tone[f]).low;
                out += (lp - out) * chunk.toneBlend[f];
            }
            out *= norm;
            for (int v = 0; v < Live; ++v) chunk.voiceOut[v][f] = out[v];
        }

        l.stage[kStageSwell] = swelling;
        l.stage[kStageDecay] = decaying;
        store(l, rendered, slotIndex, slots, frames, toneActive);
    }

    // ---- The voices as lanes ----

    // What renderVoices keeps of the four voices over a chunk: voice v in lane v.
    struct VoiceLanes {
        zel::DoubleLanes phase[kNumOps];
        zel::Lanes increment[kNumOps];
        zel::Lanes incrementStep[kNumOps];
        zel::Lanes env[kNumOps];
        zel::Lanes swellFrom[kNumOps];
        zel::Lanes releaseFactor[kNumOps];
        zel::Lanes swellPos, level, levelFrom;
        zel::Lanes fb1, fb2;
        zel::Lanes dcX1, dcY1;
        zel::SvfLanes tone;
        zel::RampLanes index[2][kNumOps];  // [0] the current slot, [1] the previous one
        zel::RampLanes gain[2][kNumOps];
        zel::LaneMask stage[4];  // the rendered voices in each stage
    };

    void load(VoiceLanes& l, const bool* rendered, const int* slotIndex, int slots) const {
        bool inStage[4][kNumVoices];
        for (int v = 0; v < kNumVoices; ++v) {
            const Voice& voice = voices[v];
            for (int op = 0; op < kNumOps; ++op) {
                l.phase[op].set(v, voice.phase[op]);
                l.increment[op][v] = voice.increment[op];
                l.incrementStep[op][v] = voice.incrementStep[op];
                l.env[op][v] = voice.env[op];
                l.swellFrom[op][v] = voice.swellFrom[op];
                l.releaseFactor[op][v] = releaseCoeff * (voice.fromDecay ? decayCoeff[op] : 1.0f);
            }
            l.swellPos[v] = voice.swellPos;
            l.level[v] = voice.level;
            l.levelFrom[v] = voice.levelFrom;
            l.fb1[v] = voice.fb1;
            l.fb2[v] = voice.fb2;
            l.dcX1[v] = voice.dc.x1;
            l.dcY1[v] = voice.dc.y1;
            l.tone.load(v, voice.tone);
            for (int k = 0; k < 2; ++k)
                for (int op = 0; op < kNumOps; ++op) {
                    if (v == 0) {
                        l.index[k][op].clear();
                        l.gain[k][op].clear();
                    }
                    if (!rendered[v] || k >= slots) continue;
                    l.index[k][op].load(v, voice.indexRamp[slotIndex[k]][op]);
                    l.gain[k][op].load(v, voice.carrierGain[slotIndex[k]][op]);
                }
            for (int st = 0; st < 4; ++st) inStage[st][v] = rendered[v] && voice.stage == st;
        }
        for (int st = 0; st < 4; ++st) l.stage[st] = zel::maskOf(inStage[st]);
    }

    void store(const VoiceLanes& l, const bool* rendered, const int* slotIndex, int slots, int frames,
               bool toneActive) {
        for (int v = 0; v < kNumVoices; ++v) {
            if (!rendered[v]) continue;
            Voice& voice = voices[v];
            for (int op = 0; op < kNumOps; ++op) {
                voice.phase[op] = l.phase[op].get(v);
                voice.increment[op] = l.increment[op][v];
                voice.env[op] = l.env[op][v];
            }
            voice.swellPos = l.swellPos[v];
            voice.level = l.level[v];
            voice.fb1 = l.fb1[v];
            voice.fb2 = l.fb2[v];
            voice.dc.x1 = l.dcX1[v];
            voice.dc.y1 = l.dcY1[v];
            l.tone.store(v, voice.tone);
            if (toneActive) voice.toneClear = false;
            for (int k = 0; k < slots; ++k)
                for (int op = 0; op < kNumOps; ++op) {
                    l.index[k][op].store(v, voice.indexRamp[slotIndex[k]][op], frames);
                    l.gain[k][op].store(v, voice.carrierGain[slotIndex[k]][op], frames);
                }
            if (zel::laneSet(l.stage[kStageSwell], v))
                voice.stage = kStageSwell;
            else if (zel::laneSet(l.stage[kStageDecay], v))
                voice.stage = kStageDecay;
        }
    }

    // sine() on every lane: one paired read per lane (the first Live lanes).
    template <int Live>
    ZEL_LANE_INLINE zel::Lanes sine(zel::Lanes x) const {
        constexpr float kRound = 12582912.0f;  // 1.5 x 2^23, as in sine()
        const zel::Lanes u = x * static_cast<float>(kSineSize);
        const zel::Lanes t = (u - 0.5f) + kRound;
        const zel::Lanes frac = u - (t - kRound);
        const zel::LaneInts i = zel::bitsOf(t) & (kSineSize - 1);
        zel::Lanes a;
        zel::Lanes d;
        zel::gatherPairs<Live>(sinePairs, i, a, d);
        return a + d * frac;
    }

    static zel::Lanes flushEnv(zel::Lanes e) {
        return zel::select(zel::lessThan(e, zel::splat(kEnvFloor)), zel::splat(0.0f), e);
    }

    // Which operators a routing sends into which: w[n][m] != 0, read once per chunk.
    struct RouteFlags {
        bool m23, m12, m13, m01, m02, m03;
        static RouteFlags of(const Routing& r) {
            return RouteFlags{r.w[2][3] != 0.0f, r.w[1][2] != 0.0f, r.w[1][3] != 0.0f,
                              r.w[0][1] != 0.0f, r.w[0][2] != 0.0f, r.w[0][3] != 0.0f};
        }
    };

    // slotSample on every lane, with the slot's ramps already stepped; unitEnv: every envelope is exactly 1.
    template <int Live>
    ZEL_LANE_INLINE zel::Lanes slotLanes(const RouteFlags& r, bool unitEnv, const zel::Lanes* index,
                                         const zel::Lanes* gain, const zel::Lanes* env, const zel::Lanes* phase,
                                         zel::Lanes o4) const {
        zel::Lanes depth[kNumOps];
        for (int op = 0; op < kNumOps; ++op) depth[op] = (unitEnv ? index[op] : env[op] * index[op]) * kInvTwoPi;
        // Each operator's phase plus the outputs of its modulators, added in order. The routing holds for the
        // chunk: a modulator that is not routed adds nothing (its weight times a finite output is a zero, and no
        // phase is -0), so it is left out, and an operator waits only on the operators that modulate it.
        const zel::Lanes m4 = o4 * depth[3];
        zel::Lanes x3 = phase[2];
        if (r.m23) x3 += m4;
        const zel::Lanes o3 = sine<Live>(x3);
        const zel::Lanes m3 = o3 * depth[2];
        zel::Lanes x2 = phase[1];
        if (r.m12) x2 += m3;
        if (r.m13) x2 += m4;
        const zel::Lanes o2 = sine<Live>(x2);
        zel::Lanes x1 = phase[0];
        if (r.m01) x1 += o2 * depth[1];
        if (r.m02) x1 += m3;
        if (r.m03) x1 += m4;
        const zel::Lanes o1 = sine<Live>(x1);
        const zel::Lanes out[kNumOps] = {o1, o2, o3, o4};
        zel::Lanes y = zel::splat(0.0f);
        for (int op = 0; op < kNumOps; ++op) y += (unitEnv ? gain[op] : env[op] * gain[op]) * out[op];
        return y;
    }

    // loudnessNorm of the four lanes' levels.
    float loudnessNorm(zel::Lanes level) const {
        const float levels[kNumVoices] = {level[0], level[1], level[2], level[3]};
        return loudnessNorm(levels);
    }

    // ---- Per sample ----

    // The shared sine table read with linear interpolation, x in cycles. The FM's four reads per voice and
    // sample (eight while an algorithm crossfades) are most of the instrument's cost, so the floor avoids
    // float-int conversions: adding 1.5 x 2^23 rounds u - 0.5 to an integer (the floor of u; an exact integer u
    // may come out one lower with a fraction of 1, which reads the same point) and leaves that integer in the
    // low mantissa bits. Scaling by the table size is exact, so this is the same read as flooring x first. Holds
    // for |x| below 1024 cycles; modulated arguments stay within a few.
    float sine(float x) const {
        constexpr float kRound = 12582912.0f;  // 1.5 x 2^23
        const float u = x * static_cast<float>(kSineSize);
        const float t = (u - 0.5f) + kRound;
        const float frac = u - (t - kRound);
        std::uint32_t bits;
        std::memcpy(&bits, &t, sizeof bits);
        const std::uint32_t i = bits & (kSineSize - 1);
        const float a = sineTable[i];
        return a + (sineTable[i + 1] - a) * frac;
    }

    static bool carrierSounds(const Voice& voice, int carriers) {
        for (int op = 0; op < kNumOps; ++op)
            if ((carriers & (1 << op)) && voice.env[op] > 0.0f) return true;
        return false;
    }

    static bool allEnvelopesZero(const Voice& voice) {
        for (float e : voice.env)
            if (e != 0.0f) return false;
        return true;
    }

    static float flushEnv(float e) { return e < kEnvFloor ? 0.0f : e; }

    // More voices widen the sound without making it louder: the loudest voice envelope over the power sum.
    float loudnessNorm(const float* levels) const {
        float loudest = 0.0f;
        float sum = 0.0f;
        for (int v = 0; v < kNumVoices; ++v) {
            const float p = levels[v] * levels[v];
            loudest = std::max(loudest, p);
            sum += p;
        }
        return loudest > 0.0f ? std::sqrt(loudest / sum) : voiceNorm;
    }

    // A voice nobody hears costs one closed-form step per chunk: its phases, increments and envelopes land
    // where k single steps would have taken them.
    void advanceSilent(Voice& voice, int k) const {
        const double kd = k;
        for (int op = 0; op < kNumOps; ++op) {
            double p = voice.phase[op] + kd * voice.increment[op] + voice.incrementStep[op] * kd * (kd - 1.0) * 0.5;
            voice.phase[op] = p - std::floor(p);
            voice.increment[op] += static_cast<float>(k) * voice.incrementStep[op];
        }
        const float kf = static_cast<float>(k);
        if (voice.stage == kStageDecay) {
            for (int op = 0; op < kNumOps; ++op)
                if (voice.env[op] > 0.0f && decayCoeff[op] < 1.0f)
                    voice.env[op] = flushEnv(voice.env[op] * std::pow(decayCoeff[op], kf));
        } else if (voice.stage == kStageRelease) {
            for (int op = 0; op < kNumOps; ++op) {
                const float factor = releaseCoeff * (voice.fromDecay ? decayCoeff[op] : 1.0f);
                if (voice.env[op] > 0.0f && factor < 1.0f)
                    voice.env[op] = flushEnv(voice.env[op] * std::pow(factor, kf));
            }
            if (voice.level > 0.0f) voice.level = flushEnv(voice.level * std::pow(releaseCoeff, kf));
            if (allEnvelopesZero(voice)) {
                voice.stage = kStageIdle;
                voice.level = 0.0f;
            }
        }
    }

    const float* sineTable = sharedSine();
    const SinePair* sinePairs = sharedSinePairs();
    float sampleRate = 48000.0f;
    float dcR = 0.0f;
    Voice voices[kNumVoices];
    float attackSamples = 1.0f;
    float releaseCoeff = 0.0f;
    float decayCoeff[kNumOps] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool gateWasOn = false;
    int prevCount = 2;
    float voiceNorm = 0.70710677f;
};

}  // namespace fm
