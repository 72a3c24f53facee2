// The Reverb's tails through the host, against what each kind is asked for: every feedback loop keeps the input's
// DC, Low Cut takes the lows of every kind, the Cloud rings for Decay at every rate, nothing of a tail stays inside
// once it has ended, a sound after an ended tail swells in as into a fresh instance, and switching into and out
// of the combs does not click.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "reverb_support.h"

namespace {

using namespace zel::test;
using namespace zel::test::reverb;

// Every feedback loop keeps DC out: pink noise with an offset comes out with at most twice its DC plus 0.01. The
// Cloud's grains read back from nearly one distance at a small Size, so they add up in phase on the lows and on
// DC, pass by pass (at Size 0 an offset of 0.02 came out near 0.3, and the cloud 18 dB louder than at Size 50);
// the Tuned combs pass DC at their full gain.
TEST_F(ReverbTest, FeedbackLoopsKeepTheInputsDc) {
    struct Case {
        int kind;
        float size;
        float lowCut;
    };
    std::vector<float> in = pinkNoise(static_cast<std::size_t>(6 * kRate), 2, -20.0);
    for (float& x : in) x += 0.02f;
    for (const Case& c : {Case{kCloud, 0, 20}, Case{kCloud, 0, 60}, Case{kCloud, 100, 20}, Case{kTuned, 50, 20}}) {
        SCOPED_TRACE(std::string(kKindNames[c.kind]) + " Size " + std::to_string(c.size) + " Low Cut " +
                     std::to_string(c.lowCut));
        fresh();
        kind(c.kind);
        set("Mix", 100.0f);
        set("Size", c.size);
        set("Low Cut", c.lowCut);
        const std::vector<float> out = run(in);
        for (int ch = 0; ch < 2; ++ch) {
            const double dcIn = mean(slice(channel(in, 2, ch), 3 * 48000, 6 * 48000));
            const double dcOut = mean(slice(channel(out, 2, ch), 3 * 48000, 6 * 48000));
            EXPECT_LE(std::fabs(dcOut), 2.0 * std::fabs(dcIn) + 0.01) << "channel " << ch << ", DC in " << dcIn;
        }
    }
}

// Low Cut takes the tail's lows for every kind: at 1000 Hz the band of 25 to 80 Hz stands at least 10 dB lower
// against the band of 400 to 2000 Hz than at 20 Hz (off). It did nothing on Spectral and Cloud.
TEST_F(ReverbTest, LowCutTakesTheLowsOfEveryKind) {
    const std::vector<float> pink = pinkNoise(static_cast<std::size_t>(4 * kRate), 2, -20.0);
    auto lowsAgainstMids = [&](int k, float lowCut) {
        fresh();
        kind(k);
        set("Mix", 100.0f);
        set("Low Cut", lowCut);
        const std::vector<double> s = powerSpectrum(slice(channel(run(pink), 2, 0), 2 * 48000, 4 * 48000), 8192);
        return bandDensityDb(s, kRate, 25.0, 80.0) - bandDensityDb(s, kRate, 400.0, 2000.0);
    };
    for (int k = kPlate; k <= kTuned; ++k)
        EXPECT_GT(lowsAgainstMids(k, 20.0f) - lowsAgainstMids(k, 1000.0f), 10.0) << kKindNames[k];
}

// Cloud's tail lasts Decay (RT60 within 0.67 to 1.5 times it) from 1 to 30 s, and as long at every device rate. Its
// feedback took the RT60 gain for half the grains' reach, and the grains' amplitudes where their sum keeps their
// powers: Decay 10 and 30 rang 3.6 and 4.7 s, and Decay 3 from 1.2 to 2.1 s over the rates. A second of noise below
// 2 kHz (so that every rate hears the same sound), Low Cut off.
TEST_F(ReverbTest, CloudDecaysInDecaySecondsAtEveryRate) {
    struct Case {
        int rate;
        float decay;
    };
    for (const Case& c : {Case{48000, 1}, Case{48000, 3}, Case{48000, 10}, Case{48000, 30}, Case{22050, 3},
                          Case{96000, 3}, Case{192000, 3}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, Decay " + std::to_string(c.decay));
        fresh(c.rate);
        kind(kCloud);
        set("Mix", 100.0f);
        set("Low Cut", 20.0f);
        set("Decay", c.decay);
        const auto burst = static_cast<std::size_t>(c.rate);
        std::vector<float> in = interleavedNoise(burst, 2, 0.3f);
        const float coef = 1.0f - std::exp(-6.2831855f * 2000.0f / static_cast<float>(c.rate));
        float low[2] = {};
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = low[i % 2] += (in[i] - low[i % 2]) * coef;
        const std::vector<float> out =
            inst->runEffect(in, 2, kBlock, static_cast<std::size_t>((1.2 * c.decay + 1.0) * c.rate));
        const std::vector<float> tail = slice(mono(out), burst + burst / 20, out.size() / 2);
        const double rt60 = decayTime(tail, c.rate);
        EXPECT_GE(rt60, 0.67 * c.decay);
        EXPECT_LE(rt60, 1.5 * c.decay);
    }
}

// Once the tail has faded out nothing of it stays inside: fed zeros that FMOD does not flag idle (a silent sound
// still playing into the bus), the output is exact silence, and Hold, which would sustain whatever the kind still
// held, sustains exact silence. What was left (60 dB and more below the tail, and decaying through ever smaller
// numbers for a minute) made a late tail fed zeros cost up to 5.6 times a sounding one.
TEST_F(ReverbTest, NothingOfTheTailStaysInsideOnceItHasEnded) {
    for (int k = kPlate; k <= kTuned; ++k) {
        SCOPED_TRACE(kKindNames[k]);
        fresh();
        kind(k);
        set("Mix", 100.0f);
        set("Decay", 1.0f);
        run(interleavedNoise(24000, 2, 0.3f));
        const std::vector<float> zeros = run(silence(5.0));
        EXPECT_EQ(peak(slice(zeros, zeros.size() - 48000, zeros.size())), 0.0);
        setBool("Hold", true);
        EXPECT_EQ(peak(run(silence(1.0))), 0.0);
    }
}

// A sound that comes after a tail has ended swells in as into a fresh instance: Bloom at its least swell, and the
// other classes at a Swell of their own, within 1 dB per 20 ms window over the first half second. Clearing the
// ended tail left the swell standing where the tail had held it, so the next sound came in at full level (80 ms in,
// up to 40 dB over a fresh instance's). The Spectral kind draws its phases from a stream that runs on, so its sound
// differs from a fresh instance's in detail: for it the swell itself is compared, as the level under the swell
// against the same render at Swell 0. (The Cloud's grains, drawn from that stream too, decide when its wet first
// sounds and so where its swell starts: it swells as the chain does for every kind, but not window for window.)
TEST_F(ReverbTest, ASoundAfterAnEndedTailSwellsAsIntoAFreshInstance) {
    const std::vector<float> burst = pinkNoise(static_cast<std::size_t>(0.3 * kRate), 2, -6.0);
    auto levels = [&](int k, float swell, bool afterTail) {
        fresh();
        kind(k);
        set("Swell", swell);
        set("Mix", 100.0f);
        set("Decay", 1.0f);
        if (afterTail) {
            run(burst);
            run(silence(10.0));  // the tail ends within this, and then the Reverb rests for a while
        }
        return windowLevels(run(burst, 2, static_cast<std::size_t>(0.5 * kRate)), 2, 0, 960, 25);
    };
    auto under = [](std::vector<double> swelled, const std::vector<double>& plain) {
        for (std::size_t w = 0; w < swelled.size(); ++w) swelled[w] -= plain[w];
        return swelled;
    };
    struct Case {
        int kind;
        float swell;
    };
    for (const Case& c : {Case{kBloom, 0.0f}, Case{kHall, 2000.0f}, Case{kPlate, 300.0f}, Case{kTuned, 500.0f},
                          Case{kSpectral, 1000.0f}}) {
        SCOPED_TRACE(std::string(kKindNames[c.kind]) + " at Swell " + std::to_string(static_cast<int>(c.swell)));
        auto swellOf = [&](bool afterTail) {
            return c.kind == kSpectral ? under(levels(c.kind, c.swell, afterTail), levels(c.kind, 0.0f, afterTail))
                                       : levels(c.kind, c.swell, afterTail);
        };
        const std::vector<double> intoFresh = swellOf(false);
        const std::vector<double> afterTail = swellOf(true);
        double worst = 0.0;
        std::size_t at = 0;
        for (std::size_t w = 0; w < intoFresh.size(); ++w) {
            const double apart = std::fabs(afterTail[w] - intoFresh[w]);
            if (apart > worst) std::tie(worst, at) = std::make_tuple(apart, w);
        }
        EXPECT_LE(worst, 1.0) << "window " << at << ": " << afterTail[at] << " dB against " << intoFresh[at];
    }
}

// Switching into and out of the combs with a tail sounding (a 300 Hz sine at Mix 100) dips cleanly: the largest
// second difference in the second after the switch stays within 3 times the steady renders' of either kind. The
// combs run the input diffusers as one-sample delays, which leave their rings full of the input as it was; Hall's
// delays read that back from another place than the one it was written for, and the jump rang on through its lines
// as it faded in (19 times the steady renders', 290 ms after the switch).
TEST_F(ReverbTest, SwitchingIntoAndOutOfTheCombsDoesNotClick) {
    auto secondDifference = [](const std::vector<float>& x) {
        double largest = 0.0;
        for (std::size_t i = 2; i < x.size(); ++i)
            largest = std::max(largest, std::fabs(static_cast<double>(x[i]) - 2.0 * x[i - 1] + x[i - 2]));
        return largest;
    };
    const std::vector<float> tone = sine(static_cast<std::size_t>(3 * kRate), 2, 300.0, 0.3);
    auto steady = [&](int k) {
        fresh();
        kind(k);
        set("Mix", 100.0f);
        return secondDifference(slice(channel(run(tone), 2, 0), 48000, 3 * 48000));
    };
    struct Case {
        int from;
        int to;
    };
    for (const Case& c : {Case{kTuned, kHall}, Case{kTuned, kPlate}, Case{kHall, kTuned}, Case{kSpectral, kTuned}}) {
        SCOPED_TRACE(std::string(kKindNames[c.from]) + " to " + kKindNames[c.to]);
        const double limit = 3.0 * std::max(steady(c.from), steady(c.to));
        fresh();
        kind(c.from);
        set("Mix", 100.0f);
        run(tone);
        kind(c.to);
        const std::vector<float> after = run(sine(48000, 2, 300.0, 0.3, kRate, 2.0 * M_PI * 300.0 * 3.0));
        for (int ch = 0; ch < 2; ++ch) EXPECT_LE(secondDifference(channel(after, 2, ch)), limit) << "channel " << ch;
    }
}

}  // namespace
