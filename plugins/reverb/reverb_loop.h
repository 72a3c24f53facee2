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

namespace reverb {

constexpr int kLines = 8;
// Line lengths in ms before the Size factor: mutually prime-ish, so the echoes do not pile up.
constexpr float kPlateMs[kLines] = {13.1f, 17.3f, 19.9f, 23.7f, 29.3f, 31.1f, 37.9f, 41.3f};
constexpr float kHallMs[kLines] = {29.7f, 37.1f, 41.1f, 53.3f, 61.7f, 71.9f, 83.3f, 97.1f};
// The lines' modulator rates in Hz; the Tuned combs run at half of them.
constexpr float kMotionRate[kLines] = {0.17f, 0.23f, 0.29f, 0.31f, 0.37f, 0.41f, 0.43f, 0.47f};
constexpr float kDiffuserMs[4] = {4.7f, 6.3f, 8.9f, 11.3f};
constexpr float kBlurSeconds[4] = {0.00611f, 0.00819f, 0.011569999f, 0.014690001f};
// The input diffusers' coefficient stops just short of 1: at 1 each all-pass turns into a plain inverter whose
// state grows without bound, so Diffusion 100 would stop diffusing at all.
constexpr float kMaxDiffusion = 0.98f;

// Low Cut: a Butterworth high-pass on each of the eight lines (or combs) after its damping. Inside the loop it
// takes a little of the lows away on every pass, so they die sooner than the mids, and it keeps a loop that would
// otherwise pass them whole from piling up DC and sub-bass pass by pass. At 20 Hz it is off: once faded out it is
// not run. Coming back in it starts from rest (what it held from long ago would only add a thump).
struct LoopLowCut {
    zel::SvfLanes even{};
    zel::SvfLanes odd{};
    zel::SvfCoefs coefs{};
    SwitchFade fade;

    // Once per block, and every chunk while Low Cut glides: on or off by where it is going, the cutoff where the
    // glide stands.
    void set(bool on, float lowCut, float sampleRate) {
        if (on && !fade.heard()) reset();
        fade.on = on;
        coefs = zel::SvfCoefs::fromG(zel::svfG(zel::clampCutoff(lowCut, 20.0f, sampleRate), sampleRate),
                                     zel::kButterworthK);
    }
    // m samples of the eight lines into u, each from source(k) (the filters before it, run in the same loop so that
    // their sample-to-sample chains overlap), then high-passed while the low cut is heard; `step` moves the fade
    // per sample.
    template <class Source>
    void run(Eight* u, int m, float step, Source&& source) {
        if (!fade.heard()) {
            for (int k = 0; k < m; ++k) u[k] = source(k);
            return;
        }
        const zel::SvfLanes::Coefs c = zel::SvfLanes::Coefs::shared(coefs);
        zel::SvfLanes e = even;
        zel::SvfLanes o = odd;
        if (fade.resting()) {
            for (int k = 0; k < m; ++k) {
                const Eight x = source(k);
                u[k] = Eight{e.tick(x.even, c).high, o.tick(x.odd, c).high};
            }
        } else {  // fading in or out: the high-passed lines' share of each line
            for (int k = 0; k < m; ++k) {
                const Eight x = source(k);
                const float w = fade.next(step);
                const Eight high{e.tick(x.even, c).high, o.tick(x.odd, c).high};
                u[k] = x + (high - x) * w;
            }
        }
        even = e;
        odd = o;
    }
    void reset() { even = odd = zel::SvfLanes{}; }
};

class LoopEngine {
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
        const float blurShare = blurFade_.after(n, switchStep_);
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

    // n samples of the network (n at most kMaxRun): an input and an output per wet channel for each.
    // The samples go in runs shorter than the shortest line, so no read of a run falls on what the run writes: each
    // stage of the loop (the reads, the filters, the shimmer, the mixing and the writes) then runs over the whole run
    // before the next, with only its own state to carry from sample to sample.
    // `motion` is the Motion glide, read every sample while it moves.
    void run(const WetFrame* channelIn, WetFrame* channelOut, int n, int channels, bool hold,
             zel::Ramp& motion) {
        for (int done = 0; done < n;) {
            int m = n - done;
            const int room = runRoom(motion);
            m = m < room ? m : room;
            readLines(m, motion);
            filterLines(m);
            shimmerLines(m);
            feedBack(channelIn + done, channelOut + done, m, channels, hold);
            done += m;
        }
    }

    static constexpr int kMaxRun = 64;

private:
    // The longest run whose reads all fall before its first write: the shortest delay any line can reach over it
    // (its length glides between where it is and its target; Motion swings it by at most the depth, which glides
    // too) less the two samples the interpolator reads ahead of it. The blur all-passes, run over the run too,
    // bound it by their delays.
    int runRoom(const zel::Ramp& motion) const {
        int room = static_cast<int>(shortestOf(length_, targetLength_) - motionSamples(widestOf(motion))) - 2;
        if (blurFade_.heard())
            for (int d : blurDelay_) room = d < room ? d : room;
        return room < 1 ? 1 : (room < kMaxRun ? room : kMaxRun);
    }

    // The lines' delays (their lengths gliding to the targets, swung by the slow modulators) and the reads at them,
    // with the samples nearest them, whose energy the hold reads. Without Motion the modulators still turn (they pick
    // up where they are when it returns) but swing nothing. The reads run four samples of a line at a time.
    void readLines(int m, zel::Ramp& motion) {
        Eight length = length_;
        Eight lfoPhase = lfoPhase_;
        const Eight targetLength = targetLength_;
        const Eight lfoStep = lfoStep_;
        const float glide = lengthGlide_;
        const bool heard = heardOf(motion);
        const bool moving = motion.moving();
        float depth[kMaxRun];
        if (moving)
            for (int k = 0; k < m; ++k) depth[k] = motionSamples(motion.next());
        const float still = motionSamples(motion.current);
        Eight delay[kMaxRun];
        for (int k = 0; k < m; ++k) {
            length = length + (targetLength - length) * glide;
            const Eight phase = lfoPhase + lfoStep;
            lfoPhase = phase - truncated(phase);  // minus 1 once it reaches 1
            delay[k] = heard ? sinTurns(lfoPhase) * (moving ? depth[k] : still) + length : length;
        }
        length_ = length;
        lfoPhase_ = lfoPhase;
        for (int k = m; k % 4 != 0; ++k) delay[k] = delay[m - 1];  // reads past the run, never used
        for (int k = 0; k < m; k += 4) {
            lines_.readFour(delay, k, quad_[k / 4], nearest_[k / 4]);
            fromQuad(quad_[k / 4], u_ + k);
        }
    }

    // The damping low-pass and, above 20 Hz, the low cut on every read.
    void filterLines(int m) {
        OnePoles damp = damp_;
        const zel::Lanes dampCoef = zel::splat(dampCoef_);
        lowCut_.run(u_, m, switchStep_, [&](int k) { return damp.tick(u_[k], dampCoef); });
        damp_ = damp;
    }

    // The shimmer share blended into the reads while Shimmer sounds; its mix glides every sample, whatever the kind.
    // Each of its two shifters fades in and out as Pitch and Shift leave and reach 0, and the share with them.
    void shimmerLines(int m) {
        const bool pitchRuns = pitchFade_.heard();
        const bool freqRuns = freqFade_.heard();
        if (!pitchRuns && !freqRuns) {  // nothing to shimmer: only the mix glides, unless it rests on its target
            float mix = shimmerMix_;
            if (mix != shimmerTarget_)
                for (int k = 0; k < m; ++k) mix += (shimmerTarget_ - mix) * lengthGlide_;
            shimmerMix_ = mix;
            return;
        }
        // Each shifter's share (below 0 while it does not run), moved on every sample while one fades.
        const bool fading = !pitchFade_.resting() || !freqFade_.resting();
        float pitchShare = pitchRuns ? pitchFade_.level : -1.0f;
        float freqShare = freqRuns ? freqFade_.level : -1.0f;
        float engaged = pitchShare > freqShare ? pitchShare : freqShare;
        for (int k = 0; k < m; ++k) {
            float c = 1.0f;
            float sn = 0.0f;
            if (freqRuns) {
                shiftPhase_ += shiftIncrement_;
                if (shiftPhase_ >= 1.0) shiftPhase_ -= 1.0;
                else if (shiftPhase_ < 0.0) shiftPhase_ += 1.0;
                // The phase accumulates in double; its sine and cosine are wanted only to float precision.
                const auto phase = static_cast<float>(shiftPhase_);
                c = sinTurns(phase + 0.25f);
                sn = sinTurns(phase);
            }
            if (fading) {
                if (pitchRuns) pitchShare = pitchFade_.next(switchStep_);
                if (freqRuns) freqShare = freqFade_.next(switchStep_);
                engaged = pitchShare > freqShare ? pitchShare : freqShare;
            }
            shimmerMix_ += (shimmerTarget_ - shimmerMix_) * lengthGlide_;
            if (shimmerMix_ > 0.001f && engaged > 0.0f) {
                const float share = 0.3f * shimmerMix_ * engaged;
                u_[k] = shimmer(u_[k], c, sn, 0.9f * std::sqrt(share), std::sqrt(1.0f - share), pitchShare, freqShare);
            }
        }
    }

    // The line gains (or Hold's balance), the Householder reflection, the blur all-passes and the writes back into
    // the lines with the channels' input; the channels' outputs. Four samples of each line at a time, but for the
    // balance, which moves on sample by sample.
    void feedBack(const WetFrame* channelIn, WetFrame* channelOut, int m, int channels, bool hold) {
        const ChannelSpread& spread = kChannelSpread[channels];
        alignas(16) float gains[kLines];
        lineGain_.now.toLines(gains);
        // While the gains glide or Hold comes in or goes out, every sample has gains of its own: the line gains
        // moving towards 1 as Hold's share rises.
        const bool steady = !lineGain_.moving() && holdFade_.resting();
        const float held = holdFade_.level;
        alignas(16) float blend[kMaxRun];
        Eight gainAt[kMaxRun + 3];
        if (!steady) {
            for (int k = 0; k < m; ++k) {
                const Eight g = lineGain_.next();
                const float h = holdFade_.next(switchStep_);
                blend[k] = h;
                gainAt[k] = g + (1.0f - g) * h;
            }
            for (int k = m; k % 4 != 0; ++k) gainAt[k] = gainAt[m - 1];  // past the run, never used
        }
        alignas(16) float raw[kMaxRun];
        alignas(16) float filtered[kMaxRun];
        alignas(16) float sum[kMaxRun];

        // The gains, the energies and the Householder sum (each added up line by line, in line order), and the
        // channels' outputs.
        for (int k = 0; k < m; k += 4) {
            Quad& y = quad_[k / 4];
            toQuad(u_ + k, y);
            const Quad& nearest = nearest_[k / 4];
            zel::Lanes e = zel::splat(0.0f) + nearest[0] * nearest[0];
            zel::Lanes f = zel::splat(0.0f) + y[0] * y[0];
            for (int i = 1; i < kLines; ++i) {
                e = e + nearest[i] * nearest[i];
                f = f + y[i] * y[i];
            }
            std::memcpy(raw + k, &e, sizeof e);
            std::memcpy(filtered + k, &f, sizeof f);
            if (!steady) {
                Quad g;
                toQuad(gainAt + k, g);
                for (int i = 0; i < kLines; ++i) y[i] = g[i] * y[i];
            } else if (!hold) {
                for (int i = 0; i < kLines; ++i) y[i] = gains[i] * y[i];
            }
            zel::Lanes total = zel::splat(0.0f);
            for (int i = 0; i < kLines; ++i) total = total + y[i];
            std::memcpy(sum + k, &total, sizeof total);
            gatherFour(y, channelOut + k, m - k, spread, channels);
        }

        // The balance, sample by sample.
        alignas(16) float comp[kMaxRun];
        alignas(16) float mean[kMaxRun];
        for (int k = 0; k < m; ++k) {
            hold_.track(raw[k], filtered[k], holdTimes_);
            const float lean = level_.factor(channelIn[k], channels, hold, hold_.filteredSlow, holdTimes_);
            comp[k] = hold_.scale(hold, lean, steady ? held : blend[k]);
            mean[k] = 0.25f * sum[k];
            if (hold) level_.track(channelOut[k], channels);
        }
        for (int k = m; k % 4 != 0; ++k) comp[k] = mean[k] = 0.0f;  // past the run: written, never read

        // Householder reflection: every line feeds every other, and the loop keeps its energy.
        for (int k = 0; k < m; k += 4) {
            Quad& y = quad_[k / 4];
            const zel::Lanes c = four(comp + k);
            const zel::Lanes a = four(mean + k);
            for (int i = 0; i < kLines; ++i) y[i] = (y[i] - a) * c;
        }
        if (blurFade_.heard()) blurEven(m);

        // Into the lines, with each line's channel input, halved, soft-clipped.
        for (int k = 0; k < m; k += 4) {
            Quad& x = quad_[k / 4];
            zel::Lanes in[kMaxChannels];
            for (int l = 0; l < channels; ++l)
                in[l] =
                    zel::Lanes{channelIn[k][l], channelIn[k + 1][l], channelIn[k + 2][l], channelIn[k + 3][l]} * 0.5f;
            zel::LaneMask over{};
            for (int i = 0; i < kLines; ++i) {
                x[i] = in[spread.channel[i]] + x[i];
                over = zel::either(over, zel::greaterThan(zel::absolute(x[i]), zel::splat(1.0f)));
            }
            if (zel::anyLane(over))
                for (zel::Lanes& v : x) v = zel::softClipFast(v);
        }
        lines_.writeRun(quad_, m);
    }

    // The blur all-passes on the even lines' returns (line 2j through all-pass j), four samples at a time: each
    // delay is at least the run's length, so every tap of the run was written before it.
    void blurEven(int m) {
        if (!blurFade_.resting()) {
            blurFading(m);
            return;
        }
        const float g = blurCoef_;
        for (int j = 0; j < 4; ++j) {
            DelayLine& b = blur_[j];
            const auto d = static_cast<std::uint32_t>(blurDelay_[j]);
            for (int k = 0; k < m; k += 4) {
                zel::Lanes& x = quad_[k / 4][2 * j];
                const std::uint32_t w = (b.writePos + static_cast<std::uint32_t>(k)) & b.mask;
                const std::uint32_t r = (w - d) & b.mask;
                const int count = m - k < 4 ? m - k : 4;
                if (count == 4 && r + 3 <= b.mask && w + 3 <= b.mask) {
                    const zel::Lanes v = four(b.buffer + r);
                    const zel::Lanes u = g * v + x;
                    std::memcpy(b.buffer + w, &u, sizeof u);
                    x = v - u * g;
                } else {
                    for (int n = 0; n < count; ++n) {
                        const float v = b.buffer[(r + static_cast<std::uint32_t>(n)) & b.mask];
                        const float u = g * v + x[n];
                        b.buffer[(w + static_cast<std::uint32_t>(n)) & b.mask] = u;
                        x[n] = v - u * g;
                    }
                }
            }
            b.writePos = (b.writePos + static_cast<std::uint32_t>(m)) & b.mask;
        }
    }

    // The same while the all-passes fade in or out: each return is the direct one plus their share of the
    // difference, and they take the return in that share too, so that coming in from silence what they give back a
    // delay later rises with the fade instead of starting in mid-wave.
    void blurFading(int m) {
        const float g = blurCoef_;
        float share[kMaxRun];
        for (int k = 0; k < m; ++k) share[k] = blurFade_.next(switchStep_);
        for (int j = 0; j < 4; ++j) {
            DelayLine& b = blur_[j];
            const auto d = static_cast<std::uint32_t>(blurDelay_[j]);
            for (int k = 0; k < m; ++k) {
                zel::Lanes& q = quad_[k / 4][2 * j];
                const float x = q[k % 4];
                const std::uint32_t w = (b.writePos + static_cast<std::uint32_t>(k)) & b.mask;
                const float v = b.buffer[(w - d) & b.mask];
                const float u = g * v + x * share[k];
                b.buffer[w] = u;
                q[k % 4] = x + (v - u * g - x) * share[k];
            }
            b.writePos = (b.writePos + static_cast<std::uint32_t>(m)) & b.mask;
        }
    }

    // The channels' outputs for four samples (or the `count` left) from their lines' samples.
    static void gatherFour(const Quad& y, WetFrame* channelOut, int count, const ChannelSpread& spread,
                           int channels) {
        zel::Lanes out[kMaxChannels];
        if (channels == 2) {  // the common stereo bus
            out[0] = ((y[0] + y[2]) + (y[4] + y[6])) * spread.scale;
            out[1] = ((y[1] + y[3]) + (y[5] + y[7])) * spread.scale;
        } else {
            for (int l = 0; l < channels; ++l) out[l] = zel::splat(0.0f);
            for (int i = 0; i < kLines; ++i) out[spread.channel[i]] = out[spread.channel[i]] + y[i];
            for (int l = 0; l < channels; ++l) out[l] = out[l] * spread.scale;
        }
        const int n = count < 4 ? count : 4;
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < channels; ++l) channelOut[j][l] = out[l][j];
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
    OnePoles damp_;
    LoopLowCut lowCut_;
    float dampCoef_ = 1.0f;
    float lengthGlide_ = 0.0f;
    float switchStep_ = 1.0f;  // a fade's move per sample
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

    // A run's reads, filtered in place, from readLines to feedBack, and the nearest samples; in four-sample Quads,
    // the reads again as they go through the feedback.
    Eight u_[kMaxRun];
    Quad nearest_[kMaxRun / 4];
    Quad quad_[kMaxRun / 4];
};

}  // namespace reverb
