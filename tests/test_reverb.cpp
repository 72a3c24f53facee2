// The Reverb through the host: its parameter table and buffers, Mix 0 passing the input untouched, the tail
// length of each loop kind following Decay at any Size, Hold sustaining every kind at a steady level, the kind
// switches (at once within the loops, a clean dip between classes, also on a surround bus), the swell, Width, the
// wet channels of a bus (a stereo one as the first two of a wider one), the tail rule, the Spectral, Cloud and
// Tuned kinds at work (Tuned's low cut and level too), and finite output at the extremes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "reverb_support.h"

namespace {

using namespace zel::test;
using namespace zel::test::reverb;

TEST_F(ReverbTest, DescribesItsParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Reverb");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 1);
    EXPECT_EQ(d.setparameterdata, nullptr);
    ASSERT_EQ(d.numparameters, 18);
    const auto I = FMOD_DSP_PARAMETER_TYPE_INT;
    const auto B = FMOD_DSP_PARAMETER_TYPE_BOOL;
    const std::vector<ParamRow> rows = {
        {"Algorithm", I, "", 0, 6, 1,
         "The kind of tail: Plate, Hall, Shimmer, Bloom, Spectral, Cloud, Tuned. Loop kinds switch smoothly; the "
         "others dip for 400 ms. Default = Hall",
         {"Plate", "Hall", "Shimmer", "Bloom", "Spectral", "Cloud", "Tuned"}},
        {"Pre Delay", "ms", 0, 500, 20, {}, {}, "Before the tail starts. 0 to 500 ms. Default = 20"},
        {"Size", "%", 0, 100, 50, {}, {},
         "Scale of the space: line lengths, how far back grains reach, the blur's reach. Tuned ignores it. Default "
         "= 50"},
        {"Decay", "s", 0.1f, 30, 3, {0.1f, 1, 3, 10, 30}, {0, 1, 2, 3, 4},
         "How long the tail lasts (RT60). 0.1 to 30 s. Default = 3"},
        {"Hold", B, "", 0, 1, 0,
         "The tail sustains at a constant level while on: a gain-compensated loop, a freeze (Spectral), a frozen "
         "buffer (Cloud). Default = Off"},
        {"Diffusion", "%", 0, 100, 70, {}, {},
         "Input diffusion: 0 is echoey, 100 a wash. Cloud reads it as grain density. Default = 70"},
        {"Damping", "Hz", 500, 20000, 6000, {500, 2000, 6000, 20000}, {0, 1, 1.7f, 2.3f},
         "Low-pass in the loop: the highs die first. Spectral: the band above which decay shortens. 500 to 20000 "
         "Hz. Default = 6000"},
        {"Low Cut", "Hz", 20, 1000, 60, {20, 100, 1000}, {0, 1, 2},
         "High-pass in the loop; off at 20 Hz. 20 to 1000 Hz. Default = 60"},
        {"Motion", "%", 0, 100, 20, {}, {},
         "Slow modulation of the lines; Tuned detunes slowly, Spectral wanders in phase, Cloud sprays pitch. "
         "Default = 20"},
        {"Width", "%", 0, 100, 100, {}, {},
         "Stereo width of the wet signal (mid/side); the dry is untouched. Default = 100"},
        {"Mix", "%", 0, 100, 30, {}, {},
         "Dry/wet, equal power; at 0 the input passes through untouched; 100 for a send/return bus. Default = 30"},
        {"Output", "dB", -24, 24, 0, {}, {}, "Wet trim. -24 to 24 dB. Default = 0"},
        {"Pitch", "st", -24, 24, 0, {}, {},
         "Shimmer: pitch shift in the feedback (12 is the classic). Cloud: grain pitch. -24 to 24. Default = 0"},
        {"Shift", "Hz", -500, 500, 0, {-500, -50, -5, 0, 5, 50, 500}, {0, 1, 2, 3, 4, 5, 6},
         "Shimmer: frequency shift in the feedback, the spiral. -500 to 500 Hz, fine near zero. Default = 0"},
        {"Blur", "%", 0, 100, 30, {}, {},
         "Spectral: smear across bands and phase loosening. Cloud: grain length and spray. The loops: an extra "
         "diffusion stage in the feedback. Default = 30"},
        {"Swell", "ms", 0, 5000, 0, {0, 100, 1000, 5000}, {0, 1, 2, 2.7f},
         "Bloom: how long the tail takes to rise after a sound (Bloom never goes below 800 ms); any other kind: the "
         "same rise when above 0. Default = 0"},
        {"Tune", "Hz", 20, 2000, 110, {20, 200, 2000}, {0, 1, 2},
         "Tuned: the root of the combs. 20 to 2000 Hz. Default = 110"},
        {"Chord", I, "", 0, 6, 2, "Tuned: the intervals of combs 2 to 8 (1 to 4, then an octave up). Default = Fifths",
         {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Harmonics"}},
    };
    for (int i = 0; i < 18; ++i) expectParam(*d.paramdesc[i], rows[static_cast<std::size_t>(i)]);

    expectDisplays({
        {"Algorithm", 4, "Spectral"}, {"Algorithm", -3, "Plate"},  {"Pre Delay", 20.4f, "20 ms"},
        {"Size", 50, "50 %"},         {"Decay", 3, "3.0 s"},       {"Decay", 0.01f, "0.1 s"},
        {"Hold", 1, "On"},            {"Hold", 0, "Off"},          {"Damping", 6000, "6000 Hz"},
        {"Low Cut", 60, "60 Hz"},     {"Mix", 30, "30 %"},         {"Output", -3.5f, "-3.5 dB"},
        {"Pitch", 12, "+12.0 st"},    {"Pitch", -7.5f, "-7.5 st"}, {"Shift", 0, "+0.00 Hz"},
        {"Shift", -3.456f, "-3.46 Hz"}, {"Shift", 9.99f, "+9.99 Hz"}, {"Shift", 10, "+10 Hz"},
        {"Shift", -250.4f, "-250 Hz"}, {"Blur", 30, "30 %"},       {"Swell", 800, "800 ms"},
        {"Tune", 110, "110 Hz"},      {"Chord", 2, "Fifths"},      {"Chord", 9, "Harmonics"},
    });
    float value = 0.0f;
    EXPECT_EQ(inst->getFloat(0, &value), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getFloat(4, &value), FMOD_ERR_INVALID_PARAM);
    int choice = 0;
    EXPECT_EQ(inst->getInt(4, &choice), FMOD_ERR_INVALID_PARAM);
}

// Eight blocks from FMOD under the plug-in's path (pre-delay rings, diffusers, loop lines, shifter rings, blur
// all-passes, spectral channels, the cloud buffer, combs), and a create that answers 38 and leaves nothing behind
// whichever allocation FMOD refuses.
TEST_F(ReverbTest, TakesItsBuffersFromFmodAndFailsCleanlyWithout) {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
    for (const zel::host::Block& b : zel::host::Tracker::get().live())
        if (b.path == "plugins/reverb/zel_reverb") ++blocks, bytes += b.size;
    EXPECT_EQ(blocks, 8u);
    EXPECT_GE(bytes, 201600u * 8u);  // the cloud buffer alone: 4.2 s of stereo frames at 48 kHz
    inst->release();
    inst.reset();
    expectCreateFailsCleanly(lib, 9);
}

// Mix 0 gives a wet gain of exactly 0: every channel is its input bit for bit, whatever the kind and the bus.
TEST_F(ReverbTest, MixZeroPassesTheInputUntouched) {
    for (int channels : {2, 6}) {
        const std::vector<float> in = interleavedNoise(6000, channels, 0.8f);
        for (int k = kPlate; k <= kTuned; ++k) {
            SCOPED_TRACE(std::string(kKindNames[k]) + " on " + std::to_string(channels) + " channels");
            fresh();
            kind(k);
            set("Mix", 0.0f);
            setBool("Hold", k == kCloud);
            EXPECT_EQ(run(in, channels), in);
        }
    }
}

// The tail of each loop kind lasts Decay (RT60) at the smallest and the largest Size. The blur all-passes in the
// feedback delay four of the lines; counted in the line gains, the tail still lasts Decay (uncounted, Plate at Size
// 0 and Decay 1 s rang for 1.6 s).
TEST_F(ReverbTest, EachLoopKindDecaysInDecaySecondsAtAnySize) {
    for (int k : {kPlate, kHall, kShimmer, kBloom}) {
        for (float size : {0.0f, 100.0f}) {
            for (float decay : {1.0f, 3.0f}) {
                SCOPED_TRACE(std::string(kKindNames[k]) + " Size " + std::to_string(size) + " Decay " +
                             std::to_string(decay));
                fresh();
                kind(k);
                set("Size", size);
                set("Decay", decay);
                set("Damping", 20000.0f);  // a flat loop, so the broadband decay is the line gains' alone
                set("Low Cut", 20.0f);
                set("Mix", 100.0f);
                const std::size_t burst = 48000;  // longer than Bloom's 800-ms swell
                const std::vector<float> out =
                    run(interleavedNoise(burst, 2, 0.3f), 2, static_cast<std::size_t>((2.0 * decay + 0.5) * kRate));
                const std::vector<float> tail = slice(mono(out), burst + 2400, out.size() / 2);
                EXPECT_NEAR(decayTime(tail), decay, 0.2 * decay);
            }
        }
    }
}

// With Hold the tail sustains: after the input stops, two-second levels over ten seconds stay within 1 dB, for
// every kind (a held Tuned chord on a low root too, each comb kept at its own level).
TEST_F(ReverbTest, HoldSustainsEveryKindAtASteadyLevel) {
    struct Case {
        int kind;
        float tune;
        int chord;
    };
    for (const Case& c : {Case{kPlate, 110, 2}, Case{kHall, 110, 2}, Case{kShimmer, 110, 2}, Case{kBloom, 110, 2},
                          Case{kSpectral, 110, 2}, Case{kCloud, 110, 2}, Case{kTuned, 110, 2}, Case{kTuned, 40, 6}}) {
        SCOPED_TRACE(std::string(kKindNames[c.kind]) + " Tune " + std::to_string(c.tune));
        fresh();
        kind(c.kind);
        set("Tune", c.tune);
        setInt("Chord", c.chord);
        set("Mix", 100.0f);
        if (c.kind == kShimmer) set("Pitch", 12.0f);
        run(interleavedNoise(48000, 2, 0.1f));
        setBool("Hold", true);
        const std::vector<float> held = run(silence(11.0));
        const std::vector<double> levels = windowLevels(held, 2, 48000, 96000, 5);
        EXPECT_LT(spread(levels), 1.0) << levels[0] << " .. " << levels[4] << " dB";
        EXPECT_GT(levels[4], -60.0);
    }
}

// Within the loop class a new kind takes over at once and the tail goes on at its level; into another class the
// sounding tail dips through silence over 0.2 s and the new kind rises over 0.2 s; neither switch clicks.
TEST_F(ReverbTest, KindSwitchesDipBetweenClassesAndNeverClick) {
    // A smooth tail: a low tone, damped, so that any jump stands out against its sample-to-sample steps.
    const std::vector<float> tone = sine(48000, 2, 150.0, 0.3);
    set("Mix", 100.0f);
    set("Damping", 1000.0f);
    run(tone);
    const std::vector<float> before = run(silence(0.1));
    kind(kPlate);
    const std::vector<float> within = run(silence(0.1));
    const std::vector<double> around = windowLevels(before, 2, 2400, 2400, 1);
    EXPECT_NEAR(windowLevels(within, 2, 0, 2400, 1)[0], around[0], 6.0);  // no dip
    const double steady = maxJump(before, 2);
    EXPECT_LT(maxJump(within, 2), 2.0 * steady);

    run(tone);
    const std::vector<float> plate = run(silence(0.05));
    kind(kCloud);
    const std::vector<float> dip = run(silence(0.5));
    // The bottom of the dip, at 0.2 s, and the new kind rising after it.
    EXPECT_LT(windowLevels(dip, 2, 9400, 200, 1)[0], windowLevels(dip, 2, 0, 480, 1)[0] - 30.0);
    EXPECT_LT(maxJump(dip, 2), 2.0 * maxJump(plate, 2));
}

// On a surround bus the loops run on every speaker and the spectral kind on the front pair: a kind fading out
// keeps its channels to the bottom of the dip, so the tail fades on the channels it sounds on instead of jumping
// to the front pair (or stopping dead on the others) at the switch.
TEST_F(ReverbTest, ASurroundTailFadesOnItsOwnChannelsWhenTheClassChanges) {
    set("Mix", 100.0f);
    set("Damping", 1000.0f);
    run(sine(48000, 6, 150.0, 0.3), 6);
    const std::vector<float> before = run(silence(0.05, 6), 6);
    kind(kSpectral);
    const std::vector<float> after = run(silence(0.1, 6), 6);
    for (int c : {0, 1, 2, 4, 5}) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const std::vector<float> a = channel(before, 6, c);
        const std::vector<float> b = channel(after, 6, c);
        EXPECT_GT(rms(a), 1e-3);
        const double steady = maxJump(a, 1);
        EXPECT_LT(std::fabs(b[0] - a.back()), 2.0 * steady);
        EXPECT_LT(maxJump(b, 1), 2.0 * steady);
    }
    EXPECT_EQ(rms(channel(after, 6, 3)), 0.0);  // the LFE carries only the dry
}

// Swell at 0 leaves the swell gain resting at 1: raising Swell, or switching a sounding loop kind to Bloom, goes on
// from the level that sounds instead of dropping the tail to silence and rising again.
TEST_F(ReverbTest, ASwellStartsFromTheLevelThatIsSounding) {
    for (int change = 0; change < 2; ++change) {
        SCOPED_TRACE(change == 0 ? "Swell raised" : "Bloom entered");
        fresh();
        set("Mix", 100.0f);
        const std::vector<float> noise = interleavedNoise(48000, 2, 0.3f);
        const std::vector<float> before = run(noise);
        if (change == 0)
            set("Swell", 2000.0f);
        else
            kind(kBloom);
        const std::vector<float> after = run(slice(noise, 0, 9600));
        const double level = windowLevels(before, 2, 43200, 4800, 1)[0];
        for (double l : windowLevels(after, 2, 0, 960, 5)) EXPECT_GT(l, level - 3.0);
    }
    // Bloom swells in after a silence even at Swell 0: over 800 ms.
    fresh();
    kind(kBloom);
    set("Mix", 100.0f);
    const std::vector<float> rise = run(interleavedNoise(72000, 2, 0.3f));
    EXPECT_LT(windowLevels(rise, 2, 4800, 4800, 1)[0], windowLevels(rise, 2, 62400, 4800, 1)[0] - 10.0);
}

// Width 0 folds the wet to mid on a stereo bus; the dry (here none, at Mix 100) is untouched.
TEST_F(ReverbTest, WidthZeroGivesAMonoWet) {
    set("Mix", 100.0f);
    set("Width", 0.0f);
    const std::vector<float> out = run(interleavedNoise(24000, 2, 0.3f));
    const std::vector<float> left = channel(out, 2, 0);
    const std::vector<float> right = channel(out, 2, 1);
    EXPECT_GT(rms(left), 1e-3);
    for (std::size_t f = 0; f < left.size(); ++f) ASSERT_NEAR(left[f], right[f], 1e-6f) << "frame " << f;

    fresh();
    set("Mix", 100.0f);
    const std::vector<float> wide = run(interleavedNoise(24000, 2, 0.3f));
    EXPECT_GT(rms(slice(mono(wide), 0, 24000)), 0.0);
    EXPECT_NE(channel(wide, 2, 0), channel(wide, 2, 1));
}

// Wet channels: a quad bus runs the loops on all four speakers and Spectral on the front pair only; a 12-channel
// bus runs its first two channels. The channels that carry no wet carry only the dry signal.
TEST_F(ReverbTest, TheWetChannelsOfABus) {
    struct Case {
        int channels;
        int kind;
        int wetChannels;  // the first ones carry the wet
    };
    for (const Case& c : {Case{4, kHall, 4}, Case{4, kSpectral, 2}, Case{12, kHall, 2}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + kKindNames[c.kind]);
        fresh();
        kind(c.kind);
        set("Mix", 100.0f);
        const std::vector<float> out = run(interleavedNoise(24000, c.channels, 0.3f), c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            const double level = rms(slice(channel(out, c.channels, ch), 12000, 24000));
            if (ch < c.wetChannels)
                EXPECT_GT(level, 1e-3) << "channel " << ch;
            else
                EXPECT_LT(level, 1e-6) << "channel " << ch;
        }
    }
}

// A stereo bus is mixed two frames at a time, a wider one channel by channel. The first two channels of a
// three-channel bus, which carry its wet, come out bit for bit as a stereo bus does: while Mix and Output glide,
// over blocks of every length, with unreadable samples in the input, and on through the tail, first with no input
// and then on an input of zeros until the tail has faded out.
TEST_F(ReverbTest, AStereoBusSoundsAsTheFirstTwoChannelsOfAWiderOne) {
    const std::vector<float> noise = interleavedNoise(48000, 2, 0.5f);
    const auto render = [&](int channels) {
        fresh();
        set("Decay", 0.3f);
        std::vector<float> out;
        std::size_t at = 0;  // the next frame of the noise
        for (int b = 0; b < 400; ++b) {
            const auto n = static_cast<unsigned>(1 + (b * 389) % 700);
            if (b % 7 == 3) set("Mix", static_cast<float>((b * 37) % 101));
            if (b % 11 == 5) set("Output", static_cast<float>((b * 5) % 49 - 24));
            const bool sounding = b < 150;
            const bool idle = b >= 150 && b < 170;
            const auto c = static_cast<std::size_t>(channels);
            std::vector<float> in(n * c, 0.0f);
            for (std::size_t f = 0; f < n && sounding; ++f, at = (at + 1) % 48000)
                for (std::size_t ch = 0; ch < 2; ++ch) in[f * c + ch] = noise[2 * at + ch];
            if (sounding && n > 3) {
                in[0] = std::numeric_limits<float>::quiet_NaN();
                in[c + 1] = std::numeric_limits<float>::infinity();
                in[2 * c] = -0.0f;
            }
            std::vector<float> block(n * c, 0.0f);
            if (inst->effectBlock(idle ? nullptr : in.data(), block.data(), n, channels, idle) != FMOD_OK) break;
            for (std::size_t f = 0; f < n; ++f) out.insert(out.end(), {block[f * c], block[f * c + 1]});
        }
        return out;
    };
    const std::vector<float> stereo = render(2);
    const std::vector<float> wider = render(3);
    ASSERT_EQ(wider.size(), stereo.size());
    EXPECT_LT(stereo.size(), 400u * 700u);  // the tail ended
    EXPECT_EQ(std::memcmp(wider.data(), stereo.data(), stereo.size() * sizeof(float)), 0);
}

// After the input stops the tail runs until it has died away, fades out and the effect asks to be skipped (6);
// Spectral waits for its frame latency first; with Hold on the effect never asks.
TEST_F(ReverbTest, TheTailEndsThenTheEffectAsksToBeSkipped) {
    set("Decay", 1.0f);
    set("Mix", 100.0f);
    run(interleavedNoise(24000, 2, 0.3f));
    const std::vector<float> tail = idleTail(*inst, 2, kBlock, 480000);
    const double seconds = static_cast<double>(tail.size() / 2) / kRate;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 3.0);
    EXPECT_LT(peak(slice(tail, tail.size() - 2 * kBlock, tail.size())), 1e-4);  // faded out
    float out[2 * kBlock];
    const float quiet[2 * kBlock] = {};
    EXPECT_EQ(inst->effectBlock(quiet, out, kBlock, 2, true), FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);

    setBool("Hold", true);
    for (int b = 0; b < 400; ++b) ASSERT_EQ(inst->effectBlock(nullptr, out, kBlock, 2, true), FMOD_OK) << b;
    setBool("Hold", false);

    // One click through Spectral: the tail cannot end before 0.2 s + pre-delay + 5120 samples.
    fresh();
    kind(kSpectral);
    std::vector<float> click(2 * kBlock, 0.0f);
    click[0] = click[1] = 0.5f;
    run(click);
    const std::vector<float> spectral = idleTail(*inst, 2, kBlock, 480000);
    EXPECT_GE(spectral.size() / 2, static_cast<std::size_t>(0.2 * kRate + 0.02 * kRate + 5120));
}

// Spectral holds the input's spectrum and resynthesises it a 4096-sample frame later at the frequencies it caught;
// Cloud plays grains of it at Pitch; Tuned rings at the chord over Tune.
TEST_F(ReverbTest, SpectralCloudAndTunedMakeTheirTexturesFromASine) {
    set("Mix", 100.0f);
    set("Pre Delay", 0.0f);
    kind(kSpectral);
    const std::vector<float> spectral = channel(run(sine(48000, 2, 1000.0, 0.3)), 2, 0);
    EXPECT_GE(firstSound(spectral, 1), 1024u + 2u);  // nothing before the first frame
    EXPECT_NEAR(dominantFrequency(slice(spectral, 36000, 48000), kRate, 900.0, 1100.0), 1000.0, 12.0);

    fresh();
    kind(kCloud);
    set("Mix", 100.0f);
    set("Pitch", 12.0f);
    set("Motion", 0.0f);
    const std::vector<float> cloud = run(sine(48000, 2, 440.0, 0.3));
    const std::vector<float> grains = slice(channel(cloud, 2, 0), 24000, 48000);
    EXPECT_GT(toneLevel(grains, 880.0, kRate), 3.0 * toneLevel(grains, 440.0, kRate));
    EXPECT_NE(channel(cloud, 2, 0), channel(cloud, 2, 1));  // grains are placed across the pair

    fresh();
    kind(kTuned);
    set("Mix", 100.0f);
    set("Tune", 200.0f);
    setInt("Chord", 1);  // Octaves: 100, 200, 400, 800 and 1600 Hz
    const std::vector<float> tuned = mono(run(interleavedNoise(48000, 2, 0.1f)));
    const std::vector<float> ringing = slice(tuned, 24000, 48000);
    const double between = toneLevel(ringing, 250.0, kRate);
    for (double f : {200.0, 400.0, 800.0}) EXPECT_GT(toneLevel(ringing, f, kRate), 3.0 * between) << f;
}

// A held sine through Spectral comes out as a steady tone at Blur 0. Blurred, the bins that caught the sine all
// run at its frequency; started at one phase they would add up to a pulse at the hop rate (about half the level
// at the default Blur), from phases of their own much less.
TEST_F(ReverbTest, AHeldSineThroughSpectralDoesNotPulseAtTheHopRate) {
    // The envelope's part that repeats every hop (1024 samples), against its mean.
    auto hopPulse = [](const std::vector<float>& x) {
        std::vector<double> envelope;
        for (std::size_t w = 0; w + 64 <= x.size(); w += 64) envelope.push_back(rms(slice(x, w, w + 64)));
        double mean = 0.0;
        for (double e : envelope) mean += e;
        mean /= static_cast<double>(envelope.size());
        double fold[16] = {};
        for (std::size_t i = 0; i < envelope.size(); ++i)
            fold[i % 16] += envelope[i] * 16.0 / static_cast<double>(envelope.size());
        double variance = 0.0;
        for (double v : fold) variance += (v - mean) * (v - mean);
        return std::sqrt(variance / 16.0) / mean;
    };
    for (float blur : {0.0f, 30.0f}) {
        double sum = 0.0;
        const double frequencies[] = {220.0, 440.0, 1000.0, 1234.5};
        for (double f : frequencies) {
            fresh();
            kind(kSpectral);
            set("Mix", 100.0f);
            set("Blur", blur);
            run(sine(96000, 2, f, 0.3));
            setBool("Hold", true);
            const std::vector<float> held = slice(channel(run(silence(1.5)), 2, 0), 24000, 72000);
            const double pulse = hopPulse(held);
            if (blur == 0.0f) {
                EXPECT_LT(pulse, 0.05) << f << " Hz";
                EXPECT_NEAR(dominantFrequency(slice(held, 0, 12000), kRate, f - 20.0, f + 20.0), f, 3.0);
            }
            sum += pulse;
        }
        if (blur > 0.0f) {
            EXPECT_LT(sum / 4.0, 0.4);
        }
    }
}

// Bloom at Diffusion 100 keeps its diffusers' coefficient just below 1: it sounds as at 98 (at exactly 1 each
// all-pass would be a bare inverter, no diffusion at all, and its state would grow without bound).
TEST_F(ReverbTest, BloomAtFullDiffusionStillDiffuses) {
    auto render = [this](float diffusion) {
        fresh();
        kind(kBloom);
        set("Mix", 100.0f);
        set("Diffusion", diffusion);
        return run(interleavedNoise(24000, 2, 0.3f), 2, 24000);
    };
    const std::vector<float> full = render(100.0f);
    const std::vector<float> near = render(98.0f);
    const std::vector<float> half = render(50.0f);
    std::vector<float> difference(full.size());
    for (std::size_t i = 0; i < full.size(); ++i) difference[i] = full[i] - near[i];
    EXPECT_LT(rms(difference), 1e-4 * rms(full));
    for (std::size_t i = 0; i < full.size(); ++i) difference[i] = full[i] - half[i];
    EXPECT_GT(rms(difference), 0.1 * rms(full));

    // A long DC input leaves it finite and bounded.
    fresh();
    kind(kBloom);
    set("Diffusion", 100.0f);
    set("Mix", 100.0f);
    const std::vector<float> dc(static_cast<std::size_t>(20 * kRate) * 2, 0.5f);
    const std::vector<float> out = run(dc);
    EXPECT_TRUE(allFinite(out));
    EXPECT_LT(peak(out), 4.0);
}

// Tuned feeds its combs through short fixed diffusion (four one-sample all-passes at coefficient 0), the same
// whatever ran before: an impulse first sounds after the pre-delay's 2 samples, the diffusers' 4 and the shortest
// comb, from a fresh instance and after a Hall tail has come and gone. (The 2000 Hz comb is 24 samples less the
// delay its damping adds at its pitch, about 0.8: the interpolator between 22 and 25 samples back first reaches
// the impulse 22 samples on.)
TEST_F(ReverbTest, TunedCombsHearTheInputAtOnceWhateverRanBefore) {
    auto firstResponse = [this]() {
        kind(kTuned);
        set("Mix", 100.0f);
        set("Pre Delay", 0.0f);
        set("Tune", 1000.0f);
        set("Motion", 0.0f);
        setInt("Chord", 0);  // Unison: combs at 1000 and 2000 Hz, 48 and 24 samples
        return firstSound(run(impulse(2048, 2)), 2);
    };
    EXPECT_EQ(firstResponse(), 2u + 4u + 22u);

    fresh();
    set("Size", 100.0f);
    set("Mix", 100.0f);
    set("Pre Delay", 0.0f);
    run(interleavedNoise(24000, 2, 0.3f));
    idleTail(*inst, 2, kBlock, 960000);
    EXPECT_EQ(firstResponse(), 2u + 4u + 22u);
}

// A comb passes DC and the lowest lows at its full gain on every pass, and nothing in Tuned cancels them as the
// loops' mixing does: the Low Cut high-pass sits in each comb's loop, as in the loop lines, and a DC blocker besides,
// which stays when Low Cut is off at 20 Hz. A 0.05 offset comes out no larger at every Low Cut (it came out at 1.27
// and 1.33, and with the high-pass alone still at 0.72 and 0.95 at 20 Hz), and Low Cut at 1000 Hz takes the lows
// well below what 20 Hz leaves (the two were the same).
TEST_F(ReverbTest, TunedCutsItsLowsInTheLoop) {
    for (float lowCut : {60.0f, 20.0f}) {
        SCOPED_TRACE("Low Cut " + std::to_string(lowCut));
        fresh();
        kind(kTuned);
        set("Mix", 100.0f);
        set("Low Cut", lowCut);
        const std::vector<float> offset = run(std::vector<float>(static_cast<std::size_t>(6 * kRate) * 2, 0.05f));
        for (int c = 0; c < 2; ++c)
            EXPECT_LE(std::fabs(mean(slice(channel(offset, 2, c), 5 * 48000, 6 * 48000))), 0.05) << "channel " << c;
    }

    const std::vector<float> pink = pinkNoise(96000, 2, -22.0);
    auto lows = [&](float lowCut) {
        fresh();
        kind(kTuned);
        set("Mix", 100.0f);
        set("Low Cut", lowCut);
        return bandDensityDb(powerSpectrum(slice(mono(run(pink)), 48000, 96000)), kRate, 20.0, 200.0);
    };
    EXPECT_LT(lows(1000.0f), lows(20.0f) - 20.0);
}

// Pink noise at -22 dBFS through Tuned at its defaults (Mix 100) rings near the level of Hall, and its channels
// stand about as far apart as Hall's, on a stereo and a 5.1 bus. The short combs give back far more energy than the
// loops' long lines, and the sub-bass they piled up grew with each comb's pitch, so it differed from channel to
// channel: Tuned was 30 dB louder than Hall (24 dB on 5.1), its stereo channels 8 dB apart.
TEST_F(ReverbTest, TunedRingsNearTheLevelOfHall) {
    for (int channels : {2, 6}) {
        const std::vector<float> pink = pinkNoise(144000, channels, -22.0);
        auto levels = [&](int k) {
            fresh();
            kind(k);
            set("Mix", 100.0f);
            const std::vector<float> out = run(pink, channels);
            std::vector<double> each;
            for (int c = 0; c < channels; ++c)
                if (channels == 2 || c != 3)  // 5.1's LFE carries only the dry
                    each.push_back(toDb(rms(slice(channel(out, channels, c), 48000, 144000))));
            return each;
        };
        auto overall = [](const std::vector<double>& each) {
            double power = 0.0;
            for (double db : each) power += std::pow(10.0, db / 10.0);
            return 10.0 * std::log10(power / static_cast<double>(each.size()));
        };
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::vector<double> hall = levels(kHall);
        const std::vector<double> tuned = levels(kTuned);
        EXPECT_NEAR(overall(tuned), overall(hall), 6.0);
        EXPECT_LT(spread(tuned), spread(hall) + 2.0);
    }
}

// Cloud with Hold: grains already sounding fade out before the frozen write point, and new ones start far enough
// back to end before it, so none runs on into the audio written 4.2 s earlier (or never written): no splice.
TEST_F(ReverbTest, AHeldCloudPlaysItsFrozenBufferWithoutSplices) {
    for (float pitch : {0.0f, 12.0f, -12.0f}) {
        for (float motion : {0.0f, 100.0f}) {
            SCOPED_TRACE("Pitch " + std::to_string(pitch) + " Motion " + std::to_string(motion));
            fresh();
            kind(kCloud);
            set("Mix", 100.0f);
            set("Pitch", pitch);
            set("Motion", motion);
            set("Damping", 20000.0f);
            const std::vector<float> tone = sine(48000, 2, 110.0, 0.5);
            const std::vector<float> playing = channel(run(tone), 2, 0);
            setBool("Hold", true);
            const std::vector<float> held = channel(run(tone), 2, 0);
            const double steady = maxJump(slice(playing, 24000, 48000), 1);
            EXPECT_LT(maxJump(held, 1), 2.0 * steady);
            EXPECT_GT(rms(held), 0.5 * rms(slice(playing, 24000, 48000)));
        }
    }
}

// Output stays finite and bounded at the extremes of every kind: full diffusion, the longest decay with Hold, the
// pitch and shift ends, the largest and smallest spaces, the longest swell and the combs' ends, under a loud input.
TEST_F(ReverbTest, FiniteAndBoundedAtTheExtremes) {
    struct Setting {
        const char* name;
        float value;
    };
    const std::vector<std::vector<Setting>> extremes = {
        {{"Diffusion", 100}, {"Decay", 30}, {"Size", 100}, {"Pitch", 24}, {"Shift", 500}, {"Motion", 100},
         {"Blur", 100}, {"Damping", 20000}, {"Low Cut", 20}, {"Tune", 2000}, {"Swell", 5000}, {"Pre Delay", 500}},
        {{"Diffusion", 0}, {"Decay", 0.1f}, {"Size", 0}, {"Pitch", -24}, {"Shift", -500}, {"Motion", 0},
         {"Blur", 0}, {"Damping", 500}, {"Low Cut", 1000}, {"Tune", 20}, {"Pre Delay", 0}, {"Output", 24}},
    };
    const std::vector<float> loud = interleavedNoise(48000, 2, 1.0f);
    for (int k = kPlate; k <= kTuned; ++k) {
        for (std::size_t e = 0; e < extremes.size(); ++e) {
            SCOPED_TRACE(std::string(kKindNames[k]) + " extremes " + std::to_string(e));
            fresh();
            kind(k);
            setInt("Chord", 6);
            set("Mix", 100.0f);
            for (const Setting& s : extremes[e]) set(s.name, s.value);
            std::vector<float> out = run(loud);
            setBool("Hold", true);
            const std::vector<float> held = run(loud);
            out.insert(out.end(), held.begin(), held.end());
            ASSERT_TRUE(allFinite(out));
            EXPECT_LT(peak(out), e == 1 ? 40.0 : 4.0);  // +24 dB of Output in the second set
        }
    }
}

// The same input and settings give the same output; a reset clears every kind's state.
TEST_F(ReverbTest, DeterministicAndClearedByReset) {
    for (int k = kPlate; k <= kTuned; ++k) {
        SCOPED_TRACE(kKindNames[k]);
        const std::vector<float> in = interleavedNoise(12000, 2, 0.3f);
        fresh();
        kind(k);
        const std::vector<float> first = run(in);
        fresh();
        kind(k);
        EXPECT_EQ(run(in), first);
        ASSERT_EQ(inst->reset(), FMOD_OK);
        set("Mix", 100.0f);
        EXPECT_EQ(peak(run(silence(0.5))), 0.0);
    }
}

}  // namespace
