// The package driver, its backup/restore and rootfs copy, and the frames of
// the server object, run in-process on the board: what reaches the targets,
// the progress bits, the client messages and the log.
#include <climits>
#include <gtest/gtest.h>

#include "BadPackages.h"
#include "DriverFixture.h"

using namespace srvtest;

namespace {

// Small modules on partition 9, one per 4 KiB.
RawModule small(uint32_t i) { return mmc("m" + std::to_string(i), P9, i * 4096ull, 16, 100 + i); }

std::vector<RawModule> smallModules(uint32_t n)
{
    std::vector<RawModule> mods;
    for (uint32_t i = 0; i < n; i++)
        mods.push_back(small(i));
    return mods;
}

class DriverTest : public DriverFixture {
protected:
    std::string pkg = hostTempFile("srv_drv_pkg");

    void TearDown() override { unlink(pkg.c_str()); }

    bool install(const std::vector<uint8_t>& b)
    {
        EXPECT_TRUE(writeAt(pkg, 0, b, true));
        return runDriver(pkg);
    }
    bool install(const std::vector<RawModule>& mods) { return install(rawPackage(RawHeader(), mods)); }
};

const std::vector<int> OK_MSGS = {STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_SUCCESS};
const std::vector<int> FAIL_MSGS = {STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_FAIL};

TEST_F(DriverTest, EmptyPackageSucceeds)
{
    EXPECT_TRUE(install(std::vector<RawModule>{}));
    EXPECT_EQ(msgs, OK_MSGS);
    EXPECT_NE(log.find(" #### Update complete (success)!\n"), std::string::npos);
}

TEST_F(DriverTest, FreshRunWritesEveryModuleAndMarksIt)
{
    std::vector<RawModule> mods = {small(0), nor("boot", 0x100000, 0x9000, 7), small(2)};
    ctx->upgFlag.updBit = 0xF0;  // left from an older run: cleared on a fresh start
    ctx->upgFlag.resBit = 0xF0;
    EXPECT_TRUE(install(mods));
    for (const RawModule& m : mods)
        EXPECT_TRUE(written(m)) << m.name;
    EXPECT_EQ(ctx->upgFlag.updBit, 0x7u);
    EXPECT_EQ(ctx->upgFlag.resBit, 0u);
    EXPECT_EQ(msgs, OK_MSGS);
    EXPECT_EQ(std::string(ctx->pkgHeader.version), "3.1.4");
}

// ---- refused before any write ----

struct RefusalCase {
    const char* name;
    // Builds the package; may set the flag copy for a continued run.
    std::vector<uint8_t> (*build)(DriverTest* t, ShmDataCtx* ctx);
    const char* line;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The package of the refusal cases before it is spoilt.
std::vector<uint8_t> threeModules() { return rawPackage(RawHeader(), smallModules(3)); }
// Module record i starts at 512 + i * (512 + 16).
size_t recordAt(uint32_t i) { return 512 + i * (512 + 16); }

class RefusalTest : public DriverTest, public testing::WithParamInterface<RefusalCase> {
public:
    void setContinuing(const std::vector<uint8_t>& b) { continuing(b, 0); }
};

TEST_P(RefusalTest, NothingWritten)
{
    const RefusalCase& c = GetParam();
    std::vector<uint8_t> b = c.build(this, ctx);
    auto before = readAt(P9, 0, 80 * 4096);
    auto norBefore = readAt(MTD, 0, 4 * MiB);
    EXPECT_FALSE(install(b));
    EXPECT_EQ(readAt(P9, 0, 80 * 4096), before) << "a target was written";
    EXPECT_EQ(readAt(MTD, 0, 4 * MiB), norBefore) << "the NOR flash was written";
    EXPECT_EQ(ctx->upgFlag.updBit, 0u);
    EXPECT_EQ(msgs, FAIL_MSGS);
    EXPECT_NE(log.find(c.line), std::string::npos) << c.line;
    EXPECT_NE(log.find(" #### Update Failed, restore ...\n"), std::string::npos);
    EXPECT_EQ(log.find("Backup Module"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusalTest,
    testing::Values(
        // 65 modules: the 65th has no progress bit.
        RefusalCase{"module_without_bit",
                    [](DriverTest*, ShmDataCtx*) { return rawPackage(RawHeader(), smallModules(65)); },
                    "package has 65 modules, the flag tracks at most 64: refused\n"},
        RefusalCase{"digest_wrong",
                    [](DriverTest*, ShmDataCtx*) {
                        auto b = threeModules();
                        b.back() ^= 1;
                        return b;
                    },
                    "pkg is not valid!\n"},
        // The last module's data runs past the end of the file.
        RefusalCase{"data_past_end",
                    [](DriverTest*, ShmDataCtx*) {
                        auto b = threeModules();
                        rawPutLE(b, recordAt(2) + 72, 17, 8);
                        reseal(b);
                        return b;
                    },
                    "package layout: module 3 of 3 (m2): data of 0x11 bytes at 0x820 runs past the end"},
        // Module 1's data points back at the header: the chain would not move forward.
        RefusalCase{"chain_backward",
                    [](DriverTest*, ShmDataCtx*) {
                        auto b = threeModules();
                        rawPutLE(b, recordAt(1) + 64, 0, 8);
                        reseal(b);
                        return b;
                    },
                    "package layout: module 2 of 3 (m1): data at 0x0 overlaps its record"},
        // Module 1's data is module 0's, so the next record is module 1's own
        // again: a walk that followed it would write module 1 over and over.
        RefusalCase{"chain_loops",
                    [](DriverTest*, ShmDataCtx*) {
                        auto b = threeModules();
                        rawPutLE(b, recordAt(1) + 64, recordAt(0) + 512, 8);
                        rawPutLE(b, 192, 40, 4);
                        reseal(b);
                        return b;
                    },
                    "package layout: module 2 of 40 (m1): data at 0x400 overlaps its record at 0x410"},
        // offset + size wraps around to the first record.
        RefusalCase{"size_wraps",
                    [](DriverTest*, ShmDataCtx*) {
                        auto b = threeModules();
                        rawPutLE(b, recordAt(0) + 72, 0ull - 512, 8);
                        reseal(b);
                        return b;
                    },
                    "package layout: module 1 of 3 (m0): data of 0xfffffffffffffe00 bytes"},
        RefusalCase{"record_missing",
                    [](DriverTest*, ShmDataCtx*) {
                        auto b = threeModules();
                        rawPutLE(b, 192, 4, 4);
                        reseal(b);
                        return b;
                    },
                    "package layout: module 4 of 4: no record at 0x830"},
        // A spoilt layout in a continued run (digest left wrong too).
        RefusalCase{"continued_data_past_end",
                    [](DriverTest* t, ShmDataCtx*) {
                        auto b = threeModules();
                        rawPutLE(b, recordAt(2) + 72, 1 << 20, 8);
                        static_cast<RefusalTest*>(t)->setContinuing(b);
                        return b;
                    },
                    "package layout: module 3 of 3 (m2): data of 0x100000 bytes"},
        RefusalCase{"continued_other_package",
                    [](DriverTest* t, ShmDataCtx*) {
                        auto b = threeModules();
                        static_cast<RefusalTest*>(t)->setContinuing(rawPackage(RawHeader(), smallModules(2)));
                        return b;
                    },
                    "\n\n ##### Continue update mode, pkg mismatch!\n"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// ---- continue mode and the progress bits ----

struct ContinueCase {
    uint32_t modules;
    uint64_t done;  // updBit left by the interrupted run
};

void PrintTo(const ContinueCase& c, std::ostream* os) { *os << c.modules << " modules, done 0x" << std::hex << c.done; }

class ContinueTest : public DriverTest, public testing::WithParamInterface<ContinueCase> {};

// Only modules without their bit are written; afterwards every module's bit
// (and no other) is set.
TEST_P(ContinueTest, SkipsWrittenModules)
{
    const ContinueCase& c = GetParam();
    std::vector<RawModule> mods = smallModules(c.modules);
    std::vector<uint8_t> b = rawPackage(RawHeader(), mods);
    continuing(b, c.done);
    EXPECT_TRUE(install(b));
    uint32_t skipped = 0;
    for (uint32_t i = 0; i < c.modules; i++) {
        bool done = (c.done >> i) & 1;
        skipped += done;
        EXPECT_EQ(written(mods[i]), !done) << "module " << i;
    }
    EXPECT_EQ(count(log, " #### Continue update mode, skip update module("), skipped);
    EXPECT_NE(log.find("\n\n ##### Continue update ...\n"), std::string::npos);
    EXPECT_EQ(log.find("Verify package"), std::string::npos);
    uint64_t all = c.modules == 64 ? ~0ull : (1ull << c.modules) - 1;
    EXPECT_EQ(ctx->upgFlag.updBit, all);
    EXPECT_EQ(msgs, OK_MSGS);
}

INSTANTIATE_TEST_SUITE_P(Bits, ContinueTest,
                         testing::Values(ContinueCase{3, 0b101}, ContinueCase{3, 0},
                                         ContinueCase{41, ((1ull << 41) - 1) & ~(1ull << 40)},
                                         ContinueCase{33, ((1ull << 33) - 1) & ~(1ull << 31)},
                                         ContinueCase{64, ~(1ull << 63)}));

// A number without a class is skipped, not marked, and the update goes on.
TEST_F(DriverTest, AlgorithmWithoutClassIsSkipped)
{
    std::vector<RawModule> mods = smallModules(3);
    mods[1].algA = mods[1].algB = 7;  // MMCBLK_FORMAT
    EXPECT_TRUE(install(mods));
    EXPECT_NE(log.find(" #### module(m1) update algorithm(7) mismatch!\n"), std::string::npos);
    EXPECT_FALSE(written(mods[1]));
    EXPECT_TRUE(written(mods[2]));
    EXPECT_EQ(ctx->upgFlag.updBit, 0b101u);
}

// ---- backup and restore ----

struct BackupCase {
    const char* name;
    RawModule module;
};

void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }

class BackupTest : public DriverTest, public testing::WithParamInterface<BackupCase> {};

// A backed-up module, then one that fails: part A is back to what it was
// before the update, byte for byte, and part B holds the copy.
TEST_P(BackupTest, LaterFailureRestoresPartA)
{
    RawModule keep = GetParam().module;
    const bool onNor = keep.algA == 0;
    const std::vector<uint8_t> old = bytes(keep.backupSize, 77);
    if (onNor) {
        // Erase then write, as NOR takes it.
        int fd = open(MTD, O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(srv->mtdErase(fd, keep.offA, keep.backupSize, 0));
        close(fd);
    }
    ASSERT_TRUE(writeAt(keep.pathA, keep.offA, old));
    RawModule bad = failsWhenRun("broken", 3);

    const std::vector<uint8_t> b = rawPackage(RawHeader(), {small(0), keep, bad});
    const char* const TRACE = "/run/boardsim/state/mtd0.trace";
    const size_t traceFrom = readText(TRACE).size();
    EXPECT_FALSE(install(b));
    EXPECT_EQ(readAt(keep.pathA, keep.offA, old.size()), old) << "part A not restored";
    EXPECT_EQ(readAt(keep.pathB, keep.offB, old.size()), old) << "backup not in part B";
    EXPECT_EQ(ctx->upgFlag.resBit, 0b10u);
    // The restored module is old again: a continued start writes it again.
    EXPECT_EQ(ctx->upgFlag.updBit, 0b01u);
    if (onNor) {
        // On the flash itself: the backup is recorded in the flag block
        // after the backup area is written and before part A is erased.
        const std::string trace = readText(TRACE).substr(traceFrom);
        const size_t backupErase = trace.find("erase 0x200000 ");
        const size_t flagErase = trace.find("erase 0x370000 0x10000 ok", backupErase);
        const size_t partAErase = trace.find("erase 0x100000 ");
        ASSERT_NE(backupErase, std::string::npos) << trace;
        EXPECT_LT(flagErase, partAErase) << trace;
    }
    EXPECT_EQ(msgs, FAIL_MSGS);
    size_t backup = log.find(" #### Backup Module(" + keep.name + ") Success!\n");
    size_t failed = log.find(" #### update module(broken) failed!\n");
    size_t restore = log.find(" #### Restore module(" + keep.name + ") ...\n");
    size_t done = log.find(" #### Restore module(" + keep.name + ") done!\n");
    size_t success = log.find(" #### Restore modules success!\n");
    ASSERT_NE(backup, std::string::npos);
    EXPECT_LT(backup, failed);
    EXPECT_LT(failed, restore);
    EXPECT_LT(restore, done);
    EXPECT_LT(done, success);
    EXPECT_NE(success, std::string::npos);
    // The backup stays recorded on NOR: digest, continue state, its bit.
    UpgradeFlag recorded = flagFrom(readAt(MTD, FLAG_OFF, 512));
    EXPECT_EQ(recorded.state, UPG_STATE_CONTINUE);
    EXPECT_EQ(recorded.resBit, 0b10u);
    EXPECT_EQ(recorded.updBit, 0b01u);
    EXPECT_EQ(memcmp(recorded.pkgMd5, pkgMd5(b).data(), 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, BackupTest,
                         testing::Values(BackupCase{"emmc", backedUp("app", P5, 0x10000, 64 * MiB, 70000, 5)},
                                         BackupCase{"nor", [] {
                                                        RawModule m = backedUp("cfg", MTD, 0x100000, 0x200000,
                                                                               0x14000, 6);
                                                        m.algA = m.algB = 0;
                                                        return m;
                                                    }()}),
                         [](const testing::TestParamInfo<BackupCase>& i) { return std::string(i.param.name); });

// A power cut while part A of a backed-up module was written: the next
// start finds the backup recorded, continues, does not back up the
// half-written part A again, and a later failure restores the good copy.
TEST_F(DriverTest, InterruptedBackedUpModuleKeepsItsBackup)
{
    RawModule keep = backedUp("cfg", P5, 0, 64 * MiB, 70000, 5);
    const std::vector<uint8_t> b = rawPackage(RawHeader(), {keep, failsWhenRun("broken", 3)});
    const std::vector<uint8_t> old = bytes(keep.data.size(), 44);
    ASSERT_TRUE(writeAt(P5, 0, old));

    EXPECT_FALSE(install(b));
    // Nothing writes the flag after the backup's record on this path, so
    // NOR holds what a cut during part A would have left.
    ctx->upgFlag = flagFrom(readAt(MTD, FLAG_OFF, 512));
    ASSERT_EQ(ctx->upgFlag.state, UPG_STATE_CONTINUE);
    ASSERT_TRUE(writeAt(P5, 0, bytes(old.size() / 2, 66)));  // part A half written

    EXPECT_FALSE(install(b));
    EXPECT_NE(log.find("\n\n ##### Continue update ...\n"), std::string::npos);
    EXPECT_EQ(log.find(" #### Backup Module(cfg) ...\n"), std::string::npos);
    EXPECT_NE(log.find(" #### Backup Module(cfg) kept from the interrupted run\n"), std::string::npos);
    EXPECT_NE(log.find(" #### Restore modules success!\n"), std::string::npos);
    EXPECT_EQ(readAt(P5, 0, old.size()), old) << "part A is not the good copy";
    EXPECT_EQ(readAt(P5, 64 * MiB, old.size()), old) << "backup area overwritten";
}

// ---- a refused package in a continued update ----

struct KeptCase {
    const char* name;
    // The package on the disk now, given the one the flag was written for.
    std::vector<uint8_t> (*now)(const std::vector<uint8_t>& interrupted);
    const char* line;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptRequestTest : public DriverTest, public testing::WithParamInterface<KeptCase> {};

// An update interrupted after a backup (bits in the flag) meets a package
// that fails this boot's check: no device changes (no restore from records
// nobody checked), the continue request and its bits stay.
TEST_P(KeptRequestTest, NoDeviceChangesAndTheRequestStays)
{
    const std::vector<uint8_t> interrupted =
        rawPackage(RawHeader(), {backedUp("cfg", P5, 0, 64 * MiB, 8192, 1), small(1)});
    continuing(interrupted, 0b01, 0b01);
    const UpgradeFlag before = ctx->upgFlag;
    const std::vector<uint8_t> b = GetParam().now(interrupted);
    const auto devices = deviceDigests();

    EXPECT_FALSE(install(b));
    EXPECT_EQ(deviceDigests(), devices);
    EXPECT_TRUE(srv->keepsRequest());
    EXPECT_EQ(flagBytes(ctx->upgFlag), flagBytes(before));
    EXPECT_EQ(msgs, FAIL_MSGS);
    EXPECT_NE(log.find(GetParam().line), std::string::npos) << GetParam().line;
    EXPECT_NE(log.find(" #### package refused in continue mode: nothing restored, the continue request stays\n"),
              std::string::npos);
    EXPECT_EQ(log.find("Restore module"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, KeptRequestTest,
    testing::Values(
        // One record whose "restore" would copy the eMMC over the NOR boot area.
        KeptCase{"other_package",
                 [](const std::vector<uint8_t>&) {
                     RawModule m = backedUp("evil", MTD, 0, 0, 0x10000, 9);
                     m.algA = 0;
                     m.pathB = "/dev/mmcblk0";
                     return rawPackage(RawHeader(), {m});
                 },
                 "\n\n ##### Continue update mode, pkg mismatch!\n"},
        // The same header, other bytes: only the digest tells.
        KeptCase{"same_header_bad_digest",
                 [](const std::vector<uint8_t>& p) {
                     auto b = p;
                     b.back() ^= 1;
                     return b;
                 },
                 "pkg is not valid!\n"},
        KeptCase{"same_header_foreign_project",
                 [](const std::vector<uint8_t>& p) {
                     auto b = p;
                     memcpy(&b[64], "OtherPrj", 8);
                     return b;
                 },
                 "Expect update for LumenoD3 project"}),
    [](const testing::TestParamInfo<KeptCase>& i) { return std::string(i.param.name); });

// ---- each target fault found before the first write ----

class TargetFaultTest : public DriverTest, public testing::WithParamInterface<badpkg::BadPackage> {};

TEST_P(TargetFaultTest, RefusedWithEveryDeviceUnchanged)
{
    std::vector<uint8_t> b = badpkg::package();
    GetParam().spoil(b);
    const auto devices = deviceDigests();
    EXPECT_FALSE(install(b));
    EXPECT_EQ(deviceDigests(), devices);
    EXPECT_NE(log.find(GetParam().line), std::string::npos) << GetParam().line;
    EXPECT_EQ(ctx->upgFlag.updBit, 0u);
    EXPECT_FALSE(srv->keepsRequest());
    EXPECT_EQ(msgs, FAIL_MSGS);
    EXPECT_EQ(log.find("Module Infomation"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, TargetFaultTest, testing::ValuesIn(badpkg::targetFaults()),
                         [](const testing::TestParamInfo<badpkg::BadPackage>& i) { return std::string(i.param.what); });

struct AlgNameCase {
    int32_t alg;
    const char* name;
};

void PrintTo(const AlgNameCase& c, std::ostream* os) { *os << c.alg; }

class AlgNameTest : public DriverTest, public testing::WithParamInterface<AlgNameCase> {};

// Kinds other than NOR and eMMC cannot be backed up or restored (the plan
// refuses them; these are the copies' own defensive checks); the name is
// printed from the table, or UNKNOWN for a value outside it.
TEST_P(AlgNameTest, UnsupportedKindNamed)
{
    RawModule m = backedUp("odd", P5, 0, MiB, 4096, 4);
    m.algA = m.algB = GetParam().alg;
    std::vector<uint8_t> b = rawPackage(RawHeader(), {m});
    ModuleInfo mi;
    memcpy(&mi, b.data() + 512, sizeof(mi));
    auto before = readAt(P5, 0, 2 * MiB);
    std::string out = captureStdout([&] { EXPECT_FALSE(srv->moduleBackup(mi)); });
    EXPECT_NE(out.find(std::string("Unsupport backup alg(") + GetParam().name + ") of the module(odd)!\n"),
              std::string::npos)
        << out;

    // A plan is plain data: this one could not pass the check, which
    // refuses such a backup before any write.
    InstallPlan plan;
    plan.steps.resize(1);
    plan.steps[0].record = mi;
    plan.steps[0].backup = true;
    ctx->upgFlag.resBit = 1;
    out = captureStdout([&] { EXPECT_FALSE(srv->modulesRestore(plan)); });
    EXPECT_NE(out.find(std::string("Unsupport restore alg(") + GetParam().name + ") of the module(odd)!\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(readAt(P5, 0, 2 * MiB), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AlgNameTest,
                         testing::Values(AlgNameCase{4, "FILESYSTEM"}, AlgNameCase{10, "DECODER_TP68XX"},
                                         AlgNameCase{11, "MAX_ALG"}, AlgNameCase{12, "UNKNOWN"},
                                         AlgNameCase{-1, "UNKNOWN"}, AlgNameCase{INT32_MIN, "UNKNOWN"}));

// ---- the rootfs copy after a rootfs module ----

struct RootfsCase {
    const char* name;
    bool copies;
};

void PrintTo(const RootfsCase& c, std::ostream* os) { *os << c.name; }

class RootfsNameTest : public DriverTest, public testing::WithParamInterface<RootfsCase> {};

// Partition 6 (the source for slot 'a') is made 1 MiB long: the copy must
// end there with a failure line, and that does not fail the update.
TEST_P(RootfsNameTest, PrefixTriggersCopy)
{
    ASSERT_EQ(rename(P6, "/dev/mmcblk0p6.real"), 0);
    ASSERT_TRUE(writeAt(P6, 0, bytes(MiB, 12), true));
    RawModule m = small(0);
    m.name = GetParam().name;
    EXPECT_TRUE(install({m, small(1)}));
    EXPECT_EQ(ctx->upgFlag.updBit, 0b11u);
    EXPECT_EQ(msgs, OK_MSGS);
    std::string start = std::string(" #### start sync module (") + GetParam().name + ") !\n";
    if (GetParam().copies) {
        EXPECT_NE(log.find(start), std::string::npos);
        EXPECT_NE(log.find("moduleSync syncFile fail!\n\n"), std::string::npos);
        EXPECT_NE(log.find(std::string(" #### sync Module(") + GetParam().name + ") failed!\n"), std::string::npos);
        EXPECT_EQ(readAt(P5, 0, MiB), bytes(MiB, 12)) << "what the short source had is copied";
    } else {
        EXPECT_EQ(log.find("start sync module"), std::string::npos);
        EXPECT_TRUE(allOf(readAt(P5, 0, MiB), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RootfsNameTest,
                         testing::Values(RootfsCase{"rootfs", true}, RootfsCase{"rootfs_ro", true},
                                         RootfsCase{"root", false}, RootfsCase{"rootf", false},
                                         RootfsCase{"Rootfs", false}),
                         [](const testing::TestParamInfo<RootfsCase>& i) {
                             return std::to_string(i.index) + "_" + (i.param.copies ? "copies" : "none");
                         });

// ---- the server object and its frames ----

TEST(ServerObject, FramesAndSingleton)
{
    UpgradeServer* s = UpgradeServer::getInstance();
    EXPECT_EQ(s, UpgradeServer::getInstance());
    s->netlinkMqId = 5;
    EXPECT_TRUE(s->init());
    EXPECT_EQ(s->netlinkMqId, -1);

    s->rpmsgSndUpdStat(1);
    s->rpmsgSndUpdStat(0);
    s->rpmsgSndUpdStat(0xA3);  // checksum wraps to 0
    s->rpmsgSndUpdResult(1);
    EXPECT_TRUE(s->systemReboot());
    waitFor(peerLog("rproc_css0"), "reset requested");
    EXPECT_EQ(rprocFrames(),
              (std::vector<std::string>{"54 08 01 01 5e", "54 08 01 00 5d", "54 08 01 a3 00", "54 11 01 01 67",
                                        "54 05 00 59"}));
    EXPECT_EQ(count(readText(peerLog("rproc_css0")), "bad checksum"), 0u);
}

TEST(ServerObject, FrameDeviceMissing)
{
    UpgradeServer* s = UpgradeServer::getInstance();
    ASSERT_EQ(rename("/dev/rpmsg_css0", "/dev/rpmsg_css0.away"), 0);
    std::string out = captureStdout([&] {
        s->rpmsgSndUpdStat(1);
        EXPECT_FALSE(s->systemReboot());
    });
    EXPECT_NE(out.find("] open /dev/rpmsg_css0 fail(No such file or directory)!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] open /dev/rpmsg_css0 fail!\n"), std::string::npos) << out;
}

} // namespace
