// One side of the Shift Echo's stereo loop: the return read from its channel of the delay ring, the diffusion
// all-passes that smear it, the loop's high-pass and one-pole low-pass, and the single-sideband shifter with the
// anti-reflect filters that keep a shift from folding content across 0 Hz or half the sample rate.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

constexpr int kSides = 2;
constexpr int kAllpassCount = 4;
constexpr std::uint32_t kAllpassSize = 8192;  // floats per all-pass buffer; lengths stay below it
constexpr std::uint32_t kAllpassMask = kAllpassSize - 1;
constexpr int kMaxAllpassLength = 8191;

// The upper and lower sideband gains of the shifter, from Sideband / 100 (+1 up, -1 down, 0 both at 0.7071 each).
struct Sidebands {
    float up;
    float down;

    static Sidebands forBalance(float b) {
        b = b < -1.0f ? -1.0f : (b > 1.0f ? 1.0f : b);
        return Sidebands{std::sqrt((1.0f + b) * 0.5f), std::sqrt((1.0f - b) * 0.5f)};
    }
    // Where the shifter sits inside the loop, one pass must not gain: a sideband pair on a shift near 0 Hz (or
    // on one that comes round in phase after a loop) adds in amplitude, up to up + down, not in power. Scaling
    // the pair to a sum of 1 keeps every pass at or below the Feedback setting whatever the Sideband; the pure
    // single sidebands (+100 and -100) are unchanged.
    Sidebands inLoop() const {
        const float sum = up + down;
        return Sidebands{up / sum, down / sum};
    }
};

// A Schroeder all-pass on its own 8192-float buffer inside the instance's all-pass block.
struct Allpass {
    float* buffer = nullptr;
    std::uint32_t index = 0;
    std::uint32_t length = 1;

    float tick(float x, float g) {
        const float v = buffer[(index - length) & kAllpassMask];
        const float w = zel::flushTiny(x + g * v);
        buffer[index] = w;
        index = (index + 1) & kAllpassMask;
        return v - g * w;
    }
};

// Each side keeps two sets of all-passes: the set in the loop, and the one a change of Diffuse crossfades to. An
// all-pass whose length moves while sound rings in it stops being an all-pass until that sound has died away
// (its recirculation comes back at another pitch and beats against what enters): moving the lengths under the
// sound swelled and sank the level by 5 dB and more for as long as half a second. So the lengths never move in a
// set that is heard; the new set is run up to date over the loop's recent return, then takes over.
constexpr int kDiffusionSets = 2;

// A crossfade between two versions of one signal that keeps its power. The two sides are the same sound through
// different all-passes: at any moment they may add (a linear fade is right), be unrelated (the fade must lift the
// middle by 3 dB) or cancel (a tone whose phases differ by half a turn would vanish halfway). The running powers
// of the two sides and of their product tell which, and the mix is scaled so that its power moves straight from
// the one side's to the other's.
struct PowerFade {
    float outPower = 0.0f;
    float inPower = 0.0f;
    float cross = 0.0f;

    void clear() { outPower = inPower = cross = 0.0f; }

    // `share` of the incoming side `in` (0 to 1) against the outgoing `out`; `coef` sets how fast the powers follow.
    float mix(float out, float in, float share, float coef) {
        outPower = zel::flushTiny(outPower + (out * out - outPower) * coef);
        inPower = zel::flushTiny(inPower + (in * in - inPower) * coef);
        cross = zel::flushTiny(cross + (out * in - cross) * coef);
        const float a = 1.0f - share;
        const float want = a * outPower + share * inPower;
        const float got = a * a * outPower + share * share * inPower + 2.0f * a * share * cross;
        // Two sides that all but cancel are lifted as far as kMostGain rather than without end.
        float gain = 1.0f;
        if (got * (kMostGain * kMostGain) > want) {
            gain = std::sqrt(want / got);
        } else if (want > 0.0f) {
            gain = kMostGain;
        }
        return (a * out + share * in) * gain;
    }

    static constexpr float kMostGain = 8.0f;  // 18 dB
};

// The loop's whole length in frames (its read delay and the delay of the all-passes in it) over the last few
// seconds: a point every kStep frames, straight lines between them. A wobbling or gliding delay moves the read
// all the time, so a new set of all-passes is run over the loop's history from where the loop read it then.
class LoopLengths {
public:
    static constexpr int kStep = 64;      // the read moves smoothly: lines miss the fastest wobble by 0.03 frames
    static constexpr int kPoints = 4096;  // over 5 s at 48 kHz
    static constexpr int kReach = kStep * (kPoints - 1);

    void clear() {
        for (float& p : points_) p = 0.0f;
        lastRead_ = 0.0f;
        frames_ = 0;
    }

    // Once per frame: where the loop read, and the delay of the all-passes in it.
    void note(float read, int own) {
        lastRead_ = read;
        if ((frames_ & (kStep - 1)) == 0) points_[(frames_ / kStep) & (kPoints - 1)] = read + static_cast<float>(own);
        ++frames_;
    }

    // The length `ago` frames back (1 is the last one noted, at most kReach), with the all-passes of `own` delay
    // in the loop since then.
    float ago(int ago, int own) const {
        const std::uint32_t f = frames_ - static_cast<std::uint32_t>(ago);
        const int into = static_cast<int>(f & (kStep - 1));
        const float a = points_[(f / kStep) & (kPoints - 1)];
        if (into == 0) return a;
        // The newest stretch has no point at its end yet: it runs to the last frame noted.
        const bool closed = kStep - into <= ago - 1;
        const float b = closed ? points_[(f / kStep + 1) & (kPoints - 1)] : lastRead_ + static_cast<float>(own);
        return a + (b - a) * (static_cast<float>(into) / static_cast<float>(closed ? kStep : ago - 1 + into));
    }

private:
    float points_[kPoints] = {};
    float lastRead_ = 0.0f;
    std::uint32_t frames_ = 0;  // noted since the reset; wraps, which the masks take in their stride
};

// What the loop filters need for one sample, the same for both sides.
struct LoopFilters {
    float lowCutShare;  // how much of the return passes the high-pass: 1 on, 0 off, between while it fades
    zel::SvfCoefs lowCut;
    float dampCoef;
};

struct Side {
    zel::Svf antiHigh[2];  // fourth-order Butterworth high-pass before the shifter
    zel::Svf antiLow[2];   // and low-pass
    bool antiHighOn = false;
    bool antiLowOn = false;
    zel::SvfCoefs antiHighCoefs[2]{};
    zel::SvfCoefs antiLowCoefs[2]{};
    zel::Svf lowCut;
    zel::OnePole damp;
    Allpass allpasses[kDiffusionSets][kAllpassCount];
    PowerFade fade;  // between the two sets, while Diffuse changes

    // Every state to silence; the all-pass buffers stay where they are (the caller zeroes the block).
    void clear() {
        for (zel::Svf& s : antiHigh) s.reset();
        for (zel::Svf& s : antiLow) s.reset();
        antiHighOn = antiLowOn = false;
        lowCut.reset();
        damp.reset();
        for (Allpass (&set)[kAllpassCount] : allpasses)
            for (Allpass& a : set) {
                a.index = 0;
                a.length = 1;
            }
        fade.clear();
    }

    float diffuse(int set, float r, float g) {
        for (Allpass& a : allpasses[set]) r = a.tick(r, g);
        return r;
    }

    // The diffused return through the loop high-pass and the damping: what the loop and the ear hear of this side.
    float filterReturn(float r, const LoopFilters& f) {
        if (f.lowCutShare > 0.0f) {
            r = zel::fadingHighPass(lowCut, r, f.lowCut, f.lowCutShare);
        }
        return damp.tick(r, f.dampCoef);
    }

    // What enters the shifter: the anti-reflect filters that are on.
    float antiReflect(float x) {
        if (antiHighOn) {
            x = antiHigh[0].tick(x, antiHighCoefs[0]).high;
            x = antiHigh[1].tick(x, antiHighCoefs[1]).high;
        }
        if (antiLowOn) {
            x = antiLow[0].tick(x, antiLowCoefs[0]).low;
            x = antiLow[1].tick(x, antiLowCoefs[1]).low;
        }
        return x;
    }

    // Once per block, from the shift in hertz at the block's start: a sideband that moves content down by H Hz
    // would fold everything below H through 0 Hz, so a high-pass at H removes it first; one that moves content
    // up would fold what lies above half the rate minus H, so a low-pass stops it there. A filter that is off
    // forgets its state, so it starts clean when the shift brings it back.
    void decideAntiReflect(bool enabled, float shiftHz, Sidebands g, float sampleRate) {
        const float h = std::fabs(shiftHz);
        const float up = shiftHz >= 0.0f ? g.up : g.down;
        const float down = shiftHz >= 0.0f ? g.down : g.up;

        antiHighOn = enabled && down > 0.001f && h > 20.0f;
        if (antiHighOn) {
            setButterworth4(antiHighCoefs, zel::svfG(zel::clampCutoff(h, 20.0f, sampleRate), sampleRate));
        } else {
            for (zel::Svf& s : antiHigh) s.reset();
        }
        const float fold = sampleRate * 0.5f - h;
        antiLowOn = enabled && up > 0.001f && fold < 20000.0f;
        if (antiLowOn) {
            setButterworth4(antiLowCoefs, zel::svfG(zel::clampCutoff(fold, 200.0f, sampleRate), sampleRate));
        } else {
            for (zel::Svf& s : antiLow) s.reset();
        }
    }

private:
    // The two sections of a fourth-order Butterworth response.
    static void setButterworth4(zel::SvfCoefs (&c)[2], float g) {
        for (int i = 0; i < 2; ++i) c[i] = zel::SvfCoefs::fromG(g, zel::kButterworth4K[i]);
    }
};

// The single-sideband shifter of the first `Sides` sides at once, x[k] shifted in place: each side's anti-reflect
// filters, the sides' 90-degree pairs side by side (side k in lane k of `pairs`), then each side's upper sideband
// (re c + im s) and lower one (re c - im s) in its proportions g[k]. c and s turn at the shift frequency. With one
// side, the other side's pair keeps its state.
template <int Sides>
void shiftSides(Side (&sides)[kSides], zel::HilbertLanes& pairs, float (&x)[kSides], float c, float s,
                const Sidebands (&g)[kSides]) {
    zel::Lanes v = zel::splat(0.0f);
    for (int k = 0; k < Sides; ++k) v[k] = sides[k].antiReflect(x[k]);
    zel::HilbertLanes::Output h;
    if constexpr (Sides == kSides)
        h = pairs.tick(v);
    else
        zel::runLive(pairs, zel::firstLanes(Sides), [&](zel::HilbertLanes& p) ZEL_LAMBDA_INLINE { h = p.tick(v); });
    for (int k = 0; k < Sides; ++k) {
        const float rc = h.re[k] * c;
        const float is = h.im[k] * s;
        x[k] = (rc + is) * g[k].up + (rc - is) * g[k].down;
    }
}

}  // namespace
