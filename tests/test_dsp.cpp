// The shared smoothers, random streams, filters, curves and interpolators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "zel_dsp.h"

namespace {

// Every coefficient and filter check below runs at 48 kHz, so a time in seconds becomes samples by
// multiplying by 48000: 0.01 s is 480 samples and 0.1 s is 4800.
constexpr float kRate = 48000.0f;
// Quiet NaN and infinity are fed to clamps, coefficients, shapers and filters to check what each
// one does with non-finite input.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kPi = 3.141592653589793;

// ---------------------------------------------------------------- smoothers

TEST(DspRamp, LastStepLandsExactlyOnTarget) {
    struct Case {
        float from;
        float to;
        int frames;
    };
    // The cases include a single-frame ramp, a large jump over 1024 frames, and a ramp that falls
    // through zero. Each must land exactly on its target, bit for bit. Landing within rounding of
    // from plus frames times step is not enough.
    const Case cases[] = {{0.0f, 1.0f, 3}, {0.1f, 0.7f, 256}, {1.0f, -0.3f, 7}, {-5.0f, 1e-3f, 1024}, {3.0f, 3.1f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        zel::Ramp r;
        r.snap(c.from);
        r.setTarget(c.to, c.frames);
        // A ramp moves on its first next(), so a block that starts a new target already hears part
        // of the change.
        float v = r.next();
        EXPECT_NE(v, c.from) << "the first sample of a block already moves";
        // After the first step, frames - 1 more calls finish the ramp. Further calls must hold the
        // target with nothing left to count.
        for (int i = 1; i < c.frames; ++i) v = r.next();
        EXPECT_EQ(v, c.to);
        EXPECT_EQ(r.next(), c.to);
        EXPECT_EQ(r.remaining, 0);
    }
}

// Three ways of asking for a ramp must not leave one running: zero frames, the same target again,
// or a negative frame count.
TEST(DspRamp, NoFramesOrNoChangeSetsAtOnce) {
    zel::Ramp r;
    r.snap(0.25f);
    r.setTarget(0.75f, 0);
    EXPECT_EQ(r.current, 0.75f);
    EXPECT_EQ(r.next(), 0.75f);

    // Asking again for the value already held clears the step and the count even though 64 frames
    // were requested.
    r.setTarget(0.75f, 64);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_EQ(r.step, 0.0f);

    r.setTarget(0.5f, -3);  // a nonsense frame count must not leave a ramp that never lands
    EXPECT_EQ(r.current, 0.5f);
    EXPECT_EQ(r.remaining, 0);
}

// A step computed from a NaN current would stay NaN under float arithmetic. The test therefore
// requires the last of the four steps to give the target itself.
TEST(DspRamp, NaNCurrentIsWalkedBackToTheTarget) {
    zel::Ramp r;
    r.current = kNaN;
    r.setTarget(1.0f, 4);
    float v = 0.0f;
    for (int i = 0; i < 4; ++i) v = r.next();
    EXPECT_EQ(v, 1.0f);
}

// Worked numbers for the time-constant helpers. onePoleCoef(0.01 s) is 480 samples, so the
// coefficient is 1 - exp(-1/480). blockCoef(0.1 s, 48 frames) is 4800 samples, stepped 48 at a
// time, giving 1 - exp(-48/4800). glideCoef(100, 16) gives the same 4800-sample constant, so its
// time is in ms. gateStep(10) gives a linear step of 1/480 per sample.
TEST(DspCoefs, FormulaEdges) {
    EXPECT_EQ(zel::onePoleCoef(0.0f, kRate), 1.0f);
    EXPECT_EQ(zel::onePoleCoef(0.5f / kRate, kRate), 1.0f);  // shorter than a sample: no smoothing
    EXPECT_NEAR(zel::onePoleCoef(0.01f, kRate), 1.0 - std::exp(-1.0 / 480.0), 1e-7);
    EXPECT_NEAR(zel::blockCoef(0.1f, 48.0f, kRate), 1.0 - std::exp(-48.0 / 4800.0), 1e-7);
    EXPECT_EQ(zel::glideCoef(0.0f, 16.0f, kRate), 1.0f);
    EXPECT_NEAR(zel::glideCoef(100.0f, 16.0f, kRate), 1.0 - std::exp(-16.0 / 4800.0), 1e-7);
    EXPECT_EQ(zel::gateStep(0.0f, kRate), 1.0f);
    EXPECT_FLOAT_EQ(zel::gateStep(10.0f, kRate), 1.0f / 480.0f);

    // lowpassCoef for 1 Hz is 1 - exp(-2π/48000). The lines after it show that 0.2 Hz and NaN both
    // give this same value, and that 1e9 Hz gives the value for 0.49 × 48000 = 23520 Hz.
    const float oneHz = zel::lowpassCoef(1.0f, kRate);
    EXPECT_NEAR(oneHz, 1.0 - std::exp(-2.0 * kPi / 48000.0), 1e-8);
    EXPECT_EQ(zel::lowpassCoef(0.2f, kRate), oneHz);
    EXPECT_EQ(zel::lowpassCoef(kNaN, kRate), oneHz);
    EXPECT_EQ(zel::lowpassCoef(1e9f, kRate), zel::lowpassCoef(0.49f * kRate, kRate));

    // smoothstep must keep both ends and the midpoint exactly, because the format dip below relies
    // on it reaching 0 and 1.
    EXPECT_EQ(zel::smoothstep(0.0f), 0.0f);
    EXPECT_EQ(zel::smoothstep(1.0f), 1.0f);
    EXPECT_EQ(zel::smoothstep(0.5f), 0.5f);
}

// The conversion has a hard floor. -79.9 dB still gives 10^(-79.9/20) ≈ 1.0116e-4, while -80 dB,
// anything lower, -inf and NaN all give exactly 0.
TEST(DspCoefs, DecibelsAreSilentAtAndBelowMinus80) {
    EXPECT_EQ(zel::dbToGain(-80.0f), 0.0f);
    EXPECT_EQ(zel::dbToGain(-200.0f), 0.0f);
    EXPECT_EQ(zel::dbToGain(-kInf), 0.0f);
    EXPECT_EQ(zel::dbToGain(kNaN), 0.0f);
    EXPECT_NEAR(zel::dbToGain(-79.9f), 1.0116e-4f, 1e-8f);
    EXPECT_EQ(zel::dbToGain(0.0f), 1.0f);
    // -6.0206 dB is 20·log10(0.5), and +12 dB is 10^(12/20) ≈ 3.981.
    EXPECT_NEAR(zel::dbToGain(-6.0206f), 0.5f, 1e-6f);
    EXPECT_NEAR(zel::dbToGain(12.0f), 3.9810717f, 1e-5f);
}

// At 0 % the mix is all dry. At 100 % it is all wet, but the dry gain is a tiny negative -4.37e-8
// rather than 0, and the test pins that value.
TEST(DspCoefs, DryWetLaws) {
    const zel::MixGains none = zel::equalPowerMix(0.0f);
    EXPECT_EQ(none.dry, 1.0f);
    EXPECT_EQ(none.wet, 0.0f);
    const zel::MixGains full = zel::equalPowerMix(100.0f);
    EXPECT_NEAR(full.dry, -4.37e-8f, 1e-9f);
    EXPECT_EQ(full.wet, 1.0f);
    // At every 12.5 % step the squared gains sum to 1, which keeps the power constant. At 50 %
    // each gain is 1/√2.
    for (float mix = 0.0f; mix <= 100.0f; mix += 12.5f) {
        const zel::MixGains g = zel::equalPowerMix(mix);
        EXPECT_NEAR(g.dry * g.dry + g.wet * g.wet, 1.0f, 1e-6f) << mix;
    }
    EXPECT_NEAR(zel::equalPowerMix(50.0f).dry, 0.70710677f, 1e-6f);

    // linearMix moves from a toward b by t: 2 + (4 - 2) × 0.25 = 2.5.
    EXPECT_EQ(zel::linearMix(2.0f, 4.0f, 0.0f), 2.0f);
    EXPECT_EQ(zel::linearMix(2.0f, 4.0f, 1.0f), 4.0f);
    EXPECT_EQ(zel::linearMix(2.0f, 4.0f, 0.25f), 2.5f);
}

// ---------------------------------------------------------------- random streams

TEST(DspRandom, XorshiftSequenceAndRanges) {
    // The first three outputs from seed 1 are pinned, so any change to the shift sequence fails
    // here first.
    zel::Xorshift32 rng{1};
    EXPECT_EQ(rng.next(), 270369u);
    EXPECT_EQ(rng.next(), 67634689u);
    EXPECT_EQ(rng.next(), 2647435461u);

    // Across 100000 draws, uniform() must stay in [0, 1) and bipolar() in [-1, 1). The uniform
    // draws must average within 0.01 of 0.5.
    zel::Xorshift32 a{0x9a157a21u};
    double sum = 0.0;
    for (int i = 0; i < 100000; ++i) {
        const float u = a.uniform();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        const float b = a.bipolar();
        ASSERT_GE(b, -1.0f);
        ASSERT_LT(b, 1.0f);
        sum += u;
    }
    EXPECT_NEAR(sum / 100000.0, 0.5, 0.01);
    // The largest draw, all 24 bits set, stays below 1.
    EXPECT_LT(static_cast<float>(0xFFFFFFu) * 5.9604645e-8f, 1.0f);
}

// A skip lands where that many draws one by one would, short or long, and a whole period of the stream
// (2^32 - 1 draws) comes back to where it began.
TEST(DspRandom, XorshiftSkipMatchesDrawingOneByOne) {
    // The counts range from zero through single draws to over a million. Each jumped state must
    // equal the state after that many next() calls.
    for (const std::uint64_t n : {0ull, 1ull, 5ull, 23ull, 24ull, 25ull, 255ull, 4096ull, 77777ull, 1234567ull}) {
        zel::Xorshift32 jumped{0x9a157a21u};
        zel::Xorshift32 stepped{0x9a157a21u};
        jumped.skip(n);
        for (std::uint64_t i = 0; i < n; ++i) stepped.next();
        EXPECT_EQ(jumped.state, stepped.state) << n;
    }
    zel::Xorshift32 round{31262u};
    round.skip(0xFFFFFFFFull);
    EXPECT_EQ(round.state, 31262u);
    // A skip of one period plus 3 must give the same state as three plain draws, so a count past
    // the period loses nothing.
    round.skip(0xFFFFFFFFull + 3u);
    zel::Xorshift32 three{31262u};
    for (int i = 0; i < 3; ++i) three.next();
    EXPECT_EQ(round.state, three.state);
}

// A run of glides crossed at once lands exactly where the glides one by one do: slow and fast walkers, far from
// their targets and about to stand still, across binades, up and down, and from the ends of a binade.
TEST(DspRandom, GlideExactlyMatchesGlidingOneByOne) {
    // The coefficients span 1e-6 to 0.3. Every fifth start value and every seventh target comes
    // from the edge list: 0, the values beside 0.5, the largest float below 1, and 1e-3. The test
    // uses ASSERT_EQ, so the closed form must reproduce the stepped float result bit for bit.
    zel::Xorshift32 draw{2024u};
    const float coefs[] = {1.0e-6f, 2.6e-6f, 5.2e-6f, 1.04e-5f, 1.6e-4f, 7.8e-4f, 0.01f, 0.3f};
    const float edges[] = {0.0f, 0.25f, 0.5f, 0.49999997f, 0.5000001f, 0.99999994f, 1e-3f};
    for (int n = 0; n < 400; ++n) {
        const float coef = coefs[n % 8];
        const float value = n % 5 == 0 ? edges[(n / 5) % 7] : draw.uniform();
        const float target = n % 7 == 0 ? edges[(n / 7) % 7] : draw.uniform();
        // The step count is at least 1. Every tenth case draws up to 2,000,000 steps, and the rest
        // draw up to 3000.
        const std::uint64_t steps = 1u + (draw.next() % (n % 10 == 0 ? 2000000u : 3000u));
        float stepped = value;
        for (std::uint64_t i = 0; i < steps; ++i) stepped = zel::glideStep(stepped, target, coef);
        ASSERT_EQ(zel::glideExactly(value, target, coef, steps), stepped)
            << value << " to " << target << " by " << coef << " over " << steps;
    }
}

// Owed draws are jumped over only when a value is wanted, and the value is the one the stream drawn one by one
// gives there.
TEST(DspRandom, OwedDrawsSettleBeforeADraw) {
    // OwedDraws advances the stream it wraps, here rested, while ran is stepped by hand. pass()
    // only records draws, which total 43 after two calls. The uniform() that follows must equal
    // the 44th draw of the plain stream.
    zel::Xorshift32 rested{5438u};
    zel::Xorshift32 ran{5438u};
    zel::OwedDraws owed{rested};
    owed.pass(3);
    owed.pass(40);
    for (int i = 0; i < 43; ++i) ran.next();
    EXPECT_EQ(owed.uniform(), ran.uniform());
    // settle() pays two owed draws without drawing a value, which leaves rested exactly where two
    // next() calls on ran leave it.
    owed.pass(2);
    owed.settle();
    ran.next();
    ran.next();
    EXPECT_EQ(rested.state, ran.state);
}

// finish() cuts a ramp short: the value jumps to the target and the count is cleared after just
// one of 100 steps.
TEST(DspRamp, FinishLandsOnTheTargetAtOnce) {
    zel::Ramp r;
    r.snap(0.0f);
    r.setTarget(1.0f, 100);
    r.next();
    r.finish();
    EXPECT_EQ(r.current, 1.0f);
    EXPECT_EQ(r.next(), 1.0f);
    EXPECT_EQ(r.remaining, 0);
}

// Six inputs, including 0 and all bits set, pin the hash's output, so any change to its mixing
// shows.
TEST(DspRandom, Lowbias32Values) {
    const uint32_t cases[][2] = {{0u, 1u},
                                 {1u, 0x688990c0u},
                                 {2u, 0xd1132181u},
                                 {0x9a157a21u, 0x1cd4da8au},
                                 {0xdeadbeefu, 0xe628c683u},
                                 {0xffffffffu, 0x6768824au}};
    for (const auto& c : cases) EXPECT_EQ(zel::lowbias32(c[0]), c[1]) << std::hex << c[0];
}

// reset() draws the value first and the target second, as the mirror stream confirms. For a period
// of 100 the coefficient is 1 - exp(-1/40), and holdAt(50) below gives 1 - exp(-1/20). The time
// constant is therefore 0.4 periods.
TEST(DspRandom, WalkerDrawOrderAndGlide) {
    zel::Xorshift32 stream{12345u};
    zel::Xorshift32 mirror{12345u};
    zel::Walker w;
    w.reset(100.0f, stream);
    EXPECT_EQ(w.value, mirror.uniform());
    EXPECT_EQ(w.target, mirror.uniform());
    EXPECT_FLOAT_EQ(w.coef, 1.0f - std::exp(-1.0f / 40.0f));

    // The first step draws a target, then the countdown.
    const float start = w.value;
    // The first step takes two draws, the target and then the countdown, in that order. The
    // countdown is (u + 0.5) × period, which lies in [50, 150) for a period of 100. The value then
    // moves one coefficient of the way toward the new target.
    w.step(stream);
    const float target = mirror.uniform();
    EXPECT_EQ(w.target, target);
    EXPECT_EQ(w.countdown, (mirror.uniform() + 0.5f) * 100.0f);
    EXPECT_FLOAT_EQ(w.value, start + (target - start) * w.coef);

    // It keeps redrawing within 0.5 to 1.5 periods and stays in [0, 1).
    int draws = 0;
    float lastTarget = w.target;
    // Counting target changes over 100000 steps: countdowns of 0.5 to 1.5 periods allow between
    // 100000/150 ≈ 666 redraws and 100000/50 + 1 = 2001.
    for (int i = 0; i < 100000; ++i) {
        const float v = w.step(stream);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
        if (w.target != lastTarget) ++draws;
        lastTarget = w.target;
    }
    EXPECT_GT(draws, 100000 / 150);
    EXPECT_LT(draws, 100000 / 50 + 1);
}

TEST(DspRandom, WalkerHoldRedrawAndRetarget) {
    // Holding draws nothing: the value rests until the first step draws a target, then glides from there.
    zel::Xorshift32 stream{777u};
    zel::Xorshift32 mirror{777u};
    zel::Walker w;
    // holdAt() sets value and target without touching the stream, so both streams still agree on
    // the line after.
    w.holdAt(50.0f, 0.5f);
    EXPECT_EQ(w.value, 0.5f);
    EXPECT_EQ(w.target, 0.5f);
    EXPECT_FLOAT_EQ(w.coef, 1.0f - std::exp(-1.0f / 20.0f));
    EXPECT_EQ(stream.state, mirror.state);
    w.step(stream);
    // The mirror discards its second draw, the countdown, so that it stays aligned with the
    // walker's stream.
    const float first = mirror.uniform();
    EXPECT_EQ(w.target, first);
    mirror.uniform();
    EXPECT_FLOAT_EQ(w.value, 0.5f + (first - 0.5f) * w.coef);

    // Redrawn: value, target and the time to the next target, in that order, the period kept.
    w.redraw(stream);
    EXPECT_EQ(w.value, mirror.uniform());
    EXPECT_EQ(w.target, mirror.uniform());
    EXPECT_EQ(w.countdown, (mirror.uniform() + 0.5f) * 50.0f);
    EXPECT_EQ(w.period, 50.0f);

    // Retargeted: the next step heads somewhere new from where the value stands, without a jump.
    const float before = w.value;
    // retarget() draws nothing itself, because the mirror takes no draw for it. The step that
    // follows draws the new target and glides toward it from the current value.
    w.retarget();
    w.step(stream);
    const float heading = mirror.uniform();
    EXPECT_EQ(w.target, heading);
    EXPECT_FLOAT_EQ(w.value, before + (heading - before) * w.coef);
}

// ---------------------------------------------------------------- tail and dip

// A looping read position stays below the loop's length, so the sample it reads and its successor exist. The
// case that broke: a 32 kHz file read at Speed 100 % on a 48 kHz engine puts a frame sample 3.9e-12 samples before
// the start, and fmod plus the length rounds that to the length itself.
TEST(DspLoopPosition, StaysBelowTheLength) {
    struct Case {
        double x, length, want;
    };
    // Near 96000 the spacing of doubles is 2^-36 ≈ 1.46e-11. Adding 96000 to -3.87e-12 therefore
    // rounds to 96000 itself.
    const double tiny = -3.865352482534945e-12;
    // Negative positions wrap from the end, so -1 becomes 95999 and -0.25 of 16 becomes 15.75.
    // Whole multiples of the length give 0. NaN, infinity and a -1e-300 that would round the same
    // way all give 0.
    const Case cases[] = {
        {tiny, 96000.0, 0.0},           // rounds up to the length: the loop's start
        {0.0, 96000.0, 0.0},           {95999.5, 96000.0, 95999.5}, {96000.0, 96000.0, 0.0},
        {-1.0, 96000.0, 95999.0},      {-96000.0, 96000.0, 0.0},    {192001.25, 96000.0, 1.25},
        {-0.25, 16.0, 15.75},          {-1e-300, 16.0, 0.0},        {std::nan(""), 16.0, 0.0},
        {std::numeric_limits<double>::infinity(), 16.0, 0.0},
    };
    for (const Case& c : cases) {
        const double p = zel::wrapLoopPosition(c.x, c.length);
        EXPECT_GE(p, 0.0) << c.x;
        EXPECT_LT(p, c.length) << c.x;
        EXPECT_DOUBLE_EQ(p, c.want) << c.x;
    }
    // What the plain wrap gives in the first case: the length, one past the last sample.
    double plain = std::fmod(tiny, 96000.0);
    if (plain < 0.0) plain += 96000.0;
    EXPECT_EQ(plain, 96000.0);
}

// At 1000 Hz a 0.5 s hold is 500 samples. The first update, with true, loads the full count.
TEST(DspTailHold, RunsItsFullTimeAfterTheLastAudibleBlock) {
    const float rate = 1000.0f;
    const int frames = 64;
    zel::TailHold tail;
    tail.update(true, 0.0f, 0.5f, rate, frames);
    EXPECT_EQ(tail.remaining, 500);
    tail.update(false, 0.2f, 0.5f, rate, frames);  // audible output reloads
    EXPECT_EQ(tail.remaining, 500);
    tail.update(false, 1e-5f, 0.5f, rate, frames);  // at the threshold counts as silent
    EXPECT_EQ(tail.remaining, 436);
    // The 436 block counts as the first block. It is followed by 372, 308, 244, 180, 116 and 52,
    // and then 52 - 64 clamps to 0: eight blocks in all.
    int blocks = 1;
    while (tail.active()) {
        tail.update(false, 0.0f, 0.5f, rate, frames);
        ++blocks;
    }
    EXPECT_EQ(blocks, 8);  // 500 samples need eight blocks of 64
    EXPECT_EQ(tail.remaining, 0);
}

TEST(DspFormatDip, TakesTheNewValueOnlyAtTheBottom) {
    // The dip moves by about 1/480 per sample, so a full fall takes about 10 ms, or 7.5 blocks of
    // 64 samples.
    const float step = 1.0f / (kRate * 0.010000001f);
    zel::FormatDip dip;
    int inForce = 1;
    int requested = 1;
    bool switched = false;
    float lowest = 1.0f;
    for (int block = 0; block < 40; ++block) {
        if (block == 2) requested = 3;
        // The new format is taken only when the dip reports its bottom, at the start of a block,
        // where the gain must be exactly 0. Because this check runs before aim(), the switch
        // clears the request, and the same block's aim(false) turns the gain back up.
        if (requested != inForce && dip.atBottom()) {
            EXPECT_EQ(dip.gain, 0.0f);
            inForce = requested;
            switched = true;
        }
        dip.aim(requested != inForce);
        for (int i = 0; i < 64; ++i) {
            // The raw gain passes through smoothstep. Every shaped sample must stay within [0, 1],
            // and the lowest one must reach exactly 0.
            const float g = zel::smoothstep(dip.advance(step));
            ASSERT_GE(g, 0.0f);
            ASSERT_LE(g, 1.0f);
            lowest = std::fmin(lowest, g);
        }
        if (!switched) {
            EXPECT_EQ(inForce, 1);
        }
    }
    EXPECT_TRUE(switched);
    EXPECT_EQ(inForce, 3);
    EXPECT_EQ(lowest, 0.0f);
    EXPECT_EQ(dip.gain, 1.0f);
}

// Ten steps of 0.05 bring the gain to 0.5, which is not the bottom. Once the request is withdrawn,
// twenty steps rise back and stop at exactly 1 rather than overshooting.
TEST(DspFormatDip, ARequestWithdrawnMidFallRisesBackWithoutSwitching) {
    zel::FormatDip dip;
    dip.aim(true);
    for (int i = 0; i < 10; ++i) dip.advance(0.05f);
    EXPECT_NEAR(dip.gain, 0.5f, 1e-6f);
    EXPECT_FALSE(dip.atBottom());
    dip.aim(false);
    for (int i = 0; i < 20; ++i) dip.advance(0.05f);
    EXPECT_EQ(dip.gain, 1.0f);
}

// ---------------------------------------------------------------- filters

// Steady-state amplitude and phase (radians) of a filter's response to a sine at hz, measured over whole
// periods after a settling time.
struct Tone {
    // amplitude is the peak level relative to a unit input sine.
    double amplitude;
    // phase is taken from atan2(cos sum, sin sum) and is relative to the input sine, so only
    // differences between two measurements are used.
    double phase;
};

// The filter runs for one second to settle. It then runs for ceil(0.2 × hz) whole periods while
// its output is correlated with cos and sin of the input phase. The sample index keeps counting
// from the settling run, so the input never jumps. At 1000 Hz that is 200 periods, or 9600
// samples.
Tone measureTone(const std::function<float(float)>& filter, double hz, double rate = kRate) {
    const double w = 2.0 * kPi * hz / rate;
    const int settle = static_cast<int>(rate);
    for (int n = 0; n < settle; ++n) filter(static_cast<float>(std::sin(w * n)));
    const int periods = static_cast<int>(std::ceil(hz * 0.2));
    const int count = static_cast<int>(std::lround(periods * rate / hz));
    double c = 0.0, s = 0.0;
    for (int n = settle; n < settle + count; ++n) {
        const double y = filter(static_cast<float>(std::sin(w * n)));
        c += y * std::cos(w * n);
        s += y * std::sin(w * n);
    }
    // For y = A·sin(wn + φ), summing over whole periods gives s = A·count/2 · cos φ and c =
    // A·count/2 · sin φ. So the amplitude is 2·hypot/count and the phase is atan2(c, s).
    return Tone{2.0 * std::hypot(c, s) / count, std::atan2(c, s)};
}

// The cutoff clamp's top is 0.45 of the rate, 21600 Hz. Its floor is the given minimum, and NaN
// goes to that floor.
TEST(FilterSvf, CutoffClampAndGain) {
    EXPECT_EQ(zel::clampCutoff(1e6f, 20.0f, kRate), 21600.0f);
    EXPECT_EQ(zel::clampCutoff(5.0f, 20.0f, kRate), 20.0f);
    EXPECT_EQ(zel::clampCutoff(kNaN, 15.0f, kRate), 15.0f);
    EXPECT_EQ(zel::clampCutoff(1000.0f, 20.0f, kRate), 1000.0f);
    EXPECT_FLOAT_EQ(zel::svfG(12000.0f, kRate), 1.0f);  // a quarter of the rate pre-warps to tan(pi / 4)
    const zel::SvfCoefs c = zel::SvfCoefs::forCutoff(1000.0f, zel::kButterworthK, 20.0f, kRate);
    EXPECT_EQ(c.k, zel::kButterworthK);
    // The coefficients must satisfy a1 = 1/((g + k)g + 1), a2 = a1·g and a3 = a2·g, with a2 and a3
    // exact.
    EXPECT_FLOAT_EQ(c.a1 * ((c.g + c.k) * c.g + 1.0f), 1.0f);
    EXPECT_EQ(c.a2, c.a1 * c.g);
    EXPECT_EQ(c.a3, c.a2 * c.g);
}

// After a second of DC, all the level is in the low-pass output, and band and high sit within 1e-5
// of zero.
TEST(FilterSvf, ConstantInputSettlesToLowPassOnly) {
    const zel::SvfCoefs c = zel::SvfCoefs::forCutoff(500.0f, zel::kButterworthK, 20.0f, kRate);
    zel::Svf f;
    zel::SvfOutput o{};
    for (int i = 0; i < 48000; ++i) o = f.tick(1.0f, c);
    EXPECT_NEAR(o.low, 1.0f, 1e-5f);
    EXPECT_NEAR(o.band, 0.0f, 1e-5f);
    EXPECT_NEAR(o.high, 0.0f, 1e-5f);
}

// startAt() primes the state for a steady input. The low output must equal x exactly from the
// first sample on, and band must be exactly 0, with no start-up transient.
TEST(FilterSvf, StartAtPassesASteadySignalWithoutAStep) {
    const zel::SvfCoefs c = zel::SvfCoefs::forCutoff(300.0f, zel::kButterworthK, 20.0f, kRate);
    for (float x : {0.8f, -0.25f, 1e-3f}) {
        zel::Svf f;
        f.startAt(x);
        for (int i = 0; i < 64; ++i) {
            const zel::SvfOutput o = f.tick(x, c);
            ASSERT_EQ(o.low, x);
            ASSERT_EQ(o.band, 0.0f);
        }
    }
}

// flushBelow zeroes each state on its own, and only when its magnitude is below the bound. So
// -2e-15 stays, and a NaN passes through unchanged. bounded(1e6) is false for a magnitude over
// 1e6, for NaN, and for infinity.
TEST(FilterSvf, FlushBelowAndBounded) {
    struct Case {
        float ic1, ic2;
        float flushed1, flushed2;  // after flushBelow(1e-15)
        bool bounded;              // within 1e6
    };
    const Case cases[] = {{1e-16f, -1e-16f, 0.0f, 0.0f, true},
                          {1e-16f, 0.5f, 0.0f, 0.5f, true},
                          {-2e-15f, 1e-17f, -2e-15f, 0.0f, true},
                          {2e6f, 0.0f, 2e6f, 0.0f, false},
                          {0.0f, -1e7f, 0.0f, -1e7f, false},
                          {kNaN, 0.0f, kNaN, 0.0f, false},
                          {0.0f, kInf, 0.0f, kInf, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(&k - cases);
        zel::Svf f;
        f.ic1eq = k.ic1;
        f.ic2eq = k.ic2;
        EXPECT_EQ(f.bounded(1e6f), k.bounded);
        f.flushBelow(1e-15f);
        if (std::isnan(k.flushed1))
            EXPECT_TRUE(std::isnan(f.ic1eq));
        else
            EXPECT_EQ(f.ic1eq, k.flushed1);
        EXPECT_EQ(f.ic2eq, k.flushed2);
    }
    // LfeSend's flush reaches the states of both of its filter stages and keeps the ones above the
    // bound.
    zel::LfeSend send;
    send.first.ic1eq = send.second.ic2eq = 1e-16f;
    send.first.ic2eq = 0.25f;
    send.flushBelow(1e-15f);
    EXPECT_EQ(send.first.ic1eq, 0.0f);
    EXPECT_EQ(send.second.ic2eq, 0.0f);
    EXPECT_EQ(send.first.ic2eq, 0.25f);
}

TEST(FilterSvf, ButterworthResponse) {
    struct Case {
        double hz;
        double tone;
        double low;
        double high;
    };
    // At the cutoff both outputs are 3 dB down; a decade away (in pre-warped frequency) the stop band falls
    // 40 dB per decade.
    const Case cases[] = {{1000.0, 1000.0, 0.70710678, 0.70710678},
                          {1000.0, 100.0, 0.99995029, 0.00997124},
                          {1000.0, 10000.0, 0.00729602, 0.99997338},
                          {100.0, 100.0, 0.70710678, 0.70710678},
                          {8000.0, 8000.0, 0.70710678, 0.70710678}};
    for (const Case& k : cases) {
        // The cutoff and the tone are packed into one number, cutoff × 100000 + tone, so a failure
        // names both.
        SCOPED_TRACE(k.hz * 100000 + k.tone);
        const zel::SvfCoefs c = zel::SvfCoefs::forCutoff(static_cast<float>(k.hz), zel::kButterworthK, 20.0f, kRate);
        zel::Svf lowFilter, highFilter;
        const Tone low = measureTone([&](float x) { return lowFilter.tick(x, c).low; }, k.tone);
        const Tone high = measureTone([&](float x) { return highFilter.tick(x, c).high; }, k.tone);
        EXPECT_NEAR(low.amplitude, k.low, 0.005 * k.low + 1e-4);
        EXPECT_NEAR(high.amplitude, k.high, 0.005 * k.high + 1e-4);
    }
}

// step() is tick() without the flush: the same outputs and states for a signal, but states decayed below 1e-20
// stay as they are, for a caller that flushes them once per control tick.
TEST(FilterSvf, StepIsTickWithoutTheFlush) {
    // A damping of 0.3 gives a resonant filter. Noise keeps its states far above the flush level,
    // so tick and step must agree bit for bit.
    const zel::SvfCoefs c = zel::SvfCoefs::forCutoff(2000.0f, 0.3f, 20.0f, kRate);
    zel::Svf ticked, stepped;
    zel::Xorshift32 rng{3};
    for (int i = 0; i < 2000; ++i) {
        const float x = rng.bipolar();
        const zel::SvfOutput a = ticked.tick(x, c);
        const zel::SvfOutput b = stepped.step(x, c);
        ASSERT_EQ(a.low, b.low) << i;
        ASSERT_EQ(a.band, b.band) << i;
        ASSERT_EQ(a.high, b.high) << i;
    }
    EXPECT_EQ(ticked.ic1eq, stepped.ic1eq);
    EXPECT_EQ(ticked.ic2eq, stepped.ic2eq);
    // Both filters are reset by aggregate initialisation to states below 1e-20. One zero-input
    // sample then separates them.
    ticked = stepped = zel::Svf{1e-21f, -3e-21f};
    ticked.tick(0.0f, c);
    stepped.step(0.0f, c);
    EXPECT_EQ(ticked.ic1eq, 0.0f);
    EXPECT_EQ(ticked.ic2eq, 0.0f);
    EXPECT_NE(stepped.ic1eq, 0.0f);
    EXPECT_NE(stepped.ic2eq, 0.0f);
}

// At the clamped top cutoff of 21600 Hz, two seconds of noise must keep every output finite and
// below 4. One second of silence must then leave both states exactly 0.
TEST(FilterSvf, StableAtTheTopCutoff) {
    const zel::SvfCoefs c =
        zel::SvfCoefs::forCutoff(zel::clampCutoff(1e6f, 20.0f, kRate), zel::kButterworthK, 20.0f, kRate);
    zel::Svf f;
    zel::Xorshift32 rng{7};
    float peak = 0.0f;
    for (int i = 0; i < 96000; ++i) {
        const zel::SvfOutput o = f.tick(rng.bipolar(), c);
        peak = std::fmax(peak, std::fmax(std::fabs(o.low), std::fmax(std::fabs(o.band), std::fabs(o.high))));
    }
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LT(peak, 4.0f);
    for (int i = 0; i < 48000; ++i) f.tick(0.0f, c);
    EXPECT_EQ(f.ic1eq, 0.0f);
    EXPECT_EQ(f.ic2eq, 0.0f);
}

TEST(FilterOnePole, ConvergesAndHitsThreeDbAtItsCutoff) {
    const float coef = zel::lowpassCoef(100.0f, kRate);
    zel::OnePole f;
    float y = 0.0f;
    for (int i = 0; i < 48000; ++i) y = f.tick(0.8f, coef);
    // The pole's -3 dB point is checked at its own 100 Hz cutoff, using a fresh filter so the DC
    // run does not carry over.
    EXPECT_NEAR(y, 0.8f, 1e-5f);  // float steps below half an ulp stall just short
    zel::OnePole g;
    EXPECT_NEAR(measureTone([&](float x) { return g.tick(x, coef); }, 100.0).amplitude, 0.7071, 0.01);
}

TEST(FilterDcBlocker, RemovesDcAndKeepsTheBand) {
    // The pole radius is 1 - 2π·f/rate. For 5 Hz that is 1 - 31.415928/48000, and 10 Hz doubles
    // the offset.
    EXPECT_EQ(zel::DcBlocker::coefFor(5.0f, kRate), 1.0f - 31.415928f / kRate);
    EXPECT_EQ(zel::DcBlocker::coefFor(10.0f, kRate), 1.0f - 62.831856f / kRate);
    const float r = zel::DcBlocker::coefFor(5.0f, kRate);
    zel::DcBlocker f;
    const double w = 2.0 * kPi * 1000.0 / kRate;
    double mean = 0.0;
    float peak = 0.0f;
    // The input is a 0.5 DC offset plus a 0.5 sine at 1 kHz. Over the last 0.1 s of two seconds
    // the output mean must be within 1e-4 of 0, and the peak must stay about 0.5.
    for (int n = 0; n < 96000; ++n) {
        const float y = f.tick(0.5f + 0.5f * static_cast<float>(std::sin(w * n)), r);
        if (n >= 96000 - 4800) {
            mean += y;
            peak = std::fmax(peak, std::fabs(y));
        }
    }
    EXPECT_NEAR(mean / 4800.0, 0.0, 1e-4);
    EXPECT_NEAR(peak, 0.5f, 0.005f);
}

TEST(FilterHilbert, OutputsAreInQuadratureAcrossTheBand) {
    // The tones run from 30 Hz to 22 kHz.
    const double tones[] = {30.0, 100.0, 1000.0, 5000.0, 12000.0, 19000.0, 22000.0};  // within a degree from 25 Hz
    for (double hz : tones) {
        SCOPED_TRACE(hz);
        // Two separate instances are used, so each measurement reads one output of a filter that
        // starts fresh.
        zel::HilbertPair re, im;
        const Tone a = measureTone([&](float x) { return re.tick(x).re; }, hz);
        const Tone b = measureTone([&](float x) { return im.tick(x).im; }, hz);
        EXPECT_NEAR(a.amplitude, 1.0, 1e-3);  // both chains are all-passes
        EXPECT_NEAR(b.amplitude, 1.0, 1e-3);
        // The phase difference is folded into (-180, 180] before it is compared with 90 degrees.
        double lead = (b.phase - a.phase) * 180.0 / kPi;  // im leads re by a quarter turn
        while (lead > 180.0) lead -= 360.0;
        while (lead < -180.0) lead += 360.0;
        EXPECT_NEAR(lead, 90.0, 1.0);
    }
}

TEST(FilterLfeSend, PassesTheLowEndIntoTheLfeChannelOnly) {
    // The send always uses the Butterworth damping. A 5 Hz request clamps to the 20 Hz floor.
    const zel::SvfCoefs c = zel::LfeSend::coefs(80.0f, kRate);
    EXPECT_EQ(c.k, zel::kButterworthK);
    EXPECT_EQ(zel::LfeSend::coefs(5.0f, kRate).g, zel::svfG(20.0f, kRate));
    zel::LfeSend low, high;
    const double passed = measureTone([&](float x) { return low.tick(x, c); }, 40.0).amplitude;
    const double stopped = measureTone([&](float x) { return high.tick(x, c); }, 1000.0).amplitude;
    // Each stage passes 1/√(1 + (f/fc)^4) = 1/√(1 + 1/16) at 40 Hz, and two stages multiply to
    // 1/(1 + 1/16) ≈ 0.941.
    EXPECT_NEAR(passed, 1.0 / (1.0 + 1.0 / 16.0), 0.01);  // two Butterworth stages an octave below the cut
    EXPECT_LT(stopped, 1e-4);

    zel::LfeSend s;
    // send() is tick() scaled by both of its gains, shown here on the first sample of two fresh
    // instances.
    const float first = s.send(1.0f, c, 0.5f, 0.7f);
    zel::LfeSend t;
    EXPECT_EQ(first, t.tick(1.0f, c) * 0.5f * 0.7f);

    float frame[6] = {1, 2, 3, 4, 5, 6};
    // write() changes only the sample at its index. A negative index leaves the frame untouched.
    zel::LfeSend::write(frame, 3, -1.0f);
    EXPECT_EQ(frame[3], -1.0f);
    EXPECT_EQ(frame[2], 3.0f);
    float stereo[2] = {1, 2};
    zel::LfeSend::write(stereo, -1, 9.0f);
    EXPECT_EQ(stereo[0], 1.0f);
    EXPECT_EQ(stereo[1], 2.0f);
}

// Every filter with state, driven through one interface: a fresh instance, its tick and its reset.
struct FilterCase {
    const char* name;
    // reset and tick close over one shared instance, so a case's state carries across calls until
    // reset is called.
    std::function<void()> reset;
    std::function<float(float)> tick;
};

// The filters and coefficients are function-local statics, built once, which lets the lambdas
// capture nothing. Every call returns the same instances, so each test resets a filter before
// driving it.
std::vector<FilterCase> filterCases() {
    static zel::Svf svf;
    static zel::OnePole onePole;
    static zel::DcBlocker dc;
    static zel::HilbertPair hilbert;
    static zel::LfeSend lfe;
    static const zel::SvfCoefs svfC = zel::SvfCoefs::forCutoff(2000.0f, 0.5f, 20.0f, kRate);
    static const zel::SvfCoefs lfeC = zel::LfeSend::coefs(120.0f, kRate);
    static const float poleC = zel::lowpassCoef(300.0f, kRate);
    static const float dcR = zel::DcBlocker::coefFor(10.0f, kRate);
    return {
        {"Svf", [] { svf.reset(); }, [](float x) { return svf.tick(x, svfC).band; }},
        {"OnePole", [] { onePole.reset(); }, [](float x) { return onePole.tick(x, poleC); }},
        {"DcBlocker", [] { dc.reset(); }, [](float x) { return dc.tick(x, dcR); }},
        {"HilbertPair", [] { hilbert.reset(); },
         [](float x) {
             const zel::HilbertPair::Output o = hilbert.tick(x);
             return o.re + o.im;
         }},
        {"LfeSend", [] { lfe.reset(); }, [](float x) { return lfe.tick(x, lfeC); }},
    };
}

// One unit impulse is followed by 250000 zero samples, about 5.2 s. No output may be subnormal,
// and the last one must be exactly 0.
TEST(FilterState, DecayIntoSilenceNeverTurnsSubnormal) {
    for (const FilterCase& f : filterCases()) {
        SCOPED_TRACE(f.name);
        f.reset();
        f.tick(1.0f);
        int subnormal = 0;
        float last = 1.0f;
        for (int i = 0; i < 250000; ++i) {
            last = f.tick(0.0f);
            if (std::fpclassify(last) == FP_SUBNORMAL) ++subnormal;
        }
        EXPECT_EQ(subnormal, 0);
        EXPECT_EQ(last, 0.0f);
    }
}

TEST(FilterState, ResetClearsANaNOrInfinity) {
    for (const FilterCase& f : filterCases()) {
        SCOPED_TRACE(f.name);
        // A non-finite input must poison the state, so the next finite input gives a non-finite
        // output. The test thereby shows that reset() alone clears it.
        for (float poison : {kNaN, kInf}) {
            f.reset();
            f.tick(poison);
            EXPECT_FALSE(std::isfinite(f.tick(0.5f)));
            f.reset();
            for (int i = 0; i < 64; ++i) ASSERT_TRUE(std::isfinite(f.tick(0.5f)));
        }
    }
}

// ---------------------------------------------------------------- curves and interpolation

TEST(FilterShapers, SoftClipPoints) {
    // softClip is the identity up to ±1. It gives 1.4621172 at 1.5, saturates at ±2 for large and
    // infinite input, and returns NaN for NaN.
    const float cases[][2] = {{0.0f, 0.0f},   {0.5f, 0.5f},          {1.0f, 1.0f},           {-1.0f, -1.0f},
                              {1.5f, 1.4621172f}, {-1.5f, -1.4621172f}, {100.0f, 2.0f}, {kInf, 2.0f}, {-kInf, -2.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(zel::softClip(c[0]), c[1]) << c[0];
    EXPECT_TRUE(std::isnan(zel::softClip(kNaN)));
    EXPECT_NEAR((zel::softClip(1.001f) - 1.0f) / 0.001f, 1.0f, 1e-3f);  // slope 1 through the knee
}

TEST(FilterShapers, TanhApproxPoints) {
    // The curve reaches exactly ±1 at ±3 and keeps rising to about 1.0307 at 4.97, where it stops.
    // The bus compressor tests' bisection searches over [0, 4.97] for this reason. The curve is
    // odd and strictly increasing on that range.
    EXPECT_EQ(zel::tanhApprox(3.0f), 1.0f);
    EXPECT_EQ(zel::tanhApprox(-3.0f), -1.0f);
    EXPECT_EQ(zel::tanhApprox(0.0f), 0.0f);
    EXPECT_EQ(zel::tanhApprox(10.0f), zel::tanhApprox(4.97f));
    EXPECT_NEAR(zel::tanhApprox(4.97f), 1.0307f, 1e-4f);
    EXPECT_EQ(zel::tanhApprox(-1e9f), -zel::tanhApprox(4.97f));
    float prev = zel::tanhApprox(-4.97f);
    for (float x = -4.9f; x <= 4.97f; x += 0.1f) {
        const float y = zel::tanhApprox(x);
        EXPECT_GT(y, prev) << x;
        EXPECT_EQ(zel::tanhApprox(-x), -y);
        prev = y;
    }
}

TEST(FilterShapers, KneeClipPoints) {
    // Inputs within the knee pass unchanged. Beyond it, with knee 4 and ceiling 8, a huge input
    // gives 4 + 4 × 1.0307 ≈ 8.123.
    EXPECT_EQ(zel::kneeClip(0.3f, 0.5f, 1.0f), 0.3f);
    EXPECT_EQ(zel::kneeClip(-0.5f, 0.5f, 1.0f), -0.5f);
    EXPECT_FLOAT_EQ(zel::kneeClip(2.0f, 0.5f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(zel::kneeClip(-2.0f, 0.5f, 1.0f), -1.0f);
    EXPECT_FLOAT_EQ(zel::kneeClip(1e6f, 4.0f, 8.0f), 4.0f + 4.0f * zel::tanhApprox(4.97f));
    EXPECT_NEAR(zel::kneeClip(4.001f, 4.0f, 8.0f), 4.001f, 1e-5f);  // continuous at the knee
}

// hermite4 gives exactly x0 at t = 0 and x1 within 1e-6 at t = 1. It also reproduces lines and
// parabolas from four samples at -1, 0, 1 and 2.
TEST(FilterHermite, ExactAtTheKnotAndOnQuadratics) {
    zel::Xorshift32 rng{99};
    for (int i = 0; i < 100; ++i) {
        const float xm1 = rng.bipolar(), x0 = rng.bipolar(), x1 = rng.bipolar(), x2 = rng.bipolar();
        ASSERT_EQ(zel::hermite4(xm1, x0, x1, x2, 0.0f), x0);
        ASSERT_NEAR(zel::hermite4(xm1, x0, x1, x2, 1.0f), x1, 1e-6f);
    }
    const auto line = [](float x) { return 2.0f * x + 1.0f; };
    const auto parabola = [](float x) { return 0.5f * x * x - x + 3.0f; };
    for (float t = 0.0f; t < 1.0f; t += 0.125f) {
        EXPECT_NEAR(zel::hermite4(line(-1), line(0), line(1), line(2), t), line(t), 1e-6f);
        EXPECT_NEAR(zel::hermite4(parabola(-1), parabola(0), parabola(1), parabola(2), t), parabola(t), 1e-6f);
    }
}

TEST(FilterHermite, DelayReadWrapsTheRing) {
    constexpr int kSize = 16;
    float ring[kSize];
    for (int i = 0; i < kSize; ++i) ring[i] = static_cast<float>(std::sin(2.0 * kPi * i / kSize));
    const int write = 1;
    // A whole delay d behind write index 1 reads the stored sample exactly. d = 16 wraps all the
    // way round to index 1 itself.
    for (int d = 1; d <= kSize; ++d) {
        // The first % can be negative for a negative left operand in C++, so kSize is added and
        // the modulo taken again to keep the index in [0, 16).
        const int at = ((write - d) % kSize + kSize) % kSize;
        EXPECT_EQ(zel::hermiteDelayRead(ring, kSize, write, static_cast<float>(d)), ring[at]) << d;
    }
    // 2.5 behind index 1 is position 14.5: samples 13, 14, 15 and 0.
    EXPECT_EQ(zel::hermiteDelayRead(ring, kSize, write, 2.5f), zel::hermite4(ring[13], ring[14], ring[15], ring[0], 0.5f));
    // 0.25 behind index 0 reads between 15 and 0 and needs sample 1 after the wrap.
    EXPECT_EQ(zel::hermiteDelayRead(ring, kSize, 0, 0.25f), zel::hermite4(ring[14], ring[15], ring[0], ring[1], 0.75f));

    float line[kSize];
    for (int i = 0; i < kSize; ++i) line[i] = 3.0f * i + 1.0f;
    // On linear data the read is exact: 4.25 behind index 10 is position 5.75, which holds 3 ×
    // 5.75 + 1 = 18.25.
    EXPECT_NEAR(zel::hermiteDelayRead(line, kSize, 10, 4.25f), 3.0f * 5.75f + 1.0f, 1e-5f);

    // Interleaved stereo frames: the right channel is the ring starting one float later.
    float stereo[2 * kSize];
    for (int i = 0; i < kSize; ++i) {
        stereo[2 * i] = line[i];
        stereo[2 * i + 1] = ring[i];
    }
    // With a stride of 2 and the base one float in, the read must match the mono ring exactly.
    EXPECT_EQ(zel::hermiteDelayRead(stereo + 1, kSize, write, 2.5f, 2), zel::hermiteDelayRead(ring, kSize, write, 2.5f));

    // Write indexes outside the ring read as their place within it, whole and fractional delays alike.
    for (int outside : {write - kSize, write + kSize, write + 3 * kSize, write - 5 * kSize})
        for (float d : {0.0f, 1.0f, 2.5f, 15.75f, 16.0f})
            EXPECT_EQ(zel::hermiteDelayRead(ring, kSize, outside, d), zel::hermiteDelayRead(ring, kSize, write, d))
                << outside << " " << d;

    // A long ring keeps the whole fraction (position 299999.7 itself is not a float).
    std::vector<float> big(400000);
    // The samples alternate 0 and 1, so any loss of the 0.7 fraction would show as a large error.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 2);
    EXPECT_NEAR(zel::hermiteDelayRead(big.data(), 400000, 300000, 0.3f),
                zel::hermite4(big[299998], big[299999], big[300000], big[300001], 0.7f), 1e-6f);
}

}  // namespace
