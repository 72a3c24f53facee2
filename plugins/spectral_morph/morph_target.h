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
            im[j] =
                sample(i + 1, zel::wrapLoopPosition(position - static_cast<double>(kFrame - 2 - i) * ratio, length));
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
    float frequency[kBins];
    float magnitude[kBins];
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
        // (Phases and frequencies in one pass and magnitudes in another, so the first runs as vector code.)
        for (int k = 0; k < kBins; ++k) {
            const float phase = fastAtan2(s.im[k], s.re[k]);
            s.frequency[k] = zel::binFrequency(k, phase, s.phase[k]);
            s.phase[k] = phase;
        }
        for (int k = 0; k < kBins; ++k) s.magnitude[k] = fastSqrt(s.re[k] * s.re[k] + s.im[k] * s.im[k]);
        for (int k = 0; k < kBins; ++k) s.magnitudeSum[k] += s.magnitude[k];
        if (j > 0) {
            for (int k = 0; k < kBins; ++k) {
                s.frequencySum[k] += static_cast<double>(s.magnitude[k]) * s.frequency[k];
                s.weightSum[k] += s.magnitude[k];
            }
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
            std::memcpy(magnitude, file->printMagnitude, sizeof magnitude_);
            std::memcpy(frequency, file->printFrequency, sizeof frequency_);
            std::memcpy(offset, file->printPhaseOffset, sizeof phaseOffset_);
            cacheValid_ = false;
        }
        if (!identity) transpose(ratio, t);
        // Play has mapped the untransposed peaks already, which are the transposed ones when there is no shift.
        if (!(identity && play)) zel::mapPeakRegions(shiftedMagnitude, peakMap);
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
        const double length = static_cast<double>(file.frames);
        const double ratio = static_cast<double>(file.fileRate) / static_cast<double>(sampleRate);
        const double back = zel::wrapLoopPosition(b - static_cast<double>(file.fileRate) * kHop / sampleRate, length);
        const double x = back - cachedPosition_;
        float* backPhase = phases_[cachedRow_];
        float* phase = phases_[1 - cachedRow_];
        if (!(cacheValid_ && !restart && std::fabs(x - std::floor(x / length + 0.5) * length) < 0.5)) {
            fileFrame(file, back, ratio, t, re, im);
            for (int k = 0; k < kBins; ++k) backPhase[k] = fastAtan2(im[k], re[k]);
        }
        fileFrame(file, b, ratio, t, re, im);
        for (int k = 0; k < kBins; ++k) {
            phase[k] = fastAtan2(im[k], re[k]);
            frequency[k] = zel::binFrequency(k, phase[k], backPhase[k]);
            magnitude[k] = fastSqrt(re[k] * re[k] + im[k] * im[k]);
        }
        cachedRow_ = 1 - cachedRow_;
        cachedPosition_ = b;
        cacheValid_ = true;
        zel::mapPeakRegions(magnitude, peakMap);
        // The peaks' phases gathered first, so that the wrapping runs as vector arithmetic.
        for (int k = 0; k < kBins; ++k) scratch_[k] = phase[peakMap[k]];
        for (int k = 0; k < kBins; ++k) offset[k] = zel::wrapPhase(phase[k] - scratch_[k]);
    }

    // Shift: each target bin j moves to the nearest bin to j x ratio, magnitudes adding where several land
    // together and the loudest source giving the frequency (times the ratio) and phase offset; bins nobody lands
    // on are silent at their centre frequency.
    void transpose(float ratio, const zel::StftTables& t) {
        for (int k = 0; k < kBins; ++k) {
            shiftedMagnitude[k] = scratch_[k] = shiftedPhaseOffset[k] = 0.0f;  // scratch_: the loudest source
            shiftedFrequency[k] = binCentreFrequency(t, k);
        }
        for (int j = 1; j <= kTopBin; ++j) {
            const int to = static_cast<int>(static_cast<float>(j) * ratio + 0.5f);
            if (to < 1 || to > kTopBin) continue;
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

    float magnitude_[kBins];  // the untransposed target, when there is a shift
    float frequency_[kBins];
    float phaseOffset_[kBins];
    float phases_[2][kBins];  // the last Play update's phases (row cachedRow_), and room for the next
    float scratch_[kBins];
    double cachedPosition_;   // where the last Play update's frame ended
    double lastPlayhead_;
    float lastShift_;
    int lastSource_;  // 0 Play, 1 Print, -1 none since the reset
    int cachedRow_;
    bool cacheValid_;
};

}  // namespace morph
