// ZEL Risset: the Shepard-Risset glissando and the endless accelerando.
//
// A stack of partials evenly spaced in log frequency moves under a fixed bell-shaped loudness window, so the
// pitch seems to rise (or fall) for ever; up to six pulse layers an octave of tempo apart slide under a second
// window the same way, so the rhythm seems to accelerate for ever. One position, the cycle, drives both: one
// cycle is an octave of pitch and a doubling of tempo.
//
// The cycle, the pitch and the window are in risset_lattice.h, the partial voices in risset_partials.h, the
// pulse layers in risset_rhythm.h and the shared wave and curve tables in risset_tables.h; this file holds the
// parameters and the plug-in, which steps them in signal order.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "risset_lattice.h"
#include "risset_partials.h"
#include "risset_rhythm.h"
#include "risset_tables.h"
#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

using risset::kAlternate;
using risset::kBusChannels;
using risset::kGlissando;
using risset::kMaxLayers;
using risset::kSine;
using risset::kWalkerTick;

constexpr const char* kPluginPath = "plugins/risset/zel_risset";

enum Param {
    kModeParam,
    kRiseParam,
    kRateParam,
    kClimbParam,
    kCentreParam,
    kSpanParam,
    kSkewParam,
    kSpacingParam,
    kWaveParam,
    kScaleParam,
    kKeyParam,
    kGlideParam,
    kTempoParam,
    kLayersParam,
    kPulseLenParam,
    kPulseShapeParam,
    kMotionParam,
    kDriftParam,
    kPlacementParam,
    kSpreadParam,
    kGateParam,
    kAttackParam,
    kReleaseParam,
    kToneParam,
    kLevelParam,
    kFormatParam,
    kLfeLevelParam,
    kLfeCutParam,
    kSeedParam,
    kNumParams
};

// ---- Parameter ranges, mappings and names --------------------------------------------------------------

constexpr float kRateValues[] = {0.005f, 0.05f, 0.5f, 1.0f};
constexpr float kRatePositions[] = {0.0f, 1.0f, 2.0f, 2.3f};
constexpr float kCentreValues[] = {40.0f, 400.0f, 4000.0f};
constexpr float kCentrePositions[] = {0.0f, 1.0f, 2.0f};
constexpr float kTempoValues[] = {0.25f, 1.0f, 4.0f, 16.0f};
constexpr float kTempoPositions[] = {0.0f, 1.0f, 2.0f, 3.0f};
constexpr float kPulseValues[] = {10.0f, 100.0f, 1000.0f, 2000.0f};
constexpr float kPulsePositions[] = {0.0f, 1.0f, 2.0f, 2.3f};
constexpr float kToneValues[] = {200.0f, 2000.0f, 20000.0f};
constexpr float kTonePositions[] = {0.0f, 1.0f, 2.0f};

constexpr const char* kModeNames[] = {"Glissando", "Rhythm", "Both"};
constexpr const char* kSpacingNames[] = {"Octaves", "Tritones", "Maj Thirds", "Min Thirds", "Whole Tones"};
constexpr const char* kWaveNames[] = {"Sine", "Triangle", "Saw", "Square", "Air"};
// The Risset's own scales: it snaps a glissando position, not a played pitch, so its list differs from the
// framework's.
constexpr const char* kScaleNames[] = {"Free", "Semitones", "Whole Tones", "Major", "Minor", "Pentatonic"};
constexpr const char* kPlacementNames[] = {"Alternate", "Sweep", "Circle", "Scatter"};

// Tone at its top leaves the signal unfiltered.
const float kToneOffLog = std::log2(20000.0f) - 0.001f;
// How long the smoothed controls take to reach a new value.
constexpr float kSmoothMs = 50.0f;
// The controls a render chunk takes once, where their glides stand at its end.
constexpr int kChunkGlides[] = {kRiseParam,   kCentreParam, kSpanParam,  kSkewParam,
                                kSpreadParam, kToneParam,   kLfeCutParam};

// One block's parameter values, taken once on the mixer thread.
using Snapshot = zel::Snapshot<kNumParams>;

// ---- The plug-in ---------------------------------------------------------------------------------------

// Centre and Tone read in kilohertz from 1000 Hz up.
constexpr zel::Display kHertz = zel::switchAt(1000.0f, "%.0f Hz", zel::dividedBy("%.2f kHz", 1000.0));

class Risset : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Risset";
    static constexpr const char* kPath = kPluginPath;
    static constexpr unsigned kVersion = 0x00010100;
    static constexpr bool kNanStoresDefault = true;

    // The window, the cycle's speed, the placement, Tone and Level glide over 50 ms (the centre and Tone evenly
    // in pitch, Level as a gain), the LFE send over the block. A chunk takes each where it stands at the
    // chunk's end; Level and the LFE level move sample by sample. The rows that switch: Climb (and Key) reach
    // a new value over Glide, a portamento of their own; Rate, Tempo, Motion and Drift set speeds and depths
    // that the cycle, the pulses and the walkers take as they stand; a pulse takes Pulse Len and Pulse Shape
    // when it starts; Layers and Seed are counts; the rest are times and the gate.
    static constexpr zel::Param kParams[] = {
        zel::intParam("Mode", kGlissando, kModeNames,
                      "Glissando: the endless rise or fall of pitch. Rhythm: the endless accelerando, the stack "
                      "held at the Key and pulsed. Both: the pulses ride the moving stack. Default = Glissando"),
        zel::floatParam("Rise", "%", {-100.0f, 100.0f, 100.0f}, "%+.0f %%",
                        "How fast the cycle rises, as a share of Rate: 100 rises (the rhythm accelerates), -100 "
                        "sinks (slows), 0 holds still. Smoothed over 50 ms; drive it from the player's vertical "
                        "speed. Default = 100")
            .glides(zel::GlideIn::value, kSmoothMs),
        zel::floatParam("Rate", "Hz", {0.005f, 1.0f, 0.05f}, zel::switchAt(0.1f, "%.4f Hz", "%.3f Hz"),
                        "Cycles per second at Rise 100: one cycle is an octave of pitch and a doubling of tempo, "
                        "so 0.05 is an octave every 20 s. 0.005 to 1 Hz. Default = 0.05")
            .mapped(kRateValues, kRatePositions)
            .switched(),
        zel::floatParam("Climb", "st", {-120.0f, 120.0f, 0.0f}, "%+.1f st",
                        "A pitch and tempo offset added to the cycle: map height on to it and the stack rises (the "
                        "pulses quicken) as the player climbs. 12 st is the same sound an octave on, so of a "
                        "sudden jump only the rest of the octave is heard. In Rhythm it moves the tempo only. "
                        "Reached over Glide. Default = 0")
            .switched(),
        zel::floatParam("Centre", "Hz", {40.0f, 4000.0f, 300.0f}, kHertz,
                        "The window's centre, where the loudest partial sits. 40 to 4000 Hz, smoothed over 50 ms. "
                        "Default = 300")
            .mapped(kCentreValues, kCentrePositions)
            .glides(zel::GlideIn::log2, kSmoothMs),
        zel::floatParam("Span", "oct", {2.0f, 10.0f, 6.0f}, "%.1f oct",
                        "The window's width in octaves: narrow is nearly one tone with ghosts either side, wide a "
                        "deep organ stack. 2 to 10. Default = 6")
            .glides(zel::GlideIn::value, kSmoothMs),
        zel::floatParam("Skew", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Moves the window's peak low (-100: a fifth of the way up) or high (+100: four fifths), "
                        "for the pitch and the rhythm windows. Default = 0")
            .glides(zel::GlideIn::value, kSmoothMs),
        zel::intParam("Spacing", 0, kSpacingNames,
                      "Components per octave (1, 2, 3, 4, 6): Shepard's octaves or a circular chord climbing as "
                      "one; the partial count is Span x Spacing, at most 60. Changes dip over 200 ms. Default = "
                      "Octaves"),
        zel::intParam("Wave", kSine, kWaveNames,
                      "Every partial's waveform, band-limited and matched in level; Air is a narrow band of noise "
                      "at each partial, a breath that climbs. Crossfades over 200 ms. Default = Sine"),
        zel::intParam("Scale", 0, kScaleNames,
                      "Free is Risset's continuous glissando; the others snap the motion to the nearest step of "
                      "the Key's scale (Shepard's endless staircase), each step reached over Glide; Major, Minor "
                      "and Pentatonic hold their wide steps longer. Pitch only. Default = Free"),
        zel::keyParam(0, "Where the lattice sits: at cycle position 0 the partials are octaves of the Key; the "
                         "Rhythm's held chord; the root of Scale. A change goes the short way round. Default = C"),
        zel::glideParam(150.0f, "Time to reach a new step, Climb or Key; with Scale, the portamento of the "
                                "staircase. 0 to 5000 ms. Default = 150")
            .switched(),
        zel::floatParam("Tempo", "Hz", {0.25f, 16.0f, 2.0f}, "%.2f Hz",
                        "Rhythm and Both: the tempo of the loudest layer at Skew 0 (2 Hz = 120 per minute); with "
                        "odd Layers it shares the peak with the layer above. 0.25 to 16 Hz. Default = 2")
            .mapped(kTempoValues, kTempoPositions)
            .switched(),
        zel::floatParam("Layers", "", {2.0f, 6.0f, 4.0f}, zel::showWhole,
                        "Rhythm and Both: pulse layers an octave of tempo apart, the rhythm window's width in "
                        "tempo octaves. 2 to 6; in those modes a change dips over 200 ms. Default = 4")
            .switched(),
        zel::floatParam("Pulse Len", "ms", {10.0f, 2000.0f, 150.0f}, "%.0f ms",
                        "Rhythm and Both: each pulse's length, never more than nine tenths of its own layer's "
                        "beat, so the fast layers turn to a flutter. 10 to 2000 ms. Default = 150")
            .mapped(kPulseValues, kPulsePositions)
            .switched(),
        zel::floatParam("Pulse Shape", "%", {0.0f, 100.0f, 40.0f}, "%.0f %%",
                        "Rhythm and Both: the pulse's rise as a share of it, 0 a struck tick (2 ms rise, "
                        "exponential fall), 100 a breathed swell (Hann). Default = 40")
            .switched(),
        zel::floatParam("Motion", "%", {0.0f, 100.0f, 30.0f}, "%.0f %%",
                        "Seconds-scale breathing of each partial on its own: level up to +-4 dB and pitch up to "
                        "+-8 cents at 100, wandering at about 0.2 Hz. Default = 30")
            .switched(),
        zel::floatParam("Drift", "%", {0.0f, 100.0f, 0.0f}, "%.0f %%",
                        "Minutes-scale wander: Rate up to +-50 % and Centre up to +-half an octave at 100, a new "
                        "heading every 40 s or so. Default = 0")
            .switched(),
        zel::intParam("Placement", kAlternate, kPlacementNames,
                      "Where each partial sits: alternate components on opposite sides; across the field by "
                      "height; once round the ring over the window; a seeded seat each. Default = Alternate"),
        zel::floatParam("Spread", "%", {0.0f, 100.0f, 60.0f}, "%.0f %%",
                        "How far from the middle Placement puts the partials: 0 all centre, 100 hard left and "
                        "right (the full ring for Circle and Scatter). Smoothed over 50 ms. Default = 60")
            .glides(zel::GlideIn::value, kSmoothMs),
        zel::gateParam("The instrument sounds while this is 0.5 or above; the cycle and the rhythm keep running "
                       "underneath. Default = 1")
            .switched(),
        zel::attackParam(1500.0f, "Fade in when the gate opens. 0 to 10000 ms. Default = 1500").switched(),
        zel::releaseParam(3000.0f, "Fade out when the gate closes. 0 to 10000 ms. Default = 3000").switched(),
        zel::floatParam("Tone", "Hz", {200.0f, 20000.0f, 20000.0f}, kHertz,
                        "Low-pass on the output, per channel; 20000 = not run. 200 to 20000 Hz, smoothed over 50 "
                        "ms. Default = 20000")
            .mapped(kToneValues, kTonePositions)
            .glides(zel::GlideIn::log2, kSmoothMs),
        zel::levelParam(-12.0f, "0 dB is about -12 dBFS RMS for the default sound. -60 to 12 dB, smoothed over 50 "
                                "ms. Default = -12")
            .glides(zel::GlideIn::gain, kSmoothMs),
        zel::formatParam("The field rendered, folded to the project's format; a change dips over 200 ms. Meant to "
                         "be set, not automated. Default = Stereo"),
        zel::lfeLevelParam("Send to the .1 channel (5.1 and 7.1 only): a low Centre's bottom partials are the sub. "
                           "Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on that send. 40 to 200 Hz. Default = 80")
            .glides(),
        zel::floatParam("Seed", "", {0.0f, 1000.0f, 0.0f}, zel::showWhole,
                        "Which random streams Motion, Drift, Air and Scatter use (whole numbers): two instances "
                        "with different seeds breathe differently. Meant to be set, not automated. 0 to 1000. "
                        "Default = 0")
            .switched(),
    };

    explicit Risset(FMOD_DSP_STATE* s) : Generator(s, kParams), tables_(risset::sharedTables(sampleRate)) {
        if (!tables_ && ownTables_.allocate(state, kPath, 1)) {
            ownTables_[0].build(sampleRate);
            tables_ = ownTables_.data();
        }
        partials.init(tables_, sampleRate);
        drift.init(sampleRate);
        rhythm.init(tables_, sampleRate);
    }

    bool allocated() const { return tables_ != nullptr; }

    // The block step: reset and snapshot once per block, then the chunks through the fold.
    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        beginBlock();
        zel::renderFolded(out, frames, outChannels, spec, zel::layoutFor(format), *this);
    }

    // A reset is a restart, taken by the next block once it has read its parameters.
    void resetMixerState() { restartPending = true; }

    // The cycle back to 0, the ring emptied, every stream re-seeded, a fade in over Attack.
    void restartCycle() {
        const Snapshot& s = snapshot;
        rhythmWeight = s.getInt(kModeParam) != kGlissando ? 1.0f : 0.0f;
        waveFade.restart(s.getInt(kWaveParam));
        format = s.getInt(kFormatParam);
        dip.snap();

        reseed(seedOf(s.get(kSeedParam)), true);

        gateEnv = 0.0f;
        tickCount = 0;

        drift.apply(s.get(kDriftParam) * 0.01f);
        lattice.restart(s.getInt(kKeyParam), s.getInt(kModeParam), s.get(kClimbParam) / 12.0, s.getInt(kScaleParam),
                        s.getInt(kSpacingParam), glides[kSpanParam].current,
                        static_cast<double>(glides[kCentreParam].current) + drift.centreOffset());
        partials.restart();

        toneFilters.clear();
        lfeSend.reset();

        rhythm.restart(layerCount(s.get(kLayersParam)), lattice.glidedClimb());
    }

    // One render chunk (at most 256 frames) in signal order.
    void render(float* out, int n, int channels, const zel::Layout& layout) {
        if (n <= 0) return;
        const bool quiet = gateShut();
        const Chunk c = stepControls(n, layout, true, quiet);
        if (quiet) {
            passQuietly(c, hasLfe(layout, channels), true);
            return;
        }
        const int stride = std::min(channels, kBusChannels);
        partials.render(n, stride, c.fade);

        outputStage(out, n, channels, stride, layout, c);

        // Settles the filters to exact silence well before their own floor, so a long fade-out cannot stall
        // on subnormals.
        for (int g = 0; g < ToneFilters::kGroups; ++g) flushBelow<ToneFilters::Sample>(toneFilters.group(g), 1e-15f);
        lfeSend.flushBelow(1e-15f);
    }

    // A block rests once the gate has closed and its release has run out, while the controls a chunk reads at
    // its end hold still (so that every chunk of the block reads what a rendered one would).
    bool resting() const {
        if (!(params.get(kGateParam) < 0.5f) || gateEnv != 0.0f) return false;
        for (int param : kChunkGlides)
            if (glides[param].moving()) return false;
        return true;
    }

    // The block's chunks as render takes them when the gate is shut; the glue has written the silence and
    // stepped the glides.
    void rest(unsigned frames) {
        beginBlock();
        const zel::Layout& layout = zel::layoutFor(format);
        for (unsigned start = 0; start < frames; start += zel::kRenderChunk) {
            const int n = static_cast<int>(std::min(frames - start, static_cast<unsigned>(zel::kRenderChunk)));
            passQuietly(stepControls(n, layout, false, true), hasLfe(layout, layout.channels), false);
        }
    }

private:
    // ---- Block step ----

    void beginBlock() {
        snapshot = takeSnapshot();
        if (restartPending) {
            restartCycle();
            restartPending = false;
        }
        const Snapshot& s = snapshot;
        lattice.followKey(s.getInt(kKeyParam));
        attackStep = zel::attackGateStep(s.get(kAttackParam), sampleRate);
        releaseStep = zel::releaseGateStep(s.get(kReleaseParam), sampleRate);
        if (s.getInt(kFormatParam) != format && dip.atBottom()) {
            format = s.getInt(kFormatParam);
            toneFilters.clear();
            lfeSend.reset();
        }
    }

    // What one chunk's controls hand the sound.
    struct Chunk {
        int n;
        float dipFrom, dipTo, weightFrom, weightTo;
        risset::WaveFade fade;
        risset::ChunkMotion motion;
    };

    // Once the gate has closed and its release has run out, nothing is heard until it opens again.
    bool gateShut() const { return snapshot.get(kGateParam) < 0.5f && gateEnv == 0.0f; }
    static bool hasLfe(const zel::Layout& layout, int channels) {
        return layout.lfeIndex >= 0 && layout.lfeIndex < channels;
    }

    // Everything a chunk moves before it sounds: the drift, the seed, the dips and fades, the cycle, the lattice
    // and, unless the chunk is quiet, the partials' breathing and targets. The chunk's glides are stepped here
    // unless the glue already stepped the block's.
    Chunk stepControls(int n, const zel::Layout& layout, bool stepGlides, bool quiet) {
        const Snapshot& s = snapshot;
        Chunk c{};
        c.n = n;

        // The partials' breathing pauses while nobody hears them; the drift moves the cycle, which runs on.
        for (tickCount += static_cast<std::uint32_t>(n); tickCount >= kWalkerTick; tickCount -= kWalkerTick) {
            if (!quiet) partials.stepWalkers();
            drift.step();
        }
        drift.apply(s.get(kDriftParam) * 0.01f);
        const int seedNow = seedOf(s.get(kSeedParam));
        if (seedNow != seed) reseed(seedNow, false);

        const int wantLayers = layerCount(s.get(kLayersParam));
        // With no pulsing left, a new layer count is silent and needs no dip.
        if (s.getInt(kModeParam) == kGlissando && rhythmWeight <= 0.0f && wantLayers != rhythm.count())
            rhythm.setLayers(wantLayers);
        c.dipFrom = dip.gain;
        c.dipTo = stepDip(s, wantLayers, n);
        c.fade = waveFade.step(s.getInt(kWaveParam), n, sampleRate);
        c.weightFrom = rhythmWeight;
        c.weightTo = stepMode(s, n);

        if (stepGlides)
            for (int param : kChunkGlides) glides[param].skip(n);
        c.motion = advanceCycle(s, n);
        const risset::LatticeRange range = lattice.moveWindow(
            static_cast<double>(glides[kCentreParam].current) + drift.centreOffset(), glides[kSpanParam].current);
        if (quiet) return c;
        // The Scatter seats glide towards new draws over 50 ms as well, one step a chunk.
        const float seatGlide = std::exp(-static_cast<float>(n) / (0.05f * sampleRate));
        const float norm = lattice.windowAmplitudes(range, glides[kSkewParam].current, sampleRate);
        partials.setUp(lattice, range, norm,
                       risset::PartialControls{s.get(kMotionParam) * 0.01f, s.getInt(kPlacementParam),
                                               glides[kSpreadParam].current * 0.01f, seatGlide},
                       layout, n);
        return c;
    }

    // A chunk nobody hears: the partials fall silent where they stand (to fade in afresh, at the pitch of the
    // moment, when the gate opens), the beat clock and the pulse layers run on as the rhythm does underneath, and
    // Tone and the LFE send wait at rest (they would only have tracked partials nobody hears). The output glides
    // are stepped here unless the glue already stepped the block's.
    void passQuietly(const Chunk& c, bool lfe, bool stepGlides) {
        partials.fallSilent();
        rhythm.passUnheard(c.motion, pulseControls(), c.n);
        if (stepGlides) glides[kLevelParam].skip(c.n);
        if (!lfe)
            glides[kLfeLevelParam].finish();
        else if (stepGlides)
            glides[kLfeLevelParam].skip(c.n);
        toneFilters.clear();
        lfeSend.reset();
    }

    risset::PulseControls pulseControls() const {
        const Snapshot& s = snapshot;
        return risset::PulseControls{s.get(kTempoParam), s.get(kPulseLenParam), s.get(kPulseShapeParam),
                                     glides[kSkewParam].current};
    }

    static int layerCount(float layersParam) {
        return std::clamp(zel::wholeOf(layersParam), 2, kMaxLayers);
    }
    static int seedOf(float seedParam) {
        return std::clamp(zel::wholeOf(seedParam), 0, 1000);
    }

    // Full at a restart (every walk and seat drawn afresh); soft when Seed changes while playing, which keeps
    // every value where it is and only redirects the walks.
    void reseed(int newSeed, bool full) {
        const std::uint32_t hash = static_cast<std::uint32_t>(newSeed) * 0x85ebca6bu;
        partials.reseed(hash, full);
        drift.reseed(hash, full);
        seed = newSeed;
    }

    // ---- Changes that dip, fade or crossfade ----

    // Spacing, Layers and Format change only through silence: 0.1 s down, the switch at the bottom, 0.1 s up.
    float stepDip(const Snapshot& s, int wantLayers, int n) {
        if (dip.atBottom()) {
            if (s.getInt(kSpacingParam) != lattice.spacing()) {
                lattice.setSpacing(s.getInt(kSpacingParam));
                partials.emptyAll();  // the new lattice starts from silence
            }
            if (wantLayers != rhythm.count()) rhythm.setLayers(wantLayers);
        }
        dip.aim(s.getInt(kSpacingParam) != lattice.spacing() || wantLayers != rhythm.count() ||
                s.getInt(kFormatParam) != format);
        return dip.advance(static_cast<float>(n) / (0.1f * sampleRate));
    }

    // A Mode change moves the stack at most half an octave; the pulsing fades in or out over 0.2 s.
    float stepMode(const Snapshot& s, int n) {
        lattice.changeMode(s.getInt(kModeParam), s.get(kClimbParam) / 12.0, s.getInt(kScaleParam));
        const float target = lattice.mode() != kGlissando ? 1.0f : 0.0f;
        const float step = static_cast<float>(n) / (0.2f * sampleRate);
        rhythmWeight = target > rhythmWeight ? std::min(target, rhythmWeight + step)
                                              : std::max(target, rhythmWeight - step);
        return rhythmWeight;
    }

    // ---- Cycle ----

    // Advances the cycle at Rise x Rate (bent by Drift) and glides the pitch and the Climb over Glide; whole
    // steps of the pitch turn the partial ring, whole octaves of Climb the rhythm's octave count.
    risset::ChunkMotion advanceCycle(const Snapshot& s, int n) {
        const double rise = static_cast<double>(glides[kRiseParam].current);
        const double inc = rise * 0.01 * static_cast<double>(s.get(kRateParam)) *
                           static_cast<double>(drift.rateFactor()) / static_cast<double>(sampleRate);
        const double g = s.get(kGlideParam) > 0.0f
                             ? 1.0 - std::exp(-n / (static_cast<double>(s.get(kGlideParam)) * 0.001 * sampleRate))
                             : 1.0;
        const risset::ChunkMotion motion = lattice.advance(n, inc, g, s.get(kClimbParam) / 12.0, s.getInt(kScaleParam));
        rhythm.moveOctaves(motion.climbOctaves);
        if (motion.turn != 0) partials.turn(motion.turn);
        return motion;
    }

    // ---- Output stage ----

    // The pulses and the dips on the partials' bus, the gate, Tone, the soft clip and the LFE send.
    void outputStage(float* out, int n, int channels, int stride, const zel::Layout& layout, const Chunk& chunk) {
        const Snapshot& s = snapshot;
        const OutputChunk c{n,
                            channels,
                            layout.lfeIndex < channels ? layout.lfeIndex : -1,
                            s.get(kGateParam) >= 0.5f,
                            chunk.dipFrom,
                            chunk.dipTo,
                            chunk.weightFrom,
                            chunk.weightTo,
                            chunk.motion,
                            pulseControls()};
        // The layout holds for the chunk, so each width has a loop of its own (every layout has 1, 2, 4, 6 or 8
        // channels).
        switch (stride) {
            case 1: outputFrames<1>(out, c); break;
            case 2: outputFrames<2>(out, c); break;
            case 4: outputFrames<4>(out, c); break;
            case 6: outputFrames<6>(out, c); break;
            case 8: outputFrames<8>(out, c); break;
            default: break;
        }
    }

    struct OutputChunk {
        int n;
        int channels;  // the layout's, the stride of `out`
        int lfe;       // the LFE channel, or -1
        bool gateOpen;
        float dipFrom, dipTo, weightFrom, weightTo;
        const risset::ChunkMotion& motion;
        risset::PulseControls pulse;
    };

    // Frame by frame as the rhythm hands over its pulses, the bus channels in groups (a group of Tone filters
    // stepped as one).
    template <int C>
    void outputFrames(float* out, const OutputChunk& c) {
        constexpr int kFilterGroups = zel::LaneGroups<zel::SvfFor, C>::kGroups;
        using Sample = ToneFilters::Sample;
        using Bus = risset::PartialBus;
        const int n = c.n;
        const float toneLog = glides[kToneParam].current;
        const zel::SvfCoefs tone =
            zel::SvfCoefs::forCutoff(std::exp2(toneLog), zel::kButterworthK, 20.0f, sampleRate);
        const bool toneOn = toneLog < kToneOffLog;
        const zel::SvfCoefs lfeCoefs = zel::LfeSend::coefs(glides[kLfeCutParam].current, sampleRate);
        zel::Ramp& level = glides[kLevelParam];
        zel::Ramp& lfeLevel = glides[kLfeLevelParam];
        const float invN = 1.0f / static_cast<float>(n);
        const float dipSlope = (c.dipTo - c.dipFrom) * invN;
        const float weightSlope = (c.weightTo - c.weightFrom) * invN;
        // Without weight on the pulses this chunk, the body is 1 whatever they are.
        const bool pulsesHeard = c.weightFrom != 0.0f || c.weightTo != 0.0f;
        // An open gate at the top stays there.
        const bool gateRests = c.gateOpen && gateEnv == 1.0f;

        // Stepped on a copy in this frame: the stores to `out` would otherwise make the compiler write the filters
        // out and read them back around each one.
        ToneFilters filters = toneFilters;

        const auto frameAt = [&](int i, float pulse) ZEL_LAMBDA_INLINE {
            const float w = c.weightFrom + static_cast<float>(i) * weightSlope;
            const float dipGain = c.dipFrom + static_cast<float>(i) * dipSlope;
            const float body = ((1.0f - w) + w * pulse) * dipGain;
            if (!gateRests)
                gateEnv = c.gateOpen ? std::min(1.0f, gateEnv + attackStep) : std::max(0.0f, gateEnv - releaseStep);
            const float amp = gateEnv * level.next();

            const Bus& bus = partials.bus();
            float* frame = out + i * c.channels;
            for (int k = 0; k < kFilterGroups; ++k) {
                const Sample v = toneStep(filters.group(k), body * bus.group(i, k), tone, toneOn);
                // Values past the last channel (the sub among them) are cleared before the clip looks at them.
                Bus::store(frame, zel::softClip(Bus::within(v, k, C)) * amp, k, C);
            }
            if (c.lfe >= 0) {
                const float sub = bus.value(i, C);
                frame[c.lfe] = zel::softClip(lfeSend.send(body * sub, lfeCoefs, lfeLevel.next() * 0.01f, 1.0f)) * amp;
            }
        };
        if (pulsesHeard) {
            rhythm.render(c.motion, c.pulse, n, frameAt);
        } else {
            rhythm.passUnheard(c.motion, c.pulse, n);
            for (int i = 0; i < n; ++i) frameAt(i, 0.0f);
        }
        // Unread without an LFE channel, the LFE level lands on its target at the end of the chunk all the same.
        if (c.lfe < 0) lfeLevel.finish();
        // The filters of the LFE channel and of channels past the layout run on unheard; a new layout starts them
        // from rest.
        toneFilters = filters;
    }

    // One channel's Tone: its low-pass, kept running while Tone is off so switching it in is smooth.
    template <class T>
    ZEL_KERNEL_INLINE static T toneStep(zel::SvfFor<T>& filter, T x, const zel::SvfCoefs& tone, bool toneOn) {
        const T y = filter.tick(x, tone).low;
        return toneOn ? y : x;
    }
    // Settles a filter to exact silence well before its own floor, so a long fade-out cannot stall on subnormals.
    template <class T>
    static void flushBelow(zel::SvfFor<T>& filter, float floor) {
        const T zero = zel::filled<T>(0.0f);
        const T level = zel::filled<T>(floor);
        filter.ic1eq = zel::select(zel::lessThan(zel::absolute(filter.ic1eq), level), zero, filter.ic1eq);
        filter.ic2eq = zel::select(zel::lessThan(zel::absolute(filter.ic2eq), level), zero, filter.ic2eq);
    }

    // ---- State ----

    const risset::Tables* tables_;
    zel::Buffer<risset::Tables> ownTables_;  // only at a rate the shared tables have no room for
    Snapshot snapshot{};
    bool restartPending = false;

    risset::Lattice lattice;
    risset::Drift drift;
    risset::PartialRing partials;
    risset::WaveCrossfade waveFade;
    risset::PulseLayers rhythm;
    int seed = 0;
    std::uint32_t tickCount = 0;

    float rhythmWeight = 0.0f;
    int format = 1;
    zel::FormatDip dip;

    float gateEnv = 0.0f;
    float attackStep = 0.0f;
    float releaseStep = 0.0f;

    using ToneFilters = zel::LaneGroups<zel::SvfFor, kBusChannels>;
    ToneFilters toneFilters;
    zel::LfeSend lfeSend;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Risset)
