// ZEL Modal: up to four resonant bodies (a chord), each a bank of up to 24 decaying modes tuned from one of ten
// mode sets, played by a strike, a bow (a friction loop through the body's own response), breath (air noise and
// a jet that speaks the pitch) or a scrape (random grains). Each mode sounds at its own place in the render
// layout; silent bodies sleep.
//
// Per FMOD block: the switched parameters are read once, the pitch target and glide rate set and a Trigger edge
// noted (the continuous controls glide over the block). Per frame: the Clock and the strikes, the exciter gate
// fade, the control update every 32 frames (and at once when a body wakes), then every awake body's strike,
// exciter, modes and output stage, and the LFE send. The folded output is soft-limited once more.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "modal_body.h"
#include "modal_sets.h"
#include "zel_fmod_plugin.h"

namespace {

using modal::Body;
using modal::kMaxModes;
using modal::ModeSet;

enum Param {
    kBodyParam,
    kTuneParam,
    kScaleParam,
    kKeyParam,
    kGlideParam,
    kVoicesParam,
    kChordParam,
    kDetuneParam,
    kInharmonicParam,
    kDecayParam,
    kDampingParam,
    kBrightnessParam,
    kExciterParam,
    kPositionParam,
    kPressureParam,
    kVariationParam,
    kTriggerParam,
    kClockParam,
    kGateParam,
    kAttackParam,
    kReleaseParam,
    kSpreadParam,
    kLevelParam,
    kFormatParam,
    kLfeLevelParam,
    kLfeCutParam,
    kNumParams
};

enum Exciter : int { kStrike, kBow, kBreath, kScrape };

constexpr const char* kBodyNames[] = {"Bowl", "Bell",   "Bar",    "Glass",  "Gong",
                                     "Plate", "Drum", "Risset", "String", "Tube"};
constexpr const char* kBodiesNames[] = {"1", "2", "3", "4"};
constexpr const char* kExciterNames[] = {"Strike", "Bow", "Breath", "Scrape"};

constexpr float kTuneValues[] = {20.0f, 100.0f, 500.0f, 2000.0f, 4000.0f};
constexpr float kTunePositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
constexpr float kDecayValues[] = {0.05f, 0.5f, 3.0f, 15.0f, 60.0f};
constexpr float kDecayPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
constexpr float kClockValues[] = {0.0f, 0.1f, 1.0f, 10.0f, 20.0f};
constexpr float kClockPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};

// Per body: the bow's level trim (so that every body bows at one loudness), how much of the pitch mode's drive
// any other mode may build up, and how much loop gain it may carry. A string and a tube let their harmonics sing
// along; a bell keeps them down.
constexpr float kBowTrim[modal::kSetCount] = {0.97f, 0.61f, 0.87f, 0.87f, 0.87f, 0.86f, 0.87f, 0.89f, 0.48f, 0.7f};
constexpr float kLoopCap[modal::kSetCount] = {0.6f, 0.15f, 0.6f, 0.6f, 0.6f, 0.4f, 0.6f, 0.6f, 1.0f, 0.6f};
constexpr float kLoopGain[modal::kSetCount] = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.7f, 0.7f};

constexpr int kControlPeriod = 32;
constexpr int kBodies = 4;

class Modal : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Modal";
    static constexpr const char* kPath = "plugins/modal/zel_modal";
    static constexpr unsigned kVersion = 0x00010002;

    // Each over the FMOD block, the level as a gain and the LFE cut evenly in pitch; Spread over 40 ms, as the
    // modes it moves are placed again every 32 frames with a crossfade of their own. The gains and the send are
    // read every frame, the rest by the control update every 32 frames. Tune moves through the body's own glide
    // (Glide), Trigger and Gate are edges and thresholds, Clock a rate and Attack, Release and Glide times: they
    // switch.
    static constexpr zel::Param kParams[] = {
        zel::intParam("Body", modal::kBowl, kBodyNames,
                      "The mode set: Bowl, Bell, Bar, Glass, Gong, Plate, Drum, Risset, String, Tube. A change "
                      "re-tunes the ringing modes in place. Default = Bowl"),
        zel::floatParam("Tune", "Hz", {20.0f, 4000.0f, 220.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::dividedBy("%.2f kHz", 1000.0)),
                        "The pitch: the mode at ratio 1 (the Bell's strike note), which Bow and Breath also sing "
                        "(the Risset, which has none, sings its 2.00). 20 to 4000 Hz. Default = 220")
            .mapped(kTuneValues, kTunePositions)
            .switched(),
        zel::scaleParam(0, "Snaps Tune to a scale in Key, so an automated sweep plays notes. Free = off. Default = "
                           "Free"),
        zel::keyParam(0, "Root of Scale. Default = C"),
        zel::glideParam(0.0f, "Time for the pitch to reach a new Tune; ringing modes bend with it. 0 to 5000 ms. "
                              "Default = 0")
            .switched(),
        zel::intParam("Voices", 0, kBodiesNames,
                      "How many bodies sound together, each at its Chord interval and its own place. 1 to 4. "
                      "Default = 1"),
        zel::chordParam(0, "Intervals of bodies 2 to 4. Default = Unison"),
        zel::detuneParam(0.0f, "Per-body detune for slow beating between bodies. 0 to 1 semitone. Default = 0")
            .glides(),
        zel::floatParam("Inharmonic", "%", {-100.0f, 100.0f, 0.0f}, "%+.0f %%",
                        "Stretches (+) or compresses (-) the mode ratios about the pitch mode: a string towards a "
                        "bell at +100. Default = 0")
            .glides(),
        zel::floatParam("Decay", "s", {0.05f, 60.0f, 8.0f}, zel::switchAt(10.0f, "%.2f s", "%.1f s"),
                        "Ring time (T60) of the pitch mode; acts on ringing modes, so automating it down chokes a "
                        "bell. 0.05 to 60 s. Default = 8")
            .mapped(kDecayValues, kDecayPositions)
            .glides(),
        zel::percentParam("Damping", 40.0f,
                          "How much faster the high modes die: 0 all ring as long as the pitch mode (glass, bronze), "
                          "100 two octaves up dies eight times faster (wood, skin). Default = 40")
            .glides(),
        zel::percentParam("Brightness", 40.0f,
                          "The exciter's spectrum: felt mallet or soft breath at 0, metal beater or hiss at 100 (a "
                          "low-pass from Tune to eight octaves above it). Default = 40")
            .glides(),
        zel::intParam("Exciter", kStrike, kExciterNames,
                      "What plays the body: Strike, Bow (a friction loop), Breath (air, and a jet that speaks "
                      "above Pressure 50), Scrape (grains). Default = Strike"),
        zel::percentParam("Position", 30.0f,
                          "Where the body is struck, bowed or blown: 0 near the edge (every mode), 100 the middle (a "
                          "string's even modes vanish). Default = 30")
            .glides(),
        zel::percentParam("Pressure", 50.0f,
                          "Strike: mallet weight (+-6 dB, +-1 octave of Brightness). Bow: bow force, glassy low, "
                          "brighter and quieter high. Breath: air up to 50, then a jet speaks the pitch as the air "
                          "gives way (a steady tone by about 75). Scrape: grain density. Default = 50")
            .glides(),
        zel::percentParam("Variation", 20.0f,
                          "Each strike lands a little differently (Position, weight, Clock period, chord bodies up to "
                          "40 ms apart); a bow, breath or scrape slowly wanders in weight, speed and place. Seeded. "
                          "Default = 20")
            .glides(),
        zel::floatParam("Trigger", "", zel::kGate, "%.2f",
                        "Strike only: a rising edge past 0.5 strikes every body. The instrument starts with a 0 "
                        "behind it, so 1 strikes at start. Bow, Breath and Scrape ignore it. Default = 1")
            .switched(),
        zel::floatParam("Clock", "Hz", {0.0f, 20.0f, 0.0f}, zel::switchAt(1.0f, "%.3f Hz", "%.2f Hz"),
                        "0 = off. Strike strikes at this rate; Bow, Breath and Scrape sound for the first half of "
                        "each period, inside Gate. 0 to 20 Hz. Default = 0")
            .mapped(kClockValues, kClockPositions)
            .switched(),
        zel::gateParam("Open at 0.5 and above. Strike: strikes land only while open. Bow, Breath, Scrape: the "
                       "exciter sounds while open; the body always rings out. Default = 1")
            .switched(),
        zel::attackParam(800.0f, "The bow, breath or scrape swells in over this when the gate opens; Strike ignores "
                                 "it. 0 to 10000 ms. Default = 800")
            .switched(),
        zel::releaseParam(2000.0f, "Fades the bow, breath or scrape out over this when the gate closes; the body "
                                   "then rings out at its own Decay. Strike ignores it. 0 to 10000 ms. Default = "
                                   "2000")
            .switched(),
        zel::percentParam("Spread", 50.0f,
                          "Each mode at its own place: 0 all in the middle, 100 fanned across the front in stereo and "
                          "round the ring in surround. Default = 50")
            .glides(zel::GlideIn::value, 40.0f),
        zel::levelParam(-6.0f, "0 dB is about -12 dBFS RMS for the default strike and the default bow, breath and "
                               "scrape (Pressure 50); every body bows at that level, a speaking jet sits higher. "
                               "Soft-limited above 0 dBFS. -60 to 12 dB. Default = -6")
            .glides(zel::GlideIn::gain),
        zel::formatParam("The field rendered, folded to the project's format. Default = Stereo"),
        zel::lfeLevelParam("Send to the .1 channel (5.1 and 7.1 only). Default = 0")
            .glides(),
        zel::lfeCutParam("Low-pass on that send. 40 to 200 Hz. Default = 80")
            .glides(zel::GlideIn::log2),
    };
    static constexpr auto kGlidedRows = zel::glidedRows(kParams);  // stepped every sample

    explicit Modal(FMOD_DSP_STATE* s) : Generator(s, kParams), sets_(&modal::ModeSets::shared()) {}

    // As created, with the current parameters: every body cleared and asleep, the pitch at its target, and every
    // placement forgotten so that the first strike is heard at its places at once.
    void resetMixerState() {
        snap_ = takeSnapshot();
        for (int b = 0; b < kBodies; ++b) bodies_[b].reset(b);
        noise_.seed(0x9A157A21u);
        periodFactor_ = 1.0;
        lastTrigger_ = 0.0f;  // so that a Trigger of 1 strikes in the first block
        strikePending_ = false;
        clockPhase_ = 0.0;
        gateFade_ = 0.0f;
        controlCountdown_ = 0;
        framesSinceControl_ = 0;
        exciting_ = false;
        pitchLog_ = targetLog_ = rootLog();
        pitchHz_ = std::exp2(pitchLog_);
        glideMs_ = snap_.get(kGlideParam);
        glideRate_ = 0.0f;
        lastBody_ = lastFormat_ = lastVoices_ = -1;
        lastSpread_ = -1.0f;
        lfe_.reset();
    }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        beginBlock();
        const zel::Layout& layout = zel::layoutFor(snap_.getInt(kFormatParam));
        zel::renderFolded(out, frames, outChannels, spec, layout, *this);
        // "Soft-limited above 0 dBFS": the fold can add bodies and channels past full scale.
        const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(outChannels);
        for (std::size_t i = 0; i < samples; ++i) out[i] = zel::softClip(out[i]);
    }

    // Silent for the whole block: every body asleep and none about to wake (the gate closed and its fade out;
    // or, open, a Strike with no Trigger edge and no Clock to strike it) and the send holding nothing. Spread
    // places the modes and Variation draws the Clock's periods control update by update, so while either
    // glides the block is rendered.
    bool resting() const {
        for (const Body& body : bodies_)
            if (!body.asleep) return false;
        if (gateFade_ > 0.0f || glides[kSpreadParam].moving() || glides[kVariationParam].moving()) return false;
        const zel::Snapshot<kNumParams> s = takeSnapshot();
        if (s.get(kGateParam) >= 0.5f) {
            const bool edge = s.get(kTriggerParam) >= 0.5f && lastTrigger_ < 0.5f;
            if (s.getInt(kExciterParam) != kStrike || s.get(kClockParam) > 0.0f || edge) return false;
        }
        return zel::layoutFor(s.getInt(kFormatParam)).lfeIndex < 0 || lfe_.still();
    }

    // What a silent block moves: the block's settings and Trigger edge, the Clock with its period draws, and the
    // control updates, which glide the pitch and place the sleeping bodies' modes anew for a new Body, voice
    // count or layout. What the updates tune for awake bodies alone (the exciter's low-pass, the modes) is tuned
    // again by the update that every wake forces before the woken body runs.
    void rest(unsigned frames) {
        beginBlock();
        const int n = static_cast<int>(frames);
        if (n <= 0) return;
        if (clockHz_ > 0.0f) {
            double advance = clockAdvance();
            for (int f = 0; f < n; ++f) {
                clockPhase_ += advance;
                if (clockPhase_ >= 1.0) {
                    wrapClock();
                    advance = clockAdvance();
                }
            }
        } else {
            stopClock();
        }
        strikePending_ = false;  // with the gate closed an edge strikes nothing
        exciting_ = false;

        const int first = controlCountdown_;  // the frame of the block's first control update
        if (first >= n) {
            framesSinceControl_ += n;
            controlCountdown_ = first - n;
            return;
        }
        const int last = first + (n - 1 - first) / kControlPeriod * kControlPeriod;
        glidePitch(framesSinceControl_ + first + 1);
        for (int f = first + kControlPeriod; f <= last && pitchLog_ != targetLog_; f += kControlPeriod)
            glidePitch(kControlPeriod);
        pitchHz_ = std::exp2(pitchLog_);
        placeBodies(zel::layoutFor(snap_.getInt(kFormatParam)), currentSet(), voiceCount());
        framesSinceControl_ = n - 1 - last;
        controlCountdown_ = kControlPeriod - (n - last);
    }

    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        const int voices = voiceCount();
        const bool continuous = exciter_ != kStrike;
        const ModeSet& set = currentSet();
        const float brightnessFactor = std::exp2(0.08f * glides[kBrightnessParam].current);
        for (int f = 0; f < frames; ++f) {
            float* frame = out + static_cast<std::size_t>(f) * static_cast<std::size_t>(channels);
            clockAndStrikes(voices);
            gateFade_ = exciting_ ? std::min(1.0f, gateFade_ + attackStep_) : std::max(0.0f, gateFade_ - releaseStep_);
            const bool sounding = continuous && (gateFade_ > 0.0f || exciting_);
            // A body woken by a bow, breath or scrape is tuned on this very frame. Only an actual wake forces
            // the update: a held exciter keeps the 32-frame rhythm and the mute and placement ramps their length.
            if (sounding) {
                for (int b = 0; b < voices; ++b) wake(bodies_[b]);
            }
            ++framesSinceControl_;
            if (controlCountdown_ == 0) {
                controlUpdate(layout);
                controlCountdown_ = kControlPeriod;
            }
            --controlCountdown_;
            for (int param : kGlidedRows) glides[param].next();
            const float level = glides[kLevelParam].current * kLevelCalibration;
            const float lfeGain = glides[kLfeLevelParam].current * 0.01f;

            float lfeIn = 0.0f;
            for (int b = 0; b < kBodies; ++b) {
                Body& body = bodies_[b];
                if (body.asleep) continue;
                const float pulse = body.strikePulse(set, brightnessFactor, pitchHz_, sampleRate);
                const float strikeIn = body.strikeFilter.tick(pulse, body.strikeCoefs).low;
                const Drive drive = (sounding && b < voices) ? excite(body) : Drive{};
                const float excIn = drive.scale * body.exciterFilter.tick(drive.source, exciterCoefs_).low;
                float sums[zel::kMaxLayoutChannels];
                // The force acts for one sample: the shorter the sample, the less it moves the modes.
                const float fricIn = drive.scale * drive.force * forceStep_;
                const float modeSum = body.ring(strikeIn, excIn, fricIn, sums, channels);
                lfeIn += body.output(sums, channels, modeSum, level, dcR_, frame);
            }
            if (layout.lfeIndex >= 0)
                zel::LfeSend::write(frame, layout.lfeIndex, lfe_.send(lfeIn, lfeCoefs_, lfeGain, 0.7f));
        }
        for (int b = 0; b < kBodies; ++b) {
            Body& body = bodies_[b];
            if (!body.asleep) body.settle(continuous && b < voices && (gateFade_ > 0.0f || exciting_));
        }
    }

private:
    // ---- Parameters of the block ----

    int voiceCount() const { return snap_.getInt(kVoicesParam) + 1; }
    const ModeSet& currentSet() const { return sets_->set[snap_.getInt(kBodyParam)]; }
    float rootLog() const {
        return zel::rootLogFor(snap_.get(kTuneParam), snap_.getInt(kScaleParam), snap_.getInt(kKeyParam));
    }
    static constexpr float kLevelCalibration = 1.7f;

    // What Pressure, Decay and Variation set, from where their glides stand: at the top of every block, and at
    // every control update while one of them moves.
    void followControls() {
        const float pressure = glides[kPressureParam].current;
        frictionSlope_ = 5.0f - 3.4f * pressure / 100.0f;  // a light bow grips more: glassy
        strikeWeight_ = std::exp2((pressure - 50.0f) / 50.0f);
        breathGain_ = std::exp2((pressure - 50.0f) / 100.0f);
        decayNorm_ = std::sqrt(8.0f / glides[kDecayParam].current);  // breath and scrape at one loudness across Decay
        jetAmount_ = pressure > 50.0f ? (pressure - 50.0f) / 50.0f : 0.0f;
        airFactor_ = 1.0f - std::clamp(2.0f * jetAmount_, 0.0f, 1.0f) * 0.95f;  // the air gives way to the jet
        scrapeRate_ = 20.0f * std::pow(100.0f, pressure / 100.0f);
        variation_ = glides[kVariationParam].current / 100.0f;
        lfeCoefs_ = zel::LfeSend::coefs(glides.hz(kLfeCutParam, snap_), sampleRate);
    }

    void beginBlock() {
        const zel::Snapshot<kNumParams> next = takeSnapshot();
        // A new layout places the modes again on the first frame, without a crossfade.
        if (next.getInt(kFormatParam) != snap_.getInt(kFormatParam)) controlCountdown_ = 0;
        snap_ = next;
        exciter_ = snap_.getInt(kExciterParam);
        clockHz_ = snap_.get(kClockParam);
        gateOpen_ = snap_.get(kGateParam) >= 0.5f;
        attackStep_ = zel::gateStep(snap_.get(kAttackParam), sampleRate);
        releaseStep_ = zel::gateStep(snap_.get(kReleaseParam), sampleRate);

        // Every new target is reached in Glide milliseconds, whatever the interval.
        const float r = rootLog();
        const float glide = snap_.get(kGlideParam);
        if (r != targetLog_ || glide != glideMs_) {
            targetLog_ = r;
            glideMs_ = glide;
            glideRate_ = glide > 0.0f ? std::fabs(r - pitchLog_) / (glide * 0.001f * sampleRate) : 0.0f;
        }

        const float trigger = snap_.get(kTriggerParam);
        if (trigger >= 0.5f && lastTrigger_ < 0.5f && exciter_ == kStrike) strikePending_ = true;
        lastTrigger_ = trigger;

        followControls();
        fadeStep10ms_ = 1.0f / (sampleRate * 0.01f);
        dcR_ = 1.0f - 31.415928f / sampleRate;  // 5 Hz
        bowGain_ = kBowTrim[snap_.getInt(kBodyParam)] * 0.019f;
    }

    // ---- Clock, strikes and the gate ----

    // Advances the Clock; a pending Trigger edge or a Clock wrap strikes every body (Strike), otherwise decides
    // whether the bow, breath or scrape sounds on this frame: during the first half of every Clock period.
    void clockAndStrikes(int voices) {
        bool wrapped = false;
        if (clockHz_ > 0.0f) {
            clockPhase_ += clockAdvance();
            if (clockPhase_ >= 1.0) {
                wrapClock();
                wrapped = true;
            }
        } else {
            stopClock();
        }
        if (exciter_ == kStrike && (strikePending_ || wrapped)) {
            if (gateOpen_) strikeAll(voices);
            exciting_ = false;
        } else {
            exciting_ = exciter_ != kStrike && gateOpen_ && (clockHz_ <= 0.0f || clockPhase_ < 0.5);
        }
        strikePending_ = false;
    }

    // The Clock's phase per frame in the current period.
    double clockAdvance() const {
        return static_cast<double>(clockHz_) / (static_cast<double>(sampleRate) * periodFactor_);
    }

    void wrapClock() {
        clockPhase_ -= 1.0;
        if (clockPhase_ >= 1.0) clockPhase_ = 0.0;
        // Each period a little longer or shorter than the last.
        periodFactor_ = variation_ > 0.0f ? (2.0f * noise_.uniform() - 1.0f) * variation_ * 0.25f + 1.0f : 1.0;
    }

    void stopClock() {
        clockPhase_ = 0.0;
        periodFactor_ = 1.0;
    }

    // Every chord body is struck, each a little differently with Variation: its weight, where it is hit and, for
    // the bodies after the first, up to 40 ms late.
    void strikeAll(int voices) {
        const float position = glides[kPositionParam].current;
        for (int b = 0; b < voices; ++b) {
            float octaves = 0.0f;
            float shift = 0.0f;
            float delay = 0.0f;
            if (variation_ > 0.0f) {
                octaves = (2.0f * noise_.uniform() - 1.0f) * variation_ * 0.5f;
                shift = (2.0f * noise_.uniform() - 1.0f) * variation_ * 15.0f;
                if (b > 0) delay = noise_.uniform() * variation_ * 0.04f;
            }
            Body& body = bodies_[b];
            body.strikeAmp = std::exp2(octaves) * strikeWeight_;
            body.strikePos = std::clamp(position + shift, 0.0f, 100.0f);
            body.strikeDelay = static_cast<int>(delay * sampleRate);
            wake(body);
        }
    }

    void wake(Body& body) {
        if (!body.asleep) return;
        body.asleep = false;
        controlCountdown_ = 0;
    }

    // ---- Continuous exciters ----

    // What a bow, breath or scrape feeds one body this frame: a source for the exciter low-pass, a force
    // straight into the modes and the scale of both.
    struct Drive {
        float scale = 1.0f;
        float source = 0.0f;
        float force = 0.0f;
    };

    Drive excite(Body& body) {
        const float speed = 1.0f + 0.2f * variation_ * body.wander.value;
        const float fade = gateFade_;
        Drive d;
        switch (exciter_) {
            case kBow: {
                // Friction: the bow speed less the body's own response, through a curve that grips at low relative
                // speed and slips above it; a lighter bow (steeper slope) slips sooner.
                d.scale = body.wanderLevel * bowGain_;
                const float v = 0.25f * speed * fade - 0.1f * body.loopSum / d.scale;
                const float x = std::fabs(v / std::max(fade, 1e-6f) * frictionSlope_) + 0.75f;
                const float x2 = x * x;
                d.force = std::min(1.0f, 1.0f / (x2 * x2)) * v;
                // Bow noise.
                d.source = (2.0f * body.rng.uniform() - 1.0f) * 0.0316f * 0.25f * speed * fade * noiseStep_;
                break;
            }
            case kBreath: {
                d.scale = body.wanderLevel * 0.004f;
                const float air = breathGain_ * 2.3874998f * decayNorm_ * airFactor_ * speed *
                                  ((variation_ + 1.0f) * 0.1f * body.flutter.value + 1.0f) * fade * noiseStep_;
                d.source = air * (2.0f * body.rng.uniform() - 1.0f);
                if (jetAmount_ > 0.0f) {
                    // The jet: a cubic that drives the body with its own response until it speaks.
                    const float e = std::clamp(body.loopSum * 0.05f / d.scale, -1.0f, 1.0f);
                    d.force = (e - e * e * e) * jetAmount_ * speed * fade;
                }
                break;
            }
            case kScrape: {
                // Grains at exponential gaps (a Poisson stream); denser grains are smaller, so the power holds.
                // A new Pressure carries the gap under way on at the new rate from where it stands, as the rest
                // of an exponential gap would run at that rate: waited out, a sparse scrape made dense stayed
                // sparse for one old gap, a twentieth of a second on average and often far more.
                if (body.grainPace != scrapeRate_) {
                    if (body.grainPace > 0.0f) body.grainCountdown *= body.grainPace / scrapeRate_;
                    body.grainPace = scrapeRate_;
                }
                body.grainCountdown -= 1.0f;
                if (body.grainCountdown <= 0.0f) {
                    const float rate = scrapeRate_ * speed;
                    const float d1 = body.rng.uniform();
                    body.grainCountdown += -std::log(1.0f - 0.999999f * d1) * sampleRate / rate;
                    const float d2 = body.rng.uniform();
                    const float d3 = body.rng.uniform();
                    d.source = std::sqrt(200.0f / rate) * (d3 < 0.5f ? -1.0f : 1.0f) * (0.3f + 0.7f * d2) * fade *
                               0.129f * decayNorm_ * body.wanderLevel;
                }
                break;
            }
            default: break;
        }
        return d;
    }

    // ---- Control update ----

    // Every 32 frames: the glide, the exciter low-pass, Spread and the placement, then every awake body is
    // retuned, its loop shaped for a bow or breath, and its wanders moved on.
    void controlUpdate(const zel::Layout& layout) {
        const int n = framesSinceControl_;
        framesSinceControl_ = 0;
        const float seconds = static_cast<float>(n) / sampleRate;
        if (glides[kPressureParam].moving() || glides[kDecayParam].moving() || glides[kVariationParam].moving() ||
            glides[kLfeCutParam].moving())
            followControls();

        glidePitch(n);
        pitchHz_ = std::exp2(pitchLog_);
        const float fc =
            zel::clampCutoff(std::exp2(0.08f * glides[kBrightnessParam].current) * pitchHz_, 40.0f, sampleRate);
        exciterCoefs_ = zel::SvfCoefs::fromG(zel::svfG(fc, sampleRate), zel::kButterworthK);

        const int bodyIndex = snap_.getInt(kBodyParam);
        const int voices = voiceCount();
        const ModeSet& set = sets_->set[bodyIndex];
        placeBodies(layout, set, voices);

        const bool continuous = exciter_ != kStrike;
        const float position = glides[kPositionParam].current;
        const modal::Tuning tuning{&set,
                                   fc,
                                   1.0f + glides[kInharmonicParam].current / 400.0f,
                                   -1.5f * glides[kDampingParam].current / 100.0f,
                                   glides[kDecayParam].current,
                                   sampleRate};
        const int chord = snap_.getInt(kChordParam);
        const float detune = glides[kDetuneParam].current;
        float w0[kMaxModes];
        bool haveW0 = false;  // asleep bodies need no weights: an idle instance skips them
        for (int b = 0; b < kBodies; ++b) {
            Body& body = bodies_[b];
            if (body.asleep) continue;
            float wandering[kMaxModes];
            const float* w = w0;
            if (continuous && variation_ > 0.0f) {
                // A held exciter wanders along the body.
                const float p = std::clamp(position + variation_ * 15.0f * body.wander.value, 0.0f, 100.0f);
                modal::positionWeights(set, modal::positionPoint(p), wandering);
                w = wandering;
            } else if (!haveW0) {
                modal::positionWeights(set, modal::positionPoint(position), w0);
                haveW0 = true;
            }
            const float base = pitchHz_ * zel::kChordRatios[chord][b] * std::exp2(zel::kDetuneSign[b] * detune / 12.0f);
            float t60[kMaxModes];
            float h[kMaxModes];
            body.tune(tuning, w, base, t60, h);
            if (continuous) body.shapeLoop(set, kLoopCap[bodyIndex], kLoopGain[bodyIndex], t60, h, seconds);
            body.advanceWanders(seconds, variation_, continuous);
        }
    }

    // The pitch's glide over the n frames since the last control update: by the glide rate, landing on the
    // target.
    void glidePitch(int n) {
        const float step = glideRate_ * static_cast<float>(n);
        const float distance = targetLog_ - pitchLog_;
        if (glideRate_ > 0.0f && step < std::fabs(distance)) {
            pitchLog_ += distance > 0.0f ? step : -step;
        } else {
            pitchLog_ = targetLog_;
        }
    }

    // Every body's modes placed again when that is due; a sleeping body's mode count follows the set at once,
    // as every mode of it is silent.
    void placeBodies(const zel::Layout& layout, const ModeSet& set, int voices) {
        const Placement placement = decidePlacement(snap_.getInt(kBodyParam), snap_.getInt(kFormatParam), voices);
        for (int b = 0; b < kBodies; ++b) {
            Body& body = bodies_[b];
            if (placement.due) {
                body.beginPlacement(placement.crossfade, placement.bodyChanged, fadeStep10ms_);
                body.placeModes(layout, set, lastSpread_, voices, b);
            }
            if (body.asleep) {
                if (body.modeCount > set.count) body.dropModesFrom(set.count);
                body.modeCount = body.wantedCount = set.count;
            }
        }
    }

    struct Placement {
        bool due;
        bool crossfade;    // the layout is the same: move the modes over a crossfade
        bool bodyChanged;  // a new Body or voice count: the slower 10 ms crossfade
    };

    // The modes are placed again when the Body, the voice count, the gliding Spread or the layout changed since
    // they were last placed.
    Placement decidePlacement(int bodyIndex, int format, int voices) {
        const float spread = glides[kSpreadParam].current;
        Placement p{false, false, false};
        if (bodyIndex == lastBody_ && voices == lastVoices_) {
            if (spread == lastSpread_ && format == lastFormat_) return p;
        } else {
            p.bodyChanged = true;
        }
        p.due = true;
        p.crossfade = format == lastFormat_;
        lastFormat_ = format;
        lastVoices_ = voices;
        lastSpread_ = spread;
        lastBody_ = bodyIndex;
        return p;
    }

    const modal::ModeSets* sets_;
    Body bodies_[kBodies]{};
    zel::Snapshot<kNumParams> snap_{};
    int exciter_ = kStrike;  // the block's Exciter, Clock and Gate, read every frame
    float clockHz_ = 0.0f;
    bool gateOpen_ = true;
    zel::Xorshift32 noise_;  // the Clock's period and the strikes' variation
    float lastTrigger_ = 0.0f;
    bool strikePending_ = false;
    double clockPhase_ = 0.0;
    double periodFactor_ = 1.0;
    float gateFade_ = 0.0f;
    int controlCountdown_ = 0;
    int framesSinceControl_ = 0;
    bool exciting_ = false;
    float pitchLog_ = 0.0f;
    float targetLog_ = 0.0f;
    float glideRate_ = 0.0f;  // log2 hertz per frame
    float glideMs_ = 0.0f;
    float pitchHz_ = 0.0f;
    zel::SvfCoefs exciterCoefs_{};
    float attackStep_ = 0.0f;
    float releaseStep_ = 0.0f;
    float breathGain_ = 0.0f;
    float decayNorm_ = 0.0f;
    float frictionSlope_ = 0.0f;
    float strikeWeight_ = 0.0f;
    float jetAmount_ = 0.0f;
    float scrapeRate_ = 0.0f;
    float variation_ = 0.0f;
    zel::SvfCoefs lfeCoefs_{};
    float fadeStep10ms_ = 0.0f;
    int lastBody_ = -1;
    int lastFormat_ = -1;
    int lastVoices_ = -1;
    float lastSpread_ = -1.0f;  // the Spread the modes were last placed for
    float dcR_ = 0.0f;
    float bowGain_ = 0.0f;
    float airFactor_ = 0.0f;
    zel::LfeSend lfe_;
    // The modes add up what drives them sample by sample, so at a higher rate every sample must move them less:
    // a force by the length of the sample, noise (which adds up in power) by its square root. Strikes and
    // scrape grains are single pulses, whatever the rate. At 48 kHz both factors are 1.
    const float forceStep_ = zel::kCalibrationRate / sampleRate;
    const float noiseStep_ = std::sqrt(forceStep_);
};

}  // namespace

ZEL_EXPORT_PLUGIN(Modal)
