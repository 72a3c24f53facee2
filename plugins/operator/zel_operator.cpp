// ZEL Operator: a four-operator FM patch with eight routings, played by up to four copies of the whole patch
// at chord intervals, fanned across the front. Each operator has a ratio, a level (a carrier's loudness or a
// modulator's index) and its own decay; the voices share a raised-cosine swell and an exponential release,
// and a slow seeded wander moves every operator's level.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kFrequencyParam,
    kScaleParam,
    kKeyParam,
    kGlideParam,
    kAlgorithmParam,
    kFeedbackParam,
    kMotionParam,
    kFirstOpParam,  // Op 1 Ratio, Op 1 Level, Op 1 Decay, then the same for operators 2 to 4
    kVoicesParam = kFirstOpParam + 12,
    kChordParam,
    kDetuneParam,
    kSpreadParam,
    kGateParam,
    kAttackParam,
    kReleaseParam,
    kToneParam,
    kLevelParam,
    kFormatParam,
    kLfeLevelParam,
    kNumParams
};

constexpr int kNumOps = 4;
constexpr int kNumVoices = 4;
constexpr int kRatioOffset = 0;  // offsets within an operator's three parameters
constexpr int kLevelOffset = 1;
constexpr int kDecayOffset = 2;
constexpr int opParam(int op, int which) { return kFirstOpParam + op * 3 + which; }

// ---- Parameter table ----------------------------------------------------------------------------------

constexpr float kRatioDefaults[kNumOps] = {1.0f, 2.0f, 2.76f, 1.0f};
constexpr float kLevelDefaults[kNumOps] = {100.0f, 35.0f, 50.0f, 30.0f};

constexpr float kFrequencyValues[] = {20.0f, 55.0f, 110.0f, 220.0f, 440.0f, 880.0f, 2000.0f};
constexpr float kFrequencyPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
constexpr float kRatioValues[] = {0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
constexpr float kRatioPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
constexpr float kDecayValues[] = {20.0f, 200.0f, 2000.0f, 20000.0f, 60000.0f};
constexpr float kDecayPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 3.5f};
constexpr float kReleaseValues[] = {0.0f, 100.0f, 1000.0f, 10000.0f, 20000.0f};
constexpr float kReleasePositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 3.5f};
constexpr float kToneValues[] = {200.0f, 2000.0f, 20000.0f};
constexpr float kTonePositions[] = {0.0f, 1.0f, 2.0f};

constexpr const char* kAlgorithmNames[] = {"Stack",          "Branch",          "Two Pairs",      "Three Into One",
                                           "One Into Three", "Stack And Sine",  "Pair And Sines", "Parallel"};
constexpr const char* kVoiceNames[] = {"1", "2", "3", "4"};

constexpr const char* kRatioNames[kNumOps] = {"Op 1 Ratio", "Op 2 Ratio", "Op 3 Ratio", "Op 4 Ratio"};
constexpr const char* kLevelNames[kNumOps] = {"Op 1 Level", "Op 2 Level", "Op 3 Level", "Op 4 Level"};
constexpr const char* kDecayNames[kNumOps] = {"Op 1 Decay", "Op 2 Decay", "Op 3 Decay", "Op 4 Decay"};
constexpr const char* kRatioDescs[kNumOps] = {
    "Operator 1's frequency as a multiple of Frequency, continuous. 0.25 to 16. Default = 1",
    "Operator 2's frequency as a multiple of Frequency, continuous. 0.25 to 16. Default = 2",
    "Operator 3's frequency as a multiple of Frequency, continuous (2.76: a struck bar's second mode). 0.25 to "
    "16. Default = 2.76",
    "Operator 4's frequency as a multiple of Frequency, continuous; Feedback acts on this operator. 0.25 to 16. "
    "Default = 1"};
constexpr const char* kLevelDescs[kNumOps] = {
    "Operator 1: a carrier's loudness, a modulator's index; square law, 50 % is a quarter, 100 % an index of 10 "
    "rad. Default = 100",
    "Operator 2: a carrier's loudness, a modulator's index; square law, 50 % is a quarter, 100 % an index of 10 "
    "rad. Default = 35",
    "Operator 3: a carrier's loudness, a modulator's index; square law, 50 % is a quarter, 100 % an index of 10 "
    "rad. Default = 50",
    "Operator 4: a carrier's loudness, a modulator's index; square law, 50 % is a quarter, 100 % an index of 10 "
    "rad. Default = 30"};
constexpr const char* kDecayDescs[kNumOps] = {
    "Operator 1's fall of 60 dB once the swell is done; 60000 holds. 20 to 60000 ms. Default = 60000",
    "Operator 2's fall of 60 dB once the swell is done; 60000 holds. 20 to 60000 ms. Default = 60000",
    "Operator 3's fall of 60 dB once the swell is done; 60000 holds. 20 to 60000 ms. Default = 60000",
    "Operator 4's fall of 60 dB once the swell is done; 60000 holds. 20 to 60000 ms. Default = 60000"};

// ---- Routings -----------------------------------------------------------------------------------------

// Operator n is bit n - 1. kMods[a][j]: the operators that modulate operator j + 1; only higher operators
// modulate lower ones, and operator 4 is modulated by nothing but itself (Feedback).
constexpr int kNumAlgorithms = 8;
constexpr int kMods[kNumAlgorithms][kNumOps] = {
    {2, 4, 8, 0},   // Stack: 4 -> 3 -> 2 -> 1
    {6, 0, 8, 0},   // Branch: 4 -> 3 -> 1 and 2 -> 1
    {2, 0, 8, 0},   // Two Pairs: 2 -> 1 and 4 -> 3
    {14, 0, 0, 0},  // Three Into One
    {8, 8, 8, 0},   // One Into Three
    {0, 4, 8, 0},   // Stack And Sine: 4 -> 3 -> 2, 1 alone
    {2, 0, 0, 0},   // Pair And Sines: 2 -> 1, 3 and 4 alone
    {0, 0, 0, 0},   // Parallel
};
constexpr int kCarriers[kNumAlgorithms] = {1, 1, 5, 1, 7, 3, 13, 15};

// kMods as multipliers, so the per-sample evaluation runs without branches: w[n][m] is 1 when operator
// m + 1 modulates operator n + 1.
struct Routing {
    float w[kNumOps][kNumOps];
};
constexpr Routing routingFor(int a) {
    Routing r{};
    for (int n = 0; n < kNumOps; ++n)
        for (int m = 0; m < kNumOps; ++m) r.w[n][m] = (kMods[a][n] >> m) & 1 ? 1.0f : 0.0f;
    return r;
}
constexpr Routing kRoutings[kNumAlgorithms] = {routingFor(0), routingFor(1), routingFor(2), routingFor(3),
                                               routingFor(4), routingFor(5), routingFor(6), routingFor(7)};

// ---- Constants of the sound ---------------------------------------------------------------------------

constexpr int kSineSize = 4096;
constexpr float kInvTwoPi = 0.15915494f;   // radians to cycles
constexpr float kMaxIndex = 10.0f;         // radians at Op Level 100 %
constexpr float kFeedbackRadians = 1.2f;   // self-modulation at Feedback 100 %
constexpr float kLevelCalibration = 0.39f; // 0 dB puts the default patch near -12 dBFS RMS per channel
constexpr float kLn1000 = 6.9077554f;      // a 60 dB fall
constexpr float kEnvFloor = 1e-4f;
constexpr float kHoldDecay = 60000.0f;
constexpr float kToneOff = 20000.0f;
constexpr float kLfeCutHz = 80.0f;
constexpr float kLfeFactor = 0.7f;
constexpr float kDcCornerHz = 10.0f;
constexpr uint32_t kStartPhaseSeed = 266512139u;

enum Stage { kStageIdle, kStageSwell, kStageDecay, kStageRelease };

// A slow seeded path through four points, one new point every 4 to 12 seconds.
struct MotionPath {
    zel::Xorshift32 rng;
    float points[4];
    double position;
    double period;
};

// One complete four-operator patch. Arrays hold operator n at entry n - 1.
struct Voice {
    double phase[kNumOps];        // cycles
    float increment[kNumOps];     // per-sample advance
    float incrementStep[kNumOps]; // its per-sample change towards the block's target
    float env[kNumOps];           // operator envelopes: scale an operator as carrier and as modulator
    float swellFrom[kNumOps];
    float swellPos, level, levelFrom;  // level: the voice envelope the loudness normaliser reads
    float angle;
    float fanFrom[zel::kMaxLayoutChannels];
    float fanMix, fanPos, fanStep;
    bool fanRising;
    int stage;
    bool fromDecay, wasActive, live;
    float fb1, fb2;  // operator 4's last two outputs
    zel::DcBlocker dc;
    zel::Svf tone;
    bool toneClear;
    float intervalLog;
    zel::Ramp indexRamp[2][kNumOps];  // algorithm slot x operator, radians
    zel::Ramp carrierGain[2][kNumOps];
    zel::Ramp pan[zel::kMaxLayoutChannels];
    MotionPath motion[kNumOps];
};

using Snapshot = zel::Snapshot<kNumParams>;

// Decay shows "Hold" at its top, where the operator no longer falls.
void decayText(char* valuestr, float value) {
    if (value >= kHoldDecay)
        zel::valueString(valuestr, "Hold");
    else
        zel::valueString(valuestr, "%.0f ms", static_cast<double>(value));
}

// The three rows of operator n.
constexpr zel::Param ratioRow(int n) {
    return zel::floatParam(kRatioNames[n], "", {0.25f, 16.0f, kRatioDefaults[n]}, "%.3f", kRatioDescs[n])
        .mapped(kRatioValues, kRatioPositions);
}
constexpr zel::Param levelRow(int n) {
    return zel::floatParam(kLevelNames[n], "%", {0.0f, 100.0f, kLevelDefaults[n]}, "%.0f %%", kLevelDescs[n]);
}
constexpr zel::Param decayRow(int n) {
    return zel::floatParam(kDecayNames[n], "ms", {20.0f, 60000.0f, 60000.0f}, decayText, kDecayDescs[n])
        .mapped(kDecayValues, kDecayPositions);
}

// One sine cycle with its first point repeated at the end, for the oscillators' interpolated reads. The same in
// every instance, so built once for the library, on the first create.
const float* sharedSine() {
    static const auto table = [] {
        struct Table {
            float points[kSineSize + 1];
        } t{};
        for (int i = 0; i <= kSineSize; ++i)
            t.points[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * (i % kSineSize) / kSineSize));
        return t;
    }();
    return table.points;
}

class Operator : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Operator";
    static constexpr const char* kPath = "plugins/operator/zel_operator";
    static constexpr unsigned kVersion = 0x00010001;

    static constexpr zel::Param kParams[] = {
        zel::floatParam("Frequency", "Hz", {20.0f, 2000.0f, 220.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::dividedBy("%.2f kHz", 1000.0)),
                        "The root: every operator's frequency is Frequency x its Ratio. 20 to 2000 Hz. Default = 220")
            .mapped(kFrequencyValues, kFrequencyPositions),
        zel::scaleParam(0, "Snaps Frequency to a scale in Key before the glide, so an automated sweep plays notes. "
                           "Free = off. Default = Free"),
        zel::keyParam(0, "Root of Scale. Default = C"),
        zel::glideParam(300.0f, "Time for the pitch, and each voice's chord interval, to reach a new value, in the "
                                "log domain. 0 to 5000 ms. Default = 300"),
        zel::intParam("Algorithm", 2, kAlgorithmNames,
                      "Which operators modulate which, and which are heard; a switch crossfades over 50 ms. "
                      "Default = Two Pairs"),
        zel::floatParam("Feedback", "%", {0.0f, 100.0f, 0.0f}, "%.0f %%",
                        "Operator 4 modulating itself: 0 a sine, 100 near a saw. Default = 0"),
        zel::floatParam("Motion", "%", {0.0f, 100.0f, 30.0f}, "%.0f %%",
                        "Slow seeded wander of every operator's level, up to +-50 % at 100: the colour and the "
                        "balance move. Default = 30"),
        ratioRow(0), levelRow(0), decayRow(0),
        ratioRow(1), levelRow(1), decayRow(1),
        ratioRow(2), levelRow(2), decayRow(2),
        ratioRow(3), levelRow(3), decayRow(3),
        zel::intParam("Voices", 1, kVoiceNames,
                      "Copies of the whole patch, scaled by the voices sounding so the count changes the width, "
                      "not the loudness: new voices swell in over Attack, dropped ones fade over Release. Default "
                      "= 2"),
        zel::chordParam(0, "Intervals of voices 2 to 4. Default = Unison"),
        zel::detuneParam(0.05f, "Per-voice detune for slow beating (voice 2 up, 3 down, 4 up by half). 0 to 1 "
                                "semitone. Default = 0.05"),
        zel::floatParam("Spread", "%", {0.0f, 100.0f, 50.0f}, "%.0f %%",
                        "The voices fan symmetrically about the front, up to +-90 degrees at 100; one voice sits "
                        "in the middle. Default = 50"),
        zel::gateParam("Sounds while 0.5 or above; a rise strikes again, every operator swelling from where it is "
                       "to full over Attack. Default = 1"),
        zel::attackParam(2000.0f, "The shared swell, a raised cosine; 0 is a 2 ms mallet; a change mid-swell "
                                  "changes its speed from where it stands. 0 to 10000 ms. Default = 2000"),
        // The Operator's release reaches twice as far as the shared one.
        zel::floatParam("Release", "ms", {0.0f, 20000.0f, 4000.0f}, "%.0f ms",
                        "Fall of 60 dB on every operator when the gate closes, so the tone darkens as it fades; 0 "
                        "is 5 ms. 0 to 20000 ms. Default = 4000")
            .mapped(kReleaseValues, kReleasePositions),
        zel::floatParam("Tone", "Hz", {200.0f, 20000.0f, 20000.0f}, "%.0f Hz",
                        "Low-pass on each voice, 12 dB/oct, its cutoff glided over 30 ms so a jump never clicks; "
                        "20000 is off. 200 to 20000 Hz. Default = 20000")
            .mapped(kToneValues, kTonePositions),
        zel::levelParam(-12.0f, "0 dB puts the default patch at about -12 dBFS RMS per channel. -60 to 12 dB. "
                                "Default = -12"),
        zel::formatParam("The field rendered, folded to the project's format; a change dips through silence for "
                         "about 20 ms. Default = Stereo"),
        zel::lfeLevelParam("Send of the voice sum to the .1 channel (5.1 and 7.1 only), low-passed at 80 Hz. "
                           "Default = 0"),
    };

    explicit Operator(FMOD_DSP_STATE* s) : Generator(s, kParams) {
        for (Voice& v : voices) {
            v = Voice{};
            v.fanMix = 1.0f;
            v.fanPos = 1.0f;
            v.fanRising = true;
            for (MotionPath& m : v.motion) {
                m.rng.seed(0x9e3779b9u);
                m.period = 1.0;
            }
        }
        toneLog = std::log2(kToneOff);
    }

    // Every voice and smoother starts over from the parameters the next block finds.
    void resetMixerState() { restartPending = true; }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        const zel::Layout& layout = beginBlock(frames);
        zel::renderFolded(out, frames, outChannels, spec, layout, *this);
    }

    // ---- Block step -----------------------------------------------------------------------------------

    const zel::Layout& beginBlock(unsigned frames) {
        snap = takeSnapshot();
        const bool restarting = restartPending;
        const int n = static_cast<int>(frames);
        const float c = static_cast<float>(frames);

        bool repanAll = false;
        if (restarting) {
            startFromSilence();
            restartPending = false;
            renderFormat = snap.getInt(kFormatParam);
            dip.snap();
        } else {
            // A new layout is taken only once the output has faded to silence.
            if (snap.getInt(kFormatParam) != renderFormat && dip.atBottom()) {
                renderFormat = snap.getInt(kFormatParam);
                repanAll = true;
                lfe.reset();
            }
            dip.aim(snap.getInt(kFormatParam) != renderFormat);
        }
        dipStep = 1.0f / (sampleRate * 0.010000001f);
        const zel::Layout& layout = zel::layoutFor(renderFormat);

        bool crossfadeStarted = false;
        if (!crossfading && snap.getInt(kAlgorithmParam) != algorithmSlot[currentSlot]) {
            currentSlot = 1 - currentSlot;
            algorithmSlot[currentSlot] = snap.getInt(kAlgorithmParam);
            crossfading = true;
            crossfadePos = 0.0f;
            crossfadeStarted = true;
        }

        const float glide = restarting ? 1.0f : zel::glideCoef(snap.get(kGlideParam), c, sampleRate);
        const float ratioGlide = restarting ? 1.0f : zel::blockCoef(0.030000001f, c, sampleRate);
        rootLog += (rootLogFor(snap) - rootLog) * glide;
        for (int op = 0; op < kNumOps; ++op) ratioLog[op] += (std::log2(ratio(op)) - ratioLog[op]) * ratioGlide;

        attackSamples = std::fmax(2.0f, snap.get(kAttackParam)) * 0.001f * sampleRate;
        if (restarting || frames == 0)
            swellRate.snap(1.0f / attackSamples);
        else
            swellRate.setTarget(1.0f / attackSamples, n);
        releaseCoeff = std::exp(-kLn1000 / (std::fmax(5.0f, snap.get(kReleaseParam)) * 0.001f * sampleRate));
        for (int op = 0; op < kNumOps; ++op) {
            const float decay = snap.get(opParam(op, kDecayOffset));
            decayCoeff[op] = decay >= kHoldDecay ? 1.0f : std::exp(-kLn1000 / (decay * 0.001f * sampleRate));
        }

        const int count = voiceCount();
        if (!restarting && count != prevCount) startRefan(count);
        prevCount = count;

        const bool gateOn = snap.get(kGateParam) >= 0.5f;
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            gateVoice(voice, v, count, gateOn);
            voice.intervalLog += (chordIntervalLog(v) - voice.intervalLog) * glide;
            for (MotionPath& m : voice.motion) advanceMotion(m, frames);
            setupOperators(voice, restarting, n);
            placeVoice(voice, v, count, layout, restarting, repanAll, n);
            if (crossfadeStarted && !restarting) {
                for (int op = 0; op < kNumOps; ++op) {
                    voice.indexRamp[currentSlot][op].snap(voice.indexRamp[currentSlot][op].target);
                    voice.carrierGain[currentSlot][op].snap(voice.carrierGain[currentSlot][op].target);
                }
            }
        }
        gateWasOn = gateOn;

        const float levelTarget = zel::dbToGain(snap.get(kLevelParam)) * kLevelCalibration;
        const float feedbackTarget = snap.get(kFeedbackParam) * kFeedbackRadians * 0.01f;
        const float lfeTarget = snap.get(kLfeLevelParam) * 0.01f;
        if (restarting) {
            levelRamp.snap(levelTarget);
            feedbackRamp.snap(feedbackTarget);
            lfeRamp.snap(lfeTarget);
        } else {
            levelRamp.setTarget(levelTarget, n);
            feedbackRamp.setTarget(feedbackTarget, n);
            lfeRamp.setTarget(lfeTarget, n);
        }
        voiceNorm = 1.0f / std::sqrt(static_cast<float>(count));

        crossfadeStep = 1.0f / (sampleRate * 0.05f);
        lfeCoefs = zel::LfeSend::coefs(kLfeCutHz, sampleRate);
        dcR = zel::DcBlocker::coefFor(kDcCornerHz, sampleRate);
        setupTone(restarting, frames);
        return layout;
    }

    float rootLogFor(const Snapshot& s) const {
        return zel::rootLogFor(s.get(kFrequencyParam), s.getInt(kScaleParam), s.getInt(kKeyParam));
    }

    // A centred voice (|angle| < 0.001) sounds as a phantom centre between the front pair.
    static void placeGains(const zel::Layout& layout, float angle, float* gains) {
        zel::placeGains(layout, angle, std::fabs(angle) < 0.001f, gains);
    }

    // ---- Rendering ------------------------------------------------------------------------------------

    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        const int carriers = kCarriers[algorithmSlot[currentSlot]] |
                             (crossfading ? kCarriers[algorithmSlot[1 - currentSlot]] : 0);
        bool rendered[kNumVoices];
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            rendered[v] = voice.stage == kStageSwell || carrierSounds(voice, carriers);
            if (rendered[v]) {
                voice.live = true;
                continue;
            }
            if (voice.live) {
                voice.fb1 = voice.fb2 = 0.0f;
                voice.dc.reset();
                voice.tone.reset();
                voice.live = false;
            }
            advanceSilent(voice, frames);
        }

        stepSharedValues(frames);
        setLoudnessNorm(rendered, frames);
        // Voice by voice, so each voice's state stays at hand over the whole chunk; the mix below adds the
        // voices in the same order for every sample.
        const Routing& now = kRoutings[algorithmSlot[currentSlot]];
        const Routing& before = kRoutings[algorithmSlot[1 - currentSlot]];
        for (int v = 0; v < kNumVoices; ++v)
            if (rendered[v]) renderVoice(voices[v], frames, now, before, chunk.voiceOut[v]);

        for (int v = 0; v < kNumVoices; ++v) {
            if (!rendered[v]) continue;
            zel::Ramp* pan = voices[v].pan;
            const float* y = chunk.voiceOut[v];
            for (int f = 0; f < frames; ++f)
                for (int ch = 0; ch < channels; ++ch) out[f * channels + ch] += y[f] * pan[ch].next();
        }
        for (int f = 0; f < frames; ++f) {
            float* frame = out + f * channels;
            const float g = chunk.gain[f];
            for (int ch = 0; ch < channels; ++ch) frame[ch] *= g;
            if (layout.lfeIndex < 0) continue;
            float lfeSum = 0.0f;
            for (int v = 0; v < kNumVoices; ++v)
                if (rendered[v]) lfeSum += chunk.voiceOut[v][f];
            frame[layout.lfeIndex] = lfe.send(lfeSum * g, lfeCoefs, chunk.lfeGain[f], kLfeFactor);
        }

        if (crossfading && crossfadePos >= 1.0f) crossfading = false;
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            for (double& p : voice.phase) p -= std::floor(p);
            if (rendered[v] && voice.stage == kStageRelease && allEnvelopesZero(voice)) {
                voice.stage = kStageIdle;
                voice.level = 0.0f;
            }
        }
    }

private:
    float ratio(int op) const { return snap.get(opParam(op, kRatioOffset)); }
    int voiceCount() const { return snap.getInt(kVoicesParam) + 1; }

    float chordIntervalLog(int v) const {
        return std::log2(zel::kChordRatios[snap.getInt(kChordParam)][v]) +
               zel::kDetuneSign[v] * snap.get(kDetuneParam) * 0.083333336f;
    }

    // Every voice silent and idle, its operators at seeded start phases, the algorithm settled. The same
    // parameters always restart into the same sound.
    void startFromSilence() {
        rootLog = rootLogFor(snap);
        for (int op = 0; op < kNumOps; ++op) ratioLog[op] = std::log2(ratio(op));

        // Spread start phases keep the voices of a unison from starting as one loud wavefront.
        zel::Xorshift32 startPhases;
        startPhases.seed(kStartPhaseSeed);
        for (int v = 0; v < kNumVoices; ++v) {
            Voice& voice = voices[v];
            const double s = v == 0 ? 0.0 : static_cast<double>(startPhases.uniform());
            for (int op = 0; op < kNumOps; ++op) {
                const double p = static_cast<double>(ratio(op)) * s;
                voice.phase[op] = p - std::floor(p);
                voice.incrementStep[op] = 0.0f;
                voice.env[op] = 0.0f;
                voice.swellFrom[op] = 0.0f;
                seedMotion(voice.motion[op], v, op);
            }
            voice.stage = kStageIdle;
            voice.fromDecay = voice.wasActive = voice.live = false;
            voice.swellPos = voice.level = voice.levelFrom = 0.0f;
            voice.angle = 0.0f;
            voice.fanMix = 1.0f;
            voice.fb1 = voice.fb2 = 0.0f;
            voice.dc.reset();
            voice.tone.reset();
            voice.intervalLog = chordIntervalLog(v);
        }
        algorithmSlot[0] = algorithmSlot[1] = snap.getInt(kAlgorithmParam);
        currentSlot = 0;
        crossfading = false;
        crossfadePos = 1.0f;
        gateWasOn = false;
        lfe.reset();
    }

    // ---- Motion -----------------------------------------------------------------------------------------

    void seedMotion(MotionPath& m, int v, int op) const {
        uint32_t seed = static_cast<uint32_t>(v) * 2027808484u + static_cast<uint32_t>(op) * 0x9e3779b9u + 188648094u;
        m.rng.seed(seed == 0 ? 1u : seed);
        m.points[0] = m.points[1] = 0.0f;
        m.points[2] = m.rng.bipolar();
        m.points[3] = m.rng.bipolar();
        m.period = nextMotionPeriod(m);
        m.position = 0.0;
    }

    double nextMotionPeriod(MotionPath& m) const {
        return static_cast<double>((m.rng.uniform() * 8.0f + 4.0f) * sampleRate);
    }

    void advanceMotion(MotionPath& m, unsigned frames) const {
        m.position += frames;
        while (m.position >= m.period) {
            m.points[0] = m.points[1];
            m.points[1] = m.points[2];
            m.points[2] = m.points[3];
            m.position -= m.period;
            m.points[3] = m.rng.bipolar();
            m.period = nextMotionPeriod(m);
        }
    }

    float motionFactor(const MotionPath& m) const {
        const float t = static_cast<float>(m.position / m.period);
        const float value = zel::hermite4(m.points[0], m.points[1], m.points[2], m.points[3], t);
        return std::fmin(1.0f, std::fmax(-1.0f, value)) * snap.get(kMotionParam) * 0.5f * 0.01f + 1.0f;
    }

    // ---- Operators, per block ---------------------------------------------------------------------------

    // Increments, modulation indices and carrier gains for the block. Indices are capped so that the highest
    // strong sideband of every carrier stays below 0.45 x sampleRate, and carriers fade out between 0.40 and
    // 0.45 x sampleRate, so nothing folds back.
    void setupOperators(Voice& voice, bool restarting, int frames) {
        const float nyquistGuard = 0.45f * sampleRate;
        float freq[kNumOps];
        float level[kNumOps];
        float motion[kNumOps];
        for (int op = 0; op < kNumOps; ++op) {
            freq[op] = std::exp2(rootLog + voice.intervalLog + ratioLog[op]);
            const float target = freq[op] / sampleRate;
            if (restarting) {
                voice.increment[op] = target;
                voice.incrementStep[op] = 0.0f;
            } else {
                voice.incrementStep[op] =
                    frames > 0 ? (target - voice.increment[op]) / static_cast<float>(frames) : 0.0f;
            }
            const float l = snap.get(opParam(op, kLevelOffset)) * 0.01f;
            level[op] = l * l;
            motion[op] = motionFactor(voice.motion[op]);
        }

        for (int k = 0; k < 2; ++k) {
            const int slot = k == 0 ? currentSlot : 1 - currentSlot;
            if (k == 1 && !crossfading) break;
            const int a = algorithmSlot[slot];
            float carrierPower = 0.0f;
            for (int op = 0; op < kNumOps; ++op)
                if (kCarriers[a] & (1 << op)) carrierPower += level[op] * level[op];
            const float norm = std::fmax(1.0f, std::sqrt(carrierPower));

            for (int op = 0; op < kNumOps; ++op) {
                float highest = 0.0f;  // the highest frequency this operator modulates
                for (int j = 0; j < kNumOps; ++j)
                    if (kMods[a][j] & (1 << op)) highest = std::fmax(highest, freq[j]);
                const float index =
                    highest > 0.0f ? std::fmin(kMaxIndex * level[op] * motion[op],
                                               std::fmax(0.0f, (nyquistGuard - highest) / freq[op] - 1.0f))
                                   : 0.0f;
                float gain = 0.0f;
                if (kCarriers[a] & (1 << op)) {
                    const float fade =
                        std::fmin(1.0f, std::fmax(0.0f, (nyquistGuard - freq[op]) / (0.05f * sampleRate)));
                    gain = motion[op] * level[op] * fade / norm;
                }
                if (restarting) {
                    voice.indexRamp[slot][op].snap(index);
                    voice.carrierGain[slot][op].snap(gain);
                } else {
                    voice.indexRamp[slot][op].setTarget(index, frames);
                    voice.carrierGain[slot][op].setTarget(gain, frames);
                }
            }
        }
    }

    // ---- Gate, voice count and the fan ------------------------------------------------------------------

    void gateVoice(Voice& voice, int v, int count, bool gateOn) {
        const bool inCount = v < count;
        if (gateOn && inCount && (!gateWasOn || !voice.wasActive)) {
            for (int op = 0; op < kNumOps; ++op) voice.swellFrom[op] = voice.env[op];
            voice.levelFrom = voice.level;
            voice.swellPos = 0.0f;
            voice.stage = kStageSwell;
            voice.fromDecay = false;
        } else if ((!gateOn && gateWasOn) || (!inCount && voice.wasActive)) {
            if (voice.stage == kStageSwell || voice.stage == kStageDecay) {
                voice.fromDecay = voice.stage == kStageDecay;
                voice.stage = kStageRelease;
            }
        }
        voice.wasActive = inCount;
    }

    // A count change moves the sounding voices to their new places with the Attack swell (more voices) or
    // the Release fall (fewer), rather than jumping.
    void startRefan(int count) {
        for (int v = 0; v < count; ++v) {
            Voice& voice = voices[v];
            if (voice.level <= 0.0f) {
                voice.fanMix = 1.0f;
                continue;
            }
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) voice.fanFrom[ch] = voice.pan[ch].target;
            voice.fanMix = 0.0f;
            voice.fanRising = prevCount < count;
            voice.fanPos = voice.fanRising ? 0.0f : 1.0f;
            voice.fanStep = 1.0f / attackSamples;
        }
    }

    void placeVoice(Voice& voice, int v, int count, const zel::Layout& layout, bool restarting, bool repanAll,
                    int frames) {
        float gains[zel::kMaxLayoutChannels];
        if (v >= count && !restarting) {
            // Dropped voices fade where they stood; a new layout re-places them there at once.
            if (!repanAll) return;
            placeGains(layout, voice.angle, gains);
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) voice.pan[ch].snap(gains[ch]);
            return;
        }
        const float spread = snap.get(kSpreadParam);
        const float fan = count > 1 ? 2.0f * static_cast<float>(v) / static_cast<float>(count - 1) - 1.0f : 0.0f;
        voice.angle = count > 1 && v < count ? fan * spread * 0.01f * 90.0f : 0.0f;
        placeGains(layout, voice.angle, gains);
        const bool snapPan = restarting || repanAll;
        if (repanAll) voice.fanMix = 1.0f;
        if (!snapPan && voice.fanMix < 1.0f) refan(voice, gains, static_cast<float>(frames));
        for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) {
            if (snapPan)
                voice.pan[ch].snap(gains[ch]);
            else
                voice.pan[ch].setTarget(gains[ch], frames);
        }
    }

    void refan(Voice& voice, float* gains, float c) {
        float t;
        if (voice.fanRising) {
            voice.fanPos = std::fmin(1.0f, c * voice.fanStep + voice.fanPos);
            const float s = sine(voice.fanPos * 0.25f);
            t = voice.fanPos >= 1.0f ? 1.0f : s * s;
        } else {
            voice.fanPos = std::pow(releaseCoeff, c) * voice.fanPos;
            t = voice.fanPos < kEnvFloor ? 1.0f : 1.0f - voice.fanPos;
        }
        voice.fanMix = t;
        if (t >= 1.0f) return;
        float power = 0.0f;
        for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) {
            gains[ch] = voice.fanFrom[ch] + (gains[ch] - voice.fanFrom[ch]) * t;
            power += gains[ch] * gains[ch];
        }
        if (power > 1e-12f) {
            const float scale = 1.0f / std::sqrt(power);
            for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch) gains[ch] *= scale;
        }
    }

    // ---- Tone, per block ----------------------------------------------------------------------------------

    // The cutoff glides in octaves over 30 ms and its filter gain moves linearly within the block; at the top
    // of the range the filter blends out of the path over 20 ms instead of switching.
    void setupTone(bool restarting, unsigned frames) {
        const float c = static_cast<float>(frames);
        const float r = restarting ? 1.0f : zel::blockCoef(0.030000001f, c, sampleRate);
        toneLog += (std::log2(snap.get(kToneParam)) - toneLog) * r;
        const float g = zel::svfG(zel::clampCutoff(std::exp2(toneLog), 20.0f, sampleRate), sampleRate);
        if (restarting) toneG = g;
        toneGStep = frames > 0 ? (g - toneG) / c : 0.0f;
        toneMixTarget = snap.get(kToneParam) >= kToneOff && toneLog >= std::log2(kToneOff) - 0.02f ? 0.0f : 1.0f;
        if (restarting) toneMix = toneMixTarget;
        toneMixStep = 1.0f / (sampleRate * 0.020000001f);
        if (toneMixTarget > 0.0f || toneMix > 0.0f) {
            if (!toneActive)
                for (Voice& v : voices) v.toneClear = true;
            toneActive = true;
        } else {
            toneActive = false;
        }
    }

    // ---- Per sample -------------------------------------------------------------------------------------

    // The shared sine table read with linear interpolation, x in cycles. Ten of these per voice and sample are
    // most of the instrument's cost, so the floor avoids float-int conversions: adding 1.5 x 2^23 rounds
    // u - 0.5 to an integer (the floor of u; an exact integer u may come out one lower with a fraction of 1,
    // which reads the same point) and leaves that integer in the low mantissa bits. Scaling by the table size is
    // exact, so this is the same read as flooring x first. Holds for |x| below 1024 cycles; modulated
    // arguments stay within a few.
    float sine(float x) const {
        constexpr float kRound = 12582912.0f;  // 1.5 x 2^23
        const float u = x * static_cast<float>(kSineSize);
        const float t = (u - 0.5f) + kRound;
        const float frac = u - (t - kRound);
        std::uint32_t bits;
        std::memcpy(&bits, &t, sizeof bits);
        const std::uint32_t i = bits & (kSineSize - 1);
        const float a = sineTable[i];
        return a + (sineTable[i + 1] - a) * frac;
    }

    static bool carrierSounds(const Voice& voice, int carriers) {
        for (int op = 0; op < kNumOps; ++op)
            if ((carriers & (1 << op)) && voice.env[op] > 0.0f) return true;
        return false;
    }

    static bool allEnvelopesZero(const Voice& voice) {
        for (float e : voice.env)
            if (e != 0.0f) return false;
        return true;
    }

    static float flushEnv(float e) { return e < kEnvFloor ? 0.0f : e; }

    void stepEnvelopes(Voice& voice, float rate) const {
        switch (voice.stage) {
            case kStageSwell:
                if (voice.swellPos < 1.0f) {
                    float s = sine(voice.swellPos * 0.25f);
                    s *= s;
                    for (int op = 0; op < kNumOps; ++op)
                        voice.env[op] = (1.0f - voice.swellFrom[op]) * s + voice.swellFrom[op];
                    voice.level = (1.0f - voice.levelFrom) * s + voice.levelFrom;
                    voice.swellPos += rate;
                } else {
                    for (float& e : voice.env) e = 1.0f;
                    voice.level = 1.0f;
                    voice.stage = kStageDecay;
                }
                break;
            case kStageDecay:
                for (int op = 0; op < kNumOps; ++op) voice.env[op] = flushEnv(voice.env[op] * decayCoeff[op]);
                break;
            case kStageRelease:
                for (int op = 0; op < kNumOps; ++op) {
                    const float factor = releaseCoeff * (voice.fromDecay ? decayCoeff[op] : 1.0f);
                    voice.env[op] = flushEnv(voice.env[op] * factor);
                }
                voice.level = flushEnv(voice.level * releaseCoeff);
                break;
            default: break;
        }
    }

    // The per-sample values every voice shares, for the whole chunk.
    void stepSharedValues(int frames) {
        for (int f = 0; f < frames; ++f) {
            chunk.rate[f] = swellRate.next();
            chunk.gain[f] = zel::smoothstep(dip.advance(dipStep)) * levelRamp.next();
            chunk.feedback[f] = feedbackRamp.next() * 0.5f * kInvTwoPi;
            chunk.lfeGain[f] = lfeRamp.next();
            if (toneActive) chunk.tone[f] = zel::SvfCoefs::fromG(toneG, zel::kButterworthK);
            toneG += toneGStep;
            toneMix = toneMix < toneMixTarget ? std::min(toneMix + toneMixStep, toneMixTarget)
                                              : std::max(toneMix - toneMixStep, toneMixTarget);
            chunk.toneBlend[f] = zel::smoothstep(toneMix);
            if (crossfading) crossfadePos = std::min(1.0f, crossfadePos + crossfadeStep);
            chunk.crossfade[f] = crossfading ? crossfadePos : 1.0f;
        }
    }

    // More voices widen the sound without making it louder: the loudest voice envelope over the power sum.
    float loudnessNorm(const float* levels) const {
        float loudest = 0.0f;
        float sum = 0.0f;
        for (int v = 0; v < kNumVoices; ++v) {
            const float p = levels[v] * levels[v];
            loudest = std::max(loudest, p);
            sum += p;
        }
        return loudest > 0.0f ? std::sqrt(loudest / sum) : voiceNorm;
    }

    // The normaliser per sample, from the voice levels after each sample's envelope step. Levels only move
    // while a rendered voice swells or releases: then the envelopes are stepped ahead on copies of the voices.
    void setLoudnessNorm(const bool* rendered, int frames) {
        float levels[kNumVoices];
        bool levelsMove = false;
        for (int v = 0; v < kNumVoices; ++v) {
            levels[v] = voices[v].level;
            levelsMove |= rendered[v] && (voices[v].stage == kStageSwell || voices[v].stage == kStageRelease);
        }
        if (!levelsMove) {
            std::fill(chunk.norm, chunk.norm + frames, loudnessNorm(levels));
            return;
        }
        Voice ahead[kNumVoices];
        for (int v = 0; v < kNumVoices; ++v)
            if (rendered[v]) ahead[v] = voices[v];
        for (int f = 0; f < frames; ++f) {
            for (int v = 0; v < kNumVoices; ++v) {
                if (!rendered[v]) continue;
                stepEnvelopes(ahead[v], chunk.rate[f]);
                levels[v] = ahead[v].level;
            }
            chunk.norm[f] = loudnessNorm(levels);
        }
    }

    // One rendered voice over the chunk: envelopes, FM, DC blocker, clip, Tone and the normaliser.
    void renderVoice(Voice& stored, int frames, const Routing& now, const Routing& before, float* y) {
        Voice voice = stored;  // a local copy the compiler can keep in registers: nothing else can alias it
        for (int f = 0; f < frames; ++f) {
            stepEnvelopes(voice, chunk.rate[f]);
            const float x = fmSample(voice, now, before, chunk.feedback[f], chunk.crossfade[f]);
            float v = 2.0f * zel::softClip(voice.dc.tick(x, dcR) * 0.5f);
            if (toneActive) {
                if (voice.toneClear) {  // start from the signal, not from a stale state
                    voice.tone.ic2eq = v;
                    voice.tone.ic1eq = 0.0f;
                    voice.toneClear = false;
                }
                const float lp = voice.tone.tick(v, chunk.tone[f]).low;
                v += (lp - v) * chunk.toneBlend[f];
            }
            y[f] = v * chunk.norm[f];
        }
        stored = voice;
    }

    // One sample of a voice's FM: operator 4 with its feedback, then the routing of the current slot, and of
    // the previous one while an algorithm change crossfades (xf the crossfade position).
    float fmSample(Voice& voice, const Routing& now, const Routing& before, float fb, float xf) {
        const float o4 = sine((voice.fb1 + voice.fb2) * fb + static_cast<float>(voice.phase[3]));
        voice.fb2 = voice.fb1;
        voice.fb1 = o4;
        float y = slotSample(voice, currentSlot, now, o4);
        if (crossfading) {
            const float old = slotSample(voice, 1 - currentSlot, before, o4);
            y = (1.0f - xf) * old + xf * y;
        }
        for (int op = 0; op < kNumOps; ++op) {
            voice.phase[op] += static_cast<double>(voice.increment[op]);
            if (voice.phase[op] >= 1.0) voice.phase[op] -= 1.0;
            voice.increment[op] += voice.incrementStep[op];
        }
        return y;
    }

    float slotSample(Voice& voice, int slot, const Routing& r, float o4) {
        float depth[kNumOps];
        for (int op = 0; op < kNumOps; ++op) depth[op] = voice.env[op] * voice.indexRamp[slot][op].next() * kInvTwoPi;
        const float m4 = o4 * depth[3];
        const float o3 = sine(static_cast<float>(voice.phase[2]) + r.w[2][3] * m4);
        const float m3 = o3 * depth[2];
        const float o2 = sine(static_cast<float>(voice.phase[1]) + r.w[1][2] * m3 + r.w[1][3] * m4);
        const float o1 = sine(static_cast<float>(voice.phase[0]) + r.w[0][1] * o2 * depth[1] + r.w[0][2] * m3 +
                              r.w[0][3] * m4);
        const float out[kNumOps] = {o1, o2, o3, o4};
        float y = 0.0f;
        for (int op = 0; op < kNumOps; ++op) y += voice.env[op] * voice.carrierGain[slot][op].next() * out[op];
        return y;
    }

    // A voice nobody hears costs one closed-form step per chunk: its phases, increments and envelopes land
    // where k single steps would have taken them.
    void advanceSilent(Voice& voice, int k) const {
        const double kd = k;
        for (int op = 0; op < kNumOps; ++op) {
            double p = voice.phase[op] + kd * voice.increment[op] + voice.incrementStep[op] * kd * (kd - 1.0) * 0.5;
            voice.phase[op] = p - std::floor(p);
            voice.increment[op] += static_cast<float>(k) * voice.incrementStep[op];
        }
        const float kf = static_cast<float>(k);
        if (voice.stage == kStageDecay) {
            for (int op = 0; op < kNumOps; ++op)
                if (voice.env[op] > 0.0f && decayCoeff[op] < 1.0f)
                    voice.env[op] = flushEnv(voice.env[op] * std::pow(decayCoeff[op], kf));
        } else if (voice.stage == kStageRelease) {
            for (int op = 0; op < kNumOps; ++op) {
                const float factor = releaseCoeff * (voice.fromDecay ? decayCoeff[op] : 1.0f);
                if (voice.env[op] > 0.0f && factor < 1.0f)
                    voice.env[op] = flushEnv(voice.env[op] * std::pow(factor, kf));
            }
            if (voice.level > 0.0f) voice.level = flushEnv(voice.level * std::pow(releaseCoeff, kf));
            if (allEnvelopesZero(voice)) {
                voice.stage = kStageIdle;
                voice.level = 0.0f;
            }
        }
    }

    // ---- State ------------------------------------------------------------------------------------------

    const float* sineTable = sharedSine();
    Voice voices[kNumVoices];
    // Per-sample values of the chunk being rendered.
    struct Chunk {
        float rate[zel::kRenderChunk], gain[zel::kRenderChunk], feedback[zel::kRenderChunk];
        float lfeGain[zel::kRenderChunk], toneBlend[zel::kRenderChunk], crossfade[zel::kRenderChunk];
        float norm[zel::kRenderChunk];
        zel::SvfCoefs tone[zel::kRenderChunk];
        float voiceOut[kNumVoices][zel::kRenderChunk];
    } chunk{};
    Snapshot snap{};
    bool restartPending = true;
    bool gateWasOn = false;
    int algorithmSlot[2] = {2, 2};
    int currentSlot = 0;
    bool crossfading = false;
    float crossfadePos = 1.0f;
    float crossfadeStep = 0.0f;
    float rootLog = 0.0f;
    float ratioLog[kNumOps] = {};
    float attackSamples = 1.0f;
    float releaseCoeff = 0.0f;
    float decayCoeff[kNumOps] = {1.0f, 1.0f, 1.0f, 1.0f};
    zel::SvfCoefs lfeCoefs{};
    float dcR = 0.0f;
    float toneLog = 0.0f;
    float toneG = 0.0f;
    float toneGStep = 0.0f;
    float toneMix = 0.0f;
    float toneMixTarget = 0.0f;
    float toneMixStep = 0.0f;
    bool toneActive = false;
    int renderFormat = 1;
    zel::FormatDip dip;
    float dipStep = 0.0f;
    int prevCount = 2;
    float voiceNorm = 0.70710677f;
    zel::Ramp levelRamp, feedbackRamp, lfeRamp, swellRate;
    zel::LfeSend lfe;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Operator)
