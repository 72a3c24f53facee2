// The Spectral Morph's target: the dropped file, decoded to mono and analysed as a whole on the API thread
// before the mixer ever sees it (Print), and the spectrum the mixer morphs towards, taken at the playhead once
// per hop (Play) and transposed by Shift.
//
// The frame is the one that spans the same time at every rate (zel::stftSizeFor: 4096 samples at 48 kHz), so
// the bins are as wide in hertz and the morph sounds alike at any rate; the per-bin arrays are sized for it
// (`t.bins` of the instance's tables, bins 1 .. t.bins - 2 between DC and Nyquist carrying sound).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>

#include "morph_math.h"
#include "zel_fmod_plugin.h"

namespace morph {

// The highest bin that carries sound: DC and Nyquist never do.
inline int topBin(const zel::StftTables& t) { return t.bins - 2; }

// The dropped file: one FMOD block, this header followed by the print arrays and the samples. Written only on
// the API thread, before it is published; read-only afterwards.
struct TargetFile {
    float* data;  // `frames` mono samples in [-1, 1], at the file's own rate
    std::uint32_t frames;
    float fileRate;
    // The whole file's average spectrum, a value per bin: mean magnitude, magnitude-weighted frequency (radians
    // per sample at the engine rate), and each bin's phase against its peak's in the last frame.
    float* printMagnitude;
    float* printFrequency;
    float* printPhaseOffset;

    // The bytes of a record for `frames` samples and `bins` bins.
    static std::size_t bytesFor(std::uint32_t frames, int bins) {
        return sizeof(TargetFile) + (3 * static_cast<std::size_t>(bins) + frames) * sizeof(float);
    }
    // The arrays' places behind the header of a record of bytesFor(frames, bins).
    void placeArrays(std::uint32_t count, int bins) {
        float* at = reinterpret_cast<float*>(this + 1);
        printMagnitude = at;
        printFrequency = at + bins;
        printPhaseOffset = at + 2 * bins;
        data = at + 3 * bins;
        frames = count;
    }
};

// The file's frame of t.size engine samples whose newest sample sits at `position` (in file samples), read by
// linear interpolation `ratio` file samples apart with the file looping, so the frame spans the same time at
// any file rate; windowed and transformed, its bins land in re and im.
inline void fileFrame(const TargetFile& file, double position, double ratio, const zel::StftTables& t, float* re,
                      float* im) {
    const double length = static_cast<double>(file.frames);
    const std::uint32_t last = file.frames - 1;
    const float* d = file.data;
    const int frame = t.size;
    // Sample i of the frame lies (frame - 1 - i) x ratio behind the newest.
    auto sample = [&](int i, double p) {
        const auto k = static_cast<std::uint32_t>(p);
        const float a = d[k];
        const float b = d[k < last ? k + 1 : 0];  // the partner of the last sample is the first
        return (a + (b - a) * static_cast<float>(p - static_cast<double>(k))) * t.hann[i];
    };
    const double oldest = position - static_cast<double>(frame - 1) * ratio;
    if (ratio == 1.0 && oldest >= 0.0 && position < length && oldest == std::floor(oldest)) {
        // A file at the engine's rate read on whole samples (Speed 100 % from a whole Position, the commonest
        // case): every interpolation weight is 0, so the samples are the file's own.
        const float* from = d + static_cast<std::uint32_t>(oldest);
        for (int j = 0; j < frame / 2; ++j) {
            re[j] = from[2 * j] * t.hann[2 * j];
            im[j] = from[2 * j + 1] * t.hann[2 * j + 1];
        }
    } else if (oldest >= 0.0 && position < length) {
        // The whole frame lies inside the file: no wrapping (the common case, so it runs without the checks).
        for (int j = 0; j < frame / 2; ++j) {
            const int i = 2 * j;
            re[j] = sample(i, position - static_cast<double>(frame - 1 - i) * ratio);
            im[j] = sample(i + 1, position - static_cast<double>(frame - 2 - i) * ratio);
        }
    } else {
        // Below the length, so k is at most `last`.
        for (int j = 0; j < frame / 2; ++j) {
            const int i = 2 * j;
            re[j] = sample(i, zel::wrapLoopPosition(position - static_cast<double>(frame - 1 - i) * ratio, length));
            im[j] =
                sample(i + 1, zel::wrapLoopPosition(position - static_cast<double>(frame - 2 - i) * ratio, length));
        }
    }
    // (The real transform's packing: even samples in re, odd ones in im.)
    t.real.forwardPacked(re, im);
}

// The API thread's scratch for the whole-file analysis.
struct PrintScratch {
    float* re;
    float* im;
    float* phase;
    float* frequency;
    float* magnitude;
    int* peakMap;
    double* magnitudeSum;
    double* frequencySum;
    double* weightSum;

    void placeArrays(zel::BinArrays& a, int bins) {
        for (float** row : {&re, &im, &phase, &frequency, &magnitude}) a.take(*row, bins);
        a.take(peakMap, bins);
        for (double** row : {&magnitudeSum, &frequencySum, &weightSum}) a.take(*row, bins);
    }
};

// Print: the file's frames one hop apart (at the engine rate) from its start, averaged. The mean magnitude
// counts every frame; the frequency, weighted by magnitude, every frame from the second on (it needs the one
// before). The phase offsets are those of the last frame. Up to about 2800 transforms for a minute's file:
// API thread only.
inline void computePrint(TargetFile& file, float sampleRate, const zel::StftTables& t, PrintScratch& s) {
    const double ratio = static_cast<double>(file.fileRate) / static_cast<double>(sampleRate);
    const double engineLength = static_cast<double>(file.frames) / ratio;
    const int bins = t.bins;
    // The frames that fit at one hop's spacing; at least one, which a short file fills by looping.
    long count = 1 + static_cast<long>((engineLength - t.size) / t.hop);
    if (count < 1) count = 1;
    for (int k = 0; k < bins; ++k) s.magnitudeSum[k] = s.frequencySum[k] = s.weightSum[k] = 0.0;
    for (long j = 0; j < count; ++j) {
        fileFrame(file, (static_cast<double>(j) * t.hop + t.size) * ratio, ratio, t, s.re, s.im);
        // (Phases and frequencies in one pass and magnitudes in another, so the first runs as vector code.)
        for (int k = 0; k < bins; ++k) {
            const float phase = zel::fastAtan2(s.im[k], s.re[k]);
            s.frequency[k] = zel::binFrequency(k, phase, s.phase[k], t.perHop);
            s.phase[k] = phase;
        }
        for (int k = 0; k < bins; ++k) s.magnitude[k] = fastSqrt(s.re[k] * s.re[k] + s.im[k] * s.im[k]);
        for (int k = 0; k < bins; ++k) s.magnitudeSum[k] += s.magnitude[k];
        if (j > 0) {
            for (int k = 0; k < bins; ++k) {
                s.frequencySum[k] += static_cast<double>(s.magnitude[k]) * s.frequency[k];
                s.weightSum[k] += s.magnitude[k];
            }
        }
    }
    for (int k = 0; k < bins; ++k) {
        file.printMagnitude[k] = static_cast<float>(s.magnitudeSum[k] / static_cast<double>(count));
        file.printFrequency[k] = s.weightSum[k] > 1e-9 ? static_cast<float>(s.frequencySum[k] / s.weightSum[k])
                                                       : zel::binCentreFrequency(k, t.perHop);
    }
    zel::mapPeakRegions(file.printMagnitude, s.peakMap, bins);
    for (int k = 0; k < bins; ++k)
        file.printPhaseOffset[k] = zel::wrapPhase(s.phase[k] - s.phase[s.peakMap[k]]);
}

// Each bin's phase, its phase-vocoder frequency against its phase a hop before, and its magnitude, from a frame's
// bins in re and im. (The arrays are all apart, and said so: the loop runs as vector code without overlap checks.)
inline void readBins(int bins, float perHop, const float* __restrict re, const float* __restrict im,
                     const float* __restrict backPhase, float* __restrict phase, float* __restrict frequency,
                     float* __restrict magnitude) {
    for (int k = 0; k < bins; ++k) {
        phase[k] = zel::fastAtan2(im[k], re[k]);
        frequency[k] = zel::binFrequency(k, phase[k], backPhase[k], perHop);
        magnitude[k] = fastSqrt(re[k] * re[k] + im[k] * im[k]);
    }
}

// The spectrum the mixer morphs towards (mixer thread). The plain arrays hold the target as taken; the shifted
// ones, transposed by Shift, drive the morph.
class TargetSpectrum {
public:
    float* shiftedMagnitude;
    float* shiftedFrequency;  // radians per sample
    float* shiftedPhaseOffset;
    float* offsetCos;  // cosine and sine of shiftedPhaseOffset
    float* offsetSin;
    int* peakMap;         // the peak regions of shiftedMagnitude
    int* peaks;           // the bins between DC and Nyquist that are their own region's peak, rising
    int peakCount;
    double* powerPrefix;  // prefix sums of shiftedMagnitude^2 (bins + 1 of them): entry k sums bins below k
    float energy;         // sum of shiftedMagnitude^2 over the bins between DC and Nyquist
    bool present;

    void placeArrays(zel::BinArrays& a, int bins) {
        bins_ = bins;
        for (float** row : {&shiftedMagnitude, &shiftedFrequency, &shiftedPhaseOffset, &offsetCos, &offsetSin,
                            &magnitude_, &frequency_, &phaseOffset_, &phases_[0], &phases_[1], &scratch_})
            a.take(*row, bins);
        a.take(peakMap, bins);
        a.take(peaks, bins);
        a.take(powerPrefix, bins + 1);
    }

    // No target until the next update, which recomputes whatever it finds.
    void clear() {
        for (float* row : {shiftedMagnitude, shiftedFrequency, shiftedPhaseOffset, offsetCos, offsetSin, magnitude_,
                           frequency_, phaseOffset_, phases_[0], phases_[1], scratch_})
            std::fill(row, row + bins_, 0.0f);
        std::fill(peakMap, peakMap + bins_, 0);
        std::fill(peaks, peaks + bins_, 0);
        std::fill(powerPrefix, powerPrefix + bins_ + 1, 0.0);
        peakCount = 0;
        energy = 0.0f;
        present = false;
        cachedPosition_ = lastPlayhead_ = 0.0;
        lastShift_ = 0.0f;
        lastSource_ = -1;
        cachedRow_ = 0;
        cacheValid_ = false;
    }

    // Once per hop, before the channels' frames. `restart` says the file or the instance is new, so nothing
    // may be taken from before.
    void update(const TargetFile* file, bool play, float shift, double playhead, bool restart, float sampleRate,
                const zel::StftTables& t, float* re, float* im) {
        if (!file) {
            present = false;
            cacheValid_ = false;
            return;
        }
        const int source = play ? 0 : 1;
        const bool same = present && lastSource_ == source && shift == lastShift_ && !restart;
        if (same && (!play || std::fabs(playhead - lastPlayhead_) < 1e-6)) return;

        // Untransposed, the target is taken straight into the arrays the morph reads.
        const float ratio = std::exp2(shift / 12.0f);
        const bool identity = std::fabs(ratio - 1.0f) < 1e-6f;
        float* magnitude = identity ? shiftedMagnitude : magnitude_;
        float* frequency = identity ? shiftedFrequency : frequency_;
        float* offset = identity ? shiftedPhaseOffset : phaseOffset_;
        if (play) {
            takePlayFrame(*file, playhead, restart, sampleRate, t, re, im, magnitude, frequency, offset);
            lastPlayhead_ = playhead;
        } else {
            const std::size_t bytes = static_cast<std::size_t>(bins_) * sizeof(float);
            std::memcpy(magnitude, file->printMagnitude, bytes);
            std::memcpy(frequency, file->printFrequency, bytes);
            std::memcpy(offset, file->printPhaseOffset, bytes);
            cacheValid_ = false;
        }
        if (!identity) transpose(ratio, t);
        // Play has mapped the untransposed peaks already, which are the transposed ones when there is no shift.
        if (!(identity && play)) zel::mapPeakRegions(shiftedMagnitude, peakMap, bins_);
        takeShiftedTarget();
        present = true;
        lastSource_ = source;
        lastShift_ = shift;
    }

private:
    // Play: the frame at the playhead and the one a hop before it in the file's own time, so the phase-vocoder
    // frequencies keep the file's pitch at any Speed (only Shift transposes). At Speed 100 % the playhead moves
    // one hop per hop and the earlier frame is the previous update's, whose phases are kept: the two phase rows
    // take turns.
    void takePlayFrame(const TargetFile& file, double b, bool restart, float sampleRate, const zel::StftTables& t,
                       float* re, float* im, float* magnitude, float* frequency, float* offset) {
        const int bins = bins_;
        const double length = static_cast<double>(file.frames);
        const double ratio = static_cast<double>(file.fileRate) / static_cast<double>(sampleRate);
        const double back = zel::wrapLoopPosition(b - static_cast<double>(file.fileRate) * t.hop / sampleRate, length);
        const double x = back - cachedPosition_;
        float* backPhase = phases_[cachedRow_];
        float* phase = phases_[1 - cachedRow_];
        if (!(cacheValid_ && !restart && std::fabs(x - std::floor(x / length + 0.5) * length) < 0.5)) {
            fileFrame(file, back, ratio, t, re, im);
            for (int k = 0; k < bins; ++k) backPhase[k] = zel::fastAtan2(im[k], re[k]);
        }
        fileFrame(file, b, ratio, t, re, im);
        readBins(bins, t.perHop, re, im, backPhase, phase, frequency, magnitude);
        cachedRow_ = 1 - cachedRow_;
        cachedPosition_ = b;
        cacheValid_ = true;
        zel::mapPeakRegions(magnitude, peakMap, bins);
        // The peaks' phases gathered first, so that the wrapping runs as vector arithmetic.
        for (int k = 0; k < bins; ++k) scratch_[k] = phase[peakMap[k]];
        for (int k = 0; k < bins; ++k) offset[k] = zel::wrapPhase(phase[k] - scratch_[k]);
    }

    // Shift: each target bin j moves to the nearest bin to j x ratio, magnitudes adding where several land
    // together and the loudest source giving the frequency (times the ratio) and phase offset; bins nobody lands
    // on are silent at their centre frequency.
    void transpose(float ratio, const zel::StftTables& t) {
        const int top = bins_ - 2;
        const float perHop = t.perHop;
        for (int k = 0; k < bins_; ++k) {
            shiftedMagnitude[k] = scratch_[k] = shiftedPhaseOffset[k] = 0.0f;  // scratch_: the loudest source
            shiftedFrequency[k] = zel::binCentreFrequency(k, perHop);
        }
        for (int j = 1; j <= top; ++j) {
            const int to = static_cast<int>(static_cast<float>(j) * ratio + 0.5f);
            if (to < 1 || to > top) continue;
            shiftedMagnitude[to] += magnitude_[j];
            if (magnitude_[j] > scratch_[to]) {  // among equals the lowest source wins
                scratch_[to] = magnitude_[j];
                shiftedFrequency[to] = ratio * frequency_[j];
                shiftedPhaseOffset[to] = phaseOffset_[j];
            }
        }
    }

    // What the morph reads besides the shifted arrays: the peaks in a row, the offsets as cosine and sine, the
    // power's prefix sums (in double, as the live power's) and the energy.
    void takeShiftedTarget() {
        const int top = bins_ - 2;
        peakCount = 0;
        for (int m = 1; m <= top; ++m)
            if (peakMap[m] == m) peaks[peakCount++] = m;
        for (int k = 0; k < bins_; ++k) fastSinCos(shiftedPhaseOffset[k], offsetSin[k], offsetCos[k]);
        double sum = 0.0;
        powerPrefix[0] = 0.0;
        for (int k = 0; k < bins_; ++k) {
            sum += static_cast<double>(shiftedMagnitude[k]) * shiftedMagnitude[k];
            powerPrefix[k + 1] = sum;
        }
        energy = static_cast<float>(powerPrefix[top + 1] - powerPrefix[1]);
    }

    int bins_ = 0;
    float* magnitude_;  // the untransposed target, when there is a shift
    float* frequency_;
    float* phaseOffset_;
    float* phases_[2];  // the last Play update's phases (row cachedRow_), and room for the next
    float* scratch_;
    double cachedPosition_;  // where the last Play update's frame ended
    double lastPlayhead_;
    float lastShift_;
    int lastSource_;  // 0 Play, 1 Print, -1 none since the reset
    int cachedRow_;
    bool cacheValid_;
};

}  // namespace morph
