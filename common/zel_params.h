// Parameters: one constexpr row per parameter (kind, name, label, range and default, mapping, value names,
// display format, description), the FMOD description records built from the rows, the values stored between
// FMOD's API thread and its mixer thread, and the rows several plug-ins share.
//
// A plug-in lists its rows once, in index order:
//
//     static constexpr zel::Param kParams[] = {
//         zel::floatParam("Drive", "dB", {0.0f, 48.0f, 12.0f}, "%.1f dB", "Gain into the shaper. ..."),
//         zel::intParam("Character", kTape, kCharacterNames, "Shaper: ..."),
//         zel::mixParam(100.0f, "Dry/wet ..."),
//     };
//
// and the framework answers FMOD's description, the setters' clamps and the getters' display strings from
// them; the mixer reads a block's values through a Snapshot.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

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

// ---- Display formats ----------------------------------------------------------------------------------

// A plug-in's own display rule, for the few strings no format below can say.
using FormatFn = void (*)(char* valuestr, float value);

// Counts and seeds act as whole numbers, halves rounding up, and show the number they act as: printf's "%.0f"
// rounds halves to even, so 2.5 would read "2" where the plug-in plays 3.
inline int wholeOf(float v) { return static_cast<int>(std::floor(v + 0.5f)); }
inline void showWhole(char* valuestr, float v) { valueString(valuestr, "%d", wholeOf(v)); }

// One printf format of a float value, the value first converted in double precision: multiplied by
// `factor`, or divided by it. The two conversions are kept apart on purpose: x 0.001 and / 1000 round
// differently at some values (1150 Hz shows "1.2 kHz" one way and "1.1 kHz" the other).
struct NumberFormat {
    const char* text = nullptr;
    double factor = 1.0;
    bool divides = false;

    void write(char* valuestr, float value) const {
        const double v = value;
        valueString(valuestr, text, divides ? v / factor : v * factor);
    }
};

// How a float parameter's value is shown: one format, or two with a switch at a threshold (kilohertz from
// 1000 Hz, more decimals below 1 ms), or the plug-in's own function.
struct Display {
    NumberFormat below{};
    float threshold = std::numeric_limits<float>::infinity();  // values at or above it use `above`
    NumberFormat above{};
    FormatFn custom = nullptr;

    constexpr Display() = default;
    // The common case: a plain format string, "%.0f %%".
    constexpr Display(const char* format) : below{format, 1.0, false} {}  // NOLINT: rows read best unwrapped
    constexpr Display(FormatFn fn) : custom(fn) {}                        // NOLINT
    constexpr Display(NumberFormat format) : below(format) {}             // NOLINT

    void write(char* valuestr, float value) const {
        if (custom) {
            custom(valuestr, value);
        } else if (value >= threshold) {
            above.write(valuestr, value);
        } else {
            below.write(valuestr, value);
        }
    }
};

// "%.1f kHz" of value x 0.001, and its twin of value / 1000.
constexpr NumberFormat times(const char* format, double factor) { return NumberFormat{format, factor, false}; }
constexpr NumberFormat dividedBy(const char* format, double divisor) { return NumberFormat{format, divisor, true}; }

// `below` under `threshold`, `above` from it on.
constexpr Display switchAt(float threshold, NumberFormat below, NumberFormat above) {
    Display d;
    d.below = below;
    d.threshold = threshold;
    d.above = above;
    return d;
}
constexpr Display switchAt(float threshold, const char* below, NumberFormat above) {
    return switchAt(threshold, NumberFormat{below, 1.0, false}, above);
}
constexpr Display switchAt(float threshold, const char* below, const char* above) {
    return switchAt(threshold, NumberFormat{below, 1.0, false}, NumberFormat{above, 1.0, false});
}

// A frequency shift: two decimals while it is a slow beat (under 10 Hz either way), whole hertz from there.
inline void showShiftHz(char* valuestr, float hz) {
    if (std::fabs(hz) < 10.0f) {
        valueString(valuestr, "%+.2f Hz", static_cast<double>(hz));
    } else {
        valueString(valuestr, "%+.0f Hz", static_cast<double>(hz));
    }
}

// ---- Rows ---------------------------------------------------------------------------------------------

inline constexpr const char* kBoolNames[] = {"Off", "On"};

// How a float parameter moves while sound plays, which its row must say (the glue drives the glides, zel_glide.h).
// A continuous control glides: a coefficient, gain or delay taken straight from a new value would step the sound
// (a click, a zip or a level jump). A count, a seed, or a value taken once per grain or note switches: it is read as
// it stands.
enum class Motion : std::uint8_t { unsaid, glides, switches };
enum class GlideIn : std::uint8_t {
    value,  // the parameter's own units, linearly
    log2,   // log2 of the value: frequencies and other ratios glide evenly in pitch
    gain,   // a level in dB, read as its gain (0 at -80 dB and below), linearly in gain
};

// Everything about one parameter that FMOD and the designer see. Build rows with the functions below.
struct Param {
    FMOD_DSP_PARAMETER_TYPE type = FMOD_DSP_PARAMETER_TYPE_FLOAT;
    const char* name = "";
    const char* label = "";
    const char* description = "";
    // Float: range and default, mapping points (none: FMOD's automatic mapping), display.
    ParamRange range{0.0f, 1.0f, 0.0f};
    int mapPoints = 0;
    const float* mapValues = nullptr;
    const float* mapPositions = nullptr;
    Display display{};
    // Int and bool: default, highest value and the value names (max + 1 of them).
    int intDefault = 0;
    int intMax = 0;
    const char* const* valueNames = nullptr;
    // Data: FMOD's data type (user data for a dropped file, dynamic response for a meter).
    int dataType = 0;
    // Float: how the value moves; a glide's domain and its length (at least one block; 0: exactly one block).
    Motion motion = Motion::unsaid;
    GlideIn glideIn = GlideIn::value;
    float glideMs = 0.0f;

    constexpr bool isFloat() const { return type == FMOD_DSP_PARAMETER_TYPE_FLOAT; }
    constexpr bool glided() const { return isFloat() && motion == Motion::glides; }

    // The same row with a piecewise-linear control curve: `values` at `positions`.
    template <int N>
    constexpr Param mapped(const float (&values)[N], const float (&positions)[N]) const {
        static_assert(N >= 2, "a piecewise mapping needs two points");
        Param p = *this;
        p.mapPoints = N;
        p.mapValues = values;
        p.mapPositions = positions;
        return p;
    }

    // The same row gliding in `in`, over the block or over `ms` where that is longer.
    constexpr Param glides(GlideIn in = GlideIn::value, float ms = 0.0f) const {
        Param p = *this;
        p.motion = Motion::glides;
        p.glideIn = in;
        p.glideMs = ms;
        return p;
    }

    // The same row, read as it stands rather than glided.
    constexpr Param switched() const {
        Param p = *this;
        p.motion = Motion::switches;
        return p;
    }
};

constexpr Param floatParam(const char* name, const char* label, ParamRange range, Display display,
                           const char* description) {
    Param p;
    p.type = FMOD_DSP_PARAMETER_TYPE_FLOAT;
    p.name = name;
    p.label = label;
    p.range = range;
    p.display = display;
    p.description = description;
    return p;
}

template <int N>
constexpr Param intParam(const char* name, int def, const char* const (&names)[N], const char* description) {
    Param p;
    p.type = FMOD_DSP_PARAMETER_TYPE_INT;
    p.name = name;
    p.intDefault = def;
    p.intMax = N - 1;
    p.valueNames = names;
    p.description = description;
    return p;
}

constexpr Param boolParam(const char* name, bool def, const char* description) {
    Param p;
    p.type = FMOD_DSP_PARAMETER_TYPE_BOOL;
    p.name = name;
    p.intDefault = def ? 1 : 0;
    p.intMax = 1;
    p.valueNames = kBoolNames;
    p.description = description;
    return p;
}

constexpr Param dataParam(const char* name, int dataType, const char* description) {
    Param p;
    p.type = FMOD_DSP_PARAMETER_TYPE_DATA;
    p.name = name;
    p.dataType = dataType;
    p.description = description;
    return p;
}

// ---- Shared rows --------------------------------------------------------------------------------------
// The parameters with one meaning, range convention, mapping and display wherever they occur; each plug-in
// gives its own description (and default where they differ).

// Attack and Release: most of the control's travel goes to the short times a designer tweaks most.
inline constexpr float kTimeValues[] = {0.0f, 100.0f, 1000.0f, 10000.0f};
inline constexpr float kTimePositions[] = {0.0f, 1.0f, 2.0f, 3.0f};
inline constexpr float kGlideValues[] = {0.0f, 50.0f, 500.0f, 5000.0f};
inline constexpr float kGlidePositions[] = {0.0f, 1.0f, 2.0f, 3.0f};

inline constexpr ParamRange kLfeLevel{0.0f, 100.0f, 0.0f};
inline constexpr ParamRange kLfeCut{40.0f, 200.0f, 80.0f};
inline constexpr ParamRange kGate{0.0f, 1.0f, 1.0f};
inline constexpr ParamRange kOutput{-24.0f, 24.0f, 0.0f};
constexpr ParamRange levelRange(float def) { return {-60.0f, 12.0f, def}; }
constexpr ParamRange mixRange(float def) { return {0.0f, 100.0f, def}; }

// An amount from 0 to 100 %, shown as "50 %".
constexpr Param percentParam(const char* name, float def, const char* description) {
    return floatParam(name, "%", mixRange(def), "%.0f %%", description);
}
constexpr Param levelParam(float def, const char* description) {
    return floatParam("Level", "dB", levelRange(def), "%.1f dB", description);
}
constexpr Param lfeLevelParam(const char* description) {
    return floatParam("LFE Level", "%", kLfeLevel, "%.0f %%", description);
}
constexpr Param lfeCutParam(const char* description) {
    return floatParam("LFE Cut", "Hz", kLfeCut, "%.0f Hz", description);
}
constexpr Param gateParam(const char* description) { return floatParam("Gate", "", kGate, "%.2f", description); }
constexpr Param attackParam(float def, const char* description) {
    return floatParam("Attack", "ms", {0.0f, 10000.0f, def}, "%.0f ms", description)
        .mapped(kTimeValues, kTimePositions);
}
constexpr Param releaseParam(float def, const char* description) {
    return floatParam("Release", "ms", {0.0f, 10000.0f, def}, "%.0f ms", description)
        .mapped(kTimeValues, kTimePositions);
}
constexpr Param glideParam(float def, const char* description) {
    return floatParam("Glide", "ms", {0.0f, 5000.0f, def}, "%.0f ms", description)
        .mapped(kGlideValues, kGlidePositions);
}
constexpr Param detuneParam(float def, const char* description) {
    return floatParam("Detune", "st", {0.0f, 1.0f, def}, "%.2f st", description);
}
constexpr Param mixParam(float def, const char* description) { return percentParam("Mix", def, description); }
constexpr Param outputParam(const char* description) {
    return floatParam("Output", "dB", kOutput, "%.1f dB", description);
}

// The edges of a spectral band (the spectral effects' cuts and morph band): a low edge from 20 Hz to 2 kHz and a
// high edge from 1 to 20 kHz, each control curved towards the range worked in most, the high edge in kHz.
inline constexpr float kLowEdgeValues[] = {20.0f, 200.0f, 2000.0f};
inline constexpr float kLowEdgePositions[] = {0.0f, 1.0f, 2.0f};
inline constexpr float kHighEdgeValues[] = {1000.0f, 5000.0f, 20000.0f};
inline constexpr float kHighEdgePositions[] = {0.0f, 0.7f, 1.3f};
constexpr Param lowEdgeParam(const char* name, const char* description) {
    return floatParam(name, "Hz", {20.0f, 2000.0f, 20.0f}, "%.0f Hz", description)
        .mapped(kLowEdgeValues, kLowEdgePositions);
}
constexpr Param highEdgeParam(const char* name, const char* description) {
    // Divided: x 0.001 would round 1150 Hz up to 1.2 kHz.
    return floatParam(name, "Hz", {1000.0f, 20000.0f, 20000.0f},
                      switchAt(1000.0f, "%.0f Hz", dividedBy("%.1f kHz", 1000.0)), description)
        .mapped(kHighEdgeValues, kHighEdgePositions);
}

// ---- Checks on a row table, made at compile time ------------------------------------------------------

namespace detail {
constexpr std::size_t textLength(const char* s) {
    std::size_t n = 0;
    while (s && s[n] != '\0') ++n;
    return n;
}
}  // namespace detail

// FMOD's name and label fields hold 15 characters and a terminating zero.
template <std::size_t N>
constexpr bool namesFit(const Param (&rows)[N]) {
    for (const Param& p : rows)
        if (detail::textLength(p.name) == 0 || detail::textLength(p.name) > 15 || detail::textLength(p.label) > 15)
            return false;
    return true;
}

// Every default lies in its range, every mapping runs from min at 0 to max and rises.
template <std::size_t N>
constexpr bool rowsConsistent(const Param (&rows)[N]) {
    for (const Param& p : rows) {
        if (!p.description || p.description[0] == '\0') return false;
        if (p.isFloat()) {
            if (!(p.range.min < p.range.max) || p.range.def < p.range.min || p.range.def > p.range.max) return false;
            if (p.mapPoints == 1) return false;
            if (p.mapPoints >= 2) {
                if (p.mapValues[0] != p.range.min || p.mapPositions[0] != 0.0f) return false;
                if (p.mapValues[p.mapPoints - 1] != p.range.max) return false;
                for (int k = 1; k < p.mapPoints; ++k)
                    if (!(p.mapValues[k - 1] < p.mapValues[k]) || !(p.mapPositions[k - 1] < p.mapPositions[k]))
                        return false;
            }
        }
        // (Int and bool rows always carry their names: intParam takes the array itself.)
        if (p.type == FMOD_DSP_PARAMETER_TYPE_INT || p.type == FMOD_DSP_PARAMETER_TYPE_BOOL) {
            if (p.intDefault < 0 || p.intDefault > p.intMax) return false;
        }
    }
    return true;
}

template <std::size_t N>
constexpr bool hasDataParam(const Param (&rows)[N]) {
    for (const Param& p : rows)
        if (p.type == FMOD_DSP_PARAMETER_TYPE_DATA) return true;
    return false;
}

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
}  // namespace detail

// Fills FMOD's record for one row; the record was zeroed first. FMOD only reads the arrays it points to.
inline void describeParam(FMOD_DSP_PARAMETER_DESC& d, const Param& p) {
    d.type = p.type;
    detail::copyField(d.name, p.name);
    detail::copyField(d.label, p.label);
    d.description = p.description;
    switch (p.type) {
        case FMOD_DSP_PARAMETER_TYPE_FLOAT:
            d.floatdesc.min = p.range.min;
            d.floatdesc.max = p.range.max;
            d.floatdesc.defaultval = p.range.def;
            if (p.mapPoints >= 2) {
                d.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR;
                d.floatdesc.mapping.piecewiselinearmapping.numpoints = p.mapPoints;
                d.floatdesc.mapping.piecewiselinearmapping.pointparamvalues = const_cast<float*>(p.mapValues);
                d.floatdesc.mapping.piecewiselinearmapping.pointpositions = const_cast<float*>(p.mapPositions);
            } else {
                d.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO;
            }
            break;
        case FMOD_DSP_PARAMETER_TYPE_INT:
            d.intdesc.min = 0;
            d.intdesc.max = p.intMax;
            d.intdesc.defaultval = p.intDefault;
            d.intdesc.goestoinf = 0;
            d.intdesc.valuenames = p.valueNames;
            break;
        case FMOD_DSP_PARAMETER_TYPE_BOOL:
            d.booldesc.defaultval = p.intDefault != 0 ? 1 : 0;
            d.booldesc.valuenames = p.valueNames;
            break;
        default:
            d.datadesc.datatype = p.dataType;
            break;
    }
}

// The whole table, in index order.
template <std::size_t N>
void describeParams(const Param (&rows)[N], FMOD_DSP_PARAMETER_DESC* records) {
    for (std::size_t i = 0; i < N; ++i) describeParam(records[i], rows[i]);
}

// A float parameter's range by index; null for every index that is not a float parameter.
template <std::size_t N>
const ParamRange* rangeFor(const Param (&rows)[N], int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= N || !rows[index].isFloat()) return nullptr;
    return &rows[index].range;
}

// ---- Stored values ------------------------------------------------------------------------------------

// Every parameter's value as the mixer read it at the top of a block (or render chunk): DSP code reads
// these, never the live slots, so one block sees one set of values.
template <int N>
struct Snapshot {
    float f[N];
    int i[N];

    float get(int index) const { return f[index]; }
    int getInt(int index) const { return i[index]; }
    bool getBool(int index) const { return i[index] != 0; }
};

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

    // Every parameter to the default its row announces.
    template <std::size_t M>
    void loadDefaults(const Param (&rows)[M]) {
        static_assert(M == static_cast<std::size_t>(N), "one row per parameter");
        for (int k = 0; k < N; ++k) {
            if (rows[k].isFloat()) set(k, rows[k].range.def);
            if (rows[k].type == FMOD_DSP_PARAMETER_TYPE_INT || rows[k].type == FMOD_DSP_PARAMETER_TYPE_BOOL)
                setInt(k, rows[k].intDefault);
        }
    }

    Snapshot<N> snapshot() const {
        Snapshot<N> s;
        for (int k = 0; k < N; ++k) {
            s.f[k] = get(k);
            s.i[k] = getInt(k);
        }
        return s;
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
