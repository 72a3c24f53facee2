// The Vowel's voices and their singers: what each keeps between control ticks, and how the voices are summed into
// the channels. A voice is one line of the chord with its own place, vowel wander, tract and level normaliser;
// each voice is sung by up to three singers with their own vibrato, pitch wander and breath.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "formants.h"
#include "glottal.h"
#include "zel_fmod_plugin.h"

namespace zel::vowel {

constexpr int kSingers = 3;
constexpr int kTick = 16;
constexpr uint32_t kGolden = 0x9E3779B9u;
using zel::kPi;

// The voices' places on the arc in [-1, 1], by number of voices.
inline constexpr float kSlots[kMaxVoices][kMaxVoices] = {
    {0.0f, 0.0f, 0.0f, 0.0f},
    {-1.0f, 1.0f, 0.0f, 0.0f},
    {-1.0f, 1.0f, 0.0f, 0.0f},
    {-1.0f, 1.0f, -0.33333f, 0.33333f},
};

// A random curve from one value in [-1, 1) to the next every 1 / rate seconds, raised-cosine shaped.
struct SmoothRandom {
    float from = 0.0f;
    float to = 0.0f;
    float phase = 0.0f;
    float rate = 0.0f;

    // The curve dt seconds on; a new value is drawn each time it arrives.
    void advance(float dt, zel::Xorshift32& rng) {
        phase += dt * rate;
        if (phase >= 1.0f) {
            phase -= std::floor(phase);
            from = to;
            to = rng.bipolar();
        }
    }
    float value() const { return from + (to - from) * (0.5f - 0.5f * std::cos(kPi * phase)); }
};

// 2^x of a value that mostly holds still from one tick to the next (a settled pitch), worked out again only when
// it moves.
struct HeldExp2 {
    float x = std::numeric_limits<float>::quiet_NaN();
    float y = 0.0f;
    float of(float at) {
        if (!(at == x)) {
            x = at;
            y = std::exp2(at);
        }
        return y;
    }
};

// One singer of a voice: the middle one always sings, the outer two are faded in by Ensemble, detuned up to
// 15 cents either way, each with its own vibrato and pitch wander.
struct Singer {
    float phase = 0.0f;  // position in the glottal period
    float incStart = 0.0f;
    float incEnd = 0.0f;
    TablePick pick{};
    double vibPhase = 0.0;
    float vibRateFactor = 1.0f;
    SmoothRandom wander[3];  // 0 varies the vibrato depth, 1 and 2 the pitch
    zel::Xorshift32 noiseRng;
    zel::Xorshift32 wanderRng;
    float breathLow = 0.0f;
    bool active = false;
};

struct Voice {
    Singer singers[kSingers];
    float tunedFreq[kFormants] = {};
    float tunedBw[kFormants] = {};
    float freq[kFormants] = {};
    float bw[kFormants] = {};
    float airFreq[kAirPeaks] = {};
    float airBw[kAirPeaks] = {};
    // The inputs of the last normalisation, for the change test.
    float lastF0 = 0.0f, lastLogF0 = 0.0f, lastEffort = 0.0f, lastVibDepth = 0.0f, lastAirGain = 0.0f;
    float lastFreq[kFormants] = {};
    float lastBw[kFormants] = {};
    float chordLog = 0.0f;  // offset from the root in octaves
    float chordLogTarget = 0.0f;
    float partWeights[kParts] = {};
    int part = 1;
    float fade = 0.0f;   // presence, 300 ms either way when Voices changes
    float onset = 0.0f;  // 5 ms fade-in after activation
    float azimuth = 0.0f;
    float gainsNew[zel::kMaxLayoutChannels] = {};
    float gainsOld[zel::kMaxLayoutChannels] = {};
    // The normaliser's gains; the sample loop interpolates from start to end over a tick.
    float pulseGain = 0.0f, noiseGain = 0.0f, pulseTarget = 0.0f, noiseTarget = 0.0f;
    float pulseEnd = 0.0f, noiseEnd = 0.0f, pulseStart = 0.0f, noiseStart = 0.0f;
    float stateDecay = 1.0f;
    float f0 = 0.0f;  // hertz, clamped
    float logF0Sm = 0.0f;
    HeldExp2 pitch;    // of the voice's pitch in log2 hertz
    HeldExp2 pitchSm;  // of logF0Sm
    zel::Xorshift32 rng;  // the vowel drift's stream
    float driftFrom = 0.0f, driftTo = 0.0f, driftPos = 0.0f, driftPeriod = 4.0f;
    bool active = false;
    bool firstTick = true;
    // Where gainsNew were last computed for: a voice standing still in the same layout keeps them.
    float pannedAzimuth = 0.0f;
    const zel::Layout* pannedLayout = nullptr;
};

// Draws a just-cleared singer's streams, vibrato and wanders from its own seed.
inline void seedSinger(Singer& singer, int v, int s) {
    static constexpr float kWanderRates[3] = {0.25f, 0.7f, 2.5f};
    const uint32_t id = static_cast<uint32_t>(v) * kGolden + static_cast<uint32_t>(s) * 0x632BE5ABu;
    singer.noiseRng.seed(zel::lowbias32(id + 0x7E1C9A3Fu));
    zel::Xorshift32 r;
    r.seed(zel::lowbias32(id + 0x040864B6u));
    if (v == 0 && s == 1) {
        // The first voice's middle singer starts the choir on a clean downbeat.
        singer.vibPhase = 0.0;
        singer.vibRateFactor = 1.0f;
        singer.phase = 0.0f;
    } else {
        singer.vibPhase = r.uniform();
        singer.vibRateFactor = 1.0f + 0.06f * r.bipolar();
        singer.phase = r.uniform();
    }
    for (int w = 0; w < 3; ++w) {
        SmoothRandom& wander = singer.wander[w];
        wander.from = r.bipolar();
        wander.to = r.bipolar();
        wander.phase = r.uniform();
        wander.rate = (0.85f + 0.3f * r.uniform()) * kWanderRates[w];
    }
    singer.wanderRng = r;
}

// ---- What a voice and its singers move at every control tick, heard or not ----

// A part change crossfades the formant tables over 400 ms (`step` per tick), the weights kept summing to 1.
inline void stepPartWeights(Voice& voice, float step) {
    float sum = 0.0f;
    for (int q = 0; q < kParts; ++q) {
        float& w = voice.partWeights[q];
        w = q == voice.part ? zel::lesser(w + step, 1.0f) : zel::greater(w - step, 0.0f);
        sum += w;
    }
    if (sum > 0.0f)
        for (float& w : voice.partWeights) w /= sum;
}

// The voice's own slow vowel wander: a new place every 4 to 9 s.
inline void moveDrift(Voice& voice, float dt) {
    voice.driftPos += dt / voice.driftPeriod;
    if (voice.driftPos >= 1.0f) {
        voice.driftPos -= std::floor(voice.driftPos);
        voice.driftFrom = voice.driftTo;
        voice.driftTo = voice.rng.bipolar();
        voice.driftPeriod = 4.0f + 5.0f * voice.rng.uniform();
    }
}

// The voice's vowel position: Vowel plus its wander, `drift` of one vowel either way (0 to 1), reflected at both
// ends rather than clamped.
inline float driftedVowel(const Voice& voice, float vowel, float drift) {
    const float curve = 0.5f - 0.5f * std::cos(kPi * voice.driftPos);
    float position = vowel + 25.0f * drift * (voice.driftFrom + (voice.driftTo - voice.driftFrom) * curve);
    position = std::fabs(position);
    if (position > 100.0f) position = 200.0f - position;
    return position;
}

// A singer's slow motions over one tick: its three wanders and its vibrato's phase at `vibRate` hertz. False for
// an outer singer that Ensemble (0 to 1) has silenced, whose motions then hold.
inline bool moveSinger(Singer& singer, int s, float ensemble, float vibRate, float dt) {
    if (s != 1 && ensemble < 1e-4f) {
        singer.active = false;
        return false;
    }
    singer.wander[0].advance(dt, singer.wanderRng);
    singer.wander[2].advance(dt, singer.wanderRng);
    singer.wander[1].advance(dt, singer.wanderRng);
    singer.vibPhase +=
        static_cast<double>(vibRate) * static_cast<double>(singer.vibRateFactor) * static_cast<double>(dt);
    singer.vibPhase -= std::floor(singer.vibPhase);
    return true;
}

// The voices of a segment summed into the channels of the layout (and of the old one in a crossfade) and into
// the mono sum the LFE send takes, each voice under the envelope and its presence: four samples to a vector,
// sample 4g + k in lane k of group g.
struct ChoirMix {
    using Sample = Tracts::Sample;
    Sample accNew[kTick / 4][zel::kMaxLayoutChannels];
    Sample accOld[kTick / 4][zel::kMaxLayoutChannels];
    Sample mono[kTick / 4];
};

// Four samples at a time: each voice's four samples turned into one vector, then summed over the sounding voices
// in their order, so that every channel adds up as it would sample by sample.
inline void mixVoices(const Voice (&voices)[kMaxVoices], const Tracts::Sample (&sung)[kTick],
                      const float (&env)[kTick], int count, int newChannels, int oldChannels, ChoirMix& mix) {
    using Sample = Tracts::Sample;
    static_assert(kTick % 4 == 0 && zel::kLanes == kMaxVoices, "four samples of four voices");
    Sample fade = zel::filled<Sample>(0.0f);
    for (int v = 0; v < kMaxVoices; ++v) fade[v] = voices[v].fade;
    for (int j = 0; j < count; j += 4) {
        Sample z[4];  // after the turn, z[v] holds voice v at samples j to j + 3
        for (int k = 0; k < 4; ++k) {
            const int at = std::min(j + k, count - 1);
            z[k] = sung[at] * env[at] * fade;
        }
        zel::transpose(z[0], z[1], z[2], z[3]);
        Sample& mono = mix.mono[j / 4];
        Sample(&accNew)[zel::kMaxLayoutChannels] = mix.accNew[j / 4];
        Sample(&accOld)[zel::kMaxLayoutChannels] = mix.accOld[j / 4];
        mono = zel::filled<Sample>(0.0f);
        for (int c = 0; c < newChannels; ++c) accNew[c] = zel::filled<Sample>(0.0f);
        for (int c = 0; c < oldChannels; ++c) accOld[c] = zel::filled<Sample>(0.0f);
        for (int v = 0; v < kMaxVoices; ++v) {
            const Voice& voice = voices[v];
            if (!voice.active) continue;
            mono += z[v];
            for (int c = 0; c < newChannels; ++c) accNew[c] += z[v] * voice.gainsNew[c];
            for (int c = 0; c < oldChannels; ++c) accOld[c] += z[v] * voice.gainsOld[c];
        }
    }
}

}  // namespace zel::vowel
