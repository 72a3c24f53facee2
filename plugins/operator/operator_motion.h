// The Operator's Motion: a slow seeded wander of every operator's level. Each operator of each voice follows
// its own path, so the colour and the balance move rather than the loudness alone; the same voice and operator
// always take the same path after a restart.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_filters.h"

namespace fm {

// A smooth seeded path through four points, one new point every 4 to 12 seconds. Plain data (no constructor),
// so a voice holding four of them stays cheap to copy; init() before first use.
class MotionPath {
public:
    void init() {
        rng.seed(0x9e3779b9u);
        std::fill(points, points + 4, 0.0f);
        position = 0.0;
        period = 1.0;
    }

    // Back to the start of the path of operator `op` of voice `v`.
    void restart(int v, int op, float sampleRate) {
        std::uint32_t seed =
            static_cast<std::uint32_t>(v) * 2027808484u + static_cast<std::uint32_t>(op) * 0x9e3779b9u + 188648094u;
        rng.seed(seed == 0 ? 1u : seed);
        points[0] = points[1] = 0.0f;
        points[2] = rng.bipolar();
        points[3] = rng.bipolar();
        period = nextPeriod(sampleRate);
        position = 0.0;
    }

    void advance(unsigned frames, float sampleRate) {
        position += frames;
        while (position >= period) {
            points[0] = points[1];
            points[1] = points[2];
            points[2] = points[3];
            position -= period;
            points[3] = rng.bipolar();
            period = nextPeriod(sampleRate);
        }
    }

    // The factor on the operator's level: 1 +- half of Motion (in percent) at the path's extremes.
    float factor(float motionPercent) const {
        const float t = static_cast<float>(position / period);
        const float value = zel::hermite4(points[0], points[1], points[2], points[3], t);
        return std::fmin(1.0f, std::fmax(-1.0f, value)) * motionPercent * 0.5f * 0.01f + 1.0f;
    }

private:
    double nextPeriod(float sampleRate) { return static_cast<double>((rng.uniform() * 8.0f + 4.0f) * sampleRate); }

    zel::Xorshift32 rng;
    float points[4];
    double position;
    double period;
};

}  // namespace fm
