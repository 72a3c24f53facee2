// How continuous parameters glide. A game moves controls every frame while sound plays, and a coefficient, gain or
// delay taken straight from a new value steps the sound: a click, a zip or a level jump. So each float row says how
// its parameter moves (zel_params.h): it glides, in a domain and over a length, or it switches. The glue drives every
// glide from the rows: at a reset each glide stands at its value as set (a new event starts there, it does not slide
// in), and at the top of every block each aims at the block's value. The plug-in reads glides[kParam].next() per
// sample (or .current where a block-rate value will do):
//
//     zel::floatParam("Cutoff", ...).glides(zel::GlideIn::log2),          // evenly in pitch, over the block
//     zel::floatParam("Damping", ...).glides(zel::GlideIn::log2, 20.0f),  // over 20 ms or the block, the longer
//     zel::outputParam("..."),                                             // a level in dB, read as a gain
//     zel::floatParam("Grains", ...).switched(),                           // taken as it stands
//
// A float row that says neither does not compile, so a new continuous control cannot be added without deciding how
// it moves.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_params.h"

namespace zel {

// What a parameter's value is in the domain its glide runs in.
inline float glideDomainValue(GlideIn in, float v) {
    switch (in) {
        case GlideIn::log2: return std::log2(v);
        case GlideIn::gain: return dbToGain(v);
        default: return v;
    }
}

// A value in the domain a glide runs in turned back into the parameter's own units.
inline float fromGlideDomain(GlideIn in, float v) {
    switch (in) {
        case GlideIn::log2: return std::exp2(v);
        case GlideIn::gain: return v > 0.0f ? 20.0f * std::log10(v) : -80.0f;
        default: return v;
    }
}

// The indices of the rows that glide, in index order.
template <std::size_t N>
struct GlidedRows {
    int index[N] = {};
    int count = 0;
    constexpr const int* begin() const { return index; }
    constexpr const int* end() const { return index + count; }
};
template <std::size_t N>
constexpr GlidedRows<N> glidedRows(const Param (&rows)[N]) {
    GlidedRows<N> g;
    for (std::size_t k = 0; k < N; ++k)
        if (rows[k].glided()) g.index[g.count++] = static_cast<int>(k);
    return g;
}

// One ramp per parameter index (the unbound ones stay still and unread).
template <int N>
class Glides {
public:
    // Takes note of the rows that glide (the plug-in base does, from its rows): the glides below are theirs.
    void bind(const Param (&rows)[N]) {
        bound_ = glidedRows(rows);
        for (int k = 0; k < N; ++k) in_[k] = rows[k].glideIn;
    }

    Ramp& operator[](int param) { return ramps_[param]; }
    const Ramp& operator[](int param) const { return ramps_[param]; }

    // The indices of the rows that glide, for a plug-in that moves them all at once. (A per-sample loop over them
    // runs faster over its own constexpr glidedRows(kParams), whose count the compiler knows.)
    const int* begin() const { return bound_.begin(); }
    const int* end() const { return bound_.end(); }

    // Where a log2 glide stands in the parameter's own units (hertz): exactly the value as set once the glide has
    // settled on it, since exp2 of a log2 need not give the value back, so a steady setting computes exactly
    // what it would without the glide.
    float hz(int param, const Snapshot<N>& s) const {
        const Ramp& g = ramps_[param];
        const float set = s.get(param);
        return (!g.moving() && std::log2(set) == g.current) ? set : std::exp2(g.current);
    }

    // Where a glide is going and where it stands, in the parameter's own units, for code that reads a glide once
    // per block or per chunk: exactly the value as set while the glide is going to it (a domain's round trip need
    // not give the value back), so a steady setting computes exactly what it would without the glide. A value set
    // since the glides were aimed is not followed before the next block: the glide's own target stands for it.
    float goingTo(int param, const Snapshot<N>& s) const {
        const Ramp& g = ramps_[param];
        const float set = s.get(param);
        return glideDomainValue(in_[param], set) == g.target ? set : fromGlideDomain(in_[param], g.target);
    }
    float standing(int param, const Snapshot<N>& s) const {
        const Ramp& g = ramps_[param];
        return g.current == g.target ? goingTo(param, s) : fromGlideDomain(in_[param], g.current);
    }

    // Every glide to its parameter's value at once.
    void snap(const Param (&rows)[N], const Snapshot<N>& s) {
        for (int k : *this) ramps_[k].snap(glideDomainValue(rows[k].glideIn, s.get(k)));
    }

    // Every glide towards the block's value: over the block, or over its own length where that is longer. A glide
    // already on its way to an unchanged value goes on as it was.
    void aim(const Param (&rows)[N], const Snapshot<N>& s, int frames, float sampleRate) {
        for (int k : *this) {
            Ramp& ramp = ramps_[k];
            const float target = glideDomainValue(rows[k].glideIn, s.get(k));
            if (target == ramp.target && ramp.moving()) continue;
            const int own = static_cast<int>(rows[k].glideMs * 0.001f * sampleRate);
            ramp.setTarget(target, own > frames ? own : frames);
        }
    }

    // Whether any glide is on its way; with none, they stay where they stand until a parameter moves.
    bool anyMoving() const {
        for (int k : *this)
            if (ramps_[k].moving()) return true;
        return false;
    }

    // Every glide `frames` samples on, as per-sample reading would leave it (a block that was not rendered).
    void skip(int frames) {
        for (int k : *this) ramps_[k].skip(frames);
    }

private:
    Ramp ramps_[N];
    GlidedRows<static_cast<std::size_t>(N)> bound_;
    GlideIn in_[N] = {};  // each glide's domain, as its row gives it
};

// ---- Checks on the rows, made at compile time -----------------------------------------------------------

// Every float row glides or says it switches, no other row says either, glides are never shorter than a block,
// and log2 glides only rows whose values stay above 0.
template <std::size_t N>
constexpr bool motionsSaid(const Param (&rows)[N]) {
    for (const Param& p : rows) {
        if (!p.isFloat()) {
            if (p.motion != Motion::unsaid) return false;
            continue;
        }
        if (p.motion == Motion::unsaid || p.glideMs < 0.0f) return false;
        if (p.glided() && p.glideIn == GlideIn::log2 && !(p.range.min > 0.0f)) return false;
    }
    return true;
}

// Whether any row glides (a plug-in whose rows all switch has no glides to drive).
template <std::size_t N>
constexpr bool anyGlided(const Param (&rows)[N]) {
    for (const Param& p : rows)
        if (p.glided()) return true;
    return false;
}

}  // namespace zel
