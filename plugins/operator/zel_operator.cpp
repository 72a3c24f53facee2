// ZEL Operator: a four-operator FM patch with eight routings, played by up to four copies of the whole patch
// at chord intervals, fanned across the front. Each operator has a ratio, a level (a carrier's loudness or a
// modulator's index) and its own decay; the voices share a raised-cosine swell and an exponential release,
// and a slow seeded wander moves every operator's level.
//
// The routings and their crossfade are in operator_routing.h, the level wander in operator_motion.h, the voices'
// management (strikes and releases, operators per block, the fan) in operator_voices.h and their rendering
// sample by sample in operator_render.h; this file holds the parameters and the plug-in, which steps them in
// signal order.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "operator_motion.h"
#include "operator_routing.h"
#include "operator_voices.h"
#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

using fm::kNumOps;
using fm::kNumVoices;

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

// ---- Constants of the sound ---------------------------------------------------------------------------

constexpr float kFeedbackRadians = 1.2f;   // self-modulation at Feedback 100 %
constexpr float kLevelCalibration = 0.39f; // 0 dB puts the default patch near -12 dBFS RMS per channel
constexpr float kToneOff = 20000.0f;
constexpr float kLfeCutHz = 80.0f;
constexpr float kLfeFactor = 0.7f;
constexpr float kRatioGlideMs = 30.0f;
constexpr float kToneGlideMs = 30.0f;  // so a jump of the cutoff never clicks

using Snapshot = zel::Snapshot<kNumParams>;

// Decay shows "Hold" at its top, where the operator no longer falls.
void decayText(char* valuestr, float value) {
    if (value >= fm::kHoldDecay)
        zel::valueString(valuestr, "Hold");
    else
        zel::valueString(valuestr, "%.0f ms", static_cast<double>(value));
}

// The three rows of operator n.
constexpr zel::Param ratioRow(int n) {
    return zel::floatParam(kRatioNames[n], "", {0.25f, 16.0f, kRatioDefaults[n]}, "%.3f", kRatioDescs[n])
        .mapped(kRatioValues, kRatioPositions)
        .glides(zel::GlideIn::log2, kRatioGlideMs);
}
constexpr zel::Param levelRow(int n) {
    return zel::floatParam(kLevelNames[n], "%", {0.0f, 100.0f, kLevelDefaults[n]}, "%.0f %%", kLevelDescs[n])
        .switched();
}
constexpr zel::Param decayRow(int n) {
    return zel::floatParam(kDecayNames[n], "ms", {20.0f, 60000.0f, 60000.0f}, decayText, kDecayDescs[n])
        .mapped(kDecayValues, kDecayPositions)
        .switched();
}

class Operator : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Operator";
    static constexpr const char* kPath = "plugins/operator/zel_operator";
    static constexpr unsigned kVersion = 0x00010001;

    // Feedback, Level and the LFE send over the block, Level as a gain. The operators' ratios and Tone glide in
    // octaves over 30 ms; a block takes where they stand at its end, and the operators' increments and the Tone
    // filter's gain move there linearly within it. The rows that switch: the pitch and the chord's detune reach
    // a new value over Glide, a portamento of their own, after the scale snap; Op Level, Motion and Spread are
    // taken per block and reach the voices through their index, carrier and pan ramps, which run over the
    // block; the rest are times and the gate.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Frequency", "Hz", {20.0f, 2000.0f, 220.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::dividedBy("%.2f kHz", 1000.0)),
                        "The root: every operator's frequency is Frequency x its Ratio. 20 to 2000 Hz. Default = 220")
            .mapped(kFrequencyValues, kFrequencyPositions)
            .switched(),
        zel::scaleParam(0, "Snaps Frequency to a scale in Key before the glide, so an automated sweep plays notes. "
                           "Free = off. Default = Free"),
        zel::keyParam(0, "Root of Scale. Default = C"),
        zel::glideParam(300.0f, "Time for the pitch, and each voice's chord interval, to reach a new value, in the "
                                "log domain. 0 to 5000 ms. Default = 300")
            .switched(),
        zel::intParam("Algorithm", 2, kAlgorithmNames,
                      "Which operators modulate which, and which are heard; a switch crossfades over 50 ms. "
                      "Default = Two Pairs"),
        zel::floatParam("Feedback", "%", {0.0f, 100.0f, 0.0f}, "%.0f %%",
                        "Operator 4 modulating itself: 0 a sine, 100 near a saw. Default = 0")
            .glides(),
        zel::floatParam("Motion", "%", {0.0f, 100.0f, 30.0f}, "%.0f %%",
                        "Slow seeded wander of every operator's level, up to +-50 % at 100: the colour and the "
                        "balance move. Default = 30")
            .switched(),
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
                                "semitone. Default = 0.05")
            .switched(),
        zel::floatParam("Spread", "%", {0.0f, 100.0f, 50.0f}, "%.0f %%",
                        "The voices fan symmetrically about the front, up to +-90 degrees at 100; one voice sits "
                        "in the middle. Default = 50")
            .switched(),
        zel::gateParam("Sounds while 0.5 or above; a rise strikes again, every operator swelling from where it is "
                       "to full over Attack. Default = 1")
            .switched(),
        zel::attackParam(2000.0f, "The shared swell, a raised cosine; 0 is a 2 ms mallet; a change mid-swell "
                                  "changes its speed from where it stands. 0 to 10000 ms. Default = 2000")
            .switched(),
        // The Operator's release reaches twice as far as the shared one.
        zel::floatParam("Release", "ms", {0.0f, 20000.0f, 4000.0f}, "%.0f ms",
                        "Fall of 60 dB on every operator when the gate closes, so the tone darkens as it fades; 0 "
                        "is 5 ms. 0 to 20000 ms. Default = 4000")
            .mapped(kReleaseValues, kReleasePositions)
            .switched(),
        zel::floatParam("Tone", "Hz", {200.0f, 20000.0f, 20000.0f}, "%.0f Hz",
                        "Low-pass on each voice, 12 dB/oct, its cutoff glided over 30 ms so a jump never clicks; "
                        "20000 is off. 200 to 20000 Hz. Default = 20000")
            .mapped(kToneValues, kTonePositions)
            .glides(zel::GlideIn::log2, kToneGlideMs),
        zel::levelParam(-12.0f, "0 dB puts the default patch at about -12 dBFS RMS per channel. -60 to 12 dB. "
                                "Default = -12")
            .glides(zel::GlideIn::gain),
        zel::formatParam("The field rendered, folded to the project's format; a change dips through silence for "
                         "about 20 ms. Default = Stereo"),
        zel::lfeLevelParam("Send of the voice sum to the .1 channel (5.1 and 7.1 only), low-passed at 80 Hz. "
                           "Default = 0")
            .glides(),
    };

    explicit Operator(FMOD_DSP_STATE* s) : Generator(s, kParams) { voices.init(sampleRate); }

    // Every voice and smoother starts over from the parameters the next block finds.
    void resetMixerState() { restartPending = true; }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        // The glides read once per block stand where the block leaves them (at rest the glue moves them).
        for (int op = 0; op < kNumOps; ++op) glides[opParam(op, kRatioOffset)].skip(static_cast<int>(frames));
        glides[kToneParam].skip(static_cast<int>(frames));
        const zel::Layout& layout = beginBlock(frames, takeSnapshot());
        zel::renderFolded(out, frames, outChannels, spec, layout, *this);
    }

    // ---- At rest --------------------------------------------------------------------------------------

    // Silent through the whole block: no voice swells or is struck by it, every operator envelope is at 0 (so
    // no voice is rendered, whatever the routing), and the LFE send has rung out. The settings judged here are
    // the ones the block rests with.
    bool resting() const {
        if (restartPending) return false;
        restingSnap = takeSnapshot();
        const Snapshot& s = restingSnap;
        const bool lfeQuiet = zel::layoutFor(renderFormat).lfeIndex < 0 || lfe.still();
        return lfeQuiet && voices.silentThrough(voiceCount(s), s.get(kGateParam) >= 0.5f);
    }

    // The block's settings are taken as a rendered block takes them (pitch, chord, ratio and Tone glides, the
    // Motion paths, envelope speeds, the fan, a Format or Algorithm change); then each chunk moves what its render
    // would: the voices' free-running phases and the shared values that step per sample.
    void rest(unsigned frames) {
        beginBlock(frames, restingSnap);
        for (unsigned start = 0; start < frames; start += zel::kRenderChunk) {
            const int n = static_cast<int>(std::min(frames - start, static_cast<unsigned>(zel::kRenderChunk)));
            voices.restChunk(n);
            restSharedValues(n);
            algorithms.endChunk();
        }
    }

    // ---- Block step -----------------------------------------------------------------------------------

    const zel::Layout& beginBlock(unsigned frames, const Snapshot& settings) {
        snap = settings;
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

        const bool crossfadeStarted = algorithms.begin(snap.getInt(kAlgorithmParam), sampleRate);

        const float glide = restarting ? 1.0f : zel::glideCoef(snap.get(kGlideParam), c, sampleRate);
        rootLog += (rootLogFor(snap) - rootLog) * glide;
        float ratioLog[kNumOps];
        for (int op = 0; op < kNumOps; ++op) ratioLog[op] = glides[opParam(op, kRatioOffset)].current;

        float decays[kNumOps];
        for (int op = 0; op < kNumOps; ++op) decays[op] = snap.get(opParam(op, kDecayOffset));
        voices.setEnvelopes(snap.get(kAttackParam), snap.get(kReleaseParam), decays);
        if (restarting || frames == 0)
            swellRate.snap(1.0f / voices.swellSamples());
        else
            swellRate.setTarget(1.0f / voices.swellSamples(), n);

        float levels[kNumOps];
        for (int op = 0; op < kNumOps; ++op) levels[op] = snap.get(opParam(op, kLevelOffset));
        float intervals[kNumVoices];
        for (int v = 0; v < kNumVoices; ++v) intervals[v] = chordIntervalLog(v);
        const fm::VoiceBlock block{voiceCount(snap), snap.get(kGateParam) >= 0.5f, restarting, repanAll,
                                   crossfadeStarted, n, glide, rootLog, ratioLog, levels, intervals,
                                   snap.get(kMotionParam), snap.get(kSpreadParam)};
        voices.beginBlock(block, layout, algorithms);

        lfeCoefs = zel::LfeSend::coefs(kLfeCutHz, sampleRate);
        setupTone(restarting, frames);
        return layout;
    }

    float rootLogFor(const Snapshot& s) const {
        return zel::rootLogFor(s.get(kFrequencyParam), s.getInt(kScaleParam), s.getInt(kKeyParam));
    }

    // ---- Rendering ------------------------------------------------------------------------------------

    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        bool rendered[kNumVoices];
        voices.selectRendered(algorithms.carriers(), frames, rendered);

        stepSharedValues(frames, voices.swelling(rendered), layout.lfeIndex >= 0);
        // The voices side by side; the mix below adds them in the same order for every sample.
        voices.renderVoices(rendered, frames, chunk, algorithms, toneActive);

        // The layout holds for the chunk, so each layout's width has a mix of its own.
        switch (channels) {
            case 1: mixVoices<1>(out, frames, channels, layout, rendered); break;
            case 2: mixVoices<2>(out, frames, channels, layout, rendered); break;
            case 4: mixVoices<4>(out, frames, channels, layout, rendered); break;
            case 6: mixVoices<6>(out, frames, channels, layout, rendered); break;
            case 8: mixVoices<8>(out, frames, channels, layout, rendered); break;
            default: mixVoices<0>(out, frames, channels, layout, rendered); break;
        }

        algorithms.endChunk();
        voices.endChunk(rendered);
    }

private:
    // The rendered voices panned into the layout through their pan ramps and added in order; then the shared
    // gain and the LFE send. Channels is the layout's width, or 0 for a width known only at run time.
    template <int Channels>
    void mixVoices(float* out, int frames, int layoutChannels, const zel::Layout& layout, const bool* rendered) {
        const int channels = Channels > 0 ? Channels : layoutChannels;
        int voiceList[kNumVoices];
        zel::Ramps<zel::kMaxLayoutChannels>* pans[kNumVoices];
        int count = 0;
        for (int v = 0; v < kNumVoices; ++v)
            if (rendered[v]) {
                voiceList[count] = v;
                pans[count++] = &voices.pan(v);
            }
        zel::GainRun<zel::kMaxLayoutChannels, kNumVoices> panned(pans, voiceList, count, channels, frames);
        for (int f = 0; f < frames; ++f) {
            float* frame = out + f * channels;
            const float g = chunk.gain[f];
            panned.mixFrame<Channels>(f, chunk.voiceOut[f], g, frame);
            if (layout.lfeIndex < 0) continue;
            float lfeSum = 0.0f;
            for (int i = 0; i < count; ++i) lfeSum += chunk.voiceOut[f][voiceList[i]];
            frame[layout.lfeIndex] = lfe.send(lfeSum * g, lfeCoefs, chunk.lfeGain[f], kLfeFactor);
        }
        panned.finish();
    }

    float ratio(int op) const { return snap.get(opParam(op, kRatioOffset)); }
    static int voiceCount(const Snapshot& s) { return s.getInt(kVoicesParam) + 1; }

    float chordIntervalLog(int v) const {
        return std::log2(zel::kChordRatios[snap.getInt(kChordParam)][v]) +
               zel::kDetuneSign[v] * snap.get(kDetuneParam) * 0.083333336f;
    }

    // Every voice silent and idle, the pitch at its target, the algorithm settled.
    void startFromSilence() {
        rootLog = rootLogFor(snap);
        float ratios[kNumOps];
        for (int op = 0; op < kNumOps; ++op) ratios[op] = ratio(op);
        float intervals[kNumVoices];
        for (int v = 0; v < kNumVoices; ++v) intervals[v] = chordIntervalLog(v);
        voices.restart(ratios, intervals);
        algorithms.restart(snap.getInt(kAlgorithmParam));
        lfe.reset();
    }

    // ---- Tone, per block ----------------------------------------------------------------------------------

    // The cutoff glides in octaves and its filter gain moves linearly within the block; at the top of the range
    // the filter blends out of the path over 20 ms instead of switching.
    void setupTone(bool restarting, unsigned frames) {
        const float c = static_cast<float>(frames);
        const float toneLog = glides[kToneParam].current;
        const float g = zel::svfG(zel::clampCutoff(std::exp2(toneLog), 20.0f, sampleRate), sampleRate);
        if (restarting) toneG = g;
        toneGStep = frames > 0 ? (g - toneG) / c : 0.0f;
        toneMixTarget = snap.get(kToneParam) >= kToneOff && toneLog >= std::log2(kToneOff) - 0.02f ? 0.0f : 1.0f;
        if (restarting) toneMix = toneMixTarget;
        toneMixStep = 1.0f / (sampleRate * 0.020000001f);
        if (toneMixTarget > 0.0f || toneMix > 0.0f) {
            if (!toneActive) voices.clearTone();
            toneActive = true;
        } else {
            toneActive = false;
        }
    }

    // ---- Per sample -------------------------------------------------------------------------------------

    // The per-sample values every voice shares, for the whole chunk; each only while something reads it. The
    // swell rate and the LFE level ramp over the block and land on their targets at its end whether or not they
    // are read: no voice starts to swell and no layout changes mid-block, so an unread ramp lands at once.
    void stepSharedValues(int frames, bool swelling, bool lfeHeard) {
        if (swelling)
            for (int f = 0; f < frames; ++f) chunk.rate[f] = swellRate.next();
        else
            swellRate.finish();
        zel::Ramp& lfeLevel = glides[kLfeLevelParam];
        if (lfeHeard)
            for (int f = 0; f < frames; ++f) chunk.lfeGain[f] = lfeLevel.next() * 0.01f;
        else
            lfeLevel.finish();
        zel::Ramp& level = glides[kLevelParam];
        zel::Ramp& feedback = glides[kFeedbackParam];
        chunk.feedbackOff = !feedback.moving() && feedback.current == 0.0f;
        for (int f = 0; f < frames; ++f) {
            chunk.gain[f] = zel::smoothstep(dip.advance(dipStep)) * (level.next() * kLevelCalibration);
            chunk.feedback[f] = feedback.next() * kFeedbackRadians * 0.01f * 0.5f * fm::kInvTwoPi;
        }
        // Out of the path, the blend rests at 0.
        if (toneActive) {
            for (int f = 0; f < frames; ++f) {
                chunk.tone[f] = zel::SvfCoefs::fromG(toneG, zel::kButterworthK);
                toneG += toneGStep;
                stepToneMix();
                chunk.toneBlend[f] = zel::smoothstep(toneMix);
            }
        } else {
            for (int f = 0; f < frames; ++f) toneG += toneGStep;
        }
        if (algorithms.fading())
            for (int f = 0; f < frames; ++f) chunk.crossfade[f] = algorithms.advance();
    }

    void stepToneMix() {
        toneMix = toneMix < toneMixTarget ? std::min(toneMix + toneMixStep, toneMixTarget)
                                          : std::max(toneMix - toneMixStep, toneMixTarget);
    }

    // The shared values over a chunk no voice sounds in, as stepSharedValues leaves them (the glue has moved the
    // glides). Sums of floats sample by sample have no closed form to the bit, so those that move are stepped,
    // each only while a step still changes it: the Format dip, the Tone filter's gain and blend, the crossfade.
    void restSharedValues(int frames) {
        swellRate.finish();
        for (int f = 0; f < frames && dip.gain != dip.target; ++f) dip.advance(dipStep);
        if (toneG + toneGStep != toneG)
            for (int f = 0; f < frames; ++f) toneG += toneGStep;
        if (toneActive)
            for (int f = 0; f < frames && toneMix != toneMixTarget; ++f) stepToneMix();
        if (algorithms.fading())
            for (int f = 0; f < frames && algorithms.advance() < 1.0f; ++f) continue;
    }

    // ---- State ------------------------------------------------------------------------------------------

    fm::AlgorithmSwitch algorithms;
    fm::VoiceBank voices;
    fm::ChunkValues chunk{};
    Snapshot snap{};
    mutable Snapshot restingSnap{};  // the settings a block found silent, which it rests with
    bool restartPending = true;
    float rootLog = 0.0f;
    zel::SvfCoefs lfeCoefs{};
    float toneG = 0.0f;
    float toneGStep = 0.0f;
    float toneMix = 0.0f;
    float toneMixTarget = 0.0f;
    float toneMixStep = 0.0f;
    bool toneActive = false;
    int renderFormat = 1;
    zel::FormatDip dip;
    float dipStep = 0.0f;
    zel::Ramp swellRate;
    zel::LfeSend lfe;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Operator)
