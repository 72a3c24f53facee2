// The benchmark's cases, shared with the render digest: the in-memory audio an effect is fed, the tone dropped
// on file parameters, and each plug-in's named worst cases. The digest renders exactly what the benchmark
// measures, so a change that claims to keep the sound can show it on the costliest settings too.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "wav_image.h"
#include "zel_host.h"

namespace zel::cases {

constexpr int kRate = 48000;
constexpr unsigned kBlock = 1024;
constexpr int kChannels = 2;

inline std::vector<float> noise(std::size_t frames, int channels) {
    std::vector<float> noise(frames * static_cast<std::size_t>(channels));
    std::uint32_t x = 0x9E3779B9u;
    for (float& s : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f) * 0.5f;
    }
    return noise;
}

// A 16-bit stereo WAV image: two seconds of a 220 Hz tone rich in harmonics, the channels a fifth apart.
inline std::vector<std::uint8_t> toneWav() {
    constexpr std::uint32_t kFrames = 2 * kRate;
    std::vector<float> tone(kFrames * kChannels);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        int c = 0;
        for (double hz : {220.0, 330.0}) {
            const double phase = 2.0 * 3.141592653589793 * hz * i / kRate;
            tone[i * kChannels + c++] = static_cast<float>(0.5 * std::sin(phase) + 0.2 * std::sin(3.0 * phase));
        }
    }
    return wavimage::pcm16File(tone, kChannels, kRate);
}

// The indices of a plug-in's dropped-file parameters.
inline std::vector<int> fileParams(const FMOD_DSP_DESCRIPTION* desc) {
    std::vector<int> indices;
    for (int i = 0; desc && i < desc->numparameters; ++i)
        if (zel::host::takesFile(*desc->paramdesc[i])) indices.push_back(i);
    return indices;
}

// A plug-in's most expensive settings, measured beside its defaults: parameters by name and value text, the
// mix they render into (an effect processes noise on a bus of that width), and optionally automation applied
// before every block (with the block's number), as FMOD's API thread would. Besides "rtf" a worst case reports
// "worst_block_%", its longest block as a share of the block's real-time budget, and "p99_block_%", the block
// 99 % of blocks stay within, both in the thread's own CPU time so that other processes on a busy machine count
// as little as they can (a shared core still shows in the longest block).
struct Setting {
    const char* name;
    const char* value;
};
using Automation = void (*)(zel::host::Instance& inst, long block);
// A silent case ("<name>/silent") measures what an instance costs while it has nothing to say: a generator whose
// settings keep its output exactly silent from the start, or an effect whose input is idle from the start (as FMOD
// hands an effect on a bus that has gone quiet: the idle flag set and no input buffer), so long after any tail.
// Its output must be exactly silent. A late-zeros case ("<name>/late zeros") measures an effect fed a second of the
// noise and then a stream of zeros that FMOD does not flag idle (a silent sound still playing into the bus), from
// 30 s on, long after its tail: the output is exactly silent there too, and so should its cost be all but nothing.
// The benchmark sets the cost of either against the sounding plug-in: its defaults, or the case named by `sounding`
// where the defaults are not a steady sound (or another silent case, where one way of falling silent should cost
// what the other does).
enum class Silence { None, Settings, Input, LateZeros };
// A late-zeros case's burst, and how long after it its measurement starts.
constexpr long kBurstBlocks = kRate / static_cast<long>(kBlock);
constexpr long kLateZerosBlocks = 30 * kRate / static_cast<long>(kBlock);
struct WorstCase {
    const char* label;
    const char* plugin;
    FMOD_SPEAKERMODE mixer;
    std::vector<Setting> settings;
    Automation automate = nullptr;
    bool withFiles = false;  // the two-second tone dropped on every file parameter, as for "<name>/wav"
    Silence silence = Silence::None;
    const char* sounding = nullptr;
};

// Sets a case's parameters by name and value text and, where it asks for them, drops the tone on every file
// parameter; what was refused, or empty when the instance took it all.
inline std::string applySettings(zel::host::Instance& inst, const zel::host::Library& lib,
                                 const std::vector<Setting>& settings, bool withFiles) {
    for (const Setting& s : settings) {
        std::string error;
        if (!inst.setByText(s.name, s.value, &error)) return error;
    }
    if (withFiles) {
        const std::vector<std::uint8_t> wav = toneWav();
        for (int index : fileParams(lib.description()))
            if (inst.setData(index, wav.data(), static_cast<unsigned>(wav.size())) != FMOD_OK)
                return "the tone was refused";
    }
    return {};
}

// The Vowel's vowel jumping from end to end every block: every voice renormalises on nearly every tick.
inline void jumpVowel(zel::host::Instance& inst, long block) {
    inst.setFloat(inst.paramIndex("Vowel"), (block & 1) ? 0.0f : 100.0f);
}

// The Granular Synth's ring held after half a second of capture, so the measurement scans a frozen ring.
inline void holdTheRing(zel::host::Instance& inst, long block) {
    if (block == kRate / 2 / static_cast<long>(kBlock)) inst.setInt(inst.paramIndex("Record"), 1);
}

inline const std::vector<WorstCase>& worstCases() {
    static const std::vector<WorstCase> cases = {
        // Every voice busy all the time: the fastest clock on every step, notes that ring for 20 s, pitches always
        // gliding, the LFE send running, a 7.1 field.
        {"sequence/busiest", "sequence", FMOD_SPEAKERMODE_7POINT1,
         {{"Voices", "4"}, {"Note Decay", "20000"}, {"Format", "7.1"}, {"Rate", "32"}, {"Density", "100"},
          {"Glide", "5000"}, {"LFE Level", "100"}, {"Attack", "0"}}},
        // Everything in the loop running: the shift swept by the LFO (the oscillator turns every sample), both
        // sidebands, both anti-reflect filters, the low cut, all four all-passes per side, wobble, cross and width.
        {"shift_echo/busiest", "shift_echo", FMOD_SPEAKERMODE_STEREO,
         {{"Shift", "-4500"}, {"Sideband", "0"}, {"Anti Reflect", "On"}, {"LFO Depth", "200"}, {"LFO Shape", "Random"},
          {"LFO Rate", "10"}, {"Wobble", "100"}, {"Diffuse", "100"}, {"Low Cut", "100"}, {"Cross", "50"},
          {"Width", "50"}, {"Mirror", "30"}, {"Feedback", "90"}}},
        // Four trains at 2000 Hz with pulsarets of 80 ms: all eight slots of every train sounding and taken over,
        // both skews, the fold, Tone, random placement and the LFE send, in 7.1. A pulsaret is taken over after
        // eight periods, a twentieth of its length, so the window's peak is moved early: moved late, every
        // pulsaret would still read the window's silent start when its slot is taken, and the case would be mute.
        {"pulsar/worst", "pulsar", FMOD_SPEAKERMODE_7POINT1,
         {{"Format", "7.1"}, {"Voices", "4"}, {"Chord", "Harmonics"}, {"Fundamental", "2000"}, {"Formant", "200"},
          {"Cycles", "16"}, {"Attack", "0"}, {"Jitter", "50"}, {"Placement", "Random"}, {"Spread", "100"},
          {"Tone", "5000"}, {"LFE Level", "100"}, {"Win Skew", "-50"}, {"Wave Skew", "50"}, {"Wave Fold", "50"}}},
        // Four bowed strings of 24 modes each (the richest set), every one driven and placed in a 7.1 field.
        {"modal/worst", "modal", FMOD_SPEAKERMODE_7POINT1,
         {{"Voices", "4"}, {"Body", "String"}, {"Exciter", "Bow"}, {"Format", "7.1"}}},
        // The defaults struck once a second, so that the measurement hears them ring rather than sleep.
        {"modal/ringing", "modal", FMOD_SPEAKERMODE_STEREO, {{"Clock", "1"}}},
        // Never struck: every body asleep, the idle cost.
        {"modal/sleeping", "modal", FMOD_SPEAKERMODE_STEREO, {{"Trigger", "0"}}},
        // Eight voices with a left and a right side each, every side a seven-band modal set, driven by the bus and a
        // bow at once, with the LFO, the balance tilt and the low cut running.
        {"resonator_bank/worst", "resonator_bank", FMOD_SPEAKERMODE_STEREO,
         {{"Voices", "8"}, {"Mode", "Bell"}, {"Source", "Bus + Exciter"}, {"Excite", "Bow"}, {"Strike Rate", "8"},
          {"LFO Depth", "2"}, {"LFO Rate", "10"}, {"Balance", "50"}, {"Low Cut", "100"}}},
        // A chord of eight bowed bells, bowed twice a second on top of the bus: every voice ringing all the time.
        {"resonator_bank/bowed bell chord", "resonator_bank", FMOD_SPEAKERMODE_STEREO,
         {{"Voices", "8"}, {"Mode", "Bell"}, {"Source", "Bus + Exciter"}, {"Excite", "Bow"}, {"Strike Rate", "2"}}},
        // The densest rain in the widest field: about 1500 drops a second over seven speakers.
        {"rain/7.1 Intensity 100", "rain", FMOD_SPEAKERMODE_7POINT1, {{"Format", "7.1"}, {"Intensity", "100"}}},
        // The cutoff moving every sample: a full sine LFO and the envelope on it, the Buchla's slew and gate, drive
        // into the saturating ladder, and a parallel mix.
        {"analogue_filter/worst", "analogue_filter", FMOD_SPEAKERMODE_STEREO,
         {{"Character", "Buchla"}, {"Mode", "LP 24"}, {"Resonance", "80"}, {"Drive", "24"}, {"Env Amount", "48"},
          {"LFO Depth", "60"}, {"LFO Rate", "20"}, {"LFO Shape", "Sine"}, {"Mix", "50"}}},
        // Four voices of the full stack with feedback, the Tone filter in the path, Motion at its widest and the LFE
        // send in a 7.1 field.
        {"operator/worst", "operator", FMOD_SPEAKERMODE_7POINT1,
         {{"Voices", "4"}, {"Chord", "Harmonics"}, {"Algorithm", "Stack"}, {"Feedback", "50"}, {"Motion", "100"},
          {"Tone", "2000"}, {"Format", "7.1"}, {"LFE Level", "100"}}},
        // Every layer at once over seven speakers: the densest texture, a resonant room, breath, drift, hum, both
        // tilts and the LFE rumble.
        {"noise/worst", "noise", FMOD_SPEAKERMODE_7POINT1,
         {{"Format", "7.1"}, {"Room", "Cave"}, {"Room Amount", "100"}, {"Texture", "Fire"}, {"Texture Amount", "100"},
          {"Texture Density", "100"}, {"Hum", "100"}, {"Breath", "100"}, {"Drift", "100"}, {"Tilt", "6"},
          {"Texture Tilt", "6"}, {"LFE Level", "100"}}},
        // The folding shaper with sag, bias and a parallel blend.
        {"saturator/worst", "saturator", FMOD_SPEAKERMODE_STEREO,
         {{"Character", "Fold"}, {"Drive", "36"}, {"Bias", "30"}, {"Sag", "100"}, {"Mix", "50"}}},
        // The most partials (whole tones over ten octaves), each a band of noise, the fastest rhythm of six layers,
        // in 7.1 with the LFE send.
        {"risset/worst", "risset", FMOD_SPEAKERMODE_7POINT1,
         {{"Spacing", "Whole Tones"}, {"Span", "10"}, {"Wave", "Air"}, {"Layers", "6"}, {"Tempo", "16"},
          {"Format", "7.1"}, {"LFE Level", "100"}}},
        // Frozen and blended: every hop analyses, resynthesises the transposed, drifting pad and the live blend.
        {"spectral_freeze/worst", "spectral_freeze", FMOD_SPEAKERMODE_STEREO,
         {{"Freeze", "On"}, {"Blend", "100"}, {"Pitch", "7"}, {"Drift", "100"}}},
        // Four voices low in the bass with the vowel automated every block: each voice averages its vibrato's
        // power over five pitches of some 300 harmonics on nearly every control tick.
        {"vowel/worst", "vowel", FMOD_SPEAKERMODE_STEREO,
         {{"Voices", "4"}, {"Fundamental", "41"}, {"Attack", "0"}}, jumpVowel},
        // The same at the lowest pitch with the formants shifted up and narrowed and a full vibrato: five pitches
        // of 511 harmonics per run, the costliest corner of the normaliser.
        {"vowel/corner", "vowel", FMOD_SPEAKERMODE_STEREO,
         {{"Voices", "4"}, {"Fundamental", "30"}, {"Attack", "0"}, {"Vib Depth", "2"}, {"Focus", "100"},
          {"Formant Shift", "12"}},
         jumpVowel},
        // Every grain slot busy (500 ms grains at 200 a second would be 100 at once), pitched, sprayed, half of
        // them backwards, through Tone, with the dry input mixed in.
        {"granular_synth/64 grains", "granular_synth", FMOD_SPEAKERMODE_STEREO,
         {{"Grain Size", "500"}, {"Density", "200"}, {"Pitch Spray", "12"}, {"Pitch Scale", "Major"},
          {"Reverse", "50"}, {"Spray", "500"}, {"Tone", "5000"}, {"Mix", "50"}}},
        // The same on a 7.1 bus, scanning a held ring: every grain panned over eight channels, eight Tone filters.
        {"granular_synth/64 grains 7.1 held", "granular_synth", FMOD_SPEAKERMODE_7POINT1,
         {{"Grain Size", "500"}, {"Density", "200"}, {"Pitch Spray", "12"}, {"Reverse", "50"}, {"Spread", "100"},
          {"Tone", "5000"}, {"Speed", "-250"}, {"End", "Ping-Pong"}},
         holdTheRing},
        // The densest cloud the Delay allows: 500 ms grains at 100 a second, about 50 at once and up to 64,
        // pitched, half of them backwards, in a loop with heavy feedback.
        {"granular_delay/densest", "granular_delay", FMOD_SPEAKERMODE_STEREO,
         {{"Grain Size", "500"}, {"Density", "100"}, {"Pitch Spray", "12"}, {"Reverse", "50"},
          {"Time Spray", "2000"}, {"Feedback", "90"}}},
        // The Reverb's kinds other than the default Hall, each at its costliest: the short Plate lines; Shimmer with
        // both shifters in every line; Bloom at the longest swell; Spectral at the widest blur; a Cloud of 100 long
        // grains a second, sprayed an octave and more; Tuned combs detuned by full Motion; and a Hall on a 7.1 bus
        // (seven channels of pre-delay and diffusion).
        {"reverb/plate", "reverb", FMOD_SPEAKERMODE_STEREO, {{"Algorithm", "Plate"}, {"Size", "0"}}},
        {"reverb/shimmer", "reverb", FMOD_SPEAKERMODE_STEREO,
         {{"Algorithm", "Shimmer"}, {"Pitch", "12"}, {"Shift", "5"}, {"Motion", "100"}, {"Blur", "100"}}},
        {"reverb/bloom", "reverb", FMOD_SPEAKERMODE_STEREO, {{"Algorithm", "Bloom"}, {"Swell", "5000"}}},
        {"reverb/spectral", "reverb", FMOD_SPEAKERMODE_STEREO,
         {{"Algorithm", "Spectral"}, {"Blur", "100"}, {"Size", "100"}, {"Motion", "100"}}},
        {"reverb/cloud", "reverb", FMOD_SPEAKERMODE_STEREO,
         {{"Algorithm", "Cloud"}, {"Diffusion", "100"}, {"Blur", "100"}, {"Motion", "100"}, {"Size", "100"}}},
        {"reverb/tuned", "reverb", FMOD_SPEAKERMODE_STEREO, {{"Algorithm", "Tuned"}, {"Motion", "100"}}},
        {"reverb/7.1 hall", "reverb", FMOD_SPEAKERMODE_7POINT1, {{"Motion", "100"}, {"Blur", "100"}}},
        // The playhead off the hop grid at an odd speed (two interpolated file frames a hop, no phase cache), the
        // target transposed, every partial synthesised with the full wander, gains following frame by frame.
        {"spectral_morph/worst", "spectral_morph", FMOD_SPEAKERMODE_STEREO,
         {{"Speed", "-73"}, {"Shift", "7"}, {"Detail", "100"}, {"Drift", "100"}, {"Smooth", "0"}, {"Morph", "100"}},
         nullptr, true},
        // Silent instances. Generators: the gate shut, no intensity, the Noise's bed band closed (Low Cut above
        // High Cut, with no texture, hum or LFE at the defaults), the Modal's gate shut before its first strike, the
        // Granular Sampler with no sample, and with one whose Stop has run out (a one-frame region run past before
        // its first grain). Effects: idle input, at their defaults. Those that take files have the tone on them,
        // and are set against the same with sound; the Modal's defaults strike once and fall asleep, so it is set
        // against its bodies struck once a second; the Granular Sampler against a sample.
        {"vowel/silent", "vowel", FMOD_SPEAKERMODE_STEREO, {{"Gate", "0"}}, nullptr, false, Silence::Settings},
        {"pulsar/silent", "pulsar", FMOD_SPEAKERMODE_STEREO, {{"Gate", "0"}}, nullptr, true, Silence::Settings,
         "pulsar/wav"},
        // Every pulsar masked with the gate open: as silent as a closed gate, and set against one.
        {"pulsar/masked", "pulsar", FMOD_SPEAKERMODE_STEREO, {{"Mask Chance", "100"}}, nullptr, true,
         Silence::Settings, "pulsar/silent"},
        {"operator/silent", "operator", FMOD_SPEAKERMODE_STEREO, {{"Gate", "0"}}, nullptr, false, Silence::Settings},
        {"risset/silent", "risset", FMOD_SPEAKERMODE_STEREO, {{"Gate", "0"}}, nullptr, false, Silence::Settings},
        {"sequence/silent", "sequence", FMOD_SPEAKERMODE_STEREO, {{"Gate", "0"}}, nullptr, false, Silence::Settings},
        {"modal/silent", "modal", FMOD_SPEAKERMODE_STEREO, {{"Gate", "0"}}, nullptr, false, Silence::Settings,
         "modal/ringing"},
        {"rain/silent", "rain", FMOD_SPEAKERMODE_STEREO, {{"Intensity", "0"}}, nullptr, false, Silence::Settings},
        {"wind/silent", "wind", FMOD_SPEAKERMODE_STEREO, {{"Intensity", "0"}}, nullptr, false, Silence::Settings},
        {"noise/silent", "noise", FMOD_SPEAKERMODE_STEREO, {{"Low Cut", "2000"}, {"High Cut", "500"}}, nullptr, false,
         Silence::Settings},
        {"granular_sampler/silent", "granular_sampler", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false,
         Silence::Settings, "granular_sampler/wav"},
        {"granular_sampler/stopped", "granular_sampler", FMOD_SPEAKERMODE_STEREO,
         {{"End", "Stop"}, {"Range", "0"}, {"Speed", "400"}}, nullptr, true, Silence::Settings,
         "granular_sampler/wav"},
        {"analogue_filter/silent", "analogue_filter", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"bus_compressor/silent", "bus_compressor", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"granular_delay/silent", "granular_delay", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"granular_synth/silent", "granular_synth", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"resonator_bank/silent", "resonator_bank", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"reverb/silent", "reverb", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"reverb/late zeros", "reverb", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::LateZeros},
        {"saturator/silent", "saturator", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"shift_echo/silent", "shift_echo", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"spectral_freeze/silent", "spectral_freeze", FMOD_SPEAKERMODE_STEREO, {}, nullptr, false, Silence::Input},
        {"spectral_morph/silent", "spectral_morph", FMOD_SPEAKERMODE_STEREO, {}, nullptr, true, Silence::Input,
         "spectral_morph/wav"},
    };
    return cases;
}

}  // namespace zel::cases
