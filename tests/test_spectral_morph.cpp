// The Spectral Morph through the host: its parameter table and display strings, the pass-through without a
// target, a target's formant imposed on noise, the partials Detail synthesises, Shift, Play against Print and
// the playhead, the dropped file's hand-over (refused and oversized files, memory, clearing, dropping while
// rendering), quiet highs under a loud bass, the loop's wrap, channels, the tail and determinism.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wav_image.h"
#include "zel_stft.h"
#include "zel_test_support.h"

namespace {

using namespace zel::test;
using wavimage::Bytes;
using wavimage::Format;

constexpr int kTarget = 0;
constexpr double kRate = 48000.0;
constexpr unsigned kBlock = 1024;
constexpr std::size_t kLatency = 4096;

// A 32-bit float mono WAV of the given samples.
Bytes floatWav(const std::vector<float>& samples, std::uint32_t rate = 48000) {
    Format f;
    f.tag = 3;
    f.bits = 32;
    f.rate = rate;
    return wavimage::wavFile(f, std::vector<double>(samples.begin(), samples.end()));
}

// White noise through a two-pole resonator: a single strong formant at `centre` hertz, about `centre / q` wide.
std::vector<float> formantNoise(std::size_t frames, double centre, double q, std::uint32_t seed,
                                double rate = kRate) {
    const std::vector<float> white = noise(frames, 0.5f, seed);
    const double w = 2.0 * M_PI * centre / rate;
    const double r = 1.0 - w / (2.0 * q);
    const double a1 = 2.0 * r * std::cos(w);
    const double a2 = -r * r;
    std::vector<float> out(frames);
    double y1 = 0.0, y2 = 0.0, peakLevel = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double y = (1.0 - r) * white[i] + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        out[i] = static_cast<float>(y);
        peakLevel = std::max(peakLevel, std::fabs(y));
    }
    for (float& s : out) s = static_cast<float>(s * 0.5 / peakLevel);
    return out;
}

std::vector<float> tone(std::size_t frames, double freq, double amplitude, double rate = kRate) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
    return out;
}

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Mean power density (dB) of a signal between lo and hi hertz.
double bandOf(const std::vector<float>& x, double lo, double hi) {
    return bandDensityDb(powerSpectrum(x, 4096), kRate, lo, hi);
}

// The frequency of the strongest tone between lo and hi: found on a power spectrum, then refined by a fine
// scan around it on at most the last 16384 samples.
double toneFrequency(const std::vector<float>& x, double lo, double hi) {
    const std::vector<float> piece = x.size() > 16384 ? slice(x, x.size() - 16384, x.size()) : x;
    const std::vector<double> power = powerSpectrum(piece, 4096);
    const double bin = kRate / 4096.0;
    std::size_t best = static_cast<std::size_t>(lo / bin);
    for (std::size_t k = best; k <= static_cast<std::size_t>(hi / bin) && k < power.size(); ++k)
        if (power[k] > power[best]) best = k;
    const double coarse = static_cast<double>(best) * bin;
    return dominantFrequency(piece, kRate, coarse - bin, coarse + bin);
}

class SpectralMorphTest : public PluginTest {
protected:
    void SetUp() override { load("spectral_morph"); }

    FMOD_RESULT drop(const Bytes& b) { return inst->setData(kTarget, b.data(), static_cast<unsigned>(b.size())); }

    // Settings applied, then a reset so that every smoother starts at them.
    void settle(std::initializer_list<std::pair<const char*, float>> values) {
        for (const auto& [name, value] : values) set(name, value);
        ASSERT_EQ(inst->reset(), FMOD_OK);
    }

    std::vector<float> feed(const std::vector<float>& in, int channels = 1) {
        return inst->runEffect(in, channels, kBlock);
    }

    // The stored bytes of the target and their display string.
    Bytes stored(std::string* text = nullptr) {
        void* data = nullptr;
        unsigned length = 0;
        EXPECT_EQ(inst->getData(kTarget, &data, &length, text), FMOD_OK);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return length ? Bytes(bytes, bytes + length) : Bytes{};
    }

    // White noise through the effect; the output once the gains have settled (the last `keep` frames).
    std::vector<float> morphedNoise(std::size_t frames = 96000, std::size_t keep = 48000, std::uint32_t seed = 77u) {
        const std::vector<float> out = feed(noise(frames, 0.5f, seed));
        EXPECT_TRUE(allFinite(out));
        return slice(out, frames - keep, frames);
    }
};

TEST_F(SpectralMorphTest, ParameterTable) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    EXPECT_STREQ(d.name, "ZEL Spectral Morph");
    EXPECT_EQ(d.version, 0x00010001u);
    EXPECT_EQ(d.numinputbuffers, 1);
    ASSERT_EQ(d.numparameters, 14);
    EXPECT_NE(d.setparameterdata, nullptr);
    EXPECT_NE(d.getparameterdata, nullptr);

    const FMOD_DSP_PARAMETER_DESC& file = *d.paramdesc[0];
    EXPECT_STREQ(file.name, "Target File");
    EXPECT_STREQ(file.label, "");
    EXPECT_EQ(file.type, FMOD_DSP_PARAMETER_TYPE_DATA);
    EXPECT_EQ(file.datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_USER);
    EXPECT_STREQ(file.description,
                 "The second sound: a WAV dropped here, summed to mono, cut at 60 s. Default = none");

    const std::vector<ParamRow> rows = {
        {"Source", FMOD_DSP_PARAMETER_TYPE_INT, "", 0, 1, 0,
         "Play reads the file at the playhead (Speed, Position, Trigger); Print uses the whole file's average "
         "spectrum, still. Default = Play",
         {"Play", "Print"}},
        {"Speed", "%", -400, 400, 100, {}, {},
         "Play: the playhead's rate against the file's own clock; 0 still (Position scrubs), negative backwards; "
         "the file loops. -400 to 400 %. Default = 100"},
        {"Position", "%", 0, 100, 0, {}, {},
         "Play: where the playhead starts, and where it sits at Speed 0. 0 to 100 %. Default = 0"},
        {"Trigger", "", 0, 1, 0, {}, {},
         "Play: a rising edge restarts the playhead from Position. 0 to 1. Default = 0"},
        {"Morph", "%", 0, 100, 50, {}, {},
         "How far the live sound moves towards the target: 0 untouched, 100 the target's spectrum at the live "
         "sound's level. Default = 50"},
        {"Detail", "%", 0, 100, 50, {}, {},
         "How fine the morph is: 0 the spectral envelope only (colour, formants), 100 every partial, with the "
         "target's partials the live sound lacks synthesised in tune. Default = 50"},
        {"Smooth", "ms", 0, 2000, 100, {}, {},
         "How fast the per-bin morph gains follow the two sounds: 0 frame by frame, 2000 a slow pour. Default = 100"},
        {"Shift", "st", -24, 24, 0, {}, {},
         "Transposes the target's spectrum before the morph. -24 to 24 semitones. Default = 0"},
        {"Band Low", "Hz", 20, 2000, 20, {20, 200, 2000}, {0, 1, 2},
         "Below this the live sound passes unmorphed. 20 to 2000 Hz. Default = 20"},
        {"Band High", "Hz", 1000, 20000, 20000, {1000, 5000, 20000}, {0, 0.7f, 1.3f},
         "Above this the live sound passes unmorphed. 1000 to 20000 Hz. Default = 20000"},
        {"Drift", "%", 0, 100, 20, {}, {},
         "Phase jitter and slow magnitude wander on the synthesised partials, so a still target is never a perfect "
         "loop. Default = 20"},
        {"Mix", "%", 0, 100, 100, {}, {},
         "Dry/wet, equal power; 0 passes the input through bit for bit; the dry is not delayed. Default = 100"},
        {"Output", "dB", -24, 24, 0, {}, {}, "Wet trim. -24 to 24 dB. Default = 0"},
    };
    for (std::size_t r = 0; r < rows.size(); ++r) expectParam(*d.paramdesc[r + 1], rows[r]);

    // Index kinds: 0 is data, 1 the only int, nothing is a bool.
    float f = 0.0f;
    FMOD_BOOL b = 1;
    EXPECT_EQ(inst->getFloat(0, &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getFloat(1, &f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setInt(2, 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setBool(1, true), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getBool(5, &b), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(inst->setData(1, "x", 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->getData(2, nullptr, nullptr), FMOD_ERR_INVALID_PARAM);
}

TEST_F(SpectralMorphTest, DisplayStrings) {
    expectDisplays({
        {"Source", 0, "Play"},        {"Source", 1, "Print"},      {"Source", 7, "Print"},
        {"Source", -2, "Play"},       {"Speed", 100, "100 %"},     {"Speed", -1e9f, "-400 %"},
        {"Position", 37.4f, "37 %"},  {"Trigger", 1, "1"},         {"Morph", 50, "50 %"},
        {"Detail", 100, "100 %"},     {"Smooth", 100, "100 ms"},   {"Shift", 7, "+7.0 st"},
        {"Shift", -12.25f, "-12.2 st"}, {"Shift", 0, "+0.0 st"},   {"Band Low", 20, "20 Hz"},
        {"Band Low", 440, "440 Hz"},  {"Band High", 20000, "20.0 kHz"}, {"Band High", 1150, "1.1 kHz"},
        {"Band High", 0, "1.0 kHz"},  {"Drift", 20, "20 %"},       {"Mix", 100, "100 %"},
        {"Output", 0, "+0.0 dB"},     {"Output", -3.5f, "-3.5 dB"}, {"Output", 99, "+24.0 dB"},
    });
    EXPECT_EQ(inst->setFloat(param("Morph"), std::numeric_limits<float>::quiet_NaN()), FMOD_OK);
    EXPECT_EQ(display("Morph"), "50 %");
    std::string text;
    EXPECT_TRUE(stored(&text).empty());
    EXPECT_EQ(text, "none");
}

// With no target nothing is morphed: the front pair carries the input one frame late with DC and Nyquist removed,
// exactly as the short-time Fourier machinery passes an untouched spectrum, mixed equal-power with the undelayed
// dry. The frame is 4096 samples at 48 kHz and spans as long at other rates (2048 samples at 22.05 kHz, 8192 at
// 96 kHz). At Mix 0 the input passes bit for bit whatever is loaded; channels beyond the front pair always pass
// unchanged.
TEST_F(SpectralMorphTest, WithoutATargetTheWetIsTheInputOneFrameLate) {
    for (const auto& [rate, frame] : {std::pair<int, int>{22050, 2048}, {96000, 8192}, {48000, 4096}}) {
        SCOPED_TRACE(rate);
        fresh(rate);
        const std::vector<float> in = noise(static_cast<std::size_t>(3 * frame), 0.6f, 3u);
        const std::vector<float> out = feed(in);

        const zel::StftTables& t = zel::StftTables::shared(frame);
        std::vector<float> inRing(static_cast<std::size_t>(frame)), outRing(inRing.size());
        zel::StftRing ring{inRing.data(), outRing.data(), 0, 0, frame - 1};
        std::vector<float> re(static_cast<std::size_t>(t.bins)), im(re.size());
        int hop = 0;
        const float dry = std::cos(1.5707964f);
        const float wet = std::sin(1.5707964f);
        double worst = 0.0, energy = 0.0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float late = ring.exchange(in[i]);
            if (++hop == t.hop) {
                hop = 0;
                t.analyseFrame(ring, re.data(), im.data());
                t.synthesiseFrame(ring, re.data(), im.data());
            }
            worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - (dry * in[i] + wet * late)));
            if (i >= static_cast<std::size_t>(frame)) energy += std::fabs(late);
        }
        EXPECT_LT(worst, 1e-6);
        EXPECT_GT(energy, 0.1 * static_cast<double>(in.size() - static_cast<std::size_t>(frame)));  // the wet is there
    }

    // Mix 0 with a target loaded, and a 5.1 bus: bit for bit everywhere, and the channels past the front pair at
    // Mix 100.
    ASSERT_EQ(drop(floatWav(formantNoise(48000, 1000.0, 8.0, 5u))), FMOD_OK);
    const std::vector<float> bus = interleavedNoise(8 * kBlock, 6, 0.5f, 11u);
    for (float mix : {0.0f, 100.0f}) {
        SCOPED_TRACE(mix);
        settle({{"Mix", mix}, {"Morph", 100}});
        const std::vector<float> o = inst->runEffect(bus, 6, kBlock, 0, FMOD_SPEAKERMODE_5POINT1);
        for (int c = mix == 0.0f ? 0 : 2; c < 6; ++c) EXPECT_EQ(channel(o, 6, c), channel(bus, 6, c)) << c;
    }
}

// The envelope: a target with one strong formant at 1 kHz gives white noise that formant, at the live level.
TEST_F(SpectralMorphTest, ATargetsFormantIsImposedOnWhiteNoise) {
    ASSERT_EQ(drop(floatWav(formantNoise(96000, 1000.0, 8.0, 21u))), FMOD_OK);
    const auto formantLift = [](const std::vector<float>& x) {
        return bandOf(x, 900, 1100) - 0.5 * (bandOf(x, 250, 350) + bandOf(x, 3500, 4500));
    };
    for (int source : {0, 1}) {
        SCOPED_TRACE(source ? "Print" : "Play");
        fresh();
        ASSERT_EQ(drop(floatWav(formantNoise(96000, 1000.0, 8.0, 21u))), FMOD_OK);
        setInt("Source", source);
        settle({{"Morph", 100}, {"Detail", 0}, {"Drift", 0}});
        const std::vector<float> out = morphedNoise();
        EXPECT_GT(formantLift(out), 15.0);
        EXPECT_NEAR(toDb(rms(out) / rms(noise(48000, 0.5f, 77u))), 0.0, 4.0);
    }
    // Half way, half the lift in dB; none at Morph 0.
    fresh();
    ASSERT_EQ(drop(floatWav(formantNoise(96000, 1000.0, 8.0, 21u))), FMOD_OK);
    setInt("Source", 1);
    settle({{"Morph", 50}, {"Detail", 0}});
    const double half = formantLift(morphedNoise());
    settle({{"Morph", 0}});
    const double none = formantLift(morphedNoise());
    EXPECT_NEAR(none, 0.0, 2.0);
    EXPECT_GT(half, 8.0);
    EXPECT_LT(half, 20.0);
}

// Detail: the target's partials the live sound lacks are synthesised at the target's frequency (Shift moving
// them); at Detail 0 only the envelope acts, which cannot make a partial out of silence.
TEST_F(SpectralMorphTest, DetailSynthesisesTheMissingPartialsInTune) {
    ASSERT_EQ(drop(floatWav(tone(96000, 1500.0, 0.5))), FMOD_OK);
    // The live sound: a low hum, nothing near 1.5 kHz.
    const std::vector<float> hum = joined(tone(96000, 200.0, 0.3), tone(96000, 200.0, 0.3));
    struct Case {
        float detail, shift;
        double expect;  // hertz of the synthesised partial, 0 for none
    };
    for (const Case c : {Case{100, 0, 1500.0}, Case{100, 12, 3000.0}, Case{100, -7, 1500.0 * std::exp2(-7.0 / 12.0)},
                         Case{0, 0, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.detail) + " % detail, shift " + std::to_string(c.shift));
        fresh();
        ASSERT_EQ(drop(floatWav(tone(96000, 1500.0, 0.5))), FMOD_OK);
        setInt("Source", 1);
        settle({{"Morph", 100}, {"Detail", c.detail}, {"Shift", c.shift}, {"Drift", 0}});
        const std::vector<float> out = slice(feed(hum), 96000, 192000);
        ASSERT_TRUE(allFinite(out));
        if (c.expect > 0.0) {
            EXPECT_NEAR(toneFrequency(out, 600, 6000), c.expect, 2.0);
            EXPECT_GT(toneLevel(out, c.expect, kRate), 0.05);
        } else {
            EXPECT_LT(toneLevel(out, 1500.0, kRate), 1e-3);
        }
    }
}

// Print holds the whole file's average; Play follows the playhead through the file: a target whose first second
// has a formant at 500 Hz and whose second has one at 3 kHz.
TEST_F(SpectralMorphTest, PrintHoldsTheAverageWhilePlayFollowsThePlayhead) {
    const Bytes file = floatWav(joined(formantNoise(48000, 500.0, 8.0, 1u), formantNoise(48000, 3000.0, 8.0, 2u)));
    const auto lean = [](const std::vector<float>& x) {  // > 0: towards 500 Hz
        return bandOf(x, 450, 550) - bandOf(x, 2700, 3300);
    };
    const auto run = [&](int source) {
        fresh();
        EXPECT_EQ(drop(file), FMOD_OK);
        setInt("Source", source);
        settle({{"Morph", 100}, {"Detail", 0}, {"Smooth", 0}});
        return feed(noise(4 * 48000, 0.5f, 9u));
    };
    // The wet lags 4096 samples and a frame reads 4096 behind the playhead: look well inside each second.
    const auto firstHalf = [](const std::vector<float>& x, int second) {
        const std::size_t from = static_cast<std::size_t>(second) * 48000 + 12000;
        return slice(x, from, from + 30000);
    };
    const std::vector<float> play = run(0);
    EXPECT_GT(lean(firstHalf(play, 0)), 15.0);
    EXPECT_LT(lean(firstHalf(play, 1)), -15.0);
    EXPECT_GT(lean(firstHalf(play, 2)), 15.0);  // the file loops
    // Print: both formants at once, and the same in every second.
    const std::vector<float> print = run(1);
    const double steady = lean(firstHalf(print, 0));
    for (int second = 0; second < 3; ++second) {
        const std::vector<float> x = firstHalf(print, second);
        EXPECT_NEAR(lean(x), steady, 3.0) << second;
        EXPECT_GT(bandOf(x, 450, 550) - bandOf(x, 1400, 1600), 8.0) << second;
        EXPECT_GT(bandOf(x, 2700, 3300) - bandOf(x, 1400, 1600), 8.0) << second;
    }
}

// The playhead: Speed 0 sits at Position (Position scrubs), a rising Trigger restarts from Position, a file at
// twice the engine's rate keeps its pitch at Speed 100 %.
TEST_F(SpectralMorphTest, PlayheadSpeedPositionAndTrigger) {
    const Bytes file = floatWav(joined(tone(48000, 700.0, 0.5), tone(48000, 1900.0, 0.5)));
    const auto partial = [&](std::initializer_list<std::pair<const char*, float>> values, std::size_t frames) {
        fresh();
        EXPECT_EQ(drop(file), FMOD_OK);
        settle({{"Morph", 100}, {"Detail", 100}, {"Drift", 0}});
        for (const auto& [name, value] : values) set(name, value);
        const std::vector<float> out = feed(tone(frames, 60.0, 0.2));
        return toneFrequency(slice(out, frames - 8096, frames), 400, 4000);
    };
    // Output n is the hop of n - 4096, whose frame ends at the playhead of that moment.
    EXPECT_NEAR(partial({{"Speed", 0}, {"Position", 25}}, 40000), 700.0, 3.0);
    EXPECT_NEAR(partial({{"Speed", 0}, {"Position", 75}}, 40000), 1900.0, 3.0);
    EXPECT_NEAR(partial({{"Speed", 0.04f}, {"Position", 75}}, 40000), 1900.0, 3.0);  // below 0.05: still
    // From 55 % for 8000 to 16000 samples: backwards lands in the first second, forwards in the second.
    EXPECT_NEAR(partial({{"Speed", -100}, {"Position", 55}}, 20096), 700.0, 3.0);
    EXPECT_NEAR(partial({{"Speed", 100}, {"Position", 55}}, 20096), 1900.0, 3.0);

    // Trigger: from 25 % the playhead has moved into the second second after a second of play; a rising edge
    // puts it back at 25 %, once.
    fresh();
    ASSERT_EQ(drop(file), FMOD_OK);
    settle({{"Morph", 100}, {"Detail", 100}, {"Drift", 0}, {"Position", 25}});
    const std::vector<float> live = tone(48000, 60.0, 0.2);
    const std::vector<float> before = feed(live);
    EXPECT_NEAR(toneFrequency(slice(before, 40000, 48000), 400, 4000), 1900.0, 3.0);
    set("Trigger", 1);
    const std::vector<float> after = feed(slice(live, 0, 16384));
    EXPECT_NEAR(toneFrequency(slice(after, 8192, 16384), 400, 4000), 700.0, 3.0);
    const std::vector<float> held = feed(live);  // Trigger still at 1: no new restart
    EXPECT_NEAR(toneFrequency(slice(held, 40000, 48000), 400, 4000), 1900.0, 3.0);

    // Files at other rates at Speed 100 %: a 96 kHz file moves two samples per engine sample and keeps its pitch;
    // so does a 32 kHz one, whose frames at this rate once read one sample past the end.
    for (std::uint32_t rate : {96000u, 32000u}) {
        SCOPED_TRACE(rate);
        fresh();
        ASSERT_EQ(drop(floatWav(tone(rate * 3, 1200.0, 0.5, rate), rate)), FMOD_OK);
        settle({{"Morph", 100}, {"Detail", 100}, {"Drift", 0}});
        const std::vector<float> out = feed(tone(48000, 60.0, 0.2));
        ASSERT_TRUE(allFinite(out));
        EXPECT_NEAR(toneFrequency(slice(out, 24000, 48000), 400, 4000), 1200.0, 3.0);
    }
}

// Files that cannot be used change nothing: 19, and the previous target's bytes and sound stay.
TEST_F(SpectralMorphTest, CorruptTargetAnswers19AndKeepsThePrevious) {
    const Bytes good = floatWav(formantNoise(48000, 1000.0, 8.0, 31u));
    ASSERT_EQ(drop(good), FMOD_OK);
    setInt("Source", 1);
    settle({{"Morph", 100}, {"Detail", 0}});
    Bytes notWave = good;
    notWave[8] = 'X';
    Bytes truncated(good.begin(), good.begin() + 30);
    Format f;
    const Bytes fifteen = wavimage::wavFile(f, std::vector<double>(15, 1000.0));  // 15 frames: too short
    const Bytes poisoned = floatWav(std::vector<float>(64, std::numeric_limits<float>::quiet_NaN()));
    for (const Bytes& bad : {notWave, truncated, fifteen, poisoned, Bytes{'R', 'I', 'F', 'F'}}) {
        EXPECT_EQ(drop(bad), FMOD_ERR_FORMAT);
        std::string text;
        EXPECT_EQ(stored(&text), good);
        EXPECT_EQ(text, std::to_string(good.size()) + " bytes");
        const std::vector<float> out = morphedNoise(48000, 24000);
        EXPECT_GT(bandOf(out, 900, 1100) - bandOf(out, 3500, 4500), 15.0);
    }
    EXPECT_EQ(drop(wavimage::wavFile(f, std::vector<double>(16, 1000.0))), FMOD_OK);  // 16 frames will do
}

TEST_F(SpectralMorphTest, OutOfMemoryAnswers38AndKeepsThePrevious) {
    const Bytes first = floatWav(formantNoise(48000, 1000.0, 8.0, 41u));
    const Bytes second = floatWav(formantNoise(48000, 4000.0, 8.0, 42u));
    ASSERT_EQ(drop(first), FMOD_OK);
    setInt("Source", 1);
    settle({{"Morph", 100}, {"Detail", 0}});
    for (long failing : {1L, 2L}) {  // the copy of the bytes, then the record
        SCOPED_TRACE(failing);
        zel::host::Tracker::get().failAt(failing);
        EXPECT_EQ(drop(second), FMOD_ERR_MEMORY);
        zel::host::Tracker::get().failAt(0);
        EXPECT_EQ(stored(), first);
        const std::vector<float> out = morphedNoise(48000, 24000);
        EXPECT_GT(bandOf(out, 900, 1100) - bandOf(out, 3800, 4200), 15.0);
    }
}

// Clearing withdraws the target: the gains relax at the Smooth rate and the front pair returns to the plain
// delayed input.
TEST_F(SpectralMorphTest, ClearingWithdrawsTheTarget) {
    ASSERT_EQ(drop(floatWav(formantNoise(48000, 1000.0, 8.0, 51u))), FMOD_OK);
    settle({{"Morph", 100}, {"Detail", 0}, {"Smooth", 50}});
    const std::vector<float> morphed = morphedNoise(48000, 24000);
    EXPECT_GT(bandOf(morphed, 900, 1100) - bandOf(morphed, 3500, 4500), 15.0);
    ASSERT_EQ(inst->setData(kTarget, nullptr, 0), FMOD_OK);
    std::string text;
    EXPECT_TRUE(stored(&text).empty());
    EXPECT_EQ(text, "none");
    const std::vector<float> in = noise(96000, 0.5f, 52u);
    const std::vector<float> out = feed(in);
    // Once relaxed, the output is the input 4096 samples late (the dry leak at Mix 100 is below -140 dB).
    const std::vector<float> late = slice(out, 72000, 96000);
    const std::vector<float> early = slice(in, 72000 - kLatency, 96000 - kLatency);
    double err = 0.0;
    for (std::size_t i = 0; i < late.size(); ++i) err = std::max(err, std::fabs(double(late[i]) - early[i]));
    EXPECT_LT(err, 0.02);
}

// FMOD's API thread drops, replaces and clears the target while the mixer renders: no race (ThreadSanitizer in
// CI), every block finite, the last file dropped is the one that sounds, and nothing leaks.
TEST_F(SpectralMorphTest, ReplacingAndClearingTheTargetWhileRenderingIsRaceFree) {
    const Bytes files[] = {floatWav(tone(20000, 1500.0, 0.5)), floatWav(formantNoise(30000, 3000.0, 8.0, 61u), 44100),
                           Bytes{'n', 'o', 'p', 'e'}};
    settle({{"Morph", 100}, {"Detail", 100}, {"Drift", 100}, {"Smooth", 0}});
    std::atomic<bool> done{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> finite{true};
    std::thread mixer([&] {
        const std::vector<float> in = interleavedNoise(256, 2, 0.3f, 7u);
        std::vector<float> out(in.size());
        while (!done.load()) {
            inst->effectBlock(in.data(), out.data(), 256, 2, false);
            if (!allFinite(out)) finite = false;
            ++blocks;
        }
    });
    for (int i = 0; i < 120; ++i) {
        if (i % 7 == 6)
            inst->setData(kTarget, nullptr, 0);
        else
            drop(files[i % 3]);
        if (i % 2) std::this_thread::yield();
        inst->setInt(param("Source"), i % 2);
    }
    ASSERT_EQ(drop(files[0]), FMOD_OK);
    setInt("Source", 1);
    const long seen = blocks.load();
    while (blocks.load() < seen + 200) std::this_thread::yield();
    done = true;
    mixer.join();
    EXPECT_TRUE(finite.load());
    EXPECT_EQ(stored(), files[0]);
    const std::vector<float> out = feed(tone(24000, 100.0, 0.2));
    EXPECT_NEAR(toneFrequency(slice(out, 8000, 24000), 600, 6000), 1500.0, 3.0);
}

// Quiet highs under a loud bass: each window's power is a difference of prefix sums over the whole spectrum. At
// Detail 100 % a window is one bin, and in float those sums round a hiss 40 dB under the bass to nothing or to
// whole steps of the sum's precision, so the gains jump between the +24 dB limit and whatever the steps say, from
// bin to bin and hop to hop (a difference that rounds negative gives NaN). The target here has the live sound's
// bass and a hiss 12 dB louder than the live one: the highs must come through steadily about 12 dB up.
TEST_F(SpectralMorphTest, QuietHighsUnderALoudBassKeepSteadyGains) {
    const auto bassAndHiss = [](std::size_t frames, float hissLevel, std::uint32_t seed) {
        std::vector<float> x = tone(frames, 100.0, 0.5);
        const std::vector<float> hiss = noise(frames, hissLevel, seed);
        for (std::size_t i = 0; i < frames; ++i) x[i] += hiss[i];
        return x;
    };
    ASSERT_EQ(drop(floatWav(bassAndHiss(96000, 1.4e-2f, 71u))), FMOD_OK);
    setInt("Source", 1);
    settle({{"Morph", 100}, {"Detail", 100}, {"Smooth", 0}, {"Drift", 0}});
    const std::vector<float> in = bassAndHiss(5 * 48000, 3.5e-3f, 72u);
    const std::vector<float> out = feed(in);
    ASSERT_TRUE(allFinite(out));
    const double reference = bandOf(slice(in, 48000, 96000), 5000, 15000);
    double lowest = 1e9, highest = -1e9;
    for (std::size_t from = 24000; from + 8192 <= out.size(); from += 4096) {
        const double level = bandOf(slice(out, from, from + 8192), 5000, 15000) - reference;
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
    }
    EXPECT_GT(lowest, 8.0);
    EXPECT_LT(highest, 14.0);
    EXPECT_LT(highest - lowest, 2.0);
}

// Only the first minute of a file is kept: a 90-second target at 2 kHz whose last 30 s are a 700 Hz tone and
// whose first minute is one at 300 Hz synthesises no 700 Hz from its average.
TEST_F(SpectralMorphTest, KeepsOnlyTheFirstMinute) {
    const std::vector<float> file = joined(tone(120000, 300.0, 0.5, 2000.0), tone(60000, 700.0, 0.5, 2000.0));
    ASSERT_EQ(drop(floatWav(file, 2000)), FMOD_OK);
    setInt("Source", 1);
    settle({{"Morph", 100}, {"Detail", 100}, {"Drift", 0}});
    const std::vector<float> out = slice(feed(tone(48000, 60.0, 0.2)), 16000, 48000);
    EXPECT_GT(toneLevel(out, 300.0, kRate), 0.05);
    EXPECT_LT(toneLevel(out, 700.0, kRate), 1e-3);
}

// Band Low and Band High fence the morph: crossed, no bin is morphed or synthesised.
TEST_F(SpectralMorphTest, BandEdgesFenceTheMorph) {
    ASSERT_EQ(drop(floatWav(formantNoise(48000, 1000.0, 8.0, 81u))), FMOD_OK);
    setInt("Source", 1);
    settle({{"Morph", 100}, {"Detail", 0}, {"Band Low", 2000}, {"Band High", 1000}});
    const std::vector<float> crossed = morphedNoise(48000, 24000);
    EXPECT_NEAR(bandOf(crossed, 900, 1100) - bandOf(crossed, 3500, 4500), 0.0, 2.0);
    // Above a High of 2 kHz the noise stays white while the band below takes the formant's colour.
    settle({{"Band Low", 20}, {"Band High", 2000}});
    const std::vector<float> fenced = morphedNoise(48000, 24000);
    EXPECT_GT(bandOf(fenced, 900, 1100) - bandOf(fenced, 300, 400), 10.0);
    const double white = bandOf(noise(48000, 0.5f, 77u), 5000, 8000);
    EXPECT_NEAR(bandOf(fenced, 5000, 8000), white, 2.0);

    // Narrowed while it plays: the highs, pulled far down by the formant's envelope, glide back to the input as
    // their gains relax at the Smooth rate (a second here), not at once.
    settle({{"Band High", 20000}, {"Smooth", 50}});
    EXPECT_LT(bandOf(morphedNoise(48000, 24000), 5000, 8000), white - 15.0);
    set("Band High", 2000);
    set("Smooth", 1000);
    const std::vector<float> soon = feed(noise(4 * 48000, 0.5f, 78u));
    EXPECT_LT(bandOf(slice(soon, 6000, 18000), 5000, 8000), white - 10.0);
    EXPECT_NEAR(bandOf(slice(soon, 3 * 48000, 4 * 48000), 5000, 8000), white, 2.0);
}

// The tail: the wet lags a frame, so the effect keeps running after its input goes idle until the wet has been
// quiet for 0.3 s.
TEST_F(SpectralMorphTest, TailOutlastsTheLatency) {
    feed(noise(8 * kBlock, 0.5f, 91u));
    const std::size_t audible = expectTailAfterLastSound(0.3, 480);
    EXPECT_GE(audible, kLatency - 480);
}

// Same settings, file and input, the same output. A reset clears the rings (the next wet starts silent a frame
// long) and keeps the file.
TEST_F(SpectralMorphTest, DeterministicAndResetKeepsTheFile) {
    const Bytes file = floatWav(formantNoise(48000, 1200.0, 6.0, 95u));
    const std::vector<float> in = interleavedNoise(48000, 2, 0.4f, 96u);
    const auto render = [&] {
        EXPECT_EQ(drop(file), FMOD_OK);
        settle({{"Detail", 70}, {"Drift", 60}, {"Shift", 3}});
        return inst->runEffect(in, 2, 512);
    };
    const std::vector<float> a = render();
    ASSERT_TRUE(allFinite(a));
    fresh();
    EXPECT_EQ(render(), a);

    settle({{"Detail", 0}, {"Drift", 0}, {"Shift", 0}, {"Morph", 100}});
    const std::vector<float> mono = noise(48000, 0.5f, 97u);
    const std::vector<float> out = feed(mono);
    EXPECT_LT(peak(slice(out, 0, kBlock)), 1e-6);
    EXPECT_GT(bandOf(slice(out, 24000, 48000), 1100, 1300) - bandOf(slice(out, 24000, 48000), 4000, 5000), 15.0);
}

// A game runs at whatever rate the device asks for, and the morph sounds the same at each: its frame spans the
// same time (and its bins the same width in hertz) at every rate, so the plucked notes of the test signal, morphed
// towards a harmonic tone dropped at 48 kHz, come out within 1 dB of their level at 48 kHz.
TEST_F(SpectralMorphTest, LevelIsTheSameAtEveryRate) {
    std::vector<float> harmonics(96000);
    for (std::size_t i = 0; i < harmonics.size(); ++i)
        for (int k = 1; k <= 8; ++k)
            harmonics[i] += static_cast<float>(0.3 / k * std::sin(2.0 * M_PI * 220.0 * k * static_cast<double>(i) / kRate));
    const Bytes target = floatWav(harmonics);
    const auto level = [&](int rate) {
        fresh(rate);
        EXPECT_EQ(drop(target), FMOD_OK);
        const auto frames = static_cast<std::size_t>(4 * rate);
        const std::vector<float> out = feed(zel::host::testSignal(frames, 1, rate));
        EXPECT_TRUE(allFinite(out));
        return toDb(rms(slice(out, frames / 8, frames)));
    };
    const double reference = level(48000);
    for (int rate : {22050, 96000, 192000}) {
        SCOPED_TRACE(rate);
        EXPECT_NEAR(level(rate), reference, 1.0);
    }
}

}  // namespace
