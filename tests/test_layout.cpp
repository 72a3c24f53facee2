// Output formats, render layouts, the fold from a layout into the mix, and placement by angle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "zel_layout.h"

namespace {

using zel::Role;

constexpr FMOD_SPEAKERMODE kModes[] = {
    FMOD_SPEAKERMODE_MONO,    FMOD_SPEAKERMODE_STEREO,  FMOD_SPEAKERMODE_QUAD,          FMOD_SPEAKERMODE_SURROUND,
    FMOD_SPEAKERMODE_5POINT1, FMOD_SPEAKERMODE_7POINT1, FMOD_SPEAKERMODE_7POINT1POINT4,
};
constexpr const char* kModeNames[] = {"mono", "stereo", "quad", "5.0", "5.1", "7.1", "7.1.4"};
constexpr const char* kLayoutNames[] = {"Mono", "Stereo", "Quad", "5.1", "7.1"};

// Copies the float's bytes into an integer so two floats can be compared bit for bit; this tells
// -0.0f from +0.0f, which a plain float EXPECT_EQ treats as equal.
std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// ---- The fold as the mixing table reads, both sides written out ---------------------------------------

struct Term {
    // The output role that receives the contribution.
    Role out;
    // The layout role that is read; the output gets src times gain.
    Role src;
    // The tuning constant written as a float literal, so it must match the library's gain exactly
    // and not just approximately.
    float gain;
};

using Matrix = std::array<std::array<float, 8>, 12>;

// A separate copy of the mixing table, keyed by layout kind and output kind. The tests compare the
// library against it, so any change to a gain has to be made in both places.
std::vector<Term> tableTerms(int layoutKind, int outKind) {
    using namespace zel;
    // When the kinds are equal every shared role passes through at 1. Roles that are absent on
    // either side, such as Top for a 7.1.4 output, find no match in expectedFold and so stay at
    // zero.
    if (layoutKind == outKind) {
        std::vector<Term> same;
        for (Role r : {Mono, FrontLeft, FrontRight, Centre, Lfe, SideLeft, SideRight, BackLeft, BackRight})
            same.push_back({r, r, 1.0f});
        return same;
    }
    // Two-digit key: the tens digit is the layout kind and the units digit is the output kind. For
    // example, a 7.1 layout (4) into a 5.1 output (3) gives 43. Any pair not listed falls to
    // default.
    switch (layoutKind * 10 + outKind) {
        case 1: case 2: case 3: case 4:  // Mono layout into stereo and wider
            return {{FrontLeft, Mono, 0.707f}, {FrontRight, Mono, 0.707f}};
        case 10: return {{Mono, FrontLeft, 0.707f}, {Mono, FrontRight, 0.707f}};
        // Stereo into anything wider sends each front straight through and puts nothing on sides,
        // centre or back.
        case 12: case 13: case 14: return {{FrontLeft, FrontLeft, 1.0f}, {FrontRight, FrontRight, 1.0f}};
        case 20:
            // Quad into mono: each of the four speakers adds at 0.5.
            return {{Mono, FrontLeft, 0.5f}, {Mono, FrontRight, 0.5f}, {Mono, SideLeft, 0.5f}, {Mono, SideRight, 0.5f}};
        case 21:
            return {{FrontLeft, FrontLeft, 1.0f}, {FrontLeft, SideLeft, 0.707f},
                    {FrontRight, FrontRight, 1.0f}, {FrontRight, SideRight, 0.707f}};
        case 23:
            return {{FrontLeft, FrontLeft, 0.961f},  {SideLeft, FrontLeft, 0.274f},   {SideLeft, SideLeft, 0.960f},
                    {SideLeft, SideRight, 0.422f},   {FrontRight, FrontRight, 0.961f}, {SideRight, FrontRight, 0.274f},
                    {SideRight, SideRight, 0.960f},  {SideRight, SideLeft, 0.422f}};
        case 24:
            return {{FrontLeft, FrontLeft, 0.939f},  {SideLeft, FrontLeft, 0.344f},   {SideLeft, SideLeft, 0.344f},
                    {BackLeft, SideLeft, 0.939f},    {FrontRight, FrontRight, 0.939f}, {SideRight, FrontRight, 0.344f},
                    {SideRight, SideRight, 0.344f},  {BackRight, SideRight, 0.939f}};
        case 30:
            return {{Mono, FrontLeft, 0.447f}, {Mono, FrontRight, 0.447f}, {Mono, Centre, 0.447f},
                    {Mono, SideLeft, 0.447f}, {Mono, SideRight, 0.447f}};
        case 31:
            return {{FrontLeft, FrontLeft, 1.0f},   {FrontLeft, Centre, 0.707f},   {FrontLeft, SideLeft, 0.707f},
                    {FrontRight, FrontRight, 1.0f}, {FrontRight, Centre, 0.707f}, {FrontRight, SideRight, 0.707f}};
        case 32:
            return {{FrontLeft, FrontLeft, 1.0f},   {FrontLeft, Centre, 0.707f},  {SideLeft, SideLeft, 1.0f},
                    {FrontRight, FrontRight, 1.0f}, {FrontRight, Centre, 0.707f}, {SideRight, SideRight, 1.0f}};
        case 34:
            return {{FrontLeft, FrontLeft, 1.0f},     {FrontRight, FrontRight, 1.0f}, {Centre, Centre, 1.0f},
                    {Lfe, Lfe, 1.0f},                 {SideLeft, SideLeft, 0.883f},   {BackLeft, SideLeft, 0.470f},
                    {SideRight, SideRight, 0.883f},   {BackRight, SideRight, 0.470f}};
        case 40:
            return {{Mono, FrontLeft, 0.378f}, {Mono, FrontRight, 0.378f}, {Mono, Centre, 0.378f},
                    {Mono, SideLeft, 0.378f},  {Mono, SideRight, 0.378f},  {Mono, BackLeft, 0.378f},
                    {Mono, BackRight, 0.378f}};
        case 41:
            return {{FrontLeft, FrontLeft, 1.0f},    {FrontLeft, Centre, 0.707f},    {FrontLeft, SideLeft, 0.707f},
                    {FrontLeft, BackLeft, 0.596f},   {FrontRight, FrontRight, 1.0f}, {FrontRight, Centre, 0.707f},
                    {FrontRight, SideRight, 0.707f}, {FrontRight, BackRight, 0.596f}};
        case 42:
            return {{FrontLeft, FrontLeft, 0.965f},   {FrontLeft, FrontRight, 0.258f}, {FrontLeft, Centre, 0.707f},
                    {FrontLeft, SideLeft, 0.707f},    {SideLeft, SideLeft, 0.707f},    {SideLeft, BackLeft, 0.965f},
                    {SideLeft, BackRight, 0.258f},    {FrontRight, FrontRight, 0.965f}, {FrontRight, FrontLeft, 0.258f},
                    {FrontRight, Centre, 0.707f},     {FrontRight, SideRight, 0.707f}, {SideRight, SideRight, 0.707f},
                    {SideRight, BackRight, 0.965f},   {SideRight, BackLeft, 0.258f}};
        case 43:
            return {{FrontLeft, FrontLeft, 1.0f},    {FrontLeft, SideLeft, 0.367f},  {Centre, Centre, 1.0f},
                    {Lfe, Lfe, 1.0f},                {SideLeft, SideLeft, 0.930f},   {SideLeft, BackLeft, 0.700f},
                    {SideLeft, BackRight, 0.460f},   {FrontRight, FrontRight, 1.0f}, {FrontRight, SideRight, 0.367f},
                    {SideRight, SideRight, 0.930f},  {SideRight, BackRight, 0.700f}, {SideRight, BackLeft, 0.460f}};
        // An unlisted pair yields no terms, so expectedFold leaves an all-zero matrix for it.
        default: return {};
    }
}

// Expands the role terms into a 12 by 8 output-by-layout matrix by finding every cell whose output
// role and layout role match a term. Cells are assigned rather than added, so a repeated term
// overwrites. For example, Stereo into mono (key 10) matches output 0 (Mono) against layout
// channels 0 and 1, setting both cells to 0.707.
Matrix expectedFold(const zel::OutputSpec& spec, const zel::Layout& layout) {
    // Value-initialised, so every cell no term reaches stays 0.
    Matrix m{};
    for (const Term& t : tableTerms(layout.kind, spec.kind))
        for (int o = 0; o < spec.channels; ++o)
            for (int l = 0; l < layout.channels; ++l)
                if (spec.roles[o] == t.out && layout.roles[l] == t.src) m[o][l] = t.gain;
    return m;
}

// A generator stand-in: channel c of frame n (counted over the whole block) is value[c] + n x slope.
struct FixtureRenderer {
    // Per-channel base value; a zero slot makes that channel silent.
    std::array<float, 8> value{};
    float slope = 0.0f;
    // Counts frames across every render call, so the ramp keeps rising over chunk boundaries
    // instead of restarting at each chunk.
    int frameCursor = 0;
    // Frame count of each call, in call order, used to check how a block is split into chunks.
    std::vector<int> chunks;
    // The channel stride each call was given, which a test checks against the layout width.
    std::vector<int> channelsSeen;
    std::vector<const zel::Layout*> layoutsSeen;

    // Has the render signature that renderFolded calls. It records the call, then fills frames by
    // channels samples at the given stride.
    void render(float* out, int frames, int channels, const zel::Layout& layout) {
        chunks.push_back(frames);
        channelsSeen.push_back(channels);
        layoutsSeen.push_back(&layout);
        // The scratch area is at most kRenderChunk frames of kMaxLayoutChannels. Because this is
        // an ASSERT inside a void function, a failure returns from render before anything is
        // written.
        ASSERT_LE(frames * channels, zel::kRenderChunk * zel::kMaxLayoutChannels);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                out[f * channels + c] = value[static_cast<std::size_t>(c)] + static_cast<float>(frameCursor + f) * slope;
        // Moved forward only after the fill, so the frames of this call use the start offset that
        // the earlier calls left.
        frameCursor += frames;
    }
};

// ---- Formats and layouts -----------------------------------------------------------------------------

TEST(LayoutFormats, UnlistedMixerModesAnnounceStereo) {
    // DEFAULT, RAW, MAX and an out-of-range negative value are all expected to fall back to the
    // stereo spec.
    const FMOD_SPEAKERMODE unlisted[] = {FMOD_SPEAKERMODE_DEFAULT, FMOD_SPEAKERMODE_RAW, FMOD_SPEAKERMODE_MAX, -3};
    for (FMOD_SPEAKERMODE mode : unlisted) {
        const zel::OutputSpec& spec = zel::outputSpecFor(mode);
        EXPECT_EQ(spec.channels, 2) << mode;
        EXPECT_EQ(spec.speakerMode, FMOD_SPEAKERMODE_STEREO) << mode;
    }
    // Listed modes keep their real widths: 12 for 7.1.4 and 5 for SURROUND.
    EXPECT_EQ(zel::outputSpecFor(FMOD_SPEAKERMODE_7POINT1POINT4).channels, 12);
    EXPECT_EQ(zel::outputSpecFor(FMOD_SPEAKERMODE_SURROUND).channels, 5);
}

TEST(LayoutFormats, FormatIsClampedToTheFiveLayouts) {
    // Out-of-range kinds clamp to the nearest end. The checks compare addresses, so the clamped
    // call must return the very same object as the in-range call, not a copy.
    EXPECT_EQ(&zel::layoutFor(7), &zel::layoutFor(4));
    EXPECT_EQ(&zel::layoutFor(-1), &zel::layoutFor(0));
    EXPECT_EQ(&zel::layoutFor(std::numeric_limits<int>::min()), &zel::layoutFor(0));
    EXPECT_EQ(&zel::layoutFor(std::numeric_limits<int>::max()), &zel::layoutFor(4));
    const int expectedChannels[] = {1, 2, 4, 6, 8};
    for (int f = 0; f < 5; ++f) {
        EXPECT_EQ(zel::layoutFor(f).kind, f);
        EXPECT_EQ(zel::layoutFor(f).channels, expectedChannels[f]);
    }
}

TEST(LayoutFormats, EffectLayoutsByChannelCount) {
    // Index-aligned with formats. A -1 there means the count has no layout and must give nullptr;
    // this covers 0, odd counts, 12 and negatives.
    const int counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, -2};
    const int formats[] = {-1, 0, 1, -1, 2, -1, 3, -1, 4, -1, -1};
    for (std::size_t i = 0; i < std::size(counts); ++i) {
        const zel::Layout* layout = zel::layoutForChannels(counts[i]);
        if (formats[i] < 0) {
            EXPECT_EQ(layout, nullptr) << counts[i];
        } else {
            EXPECT_EQ(layout, &zel::layoutFor(formats[i])) << counts[i];
        }
    }
}

// Each layout speaks the roles of the FMOD format it names, and its ring walks round the listener.
TEST(LayoutFormats, LayoutsAgreeWithTheirFormatsAndRings) {
    for (int f = 0; f < 5; ++f) {
        SCOPED_TRACE(kLayoutNames[f]);
        const zel::Layout& layout = zel::layoutFor(f);
        const zel::OutputSpec& spec = zel::outputSpecFor(layout.speakerMode);
        ASSERT_EQ(spec.channels, layout.channels);
        EXPECT_EQ(spec.kind, layout.kind);
        for (int c = 0; c < layout.channels; ++c) EXPECT_EQ(layout.roles[c], spec.roles[c]);

        // The ring holds every channel except the LFE, and only that one.
        EXPECT_EQ(layout.ringCount, layout.channels - (layout.lfeIndex >= 0 ? 1 : 0));
        // Marks each channel visited so that a channel listed twice in ringOrder fails.
        std::vector<bool> inRing(8, false);
        for (int i = 0; i < layout.ringCount; ++i) {
            const int c = layout.ringOrder[i];
            ASSERT_TRUE(c >= 0 && c < layout.channels);
            EXPECT_NE(c, layout.lfeIndex);
            EXPECT_FALSE(inRing[static_cast<std::size_t>(c)]);
            inRing[static_cast<std::size_t>(c)] = true;
            if (i > 0) {
                // Azimuths must rise strictly along ringOrder, so the ring is sorted by angle with
                // no ties.
                EXPECT_LT(layout.speakerAzimuth[layout.ringOrder[i - 1]], layout.speakerAzimuth[c]);
            }
        }
        if (layout.lfeIndex >= 0) {
            EXPECT_EQ(layout.roles[layout.lfeIndex], zel::Lfe);
        }
        if (layout.centreIndex >= 0) {
            EXPECT_EQ(layout.roles[layout.centreIndex], zel::Centre);
        }
        // Slots past the layout's width must hold zero angles.
        for (int c = layout.channels; c < 8; ++c) {
            EXPECT_EQ(layout.speakerAzimuth[c], 0.0f);
            EXPECT_EQ(layout.panAzimuth[c], 0.0f);
        }
        // Only Stereo (kind 1) pans on angles that differ from where its speakers stand. Every
        // other layout pans on the speaker angles themselves.
        if (f != 1) {
            for (int c = 0; c < 8; ++c) EXPECT_EQ(layout.panAzimuth[c], layout.speakerAzimuth[c]);
        }
    }
    const zel::Layout& stereo = zel::layoutFor(1);
    EXPECT_EQ(stereo.speakerAzimuth[0], -30.0f);
    // Stereo speakers stand at ±30 but pan at ±90, so a source at 90 lands fully on the right
    // speaker.
    EXPECT_EQ(stereo.panAzimuth[0], -90.0f);
    EXPECT_EQ(stereo.panAzimuth[1], 90.0f);
    EXPECT_EQ(zel::layoutFor(3).speakerAzimuth[4], -110.0f);
    EXPECT_EQ(zel::layoutFor(4).speakerAzimuth[7], 150.0f);
}

// ---- Fold matrix -------------------------------------------------------------------------------------

TEST(FoldMatrix, EveryLayoutIntoEveryFormatMatchesTheMixingTable) {
    for (int f = 0; f < 5; ++f) {
        for (std::size_t m = 0; m < std::size(kModes); ++m) {
            SCOPED_TRACE(std::string(kLayoutNames[f]) + " into " + kModeNames[m]);
            const zel::Layout& layout = zel::layoutFor(f);
            const zel::OutputSpec& spec = zel::outputSpecFor(kModes[m]);
            zel::Fold fold;
            // Fills the fold with a non-zero byte pattern first, so any cell that buildFold leaves
            // unwritten cannot pass as a zero.
            std::memset(&fold, 0x7f, sizeof fold);
            zel::buildFold(spec, layout, fold);
            const Matrix expected = expectedFold(spec, layout);
            // Covers all 12 by 8 cells, including outputs and layout channels past the real
            // widths, which must come out zero.
            for (int o = 0; o < 12; ++o)
                for (int l = 0; l < 8; ++l)
                    EXPECT_EQ(fold.gain[o][l], expected[static_cast<std::size_t>(o)][static_cast<std::size_t>(l)])
                        << "output " << o << " layout channel " << l;
        }
    }
}

// The gains are the three-decimal tuning values themselves, not nearby square roots.
TEST(FoldMatrix, GainsAreTheExactTuningConstants) {
    using namespace zel;
    struct Case {
        int layoutKind, outKind;
        Role out, src;
        std::uint32_t bits;
    };
    // Each expected gain is given as its float bit pattern. A gain computed by another route that
    // is only close would therefore fail.
    const Case cases[] = {
        {0, 1, FrontLeft, Mono, 0x3F34FDF4},      {3, 0, Mono, Centre, 0x3EE4DD2F},
        {4, 0, Mono, BackRight, 0x3EC18937},      {4, 1, FrontRight, BackRight, 0x3F189375},
        {4, 2, SideRight, BackRight, 0x3F770A3D}, {4, 2, FrontRight, FrontLeft, 0x3E841893},
        {2, 3, FrontRight, FrontRight, 0x3F760419}, {2, 3, SideLeft, FrontLeft, 0x3E8C49BA},
        {2, 3, SideRight, SideRight, 0x3F75C28F}, {2, 3, SideLeft, SideRight, 0x3ED81062},
        {4, 3, FrontRight, SideRight, 0x3EBBE76D}, {4, 3, SideLeft, SideLeft, 0x3F6E147B},
        {4, 3, SideRight, BackRight, 0x3F333333}, {4, 3, SideRight, BackLeft, 0x3EEB851F},
        {2, 4, BackRight, SideRight, 0x3F70624E}, {2, 4, SideRight, FrontRight, 0x3EB020C5},
        {3, 4, SideRight, SideRight, 0x3F620C4A}, {3, 4, BackLeft, SideLeft, 0x3EF0A3D7},
    };
    // Argument order is output kind, output role, layout kind, layout role; the layout and output
    // sides are the reverse of the Case fields.
    for (const Case& c : cases)
        EXPECT_EQ(bitsOf(foldGain(c.outKind, c.out, c.layoutKind, c.src)), c.bits)
            << c.layoutKind << "->" << c.outKind << " out " << c.out << " src " << c.src;
}

TEST(FoldMatrix, LfeAndHeightHandling) {
    using namespace zel;
    // 5.1 into stereo, quad or 5.0 loses the LFE; into 7.1 it keeps it at unity.
    for (int outKind : {0, 1, 2})
        for (Role r : {Mono, FrontLeft, FrontRight, SideLeft, SideRight})
            EXPECT_EQ(foldGain(outKind, r, 3, Lfe), 0.0f) << outKind << " " << r;
    // 5.1 into 7.1, and 7.1 into 5.1, both carry the LFE through at unity.
    EXPECT_EQ(foldGain(4, Lfe, 3, Lfe), 1.0f);
    EXPECT_EQ(foldGain(3, Lfe, 4, Lfe), 1.0f);
    EXPECT_EQ(foldGain(3, Lfe, 3, Lfe), 1.0f);
    // No layout ever reaches a height speaker, not even a role it shares.
    for (int kind = 0; kind < 5; ++kind)
        for (Role r : {Mono, FrontLeft, Centre, Lfe, SideRight, BackLeft, Top}) EXPECT_EQ(foldGain(4, Top, kind, r), 0.0f);
    // The centre of 5.1 reaches stereo as a phantom centre on both fronts.
    EXPECT_EQ(foldGain(1, FrontLeft, 3, Centre), 0.707f);
    EXPECT_EQ(foldGain(1, FrontRight, 3, Centre), 0.707f);
}

// ---- The render loop ---------------------------------------------------------------------------------

// Each layout channel, rendered alone, lands on the output channels with exactly its column of the table.
TEST(FoldRender, EachLayoutChannelLandsWhereTheTableSays) {
    // With a 256-frame chunk this block is split into 256 and 44 frames, so both chunks are
    // checked.
    constexpr unsigned kFrames = 300;  // two chunks
    for (int f = 0; f < 5; ++f) {
        const zel::Layout& layout = zel::layoutFor(f);
        for (std::size_t m = 0; m < std::size(kModes); ++m) {
            const zel::OutputSpec& spec = zel::outputSpecFor(kModes[m]);
            const Matrix expected = expectedFold(spec, layout);
            for (int l = 0; l < layout.channels; ++l) {
                SCOPED_TRACE(std::string(kLayoutNames[f]) + " into " + kModeNames[m] + ", layout channel " +
                             std::to_string(l));
                FixtureRenderer renderer;
                // Only channel l is 1 and the slope is 0, so each output sample must equal
                // gain[k][l] exactly, with no other channel adding in.
                renderer.value[static_cast<std::size_t>(l)] = 1.0f;
                // Prefilled with -7 so that an output sample the render never writes shows up as a
                // mismatch.
                std::vector<float> out(kFrames * static_cast<unsigned>(spec.channels), -7.0f);
                zel::renderFolded(out.data(), kFrames, spec.channels, spec, layout, renderer);
                // A stride of 37 samples frames 0 to 296 and reaches into the second chunk.
                for (unsigned n = 0; n < kFrames; n += 37)
                    for (int k = 0; k < spec.channels; ++k)
                        ASSERT_EQ(out[n * static_cast<unsigned>(spec.channels) + static_cast<unsigned>(k)],
                                  expected[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)])
                            << "frame " << n << " output " << k;
            }
        }
    }
}

// The render loop folds every output channel of a frame at once; each must come out bit for bit as
// foldedSample sums it alone, whatever the frame holds (signs of zero and values that are no number included).
TEST(FoldRender, EveryOutputChannelIsTheSumFoldedSampleGives) {
    // Produces pseudo-random samples and keeps a copy of each in write order, so the test can
    // rebuild each frame's layout samples afterwards.
    struct NoiseRenderer {
        std::uint32_t state = 0x2545F491u;
        std::vector<float> written;
        void render(float* out, int frames, int channels, const zel::Layout&) {
            for (int i = 0; i < frames * channels; ++i) {
                // A 32-bit xorshift step with shifts 13, 17 and 5. It is deterministic, so the run
                // repeats exactly.
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // One pick in 64 each gives -0, +infinity or NaN. The rest are small signed values
                // scaled from the state, so many frames mix special values into their sums.
                const std::uint32_t pick = state % 64;
                out[i] = pick == 0 ? -0.0f
                       : pick == 1 ? std::numeric_limits<float>::infinity()
                       : pick == 2 ? std::numeric_limits<float>::quiet_NaN()
                                   : static_cast<float>(static_cast<std::int32_t>(state)) * 1e-9f;
                written.push_back(out[i]);
            }
        }
    };
    constexpr unsigned kFrames = 300;  // two chunks
    for (int f = 0; f < 5; ++f) {
        const zel::Layout& layout = zel::layoutFor(f);
        for (std::size_t m = 0; m < std::size(kModes); ++m) {
            SCOPED_TRACE(std::string(kLayoutNames[f]) + " into " + kModeNames[m]);
            const zel::OutputSpec& spec = zel::outputSpecFor(kModes[m]);
            zel::Fold fold;
            zel::buildFold(spec, layout, fold);
            NoiseRenderer renderer;
            std::vector<float> out(kFrames * static_cast<unsigned>(spec.channels));
            zel::renderFolded(out.data(), kFrames, spec.channels, spec, layout, renderer);
            for (unsigned n = 0; n < kFrames; ++n)
                for (int k = 0; k < spec.channels; ++k) {
                    // The reference is foldedSample on frame n of the recorded stream. This relies
                    // on the renderer being called at a stride of layout.channels, so the samples
                    // are contiguous in written.
                    const float expected =
                        zel::foldedSample(fold, k, renderer.written.data() + n * static_cast<unsigned>(layout.channels),
                                          layout.channels);
                    const float got = out[n * static_cast<unsigned>(spec.channels) + static_cast<unsigned>(k)];
                    // A NaN's payload is the compiler's to choose; that it is one is not.
                    if (std::isnan(expected))
                        ASSERT_TRUE(std::isnan(got)) << "frame " << n << " output " << k;
                    else
                        ASSERT_EQ(bitsOf(got), bitsOf(expected)) << "frame " << n << " output " << k;
                }
        }
    }
}

TEST(FoldRender, SevenOneIntoSevenOneFourKeepsChannelsAndSilencesTheHeights) {
    const zel::OutputSpec& spec = zel::outputSpecFor(FMOD_SPEAKERMODE_7POINT1POINT4);
    FixtureRenderer renderer;
    // Distinct values per channel plus a slope of 16 per frame make every channel of every frame
    // different, so any swap or stall shows.
    renderer.value = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    renderer.slope = 16.0f;
    constexpr unsigned kFrames = 600;
    std::vector<float> out(kFrames * 12, 99.0f);
    zel::renderFolded(out.data(), kFrames, 12, spec, zel::layoutFor(4), renderer);
    for (int ch : renderer.channelsSeen) EXPECT_EQ(ch, 8);  // the scratch stride, never the output's 12
    for (unsigned n = 0; n < kFrames; ++n)
        for (unsigned k = 0; k < 12; ++k)
            ASSERT_EQ(out[n * 12 + k], k < 8 ? renderer.value[k] + static_cast<float>(n) * 16.0f : 0.0f)
                << "frame " << n << " channel " << k;
}

TEST(FoldRender, StereoIntoMonoSumsBothSides) {
    FixtureRenderer renderer;
    // Stereo into mono uses 0.707 on each side, so every sample should be 0.707 × (0.25 − 1.5) =
    // −0.88375.
    renderer.value = {0.25f, -1.5f};
    std::vector<float> out(40, 9.0f);
    zel::renderFolded(out.data(), 40, 1, zel::outputSpecFor(FMOD_SPEAKERMODE_MONO), zel::layoutFor(1), renderer);
    // Compared with a tolerance, since the order of the two products in the sum is not fixed by
    // this test.
    for (float s : out) EXPECT_NEAR(s, 0.707f * (0.25f - 1.5f), 1e-6f);
}

TEST(FoldRender, ChannelsBeyondTheFormatAreSilentAndBeyondTheBufferUntouched) {
    const zel::OutputSpec& fiveOne = zel::outputSpecFor(FMOD_SPEAKERMODE_5POINT1);
    FixtureRenderer renderer;
    renderer.value = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    // FMOD hands 8 channels while the format has 6.
    std::vector<float> wide(100 * 8, 99.0f);
    // The 5.1 layout into a 5.1 format is the identity. The buffer's extra channels 6 and 7 fall
    // outside the format and must be zeroed, not left at 99.
    zel::renderFolded(wide.data(), 100, 8, fiveOne, zel::layoutFor(3), renderer);
    for (unsigned n = 0; n < 100; ++n)
        for (unsigned k = 0; k < 8; ++k) ASSERT_EQ(wide[n * 8 + k], k < 6 ? renderer.value[k] : 0.0f);

    // FMOD hands fewer channels than the format: only those are written, nothing past the buffer.
    FixtureRenderer narrowRenderer;
    narrowRenderer.value = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    // Two channels for 100 frames, plus 16 guard floats that must still read 99 afterwards.
    std::vector<float> narrow(100 * 2 + 16, 99.0f);
    // 7.1 into 7.1 is the identity, but the buffer is only 2 wide, so only FrontLeft (1) and
    // FrontRight (2) may appear.
    zel::renderFolded(narrow.data(), 100, 2, zel::outputSpecFor(FMOD_SPEAKERMODE_7POINT1), zel::layoutFor(4),
                      narrowRenderer);
    for (unsigned n = 0; n < 100; ++n) {
        EXPECT_EQ(narrow[n * 2], 1.0f);
        EXPECT_EQ(narrow[n * 2 + 1], 2.0f);
    }
    for (std::size_t i = 200; i < narrow.size(); ++i) EXPECT_EQ(narrow[i], 99.0f);
}

TEST(FoldRender, BlocksAreRenderedInChunksOfAtMost256Frames) {
    struct Case {
        unsigned frames;
        std::vector<int> chunks;
    };
    // 600 frames become 256, 256 and 88, a block of exactly 256 needs one call, and 0 frames needs
    // no call at all.
    const Case cases[] = {{600, {256, 256, 88}}, {256, {256}}, {257, {256, 1}}, {1, {1}}, {0, {}}};
    const zel::OutputSpec& stereo = zel::outputSpecFor(FMOD_SPEAKERMODE_STEREO);
    for (const Case& c : cases) {
        FixtureRenderer renderer;
        renderer.value = {0.5f, -0.5f};
        renderer.slope = 1.0f;
        // One extra frame past the block acts as a guard that must stay 99.
        std::vector<float> out(c.frames * 2 + 2, 99.0f);
        zel::renderFolded(out.data(), c.frames, 2, stereo, zel::layoutFor(1), renderer);
        EXPECT_EQ(renderer.chunks, c.chunks) << c.frames;
        for (const zel::Layout* l : renderer.layoutsSeen) EXPECT_EQ(l, &zel::layoutFor(1));
        // Frames come out in order across chunk boundaries.
        for (unsigned n = 0; n < c.frames; ++n) {
            // Because frameCursor carries on across chunks, frame n reads value plus n. For
            // example, frame 300 (second chunk, offset 44) reads 300.5.
            ASSERT_EQ(out[n * 2], 0.5f + static_cast<float>(n)) << n;
            ASSERT_EQ(out[n * 2 + 1], -0.5f + static_cast<float>(n)) << n;
        }
        EXPECT_EQ(out[c.frames * 2], 99.0f);
    }
}

// A render that writes nothing leaves silence, not whatever the stack held.
TEST(FoldRender, UnwrittenScratchFoldsToSilence) {
    // Writes nothing at all, so the fold can only see what the scratch held before the call.
    struct Lazy {
        void render(float*, int, int, const zel::Layout&) {}
    } lazy;
    std::vector<float> out(512 * 6, 99.0f);
    // 512 frames, the 7.1 layout into a 5.1 mix, two chunks. Every sample must be 0, which means
    // the scratch is zeroed before each chunk.
    zel::renderFolded(out.data(), 512, 6, zel::outputSpecFor(FMOD_SPEAKERMODE_5POINT1), zel::layoutFor(4), lazy);
    for (float s : out) ASSERT_EQ(s, 0.0f);
}

// A layout change crossfaded over 300 frames, in blocks of 200: a Stereo layout whose channels hold 1 and 2 fades
// into a 5.1 layout whose Centre holds 4, in a stereo mix. Frame n of the fade weighs the new fold by (n + 1) / 300;
// from the fade's last frame the new layout sounds alone, and once the block it ends in is over the fade is done.
TEST(FoldRender, LayoutFadeCrossfadesTheTwoFoldedLayouts) {
    // Renders the new and the old layout in one call, each at its own stride: 6 for 5.1 and 2 for
    // Stereo. Only the new layout's Centre (index 2) is set; the scratch is left to supply zeros
    // for the rest.
    struct Both {
        int calls = 0;
        void renderBoth(float* out, float* outOld, int frames, const zel::Layout& layout, const zel::Layout& old) {
            ++calls;
            ASSERT_EQ(layout.kind, 3);
            ASSERT_EQ(old.kind, 1);
            ASSERT_LE(frames, zel::kRenderChunk);
            for (int f = 0; f < frames; ++f) {
                out[f * 6 + 2] = 4.0f;
                outOld[f * 2] = 1.0f;
                outOld[f * 2 + 1] = 2.0f;
            }
        }
    } both;
    const zel::OutputSpec& stereo = zel::outputSpecFor(FMOD_SPEAKERMODE_STEREO);
    zel::LayoutFade fade;
    // Starts a 300-frame fade from Stereo; the layout being faded to is passed with each
    // renderFading call.
    fade.start(zel::layoutFor(1), 300);
    ASSERT_TRUE(fade.running());
    std::vector<float> out;
    for (int block = 0; block < 2; ++block) {
        std::vector<float> part(200 * 3, 99.0f);  // a buffer one channel wider than the mix
        // The new layout is 5.1, mixed into stereo inside a 3-channel buffer.
        zel::renderFading(part.data(), 200, 3, stereo, zel::layoutFor(3), fade, both);
        out.insert(out.end(), part.begin(), part.end());
        // After 200 of the 300 fade frames it is still running; the second block finishes the fade
        // and clears it.
        EXPECT_EQ(fade.running(), block == 0);
    }
    // Exactly one renderBoth per 200-frame block, since each block fits within one chunk.
    EXPECT_EQ(both.calls, 2);
    const float centre = 4.0f * 0.707f;  // how 5.1's Centre folds to each side of a stereo mix
    for (int n = 0; n < 400; ++n) {
        // The new weight is (n + 1) / 300, held at 1 from frame 299 on. For example, frame 0 gives
        // 1/300 and frame 149 gives 0.5.
        const float g = static_cast<float>(std::min(n + 1, 300)) * (1.0f / 300.0f);
        // Left mixes the old Stereo left (1) with 5.1's Centre at 0.707, which is 2.828. At frame
        // 149 this gives 0.5 + 1.414.
        ASSERT_EQ(out[n * 3], (1.0f - g) * 1.0f + g * centre) << n;
        ASSERT_EQ(out[n * 3 + 1], (1.0f - g) * 2.0f + g * centre) << n;
        // The buffer's third channel lies outside the stereo mix and must be silent throughout.
        ASSERT_EQ(out[n * 3 + 2], 0.0f) << n;
    }
}

// ---- Panning -----------------------------------------------------------------------------------------

constexpr float kHalf = 0.70710677f;

TEST(PanToLayout, GainsAtTheListedAngles) {
    struct Case {
        int format;
        float angle;
        std::array<float, 8> gains;
    };
    // For Stereo the angle works against the ±90 pan points. A source at 150 behind the listener
    // pans like one at 30 in front, and -190 wraps round to 170.
    const Case cases[] = {
        {0, 73.0f, {1.0f}},
        {1, 0.0f, {kHalf, kHalf}},
        {1, 90.0f, {0.0f, 1.0f}},
        {1, -90.0f, {1.0f, 0.0f}},
        {1, 180.0f, {kHalf, kHalf}},
        {1, 150.0f, {0.38268343f, 0.92387953f}},  // behind the listener: as far right as 30 degrees
        {2, 0.0f, {kHalf, kHalf, 0.0f, 0.0f}},
        {2, 180.0f, {0.0f, 0.0f, kHalf, kHalf}},
        {2, -45.0f, {1.0f, 0.0f, 0.0f, 0.0f}},
        {3, 0.0f, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}},
        {3, 15.0f, {0.0f, kHalf, kHalf, 0.0f, 0.0f, 0.0f}},
        {3, 180.0f, {0.0f, 0.0f, 0.0f, 0.0f, kHalf, kHalf}},
        {3, 540.0f, {0.0f, 0.0f, 0.0f, 0.0f, kHalf, kHalf}},
        {3, -70.0f, {kHalf, 0.0f, 0.0f, 0.0f, kHalf, 0.0f}},
        {4, 120.0f, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, kHalf, 0.0f, kHalf}},
        {4, -190.0f, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.8660254f}},  // as 170: a third of the way from BackRight to BackLeft
    };
    for (const Case& c : cases) {
        float gains[8];
        // Prefilled with 5 so that any slot panToLayout fails to write, including those past the
        // layout, is caught.
        std::fill(std::begin(gains), std::end(gains), 5.0f);
        zel::panToLayout(zel::layoutFor(c.format), c.angle, gains);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(gains[i], c.gains[static_cast<std::size_t>(i)], 1e-6f)
                << kLayoutNames[c.format] << " at " << c.angle << ", channel " << i;
    }
}

// An angle on a speaker belongs to the earlier pair of the ring: full on that speaker and a hair below zero
// on its neighbour.
TEST(PanToLayout, AngleOnASpeakerBelongsToTheEarlierPair) {
    float gains[8];
    // 5.1 at angle 0 sits exactly on the Centre speaker, index 2.
    zel::panToLayout(zel::layoutFor(3), 0.0f, gains);
    EXPECT_EQ(gains[2], 1.0f);
    // FrontLeft gets a value just below zero from the earlier pair, held within 1e-7. FrontRight,
    // in the later pair, stays exactly 0.
    EXPECT_LT(gains[0], 0.0f);
    EXPECT_GT(gains[0], -1e-7f);
    EXPECT_EQ(gains[1], 0.0f);
}

TEST(PanToLayout, ConstantPowerAllRoundAndNeverOnTheLfe) {
    for (int f = 0; f < 5; ++f) {
        const zel::Layout& layout = zel::layoutFor(f);
        // A non-round step over about four turns in each direction tests wrapping at angles that
        // never line up with a speaker.
        for (float angle = -725.0f; angle <= 725.0f; angle += 3.7f) {
            float gains[8];
            zel::panToLayout(layout, angle, gains);
            float power = 0.0f;
            int reached = 0;
            for (int c = 0; c < 8; ++c) {
                power += gains[c] * gains[c];
                if (std::fabs(gains[c]) > 1e-6f) ++reached;
                // Slots past the layout and the LFE slot must be exactly zero, not merely small.
                if (c >= layout.channels || c == layout.lfeIndex) {
                    ASSERT_EQ(gains[c], 0.0f) << f << " " << angle;
                }
            }
            // Constant power: the squared gains sum to 1. At most two speakers, one ring pair,
            // carry any real signal.
            ASSERT_NEAR(power, 1.0f, 1e-5f) << kLayoutNames[f] << " at " << angle;
            ASSERT_LE(reached, 2);
        }
    }
}

TEST(PanToLayout, AngleThatIsNoNumberStaysFinite) {
    for (int f = 0; f < 5; ++f)
        for (float angle : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
            float gains[8];
            // NaN and ±infinity must still give finite gains with a total power of 1.
            zel::panToLayout(zel::layoutFor(f), angle, gains);
            float power = 0.0f;
            for (float g : gains) {
                ASSERT_TRUE(std::isfinite(g));
                power += g * g;
            }
            EXPECT_NEAR(power, 1.0f, 1e-5f);
        }
}

TEST(PanPlacement, CentredVoicesBecomeAPhantomCentre) {
    for (int f = 1; f < 5; ++f) {
        const zel::Layout& layout = zel::layoutFor(f);
        float gains[8];
        // When centred, the angle of 40 is ignored and only the FrontLeft and FrontRight roles
        // sound, each at kHalf, whatever their channel index.
        zel::placeGains(layout, 40.0f, true, gains);
        for (int c = 0; c < 8; ++c) {
            const bool front = c < layout.channels && (layout.roles[c] == zel::FrontLeft || layout.roles[c] == zel::FrontRight);
            EXPECT_EQ(gains[c], front ? kHalf : 0.0f) << kLayoutNames[f] << " channel " << c;
        }
    }
    float mono[8];
    // Mono has no front pair, so a centred voice stays on its one channel at 1.
    zel::placeGains(zel::layoutFor(0), 40.0f, true, mono);
    EXPECT_EQ(mono[0], 1.0f);
    // Not centred: the plain pan, which in 5.1 puts a voice at 0 on the centre speaker.
    float placed[8];
    float panned[8];
    // Not centred, placeGains must give exactly panToLayout's gains.
    zel::placeGains(zel::layoutFor(3), 0.0f, false, placed);
    zel::panToLayout(zel::layoutFor(3), 0.0f, panned);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(placed[c], panned[c]);
}

// ---- Direction weights -------------------------------------------------------------------------------

TEST(PanDirectionWeights, LeanTowardsTheDirection) {
    struct Case {
        int format;
        float azimuth;
        float focus;
        std::array<float, 8> weights;
    };
    const float front30 = 0.9330127f;   // 1 - (1 - cos 30) / 2
    const float side110 = 0.32898993f;  // 1 - (1 - cos 110) / 2
    // Quad towards 90: the raw weights are divided by the near pair's, so the near pair reads 1
    // and the far pair reads 0.14644661 / 0.85355339.
    const float quadNear = 1.0f, quadFar = 0.14644661f / 0.85355339f;
    // In 5.1 towards 0 the Centre and the LFE, channels 2 and 3, both read 1. The Centre leads,
    // while the LFE is left untouched. A focus of 0 gives every channel 1.
    const Case cases[] = {
        {0, 90.0f, 1.0f, {1.0f}},
        {1, 0.0f, 1.0f, {1.0f, 1.0f}},
        {1, 90.0f, 1.0f, {0.0f, 1.0f}},
        {2, 90.0f, 1.0f, {quadFar, quadNear, quadFar, quadNear}},
        {3, 0.0f, 1.0f, {front30, front30, 1.0f, 1.0f, side110, side110}},
        {3, 0.0f, 0.0f, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
        {4, 37.0f, 0.0f, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        float weights[8];
        // Prefilled with 5 so that every slot the layout owns has to be written.
        std::fill(std::begin(weights), std::end(weights), 5.0f);
        zel::directionWeights(zel::layoutFor(c.format), c.azimuth, c.focus, weights);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(weights[i], c.weights[static_cast<std::size_t>(i)], 1e-6f)
                << kLayoutNames[c.format] << " towards " << c.azimuth << ", channel " << i;
    }
}

// Whatever the direction, the loudest speaker ends at 1 and the LFE is never scaled with the others.
TEST(PanDirectionWeights, NormalisedToOneWithTheLfeUntouched) {
    for (int f = 1; f < 5; ++f) {
        const zel::Layout& layout = zel::layoutFor(f);
        for (float azimuth = -180.0f; azimuth < 180.0f; azimuth += 11.0f)
            for (float focus : {0.25f, 0.6f, 1.0f}) {
                float weights[8];
                zel::directionWeights(layout, azimuth, focus, weights);
                float loudest = 0.0f;
                for (int c = 0; c < layout.channels; ++c)
                    if (c != layout.lfeIndex) loudest = std::max(loudest, weights[c]);
                ASSERT_NEAR(loudest, 1.0f, 1e-6f) << f << " " << azimuth << " " << focus;
                if (layout.lfeIndex >= 0) {
                    ASSERT_EQ(weights[layout.lfeIndex], 1.0f);
                }
            }
    }
    // 7.1 facing backwards: the back pair leads at 0.933 before scaling, the LFE still reads exactly 1.
    float weights[8];
    // Towards 180 at full focus, back channel 6 must read 1 after scaling. Centre index 2 faces
    // away, so its raw weight is 0, which stays 0 after division. LFE index 3 stays at 1.
    zel::directionWeights(zel::layoutFor(4), 180.0f, 1.0f, weights);
    EXPECT_NEAR(weights[6], 1.0f, 1e-6f);
    EXPECT_NEAR(weights[2], 0.0f / 0.9330127f, 1e-6f);
    EXPECT_EQ(weights[3], 1.0f);
}

}  // namespace
