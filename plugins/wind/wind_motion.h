// How the wind moves on its own: the gusts, and the sea's slow surge on the coast.
#pragma once

#include <algorithm>
#include <cmath>

#include "zel_dsp.h"

namespace wind {

// The slow rise and fall of the wind: a walker that rises with one glide and falls with another, so Gust
// Attack can sharpen a gust's front without shortening its fall.
struct Gust {
    float period = 0.0f;  // samples
    float attack = 0.0f;  // 0 a swell as slow as the fall, 1 a sharp front
    float attackCoef = 0.0f;
    float releaseCoef = 0.0f;
    float value = 0.0f;
    float target = 0.0f;
    float countdown = 0.0f;

    // A new rate carries on from where the gust stands: the time left until the next target is rescaled, so
    // gusts quickened from 0.02 to 2 Hz come within a new period or so, not up to a minute later.
    void setRate(float rate, float sampleRate) {
        const float p = sampleRate / std::max(rate, 0.001f);
        countdown = zel::rescaledCountdown(countdown, period, p);
        period = p;
        releaseCoef = 1.0f - std::exp(-1.0f / (0.4f * period));
        setAttack(attack);
    }
    // The rise takes 0.4 periods at attack 0 and 0.03 at attack 1.
    void setAttack(float x) {
        attack = std::clamp(x, 0.0f, 1.0f);
        attackCoef = 1.0f - std::exp(-1.0f / std::max((0.4f - 0.37f * attack) * period, 1.0f));
    }
    template <class Stream>
    void step(Stream& rng) {
        countdown -= 1.0f;
        if (countdown <= 0.0f) {
            target = rng.uniform();
            countdown = (rng.uniform() + 0.5f) * period;
        }
        glide();
    }
    void glide() { value = zel::glideStep(value, target, value < target ? attackCoef : releaseCoef); }
};

// A slow swell of the sea wind: once a cycle the strength dips, each cycle 0.75 to 1.25 times the period.
struct Surge {
    float period = 8.0f;     // seconds
    float phase = 0.0f;      // radians
    float increment = 0.0f;  // radians per sample
};

}  // namespace wind
