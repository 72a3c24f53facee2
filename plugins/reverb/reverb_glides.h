// How the Reverb's controls move while the tail sounds: the fade of a path a control takes in or out, the Tuned
// combs' input glide, and Motion's depth.
#pragma once

#include <cmath>

#include "zel_fmod_plugin.h"

namespace reverb {

// A value gliding sample by sample towards a target set once per block (a one-pole, time constant
// kCombGlideSeconds): the Tuned combs' share of their input, which follows their lengths as they slide to a new
// Tune. After a reset it starts at the first setting.
constexpr float kCombGlideSeconds = 0.02f;
struct DepthGlide {
    float current = -1.0f;  // below 0 until the first setting
    float target = 0.0f;

    void reset() { current = -1.0f; }
    void set(float t) {
        target = t;
        if (current < 0.0f) current = t;
    }
    float next(float coef) {
        if (current != target) {
            current += (target - current) * coef;
            if (std::fabs(target - current) < 1e-5f) current = target;
        }
        return current;
    }
};

// A path that a control takes out of the sound at an end of its range (the blur all-passes at Blur 0, the low cut
// at 20 Hz, the shimmer's shifters at Pitch and Shift 0) and Hold's change of regime: rather than switching, the
// path's share of the sound moves linearly between 0 and 1 over kSwitchFadeSeconds (about an FMOD block at 48 kHz;
// the blur all-passes take longer, see kBlurFadeSeconds). Once faded out the path is not run at all.
constexpr float kSwitchFadeSeconds = 0.02f;
struct SwitchFade {
    float level = 0.0f;  // the path's share: 0 out, 1 in
    bool on = false;     // where it is going

    void snap() { level = on ? 1.0f : 0.0f; }
    bool resting() const { return level == (on ? 1.0f : 0.0f); }
    // Running at all: going in, or not yet out.
    bool heard() const { return on || level > 0.0f; }
    float next(float step) {
        if (on) level = level + step < 1.0f ? level + step : 1.0f;
        else level = level > step ? level - step : 0.0f;
        return level;
    }
    // Where it will stand after n more samples.
    float after(int n, float step) const {
        const float moved = step * static_cast<float>(n);
        if (on) return level + moved < 1.0f ? level + moved : 1.0f;
        return level > moved ? level - moved : 0.0f;
    }
};

// Motion's depth for the lines' (or combs') modulators: a glide of the Motion parameter in percent, read every
// sample while it moves. The deepest it reaches while it moves bounds how far a read can swing.
inline float widestOf(const zel::Ramp& r) { return r.current > r.target ? r.current : r.target; }
inline bool heardOf(const zel::Ramp& r) { return r.moving() || r.current != 0.0f; }

}  // namespace reverb
