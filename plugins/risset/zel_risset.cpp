// ZEL Risset: the Shepard-Risset glissando and the endless accelerando.
//
// A stack of partials evenly spaced in log frequency moves under a fixed bell-shaped loudness window, so the
// pitch seems to rise (or fall) for ever; up to six pulse layers an octave of tempo apart slide under a second
// window the same way, so the rhythm seems to accelerate for ever. One position, the cycle, drives both: one
// cycle is an octave of pitch and a doubling of tempo.
//
// The cycle and the pitch grow without bound (an octave per second at the fastest Rate), so everything that
// places a lattice point against them runs in double; the lattice index drifts the other way and the two
// cancel. In float the cancellation would eat the pitch after a few minutes of climbing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>

#include "zel_fmod_plugin.h"

namespace {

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

constexpr int kSpacingPerOct[] = {1, 2, 3, 4, 6};

enum Mode { kGlissando = 0, kRhythm = 1, kBoth = 2 };
enum Wave { kSine = 0, kTriangle = 1, kSaw = 2, kSquare = 3, kAir = 4 };
enum Placement { kAlternate = 0, kSweep = 1, kCircle = 2, kScatter = 3 };

// ---- Constants of the sound ----------------------------------------------------------------------------

constexpr double kLog2C0 = 4.03135971352466;  // log2 of C0 (16.3516 Hz): lattice index 0 at pitch 0
constexpr int kRing = 64;                      // partial slots; lattice index j lives in slot j & 63
constexpr int kTableSize = 2048;
constexpr int kBands = 11;                     // octave bands of the band-limited tables, from 20 Hz up
constexpr int kCurveSize = 1024;
constexpr int kMaxLayers = 6;
constexpr int kWalkerTick = 256;               // samples per walker step
constexpr int kBusChannels = zel::kMaxLayoutChannels;
constexpr int kSubGain = 8;                    // index of the unpanned gain after the eight channel gains
constexpr float kPi = 3.1415927f;
constexpr std::int64_t kNoIndex = std::numeric_limits<std::int64_t>::min();
const float kToneOffLog = std::log2(20000.0f) - 0.001f;  // Tone at its top leaves the signal unfiltered

enum CurveIndex { kRiseCurve, kFallCurve, kExpCurve, kBellCurve };

// ---- Wave and curve tables ------------------------------------------------------------------------------

// The 2048-point transform behind the band tables; built once, thread-safely, on the first create.
const zel::Fft& waveFft() {
    static const zel::Fft fft = [] {
        zel::Fft f;
        f.init(kTableSize);
        return f;
    }();
    return fft;
}

// Harmonic l's sine amplitude in each tonal wave (Triangle, Saw, Square).
double harmonicCoef(int wave, int l) {
    switch (wave) {
        case kTriangle:
            if (l % 2 == 0) return 0.0;
            return (((l - 1) / 2) % 2 == 0 ? 1.0 : -1.0) / (static_cast<double>(l) * l);
        case kSaw: return 1.0 / l;
        case kSquare: return l % 2 == 0 ? 0.0 : 1.0 / l;
        default: return 0.0;
    }
}

struct Tables {
    float sine[kTableSize + 1];
    // [Triangle, Saw, Square][octave band]: each band keeps only the harmonics below Nyquist for the highest
    // fundamental it serves, and every table has the RMS of a unit sine, so waves switch at equal loudness.
    float bands[3][kBands][kTableSize + 1];
    float curves[4][kCurveSize + 1];

    void build(float sampleRate) {
        for (int i = 0; i <= kTableSize; ++i)
            sine[i] = static_cast<float>(std::sin(6.283185307179586 * (i % kTableSize) / kTableSize));

        const zel::Fft& fft = waveFft();
        float re[kTableSize];
        float im[kTableSize];
        for (int w = 0; w < 3; ++w) {
            for (int k = 0; k < kBands; ++k) {
                const double top = std::exp2(k + 1) * 20.0;  // the band serves fundamentals below this
                const double harmonics = std::trunc(static_cast<double>(sampleRate) * 0.5 / top);
                const int count = static_cast<int>(std::clamp(harmonics, 1.0, 1023.0));
                std::fill(re, re + kTableSize, 0.0f);
                std::fill(im, im + kTableSize, 0.0f);
                for (int l = 1; l <= count; ++l) {
                    const float c = static_cast<float>(harmonicCoef(w + 1, l));
                    im[l] = -c;
                    im[kTableSize - l] = c;
                }
                fft.inverse(re, im);
                float* table = bands[w][k];
                double sum = 0.0;
                for (int n = 0; n < kTableSize; ++n) {
                    table[n] = re[n] * (1.0f / kTableSize);
                    sum += static_cast<double>(table[n]) * table[n];
                }
                const double rms = std::sqrt(sum / kTableSize);
                const float gain = rms > 0.0 ? static_cast<float>(0.7071067811865476 / rms) : 0.0f;
                for (int n = 0; n < kTableSize; ++n) table[n] *= gain;
                table[kTableSize] = table[0];
            }
        }

        const double e6 = std::exp(-6.0);
        for (int e = 0; e <= kCurveSize; ++e) {
            const double x = static_cast<double>(e) / kCurveSize;
            const double s = std::sin(3.141592653589793 * x);
            curves[kRiseCurve][e] = static_cast<float>(0.5 - 0.5 * std::cos(3.141592653589793 * x));
            curves[kFallCurve][e] = static_cast<float>(0.5 + 0.5 * std::cos(3.141592653589793 * x));
            curves[kExpCurve][e] = static_cast<float>((std::exp(-6.0 * x) - e6) / (1.0 - e6));
            curves[kBellCurve][e] = static_cast<float>(s * s);
        }
        curves[kFallCurve][kCurveSize] = 0.0f;
        curves[kExpCurve][kCurveSize] = 0.0f;
        curves[kBellCurve][0] = 0.0f;
        curves[kBellCurve][kCurveSize] = 0.0f;
    }

    float curveAt(int curve, float x) const {
        const float* t = curves[curve];
        if (!(x > 0.0f)) return t[0];
        const float p = std::min(x, 1.0f) * kCurveSize;
        const int i = static_cast<int>(p);
        if (i > kCurveSize - 1) return t[kCurveSize];
        return t[i] + (t[i + 1] - t[i]) * (p - static_cast<float>(i));
    }

    // The table a partial of octave band `band` reads for `wave`; null for Air, which is noise.
    const float* waveTable(int wave, int band) const {
        if (wave == kSine) return sine;
        if (wave >= kTriangle && wave <= kSquare) return bands[wave - 1][band];
        return nullptr;
    }
};

// Instances at the same rate read the same tables, built on the first create at that rate. The library keeps
// tables for this many rates at once; an instance at a further rate builds its own.
constexpr int kSharedRates = 4;

const Tables* sharedTables(float sampleRate) {
    static std::mutex mutex;
    static Tables slots[kSharedRates];
    static float rates[kSharedRates] = {};
    const std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kSharedRates; ++i)
        if (rates[i] == sampleRate) return &slots[i];
    for (int i = 0; i < kSharedRates; ++i) {
        if (rates[i] != 0.0f) continue;
        slots[i].build(sampleRate);
        rates[i] = sampleRate;
        return &slots[i];
    }
    return nullptr;
}

inline float readWave(const float* t, float phase) {
    const float p = phase * kTableSize;
    int i = static_cast<int>(p);
    if (i > kTableSize - 1) i = kTableSize - 1;
    return t[i] + (t[i + 1] - t[i]) * (p - static_cast<float>(i));
}

// ---- Pitch helpers -------------------------------------------------------------------------------------

struct Degrees {
    const double* steps;
    int count;
};
constexpr double kWholeSteps[] = {0, 2, 4, 6, 8, 10, 12};
constexpr double kMajorSteps[] = {0, 2, 4, 5, 7, 9, 11, 12};
constexpr double kMinorSteps[] = {0, 2, 3, 5, 7, 8, 10, 12};
constexpr double kPentaSteps[] = {0, 2, 4, 7, 9, 12};

// Snaps a position in octaves to the Key's scale: the staircase. The closing 12 of each table lets a value
// near the top of the octave step into the next one; on a tie the lower step wins.
double snapScale(double x, int scale) {
    if (scale <= 0 || scale > 5) return x;
    const double a = std::floor(x);
    const double s = (x - a) * 12.0;
    if (scale == 1) return std::floor(s + 0.5) / 12.0 + a;
    const Degrees d = scale == 2   ? Degrees{kWholeSteps, 7}
                      : scale == 3 ? Degrees{kMajorSteps, 8}
                      : scale == 4 ? Degrees{kMinorSteps, 8}
                                   : Degrees{kPentaSteps, 6};
    double best = d.steps[0];
    double bestDistance = std::fabs(best - s);
    for (int i = 1; i < d.count; ++i) {
        const double distance = std::fabs(d.steps[i] - s);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = d.steps[i];
        }
    }
    return best / 12.0 + a;
}

// The whole part of a move, with a little tolerance so that a move of exactly one step is not lost to
// rounding.
double wholeOf(double d) { return d >= 0.0 ? std::floor(d + 1e-6) : -std::floor(1e-6 - d); }

// ---- Voices --------------------------------------------------------------------------------------------

// One slot of the 64-slot partial ring.
struct Partial {
    std::int64_t index;  // lattice index held, kNoIndex when empty
    float phase;
    float increment;
    float incrementStep;
    float gains[kBusChannels + 1];  // per layout channel, then the unpanned sub gain
    float gainSteps[kBusChannels + 1];
    float gainTargets[kBusChannels + 1];
    float airGain;
    float airGainStep;
    float airG;
    zel::Svf airBand;
    int band;
    bool active;
    float seat;
    float seatTarget;
    zel::Xorshift32 airRng;
};

struct PulseLayer {
    bool active;
    float pos;     // samples since the pulse began
    float length;  // samples
    float rise;    // samples
    float startLevel;
    float shape;
    float level;   // the last envelope value
};
constexpr PulseLayer kIdleLayer{false, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};

// One block's parameter values, taken once on the mixer thread.
using Snapshot = zel::Snapshot<kNumParams>;

// The wave crossfade as one chunk sees it.
struct WaveFade {
    int wave;
    int second;
    bool fading;
    float oldGain, oldStep, newGain, newStep;
};

// What the cycle step hands the rhythm for one chunk.
struct ChunkMotion {
    double cycleStart;
    double cycleInc;   // octaves per sample
    double climbStart;
    double climbStep;  // per sample
};

// The lattice points live in this chunk.
struct LatticeRange {
    std::int64_t lo;
    std::int64_t hi;
};

// ---- The plug-in ---------------------------------------------------------------------------------------

// Centre and Tone read in kilohertz from 1000 Hz up.
constexpr zel::Display kHertz = zel::switchAt(1000.0f, "%.0f Hz", zel::dividedBy("%.2f kHz", 1000.0));

class Risset : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Risset";
    static constexpr const char* kPath = kPluginPath;
    static constexpr unsigned kVersion = 0x00010100;
    static constexpr bool kNanStoresDefault = true;

    static constexpr zel::Param kParams[] = {
        zel::intParam("Mode", kGlissando, kModeNames,
                      "Glissando: the endless rise or fall of pitch. Rhythm: the endless accelerando, the stack "
                      "held at the Key and pulsed. Both: the pulses ride the moving stack. Default = Glissando"),
        zel::floatParam("Rise", "%", {-100.0f, 100.0f, 100.0f}, "%+.0f %%",
                        "How fast the cycle rises, as a share of Rate: 100 rises (the rhythm accelerates), -100 "
                        "sinks (slows), 0 holds still. Smoothed over 50 ms; drive it from the player's vertical "
                        "speed. Default = 100"),
        zel::floatParam("Rate", "Hz", {0.005f, 1.0f, 0.05f}, zel::switchAt(0.1f, "%.4f Hz", "%.3f Hz"),
                        "Cycles per second at Rise 100: one cycle is an octave of pitch and a doubling of tempo, "
                        "so 0.05 is an octave every 20 s. 0.005 to 1 Hz. Default = 0.05")
            .mapped(kRateValues, kRatePositions),
        zel::floatParam("Climb", "st", {-120.0f, 120.0f, 0.0f}, "%+.1f st",
                        "A pitch and tempo offset added to the cycle: map height on to it and the stack rises (the "
                        "pulses quicken) as the player climbs. 12 st is the same sound an octave on, so of a "
                        "sudden jump only the rest of the octave is heard. In Rhythm it moves the tempo only. "
                        "Reached over Glide. Default = 0"),
        zel::floatParam("Centre", "Hz", {40.0f, 4000.0f, 300.0f}, kHertz,
                        "The window's centre, where the loudest partial sits. 40 to 4000 Hz, smoothed over 50 ms. "
                        "Default = 300")
            .mapped(kCentreValues, kCentrePositions),
        zel::floatParam("Span", "oct", {2.0f, 10.0f, 6.0f}, "%.1f oct",
                        "The window's width in octaves: narrow is nearly one tone with ghosts either side, wide a "
                        "deep organ stack. 2 to 10. Default = 6"),
        zel::floatParam("Skew", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Moves the window's peak low (-100: a fifth of the way up) or high (+100: four fifths), "
                        "for the pitch and the rhythm windows. Default = 0"),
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
                                "staircase. 0 to 5000 ms. Default = 150"),
        zel::floatParam("Tempo", "Hz", {0.25f, 16.0f, 2.0f}, "%.2f Hz",
                        "Rhythm and Both: the tempo of the loudest layer at Skew 0 (2 Hz = 120 per minute); with "
                        "odd Layers it shares the peak with the layer above. 0.25 to 16 Hz. Default = 2")
            .mapped(kTempoValues, kTempoPositions),
        zel::floatParam("Layers", "", {2.0f, 6.0f, 4.0f}, "%.0f",
                        "Rhythm and Both: pulse layers an octave of tempo apart, the rhythm window's width in "
                        "tempo octaves. 2 to 6; in those modes a change dips over 200 ms. Default = 4"),
        zel::floatParam("Pulse Len", "ms", {10.0f, 2000.0f, 150.0f}, "%.0f ms",
                        "Rhythm and Both: each pulse's length, never more than nine tenths of its own layer's "
                        "beat, so the fast layers turn to a flutter. 10 to 2000 ms. Default = 150")
            .mapped(kPulseValues, kPulsePositions),
        zel::floatParam("Pulse Shape", "%", {0.0f, 100.0f, 40.0f}, "%.0f %%",
                        "Rhythm and Both: the pulse's rise as a share of it, 0 a struck tick (2 ms rise, "
                        "exponential fall), 100 a breathed swell (Hann). Default = 40"),
        zel::floatParam("Motion", "%", {0.0f, 100.0f, 30.0f}, "%.0f %%",
                        "Seconds-scale breathing of each partial on its own: level up to +-4 dB and pitch up to "
                        "+-8 cents at 100, wandering at about 0.2 Hz. Default = 30"),
        zel::floatParam("Drift", "%", {0.0f, 100.0f, 0.0f}, "%.0f %%",
                        "Minutes-scale wander: Rate up to +-50 % and Centre up to +-half an octave at 100, a new "
                        "heading every 40 s or so. Default = 0"),
        zel::intParam("Placement", kAlternate, kPlacementNames,
                      "Where each partial sits: alternate components on opposite sides; across the field by "
                      "height; once round the ring over the window; a seeded seat each. Default = Alternate"),
        zel::floatParam("Spread", "%", {0.0f, 100.0f, 60.0f}, "%.0f %%",
                        "How far from the middle Placement puts the partials: 0 all centre, 100 hard left and "
                        "right (the full ring for Circle and Scatter). Smoothed over 50 ms. Default = 60"),
        zel::gateParam("The instrument sounds while this is 0.5 or above; the cycle and the rhythm keep running "
                       "underneath. Default = 1"),
        zel::attackParam(1500.0f, "Fade in when the gate opens. 0 to 10000 ms. Default = 1500"),
        zel::releaseParam(3000.0f, "Fade out when the gate closes. 0 to 10000 ms. Default = 3000"),
        zel::floatParam("Tone", "Hz", {200.0f, 20000.0f, 20000.0f}, kHertz,
                        "Low-pass on the output, per channel; 20000 = not run. 200 to 20000 Hz, smoothed over 50 "
                        "ms. Default = 20000")
            .mapped(kToneValues, kTonePositions),
        zel::levelParam(-12.0f, "0 dB is about -12 dBFS RMS for the default sound. -60 to 12 dB, smoothed over 50 "
                                "ms. Default = -12"),
        zel::formatParam("The field rendered, folded to the project's format; a change dips over 200 ms. Meant to "
                         "be set, not automated. Default = Stereo"),
        zel::lfeLevelParam("Send to the .1 channel (5.1 and 7.1 only): a low Centre's bottom partials are the sub. "
                           "Default = 0"),
        zel::lfeCutParam("Low-pass on that send. 40 to 200 Hz. Default = 80"),
        zel::floatParam("Seed", "", {0.0f, 1000.0f, 0.0f}, "%.0f",
                        "Which random streams Motion, Drift, Air and Scatter use (whole numbers): two instances "
                        "with different seeds breathe differently. Meant to be set, not automated. 0 to 1000. "
                        "Default = 0"),
    };


    explicit Risset(FMOD_DSP_STATE* s) : Generator(s, kParams), tables_(sharedTables(sampleRate)) {
        if (!tables_ && ownTables_.allocate(state, kPath, 1)) {
            ownTables_[0].build(sampleRate);
            tables_ = ownTables_.data();
        }
        const float tickRate = sampleRate / kWalkerTick;
        for (int i = 0; i < kRing; ++i) {
            initWalker(levelWalkers[i], tickRate / 0.2f);
            initWalker(pitchWalkers[i], tickRate / 0.2f);
        }
        initWalker(rateWalker, tickRate / 0.025f);
        initWalker(centreWalker, tickRate / 0.025f);
        for (Partial& p : partials) p.airRng.seed(0x9e3779b9u);
        motionRng.seed(0x9e3779b9u);
        driftRng.seed(0x9e3779b9u);
        scatterRng.seed(0x9e3779b9u);
        for (PulseLayer& l : pulseLayers) l = kIdleLayer;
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
        cycle = 0.0;
        key = s.getInt(kKeyParam);
        keyAccum = s.getInt(kKeyParam);
        octaveOffsetGliss = octaveOffsetRhythm = 0.0;
        mode = s.getInt(kModeParam);
        climbGlided = s.get(kClimbParam) / 12.0;
        pitch = s.getInt(kKeyParam) / 12.0 + (mode != kRhythm ? snapScale(climbGlided, s.getInt(kScaleParam)) : 0.0);

        rhythmWeight = mode != kGlissando ? 1.0f : 0.0f;
        wave = waveTarget = s.getInt(kWaveParam);
        waveFading = false;
        wavePos = 0.0f;

        spacing = s.getInt(kSpacingParam);
        layers = layerCount(s.get(kLayersParam));
        format = s.getInt(kFormatParam);
        dip.snap();
        stepCount = 0;

        reseed(seedOf(s.get(kSeedParam)), true);

        riseSm = s.get(kRiseParam);
        centreLogSm = std::log2(s.get(kCentreParam));
        span = s.get(kSpanParam);
        skewSm = s.get(kSkewParam);
        spreadSm = s.get(kSpreadParam);
        toneLogSm = std::log2(s.get(kToneParam));
        levelGain = levelGainPrev = zel::dbToGain(s.get(kLevelParam));
        lfeGain.snap(s.get(kLfeLevelParam) * 0.01f);
        gateEnv = 0.0f;
        tickCount = 0;

        applyDrift(s);
        centreLog = static_cast<double>(centreLogSm) + centreOffset;

        for (int i = 0; i < kRing; ++i) {
            Partial& p = partials[i];
            emptySlot(p);
            p.increment = p.incrementStep = 0.0f;
            p.airGain = p.airGainStep = 0.0f;
            p.airG = 0.01f;
            p.band = 0;
            const double golden = i * 0.6180339887;
            p.phase = static_cast<float>(golden - std::floor(golden));  // slots start at spread-out phases
        }

        for (zel::Svf& f : toneFilters) f.reset();
        lfeSend.reset();

        beatPhase = 0.0;
        beatCount = -1;
        octaveIndex = static_cast<std::int64_t>(std::floor(climbGlided + cycle));
        for (PulseLayer& l : pulseLayers) l = kIdleLayer;
        weightTick = 0;
    }

    // One render chunk (at most 256 frames) in signal order.
    void render(float* out, int n, int channels, const zel::Layout& layout) {
        if (n <= 0) return;
        const Snapshot& s = snapshot;

        for (tickCount += static_cast<std::uint32_t>(n); tickCount >= kWalkerTick; tickCount -= kWalkerTick)
            stepWalkers();
        applyDrift(s);
        const int seedNow = seedOf(s.get(kSeedParam));
        if (seedNow != seed) reseed(seedNow, false);

        const int wantLayers = layerCount(s.get(kLayersParam));
        // With no pulsing left, a new layer count is silent and needs no dip.
        if (s.getInt(kModeParam) == kGlissando && rhythmWeight <= 0.0f && wantLayers != layers) setLayers(wantLayers);
        const float dipFrom = dip.gain;
        const float dipTo = stepDip(s, wantLayers, n);
        const WaveFade fade = stepWaveFade(s, n);
        const float weightFrom = rhythmWeight;
        const float weightTo = stepMode(s, n);

        const float m = std::exp(-static_cast<float>(n) / (0.05f * sampleRate));
        const float spanTarget = smoothControls(s, m);
        lfeGain.setTarget(s.get(kLfeLevelParam) * 0.01f, n);

        const ChunkMotion motion = advanceCycle(s, n);
        const LatticeRange range = moveWindow(spanTarget);
        const float norm = windowAmplitudes(range);
        setUpPartials(range, norm, layout, n, m);

        const int stride = std::min(channels, kBusChannels);
        std::fill(bus, bus + n * stride, 0.0f);
        std::fill(subBus, subBus + n, 0.0f);
        renderPartials(n, stride, fade);

        outputStage(out, n, channels, stride, layout, motion, dipFrom, dipTo, weightFrom, weightTo);

        for (zel::Svf& f : toneFilters) flushState(f);
        flushState(lfeSend.first);
        flushState(lfeSend.second);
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
        if (s.getInt(kKeyParam) != key) {
            // The short way round: six semitones go down.
            int d = ((s.getInt(kKeyParam) - key) % 12 + 12) % 12;
            if (d >= 6) d -= 12;
            keyAccum += d;
            key = s.getInt(kKeyParam);
        }
        attackStep = zel::gateStep(s.get(kAttackParam), sampleRate);
        releaseStep = zel::gateStep(s.get(kReleaseParam), sampleRate);
        if (s.getInt(kFormatParam) != format && dip.atBottom()) {
            format = s.getInt(kFormatParam);
            for (zel::Svf& f : toneFilters) f.reset();
            lfeSend.reset();
        }
    }

    static int layerCount(float layersParam) {
        return static_cast<int>(std::clamp(std::lround(layersParam), 2L, static_cast<long>(kMaxLayers)));
    }
    static int seedOf(float seedParam) {
        return static_cast<int>(std::clamp(std::lround(seedParam), 0L, 1000L));
    }
    static void flushState(zel::Svf& f) {
        if (std::fabs(f.ic1eq) < 1e-15f) f.ic1eq = 0.0f;
        if (std::fabs(f.ic2eq) < 1e-15f) f.ic2eq = 0.0f;
    }

    // ---- Walkers, drift and seeds ----

    static void initWalker(zel::Walker& w, float period) {
        w.period = 1000.0f;
        w.coef = 0.001f;
        w.value = w.target = 0.5f;
        w.countdown = 0.0f;
        w.setPeriod(period);
    }
    static void drawWalker(zel::Walker& w, zel::Xorshift32& rng) {
        w.value = rng.uniform();
        w.target = rng.uniform();
        w.countdown = (rng.uniform() + 0.5f) * w.period;
    }

    // Full at a restart (every walk and seat drawn afresh); soft when Seed changes while playing, which keeps
    // every value where it is and only redirects the walks.
    void reseed(int newSeed, bool full) {
        const std::uint32_t c = static_cast<std::uint32_t>(newSeed) * 0x85ebca6bu;
        motionRng.state = zel::lowbias32(c ^ 0xcc2227c9u);
        driftRng.state = zel::lowbias32(c ^ 0x6e7bad02u);
        scatterRng.state = zel::lowbias32(c ^ 0x2ac8b894u);
        for (int i = 0; i < kRing; ++i) {
            const std::uint32_t slotSalt = 387276957u + static_cast<std::uint32_t>(i) * 0x9e3779b9u;
            partials[i].airRng.state = zel::lowbias32(c ^ slotSalt ^ 0x52155e70u);
        }
        if (full) {
            for (int i = 0; i < kRing; ++i) {
                drawWalker(levelWalkers[i], motionRng);
                drawWalker(pitchWalkers[i], motionRng);
            }
            drawWalker(rateWalker, driftRng);
            drawWalker(centreWalker, driftRng);
            for (Partial& p : partials) p.seat = p.seatTarget = 2.0f * scatterRng.uniform() - 1.0f;
        } else {
            for (int i = 0; i < kRing; ++i) levelWalkers[i].countdown = pitchWalkers[i].countdown = 0.0f;
            rateWalker.countdown = centreWalker.countdown = 0.0f;
            for (Partial& p : partials) p.seatTarget = 2.0f * scatterRng.uniform() - 1.0f;
        }
        seed = newSeed;
    }

    void stepWalkers() {
        for (int i = 0; i < kRing; ++i) {
            levelWalkers[i].step(motionRng);
            pitchWalkers[i].step(motionRng);
        }
        rateWalker.step(driftRng);
        centreWalker.step(driftRng);
    }

    void applyDrift(const Snapshot& s) {
        const float d = s.get(kDriftParam) * 0.01f;
        rateFactor = d * (rateWalker.value - 0.5f) + 1.0f;
        centreOffset = d * (centreWalker.value - 0.5f);
    }

    // ---- Changes that dip, fade or crossfade ----

    // Spacing, Layers and Format change only through silence: 0.1 s down, the switch at the bottom, 0.1 s up.
    float stepDip(const Snapshot& s, int wantLayers, int n) {
        if (dip.atBottom()) {
            if (s.getInt(kSpacingParam) != spacing) {
                spacing = s.getInt(kSpacingParam);
                for (Partial& p : partials) emptySlot(p);  // the new lattice starts from silence
            }
            if (wantLayers != layers) setLayers(wantLayers);
        }
        dip.aim(s.getInt(kSpacingParam) != spacing || wantLayers != layers || s.getInt(kFormatParam) != format);
        return dip.advance(static_cast<float>(n) / (0.1f * sampleRate));
    }

    static void emptySlot(Partial& p) {
        p.index = kNoIndex;
        std::fill(std::begin(p.gains), std::end(p.gains), 0.0f);
        std::fill(std::begin(p.gainSteps), std::end(p.gainSteps), 0.0f);
        std::fill(std::begin(p.gainTargets), std::end(p.gainTargets), 0.0f);
        p.airBand.reset();
        p.active = false;
    }

    // A second Wave change waits for the running fade to finish. Air mixes with a tonal wave at equal power,
    // two tonal waves (coherent at the same phase) linearly.
    WaveFade stepWaveFade(const Snapshot& s, int n) {
        if (!waveFading && s.getInt(kWaveParam) != wave) {
            waveTarget = s.getInt(kWaveParam);
            waveFading = true;
            wavePos = 0.0f;
        }
        WaveFade f{wave, wave, false, 1.0f, 0.0f, 0.0f, 0.0f};
        if (!waveFading) return f;
        const float from = wavePos;
        const float to = std::clamp(wavePos + static_cast<float>(n) / (0.2f * sampleRate), 0.0f, 1.0f);
        const bool equalPower = wave == kAir || waveTarget == kAir;
        const auto oldAt = [equalPower](float x) { return equalPower ? std::cos(x * 1.5707964f) : 1.0f - x; };
        const auto newAt = [equalPower](float x) { return equalPower ? std::sin(x * 1.5707964f) : x; };
        const float invN = 1.0f / static_cast<float>(n);
        f = WaveFade{wave, waveTarget, true, oldAt(from), (oldAt(to) - oldAt(from)) * invN, newAt(from),
                     (newAt(to) - newAt(from)) * invN};
        if (to >= 1.0f) {
            wave = waveTarget;
            waveFading = false;
            wavePos = 0.0f;
        } else {
            wavePos = to;
        }
        return f;
    }

    // A Mode change re-aligns the pitch target by whole octaves (inaudible on the octave-periodic lattice) so
    // the stack moves at most half an octave; the pulsing fades in or out over 0.2 s.
    float stepMode(const Snapshot& s, int n) {
        if (s.getInt(kModeParam) != mode) {
            const double k = static_cast<double>(keyAccum) / 12.0;
            if (mode == kRhythm)
                octaveOffsetGliss =
                    std::ceil(pitch - (snapScale(cycle + s.get(kClimbParam) / 12.0, s.getInt(kScaleParam)) + k) - 0.5);
            else if (s.getInt(kModeParam) == kRhythm)
                octaveOffsetRhythm = std::ceil(pitch - k - 0.5);
            mode = s.getInt(kModeParam);
        }
        const float target = mode != kGlissando ? 1.0f : 0.0f;
        const float step = static_cast<float>(n) / (0.2f * sampleRate);
        rhythmWeight = target > rhythmWeight ? std::min(target, rhythmWeight + step)
                                              : std::max(target, rhythmWeight - step);
        return rhythmWeight;
    }

    // One-pole smoothing once per chunk (50 ms); returns the span's target, which the window move applies.
    float smoothControls(const Snapshot& s, float m) {
        const auto toward = [m](float x, float target) { return target + m * (x - target); };
        riseSm = toward(riseSm, s.get(kRiseParam));
        skewSm = toward(skewSm, s.get(kSkewParam));
        spreadSm = toward(spreadSm, s.get(kSpreadParam));
        toneLogSm = toward(toneLogSm, std::log2(s.get(kToneParam)));
        levelGainPrev = levelGain;
        levelGain = toward(levelGain, zel::dbToGain(s.get(kLevelParam)));
        centreLogSm = toward(centreLogSm, std::log2(s.get(kCentreParam)));
        return toward(span, s.get(kSpanParam));
    }

    // ---- Cycle, pitch and lattice ----

    // Advances the cycle, glides the pitch and the Climb, and turns the ring by any whole lattice steps the
    // pitch jumped. Leaves the sub-step part of the move in pitchMove for the window move.
    ChunkMotion advanceCycle(const Snapshot& s, int n) {
        const int steps = kSpacingPerOct[spacing];
        const double inc = static_cast<double>(riseSm) * 0.01 * static_cast<double>(s.get(kRateParam)) *
                           static_cast<double>(rateFactor) / static_cast<double>(sampleRate);
        const double cycleNew = cycle + n * inc;
        const double g = s.get(kGlideParam) > 0.0f
                             ? 1.0 - std::exp(-n / (static_cast<double>(s.get(kGlideParam)) * 0.001 * sampleRate))
                             : 1.0;
        const double climb = s.get(kClimbParam) / 12.0;
        const double k = static_cast<double>(keyAccum) / 12.0;
        double p0 = pitch;
        double pNew;
        if (mode == kRhythm) {
            pNew = p0 + g * (k + octaveOffsetRhythm - p0);  // the stack holds at the Key
        } else if (s.getInt(kScaleParam) != 0) {
            pNew = p0 + g * (snapScale(climb + cycleNew, s.getInt(kScaleParam)) + k + octaveOffsetGliss - p0);
        } else {
            const double q = p0 + n * inc;  // the glissando rides the cycle; only Climb and Key changes glide
            pNew = q + g * (climb + cycleNew + k + octaveOffsetGliss - q);
        }

        // Whole octaves of Climb move the rhythm's octave count, never the pulse layers.
        const double c0 = climbGlided;
        const double c1 = c0 + g * (climb - c0);
        climbGlided = c1;
        const double u = wholeOf(c1 - c0);
        octaveIndex += static_cast<std::int64_t>(u);
        const ChunkMotion motion{cycle, inc, c0 + u, (c1 - (c0 + u)) / n};
        cycle = cycleNew;

        const double v = wholeOf(steps * (pNew - p0));
        if (v != 0.0) {
            rotateRing(static_cast<std::int64_t>(v));
            p0 += v / steps;
        }
        pitch = p0;
        pitchMove = pNew - p0;
        return motion;
    }

    // Each partial keeps its phase, gains and walkers at the same frequency when the pitch jumps by whole
    // steps: the ring turns with it, so the slot of every index stays index & 63.
    void rotateRing(std::int64_t v) {
        const int r = static_cast<int>(((v % kRing) + kRing) % kRing);
        if (r != 0) {
            std::rotate(partials, partials + r, partials + kRing);
            std::rotate(levelWalkers, levelWalkers + r, levelWalkers + kRing);
            std::rotate(pitchWalkers, pitchWalkers + r, pitchWalkers + kRing);
        }
        for (Partial& p : partials)
            if (p.index != kNoIndex) p.index -= v;
        stepCount += v;
    }

    // Moves the pitch, the window centre and the span, and finds the lattice points under the old and the new
    // window. A move that would need more than 64 points at once is spread over several chunks.
    LatticeRange moveWindow(float spanTarget) {
        const double s = kSpacingPerOct[spacing];
        const double p0 = pitch;
        double h = pitchMove;
        double i = static_cast<double>(centreLogSm) + centreOffset - centreLog;
        double d = static_cast<double>(spanTarget) - span;
        const double low0 = centreLog - span * 0.5;
        const double high0 = low0 + span;
        const double a0 = s * (low0 - kLog2C0 - p0);
        const double b0 = s * (high0 - kLog2C0 - p0);
        double lo = 0.0;
        double hi = 0.0;
        for (int halvings = 0;; ++halvings) {
            const double e = d * 0.5;
            lo = std::ceil(std::min(a0, s * (low0 + i - e - kLog2C0 - (p0 + h))));
            hi = std::floor(std::max(b0, s * (high0 + i + e - kLog2C0 - (p0 + h))));
            if (hi - lo + 1.0 <= kRing) break;
            if (halvings == 32) {
                hi = lo + (kRing - 1);
                break;
            }
            h *= 0.5;
            i *= 0.5;
            d *= 0.5;
        }
        centreLog += i;
        pitch = p0 + h;
        span += static_cast<float>(d);
        return LatticeRange{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
    }

    // log2 frequency of lattice point j: double with floating division, since j and pitch cancel.
    double latticeLog(std::int64_t j) const {
        return static_cast<double>(j) / kSpacingPerOct[spacing] + kLog2C0 + pitch;
    }

    // The loudness window over the live points; returns the norm that keeps the stack's power constant.
    float windowAmplitudes(const LatticeRange& range) {
        const double low = centreLog - span * 0.5;
        const float skew = std::clamp(skewSm, -100.0f, 100.0f);
        const float power = std::log(0.5f) / std::log(skew * 0.3f * 0.01f + 0.5f);
        const float top = 0.4f * sampleRate;
        float sumSq = 0.0f;
        for (std::int64_t j = range.lo; j <= range.hi; ++j) {
            const int slot = static_cast<int>(j & (kRing - 1));
            const double lf = latticeLog(j);
            const float x = static_cast<float>((lf - low) / span);
            float a = 0.0f;
            if (x > 0.0f && x < 1.0f) {
                const float xp = power == 1.0f ? x : std::pow(x, power);
                const float sn = std::sin(kPi * xp);
                a = sn * sn;
            }
            const float f = static_cast<float>(std::exp2(lf));
            if (f > top) a *= 1.0f - zel::smoothstep(std::clamp((f - top) / (0.05f * sampleRate), 0.0f, 1.0f));
            if (f < 20.0f) {
                const float t = f > 0.001f ? std::log2(f / 10.0f) : std::log2(0.0001f);
                a *= zel::smoothstep(std::clamp(t, 0.0f, 1.0f));
            }
            amplitude[slot] = a;
            latticeFreq[slot] = f;
            latticePos[slot] = lf;
            sumSq += a * a;
        }
        return 0.5f / std::max(std::sqrt(sumSq), 0.1f);
    }

    // ---- Partial voices ----

    void setUpPartials(const LatticeRange& range, float norm, const zel::Layout& layout, int n, float m) {
        const Snapshot& s = snapshot;
        const float invN = 1.0f / static_cast<float>(n);
        for (Partial& p : partials) {
            std::fill(std::begin(p.gainTargets), std::end(p.gainTargets), 0.0f);
            // A slot outside the range only fades out; it must not keep last chunk's pitch or Air slides.
            p.incrementStep = 0.0f;
            p.airGainStep = 0.0f;
        }
        const float mo = s.get(kMotionParam) * 0.01f;
        const float sp = spreadSm * 0.01f;
        const double low = centreLog - span * 0.5;
        for (std::int64_t j = range.lo; j <= range.hi; ++j) {
            const int slot = static_cast<int>(j & (kRing - 1));
            Partial& p = partials[slot];
            const float f = latticeFreq[slot];
            const float levelDb = mo * ((levelWalkers[slot].value * 2.0f - 1.0f) * 4.0f);
            const float ratio = std::exp2(mo * ((pitchWalkers[slot].value * 2.0f - 1.0f) * 8.0f) * 0.00083333335f);
            const float inc = std::clamp(f * ratio / sampleRate, 0.0f, 0.49f);
            const float fc = std::clamp(f, 5.0f, 0.49f * sampleRate);
            // Gives the Air band the RMS of a unit sine at every centre frequency.
            const float air = std::sqrt(sampleRate * 1.5f * 10.0f / (fc * kPi));
            if (p.index != j) {  // a new lattice point in this slot keeps the slot's phase
                p.increment = inc;
                p.airGain = air;
                p.airBand.reset();
                p.index = j;
            }
            p.incrementStep = (inc - p.increment) * invN;
            p.airGainStep = (air - p.airGain) * invN;
            p.airG = std::tan(fc * kPi / sampleRate);
            p.band = f > 20.0f ? std::clamp(static_cast<int>(std::floor(std::log2(f / 20.0f))), 0, kBands - 1) : 0;

            const float a = zel::dbToGain(levelDb) * norm * amplitude[slot];
            if (a > 0.0f) {
                const float x = static_cast<float>((latticePos[slot] - low) / span);
                float angle = 0.0f;
                switch (s.getInt(kPlacementParam)) {
                    case kAlternate: angle = ((j ^ stepCount) & 1) ? 90.0f * sp : -90.0f * sp; break;
                    case kSweep: angle = 90.0f * sp * (2.0f * x - 1.0f); break;
                    case kCircle: angle = 180.0f * sp * (2.0f * x - 1.0f); break;
                    default: angle = 180.0f * sp * p.seat; break;
                }
                float gains[zel::kMaxLayoutChannels];
                zel::panToLayout(layout, angle, gains);
                for (int c = 0; c < kBusChannels; ++c) p.gainTargets[c] = gains[c] * a;
                p.gainTargets[kSubGain] = a;
            }
        }
        for (Partial& p : partials) p.seat = p.seatTarget + m * (p.seat - p.seatTarget);
    }

    void renderPartials(int n, int stride, const WaveFade& fade) {
        const float invN = 1.0f / static_cast<float>(n);
        for (Partial& p : partials) {
            bool live = false;
            for (int k = 0; k <= kSubGain; ++k) {
                p.gainSteps[k] = (p.gainTargets[k] - p.gains[k]) * invN;
                live = live || p.gains[k] != 0.0f || p.gainTargets[k] != 0.0f;
            }
            p.active = live;
            if (!live) continue;  // a silent slot's phase and increment stand still
            switch (stride) {
                case 1: runPartial<1>(p, n, fade); break;
                case 2: runPartial<2>(p, n, fade); break;
                case 4: runPartial<4>(p, n, fade); break;
                case 6: runPartial<6>(p, n, fade); break;
                default: runPartial<8>(p, n, fade); break;
            }
            std::copy(std::begin(p.gainTargets), std::end(p.gainTargets), p.gains);
        }
    }

    // One partial into the chunk's bus (C channels) and sub bus: table read or Air band, the wave crossfade,
    // and linear ramps of pitch and gains.
    template <int C>
    void runPartial(Partial& p, int n, const WaveFade& fade) {
        const float* first = tables_->waveTable(fade.wave, p.band);
        const float* second = tables_->waveTable(fade.second, p.band);
        const bool air = fade.wave == kAir || (fade.fading && fade.second == kAir);
        // A band-pass of unit peak gain (k = 0.1) on white noise: a narrow breath at the partial.
        const zel::SvfCoefs airCoefs = zel::SvfCoefs::fromG(p.airG, 0.1f);
        float phase = p.phase;
        float inc = p.increment;
        const float incStep = p.incrementStep;
        float airGain = p.airGain;
        const float airStep = p.airGainStep;
        float oldGain = fade.oldGain;
        float newGain = fade.newGain;
        float g[C];
        float gs[C];
        for (int c = 0; c < C; ++c) {
            g[c] = p.gains[c];
            gs[c] = p.gainSteps[c];
        }
        float sub = p.gains[kSubGain];
        const float subStep = p.gainSteps[kSubGain];

        for (int i = 0; i < n; ++i) {
            float noise = 0.0f;
            if (air) {
                noise = p.airBand.tick(p.airRng.bipolar(), airCoefs).band * 0.1f * airGain;
                airGain += airStep;
            }
            float w = first ? readWave(first, phase) : noise;
            if (fade.fading) {
                const float w2 = second ? readWave(second, phase) : noise;
                w = w * oldGain + w2 * newGain;
                oldGain += fade.oldStep;
                newGain += fade.newStep;
            }
            phase += inc;
            if (phase >= 1.0f) phase -= 1.0f;
            float* frame = bus + i * C;
            for (int c = 0; c < C; ++c) frame[c] += g[c] * w;
            subBus[i] += sub * w;
            inc += incStep;
            for (int c = 0; c < C; ++c) g[c] += gs[c];
            sub += subStep;
        }

        p.phase = (phase >= 0.0f && phase < 1.0f) ? phase : 0.0f;
        p.increment = inc;
        p.airGain = airGain;
        if (!(std::fabs(p.airBand.ic1eq) <= 1e6f) || !(std::fabs(p.airBand.ic2eq) <= 1e6f)) p.airBand.reset();
    }

    // ---- Rhythm layers ----

    // Applies a new layer count; every layer falls silent until its next beat.
    void setLayers(int count) {
        layers = count;
        beatPhase = std::fmod(beatPhase, std::exp2(count));
        beatCount = static_cast<std::int64_t>(std::floor(beatPhase * std::exp2(count - 1)));
        for (PulseLayer& l : pulseLayers) l = kIdleLayer;
    }

    struct RhythmChunk {
        double cycle, cycleInc, climb, climbStep;
        bool moving;
        double baseTempo;  // tempo of layer 0 at frac 0
        float lenMax;
        float shape;
        float power;
    };

    RhythmChunk beginRhythm(const ChunkMotion& motion) const {
        const Snapshot& s = snapshot;
        const float skew = std::clamp(skewSm, -100.0f, 100.0f);
        return RhythmChunk{motion.cycleStart,
                           motion.cycleInc,
                           motion.climbStart,
                           motion.climbStep,
                           std::fabs(motion.climbStep) > 1e-6,
                           static_cast<double>(s.get(kTempoParam)) * std::exp2(-(layers / 2)),
                           sampleRate * (0.001f * s.get(kPulseLenParam)),
                           s.get(kPulseShapeParam) * 0.01f,
                           std::log(0.5f) / std::log(skew * 0.3f * 0.01f + 0.5f)};
    }

    // The tempo passed a doubling: every layer moves up one, a new slow layer enters idle at the bottom.
    void shiftLayersUp() {
        for (int i = layers - 1; i >= 1; --i) pulseLayers[i] = pulseLayers[i - 1];
        pulseLayers[0] = kIdleLayer;
        beatPhase *= 0.5;
        if (beatCount >= 0) beatCount = static_cast<std::int64_t>(std::floor(beatPhase * std::exp2(layers - 1)));
        ++octaveIndex;
    }

    void shiftLayersDown() {
        for (int i = 0; i <= layers - 2; ++i) pulseLayers[i] = pulseLayers[i + 1];
        pulseLayers[layers - 1] = kIdleLayer;
        beatPhase = std::fmod(beatPhase * 2.0, std::exp2(layers));
        if (beatCount >= 0) beatCount = static_cast<std::int64_t>(std::floor(beatPhase * std::exp2(layers - 1)));
        --octaveIndex;
    }

    void updateLayerWeights(float frac, float power) {
        float sumSq = 0.0f;
        for (int i = 0; i < layers; ++i) {
            float z = (frac + static_cast<float>(i)) / static_cast<float>(layers);
            if (power != 1.0f) z = z > 0.0f ? std::pow(z, power) : 0.0f;
            layerWeights[i] = tables_->curveAt(kBellCurve, z);
            sumSq += layerWeights[i] * layerWeights[i];
        }
        weightNorm = 1.0f / std::max(std::sqrt(sumSq), 0.1f);
    }

    void startPulse(int i, double frac, const RhythmChunk& r) {
        PulseLayer& l = pulseLayers[i];
        const float beat = sampleRate * static_cast<float>(0.9 / (r.baseTempo * std::exp2(frac + i)));
        const float length = std::max(std::min(r.lenMax, beat), 4.0f);
        l.startLevel = l.active ? l.level : 0.0f;  // a retrigger rises from where the envelope stands
        l.rise = std::min(std::max(std::max(0.002f * sampleRate, length * r.shape * 0.5f), 1.0f), length * 0.5f);
        l.length = length;
        l.active = true;
        l.pos = 0.0f;
        l.shape = r.shape;
    }

    float pulseEnvelope(PulseLayer& l) {
        if (!l.active) return 0.0f;
        float y;
        if (l.rise > l.pos) {
            y = l.startLevel + tables_->curveAt(kRiseCurve, l.pos / l.rise) * (1.0f - l.startLevel);
        } else {
            const float t = (l.pos - l.rise) / (l.length - l.rise);
            const float e = tables_->curveAt(kExpCurve, t);
            y = e + l.shape * (tables_->curveAt(kFallCurve, t) - e);
        }
        l.pos += 1.0f;
        if (l.pos >= l.length) {
            l = kIdleLayer;
            return 0.0f;
        }
        l.level = y;
        return y;
    }

    // One sample of the beat clock and the pulse layers: the weighted sum of the layers' envelopes.
    float rhythmSample(RhythmChunk& r) {
        r.cycle += r.cycleInc;
        r.climb += r.climbStep;
        const double e = r.cycle + r.climb;  // the rhythm position, octaves of tempo
        const double whole = std::floor(e);
        const auto x = static_cast<std::int64_t>(whole);
        bool moved = false;
        while (x > octaveIndex) {
            shiftLayersUp();
            moved = true;
        }
        while (x < octaveIndex) {
            shiftLayersDown();
            moved = true;
        }
        const double frac = e - whole;
        if (moved || r.moving || weightTick == 0) updateLayerWeights(static_cast<float>(frac), r.power);
        weightTick = (weightTick + 1) & 15;

        const double cycleBeats = std::exp2(layers);
        // Float precision is ample for the tempo factor, and far cheaper per sample than double.
        beatPhase += r.baseTempo * static_cast<double>(std::exp2(static_cast<float>(frac))) / sampleRate;
        if (beatPhase >= cycleBeats) beatPhase -= cycleBeats;
        const int fastest = 1 << (layers - 1);
        const auto b = static_cast<std::int64_t>(std::floor(beatPhase * fastest));
        if (b != beatCount) {
            // The fastest layer starts on every beat, each slower one on every second beat of the one above.
            beatCount = b;
            for (int i = 0; i < layers; ++i)
                if (b % (std::int64_t{1} << (layers - 1 - i)) == 0) startPulse(i, frac, r);
        }
        float sum = 0.0f;
        for (int i = 0; i < layers; ++i) sum += layerWeights[i] * pulseEnvelope(pulseLayers[i]);
        return sum;
    }

    // ---- Output stage ----

    void outputStage(float* out, int n, int channels, int stride, const zel::Layout& layout,
                     const ChunkMotion& motion, float dipFrom, float dipTo, float weightFrom, float weightTo) {
        const Snapshot& s = snapshot;
        const bool gateOpen = s.get(kGateParam) >= 0.5f;
        const zel::SvfCoefs tone =
            zel::SvfCoefs::forCutoff(std::exp2(toneLogSm), zel::kButterworthK, 20.0f, sampleRate);
        const bool toneOn = toneLogSm < kToneOffLog;
        const int lfe = layout.lfeIndex < channels ? layout.lfeIndex : -1;
        const zel::SvfCoefs lfeCoefs = zel::LfeSend::coefs(s.get(kLfeCutParam), sampleRate);
        const float invN = 1.0f / static_cast<float>(n);
        const float dipSlope = (dipTo - dipFrom) * invN;
        const float weightSlope = (weightTo - weightFrom) * invN;
        const float levelSlope = (levelGain - levelGainPrev) * invN;
        RhythmChunk rhythm = beginRhythm(motion);

        for (int i = 0; i < n; ++i) {
            const float pulse = rhythmSample(rhythm) * weightNorm;
            const float w = weightFrom + static_cast<float>(i) * weightSlope;
            const float dipGain = dipFrom + static_cast<float>(i) * dipSlope;
            const float body = ((1.0f - w) + w * pulse) * dipGain;
            gateEnv = gateOpen ? std::min(1.0f, gateEnv + attackStep) : std::max(0.0f, gateEnv - releaseStep);
            const float amp = gateEnv * (levelGainPrev + static_cast<float>(i + 1) * levelSlope);

            float* frame = out + i * channels;
            const float* src = bus + i * stride;
            for (int c = 0; c < channels; ++c) {
                if (c >= stride || c == lfe) {
                    frame[c] = 0.0f;
                    continue;
                }
                const float x = body * src[c];
                const float y = toneFilters[c].tick(x, tone).low;  // kept running so switching it in is smooth
                frame[c] = zel::softClip(toneOn ? y : x) * amp;
            }
            const float lfeLevel = lfeGain.next();
            if (lfe >= 0) frame[lfe] = zel::softClip(lfeSend.send(body * subBus[i], lfeCoefs, lfeLevel, 1.0f)) * amp;
        }
    }

    // ---- State ----

    const Tables* tables_;
    zel::Buffer<Tables> ownTables_;  // only at a rate the shared tables have no room for
    Snapshot snapshot{};
    bool restartPending = false;

    Partial partials[kRing]{};
    zel::Walker levelWalkers[kRing];
    zel::Walker pitchWalkers[kRing];
    zel::Walker rateWalker;
    zel::Walker centreWalker;
    zel::Xorshift32 motionRng, driftRng, scatterRng;
    int seed = 0;
    std::uint32_t tickCount = 0;

    double cycle = 0.0;
    double pitch = 0.0;
    double pitchMove = 0.0;  // this chunk's sub-step pitch move, from the cycle step to the window move
    double climbGlided = 0.0;
    double octaveOffsetGliss = 0.0;
    double octaveOffsetRhythm = 0.0;
    std::int64_t keyAccum = 0;
    int key = 0;
    int mode = 0;

    float rhythmWeight = 0.0f;
    int wave = 0;
    int waveTarget = 0;
    bool waveFading = false;
    float wavePos = 0.0f;

    int spacing = 0;
    int layers = 4;
    int format = 1;
    zel::FormatDip dip;
    std::int64_t stepCount = 0;

    float riseSm = 0.0f;
    float centreLogSm = 0.0f;
    float span = 0.0f;
    float skewSm = 0.0f;
    float spreadSm = 0.0f;
    float toneLogSm = 0.0f;
    float levelGain = 0.0f;
    float levelGainPrev = 0.0f;
    float rateFactor = 1.0f;
    float centreOffset = 0.0f;
    double centreLog = 0.0;

    float gateEnv = 0.0f;
    float attackStep = 0.0f;
    float releaseStep = 0.0f;

    double beatPhase = 0.0;
    std::int64_t beatCount = -1;
    std::int64_t octaveIndex = 0;
    PulseLayer pulseLayers[kMaxLayers];
    float layerWeights[kMaxLayers]{};
    float weightNorm = 0.0f;
    int weightTick = 0;

    // Per-chunk results of the window pass, by slot.
    float amplitude[kRing]{};
    float latticeFreq[kRing]{};
    double latticePos[kRing]{};

    float bus[zel::kRenderChunk * kBusChannels]{};
    float subBus[zel::kRenderChunk]{};
    zel::Svf toneFilters[kBusChannels];
    zel::LfeSend lfeSend;
    zel::Ramp lfeGain;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Risset)
