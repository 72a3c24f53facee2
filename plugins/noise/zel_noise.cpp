// ZEL Noise: a noise bed for room tone and background ambience. Coloured noise, band-limited and tilted,
// optionally coloured by a resonant room with three slowly wandering modes, breathing and drifting; a hum
// drone, a secondary texture layer (hiss, crackle, vinyl, pops, static, fire, rustle) and an LFE rumble.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "noise_bed.h"
#include "noise_params.h"
#include "noise_textures.h"
#include "zel_environment.h"
#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

using noise::Bed;
using noise::belowHearingCut;
using noise::kTextureK;
using noise::kVinyl;
using noise::pinkStep;
using noise::ringing;
using noise::tilted;
using noise::TextureCoefs;

// One row per room: three mode frequencies (Hz), mode Q, mode gain, the room's low-pass and high-pass (Hz),
// how far the modes wander (a fraction of their frequency) and how fast (Hz).
constexpr int kRoomColumns = 9;
constexpr float kRooms[10][kRoomColumns] = {
    {100.0f, 200.0f, 400.0f, 1.0f, 0.0f, 20000.0f, 20.0f, 0.0f, 0.1f},    // None
    {90.0f, 180.0f, 340.0f, 6.0f, 1.0f, 6000.0f, 40.0f, 0.02f, 0.1f},     // Hall
    {60.0f, 120.0f, 200.0f, 10.0f, 1.2f, 1500.0f, 30.0f, 0.02f, 0.08f},   // Cellar
    {45.0f, 95.0f, 150.0f, 14.0f, 1.4f, 900.0f, 25.0f, 0.04f, 0.05f},     // Cave
    {120.0f, 250.0f, 700.0f, 4.0f, 0.8f, 5000.0f, 60.0f, 0.03f, 0.15f},   // Attic
    {70.0f, 140.0f, 300.0f, 12.0f, 1.2f, 8000.0f, 100.0f, 0.01f, 0.05f},  // Chapel
    {40.0f, 80.0f, 120.0f, 20.0f, 1.5f, 2000.0f, 30.0f, 0.02f, 0.1f},     // Tunnel
    {50.0f, 100.0f, 150.0f, 20.0f, 1.6f, 3000.0f, 40.0f, 0.005f, 0.3f},   // Engine Room
    {35.0f, 70.0f, 140.0f, 15.0f, 1.4f, 1200.0f, 25.0f, 0.03f, 0.08f},    // Ship Hold
    {25.0f, 50.0f, 100.0f, 8.0f, 1.2f, 400.0f, 20.0f, 0.05f, 0.03f},      // Void
};
enum RoomColumn { kModeQ = 3, kModeGain = 4, kRoomLowPass = 5, kRoomHighPass = 6, kWanderDepth = 7, kWanderRate = 8 };

// Brings every colour to about the same loudness.
constexpr float kColourGain[] = {0.433f, 1.3f, 1.47f, 2.5f, 0.38f};

using zel::kTwoPi;
constexpr float kK = zel::kButterworthK;

// Every parameter as the mixer reads it at the top of a render chunk.
using Snapshot = zel::Snapshot<kNumParams>;

// What the stream-drawing pass hands the bed pass for one frame.
struct FrameValues {
    float level, bedAmp, room, hum, lfe;
};


// The bed's cuts and the two tilts' shelf gains: fixed over a chunk, or one set per frame while the designer
// moves a cut or a tilt.
struct BedShape {
    zel::SvfCoefs lowCut, highCut;
    float tiltLow, tiltHigh;
    float textureTiltLow, textureTiltHigh;
};

// The bed's and the room's filters, gains and weights for one chunk.
struct ChunkCoefs {
    BedShape shape;
    zel::SvfCoefs tilt, roomHigh, roomLow, modes[3], noiseLow, lfe;
    float modeScale[3];  // each mode's gain with its 1/Q, so a band output peaks at its gain
    TextureCoefs texture;
    float weights[zel::kMaxLayoutChannels];
    int count;
};

class Noise : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Noise";
    static constexpr const char* kPath = "plugins/noise/zel_noise";
    static constexpr unsigned kVersion = 0x00020001;

    // Each over the FMOD block, read frame by frame by the chunks inside it: the cuts and the texture's tone
    // evenly in pitch, the level as a gain, the rest as they stand. The breath's rate, the texture's density and
    // its click size move nothing at once (a rate, and the size of events still to come), so they switch.
    static constexpr zel::Param kParams[] = {
        zel::intParam("Colour", kPink, kColourNames,
                      "The bed's spectral slope: White, Pink, Brown, Blue, Violet. Default = Pink"),
        zel::floatParam("Low Cut", "Hz", {20.0f, 2000.0f, 20.0f}, "%.0f Hz",
                        "High-pass on the bed. 20 to 2000 Hz. Default = 20")
            .mapped(kLowCutValues, kLowCutPositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("High Cut", "Hz", {500.0f, 20000.0f, 20000.0f}, kHertz,
                        "Low-pass on the bed. 500 to 20000 Hz. Default = 20000")
            .mapped(kHighCutValues, kHighCutPositions)
            .glides(zel::GlideIn::log2),
        zel::percentParam("Breath", 0.0f,
                          "Slow random level undulation of the bed. Default = 0")
            .glides(),
        zel::floatParam("Breath Rate", "Hz", {0.02f, 2.0f, 0.1f}, "%.2f Hz",
                        "How fast the breath moves. 0.02 to 2 Hz. Default = 0.1")
            .switched(),
        zel::intParam("Texture", kNone, kTextureNames,
                      "Secondary layer: None, Hiss, Crackle, Vinyl, Pops, Static, Fire, Rustle. Default = None"),
        zel::percentParam("Texture Amount", 30.0f,
                          "Level of the texture against the bed. Default = 30")
            .glides(),
        zel::percentParam("Width", 100.0f,
                          "How independent the channels are: 0 = one stream everywhere, 100 = each its own. "
                          "Default = 100")
            .glides(),
        zel::levelParam(-18.0f, "Output level; 0 dB is about -12 dBFS RMS. Default = -18")
            .glides(zel::GlideIn::gain),
        zel::formatParam("Output layout: Mono, Stereo, Quad, 5.1, 7.1. Match the project's output format. "
                         "Default = Stereo"),
        zel::intParam("Room", 0, kRoomNames,
                      "Resonant colouring of a space: three wandering modes and its roll-offs. Crossfades over "
                      "0.4 s. Default = None"),
        zel::percentParam("Room Amount", 50.0f,
                          "How much of the room colouring is applied. Default = 50")
            .glides(),
        zel::floatParam("Tilt", "dB", {-12.0f, 12.0f, 0.0f}, "%.1f dB",
                        "Spectral tilt about 1 kHz: + brightens, - darkens, by this much between 100 Hz and "
                        "10 kHz. Default = 0")
            .glides(),
        zel::percentParam("Drift", 0.0f,
                          "Minutes-scale wander of level (up to +-40 %) and of both cuts (up to half an octave). "
                          "Default = 0")
            .glides(),
        zel::percentParam("Hum", 0.0f,
                          "A low tonal drone with slow beating: ventilation, electrics, engines. 100 sits level "
                          "with the bed. Default = 0")
            .glides(),
        zel::floatParam("Hum Pitch", "Hz", {30.0f, 240.0f, 50.0f}, "%.1f Hz",
                        "Pitch of the hum. 30 to 240 Hz. Default = 50")
            .mapped(kHumValues, kHumPositions)
            .glides(),
        zel::lfeLevelParam("Low rumble sent to the .1 channel (5.1 and 7.1 only). Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on the LFE send. 40 to 200 Hz. Default = 80")
            .glides(zel::GlideIn::log2),
        zel::floatParam("Texture Tone", "Hz", {100.0f, 12000.0f, 4000.0f}, kHertz,
                        "The texture's main filter: Hiss high-pass, Crackle brightness, Vinyl surface, Pops and "
                        "Fire low-pass, Static colour, Rustle band. 100 to 12000 Hz. Default = 4000")
            .mapped(kTexToneValues, kTexTonePositions)
            .glides(zel::GlideIn::log2),
        zel::floatParam("Texture Tilt", "dB", {-12.0f, 12.0f, 0.0f}, "%.1f dB",
                        "Spectral tilt on the texture about 1 kHz, by this much between 100 Hz and 10 kHz. "
                        "Default = 0")
            .glides(),
        zel::percentParam("Texture Density", 50.0f,
                          "How often the texture's events come: 50 is the natural rate, 0 an eighth of it, 100 "
                          "eight times. Default = 50")
            .switched(),
        zel::percentParam("Texture Click", 50.0f,
                          "Level and sharpness of the clicks, ticks and pops inside the texture. 50 is natural, 0 "
                          "none. Default = 50")
            .switched(),
    };


    explicit Noise(FMOD_DSP_STATE* s) : Generator(s, kParams) {
        rng_.seed(5438u);
        // Each colour's loudness at this rate. White noise is scaled to keep its power per hertz; the pink filter,
        // its poles fixed per sample, already gives every octave the same power at any rate; Brown's integrator
        // scales itself; a first difference (Blue, Violet) shrinks as neighbouring samples come closer.
        const float perHertz[] = {noiseGain_, 1.0f, 1.0f, clickGain_, clickGain_ * noiseGain_};
        for (int i = 0; i < 5; ++i) colourGain_[i] = kColourGain[i] * perHertz[i];
    }

    // Clears every filter and redraws the walkers from the running stream (it is never reseeded, so two
    // resets give two different beds), snaps the band gate and settles the room without a fade.
    void resetMixerState() {
        const Snapshot s = takeSnapshot();
        beds_.clear();
        for (noise::TextureState& t : textures_) {
            t = noise::TextureState{};
            t.hissWalker.reset(sampleRate / 6.0f, rng_);
        }
        noiseLow_.reset();
        lfeSend_.reset();
        breathWalker_.reset(sampleRate / std::max(s.get(kBreathRateParam), 0.001f), rng_);
        for (zel::Walker& w : roomWalkers_) w.reset(sampleRate / 0.1f, rng_);
        humWobble_.reset(sampleRate / 0.2f, rng_);
        driftWalker_.reset(sampleRate / 0.025f, rng_);
        cutWalker_.reset(sampleRate / 0.02f, rng_);
        staticDensity_ = textureDensity(s);
        gateRamp_.snap(bandOpen(s));
        humPhase_ = humPhase2_ = 0.0f;
        preset_.jump(kRooms, s.getInt(kRoomParam));
    }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        zel::renderFolded(out, frames, outChannels, spec, zel::layoutFor(params.getInt(kFormatParam)), *this);
    }

    // One chunk of at most 256 frames. The switches (colour, texture, room, rates) are read here, so they land
    // at chunk granularity; the continuous controls glide over the whole block, frame by frame.
    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        frames = std::min(frames, zel::kRenderChunk);  // the hand-over arrays hold one chunk
        const Snapshot s = takeSnapshot();
        preset_.step(kRooms, s.getInt(kRoomParam), frames, sampleRate);

        // The band gate follows the two cuts' order, so it is aimed here, over the chunk.
        gateRamp_.setTarget(bandOpen(s), frames);

        setClockRates(s);

        ChunkCoefs c;
        computeCoefs(s, layout, channels, c);
        if (frames == 0) return;
        renderFrames(out, frames, channels, layout, s, c);
    }

    // Exact silence from here on: the band closed and its gate shut, no texture heard (none, or one turned all the
    // way down with its Tone standing), no hum and no rumble heard, and every filter the silence still runs
    // through (the tilt, the room while it is mixed in, the texture's tilt and the Vinyl's subsonic cut) rung out
    // to exact zeros in each speaker's bed, the room settled.
    bool resting() const {
        const Snapshot s = takeSnapshot();
        const int texture = s.getInt(kTextureParam);
        if (bandOpen(s) != 0.0f || !gateRamp_.settledAt(0.0f)) return false;
        if (texture != kNone &&
            (!glides[kTextureAmountParam].settledAt(0.0f) || glides[kTextureToneParam].moving()))
            return false;
        if (!glides[kHumParam].settledAt(0.0f) || glides[kRoomAmountParam].moving()) return false;
        if (!preset_.settledOn(kRooms, s.getInt(kRoomParam)) || !noiseLow_.still() || !lfeSend_.still()) return false;
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        if (layout.lfeIndex >= 0 && !glides[kLfeLevelParam].settledAt(0.0f)) return false;
        const bool roomed = glides[kRoomAmountParam].current != 0.0f;
        const bool modesHeard = preset_.current[kModeGain] != 0.0f;
        for (int ch = 0; ch < layout.channels; ++ch) {
            if (ch == layout.lfeIndex) continue;
            const Bed<Group>& b = beds_.group(ch / kPerGroup);
            const int l = ch % kPerGroup;
            bool still = laneAtRest(b.tilt, l);
            if (texture != kNone) still = still && laneAtRest(b.textureTilt, l);
            if (texture == kVinyl)
                for (const zel::SvfFor<Group>& f : b.vinylSubsonic) still = still && laneAtRest(f, l);
            if (roomed) still = still && laneAtRest(b.roomHigh, l) && laneAtRest(b.roomLow, l);
            if (roomed || !modesHeard)
                for (const zel::SvfFor<Group>& m : b.modes) still = still && laneAtRest(m, l);
            if (!still) return false;
        }
        return true;
    }

    // What `frames` silent frames move: the walkers and the hum's wobble, and the stream, which draws the
    // frame's shared noise and each speaker's own every frame, and a walker's new target when it comes due.
    void rest(unsigned frames) {
        const Snapshot s = takeSnapshot();
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        setClockRates(s);
        const int texture = s.getInt(kTextureParam);
        if (texture != kNone) {
            // A texture turned all the way down plays on unheard: its events, and the draws they make between
            // the speakers' own, are its state when it is turned up again.
            TextureCoefs t;
            textureCoefs(s, glides.hz(kTextureToneParam, s), t);
            for (unsigned f = 0; f < frames; ++f) {
                frameDraws(rng_);
                speakerDraws(layout.channels, layout.lfeIndex, texture, t, [](int, float, float) {});
            }
            return;
        }
        const unsigned perFrame = 1u + static_cast<unsigned>(layout.ringCount);
        zel::Walker* const walkers[] = {&driftWalker_, &cutWalker_,   &roomWalkers_[0], &roomWalkers_[1],
                                        &roomWalkers_[2], &breathWalker_, &humWobble_};
        zel::OwedDraws draws{rng_};
        for (unsigned f = 0; f < frames;) {
            const unsigned quiet = zel::glideQuietly(walkers, frames - f, [] { return true; });
            draws.pass(std::uint64_t{quiet} * perFrame);
            f += quiet;
            if (f == frames) break;
            // A frame where a walker draws, in the render's order.
            frameDraws(draws);
            draws.pass(perFrame - 1u);
            ++f;
        }
        draws.settle();
    }

private:
    // Lane l of a filter over a group of channels with both states exactly zero.
    template <class Filter>
    static bool laneAtRest(const Filter& f, int l) {
        return f.ic1eq[l] == 0.0f && f.ic2eq[l] == 0.0f;
    }

    // The breath's rate, the room's wander and the Static's density, read per chunk. Each clock carries on from
    // where it stands at its new rate, so a rate raised from its slowest shows within a new period or so.
    void setClockRates(const Snapshot& s) {
        breathWalker_.setPeriod(sampleRate / std::max(s.get(kBreathRateParam), 0.001f));
        for (zel::Walker& w : roomWalkers_) w.setPeriod(sampleRate / std::max(preset_.current[kWanderRate], 0.001f));
        // A Static gate's lengths go as one over the density. They stand still while another texture plays, and
        // keep counting in the density they were drawn at until it changes.
        const float density = textureDensity(s);
        for (noise::TextureState& t : textures_)
            t.staticCountdown = zel::rescaledCountdown(t.staticCountdown, density, staticDensity_);
        staticDensity_ = density;
    }

    // Every texture event rate is scaled by this, an eighth to eight times the natural rate.
    static float textureDensity(const Snapshot& s) {
        return std::exp2((s.get(kTextureDensityParam) / 100.0f - 0.5f) * 6.0f);
    }

    // The bed sounds only while its band is open: a low cut at or above the high cut mutes it.
    static float bandOpen(const Snapshot& s) { return s.get(kLowCutParam) < s.get(kHighCutParam) ? 1.0f : 0.0f; }

    // A state-variable filter's coefficients, the cutoff held between 10 Hz and 0.45 x sampleRate so that they
    // stay stable even at rates too low for it.
    zel::SvfCoefs svfAt(float hz, float k) const { return zel::SvfCoefs::forCutoff(hz, k, 10.0f, sampleRate); }

    // Drift carries both cuts up to half an octave either way, with the walker as it stands at the chunk start.
    float cutScale(float driftPercent) const { return std::exp2((cutWalker_.value - 0.5f) * driftPercent * 0.01f); }

    // A tilt's shelf gains: highs up and lows down by half the tilt each.
    static void tiltGains(float db, float& low, float& high) {
        low = std::pow(10.0f, -db / 40.0f);
        high = std::pow(10.0f, db / 40.0f);
    }

    void computeCoefs(const Snapshot& s, const zel::Layout& layout, int channels, ChunkCoefs& c) const {
        const float* e = preset_.current;
        const float scale = cutScale(glides[kDriftParam].current);
        c.shape.lowCut = svfAt(scale * glides.hz(kLowCutParam, s), kK);
        c.shape.highCut = svfAt(scale * glides.hz(kHighCutParam, s), kK);
        c.tilt = svfAt(1000.0f, kK);
        tiltGains(glides[kTiltParam].current, c.shape.tiltLow, c.shape.tiltHigh);

        c.roomHigh = svfAt(e[kRoomHighPass], kK);
        c.roomLow = zel::SvfCoefs::forCutoff(e[kRoomLowPass], kK, 20.0f, sampleRate);
        const float modeK = 1.0f / e[kModeQ];
        for (int m = 0; m < 3; ++m) {
            const float wander = (roomWalkers_[m].value - 0.5f) * 2.0f * e[kWanderDepth] + 1.0f;
            const float f = zel::clampCutoff(wander * e[m], 15.0f, sampleRate);
            c.modes[m] = zel::SvfCoefs::fromG(zel::svfG(f, sampleRate), modeK);
            // The modes ring on white noise.
            c.modeScale[m] = std::sqrt(1000.0f * e[kModeQ] / f) * e[kModeGain] * 0.6f * modeK * noiseGain_;
        }

        c.noiseLow = svfAt(60.0f, kK);
        c.lfe = zel::LfeSend::coefs(glides.hz(kLfeCutParam, s), sampleRate);

        if (s.getInt(kTextureParam) != kNone) textureCoefs(s, glides.hz(kTextureToneParam, s), c.texture);
        tiltGains(glides[kTextureTiltParam].current, c.shape.textureTiltLow, c.shape.textureTiltHigh);

        zel::bedWeights(layout, c.weights);
        c.count = std::min(channels, layout.channels);
    }

    // One frame's cuts and tilts while one of them, or Drift, glides: the cuts in log2 Hz, the tilts in dB. A
    // chunk where none moves keeps its one set.
    BedShape glidingShape(float driftPercent) {
        BedShape b;
        const float scale = cutScale(driftPercent);
        b.lowCut = svfAt(scale * std::exp2(glides[kLowCutParam].next()), kK);
        b.highCut = svfAt(scale * std::exp2(glides[kHighCutParam].next()), kK);
        tiltGains(glides[kTiltParam].next(), b.tiltLow, b.tiltHigh);
        tiltGains(glides[kTextureTiltParam].next(), b.textureTiltLow, b.textureTiltHigh);
        return b;
    }

    // The texture's filters that follow its Tone: per chunk, or per frame while the Tone glides.
    void toneCoefs(float tone, TextureCoefs& t) const {
        const float sr = sampleRate;
        auto at = [&](float hz, float k) { return zel::SvfCoefs::forCutoff(hz, k, 20.0f, sr); };
        t.main = at(tone, kTextureK);
        t.crackleCoef = std::exp(-kTwoPi * zel::clampCutoff(0.2f * tone, 20.0f, sr) / sr);
        t.vinyl = at(1.5f * tone, kTextureK);
        t.pop = at(0.045f * tone, 1.0f);
        t.fire = at(0.125f * tone, 1.0f);
        t.stat = at(3.0f * tone, kTextureK);
        t.rustle = at(0.5f * tone, 0.8333333f);
    }

    void textureCoefs(const Snapshot& s, float tone, TextureCoefs& t) const {
        const float sr = sampleRate;
        toneCoefs(tone, t);
        t.rumble = svfAt(90.0f, kTextureK);
        for (int i = 0; i < 2; ++i) t.subsonic[i] = svfAt(20.0f, zel::kButterworth4K[i]);
        t.staticSmooth = 1.0f - std::exp(-1.0f / (0.002f * sr));
        t.hissDecay = std::exp(-1.0f / (0.3f * sr));
        t.vinylPopDecay = std::exp(-1.0f / (0.015f * sr));
        t.popDecay = std::exp(-1.0f / (0.03f * sr));
        t.fireBurstDecay = std::exp(-1.0f / (0.025f * sr));
        t.density = textureDensity(s);
        t.eventScale = t.density / sr;
        t.click = std::pow(s.get(kTextureClickParam) * 0.02f, 1.5f);
    }

    // The per-sample work in two passes. The first runs frame by frame, reads the glides and makes every draw
    // from the one random stream in its fixed order (walkers, the shared noise, the hum's wobble, then per
    // channel its own noise and its texture), which is what makes a render repeatable. The second runs each
    // channel's bed filters over the whole chunk; it draws nothing, so the result is the same as frame by frame.
    void renderFrames(float* out, int frames, int channels, const zel::Layout& layout, const Snapshot& s,
                      const ChunkCoefs& c) {
        const int texture = s.getInt(kTextureParam);
        // The rumble's filters only run while it is heard; silent, they rest, and start again from rest.
        const zel::Ramp& lfeGlide = glides[kLfeLevelParam];
        const bool lfeHeard = layout.lfeIndex >= 0 && (lfeGlide.moving() || lfeGlide.current != 0.0f);
        if (!lfeHeard) {
            noiseLow_.reset();
            lfeSend_.reset();
        }
        // A glide aimed at the top of the block runs on through its chunks: what glides in this one is worked
        // out frame by frame, what rests keeps the chunk's one set.
        shapeGlides_ = glides[kLowCutParam].moving() || glides[kHighCutParam].moving() ||
                       glides[kTiltParam].moving() || glides[kTextureTiltParam].moving() ||
                       glides[kDriftParam].moving();
        const bool toneGlides = glides[kTextureToneParam].moving();
        const bool lfeCutGlides = glides[kLfeCutParam].moving();
        TextureCoefs glidingTexture;
        const TextureCoefs* textureCoefs = &c.texture;
        if (toneGlides && texture != kNone) {
            glidingTexture = c.texture;
            textureCoefs = &glidingTexture;
        }
        zel::SvfCoefs lfeCoefs = c.lfe;
        for (int f = 0; f < frames; ++f) {
            const float level = glides[kLevelParam].next();
            const float tex = glides[kTextureAmountParam].next() * 0.01f;
            const float gate = gateRamp_.next();
            const float room = glides[kRoomAmountParam].next() * 0.01f;
            const float driftPercent = glides[kDriftParam].next();
            const float drift = driftPercent * 0.01f;
            const float hum = glides[kHumParam].next() * 0.01f;
            const float pitch = glides[kHumPitchParam].next();
            const float lfe = glides[kLfeLevelParam].next() * 0.01f;
            const float breathDepth = glides[kBreathParam].next() * 0.01f * 0.7f;
            const float width = glides[kWidthParam].next() * 0.01f;
            if (shapeGlides_) glideShapes_[f] = glidingShape(driftPercent);
            if (toneGlides) {
                const float tone = std::exp2(glides[kTextureToneParam].next());
                if (texture != kNone) toneCoefs(tone, glidingTexture);
            }
            if (lfeCutGlides) {
                const float cut = std::exp2(glides[kLfeCutParam].next());
                if (lfeHeard) lfeCoefs = zel::LfeSend::coefs(cut, sampleRate);
            }

            const float shared = frameDraws(rng_);

            FrameValues& v = frameValues_[f];
            v.level = level;
            v.room = room;
            v.hum = hum > 0.0f ? humSample(pitch) * hum * 0.46f : 0.0f;
            v.lfe = 0.0f;
            if (lfeHeard) {
                const float rumble = noiseLow_.tick(shared, c.noiseLow).low * noiseGain_;
                v.lfe = lfeSend_.send(rumble, lfeCoefs, lfe, 7.0f * level);
            }
            // Breathing dips the bed by up to 70 %, drift moves it by up to +-40 %, the band gate mutes it.
            v.bedAmp = (1.0f - breathDepth * (1.0f - breathWalker_.value)) *
                       ((driftWalker_.value - 0.5f) * 0.8f * drift + 1.0f) * gate;

            speakerDraws(c.count, layout.lfeIndex, texture, *textureCoefs, [&](int ch, float own, float sample) {
                white_[ch][f] = zel::decorrelate(shared, own, width);
                if (texture != kNone) texture_[ch][f] = sample * tex;
            });
        }

        zel::mixLayoutChannels(out, 0, frames, channels, c.count, layout.lfeIndex,
                               [this](int f) { return frameValues_[f].lfe; }, [](int) {});
        // Four channels' beds at a time, lane by lane: their filter chains are independent and share every
        // coefficient, so each step runs as one vector over the four (a stereo bed fills two lanes).
        for (int g = 0; g * kPerGroup < c.count; ++g) renderBeds(g, layout.lfeIndex, s, c, frames, out, channels);
    }

    // The draws of a frame before its speakers' own, in the stream's order: the walkers (two each when one comes
    // due), the frame's shared noise, the hum's wobble. The stream is the plug-in's, or the draws a rest owes it.
    template <class Stream>
    float frameDraws(Stream& stream) {
        driftWalker_.step(stream);
        cutWalker_.step(stream);
        for (zel::Walker& w : roomWalkers_) w.step(stream);
        breathWalker_.step(stream);
        const float shared = stream.bipolar();
        humWobble_.step(stream);
        return shared;
    }

    // Each sounding speaker's draws of a frame, in channel order: its own noise, then its texture's sample (0 and
    // no draws without a texture), handed to `take`.
    template <class Take>
    ZEL_KERNEL_INLINE void speakerDraws(int count, int lfeIndex, int texture, const TextureCoefs& t, Take&& take) {
        for (int ch = 0; ch < count; ++ch) {
            if (ch == lfeIndex) continue;
            const float own = rng_.bipolar();
            take(ch, own, texture != kNone ? textureSource_.render(textures_[ch], texture, t) : 0.0f);
        }
    }

    using Beds = zel::LaneGroups<Bed, zel::kMaxLayoutChannels>;
    using Group = Beds::Sample;  // the beds of a group of channels, side by side
    static constexpr int kPerGroup = zel::kLanes;

    // The colour is fixed for the chunk, so it is chosen once rather than per sample.
    void renderBeds(int g, int lfeIndex, const Snapshot& s, const ChunkCoefs& c, int frames, float* out,
                    int stride) {
        switch (s.getInt(kColourParam)) {
            case kPink: renderColouredBeds<kPink>(g, lfeIndex, s, c, frames, out, stride); break;
            case kBrown: renderColouredBeds<kBrown>(g, lfeIndex, s, c, frames, out, stride); break;
            case kBlue: renderColouredBeds<kBlue>(g, lfeIndex, s, c, frames, out, stride); break;
            case kViolet: renderColouredBeds<kViolet>(g, lfeIndex, s, c, frames, out, stride); break;
            default: renderColouredBeds<kWhite>(g, lfeIndex, s, c, frames, out, stride); break;
        }
    }

    // The beds of group g's channels over the chunk, each with its texture and the hum mixed in. A channel the
    // layout does not sound (the LFE, or one past its width) runs on silence and then keeps the state it had, so
    // that a Format that brings it back picks its bed up where it was left.
    template <int Colour>
    void renderColouredBeds(int g, int lfeIndex, const Snapshot& s, const ChunkCoefs& c, int frames, float* out,
                            int stride) {
        const int first = g * kPerGroup;
        bool sounding[kPerGroup];
        const float* whites[kPerGroup];
        const float* textures[kPerGroup];
        Group weights = zel::filled<Group>(0.0f);
        for (int l = 0; l < kPerGroup; ++l) {
            const int ch = first + l;
            sounding[l] = ch < c.count && ch != lfeIndex;
            whites[l] = sounding[l] ? white_[ch] : silence_;
            textures[l] = sounding[l] ? texture_[ch] : silence_;
            if (sounding[l]) weights[l] = c.weights[ch];
        }
        const bool textured = s.getInt(kTextureParam) != kNone;
        const bool vinyl = s.getInt(kTextureParam) == kVinyl;
        // A room whose modes have no gain (None, or on the way from it) rests them, to start again from rest.
        const bool modesHeard = c.modeScale[0] != 0.0f || c.modeScale[1] != 0.0f || c.modeScale[2] != 0.0f;
        beds_.run(g, [&](Bed<Group>& b) {
            const Bed<Group> resting = b;
            if (!modesHeard)
                for (zel::SvfFor<Group>& m : b.modes) m = zel::SvfFor<Group>{};
            for (int f = 0; f < frames; ++f) {
                const Group white = Group{whites[0][f], whites[1][f], whites[2][f], whites[3][f]};
                const Group texture =
                    textured ? Group{textures[0][f], textures[1][f], textures[2][f], textures[3][f]} : white;
                const Group y = bedSample<Colour>(b, white, texture, frameValues_[f],
                                                  shapeGlides_ ? glideShapes_[f] : c.shape, c, textured, vinyl,
                                                  modesHeard, weights);
                for (int l = 0; l < kPerGroup; ++l)
                    if (sounding[l]) out[f * stride + first + l] = zel::softClip(y[l]);
            }
            keepResting(b, resting, zel::maskAt<Group>(sounding));
        });
    }

    // The lanes outside `sounding` take back what they held before the chunk.
    static void keepResting(Bed<Group>& b, const Bed<Group>& before, zel::MaskFor<Group> sounding) {
        constexpr int kFields = sizeof(Bed<Group>) / sizeof(Group);
        static_assert(kFields * sizeof(Group) == sizeof(Bed<Group>), "a bed holds nothing but samples");
        Group now[kFields];
        Group then[kFields];
        std::memcpy(now, &b, sizeof b);
        std::memcpy(then, &before, sizeof before);
        for (int i = 0; i < kFields; ++i) now[i] = zel::select(sounding, now[i], then[i]);
        std::memcpy(&b, now, sizeof b);
    }

    // One frame of a bed: the coloured noise cut and tilted, the room, the texture and the hum, at the channel's
    // weight and the level.
    template <int Colour, class T>
    ZEL_KERNEL_INLINE T bedSample(Bed<T>& b, T white, T texture, const FrameValues& v, const BedShape& shape,
                                const ChunkCoefs& c, bool textured, bool vinyl, bool modesHeard, T weight) const {
        // A closed band leaves the bed at no level: its colour and cut filters, which filter noise, hold where
        // they stood (to take up their sound again as they would have), and only what follows rings out.
        const T coloured = v.bedAmp != 0.0f ? colouredBed<Colour>(b, white, v.bedAmp, shape) : zel::filled<T>(0.0f);
        T bed = tilted(b.tilt, coloured, c.tilt, shape.tiltLow, shape.tiltHigh);
        if (v.room > 0.0f) bed = roomed(b, bed, white * v.bedAmp, v.room, modesHeard, c);
        if (textured) {
            const T heard = vinyl ? belowHearingCut(b.vinylSubsonic, texture, c.texture) : texture;
            bed += tilted(b.textureTilt, heard, c.tilt, shape.textureTiltLow, shape.textureTiltHigh);
        }
        return (bed + v.hum) * weight * v.level;
    }

    // ---- The bed ----

    // The coloured noise through the cuts, at the bed's amplitude.
    template <int Colour, class T>
    ZEL_KERNEL_INLINE T colouredBed(Bed<T>& b, T white, float bedAmp, const BedShape& shape) const {
        T y = white;
        if constexpr (Colour == kPink) {
            y = pinkStep(b.pink, white);
        } else if constexpr (Colour == kBrown) {
            y = brown_.step(b.brown, white);
        } else if constexpr (Colour == kBlue) {
            const T p = pinkStep(b.pink, white);
            y = p - b.lastPink;
            b.lastPink = p;
        } else if constexpr (Colour == kViolet) {
            y = white - b.lastWhite;
            b.lastWhite = white;
        }
        y *= colourGain_[Colour];
        const T z = b.highCut.tick(b.lowCut.tick(y, shape.lowCut).high, shape.highCut).low;
        return bedAmp * z;
    }

    // The room: its modes ring on the uncoloured noise, and its roll-offs shape the modes and the bed together.
    // The dry part keeps only the bed's own cuts and tilt.
    template <class T>
    ZEL_KERNEL_INLINE static T roomed(Bed<T>& b, T bed, T excitation, float amount, bool modesHeard,
                                    const ChunkCoefs& c) {
        T modes = zel::filled<T>(0.0f);
        if (modesHeard)
            for (int m = 0; m < 3; ++m) modes += c.modeScale[m] * ringing(b.modes[m], excitation, c.modes[m]).band;
        const T wet = ringing(b.roomLow, ringing(b.roomHigh, modes + bed, c.roomHigh).high, c.roomLow).low;
        return bed + (wet - bed) * amount;
    }

    // ---- The hum: a tone with two overtones, beating slowly against a sine 0.4 % above it ----

    float humSample(float pitch) {
        const float inc = ((humWobble_.value - 0.5f) * 0.005f + 1.0f) * pitch * kTwoPi / sampleRate;
        humPhase2_ += inc * 1.004f;
        humPhase_ += inc;
        if (humPhase2_ >= kTwoPi) humPhase2_ -= kTwoPi;
        if (humPhase_ >= kTwoPi) humPhase_ -= kTwoPi;
        return std::sin(humPhase2_) + std::sin(humPhase_) + 0.4f * std::sin(2.0f * humPhase_) +
               0.25f * std::sin(3.0f * humPhase_);
    }

    Beds beds_;  // channel 4g + l in lane l of group g
    noise::TextureState textures_[zel::kMaxLayoutChannels]{};
    zel::Svf noiseLow_;
    zel::LfeSend lfeSend_;
    zel::Xorshift32 rng_;
    noise::TextureSource textureSource_{rng_, sampleRate};
    // Noise scaled with the rate, so that the bed, the room and the rumble sound as loud at every device rate.
    const float noiseGain_ = zel::whiteNoiseRateGain(sampleRate);
    const float clickGain_ = zel::clickRateGain(sampleRate);
    const noise::BrownFilter brown_{sampleRate};
    float colourGain_[5];
    zel::Walker breathWalker_;
    zel::Walker roomWalkers_[3];
    zel::Walker humWobble_;
    zel::Walker driftWalker_;
    zel::Walker cutWalker_;
    zel::Ramp gateRamp_;  // 1 while the band is open, 0 while Low Cut is at or above High Cut
    float staticDensity_ = 1.0f;  // the density the Static gates' countdowns count in
    bool shapeGlides_ = false;
    BedShape glideShapes_[zel::kRenderChunk];
    float humPhase_ = 0.0f;
    float humPhase2_ = 0.0f;
    zel::EnvBlend<kRoomColumns> preset_;
    // Hand-over from the drawing pass to the bed pass, one chunk long.
    FrameValues frameValues_[zel::kRenderChunk];
    float white_[zel::kMaxLayoutChannels][zel::kRenderChunk];
    float texture_[zel::kMaxLayoutChannels][zel::kRenderChunk];
    float silence_[zel::kRenderChunk] = {};  // what the lanes no channel fills read
};

}  // namespace

ZEL_EXPORT_PLUGIN(Noise)
