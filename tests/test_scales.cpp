// Scale snapping and the root pitch rule of the pitched plug-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zel_scales.h"

namespace {

TEST(ScaleSnap, NearestDegreeOfEveryScale) {
    struct Case {
        int scale;
        float x;
        float expected;
    };
    const Case cases[] = {
        // Free and indices past the list leave the pitch alone.
        {0, 3.3f, 3.3f}, {0, -7.61f, -7.61f}, {7, 3.3f, 3.3f}, {-1, 3.3f, 3.3f},
        // Semitones: halves round away from zero.
        {1, 2.5f, 3.0f}, {1, -2.5f, -3.0f}, {1, 2.4999f, 2.0f}, {1, -0.4f, 0.0f}, {1, -13.6f, -14.0f},
        // Octaves.
        {2, 6.0f, 12.0f}, {2, -6.0f, -12.0f}, {2, 5.9f, 0.0f}, {2, -17.9f, -12.0f},
        // Fifths: stacked sevens from the key.
        {3, 10.0f, 7.0f}, {3, 11.0f, 14.0f}, {3, 3.5f, 7.0f}, {3, -3.5f, -7.0f}, {3, -3.0f, 0.0f},
        // Major: ties keep the lower note.
        {4, 4.5f, 4.0f}, {4, 11.5f, 11.0f}, {4, 1.0f, 0.0f}, {4, 3.0f, 2.0f}, {4, 23.9f, 24.0f}, {4, 12.4f, 12.0f},
        {4, -0.5f, -1.0f}, {4, -1.5f, -1.0f}, {4, -13.0f, -13.0f}, {4, -14.0f, -15.0f}, {4, -0.2f, 0.0f},
        // Minor.
        {5, 3.4f, 3.0f}, {5, 4.0f, 3.0f}, {5, 9.0f, 8.0f}, {5, 11.0f, 10.0f}, {5, 6.0f, 5.0f}, {5, -1.0f, -2.0f},
        {5, 11.6f, 12.0f},
        // Pentatonic.
        {6, 5.5f, 4.0f}, {6, 10.5f, 9.0f}, {6, -1.5f, -3.0f}, {6, -0.4f, 0.0f}, {6, 12.0f, 12.0f}, {6, 6.0f, 7.0f},
        {6, -25.0f, -24.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zel::snapToScale(c.x, c.scale), c.expected) << "scale " << c.scale << ", " << c.x;
}

// Every result of a degree scale is a note of that scale, and no note of it lies closer.
TEST(ScaleSnap, DegreeScalesLandOnTheirNotes) {
    const int scales[] = {4, 5, 6};
    const bool inScale[3][12] = {
        {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1},
        {1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0},
        {1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0},
    };
    for (int s = 0; s < 3; ++s)
        for (float x = -40.0f; x <= 40.0f; x += 0.13f) {
            const float y = zel::snapToScale(x, scales[s]);
            ASSERT_EQ(y, std::round(y));
            const int degree = ((static_cast<int>(y) % 12) + 12) % 12;
            ASSERT_TRUE(inScale[s][degree]) << scales[s] << " " << x << " -> " << y;
            for (int n = static_cast<int>(std::floor(x)) - 3; n <= static_cast<int>(std::ceil(x)) + 3; ++n)
                if (inScale[s][((n % 12) + 12) % 12]) {
                    ASSERT_LE(std::fabs(y - x), std::fabs(static_cast<float>(n) - x) + 1e-5f) << x;
                }
        }
}

TEST(ScaleSnap, PitchThatIsNoNumberPassesThrough) {
    for (int scale = 4; scale <= 6; ++scale) {
        EXPECT_TRUE(std::isnan(zel::snapToScale(std::numeric_limits<float>::quiet_NaN(), scale)));
        EXPECT_EQ(zel::snapToScale(-std::numeric_limits<float>::infinity(), scale),
                  -std::numeric_limits<float>::infinity());
    }
}

// ---- Root pitch --------------------------------------------------------------------------------------

float rootHz(float pitch, int scale, int key, float fine = 0.0f) {
    return std::exp2(zel::rootLogFor(pitch, scale, key, fine));
}

TEST(ScaleRoot, SnapsToTheScaleInTheKey) {
    struct Case {
        float pitch;
        int scale, key;
        float fine;
        float expectedHz;
    };
    const Case cases[] = {
        {445.0f, 1, 0, 0.0f, 440.0f},    // Semitones: A4
        {453.0f, 1, 0, 0.0f, 466.1638f}, // nearer A#4 than A4
        {500.0f, 2, 9, 0.0f, 440.0f},    // Octaves in A
        {700.0f, 2, 9, 0.0f, 880.0f},
        {600.0f, 2, 0, 0.0f, 523.2511f}, // Octaves in C: C5
        {300.0f, 4, 0, 0.0f, 293.6648f}, // Major in C: D4
        {300.0f, 4, 1, 0.0f, 311.1270f}, // Major in C#: D#4, the key moves the degrees
        {450.0f, 5, 9, 0.0f, 440.0f},    // Minor in A: its root
        {420.0f, 3, 0, 0.0f, 392.0f},    // Fifths in C: G4, 7 above C4
        {500.0f, 3, 0, 0.0f, 587.3295f}, // D5, 14 above C4
        {82.0f, 6, 4, 0.0f, 82.4069f},   // Pentatonic in E: E2, far below the key's octave
        {440.0f, 1, 0, 0.4f, 440.0f},    // a Fine under half a step is absorbed by the snap
        {440.0f, 1, 0, 0.6f, 466.1638f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(rootHz(c.pitch, c.scale, c.key, c.fine), c.expectedHz, c.expectedHz * 2e-5f)
            << c.pitch << " Hz, scale " << c.scale << ", key " << c.key << ", fine " << c.fine;
}

TEST(ScaleRoot, FreePassesThePitchThroughUnrounded) {
    for (float pitch : {20.0f, 97.3f, 440.0f, 1234.5f, 19999.0f})
        for (int key : {0, 5, 11}) {
            EXPECT_EQ(zel::rootLogFor(pitch, 0, key), std::log2(pitch));
            EXPECT_FLOAT_EQ(zel::rootLogFor(pitch, 0, key, 12.0f), std::log2(pitch) + 1.0f);
        }
}

}  // namespace
