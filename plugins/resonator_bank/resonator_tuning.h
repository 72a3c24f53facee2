// Where the Resonator Bank's voices take their pitch from, and the exciter built into it.
//
// Each of up to eight voices sits at a ratio of the root: a chord from the table (or the designer's own three
// intervals), a small detune that differs from voice to voice so that unisons beat slowly, and in stereo a
// spread that tunes a voice's left side down and its right side up. The exciter lets the bank ring without a
// bus: a click, a decaying burst of noise or a bowed noise that lasts while the trigger is held, fired by a
// rising Trigger or by itself at the Strike Rate.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"

namespace resonator {

constexpr int kMaxVoices = 8;
constexpr int kCustomChord = 13;

// This plug-in's fourteen chords (the shared Chord list has seven).
inline constexpr const char* kChordNames[] = {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Maj7",
                                              "Min7", "Dom7", "Dim", "Aug", "Whole Tone", "Harmonics", "Custom"};

// Frequency ratio of voices 1 to 8 per Chord. The four-decimal numbers are the tuning as written, not 2^(n/12).
// Most chords repeat voices 1 to 4 an octave up in voices 5 to 8; Aug, Whole Tone and Harmonics carry on up
// their own pattern instead. Custom's row is never read: its ratios come from the Interval parameters.
inline constexpr float kChordRatios[14][kMaxVoices] = {
    {1.0f, 1.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f, 2.0f},  // Unison
    {1.0f, 2.0f, 0.5f, 4.0f, 2.0f, 4.0f, 1.0f, 8.0f},  // Octaves
    {1.0f, 1.5f, 2.0f, 3.0f, 2.0f, 3.0f, 4.0f, 6.0f},  // Fifths
    {1.0f, 1.2599f, 1.4983f, 2.0f, 2.0f, 2.5198f, 2.9966f, 4.0f},  // Major
    {1.0f, 1.1892f, 1.4983f, 2.0f, 2.0f, 2.3784f, 2.9966f, 4.0f},  // Minor
    {1.0f, 1.3348f, 1.4983f, 2.0f, 2.0f, 2.6696f, 2.9966f, 4.0f},  // Sus4
    {1.0f, 1.2599f, 1.4983f, 1.8877f, 2.0f, 2.5198f, 2.9966f, 3.7755f},  // Maj7
    {1.0f, 1.1892f, 1.4983f, 1.7818f, 2.0f, 2.3784f, 2.9966f, 3.5636f},  // Min7
    {1.0f, 1.2599f, 1.4983f, 1.7818f, 2.0f, 2.5198f, 2.9966f, 3.5636f},  // Dom7
    {1.0f, 1.1892f, 1.4142f, 1.6818f, 2.0f, 2.3784f, 2.8284f, 3.3636f},  // Dim
    {1.0f, 1.2599f, 1.5874f, 2.0f, 2.5198f, 3.1748f, 4.0f, 5.0397f},  // Aug
    {1.0f, 1.1225f, 1.2599f, 1.4142f, 1.5874f, 1.7818f, 2.0f, 2.2449f},  // Whole Tone
    {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f},  // Harmonics
    {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},  // Custom
};

// Voice 1 stays on pitch; the others sit above or below it by different fractions of Detune, so that doubled
// notes beat slowly against each other.
inline constexpr float kDetuneSign[kMaxVoices] = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.75f, -0.75f, 0.25f};

// What the chord needs from a block's parameters.
struct ChordSettings {
    int chord;
    float interval[3];  // Interval 2, 3 and 4 in semitones
    float detune;       // semitones
    float spread;       // percent
    bool twoSides;
};

// The frequency ratio of each voice's sides to the root. In stereo the left side sits up to a quarter semitone
// below the voice and the right side as far above it; a voice with one side has both entries alike.
inline void sideRatios(const ChordSettings& s, float (&ratio)[kMaxVoices][2]) {
    float chord[kMaxVoices];
    if (s.chord == kCustomChord) {
        // Voices 5 to 8 repeat 1 to 4 an octave up; exact powers of two, so Custom 7 is a true fifth.
        chord[0] = 1.0f;
        for (int k = 0; k < 3; ++k) chord[k + 1] = std::exp2(s.interval[k] / 12.0f);
        for (int k = 0; k < 4; ++k) chord[k + 4] = 2.0f * chord[k];
    } else {
        for (int v = 0; v < kMaxVoices; ++v) chord[v] = kChordRatios[s.chord][v];
    }
    const float side = s.spread * 0.25f / 100.0f;
    const float down = std::exp2(-side / 12.0f);
    const float up = std::exp2(side / 12.0f);
    for (int v = 0; v < kMaxVoices; ++v) {
        const float g = chord[v] * std::exp2(s.detune * kDetuneSign[v] / 12.0f);
        ratio[v][0] = s.twoSides ? g * down : g;
        ratio[v][1] = s.twoSides ? g * up : g;
    }
}

// ---- The exciter ----------------------------------------------------------------------------------------

enum Excite { kImpulse, kBurst, kBow };
inline constexpr const char* kExciteNames[] = {"Impulse", "Burst", "Bow"};

// The rate the exciter's levels are set at: a click one sample long and noise of a set level per sample are
// heard the same at every rate only when they are scaled by how far the rate is from this one.
constexpr float kLevelRate = 48000.0f;

// A strike, burst or bow added to the two sides' inputs. The noise of bursts and bows is -12 dBFS at an Excite
// Level of 0 dB; the impulse is a full-scale click, one sample long, at 48 kHz.
class Exciter {
public:
    // Once, at create. The resonators hear a click by its area and noise by its power in their band, so at
    // other rates the click keeps its area (it lasts about as long as one 48 kHz sample: two samples at 96 kHz,
    // one of 0.46 full scale at 22.05 kHz) and the noise its power density (white noise spreads its power up to
    // half the rate: each doubling of the rate took 3 dB from the band the resonators ring in, and the click
    // lost 6). At 48 kHz both factors are exactly 1.
    explicit Exciter(float sampleRate = kLevelRate) {
        const float scale = sampleRate / kLevelRate;
        clickFrames_ = static_cast<int>(std::ceil(scale));
        clickFrames_ = clickFrames_ > 1 ? clickFrames_ : 1;
        clickHeight_ = scale / static_cast<float>(clickFrames_);
        noiseScale_ = 0.25f * std::sqrt(scale);
    }

    void reset() {
        noiseA_.seed(0x51c3a7e1u);
        noiseB_.seed(0xeffb219au);
        lastTrigger_ = 0.0f;
        clear();
    }

    // Once per block. Off (Source Bus), the exciter only forgets its strikes and envelopes, but still follows
    // Trigger, so that a trigger raised while the bus drives the bank does not strike once the exciter is on.
    void beginBlock(bool on, int type, float trigger, float strikeMs, float strikeRate, float sampleRate) {
        const bool edge = trigger >= 0.5f && lastTrigger_ < 0.5f;
        lastTrigger_ = trigger;
        on_ = on;
        if (!on) {
            clear();
            return;
        }
        if (type != type_) clickLeft_ = 0;
        type_ = type;
        held_ = trigger >= 0.5f;
        fireFirst_ = edge;
        step_ = strikeRate > 0.0f ? strikeRate / sampleRate : 0.0f;
        float k = strikeMs * 0.001f * sampleRate;
        k = k > 1.0f ? k : 1.0f;
        burstDecay_ = std::exp(-3.0f / k);  // three nepers (about 26 dB) over the Strike time
        bowCoef_ = 1.0f - std::exp(-1.0f / k);
    }

    bool on() const { return on_; }

    // One sample at excite gain `level`, added to x0 and x1 (a bank with one side reads only x0, but both noise
    // streams always advance, so the noise does not depend on the routing).
    void tick(float level, float& x0, float& x1) {
        bool fire = fireFirst_;
        fireFirst_ = false;
        if (step_ > 0.0f) {
            strikePhase_ += step_;
            if (strikePhase_ >= 1.0f) {
                fire = true;
                strikePhase_ -= 1.0f;
            }
        }
        switch (type_) {
            case kImpulse:
                if (fire) clickLeft_ = clickFrames_;  // a new strike restarts a running click
                if (clickLeft_ > 0) {
                    --clickLeft_;
                    x0 += level * clickHeight_;
                    x1 += level * clickHeight_;
                }
                break;
            case kBurst:
                if (fire) burstEnv_ = 1.0f;  // a new strike restarts a running burst
                if (burstEnv_ > 1e-5f) {
                    addNoise(noiseScale_ * level * burstEnv_, x0, x1);
                    burstEnv_ *= burstDecay_;
                }
                break;
            default: {
                // With a Strike Rate the bow is drawn for the first half of every period.
                const bool gate = held_ || (step_ > 0.0f && strikePhase_ < 0.5f);
                bowEnv_ = zel::flushTiny(bowEnv_ + ((gate ? 1.0f : 0.0f) - bowEnv_) * bowCoef_);
                if (bowEnv_ > 1e-5f) addNoise(noiseScale_ * level * bowEnv_, x0, x1);
                break;
            }
        }
    }

private:
    void clear() {
        strikePhase_ = 0.0f;
        burstEnv_ = 0.0f;
        bowEnv_ = 0.0f;
        fireFirst_ = false;
        clickLeft_ = 0;
        step_ = 0.0f;
    }
    void addNoise(float gain, float& x0, float& x1) {
        const float a = noiseA_.bipolar();
        const float b = noiseB_.bipolar();
        x0 += a * gain;
        x1 += b * gain;
    }

    zel::Xorshift32 noiseA_;
    zel::Xorshift32 noiseB_;
    float lastTrigger_ = 0.0f;
    float strikePhase_ = 0.0f;  // fraction of the Strike Rate's period since the last strike
    float burstEnv_ = 0.0f;
    float bowEnv_ = 0.0f;
    bool fireFirst_ = false;  // Trigger rose past 0.5: the block's first sample strikes
    bool on_ = false;
    bool held_ = false;
    int type_ = kImpulse;
    float step_ = 0.0f;
    float burstDecay_ = 1.0f;
    float bowCoef_ = 1.0f;
    int clickLeft_ = 0;  // samples of the click still to come
    int clickFrames_ = 1;
    float clickHeight_ = 1.0f;  // of each of them, at full excite level
    float noiseScale_ = 0.25f;  // -12 dBFS at 48 kHz
};

}  // namespace resonator
