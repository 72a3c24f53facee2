// Automation as a sound designer does it: a steady signal, one control stepped at a block boundary. A control
// that moves must glide: the largest sample-to-sample step at the change stays within twice the largest step
// of the steady signal on either side, and the level never strays more than 1 dB outside the range of the two
// steady levels. Gate fades cut short carry on from where they stand.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "automation_support.h"

namespace {

using namespace zel::test::automation;

// Steady at `from`, the step at a block boundary, steady again at `to`. Window levels of a noisy signal
// scatter, so the allowed range is that of the steady windows on both sides, widened by 1 dB.
TEST(Automation, ContinuousControlsGlideWithoutClicksOrLevelJumps) {
    const std::vector<StepCase> cases = {
        {"saturator", "Drive", 0, 48, Signal::Sine200, {}},
        {"saturator", "Drive", 0, 24, Signal::Sine200, {}},
        {"saturator", "Drive", 48, 0, Signal::Sine200, {}},
        {"saturator", "Sag", 0, 100, Signal::Sine200, {}},
        // At its fastest Attack the compressor follows its gain computer within a few samples, so a threshold,
        // ratio or knee that jumped stepped the gain (steps 18, 15 and 2.2 times the signal's).
        {"bus_compressor", "Threshold", -18, -60, Signal::Sine200, {{"Attack", 0.1f}}},
        {"bus_compressor", "Ratio", 1, 20, Signal::Sine200, {{"Attack", 0.1f}, {"Threshold", -40}}},
        {"bus_compressor", "Knee", 0, 24, Signal::Sine200, {{"Attack", 0.1f}, {"Threshold", -12}, {"Ratio", 20}}},
        {"analogue_filter", "Env Amount", -48, 48, Signal::LowSines, {}},
        {"analogue_filter", "LFO Depth", 0, 60, Signal::LowSines, {}},
        // Drive gains the signal into the filter and the output is compensated, so filters that held the driven
        // level while the gain glided to another gave it back out of proportion, the more so the shorter the glide:
        // Clean from 36 dB to 0 stepped 184 times the signal's with a blip of 16 dB in HP 12 at blocks of 256 (22
        // times and 3 dB at 1024), 2200 times and 32 dB in HP 24; from 0 to 36, 171 times and 6 dB.
        {"analogue_filter", "Drive", 36, 0, Signal::Sine200, kCleanHp12, 0, FMOD_SPEAKERMODE_STEREO, 0, 256},
        {"analogue_filter", "Drive", 36, 0, Signal::Sine200, kCleanHp12},
        {"analogue_filter", "Drive", 0, 36, Signal::Sine200, kCleanHp12, 0, FMOD_SPEAKERMODE_STEREO, 0, 256},
        {"analogue_filter", "Drive", 0, 36, Signal::Sine200, kCleanHp12},
        {"analogue_filter", "Drive", 36, 0, Signal::Sine200, kCleanLp12, 0, FMOD_SPEAKERMODE_STEREO, 0, 256},
        {"analogue_filter", "Drive", 36, 0, Signal::Sine200, kCleanLp12},
        {"analogue_filter", "Drive", 36, 0, Signal::Sine200, {{"Character", 0}, {"Mode", 4}}, 0,  // HP 24
         FMOD_SPEAKERMODE_STEREO, 0, 256},
        {"granular_sampler", "Tone", 200, 20000, Signal::Pink, {{"Jitter", 0}, {"Spray", 0}}},
        {"granular_sampler", "Tone", 500, 5000, Signal::Pink, {{"Jitter", 0}, {"Spray", 0}}},
        {"noise", "High Cut", 500, 20000, Signal::Pink, {}},
        {"noise", "Low Cut", 2000, 20, Signal::Pink, {}},
        {"noise", "Tilt", -12, 12, Signal::Pink, {}},
        {"noise", "Texture Tilt", -12, 12, Signal::Pink, {{"Texture", 1}, {"Texture Amount", 100}}},
        // The loop's low-pass, heard one delay after the change, wet only (a dense, centred cloud of long grains,
        // so the level holds still).
        {"granular_delay", "Damping", 200, 20000, Signal::LowSines,
         {{"Time", 5}, {"Time Spray", 0}, {"Feedback", 30}, {"Density", 100}, {"Grain Size", 200}, {"Spread", 0},
          {"Mix", 100}}},
        // A sine pulsaret at full duty: Tone leaving its top switches the low-pass into the running train.
        {"pulsar", "Tone", 20000, 10000, Signal::Pink, {{"Fundamental", 100}, {"Formant", 100}, {"Attack", 0}}},
        // Six voices join ("2" to "8"): the tone reached their silent resonators at once and pinged them at every
        // overtone (steps 3.6 times the signal's); they ring up with it instead.
        {"resonator_bank", "Voices", 1, 7, Signal::Sine200, {{"Mix", 100}}},
        // Comb+'s loop damping stepped once a block (steps 2 to 2.1 times).
        {"resonator_bank", "Damping", 2000, 8000, Signal::Sine200, {{"Mix", 100}}},
        // The all-pass lengths moved under the sound while it rang in them: a swell of 4 dB and dips of 5 under
        // the steady level, for most of half a second (the right side's, longer, swelled 7 dB).
        {"shift_echo", "Diffuse", 50, 55, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        // One held sine note through the resonant low-pass: stepped, or swept by hand block by block over the
        // whole range above the note, the cutoff must glide rather than jump.
        {"sequence", "Cutoff", 300, 3000, Signal::Pink, kHeldSine},
        {"sequence", "Cutoff", 300, 20000, Signal::Pink, kHeldSine, 20},
        // Strong wind whistling: the whistles' level compensation jumped five times at once while their Q 25 bands
        // still rang at 4000 Hz: 4.5 to 5.2 dB above the loudest steady window for tens of milliseconds.
        {"wind", "Whistle Tone", 4000, 150, Signal::Pink, {{"Intensity", 100}, {"Whistle", 100}}},
        // The Reverb, wet only. Low Cut at 20 Hz switched its high-pass out of the loop at once; Decay, Damping and
        // Size moved the line gains, the damping and the input diffusers' lengths once a block; Pre Delay swept its
        // read 80 ms within one block (a zip); Hold set the line gains to 1 and the balance in at once. The steady
        // sine or pair of sines is the one that shows each (a sine's level through the loops swings as Decay or
        // Damping reshape them, by several dB at Decay 3 s, so Damping's wide move is heard at Decay 1 s).
        {"reverb", "Low Cut", 200, 20, Signal::LowSines, {{"Mix", 100}}},
        {"reverb", "Low Cut", 60, 20, Signal::LowSines, {{"Mix", 100}}},
        {"reverb", "Decay", 1, 5, Signal::LowSines, {{"Mix", 100}, {"Algorithm", 0}}},  // Plate
        {"reverb", "Damping", 2000, 8000, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Damping", 500, 20000, Signal::Sine200, {{"Mix", 100}, {"Decay", 1}}},
        {"reverb", "Size", 50, 70, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Pre Delay", 20, 100, Signal::Sine200, {{"Mix", 100}, {"Algorithm", 6}}},  // Tuned
        {"reverb", "Hold", 0, 1, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Hold", 1, 0, Signal::Sine200, {{"Mix", 100}}},
        // Filter Env opened the held note's resonant low-pass from 300 Hz by four octaves at once (steps 3.3 times
        // the note's).
        {"sequence", "Filter Env", 0, 100, Signal::Pink, with(kHeldSine, "Cutoff", 300)},
        // The Drawn window was redrawn under every pulsaret in flight (steps 13.6 times the train's).
        {"pulsar", "Win Pt 3", 100, 0, Signal::Pink, with(kFullDuty, "Window", 12)},  // Drawn
        // Longer pulsarets start with the slow rise of their window where the short ones had ended: the train
        // dipped 4.3 dB (2.1 dB from 1 to 2 cycles) while the overlap rebuilt.
        {"pulsar", "Cycles", 2, 4, Signal::Pink, kFullDuty},
        // Wave Skew swept over a single block ran the cycle's read position back so fast that the train lost
        // 3.5 dB on the way.
        {"pulsar", "Wave Skew", -100, 100, Signal::Pink, kFullDuty},
        // The LFE send of a 40 Hz train in 5.1: its cutoff dropped at once, the two low-passes rang out of step
        // with the train and the send dipped 7.2 dB.
        {"pulsar", "LFE Cut", 200, 40, Signal::Pink,
         {{"Fundamental", 40}, {"Formant", 40}, {"Attack", 0}, {"Format", 3}, {"LFE Level", 100}}, 0,
         FMOD_SPEAKERMODE_5POINT1, 3},
        // A low cut that glided down to its bottom dropped out at once, and with it its phase shift of the bass
        // (steps 6 and 4 times the signal's): the wet high-pass of the Resonator Bank (Flange+, whose output is the
        // sine itself) and the loop's of the Shift Echo.
        {"resonator_bank", "Low Cut", 2000, 20, Signal::Sine200, {{"Mode", 2}, {"Mix", 100}}},
        {"shift_echo", "Low Cut", 2000, 20, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        // The Formant's output is scaled by its bandwidth, which was set only every 16 samples: Resonance falling to
        // 0 doubles it over the last 64 (steps 7.5 times the signal's).
        {"resonator_bank", "Resonance", 60, 0, Signal::Sine200, {{"Mode", 6}, {"Mix", 100}}},
        // Under Wobble the loop's read moves all the time, and the new all-passes, run over the loop's history from
        // one fixed point, met it out of step: steps 4 to 10 times the signal's and dips of 10 to 20 dB.
        {"shift_echo", "Diffuse", 0, 25, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}, {"Wobble", 50}}},
        {"shift_echo", "Diffuse", 50, 55, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}, {"Wobble", 100}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + std::to_string(c.from) + " to " +
                     std::to_string(c.to) + ", blocks of " + std::to_string(c.block));
        zel::host::Tracker::get().reset();
        Player p;
        if (!p.lib.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) continue;  // not built in this configuration
        ASSERT_TRUE(p.open(c.plugin, c.mix));
        p.listen = c.listen;
        p.source = c.source;
        p.block = c.block;
        if (std::string(c.plugin) == "granular_sampler") dropTone(p);
        for (const auto& s : c.settings) p.set(s.first, s.second);
        p.set(c.control, c.from);
        const std::vector<float> before = p.play(48);  // about a second to settle
        std::vector<float> after;
        for (int b = 1; b <= c.sweepBlocks; ++b) {
            p.set(c.control, c.from + (c.to - c.from) * static_cast<float>(b) / static_cast<float>(c.sweepBlocks));
            const std::vector<float> block = p.play(1);
            after.insert(after.end(), block.begin(), block.end());
        }
        p.set(c.control, c.to);
        const std::vector<float> rest = p.play(48);
        after.insert(after.end(), rest.begin(), rest.end());
        const std::size_t moved = static_cast<std::size_t>(c.sweepBlocks) * kBlock;  // the sweep's length

        const std::size_t window = 480;  // 10 ms
        const std::vector<float> steadyBefore = slice(before, 24 * kBlock, before.size());
        const std::vector<float> steadyAfter = slice(after, moved + 24 * kBlock, after.size());
        const double steadyStep =
            std::max(largestStep(steadyBefore, 0, steadyBefore.size()), largestStep(steadyAfter, 0, steadyAfter.size()));
        // The change and what follows it while things settle: the last samples before it and 100 ms after (after
        // the sweep's end).
        std::vector<float> around = slice(before, before.size() - 64, before.size());
        around.insert(around.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(moved + 4800));
        EXPECT_LE(largestStep(around, 0, around.size()), 2.0 * steadyStep);

        std::vector<double> steady = windowLevels(steadyBefore, window);
        const std::vector<double> later = windowLevels(steadyAfter, window);
        steady.insert(steady.end(), later.begin(), later.end());
        // The Granular Delay's cloud is drawn afresh for every instance (its seed is the instance's address), and
        // while its loop filter opens, the grains meet the feedback turning in phase against the input at random
        // places: about one run in fifty dipped a window up to 1.7 dB under the steady range. Its rows get 2 dB.
        const double slack = std::string(c.plugin) == "granular_delay" ? 2.0 : 1.0;
        const double lo = *std::min_element(steady.begin(), steady.end()) - slack;
        const double hi = *std::max_element(steady.begin(), steady.end()) + slack;
        for (double level : windowLevels(slice(after, 0, moved + 24 * kBlock), window)) {
            EXPECT_GE(level, lo);
            EXPECT_LE(level, hi);
        }
        p.inst->release();
        p.inst.reset();
        EXPECT_EQ(zel::host::Tracker::get().report(), "");
    }
}

// Mean power of consecutive windows of `window` frames, added into `sum` (one entry per window) with `weight`.
void addWindowPowers(const std::vector<float>& x, std::size_t window, double weight, std::vector<double>& sum) {
    for (std::size_t w = 0; w < sum.size() && (w + 1) * window <= x.size(); ++w) {
        double power = 0.0;
        for (std::size_t i = w * window; i < (w + 1) * window; ++i) power += static_cast<double>(x[i]) * x[i];
        sum[w] += power / static_cast<double>(window) * weight;
    }
}

double largestLevelStep(const std::vector<double>& levels, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from + 1; i < to; ++i) s = std::max(s, std::fabs(levels[i] - levels[i - 1]));
    return s;
}

// Generators whose own random texture moves one render's level from one 10 ms window to the next by several dB
// (the Rain's drops fall at random, loud and soft, and under cover they sound unmuffled overhead): neither a
// sample step nor one render's windows show a level that steps at the change. These rows average the windows'
// power over eight renders, each changed at another point of its random stream, and hold the table's rules on
// that level: from the last steady window through the 100 ms after the change it moves from window to window
// by at most twice as much as it does while steady, and it stays within the steady levels' range widened by
// 1 dB. Both sides.
// - Rain, Shelter: the cover's gains and its muffling were held per chunk, so going from open sky to full cover
//   dropped the rain by 12 dB (these settings; 7 dB at the defaults) and cut its top to 700 Hz within one
//   256-frame chunk: window steps 4.2 and 4.0 times the steady ones.
TEST(Automation, TexturedGeneratorsMoveWithoutLevelSteps) {
    const std::vector<StepCase> cases = {
        // The outside loud and bright: the bed and shower full, no drips.
        {"rain", "Shelter", 0, 100, Signal::Pink,
         {{"Intensity", 100}, {"Drips", 0}, {"Bed", 100}, {"Shower", 100}, {"Brightness", 12000}}},
    };
    constexpr int kRenders = 8;
    const std::size_t window = 480;  // 10 ms
    const std::size_t settled = 24 * kBlock / window;  // the windows of half a second
    for (const StepCase& c : cases)
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + std::to_string(c.from) + " to " +
                         std::to_string(c.to) + ", channel " + std::to_string(side));
            {
                Library probe;
                if (!probe.openPlugin(ZEL_PLUGIN_DIR, c.plugin)) continue;  // not built in this configuration
            }
            std::vector<double> before(settled, 0.0);     // the half second before the change
            std::vector<double> after(2 * settled, 0.0);  // a second from the change on
            for (int r = 0; r < kRenders; ++r) {
                Player p;
                ASSERT_TRUE(p.open(c.plugin));
                p.listen = side;
                for (const auto& s : c.settings) p.set(s.first, s.second);
                p.set(c.control, c.from);
                p.play(24 + 7 * r);  // each render changes at another point of its stream
                const std::vector<float> last = p.play(24);
                addWindowPowers(slice(last, last.size() - settled * window, last.size()), window, 1.0 / kRenders,
                                before);
                p.set(c.control, c.to);
                addWindowPowers(p.play(48), window, 1.0 / kRenders, after);
            }
            std::vector<double> levels;  // before, then after
            for (double power : before) levels.push_back(10.0 * std::log10(std::max(power, 1e-24)));
            for (double power : after) levels.push_back(10.0 * std::log10(std::max(power, 1e-24)));
            const std::size_t change = settled;
            const double steadyStep = std::max(largestLevelStep(levels, 0, change),
                                               largestLevelStep(levels, change + settled, levels.size()));
            EXPECT_LE(largestLevelStep(levels, change - 1, change + 10), 2.0 * steadyStep);

            std::vector<double> steady(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(change));
            steady.insert(steady.end(), levels.begin() + static_cast<std::ptrdiff_t>(change + settled), levels.end());
            const double lo = *std::min_element(steady.begin(), steady.end()) - 1.0;
            const double hi = *std::max_element(steady.begin(), steady.end()) + 1.0;
            for (std::size_t i = change; i < change + settled; ++i) {
                EXPECT_GE(levels[i], lo);
                EXPECT_LE(levels[i], hi);
            }
        }
}

// Each case on both channels: a second at `from` (and `lead` frames more), the control stepped to `to` at a block
// boundary, a second more. The largest step from just before the change through the 43 ms after it stays within
// twice the largest step of the settled sound on either side.
void expectNoStepAtTheChange(const std::vector<StepCase>& cases, std::size_t lead = 0) {
    for (const StepCase& c : cases)
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(c.plugin) + " " + c.control + " " + std::to_string(c.from) + " to " +
                         std::to_string(c.to) + ", channel " + std::to_string(side));
            Player p;
            if (!openCase(p, c, side)) continue;
            p.set(c.control, c.from);
            const std::vector<float> before = p.play(48, lead);
            p.set(c.control, c.to);
            const std::vector<float> after = p.play(48);
            // The Reverb's network answers a change over its passes, so its rows are held over the whole second after.
            const std::size_t span = std::string(c.plugin) == "reverb" ? after.size() : 2 * kBlock;
            EXPECT_LE(stepOverSteady(before, before, after, span), 2.0);
        }
}

// Controls that move delay reads or tune resonances: a read point or a resonator's coefficients that jump click,
// so these glide (or, where a switch takes something out of the loop, crossfade). Only the steps are held: while
// they move, the level of a steady sine may change, which is their sound. Both sides, as they differ in places.
// - Shift Echo, Diffuse: all-pass lengths jumped once per block and the all-passes switched in and out at 0, with
//   steps 4.5 to 15 times the signal's (wet only and without feedback, so the echo is the sine through the
//   all-passes alone; the right side's all-passes are longer than the left's).
// - Reverb, Motion: the depth that swings the lines' reads jumped (4.6 times); Tuned's Tune jumped its combs'
//   lengths (4 to 6.6 times). Blur at 0 took the blur all-passes (and their delay) out of the loop at once (35
//   times), and Blur, Decay and Shift changed the loop's coefficients and gains once a block, Shift at 0 switching
//   the shimmer's frequency shifter in at once (2.2 to 8 times). These reshape a network that holds seconds of
//   sound, so a steady sine's level swings while the loop settles whatever the speed of the change; its steps are
//   held over the whole second after the change, where the network answers it (Blur 30 to 0, fading the all-passes
//   out over 20 ms, took 6 to 15 ms out of four lines almost at once, and the reshaped network stepped 2.3 and 2.8
//   times the steady signal's 140 to 240 ms later).
// - Granular Delay, Feedback to and from 100: at 100 the loop holds the power of its grain sum rather than its
//   in-phase amplitude, a scale 3 to 6 times larger in a dense cloud; switched at once as Feedback leaves 100, the
//   loop's content fell by that much in one sample (steps 2 to 36 times the signal's, by the instance's random
//   stream). At 100 a loop fed without pause builds up into its soft clip, which is its sound.
// - Resonator Bank, the modal kinds: their bands were set once per block, so a gliding Frequency or Fine, or the
//   LFO, stepped them every block (3 to 15 times under a sweep of Frequency or Fine); voices that stopped
//   sounding when Voices was lowered stopped at once (4.5 times).
TEST(Automation, ControlsThatMoveReadsOrTuningGlideWithoutClicks) {
    const std::vector<StepCase> cases = {
        {"shift_echo", "Diffuse", 20, 80, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 50, 55, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 0, 5, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 0, 100, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 100, 0, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"shift_echo", "Diffuse", 50, 0, Signal::Sine200, {{"Feedback", 0}, {"Mix", 100}}},
        {"reverb", "Motion", 20, 90, Signal::Sine200, {}},
        {"reverb", "Motion", 100, 0, Signal::Sine200, {{"Algorithm", 3}}},  // Bloom
        {"reverb", "Tune", 110, 218, Signal::Sine200, {{"Algorithm", 6}}},  // Tuned
        {"reverb", "Tune", 110, 1800, Signal::Sine200, {{"Algorithm", 6}}},
        {"reverb", "Blur", 30, 0, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Blur", 0, 30, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Blur", 30, 60, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Decay", 3, 1, Signal::Sine200, {{"Mix", 100}}},
        {"reverb", "Shift", 0, 5, Signal::Sine200, {{"Mix", 100}, {"Algorithm", 2}}},  // Shimmer
        {"resonator_bank", "Frequency", 220, 500, Signal::Sine200, {{"Mode", 7}}},  // Bell
        {"resonator_bank", "Fine", 0, 9.6f, Signal::Sine200, {{"Mode", 10}}},       // Plate
        {"resonator_bank", "Voices", 3, 1, Signal::Sine200, {}},  // "4" to "2": two leave
        {"granular_delay", "Feedback", 90, 100, Signal::Sine200,
         {{"Time", 5}, {"Time Spray", 0}, {"Density", 100}, {"Grain Size", 200}, {"Spread", 0}, {"Mix", 100}}},
        {"granular_delay", "Feedback", 100, 90, Signal::Sine200,
         {{"Time", 20}, {"Time Spray", 30}, {"Density", 100}, {"Grain Size", 200}, {"Spread", 0}, {"Mix", 100}}},
    };
    expectNoStepAtTheChange(cases);
}

// The quickest gate fades and a fade-in cut short: an instrument's Attack cut while its fade-in is under way
// carries on from the level reached at the new slope, and no gate fade completes in one sample (an Attack of 0
// is a 2 ms rise, a Release of 0 a 5 ms fall, as the Operator's). Cut from 10000 ms to 0 a second into the fade,
// the Vowel, the Risset and the Sequence's held note jumped from 20 dB under full to full in one sample (steps 5
// to 18 times the steady sound's); a cut from 4000 to 500 ms re-slopes, and always did. The gate closed with
// Release 0 cut the sound in one sample (steps 5 to 15 times).
TEST(Automation, GateFadesCutShortOrAtTheirQuickestNeverJump) {
    const std::vector<std::pair<const char*, float>> cleanChoir = {{"Breath", 0}, {"Effort", 0}, {"Air", 0}};
    const std::vector<std::pair<const char*, float>> heldSine = with(kHeldSine, "Attack", 100);
    const std::vector<StepCase> cases = {
        {"vowel", "Attack", 10000, 0, Signal::Pink, cleanChoir},
        {"vowel", "Attack", 4000, 500, Signal::Pink, cleanChoir},
        {"vowel", "Gate", 1, 0, Signal::Pink, with(with(cleanChoir, "Attack", 100), "Release", 0)},
        {"risset", "Attack", 10000, 0, Signal::Pink, {}},
        {"risset", "Attack", 4000, 500, Signal::Pink, {}},
        {"risset", "Gate", 1, 0, Signal::Pink, {{"Attack", 100}, {"Release", 0}}},
        {"sequence", "Attack", 10000, 0, Signal::Pink, heldSine},
        {"sequence", "Attack", 4000, 500, Signal::Pink, heldSine},
        {"sequence", "Gate", 1, 0, Signal::Pink, with(heldSine, "Release", 0)},
        // The Pulsar's change lands in the middle of a pulsaret, where the sine under its window runs near full:
        // its Attack cut to 0 stepped 43 times the steady sound's, its gate closed at Release 0 49 times.
        {"pulsar", "Attack", 10000, 0, Signal::Pink, kFullDuty},
        {"pulsar", "Attack", 10000, 0, Signal::Pink, kFullDuty, 0, FMOD_SPEAKERMODE_STEREO, 0, 256},
        {"pulsar", "Gate", 1, 0, Signal::Pink, with(kFullDuty, "Release", 0)},
        {"pulsar", "Gate", 1, 0, Signal::Pink, with(kFullDuty, "Release", 0), 0, FMOD_SPEAKERMODE_STEREO, 0, 256},
    };
    expectNoStepAtTheChange(cases, 140);  // the change lands near a crest of the choir's wave
}

}  // namespace
