// Fault injection on the flash: the board runs with --fail-erase 2
// --fail-write 3 (see CMakeLists.txt); counts start anew in every board.
#include <gtest/gtest.h>

#include "BoardTestUtil.h"

using namespace board;

namespace {

// With --fail-erase 2 only the second erase fails; the third works again, and the trace shows all
// three.
TEST(FlashFaults, SecondEraseFailsWithEio)
{
    int fd = open(kMtd, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(erase(fd, 0x000000, 0x10000), 0);
    EXPECT_EQ(erase(fd, 0x010000, 0x10000), EIO);
    EXPECT_EQ(erase(fd, 0x020000, 0x10000), 0);
    close(fd);
    auto lines = traceLines();
    EXPECT_EQ(countLines(lines, "erase 0x10000 0x10000 EIO"), 1);
    EXPECT_EQ(countLines(lines, "erase "), 3);
}

TEST(FlashFaults, ThirdWriteFailsAndStoresNothing)
{
    int fd = open(kMtd, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAt(fd, 0x100, {0x00}));
    EXPECT_TRUE(writeAt(fd, 0x200, {0x00}));
    // errno is cleared so that the EIO seen next can only come from this pwrite.
    errno = 0;
    uint8_t zero = 0;
    // The third write under --fail-write 3.
    EXPECT_EQ(pwrite(fd, &zero, 1, 0x300), -1);
    EXPECT_EQ(errno, EIO);
    // The failed byte is still the erased 0xFF.
    EXPECT_EQ(readAt(fd, 0x300, 1), std::vector<uint8_t>{0xFF});
    // The fourth write succeeds: the fault strikes once.
    EXPECT_TRUE(writeAt(fd, 0x400, {0x00}));
    close(fd);
    EXPECT_EQ(countLines(traceLines(), "write 0x300 0x1 EIO"), 1);
}

}  // namespace
