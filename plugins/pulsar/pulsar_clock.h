// The Pulsar's per-sample steps of its pitch glide, its trains' gate fades and their clocks, taken alike by the
// render and by a silent instance at rest; and the clock's phase, a double summed sample by sample, moved on many
// samples at once to exactly where those sums would have left it, so a train that rested starts its next pulse on
// the very sample it would have had it run.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace pulsar {

// One sample of a pitch or formant glide in log2 hertz, as the render takes it; false once it no longer moves.
inline bool glideStep(float& log2Hz, float target, float coef) {
    const float next = log2Hz + (target - log2Hz) * coef;
    if (next == log2Hz) return false;
    log2Hz = next;
    return true;
}

// One sample of a train's gate fade towards its target (1 while the gate is open, else 0), rising by `up` and
// falling by `down`; false once it stands there.
inline bool fadeStep(float& env, float target, float up, float down) {
    if (target > env) {
        env = std::fmin(target, env + up);
        return true;
    }
    if (target < env) {
        env = std::fmax(target, env - down);
        return true;
    }
    return false;
}

// One sample of a period's phase; true when a new period starts on it (the phase wrapped, to 0 when even the
// wrap leaves it at 1 or more).
inline bool stepPeriod(double& phase, double increment) {
    phase += increment;
    if (phase < 1.0) return false;
    phase -= 1.0;
    if (phase >= 1.0) phase = 0.0;
    return true;
}

// The power of two just above p (p > 0): the top of its binade.
inline double binadeTop(double p) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &p, sizeof bits);
    bits = (bits & 0x7ff0000000000000ull) + 0x0010000000000000ull;
    double top = 0.0;
    std::memcpy(&top, &bits, sizeof top);
    return top;
}

// `n` samples of stepPeriod at a steady increment, to the bit. Within one binade every sum rounds to the same
// grid, so each adds the same rounded increment (with an exact tie, the same from the second sum on, once the
// phase is even on that grid): once two sums in a row add the same amount, a run of them up to the binade's top is
// one exact product. Period starts are stepped one by one, and `started()` answers each with the increment from
// then on (a period's jitter changes it).
template <class Started>
void runSteadyClock(double& phase, double increment, int n, Started&& started) {
    while (n > 0) {
        const double p = phase;
        if (p > 0.0) {
            const double q = p + increment;
            const double added = q - p;
            if (q + increment < 1.0 && (q + increment) - q == added && added > 0.0) {
                // Two sums short of the top, so that no sum in the run reaches the next binade.
                const double room = (binadeTop(p) - p) / added - 2.0;
                if (room >= 2.0) {
                    const int run = room >= n ? n : static_cast<int>(room);
                    phase = p + run * added;
                    n -= run;
                    // The binade's last few sums one by one, without asking again.
                    const double top = binadeTop(p);
                    while (n > 0 && phase < top) {
                        --n;
                        if (stepPeriod(phase, increment)) {
                            increment = started();
                            break;
                        }
                    }
                    continue;
                }
            }
        }
        if (stepPeriod(phase, increment)) increment = started();
        --n;
    }
}

}  // namespace pulsar
