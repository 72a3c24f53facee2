// The Operator's voices: up to four copies of the whole four-operator patch. This file manages them between
// chunks: it strikes and releases them (a shared raised-cosine swell, a decay per operator, an exponential
// release), sets their operators' increments, indices and carrier gains for each block, holds each voice's place
// in the fan across the front, decides which voices are rendered and advances the others in closed form. The
// rendering itself, sample by sample, is in operator_render.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "operator_motion.h"
#include "operator_render.h"
#include "operator_routing.h"
#include "zel_dsp.h"
#include "zel_lane_groups.h"
#include "zel_layout.h"

namespace fm {

constexpr float kMaxIndex = 10.0f;      // radians at Op Level 100 %
constexpr float kLn1000 = 6.9077554f;   // a 60 dB fall
constexpr float kHoldDecay = 60000.0f;  // a Decay at its top holds
constexpr float kDcCornerHz = 10.0f;
constexpr std::uint32_t kStartPhaseSeed = 266512139u;

// What the manager keeps of a voice besides its signal state (VoiceSignal): its stage, its place in the fan and
// its pan gains into the layout channels, its chord interval and its Motion.
struct Voice {
    int stage;
    bool fromDecay, wasActive;
    float angle;
    float fanFrom[zel::kMaxLayoutChannels];
    float fanMix, fanPos, fanStep;
    bool fanRising;
    bool toneClear;
    float intervalLog;
    zel::Ramps<zel::kMaxLayoutChannels> pan;
    MotionPath motion[kNumOps];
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
        signals.clear();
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
        Signal& s = signal();
        // Spread start phases keep the voices of a unison from starting as one loud wavefront.
        zel::Xorshift32 startPhases;
        startPhases.seed(kStartPhaseSeed);
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            const double start = v == 0 ? 0.0 : static_cast<double>(startPhases.uniform());
            for (int op = 0; op < kNumOps; ++op) {
                const double p = static_cast<double>(ratios[op]) * start;
                s.phase[op].set(v, p - std::floor(p));
                s.incrementStep[op][v] = 0.0f;
                s.env[op][v] = 0.0f;
                s.swellFrom[op][v] = 0.0f;
                voice.motion[op].restart(v, op, sampleRate);
            }
            voice.stage = kStageIdle;
            voice.fromDecay = voice.wasActive = false;
            s.swellPos[v] = s.level[v] = s.levelFrom[v] = 0.0f;
            voice.angle = 0.0f;
            voice.fanMix = 1.0f;
            s.fb1[v] = s.fb2[v] = 0.0f;
            s.dcX1[v] = s.dcY1[v] = 0.0f;
            s.tone.ic1eq[v] = s.tone.ic2eq[v] = 0.0f;
            voice.intervalLog = intervalLog[v];
        }
        gateWasOn = false;
    }

    // ---- Per block ----

    // The envelope speeds: Attack in ms (0 is a 2 ms mallet), Release in ms (0 is 5 ms), each operator's Decay.
    void setEnvelopes(float attackMs, float releaseMs, const float* decayMs) {
        attackSamples = std::fmax(zel::kQuickestAttackMs, attackMs) * 0.001f * sampleRate;
        releaseCoeff = std::exp(-kLn1000 / (std::fmax(zel::kQuickestReleaseMs, releaseMs) * 0.001f * sampleRate));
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
        Signal& s = signal();
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            gateVoice(v, b.count, b.gateOn);
            voice.intervalLog += (b.intervalLog[v] - voice.intervalLog) * b.glide;
            for (MotionPath& m : voice.motion) m.advance(static_cast<unsigned>(b.frames), sampleRate);
            setupOperators(v, b, algorithms);
            placeVoice(voice, v, layout, b);
            if (b.crossfadeStarted && !b.restarting) {
                const int slot = algorithms.currentSlot();
                for (int op = 0; op < kNumOps; ++op) {
                    s.index[slot][op].finish(v);
                    s.carrierGain[slot][op].finish(v);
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
    // advanced in closed form.
    void selectRendered(int carriers, int frames, bool* rendered) {
        for (int v = 0; v < kNumVoices; ++v) {
            rendered[v] = voices[v].stage == kStageSwell || carrierSounds(v, carriers);
            if (!rendered[v]) advanceSilent(v, frames);
        }
    }

    // Whether a rendered voice swells in this chunk (and so reads the swell rate).
    bool swelling(const bool* rendered) const {
        for (int v = 0; v < kNumVoices; ++v)
            if (rendered[v] && voices[v].stage == kStageSwell) return true;
        return false;
    }

    // Every rendered voice over the chunk into chunk.voiceOut (operator_render.h).
    void renderVoices(const bool* rendered, int frames, ChunkValues& chunk, const AlgorithmSwitch& algorithms,
                      bool toneActive) {
        ChunkVoices cv{};
        for (int v = 0; v < kNumVoices; ++v) {
            const Voice& voice = voices[v];
            cv.rendered[v] = rendered[v];
            for (int st = 0; st < 4; ++st) cv.inStage[st][v] = rendered[v] && voice.stage == st;
            cv.fromDecay[v] = voice.fromDecay;
            cv.seedTone[v] = rendered[v] && voice.toneClear;
        }
        cv.releaseCoeff = releaseCoeff;
        for (int op = 0; op < kNumOps; ++op) cv.decayCoeff[op] = decayCoeff[op];
        cv.dcR = dcR;
        cv.voiceNorm = voiceNorm;
        const bool firstTwo = !rendered[2] && !rendered[3];
        signals.run(0, [&](auto& s) {
            if (firstTwo)
                renderer.render<2>(s, cv, algorithms, chunk, frames, toneActive);
            else
                renderer.render<4>(s, cv, algorithms, chunk, frames, toneActive);
        });
        for (int v = 0; v < kNumVoices; ++v) {
            if (!rendered[v]) continue;
            if (cv.swellEnded[v]) voices[v].stage = kStageDecay;
            if (toneActive) voices[v].toneClear = false;
        }
    }

    // The rendered voices' phases wrapped, and a release that reached silence made idle.
    void endChunk(const bool* rendered) {
        Signal& s = signal();
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            for (int op = 0; op < kNumOps; ++op) {
                const double p = s.phase[op].get(v);
                s.phase[op].set(v, p - std::floor(p));
            }
            if (rendered[v] && voice.stage == kStageRelease && allEnvelopesZero(v)) {
                voice.stage = kStageIdle;
                s.level[v] = 0.0f;
            }
        }
    }

    // Whether a block with this count and gate leaves every voice silent: none swells or is struck, and every
    // operator envelope is at 0, so no voice is rendered, whatever the routing.
    bool silentThrough(int count, bool gateOn) const {
        for (int v = 0; v < kNumVoices; ++v) {
            const Voice& voice = voices[v];
            if (voice.stage == kStageSwell || !allEnvelopesZero(v)) return false;
            if (strikes(voice, v, count, gateOn)) return false;
        }
        return true;
    }

    // A chunk in which no voice sounds: each is advanced in closed form and, as after a chunk that rendered
    // none, keeps no feedback history, DC or Tone state.
    void restChunk(int frames) {
        for (int v = 0; v < kNumVoices; ++v) advanceSilent(v, frames);
        Signal& s = signal();
        using T = decltype(s.fb1);
        s.fb1 = s.fb2 = s.dcX1 = s.dcY1 = s.tone.ic1eq = s.tone.ic2eq = T();
    }

    // Voice v's gains into the layout channels, stepped once per sample.
    zel::Ramps<zel::kMaxLayoutChannels>& pan(int v) { return voices[v].pan; }

private:
    using Signal = VoiceGroups::Group;
    Signal& signal() { return signals.group(0); }
    const Signal& signal() const { return signals.group(0); }

    // ---- Operators, per block ----

    // Increments, modulation indices and carrier gains for the block. Indices are capped so that the highest
    // strong sideband of every carrier stays below 0.45 x sampleRate, and carriers fade out between 0.40 and
    // 0.45 x sampleRate, so nothing folds back.
    void setupOperators(int v, const VoiceBlock& b, const AlgorithmSwitch& algorithms) {
        const Voice& voice = voices[v];
        Signal& s = signal();
        const int frames = b.frames;
        const float nyquistGuard = 0.45f * sampleRate;
        float freq[kNumOps];
        float level[kNumOps];
        float motion[kNumOps];
        for (int op = 0; op < kNumOps; ++op) {
            freq[op] = std::exp2(b.rootLog + voice.intervalLog + b.ratioLog[op]);
            const float target = freq[op] / sampleRate;
            if (b.restarting) {
                s.increment[op][v] = target;
                s.incrementStep[op][v] = 0.0f;
            } else {
                s.incrementStep[op][v] =
                    frames > 0 ? (target - s.increment[op][v]) / static_cast<float>(frames) : 0.0f;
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
                    s.index[slot][op].snap(v, index);
                    s.carrierGain[slot][op].snap(v, gain);
                } else {
                    s.index[slot][op].setTarget(v, index, frames);
                    s.carrierGain[slot][op].setTarget(v, gain, frames);
                }
            }
        }
    }

    // ---- Gate, voice count and the fan ----

    // A rise of the gate (or a voice joining the count) swells every operator from where it stands; a fall (or
    // a voice leaving) releases.
    void gateVoice(int v, int count, bool gateOn) {
        Voice& voice = voices[v];
        Signal& s = signal();
        const bool inCount = v < count;
        if (strikes(voice, v, count, gateOn)) {
            for (int op = 0; op < kNumOps; ++op) s.swellFrom[op][v] = s.env[op][v];
            s.levelFrom[v] = s.level[v];
            s.swellPos[v] = 0.0f;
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

    // A rise of the gate strikes every voice in the count; a voice joining the count is struck on its own.
    bool strikes(const Voice& voice, int v, int count, bool gateOn) const {
        return gateOn && v < count && (!gateWasOn || !voice.wasActive);
    }

    // A count change moves the sounding voices to their new places with the Attack swell (more voices) or
    // the Release fall (fewer), rather than jumping.
    void startRefan(int count) {
        for (int v = 0; v < count; ++v) {
            Voice& voice = voices[v];
            if (signal().level[v] <= 0.0f) {
                voice.fanMix = 1.0f;
                continue;
            }
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) voice.fanFrom[ch] = voice.pan.target(ch);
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
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) voice.pan.snap(ch, gains[ch]);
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
                voice.pan.snap(ch, gains[ch]);
            else
                voice.pan.setTarget(ch, gains[ch], frames);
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
            const float s = renderer.sine().read(voice.fanPos * 0.25f);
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

    // ---- Voices not rendered ----

    bool carrierSounds(int v, int carriers) const {
        for (int op = 0; op < kNumOps; ++op)
            if ((carriers & (1 << op)) && signal().env[op][v] > 0.0f) return true;
        return false;
    }

    bool allEnvelopesZero(int v) const {
        for (int op = 0; op < kNumOps; ++op)
            if (signal().env[op][v] != 0.0f) return false;
        return true;
    }

    static float flushEnv(float e) { return e < kEnvFloor ? 0.0f : e; }

    // A voice nobody hears costs one closed-form step per chunk: its phases, increments and envelopes land
    // where k single steps would have taken them.
    void advanceSilent(int v, int k) {
        Voice& voice = voices[v];
        Signal& s = signal();
        const double kd = k;
        for (int op = 0; op < kNumOps; ++op) {
            const double p =
                s.phase[op].get(v) + kd * s.increment[op][v] + s.incrementStep[op][v] * kd * (kd - 1.0) * 0.5;
            s.phase[op].set(v, p - std::floor(p));
            s.increment[op][v] += static_cast<float>(k) * s.incrementStep[op][v];
        }
        const float kf = static_cast<float>(k);
        if (voice.stage == kStageDecay) {
            for (int op = 0; op < kNumOps; ++op)
                if (s.env[op][v] > 0.0f && decayCoeff[op] < 1.0f)
                    s.env[op][v] = flushEnv(s.env[op][v] * std::pow(decayCoeff[op], kf));
        } else if (voice.stage == kStageRelease) {
            for (int op = 0; op < kNumOps; ++op) {
                const float factor = releaseCoeff * (voice.fromDecay ? decayCoeff[op] : 1.0f);
                if (s.env[op][v] > 0.0f && factor < 1.0f)
                    s.env[op][v] = flushEnv(s.env[op][v] * std::pow(factor, kf));
            }
            if (s.level[v] > 0.0f) s.level[v] = flushEnv(s.level[v] * std::pow(releaseCoeff, kf));
            if (allEnvelopesZero(v)) {
                voice.stage = kStageIdle;
                s.level[v] = 0.0f;
            }
        }
    }

    VoiceRenderer renderer;
    float sampleRate = 48000.0f;
    float dcR = 0.0f;
    VoiceGroups signals;  // what the voices keep from sample to sample, voice v in lane v
    Voice voices[kNumVoices];
    float attackSamples = 1.0f;
    float releaseCoeff = 0.0f;
    float decayCoeff[kNumOps] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool gateWasOn = false;
    int prevCount = 2;
    float voiceNorm = 0.70710677f;
};

}  // namespace fm
