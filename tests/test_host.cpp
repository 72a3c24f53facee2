// The host's tracking allocator: it is what proves the plug-ins free every block with the right path.
#include "zel_test_support.h"

namespace {

using zel::host::Tracker;

TEST(HostTracker, ReportsLeaksAndMismatchedFrees) {
    Tracker& t = Tracker::get();
    // Tracker::get hands every test the same instance, so it is reset first to drop blocks and
    // problems left by earlier tests.
    t.reset();
    void* a = t.alloc(100, FMOD_MEMORY_NORMAL, "plugins/a/zel_a");
    void* b = t.alloc(50, FMOD_MEMORY_NORMAL, "plugins/a/zel_a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(t.liveBlocks(), 2u);
    EXPECT_EQ(t.liveBytes(), 150u);
    // Block a was allocated under plugins/a/zel_a, so freeing it under another path is logged as
    // one problem that names the freeing path.
    t.free(a, FMOD_MEMORY_NORMAL, "common/zel_fmod_plugin");
    ASSERT_EQ(t.problems().size(), 1u);
    EXPECT_NE(t.problems()[0].find("freed with path common/zel_fmod_plugin"), std::string::npos);
    t.free(a, FMOD_MEMORY_NORMAL, "plugins/a/zel_a");  // a second free of the same block
    EXPECT_EQ(t.problems().size(), 2u);
    // Only b's 50 bytes remain live, so only b shows up in the leak report.
    EXPECT_NE(t.report().find("leaked 50 bytes from plugins/a/zel_a"), std::string::npos);
    t.free(b, 1, "plugins/a/zel_a");  // wrong memory type
    EXPECT_EQ(t.problems().size(), 3u);
    t.reset();
    EXPECT_EQ(t.report(), "");
}

TEST(HostTracker, FailsTheChosenAllocations) {
    Tracker& t = Tracker::get();
    t.reset();
    // Only the second allocation fails; the first and third still get blocks.
    t.failAt(2);
    void* first = t.alloc(8, FMOD_MEMORY_NORMAL, "x");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(t.alloc(8, FMOD_MEMORY_NORMAL, "x"), nullptr);
    void* third = t.alloc(8, FMOD_MEMORY_NORMAL, "x");
    EXPECT_NE(third, nullptr);
    t.failFrom(1);
    EXPECT_EQ(t.alloc(8, FMOD_MEMORY_NORMAL, "x"), nullptr);
    EXPECT_EQ(t.alloc(8, FMOD_MEMORY_NORMAL, "x"), nullptr);
    // Failed attempts are counted too: five calls in all, three of them returning null.
    EXPECT_EQ(t.allocCount(), 5);
    t.free(first, FMOD_MEMORY_NORMAL, "x");
    t.free(third, FMOD_MEMORY_NORMAL, "x");
    EXPECT_EQ(t.report(), "");
    t.reset();
}

}  // namespace
