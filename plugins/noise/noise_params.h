// The Noise's parameters as the plug-in file lists them: their indices, the names of its choices, the curves
// of its ranged values and how its frequencies are shown.
#pragma once

#include "noise_textures.h"
#include "zel_fmod_plugin.h"

namespace {

using noise::kNone;

enum Param {
    kColourParam,
    kLowCutParam,
    kHighCutParam,
    kBreathParam,
    kBreathRateParam,
    kTextureParam,
    kTextureAmountParam,
    kWidthParam,
    kLevelParam,
    kFormatParam,
    kRoomParam,
    kRoomAmountParam,
    kTiltParam,
    kDriftParam,
    kHumParam,
    kHumPitchParam,
    kLfeLevelParam,
    kLfeCutParam,
    kTextureToneParam,
    kTextureTiltParam,
    kTextureDensityParam,
    kTextureClickParam,
    kNumParams
};

constexpr float kLowCutValues[] = {20.0f, 200.0f, 2000.0f};
constexpr float kLowCutPositions[] = {0.0f, 1.0f, 2.0f};
constexpr float kHighCutValues[] = {500.0f, 3000.0f, 20000.0f};
constexpr float kHighCutPositions[] = {0.0f, 0.8f, 1.6f};
constexpr float kHumValues[] = {30.0f, 60.0f, 240.0f};
constexpr float kHumPositions[] = {0.0f, 0.33f, 1.0f};
constexpr float kTexToneValues[] = {100.0f, 1000.0f, 12000.0f};
constexpr float kTexTonePositions[] = {0.0f, 0.48f, 1.0f};

constexpr const char* kColourNames[] = {"White", "Pink", "Brown", "Blue", "Violet"};
constexpr const char* kTextureNames[] = {"None", "Hiss", "Crackle", "Vinyl", "Pops", "Static", "Fire", "Rustle"};
constexpr const char* kRoomNames[] = {"None",   "Hall",        "Cellar",    "Cave", "Attic",
                                      "Chapel", "Tunnel", "Engine Room", "Ship Hold", "Void"};

enum Colour { kWhite, kPink, kBrown, kBlue, kViolet };

// Low Cut, High Cut and Texture Tone read in kilohertz from 1000 Hz up.
constexpr zel::Display kHertz = zel::switchAt(1000.0f, "%.0f Hz", zel::dividedBy("%.1f kHz", 1000.0));

}  // namespace
