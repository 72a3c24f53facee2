// ZEL Pulsar: pulsar synthesis. Up to four trains of pulsars, each pulsar one short pulsaret (a few cycles of a
// waveform under a window) followed by silence until the next period: the pulsar rate is the Fundamental, the
// pulsaret's own frequency the Formant. Bursts, masks and jitter thin and loosen the trains, skews and a
// wavefolder bend the pulsarets, placement scatters them over the layout; each train is clipped softly,
// low-passed by Tone, levelled and gated, and the raw sum of the trains feeds the LFE send. Two dropped WAV
// files become the Custom shape and the Custom window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "pulsar_clock.h"
#include "pulsar_params.h"
#include "pulsar_slots.h"
#include "pulsar_tables.h"
#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

using pulsar::kLast;
using pulsar::kPoints;

constexpr int kTrains = 4;
constexpr int kChannelGroups = zel::kMaxLayoutChannels / zel::kLanes;
constexpr std::uint32_t kSeed = 0x9a157a21u;
// At Level 0 dB a sine pulsaret at full duty sits about -12 dBFS RMS.
constexpr float kLevelTrim = 0.9f;
constexpr float kLfeFactor = 0.7f;
// Tone at its top leaves the trains unfiltered.
constexpr float kToneTop = 20000.0f;
constexpr float kCyclesMs = 100.0f;
constexpr float kWaveSkewMs = 50.0f;
constexpr float kLfeCutMs = 100.0f;
// A centred pulsaret sounds in every layout but Mono as a phantom centre, 0.7071 of it in each front channel, where
// the soft clip takes hold from 1.4142 of it on; Mono's one channel carries it whole. Clipped from 1 it bent 3 dB
// sooner there, and a Format change between Mono and another layout stepped the waveform: clipped from 1.4142 on,
// it bends just as the centre does.
constexpr float kMonoKnee = 1.4142135f;
// Where trains 1 to 4 sit, in steps of 180 / trains degrees x Spread: the middle, right, left, far right.
constexpr float kRingSlot[kTrains] = {0.0f, 1.0f, -1.0f, 2.0f};

using Snapshot = zel::Snapshot<kNumParams>;
using File = zel::DataParam<pulsar::Table>;

using pulsar::All;
using pulsar::BendCurves;
using pulsar::Bends;
using pulsar::Half;
using pulsar::kHalf;
using pulsar::kSlots;
using pulsar::Place;
using pulsar::pulsaretSample;
using pulsar::Pulsarets;
using pulsar::Reading;
using pulsar::Train;

class Pulsar : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Pulsar";
    static constexpr const char* kPath = "plugins/pulsar/zel_pulsar";
    static constexpr unsigned kVersion = 0x00010000;

    // Level and the LFE send over the block, Level as a gain; Tone evenly in pitch over the block, LFE Cut over
    // kLfeCutMs (a cutoff that leapt down left the send's two low-passes ringing out of step with the train, and
    // its level dipped by up to 7 dB). The skews and the fold bend every pulsaret in flight, so they glide too:
    // Win Skew and the fold over the block, Wave Skew over kWaveSkewMs (swept over one block, the cycle's read
    // position ran back so fast that the train lost 3.5 dB on the way). The Win Pt levels glide over the block,
    // and while they do the pulsarets read the Drawn curve straight from them (redrawn at once, the window
    // stepped under every pulsaret in flight). Cycles is fixed per pulsaret at its launch, but a jump in it
    // steps the overlap of the train: a pulsaret twice as long starts with the slow rise of its window where the
    // short ones had ended, and the train dipped 2 to 4 dB; gliding in octaves over kCyclesMs, each pulsaret is
    // a little longer than the last. The rows that switch: the pitch and the formant reach a new value over
    // Glide, a sweep of their own; Formant Track, Detune and Spread are taken per pulsaret at its launch, Burst,
    // Rest, Mask Chance and Jitter per period; the rest are times and the gate.
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Fundamental", "Hz", {0.5f, 2000.0f, 110.0f}, showHertz,
                        "The pulsar rate: a tone above ~20 Hz, a rhythm below. 0.5 to 2000 Hz. Default = 110")
            .mapped(kFundValues, kFundPositions)
            .switched(),
        zel::floatParam("Formant", "Hz", {20.0f, 8000.0f, 440.0f}, showHertz,
                        "The pulsaret's frequency; its length is Cycles / Formant. 20 to 8000 Hz. Default = 440")
            .mapped(kFormantValues, kFormantPositions)
            .switched(),
        zel::percentParam("Formant Track", 0.0f,
                          "How much the formant follows the fundamental: 0 fixed in hertz, 100 keeps the ratio it has "
                          "at 110 Hz. Default = 0")
            .switched(),
        zel::floatParam("Cycles", "", {1.0f, 16.0f, 1.0f}, "%.0f",
                        "Cycles of the shape in each pulsaret; the formant stays, the duty grows. 1 to 16. "
                        "Default = 1")
            .glides(zel::GlideIn::log2, kCyclesMs),
        zel::intParam("Shape", pulsar::kSine, pulsar::kShapeNames,
                      "The pulsaret waveform; Custom reads the dropped Pulsaret File. Default = Sine"),
        zel::intParam("Window", pulsar::kHann, pulsar::kWinNames,
                      "The pulsaret envelope; Drawn reads Win Pt 1 to 8, Custom the dropped Window File. Default = "
                      "Hann"),
        zel::floatParam("Burst", "", {1.0f, 16.0f, 1.0f}, zel::showWhole,
                        "Pulsars sounding in each burst-masking loop. 1 to 16. Default = 1")
            .switched(),
        zel::floatParam("Rest", "", {0.0f, 16.0f, 0.0f}, zel::showWhole,
                        "Pulsars silenced after them; 0 = no burst masking. 0 to 16. Default = 0")
            .switched(),
        zel::percentParam("Mask Chance", 0.0f,
                          "The chance each pulsar is silenced. Default = 0")
            .switched(),
        zel::percentParam("Jitter", 0.0f,
                          "Random deviation of each pulsar's period and formant, up to +-50 % of each. Default = 0")
            .switched(),
        zel::intParam("Voices", 0, kVoiceNames, "Trains. Default = 1"),
        zel::chordParam(0, "Intervals of trains 2 to 4. Default = Unison"),
        zel::detuneParam(0.0f, "Per-train detune for slow beating. 0 to 1 semitone. Default = 0").switched(),
        zel::scaleParam(0, "Snaps the fundamental to a scale in Key, so an automated sweep plays notes. Free = off. "
                           "Default = Free"),
        zel::keyParam(0, "Root of Scale. Default = C"),
        zel::glideParam(200.0f, "Time for the fundamental and the formant to reach a new value: the sweep. 0 to 5000 "
                                "ms. Default = 200")
            .switched(),
        zel::gateParam("The train sounds while this is 0.5 or above; automate it for phrases. Default = 1").switched(),
        zel::attackParam(500.0f, "Fade in when the gate opens. 0 to 10000 ms. Default = 500").switched(),
        zel::releaseParam(1000.0f, "Fade out when the gate closes. 0 to 10000 ms. Default = 1000").switched(),
        zel::intParam("Placement", kCentre, kPlacementNames,
                      "Where each pulsar lands: all in the middle; alternating sides (channel masking); a random "
                      "spot. Default = Centre"),
        zel::percentParam("Spread", 50.0f,
                          "How far from the middle Alternate and Random place the pulsars; 100 is the full ring. "
                          "Trains 2 to 4 take their own slots. Default = 50")
            .switched(),
        zel::floatParam("Tone", "Hz", {200.0f, 20000.0f, 20000.0f}, "%.0f Hz",
                        "Low-pass on each train. 200 to 20000 Hz. Default = 20000")
            .mapped(kToneValues, kTonePositions)
            .glides(zel::GlideIn::log2),
        zel::levelParam(-12.0f, "0 dB is about -12 dBFS RMS for a sine pulsaret at full duty. -60 to 12 dB. Default "
                                "= -12")
            .glides(zel::GlideIn::gain),
        zel::formatParam("The field rendered, folded to the project's format. Default = Stereo"),
        zel::lfeLevelParam("Send to the .1 channel (5.1 and 7.1 only). Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on that send. 40 to 200 Hz. Default = 80")
            .glides(zel::GlideIn::log2, kLfeCutMs),
        zel::dataParam("Pulsaret File", FMOD_DSP_PARAMETER_DATA_TYPE_USER,
                       "Drop a WAV: one cycle, or anything short, becomes the pulsaret for Shape = Custom (drawn in "
                       "any editor). Stored in the project and banks."),
        zel::percentParam("Wave Fold", 0.0f,
                          "Wavefolding of the pulsaret, any shape: more partials, the formant kept. Default = 0")
            .glides(),
        zel::floatParam("Wave Skew", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Asymmetry of the pulsaret's cycle: a sine leans towards a saw either way. Default = 0")
            .glides(zel::GlideIn::value, kWaveSkewMs),
        zel::dataParam("Window File", FMOD_DSP_PARAMETER_DATA_TYPE_USER,
                       "Drop a WAV: its amplitude envelope becomes the window for Window = Custom. Stored in the "
                       "project and banks."),
        zel::floatParam("Win Skew", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Moves any window's peak early (-) or late (+), continuously. Default = 0")
            .glides(),
        winPtParam("Win Pt 1", 0.0f),
        winPtParam("Win Pt 2", 55.0f),
        winPtParam("Win Pt 3", 100.0f),
        winPtParam("Win Pt 4", 85.0f),
        winPtParam("Win Pt 5", 60.0f),
        winPtParam("Win Pt 6", 35.0f),
        winPtParam("Win Pt 7", 15.0f),
        winPtParam("Win Pt 8", 0.0f),
    };

    explicit Pulsar(FMOD_DSP_STATE* s) : Generator(s, kParams), tables_(pulsar::Tables::shared()) {
        pulsaretFile_.init(state, kPath);
        windowFile_.init(state, kPath);
        rng_.seed(kSeed);
        // The first block draws the Drawn window from whatever Win Pt values it finds.
        for (float& v : drawnFrom_) v = -1.0f;
        for (float& v : drawn_) v = 0.0f;
    }

    // Every train starts a period at the first sample; glides, Level and the bends start at the values set,
    // so an event sounds its pitch and level from its first pulse. Tables and dropped files stay.
    void resetMixerState() {
        blockStands_ = false;
        for (Train& t : trains_) t = Train{};
        lfeSend_.reset();
        rng_.seed(kSeed);
        snap_ = takeSnapshot();
        fundLog_ = rootLog(snap_);
        formantLog_ = std::log2(snap_.get(kFormantParam));
        f0Log_ = NAN;
    }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        zel::renderFolded(out, frames, outChannels, spec, beginBlock(takeSnapshot()), *this);
    }

    // ---- At rest (mixer thread) ----

    // Silent through the whole block: no train that runs has a pulsaret in flight or can launch one, so none
    // sounds, and the LFE send has rung out. None launches while its gate's fade stands at 0 with the gate closed,
    // nor at all while Mask Chance silences every pulsar (u x 100 is always below 100); a train whose fade is
    // above 0 runs its Tone filters on that silence, so they must have rung out too, with Tone standing. The
    // settings judged here are the ones the block rests with.
    bool resting() const {
        restingSnap_ = takeSnapshot();
        const Snapshot& s = restingSnap_;
        const bool closed = s.get(kGateParam) < 0.5f;
        const bool masked = s.get(kMaskChanceParam) >= 100.0f;
        if (!closed && !masked) return false;
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        const int trains = s.getInt(kVoicesParam) + 1;
        for (int j = 0; j < trains; ++j) {
            const Train& t = trains_[j];
            if (t.firstHalfSounds() || t.secondHalfSounds()) return false;
            if (closed && t.env == 0.0f) continue;
            if (!masked || !toneRungOut(t)) return false;
        }
        return layout.lfeIndex < 0 || lfeSend_.still();
    }

    // What a silent render moves: the block's settings (a redrawn window, a new layout), the pitch and formant
    // glides, the trains' gate fades, and their clocks with their burst counts and the draws of their period
    // starts. The glue has moved the other glides; what they bend is worked out again from them at the next block.
    void rest(unsigned frames) {
        const zel::Layout& layout =
            restsAsBefore() ? zel::layoutFor(snap_.getInt(kFormatParam)) : beginBlock(restingSnap_);
        const int n = static_cast<int>(frames);
        const BlockSettings& b = block_;
        for (int j = 0; j < b.trains; ++j) runFade(trains_[j], n);
        for (int f = 0; f < n && pulsar::glideStep(formantLog_, b.formantLog, glideC_); ++f) continue;
        // While the pitch glides every sample has its own increment, and trains that draw take turns sample by
        // sample as they draw when rendered; otherwise each train's clock runs on by itself.
        const bool apart = b.trains == 1 || (b.maskChance <= 0.0f && b.jitter <= 0.0f);
        int done = 0;
        for (; done < n; ++done) {
            if (!pulsar::glideStep(fundLog_, b.rootLog, glideC_) && apart) break;
            takePitch();
            for (int j = 0; j < b.trains; ++j) stepClock(j, layout);
        }
        takePitch();
        for (int j = 0; j < b.trains && done < n; ++j) runClock(j, n - done, layout);
    }

    // ---- Dropped files (API thread) ----

    FMOD_RESULT setData(int index, void* data, unsigned length) {
        File& file = fileFor(index);
        const zel::WavReading reading =
            index == kPulsaretFileParam ? zel::WavReading::Cycle : zel::WavReading::Envelope;
        return file.set(data, length, [&file, reading](const std::uint8_t* bytes, unsigned size, pulsar::Table*& out) {
            out = file.allocRecord(sizeof(pulsar::Table));
            if (!out) return FMOD_ERR_MEMORY;
            return zel::readWavToTable(bytes, size, out->points, kLast, reading) ? FMOD_OK : FMOD_ERR_FORMAT;
        });
    }

    FMOD_RESULT getData(int index, void** data, unsigned* length, char* valuestr) {
        return fileFor(index).get(data, length, valuestr);
    }

    // ---- One render chunk of at most 256 frames (mixer thread) ----

    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        const int lfeIndex = layout.lfeIndex < channels ? layout.lfeIndex : -1;
        for (int group = 0; group < kChannelGroups; ++group) {
            bool placed[zel::kLanes];
            for (int l = 0; l < zel::kLanes; ++l) {
                const int ch = group * zel::kLanes + l;
                placed[l] = ch < channels && ch != lfeIndex;
            }
            placedChannels_[group] = zel::maskOf(placed);
        }
        retune();
        for (int i = 0; i < frames; ++i) {
            float* frame = out + i * channels;  // cleared by the folding loop: the trains add into it
            pulsar::glideStep(fundLog_, block_.rootLog, glideC_);
            pulsar::glideStep(formantLog_, block_.formantLog, glideC_);
            if (fundLog_ != f0Log_) {  // exp2 only while the glide moves
                takePitch();
                retune();
            }
            const float level = glides[kLevelParam].next() * kLevelTrim;
            const float lfe = glides[kLfeLevelParam].next() * 0.01f;
            glides[kCyclesParam].next();
            advanceBends();

            float lfeSum = 0.0f;
            for (int j = 0; j < block_.trains; ++j) lfeSum += runTrain(j, frame, channels, level, layout);
            if (lfeIndex >= 0) frame[lfeIndex] = lfeSend_.send(lfeSum, lfeCoefs_, lfe, kLfeFactor);
        }
    }

private:
    // What a block derives from its snapshot and the tables it found.
    struct BlockSettings {
        const float* shape;
        const float* window;
        float rootLog;     // the fundamental's glide target, log2 Hz, snapped to the scale
        float formantLog;  // the formant's glide target
        float track;       // Formant Track x 0.01
        int burst;  // pulsars sounding in each burst-masking loop
        int loop;   // the loop's length: burst + Rest
        float maskChance;
        float jitter;  // Jitter x 0.5 x 0.01: the largest deviation of a period or a formant
        float ratio[kTrains];
        int trains;
        int placement;
        float spread;  // Spread x 0.01
        bool gateOn;
        bool noiseShape;
        bool liveWindow;  // the Drawn window is read from its gliding levels instead of its table
    };

    static float rootLog(const Snapshot& s) {
        return zel::rootLogFor(s.get(kFundamentalParam), s.getInt(kScaleParam), s.getInt(kKeyParam));
    }
    // Win Skew moves the window's read position by a power from 1/8 to 8, Wave Skew the cycle's by 1/4 to 4;
    // the fold drives the shape by 1 to 4.
    static float windowPower(float winSkew) { return std::exp2(winSkew * 3.0f * 0.01f); }
    static float wavePower(float waveSkew) { return std::exp2(waveSkew * 2.0f * 0.01f); }
    static float foldGain(float waveFold) { return waveFold * 3.0f * 0.01f + 1.0f; }

    File& fileFor(int index) { return index == kPulsaretFileParam ? pulsaretFile_ : windowFile_; }

    // The block's settings from its snapshot; returns the layout it renders, its sounding pulsarets placed there.
    // A resting block whose settings, files and glides are those the last block began with, none of them moving
    // since: all that block worked out stands, and a quiet instance does not work it out again every block.
    bool restsAsBefore() const {
        return blockStands_ && !pulsaretFile_.handingOver() && !windowFile_.handingOver() &&
               std::memcmp(&restingSnap_, &snap_, sizeof snap_) == 0;
    }

    const zel::Layout& beginBlock(const Snapshot& settings) {
        blockStands_ = !glides.anyMoving();
        const pulsar::Table* cycle = pulsaretFile_.acquire();
        const pulsar::Table* envelope = windowFile_.acquire();
        snap_ = settings;
        const Snapshot& s = snap_;
        const bool windowGliding = winPtsGliding();
        if (!windowGliding) redrawIfMoved();

        glideC_ = zel::glideCoef(s.get(kGlideParam), 1.0f, sampleRate);
        // At their quickest the fades take 2 ms in and 5 ms out: a gate closed at Release 0 in the middle of a
        // pulsaret, or an Attack cut to 0 while the train fades in, would otherwise jump in one sample.
        attackStep_ = zel::attackGateStep(s.get(kAttackParam), sampleRate);
        releaseStep_ = zel::releaseGateStep(s.get(kReleaseParam), sampleRate);
        startBends();
        lfeCoefs_ = zel::LfeSend::coefs(glides.hz(kLfeCutParam, s), sampleRate);

        BlockSettings& b = block_;
        const int shape = s.getInt(kShapeParam);
        const int window = s.getInt(kWindowParam);
        b.shape = shape == pulsar::kCustomShape && cycle ? cycle->points : tables_.shape(shape);
        if (window == pulsar::kDrawn)
            b.window = drawn_;
        else
            b.window = window == pulsar::kCustomWindow && envelope ? envelope->points : tables_.window(window);
        b.rootLog = rootLog(s);
        b.formantLog = std::log2(s.get(kFormantParam));
        b.track = s.get(kFormantTrackParam) * 0.01f;
        b.burst = zel::wholeOf(s.get(kBurstParam));
        b.loop = b.burst + zel::wholeOf(s.get(kRestParam));
        b.maskChance = s.get(kMaskChanceParam);
        b.jitter = s.get(kJitterParam) * 0.5f * 0.01f;
        const int chord = s.getInt(kChordParam);
        for (int j = 0; j < kTrains; ++j)
            b.ratio[j] = std::exp2(zel::kDetuneSign[j] * s.get(kDetuneParam) / 12.0f) * zel::kChordRatios[chord][j];
        b.trains = s.getInt(kVoicesParam) + 1;
        b.placement = s.getInt(kPlacementParam);
        b.spread = s.get(kSpreadParam) * 0.01f;
        b.gateOn = s.get(kGateParam) >= 0.5f;
        b.noiseShape = shape == pulsar::kNoise;
        b.liveWindow = window == pulsar::kDrawn && windowGliding;

        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        if (layout.kind != placedKind_) placeSoundingPulsarets(layout);
        return layout;
    }

    bool winPtsGliding() const {
        for (int k = 0; k < 8; ++k)
            if (glides[kWinPt1Param + k].moving()) return true;
        return false;
    }

    // The Drawn window is redrawn here, on the mixer thread at the top of a block, once its Win Pt levels have
    // come to rest somewhere new: 2049 cubic points take some 15 microseconds, under a thousandth of a block's
    // time, where a table built on the API thread would need a hand-over of its own. While they glide the
    // pulsarets read the curve from the levels themselves, and the table drawn from where they land is the
    // same curve.
    void redrawIfMoved() {
        float levels[8];
        bool moved = false;
        for (int k = 0; k < 8; ++k) {
            levels[k] = glides[kWinPt1Param + k].current;
            if (!(levels[k] == drawnFrom_[k])) moved = true;
        }
        if (!moved) return;
        pulsar::drawWindow(levels, drawn_);
        for (int k = 0; k < 8; ++k) drawnFrom_[k] = levels[k];
    }

    // From the glides' values at the top of the block, so a block of no frames cannot leave them behind.
    void startBends() {
        bends_.setWindowPower(windowPower(glides[kWinSkewParam].current));
        bends_.setWavePower(wavePower(glides[kWaveSkewParam].current));
        bends_.foldGain = foldGain(glides[kWaveFoldParam].current);
        setTone(glides[kToneParam].current);
        float levels[8];
        for (int k = 0; k < 8; ++k) levels[k] = glides[kWinPt1Param + k].current;
        pulsar::drawnLevels(levels, drawnLevels_);
    }

    // One sample of every glide that bends the pulsarets or moves a filter; each is worked out only while it
    // moves.
    void advanceBends() {
        zel::Ramp& winSkew = glides[kWinSkewParam];
        zel::Ramp& waveSkew = glides[kWaveSkewParam];
        zel::Ramp& fold = glides[kWaveFoldParam];
        zel::Ramp& tone = glides[kToneParam];
        zel::Ramp& lfeCut = glides[kLfeCutParam];
        if (winSkew.moving()) bends_.setWindowPower(windowPower(winSkew.next()));
        if (waveSkew.moving()) bends_.setWavePower(wavePower(waveSkew.next()));
        if (fold.moving()) bends_.foldGain = foldGain(fold.next());
        if (tone.moving()) setTone(tone.next());
        if (lfeCut.moving()) {
            lfeCut.next();
            lfeCoefs_ = zel::LfeSend::coefs(glides.hz(kLfeCutParam, snap_), sampleRate);
        }
        for (int k = 0; k < 8; ++k) {
            zel::Ramp& level = glides[kWinPt1Param + k];
            if (level.moving()) drawnLevels_[k + 1] = level.next() * 0.01f;
        }
    }

    // Tone at its top leaves the trains unfiltered: the filters rest.
    static bool toneOnAt(float log2Hz) { return log2Hz < std::log2(kToneTop); }
    void setTone(float log2Hz) {
        toneOn_ = toneOnAt(log2Hz);
        if (!toneOn_) return;
        toneCoefs_ = zel::SvfCoefs::forCutoff(std::exp2(log2Hz), zel::kButterworthK, 20.0f, sampleRate);
        toneLaneCoefs_ = zel::SvfLanes::Coefs::shared(toneCoefs_);
    }

    // ---- Trains at rest ----

    float fadeTarget() const { return block_.gateOn ? 1.0f : 0.0f; }

    // A train's gate fade through `n` silent samples. Where the fade stands above 0 after the first of them, the
    // render runs the train's Tone filters on the silence: that leaves them as they are (they have rung out), but
    // marks them as having passed the train.
    void runFade(Train& t, int n) {
        if (n <= 0) return;
        const float target = fadeTarget();
        pulsar::fadeStep(t.env, target, attackStep_, releaseStep_);
        if (t.env > 0.0f) t.toneRan = toneOnAt(glides[kToneParam].current);
        for (int f = 1; f < n && pulsar::fadeStep(t.env, target, attackStep_, releaseStep_); ++f) continue;
    }

    // Whether a train's Tone filters, fed silence through the block, give exactly silence and stay as they are:
    // Tone standing, and at its top (the filters rest) or every filter rung out to 0 (those of channels outside
    // the layout hold 0 once a Format change has carried them over, and a change in this block carries 0 on).
    bool toneRungOut(const Train& t) const {
        const zel::Ramp& tone = glides[kToneParam];
        if (tone.moving()) return false;
        if (!toneOnAt(tone.current)) return true;
        for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch)
            if (!t.tone.member(ch).still()) return false;
        return true;
    }

    void takePitch() {
        if (fundLog_ != f0Log_) f0_ = std::exp2(f0Log_ = fundLog_);
    }

    // Each train's clock increment, worked out again whenever the pitch, a ratio or a period's jitter moves it
    // rather than at every sample.
    void retune() {
        for (int j = 0; j < kTrains; ++j) clockSteps_[j] = clockIncrement(j);
    }

    // What train j's period advances by per sample, as the render reckons it.
    double clockIncrement(int j) const {
        return static_cast<double>(block_.ratio[j]) * f0_ /
               (static_cast<double>(sampleRate) * trains_[j].jitterFactor);
    }

    // Train j's clock with nothing sounding, one sample or `n` at a steady pitch: a period that starts draws as it
    // would, but the train's fade stands at 0 and launches nothing.
    void stepClock(int j, const zel::Layout& layout) {
        if (pulsar::stepPeriod(trains_[j].phase, clockIncrement(j))) startPeriod(trains_[j], j, layout);
    }
    void runClock(int j, int n, const zel::Layout& layout) {
        pulsar::runSteadyClock(trains_[j].phase, clockIncrement(j), n, [&] {
            startPeriod(trains_[j], j, layout);
            return clockIncrement(j);
        });
    }

    // ---- Trains ----

    // Train j for one sample: its gate, its period, its pulsarets. Returns what it gives the LFE send.
    float runTrain(int j, float* frame, int channels, float level, const zel::Layout& layout) {
        Train& t = trains_[j];

        pulsar::fadeStep(t.env, fadeTarget(), attackStep_, releaseStep_);
        if (pulsar::stepPeriod(t.phase, clockSteps_[j])) {
            startPeriod(t, j, layout);
            clockSteps_[j] = clockIncrement(j);  // the new period's jitter
        }

        zel::Lanes acc[kChannelGroups] = {};  // the train's channels, four to a group
        float total = 0.0f;
        const bool sounded = sumPulsarets(t, acc, total);
        if (total == 0.0f && t.env <= 0.0f) return 0.0f;

        const float g = level * t.env;
        // With no pulsaret in flight and Tone resting, every channel would add 0.
        if (sounded || toneOn_)
            for (int group = 0; group * zel::kLanes < channels; ++group)
                shapeChannels(t, group, acc, g, frame, channels);
        t.toneRan = toneOn_;
        return g * total;
    }

    // A group of the train's channels into the frame: each channel's sum clipped softly, low-passed by Tone and
    // scaled by the gain. The LFE channel (placement never reaches it, and the send replaces it) and channels past
    // the layout add nothing and keep their filters as they were.
    void shapeChannels(Train& t, int group, const zel::Lanes* acc, float gain, float* frame, int channels) {
        using Group = zel::Lanes;  // four channels side by side, each worked as alone
        const int first = group * zel::kLanes;
        const int count = std::min(zel::kLanes, channels - first);
        const zel::LaneMask placed = placedChannels_[group];
        Group a = channels == 1 ? clipFrom(acc[group], kMonoKnee) : zel::softClip(acc[group]);
        if (toneOn_)
            t.tone.runLive(group, placed, [&](zel::SvfFor<Group>& tone) {
                if (!t.toneRan) tone.startAt(a);
                a = tone.tick(a, toneLaneCoefs_).low;
            });
        a = zel::select(placed, a, zel::splat(0.0f));
        zel::storeLanes(frame + first, zel::loadLanes(frame + first, count) + a * gain, count);
    }

    // softClip bending from `knee` on, towards twice the knee; unchanged within it.
    static zel::Lanes clipFrom(zel::Lanes x, float knee) {
        if (zel::anyLane(zel::greaterThan(zel::absolute(x), zel::splat(knee))))
            for (int l = 0; l < zel::kLanes; ++l)
                if (std::fabs(x[l]) > knee) x[l] = knee * zel::softClip(x[l] / knee);
        return x;
    }

    // Burst masking and Mask Chance decide whether the new period sounds; Jitter stretches it. Draws, in this
    // order and each only when it applies: the mask test, the period's jitter, then the launch's.
    void startPeriod(Train& t, int j, const zel::Layout& layout) {
        const BlockSettings& b = block_;
        const std::uint32_t n = t.periodCount++;
        bool sounds = static_cast<int>(n % static_cast<std::uint32_t>(b.loop)) < b.burst;
        if (sounds && b.maskChance > 0.0f && b.maskChance > rng_.uniform() * 100.0f) sounds = false;
        if (b.jitter > 0.0f) t.jitterFactor = b.jitter * rng_.bipolar() + 1.0f;
        // No new pulsaret once the gate's fade has reached 0; those in flight finish.
        if (sounds && t.env > 0.0f) launch(t, j, layout);
    }

    // Draws: the formant's jitter, the Noise offset, the Random angle.
    void launch(Train& t, int j, const zel::Layout& layout) {
        const BlockSettings& b = block_;
        const int slot = freeSlot(t);

        const float tracked = b.track != 0.0f ? std::pow(f0_ / 110.0f, b.track) : 1.0f;
        float freq = b.ratio[j] * std::exp2(formantLog_) * tracked;
        if (b.jitter > 0.0f) freq *= rng_.bipolar() * b.jitter + 1.0f;
        const float top = 0.45f * sampleRate;
        freq = freq < 1.0f ? 1.0f : (freq > top ? top : freq);

        const float cycles = glides.hz(kCyclesParam, snap_);  // where its glide stands: exactly as set once settled
        const float offset = b.noiseShape ? rng_.uniform() : 0.0f;
        t.launch(slot, Pulsarets<float>{0.0f, freq / (sampleRate * cycles), cycles, offset,
                                        pulsar::noiseReadGain(freq, sampleRate)});

        float angle = 0.0f;
        if (b.placement == kAlternate)
            angle = (t.placeCount % 2u == 0u ? 90.0f : -90.0f) * b.spread;
        else if (b.placement == kRandom)
            angle = rng_.bipolar() * b.spread * 90.0f;
        // Several trains fan out over their own slots of the ring; a single or unspread one stays centred.
        const bool fanned = b.spread > 0.0f && b.trains > 1;
        if (b.trains > 1) angle += (180.0f / static_cast<float>(b.trains)) * kRingSlot[j] * b.spread;
        t.places[slot] = Place{angle, b.placement == kCentre && !fanned};
        t.place(slot, layout);
        ++t.placeCount;
    }

    // A new Format: the pulsarets in flight (of every train, also those above the count, which wait to go on)
    // go on from their places in the new layout. Gains of one layout mean nothing in another: read channel by
    // channel there, a centred pulsaret from Mono would sound hard left in Quad until it ended. The Tone filters'
    // states go on likewise in the new layout's channels: left where they stood, a centred train's filter from
    // Mono went on at the train's whole level in the left channel of the phantom centre, while the right one
    // started from silence.
    void placeSoundingPulsarets(const zel::Layout& layout) {
        if (placedKind_ >= 0) pulsar::carryToneFilters(trains_, zel::layoutFor(placedKind_), layout);
        for (Train& t : trains_)
            for (int k = 0; k < kSlots; ++k)
                if (t.sounds(k)) t.place(k, layout);
        placedKind_ = layout.kind;
    }

    // The first idle slot; with all eight sounding, the one nearest its end starts over.
    static int freeSlot(const Train& t) {
        int oldest = 0;
        float oldestProgress = 0.0f;
        for (int k = 0; k < kSlots; ++k) {
            const float progress = t.progress(k);
            if (!(progress < 1.0f)) return k;
            if (k == 0 || progress > oldestProgress) {
                oldest = k;
                oldestProgress = progress;
            }
        }
        return oldest;
    }

    // Every sounding pulsaret of a train for one sample, placed into acc, their unplaced sum into total; false
    // when none was in flight.
    bool sumPulsarets(Train& t, zel::Lanes* acc, float& total) {
        // All eight slots side by side, or the first four alone while the others are idle (one pulsaret at a time,
        // as at the defaults, fits there).
        if (t.secondHalfSounds()) {
            const All s = pulsaretSample(t.slots, reading<All>());
            addSlots(t, 0, s.a, acc, total);
            addSlots(t, 1, s.b, acc, total);
            return true;
        }
        if (!t.firstHalfSounds()) return false;
        Pulsarets<Half> first{t.slots.progress.a, t.slots.increment.a, t.slots.cycles.a, t.slots.offset.a,
                              t.slots.noiseGain.a};
        addSlots(t, 0, pulsaretSample(first, reading<Half>()), acc, total);
        t.slots.progress.a = first.progress;
        return true;
    }

    template <class T>
    Reading<T> reading() const {
        const BlockSettings& b = block_;
        const BendCurves<T>& curves = bends_.curves(T{});
        return Reading<T>{b.shape,       b.window,    b.liveWindow ? &drawnLevels_ : nullptr,
                          curves.window, curves.wave, bends_.foldGain, b.noiseShape};
    }

    // Half h of the slots' pulsarets placed into acc and summed into total, slot by slot in order: an idle slot
    // adds 0. All eight channels: the gains beyond the layout are 0.
    static void addSlots(const Train& t, int h, Half s, zel::Lanes* acc, float& total) {
        t.gains[h].mixInto(acc, s);
        for (int l = 0; l < kHalf; ++l) total += s[l];
    }

    const pulsar::Tables& tables_;
    File pulsaretFile_;
    File windowFile_;
    float drawn_[kPoints];
    float drawnFrom_[8];  // the Win Pt values drawn_ was drawn from

    Train trains_[kTrains];
    int placedKind_ = -1;  // the layout the sounding pulsarets are placed for
    Snapshot snap_{};
    mutable Snapshot restingSnap_{};  // the settings a block found silent, which it rests with
    bool blockStands_ = false;        // no glide moved from the last block's start: it moves only with new settings
    BlockSettings block_{};
    float fundLog_ = 0.0f;
    float formantLog_ = 0.0f;
    float f0Log_ = NAN;  // the fundLog_ that f0_ was computed from
    float f0_ = 0.0f;
    double clockSteps_[kTrains] = {};  // what each train's phase advances by per sample (clockIncrement)
    float glideC_ = 1.0f;
    float attackStep_ = 1.0f;
    float releaseStep_ = 1.0f;

    Bends bends_;
    float drawnLevels_[10] = {};  // the Drawn window's control levels, as fractions, while they glide
    bool toneOn_ = false;
    zel::SvfCoefs toneCoefs_{};
    zel::SvfLanes::Coefs toneLaneCoefs_{};
    zel::LaneMask placedChannels_[kChannelGroups] = {};  // the layout's channels the trains sound in, by group
    zel::SvfCoefs lfeCoefs_{};
    zel::LfeSend lfeSend_;
    zel::Xorshift32 rng_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Pulsar)
