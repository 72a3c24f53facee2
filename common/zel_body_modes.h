// The partials of six resonant bodies: each mode's frequency over the body's pitch and its level beside the
// others, lowest mode first. The Modal strikes, bows and scrapes bodies that ring with them; the Resonator Bank's
// modal kinds ring the input through them. Two plug-ins, one set of bodies: a Bar sounds the same in both.
#pragma once

namespace zel {

constexpr int kBodyModes = 7;

struct BodyModes {
    float ratio[kBodyModes];
    float weight[kBodyModes];
};

// A free bar's stretched partials, falling off fast.
inline constexpr BodyModes kBarModes = {{1.0f, 2.756f, 5.404f, 8.933f, 13.34f, 18.64f, 24.81f},
                                        {1.0f, 0.6f, 0.35f, 0.2f, 0.1f, 0.05f, 0.03f}};
// A wine glass: widely spread and quickly quieter.
inline constexpr BodyModes kGlassModes = {{1.0f, 2.32f, 4.25f, 6.63f, 9.38f, 12.5f, 16.0f},
                                          {1.0f, 0.45f, 0.2f, 0.1f, 0.05f, 0.025f, 0.012f}};
// A gong's crowded modes, nearly as loud as its lowest.
inline constexpr BodyModes kGongModes = {{1.0f, 1.19f, 1.43f, 1.74f, 2.06f, 2.46f, 2.93f},
                                         {1.0f, 0.9f, 0.85f, 0.8f, 0.7f, 0.6f, 0.5f}};
// A plate's inharmonic modes.
inline constexpr BodyModes kPlateModes = {{1.0f, 1.92f, 3.08f, 3.46f, 4.0f, 5.54f, 6.54f},
                                          {1.0f, 0.7f, 0.5f, 0.45f, 0.4f, 0.3f, 0.25f}};
// A membrane's modes, the circular drum's Bessel ratios.
inline constexpr BodyModes kDrumModes = {{1.0f, 1.594f, 2.136f, 2.296f, 2.653f, 2.918f, 3.156f},
                                         {1.0f, 0.8f, 0.6f, 0.5f, 0.4f, 0.35f, 0.3f}};
// Risset's bell: no mode at ratio 1; it sings its 2.00 (the fifth mode), its hum an octave and more below.
inline constexpr BodyModes kRissetBellModes = {{0.56f, 0.92f, 1.19f, 1.7f, 2.0f, 2.74f, 3.76f},
                                               {1.0f, 1.0f, 1.8f, 1.67f, 1.46f, 1.33f, 1.0f}};

}  // namespace zel
