// ZEL Saturator: a four-times oversampled waveshaper with five characters. Each channel is high-passed,
// driven, biased, upsampled by four, shaped, filtered back down, DC-blocked and low-passed. The shaper's level
// change is compensated from a test sine so that Drive changes tone rather than loudness, an envelope "sag"
// lowers the drive on loud passages, and the dry path is delayed as long as the wet path takes so that Mix
// blends in phase.
#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"
#include "zel_oversampling.h"

namespace {

enum Param {
    kDriveParam,
    kCharacterParam,
    kBiasParam,
    kLowCutParam,
    kToneParam,
    kSagParam,
    kMixParam,
    kOutputParam,
    kNumParams
};

enum Character { kTape, kTube, kTransistor, kFuzz, kFold };

constexpr const char* kCharacterNames[] = {"Tape", "Tube", "Transistor", "Fuzz", "Fold"};

constexpr float kLowCutValues[] = {20.0f, 100.0f, 1000.0f};
constexpr float kLowCutPositions[] = {0.0f, 0.7f, 1.7f};
constexpr float kToneValues[] = {1000.0f, 5000.0f, 20000.0f};
constexpr float kTonePositions[] = {0.0f, 0.7f, 1.3f};

constexpr int kMaxChannels = 32;
constexpr int kTaps = 49;
constexpr int kPhaseTaps = 13;   // input samples under the 49-tap filter at one polyphase branch
constexpr int kDryDelay = 12;    // the wet path's latency in input samples, oversampler and Tone together
constexpr float kTailSeconds = 0.1f;
// While Drive or Bias glides, the level compensation is worked out afresh this often (samples) from where the
// glide stands and ramped in between, so it follows the drive it makes up for.
constexpr int kCompensationStep = 16;

// The oversampler's 49-tap Blackman-windowed sinc, with its cutoff at the input's Nyquist frequency, and its
// polyphase arrangement. Decimation keeps the phase of each group's last value, so the oversampler lags by 45
// oversampled samples, 11.25 input samples; the Tone low-pass that follows adds most of the missing three
// quarters, so the wet path as a whole arrives close to the 12-sample dry delay and a parallel blend stays flat (an
// oversampler of exactly 12 samples would leave the wet path late by the Tone filter's delay and dull the blend's
// top octave).
struct OversamplerTable {
    float c[kTaps];
    zel::PolyphaseBy4<kPhaseTaps> phases;
};

const OversamplerTable& oversamplerCoeffs() {
    static const OversamplerTable table = [] {
        OversamplerTable t{};
        const double pi = 3.14159265358979323846;
        double raw[kTaps];
        for (int i = 0; i < kTaps; ++i) {
            const double a = i - 24;
            const double sinc = a == 0.0 ? 1.0 : std::sin(a * pi / 4.0) / (a * pi / 4.0);
            const double window = 0.42 - 0.5 * std::cos(2.0 * pi * i / 48.0) + 0.08 * std::cos(4.0 * pi * i / 48.0);
            raw[i] = static_cast<double>(static_cast<float>(window * sinc));
        }
        double sum = 0.0;
        for (double v : raw) sum += v;
        for (int i = 0; i < kTaps; ++i) t.c[i] = static_cast<float>(raw[i] / sum);
        t.phases = zel::PolyphaseBy4<kPhaseTaps>::of(t.c);
        return t;
    }();
    return table;
}

class Saturator : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Saturator";
    static constexpr const char* kPath = "plugins/saturator/zel_saturator";
    static constexpr unsigned kVersion = 0x00010001;

    // Each over the block: the drive and the trim as gains, the two cutoffs evenly in pitch. The level
    // compensation follows the gliding drive and bias (below).
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Drive", "dB", {0.0f, 48.0f, 12.0f}, "%.1f dB",
                        "Gain into the shaper; the output is compensated so Drive changes tone, not level. 0 to 48 "
                        "dB. Default = 12")
            .glides(zel::GlideIn::gain),
        zel::intParam("Character", kTape, kCharacterNames,
                      "Shaper: Tape (soft), Tube (even harmonics), Transistor (hard knee), Fuzz (hard clip), Fold "
                      "(wavefolder). Default = Tape"),
        zel::floatParam("Bias", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Asymmetry: pushes the shaper toward one rail, adding even harmonics. -100 to 100 %. Default "
                        "= 0")
            .glides(),
        zel::floatParam("Low Cut", "Hz", {20.0f, 1000.0f, 20.0f}, "%.0f Hz",
                        "High-pass before the shaper so bass does not hog the clipping. 20 to 1000 Hz. Default = 20")
            .mapped(kLowCutValues, kLowCutPositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("Tone", "Hz", {1000.0f, 20000.0f, 12000.0f}, zel::times("%.1f kHz", 0.001),
                        "Low-pass after the shaper; tames the fizz. 1000 to 20000 Hz. Default = 12000")
            .mapped(kToneValues, kTonePositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("Sag", "%", {0.0f, 100.0f, 0.0f}, "%.0f %%",
                        "Envelope-driven drive reduction, the squash of a tired power supply. 0 to 100 %. Default = 0")
            .glides(),
        zel::mixParam(100.0f, "Dry/wet, latency-matched for parallel saturation. 100 = fully saturated. Default = 100")
            .glides(),
        zel::outputParam("Output trim. -24 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
    };

    // The five curves, each passing through 0; the oversampled loop shapes the four values of a group at once.
    template <int Character, class T>
    ZEL_KERNEL_INLINE static T shape(T x) {
        using zel::select;
        const auto all = [](float v) { return zel::filled<T>(v); };
        if constexpr (Character == kTape) {
            return x / zel::squareRoot(x * x + 1.0f);
        } else if constexpr (Character == kTube) {
            return (zel::tanhApprox(0.8f * x + 0.2f) - 0.19766083f) * 1.3008229f;
        } else if constexpr (Character == kTransistor) {
            return zel::kneeClip(x, 0.5f, 1.0f);
        } else if constexpr (Character == kFuzz) {
            const T y = 2.0f * x;
            return select(zel::lessThan(y, all(-1.0f)), all(-1.0f),
                          select(zel::greaterThan(y, all(1.0f)), all(1.0f), y));
        } else {
            // Fold: a triangle between -1 and 1. fmod(x + 1, 4) as a less four times its truncated quarter, which
            // is exact; from 2^26 up every float is a multiple of four, and the remainder 0.
            const T a = x + 1.0f;
            const T q = zel::towardZero(a * 0.25f);
            T r = select(zel::lessEqual(all(67108864.0f), zel::absolute(a)), all(0.0f), a - q * 4.0f);
            r = select(zel::lessThan(r, all(0.0f)), r + 4.0f, r);
            return select(zel::lessThan(r, all(2.0f)), r - 1.0f, 3.0f - r);
        }
    }
    static float shape(int character, float x) {
        switch (character) {
            case kTape: return shape<kTape>(x);
            case kTube: return shape<kTube>(x);
            case kTransistor: return shape<kTransistor>(x);
            case kFuzz: return shape<kFuzz>(x);
            default: return shape<kFold>(x);
        }
    }

    // The gain that brings the shaped test sine back to the RMS of the undriven one.
    float compensation(int character, float drive, float bias) const {
        float sum = 0.0f;
        float sumSquares = 0.0f;
        for (int i = 0; i < 32; ++i) {
            const float y = shape(character, 0.25f * drive * sine[i] + bias);
            sum += y;
            sumSquares += y * y;
        }
        const float mean = sum * 0.03125f;
        float variance = sumSquares * 0.03125f - mean * mean;
        if (!(variance >= 1e-10f)) variance = 1e-10f;
        const float g = 0.17677669f / std::sqrt(variance);
        return g < 0.02f ? 0.02f : (g > 50.0f ? 50.0f : g);
    }

    const OversamplerTable* coeffs;
    float sine[32];

    explicit Saturator(FMOD_DSP_STATE* s) : Effect(s, kParams), coeffs(&oversamplerCoeffs()) {
        for (int i = 0; i < 32; ++i) sine[i] = std::sin(static_cast<float>(i) * 6.2831855f * 0.03125f);
    }
    bool hasTail() const { return tail_.active(); }

    void resetMixerState() {
        for (Channel& ch : channels_) ch = Channel{};
        compRamp_.snap(compensation(params.getInt(kCharacterParam), glides[kDriveParam].current,
                                    biasOf(glides[kBiasParam].current)));
        sagEnv_ = 0.0f;
    }

    void process(const zel::EffectIo& io) {
        const int character = takeSnapshot().getInt(kCharacterParam);
        const int frames = static_cast<int>(io.frames);

        // The shaper's loudness is far from linear in the drive, so a compensation ramped on its own between
        // the block's two ends would let the level swell mid-glide; a gliding drive is compensated piecewise.
        const zel::Ramp& drive = glides[kDriveParam];
        const zel::Ramp& bias = glides[kBiasParam];
        const bool driveGlides = drive.moving() || bias.moving();
        if (!driveGlides) compRamp_.setTarget(compensation(character, drive.target, biasOf(bias.target)), frames);

        // The character holds for the block, so each curve has a loop of its own.
        switch (character) {
            case kTape: processAs<kTape>(io, driveGlides); break;
            case kTube: processAs<kTube>(io, driveGlides); break;
            case kTransistor: processAs<kTransistor>(io, driveGlides); break;
            case kFuzz: processAs<kFuzz>(io, driveGlides); break;
            default: processAs<kFold>(io, driveGlides); break;
        }
    }

private:
    // Bias pushes the shaper's input by up to half its test amplitude either way.
    static float biasOf(float biasPercent) { return biasPercent * 0.01f * 0.5f; }

    struct Channel {
        // What a channel's loop keeps at hand: filters, the oversampler's place and the short dry delay.
        struct Small {
            zel::Svf lowCut;
            zel::Svf tone;
            zel::DcBlocker dc;
            zel::OversamplerPlace oversampler;
            float dryRing[16];
            int dryIndex;
        } small;
        zel::OversamplerRings rings;
    };

    // A block is worked in spans: first what every channel shares, frame by frame (the sag envelope, the ramps,
    // the compensation and, while a cutoff glides, the filters' coefficients), then each channel through the
    // whole span with its state at hand.
    static constexpr int kSpan = 256;
    struct SpanControls {
        float drive[kSpan];  // sag included
        float bias[kSpan];
        float mix[kSpan];
        float trim[kSpan];
        float comp[kSpan];
        zel::SvfCoefs lowCut[kSpan];  // filled only while a cutoff glides
        zel::SvfCoefs tone[kSpan];
    };

    template <int Character>
    void processAs(const zel::EffectIo& io, bool driveGlides) {
        const int frames = static_cast<int>(io.frames);
        const float dcR = zel::DcBlocker::coefFor(10.0f, sampleRate);
        const int n = io.channels < kMaxChannels ? io.channels : kMaxChannels;
        // The cutoffs only move while their ramps run, and then over the whole block; a steady block keeps the
        // coefficients it starts with.
        const bool filtersMove = glides[kLowCutParam].moving() || glides[kToneParam].moving();
        const zel::SvfCoefs lowCut = filterCoefs(glides[kLowCutParam].current);
        const zel::SvfCoefs tone = filterCoefs(glides[kToneParam].current);

        float blockPeak = 0.0f;
        for (int start = 0; start < frames; start += kSpan) {
            const int span = frames - start < kSpan ? frames - start : kSpan;
            stepControls(io, Character, driveGlides, filtersMove, start, span, frames);
            for (int c = 0; c < n; ++c) {
                if (filtersMove)
                    runChannel<Character>(io, c, start, span, dcR, controls_.lowCut, controls_.tone, 1);
                else
                    runChannel<Character>(io, c, start, span, dcR, &lowCut, &tone, 0);
            }
            float* out = io.out + static_cast<std::size_t>(start) * static_cast<std::size_t>(io.channels);
            for (int i = 0; i < span; ++i, out += io.channels) {
                const unsigned frame = static_cast<unsigned>(start + i);
                for (int c = n; c < io.channels; ++c) out[c] = zel::readableSample(io.input(frame, c)) * controls_.trim[i];
                for (int c = 0; c < io.channels; ++c) {
                    const float a = std::fabs(out[c]);
                    blockPeak = a > blockPeak ? a : blockPeak;
                }
            }
        }
        tail_.update(!io.silent, blockPeak, kTailSeconds, sampleRate, frames);
    }

    // The shared values of frames [start, start + span) into controls_.
    void stepControls(const zel::EffectIo& io, int character, bool driveGlides, bool filtersMove, int start,
                      int span, int frames) {
        const float attack = zel::onePoleCoef(0.005f, sampleRate);
        const float release = zel::onePoleCoef(0.15f, sampleRate);
        const float inverseChannels = 1.0f / static_cast<float>(io.channels);
        for (int i = 0; i < span; ++i) {
            const int f = start + i;
            const unsigned frame = static_cast<unsigned>(f);
            if (driveGlides && f % kCompensationStep == 0) {
                const int step = frames - f < kCompensationStep ? frames - f : kCompensationStep;
                compRamp_.setTarget(compensation(character, glides[kDriveParam].ahead(step),
                                                 biasOf(glides[kBiasParam].ahead(step))),
                                    step);
            }

            float level = 0.0f;
            if (io.in)
                for (int c = 0; c < io.channels; ++c) level += std::fabs(zel::readableSample(io.input(frame, c)));
            level *= inverseChannels;
            // Flushed so that a long run of live silence does not leave it stuck among the subnormals.
            sagEnv_ = zel::flushTiny(sagEnv_ + (level - sagEnv_) * (sagEnv_ < level ? attack : release));
            const float sag = glides[kSagParam].next() * 0.01f;
            float sagGain = 1.0f;
            if (sag > 0.0f) {
                float depth = 4.0f * sagEnv_;
                depth = depth < 0.0f ? 0.0f : (depth > 1.0f ? 1.0f : depth);
                sagGain = std::exp2(depth * sag * -1.3287712f);  // up to 8 dB less drive
            }

            controls_.drive[i] = glides[kDriveParam].next() * sagGain;
            controls_.bias[i] = biasOf(glides[kBiasParam].next());
            controls_.mix[i] = glides[kMixParam].next() * 0.01f;
            controls_.trim[i] = glides[kOutputParam].next();
            controls_.comp[i] = compRamp_.next();
            if (filtersMove) {
                controls_.lowCut[i] = filterCoefs(glides[kLowCutParam].next());
                controls_.tone[i] = filterCoefs(glides[kToneParam].next());
            }
        }
    }

    // Channel c through frames [start, start + span): the filters' coefficients per frame (stride 1) or held
    // (stride 0).
    template <int Character>
    void runChannel(const zel::EffectIo& io, int c, int start, int span, float dcR, const zel::SvfCoefs* lowCut,
                    const zel::SvfCoefs* tone, int coefStride) {
        const zel::InputChannel in = zel::inputChannel(io, c, static_cast<unsigned>(start));
        const std::size_t outStride = static_cast<std::size_t>(io.channels);
        float* out = io.out + static_cast<std::size_t>(start) * outStride + static_cast<std::size_t>(c);

        // A local copy, so that the stores to the output cannot make the compiler reload it.
        Channel& ch = channels_[c];
        Channel::Small st = ch.small;

        for (int i = 0; i < span; ++i) {
            const float x = zel::readableSample(in[i]);
            const zel::SvfCoefs& lowCutCoefs = lowCut[i * coefStride];
            const zel::SvfCoefs& toneCoefs = tone[i * coefStride];

            st.dryRing[st.dryIndex] = x;
            const float dry = st.dryRing[(st.dryIndex + 16 - kDryDelay) & 15];
            st.dryIndex = (st.dryIndex + 1) & 15;

            const float hp = st.lowCut.tick(x, lowCutCoefs).high;
            const float v = hp * controls_.drive[i] + controls_.bias[i];

            // Upsampled by four, shaped, and filtered back down to one sample.
            const auto up = zel::upsampleBy4(coeffs->phases, ch.rings, st.oversampler, v);
            const float y = zel::downsampleBy4(coeffs->phases, ch.rings, st.oversampler, shape<Character>(up));

            const float wet = st.tone.tick(st.dc.tick(y, dcR), toneCoefs).low;
            const float mix = controls_.mix[i];
            out[static_cast<std::size_t>(i) * outStride] =
                (dry * (1.0f - mix) + wet * controls_.comp[i] * mix) * controls_.trim[i];
        }

        ch.small = st;
    }

    // Low Cut and Tone: Butterworth, floored at 10 Hz so the Low Cut still filters at its 20 Hz minimum.
    zel::SvfCoefs filterCoefs(float log2Hz) const {
        return zel::SvfCoefs::forCutoff(std::exp2(log2Hz), zel::kButterworthK, 10.0f, sampleRate);
    }

    Channel channels_[kMaxChannels];
    SpanControls controls_;
    zel::Ramp compRamp_;  // the level compensation, worked out from the drive and bias it makes up for
    float sagEnv_ = 0.0f;
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Saturator)
