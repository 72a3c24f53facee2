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
// the voices fill the normaliser and their outputs.
struct ChunkValues {
    float rate[zel::kRenderChunk], gain[zel::kRenderChunk], feedback[zel::kRenderChunk];
    float lfeGain[zel::kRenderChunk], toneBlend[zel::kRenderChunk], crossfade[zel::kRenderChunk];
    float norm[zel::kRenderChunk];
    zel::SvfCoefs tone[zel::kRenderChunk];
    float voiceOut[kNumVoices][zel::kRenderChunk];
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

    // The normaliser per sample, from the voice levels after each sample's envelope step. Levels only move
    // while a rendered voice swells or releases: then the envelopes are stepped ahead on copies of the voices.
    void setLoudnessNorm(const bool* rendered, int frames, ChunkValues& chunk) const {
        float levels[kNumVoices];
        bool levelsMove = false;
        for (int v = 0; v < kNumVoices; ++v) {
            levels[v] = voices[v].level;
            levelsMove |= rendered[v] && (voices[v].stage == kStageSwell || voices[v].stage == kStageRelease);
        }
        if (!levelsMove) {
            std::fill(chunk.norm, chunk.norm + frames, loudnessNorm(levels));
            return;
        }
        Voice ahead[kNumVoices];
        for (int v = 0; v < kNumVoices; ++v)
            if (rendered[v]) ahead[v] = voices[v];
        for (int f = 0; f < frames; ++f) {
            for (int v = 0; v < kNumVoices; ++v) {
                if (!rendered[v]) continue;
                stepEnvelopes(ahead[v], chunk.rate[f]);
                levels[v] = ahead[v].level;
            }
            chunk.norm[f] = loudnessNorm(levels);
        }
    }

    // One rendered voice over the chunk into chunk.voiceOut: envelopes, FM, DC blocker, clip, Tone (while
    // toneActive) and the normaliser.
    void renderVoice(int v, int frames, ChunkValues& chunk, const AlgorithmSwitch& algorithms, bool toneActive) {
        const Routing& now = algorithms.now();
        const Routing& before = algorithms.before();
        float* y = chunk.voiceOut[v];
        Voice voice = voices[v];  // a local copy the compiler can keep in registers: nothing else can alias it
        for (int f = 0; f < frames; ++f) {
            stepEnvelopes(voice, chunk.rate[f]);
            const float x = fmSample(voice, now, before, algorithms, chunk.feedback[f], chunk.crossfade[f]);
            float out = 2.0f * zel::softClip(voice.dc.tick(x, dcR) * 0.5f);
            if (toneActive) {
                if (voice.toneClear) {  // start from the signal, not from a stale state
                    voice.tone.startAt(out);
                    voice.toneClear = false;
                }
                const float lp = voice.tone.tick(out, chunk.tone[f]).low;
                out += (lp - out) * chunk.toneBlend[f];
            }
            y[f] = out * chunk.norm[f];
        }
        voices[v] = voice;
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

    // ---- Per sample ----

    // The shared sine table read with linear interpolation, x in cycles. Ten of these per voice and sample are
    // most of the instrument's cost, so the floor avoids float-int conversions: adding 1.5 x 2^23 rounds
    // u - 0.5 to an integer (the floor of u; an exact integer u may come out one lower with a fraction of 1,
    // which reads the same point) and leaves that integer in the low mantissa bits. Scaling by the table size is
    // exact, so this is the same read as flooring x first. Holds for |x| below 1024 cycles; modulated
    // arguments stay within a few.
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

    void stepEnvelopes(Voice& voice, float rate) const {
        switch (voice.stage) {
            case kStageSwell:
                if (voice.swellPos < 1.0f) {
                    float s = sine(voice.swellPos * 0.25f);
                    s *= s;
                    for (int op = 0; op < kNumOps; ++op)
                        voice.env[op] = (1.0f - voice.swellFrom[op]) * s + voice.swellFrom[op];
                    voice.level = (1.0f - voice.levelFrom) * s + voice.levelFrom;
                    voice.swellPos += rate;
                } else {
                    for (float& e : voice.env) e = 1.0f;
                    voice.level = 1.0f;
                    voice.stage = kStageDecay;
                }
                break;
            case kStageDecay:
                for (int op = 0; op < kNumOps; ++op) voice.env[op] = flushEnv(voice.env[op] * decayCoeff[op]);
                break;
            case kStageRelease:
                for (int op = 0; op < kNumOps; ++op) {
                    const float factor = releaseCoeff * (voice.fromDecay ? decayCoeff[op] : 1.0f);
                    voice.env[op] = flushEnv(voice.env[op] * factor);
                }
                voice.level = flushEnv(voice.level * releaseCoeff);
                break;
            default: break;
        }
    }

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

    // One sample of a voice's FM: operator 4 with its feedback, then the routing of the current slot, and of
    // the previous one while an algorithm change crossfades (xf the crossfade position).
    float fmSample(Voice& voice, const Routing& now, const Routing& before, const AlgorithmSwitch& algorithms,
                   float fb, float xf) const {
        const float o4 = sine((voice.fb1 + voice.fb2) * fb + static_cast<float>(voice.phase[3]));
        voice.fb2 = voice.fb1;
        voice.fb1 = o4;
        float y = slotSample(voice, algorithms.currentSlot(), now, o4);
        if (algorithms.fading()) {
            const float old = slotSample(voice, algorithms.previousSlot(), before, o4);
            y = (1.0f - xf) * old + xf * y;
        }
        for (int op = 0; op < kNumOps; ++op) {
            voice.phase[op] += static_cast<double>(voice.increment[op]);
            if (voice.phase[op] >= 1.0) voice.phase[op] -= 1.0;
            voice.increment[op] += voice.incrementStep[op];
        }
        return y;
    }

    float slotSample(Voice& voice, int slot, const Routing& r, float o4) const {
        float depth[kNumOps];
        for (int op = 0; op < kNumOps; ++op) depth[op] = voice.env[op] * voice.indexRamp[slot][op].next() * kInvTwoPi;
        const float m4 = o4 * depth[3];
        const float o3 = sine(static_cast<float>(voice.phase[2]) + r.w[2][3] * m4);
        const float m3 = o3 * depth[2];
        const float o2 = sine(static_cast<float>(voice.phase[1]) + r.w[1][2] * m3 + r.w[1][3] * m4);
        const float o1 = sine(static_cast<float>(voice.phase[0]) + r.w[0][1] * o2 * depth[1] + r.w[0][2] * m3 +
                              r.w[0][3] * m4);
        const float out[kNumOps] = {o1, o2, o3, o4};
        float y = 0.0f;
        for (int op = 0; op < kNumOps; ++op) y += voice.env[op] * voice.carrierGain[slot][op].next() * out[op];
        return y;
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
