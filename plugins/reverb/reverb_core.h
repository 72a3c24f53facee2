// What every kind of the Reverb shares: the kinds and their classes, the block's settings, and the channels of a
// bus the wet runs on.
#pragma once

#include <cstdint>

#include "zel_fmod_plugin.h"

namespace reverb {

enum Kind : int { kPlate, kHall, kShimmer, kBloom, kSpectral, kCloud, kTuned };

// Kinds of one class share their state: a switch within the loop class is instant, any other switch clears the
// kind that is left (through a dip when a tail sounds).
enum KindClass : int { kLoopClass, kSpectralClass, kCloudClass, kTunedClass };
inline int classOf(int kind) { return kind <= kBloom ? kLoopClass : kind - kSpectral + kSpectralClass; }
// The loops and the combs are fed through the input diffusers; the spectral and grain kinds take the pre-delayed
// input as it is.
inline bool diffusesInput(int kind) { return classOf(kind) == kLoopClass || classOf(kind) == kTunedClass; }

// What the kinds read of the parameters: the continuous ones where their glides stand (the chunk's values while one
// glides, the block's otherwise), the switches as set. Whether a control takes a path out of the sound (the blur
// all-passes at Blur 0, the low cut at 20 Hz, the shimmer's shifters at Pitch and Shift 0) follows where it is
// going, not where its glide is passing: a path fades out once and does not flicker on the way.
struct Settings {
    float size;   // %
    float decay;  // s
    float diffusion;
    float damping;  // Hz
    float lowCut;   // Hz
    float motion;
    float pitch;  // st
    float shift;  // Hz
    float blur;
    float tune;  // Hz
    int algorithm;
    int chord;
    bool hold;
    bool blurOn;
    bool lowCutOn;
    bool pitchOn;
    bool shiftOn;
};

// The channels a kind runs on, in the order it takes them; the others carry only the dry signal.
constexpr int kMaxChannels = 7;
struct WetChannels {
    int count;
    int channel[kMaxChannels];
};
// One sample of every wet channel.
using WetFrame = float[kMaxChannels];

// A surround bus gives the loops and the combs one channel per speaker round the ring (by azimuth) and the spectral
// and grain kinds, which are stereo at heart, the front pair; any other bus its first one or two channels.
inline WetChannels wetChannelsFor(int channels, int kind) {
    WetChannels wet{};
    const zel::Layout* layout = (channels == 4 || channels == 6 || channels == 8) ? zel::layoutForChannels(channels)
                                                                                   : nullptr;
    if (layout && diffusesInput(kind)) {
        wet.count = layout->ringCount;
        for (int l = 0; l < wet.count; ++l) wet.channel[l] = layout->ringOrder[l];
    } else {
        wet.count = channels >= 2 ? 2 : 1;
        wet.channel[0] = 0;
        wet.channel[1] = 1;
    }
    return wet;
}

// An all-pass delay within its ring (mask: the ring's size - 1), and never below 2 samples.
inline int boundedDelay(int d, std::uint32_t mask) {
    const int top = static_cast<int>(mask) - 1;
    return d > 1 ? (d < top ? d : top) : 2;
}

// The delays and common coefficient of every channel's four input diffusers, set by the kind that runs. A delay that
// Size moves slides there from where it stood over the chunk (`was`); a change of kind takes the new delays at once.
struct InputDiffusion {
    int delay[4] = {1, 1, 1, 1};
    int was[4] = {1, 1, 1, 1};
    float coef = 0.0f;

    void settle() {
        for (int j = 0; j < 4; ++j) was[j] = delay[j];
    }
};

}  // namespace reverb
