// ZEL Wind: a broadband flow band whose centre and level follow slow gusts, two whistling resonances that climb
// as a gust builds, a particle layer (leaves, sand, snow, spray) with clicks, short violent squalls, a low
// rumble, a muffling low-pass, a bias towards the direction the wind comes from and an LFE send. An
// Environment row sets every layer, the gust shape and the muffling, and crossfades over 0.4 s.
//
// Every random number comes from one stream in a fixed order per sample, so a parameter history and a sample
// rate always give the same wind.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "wind_motion.h"
#include "zel_environment.h"
#include "zel_fmod_plugin.h"
#include "zel_lane_groups.h"

namespace {

enum Param {
    kIntensityParam,
    kGustinessParam,
    kGustRateParam,
    kToneParam,
    kWhistleParam,
    kRumbleParam,
    kWidthParam,
    kLevelParam,
    kFormatParam,
    kEnvironmentParam,
    kDebrisParam,
    kSquallsParam,
    kGustAttackParam,
    kWhistleToneParam,
    kDriftParam,
    kDirectionParam,
    kLfeLevelParam,
    kLfeCutParam,
    kNumParams
};

constexpr const char* kEnvironmentNames[] = {"Open Field", "Forest", "Sand Dunes", "Valley Low", "Valley High",
                                             "Mountain",   "Coast",  "Manor",      "Cave",       "Snowfield"};

constexpr float kToneValues[] = {200.0f, 800.0f, 4000.0f};
constexpr float kTonePositions[] = {0.0f, 0.6f, 1.3f};
constexpr float kWhistleValues[] = {150.0f, 800.0f, 4000.0f};
constexpr float kWhistlePositions[] = {0.0f, 0.5f, 1.0f};

// One row per Environment: every layer's colour and level, the gust shape, the muffling and the surge.
enum EnvColumn {
    kFlowCentre,     // factor on Tone
    kFlowQ,
    kFlowLevel,
    kWhistleCentre,  // factor on Whistle Tone
    kWhistleQ,
    kWhistleRatio,   // whistle 2 against whistle 1
    kWhistleClimb,   // how far the whistles rise at full force
    kWhistleFloor,   // whistle level that does not need force
    kWhistleLevel,
    kWobbleDepth,
    kDebrisCentre,   // Hz
    kDebrisQ,
    kDebrisLevel,
    kDebrisCurve,    // exponent on the force
    kDebrisFlutter,  // Hz
    kDebrisClicks,   // per second at full force
    kRumbleCutoff,   // Hz
    kRumbleLevel,
    kMuffleCutoff,   // Hz
    kGustRateFactor,
    kGustAttackOffset,
    kOwnSqualls,
    kSurgeDepth,
    kSurgePeriod,    // seconds
    kEnvColumns
};

constexpr float kEnvs[10][kEnvColumns] = {
    {1.0f, 1.2f, 1.0f, 1.0f, 25.0f, 1.5f, 0.6f, 0.0f, 1.0f, 0.03f, 3000.0f, 1.0f, 0.5f, 2.0f, 6.0f, 0.0f, 120.0f, 1.0f,
     20000.0f, 1.0f, 0.0f, 0.0f, 0.0f, 8.0f},  // Open Field
    {0.9f, 1.0f, 1.0f, 0.8f, 20.0f, 1.33f, 0.4f, 0.0f, 0.6f, 0.03f, 4000.0f, 0.8f, 1.0f, 1.5f, 9.0f, 40.0f, 100.0f,
     0.8f, 9000.0f, 0.9f, -0.1f, 0.0f, 0.0f, 8.0f},  // Forest
    {1.1f, 0.9f, 1.1f, 1.2f, 15.0f, 1.5f, 0.5f, 0.0f, 0.3f, 0.02f, 7000.0f, 0.7f, 1.2f, 1.2f, 15.0f, 600.0f, 80.0f,
     1.2f, 20000.0f, 1.1f, 0.1f, 0.2f, 0.0f, 8.0f},  // Sand Dunes
    {0.7f, 0.9f, 0.9f, 0.9f, 30.0f, 1.5f, 0.4f, 0.0f, 0.4f, 0.02f, 1800.0f, 1.0f, 0.3f, 2.0f, 4.0f, 0.0f, 90.0f, 1.5f,
     2500.0f, 0.5f, -0.3f, 0.0f, 0.0f, 8.0f},  // Valley Low
    {1.3f, 1.3f, 1.0f, 1.3f, 35.0f, 1.41f, 0.8f, 0.1f, 1.2f, 0.04f, 3200.0f, 1.2f, 0.5f, 2.0f, 7.0f, 0.0f, 120.0f,
     0.8f, 20000.0f, 1.6f, 0.25f, 0.4f, 0.0f, 8.0f},  // Valley High
    {1.2f, 1.0f, 1.2f, 1.1f, 20.0f, 1.26f, 1.0f, 0.2f, 1.5f, 0.06f, 2500.0f, 0.8f, 0.3f, 2.0f, 5.0f, 0.0f, 110.0f,
     1.8f, 20000.0f, 1.2f, 0.1f, 0.5f, 0.0f, 8.0f},  // Mountain
    {1.0f, 1.0f, 1.0f, 1.0f, 20.0f, 1.5f, 0.5f, 0.05f, 0.5f, 0.03f, 5000.0f, 0.8f, 0.9f, 1.5f, 10.0f, 0.0f, 100.0f,
     1.2f, 20000.0f, 0.8f, -0.1f, 0.0f, 0.6f, 8.0f},  // Coast
    {0.8f, 1.5f, 0.7f, 1.0f, 45.0f, 1.5f, 0.3f, 0.5f, 1.3f, 0.01f, 4500.0f, 3.0f, 0.6f, 1.5f, 12.0f, 0.0f, 80.0f, 1.0f,
     3000.0f, 0.9f, 0.3f, 0.0f, 0.0f, 8.0f},  // Manor
    {0.6f, 0.8f, 0.8f, 0.25f, 40.0f, 1.5f, 0.3f, 0.4f, 1.4f, 0.015f, 800.0f, 1.0f, 0.1f, 2.0f, 3.0f, 0.0f, 70.0f, 1.6f,
     1200.0f, 0.5f, -0.3f, 0.0f, 0.0f, 8.0f},  // Cave
    {1.2f, 1.1f, 1.0f, 1.2f, 25.0f, 1.5f, 0.7f, 0.0f, 0.8f, 0.03f, 8000.0f, 0.9f, 0.9f, 1.3f, 12.0f, 200.0f, 110.0f,
     1.0f, 20000.0f, 1.4f, 0.2f, 0.3f, 0.0f, 8.0f},  // Snowfield
};

constexpr float kK = zel::kButterworthK;
using zel::kTwoPi;
constexpr float kSquallK = 1.6666666f;
constexpr float kWhistleGlideMs = 300.0f;

// One speaker's filters, in signal order.
template <class T>
struct WindFilters {
    zel::SvfFor<T> flow, whistle1, whistle2, debris, squall, muffle, rumble;
};

// What a render chunk derives from its snapshot and the blended environment.
struct ChunkValues {
    zel::SvfCoefs debris, squall, muffle, rumble, lfe;
    float flowK, whistleK, debrisK;
    float flowCentre;     // Tone x the row's flow factor; with no force the band sits at 0.6 of it
    float whistleCentre;  // Whistle Tone x the row's whistle factor
    float squallRate;   // per second
    float squallRise;   // per-sample coefficients
    float squallFall;
    float squallHold;   // samples
    float dirWeights[zel::kMaxLayoutChannels];     // where the chunk starts
    float dirWeightsEnd[zel::kMaxLayoutChannels];  // where it ends: the same unless Direction glides
    bool turning;                                  // Direction glides in this chunk
    float weights[zel::kMaxLayoutChannels];
    float whistleComp;
    float debrisComp;
    int count;
};

// What the drawing pass hands the channel pass for one frame: the bands that move with the force, the layers'
// gains (all following the force), the shared noise, the LFE sample and each channel's own noise and click.
struct FrameInputs {
    zel::SvfCoefs flowBand, whistle1, whistle2;
    float flow, whistle, debris, squall, rumble, output;
    bool still;  // no layer has any level: the noise filters hold, and only the muffle rings on
    float width;
    float shared;
    float lfe;
    float own[zel::kMaxLayoutChannels];
    float click[zel::kMaxLayoutChannels];
};

// One speaker's sample: the flow, whistles, debris and squall through the muffle, leaning towards the direction,
// and the rumble under them.
template <class T>
T windSample(WindFilters<T>& w, T own, T click, const FrameInputs& fi, const ChunkValues& c, T lean, T weight) {
    // With no wind every layer's level is 0: their filters, which filter noise, hold where they stood (to take
    // up their sound again as they would have), and the muffle rings out what it still holds.
    if (fi.still) {
        const T m = w.muffle.tick(zel::filled<T>(0.0f), c.muffle).low;
        return (m * lean + zel::filled<T>(0.0f)) * weight * fi.output;
    }
    const T n = fi.shared + (own - fi.shared) * fi.width;  // decorrelated as far as Width asks
    const T flow = c.flowK * w.flow.tick(n, fi.flowBand).band * fi.flow;
    const T whistles = (c.whistleK * w.whistle1.tick(n, fi.whistle1).band +
                        0.6f * c.whistleK * w.whistle2.tick(n, fi.whistle2).band) *
                       fi.whistle;
    // The particles ride the channel's own noise, so they stay apart even at Width 0.
    const T debris = c.debrisK * w.debris.tick(click + own, c.debris).band * fi.debris;
    const T squall = kSquallK * w.squall.tick(own, c.squall).band * fi.squall;
    const T m = w.muffle.tick(debris + whistles + flow + squall, c.muffle).low;
    const T r = w.rumble.tick(n, c.rumble).low;
    return (m * lean + fi.rumble * r) * weight * fi.output;
}

// Speakers' filters as plain numbers, for control code that moves them between slots (slot s of the groups is
// lane s % 4 of group s / 4). A group's state is nothing but four-wide vectors of floats, so a slot's numbers sit at
// every fourth float of it, from its lane on.
template <template <class> class State, int kCount>
struct SlotNumbers {
    using Groups = zel::LaneGroups<State, kCount>;
    using Group = typename Groups::Group;
    static constexpr int kWidth = static_cast<int>(sizeof(typename Groups::Sample) / sizeof(float));
    static constexpr int kFloats = static_cast<int>(sizeof(Group) / sizeof(float));
    static_assert(std::is_trivially_copyable_v<Group> && sizeof(Group) % sizeof(typename Groups::Sample) == 0);

    float group[Groups::kGroups][kFloats];

    void read(const Groups& groups) {
        for (int g = 0; g < Groups::kGroups; ++g) std::memcpy(group[g], &groups.group(g), sizeof(Group));
    }
    void write(Groups& groups) const {
        for (int g = 0; g < Groups::kGroups; ++g) std::memcpy(&groups.group(g), group[g], sizeof(Group));
    }
    // Slot s takes slot `from`'s numbers of `source`.
    void take(int s, const SlotNumbers& source, int from) {
        for (int i = 0; i < kFloats; i += kWidth)
            group[s / kWidth][i + s % kWidth] = source.group[from / kWidth][i + from % kWidth];
    }
};

class Wind : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Wind";
    static constexpr const char* kPath = "plugins/wind/zel_wind";
    static constexpr unsigned kVersion = 0x00020001;

    // Levels, mixes and the direction over the block, the flow's centre and the LFE cut evenly in pitch. Whistle
    // Tone glides evenly in pitch over longer: the whistles ring at Q 15 to 45 and take tens of milliseconds to
    // drain at a new pitch (a third of a second for the cave's low whistle), and a band swept down faster than
    // that brings its old, wider band's power to where the level compensation is up to five times higher. Gust
    // Rate and Gust Attack set how the gusts come, not where the wind stands, so they switch.
    static constexpr zel::Param kParams[] = {
        zel::percentParam("Intensity", 40.0f,
                          "Overall strength: level, how often gusts come, how bright they get. 0 is silent. "
                          "Default = 40")
            .glides(),
        zel::percentParam("Gustiness", 50.0f, "Depth of the slow rise and fall. 0 = steady. Default = 50")
            .glides(),
        zel::floatParam("Gust Rate", "Hz", {0.02f, 2.0f, 0.2f}, "%.2f Hz",
                        "How quickly gusts come and go. 0.02 to 2 Hz. Default = 0.2")
            .switched(),
        zel::floatParam("Tone", "Hz", {200.0f, 4000.0f, 800.0f}, "%.0f Hz",
                        "Centre of the main flow band. 200 to 4000 Hz. Default = 800")
            .mapped(kToneValues, kTonePositions)
            .glides(zel::GlideIn::log2),
        zel::percentParam("Whistle", 20.0f,
                          "Level of the whistling resonances that climb with each gust. Default = 20")
            .glides(),
        zel::percentParam("Rumble", 30.0f, "The low band. Default = 30")
            .glides(),
        zel::percentParam("Width", 70.0f,
                          "How independent the channels are: 0 = one stream everywhere, 100 = each its own. "
                          "Default = 70")
            .glides(),
        zel::levelParam(-12.0f, "Output level; 0 dB at full strength is about -12 dBFS RMS. Default = -12")
            .glides(zel::GlideIn::gain),
        zel::formatParam("Output layout: Mono, Stereo, Quad, 5.1, 7.1. Match the project's output format. "
                         "Default = Stereo"),
        zel::intParam("Environment", 0, kEnvironmentNames,
                      "The place: sets the layers, resonances, gust shape and muffling. Crossfades over 0.4 s. "
                      "Default = Open Field"),
        zel::percentParam("Debris", 30.0f,
                          "The environment's particle layer: leaves, sand grains, snow, spray, dust. Default = 30")
            .glides(),
        zel::percentParam("Squalls", 0.0f,
                          "Short violent broadband bursts riding on the gusts; Mountain and Valley High add some of "
                          "their own. Default = 0")
            .glides(),
        zel::percentParam("Gust Attack", 30.0f, "Gust onset: 0 a slow swell, 100 a sharp front. Default = 30")
            .switched(),
        zel::floatParam("Whistle Tone", "Hz", {150.0f, 4000.0f, 800.0f}, "%.0f Hz",
                        "Centre of the whistling resonances; the environment sets their spread and sharpness. 150 "
                        "to 4000 Hz. Default = 800")
            .mapped(kWhistleValues, kWhistlePositions)
            .glides(zel::GlideIn::log2, kWhistleGlideMs),
        zel::percentParam("Drift", 0.0f, "Minutes-scale wander of the strength on its own, up to +-50 %. Default = 0")
            .glides(),
        zel::floatParam("Direction", "deg", {-180.0f, 180.0f, 0.0f}, "%.0f deg",
                        "Where the wind comes from: 0 front, +90 right, 180 behind. A pan bias in stereo, ignored "
                        "in mono. Default = 0")
            .glides(),
        zel::lfeLevelParam("Send to the .1 channel (5.1 and 7.1 only). Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on the LFE send. 40 to 200 Hz. Default = 80")
            .glides(zel::GlideIn::log2),
    };

    explicit Wind(FMOD_DSP_STATE* s) : Generator(s, kParams) { rng_.seed(20944u); }

    // Clears the filters, redraws the gust, walkers and surge from the running stream (thirteen draws; it is
    // never reseeded) and settles the environment. The glue has already set every glide to its parameter.
    void resetMixerState() {
        const auto s = takeSnapshot();
        filters_.clear();
        rumbleLow_.reset();
        lfeSend_.reset();

        gust_.setRate(s.get(kGustRateParam), sampleRate);
        gust_.setAttack(s.get(kGustAttackParam) * 0.01f);
        gust_.countdown = 0.0f;
        gust_.value = rng_.uniform();
        gust_.target = rng_.uniform();
        strengthFlutter_.reset(sampleRate / 3.0f, rng_);
        wobbleA_.reset(sampleRate / 5.0f, rng_);
        wobbleB_.reset(sampleRate * 0.25f, rng_);
        debrisFlutter_.reset(sampleRate * 0.125f, rng_);
        driftWalker_.reset(sampleRate / 0.025f, rng_);
        surge_.period = 8.0f;
        surge_.phase = kTwoPi * rng_.uniform();
        surge_.increment = kTwoPi / (sampleRate * 8.0f);

        squallEnv_ = squallTarget_ = squallHold_ = 0.0f;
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
        shapeMotion(s);

        ChunkValues c;
        chunkValues(s, layout, channels, frames, c);
        if (frames <= 0) return;
        renderFrames(out, frames, channels, layout, s, c);
    }

    // Exact silence from here on: Intensity at 0 leaves no force, so every layer and the LFE send are at no
    // level; the muffle of every speaker and the send have rung out to exact zeros, and the environment has
    // settled. Squalls may still rise and fall unheard, so their glide must stand still for the rest to know
    // how often they come.
    bool resting() const {
        if (!glides[kIntensityParam].settledAt(0.0f) || glides[kSquallsParam].moving()) return false;
        const auto s = takeSnapshot();
        if (!preset_.settledOn(kEnvs, s.getInt(kEnvironmentParam)) || !lfeSend_.still()) return false;
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        int want[zel::kMaxLayoutChannels];
        speakerOrder(layout, layout.channels, want);
        if (!std::equal(want, want + zel::kMaxLayoutChannels, channelAt_)) return false;
        for (int slot = 0; slot < layout.ringCount; ++slot) {
            const auto& muffle = filters_.group(slot / Slots::kWidth).muffle;
            const int l = slot % Slots::kWidth;
            if (muffle.ic1eq[l] != 0.0f || muffle.ic2eq[l] != 0.0f) return false;
        }
        return true;
    }

    // What `frames` silent frames move: the gust, the walkers, the surge and the squalls, and the stream, which
    // draws the frame's shared noise and each speaker's own every frame, and the walkers' and the gust's new
    // targets, the surge's next cycle and the squalls' chances when they come due.
    void rest(unsigned frames) {
        const auto s = takeSnapshot();
        const zel::Layout& layout = zel::layoutFor(s.getInt(kFormatParam));
        shapeMotion(s);
        ChunkValues c;
        chunkValues(s, layout, layout.channels, zel::kRenderChunk, c);
        const float invRate = 1.0f / sampleRate;
        const unsigned perFrame = 1u + static_cast<unsigned>(layout.ringCount);
        // Between draws the gust glides towards its target from one side (its coefficient, far below 1, never
        // carries it past), so with one coefficient: it walks with the walkers, as one of them.
        zel::Walker gust;
        zel::Walker* const walkers[] = {&driftWalker_, &gust, &strengthFlutter_, &wobbleA_, &wobbleB_, &debrisFlutter_};
        zel::OwedDraws draws{rng_};
        for (unsigned f = 0; f < frames;) {
            // The frames between draws whose values matter: the surge short of its next cycle, and no chance of a
            // squall to draw. The surge's phase is worked on a copy, so that it stays in a register.
            if (c.squallRate <= 0.0f) {
                gust.coef = gust_.value < gust_.target ? gust_.attackCoef : gust_.releaseCoef;
                gust.value = gust_.value;
                gust.target = gust_.target;
                gust.countdown = gust_.countdown;
                float phase = surge_.phase;
                const float increment = surge_.increment;
                const bool squalling = squallHold_ > 0.0f || squallEnv_ != 0.0f;
                const unsigned quiet = zel::glideQuietly(walkers, frames - f, [&] {
                    if (phase + increment >= kTwoPi) return false;
                    phase += increment;
                    if (squalling) moveSqualls(c);
                    return true;
                });
                gust_.value = gust.value;
                gust_.countdown = gust.countdown;
                surge_.phase = phase;
                draws.pass(quiet * perFrame);
                f += quiet;
                if (f == frames) break;
            }
            // A frame where something draws, in the render's order.
            driftWalker_.step(draws);
            gust_.step(draws);
            strengthFlutter_.step(draws);
            turnSurge(draws);
            wobbleA_.step(draws);
            wobbleB_.step(draws);
            debrisFlutter_.step(draws);
            stepSqualls(c, invRate, draws);
            draws.pass(perFrame);
            ++f;
        }
        draws.settle();
    }

private:
    // How the gusts, the debris flutter and the surge move this chunk, from the settings and the environment.
    void shapeMotion(const zel::Snapshot<kNumParams>& s) {
        const float* e = preset_.current;
        gust_.setRate(s.get(kGustRateParam) * e[kGustRateFactor], sampleRate);
        gust_.setAttack(s.get(kGustAttackParam) * 0.01f + e[kGustAttackOffset]);
        debrisFlutter_.setPeriod(sampleRate / std::max(e[kDebrisFlutter], 0.001f));
        // A new surge period takes effect at the surge's next cycle.
        surge_.period = std::max(e[kSurgePeriod], 0.1f);
    }

    // ---- The chunk step ----

    float cutoff(float hz) const { return zel::clampCutoff(hz, 20.0f, sampleRate); }

    // The whistles' level compensation for a centre: narrow bands at high centres carry less noise power.
    float whistleComp(float centre) const { return std::sqrt(1760.0f / cutoff(centre)); }

    void chunkValues(const zel::Snapshot<kNumParams>& s, const zel::Layout& layout, int channels, int frames,
                     ChunkValues& c) const {
        const float* e = preset_.current;
        c.count = std::min(channels, layout.channels);
        c.debrisK = 1.0f / e[kDebrisQ];
        c.debris = zel::SvfCoefs::forCutoff(e[kDebrisCentre], c.debrisK, 20.0f, sampleRate);
        c.squall = zel::SvfCoefs::forCutoff(1500.0f, kSquallK, 20.0f, sampleRate);
        c.muffle = zel::SvfCoefs::forCutoff(e[kMuffleCutoff], kK, 20.0f, sampleRate);
        c.rumble = zel::SvfCoefs::forCutoff(e[kRumbleCutoff], kK, 20.0f, sampleRate);
        c.lfe = zel::LfeSend::coefs(glides.hz(kLfeCutParam, s), sampleRate);
        c.flowK = 1.0f / e[kFlowQ];
        c.whistleK = 1.0f / e[kWhistleQ];
        c.flowCentre = glides.hz(kToneParam, s) * e[kFlowCentre];
        c.whistleCentre = glides.hz(kWhistleToneParam, s) * e[kWhistleCentre];

        // Squalls come more often with faster gusts and more wind, and far more often as Squalls rises.
        const float gustRate = s.get(kGustRateParam) * e[kGustRateFactor];
        const float squallAmount = std::clamp(e[kOwnSqualls] + glides[kSquallsParam].current * 0.01f, 0.0f, 1.0f);
        c.squallRate = std::sqrt(gustRate / 0.2f) * (0.2f + 0.8f * glides[kIntensityParam].current * 0.01f) *
                       squallAmount * squallAmount * 0.35f;
        c.squallRise = 1.0f - std::exp(-1.0f / (0.06f * sampleRate));
        c.squallFall = 1.0f - std::exp(-1.0f / (1.2f * sampleRate));
        c.squallHold = 0.12f * sampleRate;

        // A gliding Direction moves the lean across the chunk, from where it stands to where it will stand.
        const zel::Ramp& direction = glides[kDirectionParam];
        zel::directionWeights(layout, direction.current, 0.5f, c.dirWeights);
        c.turning = direction.moving();
        if (c.turning)
            zel::directionWeights(layout, direction.ahead(frames), 0.5f, c.dirWeightsEnd);
        else
            std::copy(c.dirWeights, c.dirWeights + zel::kMaxLayoutChannels, c.dirWeightsEnd);
        zel::bedWeights(layout, c.weights);
        // Narrow bands and high centres carry less noise power: these keep the layers level across settings.
        c.whistleComp = whistleComp(c.whistleCentre);
        c.debrisComp = std::sqrt(3000.0f * e[kDebrisQ] / cutoff(e[kDebrisCentre]));
    }

    // ---- The per-sample loop ----

    // A band's coefficients at a centre that moves every sample.
    zel::SvfCoefs band(float hz, float k) const {
        return zel::SvfCoefs::fromG(zel::svfGFast(zel::clampCutoff(hz, 20.0f, sampleRate), sampleRate), k);
    }

    // The chunk in two passes. The first runs frame by frame and makes every draw from the one stream in its
    // fixed order (walkers, gust, surge, squalls, the shared noise, then each channel's own noise and clicks),
    // which is what makes a render repeatable; it hands over what each frame needs. The second runs each
    // channel's filters over the chunk; it draws nothing, so the result is the same as frame by frame.
    void renderFrames(float* out, int frames, int channels, const zel::Layout& layout,
                      const zel::Snapshot<kNumParams>& s, const ChunkValues& c) {
        const float* e = preset_.current;
        const float invRate = 1.0f / sampleRate;
        zel::SvfCoefs lfeCut = c.lfe;
        for (int f = 0; f < frames; ++f) {
            FrameInputs& fi = frameInputs_[f];
            const float drift = glides[kDriftParam].next() * 0.01f;
            driftWalker_.step(rng_);
            gust_.step(rng_);
            strengthFlutter_.step(rng_);
            const float surgeDip = stepSurge(e[kSurgeDepth]);
            wobbleA_.step(rng_);
            wobbleB_.step(rng_);
            debrisFlutter_.step(rng_);
            stepSqualls(c, invRate, rng_);

            // The wind before the squalls: the gust (held at 1 with Gustiness 0), the minutes-long drift, a fast
            // flutter and, on the coast, a dip once per surge.
            const float intensity = glides[kIntensityParam].next() * 0.01f;
            const float gustiness = glides[kGustinessParam].next() * 0.01f;
            const float squallAmount = std::clamp(glides[kSquallsParam].next() * 0.01f + e[kOwnSqualls], 0.0f, 1.0f);
            const float strength = (gust_.value * gustiness + 1.0f - gustiness) *
                                   ((driftWalker_.value - 0.5f) * drift + 1.0f) * intensity *
                                   (0.85f + 0.15f * strengthFlutter_.value) *
                                   surgeDip;
            const float force = std::clamp((squallEnv_ * 0.6f * squallAmount + 1.0f) * strength, 0.0f, 1.0f);

            const float level = glides[kLevelParam].next();
            const float whistle = glides[kWhistleParam].next() * 0.01f;
            const float rumble = glides[kRumbleParam].next() * 0.01f;
            const float debris = glides[kDebrisParam].next() * 0.01f;
            const float lfe = glides[kLfeLevelParam].next() * 0.01f;
            fi.width = glides[kWidthParam].next() * 0.01f;
            glides[kDirectionParam].next();  // the chunk's lean follows it from end to end

            // While a centre glides, what hangs on it follows sample by sample: the whistles' level compensation
            // moves with their tuning, so the bands never carry one pitch's power at another pitch's gain.
            float flowCentre = c.flowCentre;
            float whistleCentre = c.whistleCentre;
            float comp = c.whistleComp;
            if (stepPitch(kToneParam)) flowCentre = glides.hz(kToneParam, s) * e[kFlowCentre];
            if (stepPitch(kWhistleToneParam)) {
                whistleCentre = glides.hz(kWhistleToneParam, s) * e[kWhistleCentre];
                comp = whistleComp(whistleCentre);
            }
            if (stepPitch(kLfeCutParam)) lfeCut = zel::LfeSend::coefs(glides.hz(kLfeCutParam, s), sampleRate);

            // The flow band brightens with the force, and the whistles climb with it, each wobbling on its own.
            fi.flowBand = band((0.9f * force + 0.6f) * flowCentre, c.flowK);
            const float wb = (force * e[kWhistleClimb] + 1.0f) * whistleCentre;
            fi.whistle1 = band(wb * (e[kWobbleDepth] * (wobbleA_.value - 0.5f) + 1.0f), c.whistleK);
            fi.whistle2 = band(wb * e[kWhistleRatio] * (e[kWobbleDepth] * (wobbleB_.value - 0.5f) + 1.0f), c.whistleK);

            fi.flow = force * std::sqrt(force) * 6.8f * e[kFlowLevel];
            fi.debris = std::pow(force, e[kDebrisCurve]) * e[kDebrisLevel] * debris *
                        (0.7f + 0.3f * debrisFlutter_.value) * 4.4f * c.debrisComp;
            fi.squall = squallAmount * squallEnv_ * strength * 4.0f;
            // The whistles need some force to start, then grow with its square above their floor.
            fi.whistle = ((1.0f - e[kWhistleFloor]) * force * force + e[kWhistleFloor]) * whistle *
                         std::clamp(4.0f * force, 0.0f, 1.0f) * 8.0f * e[kWhistleLevel] * comp;
            fi.rumble = force * rumble * 12.0f * e[kRumbleLevel];
            fi.output = level * 0.25f;
            fi.still = fi.flow == 0.0f && fi.whistle == 0.0f && fi.debris == 0.0f && fi.squall == 0.0f &&
                       fi.rumble == 0.0f;
            const float clickRate = e[kDebrisClicks] * force * debris;

            const float v = rng_.bipolar() * noiseGain_;  // the frame's shared noise
            fi.shared = v;
            // No force, no rumble: its noise filter holds, and the send is fed silence.
            const float low = force != 0.0f ? rumbleLow_.tick(v, c.rumble).low : 0.0f;
            const float lfeSource = force * low * 12.0f * e[kRumbleLevel] * (0.5f * rumble + 0.5f);
            fi.lfe = lfeSend_.send(lfeSource, lfeCut, lfe, 3.2f * level * 0.25f);

            for (int ch = 0; ch < c.count; ++ch) {
                if (ch == layout.lfeIndex) continue;
                fi.own[ch] = rng_.bipolar() * noiseGain_;
                fi.click[ch] = 0.0f;
                if (clickRate > 0.0f && rng_.uniform() < clickRate * invRate)
                    fi.click[ch] = rng_.bipolar() * 3.0f * clickGain_;
            }
        }
        placeSpeakers(layout, c.count);
        int group = 0;
        zel::mixLayoutChannelGroups(out, 0, frames, channels, c.count, layout.lfeIndex,
                                    [this](int f) { return frameInputs_[f].lfe; },
                                    [&](const int* chans, int n) {
                                        mixWind(group++, chans, n, frames, out, channels, c);
                                    });
    }

    // One sample on along a pitch glide; false (and nothing to do) once it has settled.
    bool stepPitch(int param) {
        zel::Ramp& g = glides[param];
        if (!g.moving()) return false;
        g.next();
        return true;
    }

    // The surge: each cycle draws the length of the next, around the environment's period.
    // Returns the factor on the strength: down by up to half the depth at the top of each cycle. Only the coast
    // has a depth; elsewhere the surge still runs and draws, but its factor is exactly 1 without the cosine.
    float stepSurge(float depth) {
        turnSurge(rng_);
        if (depth == 0.0f) return 1.0f;
        return 1.0f - (0.5f + 0.5f * std::cos(surge_.phase)) * 0.5f * depth;
    }

    template <class Stream>
    void turnSurge(Stream& rng) {
        surge_.phase += surge_.increment;
        if (surge_.phase >= kTwoPi) {
            surge_.phase -= kTwoPi;
            surge_.increment = kTwoPi / ((0.5f * rng.uniform() + 0.75f) * surge_.period * sampleRate);
        }
    }

    // A squall rises over 0.06 s towards its target for 0.12 s, then decays over 1.2 s; a new one during the
    // hold restarts it with a new target.
    void moveSqualls(const ChunkValues& c) {
        if (squallHold_ > 0.0f) {
            squallHold_ -= 1.0f;
            squallEnv_ += (squallTarget_ - squallEnv_) * c.squallRise;
        } else {
            squallEnv_ = zel::flushTiny(squallEnv_ - squallEnv_ * c.squallFall);
        }
    }
    // One sample of the squalls: the envelope, then, while squalls come, the chance of a new one.
    template <class Stream>
    void stepSqualls(const ChunkValues& c, float invRate, Stream& rng) {
        moveSqualls(c);
        if (c.squallRate > 0.0f && rng.uniform() < c.squallRate * invRate) {
            squallTarget_ = 0.6f + 0.4f * rng.uniform();
            squallHold_ = c.squallHold;
        }
    }

    // Up to four speakers' wind side by side in group g (their filters are independent and share every coefficient).
    // A slot no speaker fills runs along on channel 0's noise, its output unheard; what it holds, the filters of a
    // channel the layout leaves silent, is put back as it was.
    void mixWind(int g, const int* chans, int count, int frames, float* out, int stride, const ChunkValues& c) {
        using T = zel::LaneGroups<WindFilters, zel::kMaxLayoutChannels>::Sample;
        T lean = zel::filled<T>(0.0f);
        T leanEnd = zel::filled<T>(0.0f);
        T weight = zel::filled<T>(0.0f);
        int at[Slots::kWidth] = {};  // each slot's channel; an empty slot reads channel 0's values, weighted 0
        for (int l = 0; l < count; ++l) {
            lean[l] = c.dirWeights[chans[l]];
            leanEnd[l] = c.dirWeightsEnd[chans[l]];
            weight[l] = c.weights[chans[l]];
            at[l] = chans[l];
        }
        // A turning wind leans a little further each sample, landing on the chunk's end weights.
        const T leanStep = (leanEnd - lean) * (1.0f / static_cast<float>(frames));
        Slots parked;  // the filters of channels not sounding, which the group's spare slots hold
        if (count < Slots::kWidth) parked.read(filters_);
        filters_.run(g, [&](WindFilters<T>& w) {
            for (int f = 0; f < frames; ++f) {
                const FrameInputs& fi = frameInputs_[f];
                if (c.turning) lean = f + 1 == frames ? leanEnd : lean + leanStep;
                const T own{fi.own[at[0]], fi.own[at[1]], fi.own[at[2]], fi.own[at[3]]};
                const T click{fi.click[at[0]], fi.click[at[1]], fi.click[at[2]], fi.click[at[3]]};
                const T y = windSample(w, own, click, fi, c, lean, weight);
                for (int l = 0; l < count; ++l) out[f * stride + chans[l]] = zel::softClip(y[l]);
            }
        });
        if (count < Slots::kWidth) {
            Slots now;
            now.read(filters_);
            for (int l = count; l < Slots::kWidth; ++l) now.take(g * Slots::kWidth + l, parked, g * Slots::kWidth + l);
            now.write(filters_);
        }
    }

    // Where the layout's speakers keep their filters: speaker s (in channel order, the LFE left out) in slot s, the
    // other channels' filters after them, kept for when a Format brings them back.
    static void speakerOrder(const zel::Layout& layout, int count, int* want) {
        int n = 0;
        for (int ch = 0; ch < count; ++ch)
            if (ch != layout.lfeIndex) want[n++] = ch;
        for (int ch = 0; ch < zel::kMaxLayoutChannels; ++ch)
            if (ch >= count || ch == layout.lfeIndex) want[n++] = ch;
    }
    // Moves the filters into those slots when the layout changes.
    void placeSpeakers(const zel::Layout& layout, int count) {
        int want[zel::kMaxLayoutChannels];
        speakerOrder(layout, count, want);
        if (std::equal(want, want + zel::kMaxLayoutChannels, channelAt_)) return;
        Slots before, after;
        before.read(filters_);
        const int* const begin = channelAt_;
        const int* const end = begin + zel::kMaxLayoutChannels;
        for (int s = 0; s < zel::kMaxLayoutChannels; ++s)
            after.take(s, before, static_cast<int>(std::find(begin, end, want[s]) - begin));
        after.write(filters_);
        std::copy(want, want + zel::kMaxLayoutChannels, channelAt_);
    }

    using Slots = SlotNumbers<WindFilters, zel::kMaxLayoutChannels>;
    zel::LaneGroups<WindFilters, zel::kMaxLayoutChannels> filters_;
    int channelAt_[zel::kMaxLayoutChannels] = {0, 1, 2, 3, 4, 5, 6, 7};  // whose filters each slot holds
    zel::Svf rumbleLow_;
    zel::LfeSend lfeSend_;
    zel::Xorshift32 rng_;
    wind::Gust gust_;
    zel::Walker strengthFlutter_, wobbleA_, wobbleB_, debrisFlutter_, driftWalker_;
    wind::Surge surge_;
    float squallEnv_ = 0.0f;
    float squallTarget_ = 0.0f;
    float squallHold_ = 0.0f;
    zel::EnvBlend<kEnvColumns> preset_;
    FrameInputs frameInputs_[zel::kRenderChunk];
    // Every noise and click scaled with the rate, so that the wind sounds as loud at every device rate.
    const float noiseGain_ = zel::whiteNoiseRateGain(sampleRate);
    const float clickGain_ = zel::clickRateGain(sampleRate);
};

}  // namespace

ZEL_EXPORT_PLUGIN(Wind)
