// NOR primitives on plain files: the seek/read/write paths do not need a
// flash device, and a sparse file reaches offsets past 4 GiB.
#include "RecoveryUpgrade.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class MtdFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mtdfileXXXXXX";
        fd_ = mkstemp(tmpl);
        ASSERT_GE(fd_, 0);
        path_ = tmpl;
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    std::string captured(bool (*op)(RecoveryUpgrade*, int), bool* result)
    {
        ::testing::internal::CaptureStdout();
        *result = op(&upg_, fd_);
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    RecoveryUpgrade upg_;
    int fd_ = -1;
    std::string path_;
};

TEST_F(MtdFileTest, WriteThenReadBackAtOffsetPast4GiB)
{
    const uint64_t off = 0x100000200ull; // would alias 0x200 if cut to 32 bits
    std::vector<uint8_t> out(512), in(512, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(upg_.mtdWrite(fd_, off, out.size(), out.data()));
    ASSERT_TRUE(upg_.mtdRead(fd_, off, in.size(), in.data()));
    EXPECT_EQ(in, out);

    // Nothing landed at the 32-bit alias of the offset (a hole reads zeros).
    std::vector<uint8_t> low(512, 0xAA);
    ASSERT_EQ(pread(fd_, low.data(), low.size(), 0x200), 512);
    EXPECT_EQ(low, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(lseek(fd_, 0, SEEK_END), static_cast<off_t>(off + 512));
}

TEST_F(MtdFileTest, ShortReadFailsWithLogLine)
{
    uint8_t data[100] = {};
    ASSERT_EQ(write(fd_, data, sizeof(data)), 100);
    bool ok = true;
    std::string out = captured(
        [](RecoveryUpgrade* u, int fd) {
            uint8_t buf[512];
            return u->mtdRead(fd, 0, sizeof(buf), buf);
        },
        &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("] mtdRead read 0x00000000 Failure ("), std::string::npos) << out;
}

TEST_F(MtdFileTest, UnrepresentableOffsetsAndLengthsAreRefused)
{
    uint8_t buf[16] = {};
    // Offsets that do not fit a signed 64-bit file offset.
    EXPECT_FALSE(upg_.mtdRead(fd_, UINT64_MAX - 15, sizeof(buf), buf));
    EXPECT_FALSE(upg_.mtdWrite(fd_, UINT64_MAX - 15, sizeof(buf), buf));
    // Lengths one read()/write() cannot move: refused before any I/O rather
    // than cut to size_t on the 32-bit target.
    const uint64_t huge = 0x100000010ull;
    if (sizeof(size_t) == 4) {
        EXPECT_FALSE(upg_.mtdRead(fd_, 0, huge, buf));
        EXPECT_FALSE(upg_.mtdWrite(fd_, 0, huge, buf));
    }
    EXPECT_FALSE(upg_.mtdRead(fd_, 0, UINT64_MAX, buf));
    EXPECT_FALSE(upg_.mtdWrite(fd_, 0, UINT64_MAX, buf));
    EXPECT_EQ(lseek(fd_, 0, SEEK_END), 0) << "nothing may have been written";
}

TEST_F(MtdFileTest, EraseNeedsAnMtdDevice)
{
    bool ok = true;
    std::string out = captured(
        [](RecoveryUpgrade* u, int fd) { return u->mtdErase(fd, 0, 0x10000, 0); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("] get MEMGETINFO fail("), std::string::npos) << out;
}

TEST(FlagNullArguments, RefusedWithoutTouchingTheDevice)
{
    RecoveryUpgrade upg;
    EXPECT_FALSE(upg.getUpgCompState(nullptr));
    EXPECT_FALSE(upg.getUpgFlag(nullptr));
}

} // namespace
