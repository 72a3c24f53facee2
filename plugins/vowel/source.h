// The Vowel's source at the sample rate: for one voice at a time over a segment of a control tick, its singers'
// glottal pulses read from their picked tables and their gated breath noise, weighted by their place in the
// ensemble, then the voice's 5 ms onset. What the control tick decided (the tables, the increments, the gains,
// the breath law) is only interpolated here.
#pragma once

#include <cmath>

#include "formants.h"
#include "glottal.h"
#include "voice.h"
#include "zel_fmod_plugin.h"

namespace zel::vowel {

// The laws the control tick set for the source: the outer singers' weight, the breath's gating and filter,
// and the onset's step.
struct SourceLaw {
    float ensemble;     // the outer singers' weight, 0 to 1
    float openPhase;    // the open phase's end, as a fraction of the glottal period
    float closedDepth;  // how far the breath dips in the closed phase
    float breathC;      // the breath noise's 200 Hz one-pole coefficient
    float onsetStep;    // the onset's step per sample
};

struct VoiceSource {
    SourceLaw law{};
    float phases[kSingers][kTick] = {};  // a segment's phases of each singer of the voice being sung

    // One voice's source over samples first .. first + count - 1 of the tick, into its place in the sample of every voice: the singers'
    // pulses and breath, weighted by their place in the ensemble, then the 5 ms onset. Each singer runs the
    // whole segment at once, its phases first, then the table reads, so the interpolation runs as vector code.
    void sing(Voice& voice, int v, int first, int count, Tracts::Sample (&source)[kTick]) {
        const bool pulseOn = voice.pulseEnd > 1e-7f || voice.pulseStart > 1e-7f;
        const bool noiseOn = voice.noiseEnd > 1e-7f || voice.noiseStart > 1e-7f;
        const float closedNoise = 1.0f - law.closedDepth;
        float gp[kTick];
        float gn[kTick];
        for (int j = 0; j < count; ++j) {
            const float e = static_cast<float>(first + j + 1) * (1.0f / kTick);
            gp[j] = voice.pulseStart + (voice.pulseEnd - voice.pulseStart) * e;
            gn[j] = voice.noiseStart + (voice.noiseEnd - voice.noiseStart) * e;
        }
        // The singers' breath streams are independent: run side by side, their one-pole recursions overlap.
        int breathing = 0;
        zel::Xorshift32 rng[kSingers];
        float low[kSingers];
        float weight[kSingers];
        int who[kSingers];
        for (int s = 0; s < kSingers; ++s) {
            Singer& singer = voice.singers[s];
            if (!singer.active) continue;
            const float w = s == 1 ? 1.0f : law.ensemble;
            const float incStep = (singer.incEnd - singer.incStart) * (1.0f / kTick);
            float phase = singer.phase;
            float* at = phases[s];
            for (int j = 0; j < count; ++j) {
                phase += singer.incStart + incStep * static_cast<float>(first + j);
                if (phase >= 1.0f) {
                    phase -= 1.0f;  // an increment stays below 0.2, so one period is all there is to drop
                    if (phase >= 1.0f) phase -= std::floor(phase);
                }
                at[j] = phase;
            }
            singer.phase = phase;
            if (pulseOn) {
                float y[kTick];
                readPulse(singer.pick, phases[s], count, gp, y);
                for (int j = 0; j < count; ++j) source[j][v] += y[j] * w;
            }
            rng[breathing] = singer.noiseRng;
            low[breathing] = singer.breathLow;
            weight[breathing] = w;
            who[breathing] = s;
            ++breathing;
        }
        if (noiseOn) {
            if (breathing == kSingers) {
                breathe<kSingers>(rng, low, weight, who, count, closedNoise, gn, source, v);
            } else {
                for (int b = 0; b < breathing; ++b)
                    breathe<1>(rng + b, low + b, weight + b, who + b, count, closedNoise, gn, source, v);
            }
            for (int b = 0; b < breathing; ++b) {
                voice.singers[who[b]].noiseRng = rng[b];
                voice.singers[who[b]].breathLow = low[b];
            }
        }
        for (int j = 0; j < count && voice.onset < 1.0f; ++j) {
            source[j][v] *= voice.onset;
            voice.onset = std::fmin(1.0f, voice.onset + law.onsetStep);
        }
    }

private:
    // The breath of N singers of the list: white noise less its 200 Hz low-pass, full in the open phase and
    // dipped in the closed one. With all three at once their one-pole recursions run side by side.
    template <int N>
    void breathe(zel::Xorshift32* rng, float* low, const float* weight, const int* who, int count, float closedNoise,
                 const float (&gn)[kTick], Tracts::Sample (&source)[kTick], int v) const {
        for (int j = 0; j < count; ++j) {
            float sum = 0.0f;
            for (int b = 0; b < N; ++b) {
                const float white = rng[b].bipolar() * 1.7320508f;
                low[b] += (white - low[b]) * law.breathC;
                sum += (white - low[b]) * (phases[who[b]][j] < law.openPhase ? 1.0f : closedNoise) * weight[b];
            }
            source[j][v] += sum * gn[j];
        }
    }

    // The pulse at each phase, times its gain: the picked tables' four points are blended first (Hermite
    // interpolation is linear in its points), then interpolated once.
    static void readPulse(const TablePick& pick, const float* phase, int count, const float (&gain)[kTick],
                          float (&y)[kTick]) {
        int index[kTick];
        float t[kTick];
        for (int j = 0; j < count; ++j) {
            const float p = phase[j] * static_cast<float>(kTableSize);
            int i = static_cast<int>(p);
            i = i > kTableSize - 1 ? kTableSize - 1 : i;
            index[j] = i;
            t[j] = p - static_cast<float>(i);
        }
        float xm1[kTick] = {};
        float x0[kTick] = {};
        float x1[kTick] = {};
        float x2[kTick] = {};
        for (int q = 0; q < pick.count; ++q) {
            const float* tab = pick.tables[q];
            const float w = pick.weights[q];
            for (int j = 0; j < count; ++j) {
                const float* at = tab + index[j];
                xm1[j] += w * at[0];
                x0[j] += w * at[1];
                x1[j] += w * at[2];
                x2[j] += w * at[3];
            }
        }
        for (int j = 0; j < count; ++j) y[j] = gain[j] * zel::hermite4(xm1[j], x0[j], x1[j], x2[j], t[j]);
    }
};

}  // namespace zel::vowel
