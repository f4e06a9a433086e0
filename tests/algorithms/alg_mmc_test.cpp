// eMMC block copy on the board: partitions, the whole device and the boot
// areas with their write protection.
#include <fstream>

#include "AlgTestPkg.h"

namespace {

// Reads the first whitespace-separated token of the area's force_ro attribute, so the trailing
// newline drops out and the result compares directly with "1" or "0"; an attribute that cannot be
// opened yields an empty string.
std::string forceRo(const std::string& dev)
{
    std::ifstream f("/sys/block/" + dev + "/force_ro");
    std::string v;
    f >> v;
    return v;
}

// One destination of the copy: the algorithm number the module carries, the device it names and
// the byte offset in that device.
struct Target {
    int32_t alg;
    const char* path;
    uint64_t offset;
};

class MmcTest : public AlgTest {};

// Each kind of target gets the module byte for byte at its offset and keeps
// the bytes around it.  Only a boot-area module lifts a boot area's
// protection.
TEST_F(MmcTest, ModuleLandsAtOffsetOfEachTarget)
{
    // The two MMCBLK targets come before the boot areas on purpose: a boot-area run leaves its
    // force_ro at 0, and the "1" checks made for the plain targets would then fail. The offsets
    // 0x12345 and 0x401 are not multiples of 512, so copies that start inside a sector are covered
    // too.
    const Target targets[] = {
        {MMCBLK, "/dev/mmcblk0p6", 0x12345},
        {MMCBLK, "/dev/mmcblk0", 0x200000},
        {MMCBLKBOOT0, "/dev/mmcblk0boot0", 0x2000},
        {MMCBLKBOOT1, "/dev/mmcblk0boot1", 0x401},
    };
    // Incremented per target, so each module's bytes differ from the ones the previous target got
    // and a stale copy cannot pass the comparison.
    uint32_t seed = 1;
    for (const Target& t : targets) {
        SCOPED_TRACE(t.path);
        const bool boot = t.alg != MMCBLK;
        // Captured before the run so the plain-target branch can check that the update did not
        // alter either attribute.
        const std::string ro0 = forceRo("mmcblk0boot0"), ro1 = forceRo("mmcblk0boot1");
        if (!boot) {
            ASSERT_EQ(ro0, "1") << "the board protects its boot areas";
            ASSERT_EQ(ro1, "1");
        }
        // 512 bytes of 0xA5 placed directly before and after the module; for the first target the
        // leading guard starts at 0x12345 - 0x200 = 0x12145.
        const std::vector<uint8_t> guard(512, 0xA5);
        if (!boot) {
            // Only plain targets get guards, because the protected boot areas would refuse these
            // writes.
            ASSERT_TRUE(writeAt(t.path, t.offset - guard.size(), guard));
        }
        AlgModule m;
        m.name = "img";
        m.alg = t.alg;
        m.toPath = t.path;
        m.toOffset = t.offset;
        // 0x100000 + 4099 = 1052675 bytes: just over 1 MiB and not a whole number of sectors, so
        // the copy also ends inside a sector.
        m.data = bytes(0x100000 + 4099, seed++);
        load(m);
        if (!boot) {
            ASSERT_TRUE(writeAt(t.path, t.offset + m.data.size(), guard));
        }

        std::string log;
        ASSERT_TRUE(runLogged(log));
        EXPECT_EQ(readAt(t.path, t.offset, m.data.size()), m.data);
        EXPECT_NE(log.find("module-img update to " + std::string(t.path) + " success!"), std::string::npos);
        if (boot) {
            // The part after the last slash, e.g. "mmcblk0boot0", names both the sysfs directory
            // in the expected echo line and the attribute read back.
            const char* name = strrchr(t.path, '/') + 1;
            EXPECT_NE(log.find(std::string("echo 0 > /sys/block/") + name + "/force_ro\n"), std::string::npos)
                << log;
            EXPECT_EQ(forceRo(name), "0");
        } else {
            // Unchanged guards on both sides show that the copy wrote nothing outside [offset,
            // offset + size).
            EXPECT_EQ(readAt(t.path, t.offset - guard.size(), guard.size()), guard);
            EXPECT_EQ(readAt(t.path, t.offset + m.data.size(), guard.size()), guard);
            EXPECT_EQ(log.find("force_ro"), std::string::npos) << log;
            EXPECT_EQ(forceRo("mmcblk0boot0"), ro0);
            EXPECT_EQ(forceRo("mmcblk0boot1"), ro1);
        }
    }
}

// A boot area written as a plain partition keeps its protection, and the
// write fails; the same module as a boot-area module goes through.
TEST_F(MmcTest, BootAreaNeedsItsProtectionLifted)
{
    // Precondition: boot0 is protected, so writing it as a plain partition must hit the kernel's
    // EPERM.
    ASSERT_EQ(forceRo("mmcblk0boot0"), "1");
    const std::vector<uint8_t> before = readAt("/dev/mmcblk0boot0", 0x1000, 8192);
    AlgModule m;
    m.alg = MMCBLK;
    m.toPath = "/dev/mmcblk0boot0";
    m.toOffset = 0x1000;
    m.data = bytes(8192, 99);
    load(m);
    std::string log;
    EXPECT_FALSE(runLogged(log));
    // strerror text of EPERM; the area's bytes and its protection must both be as they were.
    EXPECT_NE(log.find("(Operation not permitted)"), std::string::npos) << log;
    EXPECT_EQ(readAt("/dev/mmcblk0boot0", 0x1000, 8192), before);
    EXPECT_EQ(forceRo("mmcblk0boot0"), "1");

    // The same package reloaded with the boot-area number: now the protection is lifted and the
    // bytes land.
    m.alg = MMCBLKBOOT0;
    load(m);
    EXPECT_TRUE(run());
    EXPECT_EQ(readAt("/dev/mmcblk0boot0", 0x1000, 8192), m.data);
}

// A module with no data still counts as success, and the start of p6 keeps its bytes.
TEST_F(MmcTest, EmptyModuleChangesNothing)
{
    const std::vector<uint8_t> before = readAt("/dev/mmcblk0p6", 0, 4096);
    AlgModule m;
    m.toPath = "/dev/mmcblk0p6";
    load(m);
    EXPECT_TRUE(run());
    EXPECT_EQ(readAt("/dev/mmcblk0p6", 0, 4096), before);
}

// One refused target: a label for the trace, the module's target fields, and a substring its log
// must contain.
struct BadCase {
    const char* what;
    int32_t alg;
    std::string path;
    uint64_t offset;
    const char* logged;
};

TEST_F(MmcTest, BadTargetsFail)
{
    // Offsets past the partition's end and past what a signed 64-bit seek can hold, a device that
    // does not exist, boot-area paths that give no usable name, and a 128-byte path with no
    // terminator.
    const BadCase cases[] = {
        {"offset past the end", MMCBLK, "/dev/mmcblk0p6", 1ull << 40, "lseek64 error("},
        {"offset past 63 bits", MMCBLK, "/dev/mmcblk0p6", ~0ull, "lseek64 error("},
        {"missing device", MMCBLK, "/dev/mmcblk0p77", 0, "module(m):open /dev/mmcblk0p77 fail!"},
        {"boot area without a name", MMCBLKBOOT0, "/dev/..", 0, "no boot-area name"},
        {"boot path without a slash", MMCBLKBOOT1, "mmcblk0boot1", 0, "target path mmcblk0boot1 of the module is not absolute"},
        {"unterminated path", MMCBLK, std::string(128, 'p'), 0, "not terminated"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        AlgModule m;
        m.name = "m";
        m.alg = c.alg;
        m.toPath = c.path;
        m.toOffset = c.offset;
        m.data = bytes(100, 5);
        load(m);
        std::string log;
        EXPECT_FALSE(runLogged(log));
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

} // namespace
