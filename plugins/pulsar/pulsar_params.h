// The Pulsar's parameters as the plug-in file lists them: their indices, the names of its choices, the curves
// of its ranged values and how the values are shown.
#pragma once

#include "zel_fmod_plugin.h"

namespace {

enum Param {
    kFundamentalParam,
    kFormantParam,
    kFormantTrackParam,
    kCyclesParam,
    kShapeParam,
    kWindowParam,
    kBurstParam,
    kRestParam,
    kMaskChanceParam,
    kJitterParam,
    kVoicesParam,
    kChordParam,
    kDetuneParam,
    kScaleParam,
    kKeyParam,
    kGlideParam,
    kGateParam,
    kAttackParam,
    kReleaseParam,
    kPlacementParam,
    kSpreadParam,
    kToneParam,
    kLevelParam,
    kFormatParam,
    kLfeLevelParam,
    kLfeCutParam,
    kPulsaretFileParam,
    kWaveFoldParam,
    kWaveSkewParam,
    kWindowFileParam,
    kWinSkewParam,
    kWinPt1Param,
    kNumParams = kWinPt1Param + 8
};

enum Placement { kCentre, kAlternate, kRandom };

constexpr const char* kVoiceNames[] = {"1", "2", "3", "4"};
constexpr const char* kPlacementNames[] = {"Centre", "Alternate", "Random"};

constexpr float kFundValues[] = {0.5f, 5.0f, 50.0f, 500.0f, 2000.0f};
constexpr float kFundPositions[] = {0.0f, 1.0f, 2.0f, 3.0f, 3.6f};
constexpr float kFormantValues[] = {20.0f, 200.0f, 2000.0f, 8000.0f};
constexpr float kFormantPositions[] = {0.0f, 1.0f, 2.0f, 2.6f};
constexpr float kToneValues[] = {200.0f, 2000.0f, 20000.0f};
constexpr float kTonePositions[] = {0.0f, 1.0f, 2.0f};

// Two decimals below 10 Hz, where a rhythm lives; kilohertz from 1000.
void showHertz(char* valuestr, float value) {
    const double v = value;
    if (v < 10.0)
        zel::valueString(valuestr, "%.2f Hz", v);
    else if (v < 1000.0)
        zel::valueString(valuestr, "%.1f Hz", v);
    else
        zel::valueString(valuestr, "%.2f kHz", v / 1000.0);
}

constexpr zel::Param winPtParam(const char* name, float def) {
    return zel::percentParam(name, def, "A level of the Drawn window, eight across the pulsaret, curved between; "
                                        "automatable.")
        .glides();
}

}  // namespace
