// ZEL Resonator Bank: up to eight tuned resonators ringing with the bus, with a built-in exciter, or with both.
// Each voice sits on a note of a chord above the root (Frequency and Fine, optionally snapped to a scale) and
// runs one or two sides (left and right, or the channels summed) of one of fourteen resonator kinds. In stereo
// each voice is heard left and right with its two sides a little apart in pitch; on a mono bus the voices are
// panned; on a quad, 5.1 or 7.1 bus they can be spread round the speaker ring. The wet signal is trimmed,
// optionally high-passed and mixed with the undelayed dry signal.
#include <cmath>
#include <cstddef>

#include "resonator_modes.h"
#include "resonator_tuning.h"
#include "zel_fmod_plugin.h"

namespace {

using resonator::kMaxVoices;

enum Param {
    kFrequencyParam,
    kModeParam,
    kResonanceParam,
    kDampingParam,
    kVoicesParam,
    kChordParam,
    kDetuneParam,
    kSpreadParam,
    kLfoRateParam,
    kLfoDepthParam,
    kMixParam,
    kOutputParam,
    kInputParam,
    kFineParam,
    kInterval2Param,
    kInterval3Param,
    kInterval4Param,
    kScaleParam,
    kKeyParam,
    kSourceParam,
    kExciteParam,
    kTriggerParam,
    kStrikeParam,
    kStrikeRateParam,
    kExciteLevelParam,
    kBalanceParam,
    kLowCutParam,
    kNumParams
};

enum Input { kStereoInput, kMonoInput, kSurroundInput };
enum Source { kBusSource, kExciterSource, kBothSources };

constexpr const char* kVoiceNames[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
constexpr const char* kInputNames[] = {"Stereo", "Mono", "Surround"};
constexpr const char* kSourceNames[] = {"Bus", "Exciter", "Bus + Exciter"};

constexpr float kFrequencyValues[] = {2.0f, 20.0f, 200.0f, 2000.0f, 5000.0f};
constexpr float kFrequencyPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 3.4f};
constexpr float kDampingValues[] = {500.0f, 2000.0f, 8000.0f, 20000.0f};
constexpr float kDampingPositions[] = {0.0f, 0.6f, 1.2f, 1.6f};
constexpr float kStrikeValues[] = {1.0f, 10.0f, 100.0f, 1000.0f, 2000.0f};
constexpr float kStrikePositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 3.3f};
constexpr float kStrikeRateValues[] = {0.0f, 0.5f, 2.0f, 8.0f, 20.0f};
constexpr float kStrikeRatePositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};

// Mono bus placement: voice 1 left, voice 2 right, the others filling in between, scaled by Spread.
constexpr float kPanPos[kMaxVoices] = {-1.0f, 1.0f, -0.5f, 0.5f, -0.75f, 0.75f, -0.25f, 0.25f};
// Surround placement: voice 1 in front, the others alternating right and left round the ring.
constexpr float kRingSlot[kMaxVoices] = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f, 4.0f};
// Reset phases of the voices' LFOs, spread over the cycle.
constexpr float kLfoStart[kMaxVoices] = {0.0f, 0.25f, 0.5f, 0.75f, 0.125f, 0.375f, 0.625f, 0.875f};

// A rate below this would turn the delay and filter clamps inside out; such a rate is taken as this one.
constexpr float kLowestRate = 8000.0f;
constexpr float kTailSeconds = 0.5f;
constexpr float kLowCutOff = 20.0f;  // Hz: the Low Cut's bottom, where it is off
// The delay kinds are retuned every this many samples (and glide in between): the LFO and the root's glide
// move them smoothly without a loop-filter delay worked out for every sample.
constexpr int kControlFrames = 16;
using zel::kTwoPi;
constexpr float kPhaserDcHz = 1.0f;  // the phaser's loop blocker (see Side::phaser)

// Loop gain from Resonance / 100: 0 at 0, about 0.988 at 0.6, about 0.9995 at 1.
float feedbackFor(float r) {
    const float fb = 1.0f - std::pow(10.0f, -(3.47f * r - 0.167f));
    return fb > 0.0f ? fb : 0.0f;
}

class ResonatorBank : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Resonator Bank";
    static constexpr const char* kPath = "plugins/resonator_bank/zel_resonator_bank";
    static constexpr unsigned kVersion = 0x00020001;

    // Each over the block: Damping and Low Cut evenly in pitch, the output and exciter levels as gains. The rows
    // that switch reach the sound through glides of their own: Frequency and Fine through the root, which glides
    // over the block after the scale snap; Detune, Spread, the intervals and Balance through each voice's ratio
    // and gain ramps, which run over the block. LFO Rate and Strike Rate are rates, Strike a time, and Trigger
    // a gate.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Frequency", "Hz", {2.0f, 5000.0f, 220.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::dividedBy("%.2f kHz", 1000.0)),
                        "Root tuning of the bank; add Fine for in-between values. 2 to 5000 Hz. Default = 220")
            .mapped(kFrequencyValues, kFrequencyPositions)
            .switched(),
        zel::intParam("Mode", resonator::kCombPlus, resonator::kModeNames,
                      "Resonator type: Comb+, Comb-, Flange+, Flange-, Phaser, String, Formant, Bell, Bar, Drum, "
                      "Plate, Gong, Glass, Tube. Default = Comb+"),
        zel::percentParam("Resonance", 60.0f,
                          "Feedback / sharpness: how long and how sharply the resonators ring; 100 all but "
                          "self-sustains. Default = 60")
            .glides(),
        zel::floatParam("Damping", "Hz", {500.0f, 20000.0f, 8000.0f}, "%.0f Hz",
                        "Low-pass inside the loop; dark decays at low settings. 500 to 20000 Hz. Default = 8000")
            .mapped(kDampingValues, kDampingPositions)
            .glides(zel::GlideIn::log2),
        zel::intParam("Voices", 1, kVoiceNames, "How many resonators, 1 to 8. Default = 2"),
        zel::intParam("Chord", 2, resonator::kChordNames,
                      "Intervals of voices 2 to 8 (voices 5 to 8 repeat 1 to 4 an octave up). Custom reads Interval "
                      "2/3/4. Default = Fifths"),
        zel::detuneParam(0.05f, "Per-voice detune for width and slow beating. 0 to 1 semitone. Default = 0.05")
            .switched(),
        zel::percentParam("Spread", 60.0f,
                          "Stereo: detune between the left and right sides. Mono: panning of the voices. Surround: "
                          "how far round the ring the voices sit. Default = 60")
            .switched(),
        zel::floatParam("LFO Rate", "Hz", {0.01f, 10.0f, 0.2f}, "%.2f Hz",
                        "Tuning modulation rate (the flange sweep). 0.01 to 10 Hz. Default = 0.2")
            .switched(),
        zel::floatParam("LFO Depth", "st", {0.0f, 12.0f, 0.0f}, "%.1f st",
                        "Tuning modulation depth, semitones each way. 0 to 12. Default = 0")
            .glides(),
        zel::mixParam(50.0f, "Dry/wet. The dry path is not delayed. Default = 50")
            .glides(),
        zel::outputParam("Wet output trim. -24 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
        zel::intParam("Input", kStereoInput, kInputNames,
                      "Stereo: each voice resonates left and right separately. Mono: the channels are summed first. "
                      "Surround: voices placed round the ring of a 4 / 5.1 / 7.1 bus. Default = Stereo"),
        zel::floatParam("Fine", "st", {-12.0f, 12.0f, 0.0f}, "%+.2f st",
                        "Fine tuning added to Frequency. -12 to 12 semitones. Default = 0")
            .switched(),
        zel::floatParam("Interval 2", "st", {-24.0f, 36.0f, 7.0f}, "%+.2f st",
                        "Voice 2's interval above the root when Chord = Custom (fractions allowed). -24 to 36. "
                        "Default = 7")
            .switched(),
        zel::floatParam("Interval 3", "st", {-24.0f, 36.0f, 12.0f}, "%+.2f st",
                        "Voice 3's interval when Chord = Custom. -24 to 36. Default = 12")
            .switched(),
        zel::floatParam("Interval 4", "st", {-24.0f, 36.0f, 19.0f}, "%+.2f st",
                        "Voice 4's interval when Chord = Custom; voices 5 to 8 repeat 1 to 4 an octave up. -24 to "
                        "36. Default = 19")
            .switched(),
        zel::scaleParam(zel::kScaleFree,
                        "Snaps the root (Frequency + Fine) to the nearest note of this scale in Key, so an automated "
                        "Frequency plays a melody. Free = off. Default = Free"),
        zel::keyParam(0, "Root of Scale (ignored for Free and Semitones). Default = C"),
        zel::intParam("Source", kBusSource, kSourceNames,
                      "What drives the resonators: the Bus, the internal Exciter (the bus still passes as the dry "
                      "path), or both. Default = Bus"),
        zel::intParam("Excite", resonator::kImpulse, resonator::kExciteNames,
                      "Exciter type: Impulse (a click), Burst (Strike ms of decaying noise), Bow (noise while "
                      "Trigger is high, Strike ms attack and release). Default = Impulse"),
        zel::floatParam("Trigger", "", {0.0f, 1.0f, 0.0f}, "%.0f",
                        "Rising edge past 0.5 strikes (Impulse, Burst); gate for Bow. Automate it. Default = 0")
            .switched(),
        zel::floatParam("Strike", "ms", {1.0f, 2000.0f, 20.0f}, "%.0f ms",
                        "Burst length; Bow attack and release. 1 to 2000 ms. Default = 20")
            .mapped(kStrikeValues, kStrikePositions)
            .switched(),
        zel::floatParam("Strike Rate", "Hz", {0.0f, 20.0f, 0.0f}, "%.2f Hz",
                        "0 = manual (Trigger only). Above 0 the exciter fires itself at this rate; Bow opens for half "
                        "of each period. 0 to 20 Hz. Default = 0")
            .mapped(kStrikeRateValues, kStrikeRatePositions)
            .switched(),
        zel::floatParam("Excite Level", "dB", zel::levelRange(-12.0f), "%.1f dB",
                        "Level of the exciter into the bank. 0 dB is a full-scale impulse or -12 dBFS noise. -60 to "
                        "12 dB. Default = -12")
            .glides(zel::GlideIn::gain),
        zel::floatParam("Balance", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Level tilt across the voices by number: -100 leaves only voice 1, +100 only the top voice, 0 "
                        "is equal. Default = 0")
            .switched(),
        zel::lowEdgeParam("Low Cut", "High-pass on the wet signal; off at 20 Hz. 20 to 2000 Hz. Default = 20")
            .glides(zel::GlideIn::log2),
    };

    explicit ResonatorBank(FMOD_DSP_STATE* s) : Effect(s, kParams) {
        if (sampleRate < kLowestRate) sampleRate = kLowestRate;
        rateScale_ = sampleRate / resonator::kLevelRate;
        exciter_ = resonator::Exciter(sampleRate);
        phaserDcCoef_ = zel::DcBlocker::coefFor(kPhaserDcHz, sampleRate);
        if (memory_.allocate(state, kPath, std::size_t{resonator::kRingSize} * kMaxVoices * 2))
            for (int v = 0; v < kMaxVoices; ++v)
                for (int i = 0; i < 2; ++i)
                    voices_[v].sides[i].ring = memory_.data() + std::size_t{resonator::kRingSize} * (2 * v + i);
    }

    bool allocated() const { return memory_.ok(); }
    // An instance with an exciter plays on its own, so it never idles.
    bool hasTail() const { return tail_.active() || params.getInt(kSourceParam) != kBusSource; }

    void resetMixerState() {
        for (int v = 0; v < kMaxVoices; ++v) {
            for (resonator::Side& side : voices_[v].sides) side.clear();
            voices_[v].lfoPhase = kLfoStart[v];
        }
        bands_.clear();
        for (zel::Svf& f : lowCut_) f.reset();
        exciter_.reset();
        tail_.clear();

        const Settings s = settings();
        rootRamp_.snap(s.rootLog);
        lowCutShare_.snap(s.lowCutHz > kLowCutOff ? 1.0f : 0.0f);
        dampCoef_ = dampAim_ = zel::lowpassCoef(s.damping, sampleRate);
        dampStep_ = 0.0f;
        // The first block finds a new routing: it puts every voice's tuning and gains straight where they belong.
        routing_ = Routing{};
        mode_ = -1;
        for (Voice& voice : voices_) voice.sounding = voice.resting = false;
    }

    void process(const zel::EffectIo& io) {
        const Settings s = settings();
        const int frames = static_cast<int>(io.frames);
        const Routing routing = routingFor(s.input, io.channels);
        const bool rerouted = !(routing == routing_);
        const bool remoded = s.mode != mode_;
        routing_ = routing;
        mode_ = s.mode;

        rootRamp_.setTarget(s.rootLog, frames);
        aimLowCut(s.lowCutHz > kLowCutOff, frames);

        aimVoices(s, routing, frames, rerouted, remoded);
        exciter_.beginBlock(s.source != kBusSource, s.excite, s.trigger, s.strikeMs, s.strikeRate, sampleRate);

        const float peak = render(io, s, routing);

        for (Voice& voice : voices_) {
            for (zel::Ramp& r : voice.ratio) r.finish();
            for (zel::Ramp& g : voice.gain) g.finish();
            voice.entry.finish();
        }
        tail_.update(!io.silent, peak, kTailSeconds, sampleRate, frames);
    }

private:
    // What a block derives from its parameter snapshot.
    struct Settings {
        float rootLog;  // log2 Hz, snapped to the scale
        int mode;
        float damping;  // Hz
        int voices;     // 1..8
        resonator::ChordSettings chord;
        float lfoRate;
        int input;
        int source;
        int excite;
        float trigger;
        float strikeMs;
        float strikeRate;
        float balance;  // -1..1
        float spread;   // 0..1
        float lowCutHz;
    };

    // How the bus reaches the voices' sides and the voices reach the channels.
    struct Routing {
        int sides = 0;  // per voice: 2 for a stereo input on two or more channels, else 1
        const zel::Layout* layout = nullptr;  // the speaker ring of a surround input, else none
        int channels = 0;

        bool operator==(const Routing& o) const {
            return sides == o.sides && layout == o.layout && channels == o.channels;
        }
    };

    struct Voice {
        resonator::Side sides[2];
        float lfoPhase = 0.0f;
        bool sounding = false;  // ran in the last block
        bool resting = false;   // stopped with its sides as they were, still holding what they rang
        zel::Ramp ratio[2];     // each side's frequency ratio to the root
        // Balance, placement and the 1 / sqrt(N) share of the wet level, per accumulator (left and right, or the
        // channels of a surround ring).
        zel::Ramp gain[zel::kMaxLayoutChannels];
        zel::Ramp entry;  // the share of the bus its sides take: rises as the voice joins, else 1
    };

    Settings settings() const {
        const auto p = takeSnapshot();
        Settings s;
        s.rootLog = zel::rootLogFor(p.get(kFrequencyParam), p.getInt(kScaleParam), p.getInt(kKeyParam),
                                    p.get(kFineParam));
        s.mode = p.getInt(kModeParam);
        s.damping = p.get(kDampingParam);
        s.voices = p.getInt(kVoicesParam) + 1;
        s.chord.chord = p.getInt(kChordParam);
        s.chord.interval[0] = p.get(kInterval2Param);
        s.chord.interval[1] = p.get(kInterval3Param);
        s.chord.interval[2] = p.get(kInterval4Param);
        s.chord.detune = p.get(kDetuneParam);
        s.chord.spread = p.get(kSpreadParam);
        s.chord.twoSides = false;  // set from the routing
        s.lfoRate = p.get(kLfoRateParam);
        s.input = p.getInt(kInputParam);
        s.source = p.getInt(kSourceParam);
        s.excite = p.getInt(kExciteParam);
        s.trigger = p.get(kTriggerParam);
        s.strikeMs = p.get(kStrikeParam);
        s.strikeRate = p.get(kStrikeRateParam);
        s.balance = p.get(kBalanceParam) * 0.01f;
        s.spread = p.get(kSpreadParam) * 0.01f;
        s.lowCutHz = p.get(kLowCutParam);
        return s;
    }

    static Routing routingFor(int input, int channels) {
        Routing r;
        r.channels = channels;
        if (input == kSurroundInput && (channels == 4 || channels == 6 || channels == 8))
            r.layout = zel::layoutForChannels(channels);
        r.sides = (input == kStereoInput && channels >= 2) ? 2 : 1;
        return r;
    }

    // ---- Per block ----

    // The tuning and gain each voice glides to over the block. A voice that starts sounding takes its tuning at
    // once and is fed a bus that rises over the block: its resonators ring up with the program instead of being
    // struck by it (a steady tone that reaches a silent resonator at once rings all its overtones, a ping even
    // under a fade). A voice whose sides are silent then sounds at its full share from the start; one that
    // resumes the ring it stopped with fades in as well. One that stops sounding plays this block out fading to
    // silence, its bus fading out too, then rests with its sides as they are (an instant exit would click): what
    // they hold then rings freely, so that it resumes as a ring, not as a tone cut off. When the routing changes,
    // every voice starts at once. A side that was not running, or any side on a Mode change, snaps its tuning at
    // the block's first control point.
    void aimVoices(const Settings& s, const Routing& r, int frames, bool rerouted, bool remoded) {
        resonator::ChordSettings chord = s.chord;
        chord.twoSides = r.sides == 2;
        float ratio[kMaxVoices][2];
        resonator::sideRatios(chord, ratio);
        float gain[kMaxVoices][zel::kMaxLayoutChannels];
        voiceGains(s, r, gain);
        voicesRendered_ = s.voices;
        for (int v = 0; v < kMaxVoices; ++v) {
            Voice& voice = voices_[v];
            const bool sounds = v < s.voices;
            const bool joins = sounds && !voice.sounding;
            if (!sounds && voice.sounding) voice.resting = true;
            if (!sounds && voice.sounding && !rerouted) {
                for (zel::Ramp& g : voice.gain) g.setTarget(0.0f, frames);
                voice.entry.setTarget(0.0f, frames);
                voicesRendered_ = v + 1;
                voice.sounding = false;
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (rerouted || joins) {
                    voice.ratio[i].snap(ratio[v][i]);
                } else {
                    voice.ratio[i].setTarget(ratio[v][i], frames);
                }
                snapTuning_[v][i] = rerouted || joins || remoded;
            }
            if (rerouted) {
                voice.entry.snap(1.0f);
            } else if (joins) {
                voice.entry.snap(0.0f);
                voice.entry.setTarget(1.0f, frames);
            }
            const bool fadesIn = joins && voice.resting;
            for (int c = 0; c < zel::kMaxLayoutChannels; ++c) {
                if (rerouted || (joins && !voice.resting)) {
                    voice.gain[c].snap(gain[v][c]);
                } else {
                    if (fadesIn) voice.gain[c].snap(0.0f);
                    voice.gain[c].setTarget(gain[v][c], frames);
                }
            }
            voice.sounding = sounds;
        }
    }

    // Balance tilt, placement and 1 / sqrt(N) per voice and accumulator. The tilt falls linearly across the
    // voices: at -100 voice 1 stays at full level and the top voice is silent, those between in proportion.
    static void voiceGains(const Settings& s, const Routing& r, float (&gain)[kMaxVoices][zel::kMaxLayoutChannels]) {
        const int n = s.voices;
        const float share = 1.0f / std::sqrt(static_cast<float>(n));
        const float b = s.balance;
        const float top = static_cast<float>(n - 1 > 1 ? n - 1 : 1);
        for (int v = 0; v < kMaxVoices; ++v) {
            float tilt = 1.0f;
            if (b != 0.0f && n > 1) {
                const float t = static_cast<float>(v) / top;
                tilt = b < 0.0f ? 1.0f - std::fabs(b) * t : 1.0f - std::fabs(b) * (1.0f - t);
            }
            const float level = tilt * share;
            float* g = gain[v];
            for (int c = 0; c < zel::kMaxLayoutChannels; ++c) g[c] = 0.0f;
            if (r.layout) {
                zel::panToLayout(*r.layout, kRingSlot[v] * (360.0f / static_cast<float>(n)) * s.spread, g);
                for (int c = 0; c < zel::kMaxLayoutChannels; ++c) g[c] *= level;
            } else if (r.sides == 2) {
                g[0] = g[1] = level;
            } else if (r.channels == 1) {
                g[0] = g[1] = 0.5f * level;
            } else {
                const float p = n == 1 ? 0.0f : kPanPos[v];
                const float a = (p * s.spread + 1.0f) * 0.7853982f;
                g[0] = level * std::cos(a);
                g[1] = level * std::sin(a);
            }
        }
    }

    // ---- Per control point ----

    // Advances the root, the LFO depth, the Damping, the voices' LFOs and side ratios by `frames`, and aims every
    // running delay or phaser side at the frequency it will have at the end of them. The Formant and modal kinds'
    // bands are set there too, whenever the pitch, Damping or Resonance moves: set once a block, a moving pitch
    // stepped them every block and clicked.
    void retuneSides(const Settings& s, const Routing& r, int frames, bool first) {
        zel::Ramp& lfoDepth = glides[kLfoDepthParam];
        const bool pitchMoves = rootRamp_.moving() || lfoDepth.moving();
        const float root = rootRamp_.skip(frames);
        const float depth = lfoDepth.skip(frames);
        const bool dampMoves = glides[kDampingParam].moving();
        const float damping = aimDamping(s, frames, first);
        const bool tuned = !resonator::usesBands(s.mode);
        const bool bandsMove =
            !tuned && (first || pitchMoves || dampMoves || depth != 0.0f || glides[kResonanceParam].moving());
        const float resAhead = glides[kResonanceParam].ahead(frames) * 0.01f;
        const float k = bandDamping(s.mode, resAhead);
        const float fbAhead = feedbackFor(resAhead);
        const float lfoStep = s.lfoRate / sampleRate * static_cast<float>(frames);
        const float top = sampleRate / 3.5f;
        zel::MemberValues<kBandSides> bent(1.0f);  // each band side's ratio to the root, its voice's LFO included
        for (int v = 0; v < voicesRendered_; ++v) {
            Voice& voice = voices_[v];
            voice.lfoPhase += lfoStep;
            if (voice.lfoPhase >= 1.0f) voice.lfoPhase -= std::floor(voice.lfoPhase);
            const float bend = depth != 0.0f ? depth * std::sin(kTwoPi * voice.lfoPhase) / 12.0f : 0.0f;
            const float hz = std::exp2(root + bend);
            for (int i = 0; i < 2; ++i) {
                const bool ratioMoves = voice.ratio[i].moving();
                const float ratio = voice.ratio[i].skip(frames);
                if (i >= r.sides) continue;
                if (tuned) {
                    float f = hz * ratio;
                    f = f < 2.0f ? 2.0f : (f > top ? top : f);
                    voice.sides[i].retune(s.mode, f, sampleRate, dampAim_, fbAhead, frames,
                                          first && snapTuning_[v][i]);
                } else if (bandsMove || ratioMoves) {
                    bent.set(bandSide(i, v), ratio * std::exp2(bend));
                }
            }
        }
        if (tuned) return;
        // The band sides' coefficients; those that stand still keep theirs.
        const float f0 = std::exp2(root);
        bandCoefs_.update(bent, [&](resonator::BandSetFor<BandSample>& set, BandSample ratio) {
            if (resonator::isModal(s.mode))
                resonator::modalBands(set, s.mode, f0, ratio, k, damping, sampleRate, rateScale_);
            else
                resonator::formantBands(set, f0, ratio, k, sampleRate);
        });
    }

    // The loop damping glides in log2 hertz with the block's ramp: its coefficient, stepped once a block, changed
    // what the loops feed back at once and clicked. The coefficient is aimed at where the ramp stands `frames`
    // samples on and moves there linearly, sample by sample, as the delays that make up for its lag do. Returns
    // the Damping in hertz there (the modal kinds' treble roll-off follows it).
    float aimDamping(const Settings& s, int frames, bool first) {
        zel::Ramp& glide = glides[kDampingParam];
        const bool moves = glide.moving();
        const float log2Hz = glide.skip(frames);
        // Where the glide rests, the coefficient is the one of the Damping itself, not of its log and back.
        const float hz = glide.moving() ? std::exp2(log2Hz) : s.damping;
        if (moves || first) dampAim_ = zel::lowpassCoef(hz, sampleRate);
        dampStep_ = (dampAim_ - dampCoef_) / static_cast<float>(frames);
        return hz;
    }

    // The band kinds' damping (1 / Q) at Resonance `res` (0..1).
    static float bandDamping(int mode, float res) {
        return resonator::isModal(mode) ? 1.0f / (3950.0f * res * res + 50.0f) : 1.0f / (58.0f * res + 2.0f);
    }

    // ---- Per sample ----

    // A delay or phaser side's output for its input (the bus and the exciter together): fb is the loops' feedback,
    // `amount` the flangers' and the phaser's depth.
    float tick(resonator::Side& side, int mode, float x, float fb, float amount) {
        switch (mode) {
            case resonator::kCombPlus:
            case resonator::kString: return side.combInPhase(x, fb, dampCoef_);
            case resonator::kCombMinus: return side.comb(x, -fb, dampCoef_);
            case resonator::kFlangePlus: return side.flange(x, amount);
            case resonator::kFlangeMinus: return side.flange(x, -amount);
            default: return side.phaser(x, amount, phaserDcCoef_);
        }
    }

    // The band kinds' sides for one sample, the voices' sides i stepped together: side i of voice v into y[i][v]
    // from the bus of its side (bus[i], the voice's entry share of it) and the exciter's (excite[i]); k is the
    // Formant's bandwidth at this sample. The sides of voices that rest hold their filters as they are.
    ZEL_OUT_OF_LINE void runBands(int mode, int sides, const float (&bus)[2], const float (&excite)[2], float k,
                                  float (&y)[2][kMaxVoices]) {
        const bool modal = resonator::isModal(mode);
        float entry[kMaxVoices] = {};  // every voice's, silent ones at 0: the sides are read a group at a time
        for (int v = 0; v < voicesRendered_; ++v) entry[v] = voices_[v].entry.next();
        for (int i = 0; i < sides; ++i) {
            const BandSample e = zel::filled<BandSample>(excite[i]);
            auto step = [&](resonator::SideBands<BandSample>& side, const resonator::BandSetFor<BandSample>& coefs,
                            BandSample entryShare) ZEL_LAMBDA_INLINE {
                const BandSample x = bus[i] * entryShare;
                return modal ? resonator::modalStep(side, x, e, coefs) : resonator::formantStep(side, x + e, coefs, k);
            };
            zel::stepMembers(bands_, bandCoefs_, bandSide(i, 0), voicesRendered_, entry, y[i], step);
        }
    }
    // The band sides: side i of voice v is band side bandSide(i, v), the first sides of the voices, then the second.
    static constexpr int kBandSides = 2 * kMaxVoices;
    static constexpr int bandSide(int i, int v) { return i * kMaxVoices + v; }
    using BandSample = zel::LaneGroups<resonator::SideBands, kBandSides>::Sample;

    // The block, in runs of kControlFrames samples between control points. Returns the wet peak after trim and
    // low cut, for the tail rule.
    float render(const zel::EffectIo& io, const Settings& s, const Routing& r) {
        const int frames = static_cast<int>(io.frames);
        const int channels = io.channels;
        const zel::Layout* layout = r.layout;
        const bool busIn = io.in != nullptr && s.source != kExciterSource;
        const float ringShare = layout ? 1.0f / static_cast<float>(layout->ringCount) : 0.0f;
        const float channelShare = 1.0f / static_cast<float>(channels);
        const int accumulators = layout ? layout->channels : 2;
        const bool bands = resonator::usesBands(s.mode);

        float res = glides[kResonanceParam].current * 0.01f;
        float fb = feedbackFor(res);
        float k = bandDamping(s.mode, res);
        zel::SvfCoefs lowCut = lowCutCoefs(glides[kLowCutParam].current);
        float peak = 0.0f;

        for (int start = 0; start < frames; start += kControlFrames) {
            const int run = frames - start < kControlFrames ? frames - start : kControlFrames;
            retuneSides(s, r, run, start == 0);
            for (int i = start; i < start + run; ++i) {
                dampCoef_ = i + 1 == start + run ? dampAim_ : dampCoef_ + dampStep_;
                const unsigned f = static_cast<unsigned>(i);
                auto in = [&io, f](int c) { return zel::readableSample(io.input(f, c)); };

                // The sides' inputs from the bus.
                float bus0 = 0.0f;
                float bus1 = 0.0f;
                if (busIn) {
                    if (r.sides == 2) {
                        bus0 = in(0);
                        bus1 = in(1);
                    } else if (layout) {
                        for (int c = 0; c < layout->channels; ++c)
                            if (c != layout->lfeIndex) bus0 += in(c);
                        bus0 *= ringShare;
                    } else {
                        for (int c = 0; c < channels; ++c) bus0 += in(c);
                        bus0 *= channelShare;
                    }
                }

                const float nextRes = glides[kResonanceParam].next() * 0.01f;
                const float mix = glides[kMixParam].next() * 0.01f;
                const float trim = glides[kOutputParam].next();
                const float exciteLevel = glides[kExciteLevelParam].next();
                if (nextRes != res) {
                    res = nextRes;
                    fb = feedbackFor(res);
                    k = bandDamping(s.mode, res);
                }
                if (glides[kLowCutParam].moving()) lowCut = lowCutCoefs(glides[kLowCutParam].next());
                const float cut = lowCutShare_.next();

                float excite0 = 0.0f;
                float excite1 = 0.0f;
                if (exciter_.on()) exciter_.tick(exciteLevel, excite0, excite1);

                float banded[2][kMaxVoices];  // the band kinds' sides, four at a time
                if (bands) runBands(s.mode, r.sides, {bus0, bus1}, {excite0, excite1}, k, banded);
                float acc[zel::kMaxLayoutChannels] = {};
                for (int v = 0; v < voicesRendered_; ++v) {
                    Voice& voice = voices_[v];
                    const float entry = bands ? 0.0f : voice.entry.next();
                    const float y0 =
                        bands ? banded[0][v] : tick(voice.sides[0], s.mode, bus0 * entry + excite0, fb, res);
                    if (layout) {
                        for (int c = 0; c < accumulators; ++c) acc[c] += y0 * voice.gain[c].next();
                    } else {
                        float y1 = y0;
                        if (r.sides == 2)
                            y1 = bands ? banded[1][v] : tick(voice.sides[1], s.mode, bus1 * entry + excite1, fb, res);
                        acc[0] += y0 * voice.gain[0].next();
                        acc[1] += y1 * voice.gain[1].next();
                    }
                }

                // The output stage: trim, low cut, then the mix with the undelayed dry signal.
                const float dry = 1.0f - mix;
                float* out = io.out + static_cast<std::size_t>(f) * static_cast<std::size_t>(channels);
                if (layout) {
                    for (int c = 0; c < channels; ++c) {
                        if (c == layout->lfeIndex) {
                            out[c] = in(c);
                            continue;
                        }
                        float y = trim * acc[c];
                        if (cut > 0.0f) y = zel::fadingHighPass(lowCut_[c], y, lowCut, cut);
                        out[c] = y * mix + dry * in(c);
                        const float a = std::fabs(y);
                        peak = a > peak ? a : peak;
                    }
                } else {
                    float left = trim * acc[0];
                    float right = trim * acc[1];
                    if (cut > 0.0f) {
                        left = zel::fadingHighPass(lowCut_[0], left, lowCut, cut);
                        right = zel::fadingHighPass(lowCut_[1], right, lowCut, cut);
                    }
                    const float a = std::fabs(left) > std::fabs(right) ? std::fabs(left) : std::fabs(right);
                    peak = a > peak ? a : peak;
                    if (channels == 1) {
                        out[0] = (left + right) * mix + dry * in(0);
                    } else {
                        out[0] = left * mix + dry * in(0);
                        out[1] = right * mix + dry * in(1);
                        for (int c = 2; c < channels; ++c) out[c] = dry * in(c);
                    }
                }
            }
        }
        return peak;
    }

    // The wet high-pass: Butterworth, from 20 Hz up.
    zel::SvfCoefs lowCutCoefs(float log2Hz) const {
        return zel::SvfCoefs::forCutoff(std::exp2(log2Hz), zel::kButterworthK, kLowCutOff, sampleRate);
    }

    // The high-pass is off at its bottom, but it does not drop out at once when it glides there: even at 20 Hz
    // it turns the phase of the bass, and the signal without it stepped away from the signal with it (a click
    // six to seven times the program's steps). It fades out over the block instead, and in likewise. Off for a
    // whole block, it starts clean when it is next turned up.
    void aimLowCut(bool on, int frames) {
        lowCutShare_.setTarget(on ? 1.0f : 0.0f, frames);
        if (!lowCutShare_.moving() && lowCutShare_.current == 0.0f)
            for (zel::Svf& f : lowCut_) f.reset();
    }
    zel::Buffer<float> memory_;  // sixteen rings of 32768 floats (2 MiB), voice v's side i in ring 2v + i
    Voice voices_[kMaxVoices];
    zel::LaneGroups<resonator::SideBands, kBandSides> bands_;  // see bandSide
    zel::LaneGroups<resonator::BandSetFor, kBandSides> bandCoefs_;
    bool snapTuning_[kMaxVoices][2] = {};
    float rateScale_ = 1.0f;  // the sample rate over the 48 kHz the exciter's levels are set at
    resonator::Exciter exciter_;
    zel::Svf lowCut_[zel::kMaxLayoutChannels];
    zel::Ramp rootRamp_;     // log2 Hz, after the scale snap
    zel::Ramp lowCutShare_;  // how much of the wet signal passes the high-pass: 1 on, 0 off
    float dampCoef_ = 1.0f;  // the loops' damping coefficient at this sample
    float dampAim_ = 1.0f;   // and at the next control point
    float dampStep_ = 0.0f;
    float phaserDcCoef_ = 1.0f;
    Routing routing_;
    int mode_ = -1;
    int voicesRendered_ = 0;  // the sounding voices and, for a block, those fading out above them
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(ResonatorBank)
