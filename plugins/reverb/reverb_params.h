// The Reverb's parameters as the plug-in file lists them: their indices, the names of its kinds and the curves of
// its ranged values.
#pragma once

namespace {

// Indices count up from 0 in this order, so kNumParams, last, equals the number of parameters, 18.
enum Param {
    kAlgorithmParam,
    kPreDelayParam,
    kSizeParam,
    kDecayParam,
    kHoldParam,
    kDiffusionParam,
    kDampingParam,
    kLowCutParam,
    kMotionParam,
    kWidthParam,
    kMixParam,
    kOutputParam,
    kPitchParam,
    kShiftParam,
    kBlurParam,
    kSwellParam,
    kTuneParam,
    kChordParam,
    kNumParams
};

// Seven names, one for each kind.
constexpr const char* kAlgoNames[] = {"Plate", "Hall", "Shimmer", "Bloom", "Spectral", "Cloud", "Tuned"};

// Each values array pairs index for index with the positions array that follows it, both of one
// length, positions rising: here position 2 stands for 3.0.
constexpr float kDecayValues[] = {0.1f, 1.0f, 3.0f, 10.0f, 30.0f};
constexpr float kDecayPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
// The positions are not evenly spaced here: 6000 stands at 1.7 and 20000 at 2.3.
constexpr float kDampValues[] = {500.0f, 2000.0f, 6000.0f, 20000.0f};
constexpr float kDampPositions[] = {0.0f, 1.0f, 1.7f, 2.3f};
// The lowest value, 20, is where the loops' low cut is off.
constexpr float kLowCutValues[] = {20.0f, 100.0f, 1000.0f};
constexpr float kLowCutPositions[] = {0.0f, 1.0f, 2.0f};
constexpr float kShiftValues[] = {-500.0f, -50.0f, -5.0f, 0.0f, 5.0f, 50.0f, 500.0f};
constexpr float kShiftPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
constexpr float kSwellValues[] = {0.0f, 100.0f, 1000.0f, 5000.0f};
constexpr float kSwellPositions[] = {0.0f, 1.0f, 2.0f, 2.7f};
constexpr float kTuneValues[] = {20.0f, 200.0f, 2000.0f};
constexpr float kTunePositions[] = {0.0f, 1.0f, 2.0f};

}  // namespace
