// A board with 4 KiB erase blocks and an all-erased flash
// (--erase-size 4KiB --flash-erased).
#include <gtest/gtest.h>

#include "BoardTestUtil.h"

using namespace board;

// With --flash-erased every byte of the 4 MiB reads 0xFF, and erases work in 0x1000-byte blocks.
TEST(Flash4k, GeometryErasedContentsAndBlockwiseErase)
{
    int fd = open(kMtd, O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.erasesize, 0x1000u);
    EXPECT_EQ(info.size, kFlashSize);

    auto all = readAt(fd, 0, kFlashSize);
    ASSERT_EQ(all.size(), kFlashSize);
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], 0xFF) << "offset " << i;

    // 0x370800 is not a multiple of 0x1000, so the erase is refused.
    EXPECT_EQ(erase(fd, 0x370800, 0x1000), EINVAL);
    // Sixteen 4 KiB erases cover 0x370000 to 0x37FFFF.
    for (uint32_t off = 0; off < 0x10000; off += 0x1000)
        ASSERT_EQ(erase(fd, 0x370000 + off, 0x1000), 0);
    close(fd);
    auto lines = traceLines();
    // 17 = the refused erase, which is traced too and also begins with "erase 0x37", plus the 16
    // that succeeded.
    EXPECT_EQ(countLines(lines, "erase 0x37"), 17);
    EXPECT_EQ(countLines(lines, "erase 0x37") - countLines(lines, "erase 0x370800"), 16);
}
