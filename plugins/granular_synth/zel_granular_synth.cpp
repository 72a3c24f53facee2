// ZEL Granular Synth: grain clouds from the live input. The last 20 seconds of the input are kept in a stereo
// capture ring; a playhead trails the newest audio at a distance, and grains spawned around it are read out of
// the ring, placed on the bus's channels, low-passed by Tone and blended with the dry input. Record set to Hold
// stops the capture, and the frozen ring becomes a sample the playhead scans.
#include <cstdint>

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kRecordParam,
    kSpeedParam,
    kPositionParam,
    kTriggerParam,
    kEndParam,
    kGrainSizeParam,
    kDensityParam,
    kJitterParam,
    kSprayParam,
    kWindowParam,
    kReverseParam,
    kPitchParam,
    kPitchSprayParam,
    kPitchScaleParam,
    kSpreadParam,
    kToneParam,
    kMixParam,
    kOutputParam,
    kNumParams
};

enum RecordMode { kRecord, kHold };
constexpr const char* kRecordNames[] = {"Record", "Hold"};

constexpr std::uint32_t kSeed = 27159u;
constexpr float kRingSeconds = 20.0f;
constexpr int kMinGrain = 8;
// Grains need this much captured audio; the tail keeps running for a scan from a little less.
constexpr std::uint32_t kFirstGrainFrames = 21;
constexpr std::uint32_t kScanFrames = 17;
// The playhead's closest distance behind the newest audio, and its margin from the oldest.
constexpr double kNewestEdge = 4.0;
constexpr double kOldestMargin = 8.0;
constexpr float kTailSeconds = 0.6f;

class GranularSynth : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Granular Synth";
    static constexpr const char* kPath = "plugins/granular_synth/zel_granular_synth";
    static constexpr unsigned kVersion = 0x00010002;

    // Tone evenly in pitch, the mix and the output level, each over the block. The playhead's Speed and Position
    // move where grains start and the Trigger is an edge; the grain controls reach the grains that start after a
    // move, so the cloud crossfades into it.
    static constexpr zel::Param kParams[] = {
        zel::intParam("Record", kRecord, kRecordNames,
                      "Record keeps capturing the input; Hold freezes the 20 s buffer so it becomes a sample you "
                      "scan. Default = Record"),
        zel::floatParam("Speed", "%", {-400.0f, 400.0f, 100.0f}, "%.0f %%",
                        "Playhead rate: 100 follows the input, 50 half speed (a 2x stretch), 0 holds, negative runs "
                        "backwards. Default = 100")
            .switched(),
        zel::percentParam("Position", 0.0f,
                          "Where the playhead starts behind the newest audio: 0 newest, 100 oldest captured. With "
                          "Speed 0 this scrubs. Default = 0")
            .switched(),
        zel::floatParam("Trigger", "", {0.0f, 1.0f, 0.0f}, "%.0f",
                        "A rising edge (0 to 1) puts the playhead back at Position and clears a Stop. Default = 0")
            .switched(),
        zel::intParam("End", zel::kEndHold, zel::kEndNames,
                      "At the oldest audio, or the newest when none is arriving: Hold there, Loop round, Ping-Pong "
                      "back, or Stop (silence until Trigger). Default = Hold"),
        zel::kGrainSizeRow,
        zel::kDensityRow,
        zel::kJitterRow,
        zel::kSprayRow,
        zel::kCloudWindowRow,
        zel::kReverseRow,
        zel::kPitchRow,
        zel::kPitchSprayRow,
        zel::kPitchScaleRow,
        zel::kSpreadRow,
        zel::kCloudToneRow
            .glides(zel::GlideIn::log2),
        zel::mixParam(100.0f, "Dry to cloud. Default = 100")
            .glides(),
        zel::outputParam("Output level. Default = 0")
            .glides(zel::GlideIn::gain),
    };

    explicit GranularSynth(FMOD_DSP_STATE* s)
        : Effect(s, kParams),
          windows_(zel::WindowTable::shared()),
          fadeSamples_(static_cast<int>(zel::kFreezeFadeSeconds * sampleRate)),
          shortestGrain_(zel::shortestRingGrain(sampleRate)) {
        ring_.allocate(state, kPath, static_cast<std::uint32_t>(sampleRate * kRingSeconds), sampleRate);
        rng_.seed(kSeed);
    }

    bool allocated() const { return ring_.ok(); }

    // A Trigger sent to an idle effect still gets a block to act in.
    bool hasTail() const { return tail_.active() || (params.get(kTriggerParam) >= 0.5f && lastTrigger_ < 0.5f); }

    // An FMOD reset (the event start) forgets everything captured.
    void resetMixerState() {
        ring_.clear();
        grains_.clear();
        for (zel::Svf& f : tone_) f.reset();
        playhead_.restart();
        tail_.clear();
        lastTrigger_ = params.get(kTriggerParam);
        frozen_ = params.getInt(kRecordParam) == kHold;
    }

    void process(const zel::EffectIo& io) {
        const Settings s = settings();
        const int frames = static_cast<int>(io.frames);
        const int channels = io.channels;
        const zel::Layout* layout = zel::layoutForChannels(channels);
        const int cloudChannels = layout && layout->channels >= 3 ? layout->channels : 0;

        if (s.trigger >= 0.5f && lastTrigger_ < 0.5f) playhead_.restart();
        lastTrigger_ = s.trigger;
        if (s.hold && !frozen_) grains_.fadeBeforeFrozenWrite(ring_.writeIndex(), ring_.capacity(), fadeSamples_);
        if (!s.hold && frozen_) ring_.resume();
        frozen_ = s.hold;

        zel::Ramp& toneGlide = glides[kToneParam];
        zel::Ramp& mixGlide = glides[kMixParam];
        zel::Ramp& output = glides[kOutputParam];
        zel::SvfCoefs tone = toneCoefs(toneGlide.current);
        const zel::RingStereo source = ring_.source();
        float blockPeak = 0.0f;

        for (int f = 0; f < frames; ++f) {
            const unsigned frame = static_cast<unsigned>(f);
            const float x0 = zel::readableSample(io.input(frame, 0));
            const float x1 = channels >= 2 ? zel::readableSample(io.input(frame, 1)) : x0;
            if (!s.hold) ring_.write(x0, x1);  // channels from the third on are never captured

            const double distance = movePlayhead(s, io.silent);
            const bool held = playhead_.stopped || ring_.filled() < kFirstGrainFrames;
            grains_.scheduleJittered(rng_, held, s.intervalBase, s.jitter,
                                     [&] { spawnGrain(s, distance, layout, channels); });
            float left = 0.0f, right = 0.0f;
            float acc[zel::kMaxLayoutChannels] = {};
            grains_.mixInto(source, windows_, cloudChannels, left, right, acc);

            const float wet = mixGlide.next() * 0.01f;
            const float dry = 1.0f - wet;
            const float gain = output.next();
            if (toneGlide.moving()) tone = toneCoefs(toneGlide.next());

            // The cloud through Tone, blended linearly with the dry input; channels the cloud does not reach
            // carry the dry signal.
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(channels);
            auto blend = [&](int c, float cloud) {
                const float y = tone_[c].tick(cloud, tone).low;
                const float a = std::fabs(y);
                blockPeak = a > blockPeak ? a : blockPeak;
                out[c] = (dry * zel::readableSample(io.input(frame, c)) + wet * y) * gain;
            };
            int c = 0;
            if (cloudChannels) {
                for (; c < cloudChannels; ++c) blend(c, acc[c]);
            } else if (channels == 1) {
                blend(c++, left + right);
            } else {
                blend(c++, left);
                blend(c++, right);
            }
            for (; c < channels; ++c) out[c] = dry * zel::readableSample(io.input(frame, c)) * gain;
        }

        // A ring scanned in Hold, or looped through, never idles while grains can still come.
        const bool scanning = !playhead_.stopped && ring_.filled() >= kScanFrames &&
                              (s.hold || s.end == zel::kEndLoop || s.end == zel::kEndPingPong);
        tail_.update(!io.silent || scanning, blockPeak, kTailSeconds, sampleRate, frames);
    }

private:
    // What a block derives from its parameter snapshot.
    struct Settings {
        bool hold;
        double speed;     // Speed / 100
        double position;  // Position / 100
        float trigger;
        int end;
        float grainSize;
        float jitter;
        double intervalBase;  // output samples between spawns on average
        float sprayFrames;    // Spray in frames
        int window;
        float reverse;
        float pitch;
        float pitchSpray;
        int pitchScale;
        float spread;
        float norm;
    };

    Settings settings() const {
        const auto p = takeSnapshot();
        Settings s;
        s.hold = p.getInt(kRecordParam) == kHold;
        s.speed = p.get(kSpeedParam) / 100.0;
        s.position = p.get(kPositionParam) / 100.0;
        s.trigger = p.get(kTriggerParam);
        s.end = p.getInt(kEndParam);
        s.grainSize = p.get(kGrainSizeParam);
        const float density = p.get(kDensityParam);
        s.jitter = p.get(kJitterParam);
        s.intervalBase = static_cast<double>(sampleRate) / density;
        s.sprayFrames = p.get(kSprayParam) * 0.001f * sampleRate;
        s.window = p.getInt(kWindowParam);
        s.reverse = p.get(kReverseParam);
        s.pitch = p.get(kPitchParam);
        s.pitchSpray = p.get(kPitchSprayParam);
        s.pitchScale = p.getInt(kPitchScaleParam);
        s.spread = p.get(kSpreadParam);
        s.norm = zel::grainNorm(zel::grainOverlap(s.grainSize, density, windows_.mean[s.window]));
        return s;
    }

    // Tone glides in log2 Hz through a block, so a moved control sweeps rather than steps the filter.
    zel::SvfCoefs toneCoefs(float log2Hz) const {
        return zel::SvfCoefs::forCutoff(std::exp2(log2Hz), zel::kButterworthK, 20.0f, sampleRate);
    }

    // ---- Capture ----

    // ---- Playhead ----

    // The playhead is a distance behind the newest audio. While recording the newest audio moves away one
    // frame a sample, so Speed 100 keeps the distance and Speed 0 stays on the same audio; in Hold, Speed 100
    // walks toward newer audio. Position offsets it by a share of what is captured. Returns the distance.
    double movePlayhead(const Settings& s, bool silent) {
        const double captured = ring_.filled();
        const double offset = s.position * captured;
        const double oldest = captured - kOldestMargin > kNewestEdge ? captured - kOldestMargin : kNewestEdge;
        double& head = playhead_.position;
        head += s.hold ? -playhead_.direction * s.speed : 1.0 - playhead_.direction * s.speed;
        if (head + offset < kNewestEdge) {
            // Fresh audio keeps arriving there, so a recording playhead just waits for it.
            if (!s.hold && !silent)
                head = kNewestEdge - offset;
            else
                playhead_.atEdge(s.end, oldest - offset, kNewestEdge - offset);
        }
        if (head + offset > oldest) {
            // A ring still filling has more audio to come at its old end.
            if (!s.hold && ring_.filled() < ring_.capacity())
                head = oldest - offset;
            else
                playhead_.atEdge(s.end, kNewestEdge - offset, oldest - offset);
        }
        return head + offset;
    }

    // ---- Grains ----

    // Draws in this order: pitch, direction, offset, placement. A grain that cannot fit the captured audio
    // makes no placement draw.
    void spawnGrain(const Settings& s, double distance, const zel::Layout* layout, int channels) {
        zel::Grain* g = grains_.claim();
        if (!g) return;
        const double ratio = zel::grainRatio(rng_.uniform(), s.pitchSpray, s.pitch, s.pitchScale);
        int length = zel::grainLength(s.grainSize, sampleRate);
        const int longest = static_cast<int>(ring_.capacity() / 8);
        length = length < kMinGrain ? kMinGrain : (length > longest ? longest : length);
        const bool backwards = zel::playsBackwards(rng_.uniform(), s.reverse);
        // Spray reaches further back in time.
        const double wanted = distance + static_cast<double>(rng_.uniform()) * s.sprayFrames;
        const zel::RingFit fit =
            zel::fitGrainInRing(wanted, ratio, length, backwards, s.hold, ring_.filled(), shortestGrain_);
        if (fit.length == 0) return;
        const double pos = zel::ringPositionBehind(ring_.writeIndex(), fit.distance, ring_.capacity());
        grains_.launch(*g, pos, backwards ? -ratio : ratio, fit.length, s.window);

        if (layout && layout->channels >= 3)
            zel::placeLayout(*g, *layout, rng_.uniform(), s.spread, s.norm);
        else if (channels == 2)
            zel::placeStereo(*g, rng_.uniform(), s.spread, s.norm);
        else
            zel::placeMono(*g, s.norm);
    }

    const zel::WindowTable& windows_;
    int fadeSamples_;
    int shortestGrain_;
    zel::CaptureRing ring_;
    bool frozen_ = false;  // the last block ran in Hold

    zel::GrainPlayhead playhead_;  // frames behind the newest audio, less the Position offset
    float lastTrigger_ = 0.0f;

    zel::GrainPool grains_;
    zel::Xorshift32 rng_;
    zel::Svf tone_[zel::kMaxLayoutChannels];
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(GranularSynth)
