// ZEL Analogue Filter: a resonant filter with six responses and four characters modelled on the non-linear
// behaviour of classic analogue filters. The 12 dB responses are a state-variable filter, the 24 dB responses
// a zero-delay-feedback four-stage ladder. The cutoff moves with an envelope follower and an LFO, in
// semitones; the Buchla character adds a slewed cutoff and a low-pass-gate level law. Drive pushes the signal
// into the character's saturation while the output is compensated so that Drive changes tone, not level.
#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"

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

    static constexpr zel::Param kParams[] = {
        zel::floatParam("Cutoff", "Hz", {20.0f, 20000.0f, 1000.0f},
                        zel::switchAt(1000.0f, "%.0f Hz", zel::times("%.2f kHz", 0.001)),
                        "Filter cutoff frequency. 20 to 20000 Hz. Default = 1000")
            .mapped(kCutoffValues, kCutoffPositions),
        zel::floatParam("Resonance", "%", {0.0f, 100.0f, 20.0f}, "%.0f %%",
                        "Resonance. 100 % self-oscillates on the Moog and MS-20 characters. Default = 20"),
        zel::intParam("Mode", kLp24, kModeNames,
                      "Response and slope. 12 dB modes are a state-variable filter, 24 dB modes a ladder. Default = "
                      "LP 24"),
        zel::intParam("Character", kMoog, kCharacterNames,
                      "Non-linear behaviour: Clean, Moog ladder, MS-20 diode clipping, Buchla lowpass gate. Default "
                      "= Moog"),
        zel::floatParam("Drive", "dB", {0.0f, 36.0f, 0.0f}, "%.1f dB",
                        "Input gain into the character's saturation; the output is compensated so Drive changes tone, "
                        "not level. 0 to 36 dB. Default = 0"),
        zel::floatParam("Env Amount", "st", {-48.0f, 48.0f, 0.0f}, "%+.1f st",
                        "Envelope follower to cutoff, in semitones; negative closes the filter. -48 to 48. "
                        "Default = 0"),
        zel::floatParam("Env Attack", "ms", {1.0f, 500.0f, 10.0f}, "%.0f ms",
                        "Envelope follower attack. 1 to 500 ms. Default = 10"),
        zel::floatParam("Env Release", "ms", {10.0f, 2000.0f, 200.0f}, "%.0f ms",
                        "Envelope follower release. 10 to 2000 ms. Default = 200"),
        zel::floatParam("LFO Rate", "Hz", {0.01f, 20.0f, 0.3f}, "%.2f Hz",
                        "Cutoff LFO rate. 0.01 to 20 Hz. Default = 0.3"),
        zel::floatParam("LFO Depth", "st", {0.0f, 60.0f, 0.0f}, "%.1f st",
                        "Cutoff LFO depth, in semitones each way. 0 to 60. Default = 0"),
        zel::intParam("LFO Shape", kSine, kLfoShapeNames,
                      "LFO waveform. Random is a smoothed sample-and-hold. Default = Sine"),
        zel::mixParam(100.0f, "Dry/wet. 100 = fully filtered. Default = 100"),
        zel::outputParam("Output trim. -24 to 24 dB. Default = 0"),
    };

    // The input saturation of each character.
    static float shapeIn(int character, float x) {
        switch (character) {
            case kMoog: return zel::tanhApprox(x);
            case kMs20: return zel::kneeClip(1.25f * x, 0.6f, 1.0f);
            case kBuchla: return zel::tanhApprox(0.6f * x) * 1.6666666f;
            default: return x;  // Clean
        }
    }


    explicit AnalogueFilter(FMOD_DSP_STATE* s) : Effect(s, kParams) {
        // Seeded from the instance's address so that every instance wanders its own way; a reset leaves it.
        const std::uint32_t seed =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this)) ^ 0xF117E3u;
        lfoRandom_.seed(seed != 0 ? seed : 1u);
    }
    bool hasTail() const { return tail_.active(); }

    void resetMixerState() {
        for (ChannelState& ch : channels_) ch = ChannelState{};
        const Targets t = targets(takeSnapshot());
        cutoffRamp_.snap(t.cutoffLog);
        resRamp_.snap(t.resonance);
        driveRamp_.snap(t.drive);
        mixRamp_.snap(t.mix);
        trimRamp_.snap(t.trim);
        envAmountRamp_.snap(t.envAmount);
        lfoDepthRamp_.snap(t.lfoDepth);
        env_ = 0.0f;
        slewLog_ = t.cutoffLog;
        lfoPhase_ = 0.0f;
        lfoSmooth_ = 0.0f;
        lfoTarget_ = 0.0f;
        tail_.clear();
    }

    void process(const zel::EffectIo& io) {
        const Snapshot s = takeSnapshot();
        const int frames = static_cast<int>(io.frames);
        const int filtered = io.channels < kMaxFiltered ? io.channels : kMaxFiltered;

        const Targets t = targets(s);
        cutoffRamp_.setTarget(t.cutoffLog, frames);
        resRamp_.setTarget(t.resonance, frames);
        driveRamp_.setTarget(t.drive, frames);
        mixRamp_.setTarget(t.mix, frames);
        trimRamp_.setTarget(t.trim, frames);
        envAmountRamp_.setTarget(t.envAmount, frames);
        lfoDepthRamp_.setTarget(t.lfoDepth, frames);
        // The LFO is only worked out while it moves the cutoff: not at a depth of 0 that stays 0.
        const bool lfoHeard = lfoDepthRamp_.remaining != 0 || lfoDepthRamp_.current != 0.0f;

        const float envAttack = zel::onePoleCoef(s.get(kEnvAttackParam) * 0.001f, sampleRate);
        const float envRelease = zel::onePoleCoef(s.get(kEnvReleaseParam) * 0.001f, sampleRate);
        const float slewUp = zel::onePoleCoef(0.003f, sampleRate);
        const float slewDown = zel::onePoleCoef(0.15f, sampleRate);
        const float lfoSmoothing = zel::onePoleCoef(0.15f / s.get(kLfoRateParam), sampleRate);
        const float lfoStep = s.get(kLfoRateParam) / sampleRate;
        const int mode = s.getInt(kModeParam);
        const int character = s.getInt(kCharacterParam);
        const CharacterTraits& traits = kCharacters[character];
        const float qBase = std::log2(2.0f * traits.maxQ);
        const bool ladder = mode == kLp24 || mode == kHp24;
        const float quarter = shapeIn(character, 0.25f);
        const float inverseChannels = 1.0f / static_cast<float>(io.channels);

        float blockPeak = 0.0f;
        for (int f = 0; f < frames; ++f) {
            const unsigned frame = static_cast<unsigned>(f);
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(io.channels);

            float level = 0.0f;
            if (io.in)
                for (int c = 0; c < io.channels; ++c) level += std::fabs(zel::readableSample(io.input(frame, c)));
            level *= inverseChannels;
            // Flushed so that a long run of live silence does not leave it stuck among the subnormals.
            env_ = zel::flushTiny(env_ + (level - env_) * (env_ < level ? envAttack : envRelease));

            const float lfo = stepLfo(s.getInt(kLfoShapeParam), lfoHeard, lfoStep, lfoSmoothing);
            // Both depths glide over the block, so automating them moves the cutoff without a click.
            const float lfoDepth = lfoDepthRamp_.next();
            const float envAmount = envAmountRamp_.next();
            float envDepth = 4.0f * env_;
            envDepth = envDepth < 0.0f ? 0.0f : (envDepth > 1.5f ? 1.5f : envDepth);
            float x = cutoffRamp_.next() + (lfo * lfoDepth + envDepth * envAmount) * kSemitone;
            if (character == kBuchla) {
                slewLog_ += (x - slewLog_) * (x > slewLog_ ? slewUp : slewDown);
                x = slewLog_;
            } else {
                slewLog_ = x;
            }
            if (x != cutLog_) setCutoff(x);

            const float r = resRamp_.next();
            const float drive = driveRamp_.next();
            const float mix = mixRamp_.next();
            const float trim = trimRamp_.next();
            if (r != res_ || qBase != qBase_) {
                res_ = r;
                qBase_ = qBase;
                damping_ = 2.0f / std::exp2(r * qBase);  // Q from 0.5 at 0 % to maxQ at 100 %
            }

            float gate = 1.0f;
            if (character == kBuchla) {
                float open = (x - kGateFloorLog) / kGateSpanLog;
                open = open < 0.0f ? 0.0f : (open > 1.0f ? 1.0f : open);
                gate = open * open;
            }
            const float outGain = quarter / shapeIn(character, 0.25f * drive) * trim * gate;

            if (ladder) {
                const Ladder l = ladderCoefs(mode, traits, r, drive);
                for (int c = 0; c < filtered; ++c) {
                    const float x0 = io.in ? zel::readableSample(io.input(frame, c)) : 0.0f;
                    const float wet = mode == kLp24 ? lowPass24(channels_[c].ladder, x0, l, character)
                                                    : highPass24(channels_[c].ladder, x0, l, character);
                    out[c] = (x0 * (1.0f - mix) + wet * mix) * outGain;
                }
            } else {
                const zel::SvfCoefs coefs = zel::SvfCoefs::fromG(g_, damping_);
                for (int c = 0; c < filtered; ++c) {
                    const float x0 = io.in ? zel::readableSample(io.input(frame, c)) : 0.0f;
                    const float wet = stateVariable(channels_[c].svf, x0 * drive, coefs, s);
                    out[c] = (x0 * (1.0f - mix) + wet * mix) * outGain;
                }
            }
            for (int c = filtered; c < io.channels; ++c) out[c] = zel::readableSample(io.input(frame, c)) * outGain;
            for (int c = 0; c < io.channels; ++c) {
                const float a = std::fabs(out[c]);
                blockPeak = a > blockPeak ? a : blockPeak;
            }
        }
        tail_.update(!io.silent, blockPeak, kTailSeconds, sampleRate, frames);
    }

private:
    using Snapshot = zel::Snapshot<kNumParams>;

    // What the ramps glide to, from a block's parameters.
    struct Targets {
        float cutoffLog;
        float resonance;  // 0 to 1
        float drive;      // linear gain
        float mix;
        float trim;
        float envAmount;  // semitones
        float lfoDepth;   // semitones
    };

    struct ChannelState {
        zel::Svf svf;
        float ladder[4];  // the four stage states s1 to s4
    };

    // What one frame's ladder step needs, shared by every channel.
    struct Ladder {
        float G;          // one stage's gain g / (g + 1)
        float feedback;   // K
        float inputGain;  // drive x (1 + K x ladderComp)
        float inverseDenominator;  // 1 / (1 + K x L), L the ladder's instantaneous gain
    };

    static Targets targets(const Snapshot& s) {
        Targets t;
        t.cutoffLog = std::log2(s.get(kCutoffParam));
        t.resonance = s.get(kResonanceParam) * 0.01f;
        t.drive = zel::dbToGain(s.get(kDriveParam));
        t.mix = s.get(kMixParam) * 0.01f;
        t.trim = zel::dbToGain(s.get(kOutputParam));
        t.envAmount = s.get(kEnvAmountParam);
        t.lfoDepth = s.get(kLfoDepthParam);
        return t;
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

    Ladder ladderCoefs(int mode, const CharacterTraits& traits, float r, float drive) const {
        Ladder l;
        l.G = g_ / (g_ + 1.0f);
        l.feedback = r * traits.ladderK;
        l.inputGain = drive * (1.0f + l.feedback * traits.ladderComp);
        const float a = mode == kLp24 ? l.G : 1.0f - l.G;
        const float a2 = a * a;
        l.inverseDenominator = 1.0f / (1.0f + l.feedback * (a2 * a2));
        return l;
    }

    static float shapeFeedback(int character, float s) {
        switch (character) {
            case kMoog: return zel::tanhApprox(s);
            case kMs20: return zel::kneeClip(s, 0.6f, 1.0f);
            case kBuchla: return zel::kneeClip(s, 0.8f, 1.3f);
            default: return s;  // Clean
        }
    }

    // One trapezoidal one-pole stage: returns its low output and advances its state.
    static float stage(float& s, float input, float G) {
        const float v = (input - s) * G;
        const float low = s + v;
        s = zel::flushTiny(low + v);
        return low;
    }

    static float lowPass24(float (&s)[4], float x0, const Ladder& l, int character) {
        const float G = l.G;
        const float estimate = (((s[0] * G + s[1]) * G + s[2]) * G + s[3]) * (1.0f - G);
        const float u =
            (shapeIn(character, x0 * l.inputGain) - l.feedback * shapeFeedback(character, estimate)) *
            l.inverseDenominator;
        const float y1 = stage(s[0], u, G);
        const float y2 = stage(s[1], y1, G);
        const float y3 = stage(s[2], y2, G);
        return stage(s[3], y3, G);
    }

    static float highPass24(float (&s)[4], float x0, const Ladder& l, int character) {
        const float H = 1.0f - l.G;
        const float estimate = -((((s[0] * H + s[1]) * H + s[2]) * H + s[3]) * H);
        const float u =
            (shapeIn(character, x0 * l.inputGain) - l.feedback * shapeFeedback(character, estimate)) *
            l.inverseDenominator;
        float h = u;
        for (float& state : s) h -= stage(state, h, l.G);  // each stage's high output feeds the next
        return h;
    }

    static float stateVariable(zel::Svf& svf, float driven, const zel::SvfCoefs& coefs, const Snapshot& s) {
        const int character = s.getInt(kCharacterParam);
        const zel::SvfOutput o = svf.tick(shapeIn(character, driven), coefs);
        if (character != kClean) {
            const float knee = character == kMoog ? 1.0f : (character == kMs20 ? 0.6f : 0.8f);
            const float ceiling = character == kMoog ? 2.0f : (character == kMs20 ? 1.0f : 1.3f);
            svf.ic1eq = zel::kneeClip(svf.ic1eq, knee, ceiling);
            svf.ic2eq = zel::kneeClip(svf.ic2eq, knee, ceiling);
        }
        switch (s.getInt(kModeParam)) {
            case kLp12: return o.low;
            case kBp12: return o.band;
            case kHp12: return o.high;
            default: return o.low + o.high;  // Notch
        }
    }

    ChannelState channels_[kMaxFiltered];
    zel::Ramp cutoffRamp_;
    zel::Ramp resRamp_;
    zel::Ramp driveRamp_;
    zel::Ramp mixRamp_;
    zel::Ramp trimRamp_;
    zel::Ramp envAmountRamp_;
    zel::Ramp lfoDepthRamp_;
    float env_ = 0.0f;
    zel::Xorshift32 lfoRandom_;
    float slewLog_ = 0.0f;
    float lfoPhase_ = 0.0f;
    float lfoSmooth_ = 0.0f;
    float lfoTarget_ = 0.0f;
    zel::TailHold tail_;
    // Per-frame values kept while their inputs stay the same.
    float cutLog_ = NAN;
    float g_ = 0.0f;
    float res_ = NAN;
    float qBase_ = NAN;
    float damping_ = 2.0f;
};

}  // namespace

ZEL_EXPORT_PLUGIN(AnalogueFilter)
