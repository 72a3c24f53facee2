// The loops' and the combs' Low Cut: a high-pass in each of the eight, inside the feedback.
#pragma once

#include "reverb_eight.h"
#include "reverb_glides.h"
#include "zel_lanes.h"

namespace reverb {

// Low Cut: a Butterworth high-pass on each of the eight lines (or combs) after its damping. Inside the loop it
// takes a little of the lows away on every pass, so they die sooner than the mids, and it keeps a loop that would
// otherwise pass them whole from piling up DC and sub-bass pass by pass. At 20 Hz it is off: once faded out it is
// not run. Coming back in it starts from rest (what it held from long ago would only add a thump).
struct LoopLowCut {
    zel::TrapezoidalSvf<zel::LanePair> lines{};
    zel::SvfCoefs coefs{};
    SwitchFade fade;

    // Once per block, and every chunk while Low Cut glides: on or off by where it is going, the cutoff where the
    // glide stands.
    void set(bool on, float lowCut, float sampleRate) {
        if (on && !fade.heard()) reset();
        fade.on = on;
        coefs = zel::SvfCoefs::fromG(zel::svfG(zel::clampCutoff(lowCut, 20.0f, sampleRate), sampleRate),
                                     zel::kButterworthK);
    }
    // The filters as eight lanes of W for a run, and what the run leaves of them.
    template <class W>
    ZEL_LANE_INLINE zel::TrapezoidalSvf<W> filters() const {
        zel::TrapezoidalSvf<W> f;
        f.ic1eq = W::of(zel::lowHalf(lines.ic1eq), zel::highHalf(lines.ic1eq));
        f.ic2eq = W::of(zel::lowHalf(lines.ic2eq), zel::highHalf(lines.ic2eq));
        return f;
    }
    template <class W>
    ZEL_LANE_INLINE void keep(const zel::TrapezoidalSvf<W>& f) {
        lines.ic1eq = zel::LanePair{zel::lowHalf(f.ic1eq), zel::highHalf(f.ic1eq)};
        lines.ic2eq = zel::LanePair{zel::lowHalf(f.ic2eq), zel::highHalf(f.ic2eq)};
    }
    // One sample of the eight lines through `f` (filters() of this), high-passed while the low cut is heard (call it
    // only then): in full, or, while it fades (`fading` as the run found it), in the fade's share, which `step` moves.
    template <class W>
    ZEL_LANE_INLINE W tick(zel::TrapezoidalSvf<W>& f, const W& x, bool fading, float step) {
        const W high = f.tick(x, coefs).high;
        if (!fading) return high;
        const float w = fade.next(step);
        return x + (high - x) * w;
    }
    // m samples of the eight lines into u, each from source(k) (the filters before it, run in the same loop so that
    // their sample-to-sample chains overlap), then high-passed while the low cut is heard.
    template <class Source>
    void run(Eight* u, int m, float step, Source&& source) {
        if (!fade.heard()) {
            for (int k = 0; k < m; ++k) u[k] = source(k);
            return;
        }
        const bool fading = !fade.resting();
        zel::TrapezoidalSvf<zel::LanePair> f = lines;
        for (int k = 0; k < m; ++k)
            u[k] = eightOf(tick(f, wideOf<zel::LanePair>(source(k)), fading, step));
        lines = f;
    }
    void reset() { lines = zel::TrapezoidalSvf<zel::LanePair>{}; }
};

}  // namespace reverb
