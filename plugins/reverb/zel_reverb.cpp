// ZEL Reverb: seven kinds of tail behind one chain. Each channel of the bus is pre-delayed and, for the loops and
// the combs, diffused; the kind chosen by Algorithm turns the channels into a tail: a feedback delay network (Plate,
// Hall, Shimmer, Bloom), a spectral peak hold (Spectral), a grain cloud (Cloud) or eight tuned combs (Tuned).
// Loop kinds switch into one another at once; any other switch with a tail sounding dips through silence over
// 0.2 s each way. The tail can swell in after a sound (Bloom always does), is narrowed by Width, and is mixed
// with the untouched dry signal at equal power under an Output trim. When the input stops the effect runs until
// its tail has died away, fades the last of it out over 50 ms and asks FMOD to skip it.
//
// Where each stage lives, in signal order (one Hall sample goes down this list):
//   this file            the block: settings and glides, the kind switch, then per chunk the stages below, the dip
//                        between classes, the swell, Width, and the mix with the dry (the bus helpers in reverb_bus.h)
//   reverb_input.h       the pre-delay and the four input diffusers of every wet channel (rings: reverb_rings.h)
//   reverb_reference.h   the loop network and the combs one sample at a time, in signal order: the plain form to read
//   reverb_loop.h        the loop kinds as they run, the eight lines side by side (the eight: reverb_eight.h; Hold's
//                        balance: reverb_hold.h; the low cut: reverb_lowcut.h; fades and glides: reverb_glides.h)
//   reverb_tuned.h       the Tuned combs as they run
//   reverb_spectral.h    the Spectral kind; reverb_cloud.h the Cloud (each runs in one form only)
//   reverb_core.h        what every kind shares: kinds, classes, settings, wet channels; reverb_params.h the rows
#include <cmath>
#include <cstdint>

#include "reverb_bus.h"
#include "reverb_cloud.h"
#include "reverb_core.h"
#include "reverb_input.h"
#include "reverb_loop.h"
#include "reverb_params.h"
#include "reverb_reference.h"
#include "reverb_spectral.h"
#include "reverb_tuned.h"
#include "zel_fmod_plugin.h"

namespace {

using namespace reverb;

constexpr std::uint32_t kSeed = 1313753947u;  // 0x4E4E4B5B
constexpr float kBloomLeastSwellMs = 800.0f;
constexpr float kFadeSeconds = 0.2f;      // each way of the dip between classes
constexpr float kEndFadeSeconds = 0.05f;  // the fade under the end of a tail
constexpr float kMotionGlideMs = 20.0f;   // Motion swings the reads: a depth changed quickly moves them at once
// With Swell at 0 an unfinished swell completes this fast, so leaving Bloom mid-swell does not jump in level.
constexpr float kSwellSettleSeconds = 0.05f;

class Reverb : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Reverb";
    static constexpr const char* kPath = "plugins/reverb/zel_reverb";
    static constexpr unsigned kVersion = 0x00010001;

    // Each over the block (Motion over 20 ms at least): the frequencies and Decay evenly in their ratio, Output as
    // a gain, the rest in their own units. Width, Mix and Output are read every sample, and so is Motion by the
    // loops and the combs, which work their other coefficients out every chunk of 64 samples while a glide moves.
    // Pre Delay crossfades its read instead (a glide would sweep it through the stretch between), and Swell is a
    // rise time, taken when a rise starts.
    static constexpr zel::Param kParams[] = {
        zel::intParam("Algorithm", kHall, kAlgoNames,
                      "The kind of tail: Plate, Hall, Shimmer, Bloom, Spectral, Cloud, Tuned. Loop kinds switch "
                      "smoothly; the others dip for 400 ms. Default = Hall"),
        zel::floatParam("Pre Delay", "ms", {0.0f, 500.0f, 20.0f}, "%.0f ms",
                        "Before the tail starts. 0 to 500 ms. Default = 20")
            .switched(),
        zel::percentParam("Size", 50.0f,
                          "Scale of the space: line lengths, how far back grains reach, the blur's reach. Tuned "
                          "ignores it. Default = 50")
            .glides(),
        zel::floatParam("Decay", "s", {0.1f, 30.0f, 3.0f}, "%.1f s",
                        "How long the tail lasts (RT60). 0.1 to 30 s. Default = 3")
            .mapped(kDecayValues, kDecayPositions)
            .glides(zel::GlideIn::log2),
        zel::boolParam("Hold", false,
                       "The tail sustains at a constant level while on: a gain-compensated loop, a freeze "
                       "(Spectral), a frozen buffer (Cloud). Default = Off"),
        zel::percentParam("Diffusion", 70.0f,
                          "Input diffusion: 0 is echoey, 100 a wash. Cloud reads it as grain density. Default = 70")
            .glides(),
        zel::floatParam("Damping", "Hz", {500.0f, 20000.0f, 6000.0f}, "%.0f Hz",
                        "Low-pass in the loop: the highs die first. Spectral: the band above which decay shortens. "
                        "500 to 20000 Hz. Default = 6000")
            .mapped(kDampValues, kDampPositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("Low Cut", "Hz", {20.0f, 1000.0f, 60.0f}, "%.0f Hz",
                        "High-pass in the loop; off at 20 Hz. 20 to 1000 Hz. Default = 60")
            .mapped(kLowCutValues, kLowCutPositions)
            .glides(zel::GlideIn::log2),
        zel::percentParam("Motion", 20.0f,
                          "Slow modulation of the lines; Tuned detunes slowly, Spectral wanders in phase, Cloud "
                          "sprays pitch. Default = 20")
            .glides(zel::GlideIn::value, kMotionGlideMs),
        zel::percentParam("Width", 100.0f,
                          "Stereo width of the wet signal (mid/side); the dry is untouched. Default = 100")
            .glides(),
        zel::mixParam(30.0f,
                      "Dry/wet, equal power; at 0 the input passes through untouched; 100 for a send/return bus. "
                      "Default = 30")
            .glides(),
        zel::outputParam("Wet trim. -24 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
        zel::floatParam("Pitch", "st", {-24.0f, 24.0f, 0.0f}, "%+.1f st",
                        "Shimmer: pitch shift in the feedback (12 is the classic). Cloud: grain pitch. -24 to 24. "
                        "Default = 0")
            .glides(),
        zel::floatParam("Shift", "Hz", {-500.0f, 500.0f, 0.0f}, zel::showShiftHz,
                        "Shimmer: frequency shift in the feedback, the spiral. -500 to 500 Hz, fine near zero. "
                        "Default = 0")
            .mapped(kShiftValues, kShiftPositions)
            .glides(),
        zel::percentParam("Blur", 30.0f,
                          "Spectral: smear across bands and phase loosening. Cloud: grain length and spray. The "
                          "loops: an extra diffusion stage in the feedback. Default = 30")
            .glides(),
        zel::floatParam("Swell", "ms", {0.0f, 5000.0f, 0.0f}, "%.0f ms",
                        "Bloom: how long the tail takes to rise after a sound (Bloom never goes below 800 ms); any "
                        "other kind: the same rise when above 0. Default = 0")
            .mapped(kSwellValues, kSwellPositions)
            .switched(),
        zel::floatParam("Tune", "Hz", {20.0f, 2000.0f, 110.0f}, "%.0f Hz",
                        "Tuned: the root of the combs. 20 to 2000 Hz. Default = 110")
            .mapped(kTuneValues, kTunePositions)
            .glides(zel::GlideIn::log2),
        zel::chordParam(2, "Tuned: the intervals of combs 2 to 8 (1 to 4, then an octave up). Default = Fifths"),
    };


    explicit Reverb(FMOD_DSP_STATE* s) : Effect(s, kParams) {
        rng_.seed(kSeed);
        allocated_ = input_.allocate(state, kPath, sampleRate) && loop_.allocate(state, kPath, sampleRate) &&
                     spectral_.allocate(state, kPath, sampleRate) && cloud_.allocate(state, kPath, sampleRate) &&
                     tuned_.allocate(state, kPath, sampleRate);
    }
    bool allocated() const { return allocated_; }

    bool hasTail() const { return tailActive_ || params.getBool(kHoldParam); }

    void resetMixerState() {
        const auto p = takeSnapshot();
        input_.clear(preDelaySamples(p));
        loop_.reset();
        tuned_.reset();
        spectral_.reset(rng_);
        cloud_.reset();
        currentKind_ = p.getInt(kAlgorithmParam);
        kindEntered_ = true;
        fadeState_ = 0;
        fadeGain_ = 1.0f;
        restartSwell(p);
        tailActive_ = ending_ = false;
        endFade_ = 1.0f;
        tailPeak_ = 0.0f;
        sinceInput_ = quietCount_ = 0;
        resting_ = true;
        // The random stream runs on across resets.
    }

    void process(const zel::EffectIo& io) {
        const auto p = takeSnapshot();
        const Settings block = settings(p);
        const int frames = static_cast<int>(io.frames);
        const float sr = sampleRate;

        switchKind(block);
        // The channels (and whether the input is diffused) follow the kind that runs: a kind fading out keeps its
        // channels to the bottom of the dip, where they regroup for the new one. Regrouped at the switch, a surround
        // tail would jump from one set of channels to the other while still sounding.
        WetChannels wet = wetChannelsFor(io.channels, currentKind_);
        bool diffuse = diffusesInput(currentKind_);

        const bool live = block.hold || inputAudible(io, wet);
        // After its tail the Reverb rests: the kinds and the input chain are silent, and a block that brings no
        // sound (a quiet input FMOD does not flag idle, say) leaves them so and passes the dry alone.
        if (!live && resting_ && fadeState_ == 0) return restBlock(io, wet);
        // The first sound after a rest swells in as into a fresh instance: the tail that ended before it may have
        // faded out above the swell's silence, where the swell stood at full level.
        if (resting_) restartSwell(p);
        resting_ = false;
        if (live) {
            tailActive_ = true;
            ending_ = false;
            endFade_ = 1.0f;
            tailPeak_ = 0.0f;
            sinceInput_ = quietCount_ = 0;
        }

        const float swell = swellTime(p);
        const float swellStep = swell > 0.0f ? 1.0f / (swell * 0.001f * sr) : 1.0f / (kSwellSettleSeconds * sr);
        const float fadeStep = 1.0f / (kFadeSeconds * sr);
        const float endStep = 1.0f / (kEndFadeSeconds * sr);
        const int quietLimit = static_cast<int>(0.1f * sr);
        const float preDelay = preDelaySamples(p);

        // In chunks, each stage over the whole chunk before the next, so that the samples of one stage do not
        // wait on one another. A dip's bottom always ends a chunk: the channels regroup there. The kind's
        // coefficients are worked out for the block's first chunk, and again for every chunk while a control
        // glides or a path of the kind fades.
        Settings now = block;
        bool configured = false;
        float blockPeak = 0.0f;  // the wet peak, before the end fade
        for (int first = 0; first < frames;) {
            int n = frames - first < kChunk ? frames - first : kChunk;
            if (fadeState_ < 0) n = untilDipBottom(n, fadeStep);

            if (kindEntered_) enterKind(block, preDelay, now);
            const bool gliding = glideOn(n, p, now);
            if (!configured || ((gliding || settling(currentKind_)) && followsGlides(currentKind_)))
                configureKind(currentKind_, block, now, n);
            configured = true;
            input_.aimPreDelay(preDelay);
            input_.feed(io, first, n, wet, diffuse, channelIn_);
            runKind(currentKind_, block, n, wet.count);

            const bool bottom = shapeChunk(n, wet.count, swell, swellStep, fadeStep, quietLimit);
            mixChunk(io, first, n, wet, endStep, blockPeak);

            if (bottom) {  // on the chunk's last sample
                leaveKind();
                currentKind_ = block.algorithm;
                kindEntered_ = true;
                enterKind(block, preDelay, now);
                configureKind(currentKind_, block, now, frames - first - n);
                wet = wetChannelsFor(io.channels, currentKind_);
                diffuse = diffusesInput(currentKind_);
                fadeState_ = 1;
            }
            first += n;
        }

        if (tailActive_ && !live) followTail(block, preDelay, frames, blockPeak);
    }

private:
    // ---- The block's settings ----

    // The parameters as the kinds read them: a glided parameter where its glide is going (exactly the value set
    // once it goes there), the switches as set.
    Settings settings(const zel::Snapshot<kNumParams>& p) const {
        Settings s;
        readGlides(s, [&](int param) { return glides.goingTo(param, p); });
        s.algorithm = p.getInt(kAlgorithmParam);
        s.chord = p.getInt(kChordParam);
        s.hold = p.getBool(kHoldParam);
        s.blurOn = s.blur > 0.0f;
        s.lowCutOn = s.lowCut > 20.0f;
        s.pitchOn = std::fabs(s.pitch) > 0.01f;
        s.shiftOn = std::fabs(s.shift) > 0.001f;
        return s;
    }

    // The continuous settings the kinds read, each as value(param) gives it.
    template <class Value>
    static void readGlides(Settings& s, Value&& value) {
        s.size = value(kSizeParam);
        s.decay = value(kDecayParam);
        s.diffusion = value(kDiffusionParam);
        s.damping = value(kDampingParam);
        s.lowCut = value(kLowCutParam);
        s.motion = value(kMotionParam);
        s.pitch = value(kPitchParam);
        s.shift = value(kShiftParam);
        s.blur = value(kBlurParam);
        s.tune = value(kTuneParam);
    }

    // The glides the chain reads every sample on the way out (the kinds read the others).
    static bool chainReads(int param) { return param == kWidthParam || param == kMixParam || param == kOutputParam; }

    // Moves the glides the kinds read per chunk on by n samples (Motion only where the kind does not read it every
    // sample itself); `now` takes where they stand, exactly the block's values once they arrive. True when one that
    // the coefficients come from moved.
    bool glideOn(int n, const zel::Snapshot<kNumParams>& p, Settings& now) {
        bool moved = false;
        const bool motionPerSample = followsGlides(currentKind_);
        for (int param : glides) {
            zel::Ramp& g = glides[param];
            if (!g.moving() || chainReads(param) || (param == kMotionParam && motionPerSample)) continue;
            moved = true;
            g.skip(n);
        }
        readGlides(now, [&](int param) { return glides.standing(param, p); });
        return moved;
    }

    // The loops and the combs follow the glides: they work their coefficients out from them every chunk while they
    // move, and read Motion every sample. The spectral and grain kinds take the block's values, once per block.
    static bool followsGlides(int kind) { return classOf(kind) == kLoopClass || classOf(kind) == kTunedClass; }

    // A kind of another class starts from silence, so there is nothing of it to glide from: it takes the settings
    // (and Pre Delay's read) as they stand. Mix, Width and Output, which the dry and the sounding wet pass, glide on.
    void enterKind(const Settings& block, float preDelay, Settings& now) {
        for (int param : glides)
            if (!chainReads(param)) glides[param].finish();
        now = block;
        input_.snapPreDelay(preDelay);
    }

    float preDelaySamples(const zel::Snapshot<kNumParams>& p) const {
        return p.get(kPreDelayParam) * 0.001f * sampleRate;
    }

    // Bloom always swells, over at least 800 ms.
    static float swellTime(const zel::Snapshot<kNumParams>& p) {
        const float swell = p.get(kSwellParam);
        return p.getInt(kAlgorithmParam) == kBloom && swell < kBloomLeastSwellMs ? kBloomLeastSwellMs : swell;
    }

    // The swell as a silence leaves it: at the bottom when the kind swells, else at rest at 1.
    void restartSwell(const zel::Snapshot<kNumParams>& p) {
        swellGain_ = swellTime(p) > 0.0f ? 0.0f : 1.0f;
        swellQuiet_ = 0;
    }

    // ---- The wet channels out ----

    // Samples until a dip now fading out reaches its bottom (at most n), by the same steps the fade takes.
    int untilDipBottom(int n, float fadeStep) const {
        float g = fadeGain_;
        for (int k = 0; k < n; ++k) {
            g += -1.0f * fadeStep;
            if (g <= 0.0f) return k + 1;
        }
        return n;
    }

    // The dip between classes, the swell and Width over n frames of the wet channels. True when the dip reached its
    // bottom (always on the last frame: the chunk ends there), where the old kind is cleared and the new one starts.
    bool shapeChunk(int n, int channels, float swell, float swellStep, float fadeStep, int quietLimit) {
        bool bottom = false;
        if (fadeState_ != 0) {
            int way = fadeState_;
            float gain = fadeGain_;
            for (int k = 0; k < n && way != 0; ++k) {
                gain += static_cast<float>(way) * fadeStep;
                if (way < 0 && gain <= 0.0f) {
                    gain = 0.0f;
                    bottom = true;
                } else if (way > 0 && gain >= 1.0f) {
                    gain = 1.0f;
                    way = 0;
                }
                for (int l = 0; l < channels; ++l) channelOut_[k][l] *= gain;
            }
            fadeState_ = way;
            fadeGain_ = gain;
        }

        // The swell: every tail rises over Swell after 0.1 s of wet silence. At Swell 0 the gain rests at 1, so a
        // swell raised from 0 (or Bloom entered) starts from the level that is sounding.
        if (swell > 0.0f) {
            float gain = swellGain_;
            int quiet = swellQuiet_;
            for (int k = 0; k < n; ++k) {
                float level = 0.0f;
                for (int l = 0; l < channels; ++l) level += std::fabs(channelOut_[k][l]);
                if (level > kSilence) {
                    quiet = 0;
                    if (gain < 1.0f) gain = gain + swellStep < 1.0f ? gain + swellStep : 1.0f;
                } else if (++quiet > quietLimit) {
                    gain = 0.0f;
                }
                for (int l = 0; l < channels; ++l) channelOut_[k][l] *= gain;
            }
            swellGain_ = gain;
            swellQuiet_ = quiet;
        } else if (swellGain_ < 1.0f) {
            float gain = swellGain_;
            for (int k = 0; k < n && gain < 1.0f; ++k) {
                swellQuiet_ = 0;
                gain = gain + swellStep < 1.0f ? gain + swellStep : 1.0f;
                for (int l = 0; l < channels; ++l) channelOut_[k][l] *= gain;
            }
            swellGain_ = gain;
        }

        // Width: mid/side on the first two channels.
        zel::Ramp& widthGlide = glides[kWidthParam];
        float width[kChunk];
        const bool narrowing = widthGlide.moving() || widthGlide.current < 100.0f;
        rampValues(widthGlide, n, width);
        if (channels >= 2 && narrowing) {
            for (int k = 0; k < n; ++k) {
                const float w = width[k] * 0.01f;
                if (w < 1.0f) {
                    float* channelOut = channelOut_[k];
                    const float side = (channelOut[0] - channelOut[1]) * 0.5f * w;
                    const float mid = (channelOut[0] + channelOut[1]) * 0.5f;
                    channelOut[0] = mid + side;
                    channelOut[1] = mid - side;
                }
            }
        }
        return bottom;
    }

    // n frames from `first` of the output: the dry input under its gain, the wet channels (under the wet gain, Output
    // and the end fade) added to their channels. Mix glides at equal power all the way. blockPeak takes the wet
    // peak, before the end fade.
    ZEL_WIDE_LOOPS void mixChunk(const zel::EffectIo& io, int first, int n, const WetChannels& wet, float endStep,
                                 float& blockPeak) {
        float scale[kChunk];  // the dry's: at a wet gain of 0 the input passes untouched
        float gain[kChunk];   // the wet's
        float fade[kChunk];   // the end fade, 1 until the tail ends
        const bool steady = frameGains(n, endStep, scale, gain, fade);
        // A stereo bus two frames at a time; what is left (a frame, or every frame of any other bus, and every bus
        // in the reference twin) channel by channel.
        float peak = blockPeak;
        int done = 0;
        if (!kReference && io.channels == 2 && wet.count == 2 && (!io.in || io.inChannels == 2)) {
            done = n & ~1;
            peak = steady ? mixStereo(io, first, done, scale, gain, fade, 0, peak)
                          : mixStereo(io, first, done, scale, gain, fade, 2, peak);
        }
        if (done < n)
            peak = mixFrames(io, first + done, n - done, wet, channelOut_ + done, scale + done, gain + done, fade + done,
                             peak);
        blockPeak = peak;
    }

    // Each frame's dry scale, wet gain and end fade over the chunk, moving the Mix and Output glides and the end
    // fade on by n frames. True when all three stand: every frame has the first frame's.
    bool frameGains(int n, float endStep, float* scale, float* gain, float* fade) {
        zel::Ramp& mixGlide = glides[kMixParam];
        zel::Ramp& outputGlide = glides[kOutputParam];
        const bool steady = !mixGlide.moving() && !outputGlide.moving() && !ending_;
        if (steady) {
            const zel::MixGains mix = restingMixGains(mixGlide.current);
            const float g = mix.wet * outputGlide.current;
            const float s = g != 0.0f ? mix.dry : 1.0f;
            for (int k = 0; k < n; ++k) {
                gain[k] = g;
                scale[k] = s;
                fade[k] = endFade_;
            }
            return true;
        }
        float dry[kChunk];
        float trim[kChunk];
        if (mixGlide.moving()) {
            for (int k = 0; k < n; ++k) {
                const zel::MixGains g = zel::equalPowerMix(mixGlide.next());
                dry[k] = g.dry;
                gain[k] = g.wet;
            }
        } else {
            const zel::MixGains mix = restingMixGains(mixGlide.current);
            for (int k = 0; k < n; ++k) {
                dry[k] = mix.dry;
                gain[k] = mix.wet;
            }
        }
        rampValues(outputGlide, n, trim);
        float endFade = endFade_;
        for (int k = 0; k < n; ++k) {
            gain[k] *= trim[k];
            scale[k] = gain[k] != 0.0f ? dry[k] : 1.0f;
            if (ending_) endFade = endFade > endStep ? endFade - endStep : 0.0f;
            fade[k] = endFade;
        }
        endFade_ = endFade;
        return false;
    }

    // The equal-power gains of a Mix that stands, worked out once for it.
    zel::MixGains restingMixGains(float mix) {
        if (mix != restingMix_) {
            restingMix_ = mix;
            restingGains_ = zel::equalPowerMix(mix);
        }
        return restingGains_;
    }

    // `frames` (even) stereo frames from `first`, two to a vector {L0, R0, L1, R1}: the dry under its scale (silence
    // where there is no input), the wet under its gain and the fade added where the gain is not 0. The gains are read
    // every `stride` frames: 0 while they stand, 2 while they move. Returns the wet peak so far.
    ZEL_LANE_INLINE float mixStereo(const zel::EffectIo& io, int first, int frames, const float* scale,
                                    const float* gain, const float* fade, int stride, float peak) {
        const float* in = io.in ? io.in + static_cast<std::size_t>(first) * 2 : nullptr;
        float* out = io.out + static_cast<std::size_t>(first) * 2;
        const bool wetHeard = stride != 0 || gain[0] != 0.0f;
        const bool faded = stride != 0 || fade[0] != 1.0f;
        zel::Lanes peaks = zel::splat(0.0f);
        for (int k = 0; k < frames; k += 2) {
            const int at = stride == 0 ? 0 : k;
            zel::Lanes y = in ? zel::eachTwice(scale + at) * zel::readableSample(zel::loadLanes(in + 2 * k, zel::kLanes))
                              : zel::splat(0.0f);
            if (wetHeard) {
                const zel::Lanes g = zel::eachTwice(gain + at);
                const zel::Lanes w = g * zel::loadTwoPairs(channelOut_[k], channelOut_[k + 1]);
                peaks = zel::greater(zel::absolute(w), peaks);  // a frame under a gain of 0 adds a zero
                const zel::Lanes mixed = y + (faded ? w * zel::eachTwice(fade + at) : w);
                y = stride == 0 ? mixed : zel::select(zel::notEqual(g, zel::splat(0.0f)), mixed, y);
            }
            zel::storeLanes(out + 2 * k, y, zel::kLanes);
        }
        for (int l = 0; l < zel::kLanes; ++l) peak = peaks[l] > peak ? peaks[l] : peak;
        return peak;
    }

    // ---- Kinds ----

    // Within the loop class the network glides to the new kind at once; into another class with a tail sounding
    // the old kind fades out first (and is cleared at the bottom of the dip), otherwise it is cleared now.
    void switchKind(const Settings& s) {
        if (s.algorithm == currentKind_ || fadeState_ != 0) return;
        if (classOf(s.algorithm) == classOf(currentKind_)) {
            currentKind_ = s.algorithm;
        } else if (tailActive_) {
            fadeState_ = -1;
        } else {
            leaveKind();
            currentKind_ = s.algorithm;
            kindEntered_ = true;
        }
    }

    // The kind that runs is left for one of another class: its state is cleared, and the input diffusers with it.
    void leaveKind() {
        resetKind(currentKind_);
        input_.clearDiffusers();
    }

    void resetKind(int kind) {
        switch (classOf(kind)) {
            case kLoopClass: loop_.reset(); break;
            case kSpectralClass: spectral_.reset(rng_); break;
            case kCloudClass: cloud_.reset(); break;
            default: tuned_.reset(); break;
        }
    }

    // The kind's coefficients for the next n samples, from the glides where they stand (`now`) or the block's values;
    // each engine sees the settings as though Algorithm were `kind`. A kind just entered takes its diffusers'
    // delays at once.
    void configureKind(int kind, const Settings& block, const Settings& now, int n) {
        Settings k = followsGlides(kind) ? now : block;
        k.algorithm = kind;
        switch (classOf(kind)) {
            case kLoopClass: loop_.configure(kind, k, input_.diffuserMask(), input_.diffusion, n); break;
            case kSpectralClass: spectral_.configure(k); break;
            case kCloudClass: cloud_.configure(k); break;
            default: tuned_.configure(k, input_.diffusion, n); break;
        }
        if (kindEntered_) {
            input_.diffusion.settle();
            kindEntered_ = false;
        }
    }

    // A path of the kind is fading in or out.
    bool settling(int kind) const {
        switch (classOf(kind)) {
            case kLoopClass: return loop_.settling();
            case kTunedClass: return tuned_.settling();
            default: return false;
        }
    }

    // n frames of the kind, from channelIn_ into channelOut_.
    void runKind(int kind, const Settings& s, int n, int channels) {
        switch (classOf(kind)) {
            case kLoopClass:
                if (kReference)
                    LoopReference::run(loop_, channelIn_, channelOut_, n, channels, s.hold, glides[kMotionParam]);
                else
                    loop_.run(channelIn_, channelOut_, n, channels, s.hold, glides[kMotionParam]);
                break;
            case kSpectralClass:
                for (int k = 0; k < n; ++k) spectral_.tick(channelIn_[k], channelOut_[k], channels, s, rng_);
                break;
            case kCloudClass:
                cloud_.run(channelIn_, channelOut_, n, channels, rng_);
                break;
            default:
                if (kReference)
                    TunedReference::run(tuned_, channelIn_, channelOut_, n, channels, s.hold, glides[kMotionParam]);
                else
                    tuned_.run(channelIn_, channelOut_, n, channels, s.hold, glides[kMotionParam]);
                break;
        }
    }

    // ---- The tail rule ----

    // A block while the Reverb rests: the dry, the Mix and Output glides moving on, no wet.
    void restBlock(const zel::EffectIo& io, const WetChannels& wet) {
        const int frames = static_cast<int>(io.frames);
        const float endStep = 1.0f / (kEndFadeSeconds * sampleRate);
        for (int k = 0; k < kChunk; ++k)
            for (float& v : channelOut_[k]) v = 0.0f;
        float blockPeak = 0.0f;
        for (int first = 0; first < frames; first += kChunk) {
            const int n = frames - first < kChunk ? frames - first : kChunk;
            mixChunk(io, first, n, wet, endStep, blockPeak);
        }
    }

    // The tail has faded out: what is left of it in the kind and in the input chain (60 dB and more below its
    // peak, decaying on for as long again through ever smaller numbers) is cleared, so the Reverb rests on exact
    // silence until the next sound. A dip under way finishes here.
    void rest(const Settings& s, float preDelay) {
        if (fadeState_ < 0) {
            resetKind(currentKind_);
            currentKind_ = s.algorithm;
        }
        leaveKind();
        input_.clear(preDelay);
        kindEntered_ = true;
        fadeState_ = 0;
        fadeGain_ = 1.0f;
        ending_ = false;
        endFade_ = 1.0f;
        resting_ = true;
    }

    // After the input stops the tail ends once the kind has had time to answer the last sound (G + K samples)
    // and the wet has stayed 60 dB below its peak (within 1e-5 .. 1e-4) for G samples; then it fades out over
    // 50 ms and the effect may be skipped.
    void followTail(const Settings& s, float preDelay, int frames, float blockPeak) {
        const float sr = sampleRate;
        float k = preDelay;
        float g = kFadeSeconds * sr;
        if (currentKind_ == kSpectral) {
            k += static_cast<float>(spectral_.answerSamples());
        } else if (currentKind_ == kCloud) {
            const float longest = cloud_.grainMs() * 1.5f * 0.001f * sr;
            const float ratio = std::exp2((s.motion * 0.01f * 12.0f + s.pitch) / 12.0f);
            k += std::fmax(cloud_.reach(), (ratio - 1.0f) * longest) + longest + 64.0f;
            g += 1.5f * sr / cloud_.density();
        }
        sinceInput_ = saturatingAdd(sinceInput_, frames);
        tailPeak_ = blockPeak > tailPeak_ ? blockPeak : tailPeak_;
        float threshold = 0.001f * tailPeak_;
        threshold = threshold < 1e-5f ? 1e-5f : (threshold > 1e-4f ? 1e-4f : threshold);
        quietCount_ = blockPeak > threshold ? 0 : saturatingAdd(quietCount_, frames);
        if (ending_) {
            if (endFade_ <= 0.0f) {
                tailActive_ = false;
                rest(s, preDelay);
            }
        } else if (static_cast<float>(sinceInput_) >= g + k && static_cast<float>(quietCount_) >= g) {
            ending_ = true;
        }
    }

    static std::uint32_t saturatingAdd(std::uint32_t a, int b) {
        const auto n = static_cast<std::uint32_t>(b);
        return a > UINT32_MAX - n ? UINT32_MAX : a + n;
    }

    bool allocated_ = false;

    InputChain input_;
    float restingMix_ = -1.0f;  // the Mix restingGains_ were worked out for
    zel::MixGains restingGains_{1.0f, 0.0f};
    WetFrame channelIn_[kChunk] = {};
    WetFrame channelOut_[kChunk] = {};

    LoopEngine loop_;
    SpectralEngine spectral_;
    CloudEngine cloud_;
    TunedEngine tuned_;
    zel::Xorshift32 rng_;  // the Spectral and Cloud kinds' draws

    int currentKind_ = kHall;
    bool kindEntered_ = true;  // a kind of another class has just started: its diffusers take their delays at once
    int fadeState_ = 0;  // -1 fading out, +1 fading in
    float fadeGain_ = 1.0f;
    float swellGain_ = 1.0f;
    int swellQuiet_ = 0;

    bool tailActive_ = false;
    bool resting_ = true;  // the kinds and the input chain silent, and fed nothing since
    bool ending_ = false;
    float endFade_ = 1.0f;
    float tailPeak_ = 0.0f;
    std::uint32_t sinceInput_ = 0;
    std::uint32_t quietCount_ = 0;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Reverb)
