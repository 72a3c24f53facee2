// The Granular Delay's feedback loop, one side at a time: the grain sum on its way back into the line. Below
// Feedback 100 a pass keeps at most the Feedback. At 100 the loop sustains: once the input stops, it keeps the
// level the input brought it to, however the grains line up, whatever the damping takes and wherever the cloud
// wanders.
#pragma once

#include <algorithm>
#include <cmath>

#include "zel_fmod_plugin.h"

namespace granular_delay {

// How fast a sustained loop follows how far its grains' reads agree: over a few grains, so the estimate holds
// still within a grain yet follows the cloud as it moves.
constexpr float kAgreementSeconds = 0.05f;
// What a pass reads and what it keeps are compared over this long, however short the pass. A loop of a few
// milliseconds carries its low end as a slow swell (the DC blocker's lead turns the loop's DC into a mode of some
// tens of hertz), and the filters put what they keep a little ahead of what was read on every rise of it: compared
// over a pass or two, the make-up cut the loop on each rise and, while the input still counted, gave nothing back
// on each fall, so a 1 ms loop lost half a decibel a pass.
constexpr float kKeptSeconds = 0.05f;
// How fast the loop hears its input: within about a pass, so the end of the input is heard a dozen passes or so
// after it comes, before the damping has taken much of the loop, however short the pass; and never slower than
// kHeardMaxSeconds, nor quicker than kHeardMinSeconds, where the swings of a low tone would start to count as
// gaps.
constexpr float kHeardMinSeconds = 0.001f;
constexpr float kHeardMaxSeconds = 0.01f;
// The level written into the line is followed over a pass (the mean distance a grain reads at), and never quicker
// than this.
constexpr float kLevelSeconds = 0.02f;
// The input feeds a sustained loop while its power is within 40 dB of what is written into the line; from 10 dB
// quieter it no longer counts, and the loop holds what it reached.
constexpr float kFedRatio = 1e-4f;
constexpr float kQuietRatio = 1e-5f;
// A sustained loop that drifted from the level it reached is brought back a quarter of the way (in decibels) each
// pass, and never faster than 60 dB a second: slow enough that the level, seen a pass or two late, cannot make it
// overshoot by much.
constexpr float kHoldDbPerSecond = 60.0f;
// A loop 60 dB below what it reached has lost what it held: it is let go.
constexpr float kHoldFloor = 1e-6f;
// However the loss is shared out, one pass is made up by at most 6 dB and cut by at most 6 dB.
constexpr float kLiftMost = 2.0f;
// What steers a sustained loop moves slowly: it is worked out every few samples.
constexpr int kSteerFrames = 8;

// The followers' coefficients and the slow make-up's bound, from a block's settings.
struct LoopPaces {
    float agree;   // how far the reads agree
    float pass;    // what a pass reads and keeps
    float hear;    // the input
    float settle;  // the level written into the line
    float most;    // the most the slow make-up moves a pass, as a gain (at least 1)

    // `passSeconds`: the mean distance a grain reads at.
    LoopPaces(float passSeconds, float sampleRate)
        : agree(zel::onePoleCoef(kAgreementSeconds, sampleRate)),
          pass(zel::onePoleCoef(kKeptSeconds, sampleRate)),
          hear(zel::onePoleCoef(std::clamp(passSeconds, kHeardMinSeconds, kHeardMaxSeconds), sampleRate)),
          settle(zel::onePoleCoef(std::max(passSeconds, kLevelSeconds), sampleRate)),
          most(std::exp2(kHoldDbPerSecond * passSeconds / 6.0206f)) {}
};

// What both sides of the loop use in one sample.
struct LoopStep {
    float feedback;    // the share of a pass that goes round again
    float makeUp;      // for the gaps of a sparse cloud
    float sustain;     // 0 below Feedback 100, 1 at 100 (gliding between)
    float fade;        // 1 while the grains weigh enough for a sustained sum to be lifted, falling to 0 below
    float dcR;         // the DC blocker's pole
    float dcScale;     // holds the DC blocker's gain to 1 at the top, so it lifts no frequency
    float dampCoef;    // the damping low-pass
    const LoopPaces* paces;
};

// The powers a block wrote into both sides of the line, and of the input among them, summed.
struct LoopPowers {
    float left = 0.0f, right = 0.0f, inputLeft = 0.0f, inputRight = 0.0f;
    int frames = 0;

    void add(float l, float r, float a, float b) {
        left += l * l;
        right += r * r;
        inputLeft += a * a;
        inputRight += b * b;
        ++frames;
    }
};

// A follower one sample on, flushed to 0 before it can decay into subnormals.
inline void follow(float& y, float x, float coef) { y = zel::flushTiny(y + (x - y) * coef); }

struct LoopSide {
    zel::DcBlocker dc;
    zel::OnePole damp;
    float heard = 0.0f;    // the input's power
    float level = 0.0f;    // the power written into the line, before the slow make-up
    float reached = 0.0f;  // the level the input brought a sustained loop to
    // Followed only while the loop sustains: what the grains' reads add to the sum beyond their own powers, and
    // what they would add were every read the same audio; the power the grains read (weighed as their sum is
    // scaled), the power that enters the filters and the power that leaves them.
    float agreeing = 0.0f;
    float alike = 0.0f;
    float read = 0.0f;
    float entering = 0.0f;
    float kept = 0.0f;
    // What the followers last gave: how far the reads agree, the make-up for the filters' loss and the slow one.
    struct {
        float agreement = 0.0f;
        float lift = 1.0f;
        float slow = 1.0f;
    } steering;
    int steerIn = 0;  // samples until they are worked out again

    // What goes back into the line: the grain sum through the loop, times the Feedback, plus the input.
    //
    // Below Feedback 100 the sum is made up for a sparse cloud, but never so far that a pass could keep more than
    // the Feedback: what the sum would be if every grain read the same audio in phase is held to 1. The DC blocker
    // keeps DC from building pass by pass; the damping low-pass follows.
    //
    // At 100 the sum is scaled so its power is that of the audio the grains read. Grains at random distances read
    // unrelated audio and add in power; grains at one distance read the same audio and add in phase; most clouds
    // lie between, so how far the reads agree is followed, and the sum is divided by the weight that gives it.
    // What the filters take each pass is then made up, but only once the input has stopped feeding the loop:
    // while it plays, the loop loses what they take, as a loop keeping every pass would, and does not build the
    // input up without end. A pass never keeps more than it read. Over many passes a cloud drifts in level as its
    // grains pick louder or quieter stretches of the line, so a loop that drifted from the level the input brought
    // it to is slowly brought back.
    float tick(float sum, const zel::GrainWeight& weight, float input, const LoopStep& k) {
        const float gain = weight.inPhase * k.makeUp > 1.0f ? 1.0f / weight.inPhase : k.makeUp;
        if (k.sustain != 0.0f) return sustained(sum, gain, weight, input, k);
        return damp.tick(dc.tick(sum * gain * k.dcScale, k.dcR), k.dampCoef) * k.feedback + input;
    }

    // Once a block while the loop does not sustain: the levels followed over the block's `frames` samples as
    // sample by sample, from the sums of the powers written into the line and of the input; what only a
    // sustained loop follows starts afresh.
    void settle(float written, float input, int frames, const LoopPaces& p) {
        const float n = static_cast<float>(frames);
        level = zel::flushTiny(level + (written / n - level) * (1.0f - std::pow(1.0f - p.settle, n)));
        heard = zel::flushTiny(heard + (input / n - heard) * (1.0f - std::pow(1.0f - p.hear, n)));
        reached = level;
        agreeing = alike = read = entering = kept = 0.0f;
        steering = {};
        steerIn = 0;
    }

    void reset() {
        dc.reset();
        damp.reset();
        heard = level = reached = agreeing = alike = read = entering = kept = 0.0f;
        steering = {};
        steerIn = 0;
    }

private:
    float sustained(float sum, float gain, const zel::GrainWeight& weight, float input, const LoopStep& k) {
        const LoopPaces& p = *k.paces;
        // Worked out from what the followers held after the last sample, once what it read had gone through the
        // filters too. Worked out between the two, with the read followed and what was kept not yet, an echo coming
        // after a silence counted as lost until it had left the filters, and went round again lifted by up to 6 dB.
        if (steerIn == 0) steer(p);
        --steerIn;
        follow(heard, input * input, p.hear);
        const float spread = std::max(weight.inPhase * weight.inPhase - weight.power, 0.0f);
        const float mean = weight.inPhase > 0.0f ? weight.readPower / weight.inPhase : 0.0f;
        follow(agreeing, sum * sum - weight.unrelated, p.agree);
        follow(alike, spread * mean, p.agree);
        // The power the grains read, each read weighed by the square of its grain's weight, as the sum is scaled: an
        // echo that one grain reads while others read silence comes out of the scaled sum at that grain's share of
        // the power, and counts as read at that share (weighed by the weights themselves, it counted at more).
        follow(read, weight.power > 0.0f ? weight.unrelated / weight.power : 0.0f, p.pass);
        const float weighs = weight.power + steering.agreement * spread;
        const float held = weighs > 0.0f ? k.fade / std::sqrt(weighs) : 0.0f;
        const float scaled = sum * (gain + (held - gain) * k.sustain) * k.dcScale;
        follow(entering, scaled * scaled, p.pass);
        const float out = damp.tick(dc.tick(scaled, k.dcR), k.dampCoef);
        follow(kept, out * out, p.pass);
        const float carried = out * steering.lift + input;
        follow(level, carried * carried, p.settle);
        return out * (1.0f + (steering.lift * steering.slow - 1.0f) * k.sustain) * k.feedback + input;
    }

    // Every kSteerFrames samples of a sustained loop, from what the followers hold: how far the reads agree, what
    // makes up the filters' loss, whether the input still feeds the loop, and the slow make-up.
    void steer(const LoopPaces& p) {
        steerIn = kSteerFrames;
        steering.agreement = alike > 0.0f ? std::clamp(agreeing / alike, 0.0f, 1.0f) : 0.0f;
        // 1 once the input is too quiet to count.
        const float fed = heard / std::max(level, 1e-30f);
        const float quiet =
            fed <= kQuietRatio ? 1.0f : (fed >= kFedRatio ? 0.0f : (kFedRatio - fed) / (kFedRatio - kQuietRatio));
        // What the filters took (what entered them against what left), made up, but never past what the grains
        // read: a pass keeps no more than it read. Measured against what was read alone, a passing misjudgement of
        // how far the reads agree, which scales the sum too far down, also counted as the filters' loss, and the
        // make-up it gave lasted through the silence after an echo and lifted the next echo past what it had.
        const float due = std::min(read, entering);
        float lift = kept > 0.0f ? std::clamp(std::sqrt(due / kept), 1.0f / kLiftMost, kLiftMost) : 1.0f;
        if (lift > 1.0f) lift = 1.0f + (lift - 1.0f) * quiet;
        steering.lift = lift;
        if (quiet < 1.0f) reached = level;
        // A quarter of the drift in decibels: the eighth root of the power ratio.
        float slow = 1.0f;
        if (level > reached * kHoldFloor) {
            slow = std::clamp(std::sqrt(std::sqrt(std::sqrt(reached / level))), 1.0f / p.most, p.most);
            slow = 1.0f + (slow - 1.0f) * quiet;
        }
        steering.slow = slow;
    }
};

}  // namespace granular_delay
