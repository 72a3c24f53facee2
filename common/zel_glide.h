// How continuous parameters glide. A game moves controls every frame while sound plays, and a coefficient, gain or
// delay taken straight from a new value steps the sound: a click, a zip or a level jump. So each plug-in declares,
// once, how each of its continuous parameters glides (the domain the glide runs in and how long it takes), and the
// glue drives every glide from that list: at a reset each glide stands at its value as set (a new event starts
// there, it does not slide in), and at the top of every block each aims at the block's value. The plug-in only
// reads glides[kParam].next() per sample (or .current where a block-rate value will do).
//
//     static constexpr zel::GlideRow kGlides[] = {
//         zel::glide(kCutoffParam, zel::GlideIn::log2),         // evenly in pitch, over the block
//         zel::glide(kDampingParam, zel::GlideIn::log2, 20.0f),  // over 20 ms or the block, the longer
//         zel::glide(kOutputParam, zel::GlideIn::gain),         // read as a gain
//     };
//
// A float row that is not in the list must say that it switches (`.switched()`: counts, seeds, times drawn per
// grain or per note), so a new continuous control cannot be added without deciding how it moves.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_params.h"

namespace zel {

enum class GlideIn : std::uint8_t {
    value,  // the parameter's own units, linearly
    log2,   // log2 of the value: frequencies and other ratios glide evenly in pitch
    gain,   // a level in dB, read as its gain (0 at -80 dB and below), linearly in gain
};

struct GlideRow {
    int param;
    GlideIn in;
    float ms;  // the glide's length; at least one block (0: exactly one block)
};

constexpr GlideRow glide(int param, GlideIn in = GlideIn::value, float ms = 0.0f) { return GlideRow{param, in, ms}; }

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

// One ramp per parameter index (the unbound ones stay still and unread).
template <int N>
class Glides {
public:
    Ramp& operator[](int param) { return ramps_[param]; }
    const Ramp& operator[](int param) const { return ramps_[param]; }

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

    // Every bound glide to its parameter's value at once.
    template <std::size_t M>
    void snap(const GlideRow (&rows)[M], const Snapshot<N>& s) {
        for (const GlideRow& r : rows) {
            in_[r.param] = r.in;
            ramps_[r.param].snap(glideDomainValue(r.in, s.get(r.param)));
        }
    }

    // Every bound glide towards the block's value: over the block, or over its own length where that is longer.
    // A glide already on its way to an unchanged value goes on as it was.
    template <std::size_t M>
    void aim(const GlideRow (&rows)[M], const Snapshot<N>& s, int frames, float sampleRate) {
        for (const GlideRow& r : rows) {
            in_[r.param] = r.in;
            Ramp& ramp = ramps_[r.param];
            const float target = glideDomainValue(r.in, s.get(r.param));
            if (target == ramp.target && ramp.moving()) continue;
            const int own = static_cast<int>(r.ms * 0.001f * sampleRate);
            ramp.setTarget(target, own > frames ? own : frames);
        }
    }

    // Whether any glide is on its way; with none, they stay where they stand until a parameter moves.
    bool anyMoving() const {
        for (const Ramp& r : ramps_)
            if (r.moving()) return true;
        return false;
    }

    // Every glide `frames` samples on, as per-sample reading would leave it (a block that was not rendered).
    void skip(int frames) {
        for (Ramp& r : ramps_) r.skip(frames);
    }

private:
    Ramp ramps_[N];
    GlideIn in_[N] = {};  // each bound glide's domain, as its row gives it
};

// ---- Checks on a glide list, made at compile time -----------------------------------------------------

// Every float row glides or says it switches; every glide names a float row once, and log2 glides only rows
// whose values stay above 0.
template <std::size_t N, std::size_t M>
constexpr bool glidesCover(const Param (&rows)[N], const GlideRow (&glides)[M]) {
    for (std::size_t g = 0; g < M; ++g) {
        const GlideRow& r = glides[g];
        if (r.param < 0 || static_cast<std::size_t>(r.param) >= N) return false;
        const Param& p = rows[r.param];
        if (!p.isFloat() || p.switches || r.ms < 0.0f) return false;
        if (r.in == GlideIn::log2 && !(p.range.min > 0.0f)) return false;
        for (std::size_t h = 0; h < g; ++h)
            if (glides[h].param == r.param) return false;
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (!rows[k].isFloat() || rows[k].switches) continue;
        bool bound = false;
        for (const GlideRow& r : glides) bound = bound || r.param == static_cast<int>(k);
        if (!bound) return false;
    }
    return true;
}

// A plug-in with no glide list: every float row must say that it switches.
template <std::size_t N>
constexpr bool floatsAllSwitch(const Param (&rows)[N]) {
    for (const Param& p : rows)
        if (p.isFloat() && !p.switches) return false;
    return true;
}

}  // namespace zel
