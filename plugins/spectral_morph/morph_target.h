// The Spectral Morph's target: the dropped file, decoded to mono and analysed as a whole on the API thread
// before the mixer ever sees it (Print), and the spectrum the mixer morphs towards, taken at the playhead once
// per hop (Play) and transposed by Shift.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "morph_math.h"
#include "zel_fmod_plugin.h"

namespace morph {

constexpr int kBins = zel::kStftBins;  // 0 (DC) .. 2048 (Nyquist)
constexpr int kTopBin = kBins - 2;     // 2047: DC and Nyquist never carry sound
constexpr int kFrame = zel::kStftSize;
constexpr int kHop = zel::kStftHop;

// Bin k's centre frequency in radians per sample.
inline float binCentreFrequency(const zel::StftTables& t, int k) { return t.expectedPhase[k] * 0.0009765625f; }

// The dropped file: one FMOD block, this header followed by the samples. Written only on the API thread, before
// it is published; read-only afterwards.
struct TargetFile {
    float* data;  // `frames` mono samples in [-1, 1], at the file's own rate
    std::uint32_t frames;
    float fileRate;
    // The whole file's average spectrum: mean magnitude, magnitude-weighted frequency (radians per sample at the
    // engine rate), and each bin's phase against its peak's in the last frame.
    float printMagnitude[kBins];
    float printFrequency[kBins];
    float printPhaseOffset[kBins];
};

// The file's frame of 4096 engine samples whose newest sample sits at `position` (in file samples), read by
// linear interpolation `ratio` file samples apart with the file looping, so the frame spans the same time at
// any file rate; windowed and transformed, its bins 0 .. 2048 land in re and im.
inline void fileFrame(const TargetFile& file, double position, double ratio, const zel::StftTables& t, float* re,
                      float* im) {
    const double length = static_cast<double>(file.frames);
    const std::uint32_t last = file.frames - 1;
    const float* d = file.data;
    // Sample i of the frame lies (4095 - i) x ratio behind the newest.
    auto sample = [&](int i, double p) {
        const auto k = static_cast<std::uint32_t>(p);
        const float a = d[k];
        const float b = d[k < last ? k + 1 : 0];  // the partner of the last sample is the first
        return (a + (b - a) * static_cast<float>(p - static_cast<double>(k))) * t.hann[i];
    };
    const double oldest = position - static_cast<double>(kFrame - 1) * ratio;
    if (ratio == 1.0 && oldest >= 0.0 && position < length && oldest == std::floor(oldest)) {
        // A file at the engine's rate read on whole samples (Speed 100 % from a whole Position, the commonest
        // case): every interpolation weight is 0, so the samples are the file's own.
        const float* from = d + static_cast<std::uint32_t>(oldest);
        for (int j = 0; j < kFrame / 2; ++j) {
            re[j] = from[2 * j] * t.hann[2 * j];
            im[j] = from[2 * j + 1] * t.hann[2 * j + 1];
        }
    } else if (oldest >= 0.0 && position < length) {
        // The whole frame lies inside the file: no wrapping (the common case, so it runs without the checks).
        for (int j = 0; j < kFrame / 2; ++j) {
            const int i = 2 * j;
            re[j] = sample(i, position - static_cast<double>(kFrame - 1 - i) * ratio);
            im[j] = sample(i + 1, position - static_cast<double>(kFrame - 2 - i) * ratio);
        }
    } else {
        // Below the length, so k is at most `last`.
        for (int j = 0; j < kFrame / 2; ++j) {
            const int i = 2 * j;
            re[j] = sample(i, zel::wrapLoopPosition(position - static_cast<double>(kFrame - 1 - i) * ratio, length));
            im[j] = sample(i + 1, zel::wrapLoopPosition(position - static_cast<double>(kFrame - 2 - i) * ratio, length));
        }
    }
    // (The real transform's packing: even samples in re, odd ones in im.)
    t.real.forwardPacked(re, im);
}

// The API thread's scratch for the whole-file analysis.
struct PrintScratch {
    float re[kBins];
    float im[kBins];
    float phase[kBins];
    int peakMap[kBins];
    double magnitudeSum[kBins];
    double frequencySum[kBins];
    double weightSum[kBins];
};

// Print: the file's frames one hop apart (at the engine rate) from its start, averaged. The mean magnitude
// counts every frame; the frequency, weighted by magnitude, every frame from the second on (it needs the one
// before). The phase offsets are those of the last frame. Up to about 2800 transforms for a minute's file:
// API thread only.
inline void computePrint(TargetFile& file, float sampleRate, const zel::StftTables& t, PrintScratch& s) {
    const double ratio = static_cast<double>(file.fileRate) / static_cast<double>(sampleRate);
    const double engineLength = static_cast<double>(file.frames) / ratio;
    // The frames that fit at one hop's spacing; at least one, which a short file fills by looping.
    long count = 1 + static_cast<long>((engineLength - kFrame) / kHop);
    if (count < 1) count = 1;
    for (int k = 0; k < kBins; ++k) s.magnitudeSum[k] = s.frequencySum[k] = s.weightSum[k] = 0.0;
    for (long j = 0; j < count; ++j) {
        fileFrame(file, (static_cast<double>(j) * kHop + kFrame) * ratio, ratio, t, s.re, s.im);
        for (int k = 0; k < kBins; ++k) {
            const float m = std::sqrt(s.re[k] * s.re[k] + s.im[k] * s.im[k]);
            const float phase = fastAtan2(s.im[k], s.re[k]);
            s.magnitudeSum[k] += m;
            if (j > 0) {
                s.frequencySum[k] += static_cast<double>(m) * zel::binFrequency(k, phase, s.phase[k]);
                s.weightSum[k] += m;
            }
            s.phase[k] = phase;
        }
    }
    for (int k = 0; k < kBins; ++k) {
        file.printMagnitude[k] = static_cast<float>(s.magnitudeSum[k] / static_cast<double>(count));
        file.printFrequency[k] = s.weightSum[k] > 1e-9 ? static_cast<float>(s.frequencySum[k] / s.weightSum[k])
                                                       : binCentreFrequency(t, k);
    }
    zel::mapPeakRegions(file.printMagnitude, s.peakMap);
    for (int k = 0; k < kBins; ++k)
        file.printPhaseOffset[k] = zel::wrapPhase(s.phase[k] - s.phase[s.peakMap[k]]);
}

// The spectrum the mixer morphs towards (mixer thread). The plain arrays hold the target as taken; the shifted
// ones, transposed by Shift, drive the morph.
class TargetSpectrum {
public:
    float shiftedMagnitude[kBins];
    float shiftedFrequency[kBins];  // radians per sample
    float shiftedPhaseOffset[kBins];
    float offsetCos[kBins];  // cosine and sine of shiftedPhaseOffset
    float offsetSin[kBins];
    int peakMap[kBins];               // the peak regions of shiftedMagnitude
    int peaks[kBins];                 // the bins of 1 .. 2047 that are their own region's peak, rising
    int peakCount;
    double powerPrefix[kBins + 1];    // prefix sums of shiftedMagnitude^2: entry k sums bins below k
    float energy;                     // sum of shiftedMagnitude^2 over bins 1 .. 2047
    bool present;

    // No target until the next update, which recomputes whatever it finds.
    void clear() {
        std::memset(static_cast<void*>(this), 0, sizeof *this);
        lastSource_ = -1;
    }

    // Once per hop, before the lanes' frames. `restart` says the file or the instance is new, so nothing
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
        if (!play) {
            if (same) return;
            std::memcpy(magnitude_, file->printMagnitude, sizeof magnitude_);
            std::memcpy(frequency_, file->printFrequency, sizeof frequency_);
            std::memcpy(phaseOffset_, file->printPhaseOffset, sizeof phaseOffset_);
            applyShift(shift, t, false);
            cacheValid_ = false;
        } else {
            if (same && std::fabs(playhead - lastPlayhead_) < 1e-6) return;
            takePlayFrame(*file, playhead, restart, sampleRate, t, re, im);
            applyShift(shift, t, true);
            lastPlayhead_ = playhead;
        }
        present = true;
        lastSource_ = source;
        lastShift_ = shift;
    }

private:
    // Play: the frame at the playhead and the one a hop before it in the file's own time, so the phase-vocoder
    // frequencies keep the file's pitch at any Speed (only Shift transposes). At Speed 100 % the playhead moves
    // one hop per hop and the earlier frame is the previous update's, whose phases are kept.
    void takePlayFrame(const TargetFile& file, double b, bool restart, float sampleRate, const zel::StftTables& t,
                       float* re, float* im) {
        const double length = static_cast<double>(file.frames);
        const double ratio = static_cast<double>(file.fileRate) / static_cast<double>(sampleRate);
        const double back = zel::wrapLoopPosition(b - static_cast<double>(file.fileRate) * kHop / sampleRate, length);
        const double x = back - cachedPosition_;
        if (cacheValid_ && !restart && std::fabs(x - std::floor(x / length + 0.5) * length) < 0.5) {
            std::memcpy(hopBackPhase_, cachedPhase_, sizeof hopBackPhase_);
        } else {
            fileFrame(file, back, ratio, t, re, im);
            for (int k = 0; k < kBins; ++k) hopBackPhase_[k] = fastAtan2(im[k], re[k]);
        }
        fileFrame(file, b, ratio, t, re, im);
        for (int k = 0; k < kBins; ++k) {
            cachedPhase_[k] = fastAtan2(im[k], re[k]);
            frequency_[k] = zel::binFrequency(k, cachedPhase_[k], hopBackPhase_[k]);
        }
        for (int k = 0; k < kBins; ++k) magnitude_[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
        cachedPosition_ = b;
        cacheValid_ = true;
        zel::mapPeakRegions(magnitude_, peakMap);
        // Gathered first, so that the wrapping runs as vector arithmetic.
        for (int k = 0; k < kBins; ++k) hopBackPhase_[k] = cachedPhase_[peakMap[k]];
        for (int k = 0; k < kBins; ++k) phaseOffset_[k] = zel::wrapPhase(cachedPhase_[k] - hopBackPhase_[k]);
    }

    // Shift: each target bin j moves to the nearest bin to j x ratio, magnitudes adding where several land
    // together and the loudest source giving the frequency (times the ratio) and phase offset; bins nobody lands
    // on are silent at their centre frequency. `peaksKnown`: peakMap already holds the unshifted target's
    // regions, which are the shifted ones when the shift is none.
    void applyShift(float shift, const zel::StftTables& t, bool peaksKnown) {
        const float r = std::exp2(shift / 12.0f);
        const bool identity = std::fabs(r - 1.0f) < 1e-6f;
        if (identity) {
            std::memcpy(shiftedMagnitude, magnitude_, sizeof shiftedMagnitude);
            std::memcpy(shiftedFrequency, frequency_, sizeof shiftedFrequency);
            std::memcpy(shiftedPhaseOffset, phaseOffset_, sizeof shiftedPhaseOffset);
        } else {
            for (int k = 0; k < kBins; ++k) {
                shiftedMagnitude[k] = loudest_[k] = shiftedPhaseOffset[k] = 0.0f;
                shiftedFrequency[k] = binCentreFrequency(t, k);
            }
            for (int j = 1; j <= kTopBin; ++j) {
                const int to = static_cast<int>(static_cast<float>(j) * r + 0.5f);
                if (to < 1 || to > kTopBin) continue;
                shiftedMagnitude[to] += magnitude_[j];
                if (magnitude_[j] > loudest_[to]) {  // among equals the lowest source wins
                    loudest_[to] = magnitude_[j];
                    shiftedFrequency[to] = r * frequency_[j];
                    shiftedPhaseOffset[to] = phaseOffset_[j];
                }
            }
        }
        if (!(identity && peaksKnown)) zel::mapPeakRegions(shiftedMagnitude, peakMap);
        peakCount = 0;
        for (int m = 1; m <= kTopBin; ++m)
            if (peakMap[m] == m) peaks[peakCount++] = m;
        for (int k = 0; k < kBins; ++k) fastSinCos(shiftedPhaseOffset[k], offsetSin[k], offsetCos[k]);
        double sum = 0.0;
        powerPrefix[0] = 0.0;
        for (int k = 0; k < kBins; ++k) {
            sum += static_cast<double>(shiftedMagnitude[k]) * shiftedMagnitude[k];
            powerPrefix[k + 1] = sum;
        }
        energy = static_cast<float>(powerPrefix[kTopBin + 1] - powerPrefix[1]);
    }

    float magnitude_[kBins];
    float frequency_[kBins];
    float phaseOffset_[kBins];
    float hopBackPhase_[kBins];
    float cachedPhase_[kBins];  // the phases at the last Play update's playhead
    float loudest_[kBins];
    double cachedPosition_;
    double lastPlayhead_;
    float lastShift_;
    int lastSource_;  // 0 Play, 1 Print, -1 none since the reset
    bool cacheValid_;
};

}  // namespace morph
