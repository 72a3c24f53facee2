// ZEL Granular Sampler: grain clouds from a WAV sample dropped on the plug-in. A playhead walks through a
// region of the sample; grains spawned around it are mixed into the chosen layout, low-passed by Tone,
// levelled and soft-clipped.
#include <cstdint>

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kSampleParam,
    kSpeedParam,
    kPositionParam,
    kRangeParam,
    kTriggerParam,
    kEndParam,
    kGrainSizeParam,
    kDensityParam,
    kJitterParam,
    kSprayParam,
    kWindowParam,
    kReverseParam,
    kPitchParam,
    kPitchSprayParam,
    kPitchScaleParam,
    kSpreadParam,
    kToneParam,
    kLevelParam,
    kFormatParam,
    kNumParams
};

constexpr std::uint32_t kSeed = 23118u;
// Shorter samples (and grains) than this are not played.
constexpr std::uint32_t kMinFrames = 16;
constexpr int kMinGrain = 8;
constexpr int kMaxGrain = 48000;
constexpr float kMaxSeconds = 60.0f;

// The decoded sample: one FMOD block, this header followed by `count` stereo frames.
struct SampleData {
    float* frames;  // interleaved left, right, every value in [-1, 1]
    std::uint32_t count;
    float fileRate;
};

// Every parameter as the mixer reads it at the top of a render chunk.
using Snapshot = zel::Snapshot<kNumParams>;

// What a render chunk derives from its snapshot and the sample.
struct ChunkSetup {
    double regionStart;   // S, frames
    double regionLength;  // E, frames
    double step;          // playhead frames per output sample
    double rateFactor;    // sample frames per output sample at the sample's own pitch
    double intervalBase;  // output samples between spawns on average
    float norm;
    zel::SvfCoefs tone;
};

class GranularSampler : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Granular Sampler";
    static constexpr const char* kPath = "plugins/granular_sampler/zel_granular_sampler";
    static constexpr unsigned kVersion = 0x00010000;

    // Tone evenly in pitch and Level as a gain, each over the FMOD block, read across its render chunks. Speed,
    // Position and Range move the playhead and its region, where grains start, and the Trigger is an edge; the grain
    // controls reach the grains that start after a move, so the cloud crossfades into it.
    static constexpr zel::Param kParams[] = {
        zel::dataParam("Sample", FMOD_DSP_PARAMETER_DATA_TYPE_USER,
                       "The sample: drop a WAV here (8/16/24/32-bit integer or float, mono or stereo, any rate). "
                       "Stored in the project and banks."),
        zel::floatParam("Speed", "%", {-400.0f, 400.0f, 100.0f}, "%.0f %%",
                        "Playhead rate: 100 the original length, 50 twice as long, 0 still, negative backwards. "
                        "Default = 100")
            .switched(),
        zel::percentParam("Position", 0.0f,
                          "Where the playhead starts in the sample. With Speed 0 this scrubs. Default = 0")
            .switched(),
        zel::percentParam("Range", 100.0f,
                          "How much of the sample, from Position, the playhead moves within. Default = 100")
            .switched(),
        zel::floatParam("Trigger", "", {0.0f, 1.0f, 0.0f}, "%.0f",
                        "A rising edge (0 to 1) puts the playhead back at Position and clears a Stop. The event "
                        "start does the same. Default = 0")
            .switched(),
        zel::intParam("End", zel::kEndLoop, zel::kEndNames,
                      "At the edges of the region: Hold there, Loop round, Ping-Pong back, or Stop (silence until "
                      "Trigger). Default = Loop"),
        zel::kGrainSizeRow,
        zel::kDensityRow,
        zel::kJitterRow,
        zel::kSprayRow,
        zel::kCloudWindowRow,
        zel::kReverseRow,
        zel::kPitchRow,
        zel::kPitchSprayRow,
        zel::kPitchScaleRow,
        zel::kSpreadRow,
        zel::kCloudToneRow
            .glides(zel::GlideIn::log2),
        zel::levelParam(0.0f, "Output level; at 0 the cloud sits at the sample's own level. Default = 0")
            .glides(zel::GlideIn::gain),
        zel::formatParam("The field the grains are placed in: Mono, Stereo, Quad, 5.1, 7.1. Default = Stereo"),
    };

    explicit GranularSampler(FMOD_DSP_STATE* s) : Generator(s, kParams), windows_(zel::WindowTable::shared()) {
        sample_.init(state, kPath);
        rng_.seed(kSeed);
    }

    void resetMixerState() {
        grains_.clear();
        for (zel::Svf& f : tone_) f.reset();
        restartDue_ = true;
        lastTrigger_ = params.get(kTriggerParam);
    }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        zel::renderFolded(out, frames, outChannels, spec, zel::layoutFor(params.getInt(kFormatParam)), *this);
    }

    // One render chunk of at most 256 frames: this plug-in takes its sample and its parameters per chunk; Tone and
    // Level glide across the chunks of a block.
    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        takeSample();
        const Snapshot s = takeSnapshot();
        if (triggerEdge(s.get(kTriggerParam))) restartDue_ = true;
        lastTrigger_ = s.get(kTriggerParam);
        if (layout.channels != placedChannels_ || layout.kind != placedKind_) placeSoundingGrains(layout, channels);

        if (!playable()) {
            for (int i = 0; i < frames * channels; ++i) out[i] = 0.0f;
            glides[kLevelParam].skip(frames);
            glides[kToneParam].skip(frames);
            return;
        }
        const ChunkSetup c = setUp(s, *playing_);
        if (restartDue_) startPlayhead(c);
        renderGrains(out, frames, channels, layout, s, c);
    }

    // Without a sample nothing sounds, no grain is in flight (a sample's leaving frees them all) and the playhead
    // stands still. Nothing a silent block would move can be heard later either: the sample's arrival restarts
    // the playhead (so a Trigger edge met meanwhile changes nothing), and the grains placed for a new layout are
    // the ones that sample starts. A sample waiting to be taken is taken by a rendered block.
    // Once a Stop has run out, its last grains have ended and Tone has rung out to exact zeros, nothing sounds
    // either until a restart, which a rendered block takes: the playhead still walks, but a restart puts it back
    // wherever it stood.
    bool resting() const {
        if (sample_.handingOver()) return false;
        if (!playable()) return true;
        return playhead_.stopped && !restartDue_ && !triggerEdge(params.get(kTriggerParam)) && grains_.top == 0 &&
               toneStill();
    }
    // A Trigger let go while resting is a Trigger the next edge must rise from.
    void rest(unsigned) { lastTrigger_ = params.get(kTriggerParam); }

    FMOD_RESULT setData(int, void* data, unsigned length) {
        return sample_.set(data, length, [this](const std::uint8_t* bytes, unsigned size, SampleData*& out) {
            return decode(bytes, size, out);
        });
    }

    FMOD_RESULT getData(int, void** data, unsigned* length, char* valuestr) {
        return sample_.get(data, length, valuestr, "no sample");
    }

private:
    // ---- The dropped sample (API thread) ----

    // The first two channels form the stereo pair (a mono file plays on both sides, further channels are
    // ignored); at most 60 seconds are kept.
    FMOD_RESULT decode(const std::uint8_t* bytes, unsigned size, SampleData*& out) {
        zel::WavHeader h;
        if (!zel::wavParse(bytes, size, h)) return FMOD_ERR_FORMAT;
        const auto cap = static_cast<std::uint32_t>(static_cast<float>(h.sampleRate) * kMaxSeconds);
        const std::uint32_t count = h.frames < cap ? h.frames : cap;
        if (count < kMinFrames) return FMOD_ERR_FORMAT;
        out = sample_.allocRecord(sizeof(SampleData) + static_cast<std::size_t>(count) * 2 * sizeof(float));
        if (!out) return FMOD_ERR_MEMORY;
        out->frames = reinterpret_cast<float*>(out + 1);
        out->count = count;
        out->fileRate = static_cast<float>(h.sampleRate);
        const std::uint32_t right = h.channels >= 2 ? 1 : 0;
        for (std::uint32_t f = 0; f < count; ++f) {
            out->frames[2 * f] = clampUnit(zel::wavSample(h, f, 0));
            out->frames[2 * f + 1] = clampUnit(zel::wavSample(h, f, right));
        }
        return FMOD_OK;
    }

    static float clampUnit(float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }

    // ---- Render chunk set-up (mixer thread) ----

    // A new sample (or a cleared one) silences every grain and restarts the playhead. The record the mixer
    // holds is never freed under it, so a different pointer always means a different record.
    void takeSample() {
        const SampleData* next = sample_.acquire();
        if (next == playing_) return;
        playing_ = next;
        grains_.freeAll();
        restartDue_ = true;
    }

    bool toneStill() const {
        for (const zel::Svf& f : tone_)
            if (!f.still()) return false;
        return true;
    }

    bool triggerEdge(float trigger) const { return trigger >= 0.5f && lastTrigger_ < 0.5f; }

    // A restart (the event start, a new sample, a Trigger edge) puts the playhead at the region's start, or at its
    // end while Speed runs backwards, so that a Stop plays the region backwards once and a Hold comes to rest at
    // its start. It is taken by the first chunk that plays, whose Speed and region it goes by.
    void startPlayhead(const ChunkSetup& c) {
        playhead_.restart(c.step < 0.0 ? c.regionLength : 0.0);
        restartDue_ = false;
    }

    bool playable() const { return playing_ && playing_->frames && playing_->count >= kMinFrames; }

    // A new Format: the sounding grains go on where their draws put them in the new layout, instead of falling
    // silent with gains meant for another.
    void placeSoundingGrains(const zel::Layout& layout, int channels) {
        for (int i = 0; i < grains_.top; ++i)
            if (grains_.slots[i].remaining > 0) zel::placeAgain(grains_.slots[i], layout, channels);
        placedChannels_ = layout.channels;
        placedKind_ = layout.kind;
    }

    zel::SvfCoefs toneCoefs(float hz) const {
        return zel::SvfCoefs::forCutoff(hz, zel::kButterworthK, 20.0f, sampleRate);
    }

    ChunkSetup setUp(const Snapshot& s, const SampleData& sample) const {
        ChunkSetup c;
        const double n = sample.count;
        const double lastStart = n - 2.0;
        const double start = s.get(kPositionParam) / 100.0 * n;
        c.regionStart = start < 0.0 ? 0.0 : (start > lastStart ? lastStart : start);
        const double length = s.get(kRangeParam) / 100.0 * n;
        const double room = lastStart - c.regionStart;
        c.regionLength = length < 1.0 ? 1.0 : (length < room ? length : room);
        c.rateFactor = static_cast<double>(sample.fileRate) / sampleRate;
        c.step = s.get(kSpeedParam) / 100.0 * c.rateFactor;
        c.intervalBase = static_cast<double>(sampleRate) / s.get(kDensityParam);
        c.norm = zel::grainNorm(
            zel::grainOverlap(s.get(kGrainSizeParam), s.get(kDensityParam), windows_.mean[s.getInt(kWindowParam)]));
        c.tone = toneCoefs(s.get(kToneParam));
        return c;
    }

    // ---- Per sample ----

    void renderGrains(float* out, int frames, int channels, const zel::Layout& layout, const Snapshot& s,
                      const ChunkSetup& c) {
        const zel::ClampedStereo source{playing_->frames, playing_->count};
        const bool surround = channels > 2;
        zel::Ramp& toneGlide = glides[kToneParam];
        zel::Ramp& level = glides[kLevelParam];
        // A steady Tone keeps the chunk's coefficients; a moving one glides them in log2 Hz.
        zel::SvfCoefs tone = c.tone;
        for (int i = 0; i < frames; ++i) {
            if (toneGlide.moving()) tone = toneCoefs(std::exp2(toneGlide.next()));
            movePlayhead(s.getInt(kEndParam), c);
            grains_.scheduleJittered(rng_, playhead_.stopped, c.intervalBase, s.get(kJitterParam),
                                     [&] { spawnGrain(s, c, layout, channels); });
            float left = 0.0f, right = 0.0f;
            float acc[zel::kMaxLayoutChannels] = {};
            grains_.mixInto(source, windows_, surround ? channels : 0, left, right, acc);

            const float gain = level.next();
            float* frame = out + i * channels;
            if (channels == 1) {
                frame[0] = shape(0, left + right, gain, tone);
            } else if (channels == 2) {
                frame[0] = shape(0, left, gain, tone);
                frame[1] = shape(1, right, gain, tone);
            } else {
                for (int ch = 0; ch < channels; ++ch) frame[ch] = shape(ch, acc[ch], gain, tone);
            }
        }
    }

    // The playhead is measured from the region start, so moving Position moves it with the region.
    void movePlayhead(int end, const ChunkSetup& c) {
        const double e = c.regionLength;
        playhead_.position += playhead_.direction * c.step;
        if (playhead_.position > e) {
            playhead_.atEdge(end, 0.0, e);
        } else if (playhead_.position < 0.0) {
            playhead_.atEdge(end, e, 0.0);
        }
    }

    // Draws in this order: pitch, direction, offset, placement. A grain that cannot fit the sample spends
    // only its pitch and direction draws.
    void spawnGrain(const Snapshot& s, const ChunkSetup& c, const zel::Layout& layout, int channels) {
        zel::Grain* g = grains_.claim();
        if (!g) return;
        const double ratio =
            zel::grainRatio(rng_.uniform(), s.get(kPitchSprayParam), s.get(kPitchParam), s.getInt(kPitchScaleParam));
        int length = zel::grainLength(s.get(kGrainSizeParam), sampleRate);
        length = length < kMinGrain ? kMinGrain : (length > kMaxGrain ? kMaxGrain : length);
        const bool backwards = zel::playsBackwards(rng_.uniform(), s.get(kReverseParam));

        const double usable = static_cast<double>(playing_->count) - 2.0;
        double inc = ratio * c.rateFactor;
        double span = length * inc;
        if (span > usable) {
            length = static_cast<int>(usable / inc);
            span = length * inc;
        }
        if (length < kMinGrain) return;

        // Spray reaches back in time, measured at the sample's own rate.
        const double wanted = (c.regionStart + playhead_.position) -
                              rng_.uniform() * s.get(kSprayParam) * 0.001 * static_cast<double>(playing_->fileRate);
        double pos;
        if (!backwards) {
            pos = wanted < 0.0 ? 0.0 : (wanted < usable - span ? wanted : usable - span);
        } else {
            pos = wanted < span ? span : (wanted < usable ? wanted : usable);
            inc = -inc;
        }
        grains_.launch(*g, pos, inc, length, s.getInt(kWindowParam));

        if (channels == 1)
            zel::placeMono(*g, c.norm);
        else if (channels == 2)
            zel::placeStereo(*g, rng_.uniform(), s.get(kSpreadParam), c.norm);
        else
            zel::placeLayout(*g, layout, rng_.uniform(), s.get(kSpreadParam), c.norm);
    }

    // Tone, Level, then the soft clip, per layout channel. A float file of vanishingly quiet values would
    // otherwise reach the mix as denormals.
    float shape(int ch, float x, float gain, const zel::SvfCoefs& tone) {
        return zel::softClip(zel::flushTiny(tone_[ch].tick(x, tone).low * gain));
    }

    const zel::WindowTable& windows_;
    zel::DataParam<SampleData> sample_;
    const SampleData* playing_ = nullptr;  // mixer thread: the record the grains read

    zel::GrainPlayhead playhead_;  // frames from the region start
    bool restartDue_ = true;       // the playhead starts again with the next chunk that plays
    float lastTrigger_ = 0.0f;

    zel::GrainPool grains_;
    zel::Svf tone_[zel::kMaxLayoutChannels];
    zel::Xorshift32 rng_;
    int placedChannels_ = 0;  // the layout the sounding grains are placed for
    int placedKind_ = -1;
};

}  // namespace

ZEL_EXPORT_PLUGIN(GranularSampler)
