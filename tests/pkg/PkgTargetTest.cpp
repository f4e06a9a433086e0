// Which part of a module is written: the slot that is not running for an A/B
// pair, part A otherwise.  Uses the shared context, so it runs on the board.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "BadPackages.h"
#include "CaptureStdout.h"
#include "RecoveryUpgrade.h"

namespace {

// Parts A and B differ in every field, padding included, so a copy of the
// wrong part or a partial copy shows.
ModuleInfo twoParts(uint32_t abMode)
{
    ModuleInfo m;
    memset(&m, 0, sizeof(m));
    strcpy(m.name, "rootfs");
    m.alg_a = MMCBLK;
    strcpy(m.toPath_a, "/dev/mmcblk0p5");
    m.pad_a = 0xaaaaaaaa;
    m.toOffset_a = 0xa0a0;
    m.alg_b = FS_FORMAT;
    strcpy(m.toPath_b, "/dev/mmcblk0p6");
    m.pad_b = 0xbbbbbbbb;
    m.toOffset_b = 0xb0b0;
    m.a_b_mode = abMode;
    return m;
}

TEST(PkgTarget, SlotAndModeChooseThePart)
{
    RecoveryUpgrade upg;
    ShmDataCtx* ctx = upg.getShmDataCtx();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        uint32_t mode;
        char slot;
        char part;
    } cases[] = {
        {1, 'a', 'B'}, {1, 'b', 'A'}, {1, '\xff', 'B'}, {1, '\0', 'B'}, {1, 'B', 'B'},
        {0, 'a', 'A'}, {0, 'b', 'A'}, {2, 'a', 'A'},    {2, 'b', 'A'},  {3, 'b', 'A'},
    };
    for (const Case& c : cases) {
        ctx->upgFlag.magic = UPG_FLAG_MAGIC;
        ctx->upgFlag.slot = c.slot;
        ModuleInfo m = twoParts(c.mode);
        UpdPartInfo part;
        memset(&part, 0x5a, sizeof(part));
        ASSERT_TRUE(upg.getUpdPartInfo(m, &part));
        size_t from = c.part == 'A' ? 80 : 224;
        EXPECT_EQ(memcmp(&part, reinterpret_cast<const char*>(&m) + from, sizeof(part)), 0)
            << "mode " << c.mode << " slot " << static_cast<int>(c.slot);
        EXPECT_EQ(part.alg, c.part == 'A' ? MMCBLK : FS_FORMAT);
    }
}

TEST(PkgTarget, FlagIsReadFromFlashWhenTheCopyLacksTheMagic)
{
    RecoveryUpgrade upg;
    UpgradeFlag flag;
    memset(&flag, 0, sizeof(flag));
    flag.magic = UPG_FLAG_MAGIC;
    flag.slot = 'b';
    ASSERT_TRUE(upg.setUpgFlag(flag));

    ShmDataCtx* ctx = upg.getShmDataCtx();
    ASSERT_NE(ctx, nullptr);
    memset(&ctx->upgFlag, 0, sizeof(ctx->upgFlag));
    UpdPartInfo part;
    ASSERT_TRUE(upg.getUpdPartInfo(twoParts(1), &part));
    EXPECT_STREQ(part.toPath, "/dev/mmcblk0p5");
    EXPECT_EQ(ctx->upgFlag.magic, UPG_FLAG_MAGIC);
    EXPECT_EQ(ctx->upgFlag.slot, 'b');
}

// On the unit the layout check looks at the part the running slot writes:
// an A/B pair whose B path is unusable stops an update from slot A only.
TEST(PkgTarget, LayoutCheckCoversThePartOfTheRunningSlot)
{
    RecoveryUpgrade upg;
    ShmDataCtx* ctx = upg.getShmDataCtx();
    ASSERT_NE(ctx, nullptr);
    std::vector<RawModule> mods = badpkg::modules();
    mods[1].abMode = 1;
    mods[1].pathB = "";
    const std::string path = testutil::hostTempFile("layout_slot");
    ASSERT_TRUE(testutil::writeFile(path, rawPackage(RawHeader(), mods)));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (char slot : {'a', 'b'}) {
        ctx->upgFlag.magic = UPG_FLAG_MAGIC;
        ctx->upgFlag.slot = slot;
        bool ok = false;
        std::string out = captureStdout([&] { ok = upg.pkgLayoutIsValid(fd); });
        EXPECT_EQ(ok, slot == 'b') << out;
        EXPECT_EQ(out.find("module 2 of 3 (kernel): target path of part B is empty\n") != std::string::npos,
                  slot == 'a')
            << out;
    }
    // Off the unit either slot may be running.
    EXPECT_FALSE(upg.pkgLayoutIsValid(fd, PkgSlots::Both));
    close(fd);
    unlink(path.c_str());
}

}  // namespace
