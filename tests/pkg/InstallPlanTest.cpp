// The install plan as data: what it holds for a good package of each module
// kind, and which fault refuses each bad package (with its one line).  The
// targets are the board's devices, so it runs on the board; each package is
// also judged against the unit's device map, as upgpkg verify judges it, and
// the two plans must agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "BadPackages.h"
#include "CaptureStdout.h"
#include "InstallPlan.h"
#include "UnitDevices.h"
#include "UpdateAlgorithms.h"

using namespace testutil;

namespace {

const uint64_t MiB = 1024 * 1024;

// Builds a module whose parts A and B are identical (algorithm, path and offset), with data made
// by bytes(size, 7). Callers then change only the part B fields they need, so a test shows which
// part the plan took.
RawModule module(const char* name, int32_t alg, const char* path, uint64_t off = 0, size_t size = 4096)
{
    RawModule m;
    m.name = name;
    m.data = bytes(size, 7);
    m.algA = m.algB = alg;
    m.pathA = m.pathB = path;
    m.offA = m.offB = off;
    return m;
}

// An A/B pair with part A on mmcblk0p5 and part B on mmcblk0p6. The good cases expect the part the
// running slot does not use: slot 'a' resolves to p6 and slot 'b' to p5.
RawModule pair(const char* name)
{
    RawModule m = module(name, MMCBLK, "/dev/mmcblk0p5");
    m.pathB = "/dev/mmcblk0p6";
    m.abMode = UPG_AB_MODE_PAIR;
    return m;
}

// A backup-mode module with 0x8000 data bytes and a backupSize of 0x9000. Both parts name the same
// device path, so offA and offB alone set where the data and its backup go.
RawModule backedUp(const char* name, int32_t alg, const char* path, uint64_t offA, uint64_t offB)
{
    RawModule m = module(name, alg, path, offA, 0x8000);
    m.offB = offB;
    m.abMode = UPG_AB_MODE_BACKUP;
    m.backupSize = 0x9000;
    return m;
}

// Each test builds two plans from one package file and compares them. The first is built as on the
// unit, with the slot read from the shared flag. The second is built from the unit's device map,
// with the slot given.
class PlanTest : public testing::Test {
protected:
    RecoveryUpgrade upg;
    std::string pkg = hostTempFile("plan_pkg");
    InstallPlan plan;
    std::string log;

    void TearDown() override { unlink(pkg.c_str()); }

    // The shared flag is reset and given the slot before the package is written, so the first plan
    // reads that slot. The same descriptor is then reused for the map plan. Only the first result
    // is returned; mapOk, mapPlan and mapLog hold the second for expectSamePlans.
    bool build(const std::vector<uint8_t>& b, char slot = 'a', uint32_t uses = ALG_USE_SERVER)
    {
        ShmDataCtx* ctx = upg.getShmDataCtx();
        // These are EXPECT rather than ASSERT because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_NE(ctx, nullptr);
        upgFlagFresh(&ctx->upgFlag);
        ctx->upgFlag.slot = slot;
        EXPECT_TRUE(writeAt(pkg, 0, b, true));
        int fd = open(pkg.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        bool ok = false;
        PlanRules rules;
        rules.uses = uses;
        log = captureStdout([&] { ok = buildInstallPlan(&upg, fd, rules, &plan); });
        // The same package judged off the unit: the unit's device map for
        // the board's nodes, the slot given instead of read.
        rules.slot = static_cast<uint8_t>(slot);
        rules.devices = kUnitDevices;
        rules.deviceCount = kUnitDeviceCount;
        mapLog = captureStdout([&] { mapOk = buildInstallPlan(&upg, fd, rules, &mapPlan); });
        close(fd);
        return ok;
    }

    // Both plans hold the same steps, part for part.
    void expectSamePlans()
    {
        // mapOk must match whether the on-unit plan has no fault. The two plans therefore agree on
        // refusal as well as on success.
        EXPECT_EQ(mapOk, plan.fault == PlanFault::None);
        EXPECT_EQ(mapPlan.fault, plan.fault);
        // The logs must match byte for byte, so both paths print the same refusal line.
        EXPECT_EQ(mapLog, log);
        // This is ASSERT so the loop below never indexes past the end of the shorter step list.
        ASSERT_EQ(mapPlan.steps.size(), plan.steps.size());
        for (size_t i = 0; i < plan.steps.size(); i++) {
            const PlanStep &a = plan.steps[i], &b = mapPlan.steps[i];
            // The memcmp covers the whole part struct, including bytes past the path's terminator.
            EXPECT_EQ(memcmp(&a.target.part, &b.target.part, sizeof(a.target.part)), 0) << i;
            EXPECT_EQ(a.target.kind, b.target.kind) << i;
            EXPECT_EQ(a.target.deviceSize, b.target.deviceSize) << i;
            EXPECT_EQ(a.target.eraseSize, b.target.eraseSize) << i;
            EXPECT_EQ(a.backupArea.kind, b.backupArea.kind) << i;
            EXPECT_EQ(a.backupArea.deviceSize, b.backupArea.deviceSize) << i;
            EXPECT_EQ(a.hasClass, b.hasClass) << i;
            EXPECT_EQ(a.readsBack, b.readsBack) << i;
        }
    }

    // These are declared after build() but are still usable there, since class members are visible
    // throughout the class body.
    InstallPlan mapPlan;
    bool mapOk = false;
    std::string mapLog;
};

// ---- good packages: one row per module kind ----

struct GoodCase {
    const char* what;
    RawModule module;
    char slot;
    uint32_t uses;
    // In every case where this is false, the row also expects kind None. Examples are the decoder
    // under REC and MMCBLK_FORMAT.
    bool hasClass;
    PlanTarget kind;
    const char* path;        // the resolved part
    uint64_t deviceSize;     // 0: not asked
    uint32_t eraseSize;
    PlanTarget backupKind;   // None: no backup
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.what; }

class GoodPlanTest : public PlanTest, public testing::WithParamInterface<GoodCase> {};

// A first module always precedes the one under test, so the step checked is index 1. Its record
// starts after the 512-byte header, the first 512-byte record and the first module's 4096 data
// bytes: 512 + 512 + 4096 = 5120.
TEST_P(GoodPlanTest, StepHoldsWhatWasChecked)
{
    const GoodCase& c = GetParam();
    RawModule m = c.module;
    ASSERT_TRUE(build(rawPackage(RawHeader(), {module("first", MMCBLK, "/dev/mmcblk0p9"), m}), c.slot, c.uses))
        << log;
    EXPECT_EQ(log, "") << "the plan logs nothing on success";
    ASSERT_EQ(plan.steps.size(), 2u);
    const PlanStep& s = plan.steps[1];
    EXPECT_EQ(s.index, 1u);
    EXPECT_EQ(s.recordPos, 512u + 512 + 4096);
    EXPECT_EQ(std::string(s.record.name), m.name);
    EXPECT_EQ(s.record.size, m.data.size());
    EXPECT_EQ(s.hasClass, c.hasClass);
    EXPECT_EQ(s.target.kind, c.kind);
    EXPECT_STREQ(s.target.part.toPath, c.path);
    EXPECT_EQ(s.target.deviceSize, c.deviceSize);
    EXPECT_EQ(s.target.eraseSize, c.eraseSize);
    // Only Mtd targets are read back.
    EXPECT_EQ(s.readsBack, c.kind == PlanTarget::Mtd);
    EXPECT_EQ(s.backup, c.backupKind != PlanTarget::None);
    EXPECT_EQ(s.backupArea.kind, c.backupKind);
    EXPECT_EQ(s.reboot, (m.srFlag & UPG_SR_REBOOT) != 0);
    // rfind with position 0 is a prefix test, so both "rootfs" and "rootfs_ro" set rootfsCopy.
    EXPECT_EQ(s.rootfsCopy, m.name.rfind("rootfs", 0) == 0);
    // Compares 12 bytes: "LumenoD3_HU" plus its terminator, which is the default RawHeader's
    // project.
    EXPECT_EQ(memcmp(plan.header.project, "LumenoD3_HU", 12), 0);
    expectSamePlans();
}

const uint32_t SRV = ALG_USE_SERVER, REC = ALG_USE_RECOVERY;
const PlanTarget NONE = PlanTarget::None, MTD = PlanTarget::Mtd, BLK = PlanTarget::Block, CHR = PlanTarget::CharDev;

INSTANTIATE_TEST_SUITE_P(
    Kinds, GoodPlanTest,
    testing::Values(
        GoodCase{"nor", module("boot", NORFLASH, "/dev/mtd0", 0x100000, 0x9000), 'a', SRV, true, MTD, "/dev/mtd0",
                 4 * MiB, 0x10000, NONE},
        GoodCase{"mmcblk", module("kernel", MMCBLK, "/dev/mmcblk0p5", MiB), 'a', SRV, true, BLK, "/dev/mmcblk0p5",
                 1300 * MiB, 0, NONE},
        GoodCase{"whole_emmc", module("gpt", MMCBLK, "/dev/mmcblk0"), 'a', SRV, true, BLK, "/dev/mmcblk0",
                 2916 * MiB, 0, NONE},
        GoodCase{"boot0_reboot",
                 [] {
                     // An offset of 4 MiB - 4096 with 4096 data bytes ends exactly at the 4 MiB
                     // device size, the largest offset that still fits.
                     RawModule m = module("ramdisk", MMCBLKBOOT0, "/dev/mmcblk0boot0", 4 * MiB - 4096);
                     m.srFlag = UPG_SR_REBOOT;
                     return m;
                 }(),
                 'a', SRV, true, BLK, "/dev/mmcblk0boot0", 4 * MiB, 0, NONE},
        GoodCase{"boot1", module("recovery", MMCBLKBOOT1, "/dev/mmcblk0boot1"), 'a', REC, true, BLK,
                 "/dev/mmcblk0boot1", 4 * MiB, 0, NONE},
        GoodCase{"filesystem", module("appfs", FILESYSTEM, "/dev/mmcblk0p9"), 'a', REC, true, BLK, "/dev/mmcblk0p9",
                 300 * MiB, 0, NONE},
        GoodCase{"fs_format", module("data", FS_FORMAT, "/dev/mmcblk0p9"), 'a', SRV, true, BLK, "/dev/mmcblk0p9",
                 300 * MiB, 0, NONE},
        GoodCase{"mcu_fixed_node", module("mcu", REMOTE_MCU, ""), 'a', SRV, true, CHR, "", 0, 0, NONE},
        GoodCase{"decoder_fixed_node", module("decoder", DECODER_TP68XX, ""), 'a', SRV, true, CHR, "", 0, 0, NONE},
        GoodCase{"decoder_not_for_recovery", module("decoder", DECODER_TP68XX, ""), 'a', REC, false, NONE, "", 0, 0,
                 NONE},
        GoodCase{"no_class", module("odd", MMCBLK_FORMAT, "/dev/nowhere"), 'a', SRV, false, NONE, "/dev/nowhere", 0,
                 0, NONE},
        GoodCase{"pair_from_slot_a", pair("rootfs"), 'a', SRV, true, BLK, "/dev/mmcblk0p6", 1300 * MiB, 0, NONE},
        GoodCase{"pair_from_slot_b", pair("rootfs_ro"), 'b', SRV, true, BLK, "/dev/mmcblk0p5", 1300 * MiB, 0, NONE},
        GoodCase{"backup_nor", backedUp("logo", NORFLASH, "/dev/mtd0", 0x100000, 0x200000), 'a', SRV, true, MTD,
                 "/dev/mtd0", 4 * MiB, 0x10000, MTD},
        GoodCase{"backup_emmc", backedUp("cfg", MMCBLK, "/dev/mmcblk0p5", 0, 64 * MiB), 'b', SRV, true, BLK,
                 "/dev/mmcblk0p5", 1300 * MiB, 0, BLK}),
    [](const testing::TestParamInfo<GoodCase>& i) { return std::string(i.param.what); });

// Without a flag record, neither in the shared context nor in flash, no
// target can be chosen: the plan is refused before any step exists (the
// algorithms are given their target and never choose one).
TEST_F(PlanTest, NoFlagNoTargetNoPlan)
{
    // A good package is built first, so any refusal below comes from the missing flag alone.
    ASSERT_TRUE(build(badpkg::package())) << log;
    upg.getShmDataCtx()->upgFlag.magic = 0;
    int fd = open(pkg.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The rename is undone straight after the call, before any check that could end the test, so a
    // failure never leaves the device renamed.
    ASSERT_EQ(rename("/dev/mtd0", "/dev/mtd0.away"), 0);  // the board's own /dev
    // As in build's first call, these rules hold no slot and no device map, so the plan has to
    // find the flag on the unit.
    PlanRules rules;
    // Starts as true so that, if the lambda never ran, EXPECT_FALSE would catch it.
    bool noFlag = true;
    log = captureStdout([&] { noFlag = buildInstallPlan(&upg, fd, rules, &plan); });
    ASSERT_EQ(rename("/dev/mtd0.away", "/dev/mtd0"), 0);
    close(fd);
    EXPECT_FALSE(noFlag);
    // A missing flag is classed as a Layout fault.
    EXPECT_EQ(plan.fault, PlanFault::Layout);
    EXPECT_TRUE(plan.steps.empty());
    EXPECT_NE(log.find("getUpgFlag error!"), std::string::npos) << log;
}

// ---- refusals: every bad package of the shared lists ----

struct BadCase {
    badpkg::BadPackage pkg;
    PlanFault fault;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.pkg.what; }

class BadPlanTest : public PlanTest, public testing::WithParamInterface<BadCase> {};

// Each bad package is the shared good package spoiled by its lambda. It must be refused with its
// fault and no steps, its line must appear in the log, and the map plan must agree.
TEST_P(BadPlanTest, RefusedWithItsLine)
{
    std::vector<uint8_t> b = badpkg::package();
    GetParam().pkg.spoil(b);
    EXPECT_FALSE(build(b));
    EXPECT_EQ(plan.fault, GetParam().fault);
    EXPECT_TRUE(plan.steps.empty());
    EXPECT_NE(log.find(GetParam().pkg.line), std::string::npos) << log;
    expectSamePlans();
}

std::vector<BadCase> badCases()
{
    // data_byte flips a byte 100 bytes into the first module's data, past the 512-byte header and
    // 512-byte record. project overwrites 8 bytes at offset 64. Both are classed as Digest faults.
    std::vector<BadCase> cases = {
        {{"data_byte", [](std::vector<uint8_t>& b) { b[512 + 512 + 100] ^= 1; }, "md52: "}, PlanFault::Digest},
        {{"project", [](std::vector<uint8_t>& b) { memcpy(&b[64], "LumenoD4", 8); }, "Expect update for LumenoD3"},
         PlanFault::Digest},
        {{"65_modules",
          [](std::vector<uint8_t>& b) {
              // 65 modules of 16 bytes each replace the whole package, one more than the flag
              // tracks.
              std::vector<RawModule> mods(65, module("m", MMCBLK, "/dev/mmcblk0p9", 0, 16));
              b = rawPackage(RawHeader(), mods);
          },
          "package has 65 modules, the flag tracks at most 64: refused\n"},
         PlanFault::Layout},
    };
    // Every shared layout fault is expected as Layout.
    for (const badpkg::BadPackage& p : badpkg::layoutFaults())
        cases.push_back({p, PlanFault::Layout});
    // Target faults are expected as Target, except relative_path (Layout) and nor_record_md5
    // (ModuleMd5).
    for (const badpkg::BadPackage& p : badpkg::targetFaults()) {
        const std::string what = p.what;
        cases.push_back({p, what == "relative_path"    ? PlanFault::Layout
                            : what == "nor_record_md5" ? PlanFault::ModuleMd5
                                                       : PlanFault::Target});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Packages, BadPlanTest, testing::ValuesIn(badCases()),
                         [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.pkg.what); });

} // namespace
