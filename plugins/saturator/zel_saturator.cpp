// ZEL Saturator: a four-times oversampled waveshaper with five characters. Each channel is high-passed,
// driven, biased, upsampled by four, shaped, filtered back down, DC-blocked and low-passed. The shaper's level
// change is compensated from a test sine so that Drive changes tone rather than loudness, an envelope "sag"
// lowers the drive on loud passages, and the dry path is delayed as long as the wet path takes so that Mix
// blends in phase.
#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"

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
constexpr int kPaddedTaps = 16;  // the same, padded with zero taps to four runs of four
constexpr int kDryDelay = 12;    // the wet path's latency in input samples, oversampler and Tone together
constexpr float kTailSeconds = 0.1f;
// While Drive or Bias glides, the level compensation is worked out afresh this often (samples) from where the
// glide stands and ramped in between, so it follows the drive it makes up for.
constexpr int kCompensationStep = 16;

// The oversampler's 49-tap Blackman-windowed sinc, with its cutoff at the input's Nyquist frequency, and the
// two polyphase arrangements the per-sample loop runs on.
struct OversamplerTable {
    float c[kTaps];
    // up[j][m] = 4 c[4j + m]: branch m of the zero-stuffing upsampler, applied to the j-th newest input.
    alignas(16) float up[kPaddedTaps][4];
    // down[k][m]: the tap that meets entry m of the k-th newest group of four shaped values, the filter being
    // evaluated at the newest value (decimation keeps the phase of each group's last entry). The oversampler
    // then lags by 45 oversampled samples, 11.25 input samples; the Tone low-pass that follows adds most of the
    // missing three quarters, so the wet path as a whole arrives close to the 12-sample dry delay and a
    // parallel blend stays flat (an oversampler of exactly 12 samples would leave the wet path late by the
    // Tone filter's delay and dull the blend's top octave).
    alignas(16) float down[kPaddedTaps][4];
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
        for (int j = 0; j < kPhaseTaps; ++j)
            for (int m = 0; m < 4; ++m) {
                const int up = 4 * j + m;
                t.up[j][m] = up < kTaps ? 4.0f * t.c[up] : 0.0f;
                const int down = 4 * j + 3 - m;  // oversampled distance of entry m of group j from the newest
                t.down[j][m] = (down >= 0 && down < kTaps) ? t.c[down] : 0.0f;
            }
        return t;
    }();
    return table;
}

// out[m] = sum over j of taps[j][m] x value(j, m), in four interleaved partial sums so that the additions do not
// wait on one another.
template <class Value>
inline void fourLaneFir(const float (&taps)[kPaddedTaps][4], Value value, float (&out)[4]) {
    alignas(16) float part[4][4] = {};
    for (int j = 0; j < kPaddedTaps; j += 4)
        for (int q = 0; q < 4; ++q)
            for (int m = 0; m < 4; ++m) part[q][m] += taps[j + q][m] * value(j + q, m);
    for (int m = 0; m < 4; ++m) out[m] = (part[0][m] + part[1][m]) + (part[2][m] + part[3][m]);
}

class Saturator : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Saturator";
    static constexpr const char* kPath = "plugins/saturator/zel_saturator";
    static constexpr unsigned kVersion = 0x00010001;

    static constexpr zel::Param kParams[] = {
        zel::floatParam("Drive", "dB", {0.0f, 48.0f, 12.0f}, "%.1f dB",
                        "Gain into the shaper; the output is compensated so Drive changes tone, not level. 0 to 48 "
                        "dB. Default = 12"),
        zel::intParam("Character", kTape, kCharacterNames,
                      "Shaper: Tape (soft), Tube (even harmonics), Transistor (hard knee), Fuzz (hard clip), Fold "
                      "(wavefolder). Default = Tape"),
        zel::floatParam("Bias", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Asymmetry: pushes the shaper toward one rail, adding even harmonics. -100 to 100 %. Default "
                        "= 0"),
        zel::floatParam("Low Cut", "Hz", {20.0f, 1000.0f, 20.0f}, "%.0f Hz",
                        "High-pass before the shaper so bass does not hog the clipping. 20 to 1000 Hz. Default = 20")
            .mapped(kLowCutValues, kLowCutPositions),
        zel::floatParam("Tone", "Hz", {1000.0f, 20000.0f, 12000.0f}, zel::times("%.1f kHz", 0.001),
                        "Low-pass after the shaper; tames the fizz. 1000 to 20000 Hz. Default = 12000")
            .mapped(kToneValues, kTonePositions),
        zel::floatParam("Sag", "%", {0.0f, 100.0f, 0.0f}, "%.0f %%",
                        "Envelope-driven drive reduction, the squash of a tired power supply. 0 to 100 %. Default = 0"),
        zel::mixParam(100.0f, "Dry/wet, latency-matched for parallel saturation. 100 = fully saturated. Default = 100"),
        zel::outputParam("Output trim. -24 to 24 dB. Default = 0"),
    };

    // The five curves, each passing through 0.
    static float shape(int character, float x) {
        switch (character) {
            case kTape: return x / std::sqrt(x * x + 1.0f);
            case kTube: return (zel::tanhApprox(0.8f * x + 0.2f) - 0.19766083f) * 1.3008229f;
            case kTransistor: return zel::kneeClip(x, 0.5f, 1.0f);
            case kFuzz: {
                const float y = 2.0f * x;
                return y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y);
            }
            default: {  // Fold: a triangle between -1 and 1
                float a = std::fmod(x + 1.0f, 4.0f);
                if (a < 0.0f) a += 4.0f;
                return a < 2.0f ? a - 1.0f : 3.0f - a;
            }
        }
    }

    // shape() over one oversampled group, with the choice of curve made once for the four values.
    static void shapeFour(int character, const float (&x)[4], float (&y)[4]) {
        switch (character) {
            case kTape: for (int m = 0; m < 4; ++m) y[m] = shape(kTape, x[m]); break;
            case kTube: for (int m = 0; m < 4; ++m) y[m] = shape(kTube, x[m]); break;
            case kTransistor: for (int m = 0; m < 4; ++m) y[m] = shape(kTransistor, x[m]); break;
            case kFuzz: for (int m = 0; m < 4; ++m) y[m] = shape(kFuzz, x[m]); break;
            default: for (int m = 0; m < 4; ++m) y[m] = shape(kFold, x[m]); break;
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
        const Settings s = settings();
        driveRamp_.snap(s.drive);
        biasRamp_.snap(s.bias);
        mixRamp_.snap(s.mix);
        trimRamp_.snap(s.trim);
        lowCutRamp_.snap(s.lowCutLog);
        toneRamp_.snap(s.toneLog);
        compRamp_.snap(compensation(s.character, s.drive, s.bias));
        sagRamp_.snap(s.sag);
        sagEnv_ = 0.0f;
    }

    void process(const zel::EffectIo& io) {
        const Settings s = settings();
        const int frames = static_cast<int>(io.frames);

        driveRamp_.setTarget(s.drive, frames);
        biasRamp_.setTarget(s.bias, frames);
        mixRamp_.setTarget(s.mix, frames);
        trimRamp_.setTarget(s.trim, frames);
        lowCutRamp_.setTarget(s.lowCutLog, frames);
        toneRamp_.setTarget(s.toneLog, frames);
        sagRamp_.setTarget(s.sag, frames);
        // The shaper's loudness is far from linear in the drive, so a compensation ramped on its own between
        // the block's two ends would let the level swell mid-glide; a gliding drive is compensated piecewise.
        const bool driveGlides = driveRamp_.moving() || biasRamp_.moving();
        if (!driveGlides) compRamp_.setTarget(compensation(s.character, s.drive, s.bias), frames);

        const float attack = zel::onePoleCoef(0.005f, sampleRate);
        const float release = zel::onePoleCoef(0.15f, sampleRate);
        const float dcR = zel::DcBlocker::coefFor(10.0f, sampleRate);
        const int n = io.channels < kMaxChannels ? io.channels : kMaxChannels;
        const float inverseChannels = 1.0f / static_cast<float>(io.channels);

        zel::SvfCoefs lowCut = filterCoefs(lowCutRamp_.current);
        zel::SvfCoefs tone = filterCoefs(toneRamp_.current);
        float blockPeak = 0.0f;

        for (int f = 0; f < frames; ++f) {
            const unsigned frame = static_cast<unsigned>(f);
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(io.channels);

            if (driveGlides && f % kCompensationStep == 0) {
                const int span = frames - f < kCompensationStep ? frames - f : kCompensationStep;
                compRamp_.setTarget(compensation(s.character, driveRamp_.ahead(span), biasRamp_.ahead(span)), span);
            }

            float level = 0.0f;
            if (io.in)
                for (int c = 0; c < io.channels; ++c) level += std::fabs(zel::readableSample(io.input(frame, c)));
            level *= inverseChannels;
            // Flushed so that a long run of live silence does not leave it stuck among the subnormals.
            sagEnv_ = zel::flushTiny(sagEnv_ + (level - sagEnv_) * (sagEnv_ < level ? attack : release));
            const float sag = sagRamp_.next();
            float sagGain = 1.0f;
            if (sag > 0.0f) {
                float depth = 4.0f * sagEnv_;
                depth = depth < 0.0f ? 0.0f : (depth > 1.0f ? 1.0f : depth);
                sagGain = std::exp2(depth * sag * -1.3287712f);  // up to 8 dB less drive
            }

            const float drive = driveRamp_.next() * sagGain;
            const float bias = biasRamp_.next();
            const float mix = mixRamp_.next();
            const float trim = trimRamp_.next();
            const float comp = compRamp_.next();
            // The cutoffs only move while their ramps run; a steady block keeps the coefficients it started with.
            const bool lowCutMoves = lowCutRamp_.remaining != 0;
            const bool toneMoves = toneRamp_.remaining != 0;
            const float lowCutLog = lowCutRamp_.next();
            const float toneLog = toneRamp_.next();
            if (lowCutMoves) lowCut = filterCoefs(lowCutLog);
            if (toneMoves) tone = filterCoefs(toneLog);

            for (int c = 0; c < n; ++c) {
                Channel& ch = channels_[c];
                const float x = io.in ? zel::readableSample(io.input(frame, c)) : 0.0f;

                ch.dryRing[ch.dryIndex] = x;
                const float dry = ch.dryRing[(ch.dryIndex + 16 - kDryDelay) & 15];
                ch.dryIndex = (ch.dryIndex + 1) & 15;

                const float hp = ch.lowCut.tick(x, lowCut).high;
                const float shaped = oversample(ch, hp * drive + bias, s.character);
                const float wet = ch.tone.tick(ch.dc.tick(shaped, dcR), tone).low;
                out[c] = (dry * (1.0f - mix) + wet * comp * mix) * trim;
            }
            for (int c = n; c < io.channels; ++c) out[c] = zel::readableSample(io.input(frame, c)) * trim;
            for (int c = 0; c < io.channels; ++c) {
                const float a = std::fabs(out[c]);
                blockPeak = a > blockPeak ? a : blockPeak;
            }
        }
        tail_.update(!io.silent, blockPeak, kTailSeconds, sampleRate, frames);
    }

private:
    // What a block derives from its parameter snapshot.
    struct Settings {
        float drive;  // linear gain into the shaper
        int character;
        float bias;   // Bias x 0.005
        float lowCutLog;
        float toneLog;
        float sag;
        float mix;
        float trim;
    };

    // Rings are stored twice over (each value also written one ring length further on) and filled from the
    // top down, so the newest entries always lie in one ascending run that the filters read straight through.
    struct Channel {
        zel::Svf lowCut;
        zel::Svf tone;
        alignas(16) float inputRing[32];
        int inputIndex;
        alignas(16) float osRing[16 * 4 * 2];  // groups of four oversampled values
        int osIndex;
        zel::DcBlocker dc;
        float dryRing[16];
        int dryIndex;
    };

    Settings settings() const {
        const auto p = takeSnapshot();
        Settings s;
        s.drive = zel::dbToGain(p.get(kDriveParam));
        s.character = p.getInt(kCharacterParam);
        s.bias = p.get(kBiasParam) * 0.01f * 0.5f;
        s.lowCutLog = std::log2(p.get(kLowCutParam));
        s.toneLog = std::log2(p.get(kToneParam));
        s.sag = p.get(kSagParam) * 0.01f;
        s.mix = p.get(kMixParam) * 0.01f;
        s.trim = zel::dbToGain(p.get(kOutputParam));
        return s;
    }

    // Low Cut and Tone: Butterworth, floored at 10 Hz so the Low Cut still filters at its 20 Hz minimum.
    zel::SvfCoefs filterCoefs(float log2Hz) const {
        return zel::SvfCoefs::forCutoff(std::exp2(log2Hz), zel::kButterworthK, 10.0f, sampleRate);
    }

    // Upsamples one driven sample by four, shapes the four values and filters them back down to one.
    float oversample(Channel& ch, float v, int character) const {
        ch.inputIndex = (ch.inputIndex + 15) & 15;
        ch.inputRing[ch.inputIndex] = v;
        ch.inputRing[ch.inputIndex + 16] = v;
        const float* xs = ch.inputRing + ch.inputIndex;  // xs[j]: the j-th newest input

        alignas(16) float u[4];
        fourLaneFir(coeffs->up, [xs](int j, int) { return xs[j]; }, u);

        ch.osIndex = (ch.osIndex + 15) & 15;
        float* group = ch.osRing + 4 * ch.osIndex;
        alignas(16) float shaped[4];
        shapeFour(character, u, shaped);
        for (int m = 0; m < 4; ++m) group[m] = group[m + 64] = shaped[m];

        alignas(16) float acc[4];
        fourLaneFir(coeffs->down, [group](int k, int m) { return group[4 * k + m]; }, acc);
        return (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }

    Channel channels_[kMaxChannels];
    zel::Ramp driveRamp_;
    zel::Ramp biasRamp_;
    zel::Ramp mixRamp_;
    zel::Ramp trimRamp_;
    zel::Ramp lowCutRamp_;
    zel::Ramp toneRamp_;
    zel::Ramp compRamp_;
    zel::Ramp sagRamp_;
    float sagEnv_ = 0.0f;
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Saturator)
