// A backup that fails, on a board whose first NOR erase fails: the erase of
// the backup area.
#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "ServerTestUtil.h"
#include "UpgradeServer.h"

using namespace srvtest;

namespace {

// Part A holds the good copy, the backup area something stale.  The backup
// cannot be made, so nothing was backed up: nothing is restored, and the
// stale area never reaches part A.
TEST(BackupFault, FailedBackupIsNotRestored)
{
    UpgradeServer* srv = UpgradeServer::getInstance();
    ShmDataCtx* ctx = srv->getShmDataCtx();
    ASSERT_NE(ctx, nullptr);
    ctx->upgFlag = makeFlag(UPG_FLAG_OTA, "pkg.bin");
    RawModule cfg = backedUp("cfg", MTD, 0x100000, 0x200000, 0x8000, 6);
    cfg.algA = cfg.algB = 0;  // NORFLASH
    // Programmed over the erased flash, no erase spent.
    ASSERT_TRUE(writeAt(MTD, cfg.offA, bytes(cfg.backupSize, 77)));
    ASSERT_TRUE(writeAt(MTD, cfg.offB, bytes(cfg.backupSize, 99)));
    const std::string pkg = hostTempFile("srv_bkf_pkg");
    ASSERT_TRUE(writeAt(pkg, 0, rawPackage(RawHeader(), {cfg}), true));
    clientMessages();
    const auto devices = deviceDigests();

    bool ok = true;
    std::string log = captureStdout([&] { ok = srv->startUpdPkg(pkg.c_str()); });
    fputs(log.c_str(), stdout);
    unlink(pkg.c_str());
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(" #### Backup Module(cfg) failed!\n"), std::string::npos);
    EXPECT_EQ(log.find("Restore module"), std::string::npos);
    EXPECT_EQ(ctx->upgFlag.resBit, 0u);
    EXPECT_EQ(deviceDigests(), devices);
    EXPECT_EQ(clientMessages(), (std::vector<int>{STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_FAIL}));
}

} // namespace
