// Flag operations and NOR primitives in-process on the board's emulated
// /dev/mtd0 (each case runs on a fresh board).
#include "RecoveryUpgrade.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using testutil::openFdCount;

namespace {

// Reads the whole trace file that the board appends to, on every call; with BOARDSIM_TRACE unset
// it is empty, and SetUp rejects that case.
std::vector<std::string> traceLines()
{
    std::vector<std::string> lines;
    const char* path = getenv("BOARDSIM_TRACE");
    if (path == nullptr)
        return lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Trace lines of one kind ("erase", "unlock"...) added since `from`.
std::vector<std::string> traced(const char* kind, size_t from)
{
    std::vector<std::string> all = traceLines(), out;
    std::string prefix = std::string(kind) + " ";
    // Since the trace only grows, taking its size before an operation and passing it as from
    // isolates the lines that operation added.
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].compare(0, prefix.size(), prefix) == 0)
            out.push_back(all[i]);
    return out;
}

// Every byte first gets the distinct value i*31+7, so reserved and padding bytes are nonzero and a
// copy that drops or zeroes them shows up in memcmp; the named fields are then set to valid
// values.
UpgradeFlag patterned()
{
    UpgradeFlag f{};
    auto* bytes = reinterpret_cast<uint8_t*>(&f);
    for (size_t i = 0; i < sizeof(f); ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    f.magic = UPG_FLAG_MAGIC;
    f.flag = UPG_FLAG_OTA;
    strcpy(f.upgFile, "/ota/pkg.bin");
    f.state = UPG_STATE_CONTINUE;
    f.slot = 'b';
    f.updBit = 0x8000000000000005ull;
    f.resBit = 0x3;
    strcpy(f.lastVersion, "V1.2.3");
    return f;
}

class FlagBoard : public ::testing::Test {
protected:
    // The trace file exists only on the virtual board, so outside it every case fails here.
    void SetUp() override { ASSERT_NE(getenv("BOARDSIM_TRACE"), nullptr) << "needs the virtual board"; }
    RecoveryUpgrade upg_;
};

TEST_F(FlagBoard, SetThenGetKeepsEveryByteAndClosesTheDevice)
{
    int fds = openFdCount();
    UpgradeFlag out = patterned(), in{};
    ASSERT_TRUE(upg_.setUpgFlag(out));
    ASSERT_TRUE(upg_.getUpgFlag(&in));
    EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);
    EXPECT_EQ(openFdCount(), fds);

    std::vector<std::string> erases = traced("erase", 0);
    ASSERT_EQ(erases.size(), 1u);
    // One erase covers the 0x10000 block at 0x370000; the body is 0x1fc bytes from 0x370004, so
    // body and magic together make up the 512-byte record.
    EXPECT_EQ(erases[0], "erase 0x370000 0x10000 ok");
    // The magic goes last, so a program cut short leaves no magic.
    std::vector<std::string> writes = traced("write", 0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "write 0x370004 0x1fc ok");
    EXPECT_EQ(writes[1], "write 0x370000 0x4 ok");
}

TEST_F(FlagBoard, ClearKeepsSlotVersionAndReserved)
{
    UpgradeFlag before = patterned();
    ASSERT_TRUE(upg_.setUpgFlag(before));
    ASSERT_TRUE(upg_.clearUpgFlag());
    UpgradeFlag after{};
    ASSERT_TRUE(upg_.getUpgFlag(&after));

    // clear resets the operational fields to their unset values, while slot, last version,
    // reserved and pad0 bytes carry over from the patterned record.
    EXPECT_EQ(after.magic, UPG_FLAG_MAGIC);
    EXPECT_EQ(after.flag, UPG_FLAG_NONE);
    EXPECT_EQ(after.state, UPG_STATE_UNSET);
    EXPECT_EQ(after.updBit, 0u);
    EXPECT_EQ(after.resBit, 0u);
    EXPECT_EQ(std::vector<uint8_t>(after.pkgMd5, after.pkgMd5 + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(std::string(after.upgFile, sizeof(after.upgFile)), std::string(sizeof(after.upgFile), '\0'));
    EXPECT_EQ(after.slot, 'b');
    EXPECT_STREQ(after.lastVersion, "V1.2.3");
    EXPECT_EQ(memcmp(after.reserved, before.reserved, sizeof(after.reserved)), 0);
    EXPECT_EQ(memcmp(after.pad0, before.pad0, sizeof(after.pad0)), 0);
}

TEST_F(FlagBoard, CompStateIsStoredWithTheMagic)
{
    // A record without magic (as after an interrupted write) is no base: the
    // state goes into the fresh record, with the magic.
    UpgradeFlag f = patterned();
    f.magic = 0xFFFFFFFF;
    ASSERT_TRUE(upg_.setUpgFlag(f));
    ASSERT_TRUE(upg_.setUpgCompState(0xA5));
    unsigned char st = 0;
    ASSERT_TRUE(upg_.getUpgCompState(&st));
    EXPECT_EQ(st, 0xA5);
    UpgradeFlag in{};
    ASSERT_TRUE(upg_.getUpgFlag(&in));
    UpgradeFlag fresh;
    // The expected result is the fresh record with only the state replaced, so nothing from the
    // magic-less patterned record may survive.
    upgFlagFresh(&fresh);
    fresh.state = 0xA5;
    EXPECT_EQ(memcmp(&in, &fresh, sizeof(in)), 0);
    EXPECT_EQ(in.magic, UPG_FLAG_MAGIC);
    EXPECT_EQ(in.flag, UPG_FLAG_NONE);
    EXPECT_EQ(in.slot, 'a');

    // With its magic the record stays the base: only the state changes.
    f = patterned();
    ASSERT_TRUE(upg_.setUpgFlag(f));
    ASSERT_TRUE(upg_.setUpgCompState(0x5A));
    ASSERT_TRUE(upg_.getUpgFlag(&in));
    f.state = 0x5A;
    EXPECT_EQ(memcmp(&in, &f, sizeof(in)), 0);
}

TEST_F(FlagBoard, NullStatePointerDoesNotOpenTheDevice)
{
    // A null output pointer is rejected before /dev/mtd0 is opened, so no open line appears in the
    // trace.
    size_t from = traceLines().size();
    EXPECT_FALSE(upg_.getUpgCompState(nullptr));
    EXPECT_TRUE(traced("open", from).empty());
}

TEST_F(FlagBoard, EraseIssuesOneRequestPerBlock)
{
    // Length 0x10001 spills one byte into the next block and costs a second erase at 0x380000;
    // with unlock set each erased block is unlocked first; length 0 issues nothing yet still
    // returns true.
    struct Case {
        uint64_t offset, length;
        uint32_t unlock;
        size_t erases;
        const char* last;
    } cases[] = {
        {0x370000, 0x10000, 0, 1, "erase 0x370000 0x10000 ok"},
        {0x370000, 0x10001, 0, 2, "erase 0x380000 0x10000 ok"},
        {0x300000, 0x20000, 1, 2, "erase 0x310000 0x10000 ok"},
        {0x370000, 0, 0, 0, nullptr},
    };
    // All cases share one descriptor; from is taken per case so each case counts only its own
    // requests.
    int fd = open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        size_t from = traceLines().size();
        EXPECT_TRUE(upg_.mtdErase(fd, c.offset, c.length, c.unlock));
        std::vector<std::string> erases = traced("erase", from);
        ASSERT_EQ(erases.size(), c.erases);
        if (c.last != nullptr) {
            EXPECT_EQ(erases.back(), c.last);
        }
        EXPECT_EQ(traced("unlock", from).size(), c.unlock ? c.erases : 0u);
    }
    close(fd);
}

TEST_F(FlagBoard, MisalignedEraseIsRefused)
{
    UpgradeFlag f = patterned();
    ASSERT_TRUE(upg_.setUpgFlag(f));
    int fd = open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    size_t from = traceLines().size();
    ::testing::internal::CaptureStdout();
    // 0x368200 is not a multiple of 0x10000, so mtdErase must refuse before any erase and leave
    // the stored record as it was.
    bool ok = upg_.mtdErase(fd, 0x368200, 0x10000, 0);
    // stdout is flushed so the buffered log line reaches the capture before it is collected.
    fflush(stdout);
    std::string log = ::testing::internal::GetCapturedStdout();
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("not on a 0x10000 erase-block boundary"), std::string::npos) << log;
    EXPECT_TRUE(traced("erase", from).empty());
    UpgradeFlag in{};
    ASSERT_TRUE(upg_.getUpgFlag(&in));
    EXPECT_EQ(memcmp(&in, &f, sizeof(in)), 0);
}

TEST_F(FlagBoard, ReadCutAtTheDeviceEndFails)
{
    int fd = open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t buf[512];
    ::testing::internal::CaptureStdout();
    // The board's flash is 4 MiB: this read starts 256 bytes before the end, so only half of it
    // can arrive and the short read counts as a failure.
    bool ok = upg_.mtdRead(fd, (4u << 20) - 256, sizeof(buf), buf);
    // Past the end the seek itself is refused, so the log names lseek64 rather than read.
    bool beyond = upg_.mtdRead(fd, (4u << 20) + 0x10000, sizeof(buf), buf);
    fflush(stdout);
    std::string log = ::testing::internal::GetCapturedStdout();
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(beyond);
    EXPECT_NE(log.find("mtdRead read 0x003fff00 Failure"), std::string::npos) << log;
    EXPECT_NE(log.find("mtdRead lseek64 0x00410000 Failure (22:"), std::string::npos) << log;
}

} // namespace
