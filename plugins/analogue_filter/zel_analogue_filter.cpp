// ZEL Analogue Filter: a resonant filter with six responses and four characters modelled on the non-linear
// behaviour of classic analogue filters. The 12 dB responses are a state-variable filter, the 24 dB responses
// a zero-delay-feedback four-stage ladder. The cutoff moves with an envelope follower and an LFO, in
// semitones; the Buchla character adds a slewed cutoff and a low-pass-gate level law. Drive pushes the signal
// into the character's saturation while the output is compensated so that Drive changes tone, not level.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

enum Param {
    kCutoffParam,
    kResonanceParam,
    kModeParam,
    kCharacterParam,
    kDriveParam,
    kEnvAmountParam,
    kEnvAttackParam,
    kEnvReleaseParam,
    kLfoRateParam,
    kLfoDepthParam,
    kLfoShapeParam,
    kMixParam,
    kOutputParam,
    kNumParams
};

enum Mode { kLp12, kLp24, kBp12, kHp12, kHp24, kNotch };
enum Character { kClean, kMoog, kMs20, kBuchla };
enum LfoShape { kSine, kTriangle, kRandom };

constexpr const char* kModeNames[] = {"LP 12", "LP 24", "BP 12", "HP 12", "HP 24", "Notch"};
constexpr const char* kCharacterNames[] = {"Clean", "Moog", "MS-20", "Buchla"};
constexpr const char* kLfoShapeNames[] = {"Sine", "Triangle", "Random"};

constexpr float kCutoffValues[] = {20.0f, 100.0f, 1000.0f, 10000.0f, 20000.0f};
constexpr float kCutoffPositions[] = {0.0f, 0.7f, 1.7f, 2.7f, 3.0f};

struct CharacterTraits {
    float maxQ;        // the state-variable filter's Q at Resonance 100 %
    float ladderK;     // the ladder's feedback at 100 %
    float ladderComp;  // how much of the feedback is made up at the ladder's input
};
constexpr CharacterTraits kCharacters[] = {
    {25.0f, 3.85f, 0.8f},  // Clean
    {30.0f, 4.3f, 0.3f},   // Moog
    {100.0f, 4.6f, 0.6f},  // MS-20
    {2.5f, 2.4f, 0.8f},    // Buchla
};

constexpr int kMaxFiltered = 32;
constexpr float kTailSeconds = 0.75f;
constexpr float kSemitone = 0.083333336f;  // semitones to octaves
constexpr float kGateFloorLog = 6.321928f;  // log2 80: the Buchla gate is shut at and below 80 Hz
constexpr float kGateSpanLog = 5.228819f;   // log2 3000 - log2 80: and fully open from 3000 Hz up

class AnalogueFilter : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Analogue Filter";
    static constexpr const char* kPath = "plugins/analogue_filter/zel_analogue_filter";
    static constexpr unsigned kVersion = 0x00010002;

    // Each over the block: the cutoff evenly in pitch, the drive and trim as gains. The envelope's times and
    // the LFO's rate move nothing at once, so they switch.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Cutoff", "Hz", {20.0f, 20000.0f, 1000.0f},
                        zel::switchAt(1000.0f, "%.0f Hz", zel::times("%.2f kHz", 0.001)),
                        "Filter cutoff frequency. 20 to 20000 Hz. Default = 1000")
            .mapped(kCutoffValues, kCutoffPositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("Resonance", "%", {0.0f, 100.0f, 20.0f}, "%.0f %%",
                        "Resonance. 100 % self-oscillates on the Moog and MS-20 characters. Default = 20")
            .glides(),
        zel::intParam("Mode", kLp24, kModeNames,
                      "Response and slope. 12 dB modes are a state-variable filter, 24 dB modes a ladder. Default = "
                      "LP 24"),
        zel::intParam("Character", kMoog, kCharacterNames,
                      "Non-linear behaviour: Clean, Moog ladder, MS-20 diode clipping, Buchla lowpass gate. Default "
                      "= Moog"),
        zel::floatParam("Drive", "dB", {0.0f, 36.0f, 0.0f}, "%.1f dB",
                        "Input gain into the character's saturation; the output is compensated so Drive changes tone, "
                        "not level. 0 to 36 dB. Default = 0")
            .glides(zel::GlideIn::gain),
        zel::floatParam("Env Amount", "st", {-48.0f, 48.0f, 0.0f}, "%+.1f st",
                        "Envelope follower to cutoff, in semitones; negative closes the filter. -48 to 48. "
                        "Default = 0")
            .glides(),
        zel::floatParam("Env Attack", "ms", {1.0f, 500.0f, 10.0f}, "%.0f ms",
                        "Envelope follower attack. 1 to 500 ms. Default = 10")
            .switched(),
        zel::floatParam("Env Release", "ms", {10.0f, 2000.0f, 200.0f}, "%.0f ms",
                        "Envelope follower release. 10 to 2000 ms. Default = 200")
            .switched(),
        zel::floatParam("LFO Rate", "Hz", {0.01f, 20.0f, 0.3f}, "%.2f Hz",
                        "Cutoff LFO rate. 0.01 to 20 Hz. Default = 0.3")
            .switched(),
        zel::floatParam("LFO Depth", "st", {0.0f, 60.0f, 0.0f}, "%.1f st",
                        "Cutoff LFO depth, in semitones each way. 0 to 60. Default = 0")
            .glides(),
        zel::intParam("LFO Shape", kSine, kLfoShapeNames,
                      "LFO waveform. Random is a smoothed sample-and-hold. Default = Sine"),
        zel::mixParam(100.0f, "Dry/wet. 100 = fully filtered. Default = 100")
            .glides(),
        zel::outputParam("Output trim. -24 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
    };

    explicit AnalogueFilter(FMOD_DSP_STATE* s) : Effect(s, kParams) {
        // Seeded from the instance's address so that every instance wanders its own way; a reset leaves it.
        const std::uint32_t seed =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this)) ^ 0xF117E3u;
        lfoRandom_.seed(seed != 0 ? seed : 1u);
    }
    bool hasTail() const { return tail_.active(); }

    void resetMixerState() {
        channels_.clear();
        drive_ = glides[kDriveParam].current;
        env_ = 0.0f;
        slewLog_ = glides[kCutoffParam].current;
        lfoPhase_ = 0.0f;
        lfoSmooth_ = 0.0f;
        lfoTarget_ = 0.0f;
        tail_.clear();
    }

    void process(const zel::EffectIo& io) {
        const Snapshot s = takeSnapshot();

        // The character and the response hold for the block, so each pair has a loop of its own.
        switch (s.getInt(kCharacterParam)) {
            case kClean: processAs<kClean>(io, s); break;
            case kMs20: processAs<kMs20>(io, s); break;
            case kBuchla: processAs<kBuchla>(io, s); break;
            default: processAs<kMoog>(io, s); break;
        }
    }

private:
    using Snapshot = zel::Snapshot<kNumParams>;

    // ---- One channel's filters -------------------------------------------------------------------------

    // What a channel keeps from sample to sample.
    template <class T>
    struct ChannelFilter {
        zel::SvfFor<T> svf;
        T ladder[4];  // the four stage states s1 to s4
    };
    using Channels = zel::LaneGroups<ChannelFilter, kMaxFiltered>;
    using Input = zel::InputFrame<Channels::kGroups>;

    // What one frame's ladder step needs, shared by every channel.
    template <class K>
    struct Ladder {
        K G;                   // one stage's gain g / (g + 1)
        K feedback;            // K
        K inputGain;           // drive x (1 + K x ladderComp)
        K inverseDenominator;  // 1 / (1 + K x L), L the ladder's instantaneous gain
        // The low-pass ladder solved in closed form: stage n's low output is its part from the states plus
        // G^n of the ladder's input, and the feedback estimate is the states weighted by (1 - G) G^(3 - n).
        K H;          // 1 - G
        K gain[4];    // G, G^2, G^3, G^4
        K weight[4];  // (1 - G) G^3, (1 - G) G^2, (1 - G) G, 1 - G
    };

    // What one frame's filters share: worked out every frame while the cutoff or a ramp moves, once for the
    // block while everything holds (and then spread over the channels of a group once, not at every frame).
    template <class K>
    struct FrameCoefs {
        Ladder<K> ladder;
        zel::SvfCoefsFor<K> svf;
        K drive;
        K dry;  // 1 - mix
        K mix;
        K outGain;

        static FrameCoefs spread(const FrameCoefs<float>& k) {
            const auto as = [](float x) { return zel::filled<K>(x); };
            const Ladder<float>& l = k.ladder;
            FrameCoefs c;
            c.ladder = Ladder<K>{as(l.G), as(l.feedback), as(l.inputGain), as(l.inverseDenominator), as(l.H), {}, {}};
            for (int n = 0; n < 4; ++n) {
                c.ladder.gain[n] = as(l.gain[n]);
                c.ladder.weight[n] = as(l.weight[n]);
            }
            c.svf = zel::svfCoefsAs<K>(k.svf);
            c.drive = as(k.drive);
            c.dry = as(k.dry);
            c.mix = as(k.mix);
            c.outGain = as(k.outGain);
            return c;
        }
    };

    // The input saturation of each character.
    template <int Character, class T>
    ZEL_KERNEL_INLINE static T shapeIn(T x) {
        if constexpr (Character == kMoog) return zel::tanhApprox(x);
        if constexpr (Character == kMs20) return zel::kneeClip(1.25f * x, 0.6f, 1.0f);
        if constexpr (Character == kBuchla) return zel::tanhApprox(0.6f * x) * 1.6666666f;
        return x;  // Clean
    }
    // The saturation of the ladder's feedback.
    template <int Character, class T>
    ZEL_KERNEL_INLINE static T shapeFeedback(T s) {
        if constexpr (Character == kMoog) return zel::tanhApprox(s);
        if constexpr (Character == kMs20) return zel::kneeClip(s, 0.6f, 1.0f);
        if constexpr (Character == kBuchla) return zel::kneeClip(s, 0.8f, 1.3f);
        return s;
    }

    // One trapezoidal one-pole stage: returns its low output and advances its state.
    template <class T, class K>
    ZEL_KERNEL_INLINE static T stage(T& s, T input, K G) {
        const T v = (input - s) * G;
        const T low = s + v;
        s = zel::flushTiny(low + v);
        return low;
    }

    // The four stages in closed form rather than one after another, so that a frame waits on the feedback
    // path alone: the estimate is a sum of four products, each stage's output its state part plus a multiple of
    // the ladder's input. The same filter as stage by stage, to float rounding.
    template <int Character, class T, class K>
    ZEL_KERNEL_INLINE static T lowPass24(T (&s)[4], T x0, const Ladder<K>& l) {
        const T p0 = l.H * s[0];
        const T p1 = l.H * s[1] + l.G * p0;
        const T p2 = l.H * s[2] + l.G * p1;
        const T estimate = (l.weight[0] * s[0] + l.weight[1] * s[1]) + (l.weight[2] * s[2] + l.weight[3] * s[3]);
        const T u = (shapeIn<Character>(x0 * l.inputGain) - l.feedback * shapeFeedback<Character>(estimate)) *
                    l.inverseDenominator;
        const T y[4] = {p0 + l.gain[0] * u, p1 + l.gain[1] * u, p2 + l.gain[2] * u, estimate + l.gain[3] * u};
        for (int n = 0; n < 4; ++n) s[n] = zel::flushTiny(y[n] + (y[n] - s[n]));
        return y[3];
    }

    template <int Character, class T, class K>
    ZEL_KERNEL_INLINE static T highPass24(T (&s)[4], T x0, const Ladder<K>& l) {
        const K H = l.H;  // 1 - G
        const T estimate = -((((s[0] * H + s[1]) * H + s[2]) * H + s[3]) * H);
        const T u = (shapeIn<Character>(x0 * l.inputGain) - l.feedback * shapeFeedback<Character>(estimate)) *
                    l.inverseDenominator;
        T h = u;
        for (T& state : s) h -= stage(state, h, l.G);  // each stage's high output feeds the next
        return h;
    }

    // The state-variable filter, its integrators saturated by the character.
    template <int Character, int Mode, class T, class C>
    ZEL_KERNEL_INLINE static T stateVariable(zel::SvfFor<T>& svf, T driven, const C& coefs) {
        const auto o = svf.tick(shapeIn<Character>(driven), coefs);
        if constexpr (Character != kClean) {
            constexpr float knee = Character == kMoog ? 1.0f : (Character == kMs20 ? 0.6f : 0.8f);
            constexpr float ceiling = Character == kMoog ? 2.0f : (Character == kMs20 ? 1.0f : 1.3f);
            svf.ic1eq = zel::kneeClip(svf.ic1eq, knee, ceiling);
            svf.ic2eq = zel::kneeClip(svf.ic2eq, knee, ceiling);
        }
        if constexpr (Mode == kLp12) return o.low;
        if constexpr (Mode == kBp12) return o.band;
        if constexpr (Mode == kHp12) return o.high;
        return o.low + o.high;  // Notch
    }

    // One channel's filtered sample.
    template <int Character, int Mode, class T, class K>
    ZEL_KERNEL_INLINE static T filterStep(ChannelFilter<T>& ch, T x0, const FrameCoefs<K>& k) {
        if constexpr (Mode == kLp24)
            return lowPass24<Character>(ch.ladder, x0, k.ladder);
        else if constexpr (Mode == kHp24)
            return highPass24<Character>(ch.ladder, x0, k.ladder);
        else
            return stateVariable<Character, Mode>(ch.svf, x0 * k.drive, k.svf);
    }

    // ---- The block -----------------------------------------------------------------------------------

    template <int Character>
    void processAs(const zel::EffectIo& io, const Snapshot& s) {
        switch (s.getInt(kModeParam)) {
            case kLp12: processFrames<Character, kLp12>(io, s); break;
            case kBp12: processFrames<Character, kBp12>(io, s); break;
            case kHp12: processFrames<Character, kHp12>(io, s); break;
            case kHp24: processFrames<Character, kHp24>(io, s); break;
            case kNotch: processFrames<Character, kNotch>(io, s); break;
            default: processFrames<Character, kLp24>(io, s); break;
        }
    }

    template <int Character, int Mode>
    void processFrames(const zel::EffectIo& io, const Snapshot& s) {
        constexpr bool ladder = Mode == kLp24 || Mode == kHp24;
        const int frames = static_cast<int>(io.frames);
        const int filtered = io.channels < kMaxFiltered ? io.channels : kMaxFiltered;

        // The LFO is only worked out while it moves the cutoff: not at a depth of 0 that stays 0.
        const bool lfoHeard = glides[kLfoDepthParam].moving() || glides[kLfoDepthParam].current != 0.0f;
        const float envAttack = zel::onePoleCoef(s.get(kEnvAttackParam) * 0.001f, sampleRate);
        const float envRelease = zel::onePoleCoef(s.get(kEnvReleaseParam) * 0.001f, sampleRate);
        const float slewUp = zel::onePoleCoef(0.003f, sampleRate);
        const float slewDown = zel::onePoleCoef(0.15f, sampleRate);
        const float lfoSmoothing = zel::onePoleCoef(0.15f / s.get(kLfoRateParam), sampleRate);
        const float lfoStep = s.get(kLfoRateParam) / sampleRate;
        const int lfoShape = s.getInt(kLfoShapeParam);
        const CharacterTraits& traits = kCharacters[Character];
        const float qBase = std::log2(2.0f * traits.maxQ);
        const float quarter = shapeIn<Character>(0.25f);
        const float inverseChannels = 1.0f / static_cast<float>(io.channels);

        // Nothing moves the cutoff or a gain this block when no ramp runs, the LFO is not heard, the envelope
        // has no say and a Buchla slew has arrived: then every frame's coefficients are the first frame's.
        bool moving = lfoHeard || glides[kEnvAmountParam].current != 0.0f ||
                      (Character == kBuchla && slewLog_ != glides[kCutoffParam].current) || glides.anyMoving();

        FrameCoefs<float> k{};
        zel::BlockPeak peak;
        // One frame; `update` works out the frame's coefficients into k, and into coefs as the filters read them:
        // k itself while they move every frame, k spread over the channels of a group once for a block where
        // they hold.
        const auto step = [&](int f, bool update, auto& coefs) ZEL_LAMBDA_INLINE {
            const unsigned frame = static_cast<unsigned>(f);

            // The filtered channels' inputs, read once for the level and the filters.
            const Input in = Input::read(io, frame, filtered);
            float level = in.absSum();
            for (int c = filtered; c < io.channels; ++c) level += std::fabs(zel::readableSample(io.input(frame, c)));
            level *= inverseChannels;
            // Flushed so that a long run of live silence does not leave it stuck among the subnormals.
            env_ = zel::flushTiny(env_ + (level - env_) * (env_ < level ? envAttack : envRelease));
            const float lfo = stepLfo(lfoShape, lfoHeard, lfoStep, lfoSmoothing);

            if (update) {
                // Both depths glide over the block, so automating them moves the cutoff without a click.
                const float lfoDepth = glides[kLfoDepthParam].next();
                const float envAmount = glides[kEnvAmountParam].next();
                float envDepth = 4.0f * env_;
                envDepth = envDepth < 0.0f ? 0.0f : (envDepth > 1.5f ? 1.5f : envDepth);
                float x = glides[kCutoffParam].next() + (lfo * lfoDepth + envDepth * envAmount) * kSemitone;
                if (Character == kBuchla) {
                    slewLog_ += (x - slewLog_) * (x > slewLog_ ? slewUp : slewDown);
                    x = slewLog_;
                } else {
                    slewLog_ = x;
                }
                if (x != cutLog_) setCutoff(x);

                const float r = glides[kResonanceParam].next() * 0.01f;  // 0 to 1
                k.drive = glides[kDriveParam].next();
                if (k.drive != drive_) followDrive<Character>(k.drive, filtered);
                k.mix = glides[kMixParam].next() * 0.01f;
                k.dry = 1.0f - k.mix;
                const float trim = glides[kOutputParam].next();
                if (r != res_ || qBase != qBase_) {
                    res_ = r;
                    qBase_ = qBase;
                    damping_ = 2.0f / std::exp2(r * qBase);  // Q from 0.5 at 0 % to maxQ at 100 %
                }

                float gate = 1.0f;
                if (Character == kBuchla) {
                    float open = (x - kGateFloorLog) / kGateSpanLog;
                    open = open < 0.0f ? 0.0f : (open > 1.0f ? 1.0f : open);
                    gate = open * open;
                }
                k.outGain = quarter / shapeIn<Character>(0.25f * k.drive) * trim * gate;
                if (ladder)
                    k.ladder = ladderCoefs(Mode, traits, r, k.drive);
                else
                    k.svf = zel::SvfCoefs::fromG(g_, damping_);
                if constexpr (!std::is_same_v<std::decay_t<decltype(coefs)>, FrameCoefs<float>>)
                    coefs = std::decay_t<decltype(coefs)>::spread(k);
            }

            zel::stepFrame(channels_, io, frame, in, peak, [&coefs](auto& ch, auto x0) ZEL_LAMBDA_INLINE {
                const auto wet = filterStep<Character, Mode>(ch, x0, coefs);
                return (x0 * coefs.dry + wet * coefs.mix) * coefs.outGain;
            });
            // Channels past the filtered ones pass at the output gain.
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(io.channels);
            for (int c = filtered; c < io.channels; ++c) {
                out[c] = zel::readableSample(io.input(frame, c)) * k.outGain;
                peak.track(out[c]);
            }
        };
        // A block whose coefficients hold works them out at its first frame and runs the rest on them.
        if (moving) {
            for (int f = 0; f < frames; ++f) step(f, true, k);
        } else if (frames > 0) {
            FrameCoefs<Channels::Sample> held{};
            step(0, true, held);
            for (int f = 1; f < frames; ++f) step(f, false, held);
        }
        tail_.update(!io.silent, peak.value(), kTailSeconds, sampleRate, frames);
    }

    // The filters hold the signal as the drive gained it, and the output's compensation takes it back down. Held
    // at the old gain while the compensation follows a drive that glides, their ringing came out out of
    // proportion: Drive from 36 dB to 0 gave back 63 times what it should for as long as the filter rings (in a
    // high-pass that passes little of a low tone, a blip 16 dB over it and steps 90 times its own). So the states
    // follow the drive, scaled by what the compensation divides by, the character's curve at a quarter of full
    // scale: exactly the drive's gain for Clean, and the output goes on where it was for every character.
    template <int Character>
    void followDrive(float drive, int filtered) {
        const float scale = shapeIn<Character>(0.25f * drive) / shapeIn<Character>(0.25f * drive_);
        drive_ = drive;
        const Channels::Sample by = zel::filled<Channels::Sample>(scale);
        for (int g = 0; g * Channels::kPerGroup < filtered; ++g) {
            ChannelFilter<Channels::Sample>& ch = channels_.group(g);
            ch.svf.ic1eq *= by;
            ch.svf.ic2eq *= by;
            for (auto& s : ch.ladder) s *= by;
        }
    }

    // One LFO step. The random target is drawn at every wrap whatever the shape, so the stream runs the same
    // way under every setting.
    float stepLfo(int shape, bool heard, float step, float smoothing) {
        lfoPhase_ += step;
        if (lfoPhase_ >= 1.0f) {
            lfoPhase_ -= 1.0f;
            lfoTarget_ = lfoRandom_.bipolar();
        }
        if (shape == kRandom) {
            lfoSmooth_ += (lfoTarget_ - lfoSmooth_) * smoothing;
            return lfoSmooth_;
        }
        if (!heard) return 0.0f;  // scaled by a depth of 0 anyway
        if (shape == kTriangle) return 1.0f - std::fabs(lfoPhase_ - 0.5f) * 4.0f;
        return std::sin(lfoPhase_ * 6.2831855f);
    }

    // The cutoff only changes with the ramp, the envelope, the LFO or the slew; a steady cutoff keeps its
    // coefficient.
    void setCutoff(float log2Hz) {
        cutLog_ = log2Hz;
        g_ = zel::svfG(zel::clampCutoff(std::exp2(log2Hz), 20.0f, sampleRate), sampleRate);
    }

    Ladder<float> ladderCoefs(int mode, const CharacterTraits& traits, float r, float drive) const {
        Ladder<float> l;
        l.G = g_ / (g_ + 1.0f);
        l.feedback = r * traits.ladderK;
        l.inputGain = drive * (1.0f + l.feedback * traits.ladderComp);
        const float a = mode == kLp24 ? l.G : 1.0f - l.G;
        const float a2 = a * a;
        l.inverseDenominator = 1.0f / (1.0f + l.feedback * (a2 * a2));
        l.H = 1.0f - l.G;
        l.gain[0] = l.G;
        for (int n = 1; n < 4; ++n) l.gain[n] = l.gain[n - 1] * l.G;
        for (int n = 0; n < 4; ++n) l.weight[n] = l.H * (n < 3 ? l.gain[2 - n] : 1.0f);
        return l;
    }

    Channels channels_;
    float env_ = 0.0f;
    zel::Xorshift32 lfoRandom_;
    float slewLog_ = 0.0f;
    float lfoPhase_ = 0.0f;
    float lfoSmooth_ = 0.0f;
    float lfoTarget_ = 0.0f;
    zel::TailHold tail_;
    float drive_ = 1.0f;  // the gain the filters' states hold the signal at
    // Per-frame values kept while their inputs stay the same.
    float cutLog_ = NAN;
    float g_ = 0.0f;
    float res_ = NAN;
    float qBase_ = NAN;
    float damping_ = 2.0f;
};

}  // namespace

ZEL_EXPORT_PLUGIN(AnalogueFilter)
