// ZEL Spectral Morph: pulls the spectrum of the live input towards that of a second sound, a WAV file dropped on
// the plug-in. Per bin, smoothed gains give the live sound the target's spectral envelope (finer as Detail
// rises), and with Detail the target's partials that the live sound lacks are synthesised in tune. The target is
// the file at a playhead (Play) or the whole file's average spectrum (Print). The front pair is morphed; other
// channels pass. The wet path lags the input by one frame (4096 samples at 44.1 and 48 kHz, as long in time at
// other rates); the dry path does not.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "morph_channel.h"
#include "morph_target.h"
#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kTargetParam,
    kSourceParam,
    kSpeedParam,
    kPositionParam,
    kTriggerParam,
    kMorphParam,
    kDetailParam,
    kSmoothParam,
    kShiftParam,
    kBandLowParam,
    kBandHighParam,
    kDriftParam,
    kMixParam,
    kOutputParam,
    kNumParams
};

enum Source { kPlay, kPrint };
constexpr const char* kSourceNames[] = {"Play", "Print"};

constexpr int kMorphedChannels = 2;        // the front pair
constexpr std::uint32_t kSeed = 6211489u;  // 0x5EC7A1
constexpr std::uint64_t kMaxSeconds = 60;
constexpr std::uint32_t kMinFrames = 16;  // shorter files are refused
constexpr float kTailSeconds = 0.3f;
constexpr float kStillSpeed = 0.05f;  // |Speed| below this holds the playhead at Position

class SpectralMorph : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Spectral Morph";
    static constexpr const char* kPath = "plugins/spectral_morph/zel_spectral_morph";
    static constexpr unsigned kVersion = 0x00010001;

    // The Output trim glides over the block, as a gain. Mix is taken per block and reaches the sound through the
    // equal-power pair of dry and wet gains, each of which ramps over the block from where it stands. The other
    // rows that switch are taken once a frame, where the frames' overlap crossfades what they change: Morph
    // (which follows on its own over 50 ms), Detail, Smooth (a time), Shift, the band edges and Drift; Speed,
    // Position and Trigger move the playhead in the file.
    static constexpr zel::Param kParams[] = {
        zel::dataParam("Target File", FMOD_DSP_PARAMETER_DATA_TYPE_USER,
                       "The second sound: a WAV dropped here, summed to mono, cut at 60 s. Default = none"),
        zel::intParam("Source", kPlay, kSourceNames,
                      "Play reads the file at the playhead (Speed, Position, Trigger); Print uses the whole file's "
                      "average spectrum, still. Default = Play"),
        zel::floatParam("Speed", "%", {-400.0f, 400.0f, 100.0f}, "%.0f %%",
                        "Play: the playhead's rate against the file's own clock; 0 still (Position scrubs), negative "
                        "backwards; the file loops. -400 to 400 %. Default = 100")
            .switched(),
        zel::percentParam("Position", 0.0f,
                          "Play: where the playhead starts, and where it sits at Speed 0. 0 to 100 %. Default = 0")
            .switched(),
        zel::floatParam("Trigger", "", {0.0f, 1.0f, 0.0f}, "%.0f",
                        "Play: a rising edge restarts the playhead from Position. 0 to 1. Default = 0")
            .switched(),
        zel::percentParam("Morph", 50.0f,
                          "How far the live sound moves towards the target: 0 untouched, 100 the target's spectrum "
                          "at the live sound's level. Default = 50")
            .switched(),
        zel::percentParam("Detail", 50.0f,
                          "How fine the morph is: 0 the spectral envelope only (colour, formants), 100 every "
                          "partial, with the target's partials the live sound lacks synthesised in tune. Default = 50")
            .switched(),
        zel::floatParam("Smooth", "ms", {0.0f, 2000.0f, 100.0f}, "%.0f ms",
                        "How fast the per-bin morph gains follow the two sounds: 0 frame by frame, 2000 a slow pour. "
                        "Default = 100")
            .switched(),
        zel::floatParam("Shift", "st", {-24.0f, 24.0f, 0.0f}, "%+.1f st",
                        "Transposes the target's spectrum before the morph. -24 to 24 semitones. Default = 0")
            .switched(),
        zel::lowEdgeParam("Band Low", "Below this the live sound passes unmorphed. 20 to 2000 Hz. Default = 20")
            .switched(),
        zel::highEdgeParam("Band High",
                           "Above this the live sound passes unmorphed. 1000 to 20000 Hz. Default = 20000")
            .switched(),
        zel::percentParam("Drift", 20.0f,
                          "Phase jitter and slow magnitude wander on the synthesised partials, so a still target is "
                          "never a perfect loop. Default = 20")
            .switched(),
        zel::mixParam(100.0f, "Dry/wet, equal power; 0 passes the input through bit for bit; the dry is not delayed. "
                              "Default = 100")
            .switched(),
        zel::floatParam("Output", "dB", zel::kOutput, "%+.1f dB", "Wet trim. -24 to 24 dB. Default = 0")
            .glides(zel::GlideIn::gain),
    };

    // The frame spans the same time at every rate (4096 samples at 48 kHz), so that the bins are as wide in
    // hertz and a hop as long in time: a frame fixed in samples would morph with half the resolution in
    // frequency at 96 kHz and twice at 24 kHz, and the morph would sound (and weigh) differently at each rate.
    explicit SpectralMorph(FMOD_DSP_STATE* s)
        : Effect(s, kParams), tables_(&zel::StftTables::shared(zel::stftSizeFor(sampleRate))) {
        file_.init(state, kPath);
        rng_.seed(kSeed);
        placeArrays();
        if (arrays_.allocate(state, kPath)) placeArrays();
    }
    bool allocated() const { return arrays_.ok(); }

    bool hasTail() const { return tail_.active(); }

    // A reset keeps the dropped file; everything the mixer derived from it is taken again at the next hop.
    void resetMixerState() {
        for (morph::MorphChannel& channel : morphed_) channel.clear();
        for (morph::MorphChannel& channel : morphed_)
            for (int k = 0; k < tables_->bins; ++k) channel.synthPhase[k] = rng_.bipolar() * zel::kPi;
        target_.clear();
        const Snapshot s = takeSnapshot();
        const zel::MixGains mix = zel::equalPowerMix(s.get(kMixParam));
        dryRamp_.snap(mix.dry);
        wetRamp_.snap(mix.wet);
        morphAmount_ = s.get(kMorphParam) * 0.01f;
        prevTrigger_ = s.get(kTriggerParam);
        hopCount_ = 0;
        playhead_ = 0.0;
        tail_.clear();
        cachedBandLow_ = cachedBandHigh_ = -1e9f;
        restartPending_ = true;
    }

    void process(const zel::EffectIo& io) {
        takeFile();
        const Snapshot s = takeSnapshot();
        const int frames = static_cast<int>(io.frames);
        setUpBlock(s, frames);
        const double step = current_ ? static_cast<double>(current_->fileRate) * s.get(kSpeedParam) * 0.01 / sampleRate
                                     : 0.0;
        const double length = current_ ? static_cast<double>(current_->frames) : 1.0;
        const bool moving = std::fabs(s.get(kSpeedParam)) >= kStillSpeed && current_;
        // The front pair is channels 0 and 1 in every layout an effect is handed.
        const int morphed = io.channels < kMorphedChannels ? io.channels : kMorphedChannels;
        float peak = 0.0f;

        // In runs up to the next hop: each sample goes into the rings and the delayed wet comes out, then the
        // frame runs on the sample that completes a hop (after its exchange, before its playhead step).
        for (int f = 0; f < frames;) {
            const int run = std::min(frames - f, tables_->hop - hopCount_);
            for (int c = 0; c < morphed; ++c) {
                zel::StftRing& ring = morphed_[c].stft;
                for (int i = 0; i < run; ++i)
                    wet_[c][i] = ring.exchange(zel::readableSample(io.input(static_cast<unsigned>(f + i), c)));
            }
            hopCount_ += run;
            advancePlayhead(moving ? run - 1 : 0, step, length);
            if (hopCount_ == tables_->hop) {
                hopCount_ = 0;
                hop(s, morphed);
            }
            advancePlayhead(moving ? 1 : 0, step, length);
            peak = std::max(peak, mixRun(io, f, run, morphed));
            f += run;
        }
        tail_.update(!io.silent, peak, kTailSeconds, sampleRate, frames);
    }

    // ---- The dropped target (API thread) ----

    FMOD_RESULT setData(int, void* data, unsigned length) {
        return file_.set(data, length, [this](const std::uint8_t* bytes, unsigned size, morph::TargetFile*& out) {
            return decode(bytes, size, out);
        });
    }

    FMOD_RESULT getData(int, void** data, unsigned* length, char* valuestr) {
        return file_.get(data, length, valuestr);
    }

private:
    using Snapshot = zel::Snapshot<kNumParams>;

    // Summed to mono, at most the first minute, and analysed as a whole here, so the mixer only swaps pointers.
    FMOD_RESULT decode(const std::uint8_t* bytes, unsigned size, morph::TargetFile*& out) {
        zel::WavHeader h;
        if (!zel::wavParse(bytes, size, h)) return FMOD_ERR_FORMAT;
        const std::uint64_t cap = static_cast<std::uint64_t>(h.sampleRate) * kMaxSeconds;
        const auto frames = static_cast<std::uint32_t>(h.frames < cap ? h.frames : cap);
        if (frames < kMinFrames) return FMOD_ERR_FORMAT;
        out = file_.allocRecord(morph::TargetFile::bytesFor(frames, tables_->bins));
        if (!out) return FMOD_ERR_MEMORY;
        out->placeArrays(frames, tables_->bins);
        out->frames = zel::wavReadMono(h, out->data, frames);
        out->fileRate = static_cast<float>(h.sampleRate);
        morph::computePrint(*out, sampleRate, *tables_, print_);
        return FMOD_OK;
    }

    // ---- The block (mixer thread) ----

    // A new file, or none, restarts the playhead at Position and is taken whole at the next hop. The record the
    // mixer holds is never freed under it, so a different pointer always means a different file.
    void takeFile() {
        const morph::TargetFile* next = file_.acquire();
        if (next == current_) return;
        current_ = next;
        restartPending_ = true;
    }

    void setUpBlock(const Snapshot& s, int frames) {
        // One hop is the smoothers' update interval.
        const auto hop = static_cast<float>(tables_->hop);
        settings_.energyCoef = zel::blockCoef(0.3f, hop, sampleRate);
        morphCoef_ = zel::blockCoef(0.05f, hop, sampleRate);
        settings_.gainCoef = zel::glideCoef(s.get(kSmoothParam), hop, sampleRate);
        settings_.detail = s.get(kDetailParam) * 0.01f;
        settings_.drift = s.get(kDriftParam) * 0.01f;

        const float low = s.get(kBandLowParam);
        const float high = s.get(kBandHighParam);
        if (!(low == cachedBandLow_ && high == cachedBandHigh_)) {
            cachedBandLow_ = low;
            cachedBandHigh_ = high;
            engine_.rebuildBandWeights(low, high, sampleRate);
        }

        const zel::MixGains mix = zel::equalPowerMix(s.get(kMixParam));
        dryRamp_.setTarget(mix.dry, frames);
        wetRamp_.setTarget(mix.wet, frames);

        // A new file, a rising Trigger or a still playhead puts the playhead at Position; a restart holds it
        // there until the next hop has taken the target.
        const float trigger = s.get(kTriggerParam);
        const bool rising = trigger >= 0.5f && prevTrigger_ < 0.5f;
        if (restartPending_ || rising || std::fabs(s.get(kSpeedParam)) < kStillSpeed) {
            playhead_ = current_ && current_->frames > 1
                            ? static_cast<double>(current_->frames - 1) * s.get(kPositionParam) * 0.01
                            : 0.0;
        }
        prevTrigger_ = trigger;
    }

    // The playhead runs `samples` steps through the looping file, both ways.
    void advancePlayhead(int samples, double step, double length) {
        for (int i = 0; i < samples; ++i) {
            playhead_ += step;
            if (playhead_ >= length || playhead_ < 0.0) playhead_ = zel::wrapLoopPosition(playhead_, length);
        }
    }

    // Dry and wet of one run: every channel carries its input, the front pair the equal-power mix of input
    // and wet under the Output trim; at a wet gain of 0 the input passes bit for bit. The dry reads bad samples
    // as silence too: the dry gain at Mix 100 is tiny but not 0, and a NaN or an infinity times it is still one.
    // Returns the wet's peak.
    float mixRun(const zel::EffectIo& io, int first, int run, int morphed) {
        float peak = 0.0f;
        for (int i = 0; i < run; ++i) {
            const auto frame = static_cast<unsigned>(first + i);
            const float d = dryRamp_.next();
            const float w = wetRamp_.next() * glides[kOutputParam].next();
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(io.channels);
            for (int c = 0; c < io.channels; ++c) out[c] = zel::readableSample(io.input(frame, c));
            if (w == 0.0f) continue;
            for (int c = 0; c < morphed; ++c) {
                out[c] = d * out[c] + w * wet_[c][i];
                const float a = std::fabs(wet_[c][i]);
                peak = a > peak ? a : peak;
            }
        }
        return peak;
    }

    // Every 1024 samples: Morph moves on, the target is taken, then each front channel's frame runs, channel 0 first.
    void hop(const Snapshot& s, int morphed) {
        morphAmount_ += (s.get(kMorphParam) * 0.01f - morphAmount_) * morphCoef_;
        settings_.amount = morphAmount_;
        target_.update(current_, s.getInt(kSourceParam) == kPlay, s.get(kShiftParam), playhead_, restartPending_,
                       sampleRate, *tables_, re_, im_);
        restartPending_ = false;
        for (int c = 0; c < morphed; ++c) engine_.frame(morphed_[c], target_, settings_, rng_, *tables_, re_, im_);
    }

    // Every per-bin array, each ring and the frame scratch, sized for the instance's frame: once to count them,
    // once more to place them in the block that count asked for.
    void placeArrays() {
        const int bins = tables_->bins;
        print_.placeArrays(arrays_, bins);
        target_.placeArrays(arrays_, bins);
        engine_.placeArrays(arrays_, bins);
        for (morph::MorphChannel& channel : morphed_) channel.placeArrays(arrays_, *tables_);
        arrays_.take(re_, bins);
        arrays_.take(im_, bins);
        for (float*& wet : wet_) arrays_.take(wet, tables_->hop);
    }

    // API thread: the dropped file, its hand-over and the analysis scratch.
    zel::DataParam<morph::TargetFile> file_;
    morph::PrintScratch print_{};
    const zel::StftTables* tables_;
    zel::BinArrays arrays_;  // every array below sized for the frame

    // Mixer thread.
    const morph::TargetFile* current_ = nullptr;
    morph::MorphChannel morphed_[kMorphedChannels] = {};  // the front pair
    morph::TargetSpectrum target_{};
    morph::MorphEngine engine_;
    morph::FrameSettings settings_{};
    float* wet_[kMorphedChannels] = {};  // one run of each front channel's wet output
    float* re_ = nullptr;                // frame scratch: bins 0 .. Nyquist
    float* im_ = nullptr;
    zel::Xorshift32 rng_;
    zel::Ramp dryRamp_;
    zel::Ramp wetRamp_;
    float morphAmount_ = 0.0f;
    float morphCoef_ = 0.0f;
    float cachedBandLow_ = -1e9f;
    float cachedBandHigh_ = -1e9f;
    int hopCount_ = 0;
    double playhead_ = 0.0;  // in file samples
    float prevTrigger_ = 0.0f;
    bool restartPending_ = true;
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(SpectralMorph)
