// The plug-in glue and parameter conventions, driven through the host exactly as FMOD drives a plug-in,
// on two fixture plug-ins (a generator with a data parameter, and an effect with a tail).
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "zel_fmod_plugin.h"
#include "zel_test_support.h"

namespace {

using zel::host::Instance;
using zel::host::Tracker;

// Indices into the fixture generator's six parameters, in description order; kLong is the float
// whose display text is longer than FMOD keeps.
constexpr int kLevel = 0, kAttack = 1, kFormat = 2, kHold = 3, kSample = 4, kLong = 5;

// Each test gets a fresh fixture generator at 48 kHz in a quad mix, reached through the lib and
// inst members of the base fixture.
class GeneratorGlue : public zel::test::PluginTest {
protected:
    // Quad gives each frame four channels, so the generator can report resets, Level and other
    // values on channels of its own.
    void SetUp() override { load("fixture_generator", 48000, FMOD_SPEAKERMODE_QUAD, ZEL_FIXTURE_DIR); }
    // One 16-frame quad block; channel 0 carries the resets taken, channel 1 the Level.
    std::vector<float> block() {
        std::vector<float> out;
        EXPECT_EQ(inst->generate(16, out), FMOD_OK);
        return out;
    }
};

// The effect fixture runs in stereo at 48 kHz; its parameter 0 sets a tail length in milliseconds
// and its output is half its input.
class EffectGlue : public zel::test::PluginTest {
protected:
    void SetUp() override { load("fixture_effect", 48000, FMOD_SPEAKERMODE_STEREO, ZEL_FIXTURE_DIR); }
};

// Builds a table file the fixture accepts: the four-byte tag "ZELT", then each float's raw bytes
// in host order, so two values make 4 + 2 * 4 = 12 bytes.
std::vector<unsigned char> tableFile(std::initializer_list<float> values) {
    std::vector<unsigned char> bytes(4 + 4 * values.size());
    std::memcpy(bytes.data(), "ZELT", 4);
    std::size_t at = 4;
    for (float v : values) {
        std::memcpy(bytes.data() + at, &v, 4);
        at += 4;
    }
    return bytes;
}

// ---- Description ----

TEST_F(GeneratorGlue, DescriptionIsBuiltOnceAndFilledAsFmodExpects) {
    // The entry point is called twice and must hand back the same description both times, the same
    // one the library already holds.
    const FMOD_DSP_DESCRIPTION* first = lib.entry()();
    EXPECT_EQ(first, lib.entry()());
    EXPECT_EQ(first, lib.description());
    EXPECT_EQ(first->pluginsdkversion, 110u);
    EXPECT_STREQ(first->name, "ZEL Fixture Generator");
    EXPECT_EQ(first->numinputbuffers, 0);
    EXPECT_EQ(first->numoutputbuffers, 1);
    // A generator here is driven only through process, so read and setposition stay null while the
    // data setter is filled in.
    EXPECT_EQ(first->read, nullptr);
    EXPECT_EQ(first->setposition, nullptr);
    EXPECT_NE(first->setparameterdata, nullptr);
    // Every one of the six parameters must have a descriptor, since FMOD reads each of them
    // without checking for null.
    EXPECT_EQ(first->numparameters, 6);
    for (int i = 0; i < first->numparameters; ++i) EXPECT_NE(first->paramdesc[i], nullptr);

    // Attack uses a four-point piecewise-linear mapping whose last point is 10000 ms.
    const FMOD_DSP_PARAMETER_DESC& attack = *first->paramdesc[kAttack];
    EXPECT_STREQ(attack.name, "Attack");
    EXPECT_STREQ(attack.label, "ms");
    EXPECT_EQ(attack.floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR);
    EXPECT_EQ(attack.floatdesc.mapping.piecewiselinearmapping.numpoints, 4);
    EXPECT_EQ(attack.floatdesc.mapping.piecewiselinearmapping.pointparamvalues[3], 10000.0f);
    // Format is an int from 0 to 4 without an infinite end; index 3 is named "5.1" (and 4 is
    // "7.1", as the clamping test shows).
    const FMOD_DSP_PARAMETER_DESC& format = *first->paramdesc[kFormat];
    EXPECT_EQ(format.intdesc.max, 4);
    EXPECT_EQ(format.intdesc.goestoinf, 0);
    EXPECT_STREQ(format.intdesc.valuenames[3], "5.1");
    EXPECT_STREQ(first->paramdesc[kHold]->booldesc.valuenames[1], "On");
    EXPECT_EQ(first->paramdesc[kSample]->datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_USER);
}

// The effect has no data parameter, so both data callbacks are left null while it still takes one
// input buffer.
TEST_F(EffectGlue, EffectWithoutDataHasNoDataCallbacks) {
    EXPECT_EQ(lib.description()->numinputbuffers, 1);
    EXPECT_EQ(lib.description()->setparameterdata, nullptr);
    EXPECT_EQ(lib.description()->getparameterdata, nullptr);
}

// ---- Lifecycle and memory ----

TEST_F(GeneratorGlue, CreateTracksEveryBlockWithItsPath) {
    // After create, each live block is normal memory tagged with the source path that asked for
    // it; both the glue's slot and the fixture's buffers must be among them.
    bool slot = false, buffers = false;
    for (const auto& b : Tracker::get().live()) {
        EXPECT_EQ(b.type, FMOD_MEMORY_NORMAL);
        slot = slot || b.path == "common/zel_fmod_plugin";
        buffers = buffers || b.path == "tests/fixtures/fixture_generator";
    }
    EXPECT_TRUE(slot);
    EXPECT_TRUE(buffers);
    // Release must clear plugindata and free every block, leaving the tracker empty.
    EXPECT_EQ(inst->release(), FMOD_OK);
    EXPECT_EQ(inst->state()->plugindata, nullptr);
    EXPECT_EQ(Tracker::get().liveBlocks(), 0u);
}

TEST_F(GeneratorGlue, FailedAllocationAtEveryStepOfCreateLeavesNothing) {
    // The fixture's own instance is released first, so only the allocations made by the failing
    // creates are counted.
    inst->release();
    // Four allocations take place in create; each is made to fail in turn and each failure must
    // leave no live block behind.
    zel::test::expectCreateFailsCleanly(lib, 4);  // the slot and three buffers
}

// The fixture reports the rate as rate / 1e5, so 44100 reads as 0.441; zero, a negative rate or a
// host without the sample-rate function all read as 48000, that is 0.48.
TEST_F(GeneratorGlue, SampleRateFallsBackTo48k) {
    // Channel 2 and up carry the sample rate / 1e5: use a 4-channel mix to read it.
    struct Case {
        int rate;
        bool removeFunction;
        float expected;
    };
    for (const Case& c : {Case{44100, false, 0.441f}, Case{0, false, 0.48f}, Case{-5, false, 0.48f},
                          Case{96000, true, 0.48f}}) {
        Instance other(lib, c.rate, FMOD_SPEAKERMODE_QUAD);
        // Removing the function makes the glue fall back even though the host would report 96000.
        if (c.removeFunction) other.removeSampleRateFunction();
        ASSERT_EQ(other.create(), FMOD_OK);
        std::vector<float> out;
        ASSERT_EQ(other.generate(4, out), FMOD_OK);
        // out[3] is channel 3 of the first frame, one of the channels carrying the rate.
        EXPECT_FLOAT_EQ(out[3], c.expected) << "rate " << c.rate;
    }
}

// A zeroed state has no plugin data: release and reset still succeed, while every callback that
// needs an instance answers FMOD_ERR_INTERNAL.
TEST(GlueWithoutInstance, EveryCallbackAnswersAsFmodExpects) {
    zel::host::Library lib;
    ASSERT_TRUE(lib.openPlugin(ZEL_FIXTURE_DIR, "fixture_generator")) << lib.error();
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    FMOD_DSP_STATE state{};
    float f = 0;
    int i = 0;
    // 7 is not a valid FMOD_BOOL, so the value would stand out if it were used.
    FMOD_BOOL b = 7;
    void* data = nullptr;
    unsigned len = 0;
    char text[32];
    FMOD_DSP_BUFFER_ARRAY out{};
    EXPECT_EQ(d.release(&state), FMOD_OK);
    EXPECT_EQ(d.reset(&state), FMOD_OK);
    EXPECT_EQ(d.process(&state, 16, nullptr, &out, 0, FMOD_DSP_PROCESS_QUERY), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.shouldiprocess(&state, 0, 16, 0, 2, FMOD_SPEAKERMODE_STEREO), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.setparameterfloat(&state, 0, 1.0f), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.setparameterint(&state, 2, 1), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.setparameterbool(&state, 3, 1), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.setparameterdata(&state, 4, nullptr, 0), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.getparameterfloat(&state, 0, &f, text), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.getparameterint(&state, 2, &i, text), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.getparameterbool(&state, 3, &b, text), FMOD_ERR_INTERNAL);
    EXPECT_EQ(d.getparameterdata(&state, 4, &data, &len, text), FMOD_ERR_INTERNAL);
}

// ---- Parameters ----

TEST_F(GeneratorGlue, FloatsAreClampedAndNeverStoreNan) {
    // Level keeps values inside -60 to 12 dB; infinity and NaN both land on the 12 dB top for this
    // plug-in, and -6.25 is kept exactly while its text shows one decimal, "-6.2 dB".
    struct Case {
        float in;
        float stored;
        const char* text;
    };
    for (const Case& c : {Case{1e9f, 12.0f, "12.0 dB"}, Case{-1e9f, -60.0f, "-60.0 dB"}, Case{-6.25f, -6.25f, "-6.2 dB"},
                          Case{std::numeric_limits<float>::infinity(), 12.0f, "12.0 dB"},
                          Case{std::numeric_limits<float>::quiet_NaN(), 12.0f, "12.0 dB"}}) {
        EXPECT_EQ(inst->setFloat(kLevel, c.in), FMOD_OK);
        float v = 0;
        std::string text;
        EXPECT_EQ(inst->getFloat(kLevel, &v, &text), FMOD_OK);
        EXPECT_EQ(v, c.stored) << "set " << c.in;
        EXPECT_EQ(text, c.text);
    }
}

// Set to 300 and then to NaN, the effect's parameter reads back as 0, not as the previous 300.
TEST_F(EffectGlue, NanStoresTheDefaultWhereThePluginAsksForIt) {
    ASSERT_EQ(inst->setFloat(0, 300.0f), FMOD_OK);
    ASSERT_EQ(inst->setFloat(0, std::nanf("")), FMOD_OK);
    float v = -1;
    inst->getFloat(0, &v);
    EXPECT_EQ(v, 0.0f);
}

// Format clamps -3 up to 0 ("Mono") and 99 down to 4 ("7.1"); a value in range keeps its name.
TEST_F(GeneratorGlue, IntsAndBoolsAreClampedAndNamed) {
    struct Case {
        int in;
        int stored;
        const char* text;
    };
    for (const Case& c : {Case{-3, 0, "Mono"}, Case{99, 4, "7.1"}, Case{3, 3, "5.1"}}) {
        EXPECT_EQ(inst->setInt(kFormat, c.in), FMOD_OK);
        int v = -1;
        std::string text;
        EXPECT_EQ(inst->getInt(kFormat, &v, &text), FMOD_OK);
        EXPECT_EQ(v, c.stored);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(inst->setBool(kHold, true), FMOD_OK);
    FMOD_BOOL b = 0;
    std::string text;
    EXPECT_EQ(inst->getBool(kHold, &b, &text), FMOD_OK);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(text, "On");
    // With null data and length pointers the data getter still writes its text, "none" while no
    // file is held.
    EXPECT_EQ(inst->getData(kSample, nullptr, nullptr, &text), FMOD_OK);
    EXPECT_EQ(text, "none");
}

// Each setter and getter is tried on the indices of the other three kinds and on -1, 6 (one past
// the last parameter) and 1000; every one must refuse with FMOD_ERR_INVALID_PARAM.
TEST_F(GeneratorGlue, WrongKindOrIndexIsInvalid) {
    float f = 1.0f;
    int i = 1;
    FMOD_BOOL b = 1;
    // The text starts non-empty so any write to it would show, though each refused getter here is
    // passed null text.
    std::string text = "untouched";
    // Every callback against an index of the wrong kind, and indices outside the table.
    for (int index : {kFormat, kHold, kSample, -1, 6, 1000}) {
        EXPECT_EQ(inst->setFloat(index, 0.0f), FMOD_ERR_INVALID_PARAM) << index;
        EXPECT_EQ(inst->getFloat(index, &f, nullptr), FMOD_ERR_INVALID_PARAM) << index;
    }
    for (int index : {kLevel, kHold, kSample, -1, 6}) {
        EXPECT_EQ(inst->setInt(index, 1), FMOD_ERR_INVALID_PARAM) << index;
        EXPECT_EQ(inst->getInt(index, &i, nullptr), FMOD_ERR_INVALID_PARAM) << index;
    }
    for (int index : {kLevel, kFormat, kSample, -1, 6}) {
        EXPECT_EQ(inst->setBool(index, true), FMOD_ERR_INVALID_PARAM) << index;
        b = 1;
        EXPECT_EQ(inst->getBool(index, &b, nullptr), FMOD_ERR_INVALID_PARAM) << index;
        // Unlike the float and int getters, which leave f and i at 1, the bool getter clears its
        // output even when it refuses.
        EXPECT_EQ(b, 0) << "getBool writes 0 before refusing";
    }
    for (int index : {kLevel, kFormat, kHold, -1, 6}) {
        EXPECT_EQ(inst->setData(index, "x", 1), FMOD_ERR_INVALID_PARAM) << index;
        EXPECT_EQ(inst->getData(index, nullptr, nullptr, nullptr), FMOD_ERR_INVALID_PARAM) << index;
    }
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(i, 1);
}

// Null output pointers are accepted by every getter; the long text is cut to 31 characters, FMOD's
// 32 bytes less the terminator.
TEST_F(GeneratorGlue, GettersAcceptNullPointersAndCutLongStrings) {
    EXPECT_EQ(inst->getFloat(kLevel, nullptr, nullptr), FMOD_OK);
    EXPECT_EQ(inst->getInt(kFormat, nullptr, nullptr), FMOD_OK);
    EXPECT_EQ(inst->getBool(kHold, nullptr, nullptr), FMOD_OK);
    std::string text;
    EXPECT_EQ(inst->getFloat(kLong, nullptr, &text), FMOD_OK);
    EXPECT_EQ(text.size(), 31u);
    EXPECT_EQ(text, std::string("0.50 and a display text far longer than FMOD keeps").substr(0, 31));
}

TEST(ValueString, FormatsCutsAndIgnoresNull) {
    char buf[40];
    // Filling with 'x' makes any byte written past the 32-byte limit visible.
    std::memset(buf, 'x', sizeof buf);
    zel::valueString(buf, "%s", "0123456789012345678901234567890123456789");
    EXPECT_EQ(std::strlen(buf), 31u);
    // buf[31] takes the terminator of the 31 kept characters, so buf[32] must still hold its 'x'.
    EXPECT_EQ(buf[32], 'x') << "never writes past FMOD's 32 characters";
    zel::valueString(buf, "%.2f kHz", 1.5);
    EXPECT_STREQ(buf, "1.50 kHz");
    // A null buffer must be skipped without writing.
    zel::valueString(nullptr, "%d", 1);  // must not crash
}

// ---- Data parameters ----

TEST_F(GeneratorGlue, DataIsCopiedParsedAndHandedToTheMixer) {
    // Two values make a 12-byte file; block()[2] later reads the first value, 0.25, from channel
    // 2.
    auto file = tableFile({0.25f, 0.5f});
    ASSERT_EQ(inst->setData(kSample, file.data(), static_cast<unsigned>(file.size())), FMOD_OK);
    // Zeroing the caller's bytes after the set proves the plug-in reads only its own copy.
    std::fill(file.begin(), file.end(), 0);  // the plug-in kept its own copy
    void* data = nullptr;
    unsigned len = 0;
    std::string text;
    ASSERT_EQ(inst->getData(kSample, &data, &len, &text), FMOD_OK);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(text, "12 bytes");
    EXPECT_EQ(std::memcmp(data, "ZELT", 4), 0);
    EXPECT_FLOAT_EQ(block()[2], 0.25f);

    // The host may hand back the pointer it got from getData.
    ASSERT_EQ(inst->setData(kSample, data, len), FMOD_OK);
    // Setting from the plug-in's own buffer must keep the same table rather than read bytes it is
    // about to replace.
    EXPECT_FLOAT_EQ(block()[2], 0.25f);

    // Clearing withdraws the record and the kept bytes.
    ASSERT_EQ(inst->setData(kSample, nullptr, 0), FMOD_OK);
    // After a clear the getter reports no bytes and "none", and channel 2 falls to 0.
    ASSERT_EQ(inst->getData(kSample, &data, &len, &text), FMOD_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(text, "none");
    EXPECT_FLOAT_EQ(block()[2], 0.0f);
}

// A refused file changes nothing: the previous file's bytes stay with the previous sound, so the project
// stores the file that plays. Refused as the very first drop, there is still no file.
TEST_F(GeneratorGlue, UnusableFileKeepsThePreviousFileAndSound) {
    // The junk lacks the "ZELT" tag; sizeof includes the terminator, so 19 bytes are offered.
    const char junk[] = "not a table at all";
    EXPECT_EQ(inst->setData(kSample, junk, sizeof junk), FMOD_ERR_FORMAT);
    // len starts at 1 so a reported 0 proves the getter wrote it.
    unsigned len = 1;
    std::string text;
    inst->getData(kSample, nullptr, &len, &text);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(text, "none");

    const auto good = tableFile({0.75f});
    ASSERT_EQ(inst->setData(kSample, good.data(), static_cast<unsigned>(good.size())), FMOD_OK);
    EXPECT_FLOAT_EQ(block()[2], 0.75f);
    // Refused after a good file, the getter must still return the good file's bytes, size and
    // text, and the sound keeps 0.75.
    EXPECT_EQ(inst->setData(kSample, junk, sizeof junk), FMOD_ERR_FORMAT);
    void* data = nullptr;
    inst->getData(kSample, &data, &len, &text);
    ASSERT_EQ(len, good.size());
    EXPECT_EQ(std::memcmp(data, good.data(), good.size()), 0);
    EXPECT_EQ(text, std::to_string(good.size()) + " bytes");
    EXPECT_FLOAT_EQ(block()[2], 0.75f);
}

// Going by these cases, failAt(1) makes the next allocation fail and failAt(2) the one after it,
// here the copy and then the record; failAt(0) turns failures off again.
TEST_F(GeneratorGlue, MemoryFailuresInTheDataSetter) {
    const auto first = tableFile({0.5f});
    const auto second = tableFile({0.125f, 1.0f});
    ASSERT_EQ(inst->setData(kSample, first.data(), static_cast<unsigned>(first.size())), FMOD_OK);
    // One block lets the mixer take up the first file before the failing sets.
    block();

    // No room for the copy: nothing changes, so the project still holds the old file.
    Tracker::get().failAt(1);
    EXPECT_EQ(inst->setData(kSample, second.data(), static_cast<unsigned>(second.size())), FMOD_ERR_MEMORY);
    unsigned len = 0;
    inst->getData(kSample, nullptr, &len, nullptr);
    EXPECT_EQ(len, first.size());
    // The sound still plays the first file's 0.5, matching the length the getter reports.
    EXPECT_FLOAT_EQ(block()[2], 0.5f);

    // No room for the record: nothing changes either, the old file and sound stay together.
    Tracker::get().failAt(2);
    EXPECT_EQ(inst->setData(kSample, second.data(), static_cast<unsigned>(second.size())), FMOD_ERR_MEMORY);
    inst->getData(kSample, nullptr, &len, nullptr);
    EXPECT_EQ(len, first.size());
    EXPECT_FLOAT_EQ(block()[2], 0.5f);
    // Clearing the failure point keeps it from reaching the allocations of TearDown.
    Tracker::get().failAt(0);
}

// Run under ThreadSanitizer in CI: parameters, resets and dropped files arrive on the API thread while the
// mixer thread renders.
TEST_F(GeneratorGlue, DataSwapsWhileRenderingNeverLeakOrCrash) {
    std::atomic<bool> stop{false};
    // The mixer thread renders 64-frame blocks until stop is raised, while this thread sets
    // parameters, resets and swaps files.
    std::thread mixer([&] {
        std::vector<float> out;
        while (!stop.load()) inst->generate(64, out);
    });
    // Level cycles through -50 to 9 dB and Format through 0 to 4, every 13th pass resets and every
    // 7th clears the file; the rest drop a new 12-byte file.
    for (int n = 0; n < 2000; ++n) {
        const auto file = tableFile({static_cast<float>(n), 1.0f, 2.0f});
        inst->setFloat(kLevel, static_cast<float>(n % 60) - 50.0f);
        inst->setInt(kFormat, n % 5);
        if (n % 13 == 0) inst->reset();
        if (n % 7 == 0)
            inst->setData(kSample, nullptr, 0);
        else
            inst->setData(kSample, file.data(), static_cast<unsigned>(file.size()));
    }
    // The mixer is stopped and joined before the count, so no render can still hold or give up a
    // record.
    stop = true;
    mixer.join();
    // Records given up by the mixer are freed on this thread; the rest at release (checked by TearDown).
    EXPECT_LE(Tracker::get().liveBlocks(), 8u);
}

// ---- Generator processing ----

TEST_F(GeneratorGlue, QueryAnswersTheMixersFormat) {
    // Each mixer mode maps to its channel count; DEFAULT, RAW and an unknown mode such as 42 fall
    // back to stereo.
    struct Case {
        FMOD_SPEAKERMODE mixer;
        int channels;
        FMOD_SPEAKERMODE mode;
    };
    for (const Case& c : {Case{FMOD_SPEAKERMODE_DEFAULT, 2, FMOD_SPEAKERMODE_STEREO},
                          Case{FMOD_SPEAKERMODE_RAW, 2, FMOD_SPEAKERMODE_STEREO},
                          Case{FMOD_SPEAKERMODE_MONO, 1, FMOD_SPEAKERMODE_MONO},
                          Case{FMOD_SPEAKERMODE_STEREO, 2, FMOD_SPEAKERMODE_STEREO},
                          Case{FMOD_SPEAKERMODE_QUAD, 4, FMOD_SPEAKERMODE_QUAD},
                          Case{FMOD_SPEAKERMODE_SURROUND, 5, FMOD_SPEAKERMODE_SURROUND},
                          Case{FMOD_SPEAKERMODE_5POINT1, 6, FMOD_SPEAKERMODE_5POINT1},
                          Case{FMOD_SPEAKERMODE_7POINT1, 8, FMOD_SPEAKERMODE_7POINT1},
                          Case{FMOD_SPEAKERMODE_7POINT1POINT4, 12, FMOD_SPEAKERMODE_7POINT1POINT4},
                          Case{42, 2, FMOD_SPEAKERMODE_STEREO}}) {
        inst->setMixerMode(c.mixer);
        int channels = 0;
        // One buffer, a channel count for the query to fill, and no buffer pointers, which a query
        // does not need.
        FMOD_DSP_BUFFER_ARRAY out{1, &channels, nullptr, nullptr, FMOD_SPEAKERMODE_DEFAULT};
        EXPECT_EQ(inst->process(1024, nullptr, &out, false, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
        EXPECT_EQ(channels, c.channels) << "mixer mode " << c.mixer;
        EXPECT_EQ(out.speakermode, c.mode) << "mixer mode " << c.mixer;
    }
    // Without the host's speaker-mode function the query answers two channels.
    inst->removeSpeakerModeFunction();
    int channels = 0;
    FMOD_DSP_BUFFER_ARRAY out{1, &channels, nullptr, nullptr, FMOD_SPEAKERMODE_DEFAULT};
    EXPECT_EQ(inst->process(1024, nullptr, &out, false, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
    EXPECT_EQ(channels, 2);
}

// A null output array is refused for both query and perform, and a perform without buffer pointers
// or with a null buffer is refused as well.
TEST_F(GeneratorGlue, PerformNeedsAnOutputBufferAndAsksTheModeEachCall) {
    EXPECT_EQ(inst->process(16, nullptr, nullptr, false, FMOD_DSP_PROCESS_QUERY), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->process(16, nullptr, nullptr, false, FMOD_DSP_PROCESS_PERFORM), FMOD_ERR_INVALID_PARAM);
    int channels = 2;
    float* buffer = nullptr;
    FMOD_DSP_BUFFER_ARRAY noBuffers{1, &channels, nullptr, nullptr, FMOD_SPEAKERMODE_STEREO};
    EXPECT_EQ(inst->process(16, nullptr, &noBuffers, false, FMOD_DSP_PROCESS_PERFORM), FMOD_ERR_INVALID_PARAM);
    FMOD_DSP_BUFFER_ARRAY nullBuffer{1, &channels, nullptr, &buffer, FMOD_SPEAKERMODE_STEREO};
    EXPECT_EQ(inst->process(16, nullptr, &nullBuffer, false, FMOD_DSP_PROCESS_PERFORM), FMOD_ERR_INVALID_PARAM);
    const int before = inst->speakerModeCalls();
    std::vector<float> out;
    ASSERT_EQ(inst->generate(16, out), FMOD_OK);
    // A generate is one query and one perform, and each asks the host's mode afresh, so the count
    // rises by 2.
    EXPECT_EQ(inst->speakerModeCalls() - before, 2);  // the query and the perform
    // A zero-length block must still succeed.
    ASSERT_EQ(inst->generate(0, out), FMOD_OK);
}

// Channel 0 counts resets taken: 1 from construction, then two resets before the next block
// collapse into one, giving 2 and staying 2.
TEST_F(GeneratorGlue, ResetIsTakenOnceAtTheNextBlock) {
    EXPECT_FLOAT_EQ(block()[0], 1.0f);  // the constructor's reset
    EXPECT_EQ(inst->reset(), FMOD_OK);
    EXPECT_EQ(inst->reset(), FMOD_OK);
    EXPECT_FLOAT_EQ(block()[0], 2.0f);
    EXPECT_FLOAT_EQ(block()[0], 2.0f);
    // Parameters survive a reset.
    inst->setFloat(kLevel, -3.0f);
    inst->reset();
    // Level -3 set before a reset is still in force after it.
    EXPECT_FLOAT_EQ(block()[1], -3.0f);
}

// A resting generator's block is written silent without its render, and a reset raised meanwhile is still
// taken before the rest, so the instance wakes from it.
TEST_F(GeneratorGlue, RestingBlockIsSilentAndTheResetStillTaken) {
    // -12 dB is Level's value before anything is set.
    EXPECT_FLOAT_EQ(block()[1], -12.0f);
    inst->setBool(kHold, true);
    // Hold makes the generator rest; the reset raised while resting must not be lost.
    inst->reset();
    const std::vector<float> rested = block();
    EXPECT_EQ(zel::test::peak(rested), 0.0);
    inst->setBool(kHold, false);
    const std::vector<float> woken = block();
    // The woken block shows the reset taken (count 2) and Level still at -12.
    EXPECT_FLOAT_EQ(woken[0], 2.0f);
    EXPECT_FLOAT_EQ(woken[1], -12.0f);
}

TEST_F(GeneratorGlue, GeneratorsAlwaysProcess) {
    // A generator keeps processing whether FMOD calls it idle or not.
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_OK);
    EXPECT_EQ(inst->shouldIProcess(false), FMOD_OK);
}

// ---- Effect processing ----

TEST_F(EffectGlue, QueryCopiesTheInputFormatAndSkipsWhenIdleWithoutTail) {
    // The query copies the input's six channels and 5.1 mode to the output; with no tail, an idle
    // query and an idle shouldiprocess both answer FMOD_ERR_DSP_DONTPROCESS, while a busy one is
    // processed.
    int inChannels = 6, outChannels = 0;
    FMOD_DSP_BUFFER_ARRAY in{1, &inChannels, nullptr, nullptr, FMOD_SPEAKERMODE_5POINT1};
    FMOD_DSP_BUFFER_ARRAY out{1, &outChannels, nullptr, nullptr, FMOD_SPEAKERMODE_DEFAULT};
    EXPECT_EQ(inst->process(256, &in, &out, false, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
    EXPECT_EQ(outChannels, 6);
    EXPECT_EQ(out.speakermode, FMOD_SPEAKERMODE_5POINT1);
    EXPECT_EQ(inst->process(256, &in, &out, true, FMOD_DSP_PROCESS_QUERY), FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);
    EXPECT_EQ(inst->shouldIProcess(false), FMOD_OK);
}

TEST_F(EffectGlue, TailKeepsAnIdleEffectRunning) {
    // At 48 kHz, 100 ms is 4800 frames.
    inst->setFloat(0, 100.0f);  // 4800 frames of tail
    const auto loud = zel::test::noise(512 * 2);
    std::vector<float> out(512 * 2);
    ASSERT_EQ(inst->effectBlock(loud.data(), out.data(), 512, 2, false), FMOD_OK);
    int idleBlocks = 0;
    while (inst->effectBlock(nullptr, out.data(), 512, 2, true) == FMOD_OK && idleBlocks < 100) ++idleBlocks;
    // 4800 / 512 is 9.375, so ten idle blocks run the tail out and the eleventh is refused.
    EXPECT_EQ(idleBlocks, 10);  // ceil(4800 / 512) idle blocks run the tail out
    EXPECT_EQ(inst->shouldIProcess(true), FMOD_ERR_DSP_DONTPROCESS);
}

// out starts at 9 so untouched samples show; the fixture writes half the input, so 1.0 in gives
// 0.5 out.
TEST_F(EffectGlue, PerformHandlesMissingBuffersAndEmptyBlocks) {
    std::vector<float> in(64, 1.0f), out(64, 9.0f);
    float* inBuf = in.data();
    float* outBuf = out.data();
    int inCh = 2, outCh = 2, zero = 0;
    FMOD_DSP_BUFFER_ARRAY inArray{1, &inCh, nullptr, &inBuf, FMOD_SPEAKERMODE_STEREO};
    FMOD_DSP_BUFFER_ARRAY outArray{1, &outCh, nullptr, &outBuf, FMOD_SPEAKERMODE_STEREO};
    // A perform without an output array is refused, while a zero-length block succeeds.
    EXPECT_EQ(inst->process(32, &inArray, nullptr, false, FMOD_DSP_PROCESS_PERFORM), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->process(0, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    FMOD_DSP_BUFFER_ARRAY noChannels{1, &zero, nullptr, &outBuf, FMOD_SPEAKERMODE_STEREO};
    // An output buffer with zero channels succeeds without writing.
    EXPECT_EQ(inst->process(32, &inArray, &noChannels, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    EXPECT_EQ(out[0], 9.0f) << "an empty block writes nothing";
    EXPECT_EQ(inst->process(32, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    EXPECT_EQ(out[0], 0.5f);
    // No input array at all reads as silence.
    EXPECT_EQ(inst->process(32, nullptr, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    EXPECT_EQ(out[0], 0.0f);
}

// An idle query is remembered and makes the next perform write silence in place of the input.
TEST_F(EffectGlue, IdleFlagFromTheQueryMakesThePerformSilent) {
    std::vector<float> in(64, 1.0f), out(64, 9.0f);
    float* inBuf = in.data();
    float* outBuf = out.data();
    int inCh = 2, outCh = 2;
    FMOD_DSP_BUFFER_ARRAY inArray{1, &inCh, nullptr, &inBuf, FMOD_SPEAKERMODE_STEREO};
    FMOD_DSP_BUFFER_ARRAY outArray{1, &outCh, nullptr, &outBuf, FMOD_SPEAKERMODE_STEREO};
    // With a tail the idle query returns OK and is followed by a perform, which is what this test
    // needs.
    inst->setFloat(0, 1000.0f);  // a tail, so the idle query is not skipped
    inst->effectBlock(in.data(), out.data(), 32, 2, false);
    ASSERT_EQ(inst->process(32, &inArray, &outArray, true, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
    // A query of length 0 does not change the remembered flag.
    ASSERT_EQ(inst->process(0, &inArray, &outArray, false, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
    // The perform follows the idle query of length 32, so it writes 0 despite the 1.0 input.
    ASSERT_EQ(inst->process(32, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    EXPECT_EQ(out[0], 0.0f) << "input ignored while FMOD reports it idle";
    // A non-idle query clears the flag and the next perform writes 0.5 again.
    ASSERT_EQ(inst->process(32, &inArray, &outArray, false, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
    ASSERT_EQ(inst->process(32, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    EXPECT_EQ(out[0], 0.5f);
}

TEST_F(EffectGlue, NeverReadsPastAnInputWithFewerChannels) {
    // A mono input into a stereo output: the plug-in reads one channel only.
    std::vector<float> in(16, 1.0f), out(32, 9.0f);
    float* inBuf = in.data();
    float* outBuf = out.data();
    // in holds 16 floats, one channel of 16 frames; reading a second channel would run past it.
    int inCh = 1, outCh = 2;
    FMOD_DSP_BUFFER_ARRAY inArray{1, &inCh, nullptr, &inBuf, FMOD_SPEAKERMODE_MONO};
    FMOD_DSP_BUFFER_ARRAY outArray{1, &outCh, nullptr, &outBuf, FMOD_SPEAKERMODE_STEREO};
    ASSERT_EQ(inst->process(16, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    for (int f = 0; f < 16; ++f) {
        // Channel 0 is half the mono input.
        EXPECT_EQ(out[f * 2], 0.5f);
        EXPECT_EQ(out[f * 2 + 1], 1.0f) << "the missing channel reads silence (fixture writes its reset count)";
    }
}

TEST_F(EffectGlue, ReadsAWiderInputAtItsOwnStride) {
    // Four input channels into a stereo output: the plug-in reads channels 0 and 1 of each input frame.
    std::vector<float> in(8 * 4), out(8 * 2, 9.0f);
    // Each input sample holds its own index, so out[f * 2] equal to half of in[f * 4] proves a
    // stride of 4: frame 2 reads in[8] = 8 and writes 4.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    float* inBuf = in.data();
    float* outBuf = out.data();
    int inCh = 4, outCh = 2;
    FMOD_DSP_BUFFER_ARRAY inArray{1, &inCh, nullptr, &inBuf, FMOD_SPEAKERMODE_QUAD};
    FMOD_DSP_BUFFER_ARRAY outArray{1, &outCh, nullptr, &outBuf, FMOD_SPEAKERMODE_STEREO};
    ASSERT_EQ(inst->process(8, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
    for (int f = 0; f < 8; ++f) {
        EXPECT_EQ(out[f * 2], 0.5f * in[f * 4]);
        EXPECT_EQ(out[f * 2 + 1], 0.5f * in[f * 4 + 1]);
    }
}

// out[1] is channel 1 of frame 0, where the fixture writes its reset count.
TEST_F(EffectGlue, ResetIsTakenOnceOnTheMixerThread) {
    std::vector<float> in(8, 0.0f), out(8);
    float* inBuf = in.data();
    float* outBuf = out.data();
    int inCh = 1, outCh = 2;
    FMOD_DSP_BUFFER_ARRAY inArray{1, &inCh, nullptr, &inBuf, FMOD_SPEAKERMODE_MONO};
    FMOD_DSP_BUFFER_ARRAY outArray{1, &outCh, nullptr, &outBuf, FMOD_SPEAKERMODE_STEREO};
    // Two resets follow create's own before any block runs.
    inst->reset();
    inst->reset();
    // Create's own reset and the two from FMOD are one pending reset: the first block takes it once.
    inst->process(4, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM);
    // The first block takes the three pending resets as one, so the count is 1, and the next block
    // does not add another.
    EXPECT_EQ(out[1], 1.0f);
    inst->process(4, &inArray, &outArray, false, FMOD_DSP_PROCESS_PERFORM);
    EXPECT_EQ(out[1], 1.0f);
}

// ---- Glides ----

// The fixture's Gain glides linearly over 100 ms (4800 frames), so a step mid-stream reaches the new value only
// after several blocks; one set before the first block and one set across a reset are there at once.
TEST_F(EffectGlue, BoundParameterStartsWhereSetAndGlidesOverItsOwnTime) {
    // Gain glides over 4800 frames at 48 kHz.
    const int gain = lib.paramIndex("Gain");
    ASSERT_GE(gain, 0);
    // 9600 stereo frames span 9.375 blocks of 1024, so the glide crosses four block boundaries.
    const std::vector<float> ones(2 * 9600, 1.0f);
    // Set before the first block, the first and last samples are already 0.25: no glide from the
    // default.
    ASSERT_EQ(inst->setFloat(gain, 0.25f), FMOD_OK);
    std::vector<float> out = inst->runEffect(std::vector<float>(2 * 1024, 1.0f), 2, 1024);
    EXPECT_EQ(out.front(), 0.25f);
    EXPECT_EQ(out.back(), 0.25f);

    // From 0.25 to 1.0 each frame adds 0.75 / 4800, about 0.000156.
    ASSERT_EQ(inst->setFloat(gain, 1.0f), FMOD_OK);
    out = inst->runEffect(ones, 2, 1024);
    // Linear over 4800 frames, one even step a frame (the last one takes up the rounding), landing exactly: no
    // block boundary restarts it.
    for (std::size_t f = 1; f < 4799; ++f) EXPECT_NEAR(out[2 * f] - out[2 * (f - 1)], 0.75f / 4800.0f, 1e-6f) << f;
    // Frame 4799 is the 4800th frame and lands exactly on 1.0; the rest of the run stays there.
    EXPECT_EQ(out[2 * 4799], 1.0f);
    EXPECT_EQ(out.back(), 1.0f);

    // A value set and then a reset start the next block at 0 at once, with no glide from 1.0.
    ASSERT_EQ(inst->setFloat(gain, 0.0f), FMOD_OK);
    inst->reset();
    out = inst->runEffect(std::vector<float>(2 * 1024, 1.0f), 2, 1024);
    EXPECT_EQ(out.front(), 0.0f);
}

// A run of one input channel reads what EffectIo::input reads, made readable (NaN, infinities and absurd values as
// silence); a channel the input lacks, or a missing input, reads as silence and says so.
TEST(EffectIoRuns, ReadAChannelAsInputReadsItAndMakeItReadable) {
    // Three input channels of six frames feed five output channels, so channels 3 and 4 have no
    // input.
    constexpr int kInChannels = 3;
    constexpr unsigned kFrames = 6;
    std::vector<float> in(kFrames * kInChannels);
    // Values are 0.1 * i - 0.5; index 4 is frame 1 channel 1 (NaN), 8 is frame 2 channel 2
    // (infinity) and 9 is frame 3 channel 0 (-2e6), all inside the frames 1 to 4 the runs read.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * static_cast<float>(i) - 0.5f;
    in[4] = std::numeric_limits<float>::quiet_NaN();
    in[8] = std::numeric_limits<float>::infinity();
    in[9] = -2e6f;
    // Value-initialising EffectIo leaves every field not set below zeroed.
    zel::EffectIo io{};
    io.inChannels = kInChannels;
    io.channels = 5;
    io.frames = kFrames;
    // The same reads are made with the real input and with no input at all.
    for (const float* source : {static_cast<const float*>(in.data()), static_cast<const float*>(nullptr)}) {
        io.in = source;
        for (int c = 0; c < io.channels; ++c) {
            float x[4];
            // The run reads frames 1 to 4 of channel c; it reports heard only when there is an
            // input and c is one of its channels.
            const bool heard = io.readableRun(1, 4, c, x);
            EXPECT_EQ(heard, source != nullptr && c < kInChannels) << c;
            for (unsigned i = 0; i < 4; ++i)
                EXPECT_EQ(x[i], zel::readableSample(io.input(1 + i, c))) << c << " " << i;
        }
    }
}

// A stereo input read in one pass gives each channel as its own run reads it.
TEST(EffectIoRuns, ReadAStereoInputInOnePassAsTwoRuns) {
    // 21 frames, read from frame 1, give a run of 20.
    constexpr unsigned kFrames = 21;  // a tail shorter than a vector
    std::vector<float> in(2 * kFrames);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.07f * static_cast<float>(i) - 1.0f;
    // In interleaved stereo, index 3 is frame 1 right, 6 is frame 3 left, 9 is frame 4 right and
    // 12 is frame 6 left; all fall inside the run.
    in[3] = std::numeric_limits<float>::quiet_NaN();
    in[6] = -std::numeric_limits<float>::infinity();
    in[9] = 3e6f;
    in[12] = -0.0f;
    zel::EffectIo io{};
    io.in = in.data();
    io.inChannels = 2;
    io.channels = 2;
    io.frames = kFrames;
    float left[kFrames];
    float right[kFrames];
    io.readableStereoRun(1, kFrames - 1, left, right);
    float want[2][kFrames];
    for (int c = 0; c < 2; ++c) io.readableRun(1, kFrames - 1, c, want[c]);
    // memcmp compares bits, so the -0.0 at frame 6 and the replaced values must match the
    // single-channel runs exactly.
    EXPECT_EQ(std::memcmp(left, want[0], sizeof(float) * (kFrames - 1)), 0);
    EXPECT_EQ(std::memcmp(right, want[1], sizeof(float) * (kFrames - 1)), 0);
}

}  // namespace
