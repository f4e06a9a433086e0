// A bit flipped on store: the board runs with --flip-bit 0x300005:2:2, so the
// second write that covers byte 0x300005 stores it with bit 2 inverted.
#include <gtest/gtest.h>

#include "BoardTestUtil.h"

using namespace board;

TEST(FlashFlip, OnlyTheSecondWriteCoveringTheByteIsCorrupted)
{
    int fd = open(kMtd, O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(64, 0xA0);
    for (int round = 1; round <= 3; round++) {
        ASSERT_EQ(erase(fd, 0x300000, 0x10000), 0);
        ASSERT_TRUE(writeAt(fd, 0x300000, data));
        auto back = readAt(fd, 0x300000, 64);
        ASSERT_EQ(back.size(), 64u);
        EXPECT_EQ(back[5], round == 2 ? 0xA4 : 0xA0) << "round " << round;
        back[5] = 0xA0;
        EXPECT_EQ(back, data) << "round " << round;
    }
    // A write that does not cover the byte does not count.
    ASSERT_TRUE(writeAt(fd, 0x300100, {0x00}));
    close(fd);
}
