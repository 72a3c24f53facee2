// Musical scales and the root pitch of the pitched plug-ins: an automated pitch parameter plays notes of a
// scale in a key instead of sliding through every frequency.
#pragma once

#include <cmath>

#include "zel_params.h"

namespace zel {

inline constexpr const char* kKeyNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
inline constexpr const char* kScaleNames[] = {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"};
inline constexpr const char* kChordNames[] = {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Harmonics"};

// Frequency ratio of voices 1 to 4 per Chord. These four-decimal numbers are the tuning, not 2^(n/12).
inline constexpr float kChordRatios[7][4] = {
    {1.0f, 1.0f, 1.0f, 1.0f},          // Unison
    {1.0f, 2.0f, 0.5f, 4.0f},          // Octaves
    {1.0f, 1.5f, 2.0f, 3.0f},          // Fifths
    {1.0f, 1.2599f, 1.4983f, 2.0f},    // Major
    {1.0f, 1.1892f, 1.4983f, 2.0f},    // Minor
    {1.0f, 1.3348f, 1.4983f, 2.0f},    // Sus4
    {1.0f, 2.0f, 3.0f, 4.0f},          // Harmonics
};
// Voice 2 goes up by Detune, voice 3 down, voice 4 up by half of it.
inline constexpr float kDetuneSign[4] = {0.0f, 1.0f, -1.0f, 0.5f};

// The shared Key, Scale and Chord rows.
constexpr Param keyParam(int def, const char* description) { return intParam("Key", def, kKeyNames, description); }
constexpr Param scaleParam(int def, const char* description) {
    return intParam("Scale", def, kScaleNames, description);
}
constexpr Param chordParam(int def, const char* description) {
    return intParam("Chord", def, kChordNames, description);
}

// Scale indices of the shared Scale parameter (kScaleNames).
enum ScaleIndex : int {
    kScaleFree = 0,
    kScaleSemitones = 1,
    kScaleOctaves = 2,
    kScaleFifths = 3,
    kScaleMajor = 4,
    kScaleMinor = 5,
    kScalePentatonic = 6,
};

// Degrees in semitones above the key.
inline constexpr float kMajor[] = {0.0f, 2.0f, 4.0f, 5.0f, 7.0f, 9.0f, 11.0f};
inline constexpr float kMinor[] = {0.0f, 2.0f, 3.0f, 5.0f, 7.0f, 8.0f, 10.0f};
inline constexpr float kPenta[] = {0.0f, 2.0f, 4.0f, 7.0f, 9.0f};

// log2(440) as a float: the pitch of MIDI note 69.
inline constexpr float kLog2A440 = 8.78136f;

namespace detail {

// The nearest degree in this octave or a neighbouring one; on a tie the lower note wins, so a pitch
// halfway between two notes settles predictably.
template <int N>
inline float snapToDegrees(float x, const float (&degrees)[N]) {
    const float octave = std::floor(x / 12.0f);
    float best = x;  // only kept when x is no number
    float bestDistance = 1e9f;
    for (int k = -1; k <= 1; ++k) {
        for (float d : degrees) {
            const float candidate = d + (octave + static_cast<float>(k)) * 12.0f;
            const float distance = std::fabs(candidate - x);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = candidate;
            }
        }
    }
    return best;
}

}  // namespace detail

// Snaps a pitch in semitones above the key to the nearest note of `scale`; Free and unknown indices leave
// it alone. Rounding is half away from zero.
inline float snapToScale(float semitones, int scale) {
    switch (scale) {
        case kScaleSemitones: return std::round(semitones);
        case kScaleOctaves: return std::round(semitones / 12.0f) * 12.0f;
        case kScaleFifths: return std::round(semitones / 7.0f) * 7.0f;  // stacked fifths, not folded into one octave
        case kScaleMajor: return detail::snapToDegrees(semitones, kMajor);
        case kScaleMinor: return detail::snapToDegrees(semitones, kMinor);
        case kScalePentatonic: return detail::snapToDegrees(semitones, kPenta);
        default: return semitones;
    }
}

// A pitched plug-in's root in log2 hertz: the pitch parameter (hertz) plus `fineSemitones`, snapped to
// `scale` with degree 0 on `key` (0 C to 11 B). With Free the pitch passes through untouched, not rounded
// through semitones.
inline float rootLogFor(float pitchHz, int scale, int key, float fineSemitones = 0.0f) {
    const float r = std::log2(pitchHz) + fineSemitones / 12.0f;
    if (scale == kScaleFree) return r;
    const float k = static_cast<float>(key);
    float n = (r - kLog2A440) * 12.0f + 69.0f - 60.0f - k;  // semitones above MIDI note 60 + key
    n = snapToScale(n, scale);
    return (n + 60.0f + k - 69.0f) / 12.0f + kLog2A440;
}

}  // namespace zel
