// The Granular Sampler through the host: its parameters, the dropped sample and its hand-over to the mixer,
// the playhead and the sound of the cloud.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "wav_image.h"
#include "zel_test_support.h"

namespace {

using namespace zel::test;
using wavimage::Bytes;
using wavimage::Format;

constexpr int kSample = 0;
constexpr double kRate = 48000.0;

// A float WAV whose channel c plays a sine at freqs[c] with the given amplitude.
Bytes sineWav(double seconds, std::vector<double> freqs, int rate = 48000, double amplitude = 0.5) {
    Format f;
    f.tag = 3;
    f.bits = 32;
    f.rate = static_cast<std::uint32_t>(rate);
    f.channels = static_cast<std::uint16_t>(freqs.size());
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> values;
    values.reserve(frames * freqs.size());
    for (std::size_t i = 0; i < frames; ++i)
        for (double freq : freqs) values.push_back(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
    return wavimage::wavFile(f, values);
}

// 16-bit mono: `frames` frames of a sine at `freq`, then `tailFrames` frames at `tailFreq`.
Bytes twoPartWav(int rate, std::size_t frames, double freq, std::size_t tailFrames, double tailFreq) {
    Format f;
    f.rate = static_cast<std::uint32_t>(rate);
    std::vector<double> values;
    for (std::size_t i = 0; i < frames + tailFrames; ++i) {
        const double hz = i < frames ? freq : tailFreq;
        values.push_back(std::round(16000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate)));
    }
    return wavimage::wavFile(f, values);
}

// Power within 3 % of `centre`, in dB.
double bandDb(const std::vector<float>& x, double centre) {
    return bandDensityDb(powerSpectrum(x, 4096), kRate, centre * 0.97, centre * 1.03);
}

class GranularSamplerTest : public PluginTest {
protected:
    void SetUp() override { load("granular_sampler"); }

    FMOD_RESULT drop(const Bytes& b) { return inst->setData(kSample, b.data(), static_cast<unsigned>(b.size())); }

    std::string sampleText() {
        std::string text;
        EXPECT_EQ(inst->getData(kSample, nullptr, nullptr, &text), FMOD_OK);
        return text;
    }

    // Stereo render; the left channel of the last `keep` frames.
    std::vector<float> left(std::size_t frames, std::size_t keep) {
        int channels = 0;
        const std::vector<float> out = inst->render(frames, 1024, &channels);
        EXPECT_EQ(channels, 2);
        EXPECT_TRUE(allFinite(out));
        const std::vector<float> l = channel(out, channels, 0);
        return slice(l, l.size() - keep, l.size());
    }
};

TEST_F(GranularSamplerTest, DescribesItsParameters) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    EXPECT_STREQ(d.name, "ZEL Granular Sampler");
    EXPECT_EQ(d.version, 0x00010000u);
    EXPECT_EQ(d.numinputbuffers, 0);
    EXPECT_EQ(d.numparameters, 19);
    EXPECT_NE(d.setparameterdata, nullptr);
    const char* names[] = {"Sample",  "Speed",  "Position", "Range",       "Trigger",     "End",    "Grain Size",
                           "Density", "Jitter", "Spray",    "Window",      "Reverse",     "Pitch",  "Pitch Spray",
                           "Pitch Scale", "Spread", "Tone", "Level", "Format"};
    for (int i = 0; i < 19; ++i) EXPECT_STREQ(d.paramdesc[i]->name, names[i]) << i;
    EXPECT_EQ(d.paramdesc[0]->type, FMOD_DSP_PARAMETER_TYPE_DATA);
    EXPECT_EQ(d.paramdesc[0]->datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_USER);
    EXPECT_EQ(d.paramdesc[16]->floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR);

    const std::pair<const char*, const char*> defaults[] = {
        {"Speed", "100 %"},      {"Position", "0 %"},   {"Range", "100 %"},  {"Trigger", "0"},
        {"End", "Loop"},         {"Grain Size", "60 ms"}, {"Density", "20.0 /s"}, {"Jitter", "50 %"},
        {"Spray", "20 ms"},      {"Window", "Hann"},    {"Reverse", "0 %"},  {"Pitch", "0.00 st"},
        {"Pitch Spray", "0.00 st"}, {"Pitch Scale", "Free"}, {"Spread", "50 %"}, {"Tone", "20000 Hz"},
        {"Level", "0.0 dB"},     {"Format", "Stereo"},
    };
    for (const auto& [name, text] : defaults) EXPECT_EQ(display(name), text) << name;
    EXPECT_EQ(sampleText(), "no sample");

    set("Speed", -1e9f);
    EXPECT_EQ(display("Speed"), "-400 %");
    setInt("End", 9);
    EXPECT_EQ(display("End"), "Stop");
    setInt("Pitch Scale", 6);
    EXPECT_EQ(display("Pitch Scale"), "Pentatonic");
    EXPECT_EQ(inst->setData(1, "x", 1), FMOD_ERR_INVALID_PARAM);
}

TEST_F(GranularSamplerTest, SilentWithoutASample) {
    int channels = 0;
    const std::vector<float> out = inst->render(48000, 1024, &channels);
    EXPECT_EQ(peak(out), 0.0);
}

TEST_F(GranularSamplerTest, GrainsPlayTheSampleAtItsPitch) {
    // Pitch moves the grains; a sample at another rate keeps its own pitch.
    struct Case {
        int fileRate;
        float pitch;
        double expected;
    };
    const Case cases[] = {{48000, 0.0f, 1000.0}, {48000, 12.0f, 2000.0}, {48000, -7.0f, 1000.0 * std::exp2(-7.0 / 12.0)},
                          {22050, 0.0f, 1000.0}};
    for (const Case& c : cases) {
        ASSERT_EQ(drop(sineWav(2.0, {1000.0}, c.fileRate)), FMOD_OK);
        set("Pitch", c.pitch);
        const std::vector<float> l = left(48000, 32768);
        EXPECT_GT(rms(l), 0.05) << c.pitch;
        EXPECT_NEAR(peakFrequency(l, 200.0, 4000.0), c.expected, 2.0) << c.fileRate << " " << c.pitch;
    }
}

TEST_F(GranularSamplerTest, PitchScaleSnapsTheSprayedPitches) {
    ASSERT_EQ(drop(sineWav(2.0, {1000.0})), FMOD_OK);
    set("Pitch Spray", 12.0f);
    set("Density", 100.0f);
    setInt("Pitch Scale", 2);  // Octaves: -12, 0 or +12 only
    const std::vector<float> snapped = left(96000, 65536);
    const double between[] = {707.0, 1260.0, 1414.0, 1682.0};
    for (double f : {500.0, 1000.0, 2000.0})
        for (double g : between) EXPECT_GT(bandDb(snapped, f), bandDb(snapped, g) + 20.0) << f << " over " << g;

    setInt("Pitch Scale", 0);  // Free: anywhere in between too
    const std::vector<float> free = left(96000, 65536);
    for (double g : between) EXPECT_GT(bandDb(free, g), bandDb(free, 1000.0) - 10.0) << g;
}

TEST_F(GranularSamplerTest, StereoFilePlaysItsFirstTwoChannelsAsAPair) {
    ASSERT_EQ(drop(sineWav(1.0, {600.0, 1500.0, 3000.0})), FMOD_OK);
    set("Spread", 0.0f);
    int channels = 0;
    const std::vector<float> out = inst->render(48000, 1024, &channels);
    const std::vector<float> l = slice(channel(out, 2, 0), 8192, 48000);
    const std::vector<float> r = slice(channel(out, 2, 1), 8192, 48000);
    EXPECT_NEAR(peakFrequency(l, 200.0, 4000.0), 600.0, 1.0);
    EXPECT_NEAR(peakFrequency(r, 200.0, 4000.0), 1500.0, 1.0);
    EXPECT_LT(toneLevel(l, 3000.0, kRate) + toneLevel(r, 3000.0, kRate), 1e-3);
}

TEST_F(GranularSamplerTest, SpreadScattersGrainsRoundASurroundRing) {
    ASSERT_EQ(drop(sineWav(1.0, {800.0})), FMOD_OK);
    inst->setMixerMode(FMOD_SPEAKERMODE_QUAD);
    setInt("Format", 2);
    set("Density", 100.0f);
    for (float spread : {0.0f, 100.0f}) {
        set("Spread", spread);
        int channels = 0;
        const std::vector<float> out = inst->render(48000, 1024, &channels);
        ASSERT_EQ(channels, 4);
        const double front = rms(channel(out, 4, 0)) + rms(channel(out, 4, 1));
        const double back = rms(channel(out, 4, 2)) + rms(channel(out, 4, 3));
        EXPECT_GT(front, 0.05);
        if (spread == 0.0f)
            EXPECT_EQ(back, 0.0);
        else
            EXPECT_GT(back, front * 0.3);
    }
}

TEST_F(GranularSamplerTest, KeepsOnlyTheFirstMinute) {
    // 61 s at 1 kHz: a 100 Hz tone for the first minute, 300 Hz after it. Scanning the very end of the
    // region must find only the first tone.
    ASSERT_EQ(drop(twoPartWav(1000, 60000, 100.0, 1000, 300.0)), FMOD_OK);
    set("Position", 100.0f);
    set("Range", 0.0f);
    set("Spray", 500.0f);
    const std::vector<float> l = left(48000, 32768);
    EXPECT_GT(toneLevel(l, 100.0, kRate), 0.02);
    EXPECT_LT(toneLevel(l, 300.0, kRate), toneLevel(l, 100.0, kRate) * 0.02);
}

TEST_F(GranularSamplerTest, SpeedZeroScrubsWithPosition) {
    ASSERT_EQ(drop(twoPartWav(48000, 24000, 500.0, 24000, 1500.0)), FMOD_OK);
    set("Speed", 0.0f);
    set("Spray", 0.0f);
    for (const auto& [position, freq] : {std::pair{10.0f, 500.0}, std::pair{75.0f, 1500.0}}) {
        set("Position", position);
        inst->reset();
        const std::vector<float> l = left(24000, 16384);
        EXPECT_GT(bandDb(l, freq), bandDb(l, 2000.0 - freq) + 30.0) << position;
    }
}

TEST_F(GranularSamplerTest, StopSilencesUntilTriggerRestarts) {
    ASSERT_EQ(drop(sineWav(0.25, {1000.0})), FMOD_OK);
    setInt("End", 3);
    const std::vector<float> playing = left(4800, 4800);
    EXPECT_GT(rms(playing), 0.05);
    const std::vector<float> stopped = left(48000, 4800);  // the region ended long ago
    EXPECT_EQ(peak(stopped), 0.0);
    set("Trigger", 1.0f);
    EXPECT_GT(rms(left(9600, 4800)), 0.05);
    // Holding Trigger high does not restart again; a reset (the event start) does.
    EXPECT_EQ(peak(left(48000, 4800)), 0.0);
    inst->reset();
    EXPECT_GT(rms(left(9600, 4800)), 0.05);
}

TEST_F(GranularSamplerTest, EndModesKeepTheCloudGoing) {
    // Speed -100 at once runs below the region start; every mode but Stop keeps grains coming.
    for (int end : {0, 1, 2}) {
        ASSERT_EQ(drop(sineWav(0.1, {1000.0})), FMOD_OK);
        setInt("End", end);
        set("Speed", -100.0f);
        EXPECT_GT(rms(left(48000, 9600)), 0.05) << end;
    }
}

// A restart while Speed is negative starts at the region's end, whatever restarts it (the sample's arrival, the
// event start, a Trigger edge): Stop plays the region backwards once and falls silent, Hold comes to rest at the
// region's start and keeps sounding there. The sample is half a second of 500 Hz, then half a second of 1500 Hz,
// so backwards from the end the 1500 Hz comes first.
TEST_F(GranularSamplerTest, ReverseOneShotPlaysTheRegionBackwardsFromItsEnd) {
    enum Restart { kArrival, kEventStart, kTriggerEdge };
    struct Case {
        const char* name;
        int end;
        float position;
        Restart restart;
        double first, last;  // the tone heard early in the pass and late in it
        double seconds;      // the region's length at Speed -100
    };
    const Case cases[] = {
        {"Stop from the whole sample", 3, 0.0f, kArrival, 1500.0, 500.0, 1.0},
        {"Stop from 60 %", 3, 60.0f, kArrival, 1500.0, 1500.0, 0.4},
        {"Hold from the whole sample", 0, 0.0f, kArrival, 1500.0, 500.0, 1.0},
        {"Stop, the event started again", 3, 0.0f, kEventStart, 1500.0, 500.0, 1.0},
        {"Stop, triggered again", 3, 0.0f, kTriggerEdge, 1500.0, 500.0, 1.0},
        {"Hold, triggered again", 0, 0.0f, kTriggerEdge, 1500.0, 500.0, 1.0},
    };
    const Bytes file = twoPartWav(48000, 24000, 500.0, 24000, 1500.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        setInt("End", c.end);
        set("Position", c.position);
        if (c.restart == kArrival) {
            set("Speed", -100.0f);
            ASSERT_EQ(drop(file), FMOD_OK);
        } else {
            // Playing forwards for a while, then turned round and restarted.
            ASSERT_EQ(drop(file), FMOD_OK);
            left(14336, 0);
            set("Speed", -100.0f);
            if (c.restart == kEventStart) inst->reset();
            if (c.restart == kTriggerEdge) set("Trigger", 1.0f);
        }
        const auto frames = static_cast<std::size_t>((c.seconds + 0.5) * kRate);
        const std::vector<float> l = left(frames, frames);
        const auto at = [&](double from, double to) {
            return slice(l, static_cast<std::size_t>(from * kRate), static_cast<std::size_t>(to * kRate));
        };
        const double other = 2000.0;  // 500 or 1500 Hz's partner
        const std::vector<float> early = at(0.05, 0.3);
        EXPECT_GT(rms(early), 0.05);
        EXPECT_GT(bandDb(early, c.first), bandDb(early, other - c.first) + 20.0);
        const std::vector<float> late = at(c.seconds - 0.3, c.seconds - 0.05);
        EXPECT_GT(rms(late), 0.05);
        EXPECT_GT(bandDb(late, c.last), bandDb(late, other - c.last) + 20.0);
        const std::vector<float> after = at(c.seconds + 0.2, c.seconds + 0.5);
        if (c.end == 3) {
            EXPECT_EQ(peak(after), 0.0);
        } else {
            EXPECT_GT(rms(after), 0.05);
            EXPECT_GT(bandDb(after, c.last), bandDb(after, other - c.last) + 20.0);
        }
    }
}

TEST_F(GranularSamplerTest, SameSettingsGiveTheSameCloud) {
    const Bytes file = sineWav(1.0, {700.0, 900.0});
    zel::host::Instance other(lib, 48000, FMOD_SPEAKERMODE_STEREO);
    ASSERT_EQ(other.create(), FMOD_OK);
    for (zel::host::Instance* i : {inst.get(), &other}) {
        ASSERT_EQ(i->setData(kSample, file.data(), static_cast<unsigned>(file.size())), FMOD_OK);
        ASSERT_EQ(i->setFloat(param("Pitch Spray"), 5.0f), FMOD_OK);
        ASSERT_EQ(i->setFloat(param("Reverse"), 50.0f), FMOD_OK);
        ASSERT_EQ(i->setFloat(param("Spread"), 100.0f), FMOD_OK);
    }
    const std::vector<float> a = inst->render(24000);
    const std::vector<float> b = other.render(24000);
    EXPECT_GT(rms(a), 0.05);
    EXPECT_EQ(a, b);
    other.release();
}

TEST_F(GranularSamplerTest, ToneAndLevelShapeTheCloud) {
    ASSERT_EQ(drop(sineWav(1.0, {5000.0})), FMOD_OK);
    const double open = rms(left(48000, 24000));
    set("Tone", 200.0f);
    const double dark = rms(left(48000, 24000));
    EXPECT_LT(dark, open * 0.01);
    set("Tone", 20000.0f);
    set("Level", -20.0f);
    EXPECT_NEAR(rms(left(48000, 24000)) / open, 0.1, 0.03);
}

TEST_F(GranularSamplerTest, VanishinglyQuietFloatFilesGiveSilenceNotDenormals) {
    for (double amplitude : {1e-30, 1e-41}) {
        ASSERT_EQ(drop(sineWav(1.0, {1000.0}, 48000, amplitude)), FMOD_OK);
        const std::vector<float> out = inst->render(24000);
        EXPECT_EQ(std::count_if(out.begin(), out.end(), [](float v) { return std::fpclassify(v) == FP_SUBNORMAL; }),
                  0)
            << amplitude;
    }
}

TEST_F(GranularSamplerTest, ShortAndBrokenFilesAreRefusedAndThePreviousSoundPlaysOn) {
    Format f;
    f.channels = 2;
    EXPECT_EQ(drop(wavimage::wavFile(f, std::vector<double>(20, 1000.0))), FMOD_ERR_FORMAT);  // 10 frames
    EXPECT_EQ(drop(wavimage::wavFile(f, std::vector<double>(32, 1000.0))), FMOD_OK);          // 16 frames

    const Bytes good = sineWav(1.0, {1000.0});
    ASSERT_EQ(drop(good), FMOD_OK);
    EXPECT_GT(rms(left(9600, 4800)), 0.05);
    Bytes broken = good;
    broken[8] = 'X';  // no longer WAVE
    Format floatFormat;
    floatFormat.tag = 3;
    floatFormat.bits = 32;
    const Bytes poisoned = wavimage::wavFile(floatFormat, std::vector<double>(64, std::nan("")));
    for (const Bytes& bad : {broken, poisoned, Bytes{'R', 'I', 'F', 'F'}}) {
        EXPECT_EQ(drop(bad), FMOD_ERR_FORMAT);
        void* data = nullptr;
        unsigned length = 0;
        std::string text;
        ASSERT_EQ(inst->getData(kSample, &data, &length, &text), FMOD_OK);
        ASSERT_EQ(length, good.size());  // the project keeps the file that plays
        EXPECT_EQ(std::memcmp(data, good.data(), good.size()), 0);
        EXPECT_EQ(text, std::to_string(good.size()) + " bytes");
        EXPECT_NEAR(peakFrequency(left(9600, 8192), 200.0, 4000.0), 1000.0, 10.0);
    }
}

TEST_F(GranularSamplerTest, ClearingSilencesAndForgetsTheBytes) {
    ASSERT_EQ(drop(sineWav(1.0, {1000.0})), FMOD_OK);
    EXPECT_GT(rms(left(9600, 4800)), 0.05);
    ASSERT_EQ(inst->setData(kSample, nullptr, 0), FMOD_OK);
    unsigned length = 1;
    void* data = &length;
    std::string text;
    ASSERT_EQ(inst->getData(kSample, &data, &length, &text), FMOD_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(text, "no sample");
    EXPECT_EQ(peak(left(2048, 2048)), 0.0);  // the grains stop with the next chunk
}

TEST_F(GranularSamplerTest, OutOfMemoryAnswers38) {
    const Bytes first = sineWav(1.0, {1000.0});
    ASSERT_EQ(drop(first), FMOD_OK);
    const Bytes second = sineWav(1.0, {2000.0});

    // The record: the dropped bytes are kept, the old sample plays on.
    zel::host::Tracker::get().failAt(2);
    EXPECT_EQ(drop(second), FMOD_ERR_MEMORY);
    unsigned length = 0;
    ASSERT_EQ(inst->getData(kSample, nullptr, &length, nullptr), FMOD_OK);
    EXPECT_EQ(length, second.size());
    EXPECT_NEAR(peakFrequency(left(9600, 8192), 200.0, 4000.0), 1000.0, 10.0);

    // The copy of the bytes: nothing changes.
    zel::host::Tracker::get().failAt(1);
    EXPECT_EQ(drop(first), FMOD_ERR_MEMORY);
    ASSERT_EQ(inst->getData(kSample, nullptr, &length, nullptr), FMOD_OK);
    EXPECT_EQ(length, second.size());
    EXPECT_NEAR(peakFrequency(left(9600, 8192), 200.0, 4000.0), 1000.0, 10.0);
}

TEST_F(GranularSamplerTest, ReplacingAndClearingWhileRenderingIsSafe) {
    const Bytes files[] = {sineWav(0.5, {1000.0}), sineWav(0.3, {500.0, 700.0}, 44100), Bytes{'n', 'o', 'p', 'e'}};
    set("Density", 200.0f);
    set("Spray", 500.0f);
    MixerThread mixer(*inst);
    for (int i = 0; i < 300; ++i) {
        if (i % 7 == 6)
            inst->setData(kSample, nullptr, 0);
        else
            drop(files[i % 3]);
        // Let the mixer take some of the records and miss others.
        if (i % 2) std::this_thread::yield();
    }
    ASSERT_EQ(drop(files[0]), FMOD_OK);
    mixer.waitBlocks(8);
    EXPECT_TRUE(mixer.stop());
    EXPECT_NEAR(peakFrequency(left(9600, 8192), 200.0, 4000.0), 1000.0, 10.0);
    // TearDown: every block freed with the plug-in's path.
}

// The bytes written to a temporary file `name`, as a script drops them on Sample: "@" and the path.
std::string scriptFile(const std::string& name, const Bytes& bytes) {
    const std::string file = ::testing::TempDir() + name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return "@" + file;
}

// Without a sample the Sampler rests; the file dropped while it does is taken by the next block, which plays
// it exactly as an instance that rendered every silent block would, after the Trigger edge, layout and glides
// met in the meantime.
TEST(GranularSamplerRest, WakesAsIfItRan) {
    const std::string drop = scriptFile("zel_granular_sampler_rest.wav", sineWav(0.5, {700.0, 900.0}));
    using Script = std::vector<ScriptStep>;
    const std::vector<std::pair<const char*, Script>> scripts = {
        {"empty, then a sample",
         {{{{"Trigger", "1"}, {"Format", "5.1"}, {"Level", "-6"}, {"Tone", "3000"}, {"Speed", "-50"}}, 0.5},
          {{{"Sample", drop}}, 0.6},
          {{{"Trigger", "0"}}, 0.1},
          {{{"Trigger", "1"}}, 0.4}}},
        {"a sample in the first block", {{{{"Sample", drop}, {"Level", "-6"}}, 0.5}, {{{"Sample", drop}}, 0.5}}},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        const std::vector<float> out = expectWakesAsIfItRan("granular_sampler", script);
        EXPECT_GT(peak(slice(out, out.size() - 2 * static_cast<std::size_t>(0.3 * kRate), out.size())), 0.01);
    }
}

// A silent Sampler rests (its render skipped) as long as nothing can sound: with no sample, and once a Stop has run
// out and its last grains have ended, until a Trigger edge brings it back. Each row names the stretches of its
// script that must be rendered and those that must rest throughout, and wakes as if it had run.
TEST(GranularSamplerRest, RestsWhileNothingCanSound) {
    const std::string drop = scriptFile("zel_granular_sampler_stop.wav", sineWav(0.5, {700.0, 900.0}));
    struct Stretch {
        double from, to;  // seconds into the script
        bool rests;
    };
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        std::vector<Stretch> expected;
    };
    const Case cases[] = {
        {"no sample", {{{}, 1.0}}, {{0.0, 1.0, true}}},
        {"a one-shot run out, then triggered",
         {{{{"Sample", drop}, {"End", "Stop"}}, 1.5}, {{{"Trigger", "1"}}, 1.5}},
         {{0.0, 0.45, false}, {0.75, 1.5, true}, {1.5, 1.95, false}, {2.25, 3.0, true}}},
        {"backwards, run out", {{{{"Sample", drop}, {"End", "Stop"}, {"Speed", "-100"}}, 1.5}},
         {{0.0, 0.45, false}, {0.75, 1.5, true}}},
        // What moves while it rests (the level, the layout, Tone, a turn of Speed, the Trigger held high from
        // before and let go) is taken up by the edge that brings it back, backwards from the region's end.
        {"moved while resting, then triggered",
         {{{{"Sample", drop}, {"End", "Stop"}, {"Trigger", "1"}}, 1.0},
          {{{"Level", "-6"}, {"Format", "5.1"}, {"Tone", "3000"}, {"Speed", "-150"}, {"Position", "20"}}, 0.5},
          {{{"Trigger", "0"}}, 0.3},
          {{{"Trigger", "1"}}, 0.3}},
         {{0.0, 0.45, false}, {0.75, 1.8, true}, {1.8, 2.1, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> out = expectWakesAsIfItRan("granular_sampler", c.script);
        const std::vector<bool> rested = restedFrames("granular_sampler", c.script);
        for (const Stretch& e : c.expected) {
            const auto from = static_cast<std::size_t>(e.from * kRate);
            const auto to = std::min(rested.size(), static_cast<std::size_t>(e.to * kRate));
            ASSERT_LT(from, to);
            const auto n = static_cast<std::size_t>(std::count(rested.begin() + static_cast<std::ptrdiff_t>(from),
                                                               rested.begin() + static_cast<std::ptrdiff_t>(to), true));
            EXPECT_EQ(n, e.rests ? to - from : 0u) << e.from << " to " << e.to << " s";
            // What is rendered there sounds (the layout's channels interleaved, in the mix's two).
            if (!e.rests) {
                EXPECT_GT(peak(slice(out, 2 * from, 2 * to)), 0.01) << e.from << " to " << e.to << " s";
            }
        }
    }
}

}  // namespace
