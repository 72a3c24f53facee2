// The loop kinds, Plate, Hall, Shimmer and Bloom: a feedback delay network of eight slowly modulated lines mixed
// by a Householder matrix. Each line is damped by a one-pole low-pass and, above 20 Hz, high-passed; four of the
// returns pass a blur all-pass; every line's input is soft-clipped; the line gains lose 60 dB in Decay seconds,
// or, with Hold, the feedback is scaled to put back what the filters take. Shimmer adds a pitch shifter and a
// frequency shifter inside the loop, so every pass climbs (or falls) further: the spiral.
#pragma once

#include <cmath>
#include <cstdint>

#include "reverb_core.h"
#include "reverb_glides.h"
#include "reverb_rings.h"
#include "reverb_hold.h"
#include "reverb_lowcut.h"

namespace reverb {

constexpr int kLines = 8;
// Line lengths in ms before the Size factor: mutually prime-ish, so the echoes do not pile up.
constexpr float kPlateMs[kLines] = {13.1f, 17.3f, 19.9f, 23.7f, 29.3f, 31.1f, 37.9f, 41.3f};
constexpr float kHallMs[kLines] = {29.7f, 37.1f, 41.1f, 53.3f, 61.7f, 71.9f, 83.3f, 97.1f};
constexpr float kDiffuserMs[4] = {4.7f, 6.3f, 8.9f, 11.3f};
constexpr float kBlurSeconds[4] = {0.00611f, 0.00819f, 0.011569999f, 0.014690001f};
// The blur all-passes fade in and out (at Blur 0) over the lines' glide time rather than a block's: their delays
// are part of four lines' round trips, and taking 6 to 15 ms out of those at once reshapes the whole network under
// a sounding tail, which swelled a steady tone by several decibels within a quarter of a second.
constexpr float kBlurFadeSeconds = 0.4f;
// The input diffusers' coefficient stops just short of 1: at 1 each all-pass turns into a plain inverter whose
// state grows without bound, so Diffusion 100 would stop diffusing at all.
constexpr float kMaxDiffusion = 0.98f;

class LoopEngine {
    friend struct LoopReference;  // the plain form of the runs below (reverb_reference.h)

public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        const std::uint32_t lineSize = ringSize(sampleRate, 0.26f);
        const std::uint32_t shifterSize = ringSize(sampleRate, 0.09f);
        const std::uint32_t blurSize = ringSize(sampleRate, 0.03f);
        if (!lineMemory_.allocate(state, path, EightRings::floatsFor(lineSize)) ||
            !shifterMemory_.allocate(state, path, EightRings::floatsFor(shifterSize)) ||
            !blurMemory_.allocate(state, path, static_cast<std::size_t>(blurSize) * 4))
            return false;
        lines_.attach(lineMemory_.data(), lineSize);
        shifters_.attach(shifterMemory_.data(), shifterSize);
        for (int j = 0; j < 4; ++j)
            blur_[j].attach(blurMemory_.data() + static_cast<std::size_t>(blurSize) * j, blurSize);

        // What the sample rate alone decides.
        const float sr = sampleRate;
        for (int j = 0; j < 4; ++j) blurDelay_[j] = boundedDelay(static_cast<int>(sr * kBlurSeconds[j]), blur_[j].mask);
        lengthGlide_ = 1.0f - std::exp(-1.0f / (sr * 0.4f));
        float steps[kLines];
        for (int i = 0; i < kLines; ++i) steps[i] = kMotionRate[i] / sr;
        lfoStep_ = Eight::fromLines(steps);
        shifterWindow_ = sr * 0.06f;
        shimmerCoefs_ = zel::SvfCoefs::fromG(std::tan(0.69115043f), zel::kButterworthK);
        dcCoef_ = zel::lowpassCoef(40.0f, sr);
        switchStep_ = 1.0f / (kSwitchFadeSeconds * sr);
        blurStep_ = 1.0f / (kBlurFadeSeconds * sr);
        return true;
    }

    // Motion in percent as the lines' swing in samples: 24 samples at 48 kHz at Motion 100.
    float motionSamples(float motion) const { return motion * 0.01f * 24.0f * (sampleRate_ / 48000.0f); }

    void reset() {
        lineMemory_.clear();
        lines_.rewind();
        float phases[kLines];
        for (int i = 0; i < kLines; ++i) phases[i] = static_cast<float>(i) * 0.125f;
        shifterMemory_.clear();
        shifters_.rewind();
        shifterPhase_ = Eight::fromLines(phases);
        shimmerLowpass_[0] = shimmerLowpass_[1] = zel::SvfLanes{};
        dcState_ = Eight::splat(0.0f);
        hilbert_[0] = hilbert_[1] = zel::HilbertLanes{};
        length_ = Eight::splat(0.0f);
        lfoPhase_ = Eight::fromLines(phases);
        damp_.reset();
        lowCut_.reset();
        for (DelayLine& b : blur_) b.clear();
        hold_.reset();
        level_.reset();
        shimmerMix_ = 0.0f;
        shiftPhase_ = 0.0;
        fresh_ = true;
    }

    // The coefficients for loop kind `kind` for the next n samples, and the input diffusion it wants from diffusers
    // whose rings have the mask `diffuserMask`: once per block, and every chunk while a control glides or a path
    // fades. The line gains move to their new values over the n samples; after a reset everything starts where
    // it is set.
    void configure(int kind, const Settings& s, std::uint32_t diffuserMask, InputDiffusion& diffusion, int n) {
        const float sr = sampleRate_;
        const float sizeFactor = s.size * 1.7f * 0.01f + 0.3f;
        const float* table = kind == kPlate ? kPlateMs : kHallMs;

        blurCoef_ = s.blur * 0.5f * 0.01f;
        // A path coming back in starts from silence, not from what it held when it went out.
        if (s.blurOn && !blurFade_.heard())
            for (DelayLine& b : blur_) b.clear();
        blurFade_.on = s.blurOn;
        lowCut_.set(s.lowCutOn, s.lowCut, sr);
        const bool pitchOn = kind == kShimmer && s.pitchOn;
        if (pitchOn && !pitchFade_.heard()) {
            shifterMemory_.clear();
            shimmerLowpass_[0] = shimmerLowpass_[1] = zel::SvfLanes{};
            dcState_ = Eight::splat(0.0f);
        }
        pitchFade_.on = pitchOn;
        const bool freqOn = kind == kShimmer && s.shiftOn;
        if (freqOn && !freqFade_.heard()) hilbert_[0] = hilbert_[1] = zel::HilbertLanes{};
        freqFade_.on = freqOn;
        holdFade_.on = s.hold;
        if (fresh_) {
            blurFade_.snap();
            lowCut_.fade.snap();
            pitchFade_.snap();
            freqFade_.snap();
            holdFade_.snap();
        }

        // A blurred return spends its all-pass's delay in the loop too (the all-pass delays its energy by exactly its
        // length whatever the coefficient), so the gains count it, in the share the all-passes have by the end of
        // these samples, and the tail lasts Decay at every Size.
        const float blurShare = blurFade_.after(n, blurStep_);
        float lengths[kLines];
        float current[kLines];
        float gains[kLines];
        length_.toLines(current);
        float passSum = 0.0f;
        for (int i = 0; i < kLines; ++i) {
            float length = sizeFactor * table[i] * 0.001f * sr;
            const float longest = static_cast<float>(lines_.mask - 64);
            length = length < 8.0f ? 8.0f : (length < longest ? length : longest);
            lengths[i] = length;
            if (current[i] <= 0.0f) current[i] = length;
            float pass = length;
            if (i % 2 == 0) pass += static_cast<float>(blurDelay_[i / 2]) * blurShare;
            gains[i] = std::pow(10.0f, pass / sr * -3.0f / s.decay);
            passSum += pass;
        }
        targetLength_ = Eight::fromLines(lengths);
        length_ = Eight::fromLines(current);
        if (fresh_)
            lineGain_.snap(Eight::fromLines(gains));
        else
            lineGain_.aim(Eight::fromLines(gains), n);
        holdTimes_.set(passSum / (sr * kLines), sr);
        level_.set(passSum / (sr * kLines), sr);

        float coef = (kind == kBloom ? 1.0f : 0.75f) * s.diffusion * 0.01f;
        diffusion.coef = coef < kMaxDiffusion ? coef : kMaxDiffusion;
        for (int j = 0; j < 4; ++j) {
            const int d = static_cast<int>((s.size * 0.8f * 0.01f + 0.6f) * kDiffuserMs[j] * 0.001f * sr);
            diffusion.delay[j] = boundedDelay(d, diffuserMask);
        }

        dampCoef_ = zel::lowpassCoef(s.damping, sr);
        shimmerTarget_ = kind == kShimmer ? 1.0f : 0.0f;
        pitchRatio_ = std::exp2(s.pitch / 12.0f);
        shiftIncrement_ = static_cast<double>(s.shift) / sr;
        fresh_ = false;
    }

    // A path is fading in or out (so the gains, which count the blur, want working out every chunk).
    bool settling() const {
        return !blurFade_.resting() || !lowCut_.fade.resting() || !pitchFade_.resting() || !freqFade_.resting() ||
               !holdFade_.resting();
    }

    // n samples of the network: an input and an output per wet channel for each.
    // The samples go in runs shorter than the shortest line and the shortest blur all-pass, so no read of a run falls
    // on what the run writes: the rings are read for the whole run first, four samples of each at a time, then every
    // sample goes once round the loop, and what the run leaves is written back four samples at a time.
    // `motion` is the Motion glide, read every sample while it moves.
    // The network is built for AVX2 as well, its eight lines in one vector of eight (the same operations in the same
    // order, bit for bit, in three-operand instructions that spare the copies the eight lines need): the width is
    // chosen here, once for the call, by the processor it runs on.
    void run(const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold, zel::Ramp& motion) {
#if ZEL_AVX2_PATHS
        if (zel::avx2Runs()) return runWide(channelIn, channelOut, n, channels, hold, motion);
#endif
        runOver<zel::LanePair>(channelIn, channelOut, n, channels, hold, motion);
    }

    static constexpr int kMaxRun = 64;

private:
#if ZEL_AVX2_PATHS
    ZEL_AVX2_PATH void runWide(const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold,
                               zel::Ramp& motion) {
        runOver<zel::WideLanes>(channelIn, channelOut, n, channels, hold, motion);
    }
#endif
    // The whole network with its eight lines in the eight lanes of W, run by run.
    template <class W>
    ZEL_LANE_INLINE void runOver(const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold,
                                 zel::Ramp& motion) {
        for (int done = 0; done < n;) {
            int m = n - done;
            const int room = runRoom(motion);
            m = m < room ? m : room;
            readLinesOver<W>(m, motion);
            const bool blurRuns = blurFade_.heard();
            if (blurRuns) readBlurOver<W>(m);
            loopOver<W>(channelIn + done, channelOut + done, m, channels, hold, blurRuns);
            writeLines<W>(m);
            if (blurRuns) writeBlurOver<W>(m);
            done += m;
        }
    }

    // The longest run whose reads all fall before its first write: the shortest delay any line can reach over it
    // (its length glides between where it is and its target; Motion swings it by at most the depth, which glides
    // too) less the two samples the interpolator reads ahead of it. The blur all-passes bound it by their delays.
    int runRoom(const zel::Ramp& motion) const {
        int room = static_cast<int>(shortestOf(length_, targetLength_) - motionSamples(widestOf(motion))) - 2;
        if (blurFade_.heard())
            for (int d : blurDelay_) room = d < room ? d : room;
        return room < 1 ? 1 : (room < kMaxRun ? room : kMaxRun);
    }

    // The shimmer for a run: whether it runs at all, and each shifter's share while it fades (1 when in), below 0
    // while it does not run.
    struct ShimmerRun {
        bool runs;
        bool pitchRuns;
        bool freqRuns;
        bool fading;
        float pitchShare;
        float freqShare;
        float engaged;
    };
    ShimmerRun shimmerRun() const {
        ShimmerRun r{};
        r.pitchRuns = pitchFade_.heard();
        r.freqRuns = freqFade_.heard();
        r.runs = r.pitchRuns || r.freqRuns;
        r.fading = !pitchFade_.resting() || !freqFade_.resting();
        r.pitchShare = r.pitchRuns ? pitchFade_.level : -1.0f;
        r.freqShare = r.freqRuns ? freqFade_.level : -1.0f;
        r.engaged = r.pitchShare > r.freqShare ? r.pitchShare : r.freqShare;
        return r;
    }

    // What stands for a whole run, as the loop reads it.
    struct AnyRun {
        int channels;
        bool steady;        // the line gains at rest and Hold's share at rest
        bool hold;
        bool balancing;     // Hold's balance scales the feedback: held, or gliding back to 1 after
        bool shimmerMoves;  // the shimmer runs, or its mix still glides
        bool lowCutFading;
        bool blurFading;

        // The defaults' shape: a stereo bus, nothing gliding, Hold off and its balance back at 1.
        bool plain() const {
            return channels == 2 && steady && !hold && !balancing && !shimmerMoves && !lowCutFading && !blurFading;
        }
    };
    // Most runs have that shape, so the loop is built for it too with the answers fixed: it carries none of the
    // work the other runs need, and keeps what it does need in registers.
    struct PlainRun {
        static constexpr int channels = 2;
        static constexpr bool steady = true;
        static constexpr bool hold = false;
        static constexpr bool balancing = false;
        static constexpr bool shimmerMoves = false;
        static constexpr bool lowCutFading = false;
        static constexpr bool blurFading = false;
    };

    // One run of the loop, sample by sample, in signal order, its eight lines in the eight lanes of W: each line's
    // read damped and, above 20 Hz, high-passed; the shimmer share blended in; the line gains, or Hold's balance; the
    // channels' outputs; the Householder reflection; the blur all-passes on the even lines' returns; each line's
    // channel input added, halved, and the sum soft-clipped on its way back into the line.
    template <class W>
    ZEL_LANE_INLINE void loopOver(const WetFrame* channelIn, WetFrame* channelOut, int m, int channels, bool hold,
                                  bool blurRuns) {
        const ShimmerRun shimmer = shimmerRun();
        const AnyRun shape{channels,
                           !lineGain_.moving() && holdFade_.resting(),
                           hold,
                           hold || !allAtOne(hold_.gain),
                           shimmer.runs || !(shimmerMix_ == shimmerTarget_),
                           !lowCut_.fade.resting(),
                           !blurFade_.resting()};
        if (shape.plain())
            loopRun<W>(PlainRun{}, channelIn, channelOut, m, blurRuns, shimmer);
        else
            loopRun<W>(shape, channelIn, channelOut, m, blurRuns, shimmer);
    }
    template <class W, class Shape>
    ZEL_LANE_INLINE void loopRun(const Shape& shape, const WetFrame* channelIn, WetFrame* channelOut, int m,
                                 bool blurRuns, ShimmerRun shimmer) {
        const ChannelSpread& spread = kChannelSpread[shape.channels];
        // The state that moves every sample is kept in locals over the run: the outputs are floats written through a
        // pointer, which the compiler would otherwise take to overlap the members.
        // The eight lines go as one vector wherever they stay apart; their sums and the blur's four split it.
        W damped = wideOf<W>(damp_.y);
        const float dampCoef = dampCoef_;
        LoopLowCut lowCut = lowCut_;
        zel::TrapezoidalSvf<W> cutFilters = lowCut.filters<W>();
        const bool lowCutHeard = lowCut.fade.heard();
        float shimmerMix = shimmerMix_;
        const float shimmerTarget = shimmerTarget_;
        const float glide = lengthGlide_;
        // While the gains glide or Hold comes in or goes out, every sample has gains of its own: the line gains
        // moving towards 1 as Hold's share rises.
        const W gains = wideOf<W>(lineGain_.now);
        const float held = holdFade_.level;
        HoldComp balance = hold_;
        HoldTrackers trackers(balance, holdTimes_);  // while the balance is left out
        HoldLevel level = level_;
        // Without Hold the level is not followed: what it keeps of the held sound is let go for the whole run.
        if (!shape.hold) level.rest();
        const float g = blurCoef_;
        const HoldTimes times = holdTimes_;
        const float step = switchStep_;
        const float blurStep = blurStep_;

        for (int k = 0; k < m; ++k) {
            damped = zel::flushTiny((wideAt<W>(x_[k]) - damped) * dampCoef + damped);  // the one-pole low-pass
            W u = damped;
            if (lowCutHeard) u = lowCut.tick(cutFilters, u, shape.lowCutFading, step);
            if (shape.shimmerMoves) {
                if (shimmer.runs) u = wideOf<W>(shimmerSample(eightOf(u), shimmer, shimmerMix));
                else shimmerMix += (shimmerTarget - shimmerMix) * glide;
            }

            W y = u;
            float blend = held;
            if (!shape.steady) {
                const W lineGain = wideOf<W>(lineGain_.next());
                blend = holdFade_.next(step);
                y = (lineGain + (1.0f - lineGain) * blend) * u;
            } else if (!shape.hold) {
                y = gains * u;
            }
            const LineSums sums = lineSums(u, y);
            if (shape.balancing)
                balance.track(raw_[k], sums.energy, times);
            else
                trackers.track(raw_[k], sums.energy);
            // Hold's balance on the feedback, the level's lean in it while held; at 1 it is left out.
            float comp = 1.0f;
            if (shape.balancing) {
                const float lean =
                    shape.hold ? level.factor(channelIn[k], shape.channels, true, balance.filteredSlow, times) : 1.0f;
                comp = balance.scale(shape.hold, lean, blend);
            }
            if (shape.channels == 2) {
                channelOut[k][0] = sums.even * spread.scale;
                channelOut[k][1] = sums.odd * spread.scale;
            } else {
                gatherChannels(eightOf(y), spread, channelOut[k], shape.channels);
            }
            if (shape.hold) level.track(channelOut[k], shape.channels);

            // Householder reflection: every line feeds every other, and the loop keeps its energy.
            W f = y - 0.25f * sums.all;
            if (shape.balancing) f = f * comp;

            if (blurRuns) f = zel::withLowHalf(f, blurPass(k, zel::lowHalf(f), shape.blurFading, g, blurStep));
            putWide(w_[k], softClipFast(channelFeedOf<W>(channelIn[k], spread, shape.channels) + f));
        }

        damp_.y = eightOf(damped);
        lowCut.keep(cutFilters);
        lowCut_ = lowCut;
        shimmerMix_ = shimmerMix;
        if (!shape.balancing) trackers.keep(balance);
        hold_ = balance;
        level_ = level;
    }

    // The lines' delays (their lengths gliding to the targets, swung by the slow modulators) and the reads at them,
    // with the energy of the samples nearest them, which the hold reads. Without Motion the modulators still turn
    // (they pick up where they are when it returns) but swing nothing. The reads run four samples of two lines at a
    // time.
    // The delays are worked out on all eight lines at once, in the eight lanes of W.
    template <class W>
    ZEL_LANE_INLINE void readLinesOver(int m, zel::Ramp& motion) {
        W length = wideOf<W>(length_);
        W lfoPhase = wideOf<W>(lfoPhase_);
        const W targetLength = wideOf<W>(targetLength_);
        const W lfoStep = wideOf<W>(lfoStep_);
        const float glide = lengthGlide_;
        const bool heard = heardOf(motion);
        const bool moving = motion.moving();
        float depth[kMaxRun];
        if (moving)
            for (int k = 0; k < m; ++k) depth[k] = motionSamples(motion.next());
        const float still = motionSamples(motion.current);
        const W stillDepth = W::of(zel::splat(still), zel::splat(still));
        // Lengths the glide no longer moves (at their targets, or within a rounding of them) stay where they are.
        const bool resting = sameLanes(eightOf(length + (targetLength - length) * glide), length_);
        const auto turn = [&]() ZEL_LAMBDA_INLINE {
            if (!resting) length = length + (targetLength - length) * glide;
            const W phase = lfoPhase + lfoStep;
            lfoPhase = phase - zel::wholePart(phase);  // minus 1 once it reaches 1
        };
        // A loop for each way the run swings the lines, so that no sample asks again.
        Eight delay[kMaxRun];
        if (!heard) {
            for (int k = 0; k < m; ++k) {
                turn();
                putWide(delay[k], length);
            }
        } else if (moving) {
            for (int k = 0; k < m; ++k) {
                turn();
                putWide(delay[k], sinTurns(lfoPhase) * depth[k] + length);
            }
        } else {
            for (int k = 0; k < m; ++k) {
                turn();
                putWide(delay[k], sinTurns(lfoPhase) * stillDepth + length);
            }
        }
        length_ = eightOf(length);
        lfoPhase_ = eightOf(lfoPhase);
        for (int k = m; k % 4 != 0; ++k) delay[k] = delay[m - 1];  // reads past the run, never used
        for (int k = 0; k < m; k += 4)
            lines_.readFour<W>(delay, k, [this, k](const W* value, const W* nearest) ZEL_LAMBDA_INLINE {
                fromPairs(value, x_ + k);
                // The energy added up line by line (a square is never -0, so starting from the first square is
                // starting from 0).
                W square = nearest[0] * nearest[0];
                zel::Lanes e = zel::lowHalf(square) + zel::highHalf(square);
                for (int p = 1; p < 4; ++p) {
                    square = nearest[p] * nearest[p];
                    e = e + zel::lowHalf(square);
                    e = e + zel::highHalf(square);
                }
                std::memcpy(raw_ + k, &e, sizeof e);
            });
    }

    // Sample k of the run through the blur all-passes: the even lines' returns x, line 2j through all-pass j, with
    // the taps read for the run and g the all-passes' coefficient; what goes into them is kept for the run's writes.
    ZEL_LANE_INLINE zel::Lanes blurPass(int k, zel::Lanes x, bool fading, float g, float step) {
        const zel::Lanes v = tap_[k];
        if (!fading) {
            blurIn_[k] = g * v + x;
            return v - blurIn_[k] * g;
        }
        // Each return is the direct one plus the all-passes' share of the difference, and they take the return in
        // that share too, so that coming in from silence what they give back a delay later rises with the fade
        // instead of starting in mid-wave.
        const float share = blurFade_.next(step);
        const zel::Lanes w = g * v + x * share;
        blurIn_[k] = w;
        return x + (v - w * g - x) * share;
    }

    // What the run leaves in the lines, four samples of each at a time. A run that ends within a four writes the
    // whole four; the slots past its end are the ring's oldest, rewritten before any read reaches them.
    template <class W>
    ZEL_LANE_INLINE void writeLines(int m) {
        for (int k = m; k % 4 != 0; ++k) w_[k] = w_[m - 1];
        lines_.writeRun<W>(w_, m);
    }

    // The blur all-passes' taps for the run: each delay is at least the run's length, so every tap of the run was
    // written before it. Then what went into them, written back. Eight samples of the four rings at a time, two
    // fours to a W, and four at a time for what is left.
    // Where no ring's taps pass its end (nearly always) they lie in a row from the run's first: no masks.
    template <class W>
    ZEL_LANE_INLINE void readBlurOver(int m) {
        // The rings as locals: their samples are floats, which the compiler would otherwise take to overlap them.
        const DelayLine b[4] = {blur_[0], blur_[1], blur_[2], blur_[3]};
        const auto reach = static_cast<std::uint32_t>((m + 3) & ~3);  // the taps read, a four at a time
        std::uint32_t from[4];                                         // each ring's tap for the run's first sample
        bool inRow = true;
        for (int j = 0; j < 4; ++j) {
            from[j] = (b[j].writePos - static_cast<std::uint32_t>(blurDelay_[j])) & b[j].mask;
            inRow = inRow && from[j] + reach <= b[j].mask + 1;
        }
        if (!inRow) {
            for (int k = 0; k < m; k += 4) {
                zel::Lanes t[4];
                for (int j = 0; j < 4; ++j) t[j] = b[j].fourFrom((from[j] + static_cast<std::uint32_t>(k)) & b[j].mask);
                zel::transpose(t[0], t[1], t[2], t[3]);
                for (int n = 0; n < 4; ++n) tap_[k + n] = t[n];
            }
            return;
        }
        const float* p[4];
        for (int j = 0; j < 4; ++j) p[j] = b[j].buffer + from[j];
        int k = 0;
        for (; k + 8 <= m; k += 8) {
            W t[4] = {W::load(p[0] + k), W::load(p[1] + k), W::load(p[2] + k), W::load(p[3] + k)};
            zel::transposeHalves(t[0], t[1], t[2], t[3]);
            for (int n = 0; n < 4; ++n) {
                tap_[k + n] = zel::lowHalf(t[n]);
                zel::storeHighHalf(reinterpret_cast<float*>(tap_ + k + 4 + n), t[n]);
            }
        }
        for (; k < m; k += 4) {
            zel::Lanes t[4] = {four(p[0] + k), four(p[1] + k), four(p[2] + k), four(p[3] + k)};
            zel::transpose(t[0], t[1], t[2], t[3]);
            for (int n = 0; n < 4; ++n) tap_[k + n] = t[n];
        }
    }
    template <class W>
    ZEL_LANE_INLINE void writeBlurOver(int m) {
        const DelayLine b[4] = {blur_[0], blur_[1], blur_[2], blur_[3]};
        bool inRow = true;
        for (const DelayLine& d : b) inRow = inRow && d.writePos + static_cast<std::uint32_t>(m) <= d.mask + 1;
        int k = 0;
        if (inRow)
            for (; k + 8 <= m; k += 8) {
                W t[4];
                for (int n = 0; n < 4; ++n) t[n] = W::of(blurIn_[k + n], blurIn_[k + 4 + n]);
                zel::transposeHalves(t[0], t[1], t[2], t[3]);
                for (int j = 0; j < 4; ++j) t[j].store(b[j].buffer + b[j].writePos + k);
            }
        for (; k < m; k += 4) {
            zel::Lanes t[4] = {blurIn_[k], blurIn_[k + 1], blurIn_[k + 2], blurIn_[k + 3]};
            zel::transpose(t[0], t[1], t[2], t[3]);
            const int count = m - k < 4 ? m - k : 4;
            for (int j = 0; j < 4; ++j)
                b[j].putFour((b[j].writePos + static_cast<std::uint32_t>(k)) & b[j].mask, t[j], count);
        }
        for (DelayLine& d : blur_) d.writePos = (d.writePos + static_cast<std::uint32_t>(m)) & d.mask;
    }

    // The shimmer share blended into the lines while Shimmer sounds; its mix glides every sample, whatever the kind.
    // Each of its two shifters fades in and out as Pitch and Shift leave and reach 0, and the share with them.
    Eight shimmerSample(const Eight& u, ShimmerRun& r, float& mix) {
        float c = 1.0f;
        float sn = 0.0f;
        if (r.freqRuns) {
            shiftPhase_ += shiftIncrement_;
            if (shiftPhase_ >= 1.0) shiftPhase_ -= 1.0;
            else if (shiftPhase_ < 0.0) shiftPhase_ += 1.0;
            // The phase accumulates in double; its sine and cosine are wanted only to float precision.
            const auto phase = static_cast<float>(shiftPhase_);
            c = sinTurns(phase + 0.25f);
            sn = sinTurns(phase);
        }
        if (r.fading) {
            if (r.pitchRuns) r.pitchShare = pitchFade_.next(switchStep_);
            if (r.freqRuns) r.freqShare = freqFade_.next(switchStep_);
            r.engaged = r.pitchShare > r.freqShare ? r.pitchShare : r.freqShare;
        }
        mix += (shimmerTarget_ - mix) * lengthGlide_;
        if (!(mix > 0.001f && r.engaged > 0.0f)) return u;
        const float share = 0.3f * mix * r.engaged;
        return shimmer(u, c, sn, 0.9f * std::sqrt(share), std::sqrt(1.0f - share), r.pitchShare, r.freqShare);
    }

    // The shimmer share of every line, blended into u: two sine-windowed taps sweeping through each line's shifter
    // ring transpose by Pitch, filtered and freed of DC, then single-sideband shifted by Shift hertz (c, sn: the
    // shift oscillator).
    // pitchShare and freqShare: each shifter's share while it fades (1 when in), below 0 when it does not run.
    Eight shimmer(const Eight& u, float c, float sn, float through, float direct, float pitchShare, float freqShare) {
        Eight a = u;
        if (pitchShare >= 0.0f) {
            const float step = (1.0f - pitchRatio_) / shifterWindow_;
            // Fading, the shifter takes its input in its share, so that what its taps read back rises with it.
            shifters_.write(pitchShare < 1.0f ? u * pitchShare : u);
            Eight phase = shifterPhase_ + step;  // |step| < 1: one wrap either way
            phase = phase + wrapUp(phase);
            phase = phase - wrapDown(phase);
            shifterPhase_ = phase;
            // The two taps' places in the window, half a window apart.
            const Eight other = phase + 0.5f;
            const Eight p[2] = {phase, other - wrapDown(other)};
            Eight sum = Eight::splat(0.0f);
            for (const Eight& place : p) {
                const Eight tap = shifters_.readAfterWrite(place * shifterWindow_ + 3.0f);
                sum = sum + sinTurns(0.5f * place) * tap;
            }
            const zel::SvfLanes::Coefs coefs = zel::SvfLanes::Coefs::shared(shimmerCoefs_);
            a.even = shimmerLowpass_[0].tick(sum.even, coefs).low;
            a.odd = shimmerLowpass_[1].tick(sum.odd, coefs).low;
            dcState_ = flushTiny(dcState_ + (a - dcState_) * dcCoef_);
            a = a - dcState_;
            if (pitchShare < 1.0f) a = u + (a - u) * pitchShare;
        }
        if (freqShare >= 0.0f) {
            const zel::HilbertLanes::Output e = hilbert_[0].tick(a.even);
            const zel::HilbertLanes::Output o = hilbert_[1].tick(a.odd);
            const Eight shifted{e.re * c + e.im * sn, o.re * c + o.im * sn};
            a = freqShare < 1.0f ? a + (shifted - a) * freqShare : shifted;
        }
        return a * through + u * direct;
    }

    // 1 where a phase fell below 0, and where it reached 1; 0 elsewhere.
    ZEL_LANE_INLINE static Eight wrapUp(const Eight& x) {
        return Eight{zel::select(zel::lessThan(x.even, zel::splat(0.0f)), zel::splat(1.0f), zel::splat(0.0f)),
                     zel::select(zel::lessThan(x.odd, zel::splat(0.0f)), zel::splat(1.0f), zel::splat(0.0f))};
    }
    ZEL_LANE_INLINE static Eight wrapDown(const Eight& x) {
        return Eight{zel::select(zel::lessEqual(zel::splat(1.0f), x.even), zel::splat(1.0f), zel::splat(0.0f)),
                     zel::select(zel::lessEqual(zel::splat(1.0f), x.odd), zel::splat(1.0f), zel::splat(0.0f))};
    }

    float sampleRate_ = 48000.0f;
    zel::Buffer<float> lineMemory_;
    zel::Buffer<float> shifterMemory_;
    zel::Buffer<float> blurMemory_;

    EightRings lines_;
    Eight length_ = Eight::splat(0.0f);
    Eight targetLength_ = Eight::splat(0.0f);
    EightGlide lineGain_;
    Eight lfoPhase_ = Eight::splat(0.0f);
    Eight lfoStep_ = Eight::splat(0.0f);
    zel::OnePoleFor<Eight> damp_;
    LoopLowCut lowCut_;
    float dampCoef_ = 1.0f;
    float lengthGlide_ = 0.0f;
    float switchStep_ = 1.0f;  // a fade's move per sample
    float blurStep_ = 1.0f;    // the blur all-passes' fade's
    bool fresh_ = true;        // reset since the last configure: everything starts where it is set

    DelayLine blur_[4];
    int blurDelay_[4] = {2, 2, 2, 2};
    float blurCoef_ = 0.0f;
    SwitchFade blurFade_;

    EightRings shifters_;
    Eight shifterPhase_ = Eight::splat(0.0f);
    zel::SvfLanes shimmerLowpass_[2] = {};
    Eight dcState_ = Eight::splat(0.0f);
    zel::HilbertLanes hilbert_[2] = {};
    float dcCoef_ = 0.0f;
    float shifterWindow_ = 1.0f;
    zel::SvfCoefs shimmerCoefs_{};
    float shimmerTarget_ = 0.0f;
    float shimmerMix_ = 0.0f;
    float pitchRatio_ = 1.0f;
    SwitchFade pitchFade_;
    SwitchFade freqFade_;
    double shiftIncrement_ = 0.0;
    double shiftPhase_ = 0.0;

    HoldComp hold_;
    HoldTimes holdTimes_;
    HoldLevel level_;
    SwitchFade holdFade_;  // Hold's share: the line gains at 1 and the balance in force

    // A run's reads and the energy of the samples nearest them, what it writes back into the lines, and the blur
    // all-passes' taps and what goes back into them.
    Eight x_[kMaxRun];
    alignas(16) float raw_[kMaxRun];
    Eight w_[kMaxRun];
    zel::Lanes tap_[kMaxRun];
    zel::Lanes blurIn_[kMaxRun];
};

}  // namespace reverb
