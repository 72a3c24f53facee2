// zel-render as a user runs it: good renders produce a float WAV, every kind of bad input gives one line
// on stderr, a non-zero exit and no output file.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zel_test_support.h"

#ifdef ZEL_RENDER_EXE
namespace {

struct CliResult {
    int status;
    std::string output;  // stdout and stderr
};

CliResult run(const std::string& args) {
    const std::string command =
        std::string("ZEL_PLUGIN_DIR=") + ZEL_FIXTURE_DIR + " " + ZEL_RENDER_EXE + " " + args + " 2>&1";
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

}  // namespace
#endif
