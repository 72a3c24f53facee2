// The Risset's endless accelerando: up to six pulse layers an octave of tempo apart slide under a bell-shaped
// window as the cycle turns, so the rhythm seems to quicken (or slow) for ever. One cycle doubles the tempo: the
// fastest layer then leaves the window at the top and a new slow one enters at the bottom.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "risset_lattice.h"
#include "risset_tables.h"
#include "zel_layout.h"

namespace risset {

constexpr int kMaxLayers = 6;

// A layer's last envelope value, which a retrigger rises from, is the envelope at pos - 1: worked out when a
// retrigger asks for it rather than kept, so layers nobody hears need not run their envelopes.
struct PulseLayer {
    bool active;
    float pos;     // samples since the pulse began
    float length;  // samples
    float rise;    // samples
    float startLevel;
    float shape;
};
constexpr PulseLayer kIdleLayer{false, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};

// std::floor without the library call that code for the SSE2 baseline makes of it, for the positions the beat
// clock floors every sample: below 2^52 in magnitude a truncation is exact, then one down for a negative
// fraction; a whole x (-0 included) comes back as itself.
inline double floorOf(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return std::floor(x);  // already whole, or not a number
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    return t == x ? x : (t > x ? t - 1.0 : t);
}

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

    // One chunk of the beat clock and the pulse layers, heard: per sample, the weighted sum of the layers'
    // envelopes, scaled so the layers' summed power stays constant as they slide under the window, handed to
    // perSample(s, pulse) as soon as it is known (so the caller's work on it runs alongside the clock's).
    template <class PerSample>
    void render(const ChunkMotion& motion, const PulseControls& controls, int n, PerSample&& perSample) {
        double cycle = motion.cycleStart;
        double climb = motion.climbStart;
        const bool moving = std::fabs(motion.climbStep) > 1e-6;
        const double baseTempo = static_cast<double>(controls.tempo) * std::exp2(-(layers / 2));  // layer 0 at frac 0
        const Pulse chunkPulse{sampleRate * (0.001f * controls.pulseLenMs), controls.pulseShape * 0.01f, baseTempo};
        const float power = skewPower(controls.skew);
        if (window.stale) updateWeights(window.frac, window.power, window.layers);
        // The rhythm position and the beat clock's step for every sample first, in a loop of their own, so that
        // the library's exp2f is called where little else is live.
        for (int s = 0; s < n; ++s) {
            cycle += motion.cycleInc;
            climb += motion.climbStep;
            const double e = cycle + climb;  // the rhythm position, octaves of tempo
            const double whole = floorOf(e);
            const double frac = e - whole;
            // Float precision is ample for the tempo factor, and far cheaper per sample than double.
            clock[s] = ClockSample{static_cast<std::int64_t>(whole), frac,
                                   baseTempo * static_cast<double>(std::exp2(static_cast<float>(frac))) / sampleRate};
        }
        // The layer count holds for the chunk.
        const double cycleBeats = std::exp2(layers);
        const int fastest = 1 << (layers - 1);
        for (int s = 0; s < n; ++s) {
            const auto x = clock[s].whole;
            bool moved = false;
            while (x > octaveIndex) {
                shiftUp();
                moved = true;
            }
            while (x < octaveIndex) {
                shiftDown();
                moved = true;
            }
            const double frac = clock[s].frac;
            if (moved || moving || weightTick == 0) updateWeights(static_cast<float>(frac), power, layers);
            weightTick = (weightTick + 1) & 15;

            beatPhase += clock[s].step;
            if (beatPhase >= cycleBeats) beatPhase -= cycleBeats;
            const auto b = static_cast<std::int64_t>(floorOf(beatPhase * fastest));
            if (b != beatCount) {
                // The fastest layer starts on every beat, each slower one on every second beat of the one above.
                beatCount = b;
                for (int i = 0; i < layers; ++i)
                    if (b % (std::int64_t{1} << (layers - 1 - i)) == 0) startPulse(i, frac, chunkPulse);
            }
            float sum = 0.0f;
            for (int i = 0; i < layers; ++i) sum += weights[i] * envelope(pulses[i]);
            perSample(s, sum * norm);
        }
    }

    // One chunk of the beat clock and the pulse layers that nobody hears (the output gives the pulses no
    // weight, or the gate is shut). The rhythm runs on underneath, but from one event to the next (an octave of
    // tempo passed, a beat, the clock wrapping) rather than sample by sample: the position rises in a straight
    // line, and the beat clock at the tempo of the chunk's middle, which is as good as exact for a clock nobody
    // hears. The window is left to be brought up to date when the pulses are heard again.
    void passUnheard(const ChunkMotion& motion, const PulseControls& controls, int n) {
        const double start = motion.cycleStart + motion.climbStart;
        const double rate = motion.cycleInc + motion.climbStep;
        const auto position = [start, rate](int t) { return start + static_cast<double>(t) * rate; };
        const auto wholeAt = [&position](int t) { return static_cast<std::int64_t>(floorOf(position(t))); };
        const double baseTempo = static_cast<double>(controls.tempo) * std::exp2(-(layers / 2));
        const Pulse chunkPulse{sampleRate * (0.001f * controls.pulseLenMs), controls.pulseShape * 0.01f, baseTempo};
        const double middle = position((n + 1) / 2);
        // The beat clock's step while the octave count is k.
        const auto stepAt = [&](std::int64_t k) {
            return baseTempo * std::exp2(middle - static_cast<double>(k)) / static_cast<double>(sampleRate);
        };
        const double cycleBeats = std::exp2(layers);
        const double fastest = static_cast<double>(1 << (layers - 1));

        // The clock after sample u, counted on from `anchor` after sample `from`.
        double anchor = beatPhase;
        int from = 0;
        double step = stepAt(octaveIndex);
        const auto phaseAt = [&](int u) { return anchor + static_cast<double>(u - from) * step; };
        const auto beatOf = [&fastest](double phase) { return static_cast<std::int64_t>(floorOf(phase * fastest)); };

        int taken = 0;     // samples whose events are done
        int advanced = 0;  // samples the layers have been stepped through
        int lastMove = 0;  // the last sample at which the octave count moved
        // The first sample after `taken` at which `changed` holds, or n + 1. Once the first of them is past,
        // `changed` holds from some sample on, so a bisection finds it.
        const auto firstWhere = [&](auto changed) {
            if (taken >= n) return n + 1;
            if (changed(taken + 1)) return taken + 1;
            if (!changed(n)) return n + 1;
            int lo = taken + 1;
            int hi = n;
            while (hi - lo > 1) {
                const int mid = lo + (hi - lo) / 2;
                (changed(mid) ? hi : lo) = mid;
            }
            return hi;
        };
        for (;;) {
            const int crossing = firstWhere([&](int u) { return wholeAt(u) != octaveIndex; });
            const int beat = firstWhere([&](int u) {
                const double phase = phaseAt(u);
                return phase >= cycleBeats || beatOf(phase) != beatCount;
            });
            const int at = std::min(crossing, beat);
            if (at > n) break;
            int steps = at - 1 - advanced;
            catchUp(steps);
            advanced = at - 1;
            if (at == crossing) {
                beatPhase = phaseAt(at - 1);
                const std::int64_t x = wholeAt(at);
                while (x > octaveIndex) shiftUp();
                while (x < octaveIndex) shiftDown();
                anchor = beatPhase;
                from = at - 1;
                step = stepAt(octaveIndex);
                lastMove = at;
            }
            double phase = phaseAt(at);
            if (phase >= cycleBeats) {
                phase -= cycleBeats;
                anchor = phase;
                from = at;
            }
            const auto b = beatOf(phase);
            if (b != beatCount) {
                beatCount = b;
                const double frac = position(at) - static_cast<double>(octaveIndex);
                for (int i = 0; i < layers; ++i)
                    if (b % (std::int64_t{1} << (layers - 1 - i)) == 0) startPulse(i, frac, chunkPulse);
            }
            taken = at;
        }
        int steps = n - advanced;
        catchUp(steps);
        beatPhase = phaseAt(n);

        // Where the window would last have moved: every sample while the Climb glides, else every 16th sample
        // and wherever the octave count moved.
        const bool moving = std::fabs(motion.climbStep) > 1e-6;
        const int lastTick = n - ((weightTick + n - 1) & 15);
        const int last = moving ? n : std::max(lastMove, lastTick);
        if (last >= 1)
            window = StaleWindow{true, static_cast<float>(position(last) - static_cast<double>(wholeAt(last))),
                                 skewPower(controls.skew), layers};
        weightTick = (weightTick + n) & 15;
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

    // One sample of the rhythm position and the beat clock.
    struct ClockSample {
        std::int64_t whole;  // the octave count
        double frac;         // the position within the octave
        double step;         // the beat clock's advance
    };

    // The window's last update while the pulses were not heard, to be made when they are.
    struct StaleWindow {
        bool stale;
        float frac;
        float power;
        int layers;
    };

    void updateWeights(float frac, float power, int count) {
        window.stale = false;
        float sumSq = 0.0f;
        for (int i = 0; i < count; ++i) {
            float z = (frac + static_cast<float>(i)) / static_cast<float>(count);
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
        l.startLevel = l.active ? valueAt(l, l.pos - 1.0f) : 0.0f;  // a retrigger rises from where the envelope stands
        l.rise = std::min(std::max(std::max(0.002f * sampleRate, length * r.shape * 0.5f), 1.0f), length * 0.5f);
        l.length = length;
        l.active = true;
        l.pos = 0.0f;
        l.shape = r.shape;
    }

    // A raised-cosine rise, then a fall between exponential (a struck tick) and Hann (a breathed swell): the
    // envelope of an active layer at `pos`.
    float valueAt(const PulseLayer& l, float pos) const {
        if (l.rise > pos) return l.startLevel + tables->curveAt(kRiseCurve, pos / l.rise) * (1.0f - l.startLevel);
        const float t = (pos - l.rise) / (l.length - l.rise);
        const float e = tables->curveAt(kExpCurve, t);
        return e + l.shape * (tables->curveAt(kFallCurve, t) - e);
    }

    // One sample of a layer's envelope.
    float envelope(PulseLayer& l) {
        if (!l.active) return 0.0f;
        const float y = valueAt(l, l.pos);
        return advance(l) ? y : 0.0f;
    }

    // `steps` samples on: false once the pulse has ended (the layer is then idle). Positions are whole numbers
    // of samples, so any number of steps at once lands where single steps would.
    static bool advance(PulseLayer& l, int steps = 1) {
        if (!l.active) return false;
        l.pos += static_cast<float>(steps);
        if (l.pos >= l.length) {
            l = kIdleLayer;
            return false;
        }
        return true;
    }

    // The steps the layers missed while nobody heard them.
    void catchUp(int& steps) {
        if (steps == 0) return;
        for (int i = 0; i < layers; ++i) advance(pulses[i], steps);
        steps = 0;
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
    StaleWindow window{false, 0.0f, 1.0f, 4};
    ClockSample clock[zel::kRenderChunk]{};
};

}  // namespace risset
