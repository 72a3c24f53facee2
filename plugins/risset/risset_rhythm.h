// The Risset's endless accelerando: up to six pulse layers an octave of tempo apart slide under a bell-shaped
// window as the cycle turns, so the rhythm seems to quicken (or slow) for ever. One cycle doubles the tempo: the
// fastest layer then leaves the window at the top and a new slow one enters at the bottom.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "risset_lattice.h"
#include "risset_tables.h"

namespace risset {

constexpr int kMaxLayers = 6;

struct PulseLayer {
    bool active;
    float pos;     // samples since the pulse began
    float length;  // samples
    float rise;    // samples
    float startLevel;
    float shape;
    float level;   // the last envelope value
};
constexpr PulseLayer kIdleLayer{false, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};

// What the pulses read of the controls for one chunk.
struct PulseControls {
    float tempo;       // Tempo, Hz
    float pulseLenMs;  // Pulse Len
    float pulseShape;  // Pulse Shape, percent
    float skew;        // the smoothed Skew
};

// The beat clock and the pulse layers.
class PulseLayers {
public:
    void init(const Tables* curveTables, float rate) {
        tables = curveTables;
        sampleRate = rate;
        for (PulseLayer& l : pulses) l = kIdleLayer;
    }

    // The beat clock back to its start with every layer idle; `climb` is the glided Climb in octaves.
    void restart(int count, double climb) {
        layers = count;
        beatPhase = 0.0;
        beatCount = -1;
        octaveIndex = static_cast<std::int64_t>(std::floor(climb));
        for (PulseLayer& l : pulses) l = kIdleLayer;
        weightTick = 0;
    }

    int count() const { return layers; }

    // Applies a new layer count; every layer falls silent until its next beat.
    void setLayers(int count) {
        layers = count;
        beatPhase = std::fmod(beatPhase, std::exp2(count));
        beatCount = static_cast<std::int64_t>(std::floor(beatPhase * std::exp2(count - 1)));
        for (PulseLayer& l : pulses) l = kIdleLayer;
    }

    // Whole octaves of Climb move the octave count, never the pulse layers.
    void moveOctaves(std::int64_t octaves) { octaveIndex += octaves; }

    // One chunk of the beat clock and the pulse layers: per sample, the weighted sum of the layers'
    // envelopes, scaled so the layers' summed power stays constant as they slide under the window.
    void render(const ChunkMotion& motion, const PulseControls& controls, int n, float* pulse) {
        double cycle = motion.cycleStart;
        double climb = motion.climbStart;
        const bool moving = std::fabs(motion.climbStep) > 1e-6;
        const double baseTempo = static_cast<double>(controls.tempo) * std::exp2(-(layers / 2));  // layer 0 at frac 0
        const Pulse chunkPulse{sampleRate * (0.001f * controls.pulseLenMs), controls.pulseShape * 0.01f, baseTempo};
        const float power = skewPower(controls.skew);
        for (int s = 0; s < n; ++s) {
            cycle += motion.cycleInc;
            climb += motion.climbStep;
            const double e = cycle + climb;  // the rhythm position, octaves of tempo
            const double whole = std::floor(e);
            const auto x = static_cast<std::int64_t>(whole);
            bool moved = false;
            while (x > octaveIndex) {
                shiftUp();
                moved = true;
            }
            while (x < octaveIndex) {
                shiftDown();
                moved = true;
            }
            const double frac = e - whole;
            if (moved || moving || weightTick == 0) updateWeights(static_cast<float>(frac), power);
            weightTick = (weightTick + 1) & 15;

            const double cycleBeats = std::exp2(layers);
            // Float precision is ample for the tempo factor, and far cheaper per sample than double.
            beatPhase += baseTempo * static_cast<double>(std::exp2(static_cast<float>(frac))) / sampleRate;
            if (beatPhase >= cycleBeats) beatPhase -= cycleBeats;
            const int fastest = 1 << (layers - 1);
            const auto b = static_cast<std::int64_t>(std::floor(beatPhase * fastest));
            if (b != beatCount) {
                // The fastest layer starts on every beat, each slower one on every second beat of the one above.
                beatCount = b;
                for (int i = 0; i < layers; ++i)
                    if (b % (std::int64_t{1} << (layers - 1 - i)) == 0) startPulse(i, frac, chunkPulse);
            }
            float sum = 0.0f;
            for (int i = 0; i < layers; ++i) sum += weights[i] * envelope(pulses[i]);
            pulse[s] = sum * norm;
        }
    }

private:
    // The pulse length and shape of one chunk.
    struct Pulse {
        float lenMax;  // samples
        float shape;
        double baseTempo;
    };

    // The tempo passed a doubling: every layer moves up one, a new slow layer enters idle at the bottom.
    void shiftUp() {
        for (int i = layers - 1; i >= 1; --i) pulses[i] = pulses[i - 1];
        pulses[0] = kIdleLayer;
        beatPhase *= 0.5;
        if (beatCount >= 0) beatCount = static_cast<std::int64_t>(std::floor(beatPhase * std::exp2(layers - 1)));
        ++octaveIndex;
    }

    void shiftDown() {
        for (int i = 0; i <= layers - 2; ++i) pulses[i] = pulses[i + 1];
        pulses[layers - 1] = kIdleLayer;
        beatPhase = std::fmod(beatPhase * 2.0, std::exp2(layers));
        if (beatCount >= 0) beatCount = static_cast<std::int64_t>(std::floor(beatPhase * std::exp2(layers - 1)));
        --octaveIndex;
    }

    void updateWeights(float frac, float power) {
        float sumSq = 0.0f;
        for (int i = 0; i < layers; ++i) {
            float z = (frac + static_cast<float>(i)) / static_cast<float>(layers);
            if (power != 1.0f) z = z > 0.0f ? std::pow(z, power) : 0.0f;
            weights[i] = tables->curveAt(kBellCurve, z);
            sumSq += weights[i] * weights[i];
        }
        norm = 1.0f / std::max(std::sqrt(sumSq), 0.1f);
    }

    void startPulse(int i, double frac, const Pulse& r) {
        PulseLayer& l = pulses[i];
        const float beat = sampleRate * static_cast<float>(0.9 / (r.baseTempo * std::exp2(frac + i)));
        const float length = std::max(std::min(r.lenMax, beat), 4.0f);
        l.startLevel = l.active ? l.level : 0.0f;  // a retrigger rises from where the envelope stands
        l.rise = std::min(std::max(std::max(0.002f * sampleRate, length * r.shape * 0.5f), 1.0f), length * 0.5f);
        l.length = length;
        l.active = true;
        l.pos = 0.0f;
        l.shape = r.shape;
    }

    // A raised-cosine rise, then a fall between exponential (a struck tick) and Hann (a breathed swell).
    float envelope(PulseLayer& l) {
        if (!l.active) return 0.0f;
        float y;
        if (l.rise > l.pos) {
            y = l.startLevel + tables->curveAt(kRiseCurve, l.pos / l.rise) * (1.0f - l.startLevel);
        } else {
            const float t = (l.pos - l.rise) / (l.length - l.rise);
            const float e = tables->curveAt(kExpCurve, t);
            y = e + l.shape * (tables->curveAt(kFallCurve, t) - e);
        }
        l.pos += 1.0f;
        if (l.pos >= l.length) {
            l = kIdleLayer;
            return 0.0f;
        }
        l.level = y;
        return y;
    }

    const Tables* tables = nullptr;
    float sampleRate = 48000.0f;
    int layers = 4;
    double beatPhase = 0.0;
    std::int64_t beatCount = -1;
    std::int64_t octaveIndex = 0;
    PulseLayer pulses[kMaxLayers];
    float weights[kMaxLayers]{};
    float norm = 0.0f;
    int weightTick = 0;
};

}  // namespace risset
