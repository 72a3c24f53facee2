// The Vowel's source at the sample rate: for one voice at a time over a segment of a control tick, its singers'
// glottal pulses read from their picked tables and their gated breath noise, weighted by their place in the
// ensemble, then the voice's 5 ms onset. What the control tick decided (the tables, the increments, the gains,
// the breath law) is only interpolated here.
#pragma once

#include <algorithm>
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

// A table of silence for the reads a voice does not make, so that every voice reads the same number of tables.
inline constexpr float kSilentTable[kTableStride] = {};

// The source of every voice at once, voice v in lane v of the sample type: a voice that is off, a singer who is
// not singing and a pulse or breath with no gain add exactly nothing to their voice, and their phases and streams
// stay where they were.
struct ChoirSource {
    using Sample = Tracts::Sample;
    using Mask = zel::MaskFor<Sample>;

    SourceLaw law{};

    // Samples first .. first + count - 1 of the tick: the singers' pulses and breath, weighted by their place
    // in the ensemble, then the 5 ms onset. Each singer runs the whole segment at once, its phases first, then
    // the table reads, then its breath.
    ZEL_WIDE_LOOPS void sing(Voice (&voices)[kMaxVoices], int first, int count, Sample (&source)[kTick]) {
        bool sounding[kMaxVoices];
        bool pulseOn[kMaxVoices];
        bool noiseOn[kMaxVoices];
        bool any = false;
        Sample pulseStart, pulseEnd, noiseStart, noiseEnd;
        for (int v = 0; v < kMaxVoices; ++v) {
            const Voice& voice = voices[v];
            sounding[v] = voice.active;
            pulseOn[v] = voice.active && (voice.pulseEnd > 1e-7f || voice.pulseStart > 1e-7f);
            noiseOn[v] = voice.active && (voice.noiseEnd > 1e-7f || voice.noiseStart > 1e-7f);
            any = any || voice.active;
            pulseStart[v] = pulseOn[v] ? voice.pulseStart : 0.0f;
            pulseEnd[v] = pulseOn[v] ? voice.pulseEnd : 0.0f;
            noiseStart[v] = noiseOn[v] ? voice.noiseStart : 0.0f;
            noiseEnd[v] = noiseOn[v] ? voice.noiseEnd : 0.0f;
        }
        if (!any) return;
        Sample gp[kTick];
        Sample gn[kTick];
        for (int j = 0; j < count; ++j) {
            const float e = static_cast<float>(first + j + 1) * (1.0f / kTick);
            gp[j] = pulseStart + (pulseEnd - pulseStart) * e;
            gn[j] = noiseStart + (noiseEnd - noiseStart) * e;
        }
        const Sample zero = zel::filled<Sample>(0.0f);
        const Sample closedNoise = zel::filled<Sample>(1.0f - law.closedDepth);
        const Sample openPhase = zel::filled<Sample>(law.openPhase);
        Sample breath[kTick];
        for (int j = 0; j < count; ++j) breath[j] = zero;
        bool breathing = false;
        for (int s = 0; s < kSingers; ++s) {
            bool singing[kMaxVoices];
            bool singingPulse[kMaxVoices];
            bool singingBreath[kMaxVoices];
            bool anySinging = false, anyPulse = false, anyBreath = false;
            for (int v = 0; v < kMaxVoices; ++v) {
                singing[v] = sounding[v] && voices[v].singers[s].active;
                singingPulse[v] = singing[v] && pulseOn[v];
                singingBreath[v] = singing[v] && noiseOn[v];
                anySinging = anySinging || singing[v];
                anyPulse = anyPulse || singingPulse[v];
                anyBreath = anyBreath || singingBreath[v];
            }
            if (!anySinging) continue;
            const float w = s == 1 ? 1.0f : law.ensemble;

            Sample phase[kTick];
            advance(voices, s, singing, first, count, phase);
            if (anyPulse) {
                Sample y[kTick];
                readPulse(voices, s, singingPulse, phase, count, gp, y);
                for (int j = 0; j < count; ++j) source[j] += y[j] * w;
            }
            if (anyBreath) {
                breathing = true;
                breathe(voices, s, singingBreath, phase, count, w, openPhase, closedNoise, breath);
            }
        }
        if (breathing)
            for (int j = 0; j < count; ++j) source[j] += breath[j] * gn[j];
        for (int v = 0; v < kMaxVoices; ++v) {
            Voice& voice = voices[v];
            if (!sounding[v]) continue;
            for (int j = 0; j < count && voice.onset < 1.0f; ++j) {
                source[j][v] *= voice.onset;
                voice.onset = std::fmin(1.0f, voice.onset + law.onsetStep);
            }
        }
    }

private:
    // Singer s of every voice through the segment: its phase at each sample, kept by the singers who sing.
    static void advance(Voice (&voices)[kMaxVoices], int s, const bool (&singing)[kMaxVoices], int first, int count,
                        Sample (&phase)[kTick]) {
        Sample at, incStart, incStep;
        for (int v = 0; v < kMaxVoices; ++v) {
            const Singer& singer = voices[v].singers[s];
            at[v] = singer.phase;
            incStart[v] = singing[v] ? singer.incStart : 0.0f;
            incStep[v] = singing[v] ? (singer.incEnd - singer.incStart) * (1.0f / kTick) : 0.0f;
        }
        const Sample one = zel::filled<Sample>(1.0f);
        for (int j = 0; j < count; ++j) {
            at += incStart + incStep * static_cast<float>(first + j);
            // An increment stays below 0.2, so one period is all there is to drop.
            at = zel::select(zel::lessEqual(one, at), at - 1.0f, at);
            if (zel::anyLane(zel::lessEqual(one, at)))
                for (int v = 0; v < kMaxVoices; ++v)
                    if (at[v] >= 1.0f) at[v] -= std::floor(at[v]);
            phase[j] = at;
        }
        for (int v = 0; v < kMaxVoices; ++v)
            if (singing[v]) voices[v].singers[s].phase = at[v];
    }

    // The breath of singer s of every voice, added into `breath`: white noise less its 200 Hz low-pass, full in
    // the open phase and dipped in the closed one.
    void breathe(Voice (&voices)[kMaxVoices], int s, const bool (&singing)[kMaxVoices], const Sample (&phase)[kTick],
                 int count, float weight, Sample openPhase, Sample closedNoise, Sample (&breath)[kTick]) const {
        zel::XorshiftLanes rng;
        Sample low;
        for (int v = 0; v < kMaxVoices; ++v) {
            rng.load(v, voices[v].singers[s].noiseRng);
            low[v] = voices[v].singers[s].breathLow;
        }
        const Mask heard = zel::maskAt<Sample>(singing);
        const Sample zero = zel::filled<Sample>(0.0f);
        for (int j = 0; j < count; ++j) {
            const Sample white = rng.bipolar() * 1.7320508f;
            low += (white - low) * law.breathC;
            const Sample gate = zel::select(zel::lessThan(phase[j], openPhase), zel::filled<Sample>(1.0f), closedNoise);
            breath[j] += zel::select(heard, (white - low) * gate * weight, zero);
        }
        for (int v = 0; v < kMaxVoices; ++v)
            if (singing[v]) {
                rng.store(v, voices[v].singers[s].noiseRng);
                voices[v].singers[s].breathLow = low[v];
            }
    }

    // The pulse of singer s of every voice at each phase, times its gain: the picked tables' four points are
    // blended first (Hermite interpolation is linear in its points), then interpolated once. A voice that picked
    // fewer tables reads silence, with no weight, for the rest; the voices above the last one singing read nothing
    // at all, their points left at the 0 that silence would give them.
    ZEL_KERNEL_INLINE static void readPulse(const Voice (&voices)[kMaxVoices], int s,
                                            const bool (&singing)[kMaxVoices], const Sample (&phase)[kTick],
                                            int count, const Sample (&gain)[kTick], Sample (&y)[kTick]) {
        Reads r;
        r.count = 1;  // at least one, of silence if need be
        int live = 1;
        for (int v = 0; v < kMaxVoices; ++v)
            if (singing[v]) {
                r.count = std::max(r.count, voices[v].singers[s].pick.count);
                live = v + 1;
            }
        for (int q = 0; q < r.count; ++q)
            for (int v = 0; v < kMaxVoices; ++v) {
                const TablePick& pick = voices[v].singers[s].pick;
                const bool read = singing[v] && q < pick.count;
                r.tables[q][v] = read ? pick.tables[q] : kSilentTable;
                r.weights[q][v] = zel::filled<Sample>(read ? pick.weights[q] : 0.0f);
            }
        switch (live) {
            case 1: readVoices<1>(r, phase, count, gain, y); break;
            case 2: readVoices<2>(r, phase, count, gain, y); break;
            case 3: readVoices<3>(r, phase, count, gain, y); break;
            default: readVoices<4>(r, phase, count, gain, y); break;
        }
    }

    // The tables each voice reads for a singer, and their weights.
    struct Reads {
        const float* tables[4][kMaxVoices];
        Sample weights[4][kMaxVoices];  // table q's weight for voice v, in every lane
        int count;
    };

    // readPulse with the first `Live` voices reading.
    template <int Live>
    ZEL_KERNEL_INLINE static void readVoices(const Reads& r, const Sample (&phase)[kTick], int count,
                                             const Sample (&gain)[kTick], Sample (&y)[kTick]) {
        const Sample size = zel::filled<Sample>(static_cast<float>(kTableSize));
        const Sample last = zel::filled<Sample>(static_cast<float>(kTableSize - 1));
        for (int j = 0; j < count; ++j) {
            const Sample p = phase[j] * size;
            const Sample i = zel::select(zel::lessThan(last, p), last, zel::towardZero(p));
            const Sample t = p - i;
            const zel::LaneInts at = zel::truncated(i);
            // Each voice's four points side by side, blended over the tables, then turned so that each point
            // holds every voice. The first table's points start the blend (added to 0 they could only turn a -0
            // into +0, which the source's sum, from +0, does anyway).
            Sample points[kMaxVoices];
            for (int v = 0; v < kMaxVoices; ++v)
                points[v] = v < Live ? r.weights[0][v] * zel::loadLanes(r.tables[0][v] + at[v], 4)
                                     : zel::filled<Sample>(0.0f);
            for (int q = 1; q < r.count; ++q)
                for (int v = 0; v < Live; ++v)
                    points[v] += r.weights[q][v] * zel::loadLanes(r.tables[q][v] + at[v], 4);
            Sample xm1 = points[0], x0 = points[1], x1 = points[2], x2 = points[3];
            zel::transpose(xm1, x0, x1, x2);
            y[j] = gain[j] * zel::hermite4(xm1, x0, x1, x2, t);
        }
    }
};

}  // namespace zel::vowel
