// What the ambience generators (rain, wind, noise) share: the glide between rows of a plug-in's preset table
// when the designer picks another place, the channel weights of their diffuse layers, and the Width rule that
// mixes one noise stream shared by every channel with each channel's own.
#pragma once

#include <algorithm>

#include "zel_dsp.h"
#include "zel_lanes.h"
#include "zel_layout.h"

namespace zel {

// The preset row every DSP step reads, gliding to a newly chosen row of a static table of N-float rows in
// 0.4 s. It moves once per render chunk: the plug-in recomputes what it derives from `current` at the same
// rate, so a change of place never jumps. The table is only read.
template <int N>
struct EnvBlend {
    float current[N] = {};
    float from[N] = {};
    int index = 0;          // the row being faded to: the last choice seen
    float position = 1.0f;  // progress of the fade, 1 when settled
    // Frames since the fade began. Progress is taken from this count rather than summed chunk by chunk, so
    // the fade ends exactly after 0.4 s (75 chunks of 256 at 48 kHz) instead of a rounding residue later.
    float elapsed = 0.0f;

    // Settles at once on a row (reset and construction: a reset never fades). Rows outside the table are
    // held at its ends.
    template <int Rows>
    void jump(const float (&table)[Rows][N], int row) {
        index = std::clamp(row, 0, Rows - 1);
        std::copy(table[index], table[index] + N, current);
        std::copy(current, current + N, from);
        position = 1.0f;
    }

    // Standing on the row of the choice `row`, with no fade left to run: step() would change nothing.
    template <int Rows>
    bool settledOn(const float (&)[Rows][N], int row) const {
        return position >= 1.0f && index == std::clamp(row, 0, Rows - 1);
    }

    // Once per render chunk with the chunk's choice. A new choice fades from wherever the values stand, even
    // mid-fade, over a full 0.4 s; a settled blend costs nothing.
    template <int Rows>
    void step(const float (&table)[Rows][N], int row, int frames, float sampleRate) {
        row = std::clamp(row, 0, Rows - 1);
        if (row != index) {
            std::copy(current, current + N, from);
            index = row;
            position = 0.0f;
            elapsed = 0.0f;
        }
        if (position >= 1.0f) return;
        elapsed += static_cast<float>(frames);
        position = std::clamp(elapsed / (sampleRate * 0.4f), 0.0f, 1.0f);
        const float* target = table[index];
        if (position >= 1.0f) {
            // Land on the row itself: (t - f) x 1 + f need not give t back in float.
            std::copy(target, target + N, current);
            return;
        }
        const float s = smoothstep(position);
        for (int k = 0; k < N; ++k) current[k] = (target[k] - from[k]) * s + from[k];
    }
};

// Weights (eight entries) of a diffuse layer: it never reaches the LFE channel, and a centre speaker gets it at
// half amplitude so the front image does not bunch up in the middle.
inline void bedWeights(const Layout& layout, float* weights) {
    for (int c = 0; c < kMaxLayoutChannels; ++c) {
        if (c >= layout.channels || c == layout.lfeIndex)
            weights[c] = 0.0f;
        else
            weights[c] = c == layout.centreIndex ? 0.5f : 1.0f;
    }
}

// One channel's noise sample: width 0 gives every channel the shared draw (a mono image over the speakers),
// width 1 the channel's own.
inline float decorrelate(float shared, float own, float width) { return shared + (own - shared) * width; }

// The channel pass of a chunk rendered in two passes (every draw first, frame by frame; then each channel's
// filters over the frames): frames [from, to) of an interleaved layout buffer of `channels`. Channels from
// `count` on (beyond what the mix has room for) are written silent, the LFE channel gets `lfeAt(frame)`
// soft-clipped, and every other channel is handed to `diffuse(channel)`.
template <class LfeAt, class Diffuse>
void mixLayoutChannels(float* out, int from, int to, int channels, int count, int lfeIndex, LfeAt lfeAt,
                       Diffuse diffuse) {
    for (int ch = 0; ch < channels; ++ch) {
        float* dst = out + ch;
        if (ch >= count) {
            for (int f = from; f < to; ++f) dst[f * channels] = 0.0f;
        } else if (ch == lfeIndex) {
            for (int f = from; f < to; ++f) dst[f * channels] = softClip(lfeAt(f));
        } else {
            diffuse(ch);
        }
    }
}

// The same, with the channels to diffuse handed over in groups of up to kLanes, `diffuse(channels, n)`, for
// channel passes that run the speakers' independent filter chains side by side, one lane each.
template <class LfeAt, class DiffuseGroup>
void mixLayoutChannelGroups(float* out, int from, int to, int channels, int count, int lfeIndex, LfeAt lfeAt,
                            DiffuseGroup diffuse) {
    int group[kMaxLayoutChannels];
    int n = 0;
    mixLayoutChannels(out, from, to, channels, count, lfeIndex, lfeAt, [&](int ch) { group[n++] = ch; });
    for (int i = 0; i < n; i += kLanes) diffuse(group + i, std::min(kLanes, n - i));
}

}  // namespace zel
