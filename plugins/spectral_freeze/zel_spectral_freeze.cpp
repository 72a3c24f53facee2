// ZEL Spectral Freeze: captures the input's spectrum when Freeze goes on (or Freeze Amount rises from 0),
// averages it over the Capture time and resynthesises it as a held pad: its peaks advance at their captured
// frequencies (transposed by Pitch), the bins around each peak stay phase-locked to it, and Drift lets phases
// and amplitudes wander so the pad breathes. Tilt, Low Cut and High Cut shape it per bin; Blend adds the live
// spectrum through the same engine. The wet path lags the input by one frame (4096 samples at 48 kHz, as long
// at every rate); the dry path does not.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kFreezeParam,
    kCaptureParam,
    kFadeParam,
    kDriftParam,
    kPitchParam,
    kTiltParam,
    kLowCutParam,
    kHighCutParam,
    kBlendParam,
    kMixParam,
    kAmountParam,
    kNumParams
};

constexpr int kMaxChannels = 8;
constexpr float kTailSeconds = 0.3f;
constexpr float kAudibleLevel = 5e-4f;  // a pad fading out below this no longer keeps the effect running
constexpr uint32_t kSeed = 0xF2EE2Eu;

// One channel's rings, its live analysis and its held spectrum, a value per bin of the instance's frame. All
// zero is close to its reset state (the peak maps and frequencies are then set apart).
struct FreezeChannel {
    zel::StftRing stft;
    int hopCount;
    int captureRemaining;  // frames still to average
    int captureCount;      // frames averaged so far
    // The phases of the last frame are only worked out when a frame needs them (a capture or Blend): until
    // then lastFrame keeps that frame's inputs, so an idle hop costs a copy rather than a transform and the
    // phases can still be had.
    bool phaseFresh;
    float* prevPhase;
    float* magnitude;
    float* frequency;  // radians per sample
    int* livePeakMap;
    float* livePhase;  // random walk of each live peak
    float* heldMagnitude;
    float* heldFrequency;
    float* phaseOffset;  // a bin's phase minus its held peak's, from the last capture frame
    int* heldPeakMap;
    float* peakPhase;  // running synthesis phase of each held peak
    float* magnitudeSum;
    float* frequencySum;
    float* drift;      // amplitude wander in [-1, 1]
    float* lastFrame;  // the last frame's inputs as the ring held them
    int lastFramePos;  // and where its oldest input stood
    int bins;

    void placeArrays(zel::BinArrays& a, const zel::StftTables& t) {
        bins = t.bins;
        stft.place(a, t.size);
        a.take(lastFrame, t.size);
        for (float** row : {&prevPhase, &magnitude, &frequency, &livePhase, &heldMagnitude, &heldFrequency,
                            &phaseOffset, &peakPhase, &magnitudeSum, &frequencySum, &drift})
            a.take(*row, bins);
        a.take(livePeakMap, bins);
        a.take(heldPeakMap, bins);
    }

    // The reset state: every bin at its centre frequency and its own peak, all else zero.
    void clear(float perHop) {
        const int size = stft.mask + 1;
        for (float* ring : {stft.inRing, stft.outRing, lastFrame}) std::fill(ring, ring + size, 0.0f);
        stft.inPos = stft.outPos = 0;
        hopCount = captureRemaining = captureCount = lastFramePos = 0;
        phaseFresh = false;
        for (float* row : {prevPhase, magnitude, livePhase, heldMagnitude, phaseOffset, peakPhase, magnitudeSum,
                           frequencySum, drift})
            std::fill(row, row + bins, 0.0f);
        for (int k = 0; k < bins; ++k) {
            livePeakMap[k] = heldPeakMap[k] = k;
            frequency[k] = heldFrequency[k] = zel::binCentreFrequency(k, perHop);
        }
    }
};

class SpectralFreeze : public zel::Effect<kNumParams> {
public:
    static constexpr const char* kName = "ZEL Spectral Freeze";
    static constexpr const char* kPath = "plugins/spectral_freeze/zel_spectral_freeze";
    static constexpr unsigned kVersion = 0x00010002;

    // Only Mix glides. The spectral controls are taken by each frame as they stand, and the overlap-add of
    // windowed frames carries a change over a frame: a Pitch gliding between two values only lands partials
    // between bins on the way, and they lose level against the frames around them. Capture and Fade are times,
    // and Freeze Amount is the pad's level, which slews at Fade's pace of its own.
    static constexpr zel::Param kParams[] = {
        zel::boolParam("Freeze", false, "Capture the current spectrum and hold it. Default = off"),
        zel::floatParam("Capture", "ms", {20.0f, 2000.0f, 200.0f}, "%.0f ms",
                        "How long the spectrum is averaged after Freeze goes on. 20 to 2000 ms. Default = 200")
            .switched(),
        zel::floatParam("Fade", "ms", {10.0f, 5000.0f, 400.0f}, "%.0f ms",
                        "Crossfade into and out of the frozen state. 10 to 5000 ms. Default = 400")
            .switched(),
        zel::percentParam("Drift", 20.0f,
                          "Slow random wander of the held spectrum so the pad breathes; also how diffuse Blend is. 0 "
                          "to 100 %. Default = 20")
            .switched(),
        zel::floatParam("Pitch", "st", {-24.0f, 24.0f, 0.0f}, "%+.1f st",
                        "Transposes the held spectrum. -24 to 24 semitones. Default = 0")
            .switched(),
        zel::floatParam("Tilt", "dB", {-6.0f, 6.0f, 0.0f}, "%+.1f dB/oct",
                        "Spectral tilt per octave around 1 kHz: negative darkens, positive brightens. -6 to 6. "
                        "Default = 0")
            .switched(),
        zel::lowEdgeParam("Low Cut", "Removes the held spectrum below this. 20 to 2000 Hz. Default = 20").switched(),
        zel::highEdgeParam("High Cut", "Removes the held spectrum above this. 1000 to 20000 Hz. Default = 20000")
            .switched(),
        zel::percentParam("Blend", 0.0f,
                          "The live input's spectrum added through the same engine; with Freeze off this is a spectral "
                          "smear. 0 to 100 %. Default = 0")
            .switched(),
        zel::mixParam(50.0f, "Dry/wet. The dry path is not delayed. Default = 50")
            .glides(),
        zel::percentParam("Freeze Amount", 0.0f,
                          "Automatable freeze: the held pad's level. Rising from 0 captures; the Freeze button forces "
                          "100. Default = 0")
            .switched(),
    };

    // The frame spans the same time at every rate (4096 samples at 48 kHz), so that a capture holds as long a
    // moment and the bins are as wide in hertz: a frame fixed in samples would hold half as long at 96 kHz, its
    // bins twice as wide, and the pad would come out at another level at each rate.
    explicit SpectralFreeze(FMOD_DSP_STATE* s)
        : Effect(s, kParams), tables_(&zel::StftTables::shared(zel::stftSizeFor(sampleRate))) {
        rng_.seed(kSeed);
        placeArrays();
        if (arrays_.allocate(state, kPath)) placeArrays();
    }
    bool allocated() const { return arrays_.ok(); }

    bool hasTail() const {
        return params.getBool(kFreezeParam) || params.get(kAmountParam) > 0.0f || level_ > kAudibleLevel ||
               tail_.active();
    }

    void resetMixerState() {
        for (FreezeChannel& ch : channels_) ch.clear(tables_->perHop);
        level_ = 0.0f;
        prevFreeze_ = false;
        prevAmount_ = 0.0f;
        tail_.clear();
        cachedTilt_ = cachedLowCut_ = cachedHighCut_ = -1e9f;
        // The random stream runs on across resets.
    }

    void process(const zel::EffectIo& io) {
        const Snapshot s = takeSnapshot();
        const int frames = static_cast<int>(io.frames);

        const float tilt = s.get(kTiltParam);
        const float lowCut = s.get(kLowCutParam);
        const float highCut = s.get(kHighCutParam);
        if (!(tilt == cachedTilt_ && lowCut == cachedLowCut_ && highCut == cachedHighCut_)) {
            cachedTilt_ = tilt;
            cachedLowCut_ = lowCut;
            cachedHighCut_ = highCut;
            rebuildWeights(tilt, lowCut, highCut);
        }
        armCapture(s);

        // The button forces the full level; either way the level slews at one speed, up and down.
        const float target = s.getBool(kFreezeParam) ? 1.0f : s.get(kAmountParam) * 0.01f;
        const float slew = 1.0f / (s.get(kFadeParam) * 0.001f * sampleRate);
        const FrameConstants fc = frameConstants(s);
        const int spectral = io.channels < kMaxChannels ? io.channels : kMaxChannels;
        float peak = 0.0f;

        for (int f = 0; f < frames; ++f) {
            const unsigned frame = static_cast<unsigned>(f);
            const float step = target - level_;
            level_ += step < -slew ? -slew : (step > slew ? slew : step);
            const float m = glides[kMixParam].next() * 0.01f;
            float* out = io.out + static_cast<std::size_t>(frame) * static_cast<std::size_t>(io.channels);
            // Every channel's frame at this hop takes the same draws, so channels that carry the same signal
            // stay the same signal (a mono source in a stereo bus keeps its image and its fold-down); the
            // stream then runs on from the first channel's frame.
            const zel::Xorshift32 hopDraws = rng_;
            zel::Xorshift32 afterHop = rng_;
            bool hopped = false;
            for (int c = 0; c < io.channels; ++c) {
                const float dry = zel::readableSample(io.input(frame, c));
                float wet = 0.0f;
                if (c < spectral) {
                    FreezeChannel& ch = channels_[c];
                    wet = ch.stft.exchange(dry);
                    if (++ch.hopCount == tables_->hop) {
                        ch.hopCount = 0;
                        rng_ = hopDraws;
                        freezeFrame(ch, level_, fc);
                        if (!hopped) afterHop = rng_;
                        hopped = true;
                    }
                }
                out[c] = zel::linearMix(dry, wet, m);
                const float a = std::fabs(wet);
                peak = a > peak ? a : peak;
            }
            if (hopped) rng_ = afterHop;
        }
        tail_.update(!io.silent, peak, kTailSeconds, sampleRate, frames);
    }

private:
    using Snapshot = zel::Snapshot<kNumParams>;

    // What every frame of a block shares.
    struct FrameConstants {
        float jitter;  // largest random phase step per hop, radians
        float ratio;   // Pitch as a frequency ratio
        float wander;  // how far drift moves amplitudes, in octaves of gain
        float blend;
    };

    static FrameConstants frameConstants(const Snapshot& s) {
        FrameConstants fc;
        fc.jitter = (0.97f * s.get(kDriftParam) / 100.0f + 0.03f) * zel::kPi;
        fc.ratio = std::exp2(s.get(kPitchParam) / 12.0f);
        fc.wander = s.get(kDriftParam) / 100.0f;
        fc.blend = s.get(kBlendParam) / 100.0f;
        return fc;
    }

    // Per-bin gain of Tilt (dB per octave, 0 dB at 1 kHz) and of the two cuts, whose raised-cosine slopes lie
    // 8 bins outside the pass band: full gain at the cut frequency, none 8 bins beyond it.
    void rebuildWeights(float tilt, float lowCut, float highCut) {
        const float w = sampleRate / static_cast<float>(tables_->size);  // a bin's width in hertz
        const float upper = highCut / w + 8.0f;
        const float lower = lowCut / w - 8.0f;
        weights_[0] = weights_[tables_->bins - 1] = 0.0f;
        for (int i = 1; i <= topBin(); ++i) {
            const float fi = static_cast<float>(i);
            float g = std::exp2(std::log2(fi * w / 1000.0f) * tilt / 6.0206f);
            if (fi - lower <= 0.0f || upper - fi <= 0.0f) {
                g = 0.0f;
            } else {
                if (fi - lower < 8.0f) g *= 0.5f - 0.5f * std::cos((fi - lower) * zel::kPi * 0.125f);
                if (upper - fi < 8.0f) g *= 0.5f - 0.5f * std::cos((upper - fi) * zel::kPi * 0.125f);
            }
            weights_[i] = g;
        }
    }

    // A rising Freeze, or Freeze Amount leaving 0, restarts the averaging in every channel block, present or
    // not, so all channels hold the same moment.
    void armCapture(const Snapshot& s) {
        const bool rose = s.getBool(kFreezeParam) && !prevFreeze_;
        const bool leftZero = s.get(kAmountParam) > 0.0f && prevAmount_ <= 0.0f;
        const bool start = rose || leftZero;
        if (start) {
            int n = static_cast<int>(std::ceil(s.get(kCaptureParam) * 0.001f * sampleRate * tables_->perHop));
            if (n < 1) n = 1;
            for (FreezeChannel& ch : channels_) {
                ch.captureRemaining = n;
                ch.captureCount = 0;
                for (int k = 0; k < ch.bins; ++k) ch.magnitudeSum[k] = ch.frequencySum[k] = 0.0f;
            }
        }
        prevFreeze_ = s.getBool(kFreezeParam);
        prevAmount_ = s.get(kAmountParam);
    }

    // One channel's hop: analyse, capture while averaging, then resynthesise the held pad at level v and the
    // live blend. A frame that adds nothing would overlap-add silence, so it is not synthesised at all.
    void freezeFrame(FreezeChannel& ch, float v, const FrameConstants& fc) {
        const bool capturing = ch.captureRemaining > 0;
        const bool blending = fc.blend > 0.0f;
        if (!(capturing || blending)) {
            // Nothing reads this frame's spectrum unless a later frame needs its phases.
            keepFrame(ch);
        } else {
            if (!ch.phaseFresh) recallPhases(ch);
            tables_->analyseFrame(ch.stft, re_, im_);
            measureBins(ch);
        }
        if (capturing) capture(ch);
        if (!(v > 0.0f) && !blending) return;

        for (int k = 0; k < tables_->bins; ++k) re_[k] = im_[k] = 0.0f;
        if (v > 0.0f) synthesisePad(ch, v, fc);
        if (blending) addLiveBlend(ch, fc);
        tables_->synthesiseFrame(ch.stft, re_, im_);
    }

    // The last frame's phases, from its kept inputs (re_/im_ serve as scratch).
    void recallPhases(FreezeChannel& ch) {
        tables_->analyseRing(ch.lastFrame, ch.lastFramePos, re_, im_);
        for (int k = 0; k < ch.bins; ++k) ch.prevPhase[k] = zel::binPhase(re_[k], im_[k]);
    }

    // Magnitude, phase and phase-vocoder frequency of every bin of the frame in re_/im_.
    void measureBins(FreezeChannel& ch) const {
        for (int k = 0; k < ch.bins; ++k) {
            const float phase = zel::binPhase(re_[k], im_[k]);
            ch.frequency[k] = zel::binFrequency(k, phase, ch.prevPhase[k], tables_->perHop);
            ch.prevPhase[k] = phase;
            ch.magnitude[k] = zel::binMagnitude(re_[k], im_[k]);
        }
        ch.phaseFresh = true;
    }

    static void keepFrame(FreezeChannel& ch) {
        std::memcpy(ch.lastFrame, ch.stft.inRing, sizeof(float) * static_cast<std::size_t>(ch.stft.mask + 1));
        ch.lastFramePos = ch.stft.inPos;
        ch.phaseFresh = false;
    }

    // Every capture frame updates the running mean, re-picks the peaks and restarts the peak phases from the
    // live analysis; the last one fixes the phase relations the pad keeps.
    void capture(FreezeChannel& ch) const {
        --ch.captureRemaining;
        ++ch.captureCount;
        const float inverseCount = 1.0f / static_cast<float>(ch.captureCount);
        for (int k = 0; k < ch.bins; ++k) {
            ch.magnitudeSum[k] += ch.magnitude[k];
            ch.frequencySum[k] += ch.magnitude[k] * ch.frequency[k];
            ch.heldMagnitude[k] = ch.magnitudeSum[k] * inverseCount;
            ch.heldFrequency[k] =
                ch.magnitudeSum[k] > 1e-9f ? ch.frequencySum[k] / ch.magnitudeSum[k]
                                           : zel::binCentreFrequency(k, tables_->perHop);
        }
        zel::mapPeakRegions(ch.heldMagnitude, ch.heldPeakMap, ch.bins);
        for (int k = 0; k < ch.bins; ++k)
            ch.phaseOffset[k] = zel::wrapPhase(ch.prevPhase[k] - ch.prevPhase[ch.heldPeakMap[k]]);
        for (int k = 0; k < ch.bins; ++k)
            if (ch.heldPeakMap[k] == k) ch.peakPhase[k] = ch.prevPhase[k];
    }

    // The held peaks advance at their (transposed) frequencies with a random nudge. Each peak's region moves
    // as a whole, every bin by its peak's displacement, so the bins of one partial keep their spacing,
    // magnitudes and phase offsets: the partial is the same shape one place along and keeps its level at any
    // Pitch. (Moving each bin by its own j x ratio would pull a partial's bins apart or pile them up, and bins
    // half a turn apart landing together cancel.) Regions that overlap after the move add.
    void synthesisePad(FreezeChannel& ch, float v, const FrameConstants& fc) {
        const auto hop = static_cast<float>(tables_->hop);
        const int top = topBin();
        for (int j = 1; j <= top; ++j)
            if (ch.heldPeakMap[j] == j) {
                ch.peakPhase[j] = zel::wrapPhase(fc.ratio * ch.heldFrequency[j] * hop + ch.peakPhase[j] +
                                                 rng_.bipolar() * fc.jitter);
                shift_[j] = regionShift(ch.heldFrequency[j], fc.ratio);
            }
        for (int j = 1; j <= top; ++j) {
            const int t = j + shift_[ch.heldPeakMap[j]];
            if (t < 1 || t > top || !(weights_[t] > 0.0f)) continue;
            float d = ch.drift[j] + rng_.bipolar() * 0.03f;
            d = d < -1.0f ? -1.0f : (d > 1.0f ? 1.0f : d);
            ch.drift[j] = d;
            const float a = std::exp2(d * fc.wander) * ch.heldMagnitude[j] * v * weights_[t];
            const float p = ch.peakPhase[ch.heldPeakMap[j]] + ch.phaseOffset[j];
            re_[t] += std::cos(p) * a;
            im_[t] += std::sin(p) * a;
        }
    }

    // How many bins a peak's region moves: the whole bins nearest the distance from the peak's captured
    // frequency to its transposed one. Measured from the frequency rather than the peak's bin index, so the
    // partial's shape lands centred on the frequency its phase now advances at (a region placed a bin off
    // would beat against its own overlapping frames and lose level). Exactly 0 at Pitch 0.
    int regionShift(float radiansPerSample, float ratio) const {
        const float bins = radiansPerSample * (static_cast<float>(tables_->size) / zel::kTwoPi);
        return static_cast<int>(std::floor(bins * (ratio - 1.0f) + 0.5f));
    }

    // The live spectrum, not transposed and not scaled by the freeze level, its phases shifted by a random
    // walk per live peak.
    void addLiveBlend(FreezeChannel& ch, const FrameConstants& fc) {
        zel::mapPeakRegions(ch.magnitude, ch.livePeakMap, ch.bins);
        const int top = topBin();
        for (int j = 1; j <= top; ++j)
            ch.livePhase[j] = zel::wrapPhase(ch.livePhase[j] + rng_.bipolar() * fc.jitter);
        for (int k = 1; k <= top; ++k) {
            if (!(weights_[k] > 0.0f)) continue;
            const float p = ch.livePhase[ch.livePeakMap[k]] + ch.prevPhase[k];
            const float a = fc.blend * ch.magnitude[k] * weights_[k];
            re_[k] += std::cos(p) * a;
            im_[k] += std::sin(p) * a;
        }
    }

    // The highest bin that carries sound: DC and Nyquist never do.
    int topBin() const { return tables_->bins - 2; }

    // Every per-bin array, each ring and the frame scratch, sized for the instance's frame: once to count them,
    // once more to place them in the block that count asked for.
    void placeArrays() {
        for (FreezeChannel& ch : channels_) ch.placeArrays(arrays_, *tables_);
        arrays_.take(weights_, tables_->bins);
        arrays_.take(re_, tables_->bins);
        arrays_.take(im_, tables_->bins);
        arrays_.take(shift_, tables_->bins);
    }

    const zel::StftTables* tables_;
    zel::BinArrays arrays_;  // every array below sized for the frame
    FreezeChannel channels_[kMaxChannels] = {};
    float* weights_ = nullptr;
    float* re_ = nullptr;  // frame scratch: bins 0 .. Nyquist
    float* im_ = nullptr;
    float cachedTilt_ = -1e9f;
    float cachedLowCut_ = -1e9f;
    float cachedHighCut_ = -1e9f;
    zel::Xorshift32 rng_;
    int* shift_ = nullptr;  // per held peak, this frame's region shift in bins
    float level_ = 0.0f;  // the held pad's gain, 0 .. 1
    bool prevFreeze_ = false;
    float prevAmount_ = 0.0f;
    zel::TailHold tail_;
};

}  // namespace

ZEL_EXPORT_PLUGIN(SpectralFreeze)
