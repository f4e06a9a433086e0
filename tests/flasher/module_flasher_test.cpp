// module_flasher run as a program on the board: every table row reaches its
// device and offset, the size limit, images refused before the region is
// touched, boot areas, ids and the usage.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "BoardRunUtil.h"

using namespace boardrun;

namespace {

const char* const MTD = "/dev/mtd0";
const uint64_t FLAG_OFF = 0x370000;

struct Row {
    const char* id;
    const char* device;
    uint64_t offset;
    uint64_t limit;
};

// The locations as the unit's boot chain has them, written out here
// independently of the program's table.
const Row kRows[] = {
    {"m3_xl", MTD, 0x0, 0x40000},
    {"uenv", MTD, 0x40000, 0x10000},
    {"fip", MTD, 0x50000, 0x100000},
    {"ap_xl", MTD, 0x150000, 0x20000},
    {"logo", MTD, 0x170000, 0x200000},
    {"mmcblkboot0", "/dev/mmcblk0boot0", 0x0, 0x800000},
    {"mmcblkboot1", "/dev/mmcblk0boot1", 0x0, 0x800000},
    {"gpt", "/dev/mmcblk0", 0x0, 0x400000},
    {"bootfs", "/dev/mmcblk0", 0x600000, 0x1000000},
    {"rootfs", "/dev/mmcblk0", 0x1600000, 0x4B000000},
};

bool isNor(const Row& r) { return strcmp(r.device, MTD) == 0; }

class FlasherTest : public testing::Test {
protected:
    std::string image = hostTempFile("flash_test_img");

    void TearDown() override { unlink(image.c_str()); }

    void makeImage(size_t n, uint32_t seed) { ASSERT_TRUE(writeAt(image, 0, bytes(n, seed), true)); }

    Result flash(const std::string& id) { return run(tool("module_flasher") + " " + id + " " + image); }
};

class FlasherRowTest : public FlasherTest, public testing::WithParamInterface<Row> {};

// An image smaller than the region lands at the row's offset; a NOR region
// is erased whole, and its neighbours (and the flag record) keep their bytes.
TEST_P(FlasherRowTest, ImageLandsAtRowOffset)
{
    const Row& row = GetParam();
    const size_t n = 0x3003;
    std::vector<uint8_t> img = bytes(n, 42);
    ASSERT_TRUE(writeAt(image, 0, img, true));
    std::vector<uint8_t> flagBefore = readAt(MTD, FLAG_OFF, 512);
    std::vector<uint8_t> stale(0x100, 0x5A), before, after;
    if (isNor(row)) {
        // Bytes that only an erase can turn back into 0xFF, at the region's end.
        ASSERT_TRUE(writeAt(MTD, row.offset + row.limit - stale.size(), stale));
        // Neighbours with bytes of their own (the flag record after logo
        // has its own).
        std::vector<uint8_t> mark(0x100, 0xA5);
        if (row.offset > 0) {
            ASSERT_TRUE(writeAt(MTD, row.offset - mark.size(), mark));
        }
        if (row.offset + row.limit != FLAG_OFF) {
            ASSERT_TRUE(writeAt(MTD, row.offset + row.limit, mark));
        }
        if (row.offset > 0)
            before = readAt(MTD, row.offset - 0x100, 0x100);
        after = readAt(MTD, row.offset + row.limit, 0x100);
    }

    Result r = flash(row.id);
    EXPECT_EQ(r.status, 0);
    char line[160];
    snprintf(line, sizeof(line), "] update %s to %s offset(0x%llx) success!\n", row.id, row.device,
             static_cast<unsigned long long>(row.offset));
    EXPECT_NE(r.out.find(line), std::string::npos);
    EXPECT_EQ(readAt(row.device, row.offset, n), img);

    if (isNor(row)) {
        EXPECT_TRUE(allOf(readAt(MTD, row.offset + n, row.limit - n), 0xFF)) << "rest of the region erased";
        if (row.offset > 0) {
            EXPECT_EQ(readAt(MTD, row.offset - 0x100, 0x100), before);
        }
        EXPECT_EQ(readAt(MTD, row.offset + row.limit, 0x100), after);
        EXPECT_EQ(readAt(MTD, FLAG_OFF, 512), flagBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FlasherRowTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.id); });

TEST_F(FlasherTest, LogoOfExactlyTheLimitIsWritten)
{
    makeImage(0x200000, 7);
    std::vector<uint8_t> flagBefore = readAt(MTD, FLAG_OFF, 512);
    Result r = flash("logo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readAt(MTD, 0x170000, 0x200000), readAt(image, 0, 0x200000));
    EXPECT_EQ(readAt(MTD, FLAG_OFF, 512), flagBefore);
}

// An image that cannot be written whole is refused before the region is
// touched: the NOR region (erased first, once) and a boot area's protection
// stay as they were.
TEST_F(FlasherTest, RefusedImagesLeaveTheDevicesAsTheyWere)
{
    struct Case {
        const char* what;
        const char* id;
        size_t size;  // bytes of the image; SIZE_MAX: a directory
        const char* logged;
    } cases[] = {
        {"empty", "fip", 0, "] file: IMAGE is empty!\n"},
        {"empty", "logo", 0, "] file: IMAGE is empty!\n"},
        {"directory", "fip", SIZE_MAX, "] IMAGE is a directory, not an image file\n"},
        {"one byte too large", "logo", 0x200001, "] file_size(0x00200001) > limit_size(0x00200000)\n"},
        {"one byte too large", "uenv", 0x10001, "] file_size(0x00010001) > limit_size(0x00010000)\n"},
        {"directory", "mmcblkboot0", SIZE_MAX, "] IMAGE is a directory, not an image file\n"},
        {"one byte too large", "mmcblkboot1", 0x800001, "] file_size(0x00800001) > limit_size(0x00800000)\n"},
    };
    // Bytes only an erase turns back into 0xFF, across every NOR row.
    ASSERT_TRUE(writeAt(MTD, 0, bytes(FLAG_OFF, 3)));
    const std::vector<uint8_t> nor = readAt(MTD, 0, 0x400000);
    const std::vector<uint8_t> boot0 = readAt("/dev/mmcblk0boot0", 0, 0x10000);
    TempDir dir("flash_test_dir");
    ASSERT_TRUE(dir.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.id);
        std::string path = image;
        if (c.size == SIZE_MAX) {
            path = dir.path();
        } else {
            makeImage(c.size, 8);
        }
        Result r = run(tool("module_flasher") + " " + c.id + " " + path);
        EXPECT_EQ(r.status, 255);
        std::string line = c.logged;
        if (line.find("IMAGE") != std::string::npos)
            line.replace(line.find("IMAGE"), 5, path);
        EXPECT_NE(r.out.find(line), std::string::npos);
        EXPECT_NE(r.out.find("] update " + std::string(c.id) + " fail!\n"), std::string::npos);
        EXPECT_NE(r.out.find("] update fail!\n"), std::string::npos);
        EXPECT_EQ(r.out.find("success"), std::string::npos);
        EXPECT_TRUE(readAt(MTD, 0, 0x400000) == nor) << "NOR changed";
        EXPECT_EQ(readText("/sys/block/mmcblk0boot0/force_ro"), "1\n");
        EXPECT_EQ(readText("/sys/block/mmcblk0boot1/force_ro"), "1\n");
        EXPECT_TRUE(readAt("/dev/mmcblk0boot0", 0, 0x10000) == boot0);
    }
}

// A boot area is write-protected until force_ro is cleared.
TEST_F(FlasherTest, BootAreaProtectionIsLifted)
{
    EXPECT_EQ(readText("/sys/block/mmcblk0boot1/force_ro"), "1\n");
    makeImage(0x100000, 9);
    Result r = flash("mmcblkboot1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readText("/sys/block/mmcblk0boot1/force_ro"), "0\n");
    EXPECT_EQ(readAt("/dev/mmcblk0boot1", 0, 0x100000), readAt(image, 0, 0x100000));
    EXPECT_EQ(readText("/sys/block/mmcblk0boot0/force_ro"), "1\n") << "the other boot area stays protected";
}

TEST_F(FlasherTest, UsageAndUnknownIds)
{
    std::string usage = "\nUsage:\n\tmodule_flasher <id> <file> \n\n\tOnly the following id supported:\n";
    usage += "\t\tm3_xl               :        update m3 xloader\t    \n";
    makeImage(0x1000, 10);
    std::vector<uint8_t> flash0 = readAt(MTD, 0, 0x400000);

    for (const std::string& args : std::vector<std::string>{"", " logo", " rootfs", " logo " + image + " extra"}) {
        Result r = run(tool("module_flasher") + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out.compare(0, usage.size(), usage), 0) << args;
        EXPECT_EQ(count(r.out, "\t    \n"), 10u) << args;
        // The closing empty line is "\n" printed as a line of its own.
        const std::string tail = "\t\trootfs              :        update rootfs\t    \n\n\n";
        ASSERT_GE(r.out.size(), tail.size()) << args;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << args;
        EXPECT_EQ(r.out.find("id mismatch"), std::string::npos) << args;
    }
    for (const char* id : {"LOGO", "Logo", "logo ", "log", "logo2", "update logo", ""}) {
        Result r = run(tool("module_flasher") + " '" + id + "' " + image);
        EXPECT_EQ(r.status, 1) << id;
        EXPECT_EQ(r.out.find("[ERROR][main:"), 0u) << id;
        EXPECT_NE(r.out.find("] id mismatch!\n\nUsage:\n"), std::string::npos) << id;
    }
    EXPECT_EQ(readAt(MTD, 0, 0x400000), flash0) << "nothing may be erased or written";
}

TEST_F(FlasherTest, MissingFileFailsBeforeTouchingFlash)
{
    ASSERT_TRUE(writeAt(MTD, 0x170000, std::vector<uint8_t>(0x100, 0x33)));
    Result r = run(tool("module_flasher") + " logo /var/tmp/no_such_image.bin");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("] file: /var/tmp/no_such_image.bin not exist!!!\n"), std::string::npos);
    EXPECT_EQ(readAt(MTD, 0x170000, 0x100), std::vector<uint8_t>(0x100, 0x33));
}

// A FIFO without a writer would block the open forever: refused at once,
// before the NOR region is erased.
TEST_F(FlasherTest, FifoImageIsRefusedAtOnce)
{
    unlink(image.c_str());
    ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
    const std::map<std::string, std::string> before = deviceDigests();
    auto start = std::chrono::steady_clock::now();
    Result r = run("timeout 10 " + tool("module_flasher") + " fip " + image);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 255);
    EXPECT_LT(secs, refusalSeconds());
    EXPECT_NE(r.out.find("] " + image + " is a FIFO, not an image file\n"), std::string::npos);
    EXPECT_EQ(deviceDigests(), before);
}

} // namespace
