// The Operator's eight routings (which operators modulate which, and which are heard) and the 50 ms crossfade
// between two of them when Algorithm changes. Each routing keeps its own set of index and carrier-gain ramps in
// one of two slots, so the outgoing routing plays on unchanged while the new one fades in.
#pragma once

#include <algorithm>

namespace fm {

constexpr int kNumOps = 4;

// Operator n is bit n - 1. kMods[a][j]: the operators that modulate operator j + 1; only higher operators
// modulate lower ones, and operator 4 is modulated by nothing but itself (Feedback).
constexpr int kNumAlgorithms = 8;
constexpr int kMods[kNumAlgorithms][kNumOps] = {
    {2, 4, 8, 0},   // Stack: 4 -> 3 -> 2 -> 1
    {6, 0, 8, 0},   // Branch: 4 -> 3 -> 1 and 2 -> 1
    {2, 0, 8, 0},   // Two Pairs: 2 -> 1 and 4 -> 3
    {14, 0, 0, 0},  // Three Into One
    {8, 8, 8, 0},   // One Into Three
    {0, 4, 8, 0},   // Stack And Sine: 4 -> 3 -> 2, 1 alone
    {2, 0, 0, 0},   // Pair And Sines: 2 -> 1, 3 and 4 alone
    {0, 0, 0, 0},   // Parallel
};
constexpr int kCarriers[kNumAlgorithms] = {1, 1, 5, 1, 7, 3, 13, 15};

// kMods as multipliers, so the per-sample evaluation runs without branches: w[n][m] is 1 when operator
// m + 1 modulates operator n + 1.
struct Routing {
    float w[kNumOps][kNumOps];
};
constexpr Routing routingFor(int a) {
    Routing r{};
    for (int n = 0; n < kNumOps; ++n)
        for (int m = 0; m < kNumOps; ++m) r.w[n][m] = (kMods[a][n] >> m) & 1 ? 1.0f : 0.0f;
    return r;
}
constexpr Routing kRoutings[kNumAlgorithms] = {routingFor(0), routingFor(1), routingFor(2), routingFor(3),
                                               routingFor(4), routingFor(5), routingFor(6), routingFor(7)};

// The algorithm in each of the two slots and the crossfade from the other slot to the current one. A second
// change waits for the running crossfade to finish.
class AlgorithmSwitch {
public:
    // Both slots on the algorithm, nothing fading.
    void restart(int algorithm) {
        algorithms[0] = algorithms[1] = algorithm;
        current = 0;
        crossfading = false;
        position = 1.0f;
    }

    // Once per block: a new algorithm takes the other slot and starts the crossfade; true when one started.
    bool begin(int algorithm, float sampleRate) {
        step = 1.0f / (sampleRate * 0.05f);
        if (crossfading || algorithm == algorithms[current]) return false;
        current = 1 - current;
        algorithms[current] = algorithm;
        crossfading = true;
        position = 0.0f;
        return true;
    }

    int currentSlot() const { return current; }
    int previousSlot() const { return 1 - current; }
    int algorithmIn(int slot) const { return algorithms[slot]; }
    bool fading() const { return crossfading; }

    // The operators heard by either routing while they crossfade.
    int carriers() const {
        return kCarriers[algorithms[current]] | (crossfading ? kCarriers[algorithms[1 - current]] : 0);
    }
    const Routing& now() const { return kRoutings[algorithms[current]]; }
    const Routing& before() const { return kRoutings[algorithms[1 - current]]; }

    // Once per sample: the current routing's share of the mix.
    float advance() {
        if (crossfading) position = std::min(1.0f, position + step);
        return crossfading ? position : 1.0f;
    }

    // Once per chunk, after the voices have read it.
    void endChunk() {
        if (crossfading && position >= 1.0f) crossfading = false;
    }

private:
    int algorithms[2] = {2, 2};
    int current = 0;
    bool crossfading = false;
    float position = 1.0f;
    float step = 0.0f;
};

}  // namespace fm
