// ZEL Sequence: a seeded generative step sequencer. A swung clock walks a loop of up to 32 steps; the loop's
// hits (spread evenly, or taken in an order drawn from the Seed) fire notes whose pitches walk and leap over a
// scale, each on one of up to four subtractive voices placed in the render layout. Everything random is drawn
// from streams keyed by the Seed, the pass and the step (sequence_phrase.h), so a Seed always plays its phrase
// back; the voices are in sequence_voice.h.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sequence_phrase.h"
#include "sequence_voice.h"
#include "zel_fmod_plugin.h"

namespace {

using sequence::kMaxSteps;
using sequence::Voice;

enum ParamIndex : int {
    kRateParam,
    kSwingParam,
    kStepsParam,
    kDensityParam,
    kRhythmParam,
    kChanceParam,
    kSeedParam,
    kMutateParam,
    kRootParam,
    kScaleParam,
    kKeyParam,
    kRangeParam,
    kLeapParam,
    kGlideParam,
    kWaveParam,
    kCutoffParam,
    kResonanceParam,
    kFilterEnvParam,
    kNoteAttackParam,
    kNoteDecayParam,
    kVoicesParam,
    kGateParam,
    kAttackParam,
    kReleaseParam,
    kPlacementParam,
    kSpreadParam,
    kLevelParam,
    kFormatParam,
    kLfeLevelParam,
    kLfeCutParam,
    kNumParams
};

enum Rhythm : int { kEuclidean, kSeeded };
enum Placement : int { kCentre, kAlternate, kRandom, kByPitch };

constexpr const char* kRhythmNames[] = {"Euclidean", "Seeded"};
constexpr const char* kWaveNames[] = {"Sine", "Triangle", "Saw", "Square"};
constexpr const char* kVoiceNames[] = {"1", "2", "3", "4"};
constexpr const char* kPlacementNames[] = {"Centre", "Alternate", "Random", "By Pitch"};

constexpr float kRateValues[] = {0.05f, 0.5f, 5.0f, 32.0f};
constexpr float kRatePositions[] = {0.0f, 1.0f, 2.0f, 2.8f};
constexpr float kRootValues[] = {20.0f, 200.0f, 2000.0f};
constexpr float kRootPositions[] = {0.0f, 1.0f, 2.0f};
constexpr float kCutoffValues[] = {40.0f, 400.0f, 4000.0f, 20000.0f};
constexpr float kCutoffPositions[] = {0.0f, 1.0f, 2.0f, 2.7f};
constexpr float kNoteAtkValues[] = {0.0f, 20.0f, 200.0f, 2000.0f};
constexpr float kNoteAtkPositions[] = {0.0f, 1.0f, 2.0f, 3.0f};
constexpr float kDecayValues[] = {20.0f, 200.0f, 2000.0f, 20000.0f};
constexpr float kDecayPositions[] = {0.0f, 1.0f, 2.0f, 3.0f};

// Range acts in whole semitones, and shows the number it acts as.
void showSemitones(char* valuestr, float v) { zel::valueString(valuestr, "%d st", zel::wholeOf(v)); }

constexpr int kMaxDegrees = 49;

constexpr float kLevelCalibration = 2.08f;  // Level 0 dB puts the default sound near -12 dBFS RMS
constexpr float kLfeFactor = 0.75f;
constexpr float kTopPitchLog = 12.965784f;  // log2(8000): notes above drop by octaves
constexpr float kFilterGlideMs = 10.0f;
// The peak grows most at the top of Resonance's travel (Q 3 to 10 over its last tenth), so it glides for longer.
constexpr float kResonanceGlideMs = 40.0f;
constexpr float kLfeCutMs = 100.0f;

class Sequence : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Sequence";
    static constexpr const char* kPath = "plugins/sequence/zel_sequence";
    static constexpr unsigned kVersion = 0x00010100;
    static constexpr bool kNanStoresDefault = true;

    // Rate, Level and the LFE send over the block, Level as a gain. The voices' low-pass glides over the block and
    // over kFilterGlideMs at least (small blocks): Cutoff evenly in pitch, and Filter Env. Stepped, the filters
    // reach a new cutoff within one 32-sample aim, and with Resonance up the jump rings as a click; a step of
    // Filter Env moved the cutoff by up to four octaves at once (steps 3 to 4 times the held note's). Resonance
    // glides over kResonanceGlideMs: stepped, its peak jumps by up to 8 dB. LFE Cut glides in pitch over
    // kLfeCutMs, so the send's low-passes follow it without ringing out of step. The rows that switch are read
    // per note (Root, Range, Leap, Chance, Spread, the note's own envelope and glide), per step or pass (Swing,
    // Steps, Density, Seed, Mutate), or are the gate and its times.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Rate", "Hz", {0.05f, 32.0f, 3.0f}, zel::switchAt(10.0f, "%.2f Hz", "%.1f Hz"),
                        "Steps per second; the clock integrates it, so a change never clicks or skips a step. 0.05 "
                        "to 32 Hz. Default = 3")
            .mapped(kRateValues, kRatePositions)
            .glides(),
        zel::percentParam("Swing", 0.0f,
                          "The second step of each pair lands later: 0 straight, 67 a triplet, 100 at three quarters "
                          "of the pair. Default = 0")
            .switched(),
        zel::floatParam("Steps", "", {1.0f, 32.0f, 8.0f}, zel::showWhole,
                        "The loop's length in steps, whole numbers; the playhead keeps its place. 1 to 32. Default "
                        "= 8")
            .switched(),
        zel::percentParam("Density", 75.0f,
                          "The share of steps that are hits; 0 is silence with the clock running. Default = 75")
            .switched(),
        zel::intParam("Rhythm", kEuclidean, kRhythmNames,
                      "Where the hits sit: spread evenly from step 1, or in an order drawn from Seed so rising "
                      "Density only adds notes. Default = Euclidean"),
        zel::percentParam("Chance", 100.0f,
                          "The chance each hit sounds on a given pass, drawn from Seed, the pass and the step. "
                          "Default = 100")
            .switched(),
        zel::floatParam("Seed", "", {0.0f, 999.0f, 0.0f}, zel::showWhole,
                        "The phrase: its notes, levels, order, chances and places; whole numbers; the same seed "
                        "gives the same phrase back. 0 to 999. Default = 0")
            .switched(),
        zel::percentParam("Mutate", 0.0f,
                          "The chance, at each new pass, that a step's note is redrawn: 0 locked, 100 new every pass; "
                          "a new Seed clears the drift. Default = 0")
            .switched(),
        zel::floatParam("Root", "Hz", {20.0f, 2000.0f, 220.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::dividedBy("%.2f kHz", 1000.0)),
                        "The register: the tonic is the Key's note within a tritone of this frequency, a tie going "
                        "down (Free: this frequency exactly). 20 to 2000 Hz. Default = 220")
            .mapped(kRootValues, kRootPositions)
            .switched(),
        zel::scaleParam(zel::kScalePentatonic,
                        "The notes the phrase may use; Free is chromatic from the exact Root, Key ignored. Default "
                        "= Pentatonic"),
        zel::keyParam(9,
                      "The tonic's pitch class; the tonic is the Key's note within a tritone of Root (a tie goes "
                      "down), so the Keys a fourth and a tritone above Root (D and D# against A) sit 11 semitones "
                      "apart. Default = A"),
        zel::floatParam("Range", "st", {0.0f, 48.0f, 24.0f}, showSemitones,
                        "How far above the tonic the phrase may climb; 0 = every note on the tonic. 0 to 48 st. "
                        "Default = 24")
            .switched(),
        zel::percentParam("Leap", 25.0f,
                          "The melody's shape: 0 walks by one or two degrees, 100 jumps anywhere in Range at every "
                          "step. Default = 25")
            .switched(),
        zel::glideParam(0.0f,
                        "Each note slides from the last note's pitch (a stolen voice from its own): the time "
                        "constant in log pitch. 0 to 5000 ms. Default = 0")
            .switched(),
        zel::intParam("Wave", sequence::kTriangle, kWaveNames,
                      "The oscillator, band-limited: polyBLEP on the Saw and Square edges, polyBLAMP on the "
                      "Triangle corners; Sine is pure. Default = Triangle"),
        zel::floatParam("Cutoff", "Hz", {40.0f, 20000.0f, 1600.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::dividedBy("%.2f kHz", 1000.0)),
                        "The voice's low-pass; 20000 with Filter Env 0 fades the filter out (and back in when "
                        "either moves). 40 to 20000 Hz. Default = 1600")
            .mapped(kCutoffValues, kCutoffPositions)
            .glides(zel::GlideIn::log2, kFilterGlideMs),
        zel::percentParam("Resonance", 15.0f,
                          "The filter's peak, Q 0.5 to 10; never self-oscillates. Default = 15")
            .glides(zel::GlideIn::value, kResonanceGlideMs),
        zel::percentParam("Filter Env", 35.0f,
                          "How far each note's envelope opens the filter: up to four octaves above Cutoff at 100. "
                          "Default = 35")
            .glides(zel::GlideIn::value, kFilterGlideMs),
        zel::floatParam("Note Attack", "ms", {0.0f, 2000.0f, 80.0f}, "%.0f ms",
                        "Each note's rise; 0 is a 1 ms ramp. 0 to 2000 ms. Default = 80")
            .mapped(kNoteAtkValues, kNoteAtkPositions)
            .switched(),
        zel::floatParam("Note Decay", "ms", {20.0f, 20000.0f, 3000.0f}, "%.0f ms",
                        "Time for a note to fall 60 dB after its rise: short is plucked, long is held. 20 to 20000 "
                        "ms. Default = 3000")
            .mapped(kDecayValues, kDecayPositions)
            .switched(),
        zel::intParam("Voices", 3, kVoiceNames,
                      "Notes that can sound at once; a repeated pitch, or past that the oldest, takes a sounding "
                      "voice: re-attacked from its present level and moved to its new place over 10 ms. Default "
                      "= 4"),
        zel::gateParam("The instrument plays while this is 0.5 or above; the clock runs underneath, so a reopened "
                       "gate rejoins in step. Default = 1")
            .switched(),
        zel::attackParam(1000.0f, "Fade in when the gate opens. 0 to 10000 ms. Default = 1000").switched(),
        zel::releaseParam(2000.0f,
                          "Fade out when the gate closes; sounding notes ring on under it. 0 to 10000 ms. Default "
                          "= 2000")
            .switched(),
        zel::intParam("Placement", kRandom, kPlacementNames,
                      "Where each note lands: the phantom centre; alternating sides; a new spot each pass, drawn "
                      "from Seed, the pass and the step; the pass's lowest note left to its highest right. Default "
                      "= Random"),
        zel::percentParam("Spread", 30.0f,
                          "How far from the middle Alternate, Random and By Pitch place notes; 100 is hard left and "
                          "right. Default = 30")
            .switched(),
        zel::levelParam(-12.0f, "0 dB is about -12 dBFS RMS for the default sound. -60 to 12 dB. Default = -12")
            .glides(zel::GlideIn::gain),
        zel::formatParam("The field rendered, folded to the project's format; a set-up choice, not one to automate "
                         "(a change under ringing notes can click). Default = Stereo"),
        zel::lfeLevelParam("Send to the .1 channel (5.1 and 7.1 only): a low Root is the sub. Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on that send. 40 to 200 Hz. Default = 80")
            .glides(zel::GlideIn::log2, kLfeCutMs),
    };

    static constexpr int kMaxVoices = 4;

    explicit Sequence(FMOD_DSP_STATE* s) : Generator(s, kParams) {
        // Placement glides, wave crossfades and the filter's fade all take 10 ms.
        const float n = sampleRate * 0.010000001f;
        rampLength_ = std::clamp(static_cast<int>(n + 0.5f), 1, 1048576);
        rampInverse_ = 1.0f / static_cast<float>(rampLength_);
        filterMixStep_ = n < 1.0f ? 1.0f : 1.0f / std::min(n, 1000000.0f);
    }

    // A restart: silent voices, the seed's own phrase (mutation drift gone), the loop back at step 0 firing at
    // once, the gate fading in from 0, every smoother at the values set now.
    void resetMixerState() {
        snap_ = takeSnapshot();
        for (Voice& v : voices_) v = Voice{};
        lfeSend_.reset();
        phrase_.load(zel::wholeOf(snap_.get(kSeedParam)));

        clockPhase_ = 0.0;
        stepCount_ = 0;
        fireFirst_ = true;
        step_ = 0;
        noteCount_ = 0;
        noteSerial_ = 0;
        lastVoice_ = -1;
        gateFade_ = 0.0f;

        lastFormat_ = snap_.getInt(kFormatParam);
        fade_ = zel::LayoutFade{};
        filterMix_ = filterWanted(snap_) ? 1.0f : 0.0f;
    }

    // One FMOD block: the parameters are read once, and the layout the block renders comes from that same
    // reading, so voices are always placed for the layout they sound in; while a Format change crossfades, they
    // sound in the old layout as well.
    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        const zel::Layout& layout = beginBlock();
        if (fade_.running()) {
            zel::renderFading(out, frames, outChannels, spec, layout, fade_, *this);
        } else {
            zel::renderFolded(out, frames, outChannels, spec, layout, *this);
        }
    }

    // Silent, and staying so, while no note rings and none can start: the gate is closed and its fade out (notes
    // fire only under an open gate or its fade), or it is open on a loop without hits or without a chance, its
    // fade in done. No layout crossfade may run, the filter's fade must have settled and the send hold nothing.
    // The Rate must be steady too: the clock integrates it sample by sample, and a gliding one is rendered.
    bool resting() const {
        const zel::Snapshot<kNumParams> s = takeSnapshot();
        const bool open = s.get(kGateParam) >= 0.5f;
        if (gateFade_ != (open ? 1.0f : 0.0f) || fade_.running() || glides[kRateParam].moving()) return false;
        if (open && hitsOf(s, stepsOf(s)) > 0 && s.get(kChanceParam) > 0.0f) return false;
        for (const Voice& v : voices_)
            if (v.active) return false;
        if (filterMix_ != (filterWanted(s) ? 1.0f : 0.0f)) return false;
        return zel::layoutFor(s.getInt(kFormatParam)).lfeIndex < 0 || lfeSend_.still();
    }

    // What a silent block moves: the block's settings (a new Seed's phrase, the loop's length), and the clock
    // with its steps, passes and mutations, so that the sequence sounds again on the step and phrase it would
    // have.
    void rest(unsigned frames) {
        beginBlock();
        unsigned f = 0;
        if (fireFirst_ && frames > 0) {  // the downbeat plays nothing
            fireFirst_ = false;
            ++f;
        }
        const double advance = clockAdvance(glides[kRateParam].current);
        for (; f < frames; ++f)
            if (advanceClock(advance)) nextStep();
    }

    // The folding loops' hooks: one render chunk in the layout, or in the layout and the one fading out.
    void render(float* out, int frames, int, const zel::Layout& layout) {
        renderFrames(out, nullptr, frames, layout, nullptr);
    }
    void renderBoth(float* out, float* outOld, int frames, const zel::Layout& layout, const zel::Layout& old) {
        renderFrames(out, outOld, frames, layout, &old);
    }

private:
    // One render chunk, frame by frame: the gate fade, the clock (which may start a note), the voices, the
    // output stage and the LFE send; with `old`, every voice also sounds at its place there, into outOld.
    void renderFrames(float* out, float* outOld, int frames, const zel::Layout& layout, const zel::Layout* old) {
        const bool gateOpen = snap_.get(kGateParam) >= 0.5f;
        const int channels = layout.channels;
        const int oldChannels = old ? old->channels : 0;
        const int lfe = layout.lfeIndex;
        const int oldLfe = old ? old->lfeIndex : -1;
        for (int f = 0; f < frames; ++f, out += channels, outOld += oldChannels) {
            gateFade_ = gateOpen ? std::min(1.0f, gateFade_ + attackStep_) : std::max(0.0f, gateFade_ - releaseStep_);
            clockTick(glides[kRateParam].next(), layout);
            const float level = glides[kLevelParam].next() * kLevelCalibration;
            const float lfeGain = glides[kLfeLevelParam].next() * 0.01f;
            glideFilters();
            filterMix_ = std::clamp(filterMix_ + (filterOn_ ? filterMixStep_ : -filterMixStep_), 0.0f, 1.0f);

            float acc[zel::kMaxLayoutChannels] = {};
            float accOld[zel::kMaxLayoutChannels] = {};
            float mono = 0.0f;
            for (Voice& v : voices_) {
                float s = 0.0f;
                if (!v.active || !v.tick(voiceBlock_, filterMix_, s)) continue;
                for (int c = 0; c < channels; ++c) acc[c] += s * v.gains[c];
                for (int c = 0; c < oldChannels; ++c) accOld[c] += s * v.oldGains[c];
                mono += s;
            }

            const float w = level * gateFade_;
            for (int c = 0; c < channels; ++c) out[c] = zel::softClip(acc[c]) * w;
            for (int c = 0; c < oldChannels; ++c) outOld[c] = zel::softClip(accOld[c]) * w;
            if (lfe >= 0 || oldLfe >= 0) {
                const float sub = lfeSend_.send(zel::softClip(mono) * w, lfeCoefs_, lfeGain, kLfeFactor);
                if (lfe >= 0) out[lfe] = sub;
                if (oldLfe >= 0) outOld[oldLfe] = sub;
            }
        }
    }

    // ---- The block step ----

    // The low-pass's damping: Q 0.5 at Resonance 0 %, 10 at 100 %.
    static float damping(float resonance) { return 2.0f - resonance * 1.9f * 0.01f; }
    // How far the note's envelope at its peak opens the filter: up to four octaves at 100 %.
    static float envelopeOctaves(float filterEnv) { return filterEnv * 4.0f * 0.01f; }
    static bool filterWanted(const zel::Snapshot<kNumParams>& s) {
        return s.get(kCutoffParam) < 20000.0f || s.get(kFilterEnvParam) > 0.0f;
    }

    static int stepsOf(const zel::Snapshot<kNumParams>& s) {
        return std::clamp(zel::wholeOf(s.get(kStepsParam)), 1, kMaxSteps);
    }
    static int hitsOf(const zel::Snapshot<kNumParams>& s, int steps) {
        return std::clamp(zel::wholeOf(static_cast<float>(steps) * s.get(kDensityParam) * 0.01f), 0, steps);
    }

    const zel::Layout& beginBlock() {
        snap_ = takeSnapshot();
        const zel::Snapshot<kNumParams>& s = snap_;

        // A new Seed is a new phrase; the clock and the playhead keep their place.
        const int seed = zel::wholeOf(s.get(kSeedParam));
        if (seed != phrase_.seed) phrase_.load(seed);
        steps_ = stepsOf(s);
        if (step_ >= steps_) step_ %= steps_;
        hits_ = hitsOf(s, steps_);
        rankSteps();
        buildDegrees(s.getInt(kScaleParam), zel::wholeOf(s.get(kRangeParam)));
        tonicLog_ = tonicFor(s.get(kRootParam), s.getInt(kScaleParam), s.getInt(kKeyParam));

        swingPoint_ = static_cast<double>(s.get(kSwingParam)) * 0.5 * 0.01 + 1.0;

        voiceBlock_.sampleRate = sampleRate;
        voiceBlock_.glideC = zel::glideCoef(s.get(kGlideParam), 1.0f, sampleRate);
        attackStep_ = zel::attackGateStep(s.get(kAttackParam), sampleRate);
        releaseStep_ = zel::releaseGateStep(s.get(kReleaseParam), sampleRate);
        voiceBlock_.attackStep = 1.0f / (std::max(s.get(kNoteAttackParam), 1.0f) * 0.001f * sampleRate);
        voiceBlock_.decayMul = std::pow(10.0f, -3.0f / (s.get(kNoteDecayParam) * 0.001f * sampleRate));
        // Where the low-pass's and the LFE send's glides stand; each glide moves them on per sample below.
        voiceBlock_.cutoff = glides.hz(kCutoffParam, s);
        voiceBlock_.filterK = damping(glides[kResonanceParam].current);
        voiceBlock_.filterEnvOct = envelopeOctaves(glides[kFilterEnvParam].current);
        voiceBlock_.rampInverse = rampInverse_;
        filterOn_ = filterWanted(snap_);
        lfeCoefs_ = zel::LfeSend::coefs(glides.hz(kLfeCutParam, s), sampleRate);

        // Gains of one layout mean nothing in another (channel 2 is the Centre in 5.1, a side in Quad): ringing
        // notes move to their places in the new layout by a 10 ms crossfade of the two layouts, so they never
        // pass through a speaker that neither places them on. A change that comes while one runs waits for it
        // to end; with nothing sounding the new layout takes over at once.
        const int format = s.getInt(kFormatParam);
        if (format != lastFormat_ && !fade_.running()) {
            const zel::Layout& old = zel::layoutFor(lastFormat_);
            const zel::Layout& next = zel::layoutFor(format);
            lastFormat_ = format;
            bool sounding = false;
            for (Voice& v : voices_) {
                if (!v.active) continue;
                v.keepOldPlace();
                v.placeAt(next);
                sounding = true;
            }
            if (sounding) fade_.start(old, rampLength_);
        }
        return zel::layoutFor(lastFormat_);
    }

    // One sample of the low-pass's and the LFE send's glides, each worked out only while it moves.
    void glideFilters() {
        zel::Ramp& cutoff = glides[kCutoffParam];
        zel::Ramp& resonance = glides[kResonanceParam];
        zel::Ramp& filterEnv = glides[kFilterEnvParam];
        zel::Ramp& lfeCut = glides[kLfeCutParam];
        if (cutoff.moving()) {
            cutoff.next();
            voiceBlock_.cutoff = glides.hz(kCutoffParam, snap_);
        }
        if (resonance.moving()) voiceBlock_.filterK = damping(resonance.next());
        if (filterEnv.moving()) voiceBlock_.filterEnvOct = envelopeOctaves(filterEnv.next());
        if (lfeCut.moving()) {
            lfeCut.next();
            lfeCoefs_ = zel::LfeSend::coefs(glides.hz(kLfeCutParam, snap_), sampleRate);
        }
    }

    // Each step's position among the loop's steps in the seeded order: the Seeded rhythm's hits are the first
    // `hits_` of them.
    void rankSteps() {
        int n = 0;
        for (int s : phrase_.order)
            if (s < steps_) stepRank_[s] = n++;
    }

    // The pitch grid over Range: whole semitones above the tonic, rising.
    void buildDegrees(int scale, int range) {
        const int top = std::clamp(range, 0, 48);
        int count = 0;
        const auto add = [&](int d) {
            if (d <= top && count < kMaxDegrees) degrees_[count++] = d;
        };
        // The shared scale's degrees (whole semitones) in every octave up to the top.
        const auto addOctaves = [&](const auto& degrees) {
            for (int octave = 0; octave <= 4; ++octave)
                for (float d : degrees) add(static_cast<int>(d) + 12 * octave);
        };
        switch (scale) {
            case zel::kScaleOctaves:
                for (int d = 0; d <= top; d += 12) add(d);
                break;
            case zel::kScaleFifths:
                for (int d = 0; d <= top; d += 7) add(d);
                break;
            case zel::kScaleMajor: addOctaves(zel::kMajor); break;
            case zel::kScaleMinor: addOctaves(zel::kMinor); break;
            case zel::kScalePentatonic: addOctaves(zel::kPenta); break;
            default:  // Free and Semitones: chromatic
                for (int d = 0; d <= top; ++d) add(d);
                break;
        }
        maxDegree_ = count - 1;
    }

    // The tonic in log2 hertz: the Key's note within a tritone of Root, a tie going down; Free takes Root as it
    // is.
    static float tonicFor(float root, int scale, int key) {
        const float r = std::log2(root);
        if (scale == zel::kScaleFree) return r;
        float n = (r - zel::kLog2A440) * 12.0f + 69.0f;  // Root as a MIDI note
        const float nearest = std::floor(n + 0.5f);
        if (std::fabs(n - nearest) < 0.001f) n = nearest;  // a Root typed as a note's frequency is that note
        const float k = static_cast<float>(key);
        const float t = k + 12.0f * std::ceil((n - 6.0f - k) / 12.0f);
        return (t - 69.0f) / 12.0f + zel::kLog2A440;
    }

    // ---- The clock ----

    // Each pair of steps spans two clock units: its first step at 0, its second at the swing point, the next
    // pair at 2. The phase integrates the smoothed Rate, so a Rate change never skips or repeats a step; the
    // clock runs whatever the Gate.
    void clockTick(float rate, const zel::Layout& layout) {
        if (fireFirst_) {
            fireFirst_ = false;
            fireStep(layout);
            return;
        }
        if (!advanceClock(clockAdvance(rate))) return;
        nextStep();
        fireStep(layout);
    }

    double clockAdvance(float rate) const { return static_cast<double>(rate) / static_cast<double>(sampleRate); }

    // One sample of the clock: true when it reaches the next step.
    bool advanceClock(double advance) {
        clockPhase_ += advance;
        const bool secondOfPair = (stepCount_ & 1) != 0;
        if (clockPhase_ < (secondOfPair ? 2.0 : swingPoint_)) return false;
        if (secondOfPair) clockPhase_ -= 2.0;
        if (clockPhase_ < 0.0 || clockPhase_ >= 2.0) clockPhase_ = 0.0;
        return true;
    }

    // The playhead moves on; past the loop's end a new pass begins, and may mutate the phrase.
    void nextStep() {
        ++stepCount_;
        if (++step_ >= steps_) {
            ++phrase_.pass;
            phrase_.mutate(snap_.get(kMutateParam), steps_);
            step_ = 0;
        }
    }

    bool isHit(int k) const {
        if (snap_.getInt(kRhythmParam) == kSeeded) return stepRank_[k] < hits_;
        return (k * hits_) % steps_ < hits_;  // Euclidean: evenly spread, step 0 first
    }

    // ---- The melody ----

    // Every step's place on the pitch grid, from the current phrase: a walk by one or two degrees that folds
    // back at the top and bottom, or a leap anywhere in range. The walk runs over every step, hit or not.
    void melody(int (&position)[kMaxSteps]) const {
        const float leap = snap_.get(kLeapParam) * 0.01f;
        position[0] = 0;
        for (int j = 1; j < steps_; ++j) {
            if (leap > phrase_.leapChance(j)) {
                position[j] = std::min(static_cast<int>(phrase_.leapTarget(j) * static_cast<float>(maxDegree_ + 1)),
                                       maxDegree_);
                continue;
            }
            const float w = phrase_.walk(j);
            const int move = w < 0.35f ? -1 : w < 0.5f ? -2 : w < 0.65f ? 2 : 1;
            int v = std::abs(position[j - 1] + move);
            if (v > maxDegree_) v = 2 * maxDegree_ - v;
            position[j] = v < 0 ? 0 : std::min(v, maxDegree_);
        }
    }

    // ---- Firing a step ----

    // Plays the current step if it is a hit that sounds: its pitch and level from the phrase, on a free voice,
    // the voice already holding that pitch, or the oldest.
    void fireStep(const zel::Layout& layout) {
        const int k = step_;
        if (!isHit(k)) return;
        const float chance = snap_.get(kChanceParam);
        if (chance < 100.0f &&
            !(chance > sequence::keyedStream(sequence::kChanceTag, phrase_.seed, phrase_.pass, k).uniform() * 100.0f))
            return;
        // Notes go on firing through the release fade.
        if (!(snap_.get(kGateParam) >= 0.5f || gateFade_ > 0.0f)) return;

        int position[kMaxSteps];
        melody(position);
        float p = static_cast<float>(degrees_[position[k]]) / 12.0f + tonicLog_;
        while (p > kTopPitchLog) p -= 1.0f;
        const float level = k == 0 ? 1.0f : zel::dbToGain(-6.0f * phrase_.level(k));

        const int count = snap_.getInt(kVoicesParam) + 1;
        const int chosen = chooseVoice(count, p);
        if (chosen < 0) return;
        Voice& v = voices_[chosen];
        const bool wasActive = v.active;

        // A note slides from the last note's pitch, a stolen voice from its own.
        const float from = wasActive ? v.pitchLog : (lastVoice_ >= 0 ? voices_[lastVoice_].pitchLog : p);
        const float start = voiceBlock_.glideC >= 1.0f ? p : from;
        v.pitchLog = start;
        v.targetLog = p;
        v.increment = std::exp2(start) / sampleRate;

        const int wave = snap_.getInt(kWaveParam);
        v.peak = level;
        if (wasActive) {
            if (v.wave != wave) {  // the old shape fades out on the running phase
                v.previousWave = v.wave;
                v.wave = wave;
                v.waveFade = rampLength_;
            }
        } else {
            v.env = 0.0f;
            v.wave = wave;
            v.waveFade = 0;
        }
        v.attacking = v.peak > v.env;  // a stolen voice louder than the new peak decays from where it is
        v.active = true;
        v.serial = noteSerial_++;
        startVoice(v, layout, k, wasActive, position);
        lastVoice_ = chosen;
    }

    // Among the first `count` voices: one already sounding this pitch, else a free one, else the oldest.
    int chooseVoice(int count, float p) const {
        if (count <= 0) return -1;
        count = std::min(count, kMaxVoices);
        for (int i = 0; i < count; ++i)
            if (voices_[i].active && std::fabs(voices_[i].targetLog - p) < 1e-4f) return i;
        for (int i = 0; i < count; ++i)
            if (!voices_[i].active) return i;
        int oldest = 0;
        for (int i = 1; i < count; ++i)
            if (voices_[i].serial < voices_[oldest].serial) oldest = i;
        return oldest;
    }

    // Where the note lands, and its filter's start.
    void startVoice(Voice& v, const zel::Layout& layout, int k, bool wasActive, const int (&position)[kMaxSteps]) {
        const float a = snap_.get(kSpreadParam) * 0.01f * 90.0f;
        v.centred = false;
        switch (snap_.getInt(kPlacementParam)) {
            case kCentre:
                v.azimuth = 0.0f;
                v.centred = true;
                break;
            case kAlternate: v.azimuth = (noteCount_ & 1) == 0 ? a : -a; break;  // the first note goes right
            case kRandom: {
                const float u = sequence::keyedStream(sequence::kPlaceTag, phrase_.seed, phrase_.pass, k).uniform();
                v.azimuth = a * (2.0f * u - 1.0f);
                break;
            }
            default: {  // By Pitch: the lowest of the loop's hits at the left, the highest at the right
                int lo = position[k];
                int hi = lo;
                for (int j = 0; j < steps_; ++j) {
                    if (!isHit(j)) continue;
                    lo = std::min(lo, position[j]);
                    hi = std::max(hi, position[j]);
                }
                v.azimuth = 0.0f;  // a loop on one note sits in the middle
                if (lo < hi)
                    v.azimuth = a * (static_cast<float>(position[k] - lo) * 2.0f / static_cast<float>(hi - lo) - 1.0f);
                break;
            }
        }
        // While a Format change crossfades, the note also sounds at its place in the layout fading out.
        if (fade_.running()) v.placeOld(*fade_.from);
        if (wasActive) {
            // A re-struck voice keeps its filter and moves over 10 ms.
            v.glideTo(layout, rampLength_, rampInverse_);
        } else {
            v.placeAt(layout);
            v.filter.reset();
            v.g = zel::svfG(zel::clampCutoff(voiceBlock_.cutoff, 20.0f, sampleRate), sampleRate);
            v.gStep = 0.0f;
            v.gCountdown = 0;
        }
        ++noteCount_;
    }

    zel::Snapshot<kNumParams> snap_{};
    sequence::Phrase phrase_{};
    int stepRank_[kMaxSteps] = {};
    int degrees_[kMaxDegrees] = {};
    int maxDegree_ = 0;
    int steps_ = 8;
    int hits_ = 0;
    int step_ = 0;
    double clockPhase_ = 0.0;
    std::int64_t stepCount_ = 0;  // its parity tells the first from the second step of a pair
    bool fireFirst_ = true;
    double swingPoint_ = 1.0;
    int noteCount_ = 0;
    std::uint32_t noteSerial_ = 0;
    int lastVoice_ = -1;
    float tonicLog_ = 0.0f;
    float gateFade_ = 0.0f;
    float attackStep_ = 1.0f;
    float releaseStep_ = 1.0f;
    bool filterOn_ = true;
    float filterMix_ = 1.0f;
    float filterMixStep_ = 1.0f;
    int rampLength_ = 1;
    float rampInverse_ = 1.0f;
    int lastFormat_ = 1;      // the Format the voices are placed for
    zel::LayoutFade fade_;    // from the Format before, while a change crossfades
    sequence::VoiceBlock voiceBlock_{};
    Voice voices_[kMaxVoices];
    zel::SvfCoefs lfeCoefs_{};
    zel::LfeSend lfeSend_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Sequence)
