// The plain reference of the loop network and of the combs: each takes one sample at a time through the whole tail,
// one line (or comb) at a time, in signal order, in scalar code. The shipped build runs the fast forms
// (reverb_loop.h, reverb_tuned.h: the eight lines side by side in vectors, each run's reads and writes four samples
// at a time); a twin built with ZEL_REVERB_REFERENCE runs these instead, and the tests hold the two to each other
// sample for sample. Both work on the engine's own state, with the same arithmetic in the same order, so they agree
// bit for bit; where the fast form adds the lines up in an order of its own, this one follows it (said where so).
//
// The fast forms take a few decisions once per run (whether a path is fading, whether the gains glide), and keep
// them to the run's end; a run is as long as the shortest line allows (runRoom). So these go in the same runs and
// take the same decisions at their starts. The shimmer share of the lines is shared with the fast loop as it is:
// it already goes a sample at a time there.
//
// The Spectral and Cloud kinds have no separate fast form (they run a sample, or a short run of grains, at a time
// in scalar code), so the twin runs them as they are.
#pragma once

#include "reverb_loop.h"
#include "reverb_tuned.h"

namespace reverb {

#ifdef ZEL_REVERB_REFERENCE
constexpr bool kReference = true;
#else
constexpr bool kReference = false;
#endif

// Line (or comb) i of eight side by side.
inline float lineOf(const Eight& e, int i) { return (i & 1) ? e.odd[i >> 1] : e.even[i >> 1]; }
inline void setLine(Eight& e, int i, float x) {
    if (i & 1)
        e.odd[i >> 1] = x;
    else
        e.even[i >> 1] = x;
}

// The channels' outputs from the eight lines' y, scaled. Each channel adds its lines up from 0 in line order; a stereo
// bus adds each channel's four in pairs, ((y0 + y2) + (y4 + y6)), as the fast forms do.
inline void channelSums(const float* y, const ChannelSpread& spread, float* channelOut, int channels) {
    if (channels == 2) {
        channelOut[0] = ((y[0] + y[2]) + (y[4] + y[6])) * spread.scale;
        channelOut[1] = ((y[1] + y[3]) + (y[5] + y[7])) * spread.scale;
        return;
    }
    float sum[kMaxChannels] = {};
    for (int i = 0; i < 8; ++i) sum[spread.channel[i]] += y[i];
    for (int l = 0; l < channels; ++l) channelOut[l] = sum[l] * spread.scale;
}

// Line i's input: its channel's sample, halved.
inline float lineFeed(const float* channelIn, int i, int channels) { return channelIn[i % channels] * 0.5f; }

// n samples in the runs the fast form goes in: part(from, count) for each, as long as room() (the engine's runRoom)
// allows.
template <class Room, class Part>
void inRuns(int n, Room&& room, Part&& part) {
    for (int done = 0; done < n;) {
        const int longest = room();
        const int m = n - done < longest ? n - done : longest;
        part(done, m);
        done += m;
    }
}

// One line's (or comb's) sample through the low cut (while it is heard): in full, or in the share its fade has
// reached.
inline float lowCutLine(LoopLowCut& cut, int i, float x, bool fading, float share) {
    const int slot = slotOf(i);
    zel::Svf f{cut.lines.ic1eq.get(slot), cut.lines.ic2eq.get(slot)};
    const float high = f.tick(x, cut.coefs).high;
    cut.lines.ic1eq.set(slot, f.ic1eq);
    cut.lines.ic2eq.set(slot, f.ic2eq);
    return fading ? x + (high - x) * share : high;
}

struct LoopReference {
    static void run(LoopEngine& e, const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold,
                    zel::Ramp& motion) {
        inRuns(n, [&] { return e.runRoom(motion); }, [&](int from, int m) {
            runPart(e, channelIn + from, channelOut + from, m, channels, hold, motion);
        });
    }

private:
    static void runPart(LoopEngine& e, const WetFrame* channelIn, WetFrame* channelOut, int m, int channels,
                        bool hold, zel::Ramp& motion) {
        // What stands for the run.
        const ChannelSpread& spread = kChannelSpread[channels];
        const bool swings = heardOf(motion);
        const bool depthMoves = motion.moving();
        const bool blurRuns = e.blurFade_.heard();
        const bool blurFading = !e.blurFade_.resting();
        const bool lowCutHeard = e.lowCut_.fade.heard();
        const bool lowCutFading = !e.lowCut_.fade.resting();
        LoopEngine::ShimmerRun shimmer = e.shimmerRun();
        const bool shimmerMoves = shimmer.runs || !(e.shimmerMix_ == e.shimmerTarget_);
        const bool steady = !e.lineGain_.moving() && e.holdFade_.resting();
        const bool balancing = hold || !allAtOne(e.hold_.gain);
        // Lengths the glide no longer moves (every line at its target, or within a rounding of it) stay where they are.
        bool lengthsRest = true;
        for (int i = 0; i < kLines; ++i) {
            const float l = lineOf(e.length_, i);
            lengthsRest = lengthsRest && l + (lineOf(e.targetLength_, i) - l) * e.lengthGlide_ == l;
        }
        if (!hold) e.level_.rest();

        for (int k = 0; k < m; ++k) {
            const float depth = e.motionSamples(depthMoves ? motion.next() : motion.current);
            // The shift oscillator and the line gains move once a sample, for every line.
            const Eight gains = steady ? e.lineGain_.now : e.lineGain_.next();
            const float blend = steady ? e.holdFade_.level : e.holdFade_.next(e.switchStep_);
            const float lowCutShare = lowCutHeard && lowCutFading ? e.lowCut_.fade.next(e.switchStep_) : 1.0f;

            // Each line: its delay, the read there, the damping and the low cut.
            float raw = 0.0f;
            Eight u;
            for (int i = 0; i < kLines; ++i) {
                float length = lineOf(e.length_, i);
                if (!lengthsRest) length = length + (lineOf(e.targetLength_, i) - length) * e.lengthGlide_;
                setLine(e.length_, i, length);
                float phase = lineOf(e.lfoPhase_, i) + lineOf(e.lfoStep_, i);
                phase = phase - wholeTowardZero(phase);  // minus 1 once it reaches 1
                setLine(e.lfoPhase_, i, phase);
                const float delay = swings ? sinTurns(phase) * depth + length : length;

                float nearest;
                const float x = e.lines_.read(i, e.lines_.writePos, delay, nearest);
                raw = i == 0 ? nearest * nearest : raw + nearest * nearest;  // a square is never -0

                float damped = lineOf(e.damp_.y, i);
                damped = zel::flushTiny((x - damped) * e.dampCoef_ + damped);
                setLine(e.damp_.y, i, damped);
                setLine(u, i, lowCutHeard ? lowCutLine(e.lowCut_, i, damped, lowCutFading, lowCutShare) : damped);
            }

            // The shimmer share, blended into every line at once.
            if (shimmerMoves) {
                if (shimmer.runs)
                    u = e.shimmerSample(u, shimmer, e.shimmerMix_);
                else
                    e.shimmerMix_ += (e.shimmerTarget_ - e.shimmerMix_) * e.lengthGlide_;
            }

            // The line gains (towards 1 as Hold comes in), and what the filters left, in energy.
            float y[kLines];
            float squares[kLines];
            for (int i = 0; i < kLines; ++i) {
                const float ui = lineOf(u, i);
                const float g = lineOf(gains, i);
                y[i] = !steady ? (g + (1.0f - g) * blend) * ui : (hold ? ui : g * ui);
                squares[i] = ui * ui;
            }
            // Added across the lines in the fast loop's order: each pair of lines 2j, 2j + 1, then the pairs in pairs.
            const float filtered = ((squares[0] + squares[1]) + (squares[2] + squares[3])) +
                                   ((squares[4] + squares[5]) + (squares[6] + squares[7]));
            const float all = ((y[0] + y[1]) + (y[2] + y[3])) + ((y[4] + y[5]) + (y[6] + y[7]));

            // Hold's balance on the feedback (and the level's lean while held); at 1 it is left out.
            e.hold_.track(raw, filtered, e.holdTimes_);
            float comp = 1.0f;
            if (balancing) {
                const float lean = hold ? e.level_.factor(channelIn[k], channels, true, e.hold_.filteredSlow,
                                                          e.holdTimes_)
                                        : 1.0f;
                comp = e.hold_.scale(hold, lean, blend);
            }

            channelSums(y, spread, channelOut[k], channels);
            if (hold) e.level_.track(channelOut[k], channels);

            // Householder reflection, the blur all-passes on the even lines' returns, the input, the soft clip, and
            // back into the lines.
            const float blurShare = blurRuns && blurFading ? e.blurFade_.next(e.blurStep_) : 1.0f;
            for (int i = 0; i < kLines; ++i) {
                float f = y[i] - 0.25f * all;
                if (balancing) f = f * comp;
                if (blurRuns && i % 2 == 0) f = blurPass(e.blur_[i / 2], e.blurDelay_[i / 2], f, e.blurCoef_,
                                                         blurFading, blurShare);
                e.lines_.put(i, zel::softClipFast(lineFeed(channelIn[k], i, channels) + f));
            }
            e.lines_.advance();
        }
    }

    // One sample through a blur all-pass (coefficient g): in full, or, while it fades, the direct return plus its
    // share of the difference, the all-pass taking the return in that share too.
    static float blurPass(DelayLine& d, int delay, float x, float g, bool fading, float share) {
        const float v = d.buffer[(d.writePos - static_cast<std::uint32_t>(delay)) & d.mask];
        if (!fading) {
            const float in = g * v + x;
            d.write(in);
            return v - in * g;
        }
        const float w = g * v + x * share;
        d.write(w);
        return x + (v - w * g - x) * share;
    }
};

struct TunedReference {
    static void run(TunedEngine& e, const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold,
                    zel::Ramp& motion) {
        inRuns(n, [&] { return e.runRoom(motion); }, [&](int from, int m) {
            runPart(e, channelIn + from, channelOut + from, m, channels, hold, motion);
        });
    }

private:
    // Comb i's energy balance, on its own.
    static HoldComp balanceOf(const HoldCombs& h, int i) {
        const HoldBalance<zel::Lanes>& b = (i & 1) ? h.odd : h.even;
        const int l = i >> 1;
        HoldComp c;
        c.rawEnergy = b.rawEnergy[l];
        c.filteredFast = b.filteredFast[l];
        c.filteredSlow = b.filteredSlow[l];
        c.gain = b.gain[l];
        return c;
    }
    static void keepBalance(HoldCombs& h, int i, const HoldComp& c) {
        HoldBalance<zel::Lanes>& b = (i & 1) ? h.odd : h.even;
        const int l = i >> 1;
        b.rawEnergy[l] = c.rawEnergy;
        b.filteredFast[l] = c.filteredFast;
        b.filteredSlow[l] = c.filteredSlow;
        b.gain[l] = c.gain;
    }

    static void runPart(TunedEngine& e, const WetFrame* channelIn, WetFrame* channelOut, int m, int channels,
                        bool hold, zel::Ramp& motion) {
        // What stands for the run.
        const ChannelSpread& spread = kChannelSpread[channels];
        const bool detune = heardOf(motion);
        const bool depthMoves = motion.moving();
        const bool lowCutHeard = e.lowCut_.fade.heard();
        const bool lowCutFading = !e.lowCut_.fade.resting();
        const bool steady = !e.gain_.moving() && e.holdFade_.resting();
        const float longest = static_cast<float>(e.combs_.mask - 8);

        for (int k = 0; k < m; ++k) {
            const float depth = TunedEngine::detuneOf(depthMoves ? motion.next() : motion.current);
            const Eight gains = steady ? e.gain_.now : e.gain_.next();
            const float blend = steady ? e.holdFade_.level : e.holdFade_.next(e.switchStep_);
            const float lowCutShare = lowCutHeard && lowCutFading ? e.lowCut_.fade.next(e.switchStep_) : 1.0f;

            // Each comb: its delay, detuned by its slow modulator (2^-x for the division by 2^x), the read there,
            // the damping, the DC blocker and the low cut, its gain and its balance.
            float y[kCombs];
            float comp[kCombs];
            float slow = 0.0f;  // the combs' slow filtered energies, added in comb order for the limiter
            HoldComp balance[kCombs];
            for (int i = 0; i < kCombs; ++i) {
                float phase = lineOf(e.lfoPhase_, i) + lineOf(e.lfoStep_, i);
                phase = phase - wholeTowardZero(phase);  // minus 1 once it reaches 1
                setLine(e.lfoPhase_, i, phase);
                float length = lineOf(e.length_, i);
                length = length + (lineOf(e.targetLength_, i) - length) * e.lengthGlide_;
                setLine(e.length_, i, length);
                float delay = length;
                if (detune) {
                    const float d = length * exp2Small(sinTurns(phase) * depth * (-1.0f / 12.0f));
                    delay = d < 4.0f ? 4.0f : (d < longest ? d : longest);
                }

                float nearest;
                const float x = e.combs_.read(i, e.combs_.writePos, delay, nearest);
                float damped = lineOf(e.damp_.y, i);
                damped = zel::flushTiny((x - damped) * e.dampCoef_ + damped);
                setLine(e.damp_.y, i, damped);
                zel::DcBlocker dc{lineOf(e.dc_.x1, i), lineOf(e.dc_.y1, i)};
                float s = dc.tick(damped, e.dcCoef_);
                setLine(e.dc_.x1, i, dc.x1);
                setLine(e.dc_.y1, i, dc.y1);
                if (lowCutHeard) s = lowCutLine(e.lowCut_, i, s, lowCutFading, lowCutShare);

                const float g = lineOf(gains, i);
                y[i] = steady ? (hold ? s : g * s) : (g + (1.0f - g) * blend) * s;
                balance[i] = balanceOf(e.hold_, i);
                balance[i].track(nearest * nearest, s * s, e.holdTimes_);
                slow += balance[i].filteredSlow;
            }

            // Each comb keeps its own balance, under the limiter (and the level's lean) of them all.
            const float lean = e.level_.factor(channelIn[k], channels, hold, slow, e.holdTimes_);
            for (int i = 0; i < kCombs; ++i) {
                comp[i] = balance[i].scale(hold, lean, steady ? e.holdFade_.level : blend);
                keepBalance(e.hold_, i, balance[i]);
            }

            // The input under the combs' share of it, each comb's own feedback, the soft clip, and back in.
            const float feed = e.feed_.next(e.lengthGlide_);
            for (int i = 0; i < kCombs; ++i)
                e.combs_.put(i, zel::softClipFast(lineFeed(channelIn[k], i, channels) * feed + y[i] * comp[i]));
            e.combs_.advance();

            channelSums(y, spread, channelOut[k], channels);
            if (hold) e.level_.track(channelOut[k], channels);
        }
    }
};

}  // namespace reverb
