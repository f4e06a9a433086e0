// upgrade_server as a program on the board: start-up statuses, the rootfs
// sync job and the OTA job as the client sees it on the status queue.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include "RecoveryUpgrade.h"
#include "ServerTestUtil.h"

using namespace srvtest;

namespace {

const char* const LOG = "/tmp/upgrade_server.log";

RecoveryUpgrade& lib()
{
    static RecoveryUpgrade upg;
    return upg;
}

void setFlag(const UpgradeFlag& f) { ASSERT_TRUE(lib().setUpgFlag(f)); }

UpgradeFlag norFlag()
{
    UpgradeFlag f;
    memset(&f, 0, sizeof(f));
    EXPECT_TRUE(lib().getUpgFlag(&f));
    return f;
}

std::vector<uint8_t> wholeNor() { return readAt(MTD, 0, 4 * MiB); }

size_t traceWrites()
{
    std::string t = readText(std::string(getenv("BOARDSIM_STATE") ? getenv("BOARDSIM_STATE") : "/tmp") + "/mtd0.trace");
    return count(t, "\nerase ") + count(t, "\nwrite ");
}

// ---- start-up ----

struct StartCase {
    const char* name;
    void (*setup)();
    int status;
    const char* line;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public testing::TestWithParam<StartCase> {};

// The server stops at once and leaves NOR flash as it found it.
TEST_P(StartTest, ExitsWithoutTouchingFlash)
{
    const StartCase& c = GetParam();
    c.setup();
    auto nor = wholeNor();
    size_t writes = traceWrites();
    ServerProcess srv(LOG);
    ASSERT_TRUE(srv.start());
    EXPECT_EQ(srv.wait(20000), c.status);
    std::string out = srv.output();
    fputs(out.c_str(), stdout);
    EXPECT_NE(out.find("############## Upgrade Server Build Date: "), std::string::npos);
    EXPECT_NE(out.find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(wholeNor(), nor);
    EXPECT_EQ(traceWrites(), writes);
    EXPECT_TRUE(rprocFrames().empty());
    EXPECT_TRUE(clientMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Flags, StartTest,
    testing::Values(StartCase{"flag_0", [] {}, 255, "] magic(0x8148814) flag(0x0)  \n"},
                    StartCase{"flag_3", [] { setFlag(makeFlag(3, "x.bin")); }, 255, "] magic(0x8148814) flag(0x3) x.bin\n"},
                    StartCase{"flag_8", [] { setFlag(makeFlag(8, "")); }, 255, "] magic(0x8148814) flag(0x8)  \n"},
                    StartCase{"erased",
                              [] {
                                  int fd = open(MTD, O_RDWR);
                                  ASSERT_GE(fd, 0);
                                  ASSERT_TRUE(lib().mtdErase(fd, FLAG_OFF, 0x10000, 0));
                                  close(fd);
                              },
                              1, "] magic(0xffffffff) != 0x08148814!\n"},
                    StartCase{"bad_magic_with_ota_request",
                              [] {
                                  UpgradeFlag f = makeFlag(UPG_FLAG_OTA, "p.bin");
                                  f.magic = 0x8148815;
                                  setFlag(f);
                              },
                              1, "] magic(0x08148815) != 0x08148814!\n"},
                    // A segment of the key that is too small cannot be attached.
                    StartCase{"no_shared_context",
                              [] {
                                  setFlag(makeFlag(UPG_FLAG_OTA, "p.bin"));
                                  ASSERT_GE(shmget(SHM_DATA_KEY, 100, IPC_CREAT | 0666), 0);
                              },
                              1, "] shared upgrade context cannot be attached, server stops\n"}),
    [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// A USB request starts the USB job: the server stays, tells the remote
// core an update runs and waits for a disk; the flag stays as it is until
// a package was installed.
TEST(ServerStart, UsbRequestWaitsForADisk)
{
    setFlag(makeFlag(UPG_FLAG_USB, "u.bin"));
    auto nor = wholeNor();
    ServerProcess srv(LOG);
    ASSERT_TRUE(srv.start());
    EXPECT_NE(waitFor(peerLog("rproc_css0"), "54 08 01 01 5e", 10000).find("54 08 01 01 5e"), std::string::npos);
    EXPECT_EQ(srv.wait(1500), -1) << "the server must stay";
    srv.kill();
    EXPECT_EQ(srv.output().find("UsbUpgProc Running"), std::string::npos) << "no disk, no worker";
    EXPECT_EQ(wholeNor(), nor);
}

// ---- rootfs sync ----

struct SyncCase {
    char slot;
    const char* from;
    const char* to;
    char after;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << "slot " << c.slot; }

class SyncTest : public testing::TestWithParam<SyncCase> {};

UpgradeFlag syncFlag(char slot)
{
    UpgradeFlag f = makeFlag(UPG_FLAG_ROOTFS_SYNC, "keep.bin", slot, UPG_STATE_FAILED);
    f.updBit = 5;
    f.resBit = 2;
    snprintf(f.lastVersion, sizeof(f.lastVersion), "2.0.0");
    f.pkgMd5[3] = 0x33;
    return f;
}

// Waits for the result frame, then stops the idle server.
std::string runSync(ServerProcess& srv, std::vector<int>* msgs)
{
    EXPECT_TRUE(srv.start());
    waitFor(peerLog("rproc_css0"), "54 11 01 01 67", 240000);
    EXPECT_EQ(srv.wait(200), -1) << "the server idles after the job";
    srv.kill();
    *msgs = clientMessages();
    std::string out = srv.output();
    fputs(out.c_str(), stdout);
    return out;
}

// 1200 MiB from the source partition over the other one, nothing past it;
// the request cleared, the slot toggled, the rest of the flag kept.
TEST_P(SyncTest, CopiesAndTogglesSlot)
{
    const SyncCase& c = GetParam();
    const std::vector<uint8_t> head = bytes(MiB, 1), tail = bytes(64 * 1024, 2), past = bytes(4096, 3),
                               destPast = bytes(4096, 4);
    ASSERT_TRUE(writeAt(c.from, 0, head));
    ASSERT_TRUE(writeAt(c.from, ROOTFS_LEN - tail.size(), tail));
    ASSERT_TRUE(writeAt(c.from, ROOTFS_LEN, past));
    ASSERT_TRUE(writeAt(c.to, ROOTFS_LEN, destPast));
    setFlag(syncFlag(c.slot));

    ServerProcess srv(LOG);
    std::vector<int> msgs;
    std::string out = runSync(srv, &msgs);
    EXPECT_EQ(msgs, (std::vector<int>{STAT_SYNC_INFO, STAT_SYNC_START, STAT_SYNC_DONE}));
    EXPECT_EQ(rprocFrames(), (std::vector<std::string>{"54 08 01 01 5e", "54 08 01 00 5d", "54 11 01 01 67"}));
    EXPECT_LT(out.find(" #### start sync rootfs module !\n"), out.find(" #### end sync rootfs module !\n"));
    EXPECT_EQ(out.find("failed"), std::string::npos);

    EXPECT_EQ(readAt(c.to, 0, head.size()), head);
    EXPECT_EQ(readAt(c.to, ROOTFS_LEN - tail.size(), tail.size()), tail);
    EXPECT_EQ(readAt(c.to, ROOTFS_LEN, destPast.size()), destPast) << "copied past 1200 MiB";

    UpgradeFlag want = syncFlag(c.after);
    want.flag = 0;
    want.state = UPG_STATE_SUCCESS;
    EXPECT_EQ(flagBytes(norFlag()), flagBytes(want));
}

INSTANTIATE_TEST_SUITE_P(Slots, SyncTest,
                         testing::Values(SyncCase{'b', P5, P6, 'a'}, SyncCase{'a', P6, P5, 'b'}));

// A failed copy (partition 6, the source for any slot but 'b', is 1 MiB
// long) still clears the request with state 0, toggles the slot and reports
// the result 1.
TEST(SyncFailure, StillFinalisesAndReports)
{
    ASSERT_EQ(rename(P6, "/dev/mmcblk0p6.real"), 0);
    ASSERT_TRUE(writeAt(P6, 0, bytes(MiB, 8), true));
    setFlag(syncFlag('\0'));
    ServerProcess srv(LOG);
    std::vector<int> msgs;
    std::string out = runSync(srv, &msgs);
    EXPECT_EQ(msgs, (std::vector<int>{STAT_SYNC_INFO, STAT_SYNC_START, STAT_UPD_FAIL, STAT_SYNC_DONE}));
    EXPECT_EQ(rprocFrames(), (std::vector<std::string>{"54 08 01 01 5e", "54 08 01 00 5d", "54 11 01 01 67"}));
    EXPECT_NE(out.find("] moduleSync syncFile fail!\n\n"), std::string::npos);
    EXPECT_NE(out.find("]  #### sync rootfs Module failed!\n"), std::string::npos);
    UpgradeFlag f = norFlag();
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.state, UPG_STATE_SUCCESS);
    EXPECT_EQ(f.slot, 'b');
    EXPECT_EQ(text(f.upgFile, sizeof(f.upgFile)), "keep.bin");
}

// ---- OTA, as the client sees it ----

struct OtaCase {
    const char* name;
    bool place;        // package file on the OTA partition
    bool breakModule;  // its last module cannot be written
    std::vector<int> msgs;
    uint8_t state;
};

void PrintTo(const OtaCase& c, std::ostream* os) { *os << c.name; }

class OtaMessagesTest : public testing::TestWithParam<OtaCase> {};

// A second process on the status queue takes the messages while the job
// runs, in the order the driver sends them.
TEST_P(OtaMessagesTest, ClientSeesMessagesInOrder)
{
    const OtaCase& c = GetParam();
    std::vector<RawModule> mods = {mmc("kernel", P5, 0, 40000, 1), nor("boot", 0x100000, 0x8000, 2),
                                   mmc("app", P6, MiB, 50000, 3)};
    if (c.breakModule)
        mods[2].pathA = mods[2].pathB = "/dev/mmcblk0p7";
    TempDir dir("srv_ota");
    ASSERT_TRUE(writeFile(dir.file("pkg.bin"), rawPackage(RawHeader(), mods)));
    ASSERT_EQ(run(otaPlaceCmd(dir.file("pkg.bin"), c.place ? "pkg.bin" : "other.bin")).status, 0);
    setFlag(makeFlag(UPG_FLAG_OTA, "pkg.bin"));
    clientMessages();

    ServerProcess srv(LOG);
    ASSERT_TRUE(srv.start());
    std::vector<int> seen;
    for (int i = 0; i < 3000 && readText(peerLog("rproc_css0")).find("reset requested") == std::string::npos; i++) {
        for (int code : clientMessages())
            seen.push_back(code);
        usleep(20000);
    }
    for (int code : clientMessages())
        seen.push_back(code);
    srv.kill();
    fputs(srv.output().c_str(), stdout);
    EXPECT_EQ(seen, c.msgs);
    EXPECT_EQ(rprocFrames(), (std::vector<std::string>{"54 08 01 01 5e", "54 08 01 00 5d", "54 05 00 59"}));
    UpgradeFlag f = norFlag();
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.flag, 0u);
    EXPECT_EQ(f.slot, c.state == UPG_STATE_SUCCESS ? 'b' : 'a');
    if (!c.place) {
        EXPECT_NE(srv.output().find("] /storage/ota_data/slave/pkg.bin not exist!\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, OtaMessagesTest,
    testing::Values(OtaCase{"success", true, false, {STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_SUCCESS}, 0},
                    OtaCase{"module_fails", true, true, {STAT_PKG_INFO, STAT_UPD_START, STAT_UPD_FAIL}, 1},
                    OtaCase{"file_missing", false, false, {}, 1}),
    [](const testing::TestParamInfo<OtaCase>& i) { return std::string(i.param.name); });

} // namespace
