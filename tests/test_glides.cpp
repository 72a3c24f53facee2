// The glide machinery directly: the domains a parameter glides in, how long a glide takes, how a glide is read back
// in the parameter's own units, and what the compile-time check on the rows accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zel_fmod_plugin.h"

namespace {

TEST(Glides, DomainsAndLengths) {
    enum { kHz, kCount, kDb, kAmount, kN };
    constexpr zel::Param rows[] = {
        zel::floatParam("Hz", "Hz", {20.0f, 20000.0f, 1000.0f}, "%.0f", "a").glides(zel::GlideIn::log2),
        zel::floatParam("Count", "", {0.0f, 8.0f, 0.0f}, "%.0f", "d").switched(),
        zel::floatParam("Db", "dB", {-80.0f, 0.0f, 0.0f}, "%.0f", "b").glides(zel::GlideIn::gain),
        zel::floatParam("Amount", "", {0.0f, 10.0f, 0.0f}, "%.0f", "c").glides(zel::GlideIn::value, 10.0f),
    };
    zel::Snapshot<kN> s{};
    s.f[kHz] = 1000.0f;
    s.f[kCount] = 5.0f;
    s.f[kDb] = -6.0f;
    s.f[kAmount] = 1.0f;
    zel::Glides<kN> g;
    g.bind(rows);
    EXPECT_EQ(std::vector<int>(g.begin(), g.end()), (std::vector<int>{kHz, kDb, kAmount}));
    g.snap(rows, s);
    EXPECT_EQ(g[kCount].current, 0.0f);  // a row that switches has no glide to move
    EXPECT_FLOAT_EQ(g[kHz].current, std::log2(1000.0f));
    EXPECT_FLOAT_EQ(g[kDb].current, std::pow(10.0f, -0.3f));
    EXPECT_EQ(g[kAmount].current, 1.0f);

    // At the bottom of the fader the gain is exactly 0; a glide shorter than the block takes the block.
    s.f[kDb] = -80.0f;
    s.f[kAmount] = 3.0f;
    g.aim(rows, s, 64, 48000.0f);
    EXPECT_EQ(g[kDb].target, 0.0f);
    EXPECT_EQ(g[kDb].remaining, 64);
    EXPECT_EQ(g[kAmount].remaining, 480);  // 10 ms at 48 kHz
    // Aimed again at the same value while it moves, it goes on as it was.
    for (int i = 0; i < 64; ++i) g[kAmount].next();
    g.aim(rows, s, 64, 48000.0f);
    EXPECT_EQ(g[kAmount].remaining, 480 - 64);
}

// A frequency read back from its log2 glide: exactly as set once the glide has settled there (whatever log2 and
// exp2 round to), the glide's own value on the way.
TEST(Glides, FrequencyReadBackFromLog2) {
    enum { kHz, kN };
    constexpr zel::Param rows[] = {
        zel::floatParam("Hz", "Hz", {20.0f, 20000.0f, 1000.0f}, "%.0f", "a").glides(zel::GlideIn::log2)};
    zel::Snapshot<kN> s{};
    zel::Glides<kN> g;
    g.bind(rows);
    for (float hz : {20.0f, 123.0f, 999.9f, 4321.0f, 19999.0f}) {
        s.f[kHz] = hz;
        g.snap(rows, s);
        EXPECT_EQ(g.hz(kHz, s), hz);
    }
    s.f[kHz] = 440.0f;
    g.aim(rows, s, 100, 48000.0f);
    for (int i = 0; i < 50; ++i) g[kHz].next();
    EXPECT_NEAR(g.hz(kHz, s), std::sqrt(19999.0f * 440.0f), 0.01f * 440.0f);  // halfway in pitch
}

// A glide read once per chunk in the parameter's units: where it is going is the value as set, exactly, and so is
// where it stands once there; on the way it stands where its domain puts it; a value set since the glides were
// aimed waits for the next block.
TEST(Glides, ReadInTheParameterUnits) {
    enum { kHz, kN };
    constexpr zel::Param rows[] = {
        zel::floatParam("Hz", "Hz", {20.0f, 20000.0f, 1000.0f}, "%.0f", "a").glides(zel::GlideIn::log2)};
    zel::Snapshot<kN> s{};
    s.f[kHz] = 1000.0f;
    zel::Glides<kN> g;
    g.bind(rows);
    g.snap(rows, s);
    s.f[kHz] = 440.1f;
    g.aim(rows, s, 100, 48000.0f);
    EXPECT_EQ(g.goingTo(kHz, s), 440.1f);
    g[kHz].skip(50);
    EXPECT_NEAR(g.standing(kHz, s), std::sqrt(1000.0f * 440.1f), 0.01f);  // halfway in pitch
    zel::Snapshot<kN> later = s;
    later.f[kHz] = 2000.0f;
    EXPECT_NEAR(g.goingTo(kHz, later), 440.1f, 1e-3f);
    g[kHz].skip(50);
    EXPECT_EQ(g.standing(kHz, s), 440.1f);
}

// What the contract check accepts: every float row says how it moves, no other row does, and log2 glides only
// rows above 0.
namespace rows {
constexpr zel::Param kHz = zel::floatParam("A", "Hz", {20.0f, 20000.0f, 1000.0f}, "%.0f", "a");
constexpr zel::Param kAmount = zel::floatParam("B", "", {0.0f, 1.0f, 0.0f}, "%.2f", "b");
constexpr zel::Param kChoice = zel::boolParam("Choice", false, "c");
constexpr zel::Param kBoth[] = {kHz.glides(zel::GlideIn::log2), kAmount.glides(), kChoice};
constexpr zel::Param kOneSwitches[] = {kHz.glides(zel::GlideIn::log2), kAmount.switched(), kChoice};
constexpr zel::Param kUnsaid[] = {kHz.glides(zel::GlideIn::log2), kAmount, kChoice};
constexpr zel::Param kBoolGlides[] = {kHz.glides(), kAmount.glides(), kChoice.glides()};
constexpr zel::Param kLogFromZero[] = {kHz.glides(), kAmount.glides(zel::GlideIn::log2), kChoice};
constexpr zel::Param kAllSwitch[] = {kHz.switched(), kAmount.switched(), kChoice};
static_assert(zel::motionsSaid(kBoth) && zel::anyGlided(kBoth));
static_assert(zel::motionsSaid(kOneSwitches));
static_assert(zel::motionsSaid(kAllSwitch) && !zel::anyGlided(kAllSwitch), "no glides to drive");
static_assert(!zel::motionsSaid(kUnsaid), "B neither glides nor switches");
static_assert(!zel::motionsSaid(kBoolGlides), "only a float row glides");
static_assert(!zel::motionsSaid(kLogFromZero), "B reaches 0, where log2 has no value");
}  // namespace rows

}  // namespace
