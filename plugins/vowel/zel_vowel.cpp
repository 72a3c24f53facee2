// ZEL Vowel: a small choir singing vowels. Up to four voices, each a line of a chord, are each sung by up to
// three singers; every singer reads a band-limited glottal pulse (brightness set by Effort) and adds gated
// breath noise. A voice's sum goes through its own vocal tract (an Air shelf, five formant resonators and three
// Air peaks) and a level normaliser keeps every voice at one loudness whatever the vowel, pitch and pulse. The
// voices stand on an arc in front of the listener, panned onto the layout Format names and folded to the mix;
// a Format change crossfades the two layouts over one block.
//
// The slow work (smoothing, glides, vibrato, formant coefficients, normalisation, panning) runs in a control
// tick every 16 samples; the sample loop only interpolates, reads tables and runs the filters.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "formants.h"
#include "glottal.h"
#include "normaliser.h"
#include "params.h"
#include "source.h"
#include "voice.h"
#include "zel_fmod_plugin.h"

namespace {

using namespace zel::vowel;

class Vowel : public zel::Generator<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Vowel";
    static constexpr const char* kPath = "plugins/vowel/zel_vowel";
    static constexpr unsigned kVersion = 0x00010001;

    // The level and the send glide over the block and are read every sample. The controls of the voice glide
    // over 150 ms and are read by the control tick: a vowel, a shift or a pulse moved at once settles in about
    // the time a singer takes to change it.
    // The pitch and the chord's detune move through the choir's own portamento (Glide), the vibrato's rate only
    // turns its phase faster, the gate is a threshold and Glide, Attack and Release are times: they switch.
    static constexpr float kVoiceGlideMs = 150.0f;
    static constexpr zel::Param kParams[] = {
        zel::floatParam("Fundamental", "Hz", {30.0f, 1500.0f, 220.0f},
                        zel::switchAt(1000.0f, "%.1f Hz", zel::times("%.3f kHz", 0.001)),
                        "The sung pitch of voice 1, as the Pulsar's Fundamental. 30 to 1500 Hz. Default = 220")
            .mapped(kFundValues, kFundPositions)
            .switched(),
        zel::scaleParam(0, "Snaps Fundamental to a scale in Key before the glide, so an automated sweep sings "
                           "notes. Free = off. Default = Free"),
        zel::keyParam(0, "Root of Scale. Default = C"),
        zel::glideParam(250.0f, "Portamento: the time constant with which the pitch, and the voices of a new Chord, "
                                "move to a new value (most of the way in Glide, all of it in about 3 x Glide). 0 to "
                                "5000 ms. Default = 250")
            .switched(),
        zel::floatParam("Vowel", "%", {0.0f, 100.0f, 50.0f}, showVowel,
                        "The vowel: u at 0, o at 25, a at 50, e at 75, i at 100, morphing between neighbours, dark "
                        "to bright. Default = 50")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::percentParam("Vowel Drift", 20.0f,
                          "Each voice's vowel wanders slowly on its own (a new place every 4 to 9 s); 100 wanders one "
                          "vowel either way. Default = 20")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::intParam("Part", 1, kPartNames,
                      "The choir part whose formants the voices sing; Mixed gives the voices Bass, Tenor, Alto, "
                      "Soprano from the lowest pitch up. A change glides over 400 ms. Default = Alto"),
        zel::floatParam("Formant Shift", "st", {-12.0f, 12.0f, 0.0f}, "%+.1f st",
                        "Moves all five formants: below 0 a larger throat, above 0 a smaller one; the pitch is "
                        "untouched. -12 to 12 st. Default = 0")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::percentParam("Focus", 50.0f,
                          "The formants' bandwidths: 50 as tabled, 0 four times wider (soft), 100 a quarter as wide "
                          "(ringing, glassy). Default = 50")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::percentParam("Effort", 50.0f,
                          "The glottal pulse: 0 lax (dark, soft), 50 modal, 100 pressed (bright, edged). Moves "
                          "brightness, not loudness. Default = 50")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::percentParam("Breath", 15.0f,
                          "Breath noise against the pulse, equal power: 0 a clean tone, 100 a whispered choir with no "
                          "pitch. Default = 15")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::floatParam("Vib Depth", "st", {0.0f, 2.0f, 0.2f}, "%.2f st",
                        "Vibrato extent either way; it fades in over 800 ms when the gate opens from silence. 0 to "
                        "2 st. Default = 0.2")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::floatParam("Vib Rate", "Hz", {0.1f, 9.0f, 4.8f}, "%.2f Hz",
                        "Vibrato rate; each singer runs within 6 % of it at its own phase. 0.1 to 9 Hz. Default = "
                        "4.8")
            .mapped(kVibRateValues, kVibRatePositions)
            .switched(),
        zel::intParam("Voices", 2, kVoicesNames,
                      "Voices, each a line of the chord with its own place, vowel wander and formant bank; an added "
                      "voice fades in over 300 ms and the level holds. Default = 3"),
        zel::chordParam(0, "Intervals of voices 2 to 4, the Pulsar's. Default = Unison"),
        zel::detuneParam(0.1f, "Per-voice detune for slow beating: voice 2 up, 3 down, 4 half up. 0 to 1 st. "
                               "Default = 0.1")
            .switched(),
        zel::percentParam("Ensemble", 40.0f,
                          "Singers per voice: 0 one, 100 three, spread up to 15 cents with their own vibrato; the "
                          "level holds. Default = 40")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::gateParam("The choir sings while this is 0.5 or above; automate it for phrases. Default = 1").switched(),
        zel::attackParam(1500.0f, "Fade in when the gate opens. 0 to 10000 ms. Default = 1500").switched(),
        zel::releaseParam(2500.0f, "Fade out when the gate closes. 0 to 10000 ms. Default = 2500").switched(),
        zel::percentParam("Spread", 50.0f,
                          "The voices stand evenly across an arc of Spread x 90 degrees either side of the front: 100 "
                          "is hard left and right. Default = 50")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
        zel::levelParam(-12.0f, "0 dB is about -12 dBFS RMS for the default sound, whatever the number of voices. "
                                "-60 to 12 dB. Default = -12")
            .glides(zel::GlideIn::gain),
        zel::formatParam("The field rendered, folded to the project's format. Default = Stereo"),
        zel::lfeLevelParam("Send to the .1 channel below 80 Hz (5.1 and 7.1 only): a bass choir's fundamentals. "
                           "Default = 0")
            .glides(),
        zel::percentParam("Air", 50.0f,
                          "Opens the voice above 2 kHz: the tract's higher resonances (a lift from 2.5 kHz, three "
                          "peaks above F5) and a whisper's hiss. 0 the bare cascade, dark; 100 brightest. The level "
                          "holds. Default = 50")
            .glides(zel::GlideIn::value, kVoiceGlideMs),
    };

    // The glottal bank is the library's, built by the first create; a create that cannot get the scratch to
    // build it fails.
    explicit Vowel(FMOD_DSP_STATE* s)
        : Generator(s, kParams), bank_(sharedGlottalBank(s, kPath)), logs_(&FormantLogs::shared()) {}

    bool allocated() const { return bank_ != nullptr; }

    void resetMixerState() {
        s_ = takeSnapshot();
        rootLog_ = rootLog();
        vibProgress_ = 0.0f;
        vibFade_ = 0.0f;
        env_ = 0.0f;
        gateWasOpen_ = false;
        tickCount_ = 0;
        tickLeft_ = 0;  // the first sample runs a control tick
        voiceNorm_ = 1.0f / std::sqrt(static_cast<float>(voiceCount()));
        renderedFormat_ = format();  // a reset never crossfades
        oldLayout_ = nullptr;
        airPeaksOn_ = false;
        lfe_.reset();
        lfeCoefs_ = zel::LfeSend::coefs(80.0f, sampleRate);
        breathC_ = zel::lowpassCoef(200.0f, sampleRate);
        // Applied once per 16-sample tick: time constants of 50, 100 and 30 ms, linear ramps over 400, 300
        // and 800 ms.
        smoothC_ = 1.0f - std::exp(-48.0f / (0.15f * sampleRate));
        panC_ = 1.0f - std::exp(-48.0f / (0.3f * sampleRate));
        riseC_ = 1.0f - std::exp(-16.0f / (0.03f * sampleRate));
        partStep_ = 16.0f / (0.4f * sampleRate);
        fadeStep_ = 16.0f / (0.3f * sampleRate);
        vibStep_ = 16.0f / (0.8f * sampleRate);
        tracts_ = Tracts{};
        breathFor_ = openPhaseFor_ = airFor_ = shiftFor_ = focusFor_ = std::nanf("");  // the first tick computes
        mipOffset_ = std::log2(512.0f / (0.45f * sampleRate));
        for (int v = 0; v < kMaxVoices; ++v) resetVoice(v);
        assignParts();
        for (Voice& voice : voices_)
            for (int q = 0; q < kParts; ++q) voice.partWeights[q] = q == voice.part ? 1.0f : 0.0f;
    }

    void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec) {
        beginBlock();
        // A choir hushed as the block starts holds its breath throughout it, and has no old layout to fade out.
        hushedBlock_ = hushed();
        if (hushedBlock_) renderedFormat_ = format();
        const zel::Layout& layout = zel::layoutFor(format());
        if (format() == renderedFormat_) {
            zel::renderFolded(out, frames, outChannels, spec, layout, *this);
        } else {
            crossfade(out, frames, outChannels, spec, layout);
        }
        // The summed choir may pass full scale after the fold; it is limited softly at 4.
        zel::softClipAt(out, static_cast<std::size_t>(frames) * static_cast<std::size_t>(outChannels), 4.0f);
    }

    // A block of the hushed choir with its controls still (those its quiet ticks read) rests: the glue writes
    // its silence and steps its glides.
    bool resting() const {
        const Snapshot s = takeSnapshot();
        return !(s.get(kGateParam) >= 0.5f) && silent() && !glides[kEnsembleParam].moving() &&
               !glides[kSpreadParam].moving();
    }
    void rest(unsigned frames) {
        beginBlock();
        holdBreath(frames, false);
    }

    // The folding loop's hook: one chunk of the layout, no second layout.
    void render(float* out, int frames, int, const zel::Layout& layout) {
        renderVoices(out, frames, layout, nullptr, nullptr);
    }

private:
    static constexpr float kLevelCalibration = 1.78f;

    using Snapshot = zel::Snapshot<kNumParams>;

    int voiceCount() const { return s_.getInt(kVoicesParam) + 1; }
    int format() const { return s_.getInt(kFormatParam); }
    float rootLog() const {
        return zel::rootLogFor(s_.get(kFundamentalParam), s_.getInt(kScaleParam), s_.getInt(kKeyParam));
    }

    float chordLogTarget(int v) const {
        return std::log2(zel::kChordRatios[s_.getInt(kChordParam)][v]) +
               zel::kDetuneSign[v] * s_.get(kDetuneParam) / 12.0f;
    }

    // ---- Block step ----

    // Once the gate has closed and the release and the LFE send have died away, nothing reaches the output:
    // the choir holds its breath. Its voices stop singing where they are (phases, breath, tracts and gains
    // wait) and only their slow motions go on, in quiet ticks, until the gate opens again.
    bool silent() const {
        return env_ <= 0.0f && lfe_.first.ic1eq == 0.0f && lfe_.first.ic2eq == 0.0f && lfe_.second.ic1eq == 0.0f &&
               lfe_.second.ic2eq == 0.0f;
    }
    bool hushed() const { return !gateOpen_ && silent(); }

    // The quiet ticks of a hushed block, each in its place; `stepGlides` steps the glides between them as the
    // sample loop would (the glue has stepped them for a block at rest).
    void holdBreath(unsigned frames, bool stepGlides) {
        for (unsigned n = 0; n < frames;) {
            if (tickLeft_ == 0) {
                quietTick();
                tickLeft_ = kTick;
            }
            const int count = static_cast<int>(std::min(static_cast<unsigned>(tickLeft_), frames - n));
            if (stepGlides)
                glides.skip(count);
            tickLeft_ -= count;
            n += static_cast<unsigned>(count);
        }
        renderedFormat_ = format();
        oldLayout_ = nullptr;
    }

    void beginBlock() {
        s_ = takeSnapshot();
        glideC_ = zel::glideCoef(s_.get(kGlideParam), static_cast<float>(kTick), sampleRate);
        attackStep_ = zel::attackGateStep(s_.get(kAttackParam), sampleRate);
        releaseStep_ = zel::releaseGateStep(s_.get(kReleaseParam), sampleRate);
        onsetStep_ = 1.0f / (sampleRate * 0.005f);
        rootTarget_ = rootLog();
        gateOpen_ = s_.get(kGateParam) >= 0.5f;
        // The vibrato fades in afresh only when the gate opens from silence.
        if (gateOpen_ && !gateWasOpen_ && env_ <= 0.0f) vibProgress_ = 0.0f;
        gateWasOpen_ = gateOpen_;
        for (int v = 0; v < kMaxVoices; ++v) voices_[v].chordLogTarget = chordLogTarget(v);
        assignParts();
    }

    // Every voice sings the chosen part; Mixed gives Bass to the lowest line, then Tenor, Alto and Soprano.
    void assignParts() {
        const int part = s_.getInt(kPartParam);
        if (part != kMixed) {
            for (Voice& voice : voices_) voice.part = part;
            return;
        }
        const int voices = voiceCount();
        for (int i = 0; i < voices; ++i) {
            int lower = 0;
            for (int j = 0; j < voices; ++j) {
                const float a = voices_[j].chordLogTarget;
                const float b = voices_[i].chordLogTarget;
                if (a < b || (a == b && j < i)) ++lower;
            }
            voices_[i].part = 3 - lower;
        }
    }

    // ---- Format crossfade ----

    // One block in which the voices sound in both layouts, the old folded mix fading out linearly and the new
    // one fading in, the new alone at the block's last frame.
    void crossfade(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec,
                   const zel::Layout& layout) {
        const zel::Layout& old = zel::layoutFor(renderedFormat_);
        zel::buildFold(spec, layout, foldNew_);
        zel::buildFold(spec, old, foldOld_);
        // Both layouts' gains from where every voice stands now: the voice ticks keep them up to date from
        // here, but the samples before the block's first tick would otherwise pan the old layout with gains of
        // an earlier change (or none) and the new one with the old layout's gains.
        for (Voice& voice : voices_) {
            if (!voice.active) continue;
            zel::panToLayout(layout, voice.azimuth, voice.gainsNew);
            zel::panToLayout(old, voice.azimuth, voice.gainsOld);
            voice.pannedAzimuth = voice.azimuth;
            voice.pannedLayout = &layout;
        }
        const int audible = std::min(outChannels, std::min(spec.channels, zel::kMaxOutputChannels));
        const int newChannels = layout.channels;
        const int oldChannels = old.channels;
        const std::size_t stride = static_cast<std::size_t>(outChannels);
        const float inverse = frames > 0 ? 1.0f / static_cast<float>(frames) : 0.0f;
        for (unsigned start = 0; start < frames;) {
            const int chunk = static_cast<int>(std::min(frames - start, static_cast<unsigned>(zel::kRenderChunk)));
            renderVoices(scratchNew_, chunk, layout, scratchOld_, &old);
            float* dst = out + static_cast<std::size_t>(start) * stride;
            for (int f = 0; f < chunk; ++f, dst += stride) {
                const float g = static_cast<float>(start + static_cast<unsigned>(f) + 1u) * inverse;
                int k = 0;
                for (; k < audible; ++k) {
                    const float a = zel::foldedSample(foldNew_, k, scratchNew_ + f * newChannels, newChannels);
                    const float b = zel::foldedSample(foldOld_, k, scratchOld_ + f * oldChannels, oldChannels);
                    dst[k] = (1.0f - g) * b + g * a;
                }
                for (; k < outChannels; ++k) dst[k] = 0.0f;
            }
            start += static_cast<unsigned>(chunk);
        }
        renderedFormat_ = format();
    }

    // ---- Sample loop ----

    // Renders in segments that never cross a control tick: each voice's singers fill the segment with their
    // source first, then the four tracts run side by side over it, then the envelope, panning and output.
    ZEL_WIDE_LOOPS void renderVoices(float* out, int frames, const zel::Layout& layout, float* outOld,
                                     const zel::Layout* layoutOld) {
        layout_ = &layout;
        oldLayout_ = layoutOld;
        const int newChannels = layout.channels;
        const int oldChannels = layoutOld ? layoutOld->channels : 0;
        const bool lfeOn = layout.lfeIndex >= 0 || (layoutOld && layoutOld->lfeIndex >= 0);
        if (hushedBlock_) {
            holdBreath(static_cast<unsigned>(frames), true);
            std::fill_n(out, static_cast<std::size_t>(frames) * static_cast<std::size_t>(newChannels), 0.0f);
            return;
        }
        for (int n = 0; n < frames;) {
            if (tickLeft_ == 0) {
                controlTick();
                tickLeft_ = kTick;
            }
            const int first = kTick - tickLeft_;  // the segment's first sample within the tick
            const int count = std::min(tickLeft_, frames - n);
            Tracts::Sample source[kTick] = {};
            source_.law = SourceLaw{ensembleSm_, openPhase_, closedDepth_, breathC_, onsetStep_};
            source_.sing(voices_, first, count, source);

            Tracts::Sample sung[kTick];
            tracts_.run(source, sung, count);

            float level[kTick];
            float lfe[kTick];
            float env[kTick];
            for (int j = 0; j < count; ++j) {
                level[j] = glides[kLevelParam].next() * kLevelCalibration;
                lfe[j] = glides[kLfeLevelParam].next() * 0.01f;
                const float g = gateOpen_ ? 1.0f : 0.0f;
                if (g > env_) {
                    const float up = env_ + attackStep_;
                    env_ = up < g ? up : g;
                } else if (g < env_) {
                    const float down = env_ - releaseStep_;
                    env_ = down > g ? down : g;
                }
                env[j] = env_;
            }
            ChoirMix mix;
            mixVoices(voices_, sung, env, count, newChannels, oldChannels, mix);
            float lfeValue[kTick] = {};
            if (lfeOn)
                for (int j = 0; j < count; ++j)
                    lfeValue[j] = lfe_.send(zel::softClip(mix.mono[j / 4][j % 4] * voiceNorm_) * level[j], lfeCoefs_,
                                            lfe[j], 0.7f);
            for (int j = 0; j < count; j += 4) {
                const int four = std::min(4, count - j);
                const Tracts::Sample levels = zel::loadLanes(level + j, four);
                writeFrames(out + (n + j) * newChannels, mix.accNew[j / 4], layout, levels, lfeValue + j, four);
                if (layoutOld)
                    writeFrames(outOld + (n + j) * oldChannels, mix.accOld[j / 4], *layoutOld, levels, lfeValue + j,
                                four);
            }
            n += count;
            stepVoiceGlides(count);
            tickLeft_ -= count;
        }
        oldLayout_ = nullptr;
    }

    // The voice's controls are read by the control tick alone, so they take a segment's steps at its end.
    void stepVoiceGlides(int count) {
        for (int param : glides)
            if (param != kLevelParam && param != kLfeLevelParam) glides[param].skip(count);
    }

    // Up to four frames, each channel of the summed choir limited at 1 before Level scales it, and the LFE
    // channel given the send.
    void writeFrames(float* out, const Tracts::Sample (&acc)[zel::kMaxLayoutChannels], const zel::Layout& layout,
                     Tracts::Sample level, const float* lfeValue, int frames) const {
        Tracts::Sample y[zel::kMaxLayoutChannels];
        for (int c = 0; c < layout.channels; ++c) y[c] = zel::softClip(acc[c] * voiceNorm_) * level;
        zel::storeFrames(out, y, layout.channels, frames);
        for (int k = 0; k < frames; ++k) zel::LfeSend::write(out + k * layout.channels, layout.lfeIndex, lfeValue[k]);
    }

    // ---- Control tick ----

    ZEL_WIDE_LOOPS void controlTick() {
        vowelSm_ = glides[kVowelParam].current;
        driftSm_ = glides[kDriftParam].current * 0.01f;
        shiftSm_ = glides[kShiftParam].current;
        focusSm_ = glides[kFocusParam].current;
        effortSm_ = glides[kEffortParam].current;
        breathSm_ = glides[kBreathParam].current;
        vibDepthSm_ = glides[kVibDepthParam].current;
        ensembleSm_ = glides[kEnsembleParam].current * 0.01f;
        spreadSm_ = glides[kSpreadParam].current * 0.01f;
        airSm_ = glides[kAirParam].current * 0.01f;
        rootLog_ += (rootTarget_ - rootLog_) * glideC_;

        if (gateOpen_) vibProgress_ = std::fmin(1.0f, vibProgress_ + vibStep_);
        vibFade_ = 0.5f - 0.5f * std::cos(kPi * vibProgress_);

        shape_ = chooseShape(*bank_, effortSm_);
        openPhase_ = shape_.openPhase;
        // The Air and breath laws and the peaks' ratios change only while their controls glide.
        if (breathSm_ != breathFor_ || openPhase_ != openPhaseFor_) {
            breathFor_ = breathSm_;
            openPhaseFor_ = openPhase_;
            breathLaw();
        }
        if (airSm_ != airFor_ || shiftSm_ != shiftFor_) {
            airFor_ = airSm_;
            shiftFor_ = shiftSm_;
            air_.set(airSm_, shiftSm_, sampleRate);
            peakShift_ = std::exp2(shiftSm_ / 12.0f);
        }
        if (focusSm_ != focusFor_) {
            focusFor_ = focusSm_;
            peakWiden_ = std::exp2((50.0f - focusSm_) / 25.0f);
        }
        if (air_.peakGain <= 1e-5f && airPeaksOn_)
            for (int v = 0; v < kMaxVoices; ++v) tracts_.clearPeaks(v);
        airPeaksOn_ = air_.peakGain > 1e-5f;
        tracts_.setAir(air_, airPeaksOn_);
        powers_.update(*bank_, shape_);

        bool tuned[kMaxVoices] = {};
        presentVoices([this, &tuned](Voice& voice, int v) {
            voiceTick(voice, v);
            tuned[v] = true;
        });
        tuneTracts(tuned);
        tracts_.guard(zel::maskAt<Tracts::Sample>(tuned));
        float decay[kMaxVoices];
        for (int v = 0; v < kMaxVoices; ++v) decay[v] = voices_[v].active ? voices_[v].stateDecay : 1.0f;
        tracts_.setDecays(decay);
        tracts_.flush();
    }

    // A control tick of the hushed choir: only what goes on moving while nothing sounds (the pitch's glide, the
    // voices' presence, place and part, their vowel wander, their singers' vibratos and pitch wanders). What only
    // shapes the sound (formants, tables, normalisation, panning gains) waits for the next tick that sings.
    void quietTick() {
        ensembleSm_ = glides[kEnsembleParam].current * 0.01f;
        spreadSm_ = glides[kSpreadParam].current * 0.01f;
        rootLog_ += (rootTarget_ - rootLog_) * glideC_;
        presentVoices([this](Voice& voice, int v) {
            const float dt = static_cast<float>(kTick) / sampleRate;
            moveVoice(voice, v, dt);
            for (int s = 0; s < kSingers; ++s) moveSinger(voice.singers[s], s, ensembleSm_, s_.get(kVibRateParam), dt);
        });
    }

    // Each voice's presence steps towards Voices (300 ms either way): a voice faded out is switched off, one
    // fading in switched on, and tick(voice, v) runs for every voice present. Their presences set the choir's
    // normalisation.
    template <class Tick>
    void presentVoices(Tick&& tick) {
        float power = 0.0f;
        const int voices = voiceCount();
        for (int v = 0; v < kMaxVoices; ++v) {
            Voice& voice = voices_[v];
            const float target = v < voices ? 1.0f : 0.0f;
            voice.fade = voice.fade < target ? zel::lesser(voice.fade + fadeStep_, target)
                                             : zel::greater(voice.fade - fadeStep_, target);
            if (voice.fade <= 0.0f && target == 0.0f) {
                if (voice.active) switchOff(voice, v);
                continue;
            }
            if (!voice.active) switchOn(voice, v);
            power += voice.fade * voice.fade;
            tick(voice, v);
        }
        voiceNorm_ = 1.0f / std::sqrt(zel::greater(1.0f, power));
        ++tickCount_;
    }

    // Equal power between pulse and breath; in the closed phase the breath plays at 0.2 + 0.8 b of its open
    // level, and noiseNorm undoes the gated noise's mean power.
    void breathLaw() {
        float b = breathSm_ * 0.01f;
        b = b < 0.0f ? 0.0f : (b > 1.0f ? 1.0f : b);
        pulseMix_ = b >= 1.0f ? 0.0f : std::cos(b * kPi * 0.5f);
        noiseMix_ = b <= 0.0f ? 0.0f : std::sin(b * kPi * 0.5f);
        closedDepth_ = (1.0f - b) * 0.8f;
        const float open = 1.0f - closedDepth_;
        noiseNorm_ = 1.0f / std::sqrt((1.0f - openPhase_) * open * open + openPhase_);
    }

    void switchOff(Voice& voice, int v) {
        voice.active = false;
        tracts_.clear(v);
        for (Singer& singer : voice.singers) {
            singer.breathLow = 0.0f;
            singer.active = false;
        }
    }

    // A voice comes in at its chord offset, part and place at once, and is normalised on its first tick.
    void switchOn(Voice& voice, int v) {
        voice.chordLog = voice.chordLogTarget;
        voice.active = true;
        voice.firstTick = true;
        voice.onset = 0.0f;
        voice.stateDecay = 1.0f;
        for (int q = 0; q < kParts; ++q) voice.partWeights[q] = q == voice.part ? 1.0f : 0.0f;
        voice.azimuth = kSlots[voiceCount() - 1][v] * spreadSm_ * 90.0f;
    }

    // What a voice moves at every tick, heard or not: the chord's glide and the smoothed pitch, the part
    // crossfade, the vowel wander and the place on the arc. Returns the pitch, in log2 hertz.
    float moveVoice(Voice& voice, int v, float dt) {
        voice.chordLog += (voice.chordLogTarget - voice.chordLog) * glideC_;
        const float pitchLog = rootLog_ + voice.chordLog;
        voice.logF0Sm = voice.firstTick ? pitchLog : voice.logF0Sm + (pitchLog - voice.logF0Sm) * smoothC_;
        stepPartWeights(voice, partStep_);
        moveDrift(voice, dt);
        const int voices = voiceCount();
        const float target = v < voices ? kSlots[voices - 1][v] * spreadSm_ * 90.0f : voice.azimuth;
        voice.azimuth += (target - voice.azimuth) * panC_;
        return pitchLog;
    }

    ZEL_WIDE_LOOPS void voiceTick(Voice& voice, int v) {
        const bool first = voice.firstTick;
        const float dt = static_cast<float>(kTick) / sampleRate;

        const float pitchLog = moveVoice(voice, v, dt);
        const float p = voice.pitch.of(pitchLog);
        voice.f0 = p < 5.0f ? 5.0f : zel::lesser(0.2f * sampleRate, p);
        const float position = driftedVowel(voice, vowelSm_, driftSm_);

        for (int s = 0; s < kSingers; ++s) updateSinger(voice.singers[s], s, pitchLog, dt);
        // The formants are tuned to the highest singer's present pitch.
        float m = voice.singers[1].incEnd;
        for (int s = 0; s < kSingers; s += 2)
            if (voice.singers[s].active && voice.singers[s].incEnd > m) m = voice.singers[s].incEnd;
        const float ft = m * sampleRate / voice.f0 * voice.pitchSm.of(voice.logF0Sm);

        blendFormants(*logs_, voice.partWeights, zel::lesser(zel::greater(position, 0.0f), 100.0f), shiftSm_, focusSm_,
                      voice.freq, voice.bw);
        tuneFormants(voice.freq, voice.bw, ft, pulseMix_, sampleRate, voice.tunedFreq, voice.tunedBw);
        placePeaks(voice.tunedFreq[4], peakShift_, peakWiden_, sampleRate, voice.airFreq, voice.airBw);

        // Each voice renormalises at least every eighth tick (the four staggered by two) and at once when what
        // it sings has moved audibly.
        const NormaliserInputs in{&air_,     airPeaksOn_, &powers_,    effortSm_, vibFade_ * vibDepthSm_,
                                  pulseMix_, noiseMix_,   noiseNorm_, ensembleSm_, riseC_, sampleRate};
        if (first || (2u * static_cast<uint32_t>(v) + tickCount_) % 8u == 0u || changedSinceNormalised(voice, in))
            normalise(voice, in);
        updateGains(voice, first, in);

        if (voice.azimuth != voice.pannedAzimuth || layout_ != voice.pannedLayout) {
            zel::panToLayout(*layout_, voice.azimuth, voice.gainsNew);
            voice.pannedAzimuth = voice.azimuth;
            voice.pannedLayout = layout_;
        }
        if (oldLayout_) zel::panToLayout(*oldLayout_, voice.azimuth, voice.gainsOld);

    }

    // The tracts' resonances where the voices that ticked have tuned them, all voices at once.
    ZEL_WIDE_LOOPS void tuneTracts(const bool (&tuned)[kMaxVoices]) {
        using Sample = Tracts::Sample;
        Sample freq[kFormants], bw[kFormants], peakFreq[kAirPeaks], peakBw[kAirPeaks];
        for (int v = 0; v < kMaxVoices; ++v) {
            const Voice& voice = voices_[v];
            for (int n = 0; n < kFormants; ++n) {
                freq[n][v] = voice.tunedFreq[n];
                bw[n][v] = voice.tunedBw[n];
            }
            for (int j = 0; j < kAirPeaks; ++j) {
                peakFreq[j][v] = voice.airFreq[j];
                peakBw[j][v] = voice.airBw[j];
            }
        }
        const zel::LaneMask mask = zel::maskAt<Sample>(tuned);
        tracts_.setFormants(freq, bw, mask, sampleRate);
        tracts_.setPeaks(peakFreq, peakBw, mask, sampleRate);
    }

    // A singer's pitch for the coming tick: its place in the ensemble (the outer two 15 cents either side times
    // Ensemble), a wander of up to 3 cents and the vibrato, then the tables for that pitch.
    ZEL_WIDE_LOOPS void updateSinger(Singer& singer, int s, float pitchLog, float dt) {
        const double vibPhase = singer.vibPhase;
        if (!moveSinger(singer, s, ensembleSm_, s_.get(kVibRateParam), dt)) return;
        const float w = s == 1 ? 1.0f : ensembleSm_;
        const float a = singer.wander[0].value();
        const float c = singer.wander[2].value() * 0.4f + singer.wander[1].value() * 0.6f;
        const float vib =
            vibFade_ * vibDepthSm_ * (1.0f + 0.2f * a) * std::sin(6.2831855f * static_cast<float>(vibPhase));
        float log2F = (static_cast<float>(s - 1) * w * 15.0f + c * 3.0f) / 1200.0f + pitchLog + vib / 12.0f;
        float f = std::exp2(log2F);
        if (f < 5.0f || f > 0.2f * sampleRate) {
            f = f < 5.0f ? 5.0f : 0.2f * sampleRate;
            log2F = std::log2(f);
        }
        if (!singer.active) {
            // A singer coming in starts at its pitch without a ramp; its phase goes on from where it stopped.
            singer.incEnd = f / sampleRate;
            singer.active = true;
        }
        singer.incStart = singer.incEnd;
        singer.incEnd = f / sampleRate;
        pickTables(*bank_, shape_, log2F, mipOffset_, singer.pick);
    }

    // ---- Reset of the voices, with their seeds ----

    void resetVoice(int v) {
        Voice& voice = voices_[v];
        voice = Voice{};
        voice.chordLog = voice.chordLogTarget = chordLogTarget(v);
        voice.fade = v < voiceCount() ? 1.0f : 0.0f;
        const uint32_t id = static_cast<uint32_t>(v) * kGolden;
        voice.rng.seed(zel::lowbias32(id + 0x9504EA1Du));
        voice.driftTo = voice.rng.bipolar();
        voice.driftPeriod = 4.0f + 5.0f * voice.rng.uniform();
        voice.azimuth = kSlots[voiceCount() - 1][v] * glides[kSpreadParam].current * 0.01f * 90.0f;
        tracts_.clear(v);
        for (int s = 0; s < kSingers; ++s) seedSinger(voice.singers[s], v, s);
    }

    const GlottalBank* bank_;
    const FormantLogs* logs_;
    Snapshot s_{};  // the switched parameters as this block reads them
    Voice voices_[kMaxVoices];

    float rootLog_ = 0.0f;
    float rootTarget_ = 0.0f;
    // The glided controls as the control tick reads them.
    float vowelSm_ = 0.0f, driftSm_ = 0.0f, shiftSm_ = 0.0f, focusSm_ = 0.0f, effortSm_ = 0.0f, breathSm_ = 0.0f,
          vibDepthSm_ = 0.0f, ensembleSm_ = 0.0f, spreadSm_ = 0.0f, airSm_ = 0.0f;
    float vibProgress_ = 0.0f;
    float vibFade_ = 0.0f;
    float env_ = 0.0f;
    bool gateOpen_ = false;
    bool hushedBlock_ = false;  // the block began hushed: its voices wait, their slow motions go on
    bool gateWasOpen_ = false;

    ShapeChoice shape_{};
    float openPhase_ = 0.0f;
    float pulseMix_ = 1.0f, noiseMix_ = 0.0f, closedDepth_ = 0.0f, noiseNorm_ = 1.0f;
    AirStage air_{};
    bool airPeaksOn_ = false;
    float peakShift_ = 1.0f, peakWiden_ = 1.0f;
    // The smoothed values the breath law, the Air stage and the peaks' width were last computed from.
    float breathFor_ = 0.0f, openPhaseFor_ = 0.0f, airFor_ = 0.0f, shiftFor_ = 0.0f, focusFor_ = 0.0f;
    float mipOffset_ = 0.0f;
    HarmonicPowers powers_{};
    Tracts tracts_{};
    float voiceNorm_ = 1.0f;

    float glideC_ = 1.0f, attackStep_ = 1.0f, releaseStep_ = 1.0f, onsetStep_ = 1.0f, smoothC_ = 1.0f, panC_ = 1.0f,
          riseC_ = 1.0f, partStep_ = 1.0f, fadeStep_ = 1.0f, vibStep_ = 1.0f;
    float breathC_ = 1.0f;
    zel::SvfCoefs lfeCoefs_{};

    uint32_t tickCount_ = 0;
    int tickLeft_ = 0;
    int renderedFormat_ = 1;
    const zel::Layout* layout_ = &zel::layoutFor(1);
    const zel::Layout* oldLayout_ = nullptr;

    ChoirSource source_{};
    zel::Fold foldNew_{};
    zel::Fold foldOld_{};
    float scratchNew_[zel::kRenderChunk * zel::kMaxLayoutChannels] = {};
    float scratchOld_[zel::kRenderChunk * zel::kMaxLayoutChannels] = {};
    zel::LfeSend lfe_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(Vowel)
