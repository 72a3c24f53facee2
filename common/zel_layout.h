// Channel roles, the output formats a generator announces to FMOD's mixer, the layouts it renders in, the
// fold from a layout to the mix, and the placement of sounds in a layout by angle.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "zel_fmod_abi.h"
#include "zel_lanes.h"
#include "zel_params.h"

namespace zel {

enum Role : int {
    Mono = 0,
    FrontLeft = 1,
    FrontRight = 2,
    Centre = 3,
    Lfe = 4,
    SideLeft = 5,
    SideRight = 6,
    BackLeft = 7,
    BackRight = 8,
    Top = 9,
};

// The mix's format: what a generator answers to FMOD's query and folds its layout into.
struct OutputSpec {
    int channels;
    FMOD_SPEAKERMODE speakerMode;
    int kind;  // fold family: 0 mono, 1 stereo, 2 quad, 3 five (5.0/5.1), 4 seven (7.1/7.1.4)
    Role roles[12];
};

inline const OutputSpec& outputSpecFor(FMOD_SPEAKERMODE mode) {
    static const OutputSpec kMono{1, FMOD_SPEAKERMODE_MONO, 0, {Mono}};
    static const OutputSpec kStereo{2, FMOD_SPEAKERMODE_STEREO, 1, {FrontLeft, FrontRight}};
    static const OutputSpec kQuad{4, FMOD_SPEAKERMODE_QUAD, 2, {FrontLeft, FrontRight, SideLeft, SideRight}};
    static const OutputSpec kFive{5, FMOD_SPEAKERMODE_SURROUND, 3,
                                  {FrontLeft, FrontRight, Centre, SideLeft, SideRight}};
    static const OutputSpec kFiveOne{6, FMOD_SPEAKERMODE_5POINT1, 3,
                                     {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight}};
    static const OutputSpec kSeven{
        8, FMOD_SPEAKERMODE_7POINT1, 4,
        {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight, BackLeft, BackRight}};
    static const OutputSpec kSeven4{
        12, FMOD_SPEAKERMODE_7POINT1POINT4, 4,
        {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight, BackLeft, BackRight, Top, Top, Top, Top}};
    switch (mode) {
        case FMOD_SPEAKERMODE_MONO: return kMono;
        case FMOD_SPEAKERMODE_STEREO: return kStereo;
        case FMOD_SPEAKERMODE_QUAD: return kQuad;
        case FMOD_SPEAKERMODE_SURROUND: return kFive;
        case FMOD_SPEAKERMODE_5POINT1: return kFiveOne;
        case FMOD_SPEAKERMODE_7POINT1: return kSeven;
        case FMOD_SPEAKERMODE_7POINT1POINT4: return kSeven4;
        default: return kStereo;  // DEFAULT, RAW and unknown modes: a stereo field always makes sense
    }
}

// ---- Render layouts ------------------------------------------------------------------------------------

constexpr int kMaxLayoutChannels = 8;

// The Format parameter's values, in layoutFor order.
inline constexpr const char* kFormatNames[] = {"Mono", "Stereo", "Quad", "5.1", "7.1"};

// The shared Format row: every instrument renders Stereo unless told otherwise.
constexpr Param formatParam(const char* description) { return intParam("Format", 1, kFormatNames, description); }
constexpr int kMaxOutputChannels = 12;

// A sound field a generator renders in, whatever the mix runs in. Angles are degrees, 0 ahead, positive to
// the right; every array entry at or beyond `channels` (or `ringCount`) is 0.
struct Layout {
    int channels;
    FMOD_SPEAKERMODE speakerMode;
    int kind;  // the Format index: 0 Mono, 1 Stereo, 2 Quad, 3 5.1, 4 7.1
    int lfeIndex;     // -1 when none
    int centreIndex;  // -1 when none
    float speakerAzimuth[kMaxLayoutChannels];
    float panAzimuth[kMaxLayoutChannels];  // where a direction-weighted bed hears each channel
    int ringOrder[kMaxLayoutChannels];     // the channels other than the LFE, by rising speaker azimuth
    int ringCount;
    Role roles[kMaxLayoutChannels];
};

inline const Layout& layoutFor(int format) {
    static const Layout kLayouts[5] = {
        {1, FMOD_SPEAKERMODE_MONO, 0, -1, -1, {0.0f}, {0.0f}, {0}, 1, {Mono}},
        // A stereo pair sits at +-30 degrees, but a bed leaning left or right should reach the full side.
        {2, FMOD_SPEAKERMODE_STEREO, 1, -1, -1, {-30.0f, 30.0f}, {-90.0f, 90.0f}, {0, 1}, 2,
         {FrontLeft, FrontRight}},
        {4, FMOD_SPEAKERMODE_QUAD, 2, -1, -1, {-45.0f, 45.0f, -135.0f, 135.0f}, {-45.0f, 45.0f, -135.0f, 135.0f},
         {2, 0, 1, 3}, 4, {FrontLeft, FrontRight, SideLeft, SideRight}},
        {6, FMOD_SPEAKERMODE_5POINT1, 3, 3, 2, {-30.0f, 30.0f, 0.0f, 0.0f, -110.0f, 110.0f},
         {-30.0f, 30.0f, 0.0f, 0.0f, -110.0f, 110.0f}, {4, 0, 2, 1, 5}, 5,
         {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight}},
        {8, FMOD_SPEAKERMODE_7POINT1, 4, 3, 2, {-30.0f, 30.0f, 0.0f, 0.0f, -90.0f, 90.0f, -150.0f, 150.0f},
         {-30.0f, 30.0f, 0.0f, 0.0f, -90.0f, 90.0f, -150.0f, 150.0f}, {6, 4, 0, 2, 1, 5, 7}, 7,
         {FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight, BackLeft, BackRight}},
    };
    return kLayouts[std::clamp(format, 0, 4)];
}

// The layout matching an effect's input; null for a channel count that is none of the five layouts.
inline const Layout* layoutForChannels(int channels) {
    switch (channels) {
        case 1: return &layoutFor(0);
        case 2: return &layoutFor(1);
        case 4: return &layoutFor(2);
        case 6: return &layoutFor(3);
        case 8: return &layoutFor(4);
        default: return nullptr;
    }
}

// ---- Fold-down ----------------------------------------------------------------------------------------

// Output channel by layout channel.
struct Fold {
    float gain[kMaxOutputChannels][kMaxLayoutChannels];
};

namespace detail {

// Output families a fold term applies to, one bit per OutputSpec::kind.
constexpr unsigned kToMono = 1u << 0;
constexpr unsigned kToStereo = 1u << 1;
constexpr unsigned kToQuad = 1u << 2;
constexpr unsigned kToFive = 1u << 3;
constexpr unsigned kToSeven = 1u << 4;

struct FoldTerm {
    int layoutKind;
    unsigned families;
    Role out;
    Role source;
    float gain;
};

// The left half of every downmix and upmix between different families; right-hand outputs are the mirror
// image. The three-decimal gains are the tuning as written, not rounded square roots.
inline constexpr FoldTerm kFoldTerms[] = {
    // Mono layout
    {0, kToStereo | kToQuad | kToFive | kToSeven, FrontLeft, Mono, 0.707f},
    // Stereo layout
    {1, kToMono, Mono, FrontLeft, 0.707f},
    {1, kToMono, Mono, FrontRight, 0.707f},
    {1, kToQuad | kToFive | kToSeven, FrontLeft, FrontLeft, 1.0f},
    // Quad layout
    {2, kToMono, Mono, FrontLeft, 0.5f},
    {2, kToMono, Mono, FrontRight, 0.5f},
    {2, kToMono, Mono, SideLeft, 0.5f},
    {2, kToMono, Mono, SideRight, 0.5f},
    {2, kToStereo, FrontLeft, FrontLeft, 1.0f},
    {2, kToStereo, FrontLeft, SideLeft, 0.707f},
    {2, kToFive, FrontLeft, FrontLeft, 0.961f},
    {2, kToFive, SideLeft, FrontLeft, 0.274f},
    {2, kToFive, SideLeft, SideLeft, 0.960f},
    {2, kToFive, SideLeft, SideRight, 0.422f},
    {2, kToSeven, FrontLeft, FrontLeft, 0.939f},
    {2, kToSeven, SideLeft, FrontLeft, 0.344f},
    {2, kToSeven, SideLeft, SideLeft, 0.344f},
    {2, kToSeven, BackLeft, SideLeft, 0.939f},
    // 5.1 layout: the LFE is dropped wherever the output has no LFE
    {3, kToMono, Mono, FrontLeft, 0.447f},
    {3, kToMono, Mono, FrontRight, 0.447f},
    {3, kToMono, Mono, Centre, 0.447f},
    {3, kToMono, Mono, SideLeft, 0.447f},
    {3, kToMono, Mono, SideRight, 0.447f},
    {3, kToStereo, FrontLeft, FrontLeft, 1.0f},
    {3, kToStereo, FrontLeft, Centre, 0.707f},
    {3, kToStereo, FrontLeft, SideLeft, 0.707f},
    {3, kToQuad, FrontLeft, FrontLeft, 1.0f},
    {3, kToQuad, FrontLeft, Centre, 0.707f},
    {3, kToQuad, SideLeft, SideLeft, 1.0f},
    {3, kToSeven, FrontLeft, FrontLeft, 1.0f},
    {3, kToSeven, Centre, Centre, 1.0f},
    {3, kToSeven, Lfe, Lfe, 1.0f},
    {3, kToSeven, SideLeft, SideLeft, 0.883f},
    {3, kToSeven, BackLeft, SideLeft, 0.470f},
    // 7.1 layout
    {4, kToMono, Mono, FrontLeft, 0.378f},
    {4, kToMono, Mono, FrontRight, 0.378f},
    {4, kToMono, Mono, Centre, 0.378f},
    {4, kToMono, Mono, SideLeft, 0.378f},
    {4, kToMono, Mono, SideRight, 0.378f},
    {4, kToMono, Mono, BackLeft, 0.378f},
    {4, kToMono, Mono, BackRight, 0.378f},
    {4, kToStereo, FrontLeft, FrontLeft, 1.0f},
    {4, kToStereo, FrontLeft, Centre, 0.707f},
    {4, kToStereo, FrontLeft, SideLeft, 0.707f},
    {4, kToStereo, FrontLeft, BackLeft, 0.596f},
    {4, kToQuad, FrontLeft, FrontLeft, 0.965f},
    {4, kToQuad, FrontLeft, FrontRight, 0.258f},
    {4, kToQuad, FrontLeft, Centre, 0.707f},
    {4, kToQuad, FrontLeft, SideLeft, 0.707f},
    {4, kToQuad, SideLeft, SideLeft, 0.707f},
    {4, kToQuad, SideLeft, BackLeft, 0.965f},
    {4, kToQuad, SideLeft, BackRight, 0.258f},
    {4, kToFive, FrontLeft, FrontLeft, 1.0f},
    {4, kToFive, FrontLeft, SideLeft, 0.367f},
    {4, kToFive, Centre, Centre, 1.0f},
    {4, kToFive, Lfe, Lfe, 1.0f},
    {4, kToFive, SideLeft, SideLeft, 0.930f},
    {4, kToFive, SideLeft, BackLeft, 0.700f},
    {4, kToFive, SideLeft, BackRight, 0.460f},
};

inline bool isRightRole(Role r) { return r == FrontRight || r == SideRight || r == BackRight; }

inline Role mirrored(Role r) {
    switch (r) {
        case FrontLeft: return FrontRight;
        case FrontRight: return FrontLeft;
        case SideLeft: return SideRight;
        case SideRight: return SideLeft;
        case BackLeft: return BackRight;
        case BackRight: return BackLeft;
        default: return r;
    }
}

}  // namespace detail

// The gain from a layout channel to an output channel, by their families (OutputSpec::kind, Layout::kind)
// and roles.
inline float foldGain(int outKind, Role outRole, int layoutKind, Role layoutRole) {
    if (outRole == Top) return 0.0f;  // height speakers get nothing from a flat field
    if (outKind == layoutKind) return outRole == layoutRole ? 1.0f : 0.0f;
    if (outKind < 0 || outKind > 4) return 0.0f;
    if (detail::isRightRole(outRole)) {
        outRole = detail::mirrored(outRole);
        layoutRole = detail::mirrored(layoutRole);
    }
    const unsigned family = 1u << outKind;
    for (const detail::FoldTerm& t : detail::kFoldTerms)
        if (t.layoutKind == layoutKind && (t.families & family) && t.out == outRole && t.source == layoutRole)
            return t.gain;
    return 0.0f;
}

inline void buildFold(const OutputSpec& spec, const Layout& layout, Fold& fold) {
    for (int o = 0; o < kMaxOutputChannels; ++o)
        for (int l = 0; l < kMaxLayoutChannels; ++l)
            fold.gain[o][l] = (o < spec.channels && l < layout.channels)
                                  ? foldGain(spec.kind, spec.roles[o], layout.kind, layout.roles[l])
                                  : 0.0f;
}

// One output sample: output channel k of one interleaved layout frame.
inline float foldedSample(const Fold& fold, int k, const float* frame, int layoutChannels) {
    const float* g = fold.gain[k];
    float sum = 0.0f;
    for (int l = 0; l < layoutChannels; ++l) sum += g[l] * frame[l];
    return sum;
}

// The fold's columns as lanes of output channels: every output channel of a frame is summed at once, each lane
// exactly as foldedSample sums its channel (from 0, layout channels in order).
struct FoldColumns {
    static constexpr int kGroups = (kMaxOutputChannels + kLanes - 1) / kLanes;
    Lanes gain[kGroups][kMaxLayoutChannels];

    void build(const Fold& fold, int layoutChannels) {
        for (int q = 0; q < kGroups; ++q)
            for (int l = 0; l < layoutChannels; ++l)
                for (int m = 0; m < kLanes; ++m) {
                    const int k = q * kLanes + m;
                    gain[q][l][m] = k < kMaxOutputChannels ? fold.gain[k][l] : 0.0f;
                }
    }
};

// Output channels [0, audible) of one interleaved layout frame, as foldedSample gives each of them; Width is the
// layout's channel count, or 0 for one known only at run time.
template <int Width>
void foldFrame(const FoldColumns& columns, int audible, const float* frame, int layoutChannels, float* dst) {
    const int width = Width > 0 ? Width : layoutChannels;
    for (int q = 0; q * kLanes < audible; ++q) {
        Lanes sum = splat(0.0f);
        for (int l = 0; l < width; ++l) sum += columns.gain[q][l] * frame[l];
        storeLanes(dst + q * kLanes, sum, std::min(kLanes, audible - q * kLanes));
    }
}

// A rendered chunk folded into FMOD's buffer; output channels past `audible` silent.
template <int Width>
void foldChunk(const FoldColumns& columns, int audible, const float* scratch, int layoutChannels, int chunk,
               float* dst, std::size_t outStride, int outChannels) {
    const int width = Width > 0 ? Width : layoutChannels;
    for (int f = 0; f < chunk; ++f, dst += outStride) {
        foldFrame<Width>(columns, audible, scratch + f * width, width, dst);
        for (int k = audible; k < outChannels; ++k) dst[k] = 0.0f;
    }
}

// The most frames a generator renders at once; plug-ins that read their parameters per chunk see changes
// at this granularity.
constexpr int kRenderChunk = 256;

// A generator's render loop: the plug-in renders `layout` in chunks into a stack scratch (interleaved with
// the layout's own channel count as stride) by
//     void render(float* out, int frames, int channels, const zel::Layout& layout);
// and each chunk is folded into FMOD's interleaved buffer of `outChannels`. Output channels the mix's
// format does not have are written silent.
template <class Renderer>
void renderFolded(float* out, unsigned frames, int outChannels, const OutputSpec& spec, const Layout& layout,
                  Renderer& renderer) {
    Fold fold;
    buildFold(spec, layout, fold);
    if (frames == 0 || outChannels <= 0) return;

    const int layoutChannels = std::clamp(layout.channels, 1, kMaxLayoutChannels);
    const int audible = std::min(outChannels, std::min(spec.channels, kMaxOutputChannels));
    const std::size_t outStride = static_cast<std::size_t>(outChannels);
    float scratch[kRenderChunk * kMaxLayoutChannels];
    FoldColumns columns;
    columns.build(fold, layoutChannels);

    for (unsigned start = 0; start < frames;) {
        const int chunk = static_cast<int>(std::min(frames - start, static_cast<unsigned>(kRenderChunk)));
        // A render that leaves a channel unwritten must not leak stale stack memory into the mix.
        std::fill(scratch, scratch + chunk * layoutChannels, 0.0f);
        renderer.render(scratch, chunk, layoutChannels, layout);

        float* dst = out + static_cast<std::size_t>(start) * outStride;
        // Each layout's width has a loop of its own.
        switch (layoutChannels) {
            case 1: foldChunk<1>(columns, audible, scratch, layoutChannels, chunk, dst, outStride, outChannels); break;
            case 2: foldChunk<2>(columns, audible, scratch, layoutChannels, chunk, dst, outStride, outChannels); break;
            case 4: foldChunk<4>(columns, audible, scratch, layoutChannels, chunk, dst, outStride, outChannels); break;
            case 6: foldChunk<6>(columns, audible, scratch, layoutChannels, chunk, dst, outStride, outChannels); break;
            case 8: foldChunk<8>(columns, audible, scratch, layoutChannels, chunk, dst, outStride, outChannels); break;
            default: foldChunk<0>(columns, audible, scratch, layoutChannels, chunk, dst, outStride, outChannels); break;
        }
        start += static_cast<unsigned>(chunk);
    }
}

// A change of render layout under sounding voices, crossfaded: the voices sound in both layouts at once, each
// folded to the mix, the old fading out linearly as the new fades in. Gliding gains from one layout's channels
// to the other's would move the sound through speakers it belongs to in neither; a crossfade of the two folded
// mixes only ever sounds where one layout or the other places it.
struct LayoutFade {
    const Layout* from = nullptr;  // the layout fading out; none while no fade runs
    int done = 0;                  // frames of the fade behind
    int length = 1;                // frames the whole fade takes

    bool running() const { return from != nullptr; }
    void start(const Layout& old, int frames) {
        from = &old;
        done = 0;
        length = frames > 0 ? frames : 1;
    }
};

// A generator's render loop while a LayoutFade runs: the plug-in renders each chunk in both layouts by
//     void renderBoth(float* out, float* outOld, int frames, const zel::Layout& layout, const zel::Layout& old);
// (each interleaved with its own layout's channel count), and frame n of the fade weighs the new fold by
// (n + 1) / length, the old by the rest, so the fade's last frame is the new layout alone. A fade that ends
// within the block leaves the new layout alone for the rest of it, and is over once the block is.
template <class Renderer>
void renderFading(float* out, unsigned frames, int outChannels, const OutputSpec& spec, const Layout& layout,
                  LayoutFade& fade, Renderer& renderer) {
    const Layout& old = *fade.from;
    Fold foldNew;
    Fold foldOld;
    buildFold(spec, layout, foldNew);
    buildFold(spec, old, foldOld);
    const int audible = std::min(outChannels, std::min(spec.channels, kMaxOutputChannels));
    const int newChannels = std::clamp(layout.channels, 1, kMaxLayoutChannels);
    const int oldChannels = std::clamp(old.channels, 1, kMaxLayoutChannels);
    const std::size_t stride = static_cast<std::size_t>(outChannels);
    const float inverse = 1.0f / static_cast<float>(fade.length);
    float scratchNew[kRenderChunk * kMaxLayoutChannels];
    float scratchOld[kRenderChunk * kMaxLayoutChannels];
    for (unsigned start = 0; start < frames;) {
        const int chunk = static_cast<int>(std::min(frames - start, static_cast<unsigned>(kRenderChunk)));
        std::fill(scratchNew, scratchNew + chunk * newChannels, 0.0f);
        std::fill(scratchOld, scratchOld + chunk * oldChannels, 0.0f);
        renderer.renderBoth(scratchNew, scratchOld, chunk, layout, old);
        float* dst = out + static_cast<std::size_t>(start) * stride;
        for (int f = 0; f < chunk; ++f, dst += stride) {
            if (fade.done < fade.length) ++fade.done;
            const float g = static_cast<float>(fade.done) * inverse;
            int k = 0;
            for (; k < audible; ++k) {
                const float a = foldedSample(foldNew, k, scratchNew + f * newChannels, newChannels);
                const float b = foldedSample(foldOld, k, scratchOld + f * oldChannels, oldChannels);
                dst[k] = (1.0f - g) * b + g * a;
            }
            for (; k < outChannels; ++k) dst[k] = 0.0f;
        }
        start += static_cast<unsigned>(chunk);
    }
    if (fade.done >= fade.length) fade.from = nullptr;
}

// ---- Placement ----------------------------------------------------------------------------------------

// Folds any angle into [-180, 180). An angle that is no number pans straight ahead rather than poisoning
// the gains.
inline float wrapAzimuth(float angle) {
    if (!std::isfinite(angle)) return 0.0f;
    float a = std::fmod(angle + 180.0f, 360.0f);
    if (a < 0.0f) a += 360.0f;
    return a - 180.0f;
}

// Constant-power gains (eight entries) for a source at `angle`: a sine law over the whole circle in stereo,
// otherwise between the two neighbouring speakers of the layout's ring. The LFE always gets 0.
inline void panToLayout(const Layout& layout, float angle, float* gains) {
    std::fill(gains, gains + kMaxLayoutChannels, 0.0f);
    const float a = wrapAzimuth(angle);
    if (layout.channels <= 1) {
        gains[0] = 1.0f;
        return;
    }
    if (layout.channels == 2) {
        // Behind the listener the source swings back towards the middle rather than jumping sides.
        const float t = (std::sin(a * 0.017453292f) + 1.0f) * 0.7853982f;
        gains[0] = std::cos(t);
        gains[1] = std::sin(t);
        return;
    }
    const int count = layout.ringCount;
    for (int i = 0; i < count; ++i) {
        const int lower = layout.ringOrder[i];
        const int upper = layout.ringOrder[(i + 1) % count];
        const float lo = layout.speakerAzimuth[lower];
        float hi = layout.speakerAzimuth[upper];
        float x = a;
        if (i == count - 1) {  // the gap from the rightmost speaker round the back to the leftmost
            hi += 360.0f;
            if (x < lo) x += 360.0f;
        }
        if (lo <= x && x <= hi) {
            const float f = hi > lo ? (x - lo) / (hi - lo) : 0.0f;
            gains[lower] = std::cos(f * 3.1415927f * 0.5f);
            gains[upper] = std::sin(f * 3.1415927f * 0.5f);
            return;
        }
    }
    gains[layout.ringOrder[0]] = 1.0f;
}

// As panToLayout, except that a centred source becomes a phantom centre between the front pair, leaving a
// centre speaker silent.
inline void placeGains(const Layout& layout, float angle, bool centred, float* gains) {
    if (centred && layout.channels > 1) {
        int left = -1;
        int right = -1;
        for (int c = 0; c < layout.channels; ++c) {
            if (layout.roles[c] == FrontLeft) left = c;
            if (layout.roles[c] == FrontRight) right = c;
        }
        if (left >= 0 && right >= 0) {
            std::fill(gains, gains + kMaxLayoutChannels, 0.0f);
            gains[left] = 0.70710677f;
            gains[right] = 0.70710677f;
            return;
        }
    }
    panToLayout(layout, angle, gains);
}

// Weights (eight entries) that lean a diffuse bed towards `azimuth`: `focus` 0 leaves every channel at 1,
// focus 1 takes the channel opposite the direction down to 0. The loudest channel ends at 1; the LFE is
// left at 1.
inline void directionWeights(const Layout& layout, float azimuth, float focus, float* weights) {
    std::fill(weights, weights + kMaxLayoutChannels, 0.0f);
    const int channels = std::clamp(layout.channels, 0, kMaxLayoutChannels);
    if (channels == 1) {
        weights[0] = 1.0f;
        return;
    }
    const float h = focus * 0.5f;
    float loudest = 0.0f;
    for (int c = 0; c < channels; ++c) {
        if (c == layout.lfeIndex) {
            weights[c] = 1.0f;
            continue;
        }
        weights[c] = 1.0f - (1.0f - std::cos((layout.panAzimuth[c] - azimuth) * 0.017453292f)) * h;
        loudest = std::max(loudest, weights[c]);
    }
    if (loudest <= 0.0f) return;
    for (int c = 0; c < channels; ++c)
        if (c != layout.lfeIndex) weights[c] /= loudest;
}

}  // namespace zel
