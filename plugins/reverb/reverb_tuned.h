// The Tuned kind: eight parallel feedback combs tuned to a chord over Tune, each ringing on its own (no matrix),
// damped by a one-pole low-pass and detuned slowly by Motion. Size plays no part.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"
#include "reverb_glides.h"
#include "reverb_hold.h"
#include "reverb_lowcut.h"
#include "reverb_rings.h"

namespace reverb {

constexpr int kCombs = 8;
// A comb gives back energy in proportion to the passes it makes within Decay, so a chord of short combs (a high
// Tune) would ring many times louder than the loops' long lines from the same input. The combs therefore take their
// input by the root of their mean pass over 50 ms, the longest a comb can be (so the share never rises above 1),
// and every chord rings within a few decibels of the loops. The share glides as the combs slide to a new Tune, so
// the sound going in does not jump.
constexpr float kLongestCombSeconds = 0.05f;

// Comb i's ratio to Tune under a Chord (kChordNames order): the chord's four voices, then the same an octave up,
// except Harmonics, whose series carries on (5 to 8).
constexpr float combRatio(int chord, int i) {
    if (i < 4) return zel::kChordRatios[chord][i];
    return chord == 6 ? static_cast<float>(i + 1) : 2.0f * zel::kChordRatios[chord][i - 4];
}

// 2^x for the combs' detune, |x| at most 0.3 / 12: four terms of the series are exact to float precision there,
// and the combs need eight of them every sample.
template <class T>
ZEL_LANE_INLINE T exp2Small(T x) {
    const T z = x * 0.6931472f;
    return 1.0f + z * (1.0f + z * (0.5f + z * (0.16666667f + z * 0.041666668f)));
}

// The energy balances of the eight combs, side by side, each comb its own.
struct HoldCombs {
    HoldBalance<zel::Lanes> even;
    HoldBalance<zel::Lanes> odd;

    ZEL_LANE_INLINE void track(Eight raw, Eight filtered, const HoldTimes& t) {
        even.track(raw.even, filtered.even, t);
        odd.track(raw.odd, filtered.odd, t);
    }
    ZEL_LANE_INLINE Eight scale(bool hold, float limit, float blend) {
        return Eight{even.scale(hold, limit, blend), odd.scale(hold, limit, blend)};
    }
    Eight filteredSlow() const { return Eight{even.filteredSlow, odd.filteredSlow}; }
};

// A comb passes DC and the lowest lows at its full gain on every pass (nothing in it cancels them, as the loops'
// mixing does), so a comb of pass gain g piles up DC by 1 / (1 - g): with Low Cut off, an offset came out 14 to 19
// times larger than it went in. A fixed blocker in every comb's loop keeps it out at every Low Cut; its corner lies
// far enough below the lowest comb (20 Hz) to leave that comb's pitch and ring nearly as they were.
constexpr float kCombDcHz = 2.0f;

class TunedEngine {
    friend struct TunedReference;  // the plain form of the runs below (reverb_reference.h)

public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        const std::uint32_t size = ringSize(sampleRate, 0.06f);
        if (!memory_.allocate(state, path, EightRings::floatsFor(size))) return false;
        combs_.attach(memory_.data(), size);
        lengthGlide_ = 1.0f - std::exp(-1.0f / (sampleRate * kCombGlideSeconds));
        switchStep_ = 1.0f / (kSwitchFadeSeconds * sampleRate);
        dcCoef_ = zel::DcBlocker::coefFor(kCombDcHz, sampleRate);
        return true;
    }

    void reset() {
        memory_.clear();
        combs_.rewind();
        float phases[kCombs];
        for (int i = 0; i < kCombs; ++i) phases[i] = static_cast<float>(i) * 0.125f;
        lfoPhase_ = Eight::fromLines(phases);
        damp_.reset();
        lowCut_.reset();
        dc_.reset();
        hold_ = HoldCombs{};
        level_.reset();
        tuned_ = false;
        feed_.reset();
    }

    // The tuning for the next n samples (once per block, and every chunk while a control glides or a path fades;
    // the comb gains move to their new values over the n samples), and the input diffusion the combs take: four
    // one-sample all-passes at coefficient 0, the same whichever kind ran before. The combs ring on their own;
    // diffusing the attack ahead of them would only blur the pitch they are there to give.
    void configure(const Settings& s, InputDiffusion& diffusion, int n) {
        const float sr = sampleRate_;
        const int chord = s.chord < 0 ? 0 : (s.chord > 6 ? 6 : s.chord);
        float lengths[kCombs];
        float gains[kCombs];
        float steps[kCombs];
        float sum = 0.0f;
        const float dampCoef = zel::lowpassCoef(s.damping, sr);
        for (int i = 0; i < kCombs; ++i) {
            float f = combRatio(chord, i) * s.tune;
            const float top = sr * 0.25f;
            f = f < 20.0f ? 20.0f : (f < top ? f : top);
            const float d = sr / f - filterDelay(f / sr * zel::kTwoPi, dampCoef);
            const float longest = static_cast<float>(combs_.mask - 8);
            lengths[i] = d < 4.0f ? 4.0f : (d < longest ? d : longest);
            gains[i] = std::pow(10.0f, lengths[i] / sr * -3.0f / s.decay);
            sum += lengths[i];
            steps[i] = kMotionRate[i] * 0.5f / sr;
        }
        // A new Tune or Chord slides the combs to their pitches rather than jumping their reads; after a reset
        // they start there.
        targetLength_ = Eight::fromLines(lengths);
        lowCut_.set(s.lowCutOn, s.lowCut, sr);
        holdFade_.on = s.hold;
        if (!tuned_) {
            length_ = targetLength_;
            gain_.snap(Eight::fromLines(gains));
            lowCut_.fade.snap();
            holdFade_.snap();
        } else {
            gain_.aim(Eight::fromLines(gains), n);
        }
        tuned_ = true;
        lfoStep_ = Eight::fromLines(steps);
        dampCoef_ = dampCoef;
        feed_.set(std::sqrt(sum / (sr * kCombs) / kLongestCombSeconds));
        holdTimes_.set(sum / (sr * kCombs), sr);
        level_.set(sum / (sr * kCombs), sr);
        for (int& d : diffusion.delay) d = 1;
        diffusion.coef = 0.0f;
    }

    // n samples of the combs (n at most kMaxRun), side by side, in runs shorter than the shortest comb (as the loop
    // lines run): each run's reads and writes go four samples of a comb at a time.
    // `motion` is the Motion glide, read every sample while it moves.
    void run(const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold,
             zel::Ramp& motion) {
        for (int done = 0; done < n;) {
            int m = n - done;
            const int room = runRoom(motion);
            m = m < room ? m : room;
            runPart(channelIn + done, channelOut + done, m, channels, hold, motion);
            done += m;
        }
    }

    // A path is fading in or out.
    bool settling() const { return !lowCut_.fade.resting() || !holdFade_.resting(); }

    // Motion in percent as the combs' detune in semitones: 0.3 at Motion 100.
    static float detuneOf(float motion) { return motion * 0.01f * 0.3f; }

    static constexpr int kMaxRun = 64;

private:
    // The delay, in samples, that the damping and the DC blocker add to a comb at its pitch (w in radians per
    // sample): the comb's line is shortened by it, so each comb rings at its pitch. Uncounted, the damping's
    // delay (a fixed number of samples, so a different time at each rate) put the combs flat by up to a tenth of a
    // semitone, by a different amount at each rate, and a chord rang louder or softer on a tuned sound at each.
    // (The low cut's lead is left in: it shapes the low partials as a loop high-pass does.)
    float filterDelay(float w, float dampCoef) const {
        const float b = 1.0f - dampCoef;
        const float damp = std::atan2(b * std::sin(w), 1.0f - b * std::cos(w));
        const float dc = (0.5f * zel::kPi - 0.5f * w) - std::atan2(dcCoef_ * std::sin(w), 1.0f - dcCoef_ * std::cos(w));
        return (damp - dc) / w;
    }

    // The longest run whose reads all fall before its first write: the shortest comb, where it is or where it is
    // sliding, detuned down as far as Motion takes it, less the two samples the interpolator reads ahead and one
    // for the rounding of the detune.
    int runRoom(const zel::Ramp& motion) const {
        const float shortest = shortestOf(length_, targetLength_);
        const float down = shortest * std::exp2(-detuneOf(widestOf(motion)) / 12.0f);
        const int room = static_cast<int>(down < 4.0f ? 4.0f : down) - 3;
        return room < 1 ? 1 : (room < kMaxRun ? room : kMaxRun);
    }

    void runPart(const WetFrame* channelIn, WetFrame* channelOut, int m, int channels, bool hold,
                 zel::Ramp& motion) {
        const ChannelSpread& spread = kChannelSpread[channels];

        // Each comb's delay, detuned by its slow modulator (2^-x for the division by 2^x). Without Motion the
        // modulators turn on but detune nothing.
        Eight delay[kMaxRun];
        const zel::Lanes longest = zel::splat(static_cast<float>(combs_.mask - 8));
        const bool detune = heardOf(motion);
        const bool moving = motion.moving();
        float depth[kMaxRun];
        if (moving)
            for (int k = 0; k < m; ++k) depth[k] = detuneOf(motion.next());
        const float still = detuneOf(motion.current);
        Eight lfoPhase = lfoPhase_;
        Eight length = length_;
        for (int k = 0; k < m; ++k) {
            const Eight phase = lfoPhase + lfoStep_;
            lfoPhase = phase - truncated(phase);  // minus 1 once it reaches 1
            length = length + (targetLength_ - length) * lengthGlide_;
            delay[k] = length;
            if (detune) {
                const Eight d = length * exp2Small(sinTurns(lfoPhase) * (moving ? depth[k] : still) * (-1.0f / 12.0f));
                delay[k] = Eight{within(d.even, longest), within(d.odd, longest)};
            }
        }
        lfoPhase_ = lfoPhase;
        length_ = length;
        for (int k = m; k % 4 != 0; ++k) delay[k] = delay[m - 1];  // reads past the run, never used

        // The reads, as the loop lines take them, and the samples nearest them.
        for (int k = 0; k < m; k += 4)
            combs_.readFour<zel::LanePair>(
                delay, k, [this, k](const zel::LanePair* value, const zel::LanePair* nearest) ZEL_LAMBDA_INLINE {
                    fromPairs(value, read_ + k);
                    fromPairs(nearest, nearest_ + k);
                });

        // The damping and the low cut, as in the loop lines, and the DC blocker. Without the low cut the lowest
        // lows would pile up far above the input, and DC even with it off.
        zel::OnePoleFor<Eight> damp = damp_;
        zel::DcBlockerFor<Eight> dc = dc_;
        const float dampCoef = dampCoef_;
        lowCut_.run(read_, m, switchStep_, [&](int k) { return dc.tick(damp.tick(read_[k], dampCoef), dcCoef_); });
        damp_ = damp;
        dc_ = dc;

        // The comb gains, which glide to a new Decay or tuning and towards 1 as Hold comes in: while they move,
        // every sample has gains of its own.
        const bool steady = !gain_.moving() && holdFade_.resting();
        const Eight gains = gain_.now;
        const float held = holdFade_.level;
        float blend[kMaxRun];
        Eight gainAt[kMaxRun];
        if (!steady)
            for (int k = 0; k < m; ++k) {
                const Eight g = gain_.next();
                blend[k] = holdFade_.next(switchStep_);
                gainAt[k] = g + (1.0f - g) * blend[k];
            }
        HoldCombs balance = hold_;
        for (int k = 0; k < m; ++k) {
            const Eight s = read_[k];
            const Eight y = steady ? (hold ? s : gains * s) : gainAt[k] * s;
            balance.track(nearest_[k] * nearest_[k], s * s, holdTimes_);
            // Each comb rings on its own, so each keeps its own balance (one common scale would let the combs that
            // lose least take over the chord); the limiter reads the energy of them all, added in comb order.
            alignas(16) float slow[kCombs];
            balance.filteredSlow().store(slow);
            float total = 0.0f;
            for (int i = 0; i < kCombs; ++i) total += slow[slotOf(i)];
            const float lean = level_.factor(channelIn[k], channels, hold, total, holdTimes_);
            const Eight comp = balance.scale(hold, lean, steady ? held : blend[k]);
            const float feed = feed_.next(lengthGlide_);
            // what goes back in
            read_[k] = softClipFast(channelFeed(channelIn[k], spread, channels) * feed + y * comp);
            alignas(16) float ys[kCombs];
            y.store(ys);
            spread.gather(ys, channelOut[k], channels);
            if (hold) level_.track(channelOut[k], channels);
        }
        hold_ = balance;

        for (int k = m; k % 4 != 0; ++k) read_[k] = Eight::splat(0.0f);  // past the run: written, never read
        combs_.writeRun<zel::LanePair>(read_, m);
    }

    // A detuned delay kept within [4, longest].
    ZEL_LANE_INLINE static zel::Lanes within(zel::Lanes d, zel::Lanes longest) {
        return zel::select(zel::lessThan(d, zel::splat(4.0f)), zel::splat(4.0f),
                           zel::select(zel::lessThan(d, longest), d, longest));
    }

    float sampleRate_ = 48000.0f;
    zel::Buffer<float> memory_;
    EightRings combs_;
    Eight length_ = Eight::splat(4.0f);
    Eight targetLength_ = Eight::splat(4.0f);
    float lengthGlide_ = 0.0f;
    float switchStep_ = 1.0f;  // a fade's move per sample
    bool tuned_ = false;       // the combs have had a tuning since the reset
    EightGlide gain_;
    Eight lfoPhase_ = Eight::splat(0.0f);
    Eight lfoStep_ = Eight::splat(0.0f);
    zel::OnePoleFor<Eight> damp_;
    float dampCoef_ = 1.0f;
    LoopLowCut lowCut_;
    zel::DcBlockerFor<Eight> dc_;  // one in each comb's loop
    float dcCoef_ = 1.0f;
    DepthGlide feed_;  // the combs' share of their input
    HoldCombs hold_;
    HoldTimes holdTimes_;
    HoldLevel level_;
    SwitchFade holdFade_;  // Hold's share: the comb gains at 1 and the balance in force

    // A run's reads (then what the combs take back) and the samples nearest the reads.
    Eight read_[kMaxRun];
    Eight nearest_[kMaxRun];
};

}  // namespace reverb
