// zel-render as a user runs it: good renders produce a float WAV, every kind of bad input gives one line
// on stderr, a non-zero exit and no output file.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "wav_image.h"
#include "zel_test_support.h"
#include "zel_wav.h"

#ifdef ZEL_RENDER_EXE
namespace {

struct CliResult {
    int status;
    std::string output;  // stdout and stderr
};

CliResult run(const std::string& args, const std::string& pluginDir = ZEL_FIXTURE_DIR) {
    const std::string command = "ZEL_PLUGIN_DIR=" + pluginDir + " " + ZEL_RENDER_EXE + " " + args + " 2>&1";
    CliResult r{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) r.output += buf;
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool exists(const std::string& file) { return std::ifstream(file).good(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeBytes(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A file the fixture generator takes on its Sample parameter: "ZELT" and floats; it plays the first one.
std::vector<std::uint8_t> fixtureTable(std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes{'Z', 'E', 'L', 'T'};
    for (float v : values) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    }
    return bytes;
}

class RenderCli : public ::testing::Test {
protected:
    void SetUp() override {
        // ctest runs the tests in parallel: each gets files of its own.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        out = ::testing::TempDir() + "zel_cli_" + test + "_out.wav";
        in = ::testing::TempDir() + "zel_cli_" + test + "_in.wav";
        std::remove(out.c_str());
    }
    void TearDown() override {
        std::remove(out.c_str());
        std::remove(in.c_str());
    }
    std::string out, in;
};

// A command that must fail: a non-zero exit, one line saying what is wrong, and no output file.
void expectFailsCleanly(const std::string& args, const std::string& out, std::initializer_list<const char*> says) {
    const CliResult r = run(args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << args << "\n" << r.output;
    for (const char* part : says) EXPECT_TRUE(contains(r.output, part)) << args << "\n" << r.output;
    EXPECT_FALSE(exists(out)) << args;
}

TEST_F(RenderCli, ListsAndDescribesPlugins) {
    const CliResult list = run("list");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("fixture_generator"), std::string::npos);
    EXPECT_NE(list.output.find("ZEL Fixture Effect"), std::string::npos);
    const CliResult info = run("info fixture_generator");
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.output.find("Format"), std::string::npos);
    EXPECT_NE(info.output.find("now: Stereo"), std::string::npos);
    EXPECT_NE(info.output.find("range -60 to 12, default -12"), std::string::npos);
    const std::string sample = "[4] Sample (file)\n    drop a file: --set \"Sample=@file.wav\"\n    now: none\n";
    EXPECT_TRUE(contains(info.output, sample)) << info.output;
}

TEST_F(RenderCli, DropsAFileOnADataParameterAsFmodStudioDoes) {
    writeBytes(in, fixtureTable({0.25f, 0.5f}));
    const CliResult r = run("fixture_generator -o " + out + " --seconds 0.1 --speakers quad --set Sample=@" + in);
    ASSERT_EQ(r.status, 0) << r.output;
    zel::host::Audio audio;
    ASSERT_TRUE(zel::host::readWav(out, audio, nullptr));
    ASSERT_EQ(audio.channels, 4);  // the fixture plays the table's first value in channel 2
    EXPECT_EQ(audio.samples[2], 0.25f);
    EXPECT_EQ(audio.samples[4 * 4000 + 2], 0.25f);
    ASSERT_EQ(run("fixture_generator -o " + out + " --seconds 0.1 --speakers quad").status, 0);
    ASSERT_TRUE(zel::host::readWav(out, audio, nullptr));
    EXPECT_EQ(audio.samples[4 * 4000 + 2], 0.0f);

    // info shows the parameter's state as the plug-in reports it, after the file was dropped.
    const CliResult info = run("info fixture_generator --set Sample=@" + in);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(contains(info.output, "now: 12 bytes")) << info.output;
}

TEST_F(RenderCli, BadFilesAndMisplacedFilesFailCleanlyWithoutOutput) {
    const std::string corrupt = in + ".corrupt", empty = in + ".empty";
    writeBytes(in, fixtureTable({0.25f}));
    writeBytes(corrupt, {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
    writeBytes(empty, {});
    const std::string gen = "fixture_generator -o " + out + " --seconds 0.1 ";
    expectFailsCleanly(gen + "--set Sample=@" + corrupt, out,
                       {"\"Sample\"", "not a file it can read (FMOD_ERR_FORMAT)"});
    expectFailsCleanly(gen + "--set Sample=@/nonexistent/x.wav", out, {"\"Sample\"", "No such file or directory"});
    expectFailsCleanly(gen + "--set Sample=@" + empty, out, {"\"Sample\"", "is empty"});
    expectFailsCleanly(gen + "--set Sample=@" + ::testing::TempDir(), out, {"\"Sample\"", "cannot read"});
    expectFailsCleanly(gen + "--set Sample=0.5", out, {"\"Sample\"", "takes a file (@path)"});
    expectFailsCleanly(gen + "--set Level=@" + in, out, {"\"Level\"", "takes a value, not a file"});
    expectFailsCleanly(gen + "--set Format=@" + in, out, {"\"Format\"", "takes a value, not a file"});
    // A good file first does not save a bad one after it.
    expectFailsCleanly(gen + "--set Sample=@" + in + " --set Sample=@" + corrupt, out, {"FMOD_ERR_FORMAT"});
    expectFailsCleanly("info fixture_generator --set Sample=@" + corrupt, out, {"FMOD_ERR_FORMAT"});
    std::remove(corrupt.c_str());
    std::remove(empty.c_str());
}

// The real file-taking and meter-publishing plug-ins, where built: a dropped file makes the Granular Sampler
// sound, and the Bus Compressor's meter is no file parameter.
TEST_F(RenderCli, AuditionsTheBuiltPlugInsThatTakeFilesOrPublishMeters) {
    ASSERT_EQ(run("signal -o " + in + " --seconds 1").status, 0);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(zel::host::readFile(in, bytes, nullptr));
    int tried = 0;
    if (exists(zel::host::Library::fileFor(ZEL_PLUGIN_DIR, "granular_sampler"))) {
        ++tried;
        const std::string render = "granular_sampler -o " + out + " --seconds 0.5";
        const CliResult bare = run(render, ZEL_PLUGIN_DIR);
        EXPECT_TRUE(contains(bare.output, "silent")) << bare.output;
        const CliResult dropped = run(render + " --set Sample=@" + in, ZEL_PLUGIN_DIR);
        ASSERT_EQ(dropped.status, 0) << dropped.output;
        EXPECT_TRUE(contains(dropped.output, "peak -")) << dropped.output;
        const CliResult info = run("info granular_sampler --set Sample=@" + in, ZEL_PLUGIN_DIR);
        EXPECT_TRUE(contains(info.output, "[0] Sample (file)")) << info.output;
        EXPECT_TRUE(contains(info.output, "now: " + std::to_string(bytes.size()) + " bytes")) << info.output;
        std::remove(out.c_str());
    }
    if (exists(zel::host::Library::fileFor(ZEL_PLUGIN_DIR, "bus_compressor"))) {
        ++tried;
        EXPECT_TRUE(contains(run("info bus_compressor", ZEL_PLUGIN_DIR).output, "Gain Reduction (meter)"));
        const std::string args = "bus_compressor -o " + out + " --in " + in + " --set \"Gain Reduction=@" + in + "\"";
        const CliResult meter = run(args, ZEL_PLUGIN_DIR);
        EXPECT_NE(meter.status, 0);
        EXPECT_EQ(meter.output,
                  "zel-render: parameter \"Gain Reduction\" is data the plug-in reports; it takes no file\n");
        EXPECT_FALSE(exists(out));
    }
    if (tried == 0) GTEST_SKIP() << "neither the Granular Sampler nor the Bus Compressor is built";
}

// The plug-in's own answer to a file it has no memory for (FMOD_ERR_MEMORY), through the host zel-render uses.
TEST(RenderFiles, NamesAPlugInOutOfMemoryTakingAFile) {
    const std::string file = ::testing::TempDir() + "zel_render_oom_table";
    writeBytes(file, fixtureTable({0.25f}));
    zel::host::Library lib;
    ASSERT_TRUE(lib.openPlugin(ZEL_FIXTURE_DIR, "fixture_generator")) << lib.error();
    zel::host::Tracker::get().reset();
    {
        zel::host::Instance inst(lib);
        ASSERT_EQ(inst.create(), FMOD_OK);
        std::string error;
        zel::host::Tracker::get().failFrom(1);
        EXPECT_FALSE(inst.setByText("Sample", "@" + file, &error));
        EXPECT_EQ(error, "parameter \"Sample\" ran out of memory taking \"" + file + "\" (FMOD_ERR_MEMORY)");
        zel::host::Tracker::get().failFrom(0);
        EXPECT_TRUE(inst.setByText("Sample", "@" + file, &error)) << error;
        EXPECT_EQ(inst.display(lib.paramIndex("Sample")), "8 bytes");
        inst.release();
    }
    EXPECT_EQ(zel::host::Tracker::get().report(), "");
    zel::host::Tracker::get().reset();
    std::remove(file.c_str());
}

// Renders stream into a file beside the target and take its place at the end: a render may overwrite its own
// input, a device stays a device, and a render that cannot write leaves nothing.
TEST_F(RenderCli, ReplacesFilesWholeAndWritesStraightToDevices) {
    const zel::host::Audio input{1, 48000, zel::test::sine(4800, 1, 440.0, 0.5)};
    ASSERT_TRUE(zel::host::writeWavFloat(in, input));
    const CliResult same = run("fixture_effect -o " + in + " --in " + in + " --seconds 0.01");
    ASSERT_EQ(same.status, 0) << same.output;
    zel::host::Audio audio;
    ASSERT_TRUE(zel::host::readWav(in, audio, nullptr));
    ASSERT_GE(audio.samples.size(), 4800u);
    for (std::size_t i = 0; i < 4800; i += 7) ASSERT_EQ(audio.samples[i], 0.5f * input.samples[i]) << i;

    const CliResult device = run("fixture_effect -o /dev/null --in " + in);
    EXPECT_EQ(device.status, 0) << device.output;
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    expectFailsCleanly("fixture_effect -o /nonexistent/out.wav --in " + in, "/nonexistent/out.wav", {"cannot write"});

    // No temporary file is left beside the targets.
    DIR* dir = opendir(::testing::TempDir().c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = readdir(dir))
        EXPECT_FALSE(contains(e->d_name, "zel_cli_ReplacesFiles") && contains(e->d_name, ".part-")) << e->d_name;
    closedir(dir);
}

// Every render reports its length and peak, so that a silent audition shows at once.
TEST_F(RenderCli, SummarisesEveryRenderWithItsPeakOrSilence) {
    zel::host::Audio quiet{1, 48000, std::vector<float>(4800, 0.0f)};
    ASSERT_TRUE(zel::host::writeWavFloat(in, quiet));
    const CliResult silent = run("fixture_effect -o " + out + " --in " + in + " --seconds 0.1");
    ASSERT_EQ(silent.status, 0) << silent.output;
    EXPECT_EQ(silent.output, out + ": 0.10 s, 1 channel at 48000 Hz, silent\n");

    const CliResult signal = run("signal -o " + in + " --seconds 0.5");
    ASSERT_EQ(signal.status, 0) << signal.output;
    EXPECT_TRUE(contains(signal.output, in + ": 0.50 s, 2 channels at 48000 Hz, peak -")) << signal.output;
    const CliResult effect = run("fixture_effect -o " + out + " --in " + in + " --seconds 0.1");
    ASSERT_EQ(effect.status, 0) << effect.output;
    EXPECT_TRUE(contains(effect.output, "peak -")) << effect.output;
}

// The test signal CI runs through every effect and drops on every file parameter: audible from its first
// note, short of full scale, on every channel, and the same every time.
TEST_F(RenderCli, WritesADeterministicTestSignal) {
    ASSERT_EQ(run("signal -o " + in + " --seconds 1 --rate 44100 --speakers 5.1").status, 0);
    zel::host::Audio a, b;
    ASSERT_TRUE(zel::host::readWav(in, a, nullptr));
    EXPECT_EQ(a.channels, 6);
    EXPECT_EQ(a.sampleRate, 44100);
    ASSERT_EQ(a.samples.size(), 44100u * 6u);
    for (int c = 0; c < 6; ++c) {
        const std::vector<float> ch = zel::test::channel(a.samples, 6, c);
        EXPECT_GT(zel::test::rms(zel::test::slice(ch, 0, 4410)), 0.02) << c;
        EXPECT_LT(zel::test::peak(ch), 0.9) << c;
    }
    ASSERT_EQ(run("signal -o " + out + " --seconds 1 --rate 44100 --speakers 5.1").status, 0);
    ASSERT_TRUE(zel::host::readWav(out, b, nullptr));
    EXPECT_EQ(a.samples, b.samples);
    std::remove(out.c_str());
    expectFailsCleanly("signal -o " + out + " --speakers 9.1", out, {"unknown speaker mode"});
    expectFailsCleanly("signal --seconds 1", out, {"missing -o"});
}

TEST_F(RenderCli, RendersAGeneratorIntoTheChosenSpeakerMode) {
    const CliResult r = run("fixture_generator -o " + out + " --seconds 0.5 --speakers 5.1 --set Format=5.1 --set Level=-6");
    ASSERT_EQ(r.status, 0) << r.output;
    zel::host::Audio audio;
    ASSERT_TRUE(zel::host::readWav(out, audio, nullptr));
    EXPECT_EQ(audio.channels, 6);
    EXPECT_EQ(audio.sampleRate, 48000);
    ASSERT_EQ(audio.samples.size(), 24000u * 6u);
    EXPECT_EQ(audio.samples[1], -6.0f);  // the fixture writes its Level into channel 1
}

TEST_F(RenderCli, RunsAFileThroughAnEffectAndKeepsItsTail) {
    zel::host::Audio input{2, 44100, zel::test::sine(4410, 2, 441.0, 0.5, 44100.0)};
    ASSERT_TRUE(zel::host::writeWavFloat(in, input));
    const CliResult r = run("fixture_effect -o " + out + " --in " + in + " --seconds 0.1 --set Tail=50");
    ASSERT_EQ(r.status, 0) << r.output;
    zel::host::Audio audio;
    ASSERT_TRUE(zel::host::readWav(out, audio, nullptr));
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sampleRate, 44100);
    // 50 ms of tail is 2205 frames: three idle 1024-frame blocks, then the effect asks to be skipped, well
    // before the 0.1 s bound.
    EXPECT_EQ(audio.samples.size(), (4410u + 3u * 1024u) * 2u);
    EXPECT_FLOAT_EQ(audio.samples[20], 0.5f * input.samples[20]);
}

TEST_F(RenderCli, BadInputFailsCleanlyWithoutOutput) {
    std::ofstream(in) << "this is not a wav file";
    const std::string cases[] = {
        "nonexistent -o " + out,
        "fixture_generator -o " + out + " --set Nope=1",
        "fixture_generator -o " + out + " --set Format=9.1",
        "fixture_generator -o " + out + " --set Level=loud",
        "fixture_generator -o " + out + " --set Hold=maybe",
        "fixture_generator -o " + out + " --seconds -1",
        "fixture_generator -o " + out + " --speakers 9.2",
        "fixture_generator -o " + out + " --bogus",
        "fixture_generator",
        "fixture_effect -o " + out,
        "fixture_effect -o " + out + " --in " + in,
        "fixture_effect -o " + out + " --in /nonexistent.wav",
    };
    for (const std::string& args : cases) {
        const CliResult r = run(args);
        EXPECT_NE(r.status, 0) << args;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << args << "\n" << r.output;
        EXPECT_FALSE(exists(out)) << args;
    }
}

// zel-render's own WAV reading gives every format the values the plug-ins' shared reader gives.
TEST(RenderWav, ReadsEveryFormatAsTheSharedReader) {
    struct Case {
        std::uint16_t tag, bits;
        bool extensible;
        std::vector<double> values;  // integer codes (8-bit unsigned) or float values
    };
    const Case cases[] = {
        {1, 8, false, {0, 1, 127, 128, 129, 255}},
        {1, 16, false, {-32768, -32767, -1, 0, 1, 12345, 32767, -20000}},
        {1, 24, false, {-8388608, -1, 0, 1, 8388607, 4000000}},
        {1, 24, true, {-8388608, -1, 0, 1, 8388607, 4000000}},
        {1, 32, false, {-2147483648.0, -1, 0, 1, 2147483647.0, 1e9}},
        {3, 32, false, {-1.5, -1.0, -1e-30, 0.0, 0.25, 1.5}},
        {3, 64, false, {-1.5, -1.0, 1e-300, 0.0, 0.1, 1.5}},
    };
    const std::string file = ::testing::TempDir() + "zel_render_formats.wav";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.bits) + (c.extensible ? " extensible" : ""));
        wavimage::Format f;
        f.tag = c.tag;
        f.bits = c.bits;
        f.channels = 2;
        f.extensible = c.extensible;
        const wavimage::Bytes bytes = wavimage::wavFile(f, c.values);
        writeBytes(file, bytes);
        zel::host::Audio audio;
        std::string error;
        ASSERT_TRUE(zel::host::readWav(file, audio, &error)) << error;
        zel::WavHeader h;
        ASSERT_TRUE(zel::wavParse(bytes.data(), bytes.size(), h));
        ASSERT_EQ(audio.channels, 2);
        ASSERT_EQ(audio.samples.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(audio.samples[i], zel::wavSample(h, static_cast<std::uint32_t>(i / 2), i % 2)) << i;
    }
    std::remove(file.c_str());
}

// A float WAV written in blocks reads back exactly, across many blocks and a partial last one.
TEST(RenderWav, WritesFloatFilesThatReadBackExactly) {
    const std::string file = ::testing::TempDir() + "zel_render_roundtrip.wav";
    const zel::host::Audio written{3, 44100, zel::test::interleavedNoise(70001, 3, 1.5f)};
    ASSERT_TRUE(zel::host::writeWavFloat(file, written));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(zel::host::readFile(file, bytes, nullptr));
    EXPECT_EQ(bytes.size(), 58u + 70001u * 3u * 4u);  // RIFF, fmt (18), fact and data headers, then the samples
    zel::host::Audio read;
    ASSERT_TRUE(zel::host::readWav(file, read, nullptr));
    EXPECT_EQ(read.channels, 3);
    EXPECT_EQ(read.sampleRate, 44100);
    EXPECT_EQ(read.samples, written.samples);
    std::remove(file.c_str());
}

}  // namespace
#endif
