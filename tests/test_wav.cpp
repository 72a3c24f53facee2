/*
 * Tests the WAV reader in zel_wav.h against files built byte by byte with the wavimage helpers.
 * One parametrised suite covers each sample format: it builds a file with wavFile, parses it,
 * checks the header, and compares wavFrameMono (unclamped) and wavReadMono (clamped to -1..1) with
 * the expected mono values. Table-driven tests then check that malformed or out-of-range files are
 * refused and leave an empty header, and that sizes are cut to the bytes actually present. The
 * last group converts files to wavetables with readWavToTable, whose Cycle and Envelope readings
 * are checked through a guard entry past the table that must survive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "wav_image.h"
#include "zel_wav.h"

namespace {

using wavimage::Bytes;
using wavimage::Chunk;
using wavimage::Format;
using wavimage::fmtBody;
using wavimage::riff;
using wavimage::samples;
using wavimage::wavFile;

// Non-finite values written as sample codes; the parser must refuse float files that hold them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs wavParse over a Bytes buffer, with the header as its output.
bool parse(const Bytes& file, zel::WavHeader& header) { return zel::wavParse(file.data(), file.size(), header); }
bool parses(const Bytes& file) {
    zel::WavHeader header;
    return parse(file, header);
}

// The other Format fields keep their defaults, which the format suite expects to give a 48000 Hz
// rate.
Format pcm(std::uint16_t bits, std::uint16_t channels = 1) {
    Format f;
    f.bits = bits;
    f.channels = channels;
    return f;
}
// Tag 3 is what the format suite expects to set isFloat.
Format ieee(std::uint16_t bits, std::uint16_t channels = 1) {
    Format f = pcm(bits, channels);
    f.tag = 3;
    return f;
}
Format extensible(Format f) {
    f.extensible = true;
    return f;
}

// ---- Sample formats -------------------------------------------------------------------------------------

struct FormatCase {
    // The lambda at the end of the instantiation appends this to the test name, so it must be a
    // valid gtest name: letters, digits and underscores only.
    const char* name;
    Format format;
    std::vector<double> codes;  // interleaved, as written
    std::vector<float> mono;    // expected per frame, unclamped
};

// Logs and test lists name a case rather than dump its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class WavFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WavFormats, DecodeToTheExpectedMonoFloats) {
    const FormatCase& c = GetParam();
    const Bytes file = wavFile(c.format, c.codes);
    zel::WavHeader h;
    ASSERT_TRUE(parse(file, h));
    EXPECT_EQ(h.channels, c.format.channels);
    EXPECT_EQ(h.bitsPerSample, c.format.bits);
    EXPECT_EQ(h.sampleRate, 48000u);
    EXPECT_EQ(h.isFloat, c.format.tag == 3);
    ASSERT_EQ(h.frames, c.mono.size());
    // The data chunk is the last one written, so its bytes end exactly where the file ends, and
    // data points into the file buffer itself.
    EXPECT_EQ(h.data, file.data() + file.size() - h.dataBytes);

    // One extra entry preset to 99 acts as a sentinel, and asking for frames + 10 checks that the
    // count is capped at the frames there are.
    std::vector<float> clamped(c.mono.size() + 1, 99.0f);
    EXPECT_EQ(zel::wavReadMono(h, clamped.data(), h.frames + 10), h.frames);
    EXPECT_EQ(clamped.back(), 99.0f);  // writes no more than the frames there are
    for (std::uint32_t i = 0; i < h.frames; ++i) {
        EXPECT_EQ(zel::wavFrameMono(h, i), c.mono[i]) << "frame " << i;
        // Clamping only matters for floats past full scale, e.g. Float32 1.5 reads 1.0 and -3.0
        // reads -1.0.
        EXPECT_EQ(clamped[i], std::fmin(1.0f, std::fmax(-1.0f, c.mono[i]))) << "frame " << i;
    }
    // A smaller limit than the frame count caps the result at that limit.
    EXPECT_EQ(zel::wavReadMono(h, clamped.data(), 1), 1u);
}

// These are 2^-15 and 2^-23, so full-scale negative codes map to exactly -1.
const float k2m15 = 1.0f / 32768.0f;
const float k2m23 = 1.0f / 8388608.0f;

// Multichannel frames average their channels. In StereoInt16, frame 0 is (16384 + 0) / 2 / 32768 =
// 0.25. In SixChannelInt8, 8-bit is unsigned with 128 as zero: three channels of 255 give 127/128
// each and three of 0 give -1, so the sum is 3 x 127/128 - 3 = -3/128, and dividing by 6 gives
// -1/256.
INSTANTIATE_TEST_SUITE_P(
    Wav, WavFormats,
    ::testing::Values(
        FormatCase{"Int8", pcm(8), {0, 128, 255, 192}, {-1.0f, 0.0f, 127.0f / 128.0f, 0.5f}},
        FormatCase{"Int16", pcm(16), {-32768, 16384, 32767, -1}, {-1.0f, 0.5f, 32767 * k2m15, -k2m15}},
        FormatCase{"Int24", pcm(24), {-8388608, 4194304, 8388607, -1}, {-1.0f, 0.5f, 8388607 * k2m23, -k2m23}},
        FormatCase{"Int32", pcm(32), {-2147483648.0, 1073741824, -1, 2147483647}, {-1.0f, 0.5f, -1.0f / 2147483648.0f, 1.0f}},
        FormatCase{"Float32", ieee(32), {1.5, -0.25, 0.0, -3.0}, {1.5f, -0.25f, 0.0f, -3.0f}},
        FormatCase{"Float64", ieee(64), {0.125, -0.75, 1e-3, 2.0}, {0.125f, -0.75f, 1e-3f, 2.0f}},
        FormatCase{"ExtensiblePcm24", extensible(pcm(24)), {-8388608, 4194304}, {-1.0f, 0.5f}},
        FormatCase{"ExtensibleFloat32", extensible(ieee(32)), {0.25, -1.25}, {0.25f, -1.25f}},
        FormatCase{"StereoInt16", pcm(16, 2), {16384, 0, -32768, -32768, 8192, -8192}, {0.25f, -1.0f, 0.0f}},
        FormatCase{"StereoFloat32", ieee(32, 2), {0.5, -0.5, 1.0, 0.5}, {0.0f, 0.75f}},
        FormatCase{"SixChannelInt8", pcm(8, 6), {255, 255, 255, 0, 0, 0}, {-1.0f / 256.0f}}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// ---- Malformed and refused files ------------------------------------------------------------------------

TEST(WavParse, RefusesFilesItCannotRead) {
    auto withFormat = [](Format f, const std::vector<double>& codes = {0, 0, 0, 0}) { return wavFile(f, codes); };
    // These lie just outside the accepted ranges: rates of 1000 to 384000 Hz and 1 to 64 channels,
    // which are checked as accepted below.
    Format zeroChannels = pcm(16, 0), manyChannels = pcm(16, 65), lowRate = pcm(16), highRate = pcm(16);
    lowRate.rate = 999;
    highRate.rate = 400000;
    Format oddAlign = pcm(16), zeroAlign = pcm(16), adpcm = pcm(16), extensibleAdpcm = extensible(pcm(16));
    oddAlign.blockAlign = 3;
    zeroAlign.blockAlign = 0;
    adpcm.tag = 2;
    extensibleAdpcm.tag = 2;
    Bytes bareExtensible = fmtBody(pcm(16));  // tag 0xFFFE without the extension that names the sub-format
    bareExtensible[0] = 0xFE;
    bareExtensible[1] = 0xFF;
    Bytes shortFmt = fmtBody(pcm(16));
    // Cuts the body to 14 bytes, before the bits-per-sample field that a WAVE fmt chunk holds at
    // offset 14.
    shortFmt.resize(14);
    const Bytes data16 = samples(pcm(16), {1, 2, 3, 4});

    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"no bytes", {}},
        {"RIFF header only", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"zero channels", withFormat(zeroChannels)},
        {"65 channels", withFormat(manyChannels, std::vector<double>(65 * 2, 0))},
        {"999 Hz", withFormat(lowRate)},
        {"400 kHz", withFormat(highRate)},
        {"odd block align", withFormat(oddAlign)},
        {"zero block align", withFormat(zeroAlign)},
        {"ADPCM tag", withFormat(adpcm)},
        {"extensible ADPCM", withFormat(extensibleAdpcm)},
        {"extensible without extension", riff({{"fmt ", bareExtensible}, {"data", data16}})},
        {"16-bit float", withFormat(ieee(16))},
        {"24-bit float", withFormat(ieee(24))},
        {"12-bit PCM", withFormat(pcm(12))},
        {"64-bit PCM", withFormat(pcm(64))},
        {"RIFX", riff({{"fmt ", fmtBody(pcm(16))}, {"data", data16}}, "RIFX")},
        {"not WAVE", riff({{"fmt ", fmtBody(pcm(16))}, {"data", data16}}, "RIFF", "AVI ")},
        {"no fmt", riff({{"data", data16}})},
        {"short fmt", riff({{"fmt ", shortFmt}, {"data", data16}})},
        {"no data", riff({{"fmt ", fmtBody(pcm(16))}})},
        {"empty data", withFormat(pcm(16), {})},
        {"half a frame", withFormat(pcm(16, 2), {7})},
        {"chunk claiming everything before fmt", riff({{"LIST", {1, 2}, 0xFFFFFFFF}, {"fmt ", fmtBody(pcm(16))}, {"data", data16}})},
        {"float NaN", withFormat(ieee(32), {0.5, kNaN, 0.5, 0.5})},
        {"float +inf", withFormat(ieee(32), {0.5, 0.5, 0.5, kInf})},
        {"double -inf", withFormat(ieee(64), {-kInf, 0.5, 0.5, 0.5})},
        {"double NaN", withFormat(ieee(64), {0.5, 0.5, kNaN, 0.5})},
        {"double beyond float range", withFormat(ieee(64), {0.5, 1e300, 0.5, 0.5})},
        {"stereo float whose channel sum overflows", withFormat(ieee(32, 2), {3e38, 3e38, 0.0, 0.0})},
    };
    // Each header starts with frames set to 7, so a failing parse is seen to reset it rather than
    // leave it untouched.
    for (const auto& c : cases) {
        zel::WavHeader h;
        h.frames = 7;
        EXPECT_FALSE(parse(c.file, h)) << c.name;
        EXPECT_EQ(h.frames, 0u) << c.name;  // a refused file leaves an empty header
        EXPECT_EQ(h.data, nullptr) << c.name;
        // The table is 2049 floats, i.e. n + 1 entries for n = 2048.
        float table[2049];
        EXPECT_FALSE(zel::readWavToTable(c.file.data(), c.file.size(), table, 2048, zel::WavReading::Envelope)) << c.name;
    }
    zel::WavHeader h;
    EXPECT_FALSE(zel::wavParse(nullptr, 100, h));
    // An empty data chunk gives 44 bytes: a 12-byte RIFF header, 8 + 16 for fmt and 8 for the data
    // header. The prefix test below relies on this size.
    EXPECT_EQ(wavFile(pcm(16), {}).size(), 44u);
}

TEST(WavParse, AcceptsTheEdgesOfTheRanges) {
    for (std::uint32_t rate : {1000u, 12000u, 384000u}) {
        Format f = pcm(16);
        f.rate = rate;
        zel::WavHeader h;
        EXPECT_TRUE(parse(wavFile(f, {1}), h)) << rate;
        EXPECT_EQ(h.sampleRate, rate);
    }
    EXPECT_TRUE(parses(wavFile(pcm(8, 64), std::vector<double>(64, 128))));
    // Finite floats well beyond full scale are a loud file, not a broken one.
    EXPECT_TRUE(parses(wavFile(ieee(32), {3e38, -3e38})));
}

TEST(WavParse, SizesAreCutToTheBytesPresent) {
    // The data chunk claims 1000 bytes; 10 are there: two whole stereo 16-bit frames and half of a third.
    const Bytes file = riff({{"fmt ", fmtBody(pcm(16, 2))}, {"data", samples(pcm(16), {1, 2, 3, 4, 5}), 1000}});
    zel::WavHeader h;
    ASSERT_TRUE(parse(file, h));
    // Only the 10 bytes present are counted, and 10 / 4 bytes per stereo frame gives 2 whole
    // frames.
    EXPECT_EQ(h.dataBytes, 10u);
    EXPECT_EQ(h.frames, 2u);
    EXPECT_EQ(zel::wavFrameMono(h, 2), 0.0f);  // past the end reads silence, not memory

    // Every prefix of a file is either refused or read only as far as its whole frames go.
    const Bytes whole = wavFile(pcm(16, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // The whole file is 44 + 20 bytes. A prefix parses only once it holds one whole 4-byte frame
    // (48 bytes); e.g. length 57 gives (57 - 44) / 4 = 3 frames.
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        const bool ok = parse(prefix, h);
        EXPECT_EQ(ok, length >= 48) << length;
        if (ok) {
            EXPECT_EQ(h.frames, (length - 44) / 4) << length;
        }
    }
}

// The 3-byte LIST body must be padded to an even length for the walk to find the next id. The
// first data and the 8-bit fmt are superseded by later chunks, so frame 0 reads 16384 / 32768 =
// 0.5.
TEST(WavParse, WalksPaddedChunksAndTakesTheLastOfEachId) {
    const Bytes file = riff({{"LIST", {1, 2, 3}},
                             {"data", samples(pcm(16), {100, 100})},
                             {"fmt ", fmtBody(pcm(8))},
                             {"junk", {}},
                             {"fmt ", fmtBody(pcm(16))},
                             {"data", samples(pcm(16), {16384, -16384, 0})}});
    zel::WavHeader h;
    ASSERT_TRUE(parse(file, h));
    EXPECT_EQ(h.bitsPerSample, 16u);
    ASSERT_EQ(h.frames, 3u);
    EXPECT_EQ(zel::wavFrameMono(h, 0), 0.5f);
    EXPECT_EQ(zel::wavFrameMono(h, 1), -0.5f);
}

// ---- Tables ---------------------------------------------------------------------------------------------

// Reads into a table of n + 1 entries followed by a guard that must survive.
bool readTable(const Bytes& file, int n, zel::WavReading reading, std::vector<float>& table) {
    // n + 1 table entries plus one guard; the guard is popped afterwards so callers see exactly n
    // + 1 entries.
    table.assign(static_cast<std::size_t>(n) + 2, 0.0f);
    table.back() = 42.0f;
    const bool ok = zel::readWavToTable(file.data(), file.size(), table.data(), n, reading);
    EXPECT_EQ(table.back(), 42.0f) << "wrote past the table";
    table.pop_back();
    return ok;
}

void expectTable(const std::vector<float>& table, const std::vector<float>& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_NEAR(table[i], expected[i], 1e-6f) << "entry " << i;
}

TEST(WavTable, CycleResamplesWrapsRemovesDcAndNormalises) {
    // 0.25, 0.75, 0.25, -0.25: a cycle around a DC of 0.25; the last point interpolates back to frame 0.
    std::vector<float> t;
    // Codes 8192, 24576, 8192 and -8192 are 0.25, 0.75, 0.25 and -0.25. With the 0.25 DC removed
    // they become 0, 0.5, 0 and -0.5, which normalise to 0, 1, 0 and -1 at entries 0, 2, 4 and 6.
    // The entries between them are interpolated, and entry 8 wraps back to frame 0.
    ASSERT_TRUE(readTable(wavFile(pcm(16), {8192, 24576, 8192, -8192}), 8, zel::WavReading::Cycle, t));
    expectTable(t, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f, -0.5f, 0.0f});

    ASSERT_TRUE(readTable(wavFile(ieee(32), {0.0, 0.1, 0.4, 0.2, -0.3}), 2048, zel::WavReading::Cycle, t));
    // The extra entry repeats entry 0 exactly, closing the cycle.
    EXPECT_EQ(t[2048], t[0]);
    float peak = 0.0f;
    for (float v : t) peak = std::fmax(peak, std::fabs(v));
    EXPECT_FLOAT_EQ(peak, 1.0f);
}

// Refused here: constant DC, silence, only three frames, and extreme alternating floats read as a
// Cycle. The last two calls use a readable file, so the refusal comes from the null table and from
// n = 0.
TEST(WavTable, RefusesFilesWithNothingToRead) {
    std::vector<float> t;
    const Bytes dc = wavFile(pcm(16), std::vector<double>(100, 12000));
    EXPECT_FALSE(readTable(dc, 2048, zel::WavReading::Cycle, t));
    const Bytes silence = wavFile(pcm(16), std::vector<double>(100, 0));
    EXPECT_FALSE(readTable(silence, 2048, zel::WavReading::Cycle, t));
    EXPECT_FALSE(readTable(silence, 2048, zel::WavReading::Envelope, t));
    const Bytes threeFrames = wavFile(pcm(16), {1000, -1000, 5000});
    EXPECT_FALSE(readTable(threeFrames, 2048, zel::WavReading::Cycle, t));
    EXPECT_FALSE(readTable(threeFrames, 2048, zel::WavReading::Envelope, t));
    EXPECT_FALSE(readTable(wavFile(ieee(32), {3e38, -3e38, 3e38, -3e38}), 16, zel::WavReading::Cycle, t));
    const Bytes fine = wavFile(pcm(16), {1000, -1000, 5000, 0});
    EXPECT_FALSE(zel::readWavToTable(fine.data(), fine.size(), nullptr, 16, zel::WavReading::Cycle));
    float one[1];
    EXPECT_FALSE(zel::readWavToTable(fine.data(), fine.size(), one, 0, zel::WavReading::Envelope));
}

TEST(WavTable, EnvelopeOfDcIsAPlateauBetweenSilentEnds) {
    std::vector<float> t;
    // Magnitude is taken, so the constant negative level becomes a plateau normalised to 1, and
    // entries 0 and n are forced to silence.
    ASSERT_TRUE(readTable(wavFile(pcm(16), std::vector<double>(64, -12000)), 16, zel::WavReading::Envelope, t));
    std::vector<float> expected(17, 1.0f);
    expected.front() = expected.back() = 0.0f;
    expectTable(t, expected);
}

TEST(WavTable, EnvelopeOfAShortFileFillsTheBinsNoFrameFellInto) {
    // Four frames over 2048 bins land in bins 0, 512, 1024 and 1536; the bins between them take the value
    // before them, the last bin stays silent.
    std::vector<float> t;
    ASSERT_TRUE(readTable(wavFile(ieee(32), {0.5, -1.0, 0.25, 0.75}), 2048, zel::WavReading::Envelope, t));
    std::vector<float> expected(2049, 0.0f);
    for (int j = 1; j < 512; ++j) expected[j] = 0.5f;
    for (int j = 512; j < 1024; ++j) expected[j] = 1.0f;
    for (int j = 1024; j < 1536; ++j) expected[j] = 0.25f;
    // Stops at 2047 because the last bin and the end entry stay silent.
    for (int j = 1536; j < 2047; ++j) expected[j] = 0.75f;
    expectTable(t, expected);
}

TEST(WavTable, EnvelopeKeepsRealSilence) {
    // A burst followed by digital silence: the silent bins hold frames and must not become a plateau.
    std::vector<double> burst(4096, 0.0);
    // The first 1024 of 4096 frames alternate between ±0.5. Over 256 bins of 16 frames each, the
    // burst fills bins 0 to 63, and its 0.5 peak normalises to 1.
    for (int i = 0; i < 1024; ++i) burst[i] = (i & 1) ? 0.5 : -0.5;
    std::vector<float> t;
    ASSERT_TRUE(readTable(wavFile(ieee(32), burst), 256, zel::WavReading::Envelope, t));
    std::vector<float> expected(257, 0.0f);
    for (int j = 1; j < 64; ++j) expected[j] = 1.0f;
    expectTable(t, expected);

    // The same in a short file: bins 2 and 4 hold silent frames, 3 and 5 are gaps after them.
    ASSERT_TRUE(readTable(wavFile(pcm(16), {32767, 0, 0, -32768}), 8, zel::WavReading::Envelope, t));
    // The four frames fall in bins 0, 2, 4 and 6. The peak is already 1 (from -32768), so 32767
    // keeps its 32767/32768.
    expectTable(t, {0.0f, 32767.0f / 32768.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
}

}  // namespace
