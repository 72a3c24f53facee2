// The Vowel's parameters as the plug-in file lists them: their indices, the curves of its ranged values and the
// names of its choices.
#pragma once

namespace zel::vowel {

enum Param {
    kFundamentalParam,
    kScaleParam,
    kKeyParam,
    kGlideParam,
    kVowelParam,
    kDriftParam,
    kPartParam,
    kShiftParam,
    kFocusParam,
    kEffortParam,
    kBreathParam,
    kVibDepthParam,
    kVibRateParam,
    kVoicesParam,
    kChordParam,
    kDetuneParam,
    kEnsembleParam,
    kGateParam,
    kAttackParam,
    kReleaseParam,
    kSpreadParam,
    kLevelParam,
    kFormatParam,
    kLfeLevelParam,
    kAirParam,
    kNumParams
};

constexpr float kFundValues[] = {30.0f, 100.0f, 300.0f, 1000.0f, 1500.0f};
constexpr float kFundPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
constexpr float kVibRateValues[] = {0.1f, 1.0f, 9.0f};
constexpr float kVibRatePositions[] = {0.0f, 1.0f, 1.9542425f};  // the last is log10 of 90

constexpr const char* kPartNames[] = {"Soprano", "Alto", "Tenor", "Bass", "Mixed"};
constexpr int kMixed = 4;
constexpr const char* kVoicesNames[] = {"1", "2", "3", "4"};

}  // namespace zel::vowel
