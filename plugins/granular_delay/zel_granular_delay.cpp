// ZEL Granular Delay: the input runs into an 8-second stereo delay line, and grains read the line Time (plus a
// random Time Spray) behind the write head. Their sum is the wet signal and, damped and soft-clipped, the
// feedback written back into the line with the input. Freeze stops the writing, so the grains keep scanning
// the frozen line. Grains are placed on two channels at most; further channels stay dry.
#include <cstdint>

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kTimeParam,
    kTimeSprayParam,
    kGrainSizeParam,
    kDensityParam,
    kPitchParam,
    kPitchSprayParam,
    kReverseParam,
    kFeedbackParam,
    kDampingParam,
    kSpreadParam,
    kWindowParam,
    kFreezeParam,
    kMixParam,
    kNumParams
};

constexpr float kLineSeconds = 8.0f;
constexpr std::uint32_t kSeedMask = 0xd3a1c0deu;
// The centre of a bus of three or more channels feeds both sides of the line.
constexpr float kCentreGain = 0.70710677f;

class GranularDelay : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Granular Delay";
    static constexpr const char* kPath = "plugins/granular_delay/zel_granular_delay";
    static constexpr unsigned kVersion = 0x00010003;

    static constexpr zel::Param kParams[] = {
        zel::floatParam("Time", "ms", {1.0f, 2000.0f, 300.0f}, "%.0f ms",
                        "Base delay before a grain reads the buffer. 1 to 2000 ms. Default = 300"),
        zel::floatParam("Time Spray", "ms", {0.0f, 2000.0f, 200.0f}, "%.0f ms",
                        "Random extra delay added per grain; large values smear the input into a cloud. 0 to 2000 "
                        "ms. Default = 200"),
        zel::floatParam("Grain Size", "ms", {5.0f, 500.0f, 80.0f}, "%.0f ms",
                        "Length of each grain. 5 to 500 ms. Default = 80"),
        zel::floatParam("Density", "Hz", {0.5f, 100.0f, 25.0f}, "%.1f Hz",
                        "Grains per second. Density x Size is how many grains overlap. 0.5 to 100. Default = 25"),
        zel::floatParam("Pitch", "st", {-24.0f, 24.0f, 0.0f}, "%+.2f st",
                        "Grain transposition in semitones. -24 to +24. Default = 0"),
        zel::floatParam("Pitch Spray", "st", {0.0f, 12.0f, 0.0f}, "%.2f st",
                        "Random pitch deviation per grain, in semitones. 0 to 12. Default = 0"),
        zel::percentParam("Reverse", 0.0f,
                          "Chance that a grain plays backwards. 0 to 100 %. Default = 0"),
        zel::percentParam("Feedback", 50.0f,
                          "Loop gain: how much of each pass survives into the next. 100 = sustains. 0 to 100 %. "
                          "Default = 50"),
        zel::floatParam("Damping", "Hz", {200.0f, 20000.0f, 8000.0f}, "%.0f Hz",
                        "Low-pass cutoff in the feedback path. 200 to 20000 Hz. Default = 8000"),
        zel::percentParam("Spread", 100.0f,
                          "Random stereo placement of each grain. 0 to 100 %. Default = 100"),
        zel::windowParam("Grain envelope shape. Default = Hann"),
        zel::boolParam("Freeze", false,
                       "Stop recording input; grains keep reading the frozen buffer. Default = off"),
        zel::mixParam(50.0f, "Dry/wet balance, equal power. 0 = dry, 100 = wet. Default = 50"),
    };

    explicit GranularDelay(FMOD_DSP_STATE* s)
        : Effect(s, kParams),
          windows_(zel::WindowTable::shared()),
          capacity_(static_cast<std::uint32_t>(sampleRate * kLineSeconds + 0.5f)),
          fadeSamples_(static_cast<int>(zel::kFreezeFadeSeconds * sampleRate)),
          shortestGrain_(zel::shortestRingGrain(sampleRate)) {
        line_.allocate(state, kPath, static_cast<std::size_t>(capacity_) * 2);
        // Every instance plays a cloud of its own.
        const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this));
        const std::uint32_t seed = address ^ kSeedMask;
        rng_.seed(seed != 0 ? seed : 1u);
    }

    bool allocated() const { return line_.ok(); }

    // A frozen delay never idles.
    bool hasTail() const { return params.getBool(kFreezeParam) || tail_.active(); }

    void resetMixerState() {
        if (filled_ > 0) line_.clear();  // a line nothing was written to since it was last cleared stays silent
        write_ = 0;
        filled_ = 0;
        grains_.clear();
        tail_.clear();
        dampLeft_.reset();
        dampRight_.reset();
        const Settings s = settings();
        dry_.snap(s.mix.dry);
        wet_.snap(s.mix.wet);
        feedback_.snap(s.feedback);
        frozen_ = s.freeze;
    }

    void process(const zel::EffectIo& io) {
        const Settings s = settings();
        const int frames = static_cast<int>(io.frames);
        const int channels = io.channels;

        dry_.setTarget(s.mix.dry, frames);
        wet_.setTarget(s.mix.wet, frames);
        feedback_.setTarget(s.feedback, frames);
        // Raising Density takes effect within one mean interval.
        if (grains_.countdown > 1.5 * s.intervalBase) grains_.countdown = 1.5 * s.intervalBase;
        if (s.freeze && !frozen_) grains_.fadeBeforeFrozenWrite(write_, capacity_, fadeSamples_);
        frozen_ = s.freeze;

        const zel::RingStereo source{line_.data(), capacity_};
        float blockPeak = 0.0f;

        for (int f = 0; f < frames; ++f) {
            const unsigned frame = static_cast<unsigned>(f);
            const float d0 = zel::readableSample(io.input(frame, 0));
            const float d1 = channels >= 2 ? zel::readableSample(io.input(frame, 1)) : d0;
            float a = d0, b = d1;
            if (channels >= 3) {
                const float centre = kCentreGain * zel::readableSample(io.input(frame, 2));
                a += centre;
                b += centre;
            }

            grains_.schedule(
                rng_, [&] { spawnGrain(s, channels); }, [&](float u) { return (0.5 + u) * s.intervalBase; });
            float gl = 0.0f, gr = 0.0f;
            grains_.mixStereo(source, windows_, gl, gr);

            const float fb = feedback_.next();
            if (!s.freeze) writeLine(dampLeft_.tick(gl, s.dampCoef) * fb + a, dampRight_.tick(gr, s.dampCoef) * fb + b);

            // The wet signal is the undamped grain sum; only the feedback is damped.
            const float dry = dry_.next();
            const float wet = wet_.next();
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(channels);
            if (channels == 1) {
                out[0] = (gl + gr) * wet + d0 * dry;
            } else {
                out[0] = gl * wet + d0 * dry;
                out[1] = gr * wet + d1 * dry;
                for (int c = 2; c < channels; ++c) out[c] = zel::readableSample(io.input(frame, c)) * dry;
            }
            const float peak = std::fabs(gl) > std::fabs(gr) ? std::fabs(gl) : std::fabs(gr);
            blockPeak = peak > blockPeak ? peak : blockPeak;
        }

        // Twice the longest delay and nine grain lengths, plus half a second.
        const float tailSeconds = (s.time + s.timeSpray + 9.0f * s.grainSize) * 0.002f + 0.5f;
        tail_.update(!io.silent, blockPeak, tailSeconds, sampleRate, frames);
    }

private:
    // What a block derives from its parameter snapshot.
    struct Settings {
        float time;       // ms
        float timeSpray;  // ms
        float grainSize;  // ms
        double intervalBase;
        float pitch;
        float pitchSpray;
        float reverse;
        float spread;
        int window;
        bool freeze;
        float norm;
        float feedback;  // loop gain, made up for sparse clouds
        float dampCoef;
        zel::MixGains mix;
    };

    Settings settings() const {
        const auto p = takeSnapshot();
        Settings s;
        s.time = p.get(kTimeParam);
        s.timeSpray = p.get(kTimeSprayParam);
        s.grainSize = p.get(kGrainSizeParam);
        const float density = p.get(kDensityParam);
        s.intervalBase = static_cast<double>(sampleRate) / density;
        s.pitch = p.get(kPitchParam);
        s.pitchSpray = p.get(kPitchSprayParam);
        s.reverse = p.get(kReverseParam);
        s.spread = p.get(kSpreadParam);
        s.window = p.getInt(kWindowParam);
        s.freeze = p.getBool(kFreezeParam);
        const float overlap = zel::grainOverlap(s.grainSize, density, windows_.mean[s.window]);
        s.norm = zel::grainNorm(overlap);
        // Sparse clouds leave gaps in the grain sum, so the loop gain is raised to make up for them: up to x2
        // when the grains overlap half or less, x1 from a full overlap up.
        const float covered = overlap < 0.5f ? 0.5f : (overlap > 1.0f ? 1.0f : overlap);
        s.feedback = p.get(kFeedbackParam) / 100.0f * (1.0f / covered);
        s.dampCoef = zel::lowpassCoef(p.get(kDampingParam), sampleRate);
        s.mix = zel::equalPowerMix(p.get(kMixParam));
        return s;
    }

    // The feedback is soft-clipped on its way into the line, so even a loop gain of 2 cannot run away.
    void writeLine(float left, float right) {
        line_[2 * static_cast<std::size_t>(write_)] = zel::softClip(left);
        line_[2 * static_cast<std::size_t>(write_) + 1] = zel::softClip(right);
        write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
        if (filled_ < capacity_) ++filled_;
    }

    // Draws in this order: pitch, direction, offset, placement. A grain that cannot fit the frozen audio makes
    // no placement draw.
    void spawnGrain(const Settings& s, int channels) {
        zel::Grain* g = grains_.claim();
        if (!g) return;
        const double ratio = zel::grainRatio(rng_.uniform(), s.pitchSpray, s.pitch, zel::kScaleFree);
        int length = zel::grainLength(s.grainSize, sampleRate);
        const int longest = static_cast<int>(capacity_ / 4);
        length = length < 1 ? 1 : (length > longest ? longest : length);
        const bool backwards = zel::playsBackwards(rng_.uniform(), s.reverse);
        const double wanted = (s.time + rng_.uniform() * s.timeSpray) * 0.001 * sampleRate;
        // While writing, the whole line counts: after a reset it holds silence, the delay's quiet past. Frozen,
        // only what was written since the reset does.
        const double captured = s.freeze ? filled_ : capacity_;
        const zel::RingFit fit =
            zel::fitGrainInRing(wanted, ratio, length, backwards, s.freeze, captured, shortestGrain_);
        if (fit.length == 0) return;
        const double pos = zel::ringPositionBehind(write_, fit.distance, capacity_);
        grains_.launch(*g, pos, backwards ? -ratio : ratio, fit.length, s.window);
        if (channels == 1)
            zel::placeMono(*g, s.norm);
        else
            zel::placeStereo(*g, rng_.uniform(), s.spread, s.norm);
    }

    const zel::WindowTable& windows_;
    std::uint32_t capacity_;
    int fadeSamples_;
    int shortestGrain_;
    zel::Buffer<float> line_;   // stereo frames, interleaved
    std::uint32_t write_ = 0;   // the frame written at the end of the current sample
    std::uint32_t filled_ = 0;  // frames written since the reset, at most capacity_
    bool frozen_ = false;       // the last block ran frozen

    zel::GrainPool grains_;
    zel::Xorshift32 rng_;
    zel::OnePole dampLeft_;
    zel::OnePole dampRight_;
    zel::Ramp dry_;
    zel::Ramp wet_;
    zel::Ramp feedback_;
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(GranularDelay)
