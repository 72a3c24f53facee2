// ZEL Rain: rain around the listener. A far continuous bed, mid sheets of water (the shower), single near
// drops on a chosen surface or on the cover overhead, sparse big drips from gutters and leaves that lag the
// rain, and thunder: a crack when the lightning is close and rolls that arrive after it, plus a low rumble for
// the LFE. An Environment row colours every layer and crossfades over 0.4 s.
//
// Every random number comes from one stream in a fixed order per sample, so a parameter history and a sample
// rate always give the same rain.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rain_voices.h"
#include "zel_environment.h"
#include "zel_fmod_plugin.h"

namespace {

using rain::kMaxChannels;
using rain::RainChannel;
using rain::Roll;
using rain::ThunderSlot;
using rain::kRollGains;

enum Param {
    kIntensityParam,
    kDropSizeParam,
    kBrightnessParam,
    kSurfaceParam,
    kBedParam,
    kVariationParam,
    kWidthParam,
    kLevelParam,
    kFormatParam,
    kEnvironmentParam,
    kShowerParam,
    kDripsParam,
    kDropRingParam,
    kShelterParam,
    kDriftParam,
    kLfeLevelParam,
    kLfeCutParam,
    kThunderParam,
    kThunderRateParam,
    kThunderSpreadParam,
    kLightningParam,
    kNumParams
};

constexpr const char* kSurfaceNames[] = {"Leaves", "Puddle", "Roof", "Glass", "Stone",
                                         "Canvas", "Tin",    "Sand", "Grass", "Water"};
constexpr const char* kEnvironmentNames[] = {"Open Ground", "Forest", "Pond",     "Lake", "Manor",
                                             "Street",      "Canvas", "Tin Roof", "Cave", "Sand"};

constexpr float kBrightValues[] = {1000.0f, 3000.0f, 12000.0f};
constexpr float kBrightPositions[] = {0.0f, 0.5f, 1.1f};
constexpr float kThunderRateValues[] = {0.2f, 2.0f, 30.0f};
constexpr float kThunderRatePositions[] = {0.0f, 0.46f, 1.0f};

// One row per Environment: how the place colours the bed, the shower, the drops, the cover and the drips.
enum EnvColumn {
    kBedTone,          // factor on the bed low-pass
    kBedLevel,
    kShowerCentre,     // Hz
    kShowerLevel,
    kDropDensity,
    kDropGain,
    kMuffleCutoff,     // Hz, open sky
    kCover,            // how much of the sky is covered without Shelter
    kLfeRumble,
    kDripPitch,        // Hz
    kDripLength,       // ms
    kDripGlide,        // pitch ratio over a drip
    kDripNoise,        // ratio to the tone
    kDripNoiseLength,  // ms
    kDripSpread,       // semitones either way
    kDripRate,         // per second
    kDripRateWander,
    kEnvColumns
};

constexpr float kEnvs[10][kEnvColumns] = {
    {1.0f, 1.0f, 2500.0f, 1.0f, 1.0f, 1.0f, 20000.0f, 0.0f, 1.0f, 500.0f, 40.0f, 1.0f, 0.6f, 15.0f, 4.0f, 3.0f, 0.3f},
    {0.7f, 0.8f, 1800.0f, 1.2f, 1.3f, 0.8f, 12000.0f, 0.15f, 0.8f, 320.0f, 60.0f, 1.0f, 0.8f, 25.0f, 5.0f, 6.0f, 0.8f},
    {1.1f, 0.7f, 3000.0f, 0.6f, 1.0f, 1.0f, 20000.0f, 0.0f, 0.5f, 900.0f, 50.0f, 1.8f, 0.3f, 8.0f, 7.0f, 5.0f, 0.3f},
    {1.0f, 1.2f, 2200.0f, 1.3f, 0.6f, 0.7f, 16000.0f, 0.0f, 1.0f, 700.0f, 70.0f, 1.6f, 0.25f, 10.0f, 7.0f, 3.0f, 0.2f},
    {0.9f, 0.9f, 2800.0f, 0.9f, 1.1f, 1.0f, 20000.0f, 0.1f, 1.0f, 650.0f, 90.0f, 1.1f, 0.5f, 12.0f, 3.0f, 6.0f, 0.4f},
    {1.2f, 1.0f, 3500.0f, 1.0f, 1.0f, 1.0f, 20000.0f, 0.0f, 1.2f, 1100.0f, 35.0f, 1.3f, 0.5f, 10.0f, 5.0f, 5.0f, 0.3f},
    {0.6f, 0.6f, 1500.0f, 0.5f, 1.2f, 1.2f, 4000.0f, 0.7f, 1.0f, 180.0f, 50.0f, 1.0f, 0.9f, 30.0f, 3.0f, 3.0f, 0.3f},
    {1.3f, 0.7f, 4000.0f, 0.8f, 1.4f, 1.0f, 20000.0f, 0.5f, 0.8f, 2200.0f, 120.0f, 1.0f, 0.5f, 8.0f, 4.0f, 5.0f, 0.3f},
    {0.5f, 0.0f, 1200.0f, 0.0f, 0.08f, 0.8f, 6000.0f, 0.3f, 0.3f, 1000.0f, 150.0f, 1.5f, 0.3f, 10.0f, 9.0f, 2.0f, 0.1f},
    {0.8f, 0.9f, 2000.0f, 0.8f, 1.0f, 0.9f, 14000.0f, 0.0f, 1.0f, 300.0f, 25.0f, 1.0f, 0.7f, 20.0f, 3.0f, 2.0f, 0.2f},
};

// What a drop hits: its resonance and how much click and noise it makes.
struct SurfaceRow {
    float centre;  // Hz
    float q;
    rain::FilterKind kind;
    float click;
    float noise;
};

constexpr SurfaceRow kSurfaces[10] = {
    {1800.0f, 0.8f, rain::kLowPass, 0.2f, 1.0f},    // Leaves
    {900.0f, 2.5f, rain::kBandPass, 0.6f, 0.8f},    // Puddle
    {2500.0f, 1.0f, rain::kHighPass, 1.0f, 0.6f},   // Roof
    {5000.0f, 10.0f, rain::kBandPass, 1.0f, 0.3f},  // Glass
    {1500.0f, 1.5f, rain::kBandPass, 1.0f, 0.5f},   // Stone
    {250.0f, 1.2f, rain::kLowPass, 0.5f, 1.0f},     // Canvas
    {3200.0f, 6.0f, rain::kBandPass, 1.0f, 0.5f},   // Tin
    {600.0f, 0.7f, rain::kLowPass, 0.1f, 1.0f},     // Sand
    {2200.0f, 0.9f, rain::kLowPass, 0.3f, 0.9f},    // Grass
    {1200.0f, 4.0f, rain::kBandPass, 0.7f, 0.6f},   // Water
};

// The surface of the cover overhead in each Environment: Canvas, Leaves (Forest), Stone (Manor, Cave), Tin.
constexpr int kEnvCover[10] = {5, 0, 5, 5, 4, 5, 5, 6, 4, 5};

constexpr float kK = zel::kButterworthK;
constexpr float kShowerK = 1.4285715f;  // the shower band's damping; k x band has unit gain at its centre
constexpr float kShelterGlideMs = 200.0f;

// What a render chunk derives from its snapshot and the blended environment.
struct ChunkValues {
    rain::BusFilter surfaceRes, coverRes;  // the drops' resonances on the surface and on the cover
    zel::SvfCoefs bright, bed, shower, muffle, drip, noiseLow, lfe, crack;
    rain::DropShape dropSurface, dropCover;
    rain::DropSettings drops;
    rain::DripSettings drips;
    float cover;
    float weights[kMaxChannels];
    float bedGain;
    float showerGain;
    float lfeRumble;
    double thunderStep;  // fraction of the mean gap per sample
    float spread;
    float lightning;
    int count;
};

// What the drawing pass hands the channel pass for one frame.
struct FrameInputs {
    float level;
    float bedAmp;
    float showerAmp;
    float lfe;  // the LFE channel's sample
    float roll[3];
    float crack[3];
    unsigned strikes;  // bit s: strike slot s sounds in this frame
    rain::Buses buses;
    float bedNoise[kMaxChannels];
    float showerNoise[kMaxChannels];
    float rollNoise[3][kMaxChannels];
};

class Rain : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Rain";
    static constexpr const char* kPath = "plugins/rain/zel_rain";
    static constexpr unsigned kVersion = 0x00020001;

    // Levels and mixes over the block, the cutoffs evenly in pitch. Shelter takes the listener in under cover
    // over 0.2 s, about a step in under a roof, so the outside falls back and its top closes towards 700 Hz as a
    // move, not a cut (the muffle's cutoff goes as a power of the cover, so it moves evenly in pitch). What each
    // drop, drip or strike takes at its start (its size, spread and place, the gaps between strikes and how
    // close they are) switches.
    static constexpr zel::Param kParams[] = {
        zel::percentParam("Intensity", 50.0f,
                          "Drop density and bed level, drizzle to downpour. 0 is silent (drips may linger). "
                          "Default = 50")
            .glides(),
        zel::floatParam("Drop Size", "ms", {1.0f, 30.0f, 6.0f}, "%.1f ms",
                        "Length of each impact. 1 to 30 ms. Default = 6")
            .switched(),
        zel::floatParam("Brightness", "Hz", {1000.0f, 12000.0f, 5000.0f}, "%.0f Hz",
                        "Top end of drops and bed. 1000 to 12000 Hz. Default = 5000")
            .mapped(kBrightValues, kBrightPositions)
            .glides(zel::GlideIn::log2),
        zel::intParam("Surface", 0, kSurfaceNames,
                      "What the near drops hit: Leaves, Puddle, Roof, Glass, Stone, Canvas, Tin, Sand, Grass, "
                      "Water. Default = Leaves"),
        zel::percentParam("Bed", 40.0f, "The far continuous mass of rain. Default = 40")
            .glides(),
        zel::percentParam("Variation", 50.0f, "Random level and length spread between drops. Default = 50")
            .switched(),
        zel::percentParam("Width", 80.0f,
                          "How far around you the drops land: 0 = all in front, 100 = the whole field. Default = 80")
            .switched(),
        zel::levelParam(-12.0f, "Output level. Default = -12")
            .glides(zel::GlideIn::gain),
        zel::formatParam("Output layout: Mono, Stereo, Quad, 5.1, 7.1. Match the project's output format. "
                         "Default = Stereo"),
        zel::intParam("Environment", 0, kEnvironmentNames,
                      "The place: bed colour, shower band, drop density, drip material and cover. Crossfades "
                      "over 0.4 s. Default = Open Ground"),
        zel::percentParam("Shower", 30.0f,
                          "The mid sheets of water between the far bed and the near drops. Default = 30")
            .glides(),
        zel::percentParam("Drips", 30.0f,
                          "Sparse big secondary drops from gutters, leaves and eaves; they lag Intensity and linger "
                          "after it falls. Default = 30")
            .glides(),
        zel::percentParam("Drop Ring", 50.0f, "How much each drop rings on its surface: tap to plip. Default = 50")
            .glides(),
        zel::percentParam("Shelter", 0.0f,
                          "Open sky to under cover: drops land on the cover overhead, the outside is pushed back and "
                          "low-passed. Default = 0")
            .glides(zel::GlideIn::value, kShelterGlideMs),
        zel::percentParam("Drift", 0.0f, "Minutes-scale wander of Intensity on its own, up to +-50 %. Default = 0")
            .glides(),
        zel::lfeLevelParam("Low rumble sent to the .1 channel (5.1 and 7.1 only), growing with Intensity. "
                           "Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on the LFE send. 40 to 200 Hz. Default = 80")
            .glides(zel::GlideIn::log2),
        zel::percentParam("Thunder", 0.0f,
                          "Level of the thunder: rolls that arrive after the flash, a crack when close. Independent of "
                          "Intensity. Default = 0")
            .glides(),
        zel::floatParam("Thunder Rate", "/min", {0.2f, 30.0f, 2.0f}, "%.1f /min",
                        "How often strikes come on average. 0.2 to 30 a minute. Default = 2")
            .mapped(kThunderRateValues, kThunderRatePositions)
            .switched(),
        zel::percentParam("Thunder Spread", 50.0f,
                          "How irregular the gaps are: 0 evenly spaced, 100 anywhere from a tenth to twice the "
                          "average. Default = 50")
            .switched(),
        zel::percentParam("Lightning", 30.0f,
                          "Distant thunder to close lightning: 0 a long low roll far away, 100 a crack overhead with "
                          "the roll right behind it. Default = 30")
            .switched(),
    };

    // The glides that move filters; while one does, they are set anew every kGlideStride frames.
    static constexpr int kToneGlides[] = {kBrightnessParam, kDropRingParam, kShelterParam, kLfeCutParam};
    static constexpr int kGlideStride = 16;

    explicit Rain(FMOD_DSP_STATE* s) : Generator(s, kParams) { rng_.seed(31262u); }

    // Silences every voice and strike and settles the environment without a fade (the glue has already set every
    // glide to its parameter). The stream is never reseeded: each reset continues it with nine draws.
    void resetMixerState() {
        const auto s = takeSnapshot();
        for (RainChannel& ch : channels_) ch = RainChannel{};
        drops_.clear();
        drips_.clear();
        noiseLow_.reset();
        lfeSend_.reset();

        for (ThunderSlot& slot : strikes_) slot.active = false;
        crackFilter_.reset();
        rollFlicker_.reset(sampleRate / 3.0f, rng_);
        // The first strike comes within a fraction of the mean gap.
        thunderPhase_ = 0.2 + 0.6 * static_cast<double>(rng_.uniform());
        lagUp_ = zel::onePoleCoef(1.5f, sampleRate);
        lagDown_ = zel::onePoleCoef(25.0f, sampleRate);
        dripLag_ = s.get(kIntensityParam) * 0.01f;  // the drips start level with the rain, not lagging to it
        showerFlutter_.reset(sampleRate / 10.0f, rng_);
        dripWander_.reset(sampleRate / 0.3f, rng_);
        driftWalker_.reset(sampleRate / 0.025f, rng_);
        preset_.jump(kEnvs, s.getInt(kEnvironmentParam));
    }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        zel::renderFolded(out, frames, outChannels, spec, zel::layoutFor(params.getInt(kFormatParam)), *this);
    }

    // One chunk of at most 256 frames: the parameters are read here, so changes land at chunk granularity.
    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        frames = std::min(frames, zel::kRenderChunk);  // the hand-over between the passes holds one chunk
        const auto s = takeSnapshot();
        preset_.step(kEnvs, s.getInt(kEnvironmentParam), frames, sampleRate);

        ChunkValues c;
        chunkValues(s, layout, channels, c);
        if (frames <= 0) return;
        renderFrames(out, frames, channels, layout, s, c);
    }

    // Exact silence from here on: no rain (Intensity at 0, so neither drops nor the bed, shower and rumble), no
    // thunder and no strike rolling, every drop and drip finished, and the drips' lag run out unless Drips is
    // at 0 (while it lingers a drip can still fall). Every filter that would be fed this silence has rung out
    // to exact zeros; the layers' noise filters hold while their level is 0, and the environment has settled.
    bool resting() const {
        if (!glides[kIntensityParam].settledAt(0.0f) || !glides[kThunderParam].settledAt(0.0f)) return false;
        if (dripLag_ != 0.0f && !glides[kDripsParam].settledAt(0.0f)) return false;
        if (!drops_.silent() || !drips_.silent() || !lfeSend_.still()) return false;
        for (const ThunderSlot& slot : strikes_)
            if (slot.active) return false;
        const auto s = takeSnapshot();
        if (!preset_.settledOn(kEnvs, s.getInt(kEnvironmentParam))) return false;
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        for (int ch = 0; ch < layout.channels; ++ch) {
            const RainChannel& rc = channels_[ch];
            if (ch != layout.lfeIndex && !(rc.surface.still() && rc.cover.still() && rc.bright.still() &&
                                           rc.muffle.still() && rc.drip.still()))
                return false;
        }
        return true;
    }

    // What `frames` silent frames move: the walkers, the drips' lag falling, the thunder clock and the stream,
    // which draws the frame's shared noise and each speaker's bed and shower noise every frame, and a walker's
    // new target or the clock's next gap when they come due.
    void rest(unsigned frames) {
        const auto s = takeSnapshot();
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        const std::uint64_t perFrame = 1u + 2u * static_cast<unsigned>(layout.ringCount);
        const double thunderStep = thunderStepOf(s);
        const float spread = s.get(kThunderSpreadParam) * 0.01f;
        zel::Walker* const walkers[] = {&driftWalker_, &rollFlicker_, &showerFlutter_, &dripWander_};
        // The frames between draws whose values matter: the clock short of its next strike, the lag falling.
        auto along = [&] {
            if (thunderPhase_ + thunderStep >= 1.0) return false;
            thunderPhase_ += thunderStep;
            if (dripLag_ != 0.0f) dripLag_ = fallingLag();
            return true;
        };
        zel::OwedDraws draws{rng_};
        for (unsigned f = 0; f < frames;) {
            const unsigned quiet = zel::glideQuietly(walkers, frames - f, along);
            draws.pass(quiet * perFrame);
            f += quiet;
            if (f == frames) break;
            // A frame where a walker or the clock draws, in the render's order.
            driftWalker_.step(draws);
            rollFlicker_.step(draws);
            showerFlutter_.step(draws);
            dripWander_.step(draws);
            if (dripLag_ != 0.0f) dripLag_ = fallingLag();
            draws.pass(1);
            thunderPhase_ += thunderStep;
            if (thunderPhase_ >= 1.0) thunderPhase_ = nextGap(draws.uniform(), spread);
            draws.pass(perFrame - 1u);
            ++f;
        }
        draws.settle();
        curveIn_ = curveOut_ = 0.0f;
    }

private:
    // The drips' lag one sample further down with no rain.
    float fallingLag() const { return zel::flushTiny(dripLag_ + (0.0f - dripLag_) * lagDown_); }

    // ---- The chunk step ----

    // The thunder clock's step: a fraction of the mean gap per sample.
    double thunderStepOf(const zel::Snapshot<kNumParams>& s) const {
        return static_cast<double>(s.get(kThunderRateParam)) / (60.0 * static_cast<double>(sampleRate));
    }

    // A Butterworth state-variable filter; every cutoff is held within 20 Hz .. 0.45 x sampleRate.
    zel::SvfCoefs butterworth(float hz) const { return zel::SvfCoefs::forCutoff(hz, kK, 20.0f, sampleRate); }

    // A drop resonance: Drop Ring moves the row's q from 0.4 to 2.5 times its value.
    rain::BusFilter dropResonance(const SurfaceRow& row, float ring) const {
        const float k = 1.0f / (0.4f * std::pow(6.25f, ring) * row.q);
        return rain::BusFilter{zel::SvfCoefs::forCutoff(row.centre, k, 20.0f, sampleRate), row.kind, 2.0f * k};
    }
    static const SurfaceRow& surfaceRow(const zel::Snapshot<kNumParams>& s) {
        return kSurfaces[std::clamp(s.getInt(kSurfaceParam), 0, 9)];
    }
    // The cover follows the Environment being faded to at once; its row is not blended.
    const SurfaceRow& coverRow() const { return kSurfaces[kEnvCover[preset_.index]]; }

    void chunkValues(const zel::Snapshot<kNumParams>& s, const zel::Layout& layout, int channels,
                     ChunkValues& c) const {
        const float* e = preset_.current;
        const SurfaceRow& surface = surfaceRow(s);
        const SurfaceRow& cover = coverRow();
        c.dropSurface = rain::DropShape{surface.noise * noiseGain_, surface.click * clickGain_};
        c.dropCover = rain::DropShape{cover.noise * noiseGain_, cover.click * clickGain_};

        c.shower = zel::SvfCoefs::forCutoff(e[kShowerCentre], kShowerK, 20.0f, sampleRate);
        c.drip = butterworth(4.0f * e[kDripPitch]);
        c.noiseLow = butterworth(60.0f);
        c.crack = butterworth(1500.0f);

        zel::bedWeights(layout, c.weights);
        c.lfeRumble = e[kLfeRumble];

        const float variation = s.get(kVariationParam) * 0.01f;
        const float width = s.get(kWidthParam) * 0.01f;
        c.drops = rain::DropSettings{s.get(kDropSizeParam) * 0.001f * sampleRate, variation, width,
                                     e[kDropGain], 0.0f, e[kDropDensity]};
        rain::DripSettings& d = c.drips;
        d.pitch = e[kDripPitch];
        d.spread = e[kDripSpread];
        d.variation = 0.6f * variation;
        d.lengthSamples = e[kDripLength] * 0.001f * sampleRate;
        d.glide = e[kDripGlide] > 0.1f ? e[kDripGlide] : 1.0f;
        d.noise = e[kDripNoise] * noiseGain_;
        d.noiseLength = std::clamp(e[kDripNoiseLength] * 0.001f * sampleRate, 4.0f, 48000.0f);
        d.width = width;
        d.rate = e[kDripRate];
        d.wander = e[kDripRateWander];

        c.thunderStep = thunderStepOf(s);
        c.spread = s.get(kThunderSpreadParam) * 0.01f;
        c.lightning = s.get(kLightningParam) * 0.01f;
        c.count = std::min(channels, layout.channels);
        glidingValues(s, c);
    }

    // What hangs on the gliding tone controls (Brightness, Drop Ring, Shelter and LFE Cut), from where their
    // glides stand: once per chunk, and every few frames while one of them moves, so that the cover's gains and
    // its muffling go down together.
    void glidingValues(const zel::Snapshot<kNumParams>& s, ChunkValues& c) const {
        const float* e = preset_.current;
        // Shelter pulls the cover towards full.
        c.cover = e[kCover] + (1.0f - e[kCover]) * glides[kShelterParam].current * 0.01f;
        c.drops.cover = c.cover;

        const float ring = glides[kDropRingParam].current * 0.01f;
        c.surfaceRes = dropResonance(surfaceRow(s), ring);
        c.coverRes = dropResonance(coverRow(), ring);

        const float brightness = glides.hz(kBrightnessParam, s);
        c.bed = butterworth(brightness * 0.8f * e[kBedTone]);
        // Open sky keeps the environment's cutoff; full cover pulls it down to 700 Hz.
        c.muffle = butterworth(e[kMuffleCutoff] * std::pow(700.0f / e[kMuffleCutoff], c.cover));
        c.bright = butterworth(brightness);
        c.lfe = zel::LfeSend::coefs(glides.hz(kLfeCutParam, s), sampleRate);

        const float open = 1.0f - 0.5f * c.cover;
        c.bedGain = e[kBedLevel] * 0.35f * open * noiseGain_;
        c.showerGain = e[kShowerLevel] * 0.5f *
                       std::sqrt(2500.0f / zel::clampCutoff(e[kShowerCentre], 20.0f, sampleRate)) * open * noiseGain_;
    }

    // ---- The per-sample loop ----

    // The chunk in two passes. The first runs frame by frame and makes every draw from the one stream in its
    // fixed order (walkers, drops, drips, the shared noise, thunder, then each channel's own noises), which is
    // what makes a render repeatable; it hands over what each frame needs. The second runs each channel's
    // filters over the frames; it draws nothing, so the result is the same as frame by frame. A strike starting
    // in a slot changes what the slot's frames read, and so do the filters of a gliding tone control, so the
    // frames before either are mixed first.
    void renderFrames(float* out, int frames, int channels, const zel::Layout& layout,
                      const zel::Snapshot<kNumParams>& s, ChunkValues& c) {
        const float invRate = 1.0f / sampleRate;
        int mixedUpTo = 0;
        bool toneGliding = false;
        for (int p : kToneGlides) toneGliding = toneGliding || glides[p].moving();
        for (int f = 0; f < frames; ++f) {
            FrameInputs& fi = frameInputs_[f];
            if (toneGliding && f > mixedUpTo && f % kGlideStride == 0) {
                mixChannels(out, mixedUpTo, f, channels, layout, c);
                mixedUpTo = f;
                glidingValues(s, c);
            }
            for (int p : kToneGlides) glides[p].next();
            // The effective intensity: the glide, wandering by up to +-50 % with Drift.
            const float drift = glides[kDriftParam].next() * 0.01f;
            const float intensity = glides[kIntensityParam].next() * 0.01f;
            driftWalker_.step(rng_);
            const float r = std::clamp(((driftWalker_.value - 0.5f) * drift + 1.0f) * intensity, 0.0f, 1.0f);
            fi.level = glides[kLevelParam].next();
            const float bed = glides[kBedParam].next() * 0.01f;
            const float shower = glides[kShowerParam].next() * 0.01f;
            const float drips = glides[kDripsParam].next() * 0.01f;
            const float lfe = glides[kLfeLevelParam].next() * 0.01f;
            const float thunder = glides[kThunderParam].next() * 0.01f;
            rollFlicker_.step(rng_);
            showerFlutter_.step(rng_);
            dripWander_.step(rng_);
            // Drips follow the rain slowly and linger long after it stops.
            dripLag_ = zel::flushTiny(dripLag_ + (r - dripLag_) * (r > dripLag_ ? lagUp_ : lagDown_));

            // Near voices: maybe a new drop and a new drip, then every sounding voice into its bus.
            const float dropRate = (1500.0f * r + 10.0f) * r * c.drops.density;
            if (dropRate > 0.0f && dropRate * invRate > rng_.uniform()) drops_.trigger(c.drops, layout, rng_);
            if (drips > 0.0f) {
                const float rate = (1.0f - c.drips.wander + 2.0f * c.drips.wander * dripWander_.value) * dripLag_ *
                                   c.drips.rate * (0.3f + 0.7f * drips);
                if (rate > 0.0f && rate * invRate > rng_.uniform())
                    drips_.trigger(c.drips, std::sqrt(drips) * 0.45f, layout, sampleRate, rng_);
            }
            fi.buses = rain::Buses{};
            drops_.render(c.dropSurface, c.dropCover, fi.buses, rng_);
            drips_.render(fi.buses, rng_);

            const float v = rng_.bipolar();  // the frame's shared noise
            if (thunderDue(c)) {
                mixChannels(out, mixedUpTo, f, channels, layout, c);
                mixedUpTo = f;
                strikeAndDrawGap(thunder, c, layout);
            }
            // Thunder at 0 silences every crack, so the crack's filter holds its state rather than filter noise
            // no one hears.
            const float crackNoise = thunder != 0.0f ? crackFilter_.tick(v, c.crack).high * noiseGain_ : 0.0f;
            stepStrikes(fi, crackNoise, 0.6f + 0.4f * rollFlicker_.value, thunder, invRate);

            // The LFE rumble grows with the rain and carries a quarter of the rolls.
            const float rolls = fi.roll[0] + fi.roll[1] + fi.roll[2];
            const float rumble = r * std::sqrt(r) * c.lfeRumble + 0.25f * rolls;
            // With no rain and no roll the rumble's noise filter holds, and the send is fed silence.
            const float lowNoise = rumble != 0.0f ? noiseLow_.tick(v, c.noiseLow).low * noiseGain_ : 0.0f;
            const float lfeSource = rumble * lowNoise;
            fi.lfe = lfeSend_.send(lfeSource, c.lfe, lfe, 6.3f * fi.level);

            const float flutter = 0.4f + 0.6f * showerFlutter_.value;
            fi.bedAmp = bed * r * c.bedGain;
            fi.showerAmp = kShowerK * shower * showerCurve(r) * flutter * c.showerGain;
            for (int ch = 0; ch < c.count; ++ch) {
                if (ch == layout.lfeIndex) continue;
                fi.bedNoise[ch] = rng_.bipolar();
                fi.showerNoise[ch] = rng_.bipolar();
                for (int slot = 0; slot < 3; ++slot) {
                    // Half the frame's shared noise, half the channel's own: rolls sound wide but stay one event.
                    if (fi.strikes & (1u << slot))
                        fi.rollNoise[slot][ch] = ((rng_.bipolar() - v) * 0.5f + v) * noiseGain_;
                }
            }
        }
        mixChannels(out, mixedUpTo, frames, channels, layout, c);
    }

    // The effective intensity to the power 1.2: the shower thickens a little faster than the rain. The intensity
    // only moves while Intensity or Drift does, so the last value is kept.
    float showerCurve(float r) {
        if (r != curveIn_) {
            curveIn_ = r;
            curveOut_ = r > 0.0f ? std::pow(r, 1.2f) : 0.0f;
        }
        return curveOut_;
    }

    // Frames [from, to) of every layout channel.
    void mixChannels(float* out, int from, int to, int channels, const zel::Layout& layout, const ChunkValues& c) {
        zel::mixLayoutChannels(out, from, to, channels, c.count, layout.lfeIndex,
                               [this](int f) { return frameInputs_[f].lfe; },
                               [&](int ch) { mixRain(ch, from, to, out + ch, channels, c); });
    }

    // One speaker's rain: the drops through their surface and cover, the bed and shower with the surface drops
    // through the muffle, all through the brightness low-pass, then the drips and the thunder.
    void mixRain(int ch, int from, int to, float* dst, int stride, const ChunkValues& c) {
        RainChannel rc = channels_[ch];
        const float weight = c.weights[ch];
        for (int f = from; f < to; ++f) {
            const FrameInputs& fi = frameInputs_[f];
            const float surface = c.surfaceRes.run(rc.surface, fi.buses.surface[ch]);
            const float cover = c.coverRes.run(rc.cover, fi.buses.cover[ch]);
            // A layer at no level holds its filter where it stood: it filters noise, not what came before, so
            // it takes up its sound again as it would have, and a silent rain leaves nothing running.
            const float bed = fi.bedAmp != 0.0f ? rc.bed.tick(fi.bedNoise[ch], c.bed).low * fi.bedAmp : 0.0f;
            const float shower =
                fi.showerAmp != 0.0f ? rc.shower.tick(fi.showerNoise[ch], c.shower).band * fi.showerAmp : 0.0f;
            const float muffled = rc.muffle.tick((shower + bed) * weight + surface, c.muffle).low;
            const float bright = rc.bright.tick(cover + muffled, c.bright).low;
            const float x = fi.buses.drip[ch];
            const float drip = rain::idle(rc.drip, x) ? 0.0f : rc.drip.tick(x, c.drip).low;
            float thunder = 0.0f;
            for (int s = 0; fi.strikes >> s; ++s) {
                if (!(fi.strikes & (1u << s))) continue;
                const ThunderSlot& slot = strikes_[s];
                const float roll = rc.roll[s].tick(fi.rollNoise[s][ch], slot.rollCoefs).low;
                thunder += fi.roll[s] * roll * slot.rollGains[ch] * weight + fi.crack[s] * slot.crackGains[ch];
            }
            dst[f * stride] = zel::softClip((bright + drip + thunder) * fi.level);
        }
        channels_[ch] = rc;
    }

    // ---- Thunder ----

    // The clock runs in double precision: its step is a few millionths of the mean gap or less, which a float
    // phase would round away, stretching or shrinking the gaps (10.013 s instead of 10 s at 6 a minute, and
    // far worse at the lowest rates). It runs and draws even while Thunder is 0.
    bool thunderDue(const ChunkValues& c) {
        thunderPhase_ += c.thunderStep;
        return thunderPhase_ >= 1.0;
    }

    // A strike if Thunder is up, then the gap to the next: 1 + (1.9u - 0.9) x spread mean gaps, a tenth to twice
    // the mean at full spread.
    void strikeAndDrawGap(float thunder, const ChunkValues& c, const zel::Layout& layout) {
        if (thunder > 0.0f) triggerStrike(c.lightning, layout);
        thunderPhase_ = nextGap(rng_.uniform(), c.spread);
    }

    // The clock's phase after a strike, from the gap's draw u.
    static double nextGap(float u, float spread) {
        return 1.0 - static_cast<double>((u * 1.9f + 0.1f - 1.0f) * spread + 1.0f);
    }

    // Starts a strike in the first free slot (twenty draws), or drops it silently when all three still sound.
    void triggerStrike(float lightning, const zel::Layout& layout) {
        ThunderSlot* slot = nullptr;
        for (ThunderSlot& candidate : strikes_) {
            if (!candidate.active) {
                slot = &candidate;
                break;
            }
        }
        if (!slot) return;
        const float closeness = std::clamp(rng_.bipolar() * 0.15f + lightning, 0.0f, 1.0f);
        const float azimuth = rng_.bipolar() * 180.0f;
        slot->active = true;
        slot->elapsed = 0;
        slot->closeness = closeness;
        slot->crackAmp = closeness > 0.05f ? closeness * closeness : 0.0f;
        // A crack time constant of 40 to 120 ms.
        slot->crackDecay = std::exp(-1.0f / ((0.04f + 0.08f * rng_.uniform()) * sampleRate));
        slot->spikeWindow = 0.2f;
        // The rolls are low-passed at 90 Hz far away up to 400 Hz overhead.
        slot->rollCoefs = zel::SvfCoefs::forCutoff(closeness * 310.0f + 90.0f, kK, 20.0f, sampleRate);
        // Far strikes roll longer and arrive later.
        const float m = 2.0f - 1.2f * closeness;
        float start = 1.2f - 1.1500001f * closeness + 0.3f * rng_.uniform();
        float endTime = 0.0f;
        for (int r = 0; r < 4; ++r) {
            Roll& roll = slot->rolls[r];
            roll.start = start;
            const float attack = 0.05f + 0.25f * rng_.uniform();
            const float decay = (0.6f + 1.9f * rng_.uniform()) * m;
            roll.gain = (0.6f + 0.4f * rng_.uniform()) * kRollGains[r];
            roll.attackCoef = 1.0f - std::exp(-1.0f / (attack * sampleRate));
            roll.decayCoef = std::exp(-1.0f / (decay * sampleRate));
            roll.swell = 0.0f;
            roll.amp = 1.0f;
            endTime = std::max(endTime, attack + start + 4.0f * decay);
            start += (0.35f + 0.3f * rng_.uniform()) * m;  // drawn after the last roll too
        }
        slot->endTime = endTime;
        zel::panToLayout(layout, azimuth, slot->crackGains);
        zel::directionWeights(layout, azimuth, 0.6f, slot->rollGains);
    }

    // Advances every sounding strike by one sample: the crack with its spikes in the first 0.2 s, and the
    // rolls swelling and decaying. Thunder scales both, so lowering it silences sounding strikes at once.
    void stepStrikes(FrameInputs& out, float crackNoise, float flicker, float thunder, float invRate) {
        out.strikes = 0;
        for (int s = 0; s < 3; ++s) {
            out.roll[s] = out.crack[s] = 0.0f;
            ThunderSlot& slot = strikes_[s];
            if (!slot.active) continue;
            slot.elapsed += 1;
            const float time = static_cast<float>(slot.elapsed) * invRate;
            float crack = 0.0f;
            if (slot.crackAmp > 0.0f) {
                crack = crackNoise * slot.crackAmp * 0.9f;
                // Spikes at 120 per second on average while the crack is fresh.
                if (time < slot.spikeWindow && 120.0f * invRate > rng_.uniform())
                    crack += rng_.bipolar() * slot.closeness * 0.5f * clickGain_;
                crack *= thunder;
                slot.crackAmp *= slot.crackDecay;
                if (slot.crackAmp < 0.0005f) slot.crackAmp = 0.0f;
            }
            float sum = 0.0f;
            for (Roll& roll : slot.rolls) {
                if (time < roll.start) continue;
                roll.swell += (1.0f - roll.swell) * roll.attackCoef;
                roll.amp *= roll.decayCoef;
                sum += roll.swell * roll.gain * roll.amp;
            }
            if (time > slot.endTime) {
                slot.active = false;
                continue;
            }
            out.roll[s] = (0.5f * slot.closeness + 0.5f) * sum * flicker * 8.0f * thunder;
            out.crack[s] = crack;
            out.strikes |= 1u << s;
        }
    }

    RainChannel channels_[kMaxChannels]{};
    rain::DropPool drops_;
    rain::DripPool drips_;
    zel::Svf noiseLow_;
    zel::LfeSend lfeSend_;
    zel::Xorshift32 rng_;
    float lagUp_ = 0.0f;
    float lagDown_ = 0.0f;
    float dripLag_ = 0.0f;
    zel::Walker showerFlutter_, dripWander_, driftWalker_, rollFlicker_;
    zel::Svf crackFilter_;
    ThunderSlot strikes_[3];
    double thunderPhase_ = 0.0;
    float curveIn_ = 0.0f;
    float curveOut_ = 0.0f;
    zel::EnvBlend<kEnvColumns> preset_;
    FrameInputs frameInputs_[zel::kRenderChunk];
    // Every noise and click scaled with the rate, so that the rain sounds as loud at every device rate.
    const float noiseGain_ = zel::whiteNoiseRateGain(sampleRate);
    const float clickGain_ = zel::clickRateGain(sampleRate);
};

}  // namespace

ZEL_EXPORT_PLUGIN(Rain)
