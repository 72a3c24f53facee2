// One side of the Shift Echo's stereo loop: the return read from its channel of the delay ring, the diffusion
// all-passes that smear it, the loop's high-pass and one-pole low-pass, and the single-sideband shifter with the
// anti-reflect filters that keep a shift from folding content across 0 Hz or half the sample rate.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"

namespace {

constexpr int kLaneCount = 2;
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
    std::uint32_t length = 1;  // where a glide lands
    zel::Ramp glide;           // the length while it moves, read between samples

    // A moved Diffuse changes the length over `frames` samples: a read point that jumped would click.
    void glideTo(std::uint32_t target, int frames) {
        if (target == length && !glide.moving()) return;
        if (!glide.moving()) glide.snap(static_cast<float>(length));
        length = target;
        glide.setTarget(static_cast<float>(target), frames);
    }
    // A new length at once, any glide dropped.
    void setLength(std::uint32_t target) {
        length = target;
        glide.snap(static_cast<float>(target));
    }

    float tick(float x, float g) {
        const float v = glide.moving() ? readGliding() : buffer[(index - length) & kAllpassMask];
        const float w = zel::flushTiny(x + g * v);
        buffer[index] = w;
        index = (index + 1) & kAllpassMask;
        return v - g * w;
    }

    // Linear between the two samples around the gliding length; the glide's last sample lands on the whole one.
    float readGliding() {
        const float at = glide.next();
        if (!glide.moving()) return buffer[(index - length) & kAllpassMask];
        const auto whole = static_cast<std::uint32_t>(at);
        const float frac = at - static_cast<float>(whole);
        const float a = buffer[(index - whole) & kAllpassMask];
        const float b = buffer[(index - whole - 1) & kAllpassMask];
        return a + (b - a) * frac;
    }
};

// What the loop filters need for one sample, the same for both lanes.
struct LoopFilters {
    bool diffuse;
    float allpassGain;
    bool lowCutOn;
    zel::SvfCoefs lowCut;
    float dampCoef;
};

struct Lane {
    zel::HilbertPair hilbert;
    zel::Svf antiHigh[2];  // fourth-order Butterworth high-pass before the shifter
    zel::Svf antiLow[2];   // and low-pass
    bool antiHighOn = false;
    bool antiLowOn = false;
    zel::SvfCoefs antiHighCoefs[2]{};
    zel::SvfCoefs antiLowCoefs[2]{};
    zel::Svf lowCut;
    zel::OnePole damp;
    Allpass allpasses[kAllpassCount];

    // Every state to silence; the all-pass buffers stay where they are (the caller zeroes the block).
    void clear() {
        hilbert.reset();
        for (zel::Svf& s : antiHigh) s.reset();
        for (zel::Svf& s : antiLow) s.reset();
        antiHighOn = antiLowOn = false;
        lowCut.reset();
        damp.reset();
        for (Allpass& a : allpasses) {
            a.index = 0;
            a.setLength(1);
        }
    }

    float diffuse(float r, float g) {
        for (Allpass& a : allpasses) r = a.tick(r, g);
        return r;
    }
    // The frames the all-passes hold between them: the delay the diffusion adds to the loop.
    int diffusionDelay() const {
        int d = 0;
        for (const Allpass& a : allpasses) d += static_cast<int>(a.length);
        return d;
    }

    // The diffused return through the loop high-pass and the damping: what the loop and the ear hear of this side.
    float filterReturn(float r, const LoopFilters& f) {
        if (f.lowCutOn) r = lowCut.tick(r, f.lowCut).high;
        return damp.tick(r, f.dampCoef);
    }

    // The single-sideband shifter: anti-reflect filters, the 90-degree pair, then the upper sideband (re c + im s)
    // and the lower one (re c - im s) in the given proportions. c and s turn at the shift frequency.
    float shift(float x, float c, float s, Sidebands g) {
        if (antiHighOn) {
            x = antiHigh[0].tick(x, antiHighCoefs[0]).high;
            x = antiHigh[1].tick(x, antiHighCoefs[1]).high;
        }
        if (antiLowOn) {
            x = antiLow[0].tick(x, antiLowCoefs[0]).low;
            x = antiLow[1].tick(x, antiLowCoefs[1]).low;
        }
        const zel::HilbertPair::Output h = hilbert.tick(x);
        const float rc = h.re * c;
        const float is = h.im * s;
        return (rc + is) * g.up + (rc - is) * g.down;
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
        c[0] = zel::SvfCoefs::fromG(g, 1.8477591f);
        c[1] = zel::SvfCoefs::fromG(g, 0.7653669f);
    }
};

}  // namespace
