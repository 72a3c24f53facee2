// The Pulsar's tables: the pulsaret shapes (one cycle each) and the windows (the envelope over a whole
// pulsaret), built once per library and shared by every instance, and the Drawn window that each instance
// curves through its eight Win Pt levels; and the gain the Noise shape is read through at each device rate. Every
// table has 2049 points so that index 2048 is a valid read.
#pragma once

#include <cmath>
#include <cstdint>

#include "zel_fmod_plugin.h"

namespace pulsar {

constexpr int kLast = 2048;  // the last point's index
constexpr int kPoints = kLast + 1;

enum Shape { kSine, kHalfSine, kTriangleShape, kSaw, kSquare, kNoise, kCustomShape, kShapeCount };

enum Window {
    kHann,
    kTriangleWindow,
    kTrapezoid,
    kExpodec,
    kRexpodec,
    kGaussian,
    kBlackman,
    kTukey,
    kSinc,
    kRectangle,
    kPercussive,
    kSwell,
    kDrawn,
    kCustomWindow,
    kWindowCount
};

inline constexpr const char* kShapeNames[] = {"Sine", "Half Sine", "Triangle", "Saw", "Square", "Noise", "Custom"};
inline constexpr const char* kWinNames[] = {"Hann",      "Triangle", "Trapezoid", "Expodec",    "Rexpodec",
                                            "Gaussian",  "Blackman", "Tukey",     "Sinc",       "Rectangle",
                                            "Percussive", "Swell",   "Drawn",     "Custom"};
static_assert(sizeof kShapeNames / sizeof kShapeNames[0] == kShapeCount, "a name per shape");
static_assert(sizeof kWinNames / sizeof kWinNames[0] == kWindowCount, "a name per window");

// A table of one point per 1/2048 of a cycle (shapes) or of a pulsaret (windows).
struct Table {
    float points[kPoints];
};

// The read-only tables every instance reads. Custom falls back to Sine and Hann until a file is dropped, so
// those two are not stored twice; the first five windows are the grain windows, whose formulas are the same.
class Tables {
public:
    static const Tables& shared() {
        static const Tables instance;
        return instance;
    }

    // Shapes Sine to Noise; Custom reads Sine.
    const float* shape(int s) const { return shapes_[s >= 0 && s < kCustomShape ? s : kSine].points; }
    // Windows Hann to Swell; Drawn is the instance's, Custom reads Hann.
    const float* window(int w) const { return windows_[w >= 0 && w < kDrawn ? w : kHann]; }

private:
    Tables() {
        buildShapes();
        buildWindows();
    }

    void buildShapes() {
        for (int i = 0; i <= kLast; ++i) {
            // Point 2048 closes the cycle: it reads the start again.
            const float v = static_cast<float>(i % kLast) * (1.0f / 2048.0f);
            shapes_[kSine].points[i] = std::sin(v * 6.2831855f);
            shapes_[kHalfSine].points[i] = std::sin(v * 3.1415927f);
            shapes_[kTriangleShape].points[i] = 1.0f - std::fabs(v - 0.5f) * 4.0f;
            shapes_[kSaw].points[i] = 1.0f - 2.0f * v;
            shapes_[kSquare].points[i] = v < 0.5f ? 1.0f : -1.0f;
        }
        // Without its mean (2/pi) the half sine's pulsars carry no DC; 1.57 brings its peak back towards 1.
        for (float& x : shapes_[kHalfSine].points) x = (x - 0.6366f) * 1.57f;
        // The noise shape has a stream of its own, so it is the same in every instance and every session.
        zel::Xorshift32 noise;
        noise.seed(2053012062u);
        for (float& x : shapes_[kNoise].points) x = noise.bipolar();
    }

    void buildWindows() {
        const zel::WindowTable& grain = zel::WindowTable::shared();
        for (int w = kHann; w <= kRexpodec; ++w) windows_[w] = grain.table[w];
        for (int w = kGaussian; w <= kSwell; ++w) windows_[w] = own_[w - kGaussian].points;
        for (int i = 0; i <= kLast; ++i) {
            const float d = static_cast<float>(i) * (1.0f / 2048.0f);
            own_[kGaussian - kGaussian].points[i] = gaussian(d);
            own_[kBlackman - kGaussian].points[i] =
                0.42f - 0.5f * std::cos(6.2831855f * d) + 0.08f * std::cos(12.566371f * d);
            own_[kTukey - kGaussian].points[i] = tukey(d);
            own_[kSinc - kGaussian].points[i] = sinc(d);
            own_[kRectangle - kGaussian].points[i] = d < 0.01f ? d / 0.01f : (d > 0.99f ? (1.0f - d) / 0.01f : 1.0f);
            // A snap on, then a fall of 9 e-folds (about -78 dB); Swell is its mirror image.
            own_[kPercussive - kGaussian].points[i] =
                d < 0.01f ? d / 0.01f : std::exp((d - 0.01f) * -9.0f / 0.99f);
            own_[kSwell - kGaussian].points[i] = d > 0.99f ? (1.0f - d) / 0.01f : std::exp((0.99f - d) * -9.0f / 0.99f);
        }
        // Every pulsaret starts and ends in silence, also where a curve would not reach 0.
        for (Table& t : own_) {
            t.points[0] = 0.0f;
            t.points[kLast] = 0.0f;
        }
    }

    static float gaussian(float d) {
        const float m = (d - 0.5f) / 0.17f;
        return std::exp(m * -0.5f * m);
    }
    // Flat over the middle half, raised-cosine flanks.
    static float tukey(float d) {
        if (d >= 0.25f && d <= 0.75f) return 1.0f;
        const float s = d < 0.25f ? d : 1.0f - d;
        return 0.5f - 0.5f * std::cos(s * 3.1415927f * 4.0f);
    }
    // The main lobe of sin(x)/x from -pi to pi.
    static float sinc(float d) {
        const float m = d - 0.5f;
        if (std::fabs(2.0f * m) < 1e-5f) return 1.0f;
        return std::sin(2.0f * m * 3.1415927f) / (2.0f * m * 3.1415927f);
    }

    Table shapes_[kCustomShape];
    Table own_[kDrawn - kGaussian];  // Gaussian to Swell
    const float* windows_[kDrawn];
};

// The gain through which a pulsaret of frequency `freq` reads the Noise shape, a table of independent draws, at
// 2048 freq points a second. Read faster than about one and a half points a sample, the samples come out as good as
// independent: white noise up to half the device rate, which the shared rule keeps at its power per hertz. Read
// slower, the linear steps join the draws into a curve whose power per hertz no device rate changes. So the rule is
// taken at the lesser of the device rate and two thirds of the read rate, against the same at 48 kHz, where the
// noise was set and the gain is exactly 1.
inline float noiseReadGain(float freq, float sampleRate) {
    if (sampleRate == zel::kCalibrationRate) return 1.0f;
    const float joined = 2048.0f * freq * (2.0f / 3.0f);
    return zel::whiteNoiseRateGain(std::fmin(sampleRate, joined)) /
           zel::whiteNoiseRateGain(std::fmin(zel::kCalibrationRate, joined));
}

// The Drawn window's ten control levels: 0, the eight Win Pt levels (percent) as fractions, 0.
inline void drawnLevels(const float (&levels)[8], float (&p)[10]) {
    p[0] = 0.0f;
    for (int k = 0; k < 8; ++k) p[k + 1] = levels[k] * 0.01f;
    p[9] = 0.0f;
}

// Point i of the Drawn window: a Catmull-Rom curve through the ten levels, evenly spaced over the pulsaret,
// held within [0, 1]; the two ends are 0.
inline float drawnPoint(const float (&p)[10], int i) {
    if (i <= 0 || i >= kLast) return 0.0f;
    const float x = static_cast<float>(i) * (1.0f / 2048.0f) * 9.0f;
    const int c = static_cast<int>(x);
    const int k = c < 8 ? c : 8;
    const float t = x - static_cast<float>(k);
    // The outer points repeat the ends: the first segment leans on P0, the last on P9.
    const float a = p[k < 1 ? 0 : k - 1];
    const float b = p[k];
    const float e = p[k + 1];
    const float f = c < 8 ? p[k + 2] : p[9];
    const float v = 0.5f * ((2.0f * a - 5.0f * b + 4.0f * e - f) * t * t + (e - a) * t + 2.0f * b +
                            (3.0f * b - a - 3.0f * e + f) * t * t * t);
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// The whole Drawn window from the eight levels. 2049 cubic points: cheap enough to redo at the top of a block.
inline void drawWindow(const float (&levels)[8], float* table) {
    float p[10];
    drawnLevels(levels, p);
    for (int i = 0; i <= kLast; ++i) table[i] = drawnPoint(p, i);
}

}  // namespace pulsar
