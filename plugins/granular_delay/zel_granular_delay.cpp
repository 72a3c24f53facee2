// ZEL Granular Delay: the input runs into an 8-second stereo delay line, and grains read the line Time (plus a
// random Time Spray) behind the write head. Their sum is the wet signal and, damped and soft-clipped, the
// feedback written back into the line with the input. Freeze stops the writing, so the grains keep scanning
// the frozen line. Grains are placed on two channels at most; further channels stay dry.
#include <cmath>
#include <cstdint>

#include "granular_delay_loop.h"
#include "zel_fmod_plugin.h"

namespace {

using granular_delay::LoopPowers;
using granular_delay::LoopSide;
using granular_delay::LoopStep;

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
// The loop's DC blocker sits well below anything heard: a 40 Hz bass loses less than a tenth of a decibel a pass.
constexpr float kLoopDcCornerHz = 5.0f;
// How fast a moved Damping sweeps the loop's low-pass: quick enough to follow a gesture, slow enough not to zip.
constexpr float kDampingGlideMs = 15.0f;
// At Feedback 100 the loop lifts the grain sum to the power of what the grains read. Where the grains weigh less
// than 1/128 of one centred grain at full level (42 dB down) on both sides, the lift fades out with them, so next to
// nothing (the first and last samples of a lone grain, the edge of a gap in a sparse cloud) is not raised into a
// step. The floor is taken on the heavier side, not on each: a grain placed hard right weighs next to nothing on
// the left, and a short loop would lose its left side wherever such grains alone were sounding.
constexpr float kSustainFloor = 1.0f / 128.0f;
// How long the loop takes to go over to sustaining and back when Feedback reaches or leaves 100.
constexpr float kSustainGlideMs = 20.0f;

class GranularDelay : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Granular Delay";
    static constexpr const char* kPath = "plugins/granular_delay/zel_granular_delay";
    static constexpr unsigned kVersion = 0x00010003;

    // The loop gain and the mix over the block, the loop's low-pass evenly in pitch. Everything else a grain takes
    // as it starts (where it reads, how long and at what pitch it plays, where it sits, how loud the cloud's
    // overlap lets it be), so a move reaches the grains that start after it and the cloud crossfades into it.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Time", "ms", {1.0f, 2000.0f, 300.0f}, "%.0f ms",
                        "Base delay before a grain reads the buffer. 1 to 2000 ms. Default = 300")
            .switched(),
        zel::floatParam("Time Spray", "ms", {0.0f, 2000.0f, 200.0f}, "%.0f ms",
                        "Random extra delay added per grain; large values smear the input into a cloud. 0 to 2000 "
                        "ms. Default = 200")
            .switched(),
        zel::floatParam("Grain Size", "ms", {5.0f, 500.0f, 80.0f}, "%.0f ms",
                        "Length of each grain. 5 to 500 ms. Default = 80")
            .switched(),
        zel::floatParam("Density", "Hz", {0.5f, 100.0f, 25.0f}, "%.1f Hz",
                        "Grains per second. Density x Size is how many grains overlap. 0.5 to 100. Default = 25")
            .switched(),
        zel::floatParam("Pitch", "st", {-24.0f, 24.0f, 0.0f}, "%+.2f st",
                        "Grain transposition in semitones. -24 to +24. Default = 0")
            .switched(),
        zel::floatParam("Pitch Spray", "st", {0.0f, 12.0f, 0.0f}, "%.2f st",
                        "Random pitch deviation per grain, in semitones. 0 to 12. Default = 0")
            .switched(),
        zel::percentParam("Reverse", 0.0f, "Chance that a grain plays backwards. 0 to 100 %. Default = 0").switched(),
        zel::percentParam("Feedback", 50.0f,
                          "Loop gain: how much of each pass survives into the next. 100 = sustains. 0 to 100 %. "
                          "Default = 50")
            .glides(),
        zel::floatParam("Damping", "Hz", {200.0f, 20000.0f, 8000.0f}, "%.0f Hz",
                        "Low-pass cutoff in the feedback path. 200 to 20000 Hz. Default = 8000")
            .glides(zel::GlideIn::log2, kDampingGlideMs),
        zel::percentParam("Spread", 100.0f, "Random stereo placement of each grain. 0 to 100 %. Default = 100")
            .switched(),
        zel::windowParam("Grain envelope shape. Default = Hann"),
        zel::boolParam("Freeze", false,
                       "Stop recording input; grains keep reading the frozen buffer. Default = off"),
        zel::mixParam(50.0f, "Dry/wet balance, equal power. 0 = dry, 100 = wet. Default = 50")
            .glides(),
    };

    explicit GranularDelay(FMOD_DSP_STATE* s)
        : Effect(s, kParams),
          windows_(zel::WindowTable::shared()),
          fadeSamples_(static_cast<int>(zel::kFreezeFadeSeconds * sampleRate)),
          shortestGrain_(zel::shortestRingGrain(sampleRate)),
          dcR_(zel::DcBlocker::coefFor(kLoopDcCornerHz, sampleRate)),
          dcScale_((1.0f + dcR_) * 0.5f),
          sustainGlide_(static_cast<int>(kSustainGlideMs * 0.001f * sampleRate)) {
        line_.allocate(state, kPath, static_cast<std::uint32_t>(sampleRate * kLineSeconds + 0.5f), sampleRate);
        // Every instance plays a cloud of its own.
        const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this));
        const std::uint32_t seed = address ^ kSeedMask;
        rng_.seed(seed != 0 ? seed : 1u);
    }

    bool allocated() const { return line_.ok(); }

    // A frozen delay never idles.
    bool hasTail() const { return params.getBool(kFreezeParam) || tail_.active(); }

    void resetMixerState() {
        line_.clear();
        grains_.clear();
        tail_.clear();
        loopLeft_.reset();
        loopRight_.reset();
        const Settings s = settings();
        makeUp_.snap(1.0f);  // the first block ramps to the cloud's make-up
        sustain_.snap(s.sustain);
        frozen_ = s.freeze;
    }

    void process(const zel::EffectIo& io) {
        const Settings s = settings();
        const int frames = static_cast<int>(io.frames);
        const int channels = io.channels;

        makeUp_.setTarget(s.makeUp, frames);
        if (s.sustain != sustain_.target)
            sustain_.setTarget(s.sustain, frames > sustainGlide_ ? frames : sustainGlide_);
        // A new Density carries the countdown on at the new rate from where it stands, and raising it never waits
        // more than one and a half new mean intervals.
        grains_.rebase(s.intervalBase);
        if (grains_.countdown > 1.5 * s.intervalBase) grains_.countdown = 1.5 * s.intervalBase;
        if (s.freeze && !frozen_) grains_.fadeBeforeFrozenWrite(line_.writeIndex(), line_.capacity(), fadeSamples_);
        if (!s.freeze && frozen_) line_.resume();
        frozen_ = s.freeze;

        // The mean distance a grain reads at: one pass round the loop.
        const granular_delay::LoopPaces paces((s.time + 0.5f * s.timeSpray) * 0.001f, sampleRate);
        const zel::RingStereo source = line_.source();
        float blockPeak = 0.0f;
        LoopPowers written;
        // The loop's state in locals over the block, where the writes into the line cannot touch it.
        LoopSide loopLeft = loopLeft_;
        LoopSide loopRight = loopRight_;
        // Only a sustained loop weighs what its grains read.
        const bool sustaining = s.sustain != 0.0f || sustain_.current != 0.0f;
        zel::Ramp& feedback = glides[kFeedbackParam];
        zel::Ramp& damping = glides[kDampingParam];
        zel::Ramp& mixGlide = glides[kMixParam];
        // A still control keeps the coefficient and gains its value gives; a moving one recomputes them per sample.
        float dampCoef = zel::lowpassCoef(s.dampingHz, sampleRate);
        zel::MixGains mix = zel::equalPowerMix(mixGlide.current);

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
                rng_, s.intervalBase, [&] { spawnGrain(s, channels); }, [](float u) { return 0.5 + u; });
            float gl = 0.0f, gr = 0.0f;
            zel::GrainWeight weightL, weightR;
            if (sustaining)
                grains_.mixStereoWeighed<true>(source, windows_, gl, gr, weightL, weightR);
            else
                grains_.mixStereoWeighed<false>(source, windows_, gl, gr, weightL, weightR);

            const float fb = feedback.next() / 100.0f;
            if (damping.moving()) dampCoef = zel::lowpassCoef(std::exp2(damping.next()), sampleRate);
            // A sustained sum fades out with the grains that make it: where the grains weigh less than the floor on
            // both sides, whichever way they are placed.
            const float heaviest = weightL.inPhase > weightR.inPhase ? weightL.inPhase : weightR.inPhase;
            const float fade = heaviest < s.weightFloor ? heaviest / s.weightFloor : 1.0f;
            const LoopStep step{fb, makeUp_.next(), sustain_.next(), fade, dcR_, dcScale_, dampCoef, &paces};
            if (!s.freeze) {
                const float left = loopLeft.tick(gl, weightL, a, step);
                const float right = loopRight.tick(gr, weightR, b, step);
                written.add(left, right, a, b);
                writeLine(left, right);
            }

            // The wet signal is the undamped grain sum; only the feedback is damped.
            if (mixGlide.moving()) mix = zel::equalPowerMix(mixGlide.next());
            const float dry = mix.dry;
            const float wet = mix.wet;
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

        if (sustain_.current == 0.0f && written.frames > 0) {
            loopLeft.settle(written.left, written.inputLeft, written.frames, paces);
            loopRight.settle(written.right, written.inputRight, written.frames, paces);
        }

        loopLeft_ = loopLeft;
        loopRight_ = loopRight;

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
        float makeUp;    // for the gaps of a sparse cloud
        float sustain;   // 1 at Feedback 100
        float weightFloor;
        float dampingHz;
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
        // when the grains overlap half or less, x1 from a full overlap up (held to the Feedback per pass).
        const float covered = overlap < 0.5f ? 0.5f : (overlap > 1.0f ? 1.0f : overlap);
        s.makeUp = 1.0f / covered;
        s.sustain = p.get(kFeedbackParam) >= 100.0f ? 1.0f : 0.0f;
        s.weightFloor = s.norm * kSustainFloor;
        s.dampingHz = p.get(kDampingParam);
        return s;
    }

    // The feedback and input are soft-clipped on their way into the line; where writing resumes after a Freeze,
    // the join to the audio written before it is faded.
    void writeLine(float left, float right) {
        left = zel::softClip(left);
        right = zel::softClip(right);
        line_.write(left, right);
    }

    // Draws in this order: pitch, direction, offset, placement. A grain that cannot fit the frozen audio makes
    // no placement draw.
    void spawnGrain(const Settings& s, int channels) {
        zel::Grain* g = grains_.claim();
        if (!g) return;
        const double ratio = zel::grainRatio(rng_.uniform(), s.pitchSpray, s.pitch, zel::kScaleFree);
        int length = zel::grainLength(s.grainSize, sampleRate);
        const int longest = static_cast<int>(line_.capacity() / 4);
        length = length < 1 ? 1 : (length > longest ? longest : length);
        const bool backwards = zel::playsBackwards(rng_.uniform(), s.reverse);
        const double wanted = (s.time + rng_.uniform() * s.timeSpray) * 0.001 * sampleRate;
        // While writing, the whole line counts: after a reset it holds silence, the delay's quiet past. Frozen,
        // only what was written since the reset does.
        const double captured = s.freeze ? line_.filled() : line_.capacity();
        const zel::RingFit fit =
            zel::fitGrainInRing(wanted, ratio, length, backwards, s.freeze, captured, shortestGrain_);
        if (fit.length == 0) return;
        const double pos = zel::ringPositionBehind(line_.writeIndex(), fit.distance, line_.capacity());
        grains_.launch(*g, pos, backwards ? -ratio : ratio, fit.length, s.window);
        if (channels == 1)
            zel::placeMono(*g, s.norm);
        else
            zel::placeStereo(*g, rng_.uniform(), s.spread, s.norm);
    }

    const zel::WindowTable& windows_;
    int fadeSamples_;
    int shortestGrain_;
    float dcR_;
    float dcScale_;
    int sustainGlide_;
    zel::CaptureRing line_;
    bool frozen_ = false;  // the last block ran frozen

    zel::GrainPool grains_;
    zel::Xorshift32 rng_;
    LoopSide loopLeft_;
    LoopSide loopRight_;
    zel::Ramp makeUp_;
    zel::Ramp sustain_;
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(GranularDelay)
