// The Modal through the host: its parameter table, the strike at the start and on each Trigger edge and Clock
// wrap, the partials of every mode set, the ring time, the bow and the jet singing the pitch, placement and the
// LFE send, sleep, bounded output at the extremes, and a reset that plays exactly as a new instance.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zel_test_support.h"

namespace {

using namespace zel::test;

constexpr double kRate = 48000.0;

const char* const kBodies[] = {"Bowl", "Bell", "Bar", "Glass", "Gong", "Plate", "Drum", "Risset", "String", "Tube"};
const char* const kExciters[] = {"Strike", "Bow", "Breath", "Scrape"};

// The frequency ratios each body's modes should ring at.
std::vector<double> modeRatios(int body) {
    switch (body) {
        case 0: return {1, 1.008, 2.99, 3.005, 5.73, 5.745, 9.03, 9.05, 12.86, 12.89};
        case 1: return {0.25, 0.5, 0.595, 0.75, 1, 1.25, 1.335, 1.5, 2};
        case 2: return {1, 2.756, 5.404, 8.933, 13.34, 18.64, 24.81};
        case 3: return {1, 2.32, 4.25, 6.63, 9.38, 12.5, 16};
        case 4: return {1, 1.19, 1.43, 1.74, 2.06, 2.46, 2.93};
        case 5: return {1, 1.92, 3.08, 3.46, 4, 5.54, 6.54};
        case 6: return {1, 1.594, 2.136, 2.296, 2.653, 2.918, 3.156};
        case 7: return {0.56, 0.92, 1.19, 1.7, 2, 2.74, 3.76};
        case 8: {
            std::vector<double> r;
            for (int n = 1; n <= 24; ++n) r.push_back(n);
            return r;
        }
        default: {
            std::vector<double> r;
            for (int k = 0; k < 12; ++k) r.push_back(2 * k + 1);
            return r;
        }
    }
}

// Power of a Hann-windowed signal at one frequency (Goertzel: one cosine per call, so a fine scan stays cheap).
double powerAt(const std::vector<double>& windowed, double f) {
    const double w = 2.0 * M_PI * f / kRate;
    const double k = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (double v : windowed) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

std::vector<double> hann(const std::vector<float>& x) {
    std::vector<double> out(x.size());
    for (std::size_t n = 0; n < x.size(); ++n)
        out[n] = x[n] * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(x.size())));
    return out;
}

// The strongest frequency within `halfWidth` of `f`: a scan in fortieths of the window, refined around the best.
double peakNear(const std::vector<double>& windowed, double f, double halfWidth, double* power = nullptr) {
    double best = f;
    double bestPower = -1.0;
    double step = halfWidth / 20.0;
    for (int pass = 0; pass < 2; ++pass) {
        const double centre = best;
        const double span = pass == 0 ? halfWidth : step;
        const double fine = pass == 0 ? step : step / 10.0;
        for (double g = centre - span; g <= centre + span + 1e-9; g += fine) {
            const double p = powerAt(windowed, g);
            if (p > bestPower) bestPower = p, best = g;
        }
    }
    if (power) *power = bestPower;
    return best;
}

// RMS in dB of `seconds` of a signal starting at `from` seconds.
double levelAt(const std::vector<float>& x, double from, double seconds = 0.02) {
    const auto frame = [](double t) { return static_cast<std::size_t>(t * kRate); };
    return toDb(rms(slice(x, frame(from), frame(from + seconds))));
}

// Start frames of the short windows whose level jumps from below `floor` or by 20 dB: the strikes.
std::vector<std::size_t> onsets(const std::vector<float>& x, std::size_t window = 48, double floor = 1e-4) {
    std::vector<std::size_t> found;
    double previous = 0.0;
    for (std::size_t i = 0; i + window <= x.size(); i += window) {
        const double level = rms(slice(x, i, i + window));
        if (level > floor && level > 10.0 * previous) found.push_back(i);
        previous = level;
    }
    return found;
}

class ModalTest : public PluginTest {
protected:
    using PluginTest::fresh;
    void SetUp() override { load("modal"); }

    // One body struck the same way every time: no variation, every mode in the middle.
    void plainStrike() {
        set("Variation", 0.0f);
        set("Spread", 0.0f);
    }
    std::vector<float> left(double seconds, unsigned block = 1024) {
        int channels = 0;
        const std::vector<float> x = inst->render(static_cast<std::size_t>(seconds * kRate), block, &channels);
        return channel(x, channels, 0);
    }
    // A new instance in the given mix, its parameters set by text.
    void fresh(FMOD_SPEAKERMODE mixer, std::initializer_list<std::pair<const char*, const char*>> settings) {
        PluginTest::fresh(48000, mixer);
        for (const auto& s : settings) ASSERT_TRUE(inst->setByText(s.first, s.second)) << s.first << "=" << s.second;
    }
};

// ---- Parameters ---------------------------------------------------------------------------------------

TEST_F(ModalTest, DescribesTwentySixParametersWordForWord) {
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    EXPECT_STREQ(d.name, "ZEL Modal");
    EXPECT_EQ(d.version, 0x00010002u);
    EXPECT_EQ(d.numinputbuffers, 0);
    EXPECT_EQ(d.numoutputbuffers, 1);
    ASSERT_EQ(d.numparameters, 26);
    const auto I = FMOD_DSP_PARAMETER_TYPE_INT;
    const std::vector<ParamRow> rows = {
        {"Body", I, "", 0, 9, 0,
         "The mode set: Bowl, Bell, Bar, Glass, Gong, Plate, Drum, Risset, String, Tube. A change re-tunes the "
         "ringing modes in place. Default = Bowl",
         {"Bowl", "Bell", "Bar", "Glass", "Gong", "Plate", "Drum", "Risset", "String", "Tube"}},
        {"Tune", "Hz", 20, 4000, 220, {20, 100, 500, 2000, 4000}, {0, 1, 2, 3, 4},
         "The pitch: the mode at ratio 1 (the Bell's strike note), which Bow and Breath also sing (the Risset, "
         "which has none, sings its 2.00). 20 to 4000 Hz. Default = 220"},
        {"Scale", I, "", 0, 6, 0, "Snaps Tune to a scale in Key, so an automated sweep plays notes. Free = off. "
                                  "Default = Free",
         {"Free", "Semitones", "Octaves", "Fifths", "Major", "Minor", "Pentatonic"}},
        {"Key", I, "", 0, 11, 0, "Root of Scale. Default = C",
         {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
        {"Glide", "ms", 0, 5000, 0, {0, 50, 500, 5000}, {0, 1, 2, 3},
         "Time for the pitch to reach a new Tune; ringing modes bend with it. 0 to 5000 ms. Default = 0"},
        {"Voices", I, "", 0, 3, 0,
         "How many bodies sound together, each at its Chord interval and its own place. 1 to 4. Default = 1",
         {"1", "2", "3", "4"}},
        {"Chord", I, "", 0, 6, 0, "Intervals of bodies 2 to 4. Default = Unison",
         {"Unison", "Octaves", "Fifths", "Major", "Minor", "Sus4", "Harmonics"}},
        {"Detune", "st", 0, 1, 0, {}, {},
         "Per-body detune for slow beating between bodies. 0 to 1 semitone. Default = 0"},
        {"Inharmonic", "%", -100, 100, 0, {}, {},
         "Stretches (+) or compresses (-) the mode ratios about the pitch mode: a string towards a bell at +100. "
         "Default = 0"},
        {"Decay", "s", 0.05f, 60, 8, {0.05f, 0.5f, 3, 15, 60}, {0, 1, 2, 3, 4},
         "Ring time (T60) of the pitch mode; acts on ringing modes, so automating it down chokes a bell. 0.05 to 60 "
         "s. Default = 8"},
        {"Damping", "%", 0, 100, 40, {}, {},
         "How much faster the high modes die: 0 all ring as long as the pitch mode (glass, bronze), 100 two octaves "
         "up dies eight times faster (wood, skin). Default = 40"},
        {"Brightness", "%", 0, 100, 40, {}, {},
         "The exciter's spectrum: felt mallet or soft breath at 0, metal beater or hiss at 100 (a low-pass from Tune "
         "to eight octaves above it). Default = 40"},
        {"Exciter", I, "", 0, 3, 0,
         "What plays the body: Strike, Bow (a friction loop), Breath (air, and a jet that speaks above Pressure "
         "50), Scrape (grains). Default = Strike",
         {"Strike", "Bow", "Breath", "Scrape"}},
        {"Position", "%", 0, 100, 30, {}, {},
         "Where the body is struck, bowed or blown: 0 near the edge (every mode), 100 the middle (a string's even "
         "modes vanish). Default = 30"},
        {"Pressure", "%", 0, 100, 50, {}, {},
         "Strike: mallet weight (+-6 dB, +-1 octave of Brightness). Bow: bow force, glassy low, brighter and quieter "
         "high. Breath: air up to 50, then a jet speaks the pitch as the air gives way (a steady tone by about 75). "
         "Scrape: grain density. Default = 50"},
        {"Variation", "%", 0, 100, 20, {}, {},
         "Each strike lands a little differently (Position, weight, Clock period, chord bodies up to 40 ms apart); a "
         "bow, breath or scrape slowly wanders in weight, speed and place. Seeded. Default = 20"},
        {"Trigger", "", 0, 1, 1, {}, {},
         "Strike only: a rising edge past 0.5 strikes every body. The instrument starts with a 0 behind it, so 1 "
         "strikes at start. Bow, Breath and Scrape ignore it. Default = 1"},
        {"Clock", "Hz", 0, 20, 0, {0, 0.1f, 1, 10, 20}, {0, 1, 2, 3, 4},
         "0 = off. Strike strikes at this rate; Bow, Breath and Scrape sound for the first half of each period, "
         "inside Gate. 0 to 20 Hz. Default = 0"},
        {"Gate", "", 0, 1, 1, {}, {},
         "Open at 0.5 and above. Strike: strikes land only while open. Bow, Breath, Scrape: the exciter sounds while "
         "open; the body always rings out. Default = 1"},
        {"Attack", "ms", 0, 10000, 800, {0, 100, 1000, 10000}, {0, 1, 2, 3},
         "The bow, breath or scrape swells in over this when the gate opens; Strike ignores it. 0 to 10000 ms. "
         "Default = 800"},
        {"Release", "ms", 0, 10000, 2000, {0, 100, 1000, 10000}, {0, 1, 2, 3},
         "Fades the bow, breath or scrape out over this when the gate closes; the body then rings out at its own "
         "Decay. Strike ignores it. 0 to 10000 ms. Default = 2000"},
        {"Spread", "%", 0, 100, 50, {}, {},
         "Each mode at its own place: 0 all in the middle, 100 fanned across the front in stereo and round the ring "
         "in surround. Default = 50"},
        {"Level", "dB", -60, 12, -6, {}, {},
         "0 dB is about -12 dBFS RMS for the default strike and the default bow, breath and scrape (Pressure 50); "
         "every body bows at that level, a speaking jet sits higher. Soft-limited above 0 dBFS. -60 to 12 dB. "
         "Default = -6"},
        {"Format", I, "", 0, 4, 1, "The field rendered, folded to the project's format. Default = Stereo",
         {"Mono", "Stereo", "Quad", "5.1", "7.1"}},
        {"LFE Level", "%", 0, 100, 0, {}, {}, "Send to the .1 channel (5.1 and 7.1 only). Default = 0"},
        {"LFE Cut", "Hz", 40, 200, 80, {}, {}, "Low-pass on that send. 40 to 200 Hz. Default = 80"},
    };
    ASSERT_EQ(rows.size(), 26u);
    for (std::size_t i = 0; i < rows.size(); ++i) expectParam(*d.paramdesc[i], rows[i]);
}

TEST_F(ModalTest, ClampsAndShowsValues) {
    expectDisplays({
        {"Body", 8, "String"},         {"Tune", 220, "220.0 Hz"},    {"Tune", 999.9f, "999.9 Hz"},
        {"Tune", 1000, "1.00 kHz"},    {"Tune", 4000, "4.00 kHz"},   {"Scale", 6, "Pentatonic"},
        {"Key", 1, "C#"},              {"Glide", 50, "50 ms"},       {"Voices", 3, "4"},
        {"Chord", 6, "Harmonics"},     {"Detune", 0.25f, "0.25 st"}, {"Inharmonic", 25, "+25 %"},
        {"Inharmonic", -100, "-100 %"}, {"Inharmonic", 0, "+0 %"},   {"Decay", 8, "8.00 s"},
        {"Decay", 0.05f, "0.05 s"},    {"Decay", 10, "10.0 s"},      {"Damping", 40, "40 %"},
        {"Exciter", 2, "Breath"},      {"Trigger", 1, "1.00"},       {"Clock", 0.5f, "0.500 Hz"},
        {"Clock", 2, "2.00 Hz"},       {"Gate", 0.5f, "0.50"},       {"Attack", 800, "800 ms"},
        {"Spread", 50, "50 %"},        {"Level", -6, "-6.0 dB"},     {"Format", 4, "7.1"},
        {"LFE Level", 0, "0 %"},       {"LFE Cut", 80, "80 Hz"},
    });

    // Ints clamp to their names, floats to their ranges; a NaN is not stored.
    int body = -1;
    setInt("Body", 12);
    ASSERT_EQ(inst->getInt(param("Body"), &body), FMOD_OK);
    EXPECT_EQ(body, 9);
    setInt("Body", -1);
    ASSERT_EQ(inst->getInt(param("Body"), &body), FMOD_OK);
    EXPECT_EQ(body, 0);
    set("Tune", 5000.0f);
    EXPECT_EQ(display("Tune"), "4.00 kHz");
    set("Tune", std::nanf(""));
    EXPECT_EQ(display("Tune"), "4.00 kHz");

    // Each parameter answers only through its own kind.
    EXPECT_EQ(inst->setFloat(param("Body"), 1.0f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setFloat(26, 1.0f), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setInt(param("Tune"), 1), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(inst->setBool(0, true), FMOD_ERR_INVALID_PARAM);
    FMOD_BOOL flag = 1;
    EXPECT_EQ(inst->getBool(0, &flag), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(flag, 0);
}

// ---- Strikes ------------------------------------------------------------------------------------------

TEST_F(ModalTest, FreshInstanceStrikesOnItsFirstFrame) {
    // The strike lands on frame 0; its modes answer from frame 1 (the output is the quadrature state).
    const std::vector<float> x = left(0.5);
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_NE(x[1], 0.0f);
    EXPECT_GT(levelAt(x, 0.0, 0.1), -30.0);

    // With a Trigger of 0 before the first block nothing strikes: the bodies sleep, silent to the last bit.
    fresh();
    set("Trigger", 0.0f);
    const std::vector<float> silent = inst->render(48000);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(ModalTest, EachTriggerEdgeStrikesOnce) {
    const float triggers[] = {0, 1, 1, 0, 1, 1};
    const unsigned block = 9600;  // 0.2 s: a 50 ms ring has long died by the next block
    std::vector<float> x;
    set("Decay", 0.05f);
    plainStrike();
    for (float t : triggers) {
        set("Trigger", t);
        const std::vector<float> b = left(block / kRate, block);
        x.insert(x.end(), b.begin(), b.end());
    }
    const std::vector<std::size_t> struck = onsets(x);
    ASSERT_EQ(struck.size(), 2u);
    EXPECT_EQ(struck[0], block);
    EXPECT_EQ(struck[1], 4 * block);

    // Bow, Breath and Scrape ignore the Trigger: the same output as with the Trigger held at 0.
    for (int exciter = 1; exciter < 4; ++exciter) {
        SCOPED_TRACE(kExciters[exciter]);
        std::vector<float> played;
        std::vector<float> held;
        for (int pass = 0; pass < 2; ++pass) {
            fresh();
            setInt("Exciter", exciter);
            set("Attack", 0.0f);
            std::vector<float>& out = pass == 0 ? played : held;
            for (float t : triggers) {
                set("Trigger", pass == 0 ? t : 0.0f);
                const std::vector<float> b = inst->render(2048, 2048);
                out.insert(out.end(), b.begin(), b.end());
            }
        }
        EXPECT_GT(rms(played), 1e-3);
        EXPECT_EQ(played, held);
    }

    // A closed Gate loses the edge: opening it later with the Trigger still up strikes nothing.
    fresh();
    set("Gate", 0.0f);
    std::vector<float> closed = inst->render(4800, 4800);
    set("Gate", 1.0f);
    const std::vector<float> opened = inst->render(48000);
    closed.insert(closed.end(), opened.begin(), opened.end());
    EXPECT_EQ(peak(closed), 0.0);
}

TEST_F(ModalTest, ClockStrikesAtItsRateAndVariationSwingsThePeriod) {
    set("Trigger", 0.0f);
    set("Decay", 0.05f);
    set("Clock", 2.0f);
    set("Variation", 0.0f);
    const std::vector<std::size_t> steady = onsets(left(2.2));
    ASSERT_EQ(steady.size(), 4u);
    for (std::size_t k = 0; k < steady.size(); ++k)
        EXPECT_NEAR(static_cast<double>(steady[k]), 24000.0 * static_cast<double>(k + 1), 48.0) << "strike " << k;

    fresh();
    set("Trigger", 0.0f);
    set("Decay", 0.05f);
    set("Clock", 2.0f);
    set("Variation", 100.0f);
    const std::vector<std::size_t> swung = onsets(left(6.0));
    ASSERT_GE(swung.size(), 8u);
    double shortest = 1e9;
    double longest = 0.0;
    for (std::size_t k = 1; k < swung.size(); ++k) {
        const double period = static_cast<double>(swung[k] - swung[k - 1]);
        shortest = std::min(shortest, period);
        longest = std::max(longest, period);
    }
    EXPECT_GE(shortest, 0.75 * 24000 - 48);
    EXPECT_LE(longest, 1.25 * 24000 + 48);
    EXPECT_GT(longest - shortest, 1000.0);

    // Strike with the Gate closed: the Clock wraps strike nothing.
    fresh();
    set("Clock", 20.0f);
    set("Gate", 0.0f);
    EXPECT_EQ(peak(inst->render(24000)), 0.0);
}

// ---- Bodies -------------------------------------------------------------------------------------------

TEST_F(ModalTest, EachBodyRingsAtItsModeRatios) {
    for (int body = 0; body < 10; ++body) {
        SCOPED_TRACE(kBodies[body]);
        const std::vector<double> ratios = modeRatios(body);
        const double top = *std::max_element(ratios.begin(), ratios.end());
        const double tune = std::min(1000.0, 12000.0 / top);
        fresh();
        plainStrike();
        setInt("Body", body);
        set("Tune", static_cast<float>(tune));
        set("Position", 0.0f);  // near the edge: every mode
        set("Brightness", 100.0f);
        set("Damping", 0.0f);
        set("Decay", 20.0f);
        set("Level", -12.0f);
        const std::vector<float> x = left(1.0);

        // Every mode sounds, at its ratio: the strongest frequency between its neighbours is its own.
        const std::vector<double> windowed = hann(x);
        std::vector<double> powers;
        for (std::size_t i = 0; i < ratios.size(); ++i) {
            const double f = ratios[i] * tune;
            double gap = f * 0.03;
            for (std::size_t j = 0; j < ratios.size(); ++j)
                if (j != i) gap = std::min(gap, std::fabs(ratios[j] - ratios[i]) * tune);
            double power = 0.0;
            EXPECT_NEAR(peakNear(windowed, f, gap / 2.0, &power), f, std::max(0.5, 0.001 * f)) << "mode " << i;
            powers.push_back(power);
        }
        const double loudest = *std::max_element(powers.begin(), powers.end());
        for (std::size_t i = 0; i < powers.size(); ++i) EXPECT_GT(powers[i], loudest * 1e-5) << "mode " << i;

        // And nothing else: every strong peak of the spectrum lies on one of the modes.
        const std::vector<double> spectrum = powerSpectrum(x, 4096);
        const double binHz = kRate / 4096.0;
        const double strongest = *std::max_element(spectrum.begin(), spectrum.end());
        for (std::size_t k = 2; k + 1 < spectrum.size(); ++k) {
            if (spectrum[k] < strongest * 1e-3 || spectrum[k] < spectrum[k - 1] || spectrum[k] < spectrum[k + 1])
                continue;
            const double f = static_cast<double>(k) * binHz;
            double nearest = 1e9;
            for (double r : ratios) nearest = std::min(nearest, std::fabs(r * tune - f));
            EXPECT_LT(nearest, binHz) << "a peak at " << f << " Hz";
        }
    }
}

TEST_F(ModalTest, DecaySetsTheRingTimeAndDampingShortensTheHighModes) {
    // Damping 0: every mode rings for Decay, 60 dB down after it. (A bar: no twin modes beating.)
    for (float decay : {0.5f, 2.0f}) {
        SCOPED_TRACE(decay);
        fresh();
        plainStrike();
        setInt("Body", 2);
        set("Damping", 0.0f);
        set("Decay", decay);
        const std::vector<float> x = left(0.2 + decay);
        EXPECT_NEAR(levelAt(x, 0.1) - levelAt(x, 0.1 + decay / 2.0), 30.0, 1.5);
    }

    // Damping 100 with Decay 8: the String's fourth mode rings for 8 x 4^-1.5 = 1 s, its pitch mode for 8 s.
    fresh();
    plainStrike();
    setInt("Body", 8);
    set("Tune", 200.0f);
    set("Damping", 100.0f);
    set("Decay", 8.0f);
    const std::vector<float> x = left(0.8);
    const std::vector<float> early = slice(x, 4800, 9600);
    const std::vector<float> late = slice(x, 28800, 33600);  // 0.5 s later
    EXPECT_NEAR(toDb(toneLevel(early, 800.0, kRate) / toneLevel(late, 800.0, kRate)), 30.0, 1.5);
    EXPECT_NEAR(toDb(toneLevel(early, 200.0, kRate) / toneLevel(late, 200.0, kRate)), 60.0 * 0.5 / 8.0, 1.0);

    // Decay acts on ringing modes: automated down, it chokes a ringing bell.
    fresh();
    plainStrike();
    setInt("Body", 1);
    set("Damping", 0.0f);
    set("Decay", 60.0f);
    const std::vector<float> ringing = left(0.2);
    set("Decay", 0.05f);
    const std::vector<float> choked = left(0.2);
    EXPECT_GT(toDb(rms(slice(ringing, 4800, 9600)) / rms(slice(choked, 4800, 9600))), 60.0);
}

TEST_F(ModalTest, BowAndJetSingThePitchMode) {
    for (int body = 0; body < 10; ++body) {
        for (const char* exciter : {"Bow", "Breath"}) {
            SCOPED_TRACE(std::string(kBodies[body]) + " " + exciter);
            fresh(FMOD_SPEAKERMODE_STEREO, {{"Body", kBodies[body]}, {"Exciter", exciter}, {"Pressure", "75"},
                                            {"Attack", "0"}, {"Spread", "0"}});
            const std::vector<double> spectrum = powerSpectrum(slice(left(1.5), 24000, 72000), 4096);
            const double binHz = kRate / 4096.0;
            std::size_t loudest = 8;
            for (std::size_t k = loudest; k < spectrum.size(); ++k)
                if (spectrum[k] > spectrum[loudest]) loudest = k;
            // The Risset has no mode at ratio 1: it sings its 2.00.
            const double pitch = body == 7 ? 440.0 : 220.0;
            EXPECT_NEAR(static_cast<double>(loudest) * binHz, pitch, binHz);
        }
    }
}

TEST_F(ModalTest, PitchGlidesSnapsAndBodyChangesRetuneTheRingingModes) {
    // A ringing string bends with the pitch: Glide 500 ms from 220 to 440 Hz is halfway (311 Hz) after 250 ms.
    plainStrike();
    setInt("Body", 8);
    set("Decay", 20.0f);
    set("Glide", 500.0f);
    left(0.1);
    set("Tune", 440.0f);
    const std::vector<float> gliding = left(0.6);
    const auto pitchAround = [&](double at) {
        const auto frame = [](double t) { return static_cast<std::size_t>(t * kRate); };
        return peakNear(hann(slice(gliding, frame(at - 0.025), frame(at + 0.025))), 330.0, 120.0);
    };
    EXPECT_NEAR(pitchAround(0.25), 220.0 * std::sqrt(2.0), 8.0);
    EXPECT_NEAR(pitchAround(0.55), 440.0, 4.0);

    // Scale snaps Tune to the nearest note in Key: 230 Hz plays A#3.
    fresh();
    plainStrike();
    setInt("Body", 8);
    setInt("Scale", 1);
    set("Tune", 230.0f);
    EXPECT_NEAR(peakNear(hann(left(0.5)), 230.0, 10.0), 233.08, 0.5);

    // A new Body retunes the ringing modes in place, without a new strike; modes the new set lacks die in 50 ms.
    fresh();
    plainStrike();
    setInt("Body", 8);
    set("Damping", 0.0f);
    set("Decay", 20.0f);
    set("Position", 0.0f);
    const std::vector<float> string = left(0.3);
    setInt("Body", 2);
    const std::vector<float> bar = left(0.3);
    const std::vector<float> before = slice(string, 9600, 14400);
    const std::vector<float> after = slice(bar, 9600, 14400);
    EXPECT_NEAR(toDb(toneLevel(after, 220.0, kRate) / toneLevel(before, 220.0, kRate)), 0.0, 1.0);
    EXPECT_GT(toDb(toneLevel(before, 8 * 220.0, kRate) / toneLevel(after, 8 * 220.0, kRate)), 60.0);
    EXPECT_GT(toneLevel(after, 2.756 * 220.0, kRate), 0.1 * toneLevel(before, 2 * 220.0, kRate));
    std::vector<float> whole = string;
    whole.insert(whole.end(), bar.begin(), bar.end());
    EXPECT_EQ(onsets(whole), std::vector<std::size_t>{0});
}

// ---- Placement and output -----------------------------------------------------------------------------

TEST_F(ModalTest, ModesKeepOffTheCentreSpeakerAndTheLfeTakesOnlyTheLowEnd) {
    // Spread 0 on stereo: every mode in the middle.
    fresh(FMOD_SPEAKERMODE_STEREO, {{"Spread", "0"}});
    const std::vector<float> stereo = inst->render(24000);
    EXPECT_EQ(channel(stereo, 2, 0), channel(stereo, 2, 1));

    // 5.1, fanned round the ring in four bodies: the front arc uses the front pair, never the centre.
    fresh(FMOD_SPEAKERMODE_5POINT1, {{"Format", "5.1"}, {"Spread", "100"}, {"Voices", "4"}});
    const std::vector<float> five = inst->render(24000);
    EXPECT_EQ(peak(channel(five, 6, 2)), 0.0);
    EXPECT_EQ(peak(channel(five, 6, 3)), 0.0);  // no LFE at LFE Level 0
    for (int c : {0, 1, 4, 5}) EXPECT_GT(rms(channel(five, 6, c)), 1e-3) << "channel " << c;

    // The LFE send: the pitch mode at 55 Hz passes, the modes above the cut hardly.
    fresh(FMOD_SPEAKERMODE_5POINT1, {{"Format", "5.1"}, {"LFE Level", "100"}, {"Tune", "55"}, {"Body", "String"},
                                     {"Position", "0"}, {"Brightness", "100"}, {"Variation", "0"}});
    const std::vector<float> lfe = slice(channel(inst->render(48000), 6, 3), 4800, 28800);
    EXPECT_GT(toneLevel(lfe, 55.0, kRate), 1e-3);
    EXPECT_GT(toDb(toneLevel(lfe, 55.0, kRate) / toneLevel(lfe, 440.0, kRate)), 40.0);
}

TEST_F(ModalTest, SilentBodiesSleepToExactZero) {
    // A short strike, and a bow whose gate closes: once the bodies have died away the output is exactly 0, in
    // every layout, the LFE send included.
    struct Case {
        const char* exciter;
        const char* format;
        FMOD_SPEAKERMODE mixer;
    };
    const Case cases[] = {{"Strike", "Stereo", FMOD_SPEAKERMODE_STEREO},
                          {"Bow", "7.1", FMOD_SPEAKERMODE_7POINT1},
                          {"Scrape", "5.1", FMOD_SPEAKERMODE_5POINT1},
                          {"Breath", "Mono", FMOD_SPEAKERMODE_MONO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exciter) + " " + c.format);
        fresh(c.mixer, {{"Exciter", c.exciter}, {"Format", c.format}, {"Decay", "0.05"}, {"LFE Level", "100"},
                        {"Voices", "4"}, {"Attack", "0"}, {"Release", "0"}});
        int channels = 0;
        const std::vector<float> playing = inst->render(24000, 1024, &channels);
        EXPECT_GT(rms(playing), 1e-3);
        set("Gate", 0.0f);
        // The bodies sleep within about half a second; the LFE send's low-passes take longer to flush their last
        // 1e-20 to zero.
        const std::vector<float> dying = inst->render(3 * 48000);
        const std::vector<float> asleep = inst->render(24000);
        EXPECT_GT(peak(dying), 0.0);
        EXPECT_TRUE(std::all_of(asleep.begin(), asleep.end(), [](float s) { return s == 0.0f; }));
    }
}

TEST_F(ModalTest, ExtremesStayFiniteBoundedAndDieAway) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    std::vector<Case> cases;
    for (const char* body : kBodies) {
        for (const char* pressure : {"0", "100"}) {
            cases.push_back({"bow", {{"Body", body}, {"Exciter", "Bow"}, {"Pressure", pressure}}});
        }
    }
    for (const char* exciter : kExciters) {
        for (const char* pressure : {"0", "100"}) {
            cases.push_back({"exciter", {{"Exciter", exciter}, {"Pressure", pressure}, {"Brightness", "100"},
                                         {"Variation", "100"}, {"Clock", "20"}, {"Tune", "4000"}, {"Body", "String"},
                                         {"Inharmonic", "100"}, {"Damping", "0"}}});
            cases.push_back({"exciter", {{"Exciter", exciter}, {"Pressure", pressure}, {"Brightness", "0"},
                                         {"Variation", "100"}, {"Tune", "20"}, {"Body", "Bell"},
                                         {"Inharmonic", "-100"}, {"Damping", "100"}, {"Position", "100"}}});
        }
    }
    for (const Case& c : cases) {
        std::string label = c.name;
        for (const auto& s : c.settings) label += std::string(" ") + s.first + "=" + s.second;
        SCOPED_TRACE(label);
        fresh(FMOD_SPEAKERMODE_STEREO, {{"Level", "12"}, {"Decay", "60"}, {"Voices", "4"}, {"Chord", "Harmonics"},
                                        {"Attack", "0"}, {"Detune", "1"}, {"Glide", "0"}});
        for (const auto& s : c.settings) ASSERT_TRUE(inst->setByText(s.first, s.second));
        const std::vector<float> loud = inst->render(36000);
        ASSERT_TRUE(allFinite(loud));
        EXPECT_LE(peak(loud), 2.0);  // soft-clipped: 1 + tanh never passes 2
        EXPECT_GT(rms(loud), 1e-3);
        // However hard they were driven, the bodies come back down and sleep once the gate closes.
        set("Gate", 0.0f);
        set("Release", 0.0f);
        set("Decay", 0.05f);
        inst->render(48000);
        const std::vector<float> after = inst->render(4800);
        EXPECT_EQ(peak(after), 0.0);
    }
}

// ---- Reset and determinism ----------------------------------------------------------------------------

TEST_F(ModalTest, ResetPlaysExactlyAsANewInstance) {
    // The placements of the first run are forgotten too: the restrike is heard at its places at once, not
    // crossfaded in from nowhere.
    for (const char* exciter : {"Strike", "Bow"}) {
        SCOPED_TRACE(exciter);
        const std::initializer_list<std::pair<const char*, const char*>> settings = {
            {"Exciter", exciter}, {"Body", "Bell"}, {"Format", "Quad"}, {"Spread", "80"},
            {"Voices", "2"},      {"Attack", "0"},  {"Variation", "60"}};
        fresh(FMOD_SPEAKERMODE_QUAD, settings);
        inst->render(30000);
        set("Tune", 330.0f);
        inst->render(5000);
        set("Tune", 220.0f);
        ASSERT_EQ(inst->reset(), FMOD_OK);
        const std::vector<float> afterReset = inst->render(12000, 512);

        fresh(FMOD_SPEAKERMODE_QUAD, settings);
        const std::vector<float> created = inst->render(12000, 512);
        EXPECT_GT(rms(created), 1e-3);
        EXPECT_EQ(afterReset, created);
    }
}

}  // namespace

namespace {

// Asleep behind a closed gate (or an open one with nothing to strike) the Modal rests: the Clock with its drawn
// periods, the pitch's glide, a missed Trigger edge and the modes' places move without a render, and every
// script must sound, sample for sample, as an instance that rendered every silent block.
TEST(ModalRest, WakesAsIfItRan) {
    using Script = std::vector<ScriptStep>;
    const ScriptStep strike{{{"Decay", "0.3"}}, 1.0};
    const ScriptStep close{{{"Gate", "0"}}, 1.0};
    const ScriptStep retrigger{{{"Gate", "1"}, {"Trigger", "0"}}, 0.05};
    const ScriptStep strikeAgain{{{"Trigger", "1"}}, 1.0};
    const std::vector<std::pair<const char*, Script>> scripts = {
        {"an edge missed behind the gate", {{{{"Gate", "0"}, {"Decay", "0.3"}}, 0.5}, {{{"Gate", "1"}}, 0.5},
                                            retrigger, strikeAgain}},
        {"the Clock's drawn periods",
         {{{{"Decay", "0.3"}, {"Clock", "3"}, {"Variation", "60"}}, 1.0}, close, {{}, 1.3}, {{{"Gate", "1"}}, 1.5}}},
        {"glide and body",
         {strike, close, {{{"Glide", "2000"}, {"Tune", "330"}, {"Body", "String"}, {"Voices", "3"}}, 1.5}, retrigger,
          strikeAgain}},
        // Spread glides over 40 ms: the strike lands while it moves.
        {"struck as Spread glides",
         {strike, {{{"Gate", "0"}, {"Trigger", "0"}}, 1.0}, {{{"Spread", "90"}}, 0.02},
          {{{"Gate", "1"}, {"Trigger", "1"}}, 1.0}}},
        {"a new layout", {strike, close, {{{"Format", "5.1"}, {"LFE Level", "100"}}, 1.0}, retrigger, strikeAgain}},
        {"a bow", {{{{"Decay", "0.3"}, {"Exciter", "Bow"}, {"Release", "100"}, {"Variation", "60"}}, 1.0}, close,
                   {{}, 1.0}, {{{"Gate", "1"}}, 1.0}}},
        // The bow's fade outlasts the struck body's ring: taken up again, the bow starts from where it has faded.
        {"a bow put down as it fades",
         {{{{"Decay", "0.3"}, {"Exciter", "Bow"}}, 1.0}, {{{"Gate", "0"}, {"Release", "5000"}, {"Exciter", "Strike"}}, 1.5},
          {{{"Exciter", "Bow"}}, 1.0}}},
        {"open, nothing to strike", {strike, {{}, 1.0}, {{{"Trigger", "0"}}, 0.3}, strikeAgain}},
        {"reopened while it rings", {{{{"Decay", "0.3"}, {"Clock", "2"}}, 0.7}, {{{"Gate", "0"}}, 0.1},
                                     {{{"Gate", "1"}}, 1.0}}},
    };
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        // Blocks that are not a whole number of control updates move the updates' rhythm on as they rest.
        const std::vector<float> out = expectWakesAsIfItRan("modal", script, 48000, 500);
        EXPECT_GT(peak(slice(out, out.size() - 2 * static_cast<std::size_t>(0.9 * kRate), out.size())), 0.01);
    }
    // In a 5.1 mix the send's low-passes ring on after the bodies have gone to sleep, and must be heard out.
    SCOPED_TRACE("the send rings out");
    expectWakesAsIfItRan("modal", {{{{"Decay", "0.3"}, {"Format", "5.1"}, {"LFE Level", "100"}}, 1.5}, retrigger,
                                   strikeAgain},
                         48000, 500, FMOD_SPEAKERMODE_5POINT1);
}

}  // namespace
