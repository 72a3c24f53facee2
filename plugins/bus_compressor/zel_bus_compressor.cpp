// ZEL Bus Compressor: a feed-forward bus compressor. One gain, computed from all channels, is applied to all
// of them: a side-chain low cut, RMS or peak detection, a soft knee, a fixed or program-dependent dual-stage
// release, makeup, a light level-compensated saturation and a parallel mix. The gain reduction is published
// as FMOD's dynamic-response record, which FMOD Studio draws as a meter.
#include <atomic>
#include <cmath>

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kThresholdParam,
    kRatioParam,
    kAttackParam,
    kReleaseParam,
    kAutoReleaseParam,
    kKneeParam,
    kScLowCutParam,
    kSaturationParam,
    kDetectorParam,
    kMakeupParam,
    kMixParam,
    kGainReductionParam,
    kNumParams
};

enum Detector { kRms, kPeak };

constexpr float kAttackValues[] = {0.1f, 1.0f, 10.0f, 100.0f};
constexpr float kAttackPositions[] = {0.0f, 1.0f, 2.0f, 3.0f};
constexpr float kReleaseValues[] = {20.0f, 200.0f, 2000.0f};
constexpr float kReleasePositions[] = {0.0f, 1.0f, 2.0f};
constexpr float kScValues[] = {20.0f, 100.0f, 500.0f};
constexpr float kScPositions[] = {0.0f, 0.7f, 1.4f};

constexpr const char* kDetectorNames[] = {"RMS", "Peak"};

// FMOD's meter record holds 32 channels; the detector reads no more than that.
constexpr int kMaxDetectorChannels = 32;
// At or below this SC Low Cut the side-chain filter is bypassed (20 Hz reads as "off").
constexpr float kScBypassHz = 20.5f;
// Below this the gain change counts as released, and an idle effect may be skipped.
constexpr float kReleasedDb = -0.05f;

// 20 log10(x) and 10 log10(p), floored at -120 dB; log2 is the cheaper call on the per-sample path.
float gainToDb(float x) { return x > 1e-6f ? 6.0205999f * std::log2(x) : -120.0f; }
float powerToDb(float p) { return p > 1e-12f ? 3.0103f * std::log2(p) : -120.0f; }

// The saturation's drive J and the gain that keeps a -12 dBFS sample at its level through it.
float saturationDrive(float saturationPercent) { return saturationPercent * 4.0f * 0.01f + 1.0f; }
float saturationCompensation(float drive) { return 0.25f / (zel::tanhApprox(0.25f * drive) / drive); }

class BusCompressor : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Bus Compressor";
    // FMOD memory-tracking path; the whole instance lives in the framework's slot, so nothing uses it yet.
    static constexpr const char* kPath = "plugins/bus_compressor/zel_bus_compressor";
    static constexpr unsigned kVersion = 0x00010001;

    // Each over the block: makeup as a gain, the side-chain cut evenly in pitch. The threshold, ratio and knee
    // glide too: the followers smooth what the gain computer asks for only as slowly as Attack, so at its
    // fastest a stepped threshold would step the gain. Attack and Release are times, taken as they stand.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Threshold", "dB", {-60.0f, 0.0f, -18.0f}, "%.1f dB",
                        "Level above which gain reduction starts. -60 to 0 dB. Default = -18")
            .glides(),
        zel::floatParam("Ratio", "", {1.0f, 20.0f, 4.0f}, "%.1f:1", "Compression ratio (n:1). 1 to 20. Default = 4")
            .glides(),
        zel::floatParam("Attack", "ms", {0.1f, 100.0f, 10.0f}, zel::switchAt(1.0f, "%.2f ms", "%.1f ms"),
                        "How fast gain reduction is applied. 0.1 to 100 ms. Default = 10")
            .mapped(kAttackValues, kAttackPositions)
            .switched(),
        zel::floatParam("Release", "ms", {20.0f, 2000.0f, 300.0f}, "%.0f ms",
                        "How fast gain reduction recovers (when Auto Release is off). 20 to 2000 ms. Default = 300")
            .mapped(kReleaseValues, kReleasePositions)
            .switched(),
        zel::boolParam("Auto Release", true,
                       "Program-dependent dual-stage release: fast after short peaks, slow after sustained "
                       "loudness. Default = on"),
        zel::floatParam("Knee", "dB", {0.0f, 24.0f, 6.0f}, "%.1f dB",
                        "Soft-knee width around the threshold. 0 to 24 dB. Default = 6")
            .glides(),
        zel::floatParam("SC Low Cut", "Hz", {20.0f, 500.0f, 80.0f}, "%.0f Hz",
                        "High-pass on the detector only, so bass does not drive the compression. 20 (off) to 500 "
                        "Hz. Default = 80")
            .mapped(kScValues, kScPositions)
            .glides(zel::GlideIn::log2),
        zel::percentParam("Saturation", 10.0f,
                          "Light tanh saturation after makeup, level-compensated. 0 to 100 %. Default = 10")
            .glides(),
        zel::intParam("Detector", kRms, kDetectorNames, "RMS for glue, Peak for control. Default = RMS"),
        zel::floatParam("Makeup", "dB", {-12.0f, 24.0f, 0.0f}, "%.1f dB",
                        "Gain after compression. -12 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
        zel::mixParam(100.0f, "Dry/wet for parallel compression. Default = 100")
            .glides(),
        zel::dataParam("Gain Reduction", FMOD_DSP_PARAMETER_DATA_TYPE_DYNAMIC_RESPONSE,
                       "Gain reduction meter data (read-only)."),
    };


    explicit BusCompressor(FMOD_DSP_STATE* s) : Effect(s, kParams) {
        meter_.numchannels = 0;
        for (float& r : meter_.rms) r = 1.0f;
    }

    void resetMixerState() {
        for (zel::Svf& f : sidechain_) f.reset();
        meanSquare_ = 0.0f;
        detectorChannels_ = 0;
        gainChangeDb_ = fastDb_ = slowDb_ = 0.0f;
        cutLog_ = NAN;
    }

    bool hasTail() const { return gainChangeDb_ < kReleasedDb; }

    // The meter is read-only: whatever a host sends to it is accepted and dropped.
    FMOD_RESULT setData(int, void*, unsigned) { return FMOD_OK; }

    // The mixer publishes the block's reading through atomics; FMOD gets a record owned by this thread.
    FMOD_RESULT getData(int, void** data, unsigned* length, char* valuestr) {
        meter_.numchannels = meterChannels_.load(std::memory_order_relaxed);
        const float rms = meterRms_.load(std::memory_order_relaxed);
        for (float& r : meter_.rms) r = rms;
        if (data) *data = &meter_;
        if (length) *length = sizeof meter_;
        zel::valueString(valuestr, "%.1f dB", static_cast<double>(gainToDb(meter_.rms[0])));
        return FMOD_OK;
    }

    void process(const zel::EffectIo& io) {
        const Snapshot s = takeSnapshot();
        const int frames = static_cast<int>(io.frames);
        const Followers k = followersFor(s);
        const Detection d = detectionFor(io);
        const bool sidechainOn = s.get(kScLowCutParam) > kScBypassHz;
        // The gain computer and the saturation's compensation are worked out afresh each frame only while
        // their glides move.
        zel::Ramp& threshold = glides[kThresholdParam];
        zel::Ramp& ratio = glides[kRatioParam];
        zel::Ramp& knee = glides[kKneeParam];
        const bool computerMoves = threshold.moving() || ratio.moving() || knee.moving();
        GainComputer computer = gainComputer(threshold.current, ratio.current, knee.current);
        zel::Ramp& saturationGlide = glides[kSaturationParam];
        const bool saturationMoves = saturationGlide.moving();
        const Saturation held = saturation(saturationGlide.current);

        double meterSum = 0.0;
        for (int f = 0; f < frames; ++f) {
            const float cutLog = glides[kScLowCutParam].next();
            if (sidechainOn) updateSidechain(cutLog);
            if (computerMoves) computer = gainComputer(threshold.next(), ratio.next(), knee.next());
            const float levelDb = detect(io, static_cast<unsigned>(f), d, sidechainOn, s.getInt(kDetectorParam));
            follow(computer.gainChange(levelDb), k, s.getBool(kAutoReleaseParam));
            const float gain = zel::dbToGain(gainChangeDb_);
            meterSum += static_cast<double>(gain) * static_cast<double>(gain);
            applyGain(io, static_cast<unsigned>(f), gain, saturationMoves ? saturation(saturationGlide.next()) : held);
        }
        publishMeter(d.channels, meterSum, frames);
    }

private:
    using Snapshot = zel::Snapshot<kNumParams>;

    // ---- Side chain ----

    struct Detection {
        int channels;  // detector channels, at most 32
        int skipped;   // the LFE channel the RMS detector leaves out, or -1
        float weight;  // power sum to mean square: a mono (or mono-plus-LFE) bus reads its full power
    };

    // The LFE channel is channel 3 of every 5.1, 7.1 and 7.1.4 bus. A buffer of DEFAULT mode on a mixer that is
    // not RAW is taken to be one of those when its channel count says so.
    static int lfeChannel(const zel::EffectIo& io) {
        if (io.channels < 4) return -1;
        switch (io.speakerMode) {
            case FMOD_SPEAKERMODE_5POINT1:
            case FMOD_SPEAKERMODE_7POINT1:
            case FMOD_SPEAKERMODE_7POINT1POINT4: return 3;
            case FMOD_SPEAKERMODE_DEFAULT:
                if (io.rawMixer()) return -1;
                return (io.channels == 6 || io.channels == 8 || io.channels == 12) ? 3 : -1;
            default: return -1;
        }
    }

    Detection detectionFor(const zel::EffectIo& io) {
        const int n = io.channels < kMaxDetectorChannels ? io.channels : kMaxDetectorChannels;
        for (int c = detectorChannels_; c < n; ++c) sidechain_[c].reset();
        detectorChannels_ = n;
        const int skipped = lfeChannel(io);
        const int summed = n - (skipped >= 0 ? 1 : 0);
        return Detection{n, skipped, summed < 2 ? 1.0f : 0.5f};
    }

    // The side-chain cut moves only while its ramp does, so its coefficients are recomputed only then.
    void updateSidechain(float cutLog) {
        if (cutLog == cutLog_) return;
        cutLog_ = cutLog;
        sidechainCoefs_ = zel::SvfCoefs::forCutoff(std::exp2(cutLog), zel::kButterworthK, 10.0f, sampleRate);
    }

    // The detected level in dB for one frame.
    float detect(const zel::EffectIo& io, unsigned f, const Detection& d, bool sidechainOn, int detector) {
        float sum = 0.0f;
        float peak = 0.0f;
        for (int c = 0; c < d.channels; ++c) {
            // NaN, infinities and absurd values read as silence, as everywhere in the suite: a burst the
            // detector took at face value would hold the gain down for seconds after it.
            float x = zel::readableSample(io.input(f, c));
            if (sidechainOn) x = sidechain_[c].tick(x, sidechainCoefs_).high;
            if (c != d.skipped) sum += x * x;
            const float a = std::fabs(x);
            peak = a > peak ? a : peak;
        }
        meanSquare_ = (sum * d.weight - meanSquare_) * rmsCoef_ + meanSquare_;
        if (meanSquare_ < 1e-30f) meanSquare_ = 0.0f;
        // The level in dB. RMS reads sqrt(meanSquare) x sqrt 2, so a full-scale sine reads 0 dB in either mode;
        // taken as the power 2 x meanSquare it needs no square root.
        return detector == kPeak ? gainToDb(peak) : powerToDb(2.0f * meanSquare_);
    }

    // ---- Gain computer and followers ----

    struct GainComputer {
        float threshold;
        float width;  // of the knee
        float half;
        float width2;
        float slope;

        // The gain change in dB (0 or negative) for a level in dB.
        float gainChange(float levelDb) const {
            const float over = levelDb - threshold;
            if (width > 0.0f && over > -half && over < half) {
                const float o = over + half;
                return slope * o * o / width2;
            }
            return over > 0.0f ? slope * over : 0.0f;
        }
    };

    static GainComputer gainComputer(float threshold, float ratio, float knee) {
        return GainComputer{threshold, knee, knee * 0.5f, knee * 2.0f, 1.0f / ratio - 1.0f};
    }

    // The fast follower releases over the Release time, or over 80 ms under the automatic release, where a
    // slow follower joins it.
    struct Followers {
        float attack, release, slowAttack, slowRelease;
    };

    Followers followersFor(const Snapshot& s) {
        rmsCoef_ = zel::onePoleCoef(0.01f, sampleRate);
        const float release = s.getBool(kAutoReleaseParam) ? 0.08f : s.get(kReleaseParam) * 0.001f;
        return Followers{zel::onePoleCoef(s.get(kAttackParam) * 0.001f, sampleRate),
                         zel::onePoleCoef(release, sampleRate), zel::onePoleCoef(0.15f, sampleRate),
                         zel::onePoleCoef(1.5f, sampleRate)};
    }

    // Falling means more reduction. The automatic release lets the fast follower recover quickly from short
    // peaks while the slow one, which only sustained loudness can pull down, holds the gain back after it. The
    // followers are flushed to 0 near the end of their release so they never decay into subnormals.
    // While Auto Release is off only the fast follower runs; switched on, the slow one starts from where the
    // fast one stands, so the switch changes what happens next and not the level now.
    void follow(float gc, const Followers& k, bool autoRelease) {
        fastDb_ = zel::flushTiny(fastDb_ + (gc - fastDb_) * (gc < fastDb_ ? k.attack : k.release));
        if (!autoRelease) {
            gainChangeDb_ = fastDb_;
            slowIdle_ = true;
            return;
        }
        if (slowIdle_) {
            slowDb_ = fastDb_;
            slowIdle_ = false;
        }
        slowDb_ = zel::flushTiny(slowDb_ + (gc - slowDb_) * (gc < slowDb_ ? k.slowAttack : k.slowRelease));
        gainChangeDb_ = fastDb_ < slowDb_ ? fastDb_ : slowDb_;
    }

    // ---- Makeup, saturation and mix ----

    struct Saturation {
        float drive;
        float comp;  // keeps a -12 dBFS sample at its level through the drive
    };

    static Saturation saturation(float percent) {
        const float drive = saturationDrive(percent);
        return Saturation{drive, saturationCompensation(drive)};
    }

    // Every channel, the LFE and any beyond 32 included, gets the one gain.
    void applyGain(const zel::EffectIo& io, unsigned f, float gain, const Saturation& sat) {
        const float makeup = glides[kMakeupParam].next();
        const float mix = glides[kMixParam].next() * 0.01f;
        const float wetDrive = gain * makeup * sat.drive;
        const float wetScale = sat.comp / sat.drive * mix;
        const float dry = 1.0f - mix;
        float* out = io.out + static_cast<std::size_t>(f) * static_cast<std::size_t>(io.channels);
        for (int c = 0; c < io.channels; ++c) {
            const float x = zel::readableSample(io.input(f, c));
            out[c] = zel::tanhApprox(x * wetDrive) * wetScale + dry * x;
        }
    }

    // The meter shows the RMS of the linear gain over the block on every channel (1.0 with no reduction).
    void publishMeter(int channels, double meterSum, int frames) {
        const float rms = static_cast<float>(std::sqrt(meterSum / static_cast<double>(frames)));
        meterChannels_.store(channels, std::memory_order_relaxed);
        meterRms_.store(rms, std::memory_order_relaxed);
    }

    FMOD_DSP_PARAMETER_DYNAMIC_RESPONSE meter_;  // API thread: what getData hands FMOD
    std::atomic<int> meterChannels_{0};         // mixer thread -> API thread
    std::atomic<float> meterRms_{1.0f};
    zel::Svf sidechain_[kMaxDetectorChannels];
    zel::SvfCoefs sidechainCoefs_{};
    float cutLog_ = NAN;  // the cutoff the coefficients were made for; NaN forces the first computation
    float rmsCoef_ = 1.0f;
    float meanSquare_ = 0.0f;
    int detectorChannels_ = 0;
    float gainChangeDb_ = 0.0f;
    float fastDb_ = 0.0f;
    float slowDb_ = 0.0f;
    bool slowIdle_ = false;  // Auto Release was off, so the slow follower has not been following
};

}  // namespace

ZEL_EXPORT_PLUGIN(BusCompressor)
