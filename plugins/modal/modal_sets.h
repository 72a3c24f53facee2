// The Modal's ten bodies as mode sets: each mode's frequency ratio to the pitch, its loudness when excited, its
// order along the body (which decides what striking or bowing at a point excites) and its place in the fan.
// The sets are the same in every instance, so they are built once per library.
#pragma once

#include <algorithm>
#include <cmath>

#include "zel_body_modes.h"

namespace modal {

constexpr int kMaxModes = 24;
constexpr int kSetCount = 10;

enum BodyKind : int { kBowl, kBell, kBar, kGlass, kGong, kPlate, kDrum, kRisset, kString, kTube };

struct ModeSet {
    int count;
    int pitchIndex;  // the mode Tune names, which Bow and Breath drive hardest
    bool doublet;    // the pitch mode has a near twin at pitchIndex + 1 (the Bowl)
    float ratio[kMaxModes];
    float gain[kMaxModes];   // excitation weights, adding up to 1
    float order[kMaxModes];  // order along the body, for positionWeights
    float pan[kMaxModes];    // place in the fan, -1 to 1
    float sumGain2;          // the sum of gain^2: the set's excitation energy
};

namespace detail {

// Fractional parts of k x 0.618034 for k = 1 to 12: successive golden-ratio steps spread the modes evenly
// over the fan however many of them sound.
constexpr float kGoldenFan[12] = {0.618034f,   0.236068f,  0.854102f, 0.472136f,  0.09016991f, 0.708204f,
                                  0.3262382f,  0.944272f,  0.5623059f, 0.1803398f, 0.7983742f,  0.4164081f};

// The modes that are not centred alternate right and left, each pair one golden step further round.
inline void fanOut(ModeSet& set, const bool* centred) {
    int g = 0;
    for (int i = 0; i < set.count; ++i) {
        if (centred[i]) {
            set.pan[i] = 0.0f;
            continue;
        }
        ++g;
        const float f = kGoldenFan[(g + 1) / 2 - 1];
        set.pan[i] = (g % 2 == 1) ? f : -f;
    }
}

// One set from its raw weights and their sum (each set's sum is its own float constant, so the gains add up
// to 1 as tuned).
inline void fill(ModeSet& set, int count, int pitchIndex, bool doublet, const float* ratio, const float* weight,
                 const float* order, float weightSum, float sumGain2, const bool* centred) {
    set = ModeSet{};
    set.count = count;
    set.pitchIndex = pitchIndex;
    set.doublet = doublet;
    set.sumGain2 = sumGain2;
    for (int i = 0; i < count; ++i) {
        set.ratio[i] = ratio[i];
        set.gain[i] = weight[i] / weightSum;
        set.order[i] = order[i];
    }
    fanOut(set, centred);
}

struct SevenModes {
    BodyKind kind;
    int pitchIndex;
    float sumGain2;
    float weightSum;
    zel::BodyModes modes;
};

// Bars, plates and membranes: seven modes each, ordered 1 to 7 along the body.
constexpr SevenModes kSevenModeSets[] = {
    {kBar, 0, 0.28291184f, 2.33f, zel::kBarModes},
    {kGlass, 0, 0.37212723f, 1.837f, zel::kGlassModes},
    {kGong, 0, 0.14927068f, 5.35f, zel::kGongModes},
    {kPlate, 0, 0.17399691f, 3.6000001f, zel::kPlateModes},
    {kDrum, 0, 0.16808204f, 3.95f, zel::kDrumModes},
    {kRisset, 4, 0.1507844f, 9.26f, zel::kRissetBellModes},
};

}  // namespace detail

// The ten sets, indexed by the Body parameter.
struct ModeSets {
    ModeSet set[kSetCount];

    static const ModeSets& shared() {
        static const ModeSets sets = build();
        return sets;
    }

private:
    static ModeSets build() {
        ModeSets m{};
        bool centred[kMaxModes] = {};

        // A singing bowl: every mode a near-equal pair, which beat as the bow point turns round the rim.
        const float bowlRatio[] = {1.0f, 1.008f, 2.99f, 3.005f, 5.73f, 5.745f, 9.03f, 9.05f, 12.86f, 12.89f};
        const float bowlWeight[] = {1.0f, 0.9f, 0.55f, 0.5f, 0.32f, 0.3f, 0.18f, 0.17f, 0.1f, 0.09f};
        const float bowlOrder[] = {1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f, 4.0f, 4.0f, 5.0f, 5.0f};
        centred[0] = centred[1] = true;
        detail::fill(m.set[kBowl], 10, 0, true, bowlRatio, bowlWeight, bowlOrder, 4.11f, 0.15594865f, centred);

        // A church bell: hum, prime, minor third, fifth, strike note (ratio 1) and the upper partials.
        const float bellRatio[] = {0.25f, 0.5f, 0.595f, 0.75f, 1.0f, 1.25f, 1.335f, 1.5f, 2.0f};
        const float bellWeight[] = {0.5f, 0.45f, 0.6f, 0.25f, 1.0f, 0.45f, 0.3f, 0.3f, 0.2f};
        const float bellOrder[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f};
        std::fill(centred, centred + kMaxModes, false);
        centred[4] = centred[8] = true;
        detail::fill(m.set[kBell], 9, 4, false, bellRatio, bellWeight, bellOrder, 4.0499997f, 0.14007013f, centred);

        const float sevenOrder[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
        for (const detail::SevenModes& s : detail::kSevenModeSets) {
            std::fill(centred, centred + kMaxModes, false);
            centred[s.pitchIndex] = true;
            detail::fill(m.set[s.kind], 7, s.pitchIndex, false, s.modes.ratio, s.modes.weight, sevenOrder,
                         s.weightSum, s.sumGain2, centred);
        }

        // An ideal string: every harmonic, each as loud as 1/n.
        float ratio[kMaxModes];
        float weight[kMaxModes];
        for (int n = 1; n <= 24; ++n) {
            ratio[n - 1] = static_cast<float>(n);
            weight[n - 1] = 1.0f / static_cast<float>(n);
        }
        std::fill(centred, centred + kMaxModes, false);
        centred[0] = true;
        detail::fill(m.set[kString], 24, 0, false, ratio, weight, ratio, 3.7759583f, 0.11250798f, centred);

        // A tube closed at one end: odd harmonics only.
        for (int k = 0; k < 12; ++k) {
            ratio[k] = static_cast<float>(2 * k + 1);
            weight[k] = 1.0f / static_cast<float>(2 * k + 1);
        }
        detail::fill(m.set[kTube], 12, 0, false, ratio, weight, ratio, 2.2243533f, 0.24513768f, centred);
        return m;
    }
};

// Per-mode excitation weights for a strike, bow or breath at x along the body (0.02 at the edge, 0.5 in the
// middle). A mode whose shape has a node at x is barely excited; the rest are scaled up so that the set's
// total excitation energy stays the same wherever it is played, but never by more than 4.
inline void positionWeights(const ModeSet& set, float x, float (&w)[kMaxModes]) {
    float s = 0.0f;
    for (int i = 0; i < set.count; ++i) {
        w[i] = std::fabs(std::sin(set.order[i] * 3.1415927f * x)) * set.gain[i];
        s += w[i] * w[i];
    }
    const float a = s > 1e-12f ? std::sqrt(set.sumGain2 / s) : 4.0f;
    const float scale = a < 4.0f ? a : 4.0f;
    for (int i = 0; i < set.count; ++i) w[i] *= scale;
    for (int i = set.count; i < kMaxModes; ++i) w[i] = 0.0f;
}

// The Position parameter (0 to 100) as a point along the body.
inline float positionPoint(float position) { return 0.02f + 0.48f * position / 100.0f; }

}  // namespace modal
