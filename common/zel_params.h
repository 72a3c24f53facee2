// Parameters: how a plug-in describes them to FMOD, how their values are stored between FMOD's API thread
// and its mixer thread, display strings, and the value tables several plug-ins share.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zel_fmod_abi.h"

namespace zel {

// A float parameter's range and default, shared by its description, the setter's clamp and the instance.
struct ParamRange {
    float min;
    float max;
    float def;
};

// Formats a display string into FMOD's 32-character value buffer, always cut to 31 characters and
// terminated. A null buffer is fine: FMOD often asks only for the value.
inline void valueString(char* buf, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

inline void valueString(char* buf, const char* fmt, ...) {
    if (!buf) return;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, FMOD_DSP_GETPARAM_VALUESTR_LENGTH, fmt, args);
    va_end(args);
    if (n < 0) buf[0] = '\0';
    buf[FMOD_DSP_GETPARAM_VALUESTR_LENGTH - 1] = '\0';
}

// ---- Shared value names and mappings -------------------------------------------------------------------

inline constexpr const char* kFormatNames[] = {"Mono", "Stereo", "Quad", "5.1", "7.1"};
inline constexpr const char* kKeyNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
inline constexpr const char* kScaleNames[] = {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"};
inline constexpr const char* kChordNames[] = {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Harmonics"};
inline constexpr const char* kWindowNames[] = {"Hann", "Triangle", "Trapezoid", "Expodec", "Rexpodec"};
inline constexpr const char* kBoolNames[] = {"Off", "On"};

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

// Attack and Release: most of the control's travel goes to the short times a designer tweaks most.
inline constexpr float kTimeValues[] = {0.0f, 100.0f, 1000.0f, 10000.0f};
inline constexpr float kTimePositions[] = {0.0f, 1.0f, 2.0f, 3.0f};
inline constexpr float kGlideValues[] = {0.0f, 50.0f, 500.0f, 5000.0f};
inline constexpr float kGlidePositions[] = {0.0f, 1.0f, 2.0f, 3.0f};

inline constexpr ParamRange kLfeLevel{0.0f, 100.0f, 0.0f};
inline constexpr ParamRange kLfeCut{40.0f, 200.0f, 80.0f};
inline constexpr ParamRange kGate{0.0f, 1.0f, 1.0f};
inline constexpr ParamRange kOutput{-24.0f, 24.0f, 0.0f};
inline constexpr ParamRange levelRange(float def) { return {-60.0f, 12.0f, def}; }
inline constexpr ParamRange mixRange(float def) { return {0.0f, 100.0f, def}; }

// ---- Description records ------------------------------------------------------------------------------

namespace detail {
// FMOD's name and label fields are 16 characters; ours are at most 15, so the zeroed field stays terminated.
inline void copyField(char (&field)[16], const char* text) {
    std::memset(field, 0, sizeof field);
    if (!text) return;
    // A copy by length rather than strncpy, which some compilers flag for a name of exactly 15 characters.
    std::size_t n = 0;
    while (n < sizeof field - 1 && text[n] != '\0') ++n;
    std::memcpy(field, text, n);
}

inline void header(FMOD_DSP_PARAMETER_DESC& p, FMOD_DSP_PARAMETER_TYPE type, const char* name, const char* label,
                   const char* description) {
    p.type = type;
    copyField(p.name, name);
    copyField(p.label, label);
    p.description = description;
}
}  // namespace detail

inline void floatParam(FMOD_DSP_PARAMETER_DESC& p, const char* name, const char* label, const char* description,
                       const ParamRange& range) {
    detail::header(p, FMOD_DSP_PARAMETER_TYPE_FLOAT, name, label, description);
    p.floatdesc.min = range.min;
    p.floatdesc.max = range.max;
    p.floatdesc.defaultval = range.def;
    p.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO;
}

// A float parameter with a piecewise-linear control curve. FMOD only reads the point arrays.
template <int N>
inline void floatParam(FMOD_DSP_PARAMETER_DESC& p, const char* name, const char* label, const char* description,
                       const ParamRange& range, const float (&values)[N], const float (&positions)[N]) {
    static_assert(N >= 2, "a piecewise mapping needs two points");
    floatParam(p, name, label, description, range);
    p.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR;
    p.floatdesc.mapping.piecewiselinearmapping.numpoints = N;
    p.floatdesc.mapping.piecewiselinearmapping.pointparamvalues = const_cast<float*>(values);
    p.floatdesc.mapping.piecewiselinearmapping.pointpositions = const_cast<float*>(positions);
}

template <int N>
inline void intParam(FMOD_DSP_PARAMETER_DESC& p, const char* name, const char* label, const char* description,
                     int def, const char* const (&names)[N]) {
    detail::header(p, FMOD_DSP_PARAMETER_TYPE_INT, name, label, description);
    p.intdesc.min = 0;
    p.intdesc.max = N - 1;
    p.intdesc.defaultval = def;
    p.intdesc.goestoinf = 0;
    p.intdesc.valuenames = names;
}

inline void boolParam(FMOD_DSP_PARAMETER_DESC& p, const char* name, const char* label, const char* description,
                      bool def) {
    detail::header(p, FMOD_DSP_PARAMETER_TYPE_BOOL, name, label, description);
    p.booldesc.defaultval = def ? 1 : 0;
    p.booldesc.valuenames = kBoolNames;
}

inline void dataParam(FMOD_DSP_PARAMETER_DESC& p, const char* name, const char* label, const char* description,
                      int datatype) {
    detail::header(p, FMOD_DSP_PARAMETER_TYPE_DATA, name, label, description);
    p.datadesc.datatype = datatype;
}

// ---- Stored values ------------------------------------------------------------------------------------

// One slot per parameter index. FMOD's API thread stores, the mixer thread reads once per block into its
// snapshot; relaxed atomics make that a plain 32-bit load and store on every target while keeping the
// exchange free of data races. Int and bool parameters share the integer slot.
template <int N>
struct ParamValues {
    std::atomic<float> f[N];
    std::atomic<int> i[N];

    ParamValues() {
        for (int k = 0; k < N; ++k) {
            f[k].store(0.0f, std::memory_order_relaxed);
            i[k].store(0, std::memory_order_relaxed);
        }
    }

    float get(int index) const { return f[index].load(std::memory_order_relaxed); }
    int getInt(int index) const { return i[index].load(std::memory_order_relaxed); }
    bool getBool(int index) const { return i[index].load(std::memory_order_relaxed) != 0; }
    void set(int index, float v) { f[index].store(v, std::memory_order_relaxed); }
    void setInt(int index, int v) { i[index].store(v, std::memory_order_relaxed); }

    // Every parameter to the default its description announces.
    void loadDefaults(const FMOD_DSP_PARAMETER_DESC* descs) {
        for (int k = 0; k < N; ++k) {
            const FMOD_DSP_PARAMETER_DESC& d = descs[k];
            if (d.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) set(k, d.floatdesc.defaultval);
            if (d.type == FMOD_DSP_PARAMETER_TYPE_INT) setInt(k, d.intdesc.defaultval);
            if (d.type == FMOD_DSP_PARAMETER_TYPE_BOOL) setInt(k, d.booldesc.defaultval ? 1 : 0);
        }
    }
};

// The reset callback raises it on the API thread; the mixer takes it with one exchange at the top of a
// block, so a reset never runs while a block renders.
struct ResetFlag {
    std::atomic<std::uint8_t> value{0};
    void raise() { value.store(1, std::memory_order_release); }
    bool take() { return value.exchange(0, std::memory_order_acq_rel) != 0; }
};

}  // namespace zel
