// ZEL Pulsar through the host: its parameters, the pitch of its trains from the first pulse, the shapes and
// windows as they sound, the dropped pulsaret and window files and their hand-over to the mixer, bursts and
// masks, placement, chords, the bends, Tone, Level and the LFE send, determinism and bounded output.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wav_image.h"
#include "zel_test_support.h"

namespace {

using namespace zel::test;
using wavimage::Bytes;

constexpr double kRate = 48000.0;
constexpr int kPulsaretFile = 26;
constexpr int kWindowFile = 29;
// Level 0 dB times the centre's phantom gain on each side of a stereo pair.
constexpr double kCentreGain = 0.9 * 0.70710677;

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Where each pulse starts: the first sample above `threshold` after at least `gap` samples at or below it.
std::vector<std::size_t> onsets(const std::vector<float>& x, std::size_t gap = 16, double threshold = 1e-4) {
    std::vector<std::size_t> starts;
    std::size_t quiet = gap;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) <= threshold) {
            ++quiet;
            continue;
        }
        if (quiet >= gap) starts.push_back(i);
        quiet = 0;
    }
    return starts;
}

// Samples from `start` to the last one above `threshold` before a gap of `gap` quiet samples.
std::size_t pulseLength(const std::vector<float>& x, std::size_t start, std::size_t gap = 16, double threshold = 1e-4) {
    std::size_t last = start;
    for (std::size_t i = start; i < x.size() && i < last + gap; ++i)
        if (std::fabs(x[i]) > threshold) last = i;
    return last - start + 1;
}

// The centre of the strongest bin of the power spectrum between lo and hi.
double strongestFrequency(const std::vector<float>& x, double lo, double hi) {
    const std::vector<double> power = powerSpectrum(x, 4096);
    const double bin = kRate / 4096.0;
    std::size_t best = static_cast<std::size_t>(lo / bin);
    for (std::size_t k = best; k <= static_cast<std::size_t>(hi / bin) && k < power.size(); ++k)
        if (power[k] > power[best]) best = k;
    return static_cast<double>(best) * bin;
}

double meanInterval(const std::vector<std::size_t>& starts) {
    if (starts.size() < 2) return 0.0;
    return static_cast<double>(starts.back() - starts.front()) / static_cast<double>(starts.size() - 1);
}

// A 32-bit float mono WAV of the given frames.
Bytes floatWav(const std::vector<double>& frames) {
    wavimage::Format f;
    f.tag = 3;
    f.bits = 32;
    return wavimage::wavFile(f, frames);
}

// One cycle of a square wave, as the built-in Square shape draws it: resampled, it is that very table.
Bytes squareCycle() {
    std::vector<double> v(2048);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i < 1024 ? 1.0 : -1.0;
    return floatWav(v);
}

// A triangle envelope over 2048 frames: read as an envelope, it is the built-in Triangle window.
Bytes triangleEnvelope() {
    std::vector<double> v(2048);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 - std::fabs(2.0 * static_cast<double>(i) / 2048.0 - 1.0);
    return floatWav(v);
}

class PulsarTest : public PluginTest {
protected:
    void SetUp() override { load("pulsar"); }

    FMOD_RESULT drop(int index, const Bytes& b) {
        return inst->setData(index, b.data(), static_cast<unsigned>(b.size()));
    }

    // Short, sharply bounded pulses that are easy to count: a square cycle under a rectangle, full level at once.
    void countablePulses(float fundamental) {
        set("Fundamental", fundamental);
        set("Formant", 2000.0f);
        setInt("Shape", 4);    // Square
        setInt("Window", 9);   // Rectangle
        set("Attack", 0.0f);
        set("Level", 0.0f);
    }

    // One pulsaret per period whose progress steps exactly 1/2048 per sample, so output sample n reads window
    // point n: a Square shape at Cycles 1 and a Formant of 48000 / 2048 Hz, Level 0 dB, full level at once.
    void oneWindowPerPeriod() {
        set("Fundamental", 10.0f);
        set("Formant", 48000.0f / 2048.0f);
        setInt("Shape", 4);
        set("Attack", 0.0f);
        set("Level", 0.0f);
    }

    std::vector<float> left(std::size_t frames, unsigned block = 1024) {
        int channels = 0;
        const std::vector<float> out = inst->render(frames, block, &channels);
        EXPECT_EQ(channels, 2);
        EXPECT_TRUE(allFinite(out));
        return channel(out, channels, 0);
    }

    // getData reports no bytes, no pointer and "none".
    void expectNoFile(int index) {
        void* data = &data;
        unsigned length = 1;
        std::string text;
        ASSERT_EQ(inst->getData(index, &data, &length, &text), FMOD_OK);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(text, "none");
    }

    std::string fileText(int index) {
        std::string text;
        EXPECT_EQ(inst->getData(index, nullptr, nullptr, &text), FMOD_OK);
        return text;
    }
};

TEST_F(PulsarTest, DescribesItsParameters) {
    const FMOD_DSP_DESCRIPTION& d = inst->desc();
    EXPECT_STREQ(d.name, "ZEL Pulsar");
    EXPECT_EQ(d.version, 0x00010000u);
    EXPECT_EQ(d.numinputbuffers, 0);
    ASSERT_EQ(d.numparameters, 39);
    EXPECT_NE(d.setparameterdata, nullptr);
    EXPECT_NE(d.getparameterdata, nullptr);

    const auto I = FMOD_DSP_PARAMETER_TYPE_INT;
    const auto D = FMOD_DSP_PARAMETER_TYPE_DATA;
    const std::vector<float> none;
    const char* winPt = "A level of the Drawn window, eight across the pulsaret, curved between; automatable.";
    const ParamRow rows[] = {
        {"Fundamental", "Hz", 0.5f, 2000.0f, 110.0f, {0.5f, 5.0f, 50.0f, 500.0f, 2000.0f},
         {0.0f, 1.0f, 2.0f, 3.0f, 3.6f},
         "The pulsar rate: a tone above ~20 Hz, a rhythm below. 0.5 to 2000 Hz. Default = 110"},
        {"Formant", "Hz", 20.0f, 8000.0f, 440.0f, {20.0f, 200.0f, 2000.0f, 8000.0f}, {0.0f, 1.0f, 2.0f, 2.6f},
         "The pulsaret's frequency; its length is Cycles / Formant. 20 to 8000 Hz. Default = 440"},
        {"Formant Track", "%", 0.0f, 100.0f, 0.0f, none, none,
         "How much the formant follows the fundamental: 0 fixed in hertz, 100 keeps the ratio it has at 110 Hz. "
         "Default = 0"},
        {"Cycles", "", 1.0f, 16.0f, 1.0f, none, none,
         "Cycles of the shape in each pulsaret; the formant stays, the duty grows. 1 to 16. Default = 1"},
        {"Shape", I, "", 0, 6, 0, "The pulsaret waveform; Custom reads the dropped Pulsaret File. Default = Sine",
         {"Sine", "Half Sine", "Triangle", "Saw", "Square", "Noise", "Custom"}},
        {"Window", I, "", 0, 13, 0,
         "The pulsaret envelope; Drawn reads Win Pt 1 to 8, Custom the dropped Window File. Default = Hann",
         {"Hann", "Triangle", "Trapezoid", "Expodec", "Rexpodec", "Gaussian", "Blackman", "Tukey", "Sinc", "Rectangle",
          "Percussive", "Swell", "Drawn", "Custom"}},
        {"Burst", "", 1.0f, 16.0f, 1.0f, none, none,
         "Pulsars sounding in each burst-masking loop. 1 to 16. Default = 1"},
        {"Rest", "", 0.0f, 16.0f, 0.0f, none, none,
         "Pulsars silenced after them; 0 = no burst masking. 0 to 16. Default = 0"},
        {"Mask Chance", "%", 0.0f, 100.0f, 0.0f, none, none, "The chance each pulsar is silenced. Default = 0"},
        {"Jitter", "%", 0.0f, 100.0f, 0.0f, none, none,
         "Random deviation of each pulsar's period and formant, up to +-50 % of each. Default = 0"},
        {"Voices", I, "", 0, 3, 0, "Trains. Default = 1", {"1", "2", "3", "4"}},
        {"Chord", I, "", 0, 6, 0, "Intervals of trains 2 to 4. Default = Unison",
         {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Harmonics"}},
        {"Detune", "st", 0.0f, 1.0f, 0.0f, none, none,
         "Per-train detune for slow beating. 0 to 1 semitone. Default = 0"},
        {"Scale", I, "", 0, 6, 0,
         "Snaps the fundamental to a scale in Key, so an automated sweep plays notes. Free = off. Default = Free",
         {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"}},
        {"Key", I, "", 0, 11, 0, "Root of Scale. Default = C",
         {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
        {"Glide", "ms", 0.0f, 5000.0f, 200.0f, {0.0f, 50.0f, 500.0f, 5000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Time for the fundamental and the formant to reach a new value: the sweep. 0 to 5000 ms. Default = 200"},
        {"Gate", "", 0.0f, 1.0f, 1.0f, none, none,
         "The train sounds while this is 0.5 or above; automate it for phrases. Default = 1"},
        {"Attack", "ms", 0.0f, 10000.0f, 500.0f, {0.0f, 100.0f, 1000.0f, 10000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Fade in when the gate opens. 0 to 10000 ms. Default = 500"},
        {"Release", "ms", 0.0f, 10000.0f, 1000.0f, {0.0f, 100.0f, 1000.0f, 10000.0f}, {0.0f, 1.0f, 2.0f, 3.0f},
         "Fade out when the gate closes. 0 to 10000 ms. Default = 1000"},
        {"Placement", I, "", 0, 2, 0,
         "Where each pulsar lands: all in the middle; alternating sides (channel masking); a random spot. Default = "
         "Centre",
         {"Centre", "Alternate", "Random"}},
        {"Spread", "%", 0.0f, 100.0f, 50.0f, none, none,
         "How far from the middle Alternate and Random place the pulsars; 100 is the full ring. Trains 2 to 4 take "
         "their own slots. Default = 50"},
        {"Tone", "Hz", 200.0f, 20000.0f, 20000.0f, {200.0f, 2000.0f, 20000.0f}, {0.0f, 1.0f, 2.0f},
         "Low-pass on each train. 200 to 20000 Hz. Default = 20000"},
        {"Level", "dB", -60.0f, 12.0f, -12.0f, none, none,
         "0 dB is about -12 dBFS RMS for a sine pulsaret at full duty. -60 to 12 dB. Default = -12"},
        {"Format", I, "", 0, 4, 1, "The field rendered, folded to the project's format. Default = Stereo",
         {"Mono", "Stereo", "Quad", "5.1", "7.1"}},
        {"LFE Level", "%", 0.0f, 100.0f, 0.0f, none, none, "Send to the .1 channel (5.1 and 7.1 only). Default = 0"},
        {"LFE Cut", "Hz", 40.0f, 200.0f, 80.0f, none, none, "Low-pass on that send. 40 to 200 Hz. Default = 80"},
        {"Pulsaret File", D, "", 0, 0, 0,
         "Drop a WAV: one cycle, or anything short, becomes the pulsaret for Shape = Custom (drawn in any editor). "
         "Stored in the project and banks."},
        {"Wave Fold", "%", 0.0f, 100.0f, 0.0f, none, none,
         "Wavefolding of the pulsaret, any shape: more partials, the formant kept. Default = 0"},
        {"Wave Skew", "%", -100.0f, 100.0f, 0.0f, none, none,
         "Asymmetry of the pulsaret's cycle: a sine leans towards a saw either way. Default = 0"},
        {"Window File", D, "", 0, 0, 0,
         "Drop a WAV: its amplitude envelope becomes the window for Window = Custom. Stored in the project and "
         "banks."},
        {"Win Skew", "%", -100.0f, 100.0f, 0.0f, none, none,
         "Moves any window's peak early (-) or late (+), continuously. Default = 0"},
        {"Win Pt 1", "%", 0.0f, 100.0f, 0.0f, none, none, winPt},
        {"Win Pt 2", "%", 0.0f, 100.0f, 55.0f, none, none, winPt},
        {"Win Pt 3", "%", 0.0f, 100.0f, 100.0f, none, none, winPt},
        {"Win Pt 4", "%", 0.0f, 100.0f, 85.0f, none, none, winPt},
        {"Win Pt 5", "%", 0.0f, 100.0f, 60.0f, none, none, winPt},
        {"Win Pt 6", "%", 0.0f, 100.0f, 35.0f, none, none, winPt},
        {"Win Pt 7", "%", 0.0f, 100.0f, 15.0f, none, none, winPt},
        {"Win Pt 8", "%", 0.0f, 100.0f, 0.0f, none, none, winPt},
    };
    ASSERT_EQ(std::size(rows), 39u);
    for (int i = 0; i < 39; ++i) expectParam(*d.paramdesc[i], rows[i]);
    EXPECT_EQ(d.paramdesc[kPulsaretFile]->datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_USER);
    EXPECT_EQ(d.paramdesc[kWindowFile]->datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_USER);
}

TEST_F(PulsarTest, DisplaysFollowTheTable) {
    expectDisplays({
        {"Fundamental", 110.0f, "110.0 Hz"},  {"Fundamental", 9.99f, "9.99 Hz"},   {"Fundamental", 10.0f, "10.0 Hz"},
        {"Fundamental", 1000.0f, "1.00 kHz"}, {"Fundamental", 0.1f, "0.50 Hz"},    {"Formant", 8000.0f, "8.00 kHz"},
        {"Formant", 440.0f, "440.0 Hz"},      {"Formant Track", 50.0f, "50 %"},    {"Cycles", 3.0f, "3"},
        {"Shape", 5, "Noise"},                {"Shape", -1, "Sine"},               {"Window", 20, "Custom"},
        {"Window", 12, "Drawn"},              {"Burst", 4.0f, "4"},                {"Rest", 0.0f, "0"},
        {"Burst", 2.5f, "3"},                 {"Rest", 2.5f, "3"},  // the counts the trains use
        {"Mask Chance", 25.0f, "25 %"},       {"Voices", 3, "4"},                  {"Chord", 6, "Harmonics"},
        {"Detune", 0.25f, "0.25 st"},         {"Scale", 4, "Major"},               {"Key", 9, "A"},
        {"Glide", 200.0f, "200 ms"},          {"Gate", 1.0f, "1.00"},              {"Attack", 500.0f, "500 ms"},
        {"Placement", 1, "Alternate"},        {"Spread", 50.0f, "50 %"},           {"Tone", 20000.0f, "20000 Hz"},
        {"Level", 1e9f, "12.0 dB"},           {"Format", 99, "7.1"},               {"LFE Level", 30.0f, "30 %"},
        {"LFE Cut", 80.0f, "80 Hz"},          {"Wave Fold", 40.0f, "40 %"},        {"Wave Skew", 25.0f, "+25 %"},
        {"Wave Skew", -25.0f, "-25 %"},       {"Win Skew", 0.0f, "+0 %"},          {"Win Pt 3", 100.0f, "100 %"},
    });

    // The data parameters: nothing dropped yet, and only their own indices take data.
    expectNoFile(kPulsaretFile);
    expectNoFile(kWindowFile);
    EXPECT_EQ(inst->setData(27, "x", 1), FMOD_ERR_INVALID_PARAM);
    void* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(inst->getData(0, &data, &length, nullptr), FMOD_ERR_INVALID_PARAM);
    float value = 0.0f;
    EXPECT_EQ(inst->getFloat(kPulsaretFile, &value, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setInt(0, 1), FMOD_ERR_INVALID_PARAM);
}

// A fresh instance sounds the Fundamental and Formant set before its first block from its very first pulse:
// no glide from the defaults (110 and 440 Hz over Glide's 200 ms).
TEST_F(PulsarTest, FirstPulseSoundsThePitchSetBeforeIt) {
    set("Fundamental", 200.0f);  // a period of 240 samples
    set("Formant", 1000.0f);     // with Cycles 2, a pulsaret of 96 samples
    set("Cycles", 2.0f);
    setInt("Window", 9);
    set("Attack", 0.0f);
    const std::vector<float> l = left(1024);
    const std::vector<std::size_t> starts = onsets(l);
    ASSERT_GE(starts.size(), 3u);
    EXPECT_LE(starts[0], 1u);
    EXPECT_NEAR(static_cast<double>(pulseLength(l, starts[0])), 95.0, 2.0);
    EXPECT_NEAR(static_cast<double>(starts[1] - starts[0]), 240.0, 1.0);
    EXPECT_NEAR(static_cast<double>(starts[2] - starts[1]), 240.0, 1.0);
}

TEST_F(PulsarTest, TrainSoundsItsFundamentalAndFormant) {
    struct Case {
        float fundamental, formant, cycles;
    };
    for (const Case c : {Case{200.0f, 1000.0f, 3.0f}, Case{50.0f, 3000.0f, 8.0f}, Case{1.5f, 300.0f, 4.0f}}) {
        SCOPED_TRACE(std::to_string(c.fundamental) + " Hz, formant " + std::to_string(c.formant));
        fresh();
        set("Fundamental", c.fundamental);
        set("Formant", c.formant);
        set("Cycles", c.cycles);
        setInt("Window", 9);
        set("Attack", 0.0f);
        const std::vector<float> l = left(at(c.fundamental < 10.0f ? 3.0 : 0.5));
        const std::vector<std::size_t> starts = onsets(l);
        ASSERT_GE(starts.size(), 3u);
        EXPECT_NEAR(meanInterval(starts), kRate / c.fundamental, 0.5);
        const double length = kRate * c.cycles / c.formant;
        EXPECT_NEAR(static_cast<double>(pulseLength(l, starts[1])), length, 2.0);
        const std::vector<float> pulse = slice(l, starts[1], starts[1] + static_cast<std::size_t>(length));
        EXPECT_NEAR(dominantFrequency(pulse, kRate, c.formant * 0.5, c.formant * 1.5), c.formant, c.formant * 0.02);
    }
}

TEST_F(PulsarTest, PitchGlidesSnapsToTheScaleAndTheFormantCanTrackIt) {
    countablePulses(200.0f);
    set("Glide", 200.0f);
    left(at(0.2));
    set("Fundamental", 400.0f);
    const std::vector<float> l = left(at(1.5));
    const std::vector<std::size_t> starts = onsets(l);
    ASSERT_GT(starts.size(), 100u);
    EXPECT_GT(starts[1] - starts[0], 180u);  // still near 240 samples right after the change
    EXPECT_NEAR(static_cast<double>(starts.back() - starts[starts.size() - 2]), 120.0, 1.0);

    // Semitones in C: 445 Hz plays A4.
    fresh();
    countablePulses(445.0f);
    setInt("Scale", 1);
    EXPECT_NEAR(meanInterval(onsets(left(at(0.5)))), kRate / 440.0, 0.05);

    // Formant Track 100 keeps the formant's ratio to 110 Hz: at 220 Hz a 440 Hz formant plays at 880 Hz, so a
    // one-cycle pulsaret lasts half as long.
    for (const auto& [track, formant] : {std::pair{0.0f, 440.0}, std::pair{100.0f, 880.0}}) {
        fresh();
        countablePulses(220.0f);
        set("Formant", 440.0f);
        set("Formant Track", track);
        const std::vector<float> x = left(at(0.1));
        EXPECT_NEAR(static_cast<double>(pulseLength(x, onsets(x)[1])), kRate / formant, 2.0) << track;
    }
}

// Each window read over one pulsaret: sample n reads point n. Spot values from the window formulas.
TEST_F(PulsarTest, WindowsHaveTheirShapesAtCyclesOne) {
    struct Case {
        int window;
        float at256, at512, at1024, at1536, at1792;
    };
    const Case cases[] = {
        {0, 0.1464f, 0.5f, 1.0f, 0.5f, 0.1464f},           // Hann
        {1, 0.25f, 0.5f, 1.0f, 0.5f, 0.25f},               // Triangle
        {2, 0.8333f, 1.0f, 1.0f, 1.0f, 0.8333f},           // Trapezoid
        {3, 0.5258f, 0.2446f, 0.0529f, 0.0115f, 0.0053f},  // Expodec
        {4, 0.0053f, 0.0115f, 0.0529f, 0.2446f, 0.5258f},  // Rexpodec
        {5, 0.0878f, 0.3391f, 1.0f, 0.3391f, 0.0878f},     // Gaussian
        {6, 0.0664f, 0.34f, 1.0f, 0.34f, 0.0664f},         // Blackman
        {7, 0.5f, 1.0f, 1.0f, 1.0f, 0.5f},                 // Tukey
        {8, 0.3001f, 0.6366f, 1.0f, 0.6366f, 0.3001f},     // Sinc
        {9, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},                 // Rectangle
        {10, 0.3515f, 0.1128f, 0.0116f, 0.0012f, 0.0004f}, // Percussive
        {11, 0.0004f, 0.0012f, 0.0116f, 0.1128f, 0.3515f}, // Swell
        {12, 0.0431f, 0.6836f, 0.7312f, 0.1953f, 0.0112f}, // Drawn, default points: an early peak
        {13, 0.1464f, 0.5f, 1.0f, 0.5f, 0.1464f},          // Custom before any file: Hann
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window));
        fresh();
        oneWindowPerPeriod();
        setInt("Window", c.window);
        const std::vector<float> l = left(4096);
        const std::size_t points[] = {256, 512, 1024, 1536, 1792};
        const float expected[] = {c.at256, c.at512, c.at1024, c.at1536, c.at1792};
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(std::fabs(l[points[k]]) / kCentreGain, expected[k], 0.006) << "point " << points[k];
        // Every pulsaret starts and ends in silence, also the Rectangle and the exponential ones.
        EXPECT_EQ(l[0], 0.0f);
        EXPECT_EQ(l[2048], 0.0f);
        EXPECT_LT(std::fabs(l[1]) / kCentreGain, 0.1);
        EXPECT_LT(std::fabs(l[2047]) / kCentreGain, 0.1);
    }

    // Drawn follows Win Pt 1 to 8 from the block after they move: all 0 is silence, all 100 a plateau at 1.
    fresh();
    oneWindowPerPeriod();
    setInt("Window", 12);
    for (int k = 1; k <= 8; ++k) set("Win Pt " + std::to_string(k), 0.0f);
    EXPECT_EQ(peak(left(4096)), 0.0);
    for (int k = 1; k <= 8; ++k) set("Win Pt " + std::to_string(k), 100.0f);
    const std::vector<float> plateau = left(9600);
    EXPECT_NEAR(peak(plateau) / kCentreGain, 1.0, 1e-6);  // clamped where the curve would overshoot
    EXPECT_NEAR(std::fabs(plateau[4800 + 1024]) / kCentreGain, 1.0, 1e-6);
}

TEST_F(PulsarTest, SkewsMoveTheWindowPeakAndBendTheCycle) {
    // Win Skew -100 reads the window at progress^(1/8), +100 at progress^8: Hann's peak moves to the ends.
    for (const auto& [skew, lo, hi] : {std::tuple{-100.0f, 0, 40}, std::tuple{0.0f, 1000, 1048},
                                       std::tuple{100.0f, 1840, 1920}}) {
        fresh();
        oneWindowPerPeriod();
        set("Win Skew", skew);
        // The second pulsaret, a period (4800 samples) after the first: the gate's quickest fade-in (2 ms) shapes
        // the start of the first.
        const std::vector<float> both = left(4800 + 2048);
        const std::vector<float> l = slice(both, 4800, both.size());
        std::size_t loudest = 0;
        for (std::size_t i = 0; i < l.size(); ++i)
            if (std::fabs(l[i]) > std::fabs(l[loudest])) loudest = i;
        EXPECT_GE(loudest, static_cast<std::size_t>(lo)) << skew;
        EXPECT_LE(loudest, static_cast<std::size_t>(hi)) << skew;
    }

    // A sine pulsaret of 16 cycles: Wave Skew leans it towards a saw (even partials appear), Wave Fold folds it
    // back into more odd partials; the formant stays the strongest.
    auto partials = [&](float fold, float skew) {
        fresh();
        set("Fundamental", 50.0f);
        set("Formant", 1000.0f);
        set("Cycles", 16.0f);
        setInt("Window", 9);
        set("Attack", 0.0f);
        set("Wave Fold", fold);
        set("Wave Skew", skew);
        const std::vector<float> l = left(at(0.5));
        EXPECT_NEAR(strongestFrequency(l, 500.0, 4000.0), 1000.0, 12.0) << fold << " " << skew;
        return std::pair{toneLevel(l, 2000.0, kRate) / toneLevel(l, 1000.0, kRate),
                         toneLevel(l, 3000.0, kRate) / toneLevel(l, 1000.0, kRate)};
    };
    const auto plain = partials(0.0f, 0.0f);
    const auto folded = partials(100.0f, 0.0f);
    const auto leaning = partials(0.0f, 60.0f);
    const auto leaningBack = partials(0.0f, -60.0f);
    EXPECT_LT(plain.first, 0.01);
    EXPECT_LT(plain.second, 0.01);
    EXPECT_GT(folded.second, 0.1);
    EXPECT_LT(folded.first, 0.01);  // folding a symmetric wave keeps it free of even partials
    EXPECT_GT(leaning.first, 0.1);
    EXPECT_GT(leaningBack.first, 0.1);
}

TEST_F(PulsarTest, DroppedCycleAndWindowBecomeTheCustomShapeAndWindow) {
    // Renders `frames` with the given Shape and Window, dropping the files first when given.
    auto renderWith = [&](int shape, int window, const Bytes* cycle, const Bytes* envelope) {
        fresh();
        set("Fundamental", 100.0f);
        set("Formant", 700.0f);
        set("Cycles", 3.0f);
        setInt("Shape", shape);
        setInt("Window", window);
        if (cycle) {
            EXPECT_EQ(drop(kPulsaretFile, *cycle), FMOD_OK);
        }
        if (envelope) {
            EXPECT_EQ(drop(kWindowFile, *envelope), FMOD_OK);
        }
        return left(at(0.25));
    };
    const Bytes square = squareCycle();
    const Bytes triangle = triangleEnvelope();
    const std::vector<float> sine = renderWith(0, 0, nullptr, nullptr);
    EXPECT_EQ(renderWith(6, 13, nullptr, nullptr), sine);  // Custom is Sine under Hann until a file comes
    EXPECT_EQ(renderWith(6, 0, &square, nullptr), renderWith(4, 0, nullptr, nullptr));
    EXPECT_EQ(renderWith(0, 13, nullptr, &triangle), renderWith(0, 1, nullptr, nullptr));
    EXPECT_EQ(renderWith(6, 13, &square, &triangle), renderWith(4, 1, nullptr, nullptr));
    // A file only sounds where Custom is chosen.
    EXPECT_EQ(renderWith(0, 0, &square, &triangle), sine);

    // Anything short becomes the cycle: 64 frames of a triangle, resampled, are the Triangle shape.
    std::vector<double> triangleCycle(64);
    for (std::size_t i = 0; i < triangleCycle.size(); ++i)
        triangleCycle[i] = 1.0 - std::fabs(static_cast<double>(i) / 64.0 - 0.5) * 4.0;
    const Bytes shortTriangle = floatWav(triangleCycle);
    const std::vector<float> custom = renderWith(6, 0, &shortTriangle, nullptr);
    const std::vector<float> builtIn = renderWith(2, 0, nullptr, nullptr);
    ASSERT_EQ(custom.size(), builtIn.size());
    double diff = 0.0;
    for (std::size_t i = 0; i < custom.size(); ++i) diff = std::max(diff, std::fabs(double(custom[i]) - builtIn[i]));
    EXPECT_LT(diff, 1e-5 * peak(builtIn));
    EXPECT_GT(peak(builtIn), 0.01);
}

TEST_F(PulsarTest, ClearingAFileWithdrawsItsTable) {
    // What plays after a clear is what the project will reload: the built-in Custom, since it stores no file.
    for (const int index : {kPulsaretFile, kWindowFile}) {
        SCOPED_TRACE(index == kPulsaretFile ? "pulsaret file" : "window file");
        fresh();
        setInt("Shape", 6);
        setInt("Window", 13);
        set("Fundamental", 150.0f);
        ASSERT_EQ(drop(index, index == kPulsaretFile ? squareCycle() : triangleEnvelope()), FMOD_OK);
        // A twin with the built-in tables and the same history; the clear takes effect at the next block.
        const std::unique_ptr<zel::host::Instance> twin = std::make_unique<zel::host::Instance>(lib);
        ASSERT_EQ(twin->create(), FMOD_OK);
        ASSERT_EQ(twin->setInt(param("Shape"), 6), FMOD_OK);
        ASSERT_EQ(twin->setInt(param("Window"), 13), FMOD_OK);
        ASSERT_EQ(twin->setFloat(param("Fundamental"), 150.0f), FMOD_OK);
        const std::vector<float> withFile = inst->render(4096);
        EXPECT_NE(withFile, twin->render(4096));

        const char empty = 0;
        ASSERT_EQ(index == kPulsaretFile ? inst->setData(index, nullptr, 0) : inst->setData(index, &empty, 0), FMOD_OK);
        expectNoFile(index);
        EXPECT_EQ(inst->render(8192), twin->render(8192));
        twin->release();
    }
}

TEST_F(PulsarTest, CorruptFileAnswers19AndThePreviousSoundPlaysOn) {
    setInt("Shape", 6);
    setInt("Window", 13);
    const Bytes square = squareCycle();
    const Bytes triangle = triangleEnvelope();
    ASSERT_EQ(drop(kPulsaretFile, square), FMOD_OK);
    ASSERT_EQ(drop(kWindowFile, triangle), FMOD_OK);
    // A twin that gets only the good files.
    zel::host::Instance twin(lib);
    ASSERT_EQ(twin.create(), FMOD_OK);
    ASSERT_EQ(twin.setInt(param("Shape"), 6), FMOD_OK);
    ASSERT_EQ(twin.setInt(param("Window"), 13), FMOD_OK);
    ASSERT_EQ(twin.setData(kPulsaretFile, square.data(), static_cast<unsigned>(square.size())), FMOD_OK);
    ASSERT_EQ(twin.setData(kWindowFile, triangle.data(), static_cast<unsigned>(triangle.size())), FMOD_OK);
    EXPECT_EQ(inst->render(2048), twin.render(2048));

    Bytes notWave = square;
    notWave[8] = 'X';
    const Bytes silent = floatWav(std::vector<double>(256, 0.0));  // nothing to scale to a peak
    const Bytes constant = floatWav(std::vector<double>(256, 0.5));  // a cycle with no swing
    const Bytes threeFrames = floatWav({0.5, -0.5, 0.25});
    const Bytes noNumbers = floatWav(std::vector<double>(64, std::nan("")));
    for (const int index : {kPulsaretFile, kWindowFile}) {
        for (const Bytes& bad : {notWave, silent, threeFrames, noNumbers, Bytes{'R', 'I', 'F', 'F'}}) {
            EXPECT_EQ(drop(index, bad), FMOD_ERR_FORMAT);
            // The previous file stays what the project keeps, with the sound it plays.
            const Bytes& kept = index == kPulsaretFile ? square : triangle;
            void* data = nullptr;
            unsigned length = 0;
            std::string text;
            ASSERT_EQ(inst->getData(index, &data, &length, &text), FMOD_OK);
            ASSERT_EQ(length, kept.size());
            EXPECT_EQ(std::memcmp(data, kept.data(), kept.size()), 0);
            EXPECT_EQ(text, std::to_string(kept.size()) + " bytes");
            EXPECT_EQ(inst->render(2048), twin.render(2048));
        }
    }
    EXPECT_EQ(drop(kPulsaretFile, constant), FMOD_ERR_FORMAT);
    EXPECT_EQ(drop(kWindowFile, constant), FMOD_OK);  // as an envelope, a constant is a plateau
    twin.release();
}

TEST_F(PulsarTest, OutOfMemoryAnswers38) {
    setInt("Shape", 6);
    const Bytes square = squareCycle();
    ASSERT_EQ(drop(kPulsaretFile, square), FMOD_OK);
    // A twin that keeps the square throughout.
    zel::host::Instance twin(lib);
    ASSERT_EQ(twin.create(), FMOD_OK);
    ASSERT_EQ(twin.setInt(param("Shape"), 6), FMOD_OK);
    ASSERT_EQ(twin.setData(kPulsaretFile, square.data(), static_cast<unsigned>(square.size())), FMOD_OK);
    EXPECT_EQ(inst->render(2048), twin.render(2048));
    std::vector<double> other(2048);
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = std::sin(6.0 * M_PI * static_cast<double>(i) / 2048.0);
    const Bytes third = floatWav(other);

    // The copy of the bytes: nothing changes.
    zel::host::Tracker::get().failAt(1);
    EXPECT_EQ(drop(kPulsaretFile, third), FMOD_ERR_MEMORY);
    unsigned length = 0;
    ASSERT_EQ(inst->getData(kPulsaretFile, nullptr, &length, nullptr), FMOD_OK);
    EXPECT_EQ(length, square.size());
    EXPECT_EQ(inst->render(2048), twin.render(2048));
    // The table: nothing changes either, the square's file and sound stay together.
    zel::host::Tracker::get().failAt(2);
    EXPECT_EQ(drop(kPulsaretFile, third), FMOD_ERR_MEMORY);
    ASSERT_EQ(inst->getData(kPulsaretFile, nullptr, &length, nullptr), FMOD_OK);
    EXPECT_EQ(length, square.size());
    EXPECT_EQ(inst->render(2048), twin.render(2048));
    twin.release();
}

TEST_F(PulsarTest, ReplacingAndClearingFilesWhileRenderingIsSafe) {
    setInt("Shape", 6);
    setInt("Window", 13);
    set("Fundamental", 900.0f);
    set("Formant", 200.0f);
    set("Cycles", 8.0f);  // every slot busy
    set("Attack", 0.0f);
    const Bytes cycles[] = {squareCycle(), floatWav({0.0, 1.0, 0.0, -1.0, 0.5}), Bytes{'n', 'o'}};
    const Bytes windows[] = {triangleEnvelope(), floatWav({0.0, 1.0, 0.3, 0.1}), Bytes{'R', 'I', 'F', 'F'}};
    MixerThread mixer(*inst);
    for (int i = 0; i < 400; ++i) {
        const int index = i % 2 ? kWindowFile : kPulsaretFile;
        if (i % 9 == 8)
            inst->setData(index, nullptr, 0);
        else
            drop(index, index == kPulsaretFile ? cycles[(i / 2) % 3] : windows[(i / 2) % 3]);
        if (i % 3) std::this_thread::yield();  // let the mixer take some tables and miss others
    }
    ASSERT_EQ(drop(kPulsaretFile, cycles[0]), FMOD_OK);
    ASSERT_EQ(drop(kWindowFile, windows[0]), FMOD_OK);
    mixer.waitBlocks(4);
    EXPECT_TRUE(mixer.stop());
    EXPECT_EQ(fileText(kPulsaretFile), std::to_string(cycles[0].size()) + " bytes");
    EXPECT_EQ(fileText(kWindowFile), std::to_string(windows[0].size()) + " bytes");
    // TearDown: every table and copy freed with the plug-in's path.
}

TEST_F(PulsarTest, BurstsAndMasksThinTheTrain) {
    struct Case {
        float burst, rest, mask;
        double share, tolerance;
    };
    const Case cases[] = {
        {1.0f, 0.0f, 0.0f, 1.0, 0.0},     // every period sounds
        {3.0f, 2.0f, 0.0f, 0.6, 0.0},     // three of every five
        {1.4f, 2.5f, 0.0f, 0.25, 0.0},    // rounded: one of every four
        {16.0f, 16.0f, 0.0f, 0.5, 0.0},
        {1.0f, 0.0f, 100.0f, 0.0, 0.0},   // every pulsar masked
        {1.0f, 0.0f, 50.0f, 0.5, 0.06},
        {1.0f, 0.0f, 20.0f, 0.8, 0.05},
        {2.0f, 2.0f, 50.0f, 0.25, 0.05},  // masks thin what the bursts leave
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("burst " + std::to_string(c.burst) + " rest " + std::to_string(c.rest) + " mask " +
                     std::to_string(c.mask));
        fresh();
        countablePulses(100.0f);
        set("Burst", c.burst);
        set("Rest", c.rest);
        set("Mask Chance", c.mask);
        const std::size_t periods = 640;  // 6.4 s at 100 Hz: a whole number of every loop above
        const std::size_t count = onsets(left(periods * 480)).size();
        EXPECT_NEAR(static_cast<double>(count) / static_cast<double>(periods), c.share, c.tolerance + 1e-9);
    }
}

TEST_F(PulsarTest, JitterLoosensThePeriods) {
    for (const float jitter : {0.0f, 60.0f}) {
        fresh();
        countablePulses(100.0f);
        set("Jitter", jitter);
        const std::vector<std::size_t> starts = onsets(left(at(2.0)));
        ASSERT_GT(starts.size(), 100u);
        std::size_t shortest = 1000000, longest = 0;
        for (std::size_t k = 1; k < starts.size(); ++k) {
            shortest = std::min(shortest, starts[k] - starts[k - 1]);
            longest = std::max(longest, starts[k] - starts[k - 1]);
        }
        if (jitter == 0.0f) {
            EXPECT_LE(longest - shortest, 1u);
        } else {  // up to 30 % longer or shorter
            EXPECT_GE(shortest, 480u * 70 / 100 - 1);
            EXPECT_LE(longest, 480u * 130 / 100 + 1);
            EXPECT_GT(longest - shortest, 480u * 30 / 100);
        }
    }
}

TEST_F(PulsarTest, PlacementPutsPulsesInTheField) {
    // Centre: both sides alike.
    countablePulses(50.0f);
    int channels = 0;
    std::vector<float> out = inst->render(at(0.2), 1024, &channels);
    EXPECT_EQ(channel(out, 2, 0), channel(out, 2, 1));
    EXPECT_GT(peak(out), 0.5);

    // Alternate at full spread: right, left, right ...
    fresh();
    countablePulses(50.0f);
    setInt("Placement", 1);
    set("Spread", 100.0f);
    out = inst->render(at(0.2), 1024, &channels);
    const std::vector<float> l = channel(out, 2, 0), r = channel(out, 2, 1);
    std::vector<float> both(l.size());
    for (std::size_t i = 0; i < l.size(); ++i) both[i] = std::fabs(l[i]) + std::fabs(r[i]);
    const std::vector<std::size_t> starts = onsets(both);
    ASSERT_GE(starts.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        const double left = rms(slice(l, starts[k], starts[k] + 20)), right = rms(slice(r, starts[k], starts[k] + 20));
        if (k % 2 == 0) {
            EXPECT_LT(left, 1e-4 * right) << k;
        } else {
            EXPECT_LT(right, 1e-4 * left) << k;
        }
    }

    // Two trains fanned at full spread: train 1 in the middle, train 2 at +90 degrees. The left side hears only
    // train 1; the right side minus the left is train 2, a fifth up.
    fresh();
    countablePulses(20.0f);
    setInt("Voices", 1);
    setInt("Chord", 2);
    set("Spread", 100.0f);
    out = inst->render(at(1.0) + 100, 1024, &channels);
    const std::vector<float> l2 = channel(out, 2, 0), r2 = channel(out, 2, 1);
    std::vector<float> side(l2.size());
    for (std::size_t i = 0; i < l2.size(); ++i) side[i] = r2[i] - l2[i];
    EXPECT_EQ(onsets(l2).size(), 21u);
    EXPECT_EQ(onsets(side).size(), 31u);
}

TEST_F(PulsarTest, GateLevelToneAndTheLfeSend) {
    // Level 0 dB: a sine pulsaret at full duty sits about -12 dBFS RMS on each side.
    set("Fundamental", 100.0f);
    set("Formant", 100.0f);
    set("Attack", 0.0f);
    set("Level", 0.0f);
    EXPECT_NEAR(toDb(rms(slice(left(at(1.0)), at(0.5), at(1.0)))), -12.0, 0.5);

    // Gate closed from the start: silence, the LFE too.
    fresh(48000, FMOD_SPEAKERMODE_5POINT1);
    setInt("Format", 3);
    set("LFE Level", 100.0f);
    set("Gate", 0.0f);
    int channels = 0;
    EXPECT_EQ(peak(inst->render(at(0.5), 1024, &channels)), 0.0);
    EXPECT_EQ(channels, 6);

    // 5.1 with the send: the LFE channel carries the low end; without it, nothing.
    for (const float send : {0.0f, 100.0f}) {
        fresh(48000, FMOD_SPEAKERMODE_5POINT1);
        setInt("Format", 3);
        set("LFE Level", send);
        set("Fundamental", 40.0f);
        set("Formant", 60.0f);
        set("Attack", 0.0f);
        const std::vector<float> out = inst->render(at(1.0), 1024, &channels);
        const std::vector<float> lfe = channel(out, 6, 3);
        if (send == 0.0f) {
            EXPECT_EQ(peak(lfe), 0.0);
        } else {
            EXPECT_GT(rms(slice(lfe, at(0.5), at(1.0))), 0.1 * rms(slice(channel(out, 6, 0), at(0.5), at(1.0))));
        }
    }

    // Tone low-passes every train.
    auto highBand = [&](float tone) {
        fresh();
        set("Fundamental", 100.0f);
        set("Formant", 3000.0f);
        set("Cycles", 4.0f);
        set("Attack", 0.0f);
        set("Tone", tone);
        return bandDensityDb(powerSpectrum(left(at(1.0))), kRate, 2500.0, 3500.0);
    };
    EXPECT_LT(highBand(300.0f), highBand(20000.0f) - 30.0);
}

TEST_F(PulsarTest, SameHistoryIsBitIdenticalAndResetStartsOver) {
    auto setUp = [&] {
        setInt("Shape", 5);      // Noise: a drawn offset per pulsaret
        setInt("Placement", 2);  // a drawn angle per pulsaret
        set("Mask Chance", 30.0f);
        set("Jitter", 50.0f);
        setInt("Voices", 3);
        setInt("Chord", 3);
        set("Fundamental", 300.0f);
    };
    setUp();
    const std::vector<float> first = inst->render(at(0.5));
    inst->render(at(0.3));
    ASSERT_EQ(inst->reset(), FMOD_OK);
    EXPECT_EQ(inst->render(at(0.5)), first);
    fresh();
    setUp();
    EXPECT_EQ(inst->render(at(0.5)), first);
}

TEST_F(PulsarTest, OutputStaysFiniteAtExtremes) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, float>> floats;
    };
    const Case cases[] = {
        {"skews and fold at their ends",
         {{"Win Skew", -100.0f}, {"Wave Skew", -100.0f}, {"Wave Fold", 100.0f}}},
        {"skews the other way", {{"Win Skew", 100.0f}, {"Wave Skew", 100.0f}, {"Wave Fold", 100.0f}}},
        {"every slot overlapping",
         {{"Fundamental", 2000.0f}, {"Formant", 20.0f}, {"Cycles", 16.0f}, {"Wave Fold", 100.0f}}},
        {"tiny pulsarets at a fast rate",
         {{"Fundamental", 2000.0f}, {"Formant", 8000.0f}, {"Formant Track", 100.0f}, {"Jitter", 100.0f}}},
        {"slowest rate, full jitter", {{"Fundamental", 0.5f}, {"Jitter", 100.0f}, {"Level", 12.0f}}},
        {"loud, low Tone", {{"Level", 12.0f}, {"Tone", 200.0f}, {"LFE Cut", 40.0f}, {"Wave Fold", 100.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(48000, FMOD_SPEAKERMODE_7POINT1);
        setInt("Format", 4);
        setInt("Voices", 3);
        setInt("Chord", 6);
        set("Detune", 1.0f);
        setInt("Placement", 2);
        set("Spread", 100.0f);
        set("LFE Level", 100.0f);
        set("Attack", 0.0f);
        for (const auto& [name, value] : c.floats) set(name, value);
        for (int shape = 0; shape < 7; shape += 2) {
            setInt("Shape", shape);
            setInt("Window", shape * 2);
            int channels = 0;
            const std::vector<float> out = inst->render(at(0.25), 512, &channels);
            ASSERT_EQ(channels, 8);
            ASSERT_TRUE(allFinite(out));
            EXPECT_LT(peak(out), 40.0);
        }
    }
}

}  // namespace
