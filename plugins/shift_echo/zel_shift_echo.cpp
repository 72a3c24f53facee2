// ZEL Shift Echo: a stereo feedback delay with a single-sideband frequency shifter in it. Each pass round the
// loop can move the whole spectrum by the same number of hertz (the barber-pole spiral), or the shifter sits on
// the loop's input or on its output. One LFO moves the shift and, through a leaky integrator, bends the delay
// time like tape; all-passes smear the repeats; a high-pass and a one-pole low-pass keep the loop in check; and
// optional anti-reflect filters stop a shift from folding content across 0 Hz or half the sample rate.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "shift_echo_side.h"
#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kShiftParam,
    kFineParam,
    kSidebandParam,
    kDelayParam,
    kFeedbackParam,
    kCrossParam,
    kDiffuseParam,
    kDampingParam,
    kLowCutParam,
    kAntiReflectParam,
    kShiftPathParam,
    kMirrorParam,
    kInputParam,
    kWidthParam,
    kLfoRateParam,
    kLfoDepthParam,
    kLfoShapeParam,
    kWobbleParam,
    kMixParam,
    kOutputParam,
    kNumParams
};

enum ShiftPath { kFeedbackPath, kInputPath, kOutputPath };
enum InputMode { kStereoInput, kMonoInput };
enum LfoShape { kSine, kTriangle, kSawDown, kSquare, kRandom };

constexpr const char* kPathNames[] = {"Feedback", "Input", "Output"};
constexpr const char* kInputNames[] = {"Stereo", "Mono"};
constexpr const char* kShapeNames[] = {"Sine", "Triangle", "Saw Down", "Square", "Random"};

// The Shift dial is fine near zero, where the slow spirals live.
constexpr float kShiftValues[] = {-5000.0f, -1000.0f, -100.0f, -10.0f, 0.0f, 10.0f, 100.0f, 1000.0f, 5000.0f};
constexpr float kShiftPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
constexpr float kDelayValues[] = {0.1f, 1.0f, 10.0f, 100.0f, 1000.0f, 2000.0f};
constexpr float kDelayPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 4.3f};
constexpr float kDampValues[] = {200.0f, 2000.0f, 8000.0f, 20000.0f};
constexpr float kDampPositions[] = {0.0f, 1.0f, 1.6f, 2.0f};
constexpr float kRateValues[] = {0.01f, 0.1f, 1.0f, 10.0f};
constexpr float kRatePositions[] = {0.0f, 1.0f, 2.0f, 3.0f};
constexpr float kDepthValues[] = {0.0f, 1.0f, 10.0f, 100.0f, 1000.0f};
constexpr float kDepthPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};

constexpr float kMaxDelaySeconds = 2.1f;
constexpr float kMinReadDelay = 5.0f;  // frames; the Hermite read needs two frames either side
constexpr float kDiffusionTimes[kAllpassCount] = {5.0f, 7.3f, 11.1f, 16.9f};  // ms at Diffuse 0, x3 at 100
constexpr float kRightDiffusion = 1.03f;
constexpr int kPrimePasses = 5;   // how many times their whole length a new set of all-passes is run up to date
constexpr int kPrimeBudget = 16;  // frames of that a block runs for each of its own
// A change of Diffuse: the two sets are heard out for this long, then crossfaded over this long; the powers that
// keep the fade's level follow with this time constant.
constexpr float kFadeListenSeconds = 0.01f;
constexpr float kFadeSeconds = 0.03f;
constexpr float kFadePowerSeconds = 0.01f;
constexpr std::uint32_t kLfoSeed = 0x5ec0de11u;
constexpr float kLowCutOff = 20.0f;  // Hz: the Low Cut's bottom, where it is off

class ShiftEcho : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Shift Echo";
    static constexpr const char* kPath = "plugins/shift_echo/zel_shift_echo";
    static constexpr unsigned kVersion = 0x00010001;

    // Each over the block: Damping and Low Cut evenly in pitch, the trim as a gain. The sidebands are worked out
    // from Sideband and Mirror as they glide, the wobble's depth from Wobble. The rows that switch: Delay glides
    // over 50 ms of its own, as tape does; a change of Diffuse crossfades to a second set of all-passes; Mix
    // reaches the sound through its equal-power pair of gains, which glide over the block; LFO Rate is a rate.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Shift", "Hz", {-5000.0f, 5000.0f, 0.0f}, zel::showShiftHz,
                        "Frequency shift of every partial, -5000 to 5000 Hz; the dial is fine near zero. Default = 0")
            .mapped(kShiftValues, kShiftPositions)
            .glides(),
        zel::floatParam("Fine", "Hz", {-10.0f, 10.0f, 0.0f}, "%+.2f Hz",
                        "Added to Shift; the slow barber-pole lives here. -10 to 10 Hz. Default = 0")
            .glides(),
        zel::floatParam("Sideband", "%", {-100.0f, 100.0f, 100.0f}, "%+.0f %%",
                        "+100 shifts the way Shift says, -100 the other way, 0 both at once (ring modulation). "
                        "Default = 100")
            .glides(),
        zel::floatParam("Delay", "ms", {0.1f, 2000.0f, 250.0f}, zel::switchAt(10.0f, "%.2f ms", "%.0f ms"),
                        "The loop's delay, 0.1 to 2000 ms; live moves bend like tape. Default = 250")
            .mapped(kDelayValues, kDelayPositions)
            .switched(),
        zel::percentParam("Feedback", 50.0f,
                          "Loop gain, soft-clipped; 100 sustains. Default = 50")
            .glides(),
        zel::percentParam("Cross", 0.0f,
                          "How much of each side's return feeds the other side; 100 is ping-pong. Default = 0")
            .glides(),
        zel::percentParam("Diffuse", 0.0f,
                          "Allpass smear inside the loop: a little softens each repeat, a lot makes a wash. 0 = off. "
                          "Default = 0")
            .switched(),
        zel::floatParam("Damping", "Hz", {200.0f, 20000.0f, 8000.0f}, "%.0f Hz",
                        "Low-pass inside the loop. 200 to 20000 Hz. Default = 8000")
            .mapped(kDampValues, kDampPositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("Low Cut", "Hz", {20.0f, 2000.0f, 40.0f}, "%.0f Hz",
                        "High-pass inside the loop; off at 20 Hz. 20 to 2000 Hz. Default = 40")
            .mapped(zel::kLowEdgeValues, zel::kLowEdgePositions)
            .glides(zel::GlideIn::log2),
        zel::boolParam("Anti Reflect", false,
                       "Removes what a downward shift would push below 0 Hz (or an upward one above half the sample "
                       "rate) instead of letting it fold back. Clean for a single shift; in a feedback spiral it "
                       "empties the loop pass by pass. Default = Off"),
        zel::intParam("Shift Path", kFeedbackPath, kPathNames,
                      "Where the shifter sits. Feedback: first echo clean, then the spiral. Input: every echo "
                      "shifted, one more each pass. Output: every echo shifted once. Default = Feedback"),
        zel::percentParam("Mirror", 0.0f,
                          "Turns the right side's sideband towards the opposite direction: 100 makes the right shift "
                          "the other way. Default = 0")
            .glides(),
        zel::intParam("Input", kStereoInput, kInputNames,
                      "Mono sums the two channels before the loop, so Mirror and Cross start from the same signal. "
                      "Default = Stereo"),
        zel::percentParam("Width", 100.0f,
                          "Stereo width of the wet signal; 0 folds it to mono, the dry is untouched. Default = 100")
            .glides(),
        zel::floatParam("LFO Rate", "Hz", {0.01f, 10.0f, 0.1f}, "%.2f Hz", "0.01 to 10 Hz. Default = 0.1")
            .mapped(kRateValues, kRatePositions)
            .switched(),
        zel::floatParam("LFO Depth", "Hz", {0.0f, 1000.0f, 0.0f}, "%.1f Hz",
                        "LFO on the shift, this many hertz each way. 0 to 1000. Default = 0")
            .mapped(kDepthValues, kDepthPositions)
            .glides(),
        zel::intParam("LFO Shape", kSine, kShapeNames,
                      "Sine, Triangle, Saw Down, Square, Random (sample-and-hold, slewed). Default = Sine"),
        zel::percentParam("Wobble", 0.0f,
                          "The LFO on the delay time, as pitch wobble: tape flutter low, chorus in the middle, about "
                          "5 % at 100. Default = 0")
            .glides(),
        zel::mixParam(50.0f, "Dry/wet, equal power; at 0 the input passes through untouched. Default = 50")
            .switched(),
        zel::outputParam("Wet trim. -24 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
    };
    static constexpr auto kGlidedRows = zel::glidedRows(kParams);  // stepped every sample

    explicit ShiftEcho(FMOD_DSP_STATE* s) : Effect(s, kParams), delayFrames_(ringFrames(sampleRate)) {
        if (delay_.allocate(state, kPath, static_cast<std::size_t>(delayFrames_) * kSides))
            allpassBlock_.allocate(state, kPath, std::size_t{kSides} * kDiffusionSets * kAllpassCount * kAllpassSize);
        // The sides get their all-pass buffers only out of memory FMOD actually gave.
        if (allpassBlock_.ok())
            for (int k = 0; k < kSides; ++k)
                for (int set = 0; set < kDiffusionSets; ++set)
                    for (int a = 0; a < kAllpassCount; ++a)
                        sides_[k].allpasses[set][a].buffer =
                            allpassBlock_.data() +
                            static_cast<std::size_t>((k * kDiffusionSets + set) * kAllpassCount + a) * kAllpassSize;
        const float glideFrames = sampleRate * 0.05f;
        delayGlideCoef_ = glideFrames > 1.0f ? std::exp(-1.0f / glideFrames) : 0.0f;
        const float slewFrames = sampleRate * 0.010000001f;
        lfoSlewCoef_ = slewFrames > 1.0f ? std::exp(-1.0f / slewFrames) : 0.0f;
        fadeListen_ = std::max(static_cast<int>(kFadeListenSeconds * sampleRate), 1);
        fadeFrames_ = std::max(static_cast<int>(kFadeSeconds * sampleRate), 1);
        fadeCoef_ = zel::onePoleCoef(kFadePowerSeconds, sampleRate);
    }

    bool allocated() const { return delay_.ok() && allpassBlock_.ok(); }
    bool hasTail() const { return tail_.active(); }

    void resetMixerState() {
        delay_.clear();
        allpassBlock_.clear();
        writeIndex_ = 0;
        loopLengths_.clear();
        for (Side& side : sides_) side.clear();
        pairs_ = zel::HilbertLanes{};
        oscPhase_ = oscAt_ = 0.0;
        oscCos_ = 1.0f;
        oscSin_ = 0.0f;
        lfoPhase_ = 0.0;
        lfoTarget_ = lfoValue_ = wobble_ = 0.0f;
        lfoRng_.seed(kLfoSeed);
        tail_.clear();
        live_ = 0;
        priming_ = fading_ = false;

        const Settings s = settings();
        dryRamp_.snap(s.mix.dry);
        wetRamp_.snap(s.mix.wet);
        lowCutShare_.snap(s.lowCutHz > kLowCutOff ? 1.0f : 0.0f);
        // The loop starts at its full length, the diffusion's share already taken off: no glide on the first block.
        const Diffusion diffusion = diffusionFor(s.diffuse);
        delaySmoothed_ = delayTarget(s, diffusion.delay);
        tune(live_, diffusion);
    }

    void process(const zel::EffectIo& io) {
        const Settings s = settings();
        const int frames = static_cast<int>(io.frames);
        const bool stereo = io.channels >= 2;

        moveDiffusion(diffusionFor(s.diffuse), stereo ? 2 : 1, frames);
        const int diffusionDelay = sets_[live_].delay;

        dryRamp_.setTarget(s.mix.dry, frames);
        wetRamp_.setTarget(s.mix.wet, frames);
        aimLowCut(s.lowCutHz > kLowCutOff, frames);

        Block b;
        b.delayTarget = delayTarget(s, diffusionDelay);
        b.filters = LoopFilters{lowCutShare_.current, lowCutCoefs(glides[kLowCutParam].current),
                                dampCoef(glides[kDampingParam].current)};
        decideAntiReflect(s.antiReflect, s.lfoShape);
        setSidebandGains(b);
        glideValues(b);
        b.gliding = lowCutShare_.moving() || dryRamp_.moving() || wetRamp_.moving() || glides.anyMoving();
        b.lfoStep = s.lfoRate / sampleRate;
        // The LFO's value matters only while it moves the shift or the delay; its phase and draws run on regardless.
        const zel::Ramp& depth = glides[kLfoDepthParam];
        const zel::Ramp& wobble = glides[kWobbleParam];
        b.lfoHeard = depth.current != 0.0f || depth.target != 0.0f || wobble.current != 0.0f || wobble.target != 0.0f;

        const float wetPeak = stereo ? render<2>(io, s, b) : render<1>(io, s, b);
        if (priming_) primeBehind_ += frames;  // the history still to run has grown by the block

        const float seconds = (static_cast<float>(diffusionDelay) / sampleRate + s.delayMs * 0.001f) * 2.0f + 0.5f;
        tail_.update(!io.silent, wetPeak, seconds, sampleRate, frames);
    }

private:
    // What a block derives from its parameter snapshot.
    struct Settings {
        float delayMs;
        float diffuse;
        float lowCutHz;
        bool antiReflect;
        int path;
        bool monoInput;
        float lfoRate;
        int lfoShape;
        zel::MixGains mix;
    };

    // What the frames of one block share. While a glide moves they step with it frame by frame (stepGlides);
    // otherwise they hold for the block.
    struct Block {
        float delayTarget;  // frames
        LoopFilters filters;
        Sidebands gains[kSides];
        Sidebands loopGains[kSides];
        float shift;        // Shift + Fine, Hz
        float depth;        // LFO Depth, Hz
        float wobbleDepth;  // the largest pitch bend, 0.05 at Wobble 100
        float feedback;
        float cross;
        float width;
        float dry;
        float wet;  // with the trim
        bool gliding;
        float lfoStep;
        bool lfoHeard;
    };

    Settings settings() const {
        const auto p = takeSnapshot();
        Settings s;
        s.delayMs = p.get(kDelayParam);
        s.diffuse = p.get(kDiffuseParam) * 0.01f;
        s.lowCutHz = p.get(kLowCutParam);
        s.antiReflect = p.getBool(kAntiReflectParam);
        s.path = p.getInt(kShiftPathParam);
        s.monoInput = p.getInt(kInputParam) == kMonoInput;
        s.lfoRate = p.get(kLfoRateParam);
        s.lfoShape = p.getInt(kLfoShapeParam);
        s.mix = zel::equalPowerMix(p.get(kMixParam));
        return s;
    }

    // The ring holds 2.1 s, the longest Delay with room for the wobble and the read's neighbours.
    static int ringFrames(float sampleRate) {
        const float frames = sampleRate * kMaxDelaySeconds + 0.5f;
        // At least room for the shortest read at absurdly low rates; absurdly high ones FMOD refuses anyway.
        return frames < 64.0f ? 64 : (frames > 1.0e9f ? 1000000000 : static_cast<int>(frames));
    }

    // The all-pass lengths of both sides (the right's 3 % longer), their gain, and the delay they add to the
    // loop, which the loop's own delay gives back so that the echoes keep their spacing. Off, the return passes
    // plain and adds nothing.
    struct Diffusion {
        bool on = false;
        std::uint32_t lengths[kSides][kAllpassCount]{};
        int delay = 0;
        float gain = 0.0f;

        bool soundsLike(const Diffusion& o) const {
            if (on != o.on) return false;
            if (!on) return true;
            for (int k = 0; k < kSides; ++k)
                for (int a = 0; a < kAllpassCount; ++a)
                    if (lengths[k][a] != o.lengths[k][a]) return false;
            return gain == o.gain;
        }
    };

    Diffusion diffusionFor(float d) const {
        Diffusion r;
        if (!(d > 0.0f)) return r;
        r.on = true;
        const float scale = 2.0f * d + 1.0f;
        for (int k = 0; k < kSides; ++k)
            for (int a = 0; a < kAllpassCount; ++a) {
                const float ms = scale * kDiffusionTimes[a] * (k == 0 ? 1.0f : kRightDiffusion);
                int n = static_cast<int>(ms * 0.001f * sampleRate + 0.5f);
                n = n < 1 ? 1 : (n > kMaxAllpassLength ? kMaxAllpassLength : n);
                r.lengths[k][a] = static_cast<std::uint32_t>(n);
            }
        for (int a = 0; a < kAllpassCount; ++a) r.delay += static_cast<int>(r.lengths[0][a]);
        const float g = 3.0f * d;
        r.gain = (g > 1.0f ? 1.0f : g) * 0.65f;
        return r;
    }

    void tune(int set, const Diffusion& diffusion) {
        sets_[set] = diffusion;
        if (diffusion.on)
            for (int k = 0; k < kSides; ++k)
                for (int a = 0; a < kAllpassCount; ++a) sides_[k].allpasses[set][a].length = diffusion.lengths[k][a];
    }

    // A Diffuse that sounds different (other lengths or gain, or switched in or out) tunes the other set, runs it
    // up to date (below), and crossfades to it; a change that comes meanwhile waits for it to finish.
    void moveDiffusion(const Diffusion& want, int sides, int frames) {
        if (priming_) {
            primeDiffusion(sides, frames);
            return;
        }
        if (fading_ || want.soundsLike(sets_[live_])) return;
        const int next = 1 - live_;
        tune(next, want);
        if (!want.on) {  // the plain return needs nothing run up
            startFade();
            return;
        }
        const float added = static_cast<float>(want.delay - sets_[live_].delay);
        const float readNow = std::max(delaySmoothed_ - added, kMinReadDelay);
        int span = 0;
        for (int k = 0; k < kSides; ++k) {
            int sideSpan = 0;
            for (Allpass& a : sides_[k].allpasses[next]) {
                std::fill(a.buffer, a.buffer + kAllpassSize, 0.0f);
                a.index = 0;
                sideSpan += static_cast<int>(a.length);
            }
            span = std::max(span, sideSpan);
        }
        primeBehind_ = std::min(span * kPrimePasses, delayFrames_ - static_cast<int>(readNow) - 4);
        primeBehind_ = std::max(std::min(primeBehind_, LoopLengths::kReach), 0);
        priming_ = true;
        primeDiffusion(sides, frames);
    }

    // Runs the incoming set's all-passes, from silence, over what the loop has returned, from a few times their
    // whole length back up to the present, each frame read where the loop would have read it with them in (its
    // length then, less their own delay): what they start from has died away by then (five times their length is
    // some twelve passes round the longest, and the loudest gain, 0.65, leaves 44 dB below where it started), and
    // they sound as if they had always been in the loop. Read from one fixed point instead, they met a wobbling
    // read out of step (clicks ten times the program's steps, dips of 10 to 19 dB). Each block runs up to
    // kPrimeBudget frames of that history for each of its own, so a change is in within some 40 ms at any rate
    // and never costs one block much more than the rest.
    void primeDiffusion(int sides, int frames) {
        const int next = 1 - live_;
        const int run = std::min(primeBehind_, kPrimeBudget * frames);
        const float own = static_cast<float>(sets_[next].delay);
        for (int m = primeBehind_; m > primeBehind_ - run; --m) {
            int then = static_cast<int>(writeIndex_) - m;  // the write index m frames ago
            if (then < 0) then += delayFrames_;
            const float read = std::max(loopLengths_.ago(m, sets_[live_].delay) - own, kMinReadDelay);
            for (int k = 0; k < sides; ++k) {
                const float r = zel::hermiteDelayRead(delay_.data() + k, delayFrames_, then, read, kSides);
                sides_[k].diffuse(next, r, sets_[next].gain);
            }
        }
        primeBehind_ -= run;
        if (primeBehind_ == 0) {
            priming_ = false;
            startFade();
        }
    }

    // The incoming set goes into the loop: its read moves by the difference of the two sets' delays, so that the
    // loop keeps its length, while the outgoing set reads on where it did until it has faded out.
    void startFade() {
        const int was = live_;
        live_ = 1 - live_;
        const float before = delaySmoothed_;
        const float added = static_cast<float>(sets_[live_].delay - sets_[was].delay);
        delaySmoothed_ = std::max(delaySmoothed_ - added, kMinReadDelay);
        fadeOffset_ = before - delaySmoothed_;
        for (Side& side : sides_) side.fade.clear();
        fading_ = true;
        fadeAt_ = 0;
    }

    // One set's return for side k from what was read of it, `r`: through the set's all-passes when it is on.
    float diffusedReturn(int k, int set, float r) {
        return sets_[set].on ? sides_[k].diffuse(set, r, sets_[set].gain) : r;
    }

    // The incoming set's share of the crossfade at the next frame: none while the two sides' powers are first
    // measured, then rising in an S over the fade.
    float stepFade() {
        ++fadeAt_;
        if (fadeAt_ <= fadeListen_) return 0.0f;
        const int into = fadeAt_ - fadeListen_;
        if (into >= fadeFrames_) {
            fading_ = false;
            return 1.0f;
        }
        return zel::smoothstep(static_cast<float>(into) / static_cast<float>(fadeFrames_));
    }

    // The smoothed loop delay's aim in frames: Delay less the diffusion's share, held where the read stays valid.
    float delayTarget(const Settings& s, int diffusionDelay) const {
        const float t = s.delayMs * 0.001f * sampleRate - static_cast<float>(diffusionDelay);
        const float top = static_cast<float>(delayFrames_ - 8);
        return t < kMinReadDelay ? kMinReadDelay : (t < top ? t : top);
    }

    // Damping and Low Cut glide in log2 hertz over a block; their coefficients are recomputed only while they move.
    float dampCoef(float log2Hz) const { return zel::lowpassCoef(std::exp2(log2Hz), sampleRate); }
    zel::SvfCoefs lowCutCoefs(float log2Hz) const {
        return zel::SvfCoefs::forCutoff(std::exp2(log2Hz), zel::kButterworthK, kLowCutOff, sampleRate);
    }

    // From the shift at the block's start: the LFO where it stands, the glides where they start.
    void decideAntiReflect(bool enabled, int lfoShape) {
        const float v = lfoAt(lfoShape, static_cast<float>(lfoPhase_));
        const float shiftHz = v * glides[kLfoDepthParam].current + shiftNow();
        for (int k = 0; k < kSides; ++k)
            sides_[k].decideAntiReflect(enabled, shiftHz, Sidebands::forBalance(sidebandNow(k)), sampleRate);
    }

    // Shift + Fine in hertz, where their glides stand.
    float shiftNow() const { return glides[kShiftParam].current + glides[kFineParam].current; }

    // Side k's sideband balance (+1 up, -1 down) where the glides stand: Mirror turns the right side's around.
    float sidebandNow(int k) const {
        const float sideband = glides[kSidebandParam].current * 0.01f;
        return k == 0 ? sideband : (1.0f - glides[kMirrorParam].current * 0.01f * 2.0f) * sideband;
    }

    void setSidebandGains(Block& b) const {
        for (int k = 0; k < kSides; ++k) {
            b.gains[k] = Sidebands::forBalance(sidebandNow(k));
            b.loopGains[k] = b.gains[k].inLoop();
        }
    }

    // The frame's values where the glides stand.
    void glideValues(Block& b) const {
        b.shift = shiftNow();
        b.depth = glides[kLfoDepthParam].current;
        const float wobble = glides[kWobbleParam].current * 0.01f;
        b.wobbleDepth = wobble * wobble * 0.05f;
        b.feedback = glides[kFeedbackParam].current * 0.01f;
        b.cross = glides[kCrossParam].current * 0.01f;
        b.width = glides[kWidthParam].current * 0.01f;
        b.dry = dryRamp_.current;
        b.wet = wetRamp_.current * glides[kOutputParam].current;
        b.filters.lowCutShare = lowCutShare_.current;
    }

    // One frame on: every glide steps, and the sideband gains and loop filters follow those that move.
    void stepGlides(Block& b) {
        zel::Ramp& damping = glides[kDampingParam];
        zel::Ramp& lowCut = glides[kLowCutParam];
        const bool sidebandsMove = glides[kSidebandParam].moving() || glides[kMirrorParam].moving();
        const bool dampingMoves = damping.moving();
        const bool lowCutMoves = lowCut.moving();
        for (int param : kGlidedRows) glides[param].next();
        dryRamp_.next();
        wetRamp_.next();
        lowCutShare_.next();
        if (sidebandsMove) setSidebandGains(b);
        if (dampingMoves) b.filters.dampCoef = dampCoef(damping.current);
        if (lowCutMoves) b.filters.lowCut = lowCutCoefs(lowCut.current);
        glideValues(b);
    }

    // The per-sample frame, for one side (a mono input) or two.
    template <int Sides>
    float render(const zel::EffectIo& io, const Settings& s, Block& b) {
        float wetPeak = 0.0f;
        for (unsigned f = 0; f < io.frames; ++f) {
            const float in[kSides] = {zel::readableSample(io.input(f, 0)),
                                      Sides == 2 ? zel::readableSample(io.input(f, 1)) : 0.0f};

            if (b.gliding) stepGlides(b);
            const float v = stepLfo(s.lfoShape, b.lfoStep, b.lfoHeard);
            turnOscillator(v, b.depth, b.shift);
            const float delay = readDelay(b.delayTarget, v, b.wobbleDepth);
            loopLengths_.note(delay, sets_[live_].delay);

            // Each side's return: the echo heard and the signal fed back, as the Shift Path places the shifter.
            float echo[kSides] = {0.0f, 0.0f};
            float loop[kSides] = {0.0f, 0.0f};
            const bool fading = fading_;
            const float share = fading ? stepFade() : 0.0f;
            const zel::Lanes live = readReturns(delay);
            const zel::Lanes faded = fading ? readReturns(std::max(delay + fadeOffset_, kMinReadDelay)) : live;
            for (int k = 0; k < Sides; ++k) {
                Side& side = sides_[k];
                float r = diffusedReturn(k, live_, live[k]);
                if (fading) r = side.fade.mix(diffusedReturn(k, 1 - live_, faded[k]), r, share, fadeCoef_);
                echo[k] = loop[k] = side.filterReturn(r, b.filters);
            }
            if (s.path == kOutputPath) shiftSides<Sides>(sides_, pairs_, echo, oscCos_, oscSin_, b.gains);
            if (s.path == kFeedbackPath) shiftSides<Sides>(sides_, pairs_, loop, oscCos_, oscSin_, b.loopGains);

            feedLoop<Sides>(loop, in, s, b);

            float w0 = echo[0];
            float w1 = Sides == 2 ? echo[1] : w0;
            if (Sides == 2) narrow(w0, w1, b.width);
            const float a0 = std::fabs(w0);
            const float a1 = std::fabs(w1);
            wetPeak = a0 > wetPeak ? a0 : wetPeak;
            wetPeak = a1 > wetPeak ? a1 : wetPeak;

            writeFrame(io, f, in[0], Sides == 2 ? in[1] : in[0], w0, w1, b.dry, b.wet);
        }
        return wetPeak;
    }

    // Both sides' returns `delay` frames back (side k in lane k).
    zel::Lanes readReturns(float delay) const {
        const float top = static_cast<float>(delayFrames_ - 8);
        return zel::hermiteDelayReadStereo(delay_.data(), delayFrames_, static_cast<int>(writeIndex_),
                                           delay < top ? delay : top);
    }

    // The LFO at its phase; the Random shape glides towards a level drawn once per cycle.
    float lfoAt(int shape, float p) const {
        switch (shape) {
            case kTriangle: return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
            case kSawDown: return 1.0f - 2.0f * p;
            case kSquare: return p < 0.5f ? 1.0f : -1.0f;
            case kRandom: return lfoValue_;
            default: return std::sin(6.2831855f * p);
        }
    }

    // A new random level every cycle, whatever the shape, so that switching to Random finds one waiting.
    float stepLfo(int shape, float increment, bool heard) {
        if (shape == kRandom) lfoValue_ = zel::flushTiny(lfoTarget_ + (lfoValue_ - lfoTarget_) * lfoSlewCoef_);
        const float v = heard ? lfoAt(shape, static_cast<float>(lfoPhase_)) : 0.0f;
        lfoPhase_ += static_cast<double>(increment);
        if (lfoPhase_ >= 1.0) {
            lfoPhase_ -= 1.0;
            lfoTarget_ = lfoRng_.bipolar();
        }
        return v;
    }

    // The shifter's oscillator turns at the shift swept by the LFO. A phase that stands still (no shift at all)
    // keeps its cosine and sine.
    void turnOscillator(float v, float depth, float shift) {
        oscPhase_ += static_cast<double>(v * depth + shift) / static_cast<double>(sampleRate);
        if (oscPhase_ >= 1.0) oscPhase_ -= 1.0;
        if (oscPhase_ < 0.0) oscPhase_ += 1.0;
        if (oscPhase_ != oscAt_) {
            oscAt_ = oscPhase_;
            const float angle = static_cast<float>(6.283185307179586 * oscPhase_);
            oscCos_ = std::cos(angle);
            oscSin_ = std::sin(angle);
        }
    }

    // The read position: the loop delay gliding to its target over 50 ms, so that moving Delay bends the pitch like
    // tape, plus the wobble. The wobble follows the LFO's integral, so its rate of change (the pitch bend) follows the
    // LFO itself, at most the wobble depth; the 2-s leak keeps the offset from drifting away.
    float readDelay(float target, float v, float wobbleDepth) {
        wobble_ = zel::flushTiny(wobble_ + v * wobbleDepth / sampleRate - wobble_ / (2.0f * sampleRate));
        delaySmoothed_ = target + (delaySmoothed_ - target) * delayGlideCoef_;
        const float swing = delaySmoothed_ * 0.5f;
        float offset = wobble_ * sampleRate;
        offset = offset < -swing ? -swing : (offset > swing ? swing : offset);
        const float d = delaySmoothed_ + offset;
        const float top = static_cast<float>(delayFrames_ - 8);
        return d < kMinReadDelay ? kMinReadDelay : (d > top ? top : d);
    }

    // The loop's high-pass is off at its bottom, but it does not drop out at once when it glides there: even at
    // 20 Hz it turns the phase of the bass, and the return without it stepped away from the return with it (a
    // click two to five times the program's steps). It fades out over the block instead, and in likewise. Off
    // for a whole block, it starts clean when it is next turned up.
    void aimLowCut(bool on, int frames) {
        lowCutShare_.setTarget(on ? 1.0f : 0.0f, frames);
        if (!lowCutShare_.moving() && lowCutShare_.current == 0.0f)
            for (Side& side : sides_) side.lowCut.reset();
    }

    // Cross-feed, then the writes: the feedback plus this side's input (both sides take the mid with Input Mono),
    // shifted here on the Input path, soft-clipped into the ring.
    template <int Sides>
    void feedLoop(const float (&loop)[kSides], const float (&in)[kSides], const Settings& s, const Block& b) {
        const float cross = b.cross;
        float back[kSides] = {loop[0], loop[1]};
        float sideIn[kSides] = {in[0], in[1]};
        if (Sides == 2) {
            if (cross > 0.0f) {
                back[0] = (1.0f - cross) * loop[0] + cross * loop[1];
                back[1] = (1.0f - cross) * loop[1] + cross * loop[0];
            }
            if (s.monoInput) sideIn[0] = sideIn[1] = (in[0] + in[1]) * 0.5f;
        }
        float* slot = delay_.data() + static_cast<std::size_t>(writeIndex_) * kSides;
        float y[kSides] = {};
        for (int k = 0; k < Sides; ++k) y[k] = b.feedback * back[k] + sideIn[k];
        if (s.path == kInputPath) shiftSides<Sides>(sides_, pairs_, y, oscCos_, oscSin_, b.loopGains);
        for (int k = 0; k < Sides; ++k) slot[k] = zel::softClip(y[k]);
        if (++writeIndex_ == static_cast<std::uint32_t>(delayFrames_)) writeIndex_ = 0;
    }

    // Width narrows the wet pair towards its mid.
    void narrow(float& w0, float& w1, float width) {
        if (width < 1.0f) {
            const float mid = (w0 + w1) * 0.5f;
            const float side = (w0 - w1) * 0.5f * width;
            w0 = mid + side;
            w1 = mid - side;
        }
    }

    // Dry plus the wet at gain g (the trim in it) on the first two channels, the dry alone above them. With no wet
    // gain at all the input passes unchanged.
    void writeFrame(const zel::EffectIo& io, unsigned f, float xL, float xR, float w0, float w1, float dry, float g) {
        float* out = io.out + static_cast<std::size_t>(f) * static_cast<std::size_t>(io.channels);
        if (!(g == 0.0f)) {
            out[0] = xL * dry + w0 * g;
            if (io.channels >= 2) out[1] = xR * dry + w1 * g;
            for (int c = 2; c < io.channels; ++c) out[c] = zel::readableSample(io.input(f, c)) * dry;
        } else {
            for (int c = 0; c < io.channels; ++c) out[c] = zel::readableSample(io.input(f, c));
        }
    }

    int delayFrames_;
    zel::Buffer<float> delay_;         // stereo frames, interleaved
    zel::Buffer<float> allpassBlock_;  // side 0's two sets of four all-pass buffers, then side 1's
    std::uint32_t writeIndex_ = 0;
    Side sides_[kSides];
    zel::HilbertLanes pairs_{};  // the shifter's 90-degree pairs, side k in lane k
    double oscPhase_ = 0.0;
    double oscAt_ = 0.0;  // the phase oscCos_ and oscSin_ belong to
    float oscCos_ = 1.0f;
    float oscSin_ = 0.0f;
    double lfoPhase_ = 0.0;
    float lfoTarget_ = 0.0f;
    float lfoSlewCoef_ = 0.0f;
    float lfoValue_ = 0.0f;
    float wobble_ = 0.0f;  // seconds
    zel::Xorshift32 lfoRng_;
    zel::Ramp dryRamp_;      // the equal-power pair of Mix
    zel::Ramp wetRamp_;
    zel::Ramp lowCutShare_;  // how much of the return passes the loop's high-pass: 1 on, 0 off
    Diffusion sets_[kDiffusionSets];  // what each side's two sets of all-passes are tuned to
    int live_ = 0;                    // the set in the loop; while a change crossfades, the one coming in
    bool priming_ = false;            // the other set is being run up to date
    int primeBehind_ = 0;             // frames of the loop's history it has still to run
    LoopLengths loopLengths_;         // where the loop read that history
    bool fading_ = false;
    int fadeAt_ = 0;           // frames into the crossfade
    float fadeOffset_ = 0.0f;  // how much further back than the live set the outgoing one reads
    int fadeListen_ = 1;       // frames the two sides are heard out before the fade
    int fadeFrames_ = 1;
    float fadeCoef_ = 1.0f;  // how fast the fade's power measures follow
    float delayGlideCoef_ = 0.0f;
    float delaySmoothed_ = kMinReadDelay;  // frames
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(ShiftEcho)
